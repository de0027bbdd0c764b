#include <quarn_render/light_cache.hpp>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/light_records.hpp>
#include <quarn_render/materials_buffer.hpp>

#include "record_bytes.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;
using testsupport::FakeComputePass;
using testsupport::FakeDevice;
using testsupport::FakeWrite;

/// What one frame of the light cache recorded.
struct Frame {
    LightFrameResult result;
    std::vector<FakeComputePass> passes;
    std::vector<FakeWrite> writes;

    std::vector<std::string> pass_labels() const {
        std::vector<std::string> out;
        for (const auto& p : passes)
            out.push_back(p.label);
        return out;
    }
    bool has_pass(const std::string& label) const {
        for (const auto& p : passes)
            if (p.label == label)
                return true;
        return false;
    }
    const FakeComputePass* pass(const std::string& label) const {
        for (const auto& p : passes)
            if (p.label == label)
                return &p;
        return nullptr;
    }
};

class LightCacheTest : public ::testing::Test {
protected:
    LightCacheTest()
        : pipelines(LightPipelines::create(device)),
          materials(create_materials_buffer(device, {}).value()),
          cache(LightCache::create(device, pipelines, materials).value()) {}

    Frame frame() {
        const std::size_t mark = device.events.size();
        auto encoder = device.create_command_encoder("quarn-test-frame");
        Frame f;
        f.result = cache->encode_frame(pipelines, device, *encoder, std::nullopt, std::nullopt);
        device.submit(std::move(encoder));
        for (std::size_t i = mark; i < device.events.size(); ++i) {
            if (const auto* p = std::get_if<FakeComputePass>(&device.events[i]))
                f.passes.push_back(*p);
            if (const auto* w = std::get_if<FakeWrite>(&device.events[i]))
                f.writes.push_back(*w);
        }
        return f;
    }

    /// Frames until the running sweep is idle again (at most `limit`).
    std::vector<Frame> run_sweep(std::size_t limit = 64) {
        std::vector<Frame> frames;
        do
            frames.push_back(frame());
        while (cache->sweep().state != SweepState::Idle && frames.size() < limit);
        return frames;
    }

    void settle_first_source(std::array<float, 3> origin = {0, 0, 0}) {
        cache->set_lighting(device, SceneLighting::create_default());
        cache->set_source(device, OccupancyCache::create(origin));
        Frame f = frame();
        ASSERT_EQ(f.pass_labels(), (std::vector<std::string>{"quarn-sky-visibility-pass", "quarn-emitter-pass",
                                                              "quarn-bounce-pass"}));
        ASSERT_EQ(cache->sweep().state, SweepState::Idle);
    }

    std::vector<std::uint8_t> bytes(const std::shared_ptr<Buffer>& buffer) {
        return test::buffer_bytes(*buffer);
    }

    FakeDevice device;
    LightPipelines pipelines;
    std::shared_ptr<Buffer> materials;
    std::unique_ptr<LightCache> cache;
};

TEST_F(LightCacheTest, ResourcesInCreationOrder) {
    FakeDevice fresh;
    auto p = LightPipelines::create(fresh);
    auto m = create_materials_buffer(fresh, {}).value();
    const std::size_t mark = fresh.events.size();
    auto c = LightCache::create(fresh, p, m).value();
    struct Made {
        std::string label;
        std::uint64_t size;
    };
    const Made expected[] = {
        {"quarn-sky-occupancy", 8'388'608},   {"quarn-sky-globals", 48},          {"quarn-sky-display-globals", 48},
        {"quarn-bounce-globals", 144},        {"quarn-emitter-bins", 2'097'156},  {"quarn-emitter-records", 16'336},
        {"quarn-emitter-block", 16'336},      {"quarn-sky-visibility", 16'777'216}, {"quarn-bounce-radiance", 50'331'648},
        {"quarn-sky-visibility", 16'777'216}, {"quarn-bounce-radiance", 50'331'648}, {"quarn-scroll-params", 32},
    };
    std::vector<testsupport::FakeBufferCreated> made;
    for (std::size_t i = mark; i < fresh.events.size(); ++i)
        if (const auto* b = std::get_if<testsupport::FakeBufferCreated>(&fresh.events[i]))
            made.push_back(*b);
    ASSERT_EQ(made.size(), std::size(expected));
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].label, expected[i].label) << i;
        EXPECT_EQ(made[i].size, expected[i].size) << i;
    }
    EXPECT_NE(c->side(0).sky_display, c->side(1).sky_display);
    EXPECT_EQ(c->display_bind(), c->side(0).sky_display);
    // Nothing is lit before a source arrives.
    EXPECT_EQ(c->encode_frame(p, fresh, *fresh.create_command_encoder("e"), std::nullopt, std::nullopt),
              LightFrameResult{});
}

