#pragma once
// The ground cover around committed terrain edits: the vegetation layer keeps a queue of column
// ranges still to examine and marks each column whose ground lies near the edit as disturbed, a
// bounded number of columns per tick.

#include <cstdint>
#include <deque>
#include <span>

#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_sim/world/edit_bounds.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// Columns examined per tick at most; a larger edit is spread over later ticks.
inline constexpr std::uint64_t kCoverVisitsPerTick = 6000;
/// The submitter's word of the vegetation layer's growth requests.
inline constexpr std::uint64_t kGrowthRequestWord = 0x100'0000'0002;

/// One column range still to examine, cell coordinates of the terrain.
struct CoverScan {
    /// The column visited next.
    std::int64_t x = 0;
    std::int64_t z = 0;
    /// Inclusive.
    std::int64_t min_x = 0;
    std::int64_t max_x = 0;
    std::int64_t max_z = 0;
    /// The edit's heights, inclusive.
    std::int64_t min_y = 0;
    std::int64_t max_y = 0;
    friend constexpr bool operator==(const CoverScan&, const CoverScan&) = default;
};

/// The cells a world-space box covers, taken as half-open [min, max) so that a box that ends on a
/// cell boundary does not reach into the next column; a box thinner than a cell still covers the
/// cell it lies in. Conversions saturate, NaN counting as 0.
CoverScan cover_scan_of(const EditBox& box, double cell_size);

/// Visits up to `budget` columns, always from the front entry, and marks a column disturbed when
/// its ground (searched down from max y + 4 after rising through at most 64 solid cells, at most
/// 160 empty cells deep) lies within min y - 10 .. max y + 3. An unavailable or out-of-bounds cell
/// ends a column's search. Finished entries leave the queue. Returns the columns visited.
std::uint64_t scan_cover(std::deque<CoverScan>& scans, quarn_ecology::living::VegetationState& state,
                         const quarn_voxel::Volume& terrain, std::uint64_t budget = kCoverVisitsPerTick);

} // namespace quarn_sim
