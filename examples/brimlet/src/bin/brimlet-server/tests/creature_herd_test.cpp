// The herd on small hand-made arenas: creatures face the way they walk and keep to ground a walker
// could stand on, whatever walls, cliffs and pits lie in their way.

#include <brimlet_server/creature_herd.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

namespace {

using brimlet_server::CreatureHerd;

constexpr double kCell = 0.25;
constexpr std::uint32_t kSide = 160;
// The terrain's columns all top out inside the one layer of bricks from cell 128 to 159.
constexpr std::int64_t kLayerY = 128;

using HeightFn = std::function<std::int64_t(std::int64_t x, std::int64_t z)>;

struct Arena {
    quarn_worldgen::columns::ArenaColumns columns;
    quarn_voxel::Volume terrain{quarn_core::VolumeId{1}};
};

// Solid up to (not including) height(x, z) in every column, air above; dry everywhere, since every
// column is above the sea level of a map without water.
Arena make_arena(const HeightFn& height) {
    Arena a;
    a.columns.side = kSide;
    a.columns.heights.assign(std::size_t{kSide} * kSide, 0);
    for (std::int64_t z = 0; z < kSide; ++z)
        for (std::int64_t x = 0; x < kSide; ++x)
            a.columns.heights[static_cast<std::size_t>(z * kSide + x)] = static_cast<std::uint16_t>(height(x, z));
    constexpr std::int64_t edge = quarn_voxel::kBrickEdge;
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bz = 0; bz < kSide / edge; ++bz)
        for (std::int64_t bx = 0; bx < kSide / edge; ++bx) {
            for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i) {
                const auto local = quarn_voxel::BrickLocalCell::from_index(i);
                const std::int64_t h = height(bx * edge + local.x, bz * edge + local.z);
                cells[i] = kLayerY + local.y < h ? quarn_voxel::MaterialId{1} : quarn_voxel::kAir;
            }
            EXPECT_TRUE(a.terrain
                            .insert_brick({bx, kLayerY / edge, bz},
                                          quarn_voxel::Brick::from_cells_paletted(cells, {1}, false))
                            .has_value());
        }
    return a;
}

std::int64_t column_of(double m) { return static_cast<std::int64_t>(std::floor(m / kCell)); }

// v rotated by the unit quaternion q = (x, y, z, w).
std::array<double, 3> rotate(const std::array<float, 4>& q, const std::array<double, 3>& v) {
    const double ux = q[0], uy = q[1], uz = q[2], w = q[3];
    const std::array<double, 3> t{2 * (uy * v[2] - uz * v[1]), 2 * (uz * v[0] - ux * v[2]),
                                  2 * (ux * v[1] - uy * v[0])};
    return {v[0] + w * t[0] + (uy * t[2] - uz * t[1]), v[1] + w * t[1] + (uz * t[0] - ux * t[2]),
            v[2] + w * t[2] + (ux * t[1] - uy * t[0])};
}

TEST(CreatureRotation, TurnsPlusXOntoTheWalkingDirection) {
    // The quaternion helper itself, against turns worked by hand: a quarter turn about +Y takes
    // +X to -Z, so a creature turned by -pi/2 looks along +Z.
    const double s = std::sqrt(0.5);
    const auto quarter = rotate({0.0f, static_cast<float>(s), 0.0f, static_cast<float>(s)}, {1, 0, 0});
    EXPECT_NEAR(quarter[0], 0.0, 1e-6);
    EXPECT_NEAR(quarter[2], -1.0, 1e-6);
    const auto back = rotate({0.0f, static_cast<float>(-s), 0.0f, static_cast<float>(s)}, {1, 0, 0});
    EXPECT_NEAR(back[2], 1.0, 1e-6);
}

TEST(CreatureHerd, EveryWalkingCreatureFacesAndMovesAlongItsVelocity) {
    Arena arena = make_arena([](std::int64_t, std::int64_t) { return 140; });
    CreatureHerd herd(7);
    ASSERT_EQ(herd.fill(arena.columns, arena.terrain).size(), brimlet_server::kHerdSize);
    std::map<std::uint64_t, std::array<double, 3>> before;
    std::size_t walking = 0;
    std::array<bool, 4> quadrants{};
    for (std::uint64_t tick = 1; tick <= 3000; ++tick) {
        before.clear();
        for (const auto& c : herd.creatures())
            before[c.id] = c.position;
        (void)herd.step(arena.columns, arena.terrain);
        for (const auto& e : herd.motion(tick).entries) {
            // Upright: a turn about +Y only, of unit length.
            EXPECT_EQ(e.rotation[0], 0.0f);
            EXPECT_EQ(e.rotation[2], 0.0f);
            EXPECT_NEAR(e.rotation[1] * e.rotation[1] + e.rotation[3] * e.rotation[3], 1.0f, 1e-5f);
            const double speed = std::hypot(e.velocity[0], e.velocity[2]);
            if (speed < 0.1 || !before.contains(e.id))
                continue;
            ++walking;
            const auto front = rotate(e.rotation, {1, 0, 0});
            const double vx = e.velocity[0] / speed, vz = e.velocity[2] / speed;
            ASSERT_GT(front[0] * vx + front[2] * vz, 0.9999) << "creature " << e.id << " at tick " << tick;
            EXPECT_NEAR(front[1], 0.0, 1e-6);
            // The velocity is the way it really went this tick.
            const auto& from = before[e.id];
            const double dx = e.position[0] - from[0], dz = e.position[2] - from[2];
            EXPECT_GT((dx * vx + dz * vz) / std::hypot(dx, dz), 0.9999);
            quadrants[(vx >= 0 ? 0 : 1) + (vz >= 0 ? 0 : 2)] = true;
        }
    }
    // The herd walked, and in every quarter of the compass, so no sign of a turn goes unchecked.
    EXPECT_GT(walking, 1000u);
    EXPECT_EQ(quadrants, (std::array<bool, 4>{true, true, true, true}));
}

