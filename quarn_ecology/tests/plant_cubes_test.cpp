/*
 * Turns vegetation snapshots into coloured boxes with collect_plant_cubes() and checks which boxes
 * come out, in what order and how many. Builders make species, organisms and skeletons whose
 * season colours differ by species, so a box's colour tells where it came from. Small plants are
 * compared with direct calls to cover_plant_visual(), while tree crowns are mapped back to grid
 * cells by plant_cells() and checked as sets. Positions are given in cells and boxes in metres, at
 * 0.25 m a cell. The last tests cover distance limits, missing species and the two caps on the box
 * count.
 */
#include <quarn_ecology/cover/plant_cubes.hpp>

#include <algorithm>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace {

namespace cover = quarn_ecology::cover;
namespace living = quarn_ecology::living;
using cover::PlantCube;
using quarn_voxel::GlobalCell;

// In metres, unlike organism roots, which are in cells.
constexpr std::array<float, 3> kPlantViewer{0.0f, 30.0f, 0.0f};

// Colours 1 to 4 follow the seasons from Spring, so a tree drawn in Summer shows colour 2.
living::Species plant_tree_species(std::uint16_t id, std::uint8_t form = 0, std::uint16_t crown = 4,
                                   bool evergreen = false) {
    living::Species s;
    s.id = id;
    s.tree = true;
    s.form = form;
    s.crown = crown;
    s.height = 8;
    s.evergreen = evergreen;
    s.season_colours = {1, 2, 3, 4};
    return s;
}

// Six cells of height make 1.5 m at full vitality. The accent 9 lies outside the season colours,
// so both kinds of box can be told apart.
living::Species plant_small_species(std::uint16_t id, std::uint8_t form = 13, bool evergreen = false) {
    living::Species s;
    s.id = id;
    s.form = form;
    s.height = 6;
    s.evergreen = evergreen;
    s.season_colours = {11, 12, 13, 14};
    s.accent = 9;
    return s;
}

living::OrganismVisual plant_organism(std::uint64_t id, std::uint16_t species, GlobalCell root,
                                      std::vector<GlobalCell> cells = {}, std::uint16_t vitality = 1000) {
    living::OrganismVisual o;
    o.id = id;
    o.species = species;
    o.root = root;
    o.vitality = vitality;
    o.cells = std::move(cells);
    return o;
}

/// A trunk of `height` cells from the root and a branch, 32 cells in all at most.
std::vector<GlobalCell> plant_skeleton(GlobalCell root, int height = 8) {
    // The trunk fills the root's column and the four branch cells run along +x from its top: 12
    // cells at the default height.
    std::vector<GlobalCell> cells;
    for (int y = 0; y < height; ++y)
        cells.push_back({root.x, root.y + y, root.z});
    for (int i = 1; i <= 4; ++i)
        cells.push_back({root.x + i, root.y + height - 1, root.z});
    return cells;
}

using PlantCell = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

/// The grid cells of axis-aligned crown boxes of edge `edge`.
std::set<PlantCell> plant_cells(const std::vector<PlantCube>& boxes, float edge) {
    // Being a set, it swallows duplicates; callers compare its size with the number of boxes to
    // detect a cell drawn twice.
    std::set<PlantCell> cells;
    for (const PlantCube& b : boxes) {
        EXPECT_EQ(b.size, (std::array<float, 3>{edge, edge, edge}));
        // A centre lies half an edge inside its cell, so 2.125 / 0.25 = 8.5 gives cell 8. Rounding
        // down, not toward zero, keeps negative cells right: -5.5 gives -6.
        const auto at = [&](int i) { return static_cast<std::int64_t>(std::floor(b.centre[i] / edge)); };
        cells.insert({at(0), at(1), at(2)});
    }
    return cells;
}

living::VegetationVisual plant_frame() {
    living::VegetationVisual v;
    v.season = living::SeasonOfYear::Summer;
    v.species = {plant_tree_species(1), plant_small_species(2), plant_tree_species(3, 1, 5, true)};
    v.species[2].season_colours = {21, 22, 23, 24};
    // Three trees and two small plants, listed out of distance order. Tree 14 stands 50 m away in
    // x, past the 36 m switch, so the frame also contains coarse boxes.
    v.organisms = {
        plant_organism(10, 1, {20, 4, 8}, plant_skeleton({20, 4, 8})),
        plant_organism(11, 2, {-6, 4, 2}, {}, 700),
        plant_organism(12, 3, {40, 4, -30}, plant_skeleton({40, 4, -30}, 12)),
        plant_organism(13, 2, {6, 4, 2}, {}, 300),
        plant_organism(14, 1, {200, 4, 8}, plant_skeleton({200, 4, 8})),
    };
    return v;
}

