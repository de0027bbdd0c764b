// Draws the HUD's built-in pictures per pixel and writes them as PNG files into the folder given
// on the command line: the six cue icons (light line glyphs on a transparent background, tinted
// when drawn), the pack's tarp, the crafting book and the crafting cloth. The build runs it and
// embeds the files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct P {
    float x, y;
};

struct Rgba {
    std::uint8_t r, g, b, a;
};

float len(P p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// Distance from p to the segment ab.
float segment(P p, P a, P b) {
    P pa{p.x - a.x, p.y - a.y}, ba{b.x - a.x, b.y - a.y};
    float h = std::clamp((pa.x * ba.x + pa.y * ba.y) / (ba.x * ba.x + ba.y * ba.y), 0.0f, 1.0f);
    return len({pa.x - ba.x * h, pa.y - ba.y * h});
}

float circle(P p, P c, float r) { return len({p.x - c.x, p.y - c.y}) - r; }

// Signed distance to a closed polygon (negative inside).
float polygon(P p, const std::vector<P>& v) {
    float d = 1e9f;
    bool inside = false;
    for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
        d = std::min(d, segment(p, v[j], v[i]));
        if ((v[i].y > p.y) != (v[j].y > p.y) && p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x)
            inside = !inside;
    }
    return inside ? -d : d;
}

float polyline(P p, const std::vector<P>& v) {
    float d = 1e9f;
    for (std::size_t i = 1; i < v.size(); ++i)
        d = std::min(d, segment(p, v[i - 1], v[i]));
    return d;
}

// A stroke of half-width w around a shape's outline, as coverage of the pixel.
float stroke(float distance, float w) { return std::clamp(w + 0.5f - std::fabs(distance), 0.0f, 1.0f); }
float line(float distance, float w) { return std::clamp(w + 0.5f - distance, 0.0f, 1.0f); }

// Icon space: 64 × 64 pixels, shapes given in pixels around the centre (32, 32).
using Glyph = std::function<float(P)>;

float drop(P p, P tip, float r) {
    P c{tip.x, tip.y + 2.2f * r};
    float round = circle(p, c, r);
    float top = polygon(p, {tip, {c.x + r * 0.86f, c.y - r * 0.5f}, {c.x - r * 0.86f, c.y - r * 0.5f}});
    return std::min(round, top);
}

const std::array<Glyph, 6> kGlyphs{
    // Injury: a broken heart.
    [](P p) {
        float heart = std::min({circle(p, {22, 24}, 10.5f), circle(p, {42, 24}, 10.5f),
                                polygon(p, {{12.5f, 28}, {51.5f, 28}, {32, 52}})});
        float crack = polyline(p, {{32, 16}, {28, 25}, {35, 32}, {29, 40}, {32, 48}});
        return std::max(stroke(heart, 2.0f), line(crack, 1.5f));
    },
    // Thirst: a cracked drop.
    [](P p) {
        float d = drop(p, {32, 8}, 15);
        float crack = polyline(p, {{27, 30}, {33, 36}, {29, 42}, {35, 48}});
        return std::max(stroke(d, 2.0f), line(crack, 1.4f));
    },
    // Hunger: a drumstick.
    [](P p) {
        float meat = circle(p, {24, 24}, 13);
        float bone = segment(p, {32, 32}, {48, 48}) - 3.5f;
        float knuckle = std::min(circle(p, {51, 45}, 4), circle(p, {45, 51}, 4));
        return std::max({stroke(meat, 2.0f), stroke(std::min(bone, knuckle), 1.6f)});
    },
    // Exhaustion: a crescent moon with a "z".
    [](P p) {
        float moon = std::max(circle(p, {26, 34}, 18), -circle(p, {34, 28}, 15));
        float z = polyline(p, {{40, 10}, {54, 10}, {40, 24}, {54, 24}});
        return std::max(stroke(moon, 2.0f), line(z, 1.6f));
    },
    // Cold: a snowflake of six arms with side branches.
    [](P p) {
        float d = 1e9f;
        for (int k = 0; k < 6; ++k) {
            float a = static_cast<float>(k) * 3.14159265f / 3.0f;
            P dir{std::cos(a), std::sin(a)}, side{-dir.y, dir.x};
            P tip{32 + 24 * dir.x, 32 + 24 * dir.y};
            P mid{32 + 15 * dir.x, 32 + 15 * dir.y};
            d = std::min(d, segment(p, {32, 32}, tip));
            d = std::min(d, segment(p, mid, {mid.x + 7 * (dir.x + side.x), mid.y + 7 * (dir.y + side.y)}));
            d = std::min(d, segment(p, mid, {mid.x + 7 * (dir.x - side.x), mid.y + 7 * (dir.y - side.y)}));
        }
        return line(d, 1.6f);
    },
    // Wet: two drops.
    [](P p) { return std::max(stroke(drop(p, {22, 12}, 11), 2.0f), stroke(drop(p, {44, 26}, 8), 1.8f)); },
};

