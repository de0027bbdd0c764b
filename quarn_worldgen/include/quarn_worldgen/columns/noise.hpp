#pragma once
// The noise every generator draws from: lattice value noise hashed with mix64, and its fractal
// and ridged octave sums. Generators name their fields by a small tag.

#include <cmath>
#include <cstdint>

#include <quarn_core/numeric.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_worldgen::columns {

inline constexpr std::uint64_t kNoiseRowStep = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kNoiseColumnStep = 0x165667b19e3779f9ULL;
/// Octave k hashes its key with k × this constant (wrapping).
inline constexpr std::uint64_t kOctaveKeyStep = 0xa0761d6478bd642fULL;

/// The lattice value at (i, j) for `key`, in [−1, 1).
[[gnu::always_inline]] inline double noise_lattice(std::uint64_t key, std::uint64_t i, std::uint64_t j) {
    const std::uint64_t h = quarn_core::mix64((key + i * kNoiseRowStep) ^ (j * kNoiseColumnStep));
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;
}

/// The quintic fade t³(t(6t − 15) + 10).
[[gnu::always_inline]] inline double noise_fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

/// floor(v) as i64 with saturation, not-a-number giving 0. Plain x86-64 has no rounding
/// instruction, so std::floor is a library call; truncation and a correction is the same value.
[[gnu::always_inline]] inline std::int64_t noise_floor(double v) {
    if (v >= -0x1p63 && v < 0x1p63) {
        const auto t = static_cast<std::int64_t>(v);
        return static_cast<double>(t) > v ? t - 1 : t;
    }
    return quarn_core::saturating_cast<std::int64_t>(v);
}

/// Two-dimensional lattice value noise in [−1, 1). A coordinate that is not a number reads the
/// lattice at 0 and yields a result that is not a number; huge coordinates saturate.
[[gnu::always_inline]] inline double value_noise(std::uint64_t key, double x, double z) {
    const std::int64_t ix = noise_floor(x);
    const std::int64_t iz = noise_floor(z);
    const double fx = noise_fade(x - static_cast<double>(ix));
    const double fz = noise_fade(z - static_cast<double>(iz));
    // Products and sums wrap: the lattice is defined over all of i64.
    const auto ux = static_cast<std::uint64_t>(ix);
    const auto uz = static_cast<std::uint64_t>(iz);
    const double v00 = noise_lattice(key, ux, uz);
    const double v10 = noise_lattice(key, ux + 1, uz);
    const double v01 = noise_lattice(key, ux, uz + 1);
    const double v11 = noise_lattice(key, ux + 1, uz + 1);
    const double a = v00 + (v10 - v00) * fx;
    const double b = v01 + (v11 - v01) * fx;
    return a + (b - a) * fz;
}

/// The value-noise key of octave k (1-based) of the field `tag`.
constexpr std::uint64_t octave_key(std::uint64_t seed, std::uint64_t tag, std::uint32_t k) {
    return quarn_core::mix64(seed ^ (static_cast<std::uint64_t>(k) * kOctaveKeyStep) ^ tag);
}

/// The octave sum of `value_noise` with frequencies 2^(k−1) and amplitudes 0.5^(k−1), divided by
/// the sum of the amplitudes; 0 for no octaves.
double fractal_noise(std::uint64_t seed, std::uint64_t tag, std::uint32_t octaves, double x, double z);

/// As `fractal_noise`, but each octave contributes (1 − |n|)² in place of its value n.
double ridged_noise(std::uint64_t seed, std::uint64_t tag, std::uint32_t octaves, double x, double z);

} // namespace quarn_worldgen::columns
