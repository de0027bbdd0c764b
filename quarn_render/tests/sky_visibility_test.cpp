/*
 * Runs the light compute passes on small voxel scenes and compares what they write with values
 * worked out by hand or on the CPU. Two tests need just a fake device and look at layouts and
 * limits; the others dispatch on the Lavapipe device. Those follow one path: fill an occupancy
 * grid, upload it with its parameters, dispatch, copy the result to a readback buffer, submit,
 * wait for the mapping and compare. The helpers for sky visibility and bounce return an empty
 * vector when the device fails, so their callers check the size first.
 */
#include <quarn_render/headless_device.hpp>
#include <quarn_render/light_pipelines.hpp>
#include <quarn_render/light_records.hpp>
#include <quarn_render/occupancy_bits.hpp>
#include <quarn_render/occupancy_cache.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <quarn_render/material.hpp>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

#include "lavapipe_fixture.hpp"
#include "light_reference.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;

// Pins the order, type and stage of the bindings. The bind groups in this file are filled by
// number, so a reordered layout would put a buffer in the wrong slot.
TEST(LightPipelines, LayoutsAndTheStandByBinding) {
    testsupport::FakeDevice device;
    auto p = LightPipelines::create(device);
    struct Case {
        std::shared_ptr<BindGroupLayout> layout;
        const char* label;
        std::vector<BindingType> types;
        ShaderStage stage;
    };
    using enum BindingType;
    // A type's position in the list is its binding number: in the sky compute layout the uniform
    // is binding 2 and the occupancy texture binding 3.
    const Case cases[] = {
        {p.sky_compute_layout, "quarn-sky-compute-layout", {ReadOnlyStorage, Storage, Uniform, Texture}, ShaderStage::Compute},
        {p.bounce_compute_layout,
         "quarn-bounce-compute-layout",
         {ReadOnlyStorage, ReadOnlyStorage, ReadOnlyStorage, Storage, Uniform, Uniform, Texture},
         ShaderStage::Compute},
        {p.scroll_compute_layout, "quarn-scroll-compute-layout", {ReadOnlyStorage, Storage, Uniform}, ShaderStage::Compute},
        {p.emitter_compute_layout,
         "quarn-emitter-compute-layout",
         {ReadOnlyStorage, ReadOnlyStorage, Storage, Storage},
         ShaderStage::Compute},
        {p.sky_display_layout, "quarn-sky-display-layout", {TexelBuffer, Uniform, TexelBuffer}, ShaderStage::Fragment},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.layout->label(), c.label);
        const auto& entries = c.layout->desc().entries;
        ASSERT_EQ(entries.size(), c.types.size()) << c.label;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].binding, i);
            EXPECT_EQ(entries[i].type, c.types[i]) << c.label << " " << i;
            EXPECT_EQ(entries[i].visibility, c.stage);
            // The occupancy bits are read with exact loads of 2D R32Uint texels.
            if (entries[i].type == Texture) {
                EXPECT_EQ(entries[i].sample_type, TextureSampleType::Uint) << c.label;
                EXPECT_EQ(entries[i].view_dimension, TextureViewDimension::D2) << c.label;
            }
        }
    }
    EXPECT_EQ(p.sky_visibility->label(), "quarn-sky-visibility-pipeline");
    EXPECT_EQ(p.sky_visibility->layout()->desc().label, "quarn-sky-visibility-pipeline");
    EXPECT_EQ(p.sky_visibility->layout()->desc().groups.size(), 1u);

    // The stand-by group fills the display layout without a light grid behind it: 48 bytes of
    // zeroed globals and buffers of 16 bytes.
    auto standby = disabled_sky_binding(device, p.sky_display_layout).value();
    EXPECT_EQ(standby.group->label(), "quarn-sky-disabled-bind");
    EXPECT_EQ(standby.globals->size(), 48u);
    for (auto b : {standby.cells, standby.visibility, standby.radiance})
        EXPECT_EQ(b->size(), 16u);
    for (auto byte : testsupport::FakeDevice::contents(*standby.globals))
        EXPECT_EQ(byte, std::byte{0});
}

TEST(PipelineLayouts, LimitsAreChecked) {
    testsupport::FakeDevice device;
    // Builds a layout with n storage buffers, all visible to the compute stage, so that counts
    // from several groups add up in one stage.
    auto storage = [&](std::uint32_t n) {
        BindGroupLayoutDesc desc{"quarn-test-layout", {}};
        for (std::uint32_t i = 0; i < n; ++i)
            desc.entries.push_back({i, ShaderStage::Compute, BindingType::Storage});
        return device.create_bind_group_layout(desc);
    };
    // Four and four reach the limit of eight exactly, which is still allowed. The next layout has
    // nine, although neither of its groups exceeds eight alone.
    EXPECT_TRUE(device.create_pipeline_layout({"fits", {storage(4), storage(4)}}));
    auto too_many = device.create_pipeline_layout({"wide", {storage(5), storage(4)}});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "pipeline layout wide has 9 storage buffers in one stage, the device allows 8");
    // Five groups of one buffer stay below the storage limit, so the group count is the one thing
    // that can be refused here.
    auto deep = device.create_pipeline_layout({"deep", {storage(1), storage(1), storage(1), storage(1), storage(1)}});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "pipeline layout deep has 5 bind groups, the device allows 4");
}

