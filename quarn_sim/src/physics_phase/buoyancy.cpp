// The buoyancy sample points of a detached body.

#include <quarn_sim/physics_phase/buoyancy.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include <quarn_physics/occupancy_grid.hpp>

namespace quarn_sim {

std::optional<BuoyancySamples> occupancy_sample_points(const quarn_voxel::Volume& volume) {
    auto extracted = quarn_physics::OccupancyGrid::extract_solid_bounds(volume);
    // Two layers are tested: the extraction itself may fail, or it may succeed without yielding a
    // grid.
    if (!extracted || !*extracted)
        return std::nullopt;
    const quarn_physics::OccupancyGrid& grid = **extracted;
    const std::uint64_t n = grid.solid_count();
    if (n == 0)
        return std::nullopt;
    // Division rounded up, so that taking one cell in every stride stays within
    // kBuoyancyMaxPoints. One cell more than the limit already gives a stride of 2.
    const std::uint64_t stride = (n + kBuoyancyMaxPoints - 1) / kBuoyancyMaxPoints;
    const double c = cell_size_of(volume);
    const double cell_volume = c * c * c;
    BuoyancySamples out;
    out.points.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kBuoyancyMaxPoints)));
    std::uint64_t counter = 0;
    grid.sample_points(counter, stride, {grid.origin.x, grid.origin.y, grid.origin.z}, out.points);
    // Each point stands for stride cells, so the points together can represent slightly more than
    // total_volume when n is not a multiple of the stride.
    out.sample_volume = static_cast<double>(stride) * cell_volume;
    out.total_volume = static_cast<double>(n) * cell_volume;
    return out;
}

} // namespace quarn_sim
