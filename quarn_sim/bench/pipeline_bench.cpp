// The intent queue, staging on a warm index, child volumes and the replication ops of a split.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_sim/body/child_body.hpp>
#include <quarn_sim/commit/commit.hpp>
#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/transfer/split_ops.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>

#include "../tests/intent_queue_test_access.hpp"
#include "../tests/world_test_support.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;

// The pipeline runs on the heap the program sets up at its start. On glibc's default heap what a
// child volume build or a commit frees is handed back at once and faulted in again by the next one,
// which costs several times the build itself.
[[maybe_unused]] const bool pipeline_bench_heap = (quarn_core::configure_process_heap(), true);

void BM_submit_intent(benchmark::State& state) {
    quarn_voxel::Volume terrain(kTerrainVolumeId);
    if (!terrain.insert_brick({0, 0, 0}, support::layered_brick(16, 1))) {
        state.SkipWithError("terrain");
        return;
    }
    auto world = build_world_and_collision(support::setup_of(std::move(terrain)), false, {0, 0, 0}, 1);
    if (!world) {
        state.SkipWithError(world.error().message().c_str());
        return;
    }
    IntentQueue queue = IntentQueue::create(1024, 3);
    IntentRequest request;
    request.anchor = *Brush::create({1000, 1000, 1000}, 256);
    std::uint64_t id = 0;
    for (auto _ : state) {
        request.id = quarn_core::RequestId{++id};
        benchmark::DoNotOptimize(queue.submit(request, *world, std::chrono::steady_clock::now()));
        queue_state(queue).pending.pop_front();
    }
}
BENCHMARK(BM_submit_intent);

// A square of side x side surface bricks, stone below y = 16.
quarn_voxel::Volume pipeline_bench_surface(std::int64_t side) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    const quarn_voxel::Brick brick = support::layered_brick(16, 1);
    for (std::int64_t z = 0; z < side; ++z)
        for (std::int64_t x = 0; x < side; ++x)
            (void)volume.insert_brick({x, 0, z}, brick);
    return volume;
}

void BM_stage_carve_warm(benchmark::State& state) {
    const std::int64_t side = state.range(0) == 256 ? 16 : 100;
    const quarn_voxel::Volume volume = pipeline_bench_surface(side);
    auto index = quarn_structure::StructureIndex::build_uncached(volume, 0, false, {1, 0},
                                                                 quarn_structure::CancelFlag::create());
    if (!index) {
        state.SkipWithError("scan");
        return;
    }
    // The schedule keeps its reference, so every staged intent copies the index once.
    const auto warm = std::make_shared<quarn_structure::StructureIndex>(std::move(*index));
    StagingRequest request;
    request.volume = volume;
    request.target = kTerrainVolumeId;
    request.payload = {kIntentCarve, 0, {}};
    request.scan = {0, 1, 0};
    // Two cells: the centre lies on the face between cells (40, 15, 40) and (41, 15, 40).
    request.anchor = *Brush::create({41 * 256, 15 * 256 + 128, 40 * 256 + 128}, 128);
    for (auto _ : state) {
        StagingRequest job = request;
        job.warm_slot = warm;
        const StagingResult staged = run_staging_job(std::move(job));
        if (!staged || staged->plan.writes.size() != 2) {
            state.SkipWithError("staging failed");
            return;
        }
        benchmark::DoNotOptimize(staged);
    }
}
BENCHMARK(BM_stage_carve_warm)->ArgName("bricks")->Arg(256)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_build_child_volume(benchmark::State& state) {
    const quarn_voxel::Volume candidate = pipeline_bench_surface(2);
    quarn_structure::SplitPiece cube;
    for (std::int64_t z = 20; z < 36; ++z)
        for (std::int64_t y = 0; y < 16; ++y)
            cube.runs.push_back({z, y, 24, 39});
    cube.cells = 4096;
    for (auto _ : state)
        benchmark::DoNotOptimize(build_child_volume(candidate, cube, quarn_core::VolumeId{9}));
}
BENCHMARK(BM_build_child_volume)->ArgName("cells")->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_split_blobs(benchmark::State& state) {
    quarn_voxel::Volume source(kTerrainVolumeId);
    for (std::int64_t z = 0; z < 2; ++z)
        for (std::int64_t y = 0; y < 2; ++y)
            for (std::int64_t x = 0; x < 2; ++x)
                (void)source.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{1}));
    // A child of 2 x 2 x 2 bricks: a 48-cell cube, less every seventh row, across all eight.
    quarn_structure::SplitPiece cube;
    for (std::int64_t z = 8; z < 56; ++z)
        for (std::int64_t y = 8; y < 56; ++y)
            if ((y + z) % 7 != 0)
                cube.runs.push_back({z, y, 8, 55});
    for (const auto& run : cube.runs)
        cube.cells += static_cast<std::uint64_t>(run.x_last - run.x_first + 1);
    std::vector<quarn_voxel::Volume> children{build_child_volume(source, cube, quarn_core::VolumeId{9})};
    const std::vector<SplitChildIds> ids{{quarn_core::VolumeId{9}, *quarn_core::EntityId::create(4)}};
    const std::vector<quarn_voxel::BrickCoord> touched{{0, 0, 0}};
    const SplitGeometryInput input{kTerrainVolumeId, &source, 0, touched, ids, children, false, 1, false};
    for (auto _ : state) {
        TickTransferIds transfers;
        auto built = build_split_geometry_ops(input, {}, transfers);
        if (!built || built->transfer) {
            state.SkipWithError("not inline");
            return;
        }
        benchmark::DoNotOptimize(built);
    }
    state.counters["bricks"] = static_cast<double>(children[0].brick_count());
}
BENCHMARK(BM_split_blobs)->ArgName("bricks")->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_replace_cell_runs(benchmark::State& state) {
    std::vector<quarn_voxel::CellWrite> writes;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 8; ++y)
            for (std::int64_t x = 0; x < 32; ++x)
                writes.push_back({{x, y, z}, static_cast<quarn_voxel::MaterialId>(1 + (x / 5) % 3)});
    for (auto _ : state)
        benchmark::DoNotOptimize(replace_cell_runs(kTerrainVolumeId, writes));
}
BENCHMARK(BM_replace_cell_runs)->ArgName("writes")->Arg(8192)->Unit(benchmark::kMicrosecond);

