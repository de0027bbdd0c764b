/*
 * Evaluates plain and ridged octave noise at a single point by deriving the octave keys and
 * passing them to the shared octave sum. The keys are hashed again on each call.
 */
#include <quarn_worldgen/columns/noise.hpp>

#include <vector>

#include "columns/octaves.hpp"

namespace quarn_worldgen::columns {

namespace {

template <bool Ridged>
double keyed_sum(std::uint64_t seed, std::uint64_t tag, std::uint32_t octaves, double x, double z) {
    // Generators use at most four octaves; more only cost an allocation.
    std::uint64_t small[8];
    std::vector<std::uint64_t> large;
    // Points into one of the two buffers above, which both outlive the sum. Zero octaves leave it
    // empty, and the result is 0.
    std::span<std::uint64_t> keys;
    if (octaves <= 8) {
        keys = std::span(small, octaves);
    } else {
        large.resize(octaves);
        keys = large;
    }
    for (std::uint32_t k = 1; k <= octaves; ++k)
        keys[k - 1] = octave_key(seed, tag, k);
    return detail::octave_sum<Ridged>(keys, x, z);
}

} // namespace

double fractal_noise(std::uint64_t seed, std::uint64_t tag, std::uint32_t octaves, double x, double z) {
    return keyed_sum<false>(seed, tag, octaves, x, z);
}

double ridged_noise(std::uint64_t seed, std::uint64_t tag, std::uint32_t octaves, double x, double z) {
    return keyed_sum<true>(seed, tag, octaves, x, z);
}

} // namespace quarn_worldgen::columns
