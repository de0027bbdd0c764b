/*
 * Pins the numeric limits and byte layouts of the weather layer. Atmosphere values are clamped
 * first, and the clamped form then decides whether the overlay is drawn and fills the uniform.
 * Particles go through a list check that reports errors, while the ribbon builder takes a span and
 * a camera and drops or clamps each particle by itself. The particle tests start from one valid
 * rain streak and change single fields, so a failure points at one rule.
 */
#include <quarn_render/weather.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "record_bytes.hpp"

namespace quarn_render {
namespace {

TEST(WeatherAtmosphere, StoredFormsClampEachValue) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case {
        WeatherAtmosphere in, out;
    };
    // Finite values stop at the nearest bound: 0.5 becomes 0.22 in the fifth place and 1 becomes
    // 0.08 in the sixth. Non-finite values don't: infinity in the sixth place gives 0, not 0.08,
    // and NaN in the fourth gives its floor of 0.1. The last row, 0.1001, sits just above that
    // floor and must pass unchanged.
    const Case cases[] = {
        {{}, {1, 0, 0, 1, 0, 0}},
        {{2, -1, nan, 0, 0.5f, 1}, {1, 0, 0, 0.1f, 0.22f, 0.08f}},
        {{0.5f, 0.25f, inf, 0.9995f, 0.1f, 0.05f}, {0.5f, 0.25f, 0, 0.9995f, 0.1f, 0.05f}},
        {{1, 0, 0, nan, nan, inf}, {1, 0, 0, 0.1f, 0, 0}},
        {{1, 0, 0, 0.1f, -1, -1}, {1, 0, 0, 0.1f, 0, 0}},
        {{1, 0, 0, 0.1001f, 0, 0}, {1, 0, 0, 0.1001f, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.in.clamped(), c.out) << c.in.visibility;
}

TEST(WeatherParticleError, Texts) {
    EXPECT_EQ(message(WeatherParticleError::CountExceedsBound),
              "weather particle count exceeds the renderer bound");
    EXPECT_EQ(message(WeatherParticleError::NonFinite), "weather particle contains a non-finite value");
}

// A valid streak whose length 1 and width 0.1 lie inside the ribbon limits, so neither is clamped
// unless a test changes it.
WeatherParticle rain(Vec3 position) {
    WeatherParticle p;
    p.colour = {0.6f, 0.7f, 0.8f, 0.5f};
    p.position = position;
    p.direction = {0, -1, 0};
    p.length = 1;
    p.width = 0.1f;
    return p;
}

TEST(WeatherParticles, ChecksCountFirstThenFiniteness) {
    // Exactly the bound, which is still accepted.
    std::vector<WeatherParticle> particles(kMaxWeatherParticles, rain({0, 0, -5}));
    EXPECT_TRUE(check_weather_particles(particles).has_value());
    // The bad value is in the last particle, so the check has to reach the end of the list.
    particles.back().width = std::nanf("");
    EXPECT_EQ(check_weather_particles(particles).error(), WeatherParticleError::NonFinite);
    // The NaN particle is still in the list, so both rules are now broken and the result shows
    // which is reported first.
    particles.push_back(rain({0, 0, -5}));
    EXPECT_EQ(check_weather_particles(particles).error(), WeatherParticleError::CountExceedsBound);
    // Any one of the twelve values.
    for (std::size_t i = 0; i < 12; ++i) {
        WeatherParticle p = rain({0, 0, 0});
        // Views the particle as twelve floats in a row: four of colour, three each of position and
        // direction, then length and width. A new or reordered field with padding would break this
        // indexing.
        float* values = reinterpret_cast<float*>(&p);
        values[i] = std::numeric_limits<float>::infinity();
        EXPECT_EQ(check_weather_particles(std::span(&p, 1)).error(), WeatherParticleError::NonFinite) << i;
    }
    EXPECT_TRUE(check_weather_particles({}).has_value());
}

TEST(WeatherRibbons, QuadCornersAcrossTheView) {
    const SceneCamera camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 1.0f);
    WeatherParticle p = rain({0, 0, -5});
    // Two channels are out of range on purpose: 2 must come out as 1 and −1 as 0.
    p.colour = {2, -1, 0.5f, 0.7f};
    p.direction = {0, 3, 0};  // any length
    std::vector<WeatherVertex> out;
    build_weather_ribbons(std::span(&p, 1), camera, out);
    // Long axis +y, side (+y) × (−z) = −x: half length 0.5, half width 0.05.
    const Vec3 expected[] = {{0.05f, -0.5f, -5}, {0.05f, 0.5f, -5}, {-0.05f, 0.5f, -5},
                             {0.05f, -0.5f, -5}, {-0.05f, 0.5f, -5}, {-0.05f, -0.5f, -5}};
    // Stops the test here on a wrong count, because the loop indexes six vertices. They form two
    // triangles that repeat corners 0 and 2 as vertices 3 and 4.
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(out[i].position[a], expected[i][a], 1e-6f) << i << " " << a;
        EXPECT_EQ(out[i].colour, (std::array<float, 4>{1, 0, 0.5f, 0.7f}));
    }
    // Three position floats fill bytes 0 to 11 and colour starts at 12, so byte 4 is y and byte 24
    // is alpha (12 + 3 × 4).
    auto bytes = test::bytes_of(out[1]);
    EXPECT_EQ(test::f32_at(bytes, 4), out[1].position[1]);
    EXPECT_EQ(test::f32_at(bytes, 24), 0.7f);
}

TEST(WeatherRibbons, WhichParticlesAreDrawnAndTheirSize) {
    // The camera is away from the origin so that the range is shown to be measured from it: x = 50
    // is 40 m from the camera and drawn, though 50 m from the origin.
    const SceneCamera camera = SceneCamera::create({10, 2, 3}, {0, 0, -1}, 1.0f, 1.0f);
    struct Case {
        const char* name;
        WeatherParticle particle;
        bool drawn;
        float length;  ///< extent along the direction
        float width;   ///< extent across
    };
    // Takes the particle by value, so each case changes its own copy.
    auto with = [](WeatherParticle p, auto change) {
        change(p);
        return p;
    };
    // Sizes are clamped rather than refused, length to 0.01–2 and width to 0.001–0.5, while a zero
    // direction or a non-finite value drops the particle without an error.
    const Case cases[] = {
        {"at_40_m", rain({50, 2, 3}), true, 1, 0.1f},
        {"beyond_40_m", rain({50.01f, 2, 3}), false, 0, 0},
        {"no_direction", with(rain({10, 2, -2}), [](auto& p) { p.direction = {0, 0, 0}; }), false, 0, 0},
        {"nan_value", with(rain({10, 2, -2}), [](auto& p) { p.colour[3] = std::nanf(""); }), false, 0, 0},
        {"length_5_is_2", with(rain({10, 2, -2}), [](auto& p) { p.length = 5; }), true, 2, 0.1f},
        {"width_0", with(rain({10, 2, -2}), [](auto& p) { p.width = 0; }), true, 1, 0.001f},
        {"width_9_is_half", with(rain({10, 2, -2}), [](auto& p) { p.width = 9; }), true, 1, 0.5f},
        {"length_0", with(rain({10, 2, -2}), [](auto& p) { p.length = 0; }), true, 0.01f, 0.1f},
        // Along the view: the camera's right (+x) is the side.
        {"along_forward", with(rain({10, 2, -2}), [](auto& p) { p.direction = {0, 0, -2}; }), true, 1, 0.1f},
    };
    for (const Case& c : cases) {
        std::vector<WeatherVertex> out;
        build_weather_ribbons(std::span(&c.particle, 1), camera, out);
        ASSERT_EQ(out.size(), c.drawn ? 6u : 0u) << c.name;
        if (!c.drawn)
            continue;
        // Vertex 0 is c − A − W, vertex 1 c + A − W, vertex 5 c − A + W.
        auto distance = [](const WeatherVertex& a, const WeatherVertex& b) {
            float s = 0;
            for (int i = 0; i < 3; ++i)
                s += (a.position[i] - b.position[i]) * (a.position[i] - b.position[i]);
            return std::sqrt(s);
        };
        // Coordinates near 10 have a float spacing of about 1e-6, so the distances can't be
        // compared exactly.
        EXPECT_NEAR(distance(out[0], out[1]), c.length, 1e-5f) << c.name;
        EXPECT_NEAR(distance(out[0], out[5]), c.width, 1e-5f) << c.name;
    }
    // The distances above don't show which way the side points. From vertex 0 to vertex 5 is the
    // full width, so +0.1 in x and 0 in y prove it is the camera's right.
    WeatherParticle along = with(rain({10, 2, -2}), [](auto& p) { p.direction = {0, 0, -2}; });
    std::vector<WeatherVertex> out;
    build_weather_ribbons(std::span(&along, 1), camera, out);
    EXPECT_NEAR(out[5].position[0] - out[0].position[0], 0.1f, 1e-6f);
    EXPECT_NEAR(out[5].position[1] - out[0].position[1], 0.0f, 1e-6f);
}

TEST(WeatherAtmosphere, ExposureEstimateAndOverlayCondition) {
    SceneLighting day = SceneLighting::create_default();
    // 0.56 + 0.2 × 0.3 + 0.08 × 0.13 + 0.012 × 4.5 × 1 × 0.82313389
    EXPECT_NEAR(weather_exposure(day), 0.67484923, 1e-6);
    // A sky of 10 alone adds 0.2 × 10 to the base 0.56, far over the cap of 0.84.
    SceneLighting bright = day;
    bright.sky_color = {10, 10, 10};
    EXPECT_EQ(weather_exposure(bright), 0.84f);
    SceneLighting dark = day;
    // Without the sun, 0.56 − 0.2 + 0.0104 gives 0.3704, which is raised to the floor of 0.52.
    dark.sky_color = {-1, -1, -1};
    dark.sun_enabled = 0;
    EXPECT_EQ(weather_exposure(dark), 0.52f);
    // Keeps the sun disabled from the dark case, so with black sky and ground only the base term
    // is left.
    SceneLighting night = dark;
    night.sky_color = {0, 0, 0};
    night.ground_color = {0, 0, 0};
    EXPECT_NEAR(weather_exposure(night), 0.56f, 1e-7);

    struct Case {
        WeatherAtmosphere in;
        bool overlay;
    };
    // Tiny effects don't count: 0.9995 in the fourth place and 0.001 in the fifth draw no overlay,
    // while 0.998 does.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, false},      {{1, 0, 0, 0.9995f, 0, 0}, false}, {{1, 0, 0, 0.998f, 0, 0}, true},
        {{1, 0, 0, 0, 0, 0}, true},       {{1, 0, 0, 1, 0.5f, 0}, true},     {{1, 0, 0, 1, 0, 1}, true},
        {{1, 0, 0, 1, 0.001f, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(draws_atmosphere(c.in.clamped()), c.overlay) << c.in.visibility << " " << c.in.storm_dimming;

    // The matrix fills the first 64 bytes; offsets 0 and 20 are two of its diagonal entries. The
    // clamped atmosphere values follow, then the exposure at 76.
    WeatherUniform u = weather_uniform(kIdentity, WeatherAtmosphere{1, 0, 0, 0, 0.5f, 1}.clamped(), 0.6f);
    auto bytes = test::bytes_of(u);
    EXPECT_EQ(test::f32_at(bytes, 0), 1.0f);
    EXPECT_EQ(test::f32_at(bytes, 20), 1.0f);
    EXPECT_EQ(test::f32_at(bytes, 64), 0.1f);
    EXPECT_EQ(test::f32_at(bytes, 68), 0.22f);
    EXPECT_EQ(test::f32_at(bytes, 72), 0.08f);
    EXPECT_EQ(test::f32_at(bytes, 76), 0.6f);
}

// The needed size is rounded up, not the old capacity doubled: 168 gives 256, and 12288 particles
// × 6 vertices × 28 bytes = 2,064,384 gives 2,097,152. A capacity that already suffices is
// returned as it is, even 28, which is no power of two.
TEST(WeatherVertices, BufferGrowsByPowersOfTwo) {
    EXPECT_EQ(grown_capacity(28, 168), 256u);  // one particle
    EXPECT_EQ(grown_capacity(256, 168), 256u);
    EXPECT_EQ(grown_capacity(256, 257), 512u);
    EXPECT_EQ(grown_capacity(28, 12288 * 6 * 28), 2'097'152u);
    EXPECT_EQ(grown_capacity(28, 0), 28u);
}

} // namespace
} // namespace quarn_render
