#pragma once
// Range checks of cell coordinates shared by the snow and player sources.

#include <cstdint>
#include <utility>

namespace quarn_sim {

/// Whether an i64 coordinate is one of the i32 cell grid's.
constexpr bool fits_i32(std::int64_t v) { return std::in_range<std::int32_t>(v); }

} // namespace quarn_sim
