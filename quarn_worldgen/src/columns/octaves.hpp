#pragma once
// Octave sums over precomputed octave keys, so a generator that evaluates the same fields for
// every column hashes its keys once. `fractal_noise` and `ridged_noise` are these sums too, so
// both paths give the same bits.

#include <cmath>
#include <cstdint>
#include <array>
#include <span>
#include <utility>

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

/// The N-octave `fractal_noise` along one row, from the field's N octave keys.
template <std::size_t N>
class RowFractal {
public:
    RowFractal(const std::array<std::uint64_t, N>& keys, double z)
        : m_octaves(octaves_of(keys, z, std::make_index_sequence<N>{})) {}

    [[gnu::always_inline]] double at(double x) {
        // The sums of `octave_sum`, in its order.
        double sum = 0.0;
        double norm = 0.0;
        double amplitude = 1.0;
        double frequency = 1.0;
        for (RowValueNoise& octave : m_octaves) {
            sum += amplitude * octave.at(x * frequency);
            norm += amplitude;
            amplitude *= 0.5;
            frequency *= 2.0;
        }
        return sum / norm;
    }

private:
    template <std::size_t... K>
    static std::array<RowValueNoise, N> octaves_of(const std::array<std::uint64_t, N>& keys, double z,
                                                   std::index_sequence<K...>) {
        // Octave k runs at frequency 2^k, exactly as z * frequency in `octave_sum`.
        return {RowValueNoise(keys[K], z * static_cast<double>(std::uint64_t{1} << K))...};
    }

    std::array<RowValueNoise, N> m_octaves;
};

using RowFractal2 = RowFractal<2>;

/// The keys of octaves 1 ..= N of a field.
template <std::size_t N>
std::array<std::uint64_t, N> octave_keys(std::uint64_t seed, std::uint64_t tag) {
    std::array<std::uint64_t, N> keys{};
    for (std::uint32_t k = 1; k <= N; ++k)
        keys[k - 1] = octave_key(seed, tag, k);
    return keys;
}

} // namespace quarn_worldgen::columns::detail
