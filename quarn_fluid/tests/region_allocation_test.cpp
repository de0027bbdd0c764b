/*
 * Checks how the water model builds and rebuilds its regions, segments and links from terrain
 * without making or losing water. Several tests edit the masks of a shared terrain in place, tell
 * the model which tiles to allocate or refresh, and then compare volumes, the report and the
 * structural invariants. Carrying the water of a single column over is tested first on its own,
 * then through whole tiles; later tests cover missing, parked and replaced terrain. The last one
 * builds the same model on pools of different sizes and compares the lists byte for byte.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <quarn_core/splitmix.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include <quarn_fluid/columns/water_carry.hpp>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::MaskTerrain;

// The surface of a column stands at floor + volume. In the split case, water from 10 to 15
// overlaps [10, 12) by 2 and [13, 20) by 2; the 1.0 that stood in the now solid cell 12 goes to
// the segment nearest the surface, which gives 2.0 and 3.0 and a relocated volume of 1.0.
TEST(WaterCarry, ColumnCarryOver) {
    struct Case {
        const char* name;
        std::vector<ColumnSegment> old_segments;
        std::vector<double> old_volumes;
        std::vector<ColumnSegment> new_segments;
        std::vector<double> new_volumes;
        // Changed columns, relocated volume, lost volume. Water without a segment is not yet lost
        // at this level, since it is handed back as displaced.
        AllocationReport report;
        // Set when the column has no segment left for its water: it carries the old surface, 10 +
        // 4 = 14, and the volume.
        std::optional<DisplacedWater> displaced;
    };
    // In the overflow case the old water reaches 6, two above its top; [0, 3) keeps 3.0 by overlap
    // and takes the other 3.0 as relocated, so a segment may hold more than its height. The last
    // case differs only in open_top, and that alone makes a column count as changed.
    const Case cases[] = {
        {"floor 10 to 11", {{10, 20, true}}, {3.0}, {{11, 20, true}}, {3.0}, {1, 1.0, 0.0}, std::nullopt},
        {"split at 12", {{10, 20, true}}, {5.0}, {{10, 12, false}, {13, 20, true}}, {2.0, 3.0}, {1, 1.0, 0.0},
         std::nullopt},
        {"becomes solid", {{10, 20, true}}, {4.0}, {}, {}, {1, 4.0, 0.0}, DisplacedWater{0, 0, 14.0, 4.0}},
        {"new column starts dry", {}, {}, {{0, 5, true}}, {0.0}, {1, 0.0, 0.0}, std::nullopt},
        // The old surface 14 lies 2 below [16, 18) and 2 above [5, 12): the lower one wins.
        {"equal distances", {{5, 18, true}}, {9.0}, {{5, 12, false}, {16, 18, true}}, {9.0, 0.0}, {1, 2.0, 0.0},
         std::nullopt},
        {"overflow above the old top stays", {{0, 4, false}}, {6.0}, {{0, 3, false}}, {6.0}, {1, 3.0, 0.0},
         std::nullopt},
        // 10 + 0.3 - 10 rounds to 0.3000000000000007: the overlap alone would make water.
        {"a surface that rounds up", {{10, 20, true}}, {0.3}, {{10, 20, false}}, {0.3}, {1, 0.0, 0.0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A cap of 99 is far from every floor used here, so an old cap carried into a re-cut
        // column would show.
        std::vector<float> old_caps(c.old_segments.size(), 99.0f);
        // No expected volume is negative, so a segment that carry_column fails to write shows up.
        std::vector<double> volumes(c.new_segments.size(), -1.0);
        std::vector<float> caps;
        for (const ColumnSegment& s : c.new_segments)
            caps.push_back(float(s.floor));
        AllocationReport report;
        const auto displaced =
            carry_column({c.old_segments, c.old_volumes, old_caps, c.new_segments}, volumes, caps, report);
        EXPECT_EQ(volumes, c.new_volumes);
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(displaced, c.displaced);
        // A re-cut column ends with its caps at the new floors, whatever the old caps were.
        for (std::size_t s = 0; s < caps.size(); ++s)
            EXPECT_EQ(caps[s], float(c.new_segments[s].floor));
    }
    // An unchanged cut is copied bit for bit, caps included, and not counted.
    const std::vector<ColumnSegment> same = {{0, 3, false}, {5, 9, true}};
    // 0.1 + 0.2 is not the double written as 0.3, so a detour through a surface height could
    // change its last bits. The cap 3.25 below lies above its floor 0, so a reset to the floor
    // would show as well.
    const std::vector<double> old_volumes = {0.1 + 0.2, 7.5};
    const std::vector<float> old_caps = {3.25f, 5.0f};
    std::vector<double> volumes(2);
    std::vector<float> caps(2);
    AllocationReport report;
    EXPECT_FALSE(carry_column({same, old_volumes, old_caps, same}, volumes, caps, report));
    EXPECT_EQ(report, AllocationReport{});
    EXPECT_EQ(std::memcmp(volumes.data(), old_volumes.data(), sizeof(double) * 2), 0);
    EXPECT_EQ(caps, old_caps);
}

// Tile (0, 0) with column (0, 0) given by `column` rows (1 solid) and flat ground of 2 elsewhere.
TileSolidMask carry_tile(std::int32_t height, const std::vector<int>& column, bool neighbours_solid = false) {
    return allocation_fixtures::tile_mask(height, [&](int x, int y, int z) {
        // Indexed by row without a check, so column needs at least height entries.
        if (x == 0 && z == 0)
            return column[std::size_t(y)] != 0;
        // These are the two neighbours of column (0, 0) inside the tile; with both solid, its
        // water has nowhere to go sideways.
        if (neighbours_solid && ((x == 1 && z == 0) || (x == 0 && z == 1)))
            return true;
        return y < 2;
    });
}

TEST(WaterCarry, DisplacedWaterGoesToANeighbourOrIsCountedLost) {
    for (const bool neighbours_solid : {false, true}) {
        SCOPED_TRACE(neighbours_solid ? "no neighbour with a segment" : "+x neighbour");
        auto terrain = std::make_shared<MaskTerrain>(0, 8);
        // Column (0, 0) is [2, 8); tiles at -x and -z are absent, so only +x and +z can take water.
        terrain->masks[{0, 0}] = carry_tile(8, {1, 1, 0, 0, 0, 0, 0, 0}, neighbours_solid);
        WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
        // The result is an optional pair of first and end segment; it holds a value here because
        // the tile was just allocated.
        const std::uint32_t own = model.column_segment_range(0, 0)->first;
        // Fills [2, 8) up to height 6.
        lists(model).volumes[own] = 4.0;
        terrain->masks[{0, 0}] = carry_tile(8, {1, 1, 1, 1, 1, 1, 1, 1}, neighbours_solid);
        // Nothing to allocate, one tile to refresh: the model reads the edited mask again through
        // the shared terrain.
        const AllocationReport report = model.allocate_tiles({}, {WaterTileKey{0, 0}});
        allocation_fixtures::expect_invariants(model, true);
        EXPECT_EQ(report.changed_columns, 1u);
        // Displaced water counts as relocated even when no neighbour takes it; lost_volume tells
        // the two outcomes apart.
        EXPECT_EQ(report.relocated_volume, 4.0);
        EXPECT_EQ(report.lost_volume, neighbours_solid ? 4.0 : 0.0);
        if (neighbours_solid) {
            // Placed back into the lowest surface right after the pass: nothing is lost for good.
            EXPECT_EQ(lists(model).unplaced_volume, 0.0);
        } else {
            // +x is preferred to +z. The segment is looked up again because the re-cut removed one
            // and shifted the numbers after it.
            EXPECT_EQ(lists(model).volumes[model.column_segment_range(1, 0)->first], 4.0);
        }
        EXPECT_EQ(allocation_fixtures::total_water(model), 4.0);
    }
}

TEST(WaterCarry, RandomRecutsConserveWater) {
    auto terrain = std::make_shared<MaskTerrain>(0, 24);
    std::uint64_t seed = 77;
    WaterColumns model = allocation_fixtures::allocated(terrain, allocation_fixtures::random_tiles(*terrain, seed, 2, 2));
    for (std::size_t s = 0; s < lists(model).volumes.size(); ++s)
        lists(model).volumes[s] = double(quarn_core::splitmix_next(seed) % 1000) / 250.0;
    // A sleeping region with pending water and a negative unplaced volume take part, so the total
    // has to hold with these stores in use too.
    lists(model).regions[3].asleep = true;
    lists(model).regions[3].pending_volume = 2.5;
    lists(model).unplaced_volume = -0.75;
    const double water = allocation_fixtures::total_water(model);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Cycles through (0, 0), (1, 0), (0, 1) and (1, 1), so twelve rounds visit each tile three
        // times.
        const WaterTileKey tile{std::int32_t(round % 2), std::int32_t((round / 2) % 2)};
        auto& mask = terrain->masks[tile];
        // Re-cut some columns: fill or open random cells, sometimes whole columns.
        for (int i = 0; i < 300; ++i) {
            // A cell drawn twice is flipped back, so fewer than 300 cells may change.
            const std::size_t cell = quarn_core::splitmix_next(seed) % mask.size();
            mask[cell] ^= 1;
        }
        // Fills column (7, 0) from bottom to top, after the flips so that none of them reopens it.
        // Rounds 0, 3, 6 and 9 fall on tiles (0, 0), (1, 1), (0, 1) and (1, 0), so each tile gets
        // this once.
        if (round % 3 == 0)
            for (std::size_t y = 0; y < 24; ++y)
                mask[y * 32 + 7] = 1;
        model.terrain_changed(std::vector{tile});
        allocation_fixtures::expect_invariants(model, true);
        // The tolerance is relative to the total, because sums over differently cut segments round
        // differently.
        EXPECT_NEAR(allocation_fixtures::total_water(model), water, 1e-12 * water);
    }
}

// Records every terrain read: "range", or the tile.
class LoggingTerrain final : public WaterTerrain {
public:
    explicit LoggingTerrain(std::int32_t height) : m_height(height) {}
    std::pair<std::int32_t, std::int32_t> height_range() const override {
        // Keeps the shared log whole if reads come from several threads at once.
        std::lock_guard lock(m_mutex);
        log.push_back("range");
        return {0, m_height};
    }
    std::optional<TileSolidMask> tile_columns(std::int32_t x, std::int32_t z) const override {
        std::lock_guard lock(m_mutex);
        log.push_back(std::to_string(x) + "," + std::to_string(z));
        // Every tile exists, with one solid row at the bottom, so none is left waiting for
        // terrain.
        return allocation_fixtures::flat_mask(m_height, 1);
    }
    // Mutable because the terrain interface reads through const methods; entries stand in call
    // order.
    mutable std::vector<std::string> log;

private:
    std::int32_t m_height;
    mutable std::mutex m_mutex;
};

// The 300 tiles split into batches of 256 and 44, and each batch asks for the height range once
// before it reads its tiles.
TEST(RegionAllocation, ManyTilesGoInSortedBatchesOf256) {
    auto terrain = std::make_shared<LoggingTerrain>(2);
    WaterColumns model = WaterColumns::create(terrain, fluid_fixtures::config());
    // Makes (100, 0) resident first, so that the call under test can refresh it; the reads made
    // here are then cleared from the log.
    model.allocate_tiles(std::vector{WaterTileKey{100, 0}}, {});
    terrain->log.clear();
    std::vector<WaterTileKey> list;
    // Filled backwards, from (14, 19) down to (0, 0), so the expected order can only come from
    // sorting.
    for (std::int32_t i = 299; i >= 0; --i)
        list.push_back({i / 20, i % 20});
    list.push_back({3, 3});  // a duplicate
    model.allocate_tiles(list, {WaterTileKey{100, 0}});
    std::vector<std::string> expected = {"range"};
    // Leaves out the duplicate at the end, since (3, 3) is to be read once.
    std::vector<WaterTileKey> sorted(list.begin(), list.end() - 1);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < 300; ++i) {
        if (i == 256)
            expected.push_back("range");
        expected.push_back(std::to_string(sorted[i].x) + "," + std::to_string(sorted[i].z));
        if (i == 255)
            expected.push_back("100,0");  // the refresh set goes with the first batch
    }
    EXPECT_EQ(terrain->log, expected);
    // The 300 distinct tiles and (100, 0).
    EXPECT_EQ(lists(model).regions.size(), 301u);
    allocation_fixtures::expect_invariants(model);
    // Already resident, nothing to refresh: no read at all and a zero report.
    terrain->log.clear();
    EXPECT_EQ(model.allocate_tiles(std::vector{WaterTileKey{3, 3}}, {}), AllocationReport{});
    // The height range is asked for once, but no tile is read again.
    EXPECT_EQ(terrain->log, std::vector<std::string>{"range"});
}

TEST(RegionAllocation, SegmentsOfAColumn) {
    // Solid, air, air, solid, air over five cells from b = -7.
    auto terrain = std::make_shared<MaskTerrain>(-7, -2);
    // Rows 0 and 3 are heights -7 and -4, which leaves air in [-6, -4) and [-3, -2).
    terrain->masks[{0, 0}] = allocation_fixtures::tile_mask(5, [](int, int y, int) { return y == 0 || y == 3; });
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
    const auto range = *model.column_segment_range(9, 4);
    ASSERT_EQ(range.second - range.first, 2u);
    EXPECT_EQ(lists(model).segments[range.first], (ColumnSegment{-6, -4, false}));
    // This segment ends at the top of the height range and is open above; the lower one ends at
    // the solid cell -4.
    EXPECT_EQ(lists(model).segments[range.first + 1], (ColumnSegment{-3, -2, true}));
    // A new region is idle, tier 1, dry, caps at the floors.
    const WaterRegion& r = lists(model).regions[0];
    EXPECT_FALSE(r.awake || r.asleep || r.expanded || r.terrain_missing);
    EXPECT_EQ(r.tier, 1);
    EXPECT_EQ(lists(model).surface_caps[range.first], -6.0f);
    EXPECT_EQ(lists(model).outflow_scales[range.first], 1.0);
    EXPECT_TRUE(lists(model).lists_dirty);
}

TEST(RegionAllocation, TerrainArrivingLaterAllocatesAndWakes) {
    auto terrain = std::make_shared<MaskTerrain>(0, 8);
    terrain->masks[{0, 0}] = allocation_fixtures::flat_mask(8, 2);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}, {1, 0}});
    EXPECT_EQ(lists(model).regions.size(), 1u);
    // A tile without terrain gets no region but is remembered, so that a later change can allocate
    // it.
    EXPECT_EQ(lists(model).pending_terrain, (std::set<WaterTileKey>{{1, 0}}));
    EXPECT_FALSE(lists(model).regions[0].awake);
    terrain->masks[{1, 0}] = allocation_fixtures::flat_mask(8, 3);
    // (5, 5) was never asked for, so news of its terrain must not allocate it.
    model.terrain_changed(std::vector{WaterTileKey{1, 0}, WaterTileKey{5, 5}});
    allocation_fixtures::expect_invariants(model, true);
    EXPECT_TRUE(lists(model).pending_terrain.empty());
    ASSERT_TRUE(model.tile_region(1, 0));
    EXPECT_TRUE(lists(model).regions[*model.tile_region(1, 0)].awake);
    EXPECT_TRUE(lists(model).regions[*model.tile_region(0, 0)].awake);  // woken as its neighbour
    EXPECT_FALSE(model.tile_region(5, 5));
}

TEST(RegionAllocation, UnchangedRefreshCopiesEveryColumn) {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    std::uint64_t seed = 5;
    terrain->masks[{0, 0}] = fluid_fixtures::random_mask(seed, 16);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
    for (std::size_t s = 0; s < lists(model).volumes.size(); ++s) {
        lists(model).volumes[s] = double(s % 13) * 0.37;
        // Moves the caps off the floors, where a re-cut column would put them, so only a true copy
        // passes.
        lists(model).surface_caps[s] += 0.5f;
    }
    const auto volumes = lists(model).volumes;
    const auto caps = lists(model).surface_caps;
    const AllocationReport report = model.allocate_tiles({}, {WaterTileKey{0, 0}});
    EXPECT_EQ(report, AllocationReport{});
    EXPECT_EQ(lists(model).volumes, volumes);
    EXPECT_EQ(lists(model).surface_caps, caps);
    // A refresh wakes the region even when no column changed.
    EXPECT_TRUE(lists(model).regions[0].awake);
}

TEST(RegionAllocation, AsleepRegionWhoseTerrainChangesRunsAgain) {
    auto terrain = std::make_shared<MaskTerrain>(0, 8);
    terrain->masks[{0, 0}] = allocation_fixtures::flat_mask(8, 2);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
    WaterRegion& region = lists(model).regions[0];
    region.asleep = true;
    region.pending_volume = 1.25;
    // Marks every segment frozen by hand, so that the check below can see the refresh clear the
    // flags.
    std::fill(lists(model).work.segment_frozen.begin(), lists(model).work.segment_frozen.end(), 1);
    // Segments follow the columns in the order z * 32 + x, so column (4, 4) comes before (20, 20),
    // whose split adds a segment further on. That is why deep still names the same segment after
    // the refresh.
    const std::uint32_t deep = model.column_segment_range(4, 4)->first;
    lists(model).volumes[deep] = 3.0;
    const double water = allocation_fixtures::total_water(model);
    // One column elsewhere gets a new solid cell.
    terrain->masks[{0, 0}][(std::size_t(20) * 8 + 5) * 32 + 20] = 1;
    // The new solid cell is row 5 of column (20, 20): its air [2, 8) becomes [2, 5) and [6, 8).
    const AllocationReport report = model.allocate_tiles({}, {WaterTileKey{0, 0}});
    EXPECT_EQ(report.changed_columns, 1u);
    EXPECT_TRUE(lists(model).regions[0].awake);
    EXPECT_FALSE(lists(model).regions[0].asleep);
    // The pending water is kept: placed into the fullest segment, as waking places it.
    EXPECT_EQ(lists(model).regions[0].pending_volume, 0.0);
    // 3.0 + 1.25; both are exact in binary, so plain equality works here and for the total.
    EXPECT_EQ(lists(model).volumes[deep], 4.25);
    EXPECT_EQ(allocation_fixtures::total_water(model), water);
    EXPECT_TRUE(std::all_of(lists(model).work.segment_frozen.begin(), lists(model).work.segment_frozen.end(), [](std::uint8_t f) { return f == 0; }));
    // And the water moves in the next substep.
    fluid_fixtures::activate_all(model);
    model.prepare_substeps();
    model.substep(1.0f / 60.0f);
    // The column stands 4.25 deep among dry neighbours, so some of its water has to leave.
    EXPECT_LT(lists(model).volumes[deep], 4.25);
}

TileSolidMask parked_ground_mask(int ground) { return allocation_fixtures::flat_mask(16, ground); }

TEST(RegionAllocation, UnparkingRestoresTheWater) {
    struct Case {
        const char* name;
        // The ground the terrain has now, and the ground recorded in the parked tile.
        int terrain_ground, parked_ground;
        bool changed;
    };
    const Case cases[] = {
        {"spans match", 4, 4, false},
        {"floor moved", 4, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto terrain = std::make_shared<MaskTerrain>(0, 16);
        terrain->masks[{0, 0}] = parked_ground_mask(c.terrain_ground);
        terrain->masks[{1, 0}] = parked_ground_mask(c.terrain_ground);
        // Only (1, 0) is allocated; (0, 0) exists just as a parked tile until wake_column is
        // called.
        WaterColumns model = allocation_fixtures::allocated(terrain, {{1, 0}});
        ParkedTile tile;
        // A parked column holds its floor and the number of air cells above it, here up to height
        // 16.
        tile.columns.assign(kTileColumns, ParkedColumn{c.parked_ground, 16 - c.parked_ground});
        tile.level = 9;  // water up to 10
        // 1024 columns with 6 or 5 wet cells each, so 6144 or 5120.
        tile.volume = double(kTileColumns) * double(10 - c.parked_ground);
        // parked_volume is the sum over the parked tiles, so the two are set together.
        lists(model).parked[{0, 0}] = tile;
        lists(model).parked_volume = tile.volume;
        const double water = allocation_fixtures::total_water(model);
        // The column lies in a parked tile, which has no region to wake until the tile is
        // unparked.
        model.wake_column(3, 3);
        allocation_fixtures::expect_invariants(model);
        EXPECT_TRUE(lists(model).parked.empty());
        EXPECT_EQ(lists(model).parked_volume, 0.0);
        ASSERT_TRUE(model.tile_region(0, 0));
        // Each column gets its own volume back: the 5.0 parked on floor 5 stands on floor 4 as 5.0
        // again, only one cell lower.
        EXPECT_EQ(lists(model).volumes[model.column_segment_range(3, 3)->first], double(10 - c.parked_ground));
        EXPECT_EQ(allocation_fixtures::total_water(model), water);
        EXPECT_EQ(lists(model).changed_tiles.contains({0, 0}), c.changed);
        // wake_column wakes the column's own region; a changed tile also wakes its neighbours.
        EXPECT_TRUE(lists(model).regions[*model.tile_region(0, 0)].awake);
        EXPECT_EQ(lists(model).regions[*model.tile_region(1, 0)].awake, c.changed);
    }
    // Unparking itself, onto matching spans, wakes nothing; without terrain the tile stays parked.
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    terrain->masks[{0, 0}] = parked_ground_mask(4);
    WaterColumns model = WaterColumns::create(terrain, fluid_fixtures::config());
    ParkedTile tile;
    tile.columns.assign(kTileColumns, ParkedColumn{4, 12});
    tile.level = 5;
    // Level 5 over floor 4 wets cells 4 and 5, two in each column.
    tile.volume = 2.0 * kTileColumns;
    lists(model).parked[{0, 0}] = tile;
    // The terrain has no mask for (2, 0), so this tile cannot be cut into segments yet.
    lists(model).parked[{2, 0}] = tile;
    lists(model).parked_volume = 2 * tile.volume;
    model.unpark_tiles(std::vector{WaterTileKey{0, 0}, WaterTileKey{2, 0}});
    // at throws if no region was made, where an index would read past the list.
    EXPECT_FALSE(lists(model).regions.at(0).awake);
    EXPECT_TRUE(lists(model).changed_tiles.empty());
    EXPECT_TRUE(lists(model).parked.contains({2, 0}));
    EXPECT_EQ(lists(model).parked_volume, tile.volume);
    EXPECT_EQ(allocation_fixtures::total_water(model), 2 * tile.volume);
}

TEST(RegionAllocation, ReplaceTerrainRefreshesResidentTiles) {
    auto terrain = std::make_shared<MaskTerrain>(0, 8);
    terrain->masks[{0, 0}] = allocation_fixtures::flat_mask(8, 2);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
    // Segment 0 belongs to column (0, 0): on floor 2 its water reaches 5. With the floor at 3 the
    // overlap is 2, so 1.0 is relocated and the volume stays 3.0.
    lists(model).volumes[0] = 3.0;
    auto next = std::make_shared<MaskTerrain>(0, 8);
    next->masks[{0, 0}] = allocation_fixtures::flat_mask(8, 3);
    next->masks[{1, 0}] = allocation_fixtures::flat_mask(8, 3);
    const AllocationReport report = model.replace_terrain(next, std::vector{WaterTileKey{0, 0}, WaterTileKey{1, 0}});
    // The ground rises under all 32 * 32 columns, and dry ones count as changed too.
    EXPECT_EQ(report.changed_columns, 1024u);
    EXPECT_EQ(report.relocated_volume, 1.0);
    EXPECT_EQ(lists(model).regions.size(), 1u);  // a tile that was not resident is not allocated
    EXPECT_EQ(lists(model).volumes[0], 3.0);
    EXPECT_EQ(lists(model).segments[0].floor, 3);
}

// Every list of the model that the allocation builds, as bytes.
std::string allocation_bytes(const WaterColumns& m) {
    std::string out;
    const auto add = [&](const auto& list) {
        out.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(list[0]));
    };
    const auto add_value = [&](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    add(lists(m).column_offsets);
    // Written field by field, because padding bytes after open_top have no defined value and could
    // differ between equal lists.
    for (const ColumnSegment& s : lists(m).segments) {
        add_value(s.floor);
        add_value(s.top);
        add_value(s.open_top);
    }
    add(lists(m).volumes);
    add(lists(m).surface_caps);
    for (const SegmentLink& l : lists(m).links)
        for (const std::uint32_t field : {l.segment_a, l.segment_b, std::uint32_t(l.bottom), std::uint32_t(l.top),
                                          l.region_a, l.region_b, std::uint32_t(l.axis)})
            add_value(field);
    add(lists(m).flows);
    add(lists(m).link_offsets);
    add(lists(m).link_entries);
    for (const WaterRegion& r : lists(m).regions) {
        add(r.links);
        out.push_back(char(r.awake));
    }
    out.append(reinterpret_cast<const char*>(&lists(m).unplaced_volume), sizeof(double));
    return out;
}

TEST(RegionAllocation, SameListsOnAnyPool) {
    // Terrain, seed and model are made anew in each run, so the thread count is all that differs
    // between runs.
    const auto run = [](std::size_t threads) {
        auto terrain = std::make_shared<MaskTerrain>(0, 24);
        std::uint64_t seed = 21;
        allocation_fixtures::random_tiles(*terrain, seed, 3, 3);
        auto pool = quarn_jobs::ParallelPool::create(threads, "test-alloc-");
        return pool->install([&] {
            WaterColumns model = WaterColumns::create(terrain, fluid_fixtures::config());
            // Two calls, so that the second adds regions beside existing ones; neither list is
            // sorted.
            model.allocate_tiles(std::vector<WaterTileKey>{{1, 1}, {0, 0}}, {});
            model.allocate_tiles(std::vector<WaterTileKey>{{2, 2}, {0, 1}, {1, 0}, {2, 0}, {0, 2}}, {});
            for (std::size_t s = 0; s < lists(model).volumes.size(); ++s)
                lists(model).volumes[s] = double(quarn_core::splitmix_next(seed) % 100) / 10.0;
            for (std::size_t k = 0; k < lists(model).flows.size(); ++k)
                lists(model).flows[k] = float(quarn_core::splitmix_next(seed) % 100) / 10.0f;
            for (int round = 0; round < 3; ++round) {
                auto& mask = terrain->masks[{round, 1}];
                for (int i = 0; i < 500; ++i)
                    mask[quarn_core::splitmix_next(seed) % mask.size()] ^= 1;
                // In round 1 both keys are (1, 1), and in round 2 neither (2, 1) nor (1, 2) was
                // allocated, so duplicates and tiles that are not resident are covered as well.
                model.terrain_changed(std::vector<WaterTileKey>{{round, 1}, {1, round}});
            }
            return allocation_bytes(model);
        });
    };
    const std::string serial = run(1);
    // Compared as booleans: a difference would print megabytes.
    EXPECT_TRUE(run(4) == serial);
    EXPECT_TRUE(run(3) == serial);
}

} // namespace
