/*
 * Checks the filling of a coarse occupancy grid from voxel terrain and the rules for when a new
 * grid is sent on. The grid has 128 cells of 0.5 m per axis, so it spans 64 m, and each cell holds
 * a material, 0 for air or an unknown marker. The plain fill is stateless; the update and step
 * functions keep the last centre, build stamp and send time in an OccupancyState, so the order of
 * calls on one state matters. Several expected counts follow from brick size: 8 m for coarse
 * volumes and 2 m for fine ones.
 */
#include <quarn_client/window/bridge/occupancy_fill.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"

namespace quarn_client::window {
namespace {

using namespace bridge_fixture;
using quarn_render::OccupancyCache;

const InteractiveClock::time_point kOccT0 = InteractiveClock::time_point{} + std::chrono::seconds(1000);

std::uint32_t occ_cell(const OccupancyCache& c, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return c.cells()[OccupancyCache::index(x, y, z)];
}

std::size_t occ_count(const OccupancyCache& c, std::uint32_t value) {
    return static_cast<std::size_t>(std::count(c.cells().begin(), c.cells().end(), value));
}

TEST(OccupancyFill, OriginIsOnTheHalfMetreGridComputedInSinglePrecision) {
    const Volume v = empty_volume();
    const auto [cache, stats] = fill_occupancy_cache(v, {0.3, 10.2, -0.3}, true);
    // The origin is the centre less 32 m sideways and 16 m in height, rounded down to half a
    // metre: 0.3 - 32 = -31.7 gives -32, 10.2 - 16 = -5.8 gives -6, and -0.3 - 32 = -32.3 gives
    // -32.5.
    EXPECT_EQ(cache.origin(), (std::array<float, 3>{-32.0f, -6.0f, -32.5f}));
    // x: bricks -4..3; y: floor(-0.75) = -1 .. ceil(7.25) = 8, excluded; z: -5..3.
    EXPECT_EQ(stats.bricks_missing, 8u * 9u * 9u);
}

TEST(OccupancyFill, MissingBricksReadUnknownUnlessOpenAndUniformBricksFillTheirBox) {
    Volume v = empty_volume();
    put_uniform(v, {0, 0, 0}, kStone);
    put_uniform(v, {1, 0, 0}, quarn_voxel::kAir);
    // Centre (32, 16, 32): origin (0, 0, 0), bricks 0..7 on each axis.
    {
        const auto [cache, stats] = fill_occupancy_cache(v, {32.0, 16.0, 32.0}, false);
        // The window holds 8 × 8 × 8 = 512 bricks: two stored and 510 missing. The stone brick
        // takes a single box write and the air brick none.
        EXPECT_EQ(stats, (OccupancyStats{2, 510, 1, 510}));
        // An 8 m brick covers 16 grid cells per axis, and 16³ = 4096.
        EXPECT_EQ(occ_count(cache, kStone), 4096u);
        EXPECT_EQ(occ_cell(cache, 15, 15, 15), kStone);
        EXPECT_EQ(occ_cell(cache, 16, 0, 0), 0u);
        // The stored air brick covers grid cells 16 to 31 along x and reads as known air, while
        // cell 32 starts the first missing brick.
        EXPECT_EQ(occ_cell(cache, 31, 15, 15), 0u);
        EXPECT_EQ(occ_cell(cache, 32, 0, 0), quarn_render::kUnknownCell);
        EXPECT_EQ(occ_count(cache, quarn_render::kUnknownCell), 510u * 4096u);
    }
    {
        const auto [cache, stats] = fill_occupancy_cache(v, {32.0, 16.0, 32.0}, true);
        // With the last argument true, missing bricks read as air and no brick is counted as
        // unknown, so everything outside the stone is 0.
        EXPECT_EQ(stats, (OccupancyStats{2, 510, 1, 0}));
        EXPECT_EQ(occ_count(cache, 0), 128u * 128u * 128u - 4096u);
    }
}

TEST(OccupancyFill, LaterCellsWinASharedCacheCellAndFineVolumesUseTwoMetreBricks) {
    Volume v = empty_volume();
    set_cells(v, {{0, 0, 0}}, 5);
    set_cells(v, {{1, 0, 0}}, 4);
    set_cells(v, {{0, 1, 0}}, 6);
    const auto [cache, stats] = fill_occupancy_cache(v, {32.0, 16.0, 32.0}, true);
    // All three terrain cells fall in grid cell (0, 0, 0), as two of them fit along each edge.
    // Cells are visited with x fastest, then y, so (0, 1, 0) is written last and its material 6
    // remains.
    EXPECT_EQ(occ_cell(cache, 0, 0, 0), 6u);
    EXPECT_EQ(stats.box_writes, 3u);

    Volume fine = empty_volume(1);
    set_cells(fine, {{8, 0, 0}, {40, 0, 0}}, kStone);
    const auto [fine_cache, fine_stats] = fill_occupancy_cache(fine, {32.0, 16.0, 32.0}, true);
    // Cells of 0.0625 m make a brick 2 m wide, so the 64 m window spans 32 bricks per axis.
    EXPECT_EQ(fine_stats.bricks_scanned + fine_stats.bricks_missing, 32u * 32u * 32u);
    EXPECT_EQ(fine_stats.bricks_scanned, 2u);
    EXPECT_EQ(occ_cell(fine_cache, 1, 0, 0), kStone);   // 8 · 0.0625 = 0.5 m
    EXPECT_EQ(occ_cell(fine_cache, 5, 0, 0), kStone);   // 40 · 0.0625 = 2.5 m
    EXPECT_EQ(occ_count(fine_cache, kStone), 2u);
}

TEST(OccupancyFill, CellWritesMatchTheCacheBoxFillAtUnalignedCentres) {
    for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
        Volume v = empty_volume(code);
        quarn_voxel::EditPlan plan(v.id());
        // The fixed seed gives the same terrain on every run, and the unsigned multiplication
        // wraps by definition.
        std::uint64_t state = 12345;
        std::vector<std::pair<GlobalCell, MaterialId>> written;
        for (int i = 0; i < 3000; ++i) {
            // Six random bits per axis, shifted down, give x and z from -40 to 23 and y from -8 to
            // 55, so bricks on both sides of zero are covered.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const GlobalCell c{static_cast<std::int64_t>(state >> 58) - 40, static_cast<std::int64_t>((state >> 52) & 63) - 8,
                               static_cast<std::int64_t>((state >> 46) & 63) - 40};
            const auto m = static_cast<MaterialId>(1 + (state >> 40) % 5);
            plan.push(c, m);
        }
        ASSERT_TRUE(v.apply_edit_plan(plan));
        // None of these lies on the half-metre grid, so the origin has to be rounded: x is -20.13
        // - 32 = -52.13, which becomes -52.5.
        const std::array<double, 3> centre{-20.13, 3.71, 1.37};
        const auto [cache, stats] = fill_occupancy_cache(v, centre, true);
        // The same terrain written box by box in the visiting order, through the cache's own fill.
        auto expected = OccupancyCache::create(cache.origin());
        const double g = code == 0 ? 0.25 : 0.0625;
        for (const BrickCoord& b : v.brick_coords()) {
            const auto brick = *v.brick(b);
            for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i) {
                const MaterialId m = brick->material_at_index(i);
                if (m == 0)
                    continue;
                // The index packs x in its low five bits, y in the next five and z above them.
                // Corners are worked out in double and narrowed to float last.
                const std::array<double, 3> lo{(b.x * 32.0 + (i & 31)) * g, (b.y * 32.0 + ((i >> 5) & 31)) * g,
                                               (b.z * 32.0 + (i >> 10)) * g};
                expected.fill_box({float(lo[0]), float(lo[1]), float(lo[2])},
                                  {float(lo[0] + g), float(lo[1] + g), float(lo[2] + g)}, m);
            }
        }
        EXPECT_TRUE(std::equal(cache.cells().begin(), cache.cells().end(), expected.cells().begin())) << int(code);
        EXPECT_GT(stats.box_writes, 0u);
    }
}