TEST(PlantCubes, SameFrameSameBoxesWhateverTheOrganismOrder) {
    const living::VegetationVisual v = plant_frame();
    const auto first = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);
    EXPECT_EQ(first, cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f));
    ASSERT_GT(first.size(), 200u);

    // Reversing the input shows that the order comes from distance and id, not from the position
    // in the vector.
    living::VegetationVisual reversed = v;
    std::reverse(reversed.organisms.begin(), reversed.organisms.end());
    EXPECT_EQ(first, cover::collect_plant_cubes(reversed, kPlantViewer, 96.0f, 36.0f));

    // Organisms 11 and 13 stand at equal distance; the lower id comes first, then the nearest tree.
    std::vector<PlantCube> expected;
    // The height is 1.5 m x 700 / 1000 = 1.05 m, in Summer colour 12 and season index 1. The base
    // is the middle of the root cell in x and z and its floor in y: (-6 + 0.5) x 0.25 = -1.375.
    // Boxes are compared for exact equality, so keep the order of the float operations.
    cover::cover_plant_visual(13, 700.0f * (6.0f * 0.25f) / 1000.0f, 12, 9, 1, 11, {-1.375f, 1.0f, 0.625f}, false,
                              expected);
    cover::cover_plant_visual(13, 300.0f * (6.0f * 0.25f) / 1000.0f, 12, 9, 1, 13, {1.625f, 1.0f, 0.625f}, false,
                              expected);
    ASSERT_GE(first.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.begin()));
    EXPECT_EQ(first[expected.size()].colour, 2);  // the next box is of tree 10
}

TEST(PlantCubes, WinterDropsDeciduousTreesAndShrinksSmallPlants) {
    living::VegetationVisual v = plant_frame();
    const auto summer = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);
    v.season = living::SeasonOfYear::Winter;
    const auto winter = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);

    const auto count_colour = [](const std::vector<PlantCube>& boxes, std::uint8_t colour) {
        // Counting by colour counts by species here, because the frame's species share no season
        // colour.
        return std::count_if(boxes.begin(), boxes.end(), [&](const PlantCube& b) { return b.colour == colour; });
    };
    EXPECT_GT(count_colour(summer, 2), 0);
    EXPECT_EQ(count_colour(winter, 4), 0);  // the deciduous tree species
    EXPECT_GT(count_colour(summer, 22), 0);
    // The colour changes with the season but the number of boxes does not.
    EXPECT_EQ(count_colour(winter, 24), count_colour(summer, 22));  // the evergreen, in full

    std::vector<PlantCube> quarter;
    // In Winter a deciduous small plant is drawn at a quarter of its size, 1.05 x 0.25 = 0.2625 m,
    // with its usual 45 boxes. Plant 11 is still the first in the list.
    cover::cover_plant_visual(13, 700.0f * (6.0f * 0.25f) / 1000.0f * 0.25f, 14, 9, 3, 11, {-1.375f, 1.0f, 0.625f},
                              false, quarter);
    ASSERT_EQ(quarter.size(), 45u);
    EXPECT_TRUE(std::equal(quarter.begin(), quarter.end(), winter.begin()));

    living::VegetationVisual evergreen = plant_frame();
    // With the evergreen flag set, the same plant keeps its full 1.05 m in Winter and takes only
    // the Winter colour.
    evergreen.species[1].evergreen = true;
    evergreen.season = living::SeasonOfYear::Winter;
    const auto green_winter = cover::collect_plant_cubes(evergreen, kPlantViewer, 96.0f, 36.0f);
    std::vector<PlantCube> full;
    cover::cover_plant_visual(13, 700.0f * (6.0f * 0.25f) / 1000.0f, 14, 9, 3, 11, {-1.375f, 1.0f, 0.625f}, false,
                              full);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), green_winter.begin()));
}

/// The crown of one tree standing alone at (8, 4, 8) whose skeleton is `cells`.
std::vector<PlantCube> plant_lone_crown(std::uint8_t form, std::uint16_t crown, std::vector<GlobalCell> cells,
                                        std::uint64_t id = 5) {
    // The root stays at (8, 4, 8) whatever cells are passed, so the distance and with it the box
    // size do not change between calls. The id matters because it varies the holes in the crown.
    living::VegetationVisual v;
    v.species = {plant_tree_species(1, form, crown)};
    v.organisms = {plant_organism(id, 1, {8, 4, 8}, std::move(cells))};
    return cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);
}

