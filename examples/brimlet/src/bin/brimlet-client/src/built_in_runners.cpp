#include <brimlet_client/runners.hpp>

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

RunResult interactive(InteractiveLaunch launch) {
    namespace app = quarn_client::window::app;
    auto settings = network_session_settings(launch.settings);
    if (!settings)
        return std::unexpected(ClientRunError::session_settings(settings.error().message()));
    ClientContent& c = launch.content;
    app::InteractiveRunInputs inputs{std::move(*settings), c.palette ? *c.palette : brimlet::game::brimlet_palette(),
                                     launch.manifest_hash, std::move(launch.progression_requests), launch.lighting,
                                     {}};
    app::InteractiveContent& content = inputs.content;
    content.creature_view = c.creature_view;
    content.player_view = c.player_view;
    content.pack_view = c.pack_view;
    content.scenario_events = c.scenario_events;
    content.door = c.door;
    content.view_distance = c.view_distance;
    content.uncapped = c.uncapped;
    content.follow_world_clock = c.clock_lighting;
    if (c.audio)
        content.bird_kinds = c.audio->bird_species;
    content.audio = std::move(c.audio);
    content.shots = std::move(c.shots);
    content.shots_dir = std::move(c.shots_dir);
    auto outcome = app::run_interactive(std::move(inputs));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return {};
}

} // namespace

// The modes this program runs; the entry reports every other one as not available.
Runners built_in_runners() {
    Runners r;
    r.blocking = run_headless_session;
    r.offline_render_host = offline_render_host;
    r.ecology_capture = ecology_capture;
    r.ecology_showcase = ecology_showcase;
    r.interactive = interactive;
    return r;
}

} // namespace brimlet_client
