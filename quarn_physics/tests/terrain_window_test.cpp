/*
 * Checks, against small hand-built volumes, how a TerrainWindow turns the cells around a position
 * into a collider in a PhysicsRegion, and how the cell probes answer for ladders, ground, grip and
 * water. The window tests call update or update_at repeatedly on one window and region, because
 * the centre, key, cell size and body it remembers decide whether a call reuses or rebuilds.
 * Timings in the result mark a rebuild, and the body table length shows whether a body was added.
 * Where the collider itself matters, a character is moved down and its stopping height is compared
 * with the stone's top. The probe tests need no region.
 */
#include <quarn_physics/terrain_window.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_physics {
namespace {

using quarn_voxel::Brick;
using quarn_voxel::Revision;
using quarn_voxel::Volume;

// Bricks -2..2 on every axis: stone below y = 0, air above.
Volume terrain() {
    Volume v(quarn_core::VolumeId{1});
    // At 32 cells a brick this fills cells -64..95 on each axis, or -16 m to 24 m with 0.25 m
    // cells; a window reaching past that fails as not resident. The insertions use EXPECT because
    // gtest's ASSERT macros only compile in functions returning void.
    for (std::int64_t z = -2; z <= 2; ++z)
        for (std::int64_t y = -2; y <= 2; ++y)
            for (std::int64_t x = -2; x <= 2; ++x)
                EXPECT_TRUE(v.insert_brick({x, y, z}, Brick::uniform(y < 0 ? 1 : 0, Revision{1})));
    return v;
}

TEST(TerrainWindow, ReuseAndRebuild) {
    const Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    auto first = w.update(region, v, 0.25f, {0, 1, 0}, 7);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_body, 1);
    EXPECT_EQ(first->body, 0u);
    EXPECT_TRUE(first->timings.has_value());
    EXPECT_EQ(w.present, 1u);
    // The 33 x 33 x 33 box around cell (0, 4, 0) reaches down to cell -12: 12 solid layers.
    const RegionBody& body = region.body(first->body);
    // The offset is the low corner of the solid part in metres: -16 * 0.25 = -4 on x and z, and
    // -12 * 0.25 = -3 on y.
    EXPECT_EQ(body.collider_offset, (std::array<float, 3>{-4.0f, -3.0f, -4.0f}));
    EXPECT_EQ(region.body(first->body).contact_response_off, 1);

    struct Case {
        std::array<double, 3> position;
        std::uint64_t key;
        float s;
        bool rebuilds;
    };
    // The order matters, since each case starts from the window the one before left. The second
    // moves 2.4 m on all three axes, about 4.2 m in a straight line, and is still reused, while
    // 2.6 m on x alone rebuilds: the distance is judged per axis. The fourth changes only the key.
    // The fifth changes the cell size, and the sixth repeats it to show that the new state was
    // stored.
    const Case cases[] = {
        {{0, 1, 0}, 7, 0.25f, false},
        {{2.4, 3.4, -2.4}, 7, 0.25f, false},
        {{2.6, 1, 0}, 7, 0.25f, true},
        {{2.6, 1, 0}, 8, 0.25f, true},
        {{0.6, 1, 0}, 8, 0.0625f, true},
        {{0.6, 1, 0}, 8, 0.0625f, false},
    };
    for (const Case& c : cases) {
        auto u = w.update(region, v, c.s, c.position, c.key);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->has_body, 1);
        EXPECT_EQ(u->body, first->body);
        EXPECT_EQ(u->timings.has_value(), c.rebuilds) << c.position[0] << " " << c.key << " " << c.s;
    }
    EXPECT_EQ(region.body_table_length(), 1u);
}

