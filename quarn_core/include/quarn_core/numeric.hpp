#pragma once
// Numeric helpers whose semantics the server relies on and C++ leaves undefined or different.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace quarn_core {

using u128 = unsigned __int128;
using i128 = __int128;

/// Float to integer: NaN gives 0, values outside the range saturate at its ends.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<F>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // The top of a wide integer is not exactly representable; compare with the next power of two.
    constexpr F kUpper = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
    if (value >= kUpper)
        return std::numeric_limits<I>::max();
    return static_cast<I>(value);
}

/// max that ignores a NaN operand (NaN only when both are NaN).
template <std::floating_point F>
constexpr F nan_max(F a, F b) {
    if (std::isnan(a))
        return b;
    if (std::isnan(b))
        return a;
    return a < b ? b : a;
}

/// min that ignores a NaN operand (NaN only when both are NaN).
template <std::floating_point F>
constexpr F nan_min(F a, F b) {
    if (std::isnan(a))
        return b;
    if (std::isnan(b))
        return a;
    return b < a ? b : a;
}

template <std::integral I>
constexpr std::optional<I> checked_add(I a, I b) {
    I out;
    if (__builtin_add_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

template <std::integral I>
constexpr std::optional<I> checked_sub(I a, I b) {
    I out;
    if (__builtin_sub_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

template <std::integral I>
constexpr std::optional<I> checked_mul(I a, I b) {
    I out;
    if (__builtin_mul_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

/// Two's complement wrap-around, defined for signed types too.
template <std::integral I>
constexpr I wrapping_add(I a, I b) {
    I out;
    __builtin_add_overflow(a, b, &out);
    return out;
}

template <std::integral I>
constexpr I wrapping_sub(I a, I b) {
    I out;
    __builtin_sub_overflow(a, b, &out);
    return out;
}

template <std::integral I>
constexpr I wrapping_mul(I a, I b) {
    I out;
    __builtin_mul_overflow(a, b, &out);
    return out;
}

template <std::unsigned_integral U>
constexpr U saturating_add(U a, U b) {
    U out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<U>::max() : out;
}

template <std::unsigned_integral U>
constexpr U saturating_sub(U a, U b) {
    return a > b ? U(a - b) : U(0);
}

/// a / b rounded towards negative infinity; b must not be 0 (nor -1 with the smallest a).
template <std::signed_integral I>
constexpr I floor_div(I a, I b) {
    const I q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? I(q - 1) : q;
}

/// The largest |a[i] - b[i]|, saturating at the largest i64: differences of arbitrary i64
/// coordinates do not fit i64.
template <std::size_t N>
constexpr std::int64_t chebyshev_distance(const std::array<std::int64_t, N>& a, const std::array<std::int64_t, N>& b) {
    i128 largest = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const i128 d = static_cast<i128>(a[i]) - b[i];
        largest = std::max(largest, d < 0 ? -d : d);
    }
    return largest > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                              : static_cast<std::int64_t>(largest);
}

/// Full 128-bit product, for budgets whose factors are both 64-bit.
constexpr u128 mul_u128(std::uint64_t a, std::uint64_t b) { return static_cast<u128>(a) * b; }

} // namespace quarn_core
