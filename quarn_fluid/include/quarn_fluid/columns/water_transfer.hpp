#pragma once
// The records that cross the model's interface when water moves in or out at cells, and the report
// of an allocation pass.

#include <cstdint>
#include <variant>

namespace quarn_fluid::columns {

/// A cell in column coordinates: column x and z, cell row y in terrain cells.
struct ColumnCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend constexpr bool operator==(const ColumnCell&, const ColumnCell&) = default;
};

/// The answer of fill_cell and drain_cell: whether a segment holds the cell, and the water moved in
/// terrain cells.
struct CellTransfer {
    bool found = false;
    double volume = 0.0;

    friend constexpr bool operator==(const CellTransfer&, const CellTransfer&) = default;
};

/// No resident segment of the column holds the cell.
struct NoSegment {
    ColumnCell cell;
    friend constexpr bool operator==(const NoSegment&, const NoSegment&) = default;
};
/// The amount is negative, NaN or infinite.
struct InvalidAmount {
    friend constexpr bool operator==(const InvalidAmount&, const InvalidAmount&) = default;
};
/// Added to a segment or to an asleep region's pending volume.
struct Added {
    friend constexpr bool operator==(const Added&, const Added&) = default;
};
using WaterAddOutcome = std::variant<NoSegment, InvalidAmount, Added>;

/// What an allocation pass did, summed over the batches of one call. Volumes in column-cells.
struct AllocationReport {
    /// Columns of rebuilt regions whose segment list differs from before.
    std::uint64_t changed_columns = 0;
    /// Water that did not fit its old span's overlap with the new segments and was moved.
    double relocated_volume = 0.0;
    /// The part of the moved water that found no segment nearby and went to unplaced_volume.
    double lost_volume = 0.0;

    AllocationReport& operator+=(const AllocationReport& other) {
        changed_columns += other.changed_columns;
        relocated_volume += other.relocated_volume;
        lost_volume += other.lost_volume;
        return *this;
    }
    friend constexpr bool operator==(const AllocationReport&, const AllocationReport&) = default;
};

/// Water of a column that lost every segment: its global column, old surface and volume.
struct DisplacedWater {
    std::int64_t x = 0;
    std::int64_t z = 0;
    double surface = 0.0;
    double volume = 0.0;

    friend constexpr bool operator==(const DisplacedWater&, const DisplacedWater&) = default;
};

} // namespace quarn_fluid::columns