TEST(TerrainWindow, EmptyWindowsAndLaterTerrain) {
    Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    ASSERT_TRUE(w.update(region, v, 0.25f, {0, 1, 0}, 1));
    const BodyId first = w.body;
    // y = 14 is cell 56, so the box covers cells 40 to 72, which are all air. That is a success
    // without a body, not an error.
    auto empty = w.update(region, v, 0.25f, {0, 14, 0}, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->has_body, 0);
    EXPECT_EQ(w.present, 0u);
    // The body stays in the region, without a collider.
    EXPECT_EQ(region.body_table_length(), 1u);
    EXPECT_EQ(region.engine_body_count(), 1u);
    EXPECT_EQ(region.body(first).removed, 0);
    // The full 1 m fall from 0.5 to -0.5 passes through the stone's top at y = 0, which proves
    // that the old collider no longer takes part in collisions.
    const CharacterMove fall = region.move_character({0.5f, 0.3f, 80}, {0, 0.5, 0}, {0, -1, 0}, 1.0f / 60);
    EXPECT_EQ(fall.translation[1], -1.0f);

    // Replaces an air brick with stone from y = 8 m to 16 m, so the same box now has solid cells
    // 40 to 63.
    ASSERT_TRUE(v.insert_brick({0, 1, 0}, Brick::uniform(1, Revision{2})));
    // Position and cell size are as in the empty update; the key goes from 1 to 2 along with the
    // terrain.
    auto again = w.update(region, v, 0.25f, {0, 14, 0}, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->has_body, 1);
    // The detached body takes the new collider.
    EXPECT_EQ(again->body, first);
    EXPECT_EQ(region.body_table_length(), 1u);
    const CharacterMove land = region.move_character({0.5f, 0.3f, 80}, {0, 16.5, 0}, {0, -1, 0}, 1.0f / 60);
    EXPECT_NEAR(16.5 + land.translation[1], 16.0 + kCharacterOffset, 0.01);
}

TEST(TerrainWindow, AlternatingFloorAndOpenAirKeepsOneBody) {
    const Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    for (int n = 0; n < 200; ++n) {
        // The 13 m jump is far beyond the reuse distance, so collider and open air swap on every
        // pass. A body added per swap would show in the table length below.
        auto u = w.update(region, v, 0.25f, {0, n % 2 == 0 ? 1.0 : 14.0, 0}, 1);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->has_body, n % 2 == 0 ? 1 : 0);
    }
    // The last pass, n = 199, was in open air, so this clears a window whose body is already
    // detached. The next update must still find that body instead of adding a second one.
    w.clear(region);
    ASSERT_TRUE(w.update(region, v, 0.25f, {0, 1, 0}, 1));
    EXPECT_EQ(region.body_table_length(), 1u);
    EXPECT_EQ(region.engine_body_count(), 1u);
    EXPECT_EQ(region.body(w.body).contact_response_off, 1);
    const CharacterMove stand = region.move_character({0.5f, 0.3f, 80}, {0, 0.5, 0}, {0, -1, 0}, 1.0f / 60);
    EXPECT_NEAR(0.5 + stand.translation[1], kCharacterOffset, 0.01);
}

TEST(TerrainWindow, ReusedBodyFollowsTheCellSizeAndPhysicsOrigin) {
    // Stone below y = 0, whatever the cell size.
    const Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    ASSERT_TRUE(w.update(region, v, 0.25f, {0, 9, 0}, 1));
    const BodyId first = w.body;
    struct Case {
        float s;
        std::array<double, 3> origin;
        double top;  // in the region frame
    };
    // An origin 0.1 m down is 0.4 of a coarse cell and 1.6 fine cells. Rounding it to whole cells
    // would misplace the floor by 0.1 m or 0.025 m, both outside the 0.01 m tolerance. The key
    // stays at 1 throughout, so the changes of cell size have to cause the rebuilds.
    const Case cases[] = {
        {0.0625f, {0, 0, 0}, 0.0},
        {0.25f, {0.3, -0.1, 0}, 0.1},  // the region frame is 0.1 m below the world's
        {0.0625f, {0.3, -0.1, 0}, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " " << c.origin[0]);
        // Feet are given in the region frame, 0.5 m above the expected floor, and serve both the
        // window and the character.
        const std::array<double, 3> feet = {0, 0.5 + c.top, 0};
        auto u = w.update_at(region, v, c.s, feet, 1, c.origin);
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(u->body, first);
        const CharacterMove m = region.move_character({0.5f, 0.3f, 80}, feet, {0, -1, 0}, 1.0f / 60);
        EXPECT_NEAR(feet[1] + m.translation[1], c.top + kCharacterOffset, 0.01);
    }
    EXPECT_EQ(region.body_table_length(), 1u);
}

