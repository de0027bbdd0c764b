/*
 * Moves the water of one column from its old segments to its new ones when the column is cut anew.
 * Water stays at the heights where it stood as far as the new segments cover them, and the rest
 * goes to the segment nearest the highest wet surface. If the new column has no segments, the
 * water is handed back to the caller together with that height.
 */
#include <quarn_fluid/columns/water_carry.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>

namespace quarn_fluid::columns {

namespace {

double height_of(const ColumnSegment& s) { return double(std::int64_t{s.top} - s.floor); }

double distance_from(const ColumnSegment& s, double h) {
    // Zero within the segment, else the gap to its nearer end: for floor 4 and top 8, a height of
    // 10 gives 2.
    return std::max({double(s.floor) - h, h - double(s.top), 0.0});
}

} // namespace

std::uint32_t nearest_segment(std::span<const ColumnSegment> segments, std::uint32_t first, std::uint32_t end,
                              double h) {
    QUARN_EXPECT(first < end && end <= segments.size(), "column water index in range");
    std::uint32_t best = first;
    double best_distance = distance_from(segments[first], h);
    for (std::uint32_t s = first + 1; s < end; ++s)
        if (const double d = distance_from(segments[s], h); d < best_distance) {
            best = s;
            best_distance = d;
        }
    return best;
}

std::optional<DisplacedWater> carry_column(const ColumnCarry& column, std::span<double> new_volumes,
                                           std::span<float> new_caps, AllocationReport& report) {
    const auto& old_s = column.old_segments;
    const auto& new_s = column.new_segments;
    QUARN_EXPECT(column.old_volumes.size() == old_s.size() && column.old_caps.size() == old_s.size() &&
                     new_volumes.size() == new_s.size() && new_caps.size() == new_s.size(),
                 "carried column lists match their segments");
    if (std::equal(old_s.begin(), old_s.end(), new_s.begin(), new_s.end())) {
        std::copy(column.old_volumes.begin(), column.old_volumes.end(), new_volumes.begin());
        std::copy(column.old_caps.begin(), column.old_caps.end(), new_caps.begin());
        return std::nullopt;
    }
    ++report.changed_columns;
    std::fill(new_volumes.begin(), new_volumes.end(), 0.0);
    if (old_s.empty())
        return std::nullopt;
    double total = 0.0;
    for (const double v : column.old_volumes)
        total += v;
    double placed = 0.0;
    for (std::size_t n = 0; n < new_s.size(); ++n) {
        double overlap = 0.0;
        for (std::size_t s = 0; s < old_s.size(); ++s) {
            // Volume beyond the segment's height adds no surface; it finds no overlap and ends up
            // in the rest below.
            const double surface = double(old_s[s].floor) + std::min(column.old_volumes[s], height_of(old_s[s]));
            overlap += std::max(0.0, std::min(surface, double(new_s[n].top)) -
                                         std::max(double(new_s[n].floor), double(old_s[s].floor)));
        }
        // With 6 units on floor 0 and new segments 0 to 4 and 5 to 10, the overlaps are 4 and 1.
        // The 1 left over goes to the second segment, which contains the old surface at 6.
        new_volumes[n] = std::min(height_of(new_s[n]), overlap);
        placed += new_volumes[n];
    }
    const double left = total - placed;
    if (left == 0.0)
        return std::nullopt;
    if (left < 0.0) {
        // The surfaces round: overlaps can sum to a few ulps more than the column held. Taken
        // back from the top down, so that a re-cut never makes water.
        double excess = -left;
        for (std::size_t n = new_s.size(); n-- > 0 && excess > 0.0;) {
            const double take = std::min(new_volumes[n], excess);
            new_volumes[n] -= take;
            excess -= take;
        }
        return std::nullopt;
    }
    report.relocated_volume += left;
    double highest = -std::numeric_limits<double>::infinity();
    // Dry segments are passed over, since a high empty one would draw the water upwards.
    for (std::size_t s = 0; s < old_s.size(); ++s)
        if (column.old_volumes[s] > 0.0) {
            const double surface = double(old_s[s].floor) + std::min(column.old_volumes[s], height_of(old_s[s]));
            if (!std::isnan(surface))
                highest = std::max(highest, surface);
        }
    if (!new_s.empty()) {
        new_volumes[nearest_segment(new_s, 0, static_cast<std::uint32_t>(new_s.size()), highest)] += left;
        return std::nullopt;
    }
    return DisplacedWater{0, 0, highest, left};
}

} // namespace quarn_fluid::columns
