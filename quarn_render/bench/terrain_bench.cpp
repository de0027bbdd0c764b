#include <benchmark/benchmark.h>

#include <quarn_core/heap.hpp>

#include <memory>
#include <vector>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/terrain_inputs.hpp>

namespace quarn_render {
namespace {

// A batch of 1,000 chunk meshes of a terrain surface (256 vertices, 384 indices each), applied on
// the recording device so that the figure is the renderer's bookkeeping, not a driver's upload.
std::vector<TerrainChunkMesh> thousand_chunks() {
    std::vector<TerrainChunkMesh> batch(1000);
    for (std::size_t c = 0; c < batch.size(); ++c) {
        TerrainChunkMesh& m = batch[c];
        m.key = {static_cast<std::int64_t>(c % 40), 0, static_cast<std::int64_t>(c / 40)};
        for (int i = 0; i < 256; ++i) {
            SceneVertex v;
            v.position = {static_cast<float>(m.key[0] * 16 + i % 16), static_cast<float>(i % 7),
                          static_cast<float>(m.key[2] * 16 + i / 16)};
            m.vertices.push_back(v);
        }
        for (std::uint32_t i = 0; i < 384; ++i)
            m.indices.push_back(i % 256);
    }
    return batch;
}

// The recording device copies every write and frees the copies at the flush; with glibc's default
// trim the next batch would fault the freed pages in again (about 70 ms for the 23 MB of a batch
// here), so the benchmark runs on the program's heap settings, which keep freed memory.
void BM_apply_terrain_meshes_1k(benchmark::State& state) {
    quarn_core::configure_process_heap();
    const auto batch = thousand_chunks();
    quarn_gpu::testsupport::FakeDevice device;
    auto occlusion = OcclusionCulling::create(device).value();
    for (auto _ : state) {
        state.PauseTiming();
        // The previous batch's buffers and queued writes are released outside the measurement.
        auto terrain = std::make_unique<TerrainMeshes>();
        device.submit(device.create_command_encoder("quarn-bench-flush"));
        device.events.clear();
        state.ResumeTiming();
        auto applied = terrain->apply(device, batch, {}, {}, &occlusion);
        benchmark::DoNotOptimize(applied);
        state.PauseTiming();
        terrain.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_apply_terrain_meshes_1k)->Unit(benchmark::kMillisecond);

// The recording device's stand-in for the upload alone: the same 2,000 buffer creations and writes
// of the batch above with nothing else, so that the apply figure less this one is the renderer's part.
void BM_terrain_upload_1k(benchmark::State& state) {
    quarn_core::configure_process_heap();
    const auto batch = thousand_chunks();
    quarn_gpu::testsupport::FakeDevice device;
    using quarn_gpu::BufferUsage;
    std::vector<std::shared_ptr<quarn_gpu::Buffer>> buffers;
    buffers.reserve(2 * batch.size());
    for (auto _ : state) {
        state.PauseTiming();
        buffers.clear();
        device.submit(device.create_command_encoder("quarn-bench-flush"));
        device.events.clear();
        state.ResumeTiming();
        for (const TerrainChunkMesh& mesh : batch) {
            auto vertices = device.create_buffer({"quarn-mesh-vertices", mesh.vertices.size() * sizeof(SceneVertex),
                                                  BufferUsage::Vertex | BufferUsage::CopyDst});
            auto indices = device.create_buffer(
                {"quarn-mesh-indices", mesh.indices.size() * 4, BufferUsage::Index | BufferUsage::CopyDst});
            device.write_buffer(vertices, 0, quarn_gpu::as_bytes(mesh.vertices));
            device.write_buffer(indices, 0, quarn_gpu::as_bytes(mesh.indices));
            buffers.push_back(std::move(vertices));
            buffers.push_back(std::move(indices));
        }
        benchmark::DoNotOptimize(buffers.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_terrain_upload_1k)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quarn_render
