#include <quarn_render/weather.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_render {

namespace {

float unit_or(float value, float fallback) {
    return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : fallback;
}

} // namespace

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
    return "weather particle error";
}

} // namespace quarn_render
