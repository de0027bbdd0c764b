#include <quarn_client/predict/local_physics.hpp>

#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace {

using namespace quarn_client::predict;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

// Bricks lo..hi on every axis: stone below y = 0, air above.
Volume layered(std::int64_t lo, std::int64_t hi) {
    Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = lo; z <= hi; ++z)
        for (std::int64_t y = lo; y <= hi; ++y)
            for (std::int64_t x = lo; x <= hi; ++x)
                EXPECT_TRUE(v.insert_brick({x, y, z}, Brick::uniform(y < 0 ? 1 : 0, Revision{1})));
    return v;
}

Volume small_body(std::uint64_t id, int cells) {
    Volume v(quarn_core::VolumeId{id});
    Brick b;
    for (int i = 0; i < cells; ++i)
        b.set_cell({static_cast<std::uint8_t>(i), 0, 0}, 2);
    EXPECT_TRUE(v.insert_brick({0, 0, 0}, b));
    return v;
}

TEST(LocalPhysics, WindowedRebuildAroundTheCentre) {
    const Volume big = layered(-20, 19);  // 40^3 bricks: far above the whole-volume limit
    LocalPhysics physics(false);
    physics.rebuild_terrain(big);  // no centre yet
    EXPECT_TRUE(physics.terrain_pending());
    EXPECT_TRUE(physics.bricks().empty());
    EXPECT_FALSE(physics.terrain_body());
    EXPECT_EQ(physics.terrain_generation(), 1u);

    physics.set_centre(std::array<double, 3>{10.1, 2.0, -3.3});
    physics.rebuild_terrain(big);
    EXPECT_FALSE(physics.terrain_pending());
    ASSERT_TRUE(physics.window_box());
    EXPECT_EQ(*physics.window_box(), (CellBox{{16, -8, -38}, {64, 32, 10}}));
    EXPECT_EQ(physics.bricks().size(), 27u);  // bricks 0..2, -1..1, -2..0
    EXPECT_TRUE(physics.bricks().contains({2, -1, -2}));
    ASSERT_TRUE(physics.terrain_body());
    const auto& body = physics.region().body(*physics.terrain_body());
    EXPECT_EQ(body.collider_offset, (std::array<float, 3>{4.0f, -2.0f, -9.5f}));
    EXPECT_EQ(physics.terrain_generation(), 2u);

    // Without a centre again the brick set empties but the old collider stays.
    physics.set_centre(std::nullopt);
    physics.rebuild_terrain(big);
    EXPECT_TRUE(physics.terrain_pending());
    EXPECT_TRUE(physics.bricks().empty());
    EXPECT_EQ(physics.region().body(*physics.terrain_body()).collider_offset, body.collider_offset);
}

TEST(LocalPhysics, WholeVolumeRebuildAndEmptyTerrain) {
    LocalPhysics physics(false);
    physics.rebuild_terrain(layered(-1, 0));
    ASSERT_TRUE(physics.terrain_body());
    EXPECT_FALSE(physics.window_box());
    EXPECT_EQ(physics.bricks().size(), 8u);
    // The tight box of the stone: bricks y = -1, so the collider starts at (-8, -8, -8) m.
    EXPECT_EQ(physics.region().body(*physics.terrain_body()).collider_offset,
              (std::array<float, 3>{-8.0f, -8.0f, -8.0f}));
    EXPECT_EQ(physics.region().engine_body_count(), 1u);

    // A sweep stands on it, through the window.
    const auto move = physics.sweep_character(layered(-1, 0), kPlayerCapsule, {1, 0.05, 1}, {0, -0.1f, 0}, 1 / 60.0f);
    EXPECT_TRUE(move.grounded);
    EXPECT_EQ(physics.window_ok(), 1u);
    EXPECT_EQ(physics.window_rebuilt(), 1u);

    // All air: no grid, the terrain body loses its collider but stays.
    Volume air(quarn_core::VolumeId{1});
    ASSERT_TRUE(air.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{1})));
    physics.rebuild_terrain(air);
    ASSERT_TRUE(physics.terrain_body());
    EXPECT_EQ(physics.bricks().size(), 1u);
}

TEST(LocalPhysics, SweepWithoutTerrainCountsAFailure) {
    LocalPhysics physics(false);
    const auto move = physics.sweep_character(layered(-1, 0), kPlayerCapsule, {1, 2, 1}, {0, -0.1f, 0}, 1 / 60.0f);
    EXPECT_EQ(move.translation[1], -0.1f);  // nothing to meet
    EXPECT_EQ(physics.window_failed(), 1u);
}