using SkyVisibilityGpuTest = testing::LavapipeTest;

// Faces are packed four to a word, lowest byte first, in the order +x, −x, +y, −y, +z, −z. Face 5
// is therefore bits 8 to 15 of the second word, and the bits from 16 up hold the marker that the
// tests read separately.
std::uint8_t face_byte(const SkyVisibilityTexel& t, int face) {
    std::uint32_t word = t[face / 4];
    return static_cast<std::uint8_t>(word >> (8 * (face % 4)));
}

// The bits of a grid of `cells` (dim³ cells, dim at most 128) as the light passes read them.
OccupancyBits occupancy_bits(Device& device, std::span<const std::uint32_t> cells) {
    // The cube root of a perfect cube may come out a little below the integer, so it is rounded
    // rather than truncated: 4096 cells must give 16, not 15.
    const auto dim = static_cast<std::uint32_t>(std::lround(std::cbrt(static_cast<double>(cells.size()))));
    // The bits cover the full grid whatever the size of the input. A smaller grid goes into the
    // corner at the origin, and the cells outside it stay empty.
    std::vector<std::uint32_t> grid(kOccupancyCellCount, 0);
    for (std::uint32_t z = 0; z < dim; ++z)
        for (std::uint32_t y = 0; y < dim; ++y)
            for (std::uint32_t x = 0; x < dim; ++x)
                grid[OccupancyCache::index(x, y, z)] = cells[x + dim * (y + dim * z)];
    // The input runs along x first, then y, then z, while the target position comes from the
    // cache's own index, so a 16³ grid is spread over the larger rows correctly.
    OccupancyBits bits = OccupancyBits::create(device).value();
    bits.write_all(device, grid);
    return bits;
}

// One sky-visibility dispatch of groups_xy × groups_xy × groups_z workgroups over `cells` with
// `globals`, every texel set to `untouched` first; returns `count` texels from the texel at
// `first`, or none when the device fails.
std::vector<SkyVisibilityTexel> sky_dispatch(Device& device, std::span<const std::uint32_t> cells, const SkyGlobals& globals,
                                             std::uint32_t groups_xy, std::uint32_t groups_z, std::uint32_t untouched,
                                             std::uint64_t first, std::uint64_t count) {
    auto pipelines = LightPipelines::create(device);
    auto cell_buffer = device.create_buffer({"quarn-sky-occupancy", cells.size() * 4ull, BufferUsage::Storage | BufferUsage::CopyDst});
    // Two words per cell, which is where the factor 8 here and in the copy offset below comes
    // from.
    auto visibility = device.create_buffer({"quarn-sky-visibility", cells.size() * 8ull,
                                            BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc});
    auto globals_buffer = device.create_buffer({"quarn-sky-globals", sizeof(SkyGlobals), BufferUsage::Uniform | BufferUsage::CopyDst});
    auto readback = device.create_buffer({"quarn-test-readback", count * 8, BufferUsage::MapRead | BufferUsage::CopyDst});
    device.write_buffer(cell_buffer, 0, as_bytes(cells));
    // A known starting value lets a caller tell a cell that the shader wrote from one that it
    // skipped.
    const std::vector<std::uint32_t> untouched_words(2 * cells.size(), untouched);
    device.write_buffer(visibility, 0, as_bytes(std::span(untouched_words)));
    device.write_buffer(globals_buffer, 0, std::as_bytes(std::span(&globals, 1)));
    // The same cells are given twice, as a buffer of values and as occupancy bits. They have to
    // agree, since both are bound to the one dispatch.
    const OccupancyBits bits = occupancy_bits(device, cells);
    auto group = device.create_bind_group({"quarn-sky-compute-bind",
                                           pipelines.sky_compute_layout,
                                           {whole_buffer(0, cell_buffer), whole_buffer(1, visibility), whole_buffer(2, globals_buffer)},
                                           {{3, bits.view()}}});
    auto encoder = device.create_command_encoder("quarn-test-sky");
    encoder->begin_compute_pass({"quarn-sky-visibility-pass", std::nullopt});
    encoder->set_compute_pipeline(pipelines.sky_visibility);
    encoder->set_bind_group(0, group);
    encoder->dispatch(groups_xy, groups_xy, groups_z);
    encoder->end_compute_pass();
    // The visibility buffer cannot be mapped, so the wanted range goes through a readback buffer.
    // The copy is recorded after the pass and thus sees what the dispatch wrote.
    encoder->copy_buffer_to_buffer(visibility, 8 * first, readback, 0, count * 8);
    device.submit(std::move(encoder));
    bool mapped = false;
    device.map_async(readback, MapMode::Read, 0, count * 8, [&](auto result) { mapped = result.has_value(); });
    // The callback runs by the time wait returns, so the flag is read after it. An empty result
    // tells the caller that the device or the mapping failed.
    if (!device.wait() || !mapped)
        return {};
    std::vector<SkyVisibilityTexel> texels(count);
    std::memcpy(texels.data(), readback->mapped_range()->data(), count * 8);
    readback->unmap();
    return texels;
}

