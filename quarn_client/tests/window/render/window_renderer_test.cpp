// The window renderer's set-up, resize, acquisition and frame skeleton on the recording GPU fake.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_render/testsupport/game_renderer_inspection.hpp>

#include "render_fixture.hpp"

namespace {

using namespace quarn_client::window;
using namespace quarn_client::window::render_test;
using quarn_gpu::AcquireStatus;
using quarn_gpu::Features;
using quarn_gpu::PresentMode;
using quarn_gpu::TextureFormat;
using quarn_gpu::testsupport::FakeAdapter;
using quarn_gpu::testsupport::FakeBufferCreated;
using quarn_gpu::testsupport::FakeConfigure;
using quarn_gpu::testsupport::FakePass;
using quarn_gpu::testsupport::FakePresent;
using quarn_gpu::testsupport::FakeSubmit;
using quarn_gpu::testsupport::FakeTextureCopy;
using quarn_gpu::testsupport::FakeTimestamp;
using quarn_gpu::testsupport::FakeWaitFor;

// Uncapped takes Immediate or Mailbox where one is offered and falls back to Fifo. Capped takes
// Fifo even when Immediate stands first in the list, as the last case shows.
TEST(WindowRendererSetup, PresentModeChoiceIsPrintedAndSetsTheFrameBound) {
    struct Case {
        std::vector<PresentMode> offered;
        bool uncapped;
        PresentMode chosen;
        std::string line;
    };
    const std::vector<Case> cases{
        {{PresentMode::Fifo, PresentMode::Immediate}, true, PresentMode::Immediate,
         "quarn-interactive: present mode Immediate\n"},
        {{PresentMode::Fifo, PresentMode::Mailbox}, true, PresentMode::Mailbox, "quarn-interactive: present mode Mailbox\n"},
        {{PresentMode::Fifo}, true, PresentMode::Fifo, "quarn-interactive: present mode Fifo\n"},
        {{PresentMode::Immediate, PresentMode::Fifo}, false, PresentMode::Fifo, "quarn-interactive: present mode Fifo\n"},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case keeps the recorded calls apart, so the single configure
        // counted below belongs to this renderer.
        RenderFixture f;
        // The offer is changed before the renderer is made, since the present mode is chosen
        // during creation.
        f.instance.surface->offered.present_modes = c.offered;
        WindowRendererSetup s = f.setup();
        s.uncapped = c.uncapped;
        auto r = f.make(std::move(s));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->configuration().present_mode, c.chosen);
        // Without Fifo nothing in presentation paces the frames, so the renderer has to wait for
        // its previous frame itself. The two settings must change together.
        EXPECT_EQ(r->wait_for_previous_frame(), c.chosen != PresentMode::Fifo);
        ASSERT_FALSE(f.lines->empty());
        EXPECT_EQ(f.lines->front(), c.line);
        const auto configured = f.device().recorded<FakeConfigure>();
        ASSERT_EQ(configured.size(), 1u);
        EXPECT_EQ(configured[0].configuration.present_mode, c.chosen);
        // The requested latency is one frame in each mode, so the choice of mode doesn't alter it.
        EXPECT_EQ(configured[0].configuration.desired_maximum_frame_latency, 1u);
    }
}

TEST(WindowRendererSetup, FormatChoiceAndItsFailures) {
    {
        // The choice goes by sRGB first and list order second: the leading Rgba8Unorm is passed
        // over, and Rgba8UnormSrgb wins over the Bgra8UnormSrgb behind it.
        RenderFixture f;
        f.instance.surface->offered.formats = {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb,
                                               TextureFormat::Bgra8UnormSrgb};
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->configuration().format, TextureFormat::Rgba8UnormSrgb);
    }
    {
        // No sRGB format: the first one, which the scene renderer refuses as an output.
        RenderFixture f;
        f.instance.surface->offered.formats = {TextureFormat::Bgra8Unorm, TextureFormat::Rgba8Unorm};
        // Calls create directly, because the error itself is what is checked here.
        auto made = WindowRenderer::create(f.window, f.instance, f.setup());
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error().is<ClientRunError::Gpu>());
        // The surface was configured with the fallback format before creation failed, so the
        // refusal comes from a later stage than the format choice.
        const auto configured = f.device().recorded<FakeConfigure>();
        ASSERT_EQ(configured.size(), 1u);
        EXPECT_EQ(configured[0].configuration.format, TextureFormat::Bgra8Unorm);
    }
    {
        RenderFixture f;
        // With no format there is nothing to configure. The present mode line has been printed by
        // then, which fixes the order: present mode first, format second.
        f.instance.surface->offered.formats.clear();
        auto made = WindowRenderer::create(f.window, f.instance, f.setup());
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().message(), "GPU initialization failed: surface exposes no texture format");
        ASSERT_EQ(f.lines->size(), 1u);
        EXPECT_EQ(f.lines->front(), "quarn-interactive: present mode Fifo\n");
    }
    {
        RenderFixture f;
        // The surface's own reason is passed on unchanged behind the prefix for failed
        // initialization.
        f.instance.refuse_surface = "no surface here";
        auto made = WindowRenderer::create(f.window, f.instance, f.setup());
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().message(), "GPU initialization failed: no surface here");
    }
    {
        // The adapter search says why it found none.
        RenderFixture f;
        f.instance.adapters.clear();
        auto made = WindowRenderer::create(f.window, f.instance, f.setup());
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().message(),
                  "GPU initialization failed: no Vulkan 1.3 adapter with a graphics and compute queue");
    }
}

