#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::MaskTerrain;

// Every region idle and calm, as after any initial placement.
void initial_expect_quiet(const WaterColumns& model) {
    for (const WaterRegion& r : lists(model).regions) {
        EXPECT_FALSE(r.awake);
        EXPECT_GE(r.calm_ticks, lists(model).config.calm_ticks_to_idle);
    }
    EXPECT_TRUE(lists(model).lists_dirty);
}

// Tiles (0..2, 0..2) of flat ground (rows 0..3 solid, air to 16) and an entry for every column.
struct InitialLake {
    std::shared_ptr<MaskTerrain> terrain = std::make_shared<MaskTerrain>(0, 16);
    std::vector<InitialWaterColumn> entries;

    InitialLake(std::int64_t ground, std::int64_t level) {
        for (std::int32_t tx = 0; tx < 3; ++tx)
            for (std::int32_t tz = 0; tz < 3; ++tz)
                terrain->masks[{tx, tz}] = fluid_fixtures::flat_mask(16, 4);
        for (std::int64_t z = 0; z < 96; ++z)
            for (std::int64_t x = 0; x < 96; ++x)
                entries.push_back({x, z, ground, level});
    }

    WaterColumns model(bool park) const {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.park_flat_tiles = park;
        return WaterColumns::create(terrain, cfg);
    }
};

TEST(InitialWater, AFlatBlockParksOnlyItsCentre) {
    const InitialLake lake(3, 7);
    WaterColumns model = lake.model(true);
    EXPECT_TRUE(model.place_water_columns(lake.entries).empty());
    ASSERT_EQ(lists(model).parked.size(), 1u);
    const ParkedTile& centre = lists(model).parked.at({1, 1});
    EXPECT_EQ(centre.level, 7);
    EXPECT_EQ(centre.volume, 4.0 * kTileColumns);
    EXPECT_EQ(centre.columns[100].floor, 4);
    EXPECT_EQ(centre.columns[100].height, 12);
    EXPECT_EQ(lists(model).parked_volume, 4.0 * kTileColumns);
    EXPECT_EQ(lists(model).regions.size(), 8u);
    EXPECT_FALSE(lists(model).tiles.contains({1, 1}));
    EXPECT_EQ(lists(model).volumes[allocation_fixtures::only_segment(model, 0, 0)], 4.0);
    EXPECT_EQ(model.total_volume_cells(), 9.0 * 4.0 * kTileColumns);
    initial_expect_quiet(model);
    allocation_fixtures::expect_invariants(model);
    // Without the switch every tile becomes a region.
    WaterColumns plain = lake.model(false);
    EXPECT_TRUE(plain.place_water_columns(lake.entries).empty());
    EXPECT_TRUE(lists(plain).parked.empty());
    EXPECT_EQ(lists(plain).regions.size(), 9u);
    EXPECT_EQ(plain.total_volume_cells(), 9.0 * 4.0 * kTileColumns);
}

