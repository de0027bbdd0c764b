/*
 * Makes the renderer's per-frame choices as free functions that keep no state between calls:
 * target size, present mode, materials, fog, season weights, rebuild keys, transparent cube order,
 * screenshot pixels and log text. window_materials and window_seasonal_classes belong together,
 * because both append water and then the foliage colours in the same order, so one index serves
 * both lists. clip_and_sort_transparent and convert_screenshot write into vectors owned by the
 * caller, whose storage can be reused from call to call.
 */
#include <quarn_client/window/render/frame_rules.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client::window::render {

// Shrinks the window size to meet the side limit and the pixel budget with one scale for both
// sides, and never enlarges it. A max_side of 0 means no side limit. For 3840x2160 with a budget
// of 2073600 pixels, the scale is sqrt(0.25) = 0.5 and the result 1920x1080.
std::array<std::uint32_t, 2> scene_target_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side,
                                               std::uint64_t pixel_budget) {
    // A zero side counts as 1, which keeps the divisions below defined.
    const double w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
    double scale = 1.0;
    if (max_side > 0)
        scale = std::min({scale, max_side / w, max_side / h});
    if (w * h > static_cast<double>(pixel_budget))
        scale = std::min(scale, std::sqrt(static_cast<double>(pixel_budget) / (w * h)));
    if (scale >= 1.0)
        return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    // A scale product a hair below a whole number still gives that number; the bounds are then
    // checked in whole pixels.
    const auto side = [&](double v) {
        auto s = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(v * scale + 1e-6)), 1);
        return max_side > 0 ? std::min(s, max_side) : s;
    };
    std::array<std::uint32_t, 2> out{side(w), side(h)};
    // Raising a side to 1 can break the budget: 1000x1 with a budget of 100 scales to 316x1 and is
    // then trimmed to 100x1. Each step takes a pixel from the longer side, from the width on a
    // tie, and the loop ends at 1x1 even if the budget is 0.
    while (std::uint64_t{out[0]} * out[1] > pixel_budget && std::max(out[0], out[1]) > 1)
        out[out[0] >= out[1] ? 0 : 1] -= 1;
    return out;
}


namespace f32 = quarn_core::f32;

quarn_gpu::PresentMode choose_present_mode(std::span<const quarn_gpu::PresentMode> offered, bool uncapped) {
    using quarn_gpu::PresentMode;
    // Vulkan requires Fifo of every surface that can present, so it is returned without looking at
    // the offered list, here and as the last resort below.
    if (!uncapped)
        return PresentMode::Fifo;
    const auto has = [&](PresentMode m) { return std::ranges::find(offered, m) != offered.end(); };
    if (has(PresentMode::Immediate))
        return PresentMode::Immediate;
    // The automatic choice without vertical synchronisation, after Immediate, is Mailbox.
    if (has(PresentMode::Mailbox))
        return PresentMode::Mailbox;
    return PresentMode::Fifo;
}

// Each entry is an 8-bit sRGB colour and its seasonal class. Position matters: entry i becomes
// material caller.size() + 1 + i, after the caller's materials and the water, so reordering the
// table changes what existing indices show.
const std::array<FoliageColour, kFoliageColourCount> kFoliageColours{{
    {{57, 105, 32}, 4},   {{82, 133, 41}, 4},   {{39, 85, 48}, 3},    {{123, 155, 61}, 4},
    {{210, 143, 28}, 4},  {{183, 69, 30}, 4},   {{146, 42, 38}, 4},   {{124, 97, 53}, 4},
    {{155, 150, 109}, 4}, {{207, 205, 175}, 4}, {{223, 219, 187}, 4}, {{150, 81, 153}, 4},
    {{204, 114, 151}, 4}, {{110, 157, 106}, 3}, {{78, 124, 118}, 3},  {{177, 184, 110}, 4},
    {{235, 200, 52}, 4},  {{240, 240, 232}, 4}, {{96, 92, 190}, 4},   {{101, 52, 38}, 4},
    {{96, 150, 64}, 1},   {{150, 165, 140}, 3}, {{170, 170, 160}, 4}, {{70, 52, 34}, 4},
    {{214, 176, 120}, 4}, {{60, 110, 70}, 3},   {{190, 120, 60}, 4},  {{228, 140, 160}, 4},
    {{120, 130, 60}, 4},  {{88, 70, 110}, 4},   {{200, 190, 130}, 4}, {{48, 80, 60}, 3},
}};

