/*
 * Times physics operations with Google Benchmark: region steps, fence capture, collider builds,
 * grid extraction, character moves and terrain window updates. Helpers build boxes, terrain and
 * settled regions from fixed formulas, so each run gets the same input. Each benchmark does its
 * setup before the state loop, because only the loop is timed, and passes results to DoNotOptimize
 * so the work is not discarded. The character walk and the terrain window carry state from one
 * iteration to the next, so their loops depend on how positions and keys advance.
 */
#include <benchmark/benchmark.h>

#include <cmath>

#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_physics/body_fence.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_physics/physics_region.hpp>

#include "region_engine.hpp"

namespace quarn_physics {
namespace {

using quarn_voxel::Brick;
using quarn_voxel::Revision;
using quarn_voxel::Volume;

// The result is dereferenced without a check, so each dimension must be at least 1 and the product
// at most 8,388,608 cells. Widening the first factor makes the whole product std::size_t
// arithmetic.
OccupancyGrid solid_box(GlobalCell origin, std::array<std::uint32_t, 3> dims) {
    const std::size_t n = std::size_t{dims[0]} * dims[1] * dims[2];
    return *OccupancyGrid::from_parts(origin, dims, std::vector<std::uint8_t>(n, 1), std::vector<MaterialId>(n, 1));
}

// Rolling ground about 8 to 24 cells high with two materials, as generated terrain looks.
int ground_height(std::int64_t x, std::int64_t z) {
    // The two waves add at most 5 + 3 = 8 either way around 16. Taking world cells rather than
    // brick cells makes the surface continue across brick borders.
    return 16 + static_cast<int>(std::lround(5.0 * std::sin(x * 0.21) + 3.0 * std::cos(z * 0.17 + x * 0.05)));
}

Brick terrain_brick(std::int64_t bx, std::int64_t by, std::int64_t bz) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::uint32_t n = 0; n < cells.size(); ++n) {
        // Unpacks the linear index, five bits per axis with x lowest: n = 3137 = 1 + 2 * 32 + 3 *
        // 1024 gives local cell (1, 2, 3).
        const std::int64_t x = bx * 32 + (n & 31), y = by * 32 + ((n >> 5) & 31), z = bz * 32 + (n >> 10);
        const int h = ground_height(x, z);
        // For h = 16, cells up to y = 12 get material 1, y = 13 to 15 get material 2, and 16
        // upwards stay empty.
        cells[n] = y < h - 3 ? 1 : y < h ? 2 : 0;
    }
    return Brick::from_cells(cells, Revision{1}, false, true);
}

Volume terrain_volume() {
    Volume v(quarn_core::VolumeId{1});
    // Only the by = 0 layer needs computed cells, since every height lies within its y range of 0
    // to 31. The uniform empty bricks above still have to be inserted: extraction fails with
    // NotResident on an absent brick, even where there would only be air.
    for (std::int64_t bz = -2; bz <= 1; ++bz)
        for (std::int64_t by = -1; by <= 1; ++by)
            for (std::int64_t bx = -2; bx <= 1; ++bx)
                v.insert_brick({bx, by, bz}, by == 0 ? terrain_brick(bx, by, bz) : Brick::uniform(by < 0 ? 1 : 0, Revision{1}));
    return v;
}

// A floor with `bodies` single-cell boxes resting on it after 300 warm-up steps.
PhysicsRegion resting_boxes(int bodies) {
    PhysicsRegion region = PhysicsRegion::create({});
    RegionBodyDesc floor;
    floor.grid = solid_box({-32, -1, -32}, {64, 1, 64});
    floor.body_type = kBodyFixed;
    region.add_body(std::move(floor));
    for (int n = 0; n < bodies; ++n) {
        RegionBodyDesc d;
        d.grid = solid_box({0, 0, 0}, {1, 1, 1});
        d.density = 2000.0f;
        // Rows of 32 at 0.5 spacing, centred roughly on the origin: n = 33 is column 1 of row 1,
        // at x = z = -7.4. With 1000 boxes the coordinates stay between -7.9 and 7.6.
        d.translation = {-7.9f + 0.5f * static_cast<float>(n % 32), 0.0f, -7.9f + 0.5f * static_cast<float>(n / 32)};
        region.add_body(std::move(d));
    }
    for (int n = 0; n < 300; ++n)
        region.step();
    return region;
}

