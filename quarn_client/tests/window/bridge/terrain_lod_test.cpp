/*
 * Pins down how a terrain brick gets its level of detail and when a cached mesh still counts as
 * current. The level tests hand a viewer, an edited set, a cache and a volume to the chooser
 * through LodInputs, and pass the change budget by reference so that what was spent can be read
 * back. The other tests cover what surrounds that choice: the mask of faces that meet another
 * level, the check of a read set against a volume, and the ordered list of bricks in view.
 */
#include <quarn_client/window/bridge/terrain_lod.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"

namespace quarn_client::window {
namespace {

using namespace bridge_fixture;

// A read set that names brick (0, 0, 0) at a revision it does not have: stale.
quarn_jobs::TokenSet lod_stale_read_set() {
    // The test below stores this brick at revision 5, so a token for revision 999 cannot match.
    return quarn_jobs::TokenSet::with_revision({}, quarn_core::VolumeId{1}, 0, 0, 0, 999);
}

// One row of the table: a brick's cached state and distance going in, the chosen level and the
// remaining budget coming out.
struct LodCase {
    const char* name;
    // Empty means the brick has no cache entry. Its first level is then free, as the budget of 24
    // stays at 24 in those rows.
    std::optional<std::uint8_t> cached;
    double distance;  // metres along x from the brick centre; NaN for a NaN viewer
    bool stale = false;
    bool edited = false;
    bool lod_off = false;
    int budget = 24;
    std::uint8_t level;
    int budget_after;
};

TEST(TerrainLod, ChoosesLevelsByTheRowOfTheCachedLevel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The limits for a new brick are 40 m and 72 m. A cached brick has to pass them by 6 m before
    // it changes: up at 46 and 78, down below 34 and 66. A viewer moving back and forth around 40
    // m therefore causes no remeshing. A change of a current cached brick costs one unit; a stale
    // brick has to be meshed anyway and changes for free.
    const LodCase cases[] = {
        {"new just short of 40", std::nullopt, 39.99, false, false, false, 24, 0, 24},
        {"new at 40", std::nullopt, 40.0, false, false, false, 24, 1, 24},
        {"new at 72", std::nullopt, 72.0, false, false, false, 24, 2, 24},
        {"new at NaN", std::nullopt, nan, false, false, false, 24, 0, 24},
        {"cached 0 at 45.9", 0, 45.9, false, false, false, 24, 0, 24},
        {"cached 0 at 46", 0, 46.0, false, false, false, 24, 1, 23},
        {"cached 0 at 78", 0, 78.0, false, false, false, 24, 2, 23},
        {"cached 1 at 34", 1, 34.0, false, false, false, 24, 1, 24},
        {"cached 1 below 34", 1, 33.99, false, false, false, 24, 0, 23},
        {"cached 1 at NaN", 1, nan, false, false, false, 24, 0, 23},
        {"cached 2 at 66", 2, 66.0, false, false, false, 24, 2, 24},
        {"cached 2 just below 66", 2, std::nextafter(66.0, 0.0), false, false, false, 24, 1, 23},
        {"cached 7 reads as row 2", 7, 66.0, false, false, false, 24, 2, 23},
        {"no budget keeps the level", 0, 50.0, false, false, false, 0, 0, 0},
        {"stale changes without budget", 0, 50.0, true, false, false, 0, 1, 0},
        {"edited far, budget untouched", 2, 100.0, false, true, false, 24, 0, 24},
        {"edited new far", std::nullopt, 100.0, false, true, false, 24, 0, 24},
        {"switch: new far is 0", std::nullopt, 100.0, false, false, true, 24, 0, 24},
        {"switch: cached 2 returns to 0 for budget", 2, 100.0, false, false, true, 24, 0, 23},
        {"switch: cached 2 stays without budget", 2, 100.0, false, false, true, 0, 2, 0},
    };
    Volume volume = empty_volume();
    put_uniform(volume, {0, 0, 0}, kStone, 5);
    for (const LodCase& c : cases) {
        ChunkMeshCache cache;
        if (c.cached) {
            ChunkMeshEntry entry;
            entry.level = *c.cached;
            if (c.stale)
                entry.mesh.read_set = lod_stale_read_set();
            cache.emplace(BrickCoord{0, 0, 0}, std::move(entry));
        }
        BrickSet edited;
        if (c.edited)
            edited.insert({0, 0, 0});
        // The brick spans 8 m on each axis, so its centre is at 4 and the offset along x alone is
        // the distance.
        const std::array<double, 3> viewer{std::isnan(c.distance) ? c.distance : 4.0 + c.distance, 4.0, 4.0};
        const LodInputs in{viewer, edited, cache, volume, c.lod_off};
        // A copy, because the call lowers it and the table row is const.
        int budget = c.budget;
        EXPECT_EQ(choose_chunk_lod({0, 0, 0}, in, budget), c.level) << c.name;
        EXPECT_EQ(budget, c.budget_after) << c.name;
    }
}

// The nearest brick, 7, has its centre at 7 * 8 + 4 = 60 m, beyond the 46 m where level 0 is left.
// So all thirty want to change and the budget alone decides which do.
TEST(TerrainLod, ThirtyChangesSpendTheBudgetOnTheTwentyFourNearest) {
    Volume volume = empty_volume();
    ChunkMeshCache cache;
    std::vector<BrickCoord> sorted;
    // Bricks 7.. along +x, all cached at level 0 and current, all far enough to change.
    for (std::int64_t i = 0; i < 30; ++i) {
        const BrickCoord b{7 + i, 0, 0};
        sorted.push_back(b);
        // A default entry has level 0 and an empty read set, which counts as current, so no change
        // here is free.
        cache.emplace(b, ChunkMeshEntry{});
    }
    const BrickSet edited;
    const LodInputs in{{0.0, 4.0, 4.0}, edited, cache, volume, false};
    int budget = kLodChangeBudget;
    const LevelPlan plan = plan_chunk_lods(sorted, in, budget);
    ASSERT_EQ(plan.size(), 30u);
    EXPECT_EQ(budget, 0);
    // The test asks for "not 0" because the new levels differ: brick 9 at 76 m becomes 1, brick 10
    // at 84 m becomes 2. The list is ordered nearest first, so the last six keep level 0.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(plan.at(sorted[i]) != 0, i < 24) << i;
}

TEST(TerrainLod, NeighbourMaskMarksFacesTowardsOtherLevels) {
    LevelPlan plan{{{5, 5, 5}, 1}, {{4, 5, 5}, 0}, {{6, 5, 5}, 1}, {{5, 4, 5}, 2}, {{5, 6, 5}, 1},
                   {{5, 5, 6}, 0}, {{6, 6, 6}, 0}};
    // Bits run -x, +x, -y, +y, -z, +z from the lowest. Against level 1 the neighbours at -x (0),
    // -y (2) and +z (0) differ, giving bits 0, 2 and 5. The -z neighbour is not in the plan and
    // leaves its bit clear, and the diagonal brick does not count.
    EXPECT_EQ(neighbour_mismatch_mask({5, 5, 5}, 1, plan), 0b100101);
    // The brick's own level is the argument, not its plan entry.
    EXPECT_EQ(neighbour_mismatch_mask({5, 5, 5}, 0, plan), 0b001110);
    EXPECT_EQ(neighbour_mismatch_mask({5, 5, 5}, 1, LevelPlan{}), 0);
}

TEST(TerrainLod, ReadSetMatchesStatesAndRevisions) {
    Volume volume(quarn_core::VolumeId{1}, quarn_voxel::VolumeBounds{{-4, -4, -4}, {4, 4, 4}});
    put_uniform(volume, {0, 0, 0}, kStone, 5);
    // Gives the volume a third kind of slot, failed, next to resident and absent.
    ASSERT_TRUE(volume.insert_failed({1, 0, 0}));
    const quarn_core::VolumeId id{1};
    using quarn_jobs::TokenSet;
    struct Case {
        const char* name;
        TokenSet set;
        bool current;
    };
    // A token holds while the slot is in the same state, and for a resident brick at the same
    // revision. A slot outside the bounds reads as absent.
    const Case cases[] = {
        {"resident same revision", TokenSet::with_revision({}, id, 0, 0, 0, 5), true},
        {"resident other revision", TokenSet::with_revision({}, id, 0, 0, 0, 6), false},
        {"resident now absent", TokenSet::with_revision({}, id, 2, 0, 0, 5), false},
        {"absent still absent", TokenSet::with_kind1({}, id, 2, 0, 0), true},
        {"absent out of bounds", TokenSet::with_kind1({}, id, 9, 0, 0), true},
        {"absent now resident", TokenSet::with_kind1({}, id, 0, 0, 0), false},
        {"failed still failed", TokenSet::with_kind2({}, id, 1, 0, 0), true},
        {"failed now absent", TokenSet::with_kind2({}, id, 2, 0, 0), false},
        {"empty set", TokenSet{}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_set_current(c.set, volume), c.current) << c.name;
}

TEST(TerrainLod, ViewBoxIsASquareFromBelowToAboveAtQuarterMetreCells) {
    for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
        Volume volume = empty_volume(code);
        // 16 m of view: 64 cells, bricks -2..2 horizontally; 384 cells below (brick -12), 128 above (4).
        for (BrickCoord b : {BrickCoord{2, 4, 2}, BrickCoord{-2, -12, -2}, BrickCoord{3, 0, 0}, BrickCoord{0, 5, 0},
                             BrickCoord{0, -13, 0}, BrickCoord{0, 0, -3}, BrickCoord{1, 0, 0}, BrickCoord{0, 1, 0}})
            put_uniform(volume, b, kStone);
        put_uniform(volume, {-1, 0, 0}, quarn_voxel::kAir);
        const auto got = bricks_within_view(volume, {0.1, 0.1, 0.1}, 16.0f);
        // Sorted by z, then y, then x, whatever the insertion order. The air brick at (-1, 0, 0)
        // is listed too; the four bricks one step outside the box are not.
        const std::vector<BrickCoord> want{{-2, -12, -2}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 4, 2}};
        EXPECT_EQ(got, want) << int(code);
    }
}

} // namespace
} // namespace quarn_client::window