// Places three occupied cells so that rays end in different ways: in a solid cell, through the
// top, through a side, through the bottom or in open air. The expected bytes show which endings
// count as sky.
TEST_F(SkyVisibilityGpuTest, SingleSolidCellsShadeTheirNeighbours) {
    Device& device = *m_device;
    auto cache = OccupancyCache::create({0, 0, 0});
    auto at = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return static_cast<std::uint32_t>(OccupancyCache::index(x, y, z));
    };
    // Everything on layer 64, the only one of the sliced dispatch below: a solid cell under the
    // top of the grid, one on its floor and one beside its -x wall.
    constexpr std::uint32_t kLayer = 64;
    cache.cells()[at(64, 126, kLayer)] = 5;
    cache.cells()[at(64, 0, kLayer)] = kUnknownCell;
    cache.cells()[at(1, 60, kLayer)] = 5;

    SkyGlobals g = sky_globals({0, 0, 0}, false);
    g.region = {0, 128, 64, kLayer};  // layers 64 + 64 × id.z: only 64 lies inside the grid
    // One group covers four cells per axis, so 32 × 32 groups span the 128 × 128 cells of the
    // layer. The readback starts at that layer's first cell.
    const auto texels = sky_dispatch(device, cache.cells(), g, 32, 1, 0, at(0, 0, kLayer), 128 * 128);
    ASSERT_EQ(texels.size(), 128u * 128);
    // The texels begin at layer 64, so a cell is looked up with z = 0.
    auto texel = [&](std::uint32_t x, std::uint32_t y) { return texels[at(x, y, 0)]; };

    enum Face { PX, NX, PY, NY, PZ, NZ };
    // Two of the five rays of the +y cone escape below the cell: 2 × 0.70710678 / (1 + 4 × 0.70710678).
    const std::uint8_t below = static_cast<std::uint8_t>(2 * 0.70710678 / (1 + 4 * 0.70710678) * 255 + 0.5);
    ASSERT_EQ(below, 94);
    struct Case {
        std::uint32_t x, y;
        int face;
        std::uint8_t expected;
        const char* what;
    };
    // Leaving through the top counts as sky, while leaving through a side or the bottom counts as
    // none. Looking down from y = 125 still gives 255, so a ray that ends in open air before
    // reaching the floor counts as sky too.
    const Case cases[] = {
        {64, 127, PY, 255, "above, out through the top"},
        {64, 125, PY, below, "below"},
        {64, 125, NY, 255, "below, looking down"},
        {64, 127, NY, below, "above, looking down into the cell"},
        {0, 60, NX, 0, "out through a side"},
        {0, 60, PX, 0, "into the side cell"},
        {63, 0, NY, 0, "out through the bottom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(face_byte(texel(c.x, c.y), c.face), c.expected) << c.what;
    // A traced air cell has 0x00FF in its upper half. An occupied cell is zero throughout and a
    // cell far from surfaces has every bit set, so the three classes cannot be mistaken for one
    // another.
    EXPECT_EQ(texel(64, 125)[1] >> 16, 255u) << "air marker";
    EXPECT_EQ(texel(64, 126), (SkyVisibilityTexel{0, 0})) << "occupied";
    EXPECT_EQ(texel(64, 0), (SkyVisibilityTexel{0, 0})) << "unknown is occupied";
    EXPECT_EQ(texel(30, 60), (SkyVisibilityTexel{0xFFFFFFFFu, 0xFFFFFFFFu})) << "far from every surface";
    // The solid cell is at x = 64. At distance three it lies outside the two-cell neighbourhood
    // and no rays are needed; at distance two, checked next, it lies inside.
    EXPECT_EQ(texel(67, 126), (SkyVisibilityTexel{0xFFFFFFFFu, 0xFFFFFFFFu})) << "three cells away";
    EXPECT_EQ(texel(66, 126)[1] >> 16, 255u) << "two cells away traces rays";
}

// Solid cells on the faces and corners of the shader's 4 × 4 × 4 blocks, in a whole-grid sweep and
// a sliced one over a 16³ grid: every written cell is classed as occupied, far from every surface
// or tracing, exactly as a search of its 5 × 5 × 5 neighbourhood says, and the sliced sweep leaves
// the other layers alone.
TEST_F(SkyVisibilityGpuTest, EveryCellIsClassedByItsNeighbourhoodAcrossBlockEdges) {
    Device& device = *m_device;
    constexpr int kDim = 16;
    constexpr std::uint32_t kCells = kDim * kDim * kDim;
    // Differs from the two fixed class values, and its upper half is not 255, so a skipped cell
    // cannot pass for a written one.
    constexpr std::uint32_t kUntouched = 0xDEADBEEFu;
    auto index = [](int x, int y, int z) { return static_cast<std::uint32_t>(x + kDim * (y + kDim * z)); };
    std::vector<std::uint32_t> cells(kCells, 0u);
    for (auto [x, y, z] : {std::array{0, 0, 0}, {3, 5, 4}, {12, 15, 11}, {7, 8, 15}, {15, 3, 8}, {9, 0, 3}})
        cells[index(x, y, z)] = 1u;
    // Positions outside the grid count as air. Without the bounds test, x = −1 would land on the
    // end of the row before it.
    auto occupied = [&](int x, int y, int z) {
        return x >= 0 && y >= 0 && z >= 0 && x < kDim && y < kDim && z < kDim && cells[index(x, y, z)] != 0u;
    };
    // The search is a cube, not a sphere: a solid cell two steps away on all three axes at once
    // still counts as near. The cell itself is included, so occupancy has to be tested before
    // this.
    auto near_solid = [&](int x, int y, int z) {
        for (int dz = -2; dz <= 2; ++dz)
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (occupied(x + dx, y + dy, z + dz))
                        return true;
        return false;
    };

    struct Case {
        const char* what;
        std::array<std::uint32_t, 4> region;
        std::uint32_t groups_z;
    };
    // The last two region values are the layer stride and the first layer. With 4 and 1, the four
    // invocations along z of a single group write layers 1, 5, 9 and 13; the whole sweep needs
    // four groups to reach all 16.
    for (const Case& c : {Case{"whole grid", {0, kDim, 0, 0}, kDim / 4}, Case{"sliced", {0, kDim, 4, 1}, 1}}) {
        SCOPED_TRACE(c.what);
        SkyGlobals g = sky_globals({0, 0, 0}, false);
        // The shader takes its grid size from the globals, so this has to match the 16³ buffers,
        // which are smaller than the default grid.
        g.dimensions[0] = kDim;
        g.region = c.region;
        const auto texels = sky_dispatch(device, cells, g, kDim / 4, c.groups_z, kUntouched, 0, kCells);
        ASSERT_EQ(texels.size(), kCells);

        std::size_t tracing = 0;
        for (int z = 0; z < kDim; ++z)
            for (int y = 0; y < kDim; ++y)
                for (int x = 0; x < kDim; ++x) {
                    const SkyVisibilityTexel t = texels[index(x, y, z)];
                    // A stride of 0 means the whole sweep, in which each layer is written. In the
                    // sliced case layer 4 must keep the sentinel and layer 5 must not.
                    const bool written = c.region[2] <= 1 || z % 4 == 1;
                    if (!written) {
                        ASSERT_EQ(t, (SkyVisibilityTexel{kUntouched, kUntouched})) << x << " " << y << " " << z;
                    } else if (occupied(x, y, z)) {
                        ASSERT_EQ(t, (SkyVisibilityTexel{0, 0})) << x << " " << y << " " << z;
                    } else if (!near_solid(x, y, z)) {
                        ASSERT_EQ(t, (SkyVisibilityTexel{0xFFFFFFFFu, 0xFFFFFFFFu})) << x << " " << y << " " << z;
                    } else {
                        ASSERT_EQ(t[1] >> 16, 255u) << "a tracing air cell " << x << " " << y << " " << z;
                        ++tracing;
                    }
                }
        // Guards against a scene in which no cell is near a solid one, where the branch for traced
        // cells would go untested.
        EXPECT_GT(tracing, 0u);
    }
}

// Runs the three emitter passes on the GPU and the CPU functions on the same cells and materials,
// then compares the resulting records exactly.
TEST_F(SkyVisibilityGpuTest, EmitterGatherMatchesThePooledBins) {
    Device& device = *m_device;
    auto pipelines = LightPipelines::create(device);
    auto cache = OccupancyCache::create({0, 0, 0});
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t v) {
        cache.cells()[OccupancyCache::index(x, y, z)] = v;
    };
    set(9, 5, 70, 2);                                   // in open air
    // Cells are half a metre wide, so this box fills cells 39 to 41 on each axis. The emitter at
    // (40, 40, 40) is set afterwards, since the fill would otherwise overwrite it.
    cache.fill_box({19.5f, 19.5f, 19.5f}, {21, 21, 21}, 1);
    set(40, 40, 40, 2);                                 // buried in stone
    set(0, 100, 100, 3);                                // on the grid's edge, overbright
    set(0, 101, 100, kUnknownCell);
    set(64, 64, 64, 2);                                 // two cells pooled in one bin
    set(65, 64, 64, 3);
    // A cell's value is its index in this table. Entry 1 does not emit, entry 2 emits (2, 1, 0.5),
    // and entry 3 reaches 5000 in red, which lies above the cap.
    const std::vector<EmitterMaterial> table{{}, {{0.5f, 0.5f, 0.5f}, 0}, {{1, 0.5f, 0.25f}, 2}, {{1, 0, 0}, 5000}};
    std::vector<GpuMaterial> materials;
    // The GPU form carries the emission strength in the third value of the second vector, and the
    // CPU gather reads the table directly, so both sides have to be built from the same entries.
    for (const auto& m : table)
        materials.push_back({{m.base_color[0], m.base_color[1], m.base_color[2], 1}, {0.5f, 0, m.emissive, 0}});

    auto cells = device.create_buffer({"quarn-sky-occupancy", kOccupancyCellCount * 4,
                                       BufferUsage::Storage | BufferUsage::CopyDst});
    auto material_buffer = device.create_buffer(
        {"quarn-materials", materials.size() * sizeof(GpuMaterial), BufferUsage::Storage | BufferUsage::CopyDst});
    // One word more than kEmitterCounter, so that the word at that index still lies inside the
    // buffer.
    auto bins = device.create_buffer({"quarn-emitter-bins", 4ull * (kEmitterCounter + 1),
                                      BufferUsage::Storage | BufferUsage::CopyDst});
    auto records = device.create_buffer({"quarn-emitter-records", sizeof(EmitterBlock),
                                         BufferUsage::Storage | BufferUsage::CopySrc});
    auto readback = device.create_buffer({"quarn-test-readback", sizeof(EmitterBlock),
                                          BufferUsage::MapRead | BufferUsage::CopyDst});
    device.write_buffer(cells, 0, as_bytes(std::span<const std::uint32_t>(cache.cells())));
    device.write_buffer(material_buffer, 0, as_bytes(materials));
    auto group = device.create_bind_group({"quarn-emitter-compute-bind", pipelines.emitter_compute_layout,
                                           {whole_buffer(0, cells), whole_buffer(1, material_buffer),
                                            whole_buffer(2, bins), whole_buffer(3, records)}});
    auto encoder = device.create_command_encoder("quarn-test-emitters");
    encoder->begin_compute_pass({"quarn-emitter-pass", std::nullopt});
    // The order of the three pipelines matters: gather fills the bins, compact turns them into
    // records and finish completes the block. They share one bind group and one pass, and each
    // relies on the writes of the dispatch before it.
    encoder->set_compute_pipeline(pipelines.emitter_gather);
    encoder->set_bind_group(0, group);
    encoder->dispatch(32, 32, 32);
    encoder->set_compute_pipeline(pipelines.emitter_compact);
    encoder->set_bind_group(0, group);
    encoder->dispatch(512, 1, 1);
    encoder->set_compute_pipeline(pipelines.emitter_finish);
    encoder->set_bind_group(0, group);
    encoder->dispatch(1, 1, 1);
    encoder->end_compute_pass();
    encoder->copy_buffer_to_buffer(records, 0, readback, 0, sizeof(EmitterBlock));
    device.submit(std::move(encoder));
    bool mapped = false;
    device.map_async(readback, MapMode::Read, 0, sizeof(EmitterBlock), [&](auto result) { mapped = result.has_value(); });
    ASSERT_TRUE(device.wait());
    ASSERT_TRUE(mapped);
    EmitterBlock gpu;
    std::memcpy(&gpu, readback->mapped_range()->data(), sizeof(EmitterBlock));
    readback->unmap();

    EmitterBlock cpu = compact_emitter_bins(gather_emitter_bins(cache.cells(), table));
    // Five cells emit, and two of them share a bin, so four records remain. Checking both headers
    // first also keeps the loops below within the same number of items.
    ASSERT_EQ(cpu.header[0], 4u);
    ASSERT_EQ(gpu.header[0], 4u);
    // The GPU's order follows its atomic slots: compare the records as a set.
    using Record = std::array<std::array<float, 4>, 3>;
    // A record spans three consecutive items, so they are regrouped before sorting; sorting single
    // items would mix the records.
    auto sorted = [](const EmitterBlock& block) {
        std::vector<Record> out;
        for (std::uint32_t i = 0; i < block.header[0]; ++i)
            out.push_back({block.items[3 * i], block.items[3 * i + 1], block.items[3 * i + 2]});
        std::sort(out.begin(), out.end());
        return out;
    };
    auto from_gpu = sorted(gpu);
    EXPECT_EQ(from_gpu, sorted(cpu));
    // The pooled bin: the mean of the two cells and of their emissions (1000 caps the overbright).
    Record pooled{{{65.0f, 64.5f, 64.5f, 1}, {501.0f, 0.5f, 0.25f, 1}, {2, 2, 2, 2}}};
    EXPECT_NE(std::find(from_gpu.begin(), from_gpu.end(), pooled), from_gpu.end());
}

