#pragma once
// Per-frame figures of a device for the frame benchmarks: what its render passes drew and the CPU
// time of its queue thread between two readings, and the CPU time of the calling thread. On a
// software device these are what the program decides (how much it draws, how it records), while the
// frame's wall time is mostly the rasterizer's.

#include <time.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_gpu/device.hpp>

namespace quarn_gpu::testsupport {

/// CPU seconds the calling thread has used so far.
inline double thread_cpu_s() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// One reading of a device's counts.
struct DeviceReading {
    std::vector<PassDraws> draws;
    double queue_cpu_s = 0;
};

inline DeviceReading read_device(const Device& device) {
    return {device.pass_draws(), device.queue_thread_cpu_seconds().value_or(0.0)};
}

/// The counter stem of a pass label: "quarn-game-opaque-pass" gives "game_opaque".
inline std::string pass_counter_stem(std::string_view label) {
    if (label.starts_with("quarn-"))
        label.remove_prefix(6);
    if (label.ends_with("-pass"))
        label.remove_suffix(5);
    std::string stem(label);
    for (char& c : stem)
        if (c == '-')
            c = '_';
    return stem;
}

/// Per frame over `frames` frames between two readings taken `wall_s` seconds apart:
/// "queue_cpu_ms", every pass label's "<stem>_draws", "<stem>_triangles" and "<stem>_passes",
/// and "draws" and "triangles" over all passes. A pass that keeps its layer until something changes
/// (a label in `redrawn_on_change`) is drawn as often as the world changes in wall time, so a slow
/// frame takes more of its redraws than a fast one: for such a pass also "<stem>_triangles_per_pass"
/// and "<stem>_passes_per_s" (both 0 when it was not drawn in between), and "every_frame_draws" and
/// "every_frame_triangles" leave it out.
inline std::vector<std::pair<std::string, double>> per_frame_figures(
    const DeviceReading& before, const DeviceReading& after, double frames, double wall_s = 0,
    std::span<const std::string_view> redrawn_on_change = {}) {
    std::vector<std::pair<std::string, double>> out;
    out.emplace_back("queue_cpu_ms", (after.queue_cpu_s - before.queue_cpu_s) * 1e3 / frames);
    double draws = 0, triangles = 0, every_draws = 0, every_triangles = 0;
    const std::vector<PassDraws> between = pass_draws_between(before.draws, after.draws);
    for (std::string_view label : redrawn_on_change)
        if (std::none_of(between.begin(), between.end(), [&](const PassDraws& d) { return d.label == label; })) {
            // Kept all along: no redraw is the best a cached layer can do.
            const std::string stem = pass_counter_stem(label);
            out.emplace_back(stem + "_triangles_per_pass", 0.0);
            out.emplace_back(stem + "_passes_per_s", 0.0);
        }
    for (const PassDraws& d : between) {
        const std::string stem = pass_counter_stem(d.label);
        out.emplace_back(stem + "_draws", static_cast<double>(d.draws) / frames);
        out.emplace_back(stem + "_triangles", static_cast<double>(d.triangles) / frames);
        out.emplace_back(stem + "_passes", static_cast<double>(d.passes) / frames);
        draws += static_cast<double>(d.draws);
        triangles += static_cast<double>(d.triangles);
        if (std::find(redrawn_on_change.begin(), redrawn_on_change.end(), d.label) != redrawn_on_change.end()) {
            if (d.passes > 0)
                out.emplace_back(stem + "_triangles_per_pass",
                                 static_cast<double>(d.triangles) / static_cast<double>(d.passes));
            if (wall_s > 0)
                out.emplace_back(stem + "_passes_per_s", static_cast<double>(d.passes) / wall_s);
            continue;
        }
        every_draws += static_cast<double>(d.draws);
        every_triangles += static_cast<double>(d.triangles);
    }
    out.emplace_back("draws", draws / frames);
    out.emplace_back("triangles", triangles / frames);
    if (!redrawn_on_change.empty()) {
        out.emplace_back("every_frame_draws", every_draws / frames);
        out.emplace_back("every_frame_triangles", every_triangles / frames);
    }
    return out;
}

} // namespace quarn_gpu::testsupport
