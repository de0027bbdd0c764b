/*
 * Runs the UI renderer on a recording fake device and checks what the device was asked to do. The
 * tests build draw data by hand or let Ui produce it, record it through a command encoder, submit
 * that encoder, then read back passes, draws, buffer creations and writes. Limits set on the
 * device make it refuse large buffers or textures, which exercises the error path. Many checks
 * rest on the labels given to buffers, textures, pipeline and pass, so renaming one breaks them.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/fake_target.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/hud/ui_renderer.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window::hud;
using quarn_gpu::testsupport::FakeBufferCreated;
using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakePass;
using quarn_gpu::testsupport::FakeWrite;

// Looks at the last recorded pass, so the caller must have submitted a frame that drew; the label
// check catches a different pass having come last.
std::vector<quarn_gpu::testsupport::FakeDraw> ui_recorded_draws(FakeDevice& device) {
    auto passes = device.recorded<FakePass>();
    EXPECT_FALSE(passes.empty());
    EXPECT_EQ(passes.back().label, "quarn-ui");
    return passes.back().draws;
}

// A renderer with one 1 × 1 texture drawing into a 64 × 64 target.
struct OneTextureUi {
    // Members initialise in declaration order: the renderer needs the device, the texture needs
    // the renderer and the target needs the device, so this order must stay.
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    UiRenderer renderer{device, quarn_gpu::TextureFormat::Rgba8UnormSrgb};
    TextureHandle texture = renderer.register_texture("texture a", 1, 1, std::vector<std::uint8_t>(4, 255), true);
    std::shared_ptr<quarn_gpu::TextureView> target = fake_ui_target(*device, 64, 64);

    /// One submitted frame of `vertices` vertices and one triangle of the first.
    std::expected<void, quarn_gpu::AllocationError> frame(std::size_t vertices) {
        const std::vector<UiVertex> v(vertices);
        // The three indices all name vertex 0, so a larger vertex count changes the size of the
        // vertex data and not the draw.
        const std::vector<std::uint16_t> idx(3, 0);
        UiDrawData data;
        data.display_size = {64, 64};
        data.lists.push_back({v, idx, {{{0, 0, 64, 64}, texture, 0, 3, 0}}});
        auto encoder = device->create_command_encoder("frame");
        // The result is held until after the submit, so a refused recording still hands its
        // encoder to the device and a test can check that no pass came of it.
        auto recorded = renderer.record(*encoder, data, target, std::nullopt);
        device->submit(std::move(encoder));
        return recorded;
    }
};

TEST(UiRenderer, EachCommandGetsItsScissorTextureAndBaseVertex) {
    auto device = std::make_shared<FakeDevice>();
    UiRenderer renderer(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb);
    const std::vector<std::uint8_t> pixel(4, 255);
    TextureHandle a = renderer.register_texture("texture a", 1, 1, pixel, true);
    TextureHandle b = renderer.register_texture("texture b", 1, 1, pixel, false);
    const std::vector<UiVertex> first(4), second(5);
    const std::vector<std::uint16_t> first_indices{0, 1, 2, 0, 2, 3}, second_indices{0, 1, 2, 1, 2, 3, 0, 0, 0};

    UiDrawData data;
    data.display_size = {100, 50};
    data.framebuffer_scale = {2, 2};
    // Clip rectangles are two corners in display units. The second, (10, 5) to (20, 15.2), doubles
    // to (20, 10) to (40, 30.4); the lower edge rounds up to 31, giving a scissor of 20 × 21 at
    // (20, 10).
    data.lists.push_back({first, first_indices,
                          {{{0, 0, 100, 50}, a, 0, 3, 0},
                           {{10, 5, 20, 15.2f}, b, 3, 3, 0},
                           {{30, 30, 30, 40}, a, 0, 3, 0},     // empty: skipped
                           {{120, 0, 200, 10}, b, 0, 3, 0}}});  // outside the target: skipped
    // Indices and vertices are numbered on from the first list, which holds 6 indices and 4
    // vertices. The command at index 0 with base 1 becomes first 6 and base 5, and the one at
    // index 6 with base 2 becomes first 12 and base 6.
    data.lists.push_back({second, second_indices,
                          {{{-10, -10, 300, 300}, a, 0, 6, 1}, {{0, 0, 50, 25}, b, 6, 3, 2}}});
    auto encoder = device->create_command_encoder("frame");
    renderer.record(*encoder, data, fake_ui_target(*device, 200, 100), std::nullopt);
    device->submit(std::move(encoder));

    auto draws = ui_recorded_draws(*device);
    struct Expected {
        std::array<std::uint32_t, 4> scissor;
        std::string group;
        std::uint32_t first, count;
        std::int32_t base_vertex;
    };
    // Scissors are x, y, width and height in target pixels. The clip from -10 to 300 scales to -20
    // to 600 and is cut to the 200 × 100 target.
    const std::vector<Expected> expected{{{0, 0, 200, 100}, "texture a", 0, 3, 0},
                                         {{20, 10, 20, 21}, "texture b", 3, 3, 0},
                                         {{0, 0, 200, 100}, "texture a", 6, 6, 4 + 1},
                                         {{0, 0, 100, 50}, "texture b", 12, 3, 4 + 2}};
    ASSERT_EQ(draws.size(), expected.size());
    for (std::size_t i = 0; i < draws.size(); ++i) {
        ASSERT_TRUE(draws[i].scissor) << i;
        EXPECT_EQ(*draws[i].scissor, expected[i].scissor) << i;
        // The texture shows up in group 1 by its label; the size is asserted first so that the
        // index below is in range.
        ASSERT_EQ(draws[i].groups.size(), 2u);
        EXPECT_EQ(draws[i].groups[1], expected[i].group) << i;
        EXPECT_EQ(draws[i].first, expected[i].first) << i;
        EXPECT_EQ(draws[i].count, expected[i].count) << i;
        EXPECT_EQ(draws[i].base_vertex, expected[i].base_vertex) << i;
        EXPECT_EQ(draws[i].pipeline, "quarn-ui-pipeline");
    }
}

TEST(UiRenderer, SeventyThousandVerticesReachEveryVertexThroughVertexOffsets) {
    auto device = std::make_shared<FakeDevice>();
    Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    UiInput input;
    input.logical_size = {1280, 720};
    ui.begin_frame(input);
    // Each box below gets i % 1000 and ten times i / 1000, so the last one, 17,499, gets 499 and
    // 170, well within the 1280 × 720 layout.
    UiLayout layout({1280, 720});
    // 17,500 rectangles of four vertices each, more than 16-bit indices address.
    for (int i = 0; i < 17'500; ++i)
        ui_fixed_box(layout, static_cast<float>(i % 1000), static_cast<float>(i / 1000) * 10,
                     [&] { layout.fill({200, 10, 10, 255}, {1, 1}); });
    ui.draw(layout);
    const UiDrawData& data = ui.end_frame();
    // Joined in list order, because a draw's first index counts across the lists and not within
    // its own.
    std::vector<std::uint16_t> indices;
    std::size_t vertex_count = 0;
    for (const auto& list : data.lists) {
        indices.insert(indices.end(), list.indices.begin(), list.indices.end());
        vertex_count += list.vertices.size();
    }
    ASSERT_GE(vertex_count, 70'000u);
    auto encoder = device->create_command_encoder("frame");
    ui.render(*encoder, fake_ui_target(*device, 1280, 720), quarn_gpu::Color{});
    device->submit(std::move(encoder));

    std::vector<bool> reached(vertex_count, false);
    std::set<std::int32_t> bases;
    for (const auto& draw : ui_recorded_draws(*device)) {
        bases.insert(draw.base_vertex);
        for (std::uint32_t i = draw.first; i < draw.first + draw.count; ++i) {
            auto v = static_cast<std::size_t>(draw.base_vertex) + indices.at(i);
            ASSERT_LT(v, vertex_count);
            reached[v] = true;
        }
    }
    // A 16-bit index reaches at most 65,536 vertices from one base, so 70,000 vertices need at
    // least two.
    EXPECT_GE(bases.size(), 2u);
    EXPECT_TRUE(std::all_of(reached.begin(), reached.end(), [](bool r) { return r; }));
}

TEST(UiRenderer, BuffersAreReusedPerFrameInFlightAndGrowWhenNeeded) {
    OneTextureUi ui;
    const auto& device = ui.device;
    auto frame = [&](std::size_t vertices) { EXPECT_TRUE(ui.frame(vertices)); };
    // Lists creations in the order they happened, so a buffer made again under its old label
    // counts twice.
    auto created = [&] {
        std::vector<std::string> labels;
        for (const auto& b : device->recorded<FakeBufferCreated>())
            if (b.label.starts_with("quarn-ui-vertices"))
                labels.push_back(b.label);
        return labels;
    };
    for (int i = 0; i < 5; ++i)
        frame(100);
    EXPECT_EQ(created(), (std::vector<std::string>{"quarn-ui-vertices-0", "quarn-ui-vertices-1"}));
    std::vector<std::string> written;
    for (const auto& w : device->recorded<FakeWrite>())
        if (w.buffer.starts_with("quarn-ui-vertices"))
            written.push_back(w.buffer);
    EXPECT_EQ(written, (std::vector<std::string>{"quarn-ui-vertices-0", "quarn-ui-vertices-1", "quarn-ui-vertices-0",
                                                 "quarn-ui-vertices-1", "quarn-ui-vertices-0"}));
    // 10,000 vertices of 20 bytes are 200,000 bytes, too many for a buffer made for 100. Just the
    // buffer whose turn it is gets replaced, which makes three creations.
    frame(10'000);
    EXPECT_EQ(created().size(), 3u);
}

TEST(UiRenderer, RefusedGrowthFailsTheCallAndKeepsWhatWasThere) {
    OneTextureUi ui;
    const auto& device = ui.device;
    UiRenderer& renderer = ui.renderer;
    const TextureHandle a = ui.texture;
    auto frame = [&](std::size_t vertices) { return ui.frame(vertices); };
    // 300 vertices take 6,000 bytes and lead to a request for 8,192, over this limit; the 100 used
    // further down take 2,000 and fit.
    device->refuse_buffers_over = 4096;
    // 300 vertices of 20 bytes want 8 KiB.
    auto refused = frame(300);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "buffer quarn-ui-vertices-0 of 8192 B: refused by the recording device");
    EXPECT_TRUE(device->recorded<FakePass>().empty());
    // A refusal must leave the renderer usable: the next, smaller frame goes through and records
    // the first pass.
    auto fits = frame(100);
    EXPECT_TRUE(fits.has_value()) << fits.error().message();
    EXPECT_EQ(device->recorded<FakePass>().size(), 1u);

    // Textures are limited by texel count: 2 × 2 is 4 texels, over the limit of 1.
    device->refuse_textures_over = 1;
    const std::vector<std::uint8_t> larger(2 * 2 * 4, 255);
    auto replaced = renderer.replace_texture(a, 2, 2, larger, true);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().message(), "texture texture a of 4 texels: refused by the recording device");
    EXPECT_EQ(renderer.texture(a)->width(), 1u);
    device->refuse_textures_over.reset();
    ASSERT_TRUE(renderer.replace_texture(a, 2, 2, larger, true).has_value());
    EXPECT_EQ(renderer.texture(a)->width(), 2u);
}

TEST(Ui, ARefusedRebakeOpensNoFrameAndIsTriedAgain) {
    auto device = std::make_shared<FakeDevice>();
    Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    // Asks the renderer for the texture afresh on each call, because a bake may put a new one
    // behind handle 1.
    const auto texels = [&] {
        const auto& atlas = ui.renderer().texture(TextureHandle{1});
        return std::uint64_t{atlas->width()} * atlas->height();
    };
    const std::uint64_t at_one = texels();
    UiInput input;
    input.logical_size = {320, 180};
    input.scale = 2;
    // Set to the present size, so an atlas of that size would pass and the larger one needed for
    // scale 2 is refused.
    device->refuse_textures_over = at_one;
    auto refused = ui.begin_frame(input);
    ASSERT_FALSE(refused.has_value());
    // The texel count in the middle depends on the bake, so the text is checked at its two ends.
    EXPECT_TRUE(refused.error().message().starts_with("texture quarn-ui-font-atlas of ")) << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(" texels: refused by the recording device")) << refused.error().message();
    EXPECT_EQ(texels(), at_one);
    // No frame was opened, so a second begin is no nesting, and it bakes again.
    device->refuse_textures_over.reset();
    auto begun = ui.begin_frame(input);
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    ui.end_frame();
    EXPECT_GT(texels(), at_one);
}

} // namespace
