#include <quarn_render/weather.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

TEST(WeatherAtmosphere, StoredFormsClampEachValue) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case {
        WeatherAtmosphere in, out;
    };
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

} // namespace
} // namespace quarn_render