// The timer needs both features, and the device is created with the pair or with neither. An
// adapter offering TimestampQuery alone gives a device with no features and a renderer with no
// timer.
TEST(WindowRendererSetup, TimerNeedsBothTimestampFeatures) {
    struct Case {
        Features offered;
        bool timer;
    };
    const std::vector<Case> cases{{Features::TimestampQuery | Features::TimestampQueryInsideEncoders, true},
                                  {Features::TimestampQuery, false},
                                  {Features::None, false}};
    for (const Case& c : cases) {
        RenderFixture f;
        // The adapter is replaced before the renderer is made, as its features decide what the
        // device is created with.
        f.instance.adapters = {std::make_shared<FakeAdapter>(c.offered)};
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(f.instance.adapters[0]->devices.size(), 1u);
        EXPECT_EQ(f.instance.adapters[0]->devices[0].first, "quarn-interactive-device");
        EXPECT_EQ(f.device().features(),
                  c.timer ? Features::TimestampQuery | Features::TimestampQueryInsideEncoders : Features::None);
        EXPECT_EQ(WindowRendererTestAccess::gpu_timer(*r).has_value(), c.timer);
        // Even with a timer the first frame reports no GPU time, so callers must accept an empty
        // gpu_ms. The timestamps are still written: two with the timer, none without.
        const FrameTimings t = f.frame(*r);
        EXPECT_FALSE(t.gpu_ms.has_value());
        EXPECT_EQ(f.device().recorded<FakeTimestamp>().size(), c.timer ? 2u : 0u);
    }
}

TEST(WindowRendererSetup, ZeroSizedWindowAndUsages) {
    RenderFixture f;
    // A window can report 0 × 0, which is raised to 1 × 1 for the surface. The aspect is then 1 /
    // 1 and not a division by zero.
    f.window->size = {0, 0};
    // The first mode offered is taken: PostMultiplied is chosen although Opaque is on the list as
    // well.
    f.instance.surface->offered.alpha_modes = {quarn_gpu::CompositeAlphaMode::PostMultiplied,
                                               quarn_gpu::CompositeAlphaMode::Opaque};
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->configuration().width, 1u);
    EXPECT_EQ(r->configuration().height, 1u);
    EXPECT_EQ(r->aspect(), 1.0f);
    EXPECT_EQ(r->configuration().alpha_mode, quarn_gpu::CompositeAlphaMode::PostMultiplied);
    // Screenshots are copied out of the surface image, which needs this usage.
    // ScreenshotFailuresLetTheFrameGoOn covers a surface that doesn't offer it.
    EXPECT_TRUE(quarn_gpu::has(r->configuration().usage, quarn_gpu::TextureUsage::CopySrc));
    EXPECT_EQ(r->outputs().calendar_line, "Waiting for server time");
}

TEST(WindowRendererSetup, MaterialsReachTheSceneAndTheFoliageWorker) {
    RenderFixture f;
    WindowRendererSetup s = f.setup();
    // Ten materials take indices 0 to 9, water follows at 10 and foliage starts at 11. The full
    // table of 43 entries therefore has 43 - 11 = 32 for foliage.
    s.materials.assign(10, quarn_render::kDefaultMaterial);
    // Fourteen classes for ten materials: the surplus must not spill into the entries that the
    // renderer adds. Indices 10 and 13 read 4 and 3 below, not the zeros passed in.
    s.seasonal_classes.assign(14, 0);
    auto r = f.make(std::move(s));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(f.foliage_base, 11u);
    EXPECT_EQ(r->foliage_material_base(), 11u);
    ASSERT_EQ(r->season_blend().base_materials.size(), 43u);
    ASSERT_EQ(r->season_blend().classes.size(), 43u);
    EXPECT_EQ(r->season_blend().classes[9], 0);
    EXPECT_EQ(r->season_blend().classes[10], 4);  // the water
    // Index 13 is the foliage base 11 plus 2.
    EXPECT_EQ(r->season_blend().classes[13], 3);  // foliage colour 2
}