// The commit and schedule benchmarks: a terrain of side x side surface bricks, one collider per
// brick; with pegs, each brick carries 64 pegs of a 2 x 2 x 2 cube on a two-cell pillar at local
// (4i, 16..17, 4j), so that cutting a pillar's upper cell sets one cube loose inside one brick.
std::optional<World> pipeline_bench_world(std::int64_t side, bool pegs) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        const bool ground = c.y < 16;
        const bool pillar = c.x % 4 == 0 && c.z % 4 == 0 && (c.y == 16 || c.y == 17);
        const bool cube = c.x % 4 < 2 && c.z % 4 < 2 && (c.y == 18 || c.y == 19);
        if (ground || (pegs && (pillar || cube)))
            cells[n] = support::kStone;
    }
    const quarn_voxel::Brick brick = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false);
    quarn_voxel::Volume volume(kTerrainVolumeId);
    for (std::int64_t z = 0; z < side; ++z)
        for (std::int64_t x = 0; x < side; ++x)
            (void)volume.insert_brick({x, 0, z}, brick);
    TerrainSetup setup = support::setup_of(std::move(volume));
    setup.cell_bounds = CellBounds{{0, 0, 0}, {side * 32 - 1, 31, side * 32 - 1}};
    auto world = build_world_and_collision(std::move(setup), false, {0, 0, 0}, 4);
    if (!world)
        return std::nullopt;
    return std::move(*world);
}

/// Stages on the world's warm index when it still describes the terrain, as the schedule does.
StagingResult pipeline_bench_stage(const World& world, const IntentPayload& payload, const Brush& anchor,
                                   std::uint64_t request) {
    StagingRequest job;
    job.volume = world.terrain().volume;
    job.target = kTerrainVolumeId;
    job.payload = payload;
    job.anchor = anchor;
    job.request = quarn_core::RequestId{request};
    job.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    std::optional<quarn_structure::StructureIndex> index;
    const auto& warm = world.warm_structure_index();
    if (warm && warm->index && warm->change_stamp == world.terrain().volume.change_stamp() &&
        warm->topology_epoch == world.topology_epoch()) {
        index = *warm->index;
        job.pending_outcome = warm->pending;
    }
    return stage_edit(std::move(job), std::move(index));
}

/// A brush of one cell (radius half a cell) at the centre of `cell`.
Brush pipeline_bench_cell_brush(quarn_voxel::GlobalCell cell) {
    return *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 128);
}

