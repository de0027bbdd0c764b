/*
 * Checks which root cells VegetationState-style planting accepts and which branch cells
 * build_branch_skeleton grows from a root, a species and a hash. The planting tests change one
 * thing in a flat world, call plant, and compare its answer with the organism count and the
 * state's own check. The skeleton tests call the builder directly with a chosen hash, so cells and
 * parent indices can be worked out by hand. The last test joins the two by showing that a planted
 * tree carries exactly the skeleton built from its id and the seed.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <functional>

#include <gtest/gtest.h>

#include <quarn_core/splitmix.hpp>

#include "ecology_fixtures.hpp"

namespace {

using quarn_ecology::living::build_branch_skeleton;
using quarn_ecology::living::Species;
using quarn_voxel::GlobalCell;
namespace fx = quarn_ecology::test;

using PlantingWorld = fx::FlatWorld;

// Most rules are tested as a pair of neighbouring values, one accepted and one refused, so a limit
// that moves by a single cell fails a case. Species numbers start at 1: species 1 is
// state.species[0], the tree, and species 2 is state.species[1], the small plant.
TEST(Planting, BoundariesOfTheRules) {
    struct Case {
        const char* name;
        std::function<void(PlantingWorld&)> setup;
        std::uint16_t species;
        GlobalCell root;
        bool planted;
    };
    // Replaces the terrain with one whose ground is at the given height, so the root can sit on it
    // at the same y and only the upper height limit decides the case.
    const auto tall_world = [](std::int64_t ground) {
        return [ground](PlantingWorld& w) {
            w.state.species[0].height = 20;
            w.terrain = fx::flat_volume(4, 4, ground, fx::kSoil, 11);
        };
    };
    const auto none = [](PlantingWorld&) {};
    // Plants a small plant before the one being tested. A failed assertion in a setup function
    // leaves only that function, and the case still runs on.
    const auto small_at = [](GlobalCell c) {
        return [c](PlantingWorld& w) { ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 2, c)); };
    };
    // The arena is 128 columns wide, so roots from 33 to 94 are allowed on both horizontal axes.
    // Exclusion points are given at y 0 while the roots are at y 10, so only the horizontal
    // distance counts: 16 columns is enough and 15 is not. The point at the ends of the 64-bit
    // range must count as far away, although 60 - INT64_MIN does not fit in 64 signed bits. Small
    // plants keep 3 columns from each other, but next to a tree only its footprint is closed to
    // them.
    const Case cases[] = {
        {"x 33", none, 1, {33, 10, 60}, true},
        {"x 32", none, 1, {32, 10, 60}, false},
        {"x arena - 34", none, 1, {94, 10, 60}, true},
        {"x arena - 33", none, 1, {95, 10, 60}, false},
        {"z 33", none, 2, {60, 10, 33}, true},
        {"z 32", none, 2, {60, 10, 32}, false},
        {"z arena - 34", none, 2, {60, 10, 94}, true},
        {"z arena - 33", none, 2, {60, 10, 95}, false},
        {"unknown species", none, 9, {60, 10, 60}, false},
        {"floating", none, 2, {60, 11, 60}, false},
        {"buried", none, 2, {60, 9, 60}, false},
        {"height 20 at y 322", tall_world(322), 1, {60, 322, 60}, true},
        {"height 20 at y 323", tall_world(323), 1, {60, 323, 60}, false},
        {"exclusion at 16 columns", [](PlantingWorld& w) { w.state.exclusion = {{76, 0, 60}}; }, 2, {60, 10, 60}, true},
        {"exclusion at 15 columns", [](PlantingWorld& w) { w.state.exclusion = {{75, 0, 60}}; }, 2, {60, 10, 60}, false},
        {"exclusion far beyond", [](PlantingWorld& w) { w.state.exclusion = {{INT64_MIN, 0, INT64_MAX}}; }, 2,
         {60, 10, 60}, true},
        {"small plant at its spacing", small_at({60, 10, 60}), 2, {63, 10, 60}, true},
        {"small plant one column nearer", small_at({60, 10, 60}), 2, {62, 10, 60}, false},
        {"small plant near a tree", [](PlantingWorld& w) { ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60})); },
         2, {62, 10, 62}, true},
        {"small plant on a tree's footprint",
         [](PlantingWorld& w) { ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60})); }, 2, {61, 10, 61},
         false},
        {"tree on a small plant's spot", small_at({60, 10, 62}), 1, {60, 10, 60}, true},
        {"wrong soil", [](PlantingWorld& w) { w.state.species[1].soil = {7, 7, 7, 7}; }, 2, {60, 10, 60}, false},
        {"wrong class", [](PlantingWorld& w) { w.state.species[1].biome_mask = 1; }, 2, {60, 10, 60}, false},
        {"too dry", [](PlantingWorld& w) { w.state.species[1].value_min = 200; }, 2, {60, 10, 60}, false},
        {"no room", [](PlantingWorld& w) { fx::write_cell(w.terrain, {60, 13, 60}, fx::kStone); }, 2, {60, 10, 60},
         false},
        {"skeleton cell taken",
         [](PlantingWorld& w) {
             for (std::int64_t x = 61; x < 70; ++x)
                 fx::write_cell(w.terrain, {x, 14, 60}, fx::kStone);
         },
         1, {60, 10, 60}, false},
    };
    for (const auto& c : cases) {
        PlantingWorld w;
        c.setup(w);
        // Counted after the setup, because some setups plant something themselves.
        const std::size_t before = w.state.organisms.size();
        EXPECT_EQ(w.state.plant(w.columns, w.terrain, c.species, c.root), c.planted) << c.name;
        EXPECT_EQ(w.state.organisms.size(), before + (c.planted ? 1 : 0)) << c.name;
        // The state must stay consistent after a refusal as well as after a planting.
        EXPECT_TRUE(w.state.check().has_value()) << c.name;
    }
}

TEST(Planting, TreeCapRefusesTreesButNotSmallPlants) {
    PlantingWorld w;
    // One organism serves as the template for thousands. Its copies share the same cell, parent
    // and loss arrays through the pointers, which keeps the test small, and its root lies far from
    // the sites planted below.
    quarn_ecology::living::Organism far_tree;
    far_tree.species = 1;
    far_tree.root = {-10'000, 0, -10'000};
    far_tree.cells = std::make_shared<const std::vector<GlobalCell>>(1, far_tree.root);
    far_tree.parents = std::make_shared<const std::vector<std::uint16_t>>(1, 0);
    far_tree.lost = std::make_shared<std::vector<std::uint8_t>>(1, 0);
    // Filling the list directly skips the planting rules, which would refuse so many trees on one
    // root. This leaves room for exactly one more tree under the cap of 24,576.
    for (std::uint64_t i = 0; i < 24'575; ++i) {
        far_tree.id = 1000 + i;
        w.state.organisms.push_back(far_tree);
    }
    ASSERT_TRUE(w.state.plant(w.columns, w.terrain, 1, {40, 10, 40})) << "the 24,576th tree";
    // The total includes the trees pushed straight into the list, so the index must have taken
    // them in by the time plant returns.
    EXPECT_EQ(w.state.index.tree_count(), 24'576u);
    EXPECT_FALSE(w.state.plant(w.columns, w.terrain, 1, {80, 10, 80}));
    // The same site that was just refused to a tree is open to a small plant, so the refusal came
    // from the cap and not from the place.
    EXPECT_TRUE(w.state.plant(w.columns, w.terrain, 2, {80, 10, 80}));
    // A dead tree is not counted once the index is rebuilt.
    w.state.organisms.front().alive = false;
    // Clearing the alive flag alone does not reach the index; the rebuild is what lowers the count
    // and frees a place.
    w.state.index.rebuild(w.state.organisms);
    EXPECT_TRUE(w.state.plant(w.columns, w.terrain, 1, {70, 10, 40}));
}

TEST(Planting, ATrunkOfThreeOrLessIsRefused) {
    // Height 1: T = 1 + h mod 5 with h = mix64(next id ^ seed); T <= 3 leaves no branch.
    for (std::uint64_t next = 1; next < 40; ++next) {
        PlantingWorld w;
        w.state.species[0].height = 1;
        w.state.next_organism_id = next;
        // Repeats the hash that plant derives from the next id and the seed. A remainder of 2
        // gives T = 3 and a refusal; a remainder of 3 gives T = 4 and a planting.
        const std::uint64_t t = 1 + quarn_core::mix64(next ^ w.state.seed) % 5;
        EXPECT_EQ(w.state.plant(w.columns, w.terrain, 1, {60, 10, 60}), t >= 4) << next;
    }
}

TEST(BranchSkeleton, TheWorkedExample) {
    Species s = fx::tree_species();
    s.form = 4;  // two tiers, full length, rising
    const GlobalCell r{100, 50, -7};
    const auto sk = build_branch_skeleton(r, s, 2);  // T = 8 + 2 = 10
    // The trunk comes first, one cell per layer, so a trunk cell's index equals its height above
    // the root. Each cell names the one below as its parent, and the root names itself.
    for (std::int64_t d = 0; d < 8; ++d) {
        EXPECT_EQ(sk.cells[d], (GlobalCell{100, 50 + d, -7}));
        EXPECT_EQ(sk.parents[d], d == 0 ? 0 : d - 1);
    }
    // Tier 0, +x from ry + 4: out, out, up, out, out.
    const std::vector<GlobalCell> first{{101, 54, -7}, {102, 54, -7}, {102, 55, -7}, {103, 55, -7}, {104, 55, -7}};
    // The branch starts on trunk cell 4, and from there each cell hangs on the one before it.
    const std::vector<std::uint16_t> first_parents{4, 8, 9, 10, 11};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sk.cells[8 + i], first[i]) << i;
        EXPECT_EQ(sk.parents[8 + i], first_parents[i]) << i;
    }
    // Tier 0, +z from ry + 5.
    EXPECT_EQ(sk.cells[13], (GlobalCell{100, 55, -6}));
    EXPECT_EQ(sk.parents[13], 5);
    // -x from ry + 4, -z from ry + 5.
    EXPECT_EQ(sk.cells[18], (GlobalCell{99, 54, -7}));
    EXPECT_EQ(sk.parents[18], 4);
    EXPECT_EQ(sk.cells[23], (GlobalCell{100, 55, -8}));
    EXPECT_EQ(sk.parents[23], 5);
    // Tier 1, +x from ry + 5: its second step meets (102, 55) of tier 0, which becomes the parent.
    EXPECT_EQ(sk.cells[28], (GlobalCell{101, 55, -7}));
    EXPECT_EQ(sk.parents[28], 5);
    EXPECT_EQ(sk.cells[29], (GlobalCell{102, 56, -7}));
    EXPECT_EQ(sk.parents[29], 10);
    // Tier 1, +z starts at min(5 + 1, T - 4) = ry + 6.
    const auto plus_z = std::find(sk.cells.begin(), sk.cells.end(), GlobalCell{100, 56, -6});
    ASSERT_NE(plus_z, sk.cells.end());
    EXPECT_EQ(sk.parents[static_cast<std::size_t>(plus_z - sk.cells.begin())], 6);
}

TEST(BranchSkeleton, BranchLengthsAndDrooping) {
    struct Case {
        const char* name;
        std::uint8_t form;
        std::uint16_t crown;
        std::size_t cells;  // h = 2, height 8: eight trunk layers
    };
    // A branch has at least two cells, so crowns 1 and 2 give the same count: 8 trunk cells plus 3
    // tiers of 4 branches of 2, less the 4 shared cells, make 28. Form 2 has two tiers, and crown
    // 5 yields branches of two cells, for 24.
    const Case cases[] = {
        // Tier bases 4, 5, 6; tier 2's +z and -z start at min(7, T - 4) = 6 like tier 1's and
        // run over their cells, adding none.
        {"crown 1, three tiers", 1, 1, 8 + 3 * 4 * 2 - 4},
        {"crown 2, three tiers", 1, 2, 8 + 3 * 4 * 2 - 4},
        {"form 2 with crown 5", 2, 5, 8 + 2 * 4 * 2},
    };
    for (const auto& c : cases) {
        Species s = fx::tree_species();
        s.form = c.form;
        s.crown = c.crown;
        const auto sk = build_branch_skeleton({0, 0, 0}, s, 2);
        EXPECT_EQ(sk.cells.size(), c.cells) << c.name;
        EXPECT_EQ(sk.cells[9], (GlobalCell{2, 4, 0})) << c.name << ": two cells straight out";
    }
    Species droop = fx::tree_species();
    droop.form = 3;
    droop.crown = 6;
    const auto sk = build_branch_skeleton({0, 0, 0}, droop, 2);
    // Drooping goes two cells out and then one down, over and over; crown 6 gives six cells, so
    // the branch ends on a downward step.
    const std::vector<GlobalCell> branch{{1, 4, 0}, {2, 4, 0}, {2, 3, 0}, {3, 3, 0}, {4, 3, 0}, {4, 2, 0}};
    EXPECT_EQ(std::vector<GlobalCell>(sk.cells.begin() + 8, sk.cells.begin() + 14), branch);
}

// Runs 2,304 combinations of width, form, height, crown and hash, including trunks too short to
// carry branches.
TEST(BranchSkeleton, EverySkeletonPassesTheStateCheck) {
    const GlobalCell root{64, 100, 64};
    for (std::uint8_t width = 1; width <= 2; ++width)
        for (std::uint8_t form : {1, 2, 3, 4})
            for (std::uint16_t height : {2, 3, 4, 7, 20, 64})
                for (std::uint16_t crown : {1, 2, 5, 20})
                    for (std::uint64_t i = 0; i < 12; ++i) {
                        Species s = fx::tree_species();
                        s.trunk_width = width;
                        s.form = form;
                        s.height = height;
                        s.crown = crown;
                        const std::uint64_t h = quarn_core::mix64(i);
                        auto sk = build_branch_skeleton(root, s, h);
                        auto state = fx::vegetation_state();
                        state.species[0] = s;
                        quarn_ecology::living::Organism o;
                        o.id = 1;
                        o.species = 1;
                        o.root = root;
                        o.lost = std::make_shared<std::vector<std::uint8_t>>(sk.cells.size(), 0);
                        // Cells and parents are copied, not moved, because the skeleton is read
                        // again after the check.
                        o.cells = std::make_shared<const std::vector<GlobalCell>>(sk.cells);
                        o.parents = std::make_shared<const std::vector<std::uint16_t>>(sk.parents);
                        state.organisms = {o};
                        state.next_organism_id = 2;
                        const auto r = state.check();
                        ASSERT_TRUE(r.has_value()) << message(r.error()) << " width " << int(width) << " form "
                                                   << int(form) << " height " << height << " crown " << crown
                                                   << " h " << h;
                        const std::int64_t t = height + static_cast<std::int64_t>(h % 5);
                        // The builder returns nothing only for T of 2 or less, which here takes
                        // height 2 and h mod 5 = 0. At T = 3 it still returns cells, although
                        // plant refuses such a tree.
                        EXPECT_EQ(sk.cells.empty(), t <= 2);
                        EXPECT_EQ(sk.cells == build_branch_skeleton(root, s, h).cells, true);
                    }
}

TEST(BranchSkeleton, SameIdAndSeedGiveTheSameShapeAnywhere) {
    PlantingWorld a;
    PlantingWorld b;
    // Giving both worlds the same next id makes the hash equal, so only the root position differs
    // between the two trees.
    a.state.next_organism_id = b.state.next_organism_id = 77;
    ASSERT_TRUE(a.state.plant(a.columns, a.terrain, 1, {50, 10, 50}));
    ASSERT_TRUE(b.state.plant(b.columns, b.terrain, 1, {70, 10, 40}));
    const auto& ca = *a.state.organisms[0].cells;
    const auto& cb = *b.state.organisms[0].cells;
    ASSERT_EQ(ca.size(), cb.size());
    for (std::size_t i = 0; i < ca.size(); ++i)
        EXPECT_EQ((GlobalCell{ca[i].x - 50, ca[i].y, ca[i].z - 50}), (GlobalCell{cb[i].x - 70, cb[i].y, cb[i].z - 40}));
    // Parents are indices into the cell list and not positions, so they must match without any
    // shift.
    EXPECT_EQ(*a.state.organisms[0].parents, *b.state.organisms[0].parents);
    // Uses the id 77 written out, since that is the id the tree was planted under, and rebuilds
    // the skeleton to show that plant stores the builder's cells unchanged.
    const auto expected = build_branch_skeleton({50, 10, 50}, a.state.species[0], quarn_core::mix64(77 ^ a.state.seed));
    EXPECT_EQ(ca, expected.cells);
}

} // namespace
