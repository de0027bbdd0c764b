/*
 * Plants organisms in a flat world, lets simulated time pass and checks their counters, their lost
 * cells and the terrain. StepWorld closes the loop between the two sides: step() returns growth
 * requests, the harness writes them into the terrain, then reports back through
 * organism_cell_check(). Tests that need a single pass call step() directly with 1000 ms and leave
 * its requests unwritten. Organisms live in a vector that grows with seeding and shrinks with
 * deaths, so skeletons are copied and organisms looked up again after a run.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <gtest/gtest.h>

#include "ecology_fixtures.hpp"

namespace {

using quarn_ecology::living::GrowthRequest;
using quarn_ecology::living::Organism;
using quarn_ecology::living::SeasonOfYear;
using quarn_ecology::living::VegetationState;
using quarn_voxel::GlobalCell;
namespace fx = quarn_ecology::test;

// A flat world of 128 columns where every growth request is written and confirmed at once.
struct StepWorld : fx::FlatWorld {
    // Carries on across calls, so the 16, 17, 17 ms pattern does not restart when a test splits
    // its run.
    std::uint64_t tick = 0;
    std::vector<GrowthRequest> requested;

    void run_ticks(std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            ++tick;
            // Three ticks last 16 + 17 + 17 = 50 ms, so 60 ticks are exactly 1000 ms with
            // whole-millisecond steps.
            const auto requests = state.step(columns, terrain, tick % 3 == 1 ? 16 : 17);
            for (const auto& r : requests) {
                // The cell must be written before the check below, which is handed the terrain to
                // look at.
                fx::write_cell(terrain, r.cell, r.material);
                state.organism_cell_check(r, terrain);
                requested.push_back(r);
            }
        }
    }
    void run_seconds(std::uint64_t s) { run_ticks(60 * s); }
    // The pointer leads into the organisms vector, so fetch it again after more ticks. Null means
    // that the organism has been removed.
    const Organism* find(std::uint64_t id) const {
        for (const auto& o : state.organisms)
            if (o.id == id)
                return &o;
        return nullptr;
    }
};

TEST(LivingStep, SixtyTicksMakeOneSecondAndOnePass) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 2, {60, 10, 60}));
    w.run_ticks(59);
    // Ticks 1, 4, ... 58 are the 20 short ones: 20 x 16 + 39 x 17 = 983. Until a full second is
    // pending, neither clock nor ages move.
    EXPECT_EQ(w.state.pending_ms, 983u);
    EXPECT_EQ(w.state.clock_ms, 0u);
    EXPECT_EQ(w.state.organisms[0].age_ms, 0u);
    w.run_ticks(1);
    EXPECT_EQ(w.state.pending_ms, 0u);
    EXPECT_EQ(w.state.clock_ms, 1000u);
    EXPECT_EQ(w.state.organisms[0].updated_at_ms, 1000u);
    EXPECT_EQ(w.state.organisms[0].age_ms, 1000u);
    // A new plant starts at 100, as the winter test shows, so this growing second added 20.
    EXPECT_EQ(w.state.organisms[0].vitality, 120);
}

TEST(LivingStep, GrowingTimeSkipsWinter) {
    struct Case {
        SeasonOfYear offset;
        std::uint64_t t, growing;
    };
    // With seasons of 1000 ms, 5500 from Spring is a whole year (3000 growing) plus Spring and
    // half of Summer: 4500. From Autumn, 2500 is Autumn, a Winter that counts nothing and half of
    // Spring: 1500.
    const Case cases[] = {
        {SeasonOfYear::Spring, 5500, 4500}, {SeasonOfYear::Autumn, 2500, 1500}, {SeasonOfYear::Winter, 999, 0},
        {SeasonOfYear::Winter, 1500, 500},  {SeasonOfYear::Summer, 0, 0},       {SeasonOfYear::Summer, 2700, 2000},
    };
    auto s = fx::vegetation_state();
    s.season_length_ms = 1000;
    for (const auto& c : cases) {
        s.season_offset = c.offset;
        EXPECT_EQ(s.growing_time_ms(c.t), c.growing) << int(c.offset) << " " << c.t;
    }
    // A full year holds one Winter wherever it starts, so 4000 ms give 3000 and eleven years give
    // 33,000.
    for (std::uint8_t offset = 0; offset < 4; ++offset) {
        s.season_offset = static_cast<SeasonOfYear>(offset);
        EXPECT_EQ(s.growing_time_ms(4000), 3000u);
        EXPECT_EQ(s.growing_time_ms(40'000 + 4000), 33'000u);
        EXPECT_EQ(s.growing_time_ms(UINT64_MAX) > s.growing_time_ms(UINT64_MAX / 2), true);
    }
    // Four seasons of this length do not fit in 64 bits, so a year length computed as a plain
    // product would wrap.
    s.season_length_ms = UINT64_MAX / 2;
    s.season_offset = SeasonOfYear::Summer;
    // t = 2L + 1: Summer and Autumn whole, then one millisecond of Winter.
    EXPECT_EQ(s.growing_time_ms(UINT64_MAX), UINT64_MAX - 1);
}

TEST(LivingStep, WinterMovesOnlyTheAge) {
    StepWorld w;
    // A season of 10 s keeps the whole one-second step inside Winter.
    w.state.season_length_ms = 10'000;
    w.state.season_offset = SeasonOfYear::Winter;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 2, {60, 10, 60}));
    w.state.disturbed = {{5, 5, 100'000}};
    EXPECT_TRUE(w.state.step(w.columns, w.terrain, 1000).empty());
    const auto& o = w.state.organisms[0];
    EXPECT_EQ(o.age_ms, 1000u);
    EXPECT_EQ(o.growth_ms, 0u);
    EXPECT_EQ(o.seed_ms, 0u);
    EXPECT_EQ(o.vitality, 100);
    EXPECT_EQ(w.state.disturbed[0].age_ms, 100'000u);
}

TEST(LivingStep, DisturbedCoverRecoversWithGrowingTime) {
    StepWorld w;
    // Recovery ends at 180,000 ms: 179,000 + 1000 reaches it and the entry goes, while 178,999 +
    // 1000 stops one short and stays.
    w.state.disturbed = {{5, 5, 179'000}, {5, 6, 100'000}, {6, 0, 178'999}};
    (void)w.state.step(w.columns, w.terrain, 1000);
    EXPECT_EQ(w.state.disturbed,
              (std::vector<quarn_ecology::cover::DisturbedCover>{{5, 6, 101'000}, {6, 0, 179'999}}));
}

TEST(LivingStep, BatchSizesAndTheCursor) {
    struct Case {
        std::size_t n, b;
    };
    // The values fit n / 40 held between 128 and 512 and capped at n: 10,000 / 40 = 250, while
    // 40,000 / 40 = 1000 becomes 512.
    const Case cases[] = {{0, 0}, {100, 100}, {128, 128}, {5119, 128}, {10'000, 250}, {40'000, 512}, {57'344, 512}};
    for (const auto& c : cases)
        EXPECT_EQ(VegetationState::batch_size(c.n), c.b) << c.n;
    StepWorld w;
    // No organism is planted, so the cursor points past the end and has to return to 0.
    w.state.cursor = 7;
    (void)w.state.step(w.columns, w.terrain, 1000);
    EXPECT_EQ(w.state.cursor, 0u);
}

TEST(LivingStep, ATreeGrowsItsSkeletonInOrderThenSeedsAtItsSpacing) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}));
    // A copy, because seeding adds to the organisms vector during the run.
    const auto cells = *w.state.organisms[0].cells;
    // One cell grows per second; the extra second is slack.
    w.run_seconds(cells.size() + 1);
    const Organism* tree = w.find(1);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->grown, cells.size());
    ASSERT_GE(w.requested.size(), cells.size());
    // The first requests must be this tree's cells in skeleton order, with no seedling's request
    // among them.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(w.requested[i].cell, cells[i]) << i;
        EXPECT_EQ(w.requested[i].index, i);
        EXPECT_EQ(w.terrain.sample(cells[i])->material, fx::kWood) << i;
    }
    EXPECT_EQ(tree->vitality, 1000);
    // Seeds every 5 s of growing time, scattered within 18 columns, planted only at 6 columns
    // from every other tree.
    w.run_seconds(120);
    std::vector<GlobalCell> roots;
    for (const auto& o : w.state.organisms)
        roots.push_back(o.root);
    EXPECT_GT(roots.size(), 3u);
    for (std::size_t a = 0; a < roots.size(); ++a)
        for (std::size_t b = a + 1; b < roots.size(); ++b) {
            // Squared distance keeps the test in integers; 36 is the tree spacing of 6 squared.
            const auto dx = roots[a].x - roots[b].x;
            const auto dz = roots[a].z - roots[b].z;
            EXPECT_GE(dx * dx + dz * dz, 36) << a << " " << b;
        }
    EXPECT_TRUE(w.state.check().has_value());
}

TEST(LivingStep, ATreeWhoseRootIsDugAwayDiesOnItsNextTurn) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}));
    w.run_seconds(3);
    ASSERT_EQ(w.find(1)->grown, 3);
    fx::write_cell(w.terrain, {60, 10, 60}, quarn_voxel::kAir);
    w.run_seconds(1);
    EXPECT_EQ(w.find(1), nullptr);
    // This spot is one column away in x and z, too close to the old root if that were still
    // registered.
    EXPECT_TRUE(w.state.plant(w.columns, w.terrain, 2, {61, 10, 61})) << "the index forgot the dead tree";
}

TEST(LivingStep, ACutBranchLosesItsSubtreeWhileTheRestGrows) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}));
    const auto& planted = w.state.organisms[0];
    const auto cells = *planted.cells;
    const auto parents = *planted.parents;
    const std::size_t trunk = w.state.species[0].height;  // at least the first branch cell lies past it
    // Index 8 + 2 = 10. The run below lasts 14 seconds, so the cell has grown before it is cut.
    const std::size_t cut = trunk + 2;
    w.run_seconds(cut + 4);
    ASSERT_GT(w.find(1)->grown, cut);
    fx::write_cell(w.terrain, cells[cut], quarn_voxel::kAir);
    w.run_seconds(cells.size() + 2);
    const Organism* tree = w.find(1);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->grown, cells.size());
    for (std::size_t j = 0; j < cells.size(); ++j) {
        bool under_cut = false;
        // Follows parent links down to cell 0. The cell should be lost exactly when the cut lies
        // on that path, the cut cell itself included.
        for (std::size_t a = j;; a = parents[a]) {
            if (a == cut)
                under_cut = true;
            if (a == 0)
                break;
        }
        EXPECT_EQ(tree->is_lost(j), under_cut) << j;
        if (!under_cut) {
            EXPECT_EQ(w.terrain.sample(cells[j])->material, fx::kWood) << j;
        }
    }
}

TEST(LivingStep, StoneInTheNextCellMarksItLostWithoutARequest) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}));
    w.run_seconds(2);
    const auto next = w.state.organisms[0].cell(2);
    fx::write_cell(w.terrain, next, fx::kStone);
    const std::size_t before = w.requested.size();
    w.run_seconds(1);
    EXPECT_EQ(w.requested.size(), before);
    // The count moves on past a blocked cell, so it tells how many cells were dealt with, not how
    // much wood stands.
    EXPECT_EQ(w.state.organisms[0].grown, 3);
    EXPECT_TRUE(w.state.organisms[0].is_lost(2));
    w.run_seconds(1);
    EXPECT_TRUE(w.state.organisms[0].is_lost(3)) << "the cell above hangs from the lost one";
}

TEST(LivingStep, AtMostFourRequestsPerStep) {
    StepWorld w;
    // Roots 10 columns apart clear the spacing of 6, so all five trees are due in the same second.
    // Ids run from 1 in planting order.
    for (std::int64_t i = 0; i < 5; ++i)
        ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {40 + 10 * i, 10, 60}));
    const auto requests = w.state.step(w.columns, w.terrain, 1000);
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i].organism, i + 1);
    EXPECT_EQ(w.state.organisms[4].grown, 0);
    EXPECT_EQ(w.state.organisms[4].growth_ms, 1000u) << "its time still counts";
}

TEST(LivingStep, SmallPlantsDieBuriedAndWaitWhenNotResident) {
    StepWorld w;
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 2, {40, 10, 40}));
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 2, {80, 10, 80}));
    fx::write_cell(w.terrain, {40, 10, 40}, fx::kStone);
    // The second plant's brick: 80 / 32 = 2 in x and z, 10 / 32 = 0 in y. The first plant stands
    // in brick 1 and is not affected.
    w.terrain.remove_brick({2, 0, 2});
    (void)w.state.step(w.columns, w.terrain, 1000);
    ASSERT_EQ(w.state.organisms.size(), 1u);
    EXPECT_EQ(w.state.organisms[0].id, 2u);
    // The update time stays behind too, so the missed second is not marked as processed.
    EXPECT_EQ(w.state.organisms[0].updated_at_ms, 0u);
    EXPECT_EQ(w.state.organisms[0].age_ms, 0u);
}

TEST(LivingStep, TwoRunsGiveIdenticalOrganisms) {
    const auto run = [] {
        StepWorld w;
        EXPECT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}));
        EXPECT_TRUE(w.state.plant(w.columns, w.terrain, 2, {45, 10, 70}));
        // Long enough for seeding, so the scatter of seeds is compared as well; the size check
        // below confirms that new organisms appeared.
        w.run_seconds(150);
        return w;
    };
    const auto a = run();
    const auto b = run();
    ASSERT_EQ(a.state.organisms.size(), b.state.organisms.size());
    EXPECT_GT(a.state.organisms.size(), 2u);
    for (std::size_t i = 0; i < a.state.organisms.size(); ++i) {
        const auto& x = a.state.organisms[i];
        const auto& y = b.state.organisms[i];
        EXPECT_EQ(std::tie(x.id, x.species, x.root, x.grown, x.alive, x.vitality, x.age_ms, x.growth_ms, x.seed_ms),
                  std::tie(y.id, y.species, y.root, y.grown, y.alive, y.vitality, y.age_ms, y.growth_ms, y.seed_ms));
        // Cells and losses are held through pointers, so their contents are compared, not the
        // addresses.
        EXPECT_EQ(*x.cells, *y.cells);
        EXPECT_EQ(*x.lost, *y.lost);
    }
    EXPECT_EQ(a.requested, b.requested);
}

} // namespace
