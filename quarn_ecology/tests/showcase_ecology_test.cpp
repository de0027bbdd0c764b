/*
 * Checks the parts of the ecology core one at a time, calling them directly rather than through a
 * simulation step: the error type, the limits that check() enforces, planting, skeleton shape,
 * clearance probing, cuts, bookkeeping, proposal validity and seed offsets. Many tests are tables
 * whose cases hold a setup function and the expected result, and each case runs on fresh objects
 * so that one setup cannot leak into the next. Where a call has to refuse, the test often compares
 * the whole state with a copy taken just before, so a partial change fails too.
 */
#include <quarn_ecology/core/ecology_state.hpp>

#include <functional>

#include <gtest/gtest.h>

#include <quarn_ecology/core/ecology_probes.hpp>

#include "showcase_fixtures.hpp"

namespace {

using namespace quarn_ecology::core;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
namespace sc = quarn_ecology::test::showcase;

/// A tree record of `cells` skeleton cells far from the scene, for the limit tests.
Tree showcase_filler_tree(std::uint64_t id, std::size_t cells) {
    Tree t;
    t.id = id;
    // Roots start beyond x 1,000,000 and lie 100 columns apart (id 1 at 1,000,100, id 2 at
    // 1,000,200). Fillers therefore stay outside the planting distance of the scene and of each
    // other, and a limit test measures numbers alone.
    t.root = {1'000'000 + static_cast<std::int64_t>(id) * 100, 0, 0};
    // The cells keep their default values; the limit tests need their number, not their positions.
    t.cells.resize(cells);
    return t;
}

// The text carries the error's number where it has one, but the tag does not: version(9) has tag 1
// and reads "Version(9)". message() and the fmt formatter have to give the same text.
TEST(ShowcaseEcology, ErrorTextsAndTags) {
    const struct {
        EcologyError error;
        std::uint16_t tag;
        const char* text;
    } cases[] = {
        {EcologyError::capacity(), 0, "Capacity"},
        {EcologyError::version(9), 1, "Version(9)"},
        {EcologyError::encoding(), 2, "Encoding"},
        {EcologyError::bad_interval(), 3, "BadInterval"},
        {EcologyError::species_version(2), 4, "SpeciesVersion(2)"},
        {EcologyError::bad_species_definition(), 5, "BadSpeciesDefinition"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.tag(), c.tag) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    // Both errors have tag 1, so equality must compare the carried number as well.
    EXPECT_NE(EcologyError::version(9), EcologyError::version(8));
}

TEST(ShowcaseEcology, CheckEnforcesTheSchemaAndEveryLimit) {
    struct Case {
        const char* name;
        std::function<void(EcologyState&)> setup;
        // Empty means that check() has to accept the state.
        std::optional<EcologyError> expected;
    };
    // This factory and the ones below return a closure that holds its number by value, because the
    // case runs the closure long after the factory has returned.
    const auto fill_queue = [](std::size_t n) {
        return [n](EcologyState& s) { s.queue.assign(n, 7); };
    };
    const auto one_tree = [](std::size_t cells) {
        return [cells](EcologyState& s) { s.trees.emplace(1, showcase_filler_tree(1, cells)); };
    };
    // 64 trees of 4096 cells are the whole total; `extra` more cells go into one more tree.
    const auto full_forest = [](std::size_t extra) {
        // 64 * 4096 is exactly 262,144 cells. The extra cell goes into a 65th tree, so no single
        // tree passes its own limit of 4096 and the total alone can cause the error.
        return [extra](EcologyState& s) {
            for (std::uint64_t id = 1; id <= 64; ++id)
                s.trees.emplace(id, showcase_filler_tree(id, kMaxTreeCells));
            if (extra > 0)
                s.trees.emplace(65, showcase_filler_tree(65, extra));
        };
    };
    // Trees without cells keep the cell total at 0, which leaves the number of trees as the one
    // limit in play.
    const auto many_trees = [](std::size_t n) {
        return [n](EcologyState& s) {
            for (std::uint64_t id = 1; id <= n; ++id)
                s.trees.emplace(id, showcase_filler_tree(id, 0));
        };
    };
    const auto many_patches = [](std::size_t n) {
        return [n](EcologyState& s) {
            for (std::uint64_t id = 1; id <= n; ++id)
                s.patches.emplace(id, GrassPatch{id});
        };
    };
    const auto many_seeds = [](std::size_t n) {
        return [n](EcologyState& s) {
            for (std::uint64_t id = 1; id <= n; ++id)
                s.seeds.emplace(id, PendingSeed{id});
        };
    };
    // Limits are inclusive: the pairs below show the exact limit accepted and one more refused, as
    // with 81,920 and 81,921 queued ids.
    const Case cases[] = {
        {"a new state", [](EcologyState&) {}, std::nullopt},
        {"schema 9", [](EcologyState& s) { s.schema = 9; }, EcologyError::version(9)},
        {"schema 9 wins over a full queue",
         [&](EcologyState& s) {
             // Two faults at once. The queue alone would give Capacity, so getting Version(9)
             // proves that the schema is compared before the sizes.
             s.schema = 9;
             fill_queue(81'921)(s);
         },
         EcologyError::version(9)},
        {"81,920 queued", fill_queue(81'920), std::nullopt},
        {"81,921 queued", fill_queue(81'921), EcologyError::capacity()},
        {"a skeleton of 4096 cells", one_tree(4096), std::nullopt},
        {"a skeleton of 4097 cells", one_tree(4097), EcologyError::capacity()},
        {"262,144 cells in all", full_forest(0), std::nullopt},
        {"262,145 cells in all", full_forest(1), EcologyError::capacity()},
        {"16,384 trees", many_trees(16'384), std::nullopt},
        {"16,385 trees", many_trees(16'385), EcologyError::capacity()},
        {"65,536 patches", many_patches(65'536), std::nullopt},
        {"65,537 patches", many_patches(65'537), EcologyError::capacity()},
        {"65,537 pending seeds", many_seeds(65'537), EcologyError::capacity()},
    };
    for (const auto& c : cases) {
        EcologyState s;
        c.setup(s);
        const auto r = s.check();
        if (c.expected) {
            // This must be an ASSERT: the next line reads r.error(), which exists only when the
            // result holds no value.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
        } else {
            // The streamed text is evaluated only when the expectation fails, so r.error() is not
            // touched on a successful result.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        }
    }
}

// The constructor of the scene plants first and adds the patch second, which fixes tree 1, patch 2
// and next id 3. Other tests use these ids as literals, so changing that order breaks them.
TEST(ShowcaseEcology, TheSceneTreeAndPatchTakeTheFirstIds) {
    const sc::Scene scene;
    EXPECT_EQ(scene.tree, 1u);
    EXPECT_EQ(scene.patch, 2u);
    EXPECT_EQ(scene.state.next_id, 3u);
    const Tree& t = scene.state.trees.at(1);
    EXPECT_EQ(t.root, sc::kFocus);
    // 14 trunk cells and 4 branches of 7 cells make 42.
    EXPECT_EQ(t.cells.size(), 42u);
    EXPECT_EQ(t.species, 1);
    EXPECT_EQ(t.vitality, 65'535);
    EXPECT_TRUE(t.alive);
    EXPECT_EQ(t.stage, GrowthStage::Seedling);
    // Planting records a skeleton but writes no wood. The count of grown cells stays 0 until a
    // proposal is committed.
    EXPECT_EQ(t.grown, 0u);
    const GrassPatch& p = scene.state.patches.at(2);
    // add_patch was given 100 and uses it both as the capacity and as the starting stock.
    EXPECT_EQ(p.stock, 100);
    EXPECT_EQ(p.capacity, 100);
    EXPECT_EQ(p.cell, sc::kPatchCell);
}

TEST(ShowcaseEcology, PlantingRules) {
    struct Case {
        const char* name;
        // A case may change the scene, the species, or both. The species is a copy handed to
        // place_tree, so the scene's own table stays as it was.
        std::function<void(sc::Scene&, TreeSpecies&)> setup;
        GlobalCell focus;
        bool planted;
    };
    const auto none = [](sc::Scene&, TreeSpecies&) {};
    // The scene holds one tree at (32, 7, 32); a second one is tried 16 columns away.
    const GlobalCell far_site{32, 7, 48};
    // The top solid cell under far_site: the ground there is 4 + 32 / 24 + 48 / 32 = 6 in integer
    // division.
    const GlobalCell far_soil{32, 6, 48};
    // Skeleton length varies with the column, so it is computed for this site instead of being
    // taken as 42.
    const std::size_t far_cells = initial_skeleton(far_site).size();
    // 63 full trees and one more leave `room` cells beside the scene tree's 42.
    const auto total_room = [](std::size_t room) {
        // The sum is 42 for the scene's tree, 63 * 4096, and 4096 - 42 - room, which gives 262,144
        // - room. With room equal to far_cells the new skeleton fits to the last cell; with one
        // less it must be refused.
        return [room](sc::Scene& s, TreeSpecies&) {
            // 65 trees stand before the attempt, so the configured maximum is raised to keep the
            // tree count from deciding the case.
            s.config.max_trees = 100;
            for (std::uint64_t id = 10; id < 73; ++id)
                s.state.trees.emplace(id, showcase_filler_tree(id, kMaxTreeCells));
            s.state.trees.emplace(73, showcase_filler_tree(73, kMaxTreeCells - 42 - room));
        };
    };
    const auto fill = [](GlobalCell c, quarn_voxel::MaterialId m) {
        return [c, m](sc::Scene& s, TreeSpecies&) { sc::write_cell(s.terrain, c, m); };
    };
    // Each row departs from a plantable site in one respect. The 16 cells from the root upward, y
    // 7 to 22, must be free: an obstacle at y 22 refuses the site and one at y 23 does not. The
    // lowest accepted soil value is 20, so 19 fails, and 221 lies above the range.
    const Case cases[] = {
        {"16 columns from the tree", none, far_site, true},
        {"15 columns from the tree", none, {32, 7, 47}, false},
        {"a dead tree still counts for spacing",
         [](sc::Scene& s, TreeSpecies&) { s.state.destroy_root(1); }, {32, 7, 47}, false},
        {"species version 2", [](sc::Scene&, TreeSpecies& t) { t.version = 2; }, far_site, false},
        {"grow interval 0", [](sc::Scene&, TreeSpecies& t) { t.grow_interval_ms = 0; }, far_site, false},
        {"max_trees 1", [](sc::Scene& s, TreeSpecies&) { s.config.max_trees = 1; }, far_site, false},
        {"max_trees 0", [](sc::Scene& s, TreeSpecies&) { s.config.max_trees = 0; }, far_site, false},
        {"outside the bounds", [](sc::Scene& s, TreeSpecies&) { s.config.bounds->max.z = 47; }, far_site, false},
        {"no bounds", [](sc::Scene& s, TreeSpecies&) { s.config.bounds.reset(); }, far_site, true},
        {"a hold", [](sc::Scene& s, TreeSpecies&) { s.inputs.holds.insert(1); }, far_site, false},
        {"no soil value", [&](sc::Scene& s, TreeSpecies&) { s.inputs.soil_values.erase(far_soil); }, far_site, false},
        {"soil value at the low end",
         [&](sc::Scene& s, TreeSpecies&) { s.inputs.soil_values[far_soil] = 20; }, far_site, true},
        {"soil value below the range",
         [&](sc::Scene& s, TreeSpecies&) { s.inputs.soil_values[far_soil] = 19; }, far_site, false},
        {"soil value above the range",
         [&](sc::Scene& s, TreeSpecies&) { s.inputs.soil_values[far_soil] = 221; }, far_site, false},
        {"on moss", fill(far_soil, sc::kMoss), far_site, true},
        {"on stone", fill(far_soil, sc::kStone), far_site, false},
        {"floating", none, {32, 8, 48}, false},
        {"solid 15 cells up", fill({32, 22, 48}, sc::kStone), far_site, false},
        {"solid 16 cells up", fill({32, 23, 48}, sc::kStone), far_site, true},
        {"blocked 15 cells up",
         [](sc::Scene& s, TreeSpecies&) { s.inputs.blocked.insert({32, 22, 48}); }, far_site, false},
        {"blocked 16 cells up",
         [](sc::Scene& s, TreeSpecies&) { s.inputs.blocked.insert({32, 23, 48}); }, far_site, true},
        {"clearance 64 below a demand of 65",
         [](sc::Scene&, TreeSpecies& t) { t.min_clearance = 65; }, far_site, false},
        {"clearance 64 meets a demand of 64",
         [](sc::Scene&, TreeSpecies& t) { t.min_clearance = 64; }, far_site, true},
        {"every neighbour column runs into unloaded terrain",
         [](sc::Scene& s, TreeSpecies&) {
             // Brick layer 1 covers y 32 to 63. Columns probed from y 7 meet the gap at y 32,
             // before reaching their full 64 cells, so none of them yields a clearance.
             for (std::int64_t bx = 0; bx < 2; ++bx)
                 for (std::int64_t bz = 0; bz < 2; ++bz)
                     s.terrain.remove_brick({bx, 1, bz});
         },
         far_site, false},
        {"room for the skeleton exactly", total_room(far_cells), far_site, true},
        {"one cell short of room", total_room(far_cells - 1), far_site, false},
    };
    for (const auto& c : cases) {
        sc::Scene scene;
        TreeSpecies species = scene.species.at(1);
        c.setup(scene, species);
        // Copied after the setup, so the comparison below sees the effects of place_tree and not
        // those of the case itself.
        const EcologyState before = scene.state;
        const auto id = place_tree(scene.state, scene.terrain, species, scene.inputs, scene.config, c.focus);
        EXPECT_EQ(id.has_value(), c.planted) << c.name;
        if (id) {
            EXPECT_EQ(*id, before.next_id) << c.name;
            EXPECT_EQ(scene.state.trees.at(*id).root, c.focus) << c.name;
        } else {
            // The whole state must match, next_id included: a refused planting uses up no id.
            EXPECT_EQ(scene.state, before) << c.name;
        }
    }
}

TEST(ShowcaseEcology, MaxTreesAbove16384IsHeldTo16384) {
    // No terrain rule stands in the way on a flat open volume; only the count decides.
    sc::Scene scene;
    // The configured maximum is set far above the fixed limit, so the refusal at the end cannot
    // come from the configuration.
    scene.config.max_trees = 100'000;
    auto& trees = scene.state.trees;
    // Removing the scene's tree frees its root cell for planting again. The terrain needs no
    // repair, as planting wrote nothing into it.
    trees.clear();
    // Ids start at 100 to stay clear of next_id, which is 3 and goes to the tree planted below.
    for (std::uint64_t id = 100; trees.size() < 16'383; ++id)
        trees.emplace(id, showcase_filler_tree(id, 0));
    const TreeSpecies& species = scene.species.at(1);
    EXPECT_TRUE(place_tree(scene.state, scene.terrain, species, scene.inputs, scene.config, sc::kFocus).has_value());
    EXPECT_EQ(trees.size(), 16'384u);
    // (10, 5, 10) is a proper surface cell, with ground at y 4, and lies 22 columns from the new
    // tree on both axes. Spacing is therefore no reason for refusal.
    EXPECT_FALSE(place_tree(scene.state, scene.terrain, species, scene.inputs, scene.config, {10, 5, 10}).has_value());
}

TEST(ShowcaseEcology, InitialSkeletonOfTheSceneRoot) {
    const auto cells = initial_skeleton({32, 7, 32});
    ASSERT_EQ(cells.size(), 42u);
    // The trunk: 14 cells straight up from the root, each growing from the one below.
    for (std::uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(cells[i].cell, (GlobalCell{32, 7 + i, 32})) << i;
        // Parents are indices into the same vector, and a parent comes before its child. The root
        // is the one cell without a parent.
        EXPECT_EQ(cells[i].parent, i == 0 ? std::nullopt : std::optional<std::uint32_t>(i - 1)) << i;
    }
    EXPECT_EQ(cells[13].cell.y, 20);
    // The branches turn by a quarter each: +x, -z, -x, +z.
    const std::int64_t dirs[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t from = 8 + k;
        // Cells 0 to 13 are the trunk, so the branches begin at 14, 21, 28 and 35, and the last
        // one ends at 41. They leave the trunk at cells 8 to 11, one cell higher each time.
        const std::uint32_t first = 14 + 7 * k;
        EXPECT_EQ(cells[first].parent, from) << k;
        const GlobalCell base = cells[from].cell;
        EXPECT_EQ(base.y, 15 + static_cast<std::int64_t>(k));
        for (std::uint32_t j = 1; j < 7; ++j)
            EXPECT_EQ(cells[first + j].parent, first + j - 1) << k << "/" << j;
        // Along, up, along, along, up, along, along.
        const GlobalCell second = cells[first + 1].cell;
        EXPECT_EQ(second, (GlobalCell{base.x + dirs[k][0], base.y + 1, base.z + dirs[k][1]})) << k;
        // Five steps along and two up in all: branch 0 leaves the trunk at (32, 15, 32) and ends
        // at (37, 17, 32).
        EXPECT_EQ(cells[first + 6].cell, (GlobalCell{base.x + 5 * dirs[k][0], base.y + 2, base.z + 5 * dirs[k][1]}))
            << k;
    }
    for (const auto& c : cells)
        EXPECT_FALSE(c.cut);
    EXPECT_EQ(initial_skeleton({0, 0, 0}).size(), 40u);
    // Only the column enters the trunk height.
    EXPECT_EQ(initial_skeleton({32, 90, 32}).size(), 42u);
}

TEST(ShowcaseEcology, NeighbourClearanceIsTheTallestMeasuredColumn) {
    // Ground h = 6 around (32, 32); columns are probed from y 7.
    struct Case {
        const char* name;
        std::function<void(quarn_voxel::Volume&)> setup;
        // The first value tells whether a column could be measured at all, the second is the
        // height in free cells, at most 64. An unmeasured site, {false, 0}, is thus distinct from
        // a walled-in one, {true, 0}.
        Clearance expected;
    };
    const auto wall = [](std::int64_t top) {
        return [top](quarn_voxel::Volume& v) {
            // Fills the eight neighbour columns from y 7 up to `top` and leaves the centre open. A
            // top of 7 already blocks the first probed cell, so the clearance is 0.
            for (std::int64_t dz = -1; dz <= 1; ++dz)
                for (std::int64_t dx = -1; dx <= 1; ++dx)
                    if (dx != 0 || dz != 0)
                        for (std::int64_t y = 7; y <= top; ++y)
                            sc::write_cell(v, {32 + dx, y, 32 + dz}, sc::kStone);
        };
    };
    const Case cases[] = {
        {"open sky", [](quarn_voxel::Volume&) {}, {true, 64}},
        {"walls on all 8 sides", wall(7), {true, 0}},
        {"one neighbour open to 20 cells",
         [&](quarn_voxel::Volume& v) {
             // The wall has to come first, since it would refill the opening. Column (31, 31) is
             // then free from y 7 to 26, which is 20 cells, and the tallest column decides.
             wall(7)(v);
             sc::write_cell(v, {31, 7, 31}, quarn_voxel::kAir);
             sc::write_cell(v, {31, 27, 31}, sc::kStone);
         },
         {true, 20}},
        {"all 8 neighbour columns unloaded",
         [](quarn_voxel::Volume& v) {
             for (std::int64_t bx = 0; bx < 2; ++bx)
                 for (std::int64_t bz = 0; bz < 2; ++bz)
                     v.remove_brick({bx, 0, bz});
         },
         {false, 0}},
        {"unloaded above y 63 in every column",
         [](quarn_voxel::Volume& v) {
             // Brick layer 2 begins at y 64, but a full column runs to y 70. A column that meets
             // the gap counts as unmeasured, not as 57 free cells.
             for (std::int64_t bx = 0; bx < 2; ++bx)
                 for (std::int64_t bz = 0; bz < 2; ++bz)
                     v.remove_brick({bx, 2, bz});
         },
         {false, 0}},
        {"a ceiling ends the columns before the unloaded brick",
         [&](quarn_voxel::Volume& v) {
             for (std::int64_t bx = 0; bx < 2; ++bx)
                 for (std::int64_t bz = 0; bz < 2; ++bz)
                     v.remove_brick({bx, 2, bz});
             // The ceiling closes the three columns at x 33 after y 7 to 39, which is 33 cells.
             // The other five still run into the gap and are left out without spoiling the result.
             for (std::int64_t dz = -1; dz <= 1; ++dz)
                 sc::write_cell(v, {33, 40, 32 + dz}, sc::kStone);
         },
         {true, 33}},
    };
    for (const auto& c : cases) {
        auto terrain = sc::terrain();
        c.setup(terrain);
        EXPECT_EQ(neighbour_clearance(terrain, sc::kFocus), c.expected) << c.name;
    }
}

TEST(ShowcaseEcology, ClearanceCollectsEveryProbedBrick) {
    auto terrain = sc::terrain();
    std::set<BrickCoord> bricks;
    // At x 31..33 and z 31..33 the columns cross bricks x 0..1, z 0..1 and, to y 70, y 0..2.
    EXPECT_EQ(neighbour_clearance(terrain, sc::kFocus, &bricks), (Clearance{true, 64}));
    std::set<BrickCoord> expected;
    for (std::int64_t x = 0; x < 2; ++x)
        for (std::int64_t y = 0; y < 3; ++y)
            for (std::int64_t z = 0; z < 2; ++z)
                expected.insert({x, y, z});
    EXPECT_EQ(bricks, expected);
    // A column ended by a solid cell adds that cell's brick too, and no brick above it.
    std::set<BrickCoord> low;
    // A plate at y 32 leaves y 7 to 31 free, 25 cells. Its own cell lies in brick layer 1, so that
    // brick is collected although no free cell of it was crossed.
    for (std::int64_t dz = -1; dz <= 1; ++dz)
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            sc::write_cell(terrain, {40 + dx, 32, 40 + dz}, sc::kStone);
    EXPECT_EQ(neighbour_clearance(terrain, {40, 7, 40}, &low), (Clearance{true, 25}));
    EXPECT_EQ(low, (std::set<BrickCoord>{{1, 0, 1}, {1, 1, 1}}));
}

TEST(ShowcaseEcology, BranchCutsAndTheirLimits) {
    sc::Scene scene;
    const EcologyState before = scene.state;
    // Refused are the root cell, an index one past the last cell, and a tree id that does not
    // exist.
    EXPECT_FALSE(scene.state.cut_branch(1, 0));
    EXPECT_FALSE(scene.state.cut_branch(1, 42));
    EXPECT_FALSE(scene.state.cut_branch(99, 5));
    EXPECT_EQ(scene.state, before);
    // Cell 23 is the third cell of branch 1 (from trunk cell 9): it and cells 24..27 go.
    EXPECT_TRUE(scene.state.cut_branch(1, 23));
    // A reference into the live state, so the results of the later cuts show through it too.
    const auto& cells = scene.state.trees.at(1).cells;
    // Branch 1 owns cells 21 to 27. The two cells before the cut stay, and cell 28 belongs to the
    // next branch.
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(cells[i].cut, i >= 23 && i <= 27) << i;
    // Cutting the trunk above the branches takes the two top cells only; at cell 6 everything above.
    EXPECT_TRUE(scene.state.cut_branch(1, 12));
    EXPECT_TRUE(cells[12].cut && cells[13].cut && !cells[11].cut);
    EXPECT_TRUE(scene.state.cut_branch(1, 6));
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(cells[i].cut, i >= 6) << i;
}

TEST(ShowcaseEcology, HarvestRootAndOutcomeBookkeeping) {
    sc::Scene scene;
    auto& s = scene.state;
    s.patches.at(2).stock = 10;
    // The harvest gives what is there, the smaller of stock and demand: 10 of the 25 asked for,
    // then 0. An unknown patch also gives 0.
    EXPECT_EQ(s.harvest_grass(2, 25), 10);
    EXPECT_EQ(s.patches.at(2).stock, 0);
    EXPECT_EQ(s.harvest_grass(2, 25), 0);
    EXPECT_EQ(s.harvest_grass(77, 25), 0);

    Tree& tree = s.trees.at(1);
    tree.grown = 10;
    tree.budget_ms = 1000;
    GrowthProposal outcome;
    outcome.tree = 1;
    outcome.grown = 5;
    outcome.cost_ms = 400;
    // Refused and stale outcomes cost nothing, so the tree keeps its budget and can propose the
    // same cells again.
    EXPECT_FALSE(s.record_outcome(outcome, ProposalOutcome::Refused));
    EXPECT_FALSE(s.record_outcome(outcome, ProposalOutcome::Stale));
    EXPECT_EQ(tree.budget_ms, 1000u);
    EXPECT_TRUE(s.record_outcome(outcome, ProposalOutcome::Committed));
    // The outcome reports 5 grown cells, fewer than the 10 already recorded; the count must not
    // fall. The cost is still charged: 1000 - 400 = 600.
    EXPECT_EQ(tree.grown, 10u);
    EXPECT_EQ(tree.budget_ms, 600u);
    outcome.grown = 12;
    outcome.cost_ms = 5000;
    EXPECT_TRUE(s.record_outcome(outcome, ProposalOutcome::Committed));
    EXPECT_EQ(tree.grown, 12u);
    // A cost of 5000 against 600 stops at 0. A plain unsigned subtraction would wrap to a huge
    // budget.
    EXPECT_EQ(tree.budget_ms, 0u);
    outcome.tree = 2;  // the patch's id names no tree
    EXPECT_FALSE(s.record_outcome(outcome, ProposalOutcome::Committed));

    EXPECT_FALSE(s.destroy_root(5));
    EXPECT_TRUE(s.destroy_root(1));
    // The record of a destroyed tree stays in the map, so this reference remains valid and the
    // dead tree keeps its place.
    EXPECT_FALSE(tree.alive);
    EXPECT_EQ(tree.vitality, 0);
    EXPECT_EQ(s.trees.size(), 1u);
}

TEST(ShowcaseEcology, IdsSkipZeroAndPatchesStopAtTheirLimit) {
    EcologyState s;
    // Starting at the largest value makes the counter wrap at once; the id after it has to be 1,
    // not 0.
    s.next_id = UINT64_MAX;
    EXPECT_EQ(s.take_id(), UINT64_MAX);
    EXPECT_EQ(s.take_id(), 1u);
    EXPECT_EQ(s.take_id(), 2u);

    EcologyState full;
    full.clock_ms = 4000;
    // Set above the filler ids, so the patch added below cannot collide with one of them.
    full.next_id = 100'000;
    // Stops one patch short of the limit: the first add_patch takes the last place and the second
    // is refused.
    for (std::uint64_t id = 1; id < kMaxGrassPatches; ++id)
        full.patches.emplace(id, GrassPatch{id});
    const auto last = full.add_patch(1, {1, 2, 3}, 7);
    ASSERT_TRUE(last.has_value());
    // The new patch is stamped with the current clock, 4000, so it does not regrow for time before
    // it existed.
    EXPECT_EQ(full.patches.at(*last), (GrassPatch{*last, {1, 2, 3}, 4000, 1, 7, 7}));
    const EcologyState before = full;
    const auto refused = full.add_patch(1, {1, 2, 3}, 7);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EcologyError::capacity());
    EXPECT_EQ(full, before);
}

TEST(ShowcaseEcology, StillValidComparesEveryBrickSnapshot) {
    // Bricks (1, 0, 1) and (1, 1, 1) are loaded at revision 1; (1, 2, 3) is not.
    struct Case {
        const char* name;
        std::function<void(quarn_voxel::Volume&, EcologyInputs&)> change;
        std::vector<BrickSnapshot> bricks;
        bool valid;
    };
    // An absent brick is recorded as well, because its arrival makes a proposal outdated just as a
    // change does.
    const std::vector<BrickSnapshot> seen = {{true, quarn_voxel::Revision{1}, {1, 0, 1}},
                                             {true, quarn_voxel::Revision{1}, {1, 1, 1}},
                                             {false, {}, {1, 2, 3}}};
    const auto nothing = [](quarn_voxel::Volume&, EcologyInputs&) {};
    // Cell (40, 40, 40) lies in the recorded brick (1, 1, 1), while (10, 40, 10) lies in (0, 1,
    // 0), which is not recorded. Revisions must be equal, not merely no newer: a snapshot at 2
    // fails against a brick at 1.
    const Case cases[] = {
        {"unchanged", nothing, seen, true},
        {"no snapshots", nothing, {}, true},
        {"another inputs revision", [](quarn_voxel::Volume&, EcologyInputs& in) { in.revision = 1; }, seen, false},
        {"a cell written in a seen brick",
         [](quarn_voxel::Volume& v, EcologyInputs&) { sc::write_cell(v, {40, 40, 40}, sc::kWood); }, seen, false},
        {"a cell written elsewhere",
         [](quarn_voxel::Volume& v, EcologyInputs&) { sc::write_cell(v, {10, 40, 10}, sc::kWood); }, seen, true},
        {"an unloaded brick loaded since",
         [](quarn_voxel::Volume& v, EcologyInputs&) {
             (void)v.insert_brick({1, 2, 3}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1}));
         },
         seen, false},
        {"a loaded brick removed since",
         [](quarn_voxel::Volume& v, EcologyInputs&) { v.remove_brick({1, 1, 1}); }, seen, false},
        {"a stale revision in the snapshot", nothing, {{true, quarn_voxel::Revision{2}, {1, 0, 1}}}, false},
        {"a loaded brick seen as absent", nothing, {{false, {}, {1, 0, 1}}}, false},
    };
    for (const auto& c : cases) {
        auto terrain = sc::terrain();
        EcologyInputs inputs;
        GrowthProposal p;
        // The snapshots are in place before the change is applied, in the order of real use:
        // propose first, then the world moves on.
        p.bricks = c.bricks;
        c.change(terrain, inputs);
        EXPECT_EQ(p.still_valid(terrain, inputs), c.valid) << c.name;
    }
}

TEST(ShowcaseEcology, SeedOffsetsKeepTheirRing) {
    for (std::uint64_t h = 0; h < 2000; ++h) {
        const auto [dx, dz] = seed_offset(h * 0x9E37, 24, 16);
        EXPECT_LE(std::abs(dx), 24);
        EXPECT_LE(std::abs(dz), 24);
        // The outer bound of 24 holds for each axis, the inner one for the distance: 16 * 16 =
        // 256. A corner such as (24, 24) is therefore allowed.
        EXPECT_GE(dx * dx + dz * dz, 256) << h;
    }
    // No draw can reach an inner radius beyond the outer one.
    EXPECT_EQ(seed_offset(12345, 3, 9), (std::pair<std::int64_t, std::int64_t>{3, 0}));
    // With an outer radius of 0 the fallback still moves one column, so the seed does not land on
    // its own origin.
    EXPECT_EQ(seed_offset(12345, 0, 2), (std::pair<std::int64_t, std::int64_t>{1, 0}));
}

} // namespace
