#pragma once
// Carrying the water of one column from its old segments to the segments of a new cut.

#include <optional>
#include <span>

#include <quarn_fluid/columns/water_region.hpp>
#include <quarn_fluid/columns/water_transfer.hpp>

namespace quarn_fluid::columns {

/// The old segments of a column with their water, and its new segments.
struct ColumnCarry {
    std::span<const ColumnSegment> old_segments;
    std::span<const double> old_volumes;
    std::span<const float> old_caps;
    std::span<const ColumnSegment> new_segments;
};

/// Writes the new volumes and caps (one per new segment; caps of a changed column are left as the
/// caller set them, at the floors). An unchanged cut is copied bit for bit and not counted; else
/// each new segment gets its overlap with the old water, the rest goes to the segment nearest the
/// highest old surface (the lower on ties), or, with no new segment, is returned as displaced
/// (its x and z left 0 for the caller to fill).
std::optional<DisplacedWater> carry_column(const ColumnCarry& column, std::span<double> new_volumes,
                                           std::span<float> new_caps, AllocationReport& report);

/// The segment of [first, end) of `segments` nearest to height h (the lower on equal distances).
std::uint32_t nearest_segment(std::span<const ColumnSegment> segments, std::uint32_t first, std::uint32_t end,
                              double h);

} // namespace quarn_fluid::columns