TEST_F(LightCacheTest, FirstSourceWithLightingIsOneFullStep) {
    cache->set_lighting(device, SceneLighting::create_default());
    cache->set_source(device, OccupancyCache::create({-32, -16, -32}));
    Frame f = frame();
    EXPECT_EQ(f.result, (LightFrameResult{true, true}));
    ASSERT_EQ(f.pass_labels(),
              (std::vector<std::string>{"quarn-sky-visibility-pass", "quarn-emitter-pass", "quarn-bounce-pass"}));
    const auto& sky = f.passes[0].dispatches.at(0);
    EXPECT_EQ(sky.pipeline, "quarn-sky-visibility-pipeline");
    EXPECT_EQ(sky.groups, (std::vector<std::string>{"quarn-sky-compute-bind"}));
    EXPECT_EQ(sky.workgroups, (std::array<std::uint32_t, 3>{32, 32, 32}));
    const auto& emitter = f.passes[1].dispatches;
    ASSERT_EQ(emitter.size(), 3u);
    EXPECT_EQ(emitter[0].pipeline, "quarn-emitter-gather-pipeline");
    EXPECT_EQ(emitter[1].workgroups, (std::array<std::uint32_t, 3>{512, 1, 1}));
    EXPECT_EQ(emitter[2].workgroups, (std::array<std::uint32_t, 3>{1, 1, 1}));
    // A whole-grid bounce: 32 layers of workgroups and region (0, 128, 0, 0).
    EXPECT_EQ(f.passes[2].dispatches.at(0).workgroups, (std::array<std::uint32_t, 3>{32, 32, 32}));
    auto g = bytes(cache->bounce_globals_buffer());
    EXPECT_EQ(test::u32_at(g, 96), 0u);
    EXPECT_EQ(test::u32_at(g, 100), 128u);
    EXPECT_EQ(test::u32_at(g, 104), 0u);
    EXPECT_EQ(test::f32_at(g, 0), -32.0f);
    auto d = bytes(cache->display_globals_buffer());
    EXPECT_EQ(test::f32_at(d, 4), -16.0f);
    EXPECT_EQ(test::u32_at(d, 20), 1u);  // enabled
    EXPECT_EQ(test::u32_at(d, 28), 1u);  // bounce on
    EXPECT_EQ(cache->frames_last_sweep(), 1u);
    EXPECT_TRUE(cache->last_recompute_ms().has_value());
    EXPECT_EQ(cache->displayed_side(), 0u);
    // Nothing is stale any more.
    EXPECT_TRUE(frame().passes.empty());
}

TEST_F(LightCacheTest, FirstSourceWithoutLightingRunsOnlyTheSkyPass) {
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    Frame f = frame();
    EXPECT_EQ(f.result, (LightFrameResult{true, false}));
    EXPECT_EQ(f.pass_labels(), (std::vector<std::string>{"quarn-sky-visibility-pass"}));
    EXPECT_EQ(cache->sweep().state, SweepState::Idle);
    EXPECT_EQ(cache->frames_last_sweep(), 1u);
}

