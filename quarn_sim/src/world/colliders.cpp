// Collider plans of body grids and terrain bricks, the per-brick terrain colliders and the
// start-up core of the world.

#include <quarn_sim/world.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

#include <quarn_core/cpu_relax.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_physics/merge.hpp>

#include "terrain_body.hpp"

namespace quarn_sim {

using quarn_physics::OccupancyGrid;
using quarn_voxel::GlobalCell;

namespace {

/// Runs per worker of the terrain collider planning.
constexpr std::size_t kRunsPerWorker = 16;

/// Polls of the caller for the helpers' last runs before it sleeps, 0.16 ms here.
constexpr std::size_t kEndSpins = 8192;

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

struct ColliderChoice {
    std::uint64_t parts = 0;
    quarn_physics::ColliderMode mode = quarn_physics::kColliderMergedBoxes;
    /// The boxes counted for merged boxes, kept for the shape; empty when not counted.
    std::vector<quarn_physics::merge::MergedBox> boxes;
};

std::expected<ColliderChoice, ActiveColliderError> choose_collider(const OccupancyGrid& grid) {
    // Counting stops one box past the limit: only the choice needs the count below it.
    std::vector<quarn_physics::merge::MergedBox> boxes =
        quarn_physics::merge::greedy_boxes_where(grid, false, kMaxMergedBoxes);
    if (boxes.size() <= kMaxMergedBoxes) {
        const std::size_t parts = boxes.size();
        return ColliderChoice{parts, quarn_physics::kColliderMergedBoxes, std::move(boxes)};
    }
    const quarn_core::u128 cells = quarn_core::u128{grid.dims[0]} * grid.dims[1] * grid.dims[2];
    if (cells > kExactColliderCellBudget)
        return std::unexpected(ActiveColliderError{cells, kExactColliderCellBudget,
                                                   quarn_physics::merge::greedy_boxes(grid).size()});
    return ColliderChoice{1, quarn_physics::kColliderVoxel, {}};
}

/// The plan of `grid`, which it takes over.
std::expected<BodyColliderPlan, ActiveColliderError> plan_owned_grid(OccupancyGrid grid) {
    const auto choice = choose_collider(grid);
    if (!choice)
        return std::unexpected(choice.error());
    return BodyColliderPlan{std::move(grid), choice->parts, 1, choice->mode, std::move(choice->boxes)};
}

/// Extracts brick `coord` into `grid` (reusing its room) and chooses the brick's collider; none
/// when the brick is resident without solid cells.
std::expected<std::optional<ColliderChoice>, WorldError> plan_brick_into(const quarn_voxel::Volume& volume,
                                                                         BrickCoord coord, OccupancyGrid& grid) {
    if (!brick_in_cell_range(coord))
        return std::unexpected(WorldError{WorldError::BrickRange{coord}});
    // Absent, failed and out-of-bounds bricks go on to the extraction, which names the cell.
    std::uint32_t resident_solid = 0;
    bool resident = false;
    if (const quarn_voxel::BrickSlot* slot = volume.find_slot(coord);
        slot && slot->brick() && (!volume.bounds() || volume.bounds()->contains(coord))) {
        resident = true;
        resident_solid = slot->brick()->solid_cells();
        if (resident_solid == 0)
            return std::nullopt;
    }
    const auto [min, max] = brick_cell_box(coord);
    if (auto extracted = OccupancyGrid::extract_into(volume, min, max, grid); !extracted)
        return std::unexpected(WorldError{WorldError::Occupancy{extracted.error()}});
    if (resident && resident_solid == quarn_voxel::kBrickCells)
        return ColliderChoice{1, quarn_physics::kColliderMergedBoxes, {}};
    const auto choice = choose_collider(grid);
    if (!choice)
        return std::unexpected(WorldError{WorldError::NoActiveCollider{choice.error()}});
    return std::optional<ColliderChoice>(*choice);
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
    // One grid serves every brick of the run: fresh pages per brick would cost more than the
    // extraction itself.
    OccupancyGrid scratch;
    for (const BrickCoord& coord : coords) {
        const auto choice = plan_brick_into(volume, coord, scratch);
        if (!choice)
            return std::unexpected(choice.error());
        if (!*choice)
            continue;
        const quarn_physics::ColliderMode mode = (*choice)->mode;
        // The plan's own grid is the brick's grid: rebasing it spares a second extraction.
        auto rebased = OccupancyGrid::rebase_to_origin(std::move(scratch), origin, s);
        if (!rebased)
            return std::unexpected(WorldError{WorldError::OriginUnrepresentable{}});
        TerrainBrickPlan out;
        out.body.collider = rebased->grid.build_collider(static_cast<float>(s), mode);
        out.offset = rebased->cell_offset;
        // The description keeps the grid's room for the next brick; the region needs no grid.
        quarn_physics::RegionBodyDesc desc = detail::terrain_body_desc(std::move(*rebased), s, mode);
        scratch = std::move(desc.grid);
        out.body.desc = desc;
        out.coord = coord;
        out.revision = detail::revision_or_zero(volume.brick_revision(coord));
        out.mode = mode;
        plans.push_back(std::move(out));
    }
    return plans;
}

namespace {

/// Stack of a collider worker: the jobs keep their grids on the heap. glibc keeps only 40 MiB of
/// finished threads' stacks for reuse, so seven default 8 MiB stacks would be mapped, faulted in
/// and unmapped again on every call.
constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

/// Helper threads of one planning call, all started by the caller: a thread start costs 50–300 µs
/// of the starter's time, and a new thread then waits 0.2 ms for a processor, milliseconds on a
/// busy machine. Started in a chain, each helper by the one before it once that one ran, those
/// waits added up (the third helper arrived after the work was done and was still joined);
/// started by the caller, which is running, they overlap.
///
/// A helper may run anywhere but on the caller's processor. The scheduler often queues a new
/// thread on its starter's processor, where it waited for the caller to sleep, that is until the
/// work was done (one helper in three started 3 ms late in a busy loop of the caller, 0.3 ms when
/// kept off its processor).
class HelperThreads {
public:
    HelperThreads(std::size_t capacity, std::function<void()> work)
        : m_threads(capacity), m_work(std::move(work)) {
        if (capacity == 0 || sched_getaffinity(0, sizeof m_elsewhere, &m_elsewhere) != 0)
            return;
        const int here = sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &m_elsewhere))
            return;
        CPU_CLR(here, &m_elsewhere);
        // A caller allowed one processor only starts its helpers there.
        m_away = CPU_COUNT(&m_elsewhere) > 0;
    }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads() { join(); }

