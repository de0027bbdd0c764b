/*
 * Times the debug report in three steps: summing up a full series of frame times, formatting a
 * report from filled inputs, and exporting a finished text through an outside tool. The last two
 * work in temporary folders named after the process id and delete them at the end. The export also
 * points PATH and TMPDIR at its folder for the whole process and puts them back after the loop, so
 * other code must not depend on them meanwhile.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <quarn_client/window/hud/debug_report.hpp>
#include <quarn_client/window/hud/hud_stats.hpp>
#include <quarn_client/window/hud/report_export.hpp>

namespace hud = quarn_client::window::hud;

namespace {

// Fills the series to its limit with scattered, repeatable values from 0 to 33.30: the first four
// are 0, 12.57, 25.14 and 4.40. No value comes twice within 3,331 samples.
hud::SampleSeries<float> reportbench_full_series() {
    hud::SampleSeries<float> series;
    for (std::size_t i = 0; i < hud::kMaxSeriesSamples; ++i)
        series.push(static_cast<float>((i * 7919) % 3331) * 0.01F);
    return series;
}

void BM_frame_time_summary_2400(benchmark::State& state) {
    const auto series = reportbench_full_series();
    for (auto _ : state)
        benchmark::DoNotOptimize(hud::frame_time_summary(series));
}
BENCHMARK(BM_frame_time_summary_2400);

void BM_format_debug_report(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("reportbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto log = folder / "server.log";
    {
        // The inner block closes the stream, so all 40 lines are in the file before the report is
        // formatted.
        std::ofstream out(log);
        for (int i = 0; i < 40; ++i)
            out << "tick " << i << " water regions 12 substeps 4\n";
    }
    const auto frames = reportbench_full_series();
    hud::SampleSeries<hud::WaitSample> waits;
    for (std::size_t i = 0; i < hud::kMaxSeriesSamples; ++i)
        waits.push({static_cast<float>(i % 5), static_cast<float>(i % 7)});
    hud::DebugReportInputs in;
    in.player = hud::ReportPlayer{{12.5, 40.0, -8.25}, 123456};
    // The inputs hold pointers to both series, which therefore have to outlive `in`.
    in.frame_times = &frames;
    in.waits = &waits;
    in.last_report = std::string(600, 'x') + " | " + std::string(600, 'y');
    in.renderer = hud::ReportRenderer{true, "Day 2 08:00", quarn_render::RenderView::Shaded, "scene GPU 2.0 ms", 300, 120};
    in.water.animating_tiles.assign(40, 3);
    // The names go in backwards, from 19 down to 0, so the list does not arrive in order.
    for (int i = 0; i < 20; ++i)
        in.environment.emplace_back("QUARN_VAR_" + std::to_string(19 - i), "value");
    in.server_log_path = log.string();
    for (auto _ : state)
        benchmark::DoNotOptimize(hud::format_debug_report(in));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_format_debug_report);

void BM_export_fake_tool(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("reportbench-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "tmp");
    // The link's target is an absolute path, so the tool still starts when PATH names this folder
    // alone.
    const auto tool = folder / "bin" / "clip";
    // The tool copies its input to its output, which the export sends to the null device.
    std::filesystem::create_symlink("/bin/cat", tool);
    const char* old_path = std::getenv("PATH");
    // Copied at once, because `setenv` may invalidate the pointer that `getenv` returned.
    const std::string saved_path = old_path ? old_path : "";
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved_tmp = old_tmp ? old_tmp : "";
    ::setenv("PATH", (folder / "bin").c_str(), 1);
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
    const std::string report(16 * 1024, 'r');
    for (auto _ : state)
        benchmark::DoNotOptimize(hud::export_debug_report(report));
    ::setenv("PATH", saved_path.c_str(), 1);
    // The old pointer is just tested for null here, not read. A TMPDIR that was unset is unset
    // again, since an empty value is not the same thing.
    if (old_tmp)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // The library may call this function several times, and `create_symlink` throws if the link is
    // still there.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_export_fake_tool)->Unit(benchmark::kMillisecond);

} // namespace