TEST(WindowRendererSetup, ResizeIgnoresZeroSides) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    // Creation has already configured the surface, so the checks compare against this count
    // instead of a fixed number.
    const std::size_t configures = f.device().recorded<FakeConfigure>().size();
    // One zero side is enough for a size to be ignored. The call still reports success, and the
    // 320 × 180 from creation stays.
    for (PhysicalSize zero : {PhysicalSize{0, 400}, PhysicalSize{400, 0}}) {
        ASSERT_TRUE(r->resize(zero));
        EXPECT_EQ(r->configuration().width, 320u);
        EXPECT_EQ(r->configuration().height, 180u);
    }
    // Neither zero size reached the surface, whereas the valid size that follows adds exactly one
    // configure.
    EXPECT_EQ(f.device().recorded<FakeConfigure>().size(), configures);
    ASSERT_TRUE(r->resize({640, 480}));
    EXPECT_EQ(f.device().recorded<FakeConfigure>().size(), configures + 1);
    EXPECT_FLOAT_EQ(r->aspect(), 640.0f / 480.0f);
    f.frame(*r);
    EXPECT_EQ(f.device().recorded<FakePresent>().back().width, 640u);
}

// A window past the pixel budget has its scene drawn at the budget with its aspect, and the tone
// map draws that over the whole surface image: the scene's memory stays bounded by the budget.
TEST(WindowRendererSetup, HugeWindowDrawsItsSceneAtTheBudget) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scene_size(), (PhysicalSize{320, 180}));
    // The surface takes the full 16000 × 16000 while the scene is cut to 2880 × 2880, which is
    // 8,294,400 pixels. Both sides shrink by the same factor, so the square stays a square.
    ASSERT_TRUE(r->resize({16000, 16000}));
    EXPECT_EQ(r->configuration().width, 16000u);
    EXPECT_EQ(r->scene_size(), (PhysicalSize{2880, 2880}));
    // Checks the render targets themselves, since scene_size() alone would not show what was
    // allocated.
    EXPECT_EQ(quarn_render::inspect(r->scene()).targets().width, 2880u);
    EXPECT_EQ(quarn_render::inspect(r->scene()).targets().height, 2880u);
    FrameInputs in;
    // Without a camera the frame would be the connecting clear, and there would be no tone map
    // pass to find.
    in.camera = CameraView{{0, 2, 0}, {0, 0, -1}};
    f.frame(*r, in);
    const auto passes = f.device().recorded<FakePass>();
    const auto tone = std::find_if(passes.begin(), passes.end(),
                                   [](const FakePass& p) { return p.label == "quarn-game-tone-map-pass"; });
    ASSERT_NE(tone, passes.end());
    // The tone map writes straight to the surface image, so this pass is where the scene is scaled
    // from 2880 up to 16000.
    EXPECT_EQ(tone->colors.at(0).texture, "quarn-fake-surface-texture");
    EXPECT_EQ(f.device().recorded<FakePresent>().back().width, 16000u);
    // 1280 × 720 is 921,600 pixels, under the budget, so the scene is drawn at the surface's own
    // size again.
    ASSERT_TRUE(r->resize({1280, 720}));
    EXPECT_EQ(r->scene_size(), (PhysicalSize{1280, 720}));
}

