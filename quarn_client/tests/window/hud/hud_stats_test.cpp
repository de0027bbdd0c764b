/*
 * Checks the figures and text lines the HUD builds from frame samples and counters, mostly by
 * comparing whole strings, so a change in wording, rounding or order shows up. Measurements gather
 * in a HudStats through record_frame; hud_perf_line turns them into a report and starts the next
 * interval, and compose_hud_report joins that line with the others. The last tests read the
 * connection status and the pose from an InteractiveShared, which they fill first as its writers
 * would.
 */
#include <quarn_client/window/hud/hud_stats.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/admin_menu.hpp>

namespace hud = quarn_client::window::hud;
using namespace std::chrono_literals;

namespace {

// Samples go in oldest first; beyond 2400 of them the earliest would drop out of the series.
hud::SampleSeries<float> hudstats_series(std::initializer_list<float> samples) {
    hud::SampleSeries<float> series;
    for (float s : samples)
        series.push(s);
    return series;
}

} // namespace

// Of 2405 pushes the first five, 0 to 4, are pushed out, which leaves 5 at the front and 2404 at
// the back.
TEST(HudStatsTest, SeriesKeepsTheNewest2400) {
    hud::SampleSeries<float> series;
    for (int i = 0; i < 2405; ++i)
        series.push(static_cast<float>(i));
    ASSERT_EQ(series.size(), 2400U);
    EXPECT_EQ(series.samples().front(), 5.0F);
    EXPECT_EQ(series.samples().back(), 2404.0F);
}

// The expected percentiles fit the sorted sample at index p × (n − 1), rounded: for ten samples
// p50 is 4.5, so index 5 and 6.0 ms, and p90 is 8.1, so index 8 and 9.0 ms. The ten samples are
// given in descending order, so the result cannot lean on the input being sorted. "Over" is
// strict: of 8, 16, 33 and 34 three exceed 8 ms, giving 75%, and only 34 exceeds 33 ms.
TEST(HudStatsTest, FrameTimeSummaryVectors) {
    struct Case {
        std::initializer_list<float> samples;
        std::string line1;
        std::string line2;
    };
    const Case cases[] = {
        {{20.0F}, "last 1 frames: mean 20.0 ms, p50 20.0, p90 20.0, p99 20.0, worst 20.0",
         "over 8 ms 100.0%, over 16 ms 100.00%, over 33 ms 0.00%"},
        {{8.0F, 16.0F, 33.0F, 34.0F}, "last 4 frames: mean 22.8 ms, p50 33.0, p90 34.0, p99 34.0, worst 34.0",
         "over 8 ms 75.0%, over 16 ms 50.00%, over 33 ms 25.00%"},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, "last 10 frames: mean 5.5 ms, p50 6.0, p90 9.0, p99 10.0, worst 10.0",
         "over 8 ms 20.0%, over 16 ms 0.00%, over 33 ms 0.00%"},
    };
    for (const auto& c : cases) {
        auto lines = hud::frame_time_summary(hudstats_series(c.samples));
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0], c.line1);
        EXPECT_EQ(lines[1], c.line2);
    }
    // An empty series gives no lines at all, rather than lines with a division by zero frames.
    EXPECT_TRUE(hud::frame_time_summary(hud::SampleSeries<float>{}).empty());
}