TEST_F(LightCacheTest, OccupancyChangeSweepsInThirtyFourSteps) {
    settle_first_source();
    auto grid = OccupancyCache::create({0, 0, 0});
    grid.fill_box({4, 4, 4}, {5, 5, 5}, 7);
    cache->set_source(device, grid);
    auto frames = run_sweep();
    ASSERT_EQ(frames.size(), 34u);
    EXPECT_EQ(cache->frames_last_sweep(), 34u);
    EXPECT_EQ(frames[0].pass_labels(), (std::vector<std::string>{"quarn-sky-visibility-pass"}));
    EXPECT_EQ(frames[0].result, (LightFrameResult{true, false}));
    EXPECT_EQ(frames[1].pass_labels(), (std::vector<std::string>{"quarn-emitter-pass"}));
    EXPECT_EQ(frames[1].result, LightFrameResult{});
    for (std::size_t i = 2; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].pass_labels(), (std::vector<std::string>{"quarn-bounce-pass"})) << i;
        EXPECT_EQ(frames[i].passes[0].dispatches.at(0).workgroups, (std::array<std::uint32_t, 3>{32, 32, 1}));
    }
    // The last slice writes every 32nd layer from 31.
    auto g = bytes(cache->bounce_globals_buffer());
    EXPECT_EQ(test::u32_at(g, 104), 32u);
    EXPECT_EQ(test::u32_at(g, 108), 31u);
    EXPECT_EQ(cache->displayed_side(), 0u);
    EXPECT_TRUE(frame().passes.empty());
}

TEST_F(LightCacheTest, BounceOnlyRelightTakesThirtyThreeSteps) {
    settle_first_source();
    SceneLighting brighter = SceneLighting::create_default();
    brighter.sun_intensity += 0.5f;
    cache->set_lighting(device, brighter);
    auto frames = run_sweep();
    ASSERT_EQ(frames.size(), 33u);
    EXPECT_EQ(frames[0].pass_labels(), (std::vector<std::string>{"quarn-emitter-pass"}));
    for (const Frame& f : frames)
        EXPECT_FALSE(f.has_pass("quarn-sky-visibility-pass"));
    // A drift below every threshold leaves the bounce alone.
    SceneLighting drift = brighter;
    drift.sun_intensity += 0.05f;
    cache->set_lighting(device, drift);
    EXPECT_TRUE(frame().passes.empty());
}