TEST(OccupancyFill, CentreStaysWithinTheRecentreDistance) {
    const Volume v = empty_volume();
    struct Case {
        double sideways;
        bool moves;
    };
    // The reach here is 8 m, and the limit itself still counts as within it: a shift of 8 keeps
    // the old centre and 8.5 replaces it.
    for (const Case c : {Case{7.0, false}, Case{8.0, false}, Case{8.5, true}}) {
        OccupancyState state;
        update_occupancy_cache(v, {0.3, 10.2, -0.3}, state, true, false, occupancy_recentre_distance(3));
        const auto step = update_occupancy_cache(v, {0.3 + c.sideways, 10.2, -0.3}, state, true, false,
                                                 occupancy_recentre_distance(3));
        ASSERT_TRUE(state.centre);
        EXPECT_EQ((*state.centre)[0], c.moves ? 0.3 + c.sideways : 0.3) << c.sideways;
        // An empty world moved sideways is a new origin and is sent; unmoved it is identical.
        EXPECT_EQ(step.cache.has_value(), c.moves) << c.sideways;
    }
    // Of the values tried, 1 and 2 have a longer reach, and 9 falls back to the same 8 m as 0.
    EXPECT_EQ(occupancy_recentre_distance(0), 8.0);
    EXPECT_EQ(occupancy_recentre_distance(1), 16.0);
    EXPECT_EQ(occupancy_recentre_distance(2), 12.0);
    EXPECT_EQ(occupancy_recentre_distance(9), 8.0);
}

