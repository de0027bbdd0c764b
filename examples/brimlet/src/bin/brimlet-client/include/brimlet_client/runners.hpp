#pragma once
// The owners of the run modes, reached through one seam so the entry can be driven with fakes.
// An empty runner means the mode is not part of this build.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <quarn_client/net/client_error.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>

#include <brimlet_client/preparation.hpp>
#include <brimlet_client/run_report.hpp>

namespace brimlet_client {

/// The error of the window and ecology modes: the window library's own.
using quarn_client::window::ClientRunError;

using RunResult = std::expected<void, ClientRunError>;

struct Runners {
    /// Builds the showcase scene and renders the capture stages into the folder.
    std::function<RunResult(const std::filesystem::path& folder)> ecology_capture;
    /// Builds the showcase scene and runs its window until it closes.
    std::function<RunResult()> ecology_showcase;
    std::function<RunResult(std::optional<std::uint64_t> frames, const std::filesystem::path& log_json,
                            bool scripted_resize)>
        offline_render_host;
    std::function<RunResult(InteractiveLaunch launch)> interactive;
    /// Blocks on the network session until it ends.
    std::function<std::expected<ClientRunReport, quarn_client::net::ClientError>(HeadlessLaunch launch)> blocking;
};

/// The runners linked into this build.
Runners built_in_runners();

/// The whole entry after the logging set-up: parse, choose the mode, prepare, run, report.
/// Returns the process exit code; an invariant failure on this thread gives 101.
int run_entry(int argc, char** argv, const Runners& runners, const PrepareHooks& hooks);

} // namespace brimlet_client
