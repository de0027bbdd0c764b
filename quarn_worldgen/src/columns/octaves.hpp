#pragma once
// Octave sums over precomputed octave keys, so a generator that evaluates the same fields for
// every column hashes its keys once. `fractal_noise` and `ridged_noise` are these sums too, so
// both paths give the same bits.

#include <cmath>
#include <cstdint>
#include <array>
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

namespace quarn_worldgen::columns::detail {

/// `value_noise` along one row of fixed z, for x that only grow: the four lattice values are
/// hashed again only when floor(x) moves, so a slowly varying field costs one fade and two blends
/// per column. Gives the same bits as `value_noise`.
class RowValueNoise {
public:
    RowValueNoise(std::uint64_t key, double z) : m_key(key) {
        const std::int64_t iz = noise_floor(z);
        m_fz = noise_fade(z - static_cast<double>(iz));
        m_uz = static_cast<std::uint64_t>(iz);
    }

    [[gnu::always_inline]] double at(double x) {
        const std::int64_t ix = noise_floor(x);
        if (!m_valid || ix != m_ix) {
            const auto ux = static_cast<std::uint64_t>(ix);
            m_v00 = noise_lattice(m_key, ux, m_uz);
            m_v10 = noise_lattice(m_key, ux + 1, m_uz);
            m_v01 = noise_lattice(m_key, ux, m_uz + 1);
            m_v11 = noise_lattice(m_key, ux + 1, m_uz + 1);
            m_ix = ix;
            m_valid = true;
        }
        const double fx = noise_fade(x - static_cast<double>(ix));
        const double a = m_v00 + (m_v10 - m_v00) * fx;
        const double b = m_v01 + (m_v11 - m_v01) * fx;
        return a + (b - a) * m_fz;
    }

private:
    std::uint64_t m_key;
    std::uint64_t m_uz = 0;
    double m_fz = 0.0;
    std::int64_t m_ix = 0;
    bool m_valid = false;
    double m_v00 = 0.0, m_v10 = 0.0, m_v01 = 0.0, m_v11 = 0.0;
};

/// The two-octave `fractal_noise` along one row, from the field's two octave keys.
class RowFractal2 {
public:
    RowFractal2(const std::array<std::uint64_t, 2>& keys, double z) : m_first(keys[0], z), m_second(keys[1], z * 2.0) {}

    [[gnu::always_inline]] double at(double x) {
        // The sums of `octave_sum`, in its order.
        double sum = 0.0;
        sum += 1.0 * m_first.at(x * 1.0);
        sum += 0.5 * m_second.at(x * 2.0);
        return sum / 1.5;
    }

private:
    RowValueNoise m_first;
    RowValueNoise m_second;
};

} // namespace quarn_worldgen::columns::detail