    std::size_t started() const { return m_started; }
    std::size_t capacity() const { return m_threads.size(); }

    /// Starts one more helper; without it the runs left go to the workers already running.
    void start_one() {
        if (m_started >= m_threads.size())
            return;
        bool created = try_start(m_away);
        if (!created && m_away) {
            // The set may have shrunk since the caller read it; the helpers then go anywhere.
            m_away = false;
            created = try_start(false);
        }
        if (created)
            ++m_started;
        else
            m_threads.resize(m_started);
    }

    void join() {
        for (; m_joined < m_started; ++m_joined)
            pthread_join(m_threads[m_joined], nullptr);
    }

private:
    bool try_start(bool away) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        (void)pthread_attr_setstacksize(&attr, kWorkerStack);
        const bool created =
            (!away || pthread_attr_setaffinity_np(&attr, sizeof m_elsewhere, &m_elsewhere) == 0) &&
            pthread_create(&m_threads[m_started], &attr, &HelperThreads::entry, this) == 0;
        pthread_attr_destroy(&attr);
        return created;
    }

    static void* entry(void* raw) {
        static_cast<HelperThreads*>(raw)->m_work();
        return nullptr;
    }

    std::vector<pthread_t> m_threads;
    std::size_t m_started = 0;
    std::size_t m_joined = 0;
    std::function<void()> m_work;
    /// The caller's processors but the one it started on.
    cpu_set_t m_elsewhere{};
    bool m_away = false;
};

} // namespace

std::vector<TerrainPlanResult> run_terrain_collider_workers(std::span<const BrickCoord> coords,
                                                            std::size_t workers, const TerrainPlanJob& job) {
    std::vector<TerrainPlanResult> out;
    run_terrain_collider_workers(coords, workers, job, [&out](std::vector<TerrainPlanResult>& results) {
        out = std::move(results);
    });
    return out;
}