// A size the surface or the scene refuses leaves everything at the last good size, and the next
// resize is tried afresh.
TEST(WindowRendererSetup, RefusedResizeKeepsTheLastGoodSize) {
    // Each case carries its own way to refuse, applied after creation, so the renderer has a good
    // size of 320 × 180 to fall back on.
    struct Case {
        const char* name;
        std::function<void(RenderFixture&)> refuse;
        std::string message;
    };
    // The scene case allows one texel less than the new size needs: 640 × 480 is 307,200 against a
    // limit of 307,199. The old 320 × 180 needs 57,600 texels and still fits.
    const std::vector<Case> cases{
        {"surface",
         [](RenderFixture& f) {
             f.instance.surface->refuse_configure = quarn_gpu::SurfaceError{quarn_gpu::SurfaceError::CannotPresent{}};
         },
         "the surface refused it: the device's queue cannot present to the surface"},
        {"scene", [](RenderFixture& f) { f.device().refuse_textures_over = 640 * 480 - 1; },
         "the scene renderer cannot back it: GPU work failed: texture quarn-capture-color of 307200 texels: refused "
         "by the recording device"},
    };
    for (const Case& c : cases) {
        RenderFixture f;
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        c.refuse(f);
        auto refused = r->resize({640, 480});
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().message(), c.message) << c.name;
        // Surface, scene and aspect have to agree after a refusal. One of them left at 640 × 480
        // would draw the scene stretched or at a size the surface doesn't have.
        EXPECT_EQ(r->configuration().width, 320u) << c.name;
        EXPECT_EQ(r->scene_size(), (PhysicalSize{320, 180})) << c.name;
        EXPECT_FLOAT_EQ(r->aspect(), 320.0f / 180.0f) << c.name;
        f.frame(*r);
        EXPECT_EQ(f.device().recorded<FakePresent>().back().width, 320u) << c.name;
        // Lifts the texture limit of the scene case. The surface's refusal is used up by now, so
        // the same size is accepted in both cases.
        f.device().refuse_textures_over.reset();
        ASSERT_TRUE(r->resize({640, 480})) << c.name;
        EXPECT_EQ(r->scene_size(), (PhysicalSize{640, 480})) << c.name;
    }
}

// The driver's refusal of a swapchain lets the old one go: it is made again at the last good size,
// and where that is refused too the frames retry it until it is taken.
TEST(WindowRendererSetup, ASwapchainTheDriverRefusedIsMadeAgainAtTheLastGoodSize) {
    // With one refusal the new size fails and the return to 320 × 180 succeeds. With two, the
    // return fails as well, and drawing_size() is empty because there is no swapchain to draw to.
    struct Case {
        std::size_t refusals;
        std::optional<PhysicalSize> drawing;
    };
    for (const Case& c : {Case{1, PhysicalSize{320, 180}}, Case{2, std::nullopt}}) {
        RenderFixture f;
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        f.instance.surface->refuse_configure = quarn_gpu::SurfaceError{quarn_gpu::SurfaceError::CreateSwapchain{-2}};
        f.instance.surface->refusals = c.refusals;
        // This sets the test apart from the one above: the refusal costs the old swapchain too, so
        // keeping the old size means making it again.
        f.instance.surface->refusal_drops_swapchain = true;
        ASSERT_FALSE(r->resize({640, 480}));
        EXPECT_EQ(r->drawing_size(), c.drawing) << c.refusals;
        // The configuration holds the last good size even while there is no swapchain; it is what
        // the retry uses.
        EXPECT_EQ(r->configuration().width, 320u);
        if (!c.drawing) {
            // The frame that makes the swapchain again is itself skipped, and drawing starts with
            // the next one. A caller has to keep asking for frames after a skip, or the window
            // stays blank.
            FrameAcquire retried = r->prepare_frame(std::nullopt, {});
            EXPECT_TRUE(std::holds_alternative<SkippedFrame>(retried));
            EXPECT_EQ(r->drawing_size(), (PhysicalSize{320, 180}));
        }
        f.frame(*r);
        EXPECT_EQ(f.device().recorded<FakePresent>().back().width, 320u) << c.refusals;
    }
}

