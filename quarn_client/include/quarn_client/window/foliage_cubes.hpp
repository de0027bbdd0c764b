#pragma once
// The foliage worker's filters: plants are drawn only where their ground is meshed, and plant
// cubes buried in solid terrain are dropped.

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <span>

#include <quarn_core/numeric.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

/// True when the organism rooted at `root` may be drawn over the meshed bricks: the brick under
/// its root must be meshed, and for a tree the brick of every skeleton cell too (a skeleton that
/// is only the root needs only the ground).
bool organism_on_meshed_terrain(const quarn_voxel::GlobalCell& root, std::span<const quarn_voxel::GlobalCell> skeleton,
                                bool tree, const std::set<quarn_voxel::BrickCoord>& meshed);

/// True when one cell of the n³ cells from `corner` is solid.
bool any_solid_cell(const quarn_voxel::Volume& volume, const std::array<std::int64_t, 3>& corner, std::int64_t n);

/// A cursor over plant cubes (any type with `centre` and `size` of three floats and either `yaw`
/// and `tilt` or a `rotation` of two) that yields those not buried in solid terrain, in order,
/// unchanged.
template <class Cube>
class FoliageCubes {
public:
    FoliageCubes(std::span<const Cube> cubes, const quarn_voxel::Volume* terrain) : m_cubes(cubes), m_terrain(terrain) {}

    /// The next cube clear of solid terrain, or none at the end.
    std::optional<Cube> next_clear() {
        while (m_next < m_cubes.size()) {
            const Cube& cube = m_cubes[m_next++];
            if (clear(cube))
                return cube;
        }
        return std::nullopt;
    }

private:
    bool clear(const Cube& cube) const {
        if (!m_terrain)
            return true;
        const auto all = [&](float v) { return cube.size[0] == v && cube.size[1] == v && cube.size[2] == v; };
        std::int64_t n;
        if (all(0.25f))
            n = 1;
        else if (all(0.5f))
            n = 2;
        else
            return true; // other sizes pass unchecked
        if (turned(cube))
            return true;
        std::array<std::int64_t, 3> corner;
        for (std::size_t i = 0; i < 3; ++i)
            corner[i] = quarn_core::saturating_cast<std::int64_t>(
                std::round((static_cast<double>(cube.centre[i]) - static_cast<double>(n) * 0.125) * 4.0));
        return !any_solid_cell(*m_terrain, corner, n);
    }

    static bool turned(const Cube& cube) {
        if constexpr (requires { cube.yaw; cube.tilt; })
            return cube.yaw != 0.0f || cube.tilt != 0.0f;
        else
            return cube.rotation[0] != 0.0f || cube.rotation[1] != 0.0f;
    }

    std::span<const Cube> m_cubes;
    const quarn_voxel::Volume* m_terrain;
    std::size_t m_next = 0;
};

} // namespace quarn_client::window