// Scrolls a grid by three cells along x and checks that stored radiance moves with its cells, and
// that cells entering the grid start at zero.
TEST_F(SkyVisibilityGpuTest, ScrollCarriesRadianceOfCellsThatStayInside) {
    Device& device = *m_device;
    auto pipelines = LightPipelines::create(device);
    // The shader takes the grid size from its parameters: a 16³ grid keeps the test small.
    constexpr std::uint32_t kDim = 16;
    auto index = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + kDim * (y + kDim * z); };
    // A cell stores one 4-byte word per face, six in all, hence 24 bytes.
    constexpr std::uint64_t kBytes = 24ull * kDim * kDim * kDim;
    std::vector<std::uint32_t> old_side(6 * kDim * kDim * kDim);
    // The multiplication scatters the values so that a wrong source cell shows up. Setting the
    // lowest bit keeps each of them non-zero, so a zero in the result can only mean a cleared
    // cell.
    for (std::size_t i = 0; i < old_side.size(); ++i)
        old_side[i] = static_cast<std::uint32_t>(i * 2654435761u) | 1u;
    auto source = device.create_buffer({"quarn-bounce-radiance", kBytes, BufferUsage::Storage | BufferUsage::CopyDst});
    auto destination = device.create_buffer({"quarn-bounce-radiance", kBytes, BufferUsage::Storage | BufferUsage::CopySrc});
    auto params = device.create_buffer({"quarn-scroll-params", sizeof(ScrollParams), BufferUsage::Uniform | BufferUsage::CopyDst});
    // One row of cells along x at (y, z) = (7, 9) is enough to see the shift.
    constexpr std::uint64_t kRowBytes = 24ull * kDim;
    // The row starts at cell 16 × (7 + 16 × 9) = 2416, or byte 57984.
    const std::uint64_t row_offset = 24ull * index(0, 7, 9);
    auto readback = device.create_buffer({"quarn-test-readback", kRowBytes, BufferUsage::MapRead | BufferUsage::CopyDst});
    device.write_buffer(source, 0, as_bytes(old_side));
    // The shift is given in cells, with the grid size in the second vector.
    ScrollParams p{{3, 0, 0, 0}, {kDim, 0, 0, 0}};
    device.write_buffer(params, 0, std::as_bytes(std::span(&p, 1)));
    auto group = device.create_bind_group({"quarn-scroll-compute-bind", pipelines.scroll_compute_layout,
                                           {whole_buffer(0, source), whole_buffer(1, destination), whole_buffer(2, params)}});
    auto encoder = device.create_command_encoder("quarn-test-scroll");
    encoder->begin_compute_pass({"quarn-scroll-pass", std::nullopt});
    encoder->set_compute_pipeline(pipelines.bounce_scroll);
    encoder->set_bind_group(0, group);
    encoder->dispatch(kDim / 4, kDim / 4, kDim / 4);
    encoder->end_compute_pass();
    encoder->copy_buffer_to_buffer(destination, row_offset, readback, 0, kRowBytes);
    device.submit(std::move(encoder));
    bool mapped = false;
    device.map_async(readback, MapMode::Read, 0, kRowBytes, [&](auto result) { mapped = result.has_value(); });
    ASSERT_TRUE(device.wait());
    ASSERT_TRUE(mapped);
    std::vector<std::uint32_t> row(6 * kDim);
    std::memcpy(row.data(), readback->mapped_range()->data(), kRowBytes);
    readback->unmap();
    for (std::uint32_t x = 0; x < kDim; ++x)
        for (std::uint32_t f = 0; f < 6; ++f) {
            // Cell 12 takes the old cell 15, the last in the row, and cells 13 to 15 have no
            // source left. If the shader missed that bound, cell 13 would read the first cell of
            // the next row, which is not zero.
            std::uint32_t expected = x < kDim - 3 ? old_side[6 * index(x + 3, 7, 9) + f] : 0u;
            ASSERT_EQ(row[6 * x + f], expected) << x << " " << f;
        }
}

