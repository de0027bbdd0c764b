/*
 * Answers questions about the column water model and stores the observer positions. Point queries
 * divide x and z by the column width times 0.25 to find a column, then walk that column's
 * half-open range of segment indices, with y scaled by 4 to compare with segment floors and tops.
 * flow_at chains wet_segment_at into segment_velocity, which combines the stored link flows with
 * levels computed afresh by surface_level. Region queries go from a tile through the tiles map to
 * an index into regions.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

using detail::checked;
using detail::opening_wet_depth;
using detail::segment_entries;

namespace {

// floor(value) as i64: not a number becomes 0, values beyond the range the nearest limit.
std::int64_t saturating_floor(double value) {
    if (std::isnan(value))
        return 0;
    const double floored = std::floor(value);
    // 2^63 is exact as a double while the largest i64 is not, so these bounds catch every value,
    // infinities included, whose cast would be undefined.
    if (floored <= -0x1p63)
        return std::numeric_limits<std::int64_t>::min();
    if (floored >= 0x1p63)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(floored);
}

} // namespace

std::vector<ColumnSegmentState> WaterColumns::column_segments(std::int64_t x, std::int64_t z) const {
    std::vector<ColumnSegmentState> out;
    const auto range = column_segment_range(x, z);
    if (!range)
        return out;
    for (std::uint32_t s = range->first; s < range->second; ++s) {
        const ColumnSegment& segment = checked(segments, s);
        const double volume = checked(volumes, s);
        const double height = double(std::int64_t{segment.top} - segment.floor);
        // Volume is measured in cells of height, so it splits at the segment's height: floor 4,
        // top 8 and volume 5.5 give 4 of water and 1.5 of excess.
        out.push_back({s, segment.floor, segment.top, volume, std::min(volume, height),
                       std::max(volume - height, 0.0), double(surface_level(s)), segment.open_top});
    }
    return out;
}

std::uint8_t WaterColumns::region_state(std::int32_t tile_x, std::int32_t tile_z) const {
    const auto region = tile_region(tile_x, tile_z);
    // Unlike awake_region_count, this also reports 1 for an awake region whose terrain is missing.
    return region && checked(regions, *region).awake ? 1 : 0;
}

bool WaterColumns::region_skipped(std::int64_t x, std::int64_t z) const {
    const WaterTileKey tile = water_tile_of(x, z);
    const auto region = tile_region(tile.x, tile.z);
    if (!region)
        return false;
    const WaterRegion& r = checked(regions, *region);
    return r.awake && !r.terrain_missing && r.skipped;
}

std::optional<std::uint32_t> WaterColumns::tile_region(std::int32_t tile_x, std::int32_t tile_z) const {
    const auto it = tiles.find(WaterTileKey{tile_x, tile_z});
    if (it == tiles.end())
        return std::nullopt;
    return it->second;
}

WetSegment WaterColumns::wet_segment_at(double x, double y, double z) const {
    const double width = double(config.column_width) * 0.25;
    const auto range = column_segment_range(saturating_floor(x / width), saturating_floor(z / width));
    if (!range)
        return {};
    const double y4 = y * 4.0;
    for (std::uint32_t s = range->first; s < range->second; ++s) {
        const ColumnSegment& segment = checked(segments, s);
        // The range reaches half a cell below the floor: floor 8 and top 12 accept y from 1.875 up
        // to, but not including, 3.
        if (y4 >= double(segment.floor) - 0.5 && y4 < double(segment.top)) {
            const double water = std::min(checked(volumes, s), double(std::int64_t{segment.top} - segment.floor));
            // Wetness depends on the segment's water, not on whether y lies below the surface. A
            // dry match still returns its index, so test wet first.
            return {water > 0.02, s};
        }
    }
    return {};
}

std::optional<ColumnVelocity> WaterColumns::flow_at(double x, double y, double z) const {
    const WetSegment found = wet_segment_at(x, y, z);
    if (!found.wet)
        return std::nullopt;
    return segment_velocity(found.segment);
}

ColumnVelocity WaterColumns::segment_velocity(std::uint32_t s) const {
    const std::span<const std::uint32_t> entries = segment_entries(*this, s);
    bool moving = false;
    // With all flows zero the result is zero, which saves computing any surface level.
    for (const std::uint32_t entry : entries)
        moving = moving || checked(flows, entry >> 1) != 0.0f;
    if (!moving)
        return {};
    float flow_sum[2][2] = {};
    float wet_sum[2][2] = {};
    // The segment's own level once; an entry's low bit tells which end of its link the segment is.
    const float own = surface_level(s);
    for (const std::uint32_t entry : entries) {
        const std::uint32_t l = entry >> 1;
        const SegmentLink& link = checked(links, l);
        QUARN_EXPECT(link.axis <= 1, "link axis is 0 or 1");
        const bool is_a = (entry & 1) != 0;
        QUARN_EXPECT((is_a ? link.segment_a : link.segment_b) == s, "link entry names its segment");
        const float other = surface_level(is_a ? link.segment_b : link.segment_a);
        const float wet = is_a ? opening_wet_depth(link, own, other) : opening_wet_depth(link, other, own);
        if (wet >= config.min_wet_depth) {
            // Flow is positive from segment_a to segment_b, so both sides add up without a sign
            // flip.
            flow_sum[link.axis][entry & 1] += checked(flows, l);
            wet_sum[link.axis][entry & 1] += wet;
        }
    }
    float velocity[2];
    for (int axis = 0; axis < 2; ++axis) {
        float side_speed[2];
        for (int side = 0; side < 2; ++side)
            side_speed[side] = wet_sum[axis][side] > 0.0f ? flow_sum[axis][side] / wet_sum[axis][side] : 0.0f;
        // A side without a wet opening still counts as zero in the mean: flow 2 through depth 4 on
        // one side, at column width 1, gives 0.5 * 0.5 * 0.25 = 0.0625.
        velocity[axis] = (side_speed[0] + side_speed[1]) * 0.5f * 0.25f / float(config.column_width);
    }
    return {velocity[0], velocity[1]};
}

std::uint64_t WaterColumns::awake_region_count() const {
    std::uint64_t count = 0;
    for (const WaterRegion& r : regions)
        count += r.awake && !r.terrain_missing ? 1 : 0;
    return count;
}

std::uint64_t WaterColumns::asleep_region_count() const {
    std::uint64_t count = 0;
    // This reads a separate flag from awake, so the two counts need not sum to the number of
    // regions.
    for (const WaterRegion& r : regions)
        count += r.asleep ? 1 : 0;
    return count;
}

void WaterColumns::set_observers(std::span<const std::pair<double, double>> positions) {
    const double width = double(config.column_width) * 0.25;
    observers.clear();
    // An observer without a finite position is nowhere: taken as a distance it would put every
    // region on the farthest tier.
    for (const auto& [x, z] : positions)
        if (std::isfinite(x) && std::isfinite(z))
            observers.emplace_back(x / width, z / width);
}

} // namespace quarn_fluid::columns