TEST_F(LightCacheTest, APlainRelightKeepsItsScheduleWhateverThePassesCost) {
    // The estimate is in ms a z layer: an idle sample s counts as s / 4. However costly the bounce
    // measures, a plain relight stays a whole-grid sky pass, a gather and 32 slices.
    struct Case {
        const char* name;
        std::optional<double> bounce_sample_ms;
    };
    const Case cases[] = {
        {"no_estimate", std::nullopt},
        {"cheap", 0.04},
        {"a_32nd_of_the_grid_over_the_budget", 25.0},
        {"huge", 1e30},
    };
    for (const Case& c : cases) {
        FakeDevice d;
        auto p = LightPipelines::create(d);
        auto lc = LightCache::create(d, p, create_materials_buffer(d, {}).value()).value();
        // A frame's passes, with the sky stride and the bounce stride and layer it left in the globals.
        struct Seen {
            std::vector<FakeComputePass> passes;
            std::uint32_t sky_stride = 0, bounce_stride = 0, bounce_layer = 0;
        };
        const auto one = [&] {
            const std::size_t mark = d.events.size();
            auto encoder = d.create_command_encoder("quarn-test-frame");
            lc->encode_frame(p, d, *encoder, std::nullopt, std::nullopt);
            d.submit(std::move(encoder));
            Seen seen;
            for (std::size_t i = mark; i < d.events.size(); ++i)
                if (const auto* pass = std::get_if<FakeComputePass>(&d.events[i]))
                    seen.passes.push_back(*pass);
            const auto sky = test::buffer_bytes(*lc->sky_globals_buffer());
            const auto bounce = test::buffer_bytes(*lc->bounce_globals_buffer());
            seen.sky_stride = test::u32_at(sky, 40);
            seen.bounce_stride = test::u32_at(bounce, 104);
            seen.bounce_layer = test::u32_at(bounce, 108);
            return seen;
        };
        lc->set_lighting(d, SceneLighting::create_default());
        lc->set_source(d, OccupancyCache::create({0, 0, 0}));
        one();
        if (c.bounce_sample_ms)
            lc->record_bounce_time(*c.bounce_sample_ms);
        lc->set_source(d, OccupancyCache::create({0, 0, 0}));  // the same origin: a plain sweep

        std::vector<Seen> frames;
        do
            frames.push_back(one());
        while (lc->sweep().state != SweepState::Idle && frames.size() < 300);
        ASSERT_EQ(frames.size(), 34u) << c.name;
        EXPECT_EQ(lc->frames_last_sweep(), 34u) << c.name;
        std::size_t sky = 0;
        std::vector<std::uint32_t> layers;
        for (const Seen& f : frames) {
            ASSERT_EQ(f.passes.size(), 1u) << c.name << ": one pass a frame";
            const FakeComputePass& pass = f.passes[0];
            if (pass.label == "quarn-sky-visibility-pass") {
                ++sky;
                EXPECT_EQ(pass.dispatches.at(0).workgroups, (std::array<std::uint32_t, 3>{32, 32, 32})) << c.name;
                EXPECT_EQ(f.sky_stride, 0u) << c.name << ": the sky region is the whole grid";
            } else if (pass.label == "quarn-bounce-pass") {
                EXPECT_EQ(f.bounce_stride, 32u) << c.name;
                layers.push_back(f.bounce_layer);
            } else {
                EXPECT_EQ(pass.label, "quarn-emitter-pass") << c.name;
            }
        }
        EXPECT_EQ(sky, 1u) << c.name;
        std::vector<std::uint32_t> every(32);
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(layers, every) << c.name;
    }
}

TEST_F(LightCacheTest, ACostlyBounceStillRelightsTheSunInThirtyThreeFrames) {
    settle_first_source();
    cache->record_bounce_time(25.0);  // 6.25 ms a layer, past High's budget even for one layer
    SceneLighting brighter = SceneLighting::create_default();
    brighter.sun_intensity += 0.5f;
    cache->set_lighting(device, brighter);
    auto frames = run_sweep(300);
    EXPECT_EQ(frames.size(), 33u);
    EXPECT_EQ(cache->frames_last_sweep(), 33u);
    for (const Frame& f : frames)
        EXPECT_FALSE(f.has_pass("quarn-sky-visibility-pass"));
}

TEST_F(LightCacheTest, BounceSwitchedOffMidSweepFinishesAtTheNextStep) {
    settle_first_source();
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    frame();
    frame();
    EXPECT_EQ(cache->sweep().state, SweepState::Plain);
    cache->set_bounce_enabled(device, false);
    Frame f = frame();
    EXPECT_TRUE(f.passes.empty());
    EXPECT_EQ(cache->sweep().state, SweepState::Idle);
    EXPECT_EQ(test::u32_at(bytes(cache->display_globals_buffer()), 28), 0u);
}

struct RecentreCase {
    const char* name;
    float move_x;  ///< metres
    bool scrolls;
    std::int32_t shift_x;
};

class RecentreTest : public LightCacheTest, public ::testing::WithParamInterface<RecentreCase> {};