// Success is drawn. Timeout and Occluded skip the frame and change nothing. Outdated, Lost and
// Suboptimal reconfigure the surface and skip. An image in hand is drawn after all when a
// Suboptimal surface refuses the new configuration.
TEST(WindowRendererFrame, EveryAcquisitionOutcome) {
    struct Case {
        AcquireStatus status;
        bool drawn;
        bool reconfigured;
        bool refused = false;  // the surface refuses the reconfiguration and keeps its swapchain
    };
    const std::vector<Case> cases{
        {AcquireStatus::Success, true, false},     {AcquireStatus::Suboptimal, false, true},
        {AcquireStatus::Timeout, false, false},    {AcquireStatus::Occluded, false, false},
        {AcquireStatus::Outdated, false, true},    {AcquireStatus::Lost, false, true},
        // A window the device cannot make images for: the suboptimal image is drawn at the old size.
        {AcquireStatus::Suboptimal, true, true, true},
        {AcquireStatus::Outdated, false, true, true},
    };
    for (const Case& c : cases) {
        RenderFixture f;
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        f.instance.surface->outcomes.push_back(c.status);
        // Set after creation, so the refusal hits the reconfiguration inside prepare_frame and not
        // the first configure.
        if (c.refused)
            f.instance.surface->refuse_configure =
                quarn_gpu::SurfaceError{quarn_gpu::SurfaceError::TooLarge{30000, 30000, 16384, 16384}};
        const std::size_t configures = f.device().recorded<FakeConfigure>().size();
        *f.tick = std::chrono::microseconds(250);
        FrameAcquire acquired = r->prepare_frame(std::nullopt, {});
        EXPECT_EQ(std::holds_alternative<PreparedFrame>(acquired), c.drawn) << static_cast<int>(c.status);
        // A refused reconfiguration counts too, since the attempt is recorded whether or not the
        // surface accepts it.
        EXPECT_EQ(f.device().recorded<FakeConfigure>().size(), configures + (c.reconfigured ? 1 : 0));
        if (auto* skipped = std::get_if<SkippedFrame>(&acquired)) {
            // A skipped frame still reports the time it spent acquiring. The stages it never
            // reached must be exactly zero, and the GPU time absent.
            EXPECT_GT(skipped->timings.total_ms, 0.0f);
            EXPECT_GT(skipped->timings.acquire_ms, 0.0f);
            EXPECT_EQ(skipped->timings.submit_ms, 0.0f);
            EXPECT_EQ(skipped->timings.present_ms, 0.0f);
            EXPECT_EQ(skipped->timings.overlay_ms, 0.0f);
            EXPECT_FALSE(skipped->timings.gpu_ms.has_value());
            // A skipped frame must not keep its surface image, or the next acquisition would start
            // with one still held.
            EXPECT_FALSE(f.instance.surface->holding());
        }
        if (auto* prepared = std::get_if<PreparedFrame>(&acquired)) {
            ASSERT_TRUE(r->render_frame(std::move(*prepared), {}));
            EXPECT_EQ(f.device().recorded<FakePresent>().back().width, 320u);
        }
    }
    // A validation error is neither drawn nor skipped but ends in a ClientRunError, so it is
    // checked outside the table with a renderer of its own.
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    f.instance.surface->outcomes.push_back(AcquireStatus::Validation);
    FrameAcquire failed = r->prepare_frame(std::nullopt, {});
    ASSERT_TRUE(std::holds_alternative<ClientRunError>(failed));
    EXPECT_EQ(std::get<ClientRunError>(failed).message(), "rendering failed: surface acquisition validation error");
}

TEST(WindowRendererFrame, WorldCubesAreTimedOnlyWhenGiven) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    // The same three cubes are passed twice, first as the plain list and then as the world cubes,
    // to show that the two arguments of prepare_frame are kept apart.
    const std::vector<quarn_render::CubeInstance> cubes(3);
    FrameAcquire without = r->prepare_frame(std::nullopt, cubes);
    ASSERT_TRUE(std::holds_alternative<PreparedFrame>(without));
    // An absent first argument leaves the count empty instead of zero, so a reader of the timings
    // can tell "not given" from "given but empty".
    EXPECT_FALSE(std::get<PreparedFrame>(without).world_cube_count.has_value());
    auto drawn = r->render_frame(std::move(std::get<PreparedFrame>(without)), {});
    ASSERT_TRUE(drawn);
    EXPECT_EQ(r->scene().cubes().count(), 3u);
    FrameAcquire with = r->prepare_frame(std::span<const quarn_render::CubeInstance>(cubes), {});
    ASSERT_TRUE(std::holds_alternative<PreparedFrame>(with));
    EXPECT_EQ(std::get<PreparedFrame>(with).world_cube_count, 3u);
    EXPECT_TRUE(std::get<PreparedFrame>(with).world_cube_upload_ms.has_value());
    // The empty plain list replaced the three cubes of the frame before, and the world cubes are
    // not counted among these.
    EXPECT_EQ(r->scene().cubes().count(), 0u);
    auto timings = r->render_frame(std::move(std::get<PreparedFrame>(with)), {});
    ASSERT_TRUE(timings);
    // The count travels from the prepared frame into the timings that render_frame returns.
    EXPECT_EQ(timings->world_cube_count, 3u);
}

