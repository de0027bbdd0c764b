#include <quarn_render/gpu_timing.hpp>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeMapRequest;
using quarn_gpu::testsupport::FakeResolve;

// One nanosecond per tick: 1,000,000 ticks are 1 ms.
std::vector<std::uint64_t> ticks(double shadow_ms, double opaque_ms, double tone_ms, double sky_ms = 0, double bounce_ms = 0) {
    auto t = [](double ms) { return static_cast<std::uint64_t>(ms * 1e6); };
    std::uint64_t base = 1'000'000'000;
    return {base, base + t(shadow_ms), base + 10, base + 10 + t(opaque_ms), base + 20, base + 20 + t(tone_ms),
            base + 30, base + 30 + t(sky_ms), base + 40, base + 40 + t(bounce_ms)};
}

struct TimingFixture : ::testing::Test {
    FakeDevice device;
    GpuTiming timing = GpuTiming::create(device, 1.0f).value();
    std::vector<std::string> lines;

    void SetUp() override {
        ::unsetenv(kFrameTraceVariable);
        timing.set_trace_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override { ::unsetenv(kFrameTraceVariable); }

    // One frame: intake, passes that would carry the writes, resolve, submit, after_submit.
    bool frame(const std::vector<std::uint64_t>& values, bool sky = false, bool bounce = false, bool submit_hook = true) {
        timing.begin_frame();
        bool timed = timing.timed_this_frame();
        EXPECT_EQ(timing.pass_writes(0, 1).has_value(), timed);
        device.set_query_values(*timing.query_set(), values);
        auto encoder = device.create_command_encoder("quarn-test-frame");
        timing.resolve(*encoder, sky, bounce);
        device.submit(std::move(encoder));
        if (submit_hook)
            timing.after_submit(device);
        return timed;
    }
    const PassTimes& times() const { return std::get<PassTimes>(timing.gpu_pass_times()); }
};

TEST_F(TimingFixture, ResultsArriveLaterWithoutBlocking) {
    EXPECT_EQ(timing.gpu_pass_times(), GpuPassTimes{TimingWaiting{}});
    EXPECT_TRUE(frame(ticks(1, 2, 0.5)));   // slot 0
    EXPECT_TRUE(frame(ticks(9, 9, 9)));     // slot 1: slot 0's mapping not done, still waiting
    EXPECT_EQ(timing.gpu_pass_times(), GpuPassTimes{TimingWaiting{}});
    EXPECT_EQ(device.recorded<FakeMapRequest>().size(), 2u);
    device.finish_maps();
    device.poll();
    EXPECT_TRUE(frame(ticks(3, 3, 3)));  // slot 2: takes slots 0 and 1 in slot order
    EXPECT_EQ(times(), (PassTimes{9, 9, 9, std::nullopt, std::nullopt}));
    EXPECT_EQ(timing.timed_slot(), 2u);
    EXPECT_EQ(timing.frame_counter(), 3u);

    // Slot 2 still mapping at its next turn: that frame is skipped, the others are timed.
    EXPECT_TRUE(frame(ticks(4, 4, 4)));  // slot 0
    EXPECT_TRUE(frame(ticks(4, 4, 4)));  // slot 1
    EXPECT_FALSE(frame(ticks(4, 4, 4))); // slot 2 busy
    auto resolves = device.recorded<FakeResolve>();
    EXPECT_EQ(resolves.size(), 5u);
    for (const auto& r : resolves) {
        EXPECT_EQ(r.query_set, "quarn-game-pass-timestamps");
        EXPECT_EQ(r.first, 0u);
        EXPECT_EQ(r.count, 10u);
        EXPECT_EQ(r.destination, "quarn-game-timestamp-resolve");
    }
}

TEST_F(TimingFixture, BackwardsPairsFailuresAndSkyPersistence) {
    auto backwards = ticks(1, 1, 1);
    backwards[1] = backwards[0] - 5;  // t1 < t0
    frame(backwards, /*sky=*/true, /*bounce=*/true);
    device.finish_maps();
    device.poll();
    frame(ticks(1, 1, 1));
    EXPECT_EQ(times().shadow, 0.0);
    EXPECT_EQ(times().sky, 0.0);
    EXPECT_EQ(timing.take_bounce_times(), std::vector<double>{0.0});
    EXPECT_TRUE(timing.take_bounce_times().empty());

    // A later result without a sky pass keeps the sky time shown.
    frame(ticks(1, 1, 1, 2.5));  // slot 2 (slot 1 waits from the frame above)
    device.finish_maps();
    device.poll();
    frame(ticks(1, 1, 1));
    EXPECT_EQ(times().sky, 0.0);
    EXPECT_EQ(times().opaque, 1.0);

    // A failed mapping is dropped: the slot becomes idle and the times stay.
    PassTimes before = times();
    device.finish_maps(false);
    device.poll();
    EXPECT_TRUE(frame(ticks(7, 7, 7)));
    EXPECT_EQ(times(), before);
}

TEST_F(TimingFixture, AFrameWithoutShadowPassesReportsNoShadowTime) {
    // The queries still hold an earlier frame's shadow timestamps; this frame wrote none of its own.
    timing.begin_frame();
    timing.set_shadow_drawn(false);
    device.set_query_values(*timing.query_set(), ticks(30, 2, 1));
    auto encoder = device.create_command_encoder("quarn-test-frame");
    timing.resolve(*encoder, false, false);
    device.submit(std::move(encoder));
    timing.after_submit(device);
    device.finish_maps();
    device.poll();
    frame(ticks(5, 2, 1));  // takes the frame above; draws its own shadows
    EXPECT_EQ(times(), (PassTimes{0, 2, 1, std::nullopt, std::nullopt}));
    device.finish_maps();
    device.poll();
    frame(ticks(1, 1, 1));
    EXPECT_EQ(times().shadow, 5.0);
}

TEST_F(TimingFixture, WithoutAfterSubmitEveryFrameIsTimedAndNothingIsMapped) {
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(frame(ticks(1, 1, 1), false, false, /*submit_hook=*/false));
    EXPECT_TRUE(device.recorded<FakeMapRequest>().empty());
    EXPECT_EQ(device.recorded<FakeResolve>().size(), 5u);
    EXPECT_EQ(timing.gpu_pass_times(), GpuPassTimes{TimingWaiting{}});
}

TEST_F(TimingFixture, TraceLinesFollowTheRule) {
    ::setenv(kFrameTraceVariable, "", 1);
    struct Case {
        std::vector<std::uint64_t> values;
        bool sky, bounce;
        std::optional<std::string> tail;  // the line after "t=…"
    };
    const Case cases[] = {
        {ticks(1.2, 1.5, 0.5), false, false, std::nullopt},                               // 3.2 ms scene
        {ticks(2, 3, 1), false, false, " scene 6.0 ms (shadow 2.0, opaque 3.0, tone 1.0)\n"},
        {ticks(0.1, 0.1, 0.1, 0, 1.25), false, true, " scene 0.3 ms (shadow 0.1, opaque 0.1, tone 0.1) + bounce 1.2\n"},
        {ticks(0.1, 0.1, 0.1, 0.44, 2), true, true, " scene 0.3 ms (shadow 0.1, opaque 0.1, tone 0.1) + sky 0.4 + bounce 2.0\n"},
    };
    const std::regex head(R"(^quarn-gpu-trace: t=\d+\.\d( .*\n)$)");
    for (const auto& c : cases) {
        lines.clear();
        frame(c.values, c.sky, c.bounce);
        device.finish_maps();
        device.poll();
        timing.begin_frame();  // the intake writes the line
        if (!c.tail) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
        EXPECT_EQ(m[1].str(), *c.tail);
    }
    ::unsetenv(kFrameTraceVariable);
    lines.clear();
    frame(ticks(20, 20, 20), true, true);
    device.finish_maps();
    device.poll();
    timing.begin_frame();
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace quarn_render