TEST(PlantCubes, CrownRadiusIsClampedToTwoThroughSix) {
    const std::vector<GlobalCell> branch{{8, 12, 8}};
    struct Case {
        std::uint16_t crown, same_as;
    };
    // Values below 2 draw like 2 and values above 6 like 6; 65,535 is the largest the field can
    // hold.
    const Case cases[] = {{0, 2}, {1, 2}, {20, 6}, {7, 6}, {65535, 6}};
    for (const Case& c : cases)
        EXPECT_EQ(plant_lone_crown(0, c.crown, branch), plant_lone_crown(0, c.same_as, branch)) << c.crown;
    // Without these two checks, a crown that ignored its radius would pass the table above.
    EXPECT_NE(plant_lone_crown(0, 2, branch), plant_lone_crown(0, 3, branch));
    EXPECT_NE(plant_lone_crown(0, 5, branch), plant_lone_crown(0, 6, branch));
}

TEST(PlantCubes, TheRootCellGrowsABallOfFive) {
    // Radius 1 admits the centre and its four horizontal neighbours, one cell up; a hole may drop some.
    const std::set<PlantCell> ball{{8, 5, 8}, {7, 5, 8}, {9, 5, 8}, {8, 5, 7}, {8, 5, 9}};
    // Holes vary with the id, so any single tree may lack a cell. Over 40 ids no cell may fall
    // outside the ball, and at least one tree must show all five, although the crown is set to 6.
    bool whole = false;
    for (std::uint64_t id = 0; id < 40; ++id) {
        const auto cells = plant_cells(plant_lone_crown(0, 6, {{8, 4, 8}}, id), 0.25f);
        EXPECT_TRUE(std::includes(ball.begin(), ball.end(), cells.begin(), cells.end())) << id;
        whole = whole || cells == ball;
    }
    EXPECT_TRUE(whole);  // a one-cell-thick crown is emitted whole
}

TEST(PlantCubes, ConeTopRowsHoldOnlyTheCentreColumn) {
    const auto cells = plant_cells(plant_lone_crown(1, 6, {{8, 20, 8}}), 0.25f);
    bool wider_row = false;
    for (const auto& [x, y, z] : cells) {
        // The branch cell is at y 20 and the crown is lifted by one, so its middle row is 21 and
        // dy counts rows above that.
        const std::int64_t dy = y - 21;
        EXPECT_LE(dy, 6);
        if (dy >= 5) {
            EXPECT_TRUE(x == 8 && z == 8) << x << " " << y << " " << z;
        }
        // A hole can remove some cells of this row, so one cell off the centre column is enough to
        // prove that it is wider.
        if (dy == 4 && (x != 8 || z != 8))
            wider_row = true;
    }
    EXPECT_TRUE(wider_row);
}

TEST(PlantCubes, BallCrownForEveryOtherForm) {
    const std::vector<GlobalCell> branch{{8, 12, 8}, {9, 12, 8}};
    const auto ball = plant_lone_crown(0, 4, branch);
    // Form 3 draws the ball although 1, 2, 4 and 5 have shapes of their own, so the special forms
    // are not one range.
    for (const std::uint8_t form : {3, 6, 7, 24, 255})
        EXPECT_EQ(plant_lone_crown(form, 4, branch), ball) << int(form);
    for (const std::uint8_t form : {1, 2, 4, 5})
        EXPECT_NE(plant_lone_crown(form, 4, branch), ball) << int(form);
}

TEST(PlantCubes, OnlyExposedCellsInSortedOrder) {
    // A solid block of 4 x 2 x 4 = 32 cells, whose crowns overlap heavily and leave cells buried
    // inside.
    std::vector<GlobalCell> block;
    for (std::int64_t x = 6; x < 10; ++x)
        for (std::int64_t y = 8; y < 10; ++y)
            for (std::int64_t z = 6; z < 10; ++z)
                block.push_back({x, y, z});
    const auto boxes = plant_lone_crown(0, 6, block);
    ASSERT_GT(boxes.size(), 100u);
    const auto cells = plant_cells(boxes, 0.25f);
    ASSERT_EQ(cells.size(), boxes.size());  // no cell twice
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        const auto& a = boxes[i - 1].centre;
        const auto& b = boxes[i].centre;
        // The order is by x, then y, then z, and a strict comparison also rules out equal
        // neighbours.
        EXPECT_TRUE(std::tie(a[0], a[1], a[2]) < std::tie(b[0], b[1], b[2])) << i;
    }
    // Every emitted cell shows a face: at least one neighbour is not drawn.
    for (const auto& [x, y, z] : cells) {
        // A cell whose six neighbours were all drawn could not be seen and would waste a box.
        const int drawn = cells.count({x - 1, y, z}) + cells.count({x + 1, y, z}) + cells.count({x, y - 1, z}) +
                          cells.count({x, y + 1, z}) + cells.count({x, y, z - 1}) + cells.count({x, y, z + 1});
        EXPECT_LT(drawn, 6) << x << " " << y << " " << z;
    }
}

