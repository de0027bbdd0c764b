/*
 * Holds a square grid of water cells as parallel arrays that share one index. create sizes them,
 * contains tests a point against a cell's water column, and pack_rect turns cells into texels.
 */
#include <quarn_render/water_field.hpp>

#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_render {

WaterField WaterField::create(std::array<float, 2> origin, float cell_size, std::uint32_t side) {
    QUARN_EXPECT(cell_size > 0.0f && side > 0, "water field needs a positive size");
    WaterField field;
    field.origin = origin;
    field.cell_size = cell_size;
    field.side = side;
    // Widened before multiplying, so a large side does not wrap at 32 bits.
    std::size_t cells = static_cast<std::size_t>(side) * side;
    field.top.assign(cells, kNoWaterHeight);
    field.bottom.assign(cells, kNoWaterHeight);
    field.smoothed.assign(cells, kNoWaterHeight);
    field.agitation.assign(cells, 0.0f);
    field.flow.assign(cells, {0, 0});
    return field;
}

bool WaterField::contains(float x, float y, float z) const {
    // floor sends a point just before the origin to cell -1, which is rejected; truncation would
    // put it in cell 0.
    auto cx = quarn_core::saturating_cast<std::int64_t>(std::floor((x - origin[0]) / cell_size));
    auto cz = quarn_core::saturating_cast<std::int64_t>(std::floor((z - origin[1]) / cell_size));
    if (cx < 0 || cz < 0 || cx >= side || cz >= side)
        return false;
    std::size_t i = index(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cz));
    // Written as a negation so that a NaN top also counts as dry.
    if (!(top[i] > kWaterHeightFloor))
        return false;
    return bottom[i] <= y && y < top[i];
}

std::vector<WaterTexel> WaterField::pack_rect(std::uint32_t x0, std::uint32_t z0,
                                              std::uint32_t width, std::uint32_t rows) const {
    // Testing by subtraction avoids a sum that could wrap, and makes the sums in the loops below
    // fit.
    QUARN_EXPECT(width <= side && x0 <= side - width && rows <= side && z0 <= side - rows,
                 "water texel rectangle inside the field");
    std::vector<WaterTexel> texels;
    texels.reserve(static_cast<std::size_t>(width) * rows);
    for (std::uint32_t cz = z0; cz < z0 + rows; ++cz) {
        for (std::uint32_t cx = x0; cx < x0 + width; ++cx) {
            std::size_t i = index(cx, cz);
            auto packed = pack_agitation_flow(agitation[i], flow[i][0], flow[i][1]);
            texels.push_back({top[i], bottom[i], smoothed[i], static_cast<float>(packed)});
        }
    }
    return texels;
}

} // namespace quarn_render