// One bounce dispatch over the single layer 64 of `cache`, with every stored visibility word and
// every radiance word set to the given values first; returns the radiance words of `cells` cells
// from the cell at `first`.
std::vector<std::uint32_t> bounce_layer_64(Device& device, const OccupancyCache& cache,
                                           std::span<const GpuMaterial> materials, const SceneLighting& lighting,
                                           std::uint32_t visibility_word, std::uint32_t radiance_word,
                                           std::uint64_t first, std::uint64_t cells) {
    auto pipelines = LightPipelines::create(device);
    auto storage = [&](const char* label, std::uint64_t size) {
        return device.create_buffer({label, size, BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc});
    };
    // The buffers are sized for the whole grid even though one layer is dispatched, because the
    // shader addresses cells by their position in the full grid.
    auto cell_buffer = storage("quarn-sky-occupancy", kOccupancyCellCount * 4);
    auto visibility = storage("quarn-sky-visibility", kOccupancyCellCount * 8);
    auto material_buffer = storage("quarn-materials", materials.size() * sizeof(GpuMaterial));
    auto radiance = storage("quarn-bounce-radiance", kOccupancyCellCount * 24);
    auto globals = device.create_buffer({"quarn-bounce-globals", sizeof(BounceGlobals), BufferUsage::Uniform | BufferUsage::CopyDst});
    auto block = device.create_buffer({"quarn-emitter-block", sizeof(EmitterBlock), BufferUsage::Uniform | BufferUsage::CopyDst});
    const std::uint64_t bytes = 24 * cells;
    auto readback = device.create_buffer({"quarn-test-readback", bytes, BufferUsage::MapRead | BufferUsage::CopyDst});
    device.write_buffer(cell_buffer, 0, as_bytes(std::span<const std::uint32_t>(cache.cells())));
    // Visibility holds two words per cell and radiance six, so one repeated word fills a whole
    // buffer.
    const std::vector<std::uint32_t> visibility_words(2 * kOccupancyCellCount, visibility_word);
    device.write_buffer(visibility, 0, as_bytes(std::span(visibility_words)));
    const std::vector<std::uint32_t> radiance_words(6 * kOccupancyCellCount, radiance_word);
    device.write_buffer(radiance, 0, as_bytes(std::span(radiance_words)));
    device.write_buffer(material_buffer, 0, as_bytes(materials));
    const OccupancyBits bits = occupancy_bits(device, cache.cells());
    // The grid origin is at zero, so world metres map to cells by a factor of two without an
    // offset.
    BounceGlobals g = bounce_globals({0, 0, 0}, lighting, LightingQuality::High, {}, {});
    g.region = {0, 128, 64, 64};  // layers 64 + 64 × id.z: only 64 lies inside the grid
    device.write_buffer(globals, 0, std::as_bytes(std::span(&g, 1)));
    auto group = device.create_bind_group({"quarn-bounce-compute-bind", pipelines.bounce_compute_layout,
                                           {whole_buffer(0, cell_buffer), whole_buffer(1, visibility),
                                            whole_buffer(2, material_buffer), whole_buffer(3, radiance),
                                            whole_buffer(4, globals), whole_buffer(5, block)},
                                           {{6, bits.view()}}});
    auto encoder = device.create_command_encoder("quarn-test-bounce");
    encoder->begin_compute_pass({"quarn-bounce-pass", std::nullopt});
    encoder->set_compute_pipeline(pipelines.bounce);
    encoder->set_bind_group(0, group);
    // With a stride of 64, a single group along z has one invocation on layer 64 and its others
    // beyond the grid, so exactly one layer is written.
    encoder->dispatch(32, 32, 1);
    encoder->end_compute_pass();
    // Offsets are counted in 24-byte cells, so a caller may start in an earlier layer to see that
    // it was left alone.
    encoder->copy_buffer_to_buffer(radiance, 24 * first, readback, 0, bytes);
    device.submit(std::move(encoder));
    bool mapped = false;
    device.map_async(readback, MapMode::Read, 0, bytes, [&](auto result) { mapped = result.has_value(); });
    // Callers take an empty vector as a device failure, since a successful call returns six words
    // per requested cell.
    if (!device.wait() || !mapped)
        return {};
    std::vector<std::uint32_t> words(6 * cells);
    std::memcpy(words.data(), readback->mapped_range()->data(), bytes);
    readback->unmap();
    return words;
}

