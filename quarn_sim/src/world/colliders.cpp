// Collider plans of body grids and terrain bricks, the per-brick terrain colliders and the
// start-up core of the world.

#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>
#include <quarn_physics/merge.hpp>

#include "terrain_body.hpp"

namespace quarn_sim {

using quarn_physics::OccupancyGrid;
using quarn_voxel::GlobalCell;

namespace {

/// Runs per worker of the terrain collider planning: a surface brick costs several times a full
/// or an empty one, and runs of several neighbours held the last worker a quarter of the pass.
constexpr std::size_t kRunsPerWorker = 64;

/// Keeps a brick's cells coord * 32 .. coord * 32 + 31 inside i64.
constexpr std::int64_t kBrickCoordLimit = std::int64_t{1} << 58;

bool brick_in_cell_range(const BrickCoord& c) {
    const auto fits = [](std::int64_t v) { return v >= -kBrickCoordLimit && v < kBrickCoordLimit; };
    return fits(c.x) && fits(c.y) && fits(c.z);
}

std::pair<GlobalCell, GlobalCell> brick_cell_box(const BrickCoord& c) {
    const GlobalCell min{c.x * 32, c.y * 32, c.z * 32};
    return {min, GlobalCell{min.x + 31, min.y + 31, min.z + 31}};
}

/// Every slot of the volume, loaded or failed, sorted by (x, y, z).
std::vector<BrickCoord> slot_coords(const quarn_voxel::Volume& volume) {
    std::vector<BrickCoord> coords;
    coords.reserve(volume.slot_count());
    for (const auto& [chunk_coord, chunk] : volume.chunks())
        for (const auto& [coord, slot] : chunk->bricks)
            coords.push_back(coord);
    std::sort(coords.begin(), coords.end());
    return coords;
}

} // namespace

std::size_t terrain_collider_workers(unsigned processors) {
    if (processors == 0)
        return 1;
    return std::clamp<std::size_t>(processors / 2, 1, 8);
}

double cell_size_of(const quarn_voxel::Volume& volume) { return volume.cell_size_code() == 0 ? 0.25 : 0.0625; }

namespace {

/// The shape a full brick's grid builds, placed at the origin.
quarn_physics::GridCollider full_brick_collider(double s) {
    OccupancyGrid grid;
    grid.dims = {32, 32, 32};
    grid.solid.assign(quarn_voxel::kBrickCells, 1);
    grid.materials.assign(quarn_voxel::kBrickCells, 1);
    return grid.build_collider(static_cast<float>(s), quarn_physics::kColliderMergedBoxes);
}

/// Room for a count of boxes, kept by the thread between bricks whose boxes are not kept: a
/// worker's allocations wait on a heap lock that the other workers share.
thread_local std::vector<quarn_physics::merge::MergedBox> t_box_room;

struct ColliderChoice {
    std::uint64_t parts = 0;
    quarn_physics::ColliderMode mode = quarn_physics::kColliderMergedBoxes;
    /// The boxes counted for merged boxes, kept for the shape; empty when not counted.
    std::vector<quarn_physics::merge::MergedBox> boxes;
};

std::expected<ColliderChoice, ActiveColliderError> choose_collider(const OccupancyGrid& grid) {
    // Counting stops one box past the limit: only the choice needs the count below it.
    std::vector<quarn_physics::merge::MergedBox> boxes = std::exchange(t_box_room, {});
    quarn_physics::merge::greedy_boxes_into(grid, false, kMaxMergedBoxes, boxes);
    if (boxes.size() <= kMaxMergedBoxes) {
        const std::size_t parts = boxes.size();
        return ColliderChoice{parts, quarn_physics::kColliderMergedBoxes, std::move(boxes)};
    }
    t_box_room = std::move(boxes);
    const quarn_core::u128 cells = quarn_core::u128{grid.dims[0]} * grid.dims[1] * grid.dims[2];
    if (cells > kExactColliderCellBudget)
        return std::unexpected(ActiveColliderError{cells, kExactColliderCellBudget,
                                                   quarn_physics::merge::greedy_boxes(grid).size()});
    return ColliderChoice{1, quarn_physics::kColliderVoxel, {}};
}

/// The plan of `grid`, which it takes over.
std::expected<BodyColliderPlan, ActiveColliderError> plan_owned_grid(OccupancyGrid grid) {
    auto choice = choose_collider(grid);
    if (!choice)
        return std::unexpected(choice.error());
    return BodyColliderPlan{std::move(grid), choice->parts, 1, choice->mode, std::move(choice->boxes)};
}

/// A brick to plan, as its slot tells before any cell is read.
struct BrickProbe {
    GlobalCell min;
    GlobalCell max;
    /// Resident and solid in every cell.
    bool full = false;
};

/// The cell box of brick `coord` and whether it is full; none when the brick is resident without
/// solid cells. BrickRange when its cells fall outside i64.
std::expected<std::optional<BrickProbe>, WorldError> probe_brick(const quarn_voxel::Volume& volume,
                                                                 BrickCoord coord) {
    if (!brick_in_cell_range(coord))
        return std::unexpected(WorldError{WorldError::BrickRange{coord}});
    const auto [min, max] = brick_cell_box(coord);
    // Absent, failed and out-of-bounds bricks go on to the extraction, which names the cell.
    if (const quarn_voxel::BrickSlot* slot = volume.find_slot(coord);
        slot && slot->brick() && (!volume.bounds() || volume.bounds()->contains(coord))) {
        const std::uint32_t solid = slot->brick()->solid_cells();
        if (solid == 0)
            return std::nullopt;
        return BrickProbe{min, max, solid == quarn_voxel::kBrickCells};
    }
    return BrickProbe{min, max, false};
}

/// The collider of the brick just extracted into `grid`.
std::expected<ColliderChoice, WorldError> choose_brick_collider(const OccupancyGrid& grid, const BrickProbe& probe) {
    if (probe.full)
        return ColliderChoice{1, quarn_physics::kColliderMergedBoxes, {}};
    auto choice = choose_collider(grid);
    if (!choice)
        return std::unexpected(WorldError{WorldError::NoActiveCollider{choice.error()}});
    return std::move(*choice);
}

/// Extracts brick `coord`, cells and materials, into `grid` (reusing its room) and chooses the
/// brick's collider; none when the brick is resident without solid cells.
std::expected<std::optional<ColliderChoice>, WorldError> plan_brick_into(const quarn_voxel::Volume& volume,
                                                                         BrickCoord coord, OccupancyGrid& grid) {
    const auto probe = probe_brick(volume, coord);
    if (!probe)
        return std::unexpected(probe.error());
    if (!*probe)
        return std::nullopt;
    if (auto extracted = OccupancyGrid::extract_into(volume, (*probe)->min, (*probe)->max, grid); !extracted)
        return std::unexpected(WorldError{WorldError::Occupancy{extracted.error()}});
    return choose_brick_collider(grid, **probe);
}

/// A resident terrain brick solid in every cell, whose cells are not read.
struct FullTerrainBrick {};
using TerrainBrickChoice = std::variant<FullTerrainBrick, ColliderChoice>;

/// Plans terrain brick `coord` into `grid`, which gets the solid flags alone (the brick bodies keep
/// no grid and their shapes read nothing else); none when the brick is resident without solid
/// cells. A full brick leaves the grid without cells, at the brick's origin.
std::expected<std::optional<TerrainBrickChoice>, WorldError> plan_terrain_brick_into(const quarn_voxel::Volume& volume,
                                                                                     BrickCoord coord,
                                                                                     OccupancyGrid& grid) {
    const auto probe = probe_brick(volume, coord);
    if (!probe)
        return std::unexpected(probe.error());
    if (!*probe)
        return std::nullopt;
    if ((*probe)->full) {
        // Most of a terrain lies in full bricks below its surface: filling and merging their cells
        // took most of a collider pass to find the box each of them gets.
        grid.solid.clear();
        grid.materials.clear();
        grid.dims = {};
        grid.origin = (*probe)->min;
        return TerrainBrickChoice{FullTerrainBrick{}};
    }
    if (auto extracted = OccupancyGrid::extract_solid_into(volume, (*probe)->min, (*probe)->max, grid); !extracted)
        return std::unexpected(WorldError{WorldError::Occupancy{extracted.error()}});
    auto choice = choose_brick_collider(grid, **probe);
    if (!choice)
        return std::unexpected(choice.error());
    return TerrainBrickChoice{std::move(*choice)};
}

} // namespace

namespace detail {

namespace {
thread_local OccupancyGrid t_spare_brick_grid;
} // namespace

OccupancyGrid take_spare_brick_grid() { return std::exchange(t_spare_brick_grid, OccupancyGrid{}); }

void give_back_brick_grid(OccupancyGrid&& grid) {
    if (t_spare_brick_grid.solid.capacity() == 0)
        t_spare_brick_grid = std::move(grid);
}

} // namespace detail

std::expected<BodyColliderPlan, ActiveColliderError> World::plan_body_collider(const OccupancyGrid& grid) {
    return plan_owned_grid(grid);
}

std::expected<std::optional<BodyColliderPlan>, WorldError> World::extract_brick_occupancy(
    const quarn_voxel::Volume& volume, BrickCoord coord) {
    OccupancyGrid grid = detail::take_spare_brick_grid();
    const auto choice = plan_brick_into(volume, coord, grid);
    if (!choice)
        return std::unexpected(choice.error());
    if (!*choice)
        return std::nullopt;
    return BodyColliderPlan{std::move(grid), (*choice)->parts, 1, (*choice)->mode, std::move((*choice)->boxes)};
}

TerrainPlanResult World::plan_colliders_job(const quarn_voxel::Volume& volume, const std::array<double, 3>& origin,
                                            std::span<const BrickCoord> coords) {
    const double s = cell_size_of(volume);
    std::vector<TerrainBrickPlan> plans;
    // One grid serves every brick of the run, and the thread's next run: fresh pages per brick
    // would cost more than the extraction itself.
    OccupancyGrid scratch = detail::take_spare_brick_grid();
    struct GiveBack {
        OccupancyGrid& grid;
        ~GiveBack() { detail::give_back_brick_grid(std::move(grid)); }
    } give_back{scratch};
    for (const BrickCoord& coord : coords) {
        auto choice = plan_terrain_brick_into(volume, coord, scratch);
        if (!choice)
            return std::unexpected(choice.error());
        if (!*choice)
            continue;
        ColliderChoice* own = std::get_if<ColliderChoice>(&**choice);
        const quarn_physics::ColliderMode mode = own ? own->mode : quarn_physics::kColliderMergedBoxes;
        // The plan's own grid is the brick's grid: rebasing it spares a second extraction.
        auto rebased = OccupancyGrid::rebase_to_origin(std::move(scratch), origin, s);
        if (!rebased)
            return std::unexpected(WorldError{WorldError::OriginUnrepresentable{}});
        const auto f = static_cast<float>(s);
        TerrainBrickPlan out;
        if (!own) {
            // Its shape is the caller's to add: one serves every full brick of the volume, where a
            // shape each cost the workers more in allocation than the rest of their bricks.
            out.shape = SharedFullBrick{rebased->grid.min_corner(f)};
        } else if (!own->boxes.empty()) {
            // The boxes counted for the choice are the shape's: the rebase moves the origin only.
            quarn_physics::GridCollider collider = rebased->grid.merged_boxes_collider(f, own->boxes);
            collider.position = rebased->grid.min_corner(f);
            out.shape = std::move(collider);
            t_box_room = std::move(own->boxes);
        } else {
            out.shape = rebased->grid.build_collider(f, mode);
        }
        out.offset = rebased->cell_offset;
        // The description keeps the grid's room for the next brick; the region needs no grid.
        quarn_physics::RegionBodyDesc desc = detail::terrain_body_desc(std::move(*rebased), s, mode);
        scratch = std::move(desc.grid);
        out.desc = desc;
        out.coord = coord;
        out.revision = detail::revision_or_zero(volume.brick_revision(coord));
        out.mode = mode;
        plans.push_back(std::move(out));
    }
    return plans;
}

std::vector<TerrainPlanResult> run_terrain_collider_workers(std::span<const BrickCoord> coords,
                                                            std::size_t workers, const TerrainPlanJob& job) {
    workers = std::max<std::size_t>(workers, 1);
    // Runs of a sixty-fourth of a worker's share, taken in turn: a worker that wakes late or runs slow
    // leaves its runs to the others instead of holding up the end of the pass.
    const std::size_t chunk = std::max<std::size_t>((coords.size() + workers * kRunsPerWorker - 1) /
                                                        (workers * kRunsPerWorker), 1);
    QUARN_EXPECT(chunk != 0, "chunk size must be non-zero");
    const std::size_t runs = (coords.size() + chunk - 1) / chunk;
    // The process keeps the workers between calls: starting a thread per worker and call cost more
    // of the call than the planning gained from them.
    quarn_jobs::ParallelExecutor& pool = quarn_jobs::shared_executor(std::min(workers, runs));
    try {
        return pool.map_collect(runs, 1, [&](std::size_t n) {
            return job(coords.subspan(n * chunk, std::min(chunk, coords.size() - n * chunk)));
        });
    } catch (...) {
        // The pass has ended on every thread before it rethrows; runs after the failing one that
        // had not started are skipped.
        quarn_core::invariant_failed("terrain collider worker panicked");
    }
}

std::expected<void, WorldError> World::ensure_terrain_brick_colliders() {
    return ensure_terrain_brick_colliders(terrain_collider_workers(std::thread::hardware_concurrency()));
}

std::expected<void, WorldError> World::ensure_terrain_brick_colliders(std::size_t workers) {
    if (m_terrain_bricks)
        return {};
    // The copy shares the bricks; the workers only read it.
    const quarn_voxel::Volume terrain = m_terrain.volume;
    const std::array<double, 3> origin = m_origin;
    const std::vector<BrickCoord> coords = slot_coords(terrain);
    std::vector<TerrainPlanResult> results = run_terrain_collider_workers(
        coords, workers,
        [&terrain, &origin](std::span<const BrickCoord> run) { return plan_colliders_job(terrain, origin, run); });
    for (const TerrainPlanResult& result : results)
        if (!result)
            return std::unexpected(result.error());
    m_region.remove_body(m_terrain.body);
    TerrainBrickMap bricks;
    std::optional<quarn_physics::GridCollider> full_brick;
    for (const TerrainPlanResult& result : results)
        for (const TerrainBrickPlan& plan : *result) {
            const quarn_physics::GridCollider* collider = std::get_if<quarn_physics::GridCollider>(&plan.shape);
            if (const auto* shared = std::get_if<SharedFullBrick>(&plan.shape)) {
                if (!full_brick)
                    full_brick = full_brick_collider(cell_size_of(terrain));
                full_brick->position = shared->position;
                collider = &*full_brick;
            }
            const BodyId body = m_region.insert_body(plan.desc, *collider);
            bricks.insert_or_assign(plan.coord, TerrainBrickCollider{body, plan.revision, true});
        }
    m_terrain_bricks = std::move(bricks);
    record_whole_terrain_change();
    return {};
}

std::expected<World, WorldError> build_world_and_collision(TerrainSetup setup, bool whole_terrain,
                                                           const std::array<double, 3>& origin) {
    return build_world_and_collision(std::move(setup), whole_terrain, origin,
                                     terrain_collider_workers(std::thread::hardware_concurrency()));
}

std::expected<World, WorldError> build_world_and_collision(TerrainSetup setup, bool whole_terrain,
                                                           const std::array<double, 3>& origin, std::size_t workers) {
    const quarn_voxel::Volume& volume = setup.volume;
    const double s = cell_size_of(volume);
    std::optional<OccupancyGrid> grid;
    if (whole_terrain) {
        auto solid = OccupancyGrid::extract_solid_bounds(volume);
        if (!solid)
            return std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
        if (!*solid)
            return std::unexpected(WorldError{WorldError::Occupancy{solid->error()}});
        grid = std::move(**solid);
    } else {
        for (const BrickCoord& coord : slot_coords(volume)) {
            const quarn_voxel::BrickSlot* slot = volume.find_slot(coord);
            if (slot && slot->brick() && slot->brick()->solid_cells() == 0)
                continue;
            const auto [min, max] = brick_cell_box(coord);
            auto brick = OccupancyGrid::extract(volume, min, max);
            if (!brick)
                return std::unexpected(WorldError{WorldError::Occupancy{brick.error()}});
            if (brick->solid_count() > 0) {
                grid = std::move(*brick);
                break;
            }
        }
        if (!grid)
            return std::unexpected(WorldError{WorldError::TerrainWithoutSolid{}});
    }

    auto plan = plan_owned_grid(std::move(*grid));
    if (!plan)
        return std::unexpected(WorldError{WorldError::NoActiveCollider{plan.error()}});
    auto rebased = OccupancyGrid::rebase_to_origin(std::move(plan->grid), origin, s);
    if (!rebased)
        return std::unexpected(WorldError{WorldError::OriginUnrepresentable{}});

    quarn_physics::PhysicsRegion region = quarn_physics::PhysicsRegion::create(setup.physics);
    const BodyId body = region.add_body(detail::terrain_body_desc(std::move(*rebased), s, plan->mode));

    BodyRecord terrain{
        .volume = std::move(setup.volume),
        .volume_id = kTerrainVolumeId,
        .entity = std::nullopt,
        .rotation = {0, 0, 0, 1},
        .position = {0, 0, 0},
        .collider_revision = 1,
        .body = body,
        .cell_bounds = setup.cell_bounds,
        .resolution = plan->resolution,
        .fenced = 0,
        .suspended = 0,
    };
    World world(std::move(terrain), std::move(region), origin, std::move(setup.materials));
    if (!whole_terrain)
        if (auto bricks = world.ensure_terrain_brick_colliders(workers); !bricks)
            return std::unexpected(bricks.error());
    return world;
}

} // namespace quarn_sim