// The boxes have gone to sleep by now: a step only visits the islands.
void BM_region_step(benchmark::State& state) {
    PhysicsRegion region = resting_boxes(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(region.step());
}
BENCHMARK(BM_region_step)->ArgName("bodies")->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same boxes kept awake, so every step solves every contact, as while they are pushed about.
void BM_region_step_awake(benchmark::State& state) {
    PhysicsRegion region = resting_boxes(static_cast<int>(state.range(0)));
    RegionEngine& engine = region.engine();
    // Walks slots up to the capacity, so empty ones come back null and are skipped, as is the
    // fixed floor. DISABLE_DEACTIVATION counts as active in Bullet and keeps the body from going
    // back to sleep during the timed steps.
    for (std::uint32_t n = 0; n < engine.bodies.capacity(); ++n)
        if (EngineBody* b = engine.bodies.at(n); b && b->kind == EngineKind::Dynamic)
            b->rb->setActivationState(DISABLE_DEACTIVATION);
    for (auto _ : state)
        benchmark::DoNotOptimize(region.step());
    // Counted after timing as a check on the setup: with 100 bodies the counter reads 100 if none
    // is asleep. A lower figure means the timings include sleeping bodies.
    std::int64_t awake = 0;
    for (std::uint32_t n = 0; n < engine.bodies.capacity(); ++n)
        if (EngineBody* b = engine.bodies.at(n); b && b->kind == EngineKind::Dynamic)
            awake += b->rb->isActive() ? 1 : 0;
    state.counters["awake"] = static_cast<double>(awake);
}
BENCHMARK(BM_region_step_awake)->ArgName("bodies")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A fence over many bodies, as the local world captures one before a large commit.
void BM_body_fence_capture(benchmark::State& state) {
    PhysicsRegion region = PhysicsRegion::create({});
    std::vector<BodyId> ids;
    for (std::int64_t n = 0; n < state.range(0); ++n) {
        RegionBodyDesc d;
        d.grid = solid_box({0, 0, 0}, {1, 1, 1});
        d.body_type = kBodyFixed;
        // A grid 200 wide, one unit apart: n = 450 lands at x = 50, z = 2. The 20000 bodies fill
        // 100 rows.
        d.translation = {static_cast<float>(n % 200), 0.0f, static_cast<float>(n / 200)};
        ids.push_back(region.add_body(std::move(d)));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(BodyFence::capture(region, ids));
}
BENCHMARK(BM_body_fence_capture)->ArgName("bodies")->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_build_collider_terrain_brick(benchmark::State& state) {
    Volume v(quarn_core::VolumeId{1});
    v.insert_brick({0, 0, 0}, terrain_brick(0, 0, 0));
    // The inclusive box is exactly the one inserted brick; a cell further would be in an absent
    // brick and fail. Its 32768 cells allow the voxel mode at most (32768 * 4 + 384) / 88 = 1493
    // boxes before it coarsens.
    const OccupancyGrid grid = *OccupancyGrid::extract(v, {0, 0, 0}, {31, 31, 31});
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.build_collider(0.25f, kColliderVoxel));
}
BENCHMARK(BM_build_collider_terrain_brick)->Unit(benchmark::kMicrosecond);

// A brick of ground with 64 two-cell cubes on pillars: 193 merged boxes, the compound a terrain
// brick's commit builds and drops again.
void BM_build_collider_pegged_brick(benchmark::State& state) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells, 0);
    for (std::uint32_t n = 0; n < cells.size(); ++n) {
        const std::uint32_t x = n & 31, y = (n >> 5) & 31, z = n >> 10;
        // Each peg costs three boxes because merging grows along y before z. The pillar's column
        // runs on through the cube's corner (1 x 4 x 1), leaving a 1 x 2 x 2 box at x % 4 = 1 and
        // a 1 x 2 x 1 box behind the column. With the ground slab that makes 64 * 3 + 1 = 193, so
        // changing the shape or its alignment changes the count.
        const bool pillar = x % 4 == 0 && z % 4 == 0 && (y == 16 || y == 17);
        const bool cube = x % 4 < 2 && z % 4 < 2 && (y == 18 || y == 19);
        cells[n] = y < 16 || pillar || cube ? 1 : 0;
    }
    Volume v(quarn_core::VolumeId{1});
    v.insert_brick({0, 0, 0}, Brick::from_cells(cells, Revision{1}, false, true));
    const OccupancyGrid grid = *OccupancyGrid::extract(v, {0, 0, 0}, {31, 31, 31});
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.build_collider(0.25f, kColliderMergedBoxes));
}
BENCHMARK(BM_build_collider_pegged_brick)->Unit(benchmark::kMicrosecond);

// Grids that merging cannot shrink and that fill the hull: the colliders' worst cases.
void BM_build_collider_voxel_checkerboard(benchmark::State& state) {
    // 1,048,576 cells, half of them solid and none sharing a face, so 524,288 boxes against a
    // voxel limit of 47,666. Blocks of 2 cells each contain a solid cell, so the first coarsening
    // turns the whole grid solid and a single box remains.
    const std::array<std::uint32_t, 3> dims = {128, 128, 64};
    std::vector<std::uint8_t> solid;
    for (std::uint32_t k = 0; k < dims[2]; ++k)
        for (std::uint32_t j = 0; j < dims[1]; ++j)
            for (std::uint32_t i = 0; i < dims[0]; ++i)
                solid.push_back((i + j + k) % 2 == 0 ? 1 : 0);
    // Must be copied before solid is moved from below. Solid cells get material 1 and empty ones
    // 0.
    std::vector<MaterialId> materials(solid.begin(), solid.end());
    const OccupancyGrid grid = *OccupancyGrid::from_parts({0, 0, 0}, dims, std::move(solid), std::move(materials));
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.build_collider(0.25f, kColliderVoxel));
}
BENCHMARK(BM_build_collider_voxel_checkerboard)->Unit(benchmark::kMillisecond);