TEST(TerrainWindow, BoxAtTheCellLimitsIsHeldThere) {
    const Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    // The saturated centre cell's box runs to i64::MAX, where no brick is resident, rather than
    // wrapping round to an all-air box at the other end.
    for (const double x : {1e300, -1e300}) {
        // Only x is extreme; y and z are values that succeed elsewhere, so the failure comes from
        // x alone.
        auto u = w.update(region, v, 0.25f, {x, 1, 0}, 1);
        ASSERT_FALSE(u) << x;
        EXPECT_TRUE(std::holds_alternative<OccupancyError::NotResident>(u.error().value)) << x;
    }
}

TEST(TerrainWindow, ErrorsKeepThePreviousWindowAndClearForcesARebuild) {
    const Volume v = terrain();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow w;
    ASSERT_TRUE(w.update(region, v, 0.25f, {0, 1, 0}, 1));
    const TerrainWindow before = w;
    // Cells beyond brick 2 are not resident.
    auto far = w.update(region, v, 0.25f, {30, 1, 0}, 1);
    ASSERT_FALSE(far);
    EXPECT_TRUE(std::holds_alternative<OccupancyError::NotResident>(far.error().value));
    // Key 2 differs from the stored 1. Were it kept after the failure, a later update with key 2
    // could pass for a reuse of terrain that was never built.
    auto nan_origin = w.update_at(region, v, 0.25f, {0, 1, 0}, 2, {NAN, 0, 0});
    ASSERT_FALSE(nan_origin);
    EXPECT_EQ(nan_origin.error().message(), "physics origin cannot be represented in this occupancy grid's cell frame");
    EXPECT_EQ(w.present, before.present);
    EXPECT_EQ(w.body, before.body);
    EXPECT_EQ(w.centre, before.centre);
    EXPECT_EQ(w.key, before.key);
    // The previous collider still holds the character up.
    const CharacterMove stand = region.move_character({0.5f, 0.3f, 80}, {0, 0.05, 0}, {0, -0.5f, 0}, 1.0f / 60);
    EXPECT_GT(stand.translation[1], -0.1f);

    w.clear(region);
    EXPECT_EQ(w.present, 0u);
    // NaN compares unequal to everything, itself included, so it needs isnan here and no later
    // position can count as near this centre.
    EXPECT_TRUE(std::isnan(w.centre[0]));
    EXPECT_EQ(w.key, ~std::uint64_t{0});
    EXPECT_EQ(w.cell_size, 0.0f);
    auto rebuilt = w.update(region, v, 0.25f, {0, 1, 0}, 1);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(rebuilt->timings.has_value());

    // Clearing a window that never had a body must be harmless.
    TerrainWindow never;
    never.clear(region);
    EXPECT_EQ(never.present, 0u);
}