TEST(OccupancyFill, UnchangedStampWithinReachIsSkippedWithZeroCounters) {
    Volume v = empty_volume();
    put_uniform(v, {0, 0, 0}, kStone);
    OccupancyState state;
    const auto first = run_occupancy_step(v, {1, 2, 3}, state, true, 7, 3, true, kOccT0);
    ASSERT_TRUE(first.cache);
    EXPECT_GT(first.stats.bricks_scanned, 0u);
    // The viewer moved by 1 m and the stamp is still 7, so nothing is scanned. The nine seconds in
    // between do not force a rebuild.
    const auto second = run_occupancy_step(v, {2, 2, 3}, state, true, 7, 3, true, kOccT0 + std::chrono::seconds(9));
    EXPECT_FALSE(second.cache);
    EXPECT_EQ(second.stats, OccupancyStats{});
    EXPECT_EQ(second.duration.count(), 0);
    // A new stamp rebuilds; the same cells are not sent again.
    const auto third = run_occupancy_step(v, {2, 2, 3}, state, true, 8, 3, true, kOccT0 + std::chrono::seconds(9));
    EXPECT_FALSE(third.cache);
    EXPECT_FALSE(third.deferred);
    EXPECT_GT(third.stats.bricks_scanned, 0u);
}

TEST(OccupancyFill, SmallChangesAreHeldBackForFourSecondsWithoutCuts) {
    struct Case {
        const char* name;
        int changed_cells;
        std::chrono::milliseconds since_send;
        bool no_cuts;
        bool sent;
        bool deferred;
    };
    using std::chrono::milliseconds;
    // A change is held back only if all three hold: at most 128 grid cells differ, less than 4 s
    // have passed since the last send, and there are no cuts. Each sent case breaks exactly one of
    // these.
    const Case cases[] = {
        {"100 cells after 2 s", 100, milliseconds(2000), true, false, true},
        {"128 cells after 3.999 s", 128, milliseconds(3999), true, false, true},
        {"100 cells after 4 s", 100, milliseconds(4000), true, true, false},
        {"100 cells with a cut", 100, milliseconds(2000), false, true, false},
        {"129 cells after 2 s", 129, milliseconds(2000), true, true, false},
    };
    for (const Case& c : cases) {
        Volume v = empty_volume();
        put_uniform(v, {0, 0, 0}, kStone);
        OccupancyState state;
        state.last_send = kOccT0;
        ASSERT_TRUE(run_occupancy_step(v, {16, 16, 16}, state, true, 1, 3, true, kOccT0).cache);
        // Cells two apart in the air above the stone: one cache cell each.
        quarn_voxel::EditPlan plan(v.id());
        // Rows of 64 cells at a spacing of two, which is 0.5 m, so no two share a grid cell. Case
        // 129 fills the rows at y 40 and 42 and starts one at 44.
        for (int i = 0; i < c.changed_cells; ++i)
            plan.push({2 * (i % 64), 40 + 2 * (i / 64), 0}, kStone);
        ASSERT_TRUE(v.apply_edit_plan(plan));
        const auto step = run_occupancy_step(v, {16, 16, 16}, state, c.no_cuts, 2, 3, true, kOccT0 + c.since_send);
        EXPECT_EQ(step.cache.has_value(), c.sent) << c.name;
        EXPECT_EQ(step.deferred, c.deferred) << c.name;
        // A deferred step leaves the stamp unbuilt, so the next request tries again.
        EXPECT_EQ(state.built_stamp, c.deferred ? 1u : 2u) << c.name;
        EXPECT_EQ(state.last_send, c.sent ? kOccT0 + c.since_send : kOccT0) << c.name;
    }
}

} // namespace
} // namespace quarn_client::window
