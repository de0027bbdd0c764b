// Render pipelines, draws, textures, samplers and storage textures on the Vulkan device, with the
// validation and synchronization-validation layers counting errors.
#include <quarn_gpu/vulkan.hpp>

#include <array>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/frame_figures.hpp>
#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_gpu {
namespace {

// The include expands to the array's words, so the shaders are part of the test program and
// nothing is loaded at run time.
const std::uint32_t kInstancedVert[] = {
#include "instanced.vert.inc"
};
const std::uint32_t kColorFrag[] = {
#include "color.frag.inc"
};
// Drawn as three vertices without a vertex buffer.
const std::uint32_t kFullscreenVert[] = {
#include "fullscreen.vert.inc"
};
const std::uint32_t kSampleFrag[] = {
#include "sample.frag.inc"
};
const std::uint32_t kStorageComp[] = {
#include "storage.comp.inc"
};
const std::uint32_t kTexelComp[] = {
#include "texel.comp.inc"
};

// Edge of the square target in pixels. With 4, each quarter of the image is 2 × 2 pixels, and a
// row is 16 bytes of RGBA8.
constexpr std::uint32_t kSize = 4;

// Gives each test its own instance, device, colour target and readback buffer. A test records into
// an encoder, hands it to pixels() and compares the result; TearDown then fails the test if the
// validation layers counted anything, even when the pixels were right.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the instance is created, because Vulkan enables layers at instance
        // creation.
        testsupport::request_validation_layers();
        auto instance = create_vulkan_instance();
        if (!instance)
            GTEST_SKIP() << "no Vulkan device: " << instance.error().message();
        // A skip returns from SetUp with m_device still null. GoogleTest runs TearDown all the
        // same, which is why that checks the pointer.
        m_instance = *instance;
        auto adapter = m_instance->request_adapter();
        if (!adapter)
            GTEST_SKIP() << "no Vulkan device: the instance lists no usable adapter";
        // Asks for no optional features but for the full limits of the adapter.
        auto device = adapter->request_device("quarn-gpu-render-test", Features::None, adapter->limits());
        // An adapter was found, so from here on a problem is a failure and no longer a reason to
        // skip.
        ASSERT_TRUE(device) << device.error().message();
        m_device = *device;
        // CopySrc is what lets pixels() copy the target out.
        m_target = m_device->create_texture({"quarn-test-color", kSize, kSize, 1, TextureFormat::Rgba8Unorm,
                                             TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        // Each image row gets 256 bytes, though its pixels fill only the first 16. This stride
        // must agree with the copy and the read loop in pixels().
        m_readback = m_device->create_buffer({"quarn-test-readback", 256 * kSize, BufferUsage::MapRead | BufferUsage::CopyDst});
    }
    void TearDown() override {
        if (m_device) {
            // Waits for submitted work first, so that messages raised while it runs are in the
            // counts read next.
            ASSERT_TRUE(m_device->wait());
            EXPECT_EQ(m_device->validation_errors(), 0u);
            EXPECT_EQ(m_device->validation_warnings(), 0u);
        }
    }

    // Creates a buffer of exactly the given size and fills it through the queue. CopyDst is added
    // for that write, so callers pass only the usage they test.
    std::shared_ptr<Buffer> buffer(const char* label, BufferUsage usage, std::span<const std::byte> bytes) {
        auto b = m_device->create_buffer({label, bytes.size(), usage | BufferUsage::CopyDst});
        m_device->write_buffer(b, 0, bytes);
        return b;
    }

    // The target's pixels (row 0 at the top of the image), RGBA8.
    std::vector<std::array<std::uint8_t, 4>> pixels(std::unique_ptr<CommandEncoder> encoder,
                                                    const std::shared_ptr<Texture>& texture) {
        // Recorded behind whatever the caller put into the encoder, so the copy sees the finished
        // image. The caller must have ended its pass.
        encoder->copy_texture_to_buffer({texture, 0}, {m_readback, 0, 256, kSize}, kSize, kSize);
        m_device->submit(std::move(encoder));
        bool mapped = false;
        // The callback writes to a local by reference, so wait() has to return before this
        // function does. It also makes the flag meaningful when it is checked.
        m_device->map_async(m_readback, MapMode::Read, 0, m_readback->size(), [&](auto r) { mapped = r.has_value(); });
        EXPECT_TRUE(m_device->wait());
        EXPECT_TRUE(mapped);
        // The result is packed without the row padding. Pixel (3, 1), for example, comes from byte
        // 1 × 256 + 3 × 4 = 268 and lands in out[7].
        std::vector<std::array<std::uint8_t, 4>> out(kSize * kSize);
        auto range = m_readback->mapped_range();
        for (std::uint32_t y = 0; y < kSize; ++y)
            for (std::uint32_t x = 0; x < kSize; ++x)
                std::memcpy(out[y * kSize + x].data(), range->data() + y * 256 + x * 4, 4);
        // Unmapped again so that the buffer can be the target of another copy.
        m_readback->unmap();
        return out;
    }

    // An encoder that has run one workgroup of a one-group compute pipeline.
    std::unique_ptr<CommandEncoder> dispatched(const std::shared_ptr<BindGroupLayout>& group_layout,
                                               const std::shared_ptr<BindGroup>& group, const char* label,
                                               std::span<const std::uint32_t> spirv) {
        // The label serves the pipeline, module, encoder and pass alike, so a validation message
        // names the test's dispatch.
        auto pipeline = m_device->create_compute_pipeline(
            {label, layout({group_layout}), m_device->create_shader_module(label, spirv), "main"});
        auto encoder = m_device->create_command_encoder(label);
        encoder->begin_compute_pass({label, std::nullopt});
        encoder->set_compute_pipeline(pipeline);
        encoder->set_bind_group(0, group);
        encoder->dispatch(1, 1, 1);
        encoder->end_compute_pass();
        // The pass is closed but nothing is submitted, so the caller can append its copy and have
        // it ordered after the dispatch.
        return encoder;
    }

    // The position in the vector is the index for set_bind_group; an empty vector suits shaders
    // without bindings.
    std::shared_ptr<PipelineLayout> layout(std::vector<std::shared_ptr<BindGroupLayout>> groups) {
        auto made = m_device->create_pipeline_layout({"quarn-test-layout", std::move(groups)});
        EXPECT_TRUE(made);
        return *made;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the buffer and texture
    // before the device, and of the device before the instance. Keep the declaration order.
    std::shared_ptr<Instance> m_instance;
    std::shared_ptr<Device> m_device;
    std::shared_ptr<Texture> m_target;
    std::shared_ptr<Buffer> m_readback;
};

// Per-instance vertex data. It must stay below the fixture: from here on the plain name Instance
// means this struct within the unnamed namespace, while m_instance above needs the library's type
// of the same name.
struct Instance {
    float offset[2];
    float depth;
    // Moves color to byte 16, where the vertex layouts below read it.
    float pad;
    float color[4];
};
// The layouts below write the stride 32 and the offsets 0, 8 and 16 as plain numbers, so a change
// to the struct must be repeated there.
static_assert(sizeof(Instance) == 32);

// One pass draws three instances, a culled quad and a blended triangle into different quarters of
// the 4 × 4 target, so each state can be checked on pixels that the others leave alone.
TEST_F(RenderTest, InstancedIndexedDrawsCullDepthTestAndBlend) {
    // A quad of half the screen's width and height around the origin: corners (±0.5, ±0.5),
    // wound counter-clockwise in clip space (+Y up).
    const float corners[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    const std::uint16_t ccw[] = {0, 1, 2, 0, 2, 3};
    // The last two indices of each triangle are swapped, which covers the same area with the
    // opposite winding.
    const std::uint16_t cw[] = {0, 2, 1, 0, 3, 2};
    // Instance 0: the top-left quarter, near, red. Instance 1: the same place, farther, green (hidden
    // by the depth test). Instance 2: bottom-right, blue.
    const Instance instances[] = {{{-0.5f, 0.5f}, 0.2f, 0, {1, 0, 0, 1}},
                                  {{-0.5f, 0.5f}, 0.6f, 0, {0, 1, 0, 1}},
                                  {{0.5f, -0.5f}, 0.5f, 0, {0, 0, 1, 1}}};
    // Half-transparent white, blended over the top-right quarter cleared to black.
    const Instance blended[] = {{{0.5f, 0.5f}, 0.5f, 0, {1, 1, 1, 0.5f}}};
    // Clockwise, so culled: would paint the bottom-left quarter.
    const Instance culled[] = {{{-0.5f, -0.5f}, 0.1f, 0, {1, 1, 0, 1}}};

    auto corner_buffer = buffer("quarn-test-corners", BufferUsage::Vertex, std::as_bytes(std::span(corners)));
    // The index buffer starts with 4 bytes of padding to exercise the bound offset.
    std::vector<std::byte> indices(4 + sizeof(ccw) + sizeof(cw));
    // The buffer holds 4 bytes of padding, 12 bytes of ccw and 12 of cw, 28 in all. Seen from the
    // bound offset 4, index 6 is the first one of cw.
    std::memcpy(indices.data() + 4, ccw, sizeof(ccw));
    std::memcpy(indices.data() + 4 + sizeof(ccw), cw, sizeof(cw));
    auto index_buffer = buffer("quarn-test-indices", BufferUsage::Index, indices);
    auto instance_buffer = buffer("quarn-test-instances", BufferUsage::Vertex, std::as_bytes(std::span(instances)));
    auto blend_buffer = buffer("quarn-test-blended", BufferUsage::Vertex, std::as_bytes(std::span(blended)));
    auto culled_buffer = buffer("quarn-test-culled", BufferUsage::Vertex, std::as_bytes(std::span(culled)));

    auto vert = m_device->create_shader_module("quarn-test-instanced", kInstancedVert);
    auto frag = m_device->create_shader_module("quarn-test-color", kColorFrag);
    RenderPipelineDesc desc;
    desc.label = "quarn-test-opaque";
    desc.layout = layout({});
    desc.vertex.shader = {vert, "main"};
    // Slot 0 advances per vertex with one corner of 8 bytes. Slot 1 advances per instance and
    // feeds locations 1 to 3 with the offset, depth and colour of an Instance.
    desc.vertex.buffers = {
        {8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}},
        {32,
         VertexStepMode::Instance,
         {{VertexFormat::Float32x2, 0, 1}, {VertexFormat::Float32, 8, 2}, {VertexFormat::Float32x4, 16, 3}}},
    };
    desc.fragment = FragmentState{{frag, "main"}, {{TextureFormat::Rgba8Unorm, std::nullopt, ColorWrites::All}}};
    desc.primitive.cull = CullMode::Back;
    // Writes depth and passes only nearer fragments, so red at 0.2, drawn first, keeps out green
    // at 0.6.
    desc.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, true, CompareFunction::Less};
    auto opaque = m_device->create_render_pipeline(desc);
    desc.label = "quarn-test-blended";
    // The description is reused for a second pipeline. Only blending and depth state change; the
    // opaque pipeline was already made from the earlier values.
    desc.fragment->targets[0].blend = kAlphaBlending;
    // The blended draw tests against depth but leaves it unchanged.
    desc.depth_stencil->depth_write = false;
    desc.depth_stencil->compare = CompareFunction::LessEqual;
    auto alpha = m_device->create_render_pipeline(desc);

    auto depth = m_device->create_texture({"quarn-test-depth", kSize, kSize, 1, TextureFormat::Depth32Float,
                                           TextureUsage::RenderAttachment});
    auto encoder = m_device->create_command_encoder("quarn-test-draws");
    RenderPassDesc pass;
    pass.label = "quarn-test-pass";
    // Opaque black is the background the blend result and the untouched quarters are checked
    // against.
    pass.colors.push_back({m_target->create_view(), LoadOp::Clear, {0, 0, 0, 1}, StoreOp::Store});
    // Cleared to the far value 1.0, so the first fragment at a pixel passes the Less test.
    pass.depth = DepthAttachment{depth->create_view(), LoadOp::Clear, 1.0f, StoreOp::Store, false};
    encoder->begin_render_pass(pass);
    encoder->set_render_pipeline(opaque);
    encoder->set_vertex_buffer(0, corner_buffer);
    encoder->set_vertex_buffer(1, instance_buffer);
    // The last argument skips the padding at the start of the buffer.
    encoder->set_index_buffer(index_buffer, IndexFormat::Uint16, 4);
    encoder->draw_indexed(6, 3);
    // Replaces slot 1 only; the corners and the index buffer stay bound. The draw then starts at
    // index 6, the clockwise set.
    encoder->set_vertex_buffer(1, culled_buffer);
    encoder->draw_indexed(6, 1, 6);
    encoder->set_render_pipeline(alpha);
    encoder->set_vertex_buffer(0, corner_buffer);
    // Slot 1 now holds a single instance, which the one-instance draw below reads.
    encoder->set_vertex_buffer(1, blend_buffer);
    encoder->draw(3);  // the triangle of corners 0, 1, 2
    encoder->end_render_pass();
    auto image = pixels(std::move(encoder), m_target);

    // Takes column then row, with row 0 at the top.
    auto at = [&](std::uint32_t x, std::uint32_t y) { return image[y * kSize + x]; };
    using Px = std::array<std::uint8_t, 4>;
    // Row 0 is the top: +Y up in clip space lands at the top of the image.
    EXPECT_EQ(at(0, 0), (Px{255, 0, 0, 255}));  // nearer red wins over green
    // The quad reaches from -1 to 0 in x and from 0 to 1 in y, which is columns 0 and 1 of rows 0
    // and 1. This pixel is its inner corner.
    EXPECT_EQ(at(1, 1), (Px{255, 0, 0, 255}));
    EXPECT_EQ(at(3, 3), (Px{0, 0, 255, 255}));
    EXPECT_EQ(at(0, 3), (Px{0, 0, 0, 255}));  // the clockwise quad was culled
    // The blended triangle (0, 1, 2) covers the lower-right half of the top-right quarter.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(at(3, 1)[c], 128, 1) << c;
    // Source alpha 0.5 over an opaque pixel has to stay opaque: 0.5 + 1 × (1 - 0.5) = 1. Weighting
    // the source alpha by itself would give 0.75, or 191.
    EXPECT_EQ(at(3, 1)[3], 255);
    // The centre of this pixel is at (0.25, 0.75) in clip space, above the diagonal edge of the
    // triangle, while (3, 1) at (0.75, 0.25) is below it. The two other pixels of the quarter have
    // their centres on the edge and aren't checked.
    EXPECT_EQ(at(2, 0), (Px{0, 0, 0, 255}));
}

// The device sums passes, draws and triangles per pass label as encoders are submitted. The counts
// follow from topology, vertex count and instance count, so the geometry here may be degenerate.
TEST_F(RenderTest, PassDrawsCountEachLabelsDrawsAndTrianglesOverSubmissions) {
    // Nine vertices of two floats, enough for the largest draw below; the three instances likewise
    // cover the largest instance count.
    const float corners[18] = {};
    const Instance instances[3] = {};
    auto corner_buffer = buffer("quarn-test-corners", BufferUsage::Vertex, std::as_bytes(std::span(corners)));
    auto instance_buffer = buffer("quarn-test-instances", BufferUsage::Vertex, std::as_bytes(std::span(instances)));
    RenderPipelineDesc desc;
    desc.layout = layout({});
    desc.vertex.shader = {m_device->create_shader_module("quarn-test-instanced", kInstancedVert), "main"};
    desc.vertex.buffers = {
        {8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}},
        {32,
         VertexStepMode::Instance,
         {{VertexFormat::Float32x2, 0, 1}, {VertexFormat::Float32, 8, 2}, {VertexFormat::Float32x4, 16, 3}}},
    };
    desc.fragment = FragmentState{{m_device->create_shader_module("quarn-test-color", kColorFrag), "main"},
                                  {{TextureFormat::Rgba8Unorm, std::nullopt, ColorWrites::All}}};
    // Changes the shared description by reference, so the three pipelines differ in topology
    // alone.
    const auto pipeline = [&](PrimitiveTopology topology) {
        desc.label = "quarn-test-topology";
        desc.primitive.topology = topology;
        return m_device->create_render_pipeline(desc);
    };
    const auto list = pipeline(PrimitiveTopology::TriangleList);
    const auto strip = pipeline(PrimitiveTopology::TriangleStrip);
    const auto lines = pipeline(PrimitiveTopology::LineList);
    // Records a complete pass under the given label, with one draw for each tuple of pipeline,
    // vertex count and instance count.
    const auto pass = [&](CommandEncoder& encoder, const char* label,
                          std::initializer_list<std::tuple<std::shared_ptr<RenderPipeline>, std::uint32_t, std::uint32_t>>
                              draws) {
        RenderPassDesc desc;
        desc.label = label;
        desc.colors.push_back({m_target->create_view(), LoadOp::Clear, {0, 0, 0, 1}, StoreOp::Store});
        encoder.begin_render_pass(desc);
        for (const auto& [with, vertices, instances] : draws) {
            encoder.set_render_pipeline(with);
            encoder.set_vertex_buffer(0, corner_buffer);
            encoder.set_vertex_buffer(1, instance_buffer);
            encoder.draw(vertices, instances);
        }
        encoder.end_render_pass();
    };

