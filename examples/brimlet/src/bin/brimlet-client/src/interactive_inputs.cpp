/*
 * Builds the inputs of a windowed interactive run from a prepared launch. Network settings come
 * from the same translation as the headless client, and the view, audio and screenshot content is
 * then copied or moved across.
 */
#include <brimlet_client/interactive_inputs.hpp>

#include <brimlet/game.hpp>

#include "headless_session.hpp"

namespace brimlet_client {

std::expected<quarn_client::window::app::InteractiveRunInputs, ClientRunError>
interactive_run_inputs(InteractiveLaunch launch) {
    namespace app = quarn_client::window::app;
    auto settings = network_session_settings(launch.settings);
    if (!settings)
        return std::unexpected(ClientRunError::session_settings(settings.error().message()));
    ClientContent& c = launch.content;
    // The launch's palette wins if there is one, otherwise the game's own is used. Content starts
    // empty and is filled in below.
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
    // The bird species must be read before the next statement moves the audio away.
    if (c.audio)
        content.bird_kinds = c.audio->bird_species;
    content.audio = std::move(c.audio);
    content.shots = std::move(c.shots);
    content.shots_dir = std::move(c.shots_dir);
    return inputs;
}

} // namespace brimlet_client