TEST(InitialWater, CandidatesThatFailAreDealtOutNormally) {
    struct Case {
        const char* name;
        std::function<void(InitialLake&)> change;
        std::size_t unplaced;
        double total;
    };
    const double full = 9.0 * 4.0 * kTileColumns;
    const Case cases[] = {
        // The centre lacks one entry: 1023 entries are no candidate.
        {"missing entry", [](InitialLake& l) { std::erase(l.entries, InitialWaterColumn{40, 40, 3, 7}); }, 0, full - 4.0},
        // No terrain for the centre: nothing parks, its entries find no segment.
        {"missing mask", [](InitialLake& l) { l.terrain->masks.erase({1, 1}); }, kTileColumns, 8.0 * 4.0 * kTileColumns},
        // One ground in rock: row ground + 1 = 2 lies in no span.
        {"ground in rock", [](InitialLake& l) { l.entries[40 * 96 + 40].ground = 1; }, 1, full - 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitialLake lake(3, 7);
        c.change(lake);
        WaterColumns model = lake.model(true);
        EXPECT_EQ(model.place_water_columns(lake.entries).size(), c.unplaced);
        EXPECT_TRUE(lists(model).parked.empty());
        EXPECT_EQ(model.total_volume_cells(), c.total);
        initial_expect_quiet(model);
    }
}

TEST(InitialWater, ALevelBelowTheSpanPlacesNothingAndIsNotReturned) {
    const InitialLake lake(3, 2);
    WaterColumns model = lake.model(true);
    EXPECT_TRUE(model.place_water_columns(lake.entries).empty());
    EXPECT_TRUE(lists(model).parked.empty());
    EXPECT_EQ(model.total_volume_cells(), 0.0);
    EXPECT_EQ(lists(model).regions.size(), 9u);
}

// Levels at either end of i64 compare with the segment before any arithmetic: level + 1 - floor
// would overflow and wrap a level far below into a full column.
TEST(InitialWater, LevelsAtTheEndsOfTheRangeFillNothingOrAll) {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    terrain->masks[{0, 0}] = fluid_fixtures::flat_mask(16, 4);
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t level;
        double volume;
    };
    const Case cases[] = {{kMin, 0.0}, {kMin + 1, 0.0}, {kMin + 4, 0.0}, {3, 0.0}, {4, 1.0}, {kMax - 1, 12.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        WaterColumns model = WaterColumns::create(terrain, fluid_fixtures::config());
        const std::vector<InitialWaterColumn> entries = {{5, 5, 3, c.level}};
        EXPECT_TRUE(model.place_water_columns(entries).empty());
        EXPECT_EQ(lists(model).volumes[allocation_fixtures::only_segment(model, 5, 5)], c.volume);
    }
}

// A coarse terrain: coarse column (1, 0) is air only over rows [4, 8), the rest flat ground 4.
std::shared_ptr<MaskTerrain> initial_coarse_terrain() {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    terrain->masks[{0, 0}] = fluid_fixtures::tile_mask(16, [](int x, int y, int z) {
        return y < 4 || (x == 1 && z == 0 && y >= 8);
    });
    return terrain;
}

TEST(InitialWater, CoarseColumnsFillToTheirHighestLevel) {
    WaterColumns model = WaterColumns::create(initial_coarse_terrain(), fluid_fixtures::config(4));
    const std::vector<InitialWaterColumn> entries = {
        {1, 2, 3, 7}, {3, 3, 0, 9},   // coarse column (0, 0): filled to row 9
        {4, 0, 3, 9}, {7, 1, 3, 5},   // coarse column (1, 0): no segment holds row 9
        {8, 0, 3, 2},                 // coarse column (2, 0): no segment holds row 2
        {200, 0, 3, 7},               // tile (1, 0) has no terrain
    };
    const auto unplaced = model.place_water_columns(entries);
    EXPECT_EQ(unplaced, (std::vector<InitialWaterColumn>{entries[2], entries[3], entries[4], entries[5]}));
    EXPECT_EQ(lists(model).volumes[allocation_fixtures::only_segment(model, 0, 0)], 6.0);
    EXPECT_EQ(model.total_volume_cells(), 16.0 * 6.0);
    initial_expect_quiet(model);
}

TEST(InitialWater, CellsAddOneTerrainCellEach) {
    WaterColumns model = WaterColumns::create(initial_coarse_terrain(), fluid_fixtures::config(4));
    const std::vector<InitialWaterCell> cells = {
        {0, 1, 0}, {2, 1, 3},        // in rock below coarse column (0, 0): lifted into its span
        {5, 6, 2},                   // coarse column (1, 0), in its span
        {5, 10, 2},                  // above every span of that column
        {400, 6, 0},                 // tile (3, 0) has no terrain
    };
    const auto unplaced = model.place_water_cells(cells);
    EXPECT_EQ(unplaced, (std::vector<InitialWaterCell>{cells[3], cells[4]}));
    EXPECT_EQ(lists(model).volumes[allocation_fixtures::only_segment(model, 0, 0)], 2.0 / 16.0);
    EXPECT_EQ(lists(model).volumes[allocation_fixtures::only_segment(model, 1, 0)], 1.0 / 16.0);
    EXPECT_EQ(model.total_volume_cells(), 3.0);
    EXPECT_TRUE(lists(model).changed_tiles.empty());
    initial_expect_quiet(model);
}

} // namespace
