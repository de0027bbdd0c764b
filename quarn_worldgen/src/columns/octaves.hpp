#pragma once
// Octave sums over precomputed octave keys, so a generator that evaluates the same fields for
// every column hashes its keys once. `fractal_noise` and `ridged_noise` are these sums too, so
// both paths give the same bits.

#include <cmath>
#include <cstdint>
#include <span>

#include <quarn_worldgen/columns/noise.hpp>

namespace quarn_worldgen::columns::detail {

template <bool Ridged>
[[gnu::always_inline]] inline double octave_sum(std::span<const std::uint64_t> keys, double x, double z) {
    double sum = 0.0;
    double norm = 0.0;
    double amplitude = 1.0;
    double frequency = 1.0;
    for (const std::uint64_t key : keys) {
        const double n = value_noise(key, x * frequency, z * frequency);
        if constexpr (Ridged) {
            const double r = 1.0 - std::fabs(n);
            sum += amplitude * (r * r);
        } else {
            sum += amplitude * n;
        }
        norm += amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    return norm == 0.0 ? 0.0 : sum / norm;
}

} // namespace quarn_worldgen::columns::detail
