/*
 * Tests the indirect light pipeline in two ways. On a recording device it checks labels, buffer
 * sizes and the small placeholders used when there is no occupancy source. On a real device it
 * runs trace, denoise and temporal in one compute pass over a small grid, copies the three
 * radiance buffers back and compares them with values worked out on the CPU. Each stage is checked
 * against the output of the one before it, so a wrong trace result can also show up in the later
 * comparisons.
 */
#include <quarn_render/headless_device.hpp>
#include <quarn_render/indirect.hpp>
#include <quarn_render/light_records.hpp>
#include <quarn_render/material.hpp>

#include <cstring>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

#include "lavapipe_fixture.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;

TEST(IndirectPipeline, BuildsItsObjectsAndOneCellPlaceholders) {
    testsupport::FakeDevice device;
    auto pipeline = IndirectPipeline::create(device);
    EXPECT_EQ(pipeline.compute_layout->label(), "quarn-t13-indirect-compute-layout");
    EXPECT_EQ(pipeline.compute_layout->desc().entries.size(), 5u);
    EXPECT_EQ(pipeline.display_layout->label(), "quarn-t13-indirect-display-layout");
    EXPECT_EQ(pipeline.trace->label(), "quarn-t13-trace-pipeline");
    EXPECT_EQ(pipeline.denoise->label(), "quarn-t13-denoise-pipeline");
    EXPECT_EQ(pipeline.temporal->label(), "quarn-t14-temporal-pipeline");
    EXPECT_EQ(pipeline.trace->layout()->desc().label, "quarn-t13-indirect-pipeline-layout");

    auto materials = device.create_buffer({"quarn-materials", 32, BufferUsage::Storage});
    // The null source selects the placeholders: one cell of 4 bytes, and one 16-byte radiance in
    // each of the traced, denoised and history buffers.
    auto r = IndirectResources::create(device, pipeline, nullptr, materials).value();
    EXPECT_FALSE(r.has_source);
    EXPECT_EQ(r.cell_count, 1u);
    // Events come in the order they were recorded, so the comparison below fixes the order in
    // which the buffers are created as well as their sizes. The materials buffer is first because
    // the test makes it itself.
    auto created = device.recorded<testsupport::FakeBufferCreated>();
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    for (const auto& c : created)
        sizes.emplace_back(c.label, c.size);
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"quarn-materials", 32},
        {"quarn-t13-occupancy-material-cells", 4},
        {"quarn-t13-traced-radiances", 16},
        {"quarn-t13-denoised-radiances", 16},
        {"quarn-t14-history-radiances", 16},
        {"quarn-t13-unused-trace-source", 16},
        {"quarn-t13-indirect-globals", 96},
    };
    EXPECT_EQ(sizes, expected);
    auto writes = device.recorded<testsupport::FakeWrite>();
    // Only the globals are written. The placeholder buffers get no upload.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].buffer, "quarn-t13-indirect-globals");
    EXPECT_EQ(writes[0].size, 96u);
    for (const auto& [group, label] :
         {std::pair{r.trace_bind, "quarn-t13-trace-bind"}, {r.denoise_bind, "quarn-t13-denoise-bind"},
          {r.temporal_bind, "quarn-t14-temporal-bind"}, {r.display_bind, "quarn-t13-display-bind"},
          {r.history_display_bind, "quarn-t14-history-display-bind"}})
        EXPECT_EQ(group->label(), label);
}

using IndirectGpuTest = testing::LavapipeTest;