TEST(WindowRendererFrame, ConnectingClearBeforeTheFirstCamera) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    FrameInputs in;
    in.follow_world_clock = true;
    in.world_clock = 0;
    const std::uint64_t snow_before = r->scene().mesh_stats().terrain_chunk_meshes;
    f.frame(*r, in);
    EXPECT_EQ(r->outputs().calendar_line, "Day 1 · 06:00 · full moon");
    const auto passes = f.device().recorded<FakePass>();
    // Guards the index below: with fewer than two passes, size() - 2 would wrap round to a huge
    // unsigned value.
    ASSERT_GE(passes.size(), 2u);
    // The passes are read from the end, so work recorded earlier doesn't shift them. The clear
    // comes first and the UI is drawn over it.
    EXPECT_EQ(passes[passes.size() - 2].label, "quarn-interactive-connecting-clear");
    EXPECT_EQ(passes[passes.size() - 2].colors.at(0).load, quarn_gpu::LoadOp::Clear);
    EXPECT_EQ(passes.back().label, "quarn-ui");
    EXPECT_EQ(f.device().recorded<FakeSubmit>().back().encoder, "quarn-interactive-encoder");
    EXPECT_EQ(f.device().recorded<FakePresent>().size(), 1u);
    // Neither weather nor snow ran.
    EXPECT_EQ(r->scene().mesh_stats().terrain_chunk_meshes, snow_before);
    EXPECT_TRUE(quarn_render::inspect(r->scene()).snow_meshes().empty());
    // The clock is kept while the renderer does not follow it.
    in.follow_world_clock = false;
    // The new clock value is ignored while follow_world_clock is false, so the calendar line keeps
    // what the earlier frame derived from clock 0.
    in.world_clock = 30'000;
    f.frame(*r, in);
    EXPECT_EQ(r->outputs().calendar_line, "Day 1 · 06:00 · full moon");
}

TEST(WindowRendererFrame, NoWeatherInputRestoresTheNeutralAtmosphere) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    // Sets a visibility of 0.15, well away from the neutral 1, so that both leaving it alone and
    // resetting it can be seen.
    ASSERT_TRUE(WindowRendererTestAccess::scene(*r).set_weather({}, quarn_render::WeatherAtmosphere{1, 0, 0, 0.15f, 0, 0}));
    EXPECT_FLOAT_EQ(r->scene().weather_atmosphere().visibility, 0.15f);
    // Before the camera exists the weather stage does not run.
    f.frame(*r);
    EXPECT_FLOAT_EQ(r->scene().weather_atmosphere().visibility, 0.15f);
    FrameInputs in;
    // The first frame with a camera runs the weather stage. With no weather in the inputs it
    // restores the neutral values, so the atmosphere of an earlier state can't linger.
    in.camera = CameraView{{0, 10, 0}, {0, 0, -1}};
    f.frame(*r, in);
    EXPECT_EQ(r->scene().weather_atmosphere(), (quarn_render::WeatherAtmosphere{1, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(quarn_render::inspect(r->scene()).weather().particles().empty());
    EXPECT_EQ(r->outputs().weather_exposure, 1.0f);
}

// Three frames give two waits when uncapped, as the first has no predecessor. With Fifo there are
// none.
TEST(WindowRendererFrame, SubmissionWaitsForThePreviousFrameOnlyWithoutFifo) {
    for (bool uncapped : {false, true}) {
        RenderFixture f;
        WindowRendererSetup s = f.setup();
        s.uncapped = uncapped;
        auto r = f.make(std::move(s));
        ASSERT_NE(r, nullptr);
        f.frame(*r);
        f.frame(*r);
        f.frame(*r);
        const auto waits = f.device().recorded<FakeWaitFor>();
        if (uncapped) {
            ASSERT_EQ(waits.size(), 2u);
            const auto submits = f.device().recorded<FakeSubmit>();
            // The submissions are counted from the end, because creation may have submitted work
            // of its own. The last three belong to the frames: the second frame waits for the
            // third from last, the third frame for the one after it.
            EXPECT_EQ(waits[0].index, submits[submits.size() - 3].index);
            EXPECT_EQ(waits[1].index, submits[submits.size() - 2].index);
        } else {
            EXPECT_TRUE(waits.empty());
        }
    }
}

TEST(WindowRendererFrame, ScreenshotCopiesConvertsAndHandsOver) {
    RenderFixture f;
    // A width of 100 makes the row padding visible: 100 × 4 = 400 bytes are rounded up to 512, the
    // next multiple of 256. A width whose rows already fit would hide a mistake in removing the
    // padding.
    f.window->size = {100, 3};
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    r->request_screenshot("shots/a.png");
    f.frame(*r);
    EXPECT_FALSE(r->screenshot_pending());
    const auto copies = f.device().recorded<FakeTextureCopy>();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].buffer, "quarn-interactive-screenshot");
    EXPECT_EQ(copies[0].bytes_per_row, 512u);
    EXPECT_EQ(copies[0].width, 100u);
    EXPECT_EQ(copies[0].height, 3u);
    // The size check sits inside a loop that may match nothing, so the flag makes sure the buffer
    // was there to be checked.
    bool made = false;
    for (const auto& b : f.device().recorded<FakeBufferCreated>())
        if (b.label == "quarn-interactive-screenshot") {
            made = true;
            // Three padded rows: 512 × 3 = 1,536 bytes.
            EXPECT_EQ(b.size, 512u * 3);
        }
    EXPECT_TRUE(made);
    ASSERT_EQ(f.shots->size(), 1u);
    const SavedShot& shot = f.shots->front();
    EXPECT_EQ(shot.path, "shots/a.png");
    EXPECT_EQ(shot.width, 100u);
    EXPECT_EQ(shot.height, 3u);
    // The padding is gone from what the saver receives: 100 × 3 × 4 = 1,200 bytes, not 1,536.
    ASSERT_EQ(shot.rgba.size(), 100u * 3 * 4);
    // The fake's image reads as zeros: transparent black becomes opaque.
    EXPECT_EQ(shot.rgba[3], 255);
    EXPECT_EQ(shot.rgba[shot.rgba.size() - 1], 255);
    EXPECT_EQ(shot.rgba[0], 0);
}

