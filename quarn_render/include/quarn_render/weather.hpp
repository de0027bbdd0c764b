#pragma once
// Precipitation ribbons and the full-screen weather values.
//
// WeatherParticle byte layout (48 bytes, twelve f32): 0: colour r, g, b, a | 16: position x, y, z |
//   28: direction x, y, z | 40: length | 44: width

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace quarn_render {

/// At most this many particles are accepted per frame.
inline constexpr std::size_t kMaxWeatherParticles = 12288;

struct WeatherParticle {
    std::array<float, 4> colour{};     ///< linear RGBA
    std::array<float, 3> position{};   ///< ribbon centre, world metres
    std::array<float, 3> direction{};  ///< long axis, any length (zero: not drawn)
    float length = 0;                  ///< metres
    float width = 0;                   ///< metres

    friend bool operator==(const WeatherParticle&, const WeatherParticle&) = default;
};
static_assert(sizeof(WeatherParticle) == 48);
static_assert(std::is_trivially_copyable_v<WeatherParticle>);

/// The full-screen weather values; the default is clear weather.
struct WeatherAtmosphere {
    float sky_exposure = 1;
    float precipitation = 0;
    float wind = 0;
    float visibility = 1;
    float storm_dimming = 0;
    float lightning = 0;

    /// The stored form: the first three in [0, 1] (non-finite 0), visibility in [0.1, 1]
    /// (non-finite 0.1), storm dimming in [0, 0.22] and lightning in [0, 0.08] (non-finite 0).
    WeatherAtmosphere clamped() const;

    friend bool operator==(const WeatherAtmosphere&, const WeatherAtmosphere&) = default;
};

enum class WeatherParticleError { CountExceedsBound, NonFinite };

std::string_view message(WeatherParticleError error);

} // namespace quarn_render