TEST_F(SkyVisibilityGpuTest, BounceInAClosedGlowingBoxStoresTheWallRadiance) {
    // A 3³ cavity inside a 5³ block of a material that emits (1, 0.5, 0.25) and sees no sky or sun.
    auto cache = OccupancyCache::create({0, 0, 0});
    // This fills cells 62 to 66 on each axis, and the next line empties 63 to 65. The order
    // matters, as filling last would close the cavity again.
    cache.fill_box({31, 31, 31}, {33.5f, 33.5f, 33.5f}, 1);
    cache.fill_box({31.5f, 31.5f, 31.5f}, {33, 33, 33}, 0);
    // Base colour (0.5, 0.25, 0.125) times the emission strength 2 gives the (1, 0.5, 0.25)
    // expected from the walls.
    const std::vector<GpuMaterial> materials{{{0, 0, 0, 1}, {}}, {{0.5f, 0.25f, 0.125f, 1}, {0.8f, 0, 2, 0}}};
    // The row at y = z = 64 runs through the middle of the cavity, so a single readback covers
    // air, wall and open space.
    const auto row = bounce_layer_64(*m_device, cache, materials, SceneLighting{}, 0, 0, OccupancyCache::index(0, 64, 64), 128);
    ASSERT_EQ(row.size(), 6u * 128);
    // (1, 0.5, 0.25) in RGB9E5: exponent 16, mantissas 256, 128, 64.
    const std::uint32_t glow = 256u | 128u << 9 | 64u << 18 | 16u << 27;
    ASSERT_EQ(glow, encode_rgb9e5({1, 0.5f, 0.25f}));
    // Whatever way a ray leaves a cavity cell, it ends on a wall of the same radiance. The
    // weighted mean over a face is therefore that radiance, for all six faces and also for the
    // cells next to a wall.
    for (std::uint32_t x : {63u, 64u, 65u})
        for (std::uint32_t f = 0; f < 6; ++f)
            EXPECT_EQ(row[6 * x + f], glow) << x << " " << f;
    for (std::uint32_t x : {62u, 66u, 20u})  // solid, solid, far from every surface
        for (std::uint32_t f = 0; f < 6; ++f)
            EXPECT_EQ(row[6 * x + f], 0u) << x << " " << f;
}

