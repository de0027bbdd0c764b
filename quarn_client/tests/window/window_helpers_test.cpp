/*
 * Checks small independent helpers of the window code on values worked out by hand: the order of
 * bricks by distance, which plants and trees are shown, foliage cubes hidden by terrain, box to
 * cube conversion, the choice of point lights and the lines of a recipe. The helpers share no
 * state, so the tests can run in any order. Two of them are cursors that hand out one accepted
 * item per call and then an empty result, so their expected values also fix the order of the
 * input.
 */
#include <quarn_client/window/cell_box.hpp>
#include <quarn_client/window/foliage_cubes.hpp>
#include <quarn_client/window/ingredient_line.hpp>
#include <quarn_client/window/light_candidates.hpp>
#include <quarn_client/window/nearest_brick_first.hpp>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

namespace quarn_client::window {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

TEST(NearestBrickFirst, OrdersByDistanceThenZYX) {
    // The middle of brick (0, 0, 0), whose edges are 8 m, so its neighbours along the axes are all
    // equally far and show the tie rule.
    const std::array<double, 3> viewer{4, 4, 4};
    const auto before = [&](BrickCoord a, BrickCoord b) { return nearest_brick_first(viewer, a, b); };
    for (BrickCoord other : {BrickCoord{1, 0, 0}, BrickCoord{0, 0, 1}, BrickCoord{-1, 0, 0}, BrickCoord{5, 5, 5}})
        EXPECT_TRUE(before({0, 0, 0}, other));
    EXPECT_TRUE(before({1, 0, 0}, {0, 0, 1}));  // equally far: smaller z first
    EXPECT_FALSE(before({0, 0, 1}, {1, 0, 0}));
    EXPECT_TRUE(before({0, 1, 0}, {0, 0, 1}));
    // A brick never comes before itself, which std::sort requires of its comparison.
    EXPECT_FALSE(before({2, 2, 2}, {2, 2, 2}));

    // With a viewer that is not a number every distance ties and the key order alone decides.
    std::vector<BrickCoord> bricks{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {-3, 0, 0}};
    // NaN compares false with everything, so the distances decide nothing. The order by z, then y,
    // then x still gives std::sort a consistent comparison.
    const std::array<double, 3> lost{NAN, 0, 0};
    std::sort(bricks.begin(), bricks.end(), [&](auto a, auto b) { return nearest_brick_first(lost, a, b); });
    EXPECT_EQ(bricks, (std::vector<BrickCoord>{{-3, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
}

TEST(OrganismOnMeshedTerrain, NeedsTheGroundBrickAndForTreesEverySkeletonBrick) {
    const std::set<BrickCoord> meshed{{0, -1, 0}, {0, 0, 0}};
    const GlobalCell root{3, 0, 3}; // the lowest cell of brick (0, 0, 0): the ground is brick (0, −1, 0)
    // A brick is 32 cells high, so the cell at y = 40 lies in brick (0, 1, 0), which is not in the
    // meshed set.
    const std::vector<GlobalCell> tall{{3, 0, 3}, {3, 40, 3}};
    struct Case {
        const char* name;
        GlobalCell root;
        std::vector<GlobalCell> skeleton;
        bool tree;
        std::set<BrickCoord> meshed;
        bool kept;
    };
    // A plant needs only the brick under its root, even with the tall skeleton. A tree also needs
    // each brick its skeleton touches, but a skeleton of at most the root cell adds nothing: the
    // root's own brick counts only from the second cell on.
    const Case cases[] = {
        {"no meshes", root, {}, false, {}, false},
        {"plant on meshed ground", root, tall, false, {{0, -1, 0}}, true},
        {"ground not meshed", root, {}, false, {{0, 0, 0}}, false},
        {"tree of its root only", root, {root}, true, {{0, -1, 0}}, true},
        {"tree without skeleton", root, {}, true, {{0, -1, 0}}, true},
        {"two cells need the root's brick", root, {{3, 0, 3}, {3, 1, 3}}, true, {{0, -1, 0}}, false},
        {"two cells all meshed", root, {{3, 0, 3}, {3, 1, 3}}, true, meshed, true},
        {"tall tree reaches an unmeshed brick", root, tall, true, meshed, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(organism_on_meshed_terrain(c.root, c.skeleton, c.tree, c.meshed), c.kept) << c.name;
}

// FoliageCubes is a template over the cube type, so this stand-alone type has the fields it reads;
// kind only tells the cubes apart in the results.
struct TestCube {
    std::array<float, 3> centre{};
    std::array<float, 3> size{};
    std::array<float, 2> rotation{};
    std::uint32_t kind = 0;
};

TEST(FoliageCubes, DropsCubesBuriedInSolidTerrain) {
    quarn_voxel::Volume rock(quarn_core::VolumeId{1});
    ASSERT_TRUE(rock.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(0, {})));
    // A copy of the brick is changed, so it has to be inserted again before the volume holds the
    // solid cell.
    auto brick = rock.brick({0, 0, 0}).value().value();
    brick.set_cell({5, 5, 5}, 1); // one solid cell at (1.25..1.5 m)³
    ASSERT_TRUE(rock.insert_brick({0, 0, 0}, brick));

    // Cells are 0.25 m. Cube 1 spans 1.25 to 1.75 m, cells 5 and 6 on each axis, and one solid
    // cell among those eight drops it. Cubes 2 and 4 overlap the same cell but stay, because only
    // unrotated cubes of whole cells are checked.
    const std::vector<TestCube> cubes{
        {{1.5f, 1.5f, 1.5f}, {0.5f, 0.5f, 0.5f}, {}, 1},        // cells 5..6: holds the solid one
        {{1.375f, 1.375f, 1.375f}, {0.25f, 0.25f, 0.25f}, {0.1f, 0}, 2}, // rotated: unchecked
        {{1.375f, 1.375f, 1.375f}, {0.25f, 0.25f, 0.25f}, {}, 3},   // exactly the solid cell
        {{1.375f, 1.375f, 1.375f}, {0.3f, 0.3f, 0.3f}, {}, 4},      // odd size: unchecked
        {{2.5f, 2.5f, 2.5f}, {0.5f, 0.5f, 0.5f}, {}, 5},            // clear
        {{1.625f, 1.375f, 1.375f}, {0.25f, 0.25f, 0.25f}, {}, 6},   // the cell beside: clear
    };
    const auto kinds = [&](const quarn_voxel::Volume* terrain) {
        FoliageCubes<TestCube> cursor(cubes, terrain);
        std::vector<std::uint32_t> out;
        while (auto cube = cursor.next_clear())
            out.push_back(cube->kind);
        return out;
    };
    EXPECT_EQ(kinds(&rock), (std::vector<std::uint32_t>{2, 4, 5, 6}));
    // Without terrain nothing is checked and every cube comes out in its input order.
    EXPECT_EQ(kinds(nullptr), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(CellBox, BecomesACubeCentredOnTheBox) {
    // Lowest cell (2, 0, −1), material 7, size 1 × 3 × 1 cells. The centre is the lowest cell plus
    // half the size, times 0.25: (2 + 0.5) · 0.25 = 0.625 on x and (0 + 1.5) · 0.25 = 0.375 on y.
    const CellBox box{2, 0, -1, 7, 1, 3, 1};
    const quarn_render::CubeInstance cube = box.to_cube_instance(0.25);
    EXPECT_EQ(cube.offset, (std::array<float, 3>{0.625f, 0.375f, -0.125f}));
    EXPECT_EQ(cube.size, (std::array<float, 3>{0.25f, 0.75f, 0.25f}));
    EXPECT_EQ(cube.material, 7u);
    EXPECT_EQ(cube.spare, 0u);
    EXPECT_EQ(cube.rotation, (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(LightCandidates, EmissiveCubesThenLightsWithinSixtyMetres) {
    std::vector<quarn_render::Material> materials(3);
    materials[1].albedo = {0.5f, 0.25f, 0.125f};
    materials[1].emissive = 2.0f;
    materials[2].albedo = {0.0f, 0.0f, 0.0f};
    materials[2].emissive = 1.0f;
    const auto cube = [](float x, std::uint32_t material) {
        quarn_render::CubeInstance c;
        c.offset = {x, 0, 0};
        c.material = material;
        return c;
    };
    // The limit of 60 m is inclusive: 60.0 is kept at a squared distance of 3600 and 60.01 is not.
    // A material index past the table skips the cube.
    const std::vector<quarn_render::CubeInstance> cubes{
        cube(60.0f, 1), cube(60.01f, 1), cube(1.0f, 0) /* not emissive */, cube(1.0f, 9) /* past the table */,
        cube(2.0f, 2),
    };
    const std::vector<quarn_render::PointLight> lights{{{0, 0, 3}, {1, 1, 1}, 5}, {{0, 0, 61}, {1, 1, 1}, 5}};
    LightCandidates cursor(cubes, materials, lights, {0, 0, 0});
    const auto first = cursor.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->distance_sq, 3600.0f);
    // Albedo times emissive times 26: 0.5 · 2 · 26 = 26 for red.
    EXPECT_EQ(first->light.color, (std::array<float, 3>{26.0f, 13.0f, 6.5f}));
    EXPECT_EQ(first->light.range, 14.0f);
    const auto black = cursor.next();
    ASSERT_TRUE(black);
    // Black albedo with emission still counts as a candidate; only the emissive value decides.
    EXPECT_EQ(black->light.color, (std::array<float, 3>{0, 0, 0}));
    const auto light = cursor.next();
    ASSERT_TRUE(light);
    EXPECT_EQ(light->light, lights[0]);
    EXPECT_FALSE(cursor.next());

    // At most 8, nearest first.
    std::vector<quarn_render::PointLight> many;
    // Added farthest first, so the result cannot come out right by input order alone. Of the ten
    // lights those at 9 and 10 m are dropped.
    for (int i = 10; i > 0; --i)
        many.push_back({{static_cast<float>(i), 0, 0}, {1, 1, 1}, 5});
    const auto kept = collect_point_lights(LightCandidates({}, materials, many, {0, 0, 0}));
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().position[0], 1.0f);
    EXPECT_EQ(kept.back().position[0], 8.0f);
}

TEST(IngredientLines, NamesNeedsAndHeldCounts) {
    const std::vector<std::pair<std::uint16_t, std::uint32_t>> tally{{4, 3}, {11, 1}, {2, 2}};
    const ItemNameLookup names = [](std::uint16_t id) -> std::optional<std::string_view> {
        if (id == 4)
            return "Stone block";
        if (id == 2)
            return "Plank";
        return std::nullopt;
    };
    // The lines keep the order of the tally, and without an inventory each held count is 0. An id
    // without a name still gets its line.
    EXPECT_EQ(ingredient_lines(tally, names, std::nullopt),
              (std::vector<IngredientLine>{{"Stone block", 3, 0}, {"Unknown item", 1, 0}, {"Plank", 2, 0}}));
    const std::vector<quarn_protocol::InventoryStack> inventory{{2, 7}, {4, 1}, {2, 9}};
    // The held count is that of the first stack with the id: plank shows 7, and the later stack of
    // 9 is not added.
    EXPECT_EQ(ingredient_lines(tally, names, inventory),
              (std::vector<IngredientLine>{{"Stone block", 3, 1}, {"Unknown item", 1, 0}, {"Plank", 2, 7}}));
}

} // namespace
} // namespace quarn_client::window
