/*
 * Builds small water models over byte-mask terrains and cross-checks the lists such a model keeps.
 * A test fills a MaskTerrain with masks, hands the matching tile keys to `allocated`, and gets a
 * model back; `flat_pond` goes on to write volumes and region flags straight into that model's
 * lists. `expect_invariants` only reads those lists, recomputing links and adjacency by separate
 * means to compare them. `only_segment` and `x_link` turn column coordinates into positions in the
 * current lists.
 */
#pragma once
// Synthetic terrains from byte masks for the allocation and transfer tests, and a checker of the
// model's invariants.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_fluid/columns/water_columns.hpp>

#include "fluid_fixtures.hpp"

namespace allocation_fixtures {

using namespace quarn_fluid::columns;

using fluid_fixtures::flat_mask;
using fluid_fixtures::MaskTerrain;
using fluid_fixtures::tile_mask;

/// Random masks (fluid_fixtures::random_mask) for tiles [0, tiles_x) x [0, tiles_z) of a terrain
/// starting at row 0; the tiles in tile order.
inline std::vector<WaterTileKey> random_tiles(MaskTerrain& terrain, std::uint64_t& seed, std::int32_t tiles_x,
                                              std::int32_t tiles_z) {
    std::vector<WaterTileKey> keys;
    // x is the outer loop, so 2 x 2 tiles come out as (0, 0), (0, 1), (1, 0), (1, 1).
    for (std::int32_t x = 0; x < tiles_x; ++x)
        for (std::int32_t z = 0; z < tiles_z; ++z) {
            terrain.masks[{x, z}] = fluid_fixtures::random_mask(seed, terrain.height());
            keys.push_back({x, z});
        }
    return keys;
}

/// All water of the model in column-cells: segments, pending, unplaced and parked.
inline double total_water(const WaterColumns& model) {
    // Moving water between these four stores leaves the sum unchanged except for floating-point
    // rounding, so compare totals with a tolerance.
    double sum = lists(model).unplaced_volume + lists(model).parked_volume;
    for (const double v : lists(model).volumes)
        sum += v;
    for (const WaterRegion& r : lists(model).regions)
        sum += r.pending_volume;
    return sum;
}

/// Checks the seven invariants of the model; `tile_ordered` after a full rebuild.
inline void expect_invariants(const WaterColumns& m, bool tile_ordered = false) {
    // The sizes come first and are fatal because the loops below index these lists directly. A
    // failed ASSERT returns from this function only; the calling test carries on.
    const std::size_t n = lists(m).segments.size();
    ASSERT_EQ(lists(m).column_offsets.size(), lists(m).regions.size() * kTileColumns + 1);
    ASSERT_EQ(lists(m).column_offsets.back(), n);
    ASSERT_EQ(lists(m).volumes.size(), n);
    ASSERT_EQ(lists(m).surface_caps.size(), n);
    ASSERT_EQ(lists(m).surface_levels.size(), n);
    ASSERT_EQ(lists(m).outflow_scales.size(), n);
    ASSERT_EQ(lists(m).flows.size(), lists(m).links.size());
    ASSERT_EQ(lists(m).work.link_active.size(), lists(m).links.size());
    ASSERT_EQ(lists(m).link_offsets.size(), n + 1);
    ASSERT_EQ(lists(m).tiles.size(), lists(m).regions.size());
    // Regions must cover the segments without gaps or overlaps: each starts where the one before
    // ended, and the last must end at n.
    std::uint32_t expected_start = 0;
    for (std::uint32_t r = 0; r < lists(m).regions.size(); ++r) {
        const WaterRegion& region = lists(m).regions[r];
        ASSERT_EQ(region.segment_start, expected_start) << "region " << r;
        ASSERT_EQ(lists(m).column_offsets[r * kTileColumns], region.segment_start);
        ASSERT_EQ(lists(m).column_offsets[(r + 1) * kTileColumns], region.segment_end);
        expected_start = region.segment_end;
        // Together with the equal sizes checked above, this makes tiles and regions one to one,
        // with no stale key left in the map.
        ASSERT_EQ(lists(m).tiles.at(region.tile), r);
        // Strictly less also rules out two neighbouring regions with the same tile.
        if (tile_ordered && r > 0) {
            EXPECT_LT(lists(m).regions[r - 1].tile, region.tile);
        }
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            const std::uint32_t b = lists(m).column_offsets[r * kTileColumns + c], e = lists(m).column_offsets[r * kTileColumns + c + 1];
            ASSERT_LE(b, e);
            for (std::uint32_t s = b; s < e; ++s) {
                EXPECT_LT(lists(m).segments[s].floor, lists(m).segments[s].top);
                // Segments that merely touch fail too: after a segment with top 8, the next floor
                // must be above 8.
                if (s + 1 < e) {
                    EXPECT_LT(lists(m).segments[s].top, lists(m).segments[s + 1].floor);
                }
            }
        }
        for (std::uint32_t s = region.segment_start; s < region.segment_end; ++s)
            EXPECT_GE(lists(m).volumes[s], 0.0);
    }
    ASSERT_EQ(expected_start, n);
    // Links: exactly the overlapping neighbour pairs outside terrain_missing regions.
    using Pair = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, int>;
    // Both sides are sorted before comparing, so link order is free, but a duplicated link or
    // swapped ends still fail.
    std::vector<Pair> want, have;
    for (const SegmentLink& l : fluid_fixtures::neighbour_links(m))
        if (!lists(m).regions[l.region_a].terrain_missing && !lists(m).regions[l.region_b].terrain_missing)
            want.emplace_back(l.segment_a, l.segment_b, l.bottom, l.top, l.region_a, l.region_b, l.axis);
    for (const SegmentLink& l : lists(m).links)
        have.emplace_back(l.segment_a, l.segment_b, l.bottom, l.top, l.region_a, l.region_b, l.axis);
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
    // Region link lists and the adjacency.
    std::vector<std::vector<std::uint32_t>> region_lists(lists(m).regions.size());
    for (std::uint32_t k = 0; k < lists(m).links.size(); ++k) {
        // A link inside one region is listed once, a crossing link in both regions. As k rises,
        // each region's list must be ascending to match.
        region_lists[lists(m).links[k].region_a].push_back(k);
        if (lists(m).links[k].region_b != lists(m).links[k].region_a)
            region_lists[lists(m).links[k].region_b].push_back(k);
    }
    for (std::uint32_t r = 0; r < lists(m).regions.size(); ++r)
        EXPECT_EQ(lists(m).regions[r].links, region_lists[r]) << "region " << r;
    // Link k owns the entries 2k and 2k + 1; the odd one belongs to segment_a, the even one to
    // segment_b. For link 5 from segment 2 to segment 7, segment 2 holds 11 and segment 7 holds
    // 10.
    std::vector<int> seen(lists(m).links.size() * 2, 0);
    ASSERT_EQ(lists(m).link_entries.size(), lists(m).links.size() * 2);
    for (std::uint32_t s = 0; s < n; ++s)
        for (std::uint32_t i = lists(m).link_offsets[s]; i < lists(m).link_offsets[s + 1]; ++i) {
            const std::uint32_t e = lists(m).link_entries[i];
            ++seen[e];
            const SegmentLink& l = lists(m).links[e >> 1];
            EXPECT_EQ((e & 1) ? l.segment_a : l.segment_b, s);
            // Link numbers rise strictly within a segment, so no segment can hold both entries of
            // one link.
            if (i > lists(m).link_offsets[s]) {
                EXPECT_LT(lists(m).link_entries[i - 1] >> 1, e >> 1);
            }
        }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

/// A model over `terrain` with the given tiles allocated.
inline WaterColumns allocated(std::shared_ptr<MaskTerrain> terrain, const std::vector<WaterTileKey>& tiles,
                              WaterColumnsConfig cfg = fluid_fixtures::config()) {
    WaterColumns model = WaterColumns::create(terrain, cfg);
    model.allocate_tiles(tiles, {});
    return model;
}

/// Tiles (0, 0) .. (tiles - 1, 0) of flat ground (rows 0..3 solid, air up to 16), allocated and
/// linked, water `depth` cells deep in every column, every region awake and expanded.
inline WaterColumns flat_pond(std::int32_t tiles, double depth, WaterColumnsConfig cfg = fluid_fixtures::config()) {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    std::vector<WaterTileKey> keys;
    for (std::int32_t x = 0; x < tiles; ++x) {
        terrain->masks[{x, 0}] = flat_mask(16, 4);
        keys.push_back({x, 0});
    }
    WaterColumns model = allocated(terrain, keys, cfg);
    // Volumes are in column-cells and each column has one segment here, so the depth is the
    // volume. The air gap is 12 cells high.
    std::fill(lists(model).volumes.begin(), lists(model).volumes.end(), depth);
    for (WaterRegion& r : lists(model).regions) {
        r.awake = true;
        r.expanded = true;
    }
    // The flags above were written directly, so the lists derived from them are marked out of
    // date.
    lists(model).lists_dirty = true;
    return model;
}

/// The segment of column (x, z); the column holds exactly one.
inline std::uint32_t only_segment(const WaterColumns& model, std::int64_t x, std::int64_t z) {
    // The column must lie in an allocated tile, since the range is dereferenced unchecked. The
    // count check is not fatal.
    const auto range = *model.column_segment_range(x, z);
    EXPECT_EQ(range.second - range.first, 1u);
    return range.first;
}

/// The link from column (x, z) to (x + 1, z), by its segments.
inline std::uint32_t x_link(const WaterColumns& model, std::int64_t x, std::int64_t z) {
    const std::uint32_t a = only_segment(model, x, z), b = only_segment(model, x + 1, z);
    for (std::uint32_t l = 0; l < lists(model).links.size(); ++l)
        if (lists(model).links[l].segment_a == a && lists(model).links[l].segment_b == b)
            return l;
    // A function that returns a value cannot use a fatal assertion. The 0 returned is also a valid
    // link number, so results after this failure mean nothing.
    ADD_FAILURE() << "no link from column " << x << ", " << z;
    return 0;
}

} // namespace allocation_fixtures
