/*
 * Exercises the model's single operations without running a step: creation, waking regions,
 * choosing the level-of-detail tier, listing the wet columns of a parked tile and draining to an
 * outlet. Each test builds a small model from segments or masks, or an empty one, sets the fields
 * it needs through lists and calls one operation. The results are then read from the same lists,
 * with attention to water that must be moved or reported and not lost.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <quarn_core/expect.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

TEST(WaterColumnsModel, NewModelIsEmpty) {
    WaterColumns model = WaterColumns::create(nullptr, fluid_fixtures::config());
    // With no tile resident the offset lists already hold the single entry 0; they are not empty.
    EXPECT_EQ(lists(model).column_offsets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(lists(model).link_offsets, std::vector<std::uint32_t>{0});
    // The starting value is not zero: it is the depth that enters the substep bound for shallower
    // water, as with the ponds 0.2 deep in the step tests.
    EXPECT_EQ(lists(model).max_wet_depth, 0.25f);
    EXPECT_FALSE(lists(model).lists_dirty);
    EXPECT_FALSE(lists(model).catch_up_region.has_value());
    for (const auto& [x, z] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-1, -1}, {1 << 20, -(1 << 20)}})
        EXPECT_FALSE(model.column_segment_range(x, z).has_value());
    EXPECT_EQ(model.lod_tier(0, 0), 1u);
    // Observers without a positive tier-2 distance leave every tile at tier 1.
    lists(model).observers = {{1000.0, 1000.0}};
    EXPECT_EQ(model.lod_tier(-5, 7), 1u);
    EXPECT_THROW(WaterColumns::create(nullptr, fluid_fixtures::config(0)), quarn_core::InvariantError);
}

TEST(WaterColumnsModel, WakeRegion) {
    struct Case {
        const char* name;
        bool awake, asleep, terrain_missing;
        double pending;
        std::vector<double> volumes;
        bool woken;
        std::vector<double> after;
        double unplaced;
        double pending_after;
    };
    const Case cases[] = {
        {"negative pending beyond the fullest", false, true, false, -5.0, {1.0, 3.0, 2.0}, true, {1.0, 0.0, 2.0}, -2.0, 0.0},
        {"equal fullest takes the lower", false, true, false, 4.0, {3.0, 1.0, 3.0}, true, {7.0, 1.0, 3.0}, 0.0, 0.0},
        {"already awake", true, false, false, 4.0, {3.0, 1.0}, false, {3.0, 1.0}, 0.0, 4.0},
        {"terrain missing", false, false, true, 0.0, {3.0}, false, {3.0}, 0.0, 0.0},
        {"idle keeps its pending volume", false, false, false, 4.0, {3.0}, true, {3.0}, 0.0, 4.0},
        {"asleep without segments", false, true, false, 2.5, {}, true, {}, 2.5, 0.0},
    };
    // Only an asleep region hands its pending volume to its fullest segment. Taking 5.0 from a
    // segment of 3.0 stops at 0.0 and leaves -2.0 as unplaced volume; with no segment the whole
    // 2.5 goes there. In every case volumes, unplaced and pending volume add up to the same total
    // before and after.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ColumnSegment> segments(c.volumes.size(), ColumnSegment{0, 10, true});
        WaterColumns model = fluid_fixtures::segments_model(segments, c.volumes);
        WaterRegion& r = lists(model).regions[0];
        r.awake = c.awake;
        r.asleep = c.asleep;
        r.terrain_missing = c.terrain_missing;
        r.pending_volume = c.pending;
        // The record and the sampling fields get values other than their cleared state, so the
        // checks below can tell a reset from a field that was empty all along.
        r.boundary = {{0, 1.0f, 0.5f}};
        r.calm_ticks = 7;
        r.sample_count = 3;
        r.volume_snapshot = {1.0};
        r.flow_sums = {1.0f};
        r.flow_square_sums = {1.0f};
        EXPECT_EQ(model.wake_region(0), c.woken);
        EXPECT_EQ(lists(model).volumes, c.after);
        EXPECT_EQ(lists(model).unplaced_volume, c.unplaced);
        EXPECT_EQ(r.pending_volume, c.pending_after);
        EXPECT_EQ(r.awake, c.woken || c.awake);
        // Only a real wake makes the work lists stale. A refused call, on an awake region or one
        // without terrain, must not cost a rebuild.
        EXPECT_EQ(lists(model).lists_dirty, c.woken);
        // The sampling window restarts in every case.
        EXPECT_EQ(r.calm_ticks, 0u);
        EXPECT_EQ(r.sample_count, 0u);
        EXPECT_TRUE(r.volume_snapshot.empty() && r.flow_sums.empty() && r.flow_square_sums.empty());
        if (c.woken) {
            EXPECT_FALSE(r.asleep);
            EXPECT_TRUE(r.boundary.empty());
        }
    }
    WaterColumns model = fluid_fixtures::segments_model({}, {});
    // The model has a single region even without segments, so index 1 is the first one out of
    // range.
    EXPECT_THROW(model.wake_region(1), quarn_core::InvariantError);
}

TEST(WaterColumnsModel, WakingNeighboursColumnsAndAll) {
    std::vector<std::pair<WaterTileKey, std::vector<std::uint8_t>>> tiles;
    for (std::int32_t x = -1; x <= 1; ++x)
        for (std::int32_t z = -1; z <= 1; ++z)
            tiles.emplace_back(WaterTileKey{x, z}, std::vector<std::uint8_t>(32 * 1024, 0));
    auto awake_tiles = [](const WaterColumns& model) {
        std::vector<WaterTileKey> out;
        for (const WaterRegion& r : lists(model).regions)
            if (r.awake)
                out.push_back(r.tile);
        return out;
    };
    WaterColumns model = fluid_fixtures::mask_model(tiles, 0, 32);
    model.wake_region_and_neighbours(*model.tile_region(0, 0));
    // Only the four tiles sharing an edge wake with the middle one; the four diagonal tiles stay
    // idle.
    EXPECT_EQ(awake_tiles(model), (std::vector<WaterTileKey>{{-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}}));

    model = fluid_fixtures::mask_model(tiles, 0, 32);
    // Tile coordinates round down: column -1 belongs to tile -1, where division towards zero would
    // give tile 0.
    model.wake_column(-1, 32);  // tile (-1, 1); its neighbours stay idle
    EXPECT_EQ(awake_tiles(model), (std::vector<WaterTileKey>{{-1, 1}}));
    model.wake_column(5000, 5000);  // not resident: nothing
    EXPECT_EQ(awake_tiles(model).size(), 1u);

    model = fluid_fixtures::mask_model(tiles, 0, 32);
    // Waking passes over a region whose terrain is missing, so eight of the nine wake.
    lists(model).regions[4].terrain_missing = true;
    model.wake_all();
    EXPECT_EQ(awake_tiles(model).size(), 8u);
    EXPECT_EQ(model.awake_region_count(), 8u);
}

TEST(WaterColumnsModel, LevelOfDetailTier) {
    struct Case {
        std::vector<std::pair<double, double>> observers;
        std::uint32_t tier;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Tile (0, 0)'s centre is column (16, 16); tiers from 32, 64 and 128 columns.
    const Case cases[] = {
        {{{16.0, 16.0}}, 1},
        {{{16.0 + 31.9, 16.0}}, 1},
        {{{16.0 + 32.0, 16.0}}, 2},
        {{{16.0, 16.0 - 64.0}}, 4},
        {{{16.0 + 128.0, 16.0}}, 8},
        {{{16.0 + 500.0, 16.0}, {16.0, 16.0 + 40.0}}, 2},
        {{{nan, 16.0}, {16.0 + 64.0, 16.0}}, 4},
    };
    // Each distance is the first at which its tier applies: 31.9 columns is still tier 1 and 32.0
    // is tier 2. The nearest observer decides, so 40 columns beats 500. An observer with a NaN
    // coordinate is passed over and the one at 64 columns gives tier 4.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.tier2_distance = 32.0f;
        cfg.tier4_distance = 64.0f;
        cfg.tier8_distance = 128.0f;
        // The model holds no tiles: the tier follows from the tile's coordinates, the observers
        // and the configuration alone.
        WaterColumns model = WaterColumns::create(nullptr, cfg);
        lists(model).observers = c.observers;
        EXPECT_EQ(model.lod_tier(0, 0), c.tier) << c.observers[0].first << ", " << c.observers[0].second;
    }
}

TEST(WaterColumnsModel, ParkedWetColumns) {
    WaterColumns model = WaterColumns::create(nullptr, fluid_fixtures::config());
    ParkedTile tile;
    tile.columns.assign(kTileColumns, ParkedColumn{100, 0});
    tile.columns[0] = {10, 6};
    tile.columns[33] = {11, 2};
    struct Case {
        std::int64_t level;
        std::vector<ParkedWetColumn> wet;
    };
    const Case cases[] = {
        {12, {{3.0, 10, 0, 6}, {2.0, 11, 33, 2}}},
        {20, {{6.0, 10, 0, 6}, {2.0, 11, 33, 2}}},
        {5, {}},
        {10, {{1.0, 10, 0, 6}}},
    };
    // The level names the topmost wet cell, so a column holds level + 1 - floor cells, at most its
    // height. At level 12 the floor at 10 gives 3.0 and the floor at 11 gives 2.0; at level 20
    // they are full with 6.0 and 2.0. Columns of height 0 never appear.
    for (const Case& c : cases) {
        tile.level = c.level;
        lists(model).parked[WaterTileKey{3, -2}] = tile;
        EXPECT_EQ(model.parked_wet_columns(3, -2, 0.0), c.wet) << "level " << c.level;
    }
    // Only water above the minimum counts.
    tile.level = 12;
    lists(model).parked[WaterTileKey{3, -2}] = tile;
    // The column holding exactly 2.0 drops out, so the minimum itself does not count as wet.
    EXPECT_EQ(model.parked_wet_columns(3, -2, 2.0), (std::vector<ParkedWetColumn>{{3.0, 10, 0, 6}}));
    // A tile that is not parked gives no list at all, unlike a parked tile that is dry, which
    // gives an empty one at level 5 above.
    EXPECT_FALSE(model.parked_wet_columns(-2, 3, 0.0).has_value());
    // A negative height breaks the parked tile's rules, and the query throws instead of leaving
    // the column out.
    tile.columns[7] = {0, -1};
    lists(model).parked[WaterTileKey{3, -2}] = tile;
    EXPECT_THROW(model.parked_wet_columns(3, -2, 0.0), quarn_core::InvariantError);
}

TEST(WaterColumnsModel, OutletCutsSurfacesJustAboveItsLevel) {
    // Outlet level 20: only active open segments with floors below 16 and surfaces in (20, 20.5].
    struct Case {
        const char* name;
        ColumnSegment segment;
        double volume;
        bool active;
        double volume_after;
        double removed;
    };
    const Case cases[] = {
        {"surface 20.3 cut to the level", {15, 32, true}, 5.3, true, 5.0, 5.3 + 15.0 - 20.0},
        {"surface 20.5 cut", {15, 32, true}, 5.5, true, 5.0, 0.5},
        {"surface 20.6 left", {15, 32, true}, 5.6, true, 5.6, 0.0},
        {"surface at the level left", {15, 32, true}, 5.0, true, 5.0, 0.0},
        {"floor 16 left", {16, 32, true}, 4.3, true, 4.3, 0.0},
        {"closed top left", {15, 32, false}, 5.3, true, 5.3, 0.0},
        {"inactive left", {15, 32, true}, 5.3, false, 5.3, 0.0},
    };
    // The surface is floor plus volume: 15 + 5.5 = 20.5 is cut to 20, which leaves 5.0 and returns
    // 0.5. The first case spells out its sum because 5.3 + 15.0 - 20.0 is not quite 0.3 in
    // doubles.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaterColumns model = fluid_fixtures::segments_model({c.segment}, {c.volume});
        // Draining goes over the active segments only, so the inactive case differs from the first
        // in nothing but this call.
        if (c.active)
            fluid_fixtures::activate_all(model);
        EXPECT_DOUBLE_EQ(model.drain_to_outlet(20.0), c.removed);
        EXPECT_DOUBLE_EQ(model.segment_volume(0), c.volume_after);
    }
}

} // namespace