std::vector<quarn_render::Material> window_materials(std::span<const quarn_render::Material> caller) {
    std::vector<quarn_render::Material> out;
    out.reserve(caller.size() + 1 + kFoliageColourCount);
    out.assign(caller.begin(), caller.end());
    out.push_back(kWindowWaterMaterial);
    for (const FoliageColour& c : kFoliageColours) {
        quarn_render::Material m{};
        // A plain 2.2 power stands in for the sRGB curve to get linear albedo: 128 gives about
        // 0.22, and 255 gives 1.
        for (std::size_t i = 0; i < 3; ++i)
            m.albedo[i] = f32::pow(static_cast<float>(c.srgb[i]) / 255.0f, 2.2f);
        m.roughness = 0.9f;
        m.alpha = 1.0f;
        out.push_back(m);
    }
    return out;
}

// caller_count has to be the number of materials given to window_materials, or the classes slip
// against them. A longer list is cut and a shorter one filled with 4: three classes for five
// materials gain two 4s, water lands at index 5 and foliage starts at 6.
std::vector<std::uint8_t> window_seasonal_classes(std::span<const std::uint8_t> caller, std::size_t caller_count) {
    std::vector<std::uint8_t> out(caller.begin(), caller.begin() + static_cast<std::ptrdiff_t>(
                                                                       std::min(caller.size(), caller_count)));
    out.resize(caller_count, 4);
    out.push_back(4);  // the water
    for (const FoliageColour& c : kFoliageColours)
        out.push_back(c.seasonal_class);
    return out;
}

DistanceFog distance_fog(bool off, float view_distance, float visibility) {
    // The empty third value tells fog switched off from fog with a weather weight of 0.
    if (off)
        return {0, 0, std::nullopt};
    float start = 0.62f * view_distance;
    float end = 0.97f * view_distance;
    float w = 0;
    // Weather only pulls the fog closer. With an end at 22 or less, the formula below would push
    // it outwards instead.
    if (end > 22.0f) {
        // The weight is 0 at full visibility and reaches 1 when visibility falls to 0.15.
        w = std::clamp((1.0f - visibility) / 0.85f, 0.0f, 1.0f);
        if (w > 0) {
            const float ratio = start / end;
            // Moves the end towards 22 in equal ratios: an end of 88 at weight 0.5 becomes 44. The
            // start is kept as a share of the end, sliding from its usual ratio to 0.05, so at
            // full weight the fog runs from 1.1 to 22.
            const float pulled_end = end * f32::pow(22.0f / end, w);
            start = ((0.05f - ratio) * w + ratio) * pulled_end;
            end = pulled_end;
        }
    }
    return {start, end, w};
}

std::string_view moon_phase_name(float phase) {
    static constexpr std::array<std::string_view, 8> kNames{"new",  "waxing crescent", "first quarter", "waxing gibbous",
                                                            "full", "waning gibbous",  "last quarter",  "waning crescent"};
    const float fraction = phase - std::floor(phase);
    // Rounding centres each name on its eighth of the cycle: 0.5 gives 4, full. A fraction of 0.97
    // rounds to 8, which the remainder below wraps to 0, new.
    const auto index = static_cast<std::int64_t>(std::round(8.0f * fraction));
    return kNames[static_cast<std::size_t>(((index % 8) + 8) % 8)];
}

std::string calendar_line(const DayCycle& cycle) {
    return fmt::format("Day {} · {:02}:{:02} · {} moon", cycle.day + 1, cycle.hour, cycle.minute,
                       moon_phase_name(cycle.moon_phase));
}

namespace {

// The IEEE 754 total order of a float as an integer key.
std::int32_t frame_rules_total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Negative floats have bits that grow with magnitude, so all but the sign bit are flipped to
    // make larger magnitudes sort lower. -0.0 becomes -1, just under the 0 of +0.0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

} // namespace