TEST_P(RecentreTest, LightsTheHiddenSideAndFlipsOnTheLastStep) {
    const RecentreCase& c = GetParam();
    settle_first_source({0, 0, 0});
    cache->set_source(device, OccupancyCache::create({c.move_x, 0, 0}));
    EXPECT_TRUE(cache->recentre_pending());
    auto frames = run_sweep();
    ASSERT_EQ(frames.size(), 34u);
    // The new grid goes to the GPU at once; the display keeps the old side until the end.
    bool whole_grid = false;
    for (const auto& w : frames[0].writes)
        whole_grid = whole_grid || (w.buffer == "quarn-sky-occupancy" && w.size == 8'388'608);
    EXPECT_TRUE(whole_grid);
    EXPECT_EQ(frames[0].pass_labels(), (std::vector<std::string>{"quarn-sky-visibility-pass"}));
    std::size_t scroll_frames = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        scroll_frames += frames[i].has_pass("quarn-scroll-pass") ? 1 : 0;
    EXPECT_EQ(scroll_frames, c.scrolls ? 1u : 0u);
    if (c.scrolls) {
        ASSERT_EQ(frames[1].pass_labels(), (std::vector<std::string>{"quarn-scroll-pass", "quarn-emitter-pass"}));
        EXPECT_EQ(frames[1].passes[0].dispatches.at(0).groups, (std::vector<std::string>{"quarn-scroll-compute-bind"}));
    }
    EXPECT_EQ(cache->displayed_side(), 1u);
    EXPECT_EQ(cache->display_origin(), (std::array<float, 3>{c.move_x, 0, 0}));
    EXPECT_EQ(cache->display_bind(), cache->side(1).sky_display);
    auto d = bytes(cache->display_globals_buffer());
    EXPECT_EQ(test::f32_at(d, 0), c.move_x);
    EXPECT_EQ(cache->frames_last_sweep(), 34u);
    EXPECT_FALSE(cache->recentre_pending());
}