// The slower of the mean CPU time and the GPU time sets the rate: CPU (3 + 5) / 2 = 4 ms against
// GPU 10 ms gives 1000 / 10 = 100 fps.
TEST(HudStatsTest, HeadroomLine) {
    struct Case {
        std::initializer_list<float> cpu;
        std::optional<double> gpu;
        std::optional<std::string> line;
    };
    // The edge cases: a CPU time of 0 is capped at 100000 fps, as if the frame took 0.01 ms; a NaN
    // GPU time is printed but leaves the rate to the CPU, 1000 / 5 = 200; without CPU samples
    // there is no line, even when a GPU time is known.
    const Case cases[] = {
        {{3.0F, 5.0F}, 10.0, "headroom ~100 fps (CPU 4.0 ms, GPU 10.0 ms per frame)"},
        {{4.0F}, std::nullopt, "headroom ~250 fps (CPU 4.0 ms, GPU n/a per frame)"},
        {{0.0F}, std::nullopt, "headroom ~100000 fps (CPU 0.0 ms, GPU n/a per frame)"},
        {{5.0F}, std::numeric_limits<double>::quiet_NaN(), "headroom ~200 fps (CPU 5.0 ms, GPU nan ms per frame)"},
        {{}, 10.0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hud::hud_headroom_line(hudstats_series(c.cpu), c.gpu), c.line);
}

TEST(HudStatsTest, RecordFrameSmoothsAndIgnoresNanMaxima) {
    hud::HudStats stats;
    const auto t0 = quarn_client::InteractiveClock::time_point{} + 1s;
    // The first frame has no earlier time to measure from, so the average stays at 0.
    hud::record_frame(stats, {t0, 5.0F, 1.0F, 2.0F, std::nullopt});
    EXPECT_EQ(stats.frame_avg_ms, 0.0F);
    // The first measured gap, 20 ms, becomes the average outright instead of being blended with
    // the initial 0. The NaN values must not replace the maxima of the frame before.
    hud::record_frame(stats, {t0 + 20ms, std::nanf(""), std::nanf(""), std::nanf(""), 3.0F});
    EXPECT_FLOAT_EQ(stats.frame_avg_ms, 20.0F);
    hud::record_frame(stats, {t0 + 30ms, 4.0F, 0.5F, std::nullopt, 1.0F});
    // Later gaps are smoothed with weight 0.1: 0.9 × 20 + 0.1 × 10 = 19 ms.
    EXPECT_FLOAT_EQ(stats.frame_avg_ms, 0.9F * 20.0F + 0.1F * 10.0F);
    EXPECT_EQ(stats.frames, 3U);
    // The maximum comes from the durations passed in, 5 and 4, and not from the 20 ms gap that
    // feeds the average.
    EXPECT_EQ(stats.frame_max_ms, 5.0F);
    EXPECT_EQ(stats.hud_cpu_max_ms, 1.0F);
    EXPECT_EQ(stats.upload_max_ms, 2.0F);
    // Only the two frames that brought a GPU time count, 3 + 1 = 4 ms, so a frame without one does
    // not pull the GPU average down.
    EXPECT_EQ(stats.gpu_samples, 2U);
    EXPECT_DOUBLE_EQ(stats.gpu_total_ms, 4.0);
    EXPECT_EQ(stats.gpu_max_ms, 3.0F);
}

TEST(HudStatsTest, PerfLineFirstReportDeltasAndReset) {
    hud::HudStats stats;
    stats.frames = 30;
    stats.hud_cpu_total_ms = 3.0;
    stats.frame_max_ms = 9.0F;
    stats.corrections_seen = 10;
    // Two of these three are not exceeded by the new counters {7, 5, 1}: the differences are 2, 0
    // and, for the one that fell from 5 to 1, again 0 instead of an unsigned wrap-around.
    stats.window_cache_seen = {5, 5, 5};
    hud::PredictionCounters counters;
    counters.server_tick = 77;
    counters.corrections = 4; // went down since the last report
    counters.idle_corrections = 2;
    counters.window_cache = {7, 5, 1};
    counters.prediction_steps = 60;
    counters.prediction_span_ms = 1000.0;
    const auto now = quarn_client::InteractiveClock::time_point{} + 10s;
    const std::string line = hud::hud_perf_line(stats, now, counters);
    // No report came before this one, and 30 frames at 60 fps amount to an interval of half a
    // second, not the 10 s since the clock's zero. The HUD CPU average is 3.0 ms / 30 = 0.100 ms,
    // and 60 prediction steps over 1000 ms make 60 Hz.
    EXPECT_EQ(line, "60 fps | frame 0.0 ms (avg) / 9.0 ms (max) | HUD CPU 0.100 ms (avg) / 0.000 ms (max), GPU "
                    "unavailable | buffer upload 0.0 ms (max) | rebuild 0.0 ms (0 changed greedy chunks) | server "
                    "tick 77 | +0 corrections (2 idle) (lifetime max 0.000 m idle 0.000 m vert 0.000 m horiz 0.000 "
                    "m) | +0 unmatched (lifetime max displacement 0.000 m) | prediction 60.0 Hz, backlog max 0, "
                    "dropped 0 | window cache: 2 sweeps (0 rebuilt), 0 terrain fallbacks");
    // Reporting changes the stats: the interval's totals and maxima go back to zero, while the
    // seen counters take the current values, even lower ones, so that the next differences start
    // from there.
    EXPECT_EQ(stats.last_report, now);
    EXPECT_EQ(stats.frames, 0U);
    EXPECT_EQ(stats.frame_max_ms, 0.0F);
    EXPECT_EQ(stats.hud_cpu_total_ms, 0.0);
    EXPECT_EQ(stats.corrections_seen, 4U);
    EXPECT_EQ(stats.window_cache_seen, (std::array<std::uint64_t, 3>{7, 5, 1}));

    // The next interval: 10 frames in 2 s with GPU times.
    stats.frames = 10;
    stats.gpu_total_ms = 6.0;
    stats.gpu_samples = 4;
    stats.gpu_max_ms = 2.5F;
    // Now the real time since the last report counts: 10 frames / 2 s = 5 fps. The GPU average
    // divides by its own samples, 6.0 / 4 = 1.5 ms, not by the frames.
    const std::string next = hud::hud_perf_line(stats, now + 2s, counters);
    EXPECT_TRUE(next.starts_with("5 fps | "));
    EXPECT_NE(next.find("GPU 1.500 ms (avg) / 2.500 ms (max) |"), std::string::npos);
    EXPECT_EQ(stats.gpu_samples, 0U);
    // The previous call moved last_report to now + 2s; a report is due from exactly 500 ms after
    // it.
    EXPECT_FALSE(hud::hud_report_due(stats, now + 2s + 499ms));
    EXPECT_TRUE(hud::hud_report_due(stats, now + 2s + 500ms));
}

// The headroom goes in after the first part of the performance line, ahead of the rest of it, then
// come the bodies line and the feet position or renderer lines if given. Feet are rounded to
// centimetres, so -2.346 reads -2.35.
TEST(HudStatsTest, ReportComposition) {
    struct Case {
        std::string perf;
        std::optional<std::string> headroom;
        std::optional<std::array<double, 3>> feet;
        bool renderer;
        std::string report;
    };
    const Case cases[] = {
        {"60 fps | frame 1.0 ms", "H", std::nullopt, false, "60 fps | H | frame 1.0 ms | bodies 3"},
        {"60 fps", "H", std::array{1.0, -2.346, 3.0}, false, "60 fps | H | bodies 3 | feet (1.00, -2.35, 3.00) m"},
        {"60 fps", std::nullopt, std::nullopt, true, "60 fps | bodies 3 | gpu 1 ms | sky 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hud::compose_hud_report(c.perf, "bodies 3", c.headroom, c.feet,
                                          c.renderer ? std::optional(hud::ReportRendererLines{"gpu 1 ms", "sky 2"})
                                                     : std::nullopt),
                  c.report);
    // A base without any bar: the headroom goes at the end.
    EXPECT_FALSE(hud::split_once_bar("60 fps").has_value());
    EXPECT_EQ(hud::compose_hud_report("a", "b", "H", std::nullopt, std::nullopt), "a | H | b");
    EXPECT_EQ(hud::hud_report_title("a | b"), "Quarn brimlet — interactive | a | b");
    hud::HudStats stats;
    stats.sky_resident = 3;
    stats.sky_unknown = 4;
    stats.sky_solid_cells = 5;
    EXPECT_EQ(hud::sky_occupancy_line(stats), "sky occupancy 3 resident / 4 unknown bricks, 5 solid cells");
}

// A server reply takes precedence over the waiting text, as the first case shows with both set. In
// the third the escape byte 0x1b becomes U+FFFD, so a reply cannot send control sequences, while
// the printable "[2Jb" after it stays. No regions means no water line.
TEST(HudStatsTest, ConnectionStatusLines) {
    struct Case {
        std::optional<std::string> reply;
        bool accepted;
        bool waiting;
        std::size_t regions;
        std::optional<std::string> status;
        std::optional<std::string> water;
    };
    const Case cases[] = {
        {"welcome", true, true, 0, "Server: welcome", std::nullopt},
        {"full", false, false, 2, "Refused: full", "Water: 2 regions replicated"},
        {"a\x1b[2Jb", false, false, 0, "Refused: a\xEF\xBF\xBD[2Jb", std::nullopt},
        {std::nullopt, false, true, 1, "Waiting for the server...", "Water: 1 regions replicated"},
        {std::nullopt, false, false, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case needs its own shared state, or the water and reply of earlier cases would
        // carry over.
        quarn_client::InteractiveShared shared;
        if (c.reply)
            shared.set_admin_status({3, c.accepted, *c.reply});
        // Water in as many tiles of the surfaces the frame draws, as the network's updates put it.
        const quarn_protocol::ColumnWaterSpan span{0, 8, 64, 0};
        // Every update goes to a different tile, since the water line counts tiles that hold water
        // and not updates.
        for (int tile = 0; tile < static_cast<int>(c.regions); ++tile)
            shared.with_surfaces([&](quarn_replica::ColumnSurfaces& s) {
                s.apply_update(tile, 0, 0, std::span(&span, 1), std::chrono::steady_clock::now());
            });
        hud::MenuStatusInputs inputs;
        inputs.waiting_for_server = c.waiting;
        inputs.flying = true;
        inputs.quality_name = "High";
        inputs.clock_text = "Day 1";
        inputs.frame_lines = {"l1"};
        auto model = hud::connection_status_lines(shared, inputs);
        // Only the status and water lines are derived from the shared state; the checks after them
        // show the menu inputs passing through unchanged, with the volume that was not set staying
        // 0.
        EXPECT_EQ(model.admin_status, c.status);
        EXPECT_EQ(model.water_line, c.water);
        EXPECT_TRUE(model.flying);
        EXPECT_EQ(model.quality_name, "High");
        EXPECT_EQ(model.clock_text, "Day 1");
        EXPECT_EQ(model.frame_lines, std::vector<std::string>{"l1"});
        EXPECT_EQ(model.nature_volume, 0.0F);
    }
}

// A position counts only once published_at is set: before that the result is the given eye, or
// nothing. Afterwards {1, 2, 3} is returned when no eye is given, but an eye still wins.
TEST(HudStatsTest, LatestPose) {
    quarn_client::InteractiveShared shared;
    shared.update_pose([](quarn_client::PredictedPlayer& pose) { pose.state.position = {1, 2, 3}; });
    EXPECT_EQ(shared.latest_pose(std::nullopt), std::nullopt);
    const std::array<double, 3> eye{9, 8, 7};
    EXPECT_EQ(shared.latest_pose(eye), eye);
    shared.update_pose([](quarn_client::PredictedPlayer& pose) {
        pose.published_at = quarn_client::InteractiveClock::time_point{} + 1s;
    });
    EXPECT_EQ(shared.latest_pose(std::nullopt), (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(shared.latest_pose(eye), eye);
}
