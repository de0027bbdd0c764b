#pragma once
// The collider plans of body grids and terrain bricks, the per-brick terrain collider map's
// values, the prepared update of one brick, the terrain change log and the scene's terrain setup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_physics/grid_collider.hpp>
#include <quarn_physics/merge.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/body_record.hpp>

namespace quarn_sim {

/// A body grid keeps merged boxes while at most this many greedy boxes cover it.
inline constexpr std::uint64_t kMaxMergedBoxes = 4096;
/// Entries the terrain change log keeps.
inline constexpr std::size_t kTerrainChangeLogLimit = 4096;

/// The chosen collider of one grid.
struct BodyColliderPlan {
    quarn_physics::OccupancyGrid grid;
    /// Greedy boxes for merged boxes, 1 for the voxel shape.
    std::uint64_t parts = 0;
    /// Always 1: the grid's own cells.
    std::uint32_t resolution = 1;
    /// Merged boxes or the voxel shape, never the hull.
    quarn_physics::ColliderMode mode = quarn_physics::kColliderMergedBoxes;
    /// The greedy boxes of `grid` when the plan counted them all for merged boxes, else empty;
    /// the brick's collider is built from them instead of counting again.
    std::vector<quarn_physics::merge::MergedBox> boxes;
};

/// A brick solid in every cell: every full brick of a volume takes the same one-box shape, which
/// the caller builds once and places at `position`.
struct SharedFullBrick {
    std::array<float, 3> position{};
};

/// The collider shape of a terrain brick: the volume's shared full brick, or the brick's own.
using TerrainBrickShape = std::variant<SharedFullBrick, quarn_physics::GridCollider>;

/// The work result of one terrain brick.
struct TerrainBrickPlan {
    quarn_physics::PreparedBodyDesc desc;
    TerrainBrickShape shape;
    quarn_voxel::BrickCoord coord;
    /// The brick's revision in the planned volume; 0 when absent.
    std::uint64_t revision = 0;
    /// The sub-cell offset of the brick's grid in the cell frame of the physics origin.
    std::array<float, 3> offset{};
    quarn_physics::ColliderMode mode = quarn_physics::kColliderMergedBoxes;
};

/// One entry of the per-brick terrain collider map.
struct TerrainBrickCollider {
    BodyId body = 0;
    /// The brick revision the collider was built from.
    std::uint64_t revision = 0;
    /// False once the brick lost its solid cells and the collider was detached.
    bool has_collider = false;
    friend constexpr bool operator==(const TerrainBrickCollider&, const TerrainBrickCollider&) = default;
};

/// The prepared collider update of one terrain brick.
struct TerrainBrickUpdate {
    /// The brick's grid rebased to the physics origin; none when the brick gets no collider.
    std::optional<quarn_physics::OccupancyGrid::Rebased> grid;
    /// The brick's entry in the terrain brick map when it had one.
    std::optional<TerrainBrickCollider> existing;
    quarn_voxel::BrickCoord coord;
    /// The brick revision the update is built from.
    std::uint64_t revision = 0;
    /// None exactly when `grid` is none.
    std::optional<quarn_physics::ColliderMode> mode;
    /// The plan's counted boxes (empty: the collider counts them).
    std::vector<quarn_physics::merge::MergedBox> boxes;
};

/// A brick of a candidate volume and the plan of its collider (none: no solid cell).
using BrickOccupancy = std::pair<quarn_voxel::BrickCoord, std::optional<BodyColliderPlan>>;

/// One entry of the terrain change log.
struct TerrainChange {
    enum class Kind : std::uint8_t { WholeTerrain = 0, Box = 1 };
    /// The terrain revision the change produced.
    std::uint64_t revision = 0;
    Kind kind = Kind::WholeTerrain;
    /// Box only: the brick's box in world metres, in the volume's frame (not relative to the
    /// physics origin).
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    friend constexpr bool operator==(const TerrainChange&, const TerrainChange&) = default;
};

/// The box change of brick `coord` on a terrain with `cell_size` metre cells.
TerrainChange brick_box_change(std::uint64_t revision, quarn_voxel::BrickCoord coord, double cell_size);

/// The latest terrain changes in revision order. A reader whose cached state is at revision r may
/// rely on the log alone when r is at least oldest_covered_revision().
class TerrainChangeLog {
public:
    /// Appends, then drops entries from the front until at most kTerrainChangeLogLimit remain.
    void push(const TerrainChange& change);
    const std::deque<TerrainChange>& entries() const { return m_entries; }
    /// The revision of the last entry dropped from the front; 0 until the first trim.
    std::uint64_t oldest_covered_revision() const { return m_oldest_covered; }

private:
    std::deque<TerrainChange> m_entries;
    std::uint64_t m_oldest_covered = 0;
};

/// What the scene hands over for the terrain: the world's start-up builds its colliders from it.
struct TerrainSetup {
    quarn_voxel::Volume volume;
    quarn_voxel::MaterialTable materials;
    quarn_physics::PhysicsRegionSettings physics;
    /// The terrain's cells, inclusive.
    CellBounds cell_bounds;
    /// Passed on by the scene and kept as given.
    std::uint64_t trailing = 0;
};

/// Terrain collider workers for a machine reporting `processors` (0: unknown): half of them,
/// clamped to 1..8.
std::size_t terrain_collider_workers(unsigned processors);

/// The metres of one cell: 0.25 for cell-size code 0, else 0.0625.
double cell_size_of(const quarn_voxel::Volume& volume);

} // namespace quarn_sim
