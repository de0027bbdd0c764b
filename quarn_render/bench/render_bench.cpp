/*
 * Times three separate jobs on the CPU and GPU: meshing one snow chunk, clearing an image and
 * reading it back, and filling an occupancy grid. Each benchmark builds its input before the
 * timing loop, so the loop measures the job and not the set-up. Only the read-back needs a device,
 * and it is skipped with the error text when none is found. Results go through DoNotOptimize so
 * that the compiler keeps the work.
 */
#include <benchmark/benchmark.h>

#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/occupancy_cache.hpp>
#include <quarn_render/snow_mesh.hpp>

#include <cmath>

namespace quarn_render {
namespace {

// A terrain-like chunk at the near level: rolling depths, bare patches and two footprints, with
// lower snow to the east and open ground elsewhere.
snow_mesh::SnowChunkInput terrain_like_chunk() {
    snow_mesh::SnowChunkInput input;
    input.chunk_x = 3;
    input.chunk_z = -2;
    input.ground_y = 12;
    input.level = 1;
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 16; ++k) {
            double d = 0.08 + 0.05 * std::sin(k * 0.7) * std::cos(r * 0.45);
            // Squared distance below 6 clears 21 cells around column 11, row 4: offset (1, 2)
            // gives 5 and is bare, (2, 2) gives 8 and keeps its snow.
            if ((k - 11) * (k - 11) + (r - 4) * (r - 4) < 6)
                d = 0;
            // Fixed point with 65536 steps per unit: a depth of 0.08 is stored as 5242. Depths
            // stay at or below 0.13, far from 1.0, which would not fit in 16 bits.
            input.depth[r * 16 + k] = static_cast<std::uint16_t>(std::max(0.0, d) * 65536);
        }
    input.footprints = {{12.3f, -7.2f, 0.4f, 0.8f}, {13.1f, -6.1f, 2.1f, 0.2f}};
    return input;
}

void BM_snow_mesh_build_chunk(benchmark::State& state) {
    auto input = terrain_like_chunk();
    auto lookup = [](std::int64_t x, std::int64_t, std::int32_t) {
        // Chunk 3 covers columns 48 to 63, so 64 is the first column beyond its east side.
        return x >= 64 ? snow_mesh::neighbour_answer(snow_mesh::NeighbourState::Snow, 0, 2000)
                       : snow_mesh::neighbour_answer(snow_mesh::NeighbourState::OpenAir);
    };
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
    // Reserved once, and clear() keeps the capacity, so growing the vectors stays out of the
    // measured time while the output fits.
    vertices.reserve(1 << 16);
    indices.reserve(1 << 17);
    for (auto _ : state) {
        vertices.clear();
        indices.clear();
        snow_mesh::build_chunk(input, lookup, vertices, indices);
        benchmark::DoNotOptimize(vertices.data());
    }
    state.counters["vertices"] = static_cast<double>(vertices.size());
}
BENCHMARK(BM_snow_mesh_build_chunk);

void BM_capture_readback_1280x800(benchmark::State& state) {
    auto gpu = headless_device();
    if (!gpu) {
        state.SkipWithError(gpu.error().message().c_str());
        return;
    }
    auto targets = CaptureTargets::create(*gpu->device, 1280, 800);
    for (auto _ : state) {
        auto encoder = gpu->device->create_command_encoder("quarn-bench-capture");
        quarn_gpu::RenderPassDesc pass;
        pass.label = "quarn-bench-clear-pass";
        pass.colors.push_back({targets.color_view, quarn_gpu::LoadOp::Clear, {0.2, 0.4, 0.6, 1}, quarn_gpu::StoreOp::Store});
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        // Recorded after the render pass has ended, since a copy cannot be recorded inside one.
        targets.copy_to_readback(*encoder);
        gpu->device->submit(std::move(encoder));
        // Waits for the submitted work, so each iteration covers the full round trip from
        // recording to pixels in memory.
        auto pixels = targets.read_pixels(*gpu);
        if (!pixels) {
            state.SkipWithError(pixels.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(pixels->data());
    }
}
BENCHMARK(BM_capture_readback_1280x800)->Unit(benchmark::kMillisecond);

// The client's rebuild of the camera-local grid: rolling terrain in 0.25 m voxel columns, each
// column one box down to the grid floor, with every eighth 8 m brick not resident (unknown).
void BM_occupancy_cache_fill_box(benchmark::State& state) {
    const std::array<float, 3> origin{-32, -16, -32};
    std::vector<float> heights(256 * 256);
    // Rounds down to a multiple of 0.25: at x = 31, z = 0 the height 4.999 becomes 4.75.
    for (int z = 0; z < 256; ++z)
        for (int x = 0; x < 256; ++x)
            heights[z * 256 + x] = std::floor((2.0f + 3.0f * std::sin(x * 0.05f) * std::cos(z * 0.07f)) * 4) / 4;
    for (auto _ : state) {
        // A new cache per iteration, so its creation is timed along with the fills and no cells
        // carry over.
        auto cache = OccupancyCache::create(origin);
        for (int z = 0; z < 256; ++z)
            for (int x = 0; x < 256; ++x) {
                float wx = origin[0] + x * 0.25f, wz = origin[2] + z * 0.25f;
                cache.fill_box({wx, origin[1], wz}, {wx + 0.25f, heights[z * 256 + x], wz + 0.25f},
                               1 + static_cast<std::uint32_t>((x + z) % 5));
            }
        // For each by and bz exactly one bx matches, 64 of the 512 bricks: by = 1, bz = 0 picks bx
        // = 5. They are filled after the columns they overlap.
        for (int bz = 0; bz < 8; ++bz)
            for (int by = 0; by < 8; ++by)
                for (int bx = 0; bx < 8; ++bx)
                    if ((bx + 3 * by + 5 * bz) % 8 == 0) {
                        std::array<float, 3> lo{origin[0] + bx * 8.0f, origin[1] + by * 8.0f, origin[2] + bz * 8.0f};
                        cache.fill_box(lo, {lo[0] + 8, lo[1] + 8, lo[2] + 8}, kUnknownCell);
                    }
        benchmark::DoNotOptimize(cache.cells().data());
    }
}
BENCHMARK(BM_occupancy_cache_fill_box)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quarn_render
