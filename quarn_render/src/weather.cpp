/*
 * Validates weather particles, limits the atmosphere values and turns both into what the GPU
 * reads: camera-facing ribbon triangles and one uniform block. No state is kept between calls;
 * build_weather_ribbons writes into a vector its caller owns. A list is checked once as a whole,
 * and ribbon building then tests each particle again and drops those it can't draw.
 */
#include <quarn_render/weather.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <quarn_render/matrix.hpp>

#include "unit_interval.hpp"

namespace quarn_render {

namespace {

using detail::unit_or;

// Copies the particle's bytes into twelve floats so that one loop covers all its fields. The
// static_assert stops the build if the struct changes size, since the copy would then miss data or
// overrun the array.
bool finite(const WeatherParticle& p) {
    std::array<float, 12> values{};
    static_assert(sizeof(values) == sizeof(WeatherParticle));
    std::memcpy(values.data(), &p, sizeof(p));
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }

// The weights add up to 1, so white (1, 1, 1) gives 1.
float luminance(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

} // namespace

// Some limits are tighter than the unit interval: a visibility of 0.05 is raised to 0.1, and a
// storm_dimming of 0.5 is cut to 0.22.
WeatherAtmosphere WeatherAtmosphere::clamped() const {
    WeatherAtmosphere out;
    out.sky_exposure = unit_or(sky_exposure, 0.0f);
    out.precipitation = unit_or(precipitation, 0.0f);
    out.wind = unit_or(wind, 0.0f);
    float seen = unit_or(visibility, 0.0f);
    out.visibility = seen > 0.1f ? seen : 0.1f;
    out.storm_dimming = std::min(unit_or(storm_dimming, 0.0f), 0.22f);
    out.lightning = std::min(unit_or(lightning, 0.0f), 0.08f);
    return out;
}

std::string_view message(WeatherParticleError error) {
    switch (error) {
    case WeatherParticleError::CountExceedsBound:
        return "weather particle count exceeds the renderer bound";
    case WeatherParticleError::NonFinite:
        return "weather particle contains a non-finite value";
    }
    // Reached only by a value that is none of the enumerators.
    return "weather particle error";
}

std::expected<void, WeatherParticleError> check_weather_particles(std::span<const WeatherParticle> particles) {
    if (particles.size() > kMaxWeatherParticles)
        return std::unexpected(WeatherParticleError::CountExceedsBound);
    for (const WeatherParticle& p : particles)
        if (!finite(p))
            return std::unexpected(WeatherParticleError::NonFinite);
    return {};
}

// A black scene gives 0.56. White sky and ground give 0.56 + 0.2 + 0.08 = 0.84, already the upper
// limit. The sun adds to this only while its direction points down (negative y).
float weather_exposure(const SceneLighting& l) {
    float e = 0.56f + 0.2f * luminance(l.sky_color) + 0.08f * luminance(l.ground_color) +
              0.012f * std::max(l.sun_intensity, 0.0f) * luminance(l.sun_color) *
                  std::clamp(-l.sun_direction[1], 0.0f, 1.0f) * std::clamp(l.sun_enabled, 0.0f, 1.0f);
    // A NaN input falls to the low end rather than through the clamp.
    return std::isnan(e) ? 0.52f : std::clamp(e, 0.52f, 0.84f);
}

WeatherUniform weather_uniform(const Mat4& view_projection, const WeatherAtmosphere& a, float exposure) {
    return {view_projection, {a.visibility, a.storm_dimming, a.lightning, exposure}};
}

void build_weather_ribbons(std::span<const WeatherParticle> particles, const SceneCamera& camera,
                           std::vector<WeatherVertex>& out) {
    out.clear();
    const float cy = std::cos(camera.yaw), sy = std::sin(camera.yaw), cp = std::cos(camera.pitch),
                sp = std::sin(camera.pitch);
    const Vec3 forward = normalised({-sy * cp, sp, -cy * cp}).value_or(Vec3{0, 0, -1});
    const Vec3 right = normalised({-forward[2], 0, forward[0]}).value_or(Vec3{0, 0, 0});
    for (const WeatherParticle& p : particles) {
        if (!finite(p))
            continue;
        const Vec3 offset = sub(p.position, camera.eye);
        // Measured to the particle's centre, so a ribbon is kept or dropped whole. A position so
        // large that the dot product overflows to infinity is dropped here too.
        if (std::sqrt(dot(offset, offset)) > kWeatherDrawDistance)
            continue;
        const auto d = normalised(p.direction);
        if (!d)
            continue;
        // The full size is limited before halving: a length of 5 becomes 2, so the ribbon reaches
        // 1 either way from its centre.
        const float half_length = std::min(std::max(p.length, 0.01f), 2.0f) / 2;
        const float half_width = std::min(std::max(p.width, 0.001f), 0.5f) / 2;
        // Perpendicular to both the streak and the view, which turns the ribbon's flat side to the
        // camera: falling (0, -1, 0) seen along (0, 0, -1) gives (1, 0, 0). A streak parallel to
        // the view has no such vector and takes the camera's right instead.
        Vec3 side = normalised(cross(*d, forward)).value_or(Vec3{0, 0, 0});
        if (dot(side, side) < 1e-6f)
            side = right;
        const Vec3 along = scale(*d, half_length);
        const Vec3 across = scale(side, half_width);
        std::array<float, 4> colour{};
        for (int i = 0; i < 4; ++i)
            colour[i] = std::clamp(p.colour[i], 0.0f, 1.0f);
        const Vec3& c = p.position;
        // Two triangles that share the diagonal from the first corner to the third, written out in
        // full because the ribbons are drawn without an index buffer.
        const Vec3 corners[kWeatherVerticesPerParticle] = {
            sub(sub(c, along), across), sub(add(c, along), across), add(add(c, along), across),
            sub(sub(c, along), across), add(add(c, along), across), add(sub(c, along), across),
        };
        for (const Vec3& corner : corners)
            out.push_back({corner, colour});
    }
}

bool draws_atmosphere(const WeatherAtmosphere& a) {
    return a.visibility < 0.999f || a.storm_dimming > 0.001f || a.lightning > 0.001f;
}

// Never shrinks: 100 needed of 256 stays 256, while 168 needed of 28 gives 256. A need above 2^63
// has no 64-bit power of two to round up to and must not be passed.
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed) {
    return needed <= capacity ? capacity : std::bit_ceil(needed);
}

} // namespace quarn_render