// Cuts each cube to the box around the centre, drops those left with no volume, and orders the
// rest far to near for blending. Without a centre the result is empty; without an eye the cubes
// are clipped but stay in source order.
void clip_and_sort_transparent(std::span<const quarn_render::CubeInstance> source,
                               const std::optional<std::array<double, 3>>& centre,
                               const std::optional<std::array<float, 3>>& eye, float view_distance,
                               std::vector<quarn_render::CubeInstance>& out) {
    out.clear();
    if (!centre)
        return;
    const double v = view_distance;
    // The box reaches view_distance to each side in x and z, but 96 below and 32 above the centre
    // in y.
    const std::array<double, 3> low{(*centre)[0] - v, (*centre)[1] - 96.0, (*centre)[2] - v};
    const std::array<double, 3> high{(*centre)[0] + v, (*centre)[1] + 32.0, (*centre)[2] + v};
    for (const quarn_render::CubeInstance& cube : source) {
        quarn_render::CubeInstance clipped = cube;
        bool empty = false;
        for (std::size_t a = 0; a < 3 && !empty; ++a) {
            const double half = 0.5 * static_cast<double>(cube.size[a]);
            const double lo = std::max(static_cast<double>(cube.offset[a]) - half, low[a]);
            const double hi = std::min(static_cast<double>(cube.offset[a]) + half, high[a]);
            // Written as a negation so that a NaN bound also counts as empty, along with cubes
            // that merely touch the box.
            if (!(hi > lo)) {
                empty = true;
                break;
            }
            // Offset is the cube's middle, so cutting one side moves it: offset 10 and size 4 span
            // 8 to 12, and a limit at 11 leaves offset 9.5 and size 3.
            clipped.offset[a] = static_cast<float>(0.5 * (lo + hi));
            clipped.size[a] = static_cast<float>(hi - lo);
        }
        if (!empty)
            out.push_back(clipped);
    }
    if (!eye || out.size() < 2)
        return;
    // Each cube's key is computed once and kept in its spare word (zero on the GPU side) while
    // the list sorts, so that the sort needs no second list.
    for (quarn_render::CubeInstance& c : out) {
        // Squared distance gives the same order as distance, without a square root.
        const float dx = c.offset[0] - (*eye)[0], dy = c.offset[1] - (*eye)[1], dz = c.offset[2] - (*eye)[2];
        c.spare = std::bit_cast<std::uint32_t>(frame_rules_total_order_key(dx * dx + dy * dy + dz * dz));
    }
    // Compared as signed keys, greatest first. The stable sort keeps cubes at equal distance in
    // source order, so they do not swap between frames with the same input.
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
        return std::bit_cast<std::int32_t>(a.spare) > std::bit_cast<std::int32_t>(b.spare);
    });
    // The keys must not reach the GPU, where this word is expected to be zero.
    for (quarn_render::CubeInstance& c : out)
        c.spare = 0;
}

// Gives the current season full weight for three quarters of its length, then eases into the next
// with a smoothstep; the weights sum to 1. With length 1000, clock 1875 and start 0, season 1 is
// 0.875 through, s and m are both 0.5, and seasons 1 and 2 get half each.
SeasonWeights season_target(std::uint64_t clock_ms, std::uint64_t season_length_ms, std::uint8_t start_season) {
    const std::uint64_t length = std::max<std::uint64_t>(season_length_ms, 1);
    const std::uint64_t q = clock_ms / length;
    const std::uint64_t r = clock_ms % length;
    const double s = std::clamp((static_cast<double>(r) / static_cast<double>(length) - 0.75) * 4.0, 0.0, 1.0);
    const auto m = static_cast<float>(s * s * (3.0 - 2.0 * s));
    SeasonWeights target{0, 0, 0, 0};
    // The count is reduced before the start is added, so the sum cannot overflow. The next season
    // wraps from 3 back to 0.
    const std::uint64_t current = (q % 4 + start_season) % 4;
    target[current] = 1.0f - m;
    target[(current + 1) % 4] += m;
    return target;
}

std::int64_t saturating_cell(float value, float scale) {
    return quarn_core::saturating_cast<std::int64_t>(std::floor(static_cast<double>(value) * static_cast<double>(scale)));
}

// The eye counts in cells of 4 units in x and z only, so moving up or down, or within a cell,
// leaves the key unchanged.
FoliageKey foliage_key(std::uint64_t source_version, const std::array<float, 3>& eye, std::uint64_t terrain_generation) {
    return {source_version, saturating_cell(eye[0], 0.25f), saturating_cell(eye[2], 0.25f), terrain_generation};
}

// Uses cells of 2 units on all three axes, so height matters here. A missing revision or stamp
// reads as 0 and gives the same key as a real 0.
SnowRebuildKey snow_rebuild_key(std::optional<std::uint64_t> snow_revision, std::optional<std::uint64_t> terrain_stamp,
                                const std::array<float, 3>& eye, bool enabled) {
    return {snow_revision.value_or(0),
            terrain_stamp.value_or(0),
            {saturating_cell(eye[0], 0.5f), saturating_cell(eye[1], 0.5f), saturating_cell(eye[2], 0.5f)},
            enabled};
}

// Bytes per row at four bytes a pixel, rounded up to a multiple of 256: width 100 needs 400 bytes
// and gets 512.
std::uint32_t screenshot_row_pitch(std::uint32_t width) { return (width + 63) / 64 * 256; }

bool is_bgra(quarn_gpu::TextureFormat format) {
    return format == quarn_gpu::TextureFormat::Bgra8Unorm || format == quarn_gpu::TextureFormat::Bgra8UnormSrgb;
}

