/*
 * Answers per-column queries on the arena's planes. Ground, class, moisture and temperature
 * lookups clamp coordinates to the nearest edge column, while water is 0 in the border and beyond
 * it. Depth and submersion combine the two, so outside the map they compare edge ground with a
 * level of 0.
 */
#include <quarn_worldgen/columns/arena_columns.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

namespace quarn_worldgen::columns {

namespace {

template <typename T>
T plane_at(const Plane<T>& plane, std::size_t index) {
    // Planes are sized separately from side, so an index valid for the map can still overrun an
    // empty or short plane.
    QUARN_EXPECT(index < plane.size(), "column map planes hold side × side entries");
    return plane[index];
}

} // namespace

std::size_t ArenaColumns::clamped_index(std::int64_t x, std::int64_t z) const {
    QUARN_EXPECT(side > 0, "column map has at least one column");
    const std::int64_t last = static_cast<std::int64_t>(side) - 1;
    const auto cx = static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, last));
    const auto cz = static_cast<std::size_t>(std::clamp<std::int64_t>(z, 0, last));
    return cz * side + cx;
}

std::uint16_t ArenaColumns::water_level_at(std::int64_t x, std::int64_t z) const {
    const std::int64_t n = side;
    if (x < kDryEdgeColumns || z < kDryEdgeColumns || x >= n - kDryEdgeColumns || z >= n - kDryEdgeColumns)
        return 0;
    const auto index = static_cast<std::size_t>(std::min(z, n - 1) * n + std::min(x, n - 1));
    if (!water_levels.empty())
        return plane_at(water_levels, index);
    // Without a stored water plane, interior ground below sea level counts as flooded up to it.
    return plane_at(heights, index) < kSeaLevel ? kSeaLevel : std::uint16_t{0};
}

std::int32_t ArenaColumns::water_depth_at(std::int64_t x, std::int64_t z) const {
    // Signed arithmetic matters: a dry column of height 140 gives -140, which becomes 0 instead of
    // wrapping.
    const std::int32_t depth = std::int32_t{water_level_at(x, z)} - std::int32_t{plane_at(heights, clamped_index(x, z))};
    return depth < 1 ? 0 : depth;
}

bool ArenaColumns::is_submerged(std::int64_t x, std::int64_t z) const {
    // True exactly when water_depth_at is at least 1.
    return plane_at(heights, clamped_index(x, z)) < water_level_at(x, z);
}

TerrainClass ArenaColumns::class_at(std::int64_t x, std::int64_t z) const {
    const auto c = terrain_class_from_byte(plane_at(classes, clamped_index(x, z)));
    QUARN_EXPECT(c.has_value(), "column map stores terrain classes 0..=12");
    return *c;
}

std::uint8_t ArenaColumns::moisture_at(std::int64_t x, std::int64_t z) const {
    return plane_at(moisture, clamped_index(x, z));
}

double ArenaColumns::temperature_at(std::int64_t x, std::int64_t z) const {
    return temperature_from_byte(plane_at(temperatures, clamped_index(x, z)));
}

} // namespace quarn_worldgen::columns
