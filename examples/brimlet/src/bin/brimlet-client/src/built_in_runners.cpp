/*
 * Connects the entry's run modes to the libraries that carry them out. The small adapters each end
 * in one library call, drop what it returns on success and move its error into a RunResult.
 * built_in_runners() puts them and the headless session into one Runners value, through which the
 * entry starts a mode.
 */
#include <brimlet_client/runners.hpp>

#include <brimlet_client/interactive_inputs.hpp>

#include <brimlet/ecology_scene.hpp>
#include <quarn_client/ecology_demo/ecology_capture.hpp>
#include <quarn_client/ecology_demo/run_ecology_showcase.hpp>
#include <quarn_client/window/app/run.hpp>
#include <quarn_client/window/platform/offline_host.hpp>

#include <brimlet/game.hpp>

#include "headless_session.hpp"

namespace brimlet_client {

namespace {

RunResult offline_render_host(std::optional<std::uint64_t> frames, const std::filesystem::path& log_json,
                              bool scripted_resize) {
    auto outcome = quarn_client::window::run_offline_render_host(frames, scripted_resize, log_json);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return {};
}

// The scene is built afresh for each call and handed straight to the capture.
RunResult ecology_capture(const std::filesystem::path& folder) {
    auto outcome = quarn_client::ecology_demo::ecology_capture(brimlet::ecology_scene::build_ecology_scene(), folder);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return {};
}

RunResult ecology_showcase() {
    auto outcome = quarn_client::ecology_demo::run_ecology_showcase(brimlet::ecology_scene::build_ecology_scene());
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return {};
}

// The launch is first turned into window inputs; if that fails, its error is returned and no
// window run starts.
RunResult interactive(InteractiveLaunch launch) {
    auto inputs = interactive_run_inputs(std::move(launch));
    if (!inputs)
        return std::unexpected(std::move(inputs.error()));
    auto outcome = quarn_client::window::app::run_interactive(std::move(*inputs));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return {};
}

} // namespace

// The modes this program runs; the entry reports every other one as not available.
Runners built_in_runners() {
    Runners r;
    // Needs no adapter, because this mode hands back the session's report and not just success.
    r.blocking = run_headless_session;
    r.offline_render_host = offline_render_host;
    r.ecology_capture = ecology_capture;
    r.ecology_showcase = ecology_showcase;
    r.interactive = interactive;
    return r;
}

} // namespace brimlet_client