/// Cuts the upper pillar cells of the first `pegs` (1, 8 or 64) pegs of brick (bx, 0, bz): rows
/// of eight pegs along x, one replace box per row.
IntentPayload pipeline_bench_peg_cut(std::int64_t bx, std::int64_t bz, std::uint32_t pegs) {
    ReplaceIntent cut;
    cut.base = {bx * 32, 17, bz * 32};
    cut.from_a = support::kStone;
    cut.from_b = support::kStone;
    cut.to = quarn_voxel::kAir;
    const std::uint32_t rows = pegs < 8 ? 1 : pegs / 8;
    cut.count = static_cast<std::uint8_t>(rows);
    for (std::uint32_t r = 0; r < rows; ++r)
        cut.boxes[r] = ReplaceBox{0, 0, static_cast<std::int8_t>(4 * r), static_cast<std::uint8_t>(pegs < 8 ? 1 : 29),
                                  1, 1};
    return IntentPayload{kIntentReplace, 0, cut};
}

/// One staged edit after another committed into a live world, only the commit timed; the world is
/// built again when its bricks are used up.
class PipelineBenchCommits {
public:
    explicit PipelineBenchCommits(std::int64_t side) : m_side(side) {}

    bool reset() {
        m_world = pipeline_bench_world(m_side, true);
        m_journal = Journal{};
        m_next = 0;
        return m_world.has_value();
    }
    World& world() { return *m_world; }
    /// The next unused brick (bx, bz), none when the world must be built again.
    std::optional<std::pair<std::int64_t, std::int64_t>> next_brick() {
        if (m_next >= static_cast<std::size_t>(m_side * m_side))
            return std::nullopt;
        const auto n = static_cast<std::int64_t>(m_next++);
        return std::pair{n % m_side, n / m_side};
    }
    PublishResult publish(const StagedEdit& staged) {
        TickTransferIds transfers;
        PublishResult result = publish_commit(WorldTestAccess::pipeline_world(*m_world), m_journal, staged, ++m_tick, m_counter, transfers);
        if (std::holds_alternative<CommittedEdit>(result))
            ++m_counter;
        return result;
    }

private:
    std::int64_t m_side;
    std::optional<World> m_world;
    Journal m_journal;
    std::size_t m_next = 0;
    std::uint64_t m_tick = 0;
    std::uint64_t m_counter = 0;
};

std::string pipeline_bench_failure(const PublishResult& result) {
    if (const auto* error = std::get_if<CommitError>(&result))
        return error->message();
    return std::holds_alternative<StaleCommit>(result) ? "stale" : "";
}

struct PipelineBenchEdit {
    IntentPayload payload;
    Brush anchor;
};