void run_terrain_collider_workers(std::span<const BrickCoord> coords, std::size_t workers,
                                  const TerrainPlanJob& job,
                                  const std::function<void(std::vector<TerrainPlanResult>&)>& then) {
    workers = std::max<std::size_t>(workers, 1);
    // Runs of a sixteenth of a worker's share, taken in turn: a worker that starts late (on a busy
    // machine a new thread waits for a processor) or runs slow leaves its runs to the others
    // instead of holding up the join.
    const std::size_t chunk = std::max<std::size_t>((coords.size() + workers * kRunsPerWorker - 1) /
                                                        (workers * kRunsPerWorker), 1);
    QUARN_EXPECT(chunk != 0, "chunk size must be non-zero");
    const std::size_t runs = (coords.size() + chunk - 1) / chunk;
    std::vector<std::optional<TerrainPlanResult>> results(runs);
    // One byte per run, each written by the worker that took the run only; `ended` publishes them.
    std::vector<std::uint8_t> threw(runs, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ended{0};
    std::atomic<bool> stopped{false};
    // Takes and plans one run; false once none is left or a worker stopped.
    const auto take_run = [&] {
        if (stopped.load(std::memory_order_relaxed))
            return false;
        const std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
        if (n >= runs)
            return false;
        const std::span<const BrickCoord> run = coords.subspan(n * chunk, std::min(chunk, coords.size() - n * chunk));
        try {
            results[n].emplace(job(run));
        } catch (...) {
            threw[n] = 1;
            stopped.store(true, std::memory_order_relaxed);
        }
        if (ended.fetch_add(1, std::memory_order_acq_rel) + 1 == runs)
            ended.notify_all();
        return true;
    };
    // The caller works too: a single worker starts no thread.
    HelperThreads helpers(std::min(workers, runs) - (runs > 0 ? 1 : 0), [&] {
        while (take_run()) {
        }
    });
    // All helpers are started before the caller's first run: each waits a fifth of a millisecond
    // for its processor, and started between the caller's runs they waited a run longer. A
    // helper is worth its start while the runs left would keep it busy for a share of its own.
    while (helpers.started() < helpers.capacity() &&
           runs - std::min(next.load(std::memory_order_relaxed), runs) >= kRunsPerWorker)
        helpers.start_one();
    while (take_run()) {
    }
    if (stopped.load(std::memory_order_relaxed)) {
        // Runs may still be taken until every worker has seen the stop.
        helpers.join();
        QUARN_EXPECT(std::find(threw.begin(), threw.end(), 1) == threw.end(), "terrain collider worker panicked");
    }
    // Every run was taken; the results are complete once each has ended. The helpers exit while
    // the caller goes on with them. The last runs end within about a run's time, a tenth of a
    // millisecond: woken from a sleep, the caller took as long again to get its processor back.
    for (std::size_t spins = 0; spins < kEndSpins && ended.load(std::memory_order_acquire) != runs; ++spins)
        quarn_core::cpu_relax();
    for (std::size_t seen = ended.load(std::memory_order_acquire); seen != runs;
         seen = ended.load(std::memory_order_acquire))
        ended.wait(seen, std::memory_order_acquire);
    QUARN_EXPECT(std::find(threw.begin(), threw.end(), 1) == threw.end(), "terrain collider worker panicked");
    std::vector<TerrainPlanResult> out;
    out.reserve(runs);
    for (auto& result : results)
        out.push_back(std::move(*result));
    then(out);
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
    std::expected<void, WorldError> outcome;
    // The bodies go in while the helper threads exit; they touch nothing of the world.
    const auto install = [&](std::vector<TerrainPlanResult>& results) {
        for (const TerrainPlanResult& result : results)
            if (!result) {
                outcome = std::unexpected(result.error());
                return;
            }
        m_region.remove_body(m_terrain.body);
        TerrainBrickMap bricks;
        for (const TerrainPlanResult& result : results)
            for (const TerrainBrickPlan& plan : *result) {
                const BodyId body = m_region.insert_body(plan.body.desc, plan.body.collider);
                bricks.insert_or_assign(plan.coord, TerrainBrickCollider{body, plan.revision, true});
            }
        m_terrain_bricks = std::move(bricks);
        record_whole_terrain_change();
    };
    run_terrain_collider_workers(
        coords, workers,
        [&terrain, &origin](std::span<const BrickCoord> run) { return plan_colliders_job(terrain, origin, run); },
        install);
    return outcome;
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
    World world(std::move(terrain), std::move(region), origin, std::move(setup.materials), setup.trailing);
    if (!whole_terrain)
        if (auto bricks = world.ensure_terrain_brick_colliders(workers); !bricks)
            return std::unexpected(bricks.error());
    return world;
}

} // namespace quarn_sim