    auto first = m_device->create_command_encoder("quarn-test-counted");
    pass(*first, "quarn-test-a", {{list, 6, 2}, {strip, 5, 3}});  // 2 × 2 + 3 × 3 triangles
    pass(*first, "quarn-test-b", {{lines, 4, 1}, {strip, 2, 1}});  // lines, and a strip too short
    // A second pass with a label already used in this encoder, which must add to that label's
    // entry and not make a new one.
    pass(*first, "quarn-test-a", {{list, 3, 1}});
    EXPECT_TRUE(m_device->pass_draws().empty()) << "nothing counts before it is submitted";
    m_device->submit(std::move(first));
    // A snapshot, kept to be compared with the later counts.
    const std::vector<PassDraws> once = m_device->pass_draws();
    // The fields are label, passes, draws and triangles. For a that is 4 + 9 from the first pass
    // and 1 from the second, 14 in all. For b both draws count although they add no triangle:
    // lines have none, and a strip of n vertices has n - 2, here 0.
    EXPECT_EQ(once, (std::vector<PassDraws>{{"quarn-test-a", 2, 3, 14}, {"quarn-test-b", 1, 2, 0}}));

    // An encoder dropped unsubmitted draws nothing.
    auto dropped = m_device->create_command_encoder("quarn-test-dropped");
    pass(*dropped, "quarn-test-c", {{list, 6, 1}});
    // Destroys the encoder with its finished pass; the label c must not show up in the counts
    // below.
    dropped.reset();
    auto second = m_device->create_command_encoder("quarn-test-counted-again");
    // Nine list vertices are three triangles, which brings b to 2 passes, 3 draws and 3 triangles.
    pass(*second, "quarn-test-b", {{list, 9, 1}});
    m_device->submit(std::move(second));
    EXPECT_EQ(m_device->pass_draws(), (std::vector<PassDraws>{{"quarn-test-a", 2, 3, 14}, {"quarn-test-b", 2, 3, 3}}));
    // Only the growth since the snapshot is left. Label a hasn't changed, so it is dropped and not
    // listed with zeros.
    EXPECT_EQ(pass_draws_between(once, m_device->pass_draws()), (std::vector<PassDraws>{{"quarn-test-b", 1, 1, 3}}));