/// Each iteration commits one staged edit of the next brick, which must set `children` cubes loose.
void pipeline_bench_commit_loop(benchmark::State& state,
                                const std::function<PipelineBenchEdit(std::int64_t, std::int64_t)>& edit_of,
                                std::size_t children) {
    PipelineBenchCommits commits(16);
    if (!commits.reset()) {
        state.SkipWithError("world");
        return;
    }
    std::uint64_t request = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto brick = commits.next_brick();
        // A world holds at most kWorldBodyCap bodies: a fresh one takes the next children.
        if (brick && commits.world().bodies().size() + children > kWorldBodyCap)
            brick.reset();
        if (!brick) {
            if (!commits.reset()) {
                state.SkipWithError("world");
                return;
            }
            brick = commits.next_brick();
        }
        const PipelineBenchEdit edit = edit_of(brick->first, brick->second);
        const StagingResult staged = pipeline_bench_stage(commits.world(), edit.payload, edit.anchor, ++request);
        if (!staged || staged->detached.size() != children) {
            state.SkipWithError(staged ? "unexpected detachment" : staged.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        const PublishResult result = commits.publish(*staged);
        if (!std::holds_alternative<CommittedEdit>(result)) {
            state.SkipWithError(pipeline_bench_failure(result).c_str());
            return;
        }
    }
}

// A carve of one surface cell between the pegs, or of one pillar's upper cell, which sets its cube
// loose.
void BM_commit_carve(benchmark::State& state, bool overhang) {
    const auto carve = [overhang](std::int64_t bx, std::int64_t bz) {
        const quarn_voxel::GlobalCell cell =
            overhang ? quarn_voxel::GlobalCell{bx * 32, 17, bz * 32} : quarn_voxel::GlobalCell{bx * 32 + 2, 15, bz * 32 + 2};
        return PipelineBenchEdit{IntentPayload{kIntentCarve, 0, {}}, pipeline_bench_cell_brush(cell)};
    };
    pipeline_bench_commit_loop(state, carve, overhang ? 1 : 0);
}
BENCHMARK_CAPTURE(BM_commit_carve, no_split, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_commit_carve, overhang_one_child, true)->Unit(benchmark::kMicrosecond);

// One replace cutting the pillars of `children` pegs of one brick: that many one-brick children.
void BM_commit_children(benchmark::State& state) {
    const auto pegs = static_cast<std::uint32_t>(state.range(0));
    const auto cut = [pegs](std::int64_t bx, std::int64_t bz) {
        IntentPayload payload = pipeline_bench_peg_cut(bx, bz, pegs);
        const Brush anchor = std::get<ReplaceIntent>(payload.body).bounding_brush();
        return PipelineBenchEdit{std::move(payload), anchor};
    };
    pipeline_bench_commit_loop(state, cut, pegs);
    state.counters["children_per_second"] =
        benchmark::Counter(static_cast<double>(pegs), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_commit_children)->ArgName("children")->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

/// A world of side x side surface bricks with its edit pipeline, called as the tick calls it.
struct PipelineBenchTicks {
    explicit PipelineBenchTicks(World w) : world(std::move(w)) {}

    World world;
    EditPipeline pipeline{IntentQueue::create(1024, 3), 0};
    std::uint64_t tick = 0;

    PipelineReport schedule() {
        TickTransferIds transfers;
        return pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers);
    }
};

std::optional<PipelineBenchTicks> pipeline_bench_ticks(std::int64_t side) {
    auto world = pipeline_bench_world(side, false);
    if (!world)
        return std::nullopt;
    return PipelineBenchTicks(std::move(*world));
}

void BM_schedule_idle(benchmark::State& state) {
    auto ticks = pipeline_bench_ticks(16);
    if (!ticks) {
        state.SkipWithError("world");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ticks->schedule());
}
BENCHMARK(BM_schedule_idle)->Unit(benchmark::kMicrosecond);

// Sixteen carves of the surface queued on different bricks for every call; each commit changes the
// terrain, so the others staged beside it go stale and wait for the next call.
void BM_schedule_16_carves(benchmark::State& state) {
    const std::int64_t side = state.range(0) == 256 ? 16 : 100;
    auto ticks = pipeline_bench_ticks(side);
    if (!ticks) {
        state.SkipWithError("world");
        return;
    }
    IntentQueue& queue = ticks->pipeline.queue();
    std::uint64_t next = 0;
    const auto top_up = [&] {
        while (queue.pending_count() < 16) {
            // Bricks in turn, then a new cell pair within each brick.
            const std::uint64_t n = next++;
            const auto bricks = static_cast<std::uint64_t>(side * side);
            const auto brick = static_cast<std::int64_t>(n % bricks);
            const auto round = static_cast<std::int64_t>(n / bricks);
            IntentRequest request;
            request.id = quarn_core::RequestId{n + 1};
            request.payload = IntentPayload{kIntentCarve, 0, {}};
            const std::int64_t x = brick % side * 32 + round % 15 * 2 + 1;
            const std::int64_t z = brick / side * 32 + round / 15 % 30 + 1;
            request.anchor = *Brush::create({x * 256, 15 * 256 + 128, z * 256 + 128}, 128);
            if (!queue.submit(request, ticks->world, std::chrono::steady_clock::now()))
                return false;
        }
        return true;
    };
    // The first call builds the warm index; the calls timed reuse it.
    if (!top_up() || ticks->schedule().commits.empty()) {
        state.SkipWithError("warm-up");
        return;
    }
    std::uint64_t commits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!top_up()) {
            state.SkipWithError("queue");
            return;
        }
        state.ResumeTiming();
        const PipelineReport report = ticks->schedule();
        commits += report.commits.size();
        if (!report.rejections.empty()) {
            state.SkipWithError(report.rejections.front().second.c_str());
            return;
        }
    }
    state.counters["commits_per_call"] =
        benchmark::Counter(static_cast<double>(commits) / static_cast<double>(std::max<std::uint64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_schedule_16_carves)->ArgName("bricks")->Arg(256)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_sim
