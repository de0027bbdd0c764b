#pragma once
// The interactive client's run: the shared block, the material table, the event loop, the window
// application and the network thread "quarn-client-net" beside it, and the one result of both.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <quarn_client/net/session.hpp>
#include <quarn_client/window/app/interactive_app.hpp>

namespace quarn_client::window {
class EventLoop;
} // namespace quarn_client::window

namespace quarn_client::window::app {

/// The stack of "quarn-client-net": always 2 MiB (the platform's default-stack setting is not read).
inline constexpr std::size_t kNetworkThreadStack = 2u << 20;

/// What the program hands to the run, all owned from then on.
struct InteractiveRunInputs {
    net::SessionSettings settings;
    quarn_voxel::MaterialTable palette;
    std::optional<quarn_core::Hash32> manifest_hash;
    std::vector<quarn_protocol::ProgressionRequest> progression_requests;
    quarn_render::SceneLighting lighting = quarn_render::SceneLighting::create_default();
    InteractiveContent content;
};

/// The session's body on the network thread (the blocking session runner unless replaced).
using NetworkBody = std::function<std::expected<net::ClientRunReport, net::ClientError>(
    net::SessionSettings, quarn_voxel::MaterialTable, std::optional<quarn_core::Hash32>,
    std::vector<quarn_protocol::ProgressionRequest>)>;

struct RunHooks {
    NetworkBody network;
    InteractiveHooks app = InteractiveHooks::real();
    JournalSettings journals;
};

/// An event loop as the run drives it: run the application to its end; wake it from any thread;
/// drop a wake-up left over once the run and its waking thread have ended (may be empty).
struct LoopDriver {
    std::function<std::expected<void, EventLoopError>(ApplicationHandler&)> run;
    std::function<void()> wake;
    std::function<void()> discard_wake;
};

/// The driver of the process's GLFW event loop, the one `run_interactive` uses; a test may wrap
/// its `run` to feed the application events of its own beside the window system's.
LoopDriver glfw_loop_driver(EventLoop& loop);

/// What each side reported when both have ended.
struct RunOutcomes {
    /// The network thread ended by an exception.
    bool session_panicked = false;
    std::optional<EventLoopError> loop_error;
    std::optional<ClientRunError> app_error;
    std::optional<net::ClientError> session_error;
};

/// The first that holds: a panicked session thread, the loop's error, the application's error,
/// the session's error; else success.
std::expected<void, ClientRunError> fold_run_outcomes(RunOutcomes outcomes);

/// The run on the process's GLFW event loop. Returns only after the network thread has ended.
std::expected<void, ClientRunError> run_interactive(InteractiveRunInputs inputs, RunHooks hooks = {});

/// The run on a given loop, once the shared block exists.
std::expected<void, ClientRunError> run_interactive_on(LoopDriver loop, std::shared_ptr<InteractiveShared> shared,
                                                       InteractiveRunInputs inputs, RunHooks hooks);

} // namespace quarn_client::window::app
