/*
 * Checks the exposure model from its single functions up to one step of a whole world. Tables fix
 * the air temperature, the weather, the fire heat and the shelter probe, while
 * update_player_warmth is fed conditions built by exposure_open_air and then changed field by
 * field. ExposureState carries warmth, wetness and a fraction of a damage point from call to call;
 * whole points are returned, and take_cold_damage turns points into lost health or a death. The
 * last two tests let a world run these parts for its players, including the respawn.
 */
#include <quarn_sim/players/exposure.hpp>
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>

#include "motion_test_world.hpp"

namespace quarn_sim {
namespace {

using namespace motion_support;

constexpr float kExposureNan = std::numeric_limits<float>::quiet_NaN();

// The warmth a player settles at under `k`: 300 steps of the 10 s cap (about 50 warming or
// cooling time constants).
float exposure_settled_warmth(const ExposureConditions& k) {
    // A new state starts at warmth 1, so a target below 1 is reached by cooling. After 3000 s the
    // distance left is about e^-50 of the first one, far below the callers' tolerance of 1e-4.
    ExposureState state;
    for (int n = 0; n < 300; ++n)
        update_player_warmth(state, k, 10.0f);
    return state.warmth;
}

ExposureConditions exposure_open_air(float temperature, float chill) {
    ExposureConditions k;
    k.temperature = temperature;
    k.wind_chill = chill;
    return k;
}

// The base temperature is given in hundredths of a degree: 1000 is the 10 °C of dawn and dusk. The
// swing is uneven, 3 °C up at a quarter of the 72000 ticks and 10 °C down at three quarters. Tick
// and offset add up, so tick 0 with offset 18000 is noon too.
TEST(Exposure, AirTemperatureFollowsTheDay) {
    struct Case {
        std::uint64_t tick;
        std::uint32_t offset;
        float celsius;
    };
    const Case cases[] = {
        {18000, 0, 13.0f},   // noon: 3 °C warmer
        {54000, 0, 0.0f},    // midnight: 10 °C colder
        {0, 18000, 13.0f},   // the offset moves the clock
        {72000, 0, 10.0f},   // dawn of the next day
        {36000, 0, 10.0f},   // dusk
    };
    for (const Case& c : cases)
        EXPECT_NEAR(air_temperature(c.tick, DayClock{72000, c.offset}, 1000), c.celsius, 1e-4f) << c.tick;
    try {
        air_temperature(5, DayClock{0, 0}, 1000);
        ADD_FAILURE() << "a day length of 0 was accepted";
    } catch (const quarn_core::InvariantError& e) {
        EXPECT_STREQ(e.what(), "the day clock has a non-zero length");
    }
}

TEST(Exposure, WeatherKindsTable) {
    using K = quarn_protocol::WeatherKind;
    struct Case {
        K kind;
        float chill;
        float precipitation;
    };
    // 32768 of 65535 is slightly more than a half. Precipitation scales with it, by a further
    // tenth for snow and blizzard, but the chill is compared exactly with round numbers and must
    // not pick up that excess.
    const float l = 32768.0f / 65535.0f;
    const Case cases[] = {{K::Clear, 3.0f, 0}, {K::Rain, 4.0f, l},     {K::Storm, 4.5f, l},
                          {K::Snow, 4.0f, 0.1f * l}, {K::HighWind, 5.0f, 0}, {K::Blizzard, 5.5f, 0.1f * l}};
    for (const Case& c : cases) {
        const WeatherExposure w = weather_exposure(c.kind, 32768);
        EXPECT_EQ(w.wind_chill, c.chill) << int(c.kind);
        EXPECT_FLOAT_EQ(w.precipitation, c.precipitation) << int(c.kind);
    }
}

// Traced through the formula: -3 - 3 = -6 gives 17 / 28 = 0.607, and shelter gives -3 + 6 = 3, so
// 26 / 28 = 0.929. The fire lifts E to -6 + 22.5 = 16.5, or 39.5 / 28, clamped to 1; the
// blizzard's -25.5 lies below -23 and is clamped to 0.
TEST(Exposure, WarmthTargetsOfTheModel) {
    ExposureConditions sheltered = exposure_open_air(-3.0f, 3.0f);
    sheltered.covered = 1;
    sheltered.enclosure = 0.875f;
    ExposureConditions warmed = exposure_open_air(-3.0f, 3.0f);
    warmed.fire_heat = 22.5f;
    ExposureConditions not_finite = exposure_open_air(kExposureNan, kExposureNan);
    not_finite.fire_heat = kExposureNan;
    not_finite.enclosure = kExposureNan;
    struct Case {
        const char* name;
        ExposureConditions k;
        float warmth;  // (E + 23) / 28, clamped
    };
    const Case cases[] = {
        {"-3 °C clear, dry, open: E = -6", exposure_open_air(-3.0f, 3.0f), 17.0f / 28.0f},
        {"covered, enclosure 0.875: S = 1, no chill, +6", sheltered, 26.0f / 28.0f},
        {"a fire 2 m away", warmed, 1.0f},
        {"blizzard at -20 °C", exposure_open_air(-20.0f, 5.5f), 0.0f},
        {"non-finite: 15 °C, no chill", not_finite, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(exposure_settled_warmth(c.k), c.warmth, 1e-4f) << c.name;
}

// One step of 1 s covers 1 - e^(-1 / τ) of the way to the target, so the result reveals the time
// constant: 0.393 for τ = 2 s in deep water, 0.039 for 25 s in rain.
TEST(Exposure, WetnessAndItsTimeConstants) {
    struct Case {
        const char* name;
        float immersion;
        float precipitation;
        std::uint8_t covered;
        float wetness_before;
        float wetness_after;
    };
    const Case cases[] = {
        {"deep water: target 1 at 2 s", 1.0f, 0.0f, 0, 0.0f, 1.0f - std::exp(-0.5f)},
        {"rain: 25 s", 0.0f, 1.0f, 0, 0.0f, 1.0f - std::exp(-1.0f / 25.0f)},
        {"covered from the rain", 0.0f, 1.0f, 1, 0.0f, 0.0f},
        // Drying at 10 °C: 300 / (1 + 1) s.
        {"drying", 0.0f, 0.0f, 0, 1.0f, std::exp(-1.0f / 150.0f)},
        {"immersion above 1 counts as 1", 4.0f, 0.0f, 0, 0.0f, 1.0f - std::exp(-0.5f)},
    };
    for (const Case& c : cases) {
        ExposureConditions k = exposure_open_air(10.0f, 0.0f);
        k.immersion = c.immersion;
        k.precipitation = c.precipitation;
        k.covered = c.covered;
        ExposureState state{1.0f, c.wetness_before, 0.0f};
        update_player_warmth(state, k, 1.0f);
        EXPECT_NEAR(state.wetness, c.wetness_after, 1e-6f) << c.name;
    }
    // Soaked through, the effective temperature is 8 °C lower: 10 °C dry (target 1) against
    // 2 °C when wet (target 25 / 28).
    ExposureConditions soaked = exposure_open_air(10.0f, 0.0f);
    // The immersion holds the wetness up during the whole settling. A wetness set only in the
    // starting state would dry off within the 3000 s, and the warmth would end at the dry target.
    soaked.immersion = 1.0f;
    EXPECT_NEAR(exposure_settled_warmth(soaked), 25.0f / 28.0f, 1e-4f);
}

TEST(Exposure, ColdDamageStartsBelowAFifthOfWarmth) {
    // Blizzard at -20 °C: the target is 0 and warmth falls as e^(-t / 60); it passes 0.2 after
    // 60 ln 5 = 96.6 s.
    const ExposureConditions k = exposure_open_air(-20.0f, 5.5f);
    ExposureState state;
    unsigned points = 0;
    // Warmth is e^-1.6 = 0.2019 after 96 s and 0.1986 after 97 s, so the single call after this
    // loop is the first that can add damage.
    for (int second = 1; second <= 96; ++second)
        points += update_player_warmth(state, k, 1.0f);
    EXPECT_EQ(points, 0u);
    EXPECT_EQ(state.cold_damage, 0.0f);
    EXPECT_NEAR(state.warmth, std::exp(-96.0f / 60.0f), 1e-4f);
    update_player_warmth(state, k, 1.0f);
    EXPECT_GT(state.cold_damage, 0.0f);
    // Whole points are returned while the fraction stays in cold_damage, which therefore ends
    // below 1. At no more than half a point a second, 200 s give about 100 points at most; the
    // rate is small at first, hence the loose lower bound.
    for (int second = 0; second < 200; ++second)
        points += update_player_warmth(state, k, 1.0f);
    EXPECT_GT(points, 50u);  // nearly half a point a second near warmth 0
    EXPECT_LT(points, 101u);
    EXPECT_LT(state.cold_damage, 1.0f);

    // dt is capped at 10 s and a non-finite dt changes nothing.
    ExposureState capped, ten;
    update_player_warmth(capped, k, 1000.0f);
    update_player_warmth(ten, k, 10.0f);
    EXPECT_EQ(capped.warmth, ten.warmth);
    ExposureState unchanged;
    update_player_warmth(unchanged, k, kExposureNan);
    EXPECT_EQ(unchanged.warmth, 1.0f);
}

// The heats fit 30 * (1 - d² / 16) with d the horizontal distance: 30 at 0 m, 22.5 at 2 m, 0 at 4
// m. The head is 0.3 m above the fires, which changes nothing. Two fires simply add up, 22.5 + 30
// = 52.5.
TEST(Exposure, FireHeat) {
    const std::array<double, 3> head{10, 5.2, 12};
    struct Case {
        const char* name;
        FireSource fire;
        float heat;
    };
    const Case cases[] = {
        {"2 m away", {1, 1.0f, {12, 4.9, 12}}, 22.5f},
        {"at its centre", {1, 1.0f, {10, 4.9, 12}}, 30.0f},
        {"4 m away", {1, 1.0f, {10, 4.9, 16}}, 0.0f},
        {"not lit", {0, 1.0f, {10, 4.9, 12}}, 0.0f},
        {"another state word", {2, 1.0f, {10, 4.9, 12}}, 0.0f},
        {"out of fuel", {1, 0.0f, {10, 4.9, 12}}, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(fire_heat_at(head, std::span(&c.fire, 1)), c.heat, 1e-5f) << c.name;
    const FireSource two[] = {cases[0].fire, cases[1].fire};
    EXPECT_NEAR(fire_heat_at(head, two), 52.5f, 1e-5f);
    EXPECT_EQ(fire_heat_at({kExposureNan, 5.2, 12}, two), 0.0f);
}

TEST(Exposure, ShelterOfWallsAndARoof) {
    // A ring of wall 6 cells around cell (40, 48) from the floor up to 8 m, its west side open
    // between the corners when asked, and a roof at 7 m when asked.
    const auto shelter_world = [](bool west_open, bool roof) {
        return floor_world([=](const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId& m) {
            const bool ring = (std::abs(c.x - 40) == 6 && std::abs(c.z - 48) <= 6) ||
                              (std::abs(c.z - 48) == 6 && std::abs(c.x - 40) <= 6);
            // Cells are 0.25 m and the floor ends below cell 16. The corner cells at z 42 and 54
            // stay in place, so the way straight west opens but the diagonals do not, and the
            // enclosure drops by one eighth, from 1 to 0.875.
            if (ring && c.y >= 16 && !(west_open && c.x == 34 && std::abs(c.z - 48) < 6))
                m = test_support::kStone;
            if (roof && c.y == 28 && std::abs(c.x - 40) <= 6 && std::abs(c.z - 48) <= 6)
                m = test_support::kStone;
        });
    };
    const std::array<double, 3> head{10.1, 5.2, 12.1};
    struct Case {
        const char* name;
        bool west_open, roof;
        std::array<double, 3> at;
        ShelterResult shelter;
    };
    const Case cases[] = {
        {"walled in", false, false, head, {false, 1.0f}},
        {"open to the west", true, false, head, {false, 0.875f}},
        {"with a roof", true, true, head, {true, 0.875f}},
        {"inside the wall, which rises above the head", false, false, {8.6, 5.2, 12.1}, {true, 1.0f}},
        {"above the loaded bricks: unavailable is open", false, true, {10.1, 20.0, 12.1}, {false, 0.0f}},
        {"not finite", false, true, {10.1, std::numeric_limits<double>::infinity(), 12.1}, {false, 0.0f}},
    };
    for (const Case& c : cases) {
        const World world = shelter_world(c.west_open, c.roof);
        EXPECT_EQ(shelter_probe(world.terrain().volume, c.at), c.shelter) << c.name;
    }
}

TEST(Exposure, CoverReachesEightMetresUp) {
    // One solid cell `above` cells over the point's cell (8, 8, 8), in a column of loaded bricks.
    const auto roofed = [](std::uint8_t cell_size_code, std::int64_t above) {
        quarn_voxel::Volume volume(kTerrainVolumeId, std::nullopt, cell_size_code);
        const std::int64_t roof = 8 + above;
        // Six bricks make 192 loaded cells, more than the highest roof at cell 8 + 129 = 137, so
        // an uncovered result comes from the probe's range and not from an unloaded brick.
        for (std::int64_t by = 0; by <= 5; ++by) {
            std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
            if (roof >> 5 == by)
                cells[quarn_voxel::BrickLocalCell{8, static_cast<std::uint8_t>(roof & 31), 8}.index()] =
                    test_support::kStone;
            // EXPECT, because a fatal gtest assertion can only stand in a function that returns
            // void.
            EXPECT_TRUE(volume.insert_brick({0, by, 0}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1},
                                                                                        false, false)));
        }
        return volume;
    };
    struct Case {
        std::uint8_t cell_size_code;
        std::int64_t above;
        bool covered;
    };
    // The reach is a length, not a number of cells: 8 m is 32 cells of 0.25 m or 128 cells of
    // 0.0625 m. The last cell within it still covers, the next one does not.
    const Case cases[] = {{0, 32, true}, {0, 33, false}, {1, 128, true}, {1, 129, false}, {0, 1, true}};
    for (const Case& c : cases) {
        const double cell = c.cell_size_code == 0 ? 0.25 : 0.0625;
        const std::array<double, 3> point{8.5 * cell, 8.5 * cell, 8.5 * cell};
        EXPECT_EQ(shelter_probe(roofed(c.cell_size_code, c.above), point).covered, c.covered)
            << int(c.cell_size_code) << " " << c.above;
    }
}

TEST(Exposure, ColdDamageKillsOnlyAtTheLastPoints) {
    struct Case {
        std::uint16_t health;
        std::uint16_t points;
        bool dies;
        std::uint16_t health_after;
    };
    // Points equal to the health kill, one point fewer does not. Nine points against a health of 1
    // must not wrap the unsigned value round to a large health.
    const Case cases[] = {{3, 3, true, 100}, {4, 3, false, 1}, {3, 0, false, 3}, {1, 9, true, 100}};
    for (const Case& c : cases) {
        WorldPlayer player = standing_player(10, 12);
        player.health = c.health;
        player.warmth = 0.1f;
        player.wetness = 0.5f;
        player.cold_damage = 0.25f;
        // The starting values differ from those set by a death, so a reset can be told from a
        // player left alone, and a death added to 4 from a count set to 1.
        player.deaths = 4;
        EXPECT_EQ(take_cold_damage(player, c.points), c.dies) << c.health;
        EXPECT_EQ(player.health, c.health_after) << c.health;
        EXPECT_EQ(player.deaths, c.dies ? 5u : 4u) << c.health;
        EXPECT_EQ(player.warmth, c.dies ? 1.0f : 0.1f) << c.health;
        EXPECT_EQ(player.wetness, c.dies ? 0.0f : 0.5f) << c.health;
        EXPECT_EQ(player.cold_damage, c.dies ? 0.0f : 0.25f) << c.health;
    }
}

TEST(Exposure, AFrozenPlayerDiesAndRespawnsAtItsSpawn) {
    World world = floor_world();
    WorldPlayer player = standing_player(10, 12);
    player.saved_motor.position = {14.0, kFloorTop + 0.1, 6.0};
    player.motor.velocity = {1.0f, 0.0f, 0.0f};
    player.health = 1;
    player.warmth = 0.0f;
    // A second at warmth 0 costs about half a point: 0.9 + 0.5 passes 1, and the whole point that
    // falls due takes the last health.
    player.cold_damage = 0.9f;
    ASSERT_TRUE(world.add_player(5, player));
    WorldPlayer warm = standing_player(6, 6);
    ASSERT_TRUE(world.add_player(6, warm));
    const ExposureInputs blizzard{60, DayClock{}, quarn_protocol::WeatherKind::Blizzard, 65535, -2000};
    WorldTestAccess::exposure_step(world, blizzard, no_water(), {});
    const WorldPlayer& dead = world.players().at(5);
    EXPECT_EQ(dead.health, 100);
    EXPECT_EQ(dead.deaths, 1u);
    EXPECT_EQ(dead.corrections, 1u);
    EXPECT_EQ(dead.warmth, 1.0f);
    EXPECT_EQ(dead.motor.position[0], 14.0);
    EXPECT_EQ(dead.motor.position[2], 6.0);
    EXPECT_GE(dead.motor.position[1], kFloorTop - 1e-3);  // settled, not below the floor
    EXPECT_LE(dead.motor.position[1], kFloorTop + 0.1);
    EXPECT_EQ(dead.motor.velocity, (std::array<float, 3>{0, 0, 0}));
    // The other player only cooled.
    EXPECT_EQ(world.players().at(6).deaths, 0u);
    EXPECT_LT(world.players().at(6).warmth, 1.0f);
    EXPECT_EQ(world.players().at(6).corrections, 0u);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN position and an unknown key are refused without counting a correction. The valid
    // respawn below counts one and ends on the ground, although it starts 0.05 m above it.
    EXPECT_FALSE(world.respawn_player(5, {nan, 4, 4}, kTickDt));
    EXPECT_FALSE(world.respawn_player(99, {4, 4, 4}, kTickDt));
    EXPECT_EQ(world.players().at(5).corrections, 1u);
    EXPECT_TRUE(world.respawn_player(5, {6.0, kFloorTop + 0.05, 6.0}, kTickDt));
    EXPECT_EQ(world.players().at(5).corrections, 2u);
    EXPECT_TRUE(world.players().at(5).motor.grounded);
}

TEST(Exposure, ImmersionFromTheWaterAtTheFeet) {
    // Water 0.75 m over the feet: immersion 0.5, so wetness heads for 0.5 with τ = 2 s.
    World world = floor_world();
    ASSERT_TRUE(world.add_player(5, standing_player(10, 12)));
    // The surface is equally high wherever it is asked for. The weather's intensity is 0, so the
    // wetness can only come from the water: 0.5 * 0.393 = 0.197 after one second.
    const WaterSampleQuery water = water_sample_query(
        [](double, double, double) { return std::optional<WaterSurfacePoint>({kFloorTop + 0.75, {0, 0}}); });
    WorldTestAccess::exposure_step(world, ExposureInputs{60, DayClock{}, quarn_protocol::WeatherKind::Clear, 0, 1000}, water, {});
    EXPECT_NEAR(world.players().at(5).wetness, 0.5f * (1.0f - std::exp(-0.5f)), 1e-6f);
}

} // namespace
} // namespace quarn_sim
