#pragma once
// The prepared interactive launch as the window client's run inputs: what the program hands to the
// run, and what a benchmark of the program's own frame hands to a run it drives itself.

#include <expected>

#include <quarn_client/window/app/run.hpp>

#include <brimlet_client/preparation.hpp>
#include <brimlet_client/runners.hpp>

namespace brimlet_client {

/// The session settings, the palette (the example's unless the launch carries one) and the
/// example's content views, audio, tour and lighting choice. Errors: a scripted cut's radius, as a
/// session settings error.
std::expected<quarn_client::window::app::InteractiveRunInputs, ClientRunError>
interactive_run_inputs(InteractiveLaunch launch);

} // namespace brimlet_client
