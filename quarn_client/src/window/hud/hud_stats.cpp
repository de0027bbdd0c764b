/*
 * Gathers frame timings and turns them, together with prediction counters, into the text of the
 * HUD report. record_frame adds one frame to the running statistics; hud_perf_line formats them
 * and then clears the part that belongs to one interval, so a second call straight after would
 * report an empty interval. hud_report_due tells when the next report is wanted. The other line
 * builders change no state, and compose_hud_report joins the finished pieces with bars.
 */
#include <quarn_client/window/hud/hud_stats.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <quarn_core/numeric.hpp>

namespace quarn_client::window::hud {
namespace {

double seconds_between(InteractiveClock::time_point from, InteractiveClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A counter that fell below the value last seen gives 0 instead of wrapping: now 3 and seen 10
// would otherwise become a huge unsigned number.
std::uint64_t floored_delta(std::uint64_t now, std::uint64_t seen) { return now > seen ? now - seen : 0; }

void raise(float& maximum, float value) { maximum = quarn_core::nan_max(maximum, value); }

} // namespace

void record_frame(HudStats& stats, const FrameTimes& frame) {
    // The first frame has no predecessor to measure from, so it only sets the starting point.
    if (stats.last_frame) {
        auto interval_ms = static_cast<float>(seconds_between(*stats.last_frame, frame.start) * 1000.0);
        // An average of 0 means none yet, so the first interval is taken whole. After that a new
        // interval weighs one tenth: an average of 16 ms and an interval of 26 ms give 17 ms.
        stats.frame_avg_ms = stats.frame_avg_ms == 0.0F ? interval_ms : 0.9F * stats.frame_avg_ms + 0.1F * interval_ms;
    }
    stats.last_frame = frame.start;
    ++stats.frames;
    raise(stats.frame_max_ms, frame.frame_ms);
    raise(stats.hud_cpu_max_ms, frame.hud_cpu_ms);
    stats.hud_cpu_total_ms += frame.hud_cpu_ms;
    // GPU times may be missing for a frame, so they have their own sample count; dividing by the
    // frame count would pull the average down.
    if (frame.gpu_ms) {
        stats.gpu_total_ms += *frame.gpu_ms;
        raise(stats.gpu_max_ms, *frame.gpu_ms);
        ++stats.gpu_samples;
    }
    if (frame.upload_ms)
        raise(stats.upload_max_ms, *frame.upload_ms);
}

std::vector<std::string> frame_time_summary(const SampleSeries<float>& frame_times) {
    // Sorts a copy, so the series keeps its own order.
    std::vector<float> sorted(frame_times.samples().begin(), frame_times.samples().end());
    if (sorted.empty())
        return {};
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    float sum = 0;
    for (float sample : sorted)
        sum += sample;
    const float mean = sum / static_cast<float>(n);
    // Picks the nearest existing sample without interpolating: with 10 samples p50 is 0.5 * 9 =
    // 4.5, rounded to index 5, the sixth smallest. The cap at n - 1 keeps the index inside the
    // list.
    auto percentile = [&](double p) {
        // std::round takes halves away from zero.
        auto index = static_cast<std::size_t>(std::round(p * static_cast<double>(n - 1)));
        return sorted[std::min(index, n - 1)];
    };
    // A sample equal to the threshold is not over it: of 5, 8, 20 and 40 ms, two are over 8 ms,
    // which gives 50%.
    auto share_over = [&](float threshold) {
        // The list is sorted: everything after the last sample <= threshold is over it.
        auto over = static_cast<std::size_t>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), threshold));
        return static_cast<double>(over) * 100.0 / static_cast<double>(n);
    };
    return {
        fmt::format("last {} frames: mean {:.1f} ms, p50 {:.1f}, p90 {:.1f}, p99 {:.1f}, worst {:.1f}", n, mean,
                    percentile(0.5), percentile(0.9), percentile(0.99), sorted.back()),
        fmt::format("over 8 ms {:.1f}%, over 16 ms {:.2f}%, over 33 ms {:.2f}%", share_over(8.0F), share_over(16.0F),
                    share_over(33.0F)),
    };
}

