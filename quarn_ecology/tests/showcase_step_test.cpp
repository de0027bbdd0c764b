/*
 * Drives EcologyState::step on the showcase scene and checks what one call changes in the state,
 * what it reports and what it proposes. A call that covers at least one step works through patches
 * and trees first and then, while the work budget lasts, through the pending seeds. Trees do not
 * write terrain themselves: they return proposals, which showcase_step leaves unanswered and
 * Scene::run commits. A test therefore chooses between the two according to whether wood should
 * appear. Settings and damage must be in place before the step they are meant to affect.
 */
#include <quarn_ecology/core/ecology_state.hpp>

#include <functional>

#include <gtest/gtest.h>

#include <quarn_ecology/core/ecology_probes.hpp>

#include "showcase_fixtures.hpp"

namespace {

using namespace quarn_ecology::core;
using quarn_voxel::GlobalCell;
namespace sc = quarn_ecology::test::showcase;

/// A free site 18 columns from the scene's tree: surface cell y 7 on grass.
constexpr GlobalCell kStepSeedSite{32, 7, 50};

// Steps without committing the proposals. A failed step is reported as a test failure and an empty
// report is returned, so the caller can go on without reading a missing value.
EcologyStepReport showcase_step(sc::Scene& s, std::uint64_t ms) {
    auto r = s.state.step(s.terrain, s.species, s.inputs, s.config, ms);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(EcologyStepReport{});
}

/// A scene whose tree has grown all its cells and turned Mature (10 s of committed growth).
sc::Scene showcase_mature_scene() {
    sc::Scene s;
    // 42 cells at 200 ms each need 8400 ms of budget, so growth is complete in the ninth step of
    // 1000 ms.
    s.run(10'000);
    QUARN_EXPECT(s.state.trees.at(1).stage == GrowthStage::Mature, "the scene's tree is mature after 10 s");
    return s;
}

void showcase_add_seed(sc::Scene& s, const GlobalCell& cell, std::uint64_t expires_at_ms) {
    // The id comes from the state's own counter, so later ids shift by one for each seed added
    // here. Tests that expect a fixed id rely on this.
    const std::uint64_t id = s.state.take_id();
    s.state.seeds.emplace(id, PendingSeed{id, cell, expires_at_ms, 1});
}

TEST(ShowcaseStep, TimeBelowOneStepOnlyWaits) {
    sc::Scene s;
    EcologyState expected = s.state;
    // Short time is saved up, and nothing else in the state may move.
    expected.pending_ms = 999;
    EXPECT_EQ(showcase_step(s, 999), EcologyStepReport{});
    EXPECT_EQ(s.state, expected);
    // 999 + 1 completes one step of 1000 ms. The patch and the tree are visited, and the tree
    // makes the one proposal.
    const auto r = showcase_step(s, 1);
    EXPECT_EQ(s.state.pending_ms, 0u);
    EXPECT_EQ(s.state.clock_ms, 1000u);
    EXPECT_EQ(r.visited, 2u);
    EXPECT_EQ(r.proposed, 1u);
}

TEST(ShowcaseStep, HoldsChangeNothing) {
    sc::Scene s;
    // A hold freezes the remainder as well: the 300 ms stay 300, and the 5000 ms passed in are not
    // saved for later.
    s.state.pending_ms = 300;
    s.inputs.holds.insert(42);
    const EcologyState before = s.state;
    EXPECT_EQ(showcase_step(s, 5000), EcologyStepReport{});
    EXPECT_EQ(s.state, before);
}

TEST(ShowcaseStep, SeveralStepsMakeOnePass) {
    sc::Scene s;
    s.state.patches.at(2).stock = 50;
    // 3001 ms make three steps and leave 1 ms pending. They are handled in a single pass over 3000
    // ms, so there are two visits and one proposal, not three of each.
    const auto r = showcase_step(s, 3 * 1000 + 1);
    EXPECT_EQ(s.state.pending_ms, 1u);
    EXPECT_EQ(s.state.clock_ms, 3000u);
    // 50 + 3 * 5 = 65: the grass regrows 5 for each step of 1000 ms.
    EXPECT_EQ(s.state.patches.at(2).stock, 65);
    EXPECT_EQ(s.state.patches.at(2).updated_at_ms, 3000u);
    const Tree& t = s.state.trees.at(1);
    EXPECT_EQ(t.age_ms, 3000u);
    EXPECT_EQ(t.budget_ms, 3000u);
    EXPECT_EQ(t.stage, GrowthStage::Juvenile);
    ASSERT_EQ(r.proposals.size(), 1u);
    // A budget of 3000 ms at 200 ms per cell pays for 15 cells.
    EXPECT_EQ(r.proposals[0].writes.size(), 15u);
    EXPECT_EQ(s.state.visits, 2u);
    EXPECT_EQ(s.state.cursor, 2u);
    // Regrowth stops at the capacity.
    showcase_step(s, 10'000);
    EXPECT_EQ(s.state.patches.at(2).stock, 100);
}

TEST(ShowcaseStep, ChecksFailAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(sc::Scene&)> setup;
        EcologyError expected;
    };
    const Case cases[] = {
        {"min_radius above max_radius", [](sc::Scene& s) { s.species.at(1).min_radius = 25; },
         EcologyError::bad_species_definition()},
        {"grow interval 0", [](sc::Scene& s) { s.species.at(1).grow_interval_ms = 0; },
         EcologyError::bad_species_definition()},
        {"species version 2", [](sc::Scene& s) { s.species.at(1).version = 2; }, EcologyError::species_version(2)},
        {"the lowest species id first",
         [](sc::Scene& s) {
             // The copy under id 0 inherits the bad radius and gets a wrong version too.
             // SpeciesVersion(3) as the result shows that species 0 comes before species 1, and
             // that the version is compared before the definition.
             s.species.at(1).min_radius = 25;
             s.species[0] = s.species.at(1);
             s.species.at(0).version = 3;
         },
         EcologyError::species_version(3)},
        {"step_ms 0", [](sc::Scene& s) { s.config.step_ms = 0; }, EcologyError::bad_interval()},
        {"the state's check first",
         [](sc::Scene& s) {
             // Both the state and the settings are wrong here; the error of the state has to win.
             s.config.step_ms = 0;
             s.state.schema = 9;
         },
         EcologyError::version(9)},
        {"81,921 queued", [](sc::Scene& s) { s.state.queue.assign(81'921, 1); }, EcologyError::capacity()},
    };
    for (const auto& c : cases) {
        sc::Scene s;
        c.setup(s);
        const EcologyState before = s.state;
        // 5000 ms would be enough for real work, so an unchanged state shows that the checks run
        // before time is added or anything is visited.
        const auto r = s.state.step(s.terrain, s.species, s.inputs, s.config, 5000);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
        EXPECT_EQ(s.state, before) << c.name;
    }
}

TEST(ShowcaseStep, AFreshTreeProposesItsRootFirstAndAgainWhenUnanswered) {
    sc::Scene s;
    const auto first = showcase_step(s, 1000);
    ASSERT_EQ(first.proposals.size(), 1u);
    const GrowthProposal& p = first.proposals[0];
    EXPECT_EQ(p.tree, 1u);
    EXPECT_EQ(p.revision, 0u);
    EXPECT_EQ(p.schema, 10);
    EXPECT_EQ(p.cost_ms, 1000u);
    // 1000 ms pay for five cells. The value counts skeleton cells from the root, so it tells how
    // far the tree reaches once the proposal is committed.
    EXPECT_EQ(p.grown, 5u);
    ASSERT_EQ(p.writes.size(), 5u);
    for (std::int64_t i = 0; i < 5; ++i)
        EXPECT_EQ(p.writes[static_cast<std::size_t>(i)], (quarn_voxel::CellWrite{{32, 7 + i, 32}, sc::kWood}));
    // The soil, the clearance columns (to y 70) and the written cells: bricks x, z 0..1, y 0..2,
    // all loaded at revision 1, ascending.
    ASSERT_EQ(p.bricks.size(), 12u);
    // Ascending order without equal neighbours also proves that no brick is recorded twice.
    for (std::size_t i = 0; i < p.bricks.size(); ++i) {
        EXPECT_TRUE(p.bricks[i].present);
        EXPECT_EQ(p.bricks[i].revision, quarn_voxel::Revision{1});
        if (i > 0) {
            EXPECT_LT(p.bricks[i - 1].brick, p.bricks[i].brick);
        }
    }
    EXPECT_TRUE(p.still_valid(s.terrain, s.inputs));

    // The first proposal was never answered, so no cell counts as grown and no budget was spent.
    // The tree starts at its root again, now with 2000 ms for 10 cells.
    const auto second = showcase_step(s, 1000);
    ASSERT_EQ(second.proposals.size(), 1u);
    const GrowthProposal& q = second.proposals[0];
    EXPECT_EQ(q.writes.size(), 10u);
    EXPECT_TRUE(std::equal(p.writes.begin(), p.writes.end(), q.writes.begin()));
    // The same cells are proposed again, yet each proposal has its own seed.
    EXPECT_NE(q.seed, p.seed);

    EXPECT_EQ(s.commit(q), 10u);
    EXPECT_EQ(s.state.trees.at(1).grown, 10u);
    // The commit charges 10 * 200 = 2000 ms, exactly the budget saved over both steps.
    EXPECT_EQ(s.state.trees.at(1).budget_ms, 0u);
}

TEST(ShowcaseStep, TheBudgetBoundsEachProposal) {
    struct Case {
        const char* name;
        std::uint64_t elapsed_ms;
        std::size_t writes;
    };
    const Case cases[] = {
        {"199 ms of budget", 199, 0},
        {"1000 ms of budget", 1000, 5},
        {"100000 ms of budget", 100'000, 42},
    };
    for (const auto& c : cases) {
        sc::Scene s;
        // The step length is set to the elapsed time so that a single step runs in each case. With
        // the usual 1000 ms, the 199 ms case would only wait and never reach the growth code.
        s.config.step_ms = c.elapsed_ms;
        const auto r = showcase_step(s, c.elapsed_ms);
        // 199 / 200 rounds down to 0 cells, and then no proposal is made at all, not an empty one.
        // 100,000 ms would pay for 500 cells, but the skeleton ends at 42.
        ASSERT_EQ(r.proposals.size(), c.writes == 0 ? 0u : 1u) << c.name;
        if (c.writes > 0) {
            EXPECT_EQ(r.proposals[0].writes.size(), c.writes) << c.name;
            EXPECT_EQ(r.proposals[0].grown, c.writes) << c.name;
        }
    }
}

TEST(ShowcaseStep, AProposalHoldsAtMost256Writes) {
    sc::Scene s;
    // A skeleton of 300 cells snaking through the air at y 9, each growing from the one before.
    auto& cells = s.state.trees.at(1).cells;
    // The real root stays as cell 0, since it must still fit the terrain for the tree to live.
    cells.resize(1);
    // Rows of 54 cells run from x 5 to 58, beginning at z 10. Cells at a row change do not touch:
    // growth follows the parent index, not the distance. The ground under the rows reaches y 6 at
    // most, so y 9 is air.
    for (std::int64_t k = 0; cells.size() < 300; ++k)
        cells.push_back({static_cast<std::uint32_t>(cells.size() - 1), {5 + k % 54, 9, 10 + k / 54}, false});
    // 100,000 ms pay for 500 cells, more than the 300 present, so neither the budget nor the
    // skeleton is what stops the proposal.
    s.config.step_ms = 100'000;
    const auto r = showcase_step(s, 100'000);
    ASSERT_EQ(r.proposals.size(), 1u);
    EXPECT_EQ(r.proposals[0].writes.size(), 256u);
    EXPECT_EQ(r.proposals[0].grown, 256u);
    // The charge covers the proposed writes, 256 * 200 = 51,200 ms. The other 44 cells are left
    // for a later proposal.
    EXPECT_EQ(r.proposals[0].cost_ms, 256u * 200u);
}

TEST(ShowcaseStep, ACellWhoseParentIsAirIsCutWithItsBranch) {
    sc::Scene s;
    s.run(1000);
    ASSERT_EQ(s.state.trees.at(1).grown, 5u);
    // The top grown cell goes back to air: the next candidate has nothing to grow from.
    sc::write_cell(s.terrain, {32, 11, 32}, quarn_voxel::kAir);
    // Cell 5 would grow from cell 4, which is now air. It is cut together with everything that
    // hangs from it, which here is the whole rest of the skeleton.
    const auto r = showcase_step(s, 1000);
    EXPECT_EQ(r.proposed, 0u);
    const Tree& t = s.state.trees.at(1);
    EXPECT_TRUE(t.alive);
    // Cell 4 itself is not marked, although its wood is gone: the cut starts at the cell that
    // could not grow.
    for (std::size_t i = 0; i < t.cells.size(); ++i)
        EXPECT_EQ(t.cells[i].cut, i >= 5) << i;
}

TEST(ShowcaseStep, ALostRootKillsTheTreeForGood) {
    struct Case {
        const char* name;
        std::uint64_t grow_first_ms;
        std::function<void(sc::Scene&)> damage;
    };
    // What the root cell must hold depends on growth: before it, a free cell; after it, wood. That
    // is why stone kills the tree in both situations and air only once it has grown.
    const Case cases[] = {
        {"a solid root cell before growth", 0,
         [](sc::Scene& s) { sc::write_cell(s.terrain, sc::kFocus, sc::kStone); }},
        {"a blocked root cell before growth", 0, [](sc::Scene& s) { s.inputs.blocked.insert(sc::kFocus); }},
        {"root wood carved away after growth", 12'000,
         [](sc::Scene& s) { sc::write_cell(s.terrain, sc::kFocus, quarn_voxel::kAir); }},
        {"root wood replaced by stone after growth", 12'000,
         [](sc::Scene& s) { sc::write_cell(s.terrain, sc::kFocus, sc::kStone); }},
    };
    for (const auto& c : cases) {
        sc::Scene s;
        // With 0 ms this does nothing, so the damage meets a tree that has not grown yet.
        s.run(c.grow_first_ms);
        c.damage(s);
        const std::uint32_t grown = s.state.trees.at(1).grown;
        const std::size_t seeds = s.state.seeds.size();
        for (int i = 0; i < 5; ++i) {
            const auto r = showcase_step(s, 1000);
            // Other trees may have sprouted during the 12 s and may go on proposing; only tree 1
            // must stay silent.
            for (const auto& p : r.proposals)
                EXPECT_NE(p.tree, 1u) << c.name;
        }
        const Tree& t = s.state.trees.at(1);
        EXPECT_FALSE(t.alive) << c.name;
        EXPECT_EQ(t.vitality, 0) << c.name;
        EXPECT_EQ(t.grown, grown) << c.name;
        // A dead tree drops no more seeds, so the number can shrink through expiry or germination
        // but must not rise.
        EXPECT_LE(s.state.seeds.size(), seeds) << c.name;
    }
}

TEST(ShowcaseStep, AMatureTreeSeedsEvery1600Ms) {
    struct Case {
        const char* name;
        std::uint64_t since_ms;
        bool fill_seeds;
        bool drops;
    };
    const Case cases[] = {
        {"1599 ms since the last drop", 1599, false, false},
        {"1600 ms since the last drop", 1600, false, true},
        {"max_seeds pending", 5000, true, false},
    };
    for (const auto& c : cases) {
        sc::Scene s = showcase_mature_scene();
        // The time the coming step will reach. The last drop is placed relative to it, which makes
        // 1600 ms the first interval that counts as due.
        const std::uint64_t now = s.state.clock_ms + 1000;
        s.state.trees.at(1).seeded_at_ms = now - c.since_ms;
        if (c.fill_seeds) {
            // The limit is one above the present number, and the seed added next fills it. That
            // seed expires long after this step, and 5000 ms since the last drop is well past due,
            // so only the limit can prevent a drop.
            s.config.max_seeds = s.state.seeds.size() + 1;
            showcase_add_seed(s, {1, 5, 1}, now + 100'000);
        }
        showcase_step(s, 1000);
        // A drop moves the stamp to the current time. Without one it must stay, so the waiting
        // time keeps counting.
        EXPECT_EQ(s.state.trees.at(1).seeded_at_ms, c.drops ? now : now - c.since_ms) << c.name;
    }
}

TEST(ShowcaseStep, ADropLiesOnTheSurfaceInItsRingAndNeverOnAnotherSeed) {
    sc::Scene s = showcase_mature_scene();
    s.state.seeds.clear();
    const std::uint64_t now = s.state.clock_ms + 1000;
    s.state.trees.at(1).seeded_at_ms = 0;
    // The growth pass only: a recorded seed is not looked at (nor germinated) in the same call.
    ASSERT_TRUE(s.state.queue.empty());
    // The budget equals the number of patches and trees, so nothing is left over for seeds. The
    // empty queue asserted above matters here, because queued ids would use up part of it.
    s.config.work_budget = s.state.patches.size() + s.state.trees.size();
    // Copied before the step, so both scenes make the same drop.
    sc::Scene twin = s;
    const std::uint64_t first_id = s.state.next_id;
    const auto r = showcase_step(s, 1000);
    ASSERT_EQ(r.seeded, 1u);
    ASSERT_EQ(s.state.seeds.size(), 1u);
    const PendingSeed seed = s.state.seeds.begin()->second;
    EXPECT_EQ(seed.id, first_id);
    EXPECT_EQ(seed.expires_at_ms, now + 30'000);
    EXPECT_EQ(seed.species, 1);
    // The seed lies in the air cell directly above the top solid cell of its column.
    EXPECT_EQ(seed.cell.y, sc::ground_height(seed.cell.x, seed.cell.z) + 1);
    const std::int64_t dx = seed.cell.x - sc::kFocus.x;
    const std::int64_t dz = seed.cell.z - sc::kFocus.z;
    EXPECT_GE(dx * dx + dz * dz, 16 * 16);
    EXPECT_LE(std::max(std::abs(dx), std::abs(dz)), 24);

    // A seed already lying there: the drop is not recorded, but its id is used up.
    const std::uint64_t taken = twin.state.take_id();
    twin.state.seeds.emplace(taken, PendingSeed{taken, seed.cell, now + 99'999, 1});
    const auto q = showcase_step(twin, 1000);
    EXPECT_EQ(q.seeded, 0u);
    EXPECT_EQ(twin.state.seeds.size(), 1u);
    EXPECT_EQ(twin.state.next_id, taken + 2);
}

TEST(ShowcaseStep, SeedsExpireAtNowAndGerminateOnAFreeSite) {
    struct Case {
        const char* name;
        std::uint64_t expires_after_ms;
        bool germinates;
    };
    // The step ends at 1000 ms. A seed whose expiry equals that time is already lost; one
    // millisecond more and it is tried as a site.
    const Case cases[] = {
        {"expiring at now", 1000, false},
        {"expiring 1 ms later", 1001, true},
    };
    for (const auto& c : cases) {
        sc::Scene s;
        showcase_add_seed(s, kStepSeedSite, c.expires_after_ms);
        const auto r = showcase_step(s, 1000);
        EXPECT_TRUE(s.state.seeds.empty()) << c.name;
        EXPECT_EQ(r.expired, c.germinates ? 0u : 1u) << c.name;
        EXPECT_EQ(r.germinated, c.germinates ? 1u : 0u) << c.name;
        EXPECT_EQ(s.state.trees.size(), c.germinates ? 2u : 1u) << c.name;
        if (c.germinates) {
            // The map is ordered by id, so the last entry is the newest tree. Its id is 4 because
            // the scene used 1 and 2 and the seed took 3.
            const Tree& t = s.state.trees.rbegin()->second;
            EXPECT_EQ(t.root, kStepSeedSite);
            EXPECT_EQ(t.cells, initial_skeleton(kStepSeedSite));
            EXPECT_EQ(t.id, 4u);
        }
    }
}

TEST(ShowcaseStep, ASpentBudgetLeavesTheRestQueuedAndTheSeedsUnvisited) {
    sc::Scene s;
    s.config.work_budget = 1;
    // Expiry falls exactly on the end of this step, so the seed would vanish if it were looked at.
    // That it survives shows that the budget ran out first.
    showcase_add_seed(s, kStepSeedSite, 1000);
    auto r = showcase_step(s, 1000);
    // The patch (id 2) comes before the tree (id 1) in the work list.
    EXPECT_EQ(r.visited, 1u);
    EXPECT_EQ(s.state.patches.at(2).updated_at_ms, 1000u);
    EXPECT_EQ(s.state.queue, (std::deque<std::uint64_t>{1}));
    EXPECT_EQ(r.queued, 1u);
    EXPECT_EQ(r.expired, 0u);
    EXPECT_EQ(s.state.seeds.size(), 1u);
    // The cursor moves on by the number of list entries handled, here one.
    EXPECT_EQ(s.state.cursor, 1u);
    // The queued tree leads the next list and its repeat is dropped: 1, 2; the cursor of 1 starts at
    // the patch again.
    r = showcase_step(s, 1000);
    EXPECT_EQ(r.visited, 1u);
    EXPECT_EQ(s.state.patches.at(2).updated_at_ms, 2000u);
    EXPECT_EQ(s.state.queue, (std::deque<std::uint64_t>{1}));
}

TEST(ShowcaseStep, TheWorkListIsRotatedByTheCursorWithoutRepeats) {
    sc::Scene s;
    s.state.trees.clear();
    s.state.patches.clear();
    for (std::uint64_t id = 1; id <= 3; ++id)
        s.state.patches.emplace(id, GrassPatch{id, sc::kPatchCell, 0, 1, 10, 100});
    // Id 3 is queued twice and is also a live patch, and 99 belongs to nothing. The list keeps the
    // first mention of an id and appends the patches not yet named.
    s.state.queue = {3, 3, 99};
    s.state.cursor = 1;
    s.config.work_budget = 2;
    // The list is 3, 99, 1, 2; from position 1: 99 (naming nothing) and patch 1 are visited.
    const auto r = showcase_step(s, 1000);
    // Id 99 uses up one unit of the budget but is not counted as visited, so two entries handled
    // give one visit.
    EXPECT_EQ(r.visited, 1u);
    EXPECT_EQ(s.state.patches.at(1).updated_at_ms, 1000u);
    EXPECT_EQ(s.state.patches.at(2).updated_at_ms, 0u);
    EXPECT_EQ(s.state.patches.at(3).updated_at_ms, 0u);
    // Entries not handled are queued in rotated order: position 3 first, then the wrap to position
    // 0. The cursor goes from 1 to 3.
    EXPECT_EQ(s.state.queue, (std::deque<std::uint64_t>{2, 3}));
    EXPECT_EQ(s.state.cursor, 3u);

    // Ids far apart are told apart as well: the list is 2^60, 3, 1, 2.
    s.state.queue = {std::uint64_t{1} << 60, 3, std::uint64_t{1} << 60};
    s.state.cursor = 0;
    s.config.work_budget = 1;
    const auto q = showcase_step(s, 1000);
    EXPECT_EQ(q.visited, 0u);
    EXPECT_EQ(s.state.queue, (std::deque<std::uint64_t>{3, 1, 2}));
}

TEST(ShowcaseStep, TheTreeLimitKeepsAQualifyingSeedPending) {
    struct Case {
        const char* name;
        std::uint64_t max_trees;
        std::uint64_t germinated;
        std::uint64_t visited;
    };
    // Patch and tree make two visits. With a maximum of 1 the first seed is the third visit and
    // ends the pass; with 2 it germinates, and the second seed is the fourth visit and finds no
    // room.
    const Case cases[] = {
        {"max_trees reached", 1, 0, 3},
        {"room for one", 2, 1, 4},
    };
    for (const auto& c : cases) {
        sc::Scene s;
        s.config.max_trees = c.max_trees;
        showcase_add_seed(s, kStepSeedSite, 100'000);
        showcase_add_seed(s, {10, 5, 10}, 100'000);
        const auto r = showcase_step(s, 1000);
        EXPECT_EQ(r.germinated, c.germinated) << c.name;
        EXPECT_EQ(s.state.trees.size(), 1 + c.germinated) << c.name;
        EXPECT_EQ(s.state.seeds.size(), 2 - c.germinated) << c.name;
        // The pass stops at the seed that found no room: the other one is not looked at.
        EXPECT_EQ(r.visited, c.visited) << c.name;
    }
}

TEST(ShowcaseStep, ASeedWaitsWhenItsSkeletonWouldOverfillTheTotal) {
    const std::size_t skeleton = initial_skeleton(kStepSeedSite).size();
    // One cell too few and an exact fit, on either side of the limit.
    for (const std::size_t room : {skeleton - 1, skeleton}) {
        sc::Scene s;
        s.config.max_trees = 100;
        // Trees of an unknown species are passed over by the growth pass but fill the total.
        std::size_t left = kMaxEcologyCells - 42 - room;
        for (std::uint64_t id = 100; left > 0; ++id) {
            Tree t;
            t.id = id;
            t.root = {1'000'000 + static_cast<std::int64_t>(id) * 100, 0, 0};
            t.species = 9;
            t.cells.resize(std::min(left, kMaxTreeCells));
            // The subtraction has to come before the move below, which empties the vector.
            left -= t.cells.size();
            s.state.trees.emplace(id, std::move(t));
        }
        showcase_add_seed(s, kStepSeedSite, 100'000);
        const auto r = showcase_step(s, 1000);
        const bool fits = room == skeleton;
        EXPECT_EQ(r.germinated, fits ? 1u : 0u) << room;
        EXPECT_EQ(s.state.seeds.size(), fits ? 0u : 1u) << room;
        // With an exact fit the total stands at the limit, which is still allowed. One cell more
        // would make check() fail, and with it each later step, which is why the seed has to wait.
        EXPECT_TRUE(s.state.check().has_value()) << room;
        EXPECT_TRUE(s.state.step(s.terrain, s.species, s.inputs, s.config, 1000).has_value()) << room;
    }
}

TEST(ShowcaseStep, UnloadedTerrainDefersInsteadOfFailing) {
    sc::Scene s;
    // The bricks above the ground: the clearance columns of the tree cannot be measured.
    for (std::int64_t bx = 0; bx < 2; ++bx)
        for (std::int64_t bz = 0; bz < 2; ++bz)
            s.terrain.remove_brick({bx, 1, bz});
    const auto r = showcase_step(s, 1000);
    EXPECT_EQ(r.stalled, 1u);
    // Only the patch counts as visited. The stalled tree goes back to the queue, and its age does
    // not advance for the time it could not be examined.
    EXPECT_EQ(r.visited, 1u);
    EXPECT_EQ(r.proposed, 0u);
    EXPECT_EQ(s.state.queue, (std::deque<std::uint64_t>{1}));
    EXPECT_EQ(s.state.trees.at(1).age_ms, 0u);
    // A missing soil value defers the same way.
    sc::Scene t;
    t.inputs.soil_values.erase({32, 6, 32});
    const auto q = showcase_step(t, 1000);
    EXPECT_EQ(q.stalled, 1u);
    EXPECT_EQ(t.state.queue, (std::deque<std::uint64_t>{1}));
    // A seed whose surface search meets an unloaded brick waits.
    sc::Scene u;
    showcase_add_seed(u, {10, 5, 10}, 100'000);
    // Only one of the eight columns around the tree, (31, 31), lies in this brick. The others can
    // still be measured, so the tree goes on and the one stall is the seed's.
    u.terrain.remove_brick({0, 0, 0});
    const auto w = showcase_step(u, 1000);
    EXPECT_EQ(w.stalled, 1u);
    EXPECT_EQ(w.germinated, 0u);
    EXPECT_EQ(u.state.seeds.size(), 1u);
}

TEST(ShowcaseStep, TheSceneGrowsSeedsAndSpreadsInThirtySeconds) {
    sc::Scene s;
    // Run commits every proposal, so this covers the full cycle of growing, dropping seeds and
    // germinating.
    s.run(30'000);
    const Tree& first = s.state.trees.at(1);
    EXPECT_EQ(first.grown, 42u);
    EXPECT_EQ(first.stage, GrowthStage::Mature);
    for (const auto& c : first.cells) {
        // The skeleton and the terrain must agree: each cell counted as grown is really wood in
        // the volume.
        const auto sample = s.terrain.sample(c.cell);
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(*sample, quarn_voxel::CellSample::solid(sc::kWood));
    }
    EXPECT_GT(s.state.trees.size(), 1u);
    EXPECT_LE(s.state.trees.size(), 12u);
    for (const auto& [id, t] : s.state.trees) {
        EXPECT_TRUE(s.config.bounds->contains(t.root)) << id;
        for (const auto& [other_id, other] : s.state.trees) {
            const std::int64_t dx = t.root.x - other.root.x;
            const std::int64_t dz = t.root.z - other.root.z;
            if (other_id != id) {
                // The distance of 16 columns holds between any two trees, not just between a
                // seedling and the tree it came from.
                EXPECT_GE(dx * dx + dz * dz, 256) << id << " " << other_id;
            }
        }
    }
    // Every run of the scene is the same.
    sc::Scene again;
    again.run(30'000);
    // Compares the complete states, so any source of chance outside the state, such as a clock or
    // an unstable iteration order, would show here.
    EXPECT_EQ(again.state, s.state);
}

} // namespace
