#pragma once
// The debug report a user copies into a bug report, and the environment variables it lists.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/hud/hud_stats.hpp>
#include <quarn_render/scene_globals.hpp>

namespace quarn_client::window::hud {

/// The report's prefixes of the environment: the client's own, the data-parallel pool's (it runs
/// on our own threads and reads QUARN_ variables) and the Vulkan loader's under the GPU layer.
inline constexpr std::string_view kReportEnvPrefix = "QUARN_";
inline constexpr std::string_view kPoolEnvPrefix = "QUARN_";
inline constexpr std::string_view kGpuEnvPrefix = "VK_";

using EnvVar = std::pair<std::string, std::string>;

/// The entries of `environment` ("NAME=VALUE", in its order) whose names begin with one of the
/// three prefixes (byte comparison, case-sensitive); an entry is listed once.
std::vector<EnvVar> collect_report_env_vars(std::span<const std::string_view> environment);
/// Over the process environment.
std::vector<EnvVar> collect_report_env_vars();

/// The text as 7-bit bytes: ASCII kept, "·" as "|", "³" as "3", any other character (or a byte
/// that starts no valid character) as "?".
std::string clipboard_ascii(std::string_view text);

/// The build's source revision, fixed when the build was configured ("unknown" outside a checkout).
std::string_view build_revision();

struct ReportPlayer {
    /// Feet, metres.
    std::array<double, 3> position{};
    std::uint64_t server_tick = 0;
};

struct ReportRenderer {
    bool day_cycle_running = false;
    std::string clock_text;
    quarn_render::RenderView render_view = quarn_render::RenderView::Shaded;
    std::string scene_gpu_line;
    std::uint64_t resident_chunks = 0;
    std::uint64_t drawn_chunks = 0;
};

/// Everything the report shows, filled by the window application.
struct DebugReportInputs {
    float uptime_s = 0;
    std::uint64_t pid = 0;
    /// Empty when it cannot be determined.
    std::string exe;
    /// The program path first.
    std::vector<std::string> args;
    /// Absent before the first prediction.
    std::optional<ReportPlayer> player;
    bool flying = false;
    float yaw = 0;
    float pitch = 0;
    std::array<float, 3> fly_eye{};
    /// Inner size in physical pixels, when there is a window.
    std::optional<std::array<std::uint32_t, 2>> window_size;
    const SampleSeries<float>* frame_times = nullptr;
    const SampleSeries<WaitSample>* waits = nullptr;
    std::string last_report;
    /// 0 Off .. 3 High.
    std::uint8_t lighting_quality = 0;
    bool skylight_on = false;
    bool bounce_on = false;
    std::uint64_t sky_resident = 0;
    std::uint64_t sky_unknown = 0;
    std::uint64_t sky_solid_cells = 0;
    std::optional<ReportRenderer> renderer;
    WaterReplicaSummary water;
    float view_distance_m = 96;
    /// As `collect_report_env_vars` returns them.
    std::vector<EnvVar> environment;
    /// The value of QUARN_SERVER_LOG, when set.
    std::optional<std::string> server_log_path;
    std::string build = std::string(build_revision());
};

/// The report: lines ending in "\n", sections led by an empty line, no trailing empty line.
std::string format_debug_report(const DebugReportInputs& inputs);

} // namespace quarn_client::window::hud