void convert_screenshot(std::span<const std::byte> mapped, std::uint32_t width, std::uint32_t height,
                        std::uint32_t row_pitch, bool bgra, std::vector<std::uint8_t>& out) {
    QUARN_EXPECT(row_pitch >= std::uint64_t{width} * 4, "a screenshot row holds its pixels");
    // Only whole rows present in the mapped bytes are converted, so a short buffer gives fewer
    // rows than height. A zero pitch, which passes the check above when width is 0, must not reach
    // the division.
    const std::size_t rows = row_pitch == 0 ? 0 : std::min<std::size_t>(height, mapped.size() / row_pitch);
    out.clear();
    out.reserve(std::size_t{width} * height * 4);
    out.resize(rows * width * 4);
    static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
    // Two pixels at a time as little-endian words (byte 0 in the low bits): red and blue swap
    // places for a BGRA source and alpha is set; one loop per source order keeps it branch-free.
    const auto convert_rows = [&](auto pixels, std::uint64_t alpha) {
        for (std::size_t y = 0; y < rows; ++y) {
            const std::byte* src = mapped.data() + y * row_pitch;
            std::uint8_t* dst = out.data() + y * std::size_t{width} * 4;
            std::uint32_t x = 0;
            for (; x + 2 <= width; x += 2) {
                std::uint64_t p;
                // Copied with memcpy because the bytes need not be aligned for a 64-bit read.
                std::memcpy(&p, src + std::size_t{x} * 4, 8);
                p = pixels(p) | alpha;
                std::memcpy(dst + std::size_t{x} * 4, &p, 8);
            }
            // The last pixel of an odd width is handled alone, since an eight-byte copy would run
            // past the row's pixels.
            if (x < width) {
                std::uint32_t p;
                std::memcpy(&p, src + std::size_t{x} * 4, 4);
                p = static_cast<std::uint32_t>(pixels(std::uint64_t{p})) | 0xFF000000u;
                std::memcpy(dst + std::size_t{x} * 4, &p, 4);
            }
        }
    };
    constexpr std::uint64_t kAlpha = 0xFF000000FF000000ull;
    if (bgra)
        convert_rows(
            [](std::uint64_t p) {
                // Green stays in place, byte 2 moves to byte 0 and byte 0 to byte 2; the masks
                // keep the two pixels from mixing. The source alpha is dropped, as the caller sets
                // it. Bytes 10 20 30 40 in hex become 30 20 10 FF.
                return (p & 0x0000FF000000FF00ull) | ((p >> 16) & 0x000000FF000000FFull) |
                       ((p & 0x000000FF000000FFull) << 16);
            },
            kAlpha);
    else
        convert_rows([](std::uint64_t p) { return p; }, kAlpha);
}

namespace {

std::string frame_rules_ms_or_na(const std::optional<double>& ms) {
    return ms ? fmt::format("{:.2f} ms", *ms) : std::string("n/a");
}

} // namespace

std::string scene_gpu_text(const SceneGpuFigures& f) {
    const std::string greedy =
        fmt::format("greedy {} terrain chunks / {} tris + {} body meshes / {} tris + {} debug cubes ({:.1f} MiB)",
                    f.terrain_chunk_meshes, f.terrain_triangles, f.body_meshes, f.body_triangles, f.debug_cubes,
                    f.mesh_mib);
    // Mesh figures do not depend on GPU timing, so they are still reported without it.
    if (!f.passes)
        return "scene GPU timing unavailable | " + greedy;
    const auto& p = *f.passes;
    const std::string latency = f.cache_latency_ms ? fmt::format("{:.0f} ms", *f.cache_latency_ms) : std::string("n/a");
    // The total adds shadow, opaque and tone only. Sky visibility and bounce come from their last
    // recompute, so they are listed beside the sum and not counted in it.
    return fmt::format("scene GPU {:.2f} ms (shadow {:.2f} / opaque {:.2f} / tone {:.2f}; sky visibility {} / bounce {} "
                       "last recompute, {:.0f} MiB) | lighting sweep {} frames (cache update to last slice recorded {}, "
                       "not presented) | {}",
                       p.shadow + p.opaque + p.tone, p.shadow, p.opaque, p.tone, frame_rules_ms_or_na(p.sky),
                       frame_rules_ms_or_na(p.bounce), f.light_cache_mib, f.sweep_frames, latency, greedy);
}

// Lock, recentre, advance and total are running times from one start, so each stage is the
// difference from the one before. Values of 0.2, 0.5, 1.5 and 2.0 print as lock 0.20, recentre
// 0.30, advance 1.00 and upload 0.50.
std::string water_trace_line(const WaterTrace& t) {
    return fmt::format("quarn-water-trace: t={:.1f} sync {:.2f} ms = lock {:.2f} + recentre {:.2f}{} + advance {:.2f} + "
                       "upload {:.2f} ({}, {} rects)\n",
                       t.time_ms, t.total, t.lock, t.recentre - t.lock, t.moved ? " (moved)" : "",
                       t.advance - t.recentre, t.total - t.advance, t.full_field ? "full field" : "rects", t.rects);
}

} // namespace quarn_client::window::render
