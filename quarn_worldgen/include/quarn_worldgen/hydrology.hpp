#pragma once
// Drainage of a coarse height grid: a priority flood over eight neighbours that fills every
// depression to its spill level, and on it lakes, breached outlets, upstream area, rivers with
// their stems and catchments, the water surface and waterfalls. Heights are signed sixteenths of
// a cell; lists are per cell in row order (index z × n + x); an outlet mask byte other than 0
// marks the sea. Deterministic, ties included.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarn_worldgen::hydrology {

/// The neighbour order used everywhere, as (dx, dz).
inline constexpr std::array<std::array<int, 2>, 8> kNeighbours = {{
    {+1, 0}, {-1, 0}, {0, +1}, {0, -1}, {+1, +1}, {+1, -1}, {-1, +1}, {-1, -1},
}};

/// Height h in cells as sixteenths: floor(h × 16), saturating, not-a-number giving 0.
std::int32_t quantise_height(double h);

struct FloodResult {
    /// Heights with every depression raised to its spill level.
    std::vector<std::int32_t> filled;
    /// The neighbour each cell drains through; an outlet is its own receiver.
    std::vector<std::int32_t> receivers;
    /// Cells in the order the flood reached them: outlets first, every receiver before the cells
    /// that drain into it.
    std::vector<std::uint32_t> order;
};

struct Lake {
    /// Cell indices, ascending.
    std::vector<std::uint32_t> cells;
    /// The common filled height, the water level.
    std::int32_t level = 0;
    /// The rim cell the lake overflows through.
    std::uint32_t spill = 0;
    /// The largest level − height over the cells.
    std::int32_t depth = 0;
    friend bool operator==(const Lake&, const Lake&) = default;
};

/// Thresholds of `route_drainage`, heights in sixteenths.
struct DrainageParams {
    std::uint32_t river_area = 0;     ///< accumulation a river cell needs
    std::uint32_t lake_min_cells = 0; ///< smallest lake that stays a lake
    std::uint32_t lake_max_cells = 0; ///< largest lake that stays a lake
    std::uint32_t lake_min_depth = 0; ///< smallest depth of a kept lake
    std::uint32_t river_min_head = 0; ///< lowest height of a river source
    std::uint32_t fall_min_drop = 0;  ///< smallest drop to the receiver that marks a waterfall
};

struct Drainage {
    /// Input heights with every depression that is not kept as a lake filled to its level; kept
    /// lakes keep their bed.
    std::vector<std::int32_t> filled;
    std::vector<std::int32_t> receivers;
    std::vector<std::uint32_t> order;
    /// Cells, itself included, whose water passes through each cell.
    std::vector<std::uint32_t> accumulation;
    std::vector<Lake> lakes;
    /// Index of the kept lake holding each cell, −1 elsewhere.
    std::vector<std::int32_t> lake_ids;
    /// 1 on river cells.
    std::vector<std::uint8_t> rivers;
    /// Water or ground surface, never below that of the cell's receiver.
    std::vector<std::int32_t> surface;
    std::vector<std::uint32_t> river_sources;
    /// (stem id, cell count), ascending by stem id; a stem id is the cell heading a main stem.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> catchments;
    std::vector<std::uint32_t> waterfalls;
    std::vector<std::uint8_t> outlets;
    std::uint32_t side = 0;
};

/// Fills depressions and finds receivers, popping cells strictly in (level, index) order.
/// Stops with "priority_flood needs at least one outlet" when the mask holds none.
FloodResult priority_flood(std::span<const std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets);

/// Upstream cell count of every cell (32-bit).
std::vector<std::uint32_t> flow_accumulation(const FloodResult& flood);

/// The flooded depressions of `heights`, in discovery order.
std::vector<Lake> find_lakes(std::span<const std::int32_t> heights, const FloodResult& flood,
                             std::span<const std::uint8_t> outlets, std::uint32_t n);

/// Carves an outlet channel at the floor of every lake of more than `size_limit` cells, repeating
/// while a pass changes anything, at most `pass_limit` passes.
void breach_depressions(std::span<std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
                        std::uint32_t size_limit, std::uint32_t pass_limit);

/// Lakes, rivers, stems, catchments, surface and waterfalls of `heights`.
Drainage route_drainage(std::span<const std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
                        const DrainageParams& params);

} // namespace quarn_worldgen::hydrology