TEST_P(RecentreTest, DisplayHoldsTheOldSideUntilTheLastStep) {
    const RecentreCase& c = GetParam();
    settle_first_source({0, 0, 0});
    cache->set_source(device, OccupancyCache::create({c.move_x, 0, 0}));
    for (int i = 0; i < 33; ++i) {
        frame();
        ASSERT_EQ(cache->displayed_side(), 0u) << i;
        ASSERT_EQ(cache->display_origin(), (std::array<float, 3>{0, 0, 0}));
        ASSERT_EQ(cache->compute_origin(), (std::array<float, 3>{c.move_x, 0, 0}));
        const Sweep s = cache->sweep();
        ASSERT_TRUE(s.recentre);
        ASSERT_EQ(s.state, c.scrolls ? SweepState::Scroll : SweepState::Plain);
        ASSERT_EQ(s.shift[0], c.shift_x);
    }
    if (c.scrolls) {
        // The bounce skips what the scroll carried over: shift and margin 8 in the globals.
        auto g = bytes(cache->bounce_globals_buffer());
        EXPECT_EQ(static_cast<std::int32_t>(test::u32_at(g, 112)), c.shift_x);
        EXPECT_EQ(test::u32_at(g, 124), 8u);
    }
    frame();
    EXPECT_EQ(cache->displayed_side(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shifts, RecentreTest,
                         ::testing::Values(RecentreCase{"three_cells", 1.5f, true, 3},
                                           RecentreCase{"seventy_nine_cells", 39.5f, true, 79},
                                           RecentreCase{"eighty_cells", 40.0f, false, 80},
                                           RecentreCase{"quarter_cell", 0.125f, false, 0},
                                           RecentreCase{"back_three_cells", -1.5f, true, -3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LightCacheTest, MeasuredCostShortensARecentre) {
    settle_first_source();
    // 0.2 ms a bounce slice while idle is 0.05 ms a layer: a 3-cell move then fits in 8 slices.
    cache->record_bounce_time(0.2);
    ASSERT_EQ(cache->estimate(), 0.05);
    cache->set_source(device, OccupancyCache::create({1.5f, 0, 0}));
    frame();
    EXPECT_EQ(cache->sweep().slices, 8u);
    auto rest = run_sweep();
    EXPECT_EQ(rest.size() + 1, 10u);  // sky, gather, 8 slices
    EXPECT_EQ(cache->displayed_side(), 1u);
}

TEST_F(LightCacheTest, SourcesDuringARecentreWaitForItsEnd) {
    settle_first_source();
    cache->set_source(device, OccupancyCache::create({1.5f, 0, 0}));
    frame();
    cache->set_source(device, OccupancyCache::create({3.0f, 0, 0}));
    cache->set_source(device, OccupancyCache::create({4.5f, 0, 0}));
    EXPECT_EQ(cache->compute_origin(), (std::array<float, 3>{1.5f, 0, 0}));
    run_sweep();
    EXPECT_EQ(cache->display_origin(), (std::array<float, 3>{1.5f, 0, 0}));
    EXPECT_TRUE(cache->recentre_pending());
    // Only the last one is handled, as the next re-centre.
    frame();
    EXPECT_EQ(cache->compute_origin(), (std::array<float, 3>{4.5f, 0, 0}));
    EXPECT_EQ(cache->sweep().shift[0], 6);
    run_sweep();
    EXPECT_EQ(cache->displayed_side(), 0u);
    EXPECT_EQ(cache->display_origin(), (std::array<float, 3>{4.5f, 0, 0}));
}

TEST_F(LightCacheTest, OccludersMovedDuringARecentreLandAfterItInOneUpload) {
    settle_first_source();
    CubeInstance box;
    box.offset = {10.25f, 10.25f, 10.25f};
    box.size = {0.5f, 0.5f, 0.5f};
    box.material = 3;
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 1u);
    cache->set_source(device, OccupancyCache::create({1.5f, 0, 0}));
    frame();  // the new grid is installed with the box on it
    box.offset[1] += 1.0f;
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 0u);
    box.offset[1] += 1.0f;
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 0u);
    auto frames = run_sweep();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        for (const auto& w : frames[i].writes)
            ASSERT_NE(w.buffer, "quarn-sky-occupancy") << i;
    std::size_t small_writes = 0;
    for (const auto& w : frames.back().writes)
        small_writes += w.buffer == "quarn-sky-occupancy" ? 1 : 0;
    EXPECT_EQ(small_writes, 2u);  // the cell it left and the cell it entered
    // Then a plain sweep lights the change.
    Frame next = frame();
    EXPECT_EQ(next.pass_labels(), (std::vector<std::string>{"quarn-sky-visibility-pass"}));
    EXPECT_FALSE(cache->sweep().recentre);
}

TEST_F(LightCacheTest, BounceTimingEstimateIsTheUpperMedianOfTheLastTwelve) {
    // Idle, a sample s counts as s × 32 / 128 per layer.
    struct Case {
        const char* name;
        std::vector<double> samples;
        std::optional<double> estimate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"three", {4, 8, 12}, 2.0},
        {"two_take_the_larger", {8, 4}, 2.0},
        {"one", {4}, 1.0},
        {"invalid_ignored", {0, -4, inf, nan}, std::nullopt},
        // The first (a huge outlier) falls out of the window of twelve.
        {"thirteen_keep_twelve", {4000, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8}, 2.0},
        {"twelve_keep_all", {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4, 4, 4, 4, 4}, 1000.0},
    };
    for (const Case& c : cases) {
        FakeDevice d;
        auto p = LightPipelines::create(d);
        auto lc = LightCache::create(d, p, create_materials_buffer(d, {}).value()).value();
        for (double s : c.samples)
            lc->record_bounce_time(s);
        EXPECT_EQ(lc->estimate(), c.estimate) << c.name;
    }
}

TEST_F(LightCacheTest, TimingDuringASweepCountsItsSlicesAndRelitFraction) {
    settle_first_source();
    cache->set_source(device, OccupancyCache::create({1.5f, 0, 0}));
    frame();
    frame();  // the scroll: relit fraction 1 − 109/128
    cache->record_bounce_time(1.0);
    const double relit = 1.0 - 109.0 / 128.0;
    ASSERT_TRUE(cache->estimate().has_value());
    EXPECT_NEAR(*cache->estimate(), 1.0 * 32 / 128 / relit, 1e-9);
}

