#pragma once
// Saturating u64 arithmetic for sums and products of values that come from the server.

#include <cstdint>
#include <limits>

#include <quarn_core/numeric.hpp>

namespace quarn_replica {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return quarn_core::saturating_add(a, b); }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return quarn_core::checked_mul(a, b).value_or(kU64Max);
}

/// a << n, the largest u64 when bits would be lost.
constexpr std::uint64_t sat_shl(std::uint64_t a, std::uint32_t n) {
    if (n >= 64)
        return a == 0 ? 0 : kU64Max;
    return a > (kU64Max >> n) ? kU64Max : a << n;
}

} // namespace quarn_replica