TEST(CellProbes, LadderProbe) {
    Volume v(quarn_core::VolumeId{1});
    Brick b;
    for (int y = 0; y < 20; ++y) {
        b.set_cell({4, static_cast<std::uint8_t>(y), 0}, 5);   // x in [1, 1.25], up to 5 m
        b.set_cell({3, static_cast<std::uint8_t>(y), 8}, 5);   // x in [0.75, 1], z in [2, 2.25]
        b.set_cell({0, static_cast<std::uint8_t>(y), 8}, 5);   // x in [0, 0.25], z in [2, 2.25]
    }
    b.set_cell({9, 0, 0}, 2);  // not climbable
    ASSERT_TRUE(v.insert_brick({0, 0, 0}, b));
    const std::vector<MaterialId> ladders = {3, 5};
    const CharacterCapsule capsule{0.5f, 0.3f, 80};
    struct Case {
        std::array<double, 3> feet;
        std::optional<LadderHit> hit;
    };
    // Feet at z = 0.125 or 2.125 lie on the middle of a cell, so the directions have no z part. In
    // the tie, the columns at x in [0, 0.25] and [0.75, 1] are both 0.25 m from x = 0.5. Feet at
    // 2.5 touch the cell of material 2, which is not in the list, and the nearest listed column
    // ends 1.25 m away.
    const Case cases[] = {
        {{0.9, 0, 0.125}, LadderHit{{1, 0}, 5.0}},
        {{1.125, 0, 0.125}, std::nullopt},         // the footprint's centre: no direction
        {{1.05, 0, 0.125}, LadderHit{{1, 0}, 5.0}},  // inside, off-centre: towards the centre
        {{0.5, 0, 2.125}, LadderHit{{-1, 0}, 5.0}},  // a tie: the smaller x wins
        {{2.5, 0, 0.125}, std::nullopt},           // beyond the reach
        {{0.9, NAN, 0.125}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hit = ladder_probe(v, ladders, capsule, c.feet);
        ASSERT_EQ(hit.has_value(), c.hit.has_value()) << c.feet[0];
        if (hit) {
            EXPECT_FLOAT_EQ(hit->direction[0], c.hit->direction[0]);
            EXPECT_FLOAT_EQ(hit->direction[1], c.hit->direction[1]);
            EXPECT_EQ(hit->top, c.hit->top);
        }
    }
    EXPECT_FALSE(ladder_probe(v, {}, capsule, {0.9, 0, 0.125}));
    // Material 2 is listed now, but its cell starts at x = 2.25, 1.35 m from the feet.
    const std::vector<MaterialId> one = {2};
    EXPECT_FALSE(ladder_probe(v, one, capsule, {0.9, 0, 0.125}));
}

TEST(CellProbes, LadderProbeLooksNearTheFeetWhateverTheCapsule) {
    Volume v(quarn_core::VolumeId{1});
    Brick b;
    for (int y = 0; y < 8; ++y)
        b.set_cell({4, static_cast<std::uint8_t>(y), 0}, 5);  // 1 m from the origin column
    ASSERT_TRUE(v.insert_brick({0, 0, 0}, b));
    Brick far;
    for (int y = 0; y < 8; ++y)
        far.set_cell({8, static_cast<std::uint8_t>(y), 0}, 5);  // x = 10 m: column 40
    ASSERT_TRUE(v.insert_brick({1, 0, 0}, far));
    Brick high;
    high.set_cell({0, 4, 0}, 5);  // y = 25 m: height cell 100
    ASSERT_TRUE(v.insert_brick({0, 3, 0}, high));
    const std::vector<MaterialId> ladders = {5};
    struct Case {
        const char* name;
        CharacterCapsule capsule;
        std::array<double, 3> feet;
        std::optional<std::array<float, 2>> direction;
    };
    // With 0.25 m cells, x = 5.5 is column 22, 18 from both column 4 and column 40, so nothing is
    // found despite the 50 m radius. x = 8 is column 32, only 8 from column 40. In the tall case
    // the high cell is at height 100, above the 64 cells searched from height 0.
    const Case cases[] = {
        {"a wide capsule still finds the near column", {0.6f, 50.0f, 80}, {0.125, 0, 0.125}, {{1, 0}}},
        {"columns 18 cells from the feet are beyond the bound", {0.6f, 50.0f, 80}, {5.5, 0, 0.125}, std::nullopt},
        {"the bound is the feet's column, not the range's end", {0.6f, 50.0f, 80}, {8.0, 0, 0.125}, {{1, 0}}},
        {"a tall capsule looks at the lowest 64 cells", {1000.0f, 0.3f, 80}, {-0.2, 0, 0.125}, std::nullopt},
        {"the ranges may end at the cell limits", {0.6f, 0.3f, 80}, {1e300, 0, 0.5}, std::nullopt},
        {"the ranges may begin there", {0.6f, 0.3f, 80}, {-1e300, -1e300, -1e300}, std::nullopt},
        {"a huge capsule at the limits", {1e30f, 1e30f, 80}, {1e300, 1e300, 1e300}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hit = ladder_probe(v, ladders, c.capsule, c.feet);
        ASSERT_EQ(hit.has_value(), c.direction.has_value()) << c.name;
        if (hit) {
            EXPECT_FLOAT_EQ(hit->direction[0], (*c.direction)[0]) << c.name;
            EXPECT_FLOAT_EQ(hit->direction[1], (*c.direction)[1]) << c.name;
        }
    }
    // A tall capsule whose feet stand by the high cell finds it.
    const auto up = ladder_probe(v, ladders, {1000.0f, 0.3f, 80}, {-0.2, 24.5, 0.125});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->top, 25.25);
}

TEST(CellProbes, GroundGripAndWater) {
    const Volume v = terrain();
    EXPECT_EQ(ground_probe(v, {0.1, 0.2, 0.1}), (GroundCell{{0, -1, 0}, 1}));
    EXPECT_EQ(ground_probe(v, {0.1, 0.04, 0.1}), (GroundCell{{0, -1, 0}, 1}));
    EXPECT_FALSE(ground_probe(v, {0.1, 0.4, 0.1}));
    EXPECT_FALSE(ground_probe(v, {INFINITY, 0.2, 0.1}));
    Volume fine = terrain();
    fine.set_cell_size_code(1);
    // Cell -1 is stone too, yet -2 is returned: the probe reads the cell at a depth below the
    // feet, not the first solid one on the way down. A drop of more than 0.2625 m and at most 0.29
    // m fits all the finite cases here.
    EXPECT_EQ(ground_probe(fine, {0.1, 0.2, 0.1}), (GroundCell{{1, -2, 1}, 1}));

    EXPECT_EQ(surface_grip_factor(0, true), 1.0f);
    EXPECT_FLOAT_EQ(surface_grip_factor(0x8000, false), 0.6f);
    EXPECT_FLOAT_EQ(surface_grip_factor(0xF123, false), 0.6f);
    EXPECT_FLOAT_EQ(surface_grip_factor(0x8000, true), 0.54f);
    // Half of 0x8000 loses half of the 0.4, so the factor falls linearly from 1 and is held at 0.6
    // from 0x8000 up. The flag takes a further tenth, 0.6 to 0.54, but leaves the 1.0 at zero
    // alone.
    EXPECT_FLOAT_EQ(surface_grip_factor(0x4000, false), 0.8f);

    const WaterSample absent{};
    EXPECT_EQ(absent.depth_at(0), -INFINITY);
    EXPECT_FALSE(absent.is_submerged(-100));
    const WaterSample water{1, 1.1};
    EXPECT_FLOAT_EQ(water.depth_at(0.1), 1.0f);
    EXPECT_TRUE(water.is_submerged(0.0));
    // Depth is the surface height less the given height: 1.1 counts as submerged and 1.09 does
    // not.
    EXPECT_FALSE(water.is_submerged(0.01));
    // Plain subtraction would give +INFINITY; a height that is not finite is answered like absent
    // water.
    EXPECT_EQ(water.depth_at(-INFINITY), -INFINITY);

    namespace tp = quarn_voxel::test_palette;
    const auto table = tp::palette({{.id = 2, .name = "ladder", .density_kg_m3 = 600, .flags = 8},
                                    {.id = 4, .name = "stone", .density_kg_m3 = 2600}});
    EXPECT_EQ(climbable_material_ids(table), std::vector<MaterialId>{2});
}

} // namespace
} // namespace quarn_physics