// Sun straight down on a floor that a roof shades on its -x half, with no sky term (the stored
// visibility is zero): the -y face of a cell above the open floor sees sunlit floor, so it stores
// the floor's reflected sun, and one above the shaded floor, further than a ray reaches from the
// shadow's edge, stores nothing. The sliced dispatch writes every cell of its one layer and no other.
TEST_F(SkyVisibilityGpuTest, BounceOfASunlitFloorFollowsTheRoofsShadow) {
    // Floor and roof are one cell thick, with nine layers of air between them. The roof covers
    // cells x = 0 to 63, which puts the shadow's edge at x = 64.
    auto cache = OccupancyCache::create({0, 0, 0});
    cache.fill_box({0, 30, 0}, {64, 30.5f, 64}, 1);  // the floor, cell layer y = 60
    cache.fill_box({0, 35, 0}, {32, 35.5f, 64}, 1);  // the roof over x < 64, cell layer y = 70
    // The floor's material has no emission, so with visibility zero the sun is the one source of
    // light in the scene.
    const std::vector<GpuMaterial> materials{{{0, 0, 0, 1}, {}}, {{0.5f, 0.25f, 0.125f, 1}, {0.8f, 0, 0, 0}}};
    SceneLighting lighting;
    lighting.sun_direction = {0, -1, 0};
    // The radiance words start at this value instead of zero, so a cell that stores nothing
    // differs from a cell that was not written.
    constexpr std::uint32_t kUntouched = 0xDEADBEEFu;
    // Layers 63 and 64.
    const auto words = bounce_layer_64(*m_device, cache, materials, lighting, 0, kUntouched,
                                       OccupancyCache::index(0, 0, 63), 2 * 128 * 128);
    // Two layers of 128 × 128 cells with six words each. The first is layer 63, next to the
    // dispatched one.
    ASSERT_EQ(words.size(), 12u * 128 * 128);
    // Takes the layer relative to 63: 0 is the untouched neighbour and 1 is the dispatched layer
    // 64.
    const auto face = [&](std::uint32_t layer_from_63, std::uint32_t x, std::uint32_t y, std::uint32_t f) {
        return words[6 * (layer_from_63 * 128 * 128 + OccupancyCache::index(x, y, 0)) + f];
    };

    std::size_t untouched = 0, written_outside = 0;
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x)
            for (std::uint32_t f = 0; f < 6; ++f) {
                // Solid cells and cells far from surfaces count here too, so the shader has to
                // store a word for them instead of skipping them.
                untouched += face(1, x, y, f) == kUntouched;
                written_outside += face(0, x, y, f) != kUntouched;
            }
    EXPECT_EQ(untouched, 0u) << "every cell of the dispatched layer is written";
    EXPECT_EQ(written_outside, 0u) << "the layer before it is left alone";

    constexpr int kNY = 3;
    // A diffuse surface reflects albedo / π of the light that arrives, and the sun stands straight
    // above, so no cosine reduces it. For red this is 0.5 / 3.1416 × 4.5 = 0.716, and green and
    // blue come to 0.358 and 0.179.
    const float reflected[3] = {0.5f / 3.14159265f * 4.5f, 0.25f / 3.14159265f * 4.5f, 0.125f / 3.14159265f * 4.5f};
    // Layer 61 lies directly on the floor, and these columns are at least 32 cells past the
    // shadow's edge. The one per cent covers the shared exponent: at 0.716 the step is 1/512, so
    // blue may be off by about 0.001 in 0.179.
    for (std::uint32_t x : {96u, 100u, 104u}) {
        const auto lit = decode_rgb9e5(face(1, x, 61, kNY));
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(lit[c], reflected[c], reflected[c] * 0.01f) << x << " channel " << c;
    }
    // More than the 48 cells a ray travels from the shadow's edge.
    for (std::uint32_t x : {5u, 10u, 15u})
        EXPECT_EQ(face(1, x, 61, kNY), 0u) << x << ": the floor under it is in the roof's shadow";
}

} // namespace
} // namespace quarn_render
