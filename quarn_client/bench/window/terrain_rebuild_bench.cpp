// The terrain-rebuild worker's passes, level plan, carve and occupancy fill, and the voxel cube
// instances, over a hilly terrain of about 2,500 surface bricks in the 96 m view box.
#include <benchmark/benchmark.h>

#include <cmath>

#include <quarn_client/window/bridge/instances.hpp>
#include <quarn_client/window/bridge/occupancy_fill.hpp>
#include <quarn_client/window/bridge/terrain_carve.hpp>
#include <quarn_client/window/bridge/terrain_lod.hpp>
#include <quarn_client/window/bridge/terrain_mesh.hpp>

namespace {

using namespace quarn_client::window;
using quarn_client::InteractiveClock;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

// Two different solid materials, so that bricks at the surface hold a material boundary as well as
// the one with air.
constexpr std::uint16_t kBenchStone = 3;
constexpr std::uint16_t kBenchGrass = 4;

// Ground height in cells of the column at global cell (x, z), cells of `cells_per_m` per metre.
std::int64_t bench_height(std::int64_t x, std::int64_t z, double cells_per_m) {
    // The hills are defined in metres, so the coarse and the fine terrain get the same shape at
    // different cell sizes.
    const double xm = static_cast<double>(x) / cells_per_m;
    const double zm = static_cast<double>(z) / cells_per_m;
    // The three waves add at most 11 + 4 + 1.5 = 16.5 m to the base of 14 m, so the ground stays
    // between -2.5 and 30.5 m, or -10 to 122 in cells of 4 per metre.
    const double h = 14.0 + 11.0 * std::sin(xm * 0.045) * std::cos(zm * 0.037) + 4.0 * std::sin(xm * 0.13 + zm * 0.09) +
                     1.5 * std::cos(xm * 0.41 - zm * 0.33);
    // Floor, not a plain cast, because a cast rounds negative heights up towards zero and would
    // shift the ground below 0 by a cell.
    return static_cast<std::int64_t>(std::floor(h * cells_per_m));
}

// Bricks x, z in [-lo, hi), y in [y0, y1): uniform stone below the ground, air above, cells between.
Volume bench_terrain(std::uint8_t cell_code, std::int64_t b0, std::int64_t b1, std::int64_t y0, std::int64_t y1) {
    // Code 0 means 4 cells per metre and bricks of 8 m; otherwise it is 16 cells per metre and
    // bricks of 2 m. The brick bounds passed in therefore span different distances for each code.
    const double cells_per_m = cell_code == 0 ? 4.0 : 16.0;
    Volume v(quarn_core::VolumeId{1}, std::nullopt, cell_code);
    std::vector<std::uint16_t> cells(quarn_voxel::kBrickCells);
    std::vector<std::int64_t> heights(32 * 32);
    for (std::int64_t bz = b0; bz < b1; ++bz)
        for (std::int64_t bx = b0; bx < b1; ++bx) {
            // The lowest and highest ground of this brick column, started at the opposite extremes
            // so that the first height replaces both.
            std::int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (int z = 0; z < 32; ++z)
                for (int x = 0; x < 32; ++x) {
                    const auto h = bench_height(bx * 32 + x, bz * 32 + z, cells_per_m);
                    heights[z * 32 + x] = h;
                    lo = std::min(lo, h);
                    hi = std::max(hi, h);
                }
            for (std::int64_t by = y0; by < y1; ++by) {
                const std::int64_t base = by * 32;
                Brick brick;
                // The column's range decides most bricks without visiting their cells. With ground
                // from 40 to 50, the brick at base 0 ends at 31 and is stone, the one at 64 starts
                // above 50 and is air, and only the one at 32 is filled cell by cell.
                if (base + 31 < lo) {
                    brick = Brick::uniform(kBenchStone, Revision{1});
                } else if (base > hi) {
                    brick = Brick::uniform(quarn_voxel::kAir, Revision{1});
                } else {
                    for (int z = 0; z < 32; ++z)
                        for (int y = 0; y < 32; ++y)
                            for (int x = 0; x < 32; ++x) {
                                const std::int64_t h = heights[z * 32 + x];
                                const std::int64_t gy = base + y;
                                // The cell index runs x first, then y, then z. The three cells
                                // below the ground height are grass: for h = 10, cells up to 6 are
                                // stone, 7 to 9 grass, and 10 upwards air.
                                cells[x + 32 * y + 1024 * z] = gy < h - 3 ? kBenchStone : gy < h ? kBenchGrass : 0;
                            }
                    brick = Brick::from_cells_paletted(cells, Revision{1}, false);
                }
                (void)v.insert_brick({bx, by, bz}, std::move(brick));
            }
        }
    return v;
}

// Built on the first call and shared by the benchmarks of this size, 26 x 26 x 19 bricks reaching
// 104 m each way from the origin. It is const, so a benchmark that carves has to copy it first.
const Volume& bench_world() {
    static const Volume v = bench_terrain(0, -13, 13, -13, 6);
    return v;
}

// The ground under this point is about 16.2 m high, so the eye is nearly 8 m above it.
const std::array<double, 3> kBenchViewer{0.5, 24.0, 0.5};

// Holds what outlives a single rebuild pass. Keeping one object across runs makes the later passes
// incremental, while a new one starts with an empty mesh cache and so gives a cold pass.
struct BenchPass {
    // The largest possible capacity, because the thread that runs the pass also drains the
    // channel, and only afterwards; nobody receives while the batches are sent.
    std::pair<quarn_core::Sender<TerrainMeshBatch>, quarn_core::Receiver<TerrainMeshBatch>> channel =
        quarn_core::make_channel<TerrainMeshBatch>(static_cast<std::size_t>(-1));
    ChunkMeshCache cache;
    quarn_mesh::MeshBuild scratch;