void BM_build_collider_hull_solid_128(benchmark::State& state) {
    // Of 2,097,152 solid cells, only the two ends of each x row reach the hull computer: 128 * 128
    // * 2 = 32768 points.
    const OccupancyGrid grid = solid_box({0, 0, 0}, {128, 128, 128});
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.build_collider(0.25f, kColliderHull));
}
BENCHMARK(BM_build_collider_hull_solid_128)->Unit(benchmark::kMillisecond);

void BM_occupancy_extract_window(benchmark::State& state) {
    // Extracting every step, as a window does, into one grid kept by the caller.
    const Volume v = terrain_volume();
    OccupancyGrid grid;
    for (auto _ : state) {
        // 49 x 41 x 49 = 98,441 cells, crossing brick borders on all three axes. The top at y = 36
        // reaches into the empty by = 1 layer.
        benchmark::DoNotOptimize(OccupancyGrid::extract_into(v, {-24, -4, -30}, {24, 36, 18}, grid));
        benchmark::DoNotOptimize(grid.solid.data());
    }
}
BENCHMARK(BM_occupancy_extract_window)->Unit(benchmark::kMicrosecond);

void BM_move_character_voxel_floor(benchmark::State& state) {
    // A floor with a step and a wall, as the terrain window around the character.
    Volume v(quarn_core::VolumeId{1});
    for (std::int64_t bz = -1; bz <= 0; ++bz)
        for (std::int64_t by = -1; by <= 0; ++by)
            for (std::int64_t bx = -1; bx <= 0; ++bx)
                v.insert_brick({bx, by, bz}, Brick::uniform(by < 0 ? 1 : 0, Revision{1}));
    Brick features;
    for (std::uint8_t z = 0; z < 32; ++z)
        for (std::uint8_t x = 0; x < 32; ++x) {
            if (x >= 6)
                features.set_cell({x, 0, z}, 1);  // a 0.25 m step from x = 1.5 m
            // At 0.25 m a cell the wall is 3 m high, beyond kAutostepMaxHeight (0.5 m), while the
            // one-cell step is below it. So the character can climb one and is stopped by the
            // other.
            if (x == 14)
                for (std::uint8_t y = 0; y < 12; ++y)
                    features.set_cell({x, y, z}, 1);  // a wall at x = 3.5 m
        }
    v.insert_brick({0, 0, 0}, features);
    v.insert_brick({0, 0, -1}, features);
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow window;
    (void)window.update(region, v, 0.25f, {1.0, 0.02, 0.0}, 1);
    const CharacterCapsule capsule{0.5f, 0.3f, 80.0f};
    std::array<double, 3> feet = {1.0, 0.02, 0.0};
    const BodyId none[] = {window.body};
    (void)none;
    int n = 0;
    for (auto _ : state) {
        // Walk towards the step and the wall and back, so casts meet both.
        const float dir = (n++ / 60) % 2 == 0 ? 1.0f : -1.0f;
        // Each move starts where the last one ended. Sixty moves ask for 4.8 m, more than the 2.5
        // m from the start to the wall, and the downward part keeps pressing the capsule onto the
        // floor.
        const CharacterMove m = region.move_character(capsule, feet, {dir * 0.08f, -0.16f, 0.03f}, 1.0f / 60.0f);
        feet = offset_position(feet, m.translation);
        // The window is updated only once, before the loop, so the walk has to stay near its
        // start. Sideways drift alone would pass 3 m after about 100 moves.
        if (feet[0] < 0.2 || feet[0] > 3.4 || std::fabs(feet[2]) > 3.0)
            feet = {1.0, 0.02, 0.0};
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_move_character_voxel_floor)->Unit(benchmark::kMicrosecond);

void BM_terrain_window_rebuild(benchmark::State& state) {
    const Volume v = terrain_volume();
    PhysicsRegion region = PhysicsRegion::create({});
    TerrainWindow window;
    std::uint64_t key = 0;
    for (auto _ : state) {
        // Only the key argument changes between calls, so a rebuild in each iteration depends on
        // update reacting to a new key. The height of 4.2 m is 16.8 cells, within the surface's
        // range of 8 to 24.
        auto u = window.update(region, v, 0.25f, {-1.3, 4.2, -2.7}, ++key);
        benchmark::DoNotOptimize(u);
    }
}
BENCHMARK(BM_terrain_window_rebuild)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quarn_physics