TEST(WindowRendererFrame, ScreenshotFailuresLetTheFrameGoOn) {
    {
        RenderFixture f;
        // Without CopySrc among its usages the surface image can't be copied. The renderer is
        // still made, and the screenshot is what is given up.
        f.instance.surface->offered.usages = quarn_gpu::TextureUsage::RenderAttachment;
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        // Each request is followed by two frames. Two skip lines for four frames show that a
        // request is dropped once reported and not tried again in the next frame.
        for (int i = 0; i < 2; ++i) {
            r->request_screenshot("x.png");
            f.frame(*r);
            f.frame(*r);
        }
        std::size_t skips = 0;
        for (const auto& line : *f.lines)
            skips += line == "quarn-interactive: this surface cannot be read back; screenshot skipped\n";
        EXPECT_EQ(skips, 2u);
        for (const auto& b : f.device().recorded<FakeBufferCreated>())
            EXPECT_NE(b.label, "quarn-interactive-screenshot");
        EXPECT_TRUE(f.shots->empty());
        EXPECT_EQ(f.device().recorded<FakePresent>().size(), 4u);
    }
    {
        RenderFixture f;
        auto r = f.make();
        ASSERT_NE(r, nullptr);
        // The read-back never completes its mapping, so the copy is made but there are no pixels
        // to hand over. The frame is presented all the same.
        f.device().wait_finishes_maps = false;
        r->request_screenshot("y.png");
        f.frame(*r);
        EXPECT_TRUE(f.printed("quarn-interactive: screenshot readback failed\n"));
        EXPECT_TRUE(f.shots->empty());
        EXPECT_EQ(f.device().recorded<FakePresent>().size(), 1u);
    }
    {
        RenderFixture f;
        WindowRendererSetup s = f.setup();
        s.start_screenshot_saver = [](std::filesystem::path, std::vector<std::uint8_t>, std::uint32_t,
                                      std::uint32_t) -> std::expected<void, ScreenshotSaverError> {
            // The saver refuses to start, as when no thread can be had. The message names the path
            // and the system's text for the error code.
            return std::unexpected(ScreenshotSaverError{EAGAIN});
        };
        auto r = f.make(std::move(s));
        ASSERT_NE(r, nullptr);
        r->request_screenshot("z.png");
        f.frame(*r);
        EXPECT_TRUE(f.printed("quarn-interactive: screenshot z.png failed: Resource temporarily unavailable\n"));
        EXPECT_EQ(f.device().recorded<FakePresent>().size(), 1u);
    }
}

// A tour closes its window right after its last shot: the renderer that goes waits for the
// writer it started, so the file is there once it is gone (a large shot takes a while to encode).
TEST(WindowRendererFrame, TheLastScreenshotIsWrittenBeforeTheRendererGoes) {
    // The process id keeps test runs at the same time out of each other's directory; the removal
    // that follows clears what an earlier run with the same id left.
    const auto dir = std::filesystem::temp_directory_path() / ("quarn-last-shot-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "last.png";
    {
        RenderFixture f;
        f.window->size = {1920, 1080};
        WindowRendererSetup s = f.setup();
        // An empty function replaces the fixture's recording saver, so the renderer writes a real
        // file.
        s.start_screenshot_saver = {};
        auto r = f.make(std::move(s));
        ASSERT_NE(r, nullptr);
        r->request_screenshot(path);
        f.frame(*r);
        // The file is looked for directly after the reset, with no wait in between, so it exists
        // only if destroying the renderer waited for the writer.
        r.reset();
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }
    std::filesystem::remove_all(dir);
}

// The UI's geometry follows what it shows: a device that refuses it ends the frame with the
// refusal, unpresented.
TEST(WindowRendererFrame, ARefusedUiBufferIsTheFramesFailure) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    // The UI's geometry buffers start at 4 KiB.
    f.device().refuse_buffers_over = 4095;
    FrameAcquire acquired = r->prepare_frame(std::nullopt, {});
    // Acquiring still succeeds; the refusal shows up in render_frame, where the UI buffers are
    // made.
    ASSERT_TRUE(std::holds_alternative<PreparedFrame>(acquired));
    auto drawn = r->render_frame(std::move(std::get<PreparedFrame>(acquired)), {});
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error().message(),
              "rendering failed: buffer quarn-ui-vertices-0 of 4096 B: refused by the recording device");
    EXPECT_TRUE(f.device().recorded<FakePresent>().empty());
}

