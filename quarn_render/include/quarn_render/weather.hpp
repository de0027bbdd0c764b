#pragma once
// Precipitation ribbons and the full-screen weather values.
//
// WeatherParticle byte layout (48 bytes, twelve f32): 0: colour r, g, b, a | 16: position x, y, z |
//   28: direction x, y, z | 40: length | 44: width
// WeatherVertex (28 bytes): 0: position x, y, z | 12: colour r, g, b, a
// WeatherUniform (80 bytes): 0: view-projection (column-major) | 64: effects (visibility, storm
//   dimming, lightning, exposure)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <quarn_render/camera.hpp>
#include <quarn_render/lighting.hpp>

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

/// Particles beyond this distance from the eye are not drawn.
inline constexpr float kWeatherDrawDistance = 40.0f;
/// Vertices of one ribbon: two triangles.
inline constexpr std::size_t kWeatherVerticesPerParticle = 6;

struct WeatherVertex {
    std::array<float, 3> position{};
    std::array<float, 4> colour{};
};
static_assert(sizeof(WeatherVertex) == 28);
static_assert(std::is_trivially_copyable_v<WeatherVertex>);

struct WeatherUniform {
    Mat4 view_projection{};
    std::array<float, 4> effects{};
};
static_assert(sizeof(WeatherUniform) == 80);

/// Errors: more than kMaxWeatherParticles (checked first), or a particle with a non-finite value.
std::expected<void, WeatherParticleError> check_weather_particles(std::span<const WeatherParticle> particles);

/// A brightness estimate of the scene for the weather overlay, in [0.52, 0.84].
float weather_exposure(const SceneLighting& lighting);

/// The uniform of a frame: the camera's matrix and the stored atmosphere's values.
WeatherUniform weather_uniform(const Mat4& view_projection, const WeatherAtmosphere& atmosphere, float exposure);

/// Replaces `out` with the camera-facing ribbons of the particles within kWeatherDrawDistance of the
/// eye, six vertices each; particles with non-finite values or no direction are skipped.
void build_weather_ribbons(std::span<const WeatherParticle> particles, const SceneCamera& camera,
                           std::vector<WeatherVertex>& out);

/// Whether the stored atmosphere draws the full-screen overlay.
bool draws_atmosphere(const WeatherAtmosphere& atmosphere);

/// The capacity of a grown buffer: the smallest power of two ≥ needed, or `capacity` when it fits.
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed);

} // namespace quarn_render
