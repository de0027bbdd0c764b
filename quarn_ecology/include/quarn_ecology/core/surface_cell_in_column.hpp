#pragma once
// The ground probe both ecology models share: the air cell resting on the topmost solid cell of
// a column near a given height.

#include <optional>
#include <utility>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_ecology::core {

/// The result of a surface search.
struct SurfaceSearch {
    std::optional<quarn_voxel::GlobalCell> cell;
    /// Nothing was found because the scan met terrain that is not resident or lies outside the
    /// volume.
    bool unloaded = false;
    friend bool operator==(const SurfaceSearch&, const SurfaceSearch&) = default;
};

/// An inclusive box of cells.
struct CellBox {
    quarn_voxel::GlobalCell min{};
    quarn_voxel::GlobalCell max{};

    /// All three coordinates within the box, bounds included.
    constexpr bool contains(const quarn_voxel::GlobalCell& c) const {
        return min.x <= c.x && c.x <= max.x && min.y <= c.y && c.y <= max.y && min.z <= c.z && c.z <= max.z;
    }
    friend constexpr bool operator==(const CellBox&, const CellBox&) = default;
};

/// Scans column (c.x, c.z) from c.y + 32 down to c.y - 32 (saturating) for the first solid cell
/// and answers the cell above it when that is air (and inside `box` when one is given).
SurfaceSearch surface_cell_in_column(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& c,
                                     const std::optional<CellBox>& box = std::nullopt);

} // namespace quarn_ecology::core