// The screenshot's read-back buffer follows the surface, which the window system sizes: one the
// device refuses skips that screenshot with one line, and the frame is presented as any other.
TEST(WindowRendererFrame, ARefusedScreenshotBufferSkipsTheScreenshotOnly) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    // 320 × 180 pixels of 4 bytes: 230,400 bytes, rows already a multiple of 256.
    f.device().refuse_buffers_over = 200'000;
    r->request_screenshot("shot.png");
    f.frame(*r);
    EXPECT_TRUE(f.printed("quarn-interactive: screenshot shot.png skipped: buffer quarn-interactive-screenshot of "
                          "230400 B: refused by the recording device\n"));
    EXPECT_EQ(f.device().recorded<FakePresent>().size(), 1u);
    EXPECT_TRUE(f.shots->empty());
    // The refused request is cleared. If it stayed pending, each later frame would try the same
    // buffer and print the line again.
    EXPECT_FALSE(r->screenshot_pending());
    // The next request, with room again, is taken.
    f.device().refuse_buffers_over.reset();
    r->request_screenshot("again.png");
    f.frame(*r);
    ASSERT_EQ(f.shots->size(), 1u);
    EXPECT_EQ(f.shots->front().path, "again.png");
}

TEST(WindowRendererFrame, SkippedFrameLeavesTheScreenshotPending) {
    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    r->request_screenshot("later.png");
    f.instance.surface->outcomes.push_back(AcquireStatus::Timeout);
    EXPECT_TRUE(std::holds_alternative<SkippedFrame>(r->prepare_frame(std::nullopt, {})));
    // The request is taken up when a frame is really drawn, so a skipped one leaves it for the
    // next. It is then served once, giving a single shot.
    EXPECT_TRUE(r->screenshot_pending());
    f.frame(*r);
    EXPECT_EQ(f.shots->size(), 1u);
}

TEST(WindowRendererFrame, UiInputAdapterAndConsumedAnswer) {
    quarn_client::window::render::UiInputAdapter adapter;
    // Events arrive in physical pixels and the UI works in logical ones. At scale 2 the cursor
    // (200, 100) becomes (100, 50), and the 800 × 600 surface becomes 400 × 300.
    adapter.handle(events::CursorMoved{200, 100});
    adapter.handle(events::MouseInput{MouseButton::Right, ElementState::Pressed});
    adapter.handle(events::MouseWheel{events::MouseWheel::Unit::Lines, 0, 2});
    adapter.handle(events::MouseWheel{events::MouseWheel::Unit::Pixels, 0, 40});
    hud::UiInput in = adapter.frame_input({800, 600}, 2.0f, 0.02f);
    EXPECT_EQ(in.logical_size, (hud::Vec2{400, 300}));
    EXPECT_EQ(in.cursor, (hud::Vec2{100, 50}));
    EXPECT_EQ(in.buttons, (std::array<bool, 3>{false, true, false}));
    // Both wheel units add up between frames: 2 lines plus 40 pixels make 3, so at scale 2 those
    // 40 pixels count as one line.
    EXPECT_FLOAT_EQ(in.wheel, 3.0f);
    EXPECT_FLOAT_EQ(in.dt, 0.02f);
    EXPECT_EQ(in.scale, 2.0f);
    // The wheel is handed over once; losing the focus releases the buttons.
    adapter.handle(events::Focused{false});
    in = adapter.frame_input({800, 600}, 2.0f, 0.02f);
    EXPECT_EQ(in.wheel, 0.0f);
    EXPECT_EQ(in.buttons, (std::array<bool, 3>{}));

    RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    r->handle_window_event(events::CursorMoved{10, 10});
    f.frame(*r);
    // The answer refers to the UI of the frame just drawn. That frame shows nothing under (10, 10)
    // that takes the cursor, so the event is left for the game.
    EXPECT_FALSE(r->ui_consumed_input(events::CursorMoved{10, 10}));
}

} // namespace