TEST(RecentreSlices, FromTheEstimate) {
    struct Case {
        std::optional<double> estimate;
        double relit;
        double budget;
        std::uint32_t slices;
    };
    const double relit3 = 1.0 - 109.0 / 128.0;  // ≈ 0.148
    const Case cases[] = {
        {std::nullopt, relit3, 4.0, 32},
        {0.0, relit3, 4.0, 32},
        {-1.0, relit3, 4.0, 32},
        {std::numeric_limits<double>::infinity(), relit3, 4.0, 32},
        {0.01, relit3, 4.0, 8},   // 1 frame → 1 → at least 8
        {1.0, relit3, 4.0, 8},    // 4.7 → 5 → 8
        {2.0, relit3, 4.0, 16},   // 9.5 → 10 → 16
        {10.0, relit3, 4.0, 32},  // 48 → 64 → at most 32
        {2.0, relit3, 1.5, 32},   // 25.3 → 26 → 32
        {0.01, 0.6, 4.0, 32},     // half the grid or more: never below 32
        {1e30, relit3, 4.0, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recentre_slices(c.estimate, c.relit, c.budget), c.slices)
            << (c.estimate ? *c.estimate : -99) << " " << c.relit << " " << c.budget;
}

TEST(SweepTraceLines, Texts) {
    EXPECT_EQ(recentre_trace_line(1234.56, 3.14159), "quarn-sweep-trace: t=1234.6 recentre grid applied in 3.14 ms");
    SweepStep step{2, 34, 32, false, false, true, true, false, false};
    EXPECT_EQ(sweep_step_trace_line(5.0, step),
              "quarn-sweep-trace: t=5.0 step 2 of 34 (slices 32) sky=false gather=false bounce=true recentre=true "
              "full=false finished=false");
}

TEST(SweepPlan, StepsOfEachKind) {
    struct Case {
        const char* name;
        Sweep sweep;
        bool can_bounce;
        SweepStep expected;
    };
    auto sweep = [](std::uint32_t step, bool full, bool sky, bool bounce) {
        return Sweep{SweepState::Plain, {}, step, 32, full, sky, bounce, false};
    };
    const Case cases[] = {
        {"full", sweep(0, true, true, true), true, {0, 34, 32, true, true, true, false, true, true}},
        {"full_without_bounce", sweep(0, true, true, true), false, {0, 1, 32, true, false, false, false, true, true}},
        {"occupancy_first", sweep(0, false, true, true), true, {0, 34, 32, true, false, false, false, false, false}},
        {"occupancy_gather", sweep(1, false, true, true), true, {1, 34, 32, false, true, false, false, false, false}},
        {"occupancy_last", sweep(33, false, true, true), true, {33, 34, 32, false, false, true, false, false, true}},
        {"bounce_first", sweep(0, false, false, true), true, {0, 33, 32, false, true, false, false, false, false}},
        {"bounce_slice", sweep(1, false, false, true), true, {1, 33, 32, false, false, true, false, false, false}},
        {"bounce_switched_off", sweep(5, false, true, true), false, {5, 1, 32, false, false, false, false, false, true}},
        {"occupancy_slice", sweep(2, false, true, true), true, {2, 34, 32, false, false, true, false, false, false}},
        {"sky_alone", sweep(0, false, true, false), true, {0, 1, 32, true, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SweepStep s = plan_sweep_step(c.sweep, c.can_bounce);
        EXPECT_EQ(s.steps, c.expected.steps) << c.name;
        EXPECT_EQ(s.sky, c.expected.sky) << c.name;
        EXPECT_EQ(s.gather, c.expected.gather) << c.name;
        EXPECT_EQ(s.bounce, c.expected.bounce) << c.name;
        EXPECT_EQ(s.finished, c.expected.finished) << c.name;
    }
}

} // namespace
} // namespace quarn_render
