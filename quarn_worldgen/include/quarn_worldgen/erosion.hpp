#pragma once
// Erosion of a coarse landscape: implicit stream-power passes along the flood's drainage tree
// with rock uplift added back, then talus slope passes.

#include <cstdint>
#include <span>

namespace quarn_worldgen::erosion {

struct ErosionParams {
    double stream_coefficient = 0.0; ///< k
    double uplift_factor = 0.0;      ///< g
    double talus_threshold = 0.0;    ///< t, cells
    std::uint32_t stream_passes = 0;
    std::uint32_t slope_passes = 0;
};

/// Erodes `heights` (cells, row order, n × n) in place; outlet cells (mask byte not 0) are sea.
void erode(std::span<double> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
           std::span<const double> uplift, const ErosionParams& params);

} // namespace quarn_worldgen::erosion