    ASSERT_TRUE(m_device->wait());
    const auto cpu = m_device->queue_thread_cpu_seconds();
    ASSERT_TRUE(cpu.has_value());
    EXPECT_GT(*cpu, 0.0);
    // Reads the figure a second time; it must not run backwards.
    EXPECT_LE(*cpu, *m_device->queue_thread_cpu_seconds());
}

// A pass kept until something changes is drawn as often as the world changes in wall time, not once
// a frame: its figures are per pass and per second (0 for one kept all along), and the every-frame
// totals leave it out.
TEST(FrameFigures, PassesRedrawnOnChangeAreCountedPerPassAndPerSecond) {
    namespace ts = testsupport;
    // Each entry is a label with its passes, draws and triangles so far. The last number is the
    // queue thread's CPU time in seconds.
    const ts::DeviceReading before{{{"quarn-game-opaque-pass", 10, 20, 1000}, {"quarn-game-shadow-terrain-pass", 4, 12, 400}}, 1.0};
    // 10 frames over 2 s: every frame one opaque pass, the terrain's layers twice for all four cascades.
    const ts::DeviceReading after{{{"quarn-game-opaque-pass", 20, 40, 3000}, {"quarn-game-shadow-terrain-pass", 12, 36, 2000}}, 1.5};
    // The foliage's layers were kept all the way.
    const std::string_view cached[] = {"quarn-game-shadow-terrain-pass", "quarn-game-shadow-foliage-pass"};
    // The 10 is the frame count and the 2.0 the wall time in seconds. They are the two divisors
    // for the figures per frame and per second.
    const auto figures = ts::per_frame_figures(before, after, 10, 2.0, cached);
    const std::map<std::string, double> got(figures.begin(), figures.end());
    // CPU time is 0.5 s over 10 frames, or 50 ms. The terrain gives 1600 / 8 = 200 triangles per
    // pass and 8 / 2 = 4 passes per second. Its 24 / 10 = 2.4 draws count in the draws total of
    // 4.4 but not in the every-frame draws. The foliage appears in neither reading, yet must yield
    // zeros and not a division by zero passes.
    const std::map<std::string, double> expected = {
        {"queue_cpu_ms", 50},
        {"game_opaque_draws", 2},
        {"game_opaque_triangles", 200},
        {"game_opaque_passes", 1},
        {"game_shadow_terrain_draws", 2.4},
        {"game_shadow_terrain_triangles", 160},
        {"game_shadow_terrain_passes", 0.8},
        {"game_shadow_terrain_triangles_per_pass", 200},
        {"game_shadow_terrain_passes_per_s", 4},
        {"game_shadow_foliage_triangles_per_pass", 0},
        {"game_shadow_foliage_passes_per_s", 0},
        {"draws", 4.4},
        {"triangles", 360},
        {"every_frame_draws", 2},
        {"every_frame_triangles", 200},
    };
    // Equal sizes, together with the lookup of each expected name below, rule out extra figures.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(got.contains(name)) << name;
        EXPECT_NEAR(got.at(name), value, 1e-9) << name;
    }
}

