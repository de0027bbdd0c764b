#pragma once
// The clamp the atmosphere and the lighting settings share, so both treat a missing value alike.

#include <algorithm>
#include <cmath>

namespace quarn_render::detail {

// The value clamped to [0, 1], or the fallback where it is not finite.
inline float unit_or(float value, float fallback) {
    return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : fallback;
}

} // namespace quarn_render::detail
