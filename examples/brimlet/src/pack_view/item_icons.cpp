#include <brimlet/pack_view/pack_view.hpp>

#include <cmath>

#include <png.h>

namespace brimlet::pack_view {
namespace {

constexpr int kIcon = 160;

struct Rgba {
    std::uint8_t r, g, b, a;
};

// Each icon is drawn per pixel from simple shapes on a transparent background.
Rgba icon_pixel(std::uint16_t item, float x, float y) {
    const float cx = x - 80.0f, cy = y - 80.0f;
    const float d = std::sqrt(cx * cx + cy * cy);
    const Rgba clear{0, 0, 0, 0};
    switch (item) {
    case 1: { // Log: end grain with rings and bark
        if (d > 60.0f)
            return clear;
        if (d > 52.0f)
            return {92, 58, 30, 255};
        bool ring = static_cast<int>(d / 9.0f) % 2 == 0;
        return ring ? Rgba{196, 150, 96, 255} : Rgba{172, 126, 76, 255};
    }
    case 2: { // Plank: a board with grain lines
        if (y < 50 || y > 110 || x < 14 || x > 146)
            return clear;
        bool grain = static_cast<int>(y + 6.0f * std::sin(x * 0.08f)) % 12 == 0;
        return grain ? Rgba{160, 112, 62, 255} : Rgba{214, 168, 110, 255};
    }
    case 3: { // Stone: a grey pebble
        float e = (cx * cx) / (62.0f * 62.0f) + (cy * cy) / (46.0f * 46.0f);
        if (e > 1.0f)
            return clear;
        auto shade = static_cast<std::uint8_t>(150 - 50 * e + (cx < 0 && cy < 0 ? 20 : 0));
        return {shade, shade, static_cast<std::uint8_t>(shade + 6), 255};
    }
    case 4: { // Stone block: cut blocks with mortar joints
        if (x < 20 || x > 140 || y < 20 || y > 140)
            return clear;
        int row = static_cast<int>((y - 20) / 40);
        float offset = row % 2 == 0 ? 0.0f : 30.0f;
        bool joint = static_cast<int>(y - 20) % 40 < 4 || static_cast<int>(x - 20 + offset) % 60 < 4;
        return joint ? Rgba{90, 90, 96, 255} : Rgba{168, 168, 176, 255};
    }
    case 5: { // Stick: a diagonal rod
        float along = (cx + cy) * 0.70710677f, across = (cx - cy) * 0.70710677f;
        if (std::fabs(along) > 66.0f || std::fabs(across) > 7.0f)
            return clear;
        return std::fabs(across) > 4.0f ? Rgba{110, 72, 38, 255} : Rgba{150, 102, 56, 255};
    }
    case 6: { // Fire pit: a ring of stones around a flame
        if (d >= 44.0f && d <= 66.0f) {
            float a = std::atan2(cy, cx);
            bool gap = std::fmod(a + 7.0f * 3.14159265f, 3.14159265f / 3.0f) < 0.08f;
            return gap ? clear : Rgba{136, 136, 142, 255};
        }
        if (d < 36.0f) {
            float heat = 1.0f - d / 36.0f;
            return {255, static_cast<std::uint8_t>(110 + 120 * heat), static_cast<std::uint8_t>(30 * heat), 255};
        }
        return clear;
    }
    default: return clear;
    }
}

} // namespace

std::optional<std::vector<std::uint8_t>> item_icon(std::uint16_t item) {
    if (item < 1 || item > 6)
        return std::nullopt;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kIcon) * kIcon * 4);
    for (int y = 0; y < kIcon; ++y) {
        for (int x = 0; x < kIcon; ++x) {
            Rgba p = icon_pixel(item, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            std::size_t at = (static_cast<std::size_t>(y) * kIcon + static_cast<std::size_t>(x)) * 4;
            pixels[at] = p.r;
            pixels[at + 1] = p.g;
            pixels[at + 2] = p.b;
            pixels[at + 3] = p.a;
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kIcon;
    image.height = kIcon;
    image.format = PNG_FORMAT_RGBA;
    // The icons are encoded once at start-up; the smaller files of slow compression buy nothing.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // One pass into a buffer of the largest size the image can take, rather than a sizing pass
    // and a second compression: the encoding is most of the pack view's start-up.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
        return std::nullopt;
    png.resize(size);
    return png;
}

} // namespace brimlet::pack_view
