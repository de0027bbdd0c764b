#pragma once
// The scan of one snow tile from the top: which columns' topmost solid cell lies at which height.

#include <cstdint>
#include <expected>
#include <map>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/snow/snow.hpp>

namespace quarn_sim::snow_query {

/// Why a tile could not be scanned. Code 1 is never produced.
enum class ScanFailure : std::uint8_t {
    FineCells = 0,        ///< the terrain uses 0.0625 m cells
    Unused = 1,
    OutsideBounds = 2,    ///< bounds inverted, tile outside the world, or a brick outside the volume
    TooTall = 3,          ///< more than 128 bricks of height
    OutOfRange = 4,       ///< coordinates do not fit in i32
    BrickUnavailable = 5, ///< a brick of the column is absent or failed to load
};

/// The columns of one surface and the revision of the brick that holds its cells.
struct ScannedSurface {
    SnowColumnMask columns{};
    std::uint64_t source_revision = 0;
    friend bool operator==(const ScannedSurface&, const ScannedSurface&) = default;
};

struct SurfaceScan {
    std::map<std::int32_t, ScannedSurface> surfaces; ///< by surface y, ascending
    std::uint32_t bricks_visited = 0;
    std::uint32_t air_bricks_skipped = 0;
    std::uint32_t columns_tested = 0;
};

/// Scans `tile` of the terrain between the world's minimum and maximum cell (inclusive). A column
/// whose topmost solid cell in range is at y joins surface y; columns meeting no solid cell have
/// none. Errors: the failure codes above.
std::expected<SurfaceScan, ScanFailure> tile_surface(const quarn_voxel::Volume& terrain, SnowTile tile,
                                                     const quarn_voxel::GlobalCell& min_cell,
                                                     const quarn_voxel::GlobalCell& max_cell);

} // namespace quarn_sim::snow_query
