#pragma once
// The rounding rule of every plane write.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarn_worldgen::columns::detail {

/// v rounded to the nearest integer (halves away from zero) and clamped into lo..=hi; a value
/// that is not a number gives lo.
template <typename T>
inline T round_clamp(double v, T lo, T hi) {
    if (!(v > static_cast<double>(lo)))
        return lo; // also a value that is not a number
    if (v >= static_cast<double>(hi))
        return hi;
    // Within the plane's range: plain x86-64 has no rounding instruction and std::round is a
    // library call. The fraction v − trunc(v) is exact, so this is the same rounding.
    const auto t = static_cast<std::int64_t>(v);
    const double fraction = v - static_cast<double>(t);
    return static_cast<T>(t + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
}

/// The smooth step t² (3 − 2t) of t = (v − e0) / (e1 − e0) clamped into 0..=1; edges may fall
/// (e1 < e0); a t that is not a number counts as 0.
inline double smooth_step(double e0, double e1, double v) {
    double t = (v - e0) / (e1 - e0);
    if (std::isnan(t))
        t = 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

/// t² (3 − 2t) of a value already in 0..=1.
inline double smooth_unit(double t) { return t * t * (3.0 - 2.0 * t); }

} // namespace quarn_worldgen::columns::detail
