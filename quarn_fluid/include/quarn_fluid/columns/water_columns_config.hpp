#pragma once
// The fixed parameters of the column water model. Units: cells, seconds, columns. A default
// configuration is a working model of one column per cell with the level of detail, sleeping and
// catching up turned off; the driver supplies its own values from its set-up.

#include <cstdint>

namespace quarn_fluid::columns {

struct WaterColumnsConfig {
    /// Volume drift allowed for a region to fall asleep.
    double sleep_volume_tolerance = 0.2;
    /// Pending volume that wakes an asleep region.
    double wake_pending_volume = 0.6;
    /// Cells per second squared.
    float gravity = 39.24f;
    /// Flow damping per second.
    float damping = 2.0f;
    /// CFL number of the substep length.
    float cfl = 0.35f;
    /// Least water depth, cells, for a link to carry flow.
    float min_wet_depth = 0.015625f;
    /// Relaxation passes of the surface caps per substep.
    std::uint32_t cap_relax_passes = 4;
    /// Substeps per step at most.
    std::uint32_t max_substeps = 64;
    /// Flow below which a link counts as calm.
    float flow_threshold = 0.001f;

    /// Calm ticks before a region may go idle.
    std::uint32_t calm_ticks_to_idle = 120;
    /// Observer distance in columns from which tier 2 applies; <= 0 turns the level of detail off.
    float tier2_distance = 0.0f;
    float tier4_distance = 0.0f;
    float tier8_distance = 0.0f;
    /// Substeps per region when catching up; 0: no catching up.
    std::uint32_t catch_up_substeps = 0;
    /// Samples before the settle test; 0: regions never sleep.
    std::uint32_t sleep_min_samples = 0;
    /// Settle test: allowed volume drift, drift per unit of throughput, allowed net flow.
    float settle_drift_base = 0.0f;
    float settle_drift_per_throughput = 0.0f;
    float settle_net_flow_tolerance = 0.0f;
    /// A boundary link's tolerance: base, per unit of the mean flow's magnitude, per unit of the
    /// standard deviation.
    float sleep_tolerance_base = 0.0f;
    float sleep_tolerance_per_mean = 0.0f;
    float sleep_tolerance_per_deviation = 0.0f;
    /// Terrain cells per column side, at least 1.
    std::uint32_t column_width = 1;
    /// With a column width of 1 or less, the initial water parks tiles under one flat level.
    bool park_flat_tiles = false;
};

} // namespace quarn_fluid::columns