std::string hud_perf_line(HudStats& stats, InteractiveClock::time_point now, const PredictionCounters& counters) {
    // The first report has no earlier one to measure from and assumes half a second, the interval
    // hud_report_due uses; 30 frames then read as 60 fps.
    const double elapsed = stats.last_report ? seconds_between(*stats.last_report, now) : 0.5;
    const double fps = static_cast<double>(stats.frames) / elapsed;
    // Dividing by at least 1 keeps an interval without frames from dividing zero by zero.
    const double hud_cpu_avg = stats.hud_cpu_total_ms / static_cast<double>(std::max<std::uint32_t>(stats.frames, 1));
    const std::string gpu = stats.gpu_samples > 0
                                ? fmt::format("{:.3f} ms (avg) / {:.3f} ms (max)",
                                              stats.gpu_total_ms / static_cast<double>(stats.gpu_samples),
                                              stats.gpu_max_ms)
                                : std::string("unavailable");
    // The counters run on over the whole session while the line shows only what was added since
    // the last report. The differences must be taken before the seen values are overwritten below.
    const auto corrections = floored_delta(counters.corrections, stats.corrections_seen);
    const auto idle = floored_delta(counters.idle_corrections, stats.idle_corrections_seen);
    const auto unmatched = floored_delta(counters.unmatched, stats.unmatched_seen);
    std::array<std::uint64_t, 3> cache{};
    for (std::size_t i = 0; i < cache.size(); ++i)
        cache[i] = floored_delta(counters.window_cache[i], stats.window_cache_seen[i]);
    stats.corrections_seen = counters.corrections;
    stats.idle_corrections_seen = counters.idle_corrections;
    stats.unmatched_seen = counters.unmatched;
    stats.window_cache_seen = counters.window_cache;
    // Steps per second over the measured span: 120 steps in 2000 ms are 60 Hz. An empty span shows
    // 0 instead of dividing by it.
    const double hz = counters.prediction_span_ms == 0.0
                          ? 0.0
                          : static_cast<double>(counters.prediction_steps) * 1000.0 / counters.prediction_span_ms;

    std::string line = fmt::format(
        "{:.0f} fps | frame {:.1f} ms (avg) / {:.1f} ms (max) | HUD CPU {:.3f} ms (avg) / {:.3f} ms (max), GPU {} | "
        "buffer upload {:.1f} ms (max) | rebuild {:.1f} ms ({} changed greedy chunks) | server tick {} | "
        "+{} corrections ({} idle) (lifetime max {:.3f} m idle {:.3f} m vert {:.3f} m horiz {:.3f} m) | "
        "+{} unmatched (lifetime max displacement {:.3f} m) | prediction {:.1f} Hz, backlog max {}, dropped {} | "
        "window cache: {} sweeps ({} rebuilt), {} terrain fallbacks",
        fps, stats.frame_avg_ms, stats.frame_max_ms, hud_cpu_avg, stats.hud_cpu_max_ms, gpu, stats.upload_max_ms,
        stats.rebuild_ms, stats.changed_chunks, counters.server_tick, corrections, idle, counters.max_error_m,
        counters.max_idle_error_m, counters.max_vertical_error_m, counters.max_horizontal_error_m, unmatched,
        counters.max_unmatched_displacement_m, hz, counters.backlog_max, counters.dropped_inputs, cache[0], cache[1],
        cache[2]);

    // Starts the next interval. The smoothed frame average, the last frame's time and the rebuild
    // figures are not cleared and carry over.
    stats.last_report = now;
    stats.frames = 0;
    stats.hud_cpu_total_ms = 0;
    stats.gpu_total_ms = 0;
    stats.frame_max_ms = 0;
    stats.upload_max_ms = 0;
    stats.hud_cpu_max_ms = 0;
    stats.gpu_max_ms = 0;
    stats.gpu_samples = 0;
    return line;
}

std::optional<std::string> hud_headroom_line(const SampleSeries<float>& cpu_times, std::optional<double> gpu_ms) {
    if (cpu_times.empty())
        return std::nullopt;
    float sum = 0;
    for (float sample : cpu_times.samples())
        sum += sample;
    const float cpu = sum / static_cast<float>(cpu_times.size());
    // The slower side sets the rate, as if CPU and GPU worked side by side: 4 ms and 10 ms give
    // 100 fps, not 71. Without a GPU time the CPU decides alone.
    float limit = cpu;
    std::string gpu_text = "n/a";
    if (gpu_ms) {
        const auto g = static_cast<float>(*gpu_ms);
        // std::max returns its first argument when the comparison involves NaN, so a NaN GPU time
        // leaves the CPU time as the limit.
        const float larger = std::max(cpu, g);
        limit = std::isnan(larger) ? cpu : larger;
        gpu_text = fmt::format("{:.1f} ms", g);
    }
    // The floor of 0.01 ms avoids dividing by zero and caps the estimate at 100000 fps.
    const float fps = 1000.0F / std::max(limit, 0.01F);
    return fmt::format("headroom ~{:.0f} fps (CPU {:.1f} ms, GPU {} per frame)", fps, cpu, gpu_text);
}

std::string sky_occupancy_line(std::uint64_t resident, std::uint64_t unknown, std::uint64_t solid_cells) {
    return fmt::format("sky occupancy {} resident / {} unknown bricks, {} solid cells", resident, unknown, solid_cells);
}

// Splits at the first bar only: "a | b | c" gives "a" and "b | c". The views point into the given
// text and are good only as long as it is.
std::optional<std::pair<std::string_view, std::string_view>> split_once_bar(std::string_view text) {
    constexpr std::string_view kBar = " | ";
    auto at = text.find(kBar);
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + kBar.size())};
}

std::string compose_hud_report(std::string_view perf_line, std::string_view body_stats,
                               const std::optional<std::string>& headroom,
                               const std::optional<std::array<double, 3>>& feet,
                               const std::optional<ReportRendererLines>& renderer) {
    std::string base = fmt::format("{} | {}", perf_line, body_stats);
    if (headroom) {
        // Headroom goes behind the first segment, so it lands next to the fps figure of the line
        // from hud_perf_line. The split views point into base; the new string is complete before
        // it replaces base.
        if (auto split = split_once_bar(base))
            base = fmt::format("{} | {} | {}", split->first, *headroom, split->second);
        else
            base = fmt::format("{} | {}", base, *headroom);
    }
    if (feet)
        base += fmt::format(" | feet ({:.2f}, {:.2f}, {:.2f}) m", (*feet)[0], (*feet)[1], (*feet)[2]);
    if (renderer)
        base += fmt::format(" | {} | {}", renderer->scene_gpu_line, renderer->sky_occupancy_line);
    return base;
}

std::string hud_report_title(std::string_view report) { return fmt::format("Quarn brimlet — interactive | {}", report); }

bool hud_report_due(const HudStats& stats, InteractiveClock::time_point now) {
    // With no report made yet, one is due at once.
    return !stats.last_report || now - *stats.last_report >= std::chrono::milliseconds(500);
}

} // namespace quarn_client::window::hud
