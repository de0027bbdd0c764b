#pragma once
// Greedy merging of a grid's solid cells into disjoint boxes, for compound colliders.

#include <cstdint>
#include <vector>

#include <quarn_physics/occupancy_grid.hpp>

namespace quarn_physics::merge {

/// A box of grid cells, maxima inclusive.
struct MergedBox {
    std::uint32_t min_x, min_y, min_z;
    std::uint32_t max_x, max_y, max_z;
    friend bool operator==(const MergedBox&, const MergedBox&) = default;
};

/// Disjoint boxes that cover exactly the cells whose solid byte is 1, grown along x, then y, then
/// z from each unvisited solid cell in linear order; listed in that order of their minimum corners.
std::vector<MergedBox> greedy_boxes(const OccupancyGrid& grid);
/// greedy_boxes over the cells whose byte is 1, or with `any_nonzero` over every cell whose byte
/// is not 0 (the cells of the voxel shape); stops at max_boxes + 1 boxes, which tells the caller
/// that there are more than max_boxes.
std::vector<MergedBox> greedy_boxes_where(const OccupancyGrid& grid, bool any_nonzero, std::size_t max_boxes);
/// greedy_boxes_where into `out`, replacing what it held and keeping its capacity.
void greedy_boxes_into(const OccupancyGrid& grid, bool any_nonzero, std::size_t max_boxes,
                       std::vector<MergedBox>& out);

} // namespace quarn_physics::merge
