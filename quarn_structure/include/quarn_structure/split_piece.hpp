#pragma once
// The cells of one component in absolute cell coordinates, as maximal runs along x.

#include <cstdint>
#include <vector>

namespace quarn_structure {

/// Cells x_first..=x_last of the row (y, z).
struct SplitRun {
    std::int64_t z = 0;
    std::int64_t y = 0;
    std::int64_t x_first = 0;
    std::int64_t x_last = 0;

    friend constexpr bool operator==(const SplitRun&, const SplitRun&) = default;
};

struct SplitPiece {
    /// Sorted by (z, y, x_first); no two runs could merge.
    std::vector<SplitRun> runs;
    /// The sum of the run lengths.
    std::uint64_t cells = 0;
    std::uint32_t component = 0;

    friend bool operator==(const SplitPiece&, const SplitPiece&) = default;
};

} // namespace quarn_structure
