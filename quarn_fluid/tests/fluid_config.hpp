#pragma once
// The model's parameters of the tests, apart from the fixtures that build models: the local world's
// tests use them too.

#include <cstdint>

#include <quarn_fluid/columns/water_columns_config.hpp>

namespace fluid_fixtures {

/// Every field named: the model has no defaults for the driver's parameters.
inline quarn_fluid::columns::WaterColumnsConfig config(std::uint32_t column_width = 1) {
    quarn_fluid::columns::WaterColumnsConfig c{};
    c.calm_ticks_to_idle = 120;
    c.tier2_distance = 0.0f;
    c.tier4_distance = 0.0f;
    c.tier8_distance = 0.0f;
    c.catch_up_substeps = 0;
    c.sleep_min_samples = 0;
    c.settle_drift_base = 0.0f;
    c.settle_drift_per_throughput = 0.0f;
    c.settle_net_flow_tolerance = 0.0f;
    c.sleep_tolerance_base = 0.0f;
    c.sleep_tolerance_per_mean = 0.0f;
    c.sleep_tolerance_per_deviation = 0.0f;
    c.column_width = column_width;
    c.park_flat_tiles = false;
    return c;
}

} // namespace fluid_fixtures
