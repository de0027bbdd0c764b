#pragma once
// The renderer's CPU picture of the water around the viewer: a square grid of x–z cells, each with
// the top and bottom of the water column shown there, a smoothed surface height, an agitation level
// and a horizontal flow.
//
// Texel layout (16 bytes per cell, four little-endian f32, one texel of the field texture at
// (cx, cz)):
//   0: top | 4: bottom | 8: smoothed | 12: P of pack_agitation_flow, as the float whose value is P

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_render {

/// Height marker of a cell that holds no water.
inline constexpr float kNoWaterHeight = -1e9f;
/// Heights at or below this count as no water on the CPU.
inline constexpr float kWaterHeightFloor = -5e8f;

/// One packed texel: top, bottom, smoothed, agitation-and-flow number.
using WaterTexel = std::array<float, 4>;
static_assert(sizeof(WaterTexel) == 16);

/// Bits 0–7 agitation × 255, bits 8–15 x flow + 128, bits 16–23 z flow + 128 (a flow byte of −128
/// counts as −127, so every packed cell is at least 256 and a zero texel means outside the field).
/// Inline, as the water upload packs every changed cell a frame: the rounding is spelled out
/// (exactly std::round's on the clamped value), since g++ calls the library for std::round.
inline std::uint32_t pack_agitation_flow(float agitation, std::int8_t flow_x, std::int8_t flow_z) {
    // A NaN fails both comparisons and packs as 0, as do negatives.
    const float a = agitation > 0.0f ? (agitation < 1.0f ? agitation : 1.0f) : 0.0f;
    const float scaled = a * 255.0f;
    const auto whole = static_cast<std::uint32_t>(scaled);
    // `whole` is the floor of `scaled` and within a factor of two of it (or 0), so the fraction
    // is exact and halves round up as std::round rounds them.
    const std::uint32_t level = whole + (scaled - static_cast<float>(whole) >= 0.5f ? 1u : 0u);
    // −128 would pack to 0 and read as "outside the field".
    const auto biased = [](std::int8_t flow) { return static_cast<std::uint32_t>((flow == -128 ? -127 : flow) + 128); };
    return level + 256u * biased(flow_x) + 65536u * biased(flow_z);
}

struct WaterField {
    /// World x and z (m) of the smallest corner of cell (0, 0).
    std::array<float, 2> origin{};
    float cell_size = 1;
    std::uint32_t side = 1;
    // Planes of side × side cells, row-major with rows along z (index cz × side + cx).
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> smoothed;
    std::vector<float> agitation;
    /// Flow along x then z, in 1/16 m/s.
    std::vector<std::array<std::int8_t, 2>> flow;

    /// A field without water anywhere. A cell size not above 0 (NaN included) or a side of 0 is a
    /// broken invariant: "water field needs a positive size".
    static WaterField create(std::array<float, 2> origin, float cell_size, std::uint32_t side);

    std::size_t index(std::uint32_t cx, std::uint32_t cz) const {
        return static_cast<std::size_t>(cz) * side + cx;
    }

    /// Whether the point lies in its cell's water column (bottom ≤ y < top).
    bool contains(float x, float y, float z) const;

    /// Texels of rows z0 .. z0 + rows − 1, each row columns x0 .. x0 + width − 1. The rectangle must
    /// lie inside the field.
    std::vector<WaterTexel> pack_rect(std::uint32_t x0, std::uint32_t z0, std::uint32_t width,
                                      std::uint32_t rows) const;
};

} // namespace quarn_render
