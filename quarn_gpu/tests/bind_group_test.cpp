// Bind group and layout checks shared by the back ends, and render recording in the fake.
#include <quarn_gpu/device.hpp>

#include <functional>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_gpu {
namespace {

using testsupport::FakeDevice;
using enum ShaderStage;

// The tests compare against one descriptor that fits its layout. Each case breaks one thing in a
// copy of it and expects the exact refusal text, so a reworded message in check_bind_group has to
// be changed here too. The check returns nullopt when it accepts.
TEST(BindGroups, ResourcesMustFitTheirEntries) {
    FakeDevice device;
    // Four layers, so that a view of the whole texture is an array view and a view of one layer
    // has another dimension.
    auto depth = device.create_texture({"depth", 4, 4, 4, TextureFormat::Depth32Float, TextureUsage::TextureBinding});
    auto water = device.create_texture({"water", 1, 1, 1, TextureFormat::R32Float, TextureUsage::TextureBinding});
    // Has no TextureBinding usage, so its case below is refused for the usage.
    auto hdr = device.create_texture({"hdr", 4, 4, 1, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment});
    auto uniform = device.create_buffer({"globals", 64, BufferUsage::Uniform});
    auto storage = device.create_buffer({"cells", 64, BufferUsage::Storage});
    // A linear filter together with a compare function is the combination that makes the check ask
    // whether the depth format can be filtered.
    SamplerDesc compare_desc{.label = "compare"};
    compare_desc.mag_filter = compare_desc.min_filter = FilterMode::Linear;
    compare_desc.compare = CompareFunction::LessEqual;
    auto compare = device.create_sampler(compare_desc);
    // Filters linearly too but has no compare function, which is the one thing wrong with it at
    // the comparison binding.
    SamplerDesc linear_desc{.label = "linear"};
    linear_desc.mag_filter = FilterMode::Linear;
    auto linear = device.create_sampler(linear_desc);

    // The numbers skip 1, so bindings here are numbers and not positions in the list.
    auto layout = device.create_bind_group_layout(
        {"scene", {{0, Vertex | Fragment, BindingType::Uniform},
                   texture_entry(2, Fragment, TextureSampleType::Depth, TextureViewDimension::D2Array),
                   sampler_entry(3, Fragment, SamplerBindingType::Comparison),
                   texture_entry(4, Vertex | Fragment, TextureSampleType::UnfilterableFloat)}});
    auto filterable = device.create_bind_group_layout({"tone", {texture_entry(0, Fragment, TextureSampleType::Float)}});
    // The check takes the filtering question as a callable, which lets the end of this test give
    // another answer without another device.
    auto filters = [&](TextureFormat f) { return device.linear_filterable(f); };

    // One buffer, two textures and one sampler make the four resources the layout asks for. The
    // depth view is created without arguments and so spans the four layers that the D2Array entry
    // wants.
    BindGroupDesc good{"good", layout, {whole_buffer(0, uniform)}, {{2, depth->create_view()}, {4, water->create_view()}},
                       {{3, compare}}};
    EXPECT_EQ(check_bind_group(good, filters), std::nullopt);

    struct Case {
        const char* what;
        BindGroupDesc desc;
        std::string text;
    };
    // Copies good before changing it, so the cases don't affect each other or the base.
    auto with = [&](auto change) {
        BindGroupDesc d = good;
        change(d);
        return d;
    };
    // The first case counts 1 buffer + 2 textures + 0 samplers = 3 resources against 4 entries.
    // The other changes to good keep the total at four, so they get past the count and reach the
    // check they are about. The last case has its own one-entry layout, because the scene layout
    // has no filterable float binding.
    const Case cases[] = {
        {"missing entry", with([](BindGroupDesc& d) { d.samplers.clear(); }),
         "bind group good binds 3 resources for 4 layout entries"},
        {"storage buffer at a uniform binding", with([&](BindGroupDesc& d) { d.entries[0].buffer = storage; }),
         "bind group good: buffer cells at binding 0 lacks the usage of its binding"},
        {"a single layer where the array is bound",
         with([&](BindGroupDesc& d) { d.textures[0].view = depth->create_view({1, 1}); }),
         "bind group good: view of depth at binding 2 has another dimension"},
        {"colour texture at the depth binding", with([&](BindGroupDesc& d) {
             // Four layers and the binding usage are right here, which leaves the colour format as
             // the only misfit. The texture handle is a temporary, so the check reaches the
             // texture, whose label it prints, through the view.
             d.textures = {{2, device.create_texture({"colour", 4, 4, 4, TextureFormat::Rgba8Unorm,
                                                      TextureUsage::TextureBinding})->create_view()},
                           {4, water->create_view()}};
         }),
         "bind group good: texture colour (Rgba8Unorm) does not fit binding 2"},
        {"filtering sampler at the comparison binding", with([&](BindGroupDesc& d) { d.samplers[0].sampler = linear; }),
         "bind group good: sampler linear at binding 3 is not a comparison sampler"},
        {"texture without the binding usage", with([&](BindGroupDesc& d) { d.textures[1].view = hdr->create_view(); }),
         "bind group good: texture hdr at binding 4 lacks the texture binding usage"},
        {"binding bound twice", with([&](BindGroupDesc& d) { d.textures[1].binding = 2; }),
         "bind group good: binding 2 is not a texture binding of its layout"},
        {"unfilterable float behind a filterable binding",
         BindGroupDesc{"tone", filterable, {}, {{0, water->create_view()}}, {}},
         "bind group tone: texture water (R32Float) does not fit binding 0"},
    };
    // value_or turns an unexpected acceptance into a readable mismatch instead of reading an empty
    // optional.
    for (const auto& c : cases)
        EXPECT_EQ(check_bind_group(c.desc, filters).value_or("(accepted)"), c.text) << c.what;

    // The linear comparison filter needs a depth format the device filters linearly.
    auto no_depth_filtering = [](TextureFormat f) { return f != TextureFormat::Depth32Float; };
    // Same descriptor as the accepted one, but the callable now denies filtering for Depth32Float.
    // The refusal comes from the linear comparison sampler at binding 3 reading the depth texture
    // at binding 2.
    EXPECT_EQ(check_bind_group(good, no_depth_filtering).value_or("(accepted)"),
              "bind group good: the device cannot filter depth (Depth32Float) linearly for its comparison sampler");
    compare_desc.mag_filter = compare_desc.min_filter = FilterMode::Nearest;
    // With nearest filtering the device's answer no longer matters, and the same denying callable
    // accepts the group. This changes good itself, but the cases hold copies made earlier.
    good.samplers[0].sampler = device.create_sampler(compare_desc);
    EXPECT_EQ(check_bind_group(good, no_depth_filtering), std::nullopt);
    // Creating a group turns a refusal into an exception. The case used is the one with three
    // resources for four entries.
    EXPECT_THROW(device.create_bind_group(cases[0].desc), quarn_core::InvariantError);
}

// The same scheme for texel buffers, which carry a format and a byte range of their own: usage,
// format, bounds and alignment to whole texels are checked, then how they count against the limits
// of a pipeline layout.
TEST(BindGroups, TexelBuffersFitTheirEntriesAndTheirBuffers) {
    FakeDevice device;
    // Has the Storage usage as well, because one case binds it as a plain buffer and must be
    // refused for the kind of binding.
    auto words = device.create_buffer({"words", 64, BufferUsage::TexelBuffer | BufferUsage::Storage});
    auto quads = device.create_buffer({"quads", 64, BufferUsage::TexelBuffer});
    auto plain = device.create_buffer({"plain", 64, BufferUsage::Storage});
    auto layout = device.create_bind_group_layout({"cells",
                                                   {texel_buffer_entry(0, Fragment, TextureSampleType::Uint),
                                                    texel_buffer_entry(1, Fragment, TextureSampleType::Float)}});
    auto filters = [&](TextureFormat f) { return device.linear_filterable(f); };
    // The first range covers bytes 16 to 48 of 64, which is 32 / 4 = 8 texels of R32Uint. The
    // second covers the whole buffer, 64 / 16 = 4 texels of Rgba32Float.
    BindGroupDesc good{"good", layout, {}, {}, {}, {{0, words, TextureFormat::R32Uint, 16, 32}, whole_texel_buffer(1, quads, TextureFormat::Rgba32Float)}};
    EXPECT_EQ(check_bind_group(good, filters), std::nullopt);

    // Holds the change instead of a finished descriptor; the loop applies it to a fresh copy of
    // good.
    struct Case {
        const char* what;
        std::function<void(BindGroupDesc&)> change;
        std::string text;
    };
    // The range past the end is 16 + 52 = 68 bytes into a buffer of 64, and 52 is a multiple of 4,
    // so the bounds alone refuse it. An offset of 8 splits a 16-byte texel. A size of 0 is refused
    // as well, with the text for a range that isn't whole texels.
    const Case cases[] = {
        {"buffer without the usage", [&](BindGroupDesc& d) { d.texel_buffers[0].buffer = plain; },
         "bind group good: buffer plain at binding 0 lacks the texel-buffer usage"},
        {"float texels at the uint binding", [](BindGroupDesc& d) { d.texel_buffers[0].format = TextureFormat::R32Float; },
         "bind group good: texels of words (R32Float) do not fit binding 0"},
        {"a format no texel buffer reads", [](BindGroupDesc& d) { d.texel_buffers[1].format = TextureFormat::Depth32Float; },
         "bind group good: texels of quads (Depth32Float) do not fit binding 1"},
        {"range past the end", [](BindGroupDesc& d) { d.texel_buffers[0].size = 52; },
         "bind group good: binding 0 lies outside buffer words"},
        {"part of a texel", [](BindGroupDesc& d) { d.texel_buffers[1].offset = 8; },
         "bind group good: binding 1 is not a whole number of Rgba32Float texels of buffer quads"},
        {"empty range", [](BindGroupDesc& d) { d.texel_buffers[0].size = 0; },
         "bind group good: binding 0 is not a whole number of R32Uint texels of buffer words"},
        {"a buffer binding where the layout has a texel buffer", [&](BindGroupDesc& d) {
             // Taking one resource out and putting one in keeps the count at two, so the refusal
             // is about the kind of binding and not about a missing entry.
             d.texel_buffers.pop_back();
             d.entries = {whole_buffer(1, words)};
         },
         "bind group good: binding 1 is not a buffer binding of its layout"},
        {"bound twice", [](BindGroupDesc& d) { d.texel_buffers[1].binding = 0; },
         "bind group good: binding 0 is not a texel-buffer binding of its layout"},
    };
    for (const auto& c : cases) {
        BindGroupDesc d = good;
        c.change(d);
        EXPECT_EQ(check_bind_group(d, filters).value_or("(accepted)"), c.text) << c.what;
    }
    // The unchanged descriptor also passes through real creation.
    EXPECT_NE(device.create_bind_group(good), nullptr);

    // Texel buffers count against the stage's sampled textures, as Vulkan counts them.
    BindGroupLayoutDesc wide{"wide", {}};
    // Even numbers give 9 texel buffers and odd ones 8 textures. Neither kind exceeds 16 alone;
    // only their sum of 17 does.
    for (std::uint32_t i = 0; i < 17; ++i)
        wide.entries.push_back(i % 2 == 0 ? texel_buffer_entry(i, Fragment, TextureSampleType::Uint)
                                          : texture_entry(i, Fragment, TextureSampleType::Float));
    // The group layout itself is accepted. The limit applies when a pipeline layout is made, and
    // the refusal comes back as a value and not as an exception.
    auto refused = device.create_pipeline_layout({"wide", {device.create_bind_group_layout(wide)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pipeline layout wide has 17 sampled textures in one stage, the device allows 16");
}

// The limits hold for the sum over the group layouts of a pipeline layout, counted separately for
// each shader stage and kind of binding.
TEST(PipelineLayouts, TextureAndSamplerCountsPerStage) {
    FakeDevice device;  // 16 sampled textures, 16 samplers and 4 storage textures per stage
    // Takes the entry by value and renumbers the copy from 0, so the caller's entry keeps its
    // binding and different groups may use the same numbers.
    auto many = [&](std::uint32_t n, BindGroupLayoutEntry entry) {
        BindGroupLayoutDesc desc{"many", {}};
        for (std::uint32_t i = 0; i < n; ++i) {
            entry.binding = i;
            desc.entries.push_back(entry);
        }
        return device.create_bind_group_layout(desc);
    };
    auto texture = texture_entry(0, Fragment, TextureSampleType::Float);
    auto storage = storage_texture_entry(0, Compute, TextureFormat::Rgba8Unorm, StorageTextureAccess::WriteOnly);
    // Exactly at both limits: 8 + 8 = 16 sampled textures for the fragment stage and 4 storage
    // textures for compute.
    EXPECT_TRUE(device.create_pipeline_layout({"fits", {many(8, texture), many(8, texture), many(4, storage)}}));
    // Neither group is over 16 alone, so this fails only if the groups are added up: 9 + 8 = 17.
    auto textures = device.create_pipeline_layout({"wide", {many(9, texture), many(8, texture)}});
    ASSERT_FALSE(textures);
    EXPECT_EQ(textures.error().message(), "pipeline layout wide has 17 sampled textures in one stage, the device allows 16");
    auto images = device.create_pipeline_layout({"images", {many(5, storage)}});
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().message(), "pipeline layout images has 5 storage textures in one stage, the device allows 4");
    // Visibility counts per stage: eight vertex-only and nine fragment-only textures fit.
    texture.visibility = Vertex;
    // The second entry is built anew because texture is vertex-only by now. Added together
    // regardless of stage, the two groups would be 17 and refused.
    EXPECT_TRUE(device.create_pipeline_layout({"split", {many(8, texture), many(9, texture_entry(0, Fragment, TextureSampleType::Float))}}));
}

// Records one pass with two draws and reads it back from the device after submission. Each draw
// must carry the state bound at the time it was recorded, by label.
TEST(FakeDevice, RecordsDrawsWithTheirBindings) {
    FakeDevice device;
    auto target = device.create_texture({"target", 4, 4, 1, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment});
    auto vertices = device.create_buffer({"vertices", 40, BufferUsage::Vertex});
    auto instances = device.create_buffer({"instances", 48, BufferUsage::Vertex});
    auto indices = device.create_buffer({"indices", 12, BufferUsage::Index});
    auto uniform = device.create_buffer({"globals", 16, BufferUsage::Uniform});
    auto group_layout = device.create_bind_group_layout({"layout", {{0, Vertex, BindingType::Uniform}}});
    auto group = device.create_bind_group({"group", group_layout, {whole_buffer(0, uniform)}, {}, {}});
    // A single word is enough, since no shader runs in this test.
    auto module = device.create_shader_module("module", std::vector<std::uint32_t>{0x07230203u});
    RenderPipelineDesc desc{"pipeline", *device.create_pipeline_layout({"pl", {group_layout}}), {{module}, {}},
                            FragmentState{{module}, {{.format = TextureFormat::Rgba16Float}}}, {}, std::nullopt};
    auto pipeline = device.create_render_pipeline(desc);

    auto encoder = device.create_command_encoder("frame");
    encoder->begin_render_pass({"pass", {{target->create_view()}}, std::nullopt, std::nullopt});
    encoder->set_render_pipeline(pipeline);
    encoder->set_bind_group(0, group);
    encoder->set_vertex_buffer(0, vertices);
    encoder->set_vertex_buffer(1, instances);
    encoder->draw(36, 5);
    // Bound between the two draws on purpose: the first draw must show no index buffer and the
    // second must show this one.
    encoder->set_index_buffer(indices, IndexFormat::Uint32);
    encoder->draw_indexed(3, 1, 0);
    encoder->end_render_pass();
    device.submit(std::move(encoder));

    auto passes = device.recorded<testsupport::FakePass>();
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(passes[0].draws.size(), 2u);
    const auto& first = passes[0].draws[0];
    EXPECT_EQ(first.pipeline, "pipeline");
    EXPECT_EQ(first.groups, std::vector<std::string>{"group"});
    EXPECT_EQ(first.vertex_buffers, (std::vector<std::string>{"vertices", "instances"}));
    EXPECT_EQ(first.count, 36u);
    EXPECT_EQ(first.instances, 5u);
    EXPECT_FALSE(first.index_buffer);
    EXPECT_EQ(passes[0].draws[1].index_buffer, "indices");
    // Records can be asked for by type. The view made for the pass doesn't add a texture record,
    // so the target is the only one.
    auto textures = device.recorded<testsupport::FakeTextureCreated>();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0].desc.label, "target");
}

TEST(TextureFormats, NamesAndSrgb) {
    struct Case {
        TextureFormat format;
        const char* name;
        bool srgb;
        std::uint32_t bytes;
    };
    // The sizes are channels times bytes per channel, for example 4 × 2 = 8 for Rgba16Float and 4
    // × 4 = 16 for Rgba32Float. The sRGB variants differ from their linear twins in name and flag
    // but not in size.
    for (const Case& c : {Case{TextureFormat::Rgba8Unorm, "Rgba8Unorm", false, 4},
                          Case{TextureFormat::Rgba8UnormSrgb, "Rgba8UnormSrgb", true, 4},
                          Case{TextureFormat::Bgra8Unorm, "Bgra8Unorm", false, 4},
                          Case{TextureFormat::Bgra8UnormSrgb, "Bgra8UnormSrgb", true, 4},
                          Case{TextureFormat::Rgba16Float, "Rgba16Float", false, 8},
                          Case{TextureFormat::Rgba32Float, "Rgba32Float", false, 16},
                          Case{TextureFormat::Depth32Float, "Depth32Float", false, 4}}) {
        EXPECT_EQ(name(c.format), c.name);
        EXPECT_EQ(is_srgb(c.format), c.srgb) << c.name;
        EXPECT_EQ(texel_size(c.format), c.bytes) << c.name;
    }
}

// The plain create calls throw on a refusal, while try_create_buffer returns it; both must carry
// the same text. The fake's size limits provoke the refusals.
TEST(FixedSizeCreation, ARefusalIsABrokenInvariantWithTheRefusalsText) {
    FakeDevice device;
    // Both limits are inclusive. Buffers are measured in bytes and textures in texels, so the 4 ×
    // 4 image below counts as 16 against 4.
    device.refuse_buffers_over = 16;
    device.refuse_textures_over = 4;
    // Catches the invariant error only; another exception type passes through and fails the test
    // with its own message.
    const auto refusal_text = [](const std::function<void()>& create) -> std::string {
        try {
            create();
        } catch (const quarn_core::InvariantError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal_text([&] { device.create_buffer({"quarn-test-large", 32, BufferUsage::Uniform}); }),
              "buffer quarn-test-large of 32 B: refused by the recording device");
    EXPECT_EQ(refusal_text([&] {
                  device.create_texture({"quarn-test-image", 4, 4, 1, TextureFormat::R32Float, TextureUsage::TextureBinding});
              }),
              "texture quarn-test-image of 16 texels: refused by the recording device");
    // At the limit nothing is refused, and the try form carries the same text as a value.
    EXPECT_NE(device.create_buffer({"quarn-test-small", 16, BufferUsage::Uniform}), nullptr);
    auto refused = device.try_create_buffer({"quarn-test-large", 32, BufferUsage::Uniform});
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "buffer quarn-test-large of 32 B: refused by the recording device");
}

} // namespace
} // namespace quarn_gpu
