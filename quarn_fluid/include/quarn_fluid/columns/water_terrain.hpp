#pragma once
// How the water model sees the terrain: a height range and, per water tile, which cells of its
// 32 x 32 columns are solid. Adapters over a snapshot of a voxel volume (a copy: the chunk map is
// copied, bricks stay shared), immutable and shared between threads without locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_fluid/columns/water_region.hpp>

namespace quarn_fluid::columns {

/// H x 1024 bytes (H = top - bottom), 1 solid and 0 air; the byte of local column (x, z) at row y
/// lies at ((z * H) + (y - bottom)) * 32 + x: one slab of H rows of 32 bytes per z, x fastest.
using TileSolidMask = std::vector<std::uint8_t>;

/// The terrain as the water model reads it. Callable from several threads at once.
class WaterTerrain {
public:
    virtual ~WaterTerrain() = default;
    /// (bottom, top): the cell rows of the water, top exclusive.
    virtual std::pair<std::int32_t, std::int32_t> height_range() const = 0;
    /// The solid mask of a tile; none when any brick it needs is absent, failed or out of bounds.
    virtual std::optional<TileSolidMask> tile_columns(std::int32_t tile_x, std::int32_t tile_z) const = 0;
};

/// One water column per terrain cell: a tile is one brick column.
class VolumeTerrain final : public WaterTerrain {
public:
    /// bottom and top must be multiples of 32 ("VolumeTerrain range must be brick aligned") and
    /// bottom <= top.
    VolumeTerrain(std::shared_ptr<const quarn_voxel::Volume> snapshot, std::int32_t bottom, std::int32_t top);

    std::pair<std::int32_t, std::int32_t> height_range() const override { return {m_bottom, m_top}; }
    std::optional<TileSolidMask> tile_columns(std::int32_t tile_x, std::int32_t tile_z) const override;

    const std::shared_ptr<const quarn_voxel::Volume>& volume() const { return m_volume; }

private:
    std::shared_ptr<const quarn_voxel::Volume> m_volume;
    std::int32_t m_bottom;
    std::int32_t m_top;
};

/// One water column per 4 x 4 terrain cells: a tile is 4 x 4 brick columns, and a coarse cell is
/// solid when any of its 16 cells at that row is. Serves a column width of 4.
class CoarseVolumeTerrain final : public WaterTerrain {
public:
    explicit CoarseVolumeTerrain(VolumeTerrain fine) : m_fine(std::move(fine)) {}

    std::pair<std::int32_t, std::int32_t> height_range() const override { return m_fine.height_range(); }
    std::optional<TileSolidMask> tile_columns(std::int32_t tile_x, std::int32_t tile_z) const override;

private:
    VolumeTerrain m_fine;
};

/// The part of the water set-up that the terrain adapters need.
struct WaterTerrainSetup {
    std::int32_t bottom = 0;
    std::int32_t top = 0;
    /// Terrain cells per water column side; 1 or less: one column per cell.
    std::uint32_t column_width = 1;
};

/// What the driver builds for the model from one snapshot.
struct WaterTerrainPair {
    /// Fine with a column width of 1 or less, else coarse.
    std::shared_ptr<const WaterTerrain> terrain;
    /// The fine terrain beside a coarse one: only for column widths of 2 or more.
    std::shared_ptr<const VolumeTerrain> fine;
};

/// Snapshots `volume` and builds the adapters over it.
WaterTerrainPair build_water_terrain(const quarn_voxel::Volume& volume, const WaterTerrainSetup& setup);

/// The tiles that changed bricks touch, in input order with duplicates: only bricks whose row lies
/// in the water range count; a brick's tile is its x and z floor-divided by the column width.
std::vector<WaterTileKey> changed_brick_tiles(std::span<const quarn_voxel::BrickCoord> bricks,
                                              const WaterTerrainSetup& setup);

} // namespace quarn_fluid::columns