// Each input ends up in its own colour channel of the result: the array layer in red, the volume
// slice in green, and the shadow comparison in blue. A wrong pixel therefore points to the upload
// or copy that failed.
TEST_F(RenderTest, ArrayVolumeAndComparisonSamplingAfterTextureWritesAndCopies) {
    // Layer 1 of a 2D array red 200, slice 1 (of 2) of a 3D texture green 100, a depth map of 0.5
    // copied from another texture's layer into the sampled one.
    auto layers = m_device->create_texture({"quarn-test-layers", 2, 2, 2, TextureFormat::Rgba8Unorm,
                                            TextureUsage::TextureBinding | TextureUsage::CopyDst});
    // One 2 × 2 layer of four-byte texels, reused for both uploads.
    std::vector<std::byte> texels(2 * 2 * 4, std::byte{0});
    for (std::size_t i = 0; i < texels.size(); i += 4)
        texels[i] = std::byte{200};
    // The 1 selects the second layer; the first is left unwritten.
    m_device->write_texture({layers, 1}, texels, 2, 2);
    // A volume has one array layer, and its two slices are given by the last field.
    TextureDesc volume_desc{"quarn-test-volume", 2, 2, 1, TextureFormat::Rgba8Unorm,
                            TextureUsage::TextureBinding | TextureUsage::CopyDst, TextureDimension::D3, 2};
    auto volume = m_device->create_texture(volume_desc);
    // Removes the red of the first upload, so the volume holds nothing but green.
    std::fill(texels.begin(), texels.end(), std::byte{0});
    for (std::size_t i = 1; i < texels.size(); i += 4)
        texels[i] = std::byte{100};
    // For a volume the same field of the destination selects the slice.
    m_device->write_texture({volume, 1}, texels, 2, 2);

    // Gets its depth from a pass that clears it, hence RenderAttachment; CopySrc is for the copy
    // into the sampled map.
    auto source = m_device->create_texture({"quarn-test-depth-source", 2, 2, 2, TextureFormat::Depth32Float,
                                            TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    auto depth = m_device->create_texture({"quarn-test-depth-map", 2, 2, 1, TextureFormat::Depth32Float,
                                           TextureUsage::TextureBinding | TextureUsage::CopyDst});
    auto nearest = m_device->create_sampler({.label = "quarn-test-nearest"});
    SamplerDesc compare_desc{.label = "quarn-test-compare"};
    // A linear comparison filter only where the device filters the depth format linearly (lavapipe
    // does not): the bind group refuses it otherwise.
    if (m_device->linear_filterable(TextureFormat::Depth32Float))
        compare_desc.mag_filter = compare_desc.min_filter = FilterMode::Linear;
    // Passes where the reference is less than or equal to the stored depth.
    compare_desc.compare = CompareFunction::LessEqual;
    auto compare = m_device->create_sampler(compare_desc);

    using enum ShaderStage;
    auto group_layout = m_device->create_bind_group_layout(
        {"quarn-test-sample-layout",
         {texture_entry(0, Fragment, TextureSampleType::Float, TextureViewDimension::D2Array),
          sampler_entry(1, Fragment, SamplerBindingType::Filtering),
          texture_entry(2, Fragment, TextureSampleType::Float, TextureViewDimension::D3),
          texture_entry(3, Fragment, TextureSampleType::Depth), sampler_entry(4, Fragment, SamplerBindingType::Comparison)}});
    BindGroupDesc group_desc{"quarn-test-sample-group", group_layout, {}, {}, {}};
    // Textures and samplers are listed apart, while their binding numbers interleave as the layout
    // has them.
    group_desc.textures = {{0, layers->create_view()}, {2, volume->create_view()}, {3, depth->create_view()}};
    group_desc.samplers = {{1, nearest}, {4, compare}};
    auto group = m_device->create_bind_group(group_desc);

    RenderPipelineDesc desc;
    desc.label = "quarn-test-sample";
    desc.layout = layout({group_layout});
    desc.vertex.shader = {m_device->create_shader_module("quarn-test-fullscreen", kFullscreenVert), "main"};
    desc.fragment = FragmentState{{m_device->create_shader_module("quarn-test-sample", kSampleFrag), "main"},
                                  {{TextureFormat::Rgba8Unorm, std::nullopt, ColorWrites::All}}};
    auto pipeline = m_device->create_render_pipeline(desc);

    auto encoder = m_device->create_command_encoder("quarn-test-sampling");
    RenderPassDesc clear;
    clear.label = "quarn-test-depth-clear";
    // The view covers layer 1 alone, the one copied below. The pass has no draws and no colour
    // target; its clear and store are enough to write 0.5.
    clear.depth = DepthAttachment{source->create_view({1, 1}), LoadOp::Clear, 0.5f, StoreOp::Store, false};
    encoder->begin_render_pass(clear);
    encoder->end_render_pass();
    // Must stand between the clear and the sampling pass: it reads what the first wrote and fills
    // what the second samples. Layer 1 of the source becomes the only layer of the map.
    encoder->copy_texture_to_texture({source, 1}, {depth, 0}, 2, 2);
    RenderPassDesc pass;
    pass.label = "quarn-test-sample-pass";
    // Cleared to transparent, so an alpha of 255 in the result shows that the draw reached the
    // pixel.
    pass.colors.push_back({m_target->create_view(), LoadOp::Clear, {0, 0, 0, 0}, StoreOp::Store});
    encoder->begin_render_pass(pass);
    encoder->set_render_pipeline(pipeline);
    encoder->set_bind_group(0, group);
    encoder->draw(3);
    encoder->end_render_pass();
    auto image = pixels(std::move(encoder), m_target);
    using Px = std::array<std::uint8_t, 4>;
    // Columns 0-1 compare 0.25 ≤ 0.5 (lit), columns 2-3 compare 0.75 ≤ 0.5 (shadowed).
    EXPECT_EQ(image[0], (Px{200, 100, 255, 255}));
    // The last pixel of row 0. Red and green match the first pixel, and only the comparison result
    // in blue differs.
    EXPECT_EQ(image[3], (Px{200, 100, 0, 255}));
}

TEST_F(RenderTest, ComputeWritesAStorageTexture) {
    // StorageBinding is for the shader's write and CopySrc for the readback in pixels().
    auto target = m_device->create_texture({"quarn-test-storage", kSize, kSize, 1, TextureFormat::Rgba8Unorm,
                                            TextureUsage::StorageBinding | TextureUsage::CopySrc});
    auto group_layout = m_device->create_bind_group_layout(
        {"quarn-test-storage-layout",
         {storage_texture_entry(0, ShaderStage::Compute, TextureFormat::Rgba8Unorm, StorageTextureAccess::WriteOnly)}});
    // Storage textures are bound through the same list as sampled ones.
    auto group = m_device->create_bind_group({"quarn-test-storage-group", group_layout, {}, {{0, target->create_view()}}, {}});
    // The dispatch and the copy share one encoder, so the copy has to wait for the shader's
    // writes.
    auto image = pixels(dispatched(group_layout, group, "quarn-test-storage", kStorageComp), target);
    using Px = std::array<std::uint8_t, 4>;
    EXPECT_EQ(image[0], (Px{0, 0, 255, 255}));
    // Column 3 of row 1. The expected values are 3/4 and 1/4 of 255, rounded: 191.25 to 191 and
    // 63.75 to 64.
    EXPECT_EQ(image[1 * kSize + 3], (Px{191, 64, 255, 255}));
}

// Texel fetches through views of ordinary buffers return the bytes the queue wrote, bit for bit,
// from the viewed range only; the queue writes before the dispatch need their barrier (the
// synchronization validation of the fixture counts a missing one).
TEST_F(RenderTest, TexelBufferViewsFetchTheRangeTheyViewBitForBit) {
    std::vector<std::uint32_t> words(8);
    // The product wraps modulo 2^32, which is well defined for unsigned numbers. The factor is
    // odd, so the eight words differ and a fetch from the wrong place is noticed.
    for (std::uint32_t i = 0; i < words.size(); ++i)
        words[i] = 0x9E3779B9u * (i + 1);
    // Includes negative zero and values near both ends of the normal float range, where a
    // conversion on the way would change bits.
    const std::array<float, 16> quads{-0.0f,   3.4e38f, 1.17549435e-38f, 0.1f,  1.0f, -2.5f, 65504.0f, 7.0e-3f,
                                      1.0e-7f, 42.0f,   -1.0e20f,        0.5f,  3.0f, 4.0f,  5.0f,     6.0f};
    auto word_buffer = buffer("quarn-test-words", BufferUsage::TexelBuffer, std::as_bytes(std::span(words)));
    auto quad_buffer = buffer("quarn-test-quads", BufferUsage::TexelBuffer, std::as_bytes(std::span(quads)));
    // The shader writes to this buffer, and a copy moves the result to the mappable one below. The
    // checks read words from byte 0, quads from byte 32 and pairs from byte 96.
    auto out = m_device->create_buffer({"quarn-test-fetched", 128, BufferUsage::Storage | BufferUsage::CopySrc});
    auto read = m_device->create_buffer({"quarn-test-fetched-read", 128, BufferUsage::MapRead | BufferUsage::CopyDst});
    // Bindings 0 and 3 are both Uint and later view the same buffer with different formats and
    // ranges.
    auto group_layout = m_device->create_bind_group_layout(
        {"quarn-test-texel-layout",
         {texel_buffer_entry(0, ShaderStage::Compute, TextureSampleType::Uint),
          texel_buffer_entry(1, ShaderStage::Compute, TextureSampleType::Float),
          {2, ShaderStage::Compute, BindingType::Storage},
          texel_buffer_entry(3, ShaderStage::Compute, TextureSampleType::Uint)}});
    // The word view starts 16 bytes in: the shader's texel 0 is the buffer's word 4. The pair view
    // sees the same words two at a time.
    auto group = m_device->create_bind_group({"quarn-test-texel-group",
                                              group_layout,
                                              {whole_buffer(2, out)},
                                              {},
                                              {},
                                              {{0, word_buffer, TextureFormat::R32Uint, 16, 16},
                                               whole_texel_buffer(1, quad_buffer, TextureFormat::Rgba32Float),
                                               whole_texel_buffer(3, word_buffer, TextureFormat::Rg32Uint)}});
    auto encoder = dispatched(group_layout, group, "quarn-test-texel", kTexelComp);
    // Appended after the compute pass, so the copy has to see the shader's writes.
    encoder->copy_buffer_to_buffer(out, 0, read, 0, 128);
    m_device->submit(std::move(encoder));
    bool mapped = false;
    m_device->map_async(read, MapMode::Read, 0, 128, [&](auto r) { mapped = r.has_value(); });
    // The map callback sets a local flag, which is read only after this wait.
    ASSERT_TRUE(m_device->wait());
    ASSERT_TRUE(mapped);
    // Valid until unmap() at the end of the test.
    const std::byte* bytes = read->mapped_range()->data();
    std::array<std::uint32_t, 6> fetched_words{};
    std::memcpy(fetched_words.data(), bytes, 24);
    // The view holds 16 bytes, so four texels, starting at word 4. The two 4s equal the texel
    // counts of the viewed ranges, 16 / 4 for the words and 64 / 16 for the quads.
    EXPECT_EQ(fetched_words, (std::array<std::uint32_t, 6>{words[4], words[5], words[6], words[7], 4, 4}));
    // Compares bytes because == on floats would take -0.0 for 0.0.
    EXPECT_EQ(std::memcmp(bytes + 32, quads.data(), 64), 0);
    // The pair view starts at the beginning of the buffer, so all eight words come back, not just
    // the upper four.
    EXPECT_EQ(std::memcmp(bytes + 96, words.data(), 32), 0);
    read->unmap();
}

// A vertex attribute the shader never reads is a performance warning of the validation layer;
// the fixtures' checks rely on warnings reaching the device's count.
TEST(ValidationMessages, AWarningIsCounted) {
    // Here the result matters, since without the layer no warning could be counted. The test does
    // its own setup because the fixture's TearDown fails on any warning.
    if (!testsupport::request_validation_layers())
        GTEST_SKIP() << "no validation layer";
    auto instance = create_vulkan_instance();
    if (!instance)
        GTEST_SKIP() << "no Vulkan device: " << instance.error().message();
    auto adapter = (*instance)->request_adapter();
    if (!adapter)
        GTEST_SKIP() << "no Vulkan device: the instance lists no usable adapter";
    auto device = adapter->request_device("quarn-gpu-warning-test", Features::None, adapter->limits());
    ASSERT_TRUE(device) << device.error().message();
    // Two steps: out of the result, then through the shared pointer.
    Device& d = **device;
    auto layout = d.create_pipeline_layout({"quarn-test-layout", {}});
    ASSERT_TRUE(layout);
    RenderPipelineDesc desc;
    desc.label = "quarn-test-unread-attribute";
    desc.layout = *layout;
    desc.vertex.shader = {d.create_shader_module("quarn-test-instanced", kInstancedVert), "main"};
    // The attribute at location 4 is the unread one; it widens the stride of slot 0 from 8 to 12.
    // The rest matches the layouts used with this shader above.
    desc.vertex.buffers = {
        {12, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Float32, 8, 4}}},
        {32,
         VertexStepMode::Instance,
         {{VertexFormat::Float32x2, 0, 1}, {VertexFormat::Float32, 8, 2}, {VertexFormat::Float32x4, 16, 3}}},
    };
    desc.fragment = FragmentState{{d.create_shader_module("quarn-test-color", kColorFrag), "main"},
                                  {{TextureFormat::Rgba8Unorm, std::nullopt, ColorWrites::All}}};
    // Zero up to here, so the warning counted below comes from creating the pipeline.
    EXPECT_EQ(d.validation_warnings(), 0u);
    // The pipeline itself isn't needed; the count belongs to the device and outlives it.
    d.create_render_pipeline(desc);
    EXPECT_GT(d.validation_warnings(), 0u);
    // The message must count as a warning only, or the fixture's two checks couldn't tell the
    // kinds apart.
    EXPECT_EQ(d.validation_errors(), 0u);
}

} // namespace
} // namespace quarn_gpu