// Unfiltered rows at the fastest compression: the rows repeat whole earlier rows, which inflate
// copies in long runs, so the window decodes these several times faster than adaptively filtered,
// tightly compressed files (whose short overlapping matches zlib copies byte by byte).
bool write(const std::string& path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot be created\n", path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = png != nullptr && info != nullptr;
    if (ok && setjmp(png_jmpbuf(png)) != 0) {
        std::fprintf(stderr, "%s: the PNG writer failed\n", path.c_str());
        ok = false;
    } else if (ok) {
        png_init_io(png, file);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(png, 1);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < h; ++y)
            png_write_row(png, rgba.data() + std::size_t{y} * w * 4);
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

template <class F>
std::vector<std::uint8_t> paint(std::uint32_t w, std::uint32_t h, F&& pixel) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            Rgba c = pixel(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            std::uint8_t* o = &out[(std::size_t{y} * w + x) * 4];
            o[0] = c.r;
            o[1] = c.g;
            o[2] = c.b;
            o[3] = c.a;
        }
    return out;
}

Rgba shade(Rgba c, float f) {
    auto s = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * f, 0.0f, 255.0f)); };
    return {s(c.r), s(c.g), s(c.b), c.a};
}

// A repeating grain so large surfaces are not flat; its short period keeps the files quick to
// inflate, as random noise would not.
float grain(float x, float y) {
    auto h = static_cast<std::uint32_t>(static_cast<int>(x) % 16 * 7 + static_cast<int>(y) % 8 * 13);
    return static_cast<float>(h % 11) / 10.0f;
}

Rgba tarp(float x, float y) {
    constexpr float w = 1200, h = 820;
    float edge = std::min({x, y, w - x, h - y});
    if (edge < 6)
        return {0, 0, 0, 0};
    Rgba canvas{104, 112, 78, 255};
    bool weave = (static_cast<int>(x) / 4 + static_cast<int>(y) / 4) % 2 == 0;
    float f = (weave ? 1.0f : 0.94f) * (0.97f + 0.06f * grain(x / 3, y / 3));
    if (edge < 30)
        f *= 0.78f;
    if (std::fabs(edge - 40) < 1.5f && static_cast<int>(x + y) / 12 % 2 == 0)
        return {214, 204, 170, 255};  // the stitched seam
    for (P c : {P{24, 24}, P{w - 24, 24}, P{24, h - 24}, P{w - 24, h - 24}})
        if (std::fabs(circle({x, y}, c, 9)) < 2.5f)
            return {176, 160, 120, 255};  // the grommets
    return shade(canvas, f);
}

Rgba book(float x, float y) {
    constexpr float bw = 1400, bh = 900;
    const float pw = 0.4542857f * bw, ph = 0.8666667f * bh, pt = 0.062222224f * bh;
    const float lx = 0.037142858f * bw, rx = 0.5f * bw;
    float corner = std::min({x, y, bw - x, bh - y});
    if (corner < 2)
        return {0, 0, 0, 0};
    bool on_page = y >= pt && y < pt + ph && ((x >= lx && x < lx + pw) || (x >= rx && x < rx + pw));
    if (on_page) {
        float px = x < rx ? x - lx : x - rx;
        // The pages darken towards the spine and carry faint ruled lines.
        float towards_spine = x < rx ? px / pw : 1 - px / pw;
        float f = 1.0f - 0.12f * std::pow(towards_spine, 6.0f);
        if (static_cast<int>(y - pt) % 36 == 35 && px > 30 && px < pw - 30)
            f *= 0.93f;
        return shade({238, 226, 196, 255}, f);
    }
    if (std::fabs(x - bw * 0.5f) < 12 || std::fabs(x - (lx + pw + rx) * 0.5f) < 12)
        return {70, 40, 24, 255};  // the spine
    float f = 0.92f + 0.1f * grain(x / 2, y / 2);
    return shade({112, 62, 36, 255}, corner < 14 ? f * 0.8f : f);
}

Rgba cloth(float x, float y) {
    constexpr float s = 720;
    float edge = std::min({x, y, s - x, s - y});
    if (edge < 14)  // the fringe
        return static_cast<int>(x + y) % 6 < 3 ? Rgba{214, 200, 168, 255} : Rgba{0, 0, 0, 0};
    bool a = static_cast<int>(x / 60) % 2 == 0, b = static_cast<int>(y / 60) % 2 == 0;
    Rgba base = a == b ? Rgba{188, 74, 58, 255} : Rgba{222, 206, 176, 255};
    if (a != b && (static_cast<int>(x) % 60 < 6 || static_cast<int>(y) % 60 < 6))
        base = {166, 62, 50, 255};
    return shade(base, 0.96f + 0.06f * grain(x / 2, y / 2));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    static constexpr std::array<const char*, 6> kNames{"injury", "thirst", "hunger", "exhaustion", "cold", "wet"};
    bool ok = true;
    for (std::size_t k = 0; k < kGlyphs.size(); ++k) {
        auto pixels = paint(64, 64, [&](float x, float y) {
            float c = kGlyphs[k]({x, y});
            // Light grey at the stroke's edges to white in its middle.
            auto v = static_cast<std::uint8_t>(215 + 40 * c);
            return Rgba{v, v, v, static_cast<std::uint8_t>(std::lround(c * 255))};
        });
        ok = write(dir + "/cue-" + kNames[k] + ".png", 64, 64, pixels) && ok;
    }
    ok = write(dir + "/pack-tarp.png", 1200, 820, paint(1200, 820, tarp)) && ok;
    ok = write(dir + "/blueprint-book.png", 1400, 900, paint(1400, 900, book)) && ok;
    ok = write(dir + "/crafting-cloth.png", 720, 720, paint(720, 720, cloth)) && ok;
    return ok ? 0 : 1;
}
