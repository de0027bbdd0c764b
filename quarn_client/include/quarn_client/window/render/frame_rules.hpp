#pragma once
// The window renderer's decisions that need no GPU: the present mode, the material table and
// seasonal classes it hands the scene renderer, the distance fog, the calendar text, the clipped
// and sorted transparent cubes, the season weights of the weather clock, the throttle keys of the
// foliage and snow stages, the screenshot row layout and conversion, and the statistics texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/window/day_cycle.hpp>
#include <quarn_gpu/surface.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/material.hpp>

namespace quarn_client::window::render {

/// The scene targets' pixel budget: 3840 × 2160. A larger window is drawn at the budget and
/// scaled up by the tone map, so the targets' memory stays bounded whatever the window's size.
inline constexpr std::uint64_t kScenePixelBudget = 3840ull * 2160ull;

/// The scene targets' size for a surface of `width` × `height` (each at least 1): the same, or
/// scaled down keeping the aspect until no side exceeds `max_side` (0: no limit) and the area fits
/// `pixel_budget`; each side at least 1.
std::array<std::uint32_t, 2> scene_target_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side,
                                               std::uint64_t pixel_budget);

/// Not uncapped: Fifo. Uncapped: Immediate when offered, else the first mode without vertical
/// synchronisation the surface offers (Mailbox), else Fifo.
quarn_gpu::PresentMode choose_present_mode(std::span<const quarn_gpu::PresentMode> offered, bool uncapped);

/// The 32 foliage colours (sRGB bytes) and their seasonal classes, material base + k for colour k.
struct FoliageColour {
    std::array<std::uint8_t, 3> srgb;
    std::uint8_t seasonal_class;
};
inline constexpr std::size_t kFoliageColourCount = 32;
extern const std::array<FoliageColour, kFoliageColourCount> kFoliageColours;

/// The water material appended after the caller's table.
inline constexpr quarn_render::Material kWindowWaterMaterial{{0.03f, 0.16f, 0.26f}, 0.08f, 0, 0, 0.62f, 0};

/// The caller's n materials, the water at n and the foliage colours at n + 1 .. n + 32, each
/// channel (c / 255)^2.2.
std::vector<quarn_render::Material> window_materials(std::span<const quarn_render::Material> caller);

/// The classes of window_materials: the caller's bytes cut to `caller_count` or padded with 4, then
/// 4 for the water, then the foliage classes. (A longer caller list never reaches the water slot.)
std::vector<std::uint8_t> window_seasonal_classes(std::span<const std::uint8_t> caller, std::size_t caller_count);

/// What the frame hands to set_fog and set_fog_weather; `weather` absent means set_fog_weather is
/// not called this frame.
struct DistanceFog {
    float start = 0;
    float end = 0;
    std::optional<float> weather;
    friend bool operator==(const DistanceFog&, const DistanceFog&) = default;
};

/// Off: (0, 0) without a weather amount. Otherwise 0.62 v .. 0.97 v, pulled towards 22 m by
/// heavy weather (low `visibility`) when the end lies beyond 22 m.
DistanceFog distance_fog(bool off, float view_distance, float visibility);

/// "new" .. "waning crescent" for round(8 × (p − floor p)) mod 8.
std::string_view moon_phase_name(float phase);
/// "Day {} · {:02}:{:02} · {} moon".
std::string calendar_line(const DayCycle& cycle);

/// The transparent cubes of the frame into `out` (cleared first): without a centre none; else each
/// cube clipped to x, z within ±v and y within −96 .. +32 of the centre, the empty ones dropped;
/// with an eye and more than one cube, sorted farthest first (stable, IEEE total order).
void clip_and_sort_transparent(std::span<const quarn_render::CubeInstance> source,
                               const std::optional<std::array<double, 3>>& centre,
                               const std::optional<std::array<float, 3>>& eye, float view_distance,
                               std::vector<quarn_render::CubeInstance>& out);

/// The season weights at a season clock: the current season 1 until 75 % of its length, then a
/// smoothstep into the next. A length of 0 counts as 1 ms.
SeasonWeights season_target(std::uint64_t clock_ms, std::uint64_t season_length_ms, std::uint8_t start_season);

/// floor(value × scale) as i64, saturating; NaN gives 0.
std::int64_t saturating_cell(float value, float scale);

/// What a foliage request was last made for.
struct FoliageKey {
    std::uint64_t source_version = 0;
    std::int64_t cell_x = 0;
    std::int64_t cell_z = 0;
    std::uint64_t terrain_generation = 0;
    friend bool operator==(const FoliageKey&, const FoliageKey&) = default;
};
/// The 4 m cell of the eye with the source version and terrain mesh generation.
FoliageKey foliage_key(std::uint64_t source_version, const std::array<float, 3>& eye, std::uint64_t terrain_generation);

/// What the ground snow was last built for: the camera's 2 m cell.
struct SnowRebuildKey {
    std::uint64_t snow_revision = 0;
    std::uint64_t terrain_stamp = 0;
    std::array<std::int64_t, 3> cell{};
    bool enabled = true;
    friend bool operator==(const SnowRebuildKey&, const SnowRebuildKey&) = default;
};
SnowRebuildKey snow_rebuild_key(std::optional<std::uint64_t> snow_revision, std::optional<std::uint64_t> terrain_stamp,
                                const std::array<float, 3>& eye, bool enabled);

/// Bytes of one read-back row of a screenshot: width × 4 rounded up to a multiple of 256.
std::uint32_t screenshot_row_pitch(std::uint32_t width);
/// Whether the surface format stores blue, green, red, alpha.
bool is_bgra(quarn_gpu::TextureFormat format);
/// RGBA pixels, alpha 255, from read-back rows of `row_pitch` bytes (a shorter remainder is
/// ignored); `out` is sized once to width × height × 4 at most.
void convert_screenshot(std::span<const std::byte> mapped, std::uint32_t width, std::uint32_t height,
                        std::uint32_t row_pitch, bool bgra, std::vector<std::uint8_t>& out);

/// The scene renderer's figures that the statistics line reports.
struct SceneGpuFigures {
    std::uint64_t terrain_chunk_meshes = 0;
    std::uint64_t terrain_triangles = 0;
    std::uint64_t body_meshes = 0;
    std::uint64_t body_triangles = 0;
    std::uint64_t debug_cubes = 0;
    /// (instance capacities × 48 + mesh bytes) / 2^20.
    double mesh_mib = 0;
    double light_cache_mib = 0;
    std::uint32_t sweep_frames = 0;
    std::optional<double> cache_latency_ms;
    struct Passes {
        double shadow = 0, opaque = 0, tone = 0;
        std::optional<double> sky, bounce;
    };
    std::optional<Passes> passes;
};
std::string scene_gpu_text(const SceneGpuFigures& figures);

/// One water upload's timings, milliseconds from its trace start.
struct WaterTrace {
    double time_ms = 0;
    double lock = 0, recentre = 0, advance = 0, total = 0;
    bool moved = false;
    bool full_field = false;
    std::size_t rects = 0;
};
/// "quarn-water-trace: t=… sync … ms = lock … + recentre …[ (moved)] + advance … + upload … (kind, n rects)\n".
std::string water_trace_line(const WaterTrace& trace);

} // namespace quarn_client::window::render