TEST(PlantCubes, SkeletonSpreadFarApartDrawsEachPartAsAlone) {
    // Two cells 100,000 cells apart: the crown is too spread for one grid.
    const auto near_part = plant_lone_crown(0, 5, {{8, 12, 8}});
    const auto far_part = plant_lone_crown(0, 5, {{100'008, 12, 8}});
    // All three calls use the same id, and the result must match hole for hole, so the holes
    // cannot depend on what else the crown contains. The near part has the lower x and therefore
    // comes first.
    const auto both = plant_lone_crown(0, 5, {{8, 12, 8}, {100'008, 12, 8}});
    std::vector<PlantCube> joined = near_part;
    joined.insert(joined.end(), far_part.begin(), far_part.end());
    EXPECT_EQ(both, joined);
}

TEST(PlantCubes, LevelOfDetailSwitchesJustBeyondTheDistance) {
    struct Case {
        std::int64_t root_x;
        float edge;
    };
    // The corner of root x = 144 lies exactly 36 m from the viewer.
    const Case cases[] = {{143, 0.25f}, {144, 0.25f}, {145, 0.5f}, {300, 0.5f}};
    for (const Case& c : cases) {
        living::VegetationVisual v;
        v.species = {plant_tree_species(1, 0, 4)};
        // The root is 1 m above the viewer, yet x = 144 still counts as 36 m and gets fine boxes,
        // so the height difference does not enter the distance. The switch happens only beyond 36
        // m.
        const GlobalCell root{c.root_x, 4, 0};
        v.organisms = {plant_organism(3, 1, root, plant_skeleton(root))};
        const auto boxes = cover::collect_plant_cubes(v, {0.0f, 0.0f, 0.0f}, 96.0f, 36.0f);
        ASSERT_FALSE(boxes.empty()) << c.root_x;
        const auto cells = plant_cells(boxes, c.edge);
        EXPECT_EQ(cells.size(), boxes.size()) << c.root_x;
        // Near, the crown of radius 4 rises two cells over the lifted trunk top (y 11); far, one
        // coarse cell over the coarse top (y 5) without the lift.
        std::int64_t top = INT64_MIN;
        for (const auto& cell : cells)
            top = std::max(top, std::get<1>(cell));
        if (c.edge == 0.5f) {
            // The trunk top is 4 + 8 - 1 = 11, which is coarse cell 11 / 2 = 5. Both branches
            // accept two rows for the top.
            EXPECT_GE(top, 5) << c.root_x;
            EXPECT_LE(top, 6) << c.root_x;
        } else {
            EXPECT_GE(top, 13) << c.root_x;
            EXPECT_LE(top, 14) << c.root_x;
        }
    }
}

TEST(PlantCubes, VitalityScalesSmallPlants) {
    struct Case {
        std::uint16_t vitality;
        float size;
    };
    // Size is vitality x 1.5 m / 1000, so 500 gives 0.75 m.
    const Case cases[] = {{0, 0.0f}, {1, 6.0f * 0.25f / 1000.0f}, {500, 0.75f}, {1000, 1.5f}};
    for (const Case& c : cases) {
        living::VegetationVisual v;
        v.species = {plant_small_species(7, 13)};
        v.organisms = {plant_organism(21, 7, {4, 2, 4}, {}, c.vitality)};
        const auto boxes = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);
        std::vector<PlantCube> expected;
        // At vitality 0 the expected list stays empty: the plant is skipped, not drawn at size 0.
        if (c.vitality != 0)
            cover::cover_plant_visual(13, c.size, 11, 9, 0, 21, {1.125f, 0.5f, 1.125f}, false, expected);
        EXPECT_EQ(boxes, expected) << c.vitality;
    }
}

TEST(PlantCubes, RadiusTestsTheCornerThenTheCellCentre) {
    struct Case {
        std::int64_t root_x;
        bool drawn;
    };
    // Radius 10 m: root x = 40 has its corner at exactly 10 m but its centre at 10.125 m.
    const Case cases[] = {{39, true}, {40, false}, {41, false}, {-40, true}, {-41, false}};
    for (const Case& c : cases) {
        // For x = -40 the corner is the farther point, at exactly 10 m, with the centre at 9.875
        // m. It is drawn, so the limit itself still counts as inside.
        living::VegetationVisual v;
        v.species = {plant_small_species(7, 21)};
        v.organisms = {plant_organism(1, 7, {c.root_x, 0, 0})};
        const auto boxes = cover::collect_plant_cubes(v, {0.0f, 0.0f, 0.0f}, 10.0f, 36.0f);
        EXPECT_EQ(!boxes.empty(), c.drawn) << c.root_x;
    }
}

TEST(PlantCubes, MissingSpeciesSkipsAndTheFirstEntryOfAnIdCounts) {
    living::VegetationVisual v;
    living::Species second = plant_small_species(7, 21);
    second.season_colours = {30, 30, 30, 30};
    // Id 7 appears twice. Colour 30 belongs to the second entry alone, so any box of that colour
    // would show that the wrong one was used.
    v.species = {plant_small_species(8, 21), plant_small_species(7, 21), second};
    v.organisms = {plant_organism(1, 7, {0, 0, 0}), plant_organism(2, 99, {1, 0, 0})};
    const auto boxes = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f);
    // 14 boxes are one plant of form 21, so the organism of unknown species 99 added none.
    ASSERT_EQ(boxes.size(), 14u);
    for (const PlantCube& b : boxes)
        EXPECT_TRUE(b.colour == 11 || b.colour == 9) << int(b.colour);
}

TEST(PlantCubes, NoOrganismStartsFrom149001Boxes) {
    // 45 boxes a plant: 3311 plants hold 148,995 boxes, so one more starts and ends at 149,040.
    living::VegetationVisual v;
    v.species = {plant_small_species(7, 13)};
    // Rows of 64 keep all 4000 plants within about 16 m in x and z, so the radius drops none and
    // the box limit alone ends the list.
    for (std::int64_t i = 0; i < 4000; ++i)
        v.organisms.push_back(plant_organism(static_cast<std::uint64_t>(i), 7, {i % 64, 0, i / 64}));
    EXPECT_EQ(cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 36.0f).size(), 149'040u);
}

TEST(PlantCubes, CapFallingInsideATreeReturnsExactly150000) {
    living::VegetationVisual tree_only;
    tree_only.species = {plant_tree_species(1, 0, 6), plant_small_species(7, 13)};
    const GlobalCell root{0, 4, 300};  // 75 m away
    std::vector<GlobalCell> cells = plant_skeleton(root, 20);
    // The skeleton of 20 + 4 cells is extended along z to the full 32, which gives the crown
    // enough boxes for the test.
    for (int k = 1; cells.size() < 32; ++k)
        cells.push_back({root.x, root.y + 19, root.z + k});
    tree_only.organisms = {plant_organism(1, 1, root, cells)};
    // The detail distance of 200 m keeps this tree, 75 m away, in quarter-metre boxes.
    const std::size_t tree_boxes = cover::collect_plant_cubes(tree_only, kPlantViewer, 96.0f, 200.0f).size();
    // The least size for which the plan below works. With 1005 boxes, 148,995 / 45 = 3311 plants
    // fill 148,995, below 149,001. With 1004, rounding up gives 3312 plants and 149,040, and the
    // tree would not start.
    ASSERT_GE(tree_boxes, 1'005u);

    // Nearer plants of 45 boxes fill the list so that the tree starts below 149,001 and would pass
    // 150,000; a plant beyond the tree is never reached.
    living::VegetationVisual v = tree_only;
    // Rounded up, so that plants and tree together reach at least 150,000 boxes.
    const std::size_t plants = (150'000 - tree_boxes + 44) / 45;
    ASSERT_LT(plants * 45, 149'001u);
    for (std::size_t i = 0; i < plants; ++i)
        v.organisms.push_back(plant_organism(100 + i, 7, {static_cast<std::int64_t>(i % 64), 0,
                                                          static_cast<std::int64_t>(i / 64)}));
    // At 90 m it is inside the 96 m radius but farther than the tree, so it is the cap that keeps
    // it out.
    v.organisms.push_back(plant_organism(99'999, 7, {0, 0, 360}));
    const auto boxes = cover::collect_plant_cubes(v, kPlantViewer, 96.0f, 200.0f);
    ASSERT_EQ(boxes.size(), 150'000u);
    EXPECT_EQ(boxes.back().size, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
    // The plants fill the first plants x 45 places, so this is the tree's first box and the one
    // before it is a plant's. The list therefore ends inside the tree.
    EXPECT_EQ(boxes[plants * 45].size, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(boxes[plants * 45 - 1].colour, 11);
}

} // namespace