TEST_F(IndirectGpuTest, TraceDenoiseAndTemporalOnASmallGrid) {
    Device& device = *m_device;
    auto pipeline = IndirectPipeline::create(device);
    // The shaders take the grid size from their globals: an 8³ corner of the source keeps the
    // dispatch small. Its far corner holds a value past the material table.
    constexpr int kDim = 8;
    auto source = OccupancyCache::create({0, 0, 0});
    // x runs fastest, then y, then z: (7, 7, 7) is 7 + 8 × (7 + 8 × 7) = 511, the last of the 512
    // cells. The indices are only right for shaders that see a grid size of 8, which the globals
    // written below provide.
    auto at = [](int x, int y, int z) { return x + kDim * (y + kDim * z); };
    source.cells()[at(7, 7, 7)] = kUnknownCell;
    std::vector<GpuMaterial> table{{{0.5f, 0.5f, 0.5f, 1}, {0.8f, 0, 0, 0}}};
    auto materials = device.create_buffer({"quarn-materials", sizeof(GpuMaterial), BufferUsage::Storage | BufferUsage::CopyDst});
    device.write_buffer(materials, 0, as_bytes(table));
    auto r = IndirectResources::create(device, pipeline, &source, materials).value();
    EXPECT_TRUE(r.has_source);
    // Starts from the regular globals and changes only what shrinks the grid, so the other fields
    // keep their normal values. The write below has to precede the submit, since creating the
    // resources used the full-size source.
    IndirectGlobals g = indirect_globals(&source.origin());
    EXPECT_EQ(g.dimensions, (std::array<std::uint32_t, 4>{128, 48, 1, 0}));
    g.dimensions[0] = kDim;
    g.trace_region_max = {kDim, kDim, kDim, 0};
    device.write_buffer(r.globals, 0, std::as_bytes(std::span(&g, 1)));

    // One radiance is four floats, 16 bytes, so the 512 cells take 8192 bytes.
    constexpr std::uint64_t kBytes = 16ull * kDim * kDim * kDim;
    std::vector<std::shared_ptr<Buffer>> readbacks;
    auto encoder = device.create_command_encoder("quarn-test-indirect");
    encoder->begin_compute_pass({"quarn-test-indirect-pass", std::nullopt});
    // The order is the data flow: denoise reads what trace wrote, and temporal reads what denoise
    // wrote.
    for (const auto& [p, group] : {std::pair{pipeline.trace, r.trace_bind}, {pipeline.denoise, r.denoise_bind},
                                   {pipeline.temporal, r.temporal_bind}}) {
        encoder->set_compute_pipeline(p);
        encoder->set_bind_group(0, group);
        // This makes two groups per axis. The division is an integer one, so a kDim that is no
        // multiple of 4 would lose its remainder.
        encoder->dispatch(kDim / 4, kDim / 4, kDim / 4);
    }
    encoder->end_compute_pass();
    // The order of this list fixes the indices used below: 0 is traced, 1 is denoised and 2 is
    // history.
    for (const auto& buffer : {r.traced, r.denoised, r.history}) {
        readbacks.push_back(device.create_buffer({"quarn-test-readback", kBytes, BufferUsage::MapRead | BufferUsage::CopyDst}));
        encoder->copy_buffer_to_buffer(buffer, 0, readbacks.back(), 0, kBytes);
    }
    device.submit(std::move(encoder));
    int mapped = 0;
    for (const auto& b : readbacks)
        device.map_async(b, MapMode::Read, 0, kBytes, [&](auto result) { mapped += result.has_value(); });
    // The map callbacks are expected to have run once the wait returns, so the count must be 3
    // before any mapped range is touched.
    ASSERT_TRUE(device.wait());
    ASSERT_EQ(mapped, 3);
    std::vector<std::array<float, 4>> traced(kDim * kDim * kDim), denoised(traced.size()), history(traced.size());
    std::memcpy(traced.data(), readbacks[0]->mapped_range()->data(), kBytes);
    std::memcpy(denoised.data(), readbacks[1]->mapped_range()->data(), kBytes);
    std::memcpy(history.data(), readbacks[2]->mapped_range()->data(), kBytes);

    // Each of the twelve directions that reaches the sky adds sky × (0.35 + 0.65 × max(dir.y, 0)),
    // and the sum is divided by 12. With open at about 4.983 this gives (4.2 + 3.239) / 12 =
    // 0.6199, and 0.24 × 0.6199 is about 0.149 for the first channel.
    const float sky[3] = {0.24f, 0.31f, 0.42f};
    const double open = 4 * 0.70710677 + 2 * 0.57735026 + 1;  // sum of max(dir.y, 0) over the twelve
    // Every walk of (4, 0, 0) leaves the grid: the sky × 0.6199.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(traced[at(4, 0, 0)][c], sky[c] * (12 * 0.35 + 0.65 * open) / 12, 1e-5) << c;
    EXPECT_NEAR(traced[at(4, 0, 0)][0], 0.149, 0.001);
    // The diagonal walk of (0, 0, 0) ends in the unknown corner and contributes nothing.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(traced[at(0, 0, 0)][c], sky[c] * (11 * 0.35 + 0.65 * (open - 0.57735026)) / 12, 1e-5) << c;
    // An occupied cell gets no light itself, but its fourth component is still 1.
    EXPECT_EQ(traced[at(7, 7, 7)], (std::array<float, 4>{0, 0, 0, 1}));
    // Denoise: the mean over the cell and its air neighbours inside the grid.
    for (int x : {0, 3, 6}) {
        // The sum starts with the cell itself. At x = 0 three neighbours count and n ends at 4, at
        // x = 3 four count and n is 5, and at x = 6 the neighbour at +x is the unknown corner, so
        // n is 4 again.
        std::array<float, 3> sum{traced[at(x, 7, 7)][0], traced[at(x, 7, 7)][1], traced[at(x, 7, 7)][2]};
        float n = 1;
        for (auto [dx, dy, dz] : {std::array{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}) {
            int cx = x + dx, cy = 7 + dy, cz = 7 + dz;
            // A neighbour outside the grid or in the occupied corner is left out of both the sum
            // and the count. Counting it as black would darken the mean.
            if (cx < 0 || cy < 0 || cz < 0 || cx >= kDim || cy >= kDim || cz >= kDim || (cx == 7 && cy == 7 && cz == 7))
                continue;
            for (int c = 0; c < 3; ++c)
                sum[c] += traced[at(cx, cy, cz)][c];
            n += 1;
        }
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(denoised[at(x, 7, 7)][c], sum[c] / n, 1e-6) << x;
        EXPECT_EQ(denoised[at(x, 7, 7)][3], 1.0f);
    }
    // With the current estimate weighted 1 the history is replaced by it.
    for (std::size_t i = 0; i < history.size(); ++i)
        ASSERT_EQ(history[i], (std::array<float, 4>{denoised[i][0], denoised[i][1], denoised[i][2], 1})) << i;
    for (const auto& b : readbacks)
        b->unmap();
}

} // namespace
} // namespace quarn_render
