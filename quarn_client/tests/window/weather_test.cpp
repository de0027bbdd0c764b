/*
 * Drives LocalWeather frame by frame from hand-made weather snapshots over a small volume of air
 * and checks the particles, light levels and animation time it returns. Its state carries over
 * between updates: elapsed time, drift, fade and the smoothed levels build up from the earlier
 * frames, so most tests first run settle() and then look at a single further update. That one step
 * shows each rate, as levels move by an exponential of the frame time. Weather that is switched
 * off or invalid acts on the output at once, while the inner precipitation level only decays.
 */
#include <quarn_client/window/weather.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/f32_math.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_voxel/brick.hpp>

namespace quarn_client::window {
namespace {

using quarn_protocol::WeatherKind;
using quarn_voxel::BrickCoord;

/// Air over −32..32 m on x and z and 0..16 m up; the viewer stands at 2 m.
quarn_voxel::Volume open_air() {
    // The brick bounds include both ends: −4..3 is 8 bricks of 8 m, so 64 m across, and 0..1 is 16
    // m up.
    quarn_voxel::Volume volume(quarn_core::VolumeId{1}, quarn_voxel::VolumeBounds{{-4, 0, -4}, {3, 1, 3}});
    for (std::int64_t x = -4; x <= 3; ++x)
        for (std::int64_t y = 0; y <= 1; ++y)
            for (std::int64_t z = -4; z <= 3; ++z)
                EXPECT_TRUE(volume.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(0, {})));
    return volume;
}

const std::array<float, 3> kViewer{0.5f, 2.0f, 0.5f};

// Levels are 16-bit fractions of full strength: 65535 is 1.0, 32767 about 0.5 and 3000 about
// 0.046. The epoch matters as well, since a change of it restarts the animation.
quarn_protocol::WeatherSnapshot weather(WeatherKind kind, std::uint16_t precipitation, std::uint16_t wind = 0) {
    quarn_protocol::WeatherSnapshot s;
    s.state.epoch = 1;
    s.state.seed = 77;
    s.state.kind = kind;
    s.state.precipitation = precipitation;
    s.state.wind = wind;
    s.state.clock_ms = 10'000;
    return s;
}

/// Enough frames for the smoothed levels to settle.
LocalWeatherFrame settle(LocalWeather& local, const quarn_protocol::WeatherSnapshot& snapshot,
                         const quarn_voxel::Volume& volume, const WeatherSwitches& switches = {}) {
    // 120 frames of 0.1 s are 12 s. Precipitation closes its gap by exp(−0.25) a frame, so about
    // exp(−30) of it is left, too little to show in a float. The last frame is returned.
    LocalWeatherFrame frame;
    for (int i = 0; i < 120; ++i)
        frame = local.update(snapshot, kViewer, 0.1, volume, switches);
    return frame;
}

TEST(LocalWeather, ParticleCountsFollowTheKindAndLevels) {
    const auto volume = open_air();
    struct Case {
        WeatherKind kind;
        std::uint16_t precipitation;
        std::uint16_t wind;
        std::size_t count;
    };
    // At full precipitation the kind alone sets the count. High wind goes by the wind instead: 0.5
    // gives 90 particles, while 0.046 gives none even at full precipitation. Clear ignores both
    // levels.
    const Case cases[] = {
        {WeatherKind::Rain, 65535, 0, 1920},     {WeatherKind::Storm, 65535, 0, 1920},
        {WeatherKind::Snow, 65535, 0, 8200},     {WeatherKind::Blizzard, 65535, 0, 11050},
        {WeatherKind::HighWind, 0, 32767, 90},   {WeatherKind::HighWind, 65535, 3000, 0}, // wind 0.046
        {WeatherKind::Clear, 65535, 65535, 0},
    };
    for (const Case& c : cases) {
        LocalWeather local;
        const LocalWeatherFrame frame = settle(local, weather(c.kind, c.precipitation, c.wind), volume);
        EXPECT_EQ(frame.particles.size(), c.count) << static_cast<int>(c.kind);
        EXPECT_LE(frame.particles.size(), quarn_render::kMaxWeatherParticles);
        const bool snowy = c.kind == WeatherKind::Snow || c.kind == WeatherKind::Blizzard;
        // Snow and blizzard fill a box 24 m wide around the viewer, the other kinds one of 40 m.
        // The small margin below allows for float rounding.
        const float half = snowy ? 12.0f : 20.0f;
        for (const auto& p : frame.particles) {
            ASSERT_LE(std::fabs(p.position[0] - kViewer[0]), half + 1e-3f);
            ASSERT_LE(std::fabs(p.position[2] - kViewer[2]), half + 1e-3f);
            for (float v : {p.colour[3], p.position[1], p.direction[0], p.direction[1], p.length, p.width})
                ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// Every snow flake and blizzard flake where the sway (or swirl) and the wrap around the viewer put
// it, worked out from the seed's fields as written, with glibc's float sine and cosine.
TEST(LocalWeather, SnowAndBlizzardFlakesFollowTheirSwayAndWrap) {
    const auto volume = open_air();
    // Takes the k-th group of 16 bits, lowest first, as a fraction from 0 to 1 with both ends
    // reachable. One 64-bit hash thus gives four independent fields.
    const auto field = [](std::uint64_t v, unsigned k) {
        return static_cast<float>((v >> (16 * k)) & 0xFFFF) / 65535.0f;
    };
    // Brings a value into 0 up to but not including the period, also from below: −1 with a period
    // of 24 gives 23.
    const auto wrap = [](double value, double period) {
        double r = value - std::floor(value / period) * period;
        // Rounding can land exactly on the period: for −1e-20 the floor is −1 and the sum rounds
        // to 24, which has to become 0.
        if (r >= period)
            r -= period;
        return r < 0.0 ? 0.0 : r;
    };
    constexpr float kTwoPi = 6.28318530717958647692f;
    for (const WeatherKind kind : {WeatherKind::Snow, WeatherKind::Blizzard}) {
        SCOPED_TRACE(static_cast<int>(kind));
        LocalWeather local;
        const auto snapshot = weather(kind, 65535, 50000);
        const LocalWeatherFrame frame = settle(local, snapshot, volume);
        // The full count is needed before comparing, because a flake left out would shift the rest
        // and particle i would no longer belong to hash i.
        ASSERT_EQ(frame.particles.size(), kind == WeatherKind::Snow ? 8200u : 11050u);
        // The sway uses the time as a float, while the fall below uses the double. The comparison
        // is exact, so each formula has to keep its own precision.
        const auto elapsed_f = static_cast<float>(local.elapsed_s());
        for (std::size_t i = 0; i < frame.particles.size(); ++i) {
            // The index is spread by the gamma before the xor, so neighbouring flakes get
            // unrelated hashes; flake 0 uses the seed itself. Hashing a again gives four more
            // fields for the sway.
            const std::uint64_t a = quarn_core::splitmix(snapshot.state.seed ^ (i * quarn_core::kSplitMixGamma));
            const std::uint64_t b = quarn_core::splitmix(a);
            double base_x = local.drift()[0] + static_cast<double>(field(a, 0)) * 24.0;
            double base_z = local.drift()[1] + static_cast<double>(field(a, 1)) * 24.0;
            double s_fall = 1.0;
            if (kind == WeatherKind::Snow) {
                // Snow sways at 0.7 to 1.6 rad/s with a radius of 0.15 to 0.35 m. The z axis runs
                // at 0.8 of that rate, so the path does not close into a plain circle.
                const float t = elapsed_f * (field(b, 1) * 0.9f + 0.7f);
                const float radius = field(b, 0) * 0.2f + 0.15f;
                // The product is formed in float and only then widened. Multiplying in double
                // would change the last bits and break the exact comparison.
                base_x += static_cast<double>(quarn_core::f32::sin(kTwoPi * field(b, 2) + t) * radius);
                base_z += static_cast<double>(quarn_core::f32::cos(kTwoPi * field(b, 3) + 0.8f * t) * radius);
                // Snow falls at 1.0 to 1.5 m/s depending on the flake; blizzard flakes all keep
                // 1.0.
                s_fall = 1.0 + 0.5 * static_cast<double>(field(a, 3));
            } else {
                const float t = (field(b, 1) * 1.6f + 0.8f) * elapsed_f;
                // The swirl widens with the smoothed wind: 0.3 to 0.9 m times 0.4 in still air,
                // and up to 1.4 times at full wind.
                const float radius = (field(b, 0) * 0.6f + 0.3f) * (0.4f + local.wind_strength());
                base_x += static_cast<double>(quarn_core::f32::sin(kTwoPi * field(b, 2) + t) * radius);
                base_z += static_cast<double>(quarn_core::f32::cos(kTwoPi * field(b, 3) + 0.9f * t) * radius);
            }
            const double vx = kViewer[0], vy = kViewer[1], vz = kViewer[2];
            // Wrapping the offset from the viewer keeps a flake fixed in the world while the box
            // moves with the viewer; it jumps by 24 m only on crossing the edge. A base of 20 with
            // the viewer at 0.5 gives 0.5 + 19.5 − 12 = 8.
            const float x = static_cast<float>(vx + wrap(base_x - vx, 24.0) - 12.0);
            const float z = static_cast<float>(vz + wrap(base_z - vz, 24.0) - 12.0);
            // The box is 12 m high and starts 2.5 m below the viewer, here from −0.5 to 11.5 m.
            const float y = static_cast<float>(
                vy - 2.5 + wrap(static_cast<double>(field(a, 2)) * 12.0 - s_fall * local.elapsed_s() - vy, 12.0));
            ASSERT_EQ(frame.particles[i].position, (std::array<float, 3>{x, y, z})) << "flake " << i;
        }
    }
}

TEST(LocalWeather, ParticleAppearanceByType) {
    const auto volume = open_air();
    LocalWeather rain;
    const auto rain_frame = settle(rain, weather(WeatherKind::Rain, 65535), volume);
    ASSERT_FALSE(rain_frame.particles.empty());
    const auto& drop = rain_frame.particles[0];
    EXPECT_EQ(drop.colour, (std::array<float, 4>{0.58f, 0.72f, 0.9f, 0.48f}));
    EXPECT_FLOAT_EQ(drop.length, 0.9f);
    EXPECT_FLOAT_EQ(drop.width, 0.018f);
    // The direction is a unit vector, so the length alone sets how long the streak is; without
    // wind it points mostly downwards.
    EXPECT_NEAR(std::hypot(drop.direction[0], drop.direction[1], drop.direction[2]), 1.0f, 1e-5f);
    EXPECT_LT(drop.direction[1], -0.5f);

    LocalWeather dust;
    const auto dust_frame = settle(dust, weather(WeatherKind::HighWind, 0, 32767), volume);
    ASSERT_FALSE(dust_frame.particles.empty());
    EXPECT_EQ(dust_frame.particles[0].colour, (std::array<float, 4>{0.72f, 0.78f, 0.81f, 0.24f}));
    EXPECT_EQ(dust_frame.particles[0].length, 0.8f);

    LocalWeather snow;
    const auto snow_frame = settle(snow, weather(WeatherKind::Snow, 65535), volume);
    for (const auto& flake : snow_frame.particles) {
        ASSERT_GE(flake.width, 0.08f);
        ASSERT_LE(flake.width, 0.12f);
        ASSERT_LE(flake.colour[3], 0.85f);
        // The same 12 m of height as in the flake test, from 2.5 m below the viewer to 9.5 m
        // above.
        ASSERT_GE(flake.position[1], kViewer[1] - 2.5f - 1e-3f);
        ASSERT_LE(flake.position[1], kViewer[1] + 9.5f + 1e-3f);
    }
}

TEST(LocalWeather, ARoofClosesTheSkyAndFadesStormDimmingAndLightning) {
    auto volume = open_air();
    LocalWeather local;
    auto storm = weather(WeatherKind::Storm, 65535);
    storm.state.lightning_seed = 3;
    // The strike begins on the current tick, so its age is 0 and the flash is at its settled value
    // of 0.08.
    storm.state.tick = 100;
    storm.state.lightning_start_tick = 100;
    LocalWeatherFrame frame = settle(local, storm, volume);
    EXPECT_EQ(frame.sky_exposure, 1.0f);
    EXPECT_NEAR(frame.visibility, 0.7f, 1e-5f);
    EXPECT_NEAR(frame.storm_dimming, 0.22f, 1e-5f);
    EXPECT_NEAR(frame.lightning_flash, 0.08f, 1e-6f);
    EXPECT_EQ(local.update(storm, kViewer, 0.1, volume, {.lightning_reduced = true}).lightning_flash, 0.0f);

    // A roof 8 m up at most closes the centre column (the brick over the viewer's column).
    ASSERT_TRUE(volume.insert_brick({0, 1, 0}, quarn_voxel::Brick::uniform(1, {})));
    // A single frame after the roof appears: the exposure does not drop to 0 but falls by
    // exp(−0.5) to about 0.607. Dimming and flash scale with it, to about 0.133 and 0.049.
    frame = local.update(storm, kViewer, 0.1, volume, {});
    // Entry 12 is the column over the viewer and 11 one beside it, which the single roof brick
    // leaves open.
    EXPECT_FALSE(local.sky_open()[12]);
    EXPECT_TRUE(local.sky_open()[11]);
    EXPECT_NEAR(frame.sky_exposure, std::exp(-0.5f), 1e-6f);
    EXPECT_NEAR(frame.storm_dimming, 0.22f * frame.sky_exposure, 1e-5f);
    EXPECT_NEAR(frame.lightning_flash, 0.08f * frame.sky_exposure, 1e-6f);
    // No particle is produced over the closed grid column.
    for (const auto& p : frame.particles)
        ASSERT_FALSE(std::fabs(p.position[0] - kViewer[0]) < 5.0f && std::fabs(p.position[2] - kViewer[2]) < 5.0f);

    storm.state.tick = 111; // the strike is 11 ticks old
    EXPECT_EQ(local.update(storm, kViewer, 0.1, volume, {}).lightning_flash, 0.0f);
}

TEST(LocalWeather, SwitchedOffOrInvalidWeatherIsClearAndDecays) {
    const auto volume = open_air();
    LocalWeather local;
    const auto rain = weather(WeatherKind::Rain, 65535, 65535);
    settle(local, rain, volume);
    // Kept to compare with the level after one more frame. The output goes to zero at once, but
    // the inner level only shrinks by exp(−0.25), about 0.78.
    const float precipitation = local.precipitation();

    LocalWeatherFrame frame = local.update(rain, kViewer, 0.1, volume, {.weather_enabled = false});
    EXPECT_TRUE(frame.particles.empty());
    EXPECT_EQ(frame.visibility, 1.0f);
    EXPECT_EQ(frame.precipitation, 0.0f);
    EXPECT_NEAR(local.precipitation(), precipitation * std::exp(-0.25f), 1e-6f);

    // One inconsistent lightning field is enough for the whole snapshot to count as clear, rain
    // included.
    auto invalid = rain;
    invalid.state.lightning_start_tick = 5; // without a lightning id
    frame = local.update(invalid, kViewer, 0.1, volume, {});
    EXPECT_TRUE(frame.particles.empty());
    EXPECT_EQ(frame.storm_dimming, 0.0f);
}

TEST(LocalWeather, FrameTimesClampResetsOnJumpsAndFadeOut) {
    const auto volume = open_air();
    LocalWeather local;
    const auto snow = weather(WeatherKind::Snow, 65535);
    // A frame of 2 s counts as 0.1 s only, so a long stall cannot make the animation leap.
    local.update(snow, kViewer, 2.0, volume, {});
    EXPECT_DOUBLE_EQ(local.elapsed_s(), 0.1);
    local.update(snow, kViewer, 0.05, volume, {});
    EXPECT_DOUBLE_EQ(local.elapsed_s(), 0.15);

    // A jump of more than 40 m restarts the animation and takes the levels as they are.
    const std::array<float, 3> far{kViewer[0] + 41.0f, kViewer[1], kViewer[2]};
    local.update(snow, far, 0.05, volume, {});
    // The time restarts at 0 and this frame's 0.05 s is then added. The next update from the same
    // place is no jump and goes on to 0.1.
    EXPECT_DOUBLE_EQ(local.elapsed_s(), 0.05);
    EXPECT_EQ(local.precipitation(), 1.0f);
    local.update(snow, far, 0.05, volume, {});
    EXPECT_DOUBLE_EQ(local.elapsed_s(), 0.1);

    // A new epoch restarts it too.
    auto next = snow;
    next.state.epoch = 2;
    local.update(next, far, 0.05, volume, {});
    EXPECT_DOUBLE_EQ(local.elapsed_s(), 0.05);

    // Going back is another 41 m jump, yet the fade still starts from 0 and reaches only 1 −
    // exp(−0.4), about 0.33. Precipitation and opacity are scaled by the remaining 0.67.
    const LocalWeatherFrame frame = local.update(next, kViewer, 0.1, volume, {.fade_out = true});
    EXPECT_NEAR(local.fade(), 1.0f - std::exp(-0.4f), 1e-6f);
    EXPECT_NEAR(frame.precipitation, local.precipitation() * (1.0f - local.fade()), 1e-6f);
    for (const auto& p : frame.particles)
        ASSERT_LE(p.colour[3], 0.85f * (1.0f - local.fade()) + 1e-6f);
}

// The particles depend on nothing but the inputs and the updates so far. Ten short frames at
// partial levels compare the two while the state is still changing.
TEST(LocalWeather, TheSameInputsGiveTheSameParticles) {
    const auto volume = open_air();
    LocalWeather a;
    LocalWeather b;
    const auto blizzard = weather(WeatherKind::Blizzard, 50000, 40000);
    for (int i = 0; i < 10; ++i) {
        const auto fa = a.update(blizzard, kViewer, 0.016, volume, {});
        const auto fb = b.update(blizzard, kViewer, 0.016, volume, {});
        ASSERT_TRUE(std::equal(fa.particles.begin(), fa.particles.end(), fb.particles.begin(), fb.particles.end()));
    }
}

TEST(LocalWeather, ANonFiniteViewerIsUnderCover) {
    const auto volume = open_air();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each axis is broken by itself, with both kinds of non-finite value, since one bad coordinate
    // has to be enough.
    const std::array<float, 3> viewers[] = {{nan, 2.0f, 0.5f}, {0.5f, nan, 0.5f}, {0.5f, 2.0f, -inf}, {inf, inf, inf}};
    for (const auto& viewer : viewers) {
        LocalWeather local;
        (void)settle(local, weather(WeatherKind::Blizzard, 65535, 65535), volume);
        const auto frame = local.update(weather(WeatherKind::Blizzard, 65535, 65535), viewer, 0.1, volume, {});
        EXPECT_TRUE(frame.particles.empty()) << viewer[0] << " " << viewer[1] << " " << viewer[2];
        for (const bool open : local.sky_open())
            EXPECT_FALSE(open);
        // Back at a finite place the sky is sampled again.
        const auto back = local.update(weather(WeatherKind::Blizzard, 65535, 65535), kViewer, 0.1, volume, {});
        // A single finite frame brings the particles back, so the bad position has left nothing
        // behind in the smoothed state.
        EXPECT_TRUE(local.sky_open()[12]);
        EXPECT_FALSE(back.particles.empty());
    }
}

} // namespace
} // namespace quarn_client::window
