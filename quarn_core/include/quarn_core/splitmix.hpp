#pragma once
// SplitMix64: the mixer behind the server's weather hashing, the fixture scenes and the tests'
// seeded streams. Its outputs are part of what the server and the client must agree on, so it is
// written once.

#include <cstdint>

namespace quarn_core {

/// The golden-ratio increment a SplitMix64 state advances by each step.
inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ULL;

/// The SplitMix64 output function: a bijection that spreads every input bit over all 64.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// One SplitMix64 step: advances `state` by the gamma and returns the mix of the new state.
constexpr std::uint64_t splitmix_next(std::uint64_t& state) {
    state += kSplitMixGamma;
    return mix64(state);
}

/// The output of the SplitMix64 step from `state` when the state is not kept:
/// mix64(state + gamma).
constexpr std::uint64_t splitmix(std::uint64_t state) { return mix64(state + kSplitMixGamma); }

} // namespace quarn_core