TEST(LocalPhysics, CoversReachMargins) {
    LocalPhysics physics(false);
    CharacterState s;
    EXPECT_FALSE(physics.covers_reach(s, kPlayerCapsule, 1.0f / 15.0f));  // no bricks
    physics.rebuild_terrain(layered(1, 2));
    struct Case {
        std::array<double, 3> position;
        float vy;
        bool covered;
    };
    // Horizontal margin 5.8/15 + 0.35 = 0.7367 m, vertical 5.7/15 + 0.1 = 0.48 m; bricks 1..2 only.
    const Case cases[] = {
        {{12, 9, 12}, 0.0f, true},
        {{8.73, 9, 12}, 0.0f, false},
        {{8.74, 9, 12}, 0.0f, true},
        {{12, 9, 8.73}, 0.0f, false},
        {{12, 8.47, 12}, 0.0f, false},
        {{12, 8.49, 12}, 0.0f, true},
        {{12, 21.71, 12}, 0.0f, true},  // head + margin 2.28 m up stays in brick 2
        {{12, 21.73, 12}, 0.0f, false},
        {{12, 9, 12}, -600.0f, false},  // the fall spans more than 9 bricks
        {{12, std::nan(""), 12}, 0.0f, false},
    };
    for (const Case& c : cases) {
        s.position = c.position;
        s.velocity[1] = c.vy;
        EXPECT_EQ(physics.covers_reach(s, kPlayerCapsule, 1.0f / 15.0f), c.covered)
            << c.position[0] << " " << c.position[1] << " " << c.position[2] << " " << c.vy;
    }
}

// A bounded world has no bricks past its bounds: reach that leaves it is covered there, while a
// brick missing inside the bounds still is not.
TEST(LocalPhysics, CoversReachCountsBricksOutsideTheBoundsAsCovered) {
    Volume bounded(quarn_core::VolumeId{1}, quarn_voxel::VolumeBounds{{0, 0, 0}, {2, 0, 2}});
    for (std::int64_t z = 0; z <= 2; ++z)
        for (std::int64_t x = 0; x <= 2; ++x)
            if (x != 2 || z != 2) {
                EXPECT_TRUE(bounded.insert_brick({x, 0, z}, Brick::uniform(1, Revision{1})));
            }
    LocalPhysics physics(false);
    physics.rebuild_terrain(bounded);
    CharacterState s;
    struct Case {
        std::array<double, 3> position;
        bool covered;
    };
    const Case cases[] = {
        // At y = 7 m the reach spans bricks y = 0 and y = 1, the second past the bounds' top.
        {{0.5, 7, 0.5}, true},    // also reaches x, z = -1, past the bounds
        {{12, 7, 12}, true},      // every brick within the bounds present
        {{20.5, 7, 20.5}, false}, // reaches brick (2, 0, 2), within the bounds and missing
        {{0.5, 7, 23.5}, true},   // reaches (0, 0, 2) and z = 3, past the bounds
    };
    for (const Case& c : cases) {
        s.position = c.position;
        EXPECT_EQ(physics.covers_reach(s, kPlayerCapsule, 1.0f / 15.0f), c.covered)
            << c.position[0] << " " << c.position[1] << " " << c.position[2];
    }
}

// The centre of a far server position saturates the window box at the end of the cell range: the
// copy of the brick there stops at the box's last cell instead of running past it.
TEST(LocalPhysics, WindowAtTheEndOfTheCellRange) {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLastBrick = kLast >> 5;
    Volume far(quarn_core::VolumeId{1});
    ASSERT_TRUE(far.insert_brick({kLastBrick, 0, 0}, Brick::uniform(1, Revision{1})));
    ASSERT_TRUE(far.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1})));  // too wide to take whole
    LocalPhysics physics(false);
    physics.set_centre(std::array<double, 3>{2.5e18, 0.5, 0.5});
    physics.rebuild_terrain(far);
    ASSERT_TRUE(physics.window_box());
    EXPECT_EQ(*physics.window_box(), (CellBox{{kLast - 24, -14, -22}, {kLast, 26, 26}}));
    EXPECT_EQ(physics.bricks(), (std::set<quarn_voxel::BrickCoord>{{kLastBrick, 0, 0}}));
    EXPECT_TRUE(physics.terrain_body());
}

BodyEntry entry(std::uint64_t entity, std::optional<Volume> volume, std::uint64_t revision, quarn_replica::Vec3d at) {
    BodyEntry e;
    e.entity = entity;
    e.volume = std::move(volume);
    e.revision = revision;
    e.sample.position = at;
    return e;
}