    // Runs one pass on the calling thread. The callback returns the same 1 that the context
    // carries, so the two never differ during a pass. Leaving out `edited` means a pass without
    // edits.
    RebuildLists run(const Volume& v, const BrickSet& edited = {}) {
        RebuildContext ctx{InteractiveClock::now(), channel.first, RebuildRequest{kBenchViewer}, 1,
                           [] { return std::optional<std::uint64_t>(1); }, [] { return InteractiveClock::now(); },
                           false, scratch};
        return rebuild_incremental_chunks(v, kBenchViewer, cache, edited, ctx);
    }
    // The first batch's mesh time (ms), and drops the rest.
    double drain() {
        // A negative value marks that no batch has been seen yet, and it is also what the caller
        // gets when the channel was empty.
        double first = -1.0;
        while (auto b = channel.second.try_recv())
            if (first < 0)
                first = std::chrono::duration<double, std::milli>(b->mesh_time).count();
        return first;
    }
};

// The pass object is created inside the loop, so each iteration meshes from nothing, and the time
// also includes the drain and freeing the cache.
void BM_rebuild_pass_cold_96m(benchmark::State& state) {
    const Volume& v = bench_world();
    double first_ms = 0;
    std::size_t meshes = 0;
    for (auto _ : state) {
        BenchPass pass;
        benchmark::DoNotOptimize(pass.run(v));
        first_ms += pass.drain();
        meshes = pass.cache.size();
    }
    // The first-batch time is an average over the iterations, while the brick count is the cache
    // size after the last one.
    state.counters["first_batch_ms"] = first_ms / static_cast<double>(state.iterations());
    state.counters["bricks"] = static_cast<double>(meshes);
}
BENCHMARK(BM_rebuild_pass_cold_96m)->Unit(benchmark::kMillisecond);

void BM_rebuild_pass_unchanged(benchmark::State& state) {
    const Volume& v = bench_world();
    BenchPass pass;
    // Two passes settle the budgeted level changes.
    for (int i = 0; i < 8; ++i)
        pass.run(v);
    // Clears the batches of the warm-up passes before timing starts.
    pass.drain();
    for (auto _ : state)
        benchmark::DoNotOptimize(pass.run(v));
}
BENCHMARK(BM_rebuild_pass_unchanged)->Unit(benchmark::kMicrosecond);

// Each iteration times the whole path after a cut: copying the volume, carving, the pass over the
// edited bricks and the drain. The mesh cache carries over from one iteration to the next.
void BM_rebuild_pass_after_cut_r2(benchmark::State& state) {
    const Volume& v = bench_world();
    BenchPass pass;
    for (int i = 0; i < 8; ++i)
        pass.run(v);
    pass.drain();
    const auto now = InteractiveClock::now();
    // Cell (2, 2) is the viewer's own column, at 0.5 m. The ground height there is 64, so the cut
    // is centred on cell 63, the topmost grass cell.
    const auto ground = bench_height(2, 2, 4.0) - 1;
    std::size_t edited_bricks = 0;
    for (auto _ : state) {
        Volume copy = v;
        std::vector<RecentEdit> edits{{{2, ground, 2}, 2, now}};
        const BrickSet edited = carve_recent_edits(copy, edits, now);
        edited_bricks = edited.size();
        benchmark::DoNotOptimize(pass.run(copy, edited));
        pass.drain();
    }
    state.counters["edited_bricks"] = static_cast<double>(edited_bricks);
}
BENCHMARK(BM_rebuild_pass_after_cut_r2)->Unit(benchmark::kMicrosecond);

void BM_plan_chunk_lods_2500(benchmark::State& state) {
    const Volume& v = bench_world();
    BenchPass pass;
    pass.run(v);
    pass.drain();
    std::vector<BrickCoord> view = bricks_within_view(v, kBenchViewer);
    // Keeps only bricks whose cached mesh has triangles. The end check has to stand first, since
    // the second test reads through the iterator.
    std::erase_if(view, [&](const BrickCoord& b) {
        const auto it = pass.cache.find(b);
        return it == pass.cache.end() || it->second.mesh.mesh.indices.empty();
    });
    const BrickSet edited;
    // The viewer is moved 30 m along x from where the cache was built, so the plan is made for
    // distances other than those of the cached meshes.
    const LodInputs in{{kBenchViewer[0] + 30.0, kBenchViewer[1], kBenchViewer[2]}, edited, pass.cache, v, false};
    for (auto _ : state) {
        // Set afresh in every iteration, so no call starts with what an earlier one left of the
        // budget.
        int budget = kLodChangeBudget;
        benchmark::DoNotOptimize(plan_chunk_lods(view, in, budget));
    }
    state.counters["bricks"] = static_cast<double>(view.size());
}
BENCHMARK(BM_plan_chunk_lods_2500)->Unit(benchmark::kMicrosecond);

void BM_carve_recent_edit_r8(benchmark::State& state) {
    const Volume& v = bench_world();
    const auto now = InteractiveClock::now();
    // The ground here is at 90 and its grass fills 87 to 89, so the cut is centred on 86, the
    // highest stone cell. The volume copy in the loop is part of the measured time.
    const auto ground = bench_height(40, 40, 4.0) - 4;
    for (auto _ : state) {
        Volume copy = v;
        std::vector<RecentEdit> edits{{{40, ground, 40}, 8, now}};
        benchmark::DoNotOptimize(carve_recent_edits(copy, edits, now));
    }
}
BENCHMARK(BM_carve_recent_edit_r8)->Unit(benchmark::kMicrosecond);

void BM_occupancy_fill_ordinary(benchmark::State& state) {
    const Volume& v = bench_world();
    for (auto _ : state)
        benchmark::DoNotOptimize(fill_occupancy_cache(v, kBenchViewer, true));
}
BENCHMARK(BM_occupancy_fill_ordinary)->Unit(benchmark::kMillisecond);

// The fine terrain is a static built on the first call, since the library may call this function
// several times while it settles the iteration count. Its 34 bricks of 2 m reach 34 m to each
// side, just past the cache's 32 m.
void BM_occupancy_fill_fine(benchmark::State& state) {
    // 2 m bricks over the 64 m cache: x, z bricks -16..16, y 0..24.
    static const Volume fine = bench_terrain(1, -17, 17, -1, 25);
    for (auto _ : state)
        benchmark::DoNotOptimize(fill_occupancy_cache(fine, kBenchViewer, true));
}
BENCHMARK(BM_occupancy_fill_fine)->Unit(benchmark::kMillisecond);

void BM_volume_cube_instances_cold(benchmark::State& state) {
    const Volume& v = bench_world();
    for (auto _ : state) {
        // A new scratch each time leaves nothing to reuse from the previous iteration.
        CubeScratch scratch = new_cube_scratch();
        benchmark::DoNotOptimize(volume_cube_instances(v, kBenchViewer, scratch, {}));
    }
}
BENCHMARK(BM_volume_cube_instances_cold)->Unit(benchmark::kMillisecond);

void BM_volume_cube_instances_cached(benchmark::State& state) {
    const Volume& v = bench_world();
    CubeScratch scratch = new_cube_scratch();
    // This untimed call fills the scratch, so the loop measures only calls that find it already
    // filled. The gap to the cold benchmark is what the scratch saves.
    volume_cube_instances(v, kBenchViewer, scratch, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(volume_cube_instances(v, kBenchViewer, scratch, {}));
}
BENCHMARK(BM_volume_cube_instances_cached)->Unit(benchmark::kMillisecond);

} // namespace
