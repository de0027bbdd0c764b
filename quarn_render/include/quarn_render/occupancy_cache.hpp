#pragma once
// The camera-local picture of the world that the light cache works on: 128³ cells of 0.5 m, each
// air (0), a material id, or a value past the material table (solid but unknown).

#include <quarn_render/cube_instance.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn_render {

inline constexpr std::uint32_t kOccupancyDim = 128;
inline constexpr float kOccupancyCellSize = 0.5f;
inline constexpr std::size_t kOccupancyCellCount = std::size_t{kOccupancyDim} * kOccupancyDim * kOccupancyDim;
/// What the client writes for cells whose contents it does not know.
inline constexpr std::uint32_t kUnknownCell = 0xFFFFFFFFu;

class OccupancyCache {
public:
    /// All air, the minimum corner at `origin` (a multiple of 0.5 m).
    static OccupancyCache create(std::array<float, 3> origin);

    static constexpr std::size_t index(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return (std::size_t{z} * kOccupancyDim + y) * kOccupancyDim + x;
    }

    /// Writes `value` into every cell that the box [min, max) touches; nothing outside the grid.
    void fill_box(const std::array<float, 3>& min, const std::array<float, 3>& max, std::uint32_t value);

    std::span<const std::uint32_t> cells() const { return m_cells; }
    std::span<std::uint32_t> cells() { return m_cells; }
    const std::array<float, 3>& origin() const { return m_origin; }

private:
    std::array<float, 3> m_origin{};
    std::vector<std::uint32_t> m_cells;
};

using OccluderMap = std::unordered_map<std::uint32_t, std::uint32_t>;

/// Cell index → material of the conservative axis-aligned footprint of each cube at `origin`; a
/// later cube wins a shared cell.
OccluderMap occluder_cells(std::array<float, 3> origin, std::span<const CubeInstance> cubes);

struct CellChange {
    std::uint32_t index;
    std::uint32_t value;

    friend bool operator==(const CellChange&, const CellChange&) = default;
};

/// The cells whose value under the overlay changes from `old_map` to `new_map` over `base`, with
/// their new values, ascending by index. A cell leaving the overlay falls back to its base value.
std::vector<CellChange> changed_cells(std::span<const std::uint32_t> base, const OccluderMap& old_map,
                                      const OccluderMap& new_map);

/// Consecutive indices of a sorted change list grouped as (first index, values) runs, one upload
/// each at byte offset 4 × first index.
struct CellRun {
    std::uint32_t first;
    std::vector<std::uint32_t> values;

    friend bool operator==(const CellRun&, const CellRun&) = default;
};
std::vector<CellRun> cell_runs(std::span<const CellChange> changes);

} // namespace quarn_render