struct GroundCase {
    std::string name;
    HeightFn height;
    // Columns along x where the obstacle stands; the herd must meet it for the case to say anything.
    std::int64_t feature_from;
    std::int64_t feature_to;
    // Whether the herd must have stepped up at least once (a slope it may walk).
    bool climbs;
};

class CreatureGround : public testing::TestWithParam<GroundCase> {};

TEST_P(CreatureGround, CreaturesStandOnGroundAndStepNoHigherOrDeeperThanTheLimit) {
    const GroundCase& c = GetParam();
    Arena arena = make_arena(c.height);
    std::size_t met = 0, climbed = 0, moved = 0;
    // Several seeds, so that creatures meet the obstacle from both sides and at many angles.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        CreatureHerd herd(seed);
        (void)herd.fill(arena.columns, arena.terrain);
        std::map<std::uint64_t, double> last_y;
        for (int tick = 0; tick < 6000; ++tick) {
            (void)herd.step(arena.columns, arena.terrain);
            for (const auto& cr : herd.creatures()) {
                const std::int64_t x = column_of(cr.position[0]), z = column_of(cr.position[2]);
                // On the top of its own column, not in the face of a neighbour's.
                ASSERT_DOUBLE_EQ(cr.position[1], static_cast<double>(c.height(x, z)) * kCell)
                    << "creature " << cr.id << " at column " << x << ", " << z << " tick " << tick;
                met += x >= c.feature_from - 1 && x <= c.feature_to ? 1 : 0;
                if (const auto it = last_y.find(cr.id); it != last_y.end()) {
                    const double dy = cr.position[1] - it->second;
                    ASSERT_LE(dy, brimlet_server::kCreatureStepUpM) << "creature " << cr.id << " tick " << tick;
                    ASSERT_GE(dy, -brimlet_server::kCreatureStepDownM) << "creature " << cr.id << " tick " << tick;
                    climbed += dy > 0 ? 1 : 0;
                    moved += cr.velocity[0] != 0.0f || cr.velocity[2] != 0.0f ? 1 : 0;
                }
                last_y[cr.id] = cr.position[1];
            }
        }
    }
    EXPECT_GT(met, 0u) << "no creature came to the obstacle";
    EXPECT_GT(moved, 10000u);
    if (c.climbs) {
        EXPECT_GT(climbed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, CreatureGround,
    testing::Values(
        // A face of 1 m, four cells, between two plateaus.
        GroundCase{"CliffOfOneMetre", [](std::int64_t x, std::int64_t) { return x < 80 ? 136 : 140; }, 80, 80,
                   false},
        // A ridge two cells high and two wide across the arena.
        GroundCase{"WallOfTwoCells", [](std::int64_t x, std::int64_t) { return x == 80 || x == 81 ? 138 : 136; }, 80,
                   81, false},
        // A trench three cells deep.
        GroundCase{"PitOfThreeCells", [](std::int64_t x, std::int64_t) { return x >= 78 && x < 82 ? 133 : 136; },
                   78, 81, false},
        // One cell up every four columns: a slope they walk up and down.
        GroundCase{"GentleSlope", [](std::int64_t x, std::int64_t) { return 130 + std::min<std::int64_t>(x, 112) / 4; }, 40, 112, true}),
    [](const testing::TestParamInfo<GroundCase>& info) { return info.param.name; });

TEST(CreatureHerd, CreaturesSettleOnGroundThatChangedUnderThem) {
    const Arena flat = make_arena([](std::int64_t, std::int64_t) { return 136; });
    const struct {
        const char* name;
        std::int64_t height;
    } cases[] = {{"dug away", 130}, {"built up", 139}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreatureHerd herd(11);
        (void)herd.fill(flat.columns, flat.terrain);
        for (int tick = 0; tick < 30; ++tick)
            (void)herd.step(flat.columns, flat.terrain);
        const Arena changed = make_arena([&](std::int64_t, std::int64_t) { return c.height; });
        (void)herd.step(changed.columns, changed.terrain);
        ASSERT_FALSE(herd.creatures().empty());
        for (const auto& cr : herd.creatures())
            EXPECT_DOUBLE_EQ(cr.position[1], static_cast<double>(c.height) * kCell) << "creature " << cr.id;
    }
}

} // namespace
