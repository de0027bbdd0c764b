#pragma once
// Uniform records of the light cache's compute passes (sky visibility, bounce, emitter gather,
// scroll, the older indirect trace) and the CPU rules that decide their contents.

#include <quarn_render/lighting.hpp>
#include <quarn_render/occupancy_cache.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quarn_render {

/// Longest ray of the sky and bounce traversals, in cells.
inline constexpr std::uint32_t kMaxRayCells = 48;

/// Sky visibility globals (48 bytes):
///   0 origin_cell_size (xyz origin, w cell size) | 16 dimensions u32 (cells, enabled, max ray
///   cells, bounce on) | 32 region u32 (z begin, z end, slice stride, first slice layer)
struct SkyGlobals {
    std::array<float, 4> origin_cell_size{};
    std::array<std::uint32_t, 4> dimensions{};
    std::array<std::uint32_t, 4> region{};
};
static_assert(sizeof(SkyGlobals) == 48);
static_assert(offsetof(SkyGlobals, dimensions) == 16 && offsetof(SkyGlobals, region) == 32);

/// The enabled record of a whole-grid pass at `origin`.
SkyGlobals sky_globals(std::array<float, 3> origin, bool bounce_on);

/// One visibility texel: face bytes +x −x +y −y in word 0, +z −z and the air marker in word 1.
using SkyVisibilityTexel = std::array<std::uint32_t, 2>;
/// The unorm8 byte of a visible fraction.
std::uint32_t visibility_byte(float fraction);
/// Six fractions in face order and whether the cell is air.
SkyVisibilityTexel pack_sky_visibility(const std::array<float, 6>& faces, bool air);

/// Bounce globals (144 bytes):
///   0 origin_cell_size | 16 dimensions u32 (cells, max ray cells, rays, 0) | 32 sun_dir |
///   48 sun_radiance | 64 sky_color | 80 ground_color | 96 region u32 | 112 scroll i32 (shift,
///   margin) | 128 focus (camera − origin in cells, known)
struct BounceGlobals {
    std::array<float, 4> origin_cell_size{};
    std::array<std::uint32_t, 4> dimensions{};
    std::array<float, 4> sun_dir{};
    std::array<float, 4> sun_radiance{};
    std::array<float, 4> sky_color{};
    std::array<float, 4> ground_color{};
    std::array<std::uint32_t, 4> region{};
    std::array<std::int32_t, 4> scroll{};
    std::array<float, 4> focus{};
};
static_assert(sizeof(BounceGlobals) == 144);
static_assert(offsetof(BounceGlobals, region) == 96 && offsetof(BounceGlobals, scroll) == 112 &&
              offsetof(BounceGlobals, focus) == 128);

/// Rays per cell of a quality level in the bounce globals (0: the shader's full set).
std::uint32_t bounce_rays(LightingQuality quality);

/// The whole record: region (0, 128, 0, 0); `scroll` and `focus` as the light cache holds them.
BounceGlobals bounce_globals(std::array<float, 3> origin, const SceneLighting& lighting, LightingQuality quality,
                             std::array<std::int32_t, 4> scroll, std::array<float, 4> focus);

/// Whether the drift from the snapshot of the last relight to `now` is large enough to relight the
/// bounce at `quality`. The moon takes no part.
bool needs_relight(const SceneLighting& snapshot, const SceneLighting& now, LightingQuality quality);

/// Fraction of the grid the bounce relights after a scroll by `shift` cells (1 without a shift).
double relit_fraction(std::array<std::int32_t, 3> shift);

/// Scroll globals (32 bytes): 0 shift i32 (xyz, 0) | 16 dimensions u32 (128, 0, 0, 0).
struct ScrollParams {
    std::array<std::int32_t, 4> shift{};
    std::array<std::uint32_t, 4> dimensions{kOccupancyDim, 0, 0, 0};
};
static_assert(sizeof(ScrollParams) == 32);

inline constexpr std::uint32_t kMaxEmitters = 340;
inline constexpr std::uint32_t kEmitterBinCells = 4;
inline constexpr std::uint32_t kEmitterBinsPerAxis = kOccupancyDim / kEmitterBinCells;
inline constexpr std::uint32_t kEmitterBinCount = kEmitterBinsPerAxis * kEmitterBinsPerAxis * kEmitterBinsPerAxis;
inline constexpr std::uint32_t kEmitterBinStride = 16;
/// Word index of the slot counter, right after the last bin.
inline constexpr std::uint32_t kEmitterCounter = kEmitterBinCount * kEmitterBinStride;
inline constexpr float kEmitterPosScale = 16.0f;
inline constexpr float kEmitterRadianceScale = 256.0f;
inline constexpr float kMaxEmission = 1000.0f;

/// The emitter list as the bounce reads it (16,336 bytes): header x = emitter count (may exceed the
/// capacity, meaning overflow), then three vec4 per emitter: (centroid in cells, faces +x),
/// (mean radiance, faces −x), (faces +y, −y, +z, −z).
struct EmitterBlock {
    std::array<std::uint32_t, 4> header{};
    std::array<std::array<float, 4>, kMaxEmitters * 3> items{};
};
static_assert(sizeof(EmitterBlock) == 16336);
static_assert(std::is_trivially_copyable_v<EmitterBlock>);

/// Indirect trace globals (96 bytes):
///   0 origin_cell_size | 16 dimensions u32 (cells, steps, enabled, 0) | 32 sky |
///   48 trace_region_min u32 | 64 trace_region_max u32 | 80 temporal
struct IndirectGlobals {
    std::array<float, 4> origin_cell_size{};
    std::array<std::uint32_t, 4> dimensions{};
    std::array<float, 4> sky{};
    std::array<std::uint32_t, 4> trace_region_min{};
    std::array<std::uint32_t, 4> trace_region_max{};
    std::array<float, 4> temporal{};
};
static_assert(sizeof(IndirectGlobals) == 96);
static_assert(offsetof(IndirectGlobals, trace_region_max) == 64 && offsetof(IndirectGlobals, temporal) == 80);

/// With a source at `origin` the whole grid is traced; without one the record marks the one-cell
/// placeholder disabled.
IndirectGlobals indirect_globals(const std::array<float, 3>* origin);

} // namespace quarn_render
