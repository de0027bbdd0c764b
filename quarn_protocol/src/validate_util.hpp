#pragma once
// Small checks shared by the record validators.

#include <array>
#include <cmath>
#include <cstddef>

namespace quarn_protocol::detail {

template <typename F, std::size_t N>
bool all_finite(const std::array<F, N>& v) {
    for (F x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

} // namespace quarn_protocol::detail
