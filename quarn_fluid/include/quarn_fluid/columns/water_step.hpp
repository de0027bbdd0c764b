#pragma once
// What the water step reports, and the records of the totals, span queries and initial water.

#include <cstdint>
#include <vector>

#include <quarn_fluid/columns/water_terrain.hpp>

namespace quarn_fluid::columns {

/// The result of one water step. When nothing was active only the first four fields are set.
struct WaterStepReport {
    /// Regions awake and not terrain_missing, after the tiers and work lists were updated.
    std::uint64_t awake_regions = 0;
    /// Of those, the regions skipped by their tier in this step.
    std::uint64_t skipped_regions = 0;
    /// Regions advanced by the catch-up (at most 4).
    std::uint64_t catch_up_regions = 0;
    std::uint64_t active_segment_count = 0;
    std::uint64_t active_link_count = 0;
    std::uint64_t regions_gone_idle = 0;
    /// Including the wakes of the catch-up.
    std::uint64_t regions_woken = 0;
    std::uint64_t regions_put_to_sleep = 0;
    /// Asleep after the activity rules.
    std::uint64_t asleep_region_count = 0;
    /// Substeps of the main loop.
    std::uint32_t substeps = 0;
    /// Metres per second.
    float max_speed = 0.0f;
    /// The largest absolute link flow, terrain cells per second.
    float max_flow = 0.0f;
    /// Seconds of the step that the substep limit left unsimulated, >= 0.
    float leftover_time = 0.0f;

    friend constexpr bool operator==(const WaterStepReport&, const WaterStepReport&) = default;
};

/// One wet segment of a tile, for change detection.
struct TileWetSpan {
    std::int32_t floor = 0;
    /// Local column index.
    std::uint16_t column = 0;
    /// Column-cells.
    double volume = 0.0;

    friend constexpr bool operator==(const TileWetSpan&, const TileWetSpan&) = default;
};

/// One wet segment of a tile, for publishing.
struct TileSpanDetail {
    double volume = 0.0;
    std::int32_t floor = 0;
    /// top - floor (for a parked column, its span height).
    std::int32_t height = 0;
    std::uint16_t column = 0;
    /// Metres per second; (0, 0) for a parked column.
    float flow_x = 0.0f;
    float flow_z = 0.0f;

    friend constexpr bool operator==(const TileSpanDetail&, const TileSpanDetail&) = default;
};

/// One air span of a column of a terrain mask, top exclusive.
struct ColumnSpan {
    std::int32_t floor = 0;
    std::int32_t top = 0;

    friend constexpr bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
};

/// The air spans of every column of a tile mask between bottom and top: 1024 lists by local column,
/// bottom to top, empty for a column without air.
std::vector<std::vector<ColumnSpan>> tile_column_spans(const TileSolidMask& mask, std::int32_t bottom,
                                                       std::int32_t top);

/// Standing water of one terrain column at start-up: the segment holding row ground + 1 fills up to
/// level + 1.
struct InitialWaterColumn {
    std::int64_t x = 0;
    std::int64_t z = 0;
    std::int64_t ground = 0;
    std::int64_t level = 0;

    friend constexpr bool operator==(const InitialWaterColumn&, const InitialWaterColumn&) = default;
};

/// A terrain cell of initial water.
struct InitialWaterCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend constexpr bool operator==(const InitialWaterCell&, const InitialWaterCell&) = default;
};

} // namespace quarn_fluid::columns