TEST(LocalPhysics, ParkedBodiesAreSuspendedUntilDropped) {
    LocalPhysics physics(true);
    std::vector<BodyEntry> entries;
    entries.push_back(entry(5, small_body(5, 3), 1, {0, -45, 25}));  // parked high
    entries.push_back(entry(6, small_body(6, 2), 1, {0, -45, 0}));   // parked low
    entries.push_back(entry(7, small_body(7, 1), 1, {3, 2, 0}));     // ordinary
    entries.push_back(entry(8, std::nullopt, 1, {3, 2, 0}));         // no volume: skipped
    physics.sync_bodies(entries, false, 0.0);
    ASSERT_EQ(physics.bodies().size(), 3u);
    const LocalBody& high = physics.bodies().at(5);
    EXPECT_EQ(high.kind, 1);
    EXPECT_FALSE(high.resumed);
    EXPECT_EQ(physics.region().body(high.body).suspended, 1);
    EXPECT_EQ(physics.region().body(high.body).restitution, 0.45f);
    EXPECT_EQ(physics.region().body(high.body).collider_mode, 2);
    EXPECT_EQ(physics.bodies().at(6).kind, 0);
    EXPECT_EQ(physics.region().body(physics.bodies().at(6).body).restitution, 0.15f);
    EXPECT_EQ(physics.bodies().at(7).kind, 2);
    EXPECT_TRUE(physics.bodies().at(7).resumed);
    // Two solid cells of 0.25 m at 2000 kg/m^3.
    ASSERT_TRUE(physics.region().body(physics.bodies().at(6).body).mass_override);
    EXPECT_FLOAT_EQ(physics.region().body(physics.bodies().at(6).body).mass_override->mass, 62.5f);

    physics.drop_parked_body(1, 10.5f, 0.45f);
    const LocalBody& dropped = physics.bodies().at(5);
    EXPECT_TRUE(dropped.resumed);
    EXPECT_EQ(physics.region().body(dropped.body).suspended, 0);
    EXPECT_EQ(physics.region().body_state(dropped.body).translation, (std::array<float, 3>{0.0f, 10.5f, 25.0f}));
    physics.drop_parked_body(1, 10.5f, 0.45f);  // no other parked high body: nothing
    EXPECT_FALSE(physics.bodies().at(6).resumed);

    // A revision that empties the volume removes the body; an entity left out is removed too.
    std::vector<BodyEntry> next;
    next.push_back(entry(5, small_body(5, 0), 2, {0, 10, 25}));
    next.push_back(entry(7, std::nullopt, 1, {3, 2, 0}));
    const BodyId gone = physics.bodies().at(5).body;
    physics.sync_bodies(next, false, 0.0);
    EXPECT_EQ(physics.bodies().size(), 1u);
    EXPECT_TRUE(physics.bodies().contains(7));
    EXPECT_EQ(physics.region().body(gone).removed, 1);
}

TEST(LocalPhysics, MirroredBodiesFollowTheirPose) {
    LocalPhysics physics(false);
    std::vector<BodyEntry> entries;
    entries.push_back(entry(7, small_body(7, 1), 1, {3, 2, 0}));
    entries[0].sample.linear_velocity = {6, 0, 0};
    entries[0].sample.tick = 100;
    physics.sync_bodies(entries, false, 0.0);
    const LocalBody& body = physics.bodies().at(7);
    EXPECT_EQ(physics.region().body(body.body).contact_response_off, 1);
    EXPECT_EQ(physics.region().body_state(body.body).translation, (std::array<float, 3>{3, 2, 0}));
    // Extrapolated 5 ticks at 6 m/s: 0.5 m; beyond 10 ticks it is capped.
    const auto stripped = strip_body_entries(entries);
    ASSERT_EQ(stripped.size(), 1u);
    EXPECT_FALSE(stripped[0].volume);
    physics.sync_bodies(stripped, true, 105.0);
    EXPECT_FLOAT_EQ(physics.region().body_state(body.body).translation[0], 3.5f);
    physics.sync_bodies(stripped, true, 160.0);
    EXPECT_FLOAT_EQ(physics.region().body_state(body.body).translation[0], 4.0f);
}

TEST(LocalPhysics, BodyMassProperties) {
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(small_body(1, 2));
    ASSERT_TRUE(grid && *grid);
    const BodyMassProperties p = body_mass_properties(**grid, 0.25);
    EXPECT_DOUBLE_EQ(p.mass, 2 * 2000 * 0.25 * 0.25 * 0.25);
    EXPECT_DOUBLE_EQ(p.centre_of_mass[0], 0.25);
    EXPECT_DOUBLE_EQ(p.centre_of_mass[1], 0.125);
    // Two cubes of m = 31.25 kg, 0.125 m from the centre along x: Ixx = 2 m a^2/6.
    EXPECT_DOUBLE_EQ(p.inertia[0], 2 * 31.25 * 0.0625 / 6.0);
}

} // namespace
