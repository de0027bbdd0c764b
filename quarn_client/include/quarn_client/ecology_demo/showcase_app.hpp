#pragma once
// The running ecology showcase: a local world started from the scene, the showcase ecology that
// grows on it one committed terrain edit per world tick, the user's actions, the drawable cubes,
// and the window application that drives both clocks from real time.
//
// Everything runs on one thread. The world, the renderer and the clock are reached through seams
// so that tests can script them.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <quarn_client/ecology_demo/ecology_scene.hpp>
#include <quarn_client/ecology_demo/showcase_stages.hpp>
#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_client/window/bridge/instances.hpp>
#include <quarn_client/window/keybinds.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_core/ids.hpp>
#include <quarn_ecology/core/ecology_records.hpp>
#include <quarn_ecology/core/ecology_state.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/material.hpp>
#include <quarn_sim/body_record.hpp>
#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/world/world_error.hpp>
#include <quarn_sim/world/world_setup.hpp>
#include <quarn_sim/world/world_tick.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::ecology_demo {

using window::ClientRunError;

inline constexpr window::PhysicalSize kShowcaseWindowSize{1440, 900};
inline constexpr std::uint16_t kHarvestAmount = 25;

inline constexpr std::string_view kShowcaseFirstTitle = "Quarn ecology showcase — click to capture mouse";
inline constexpr std::string_view kShowcaseHeading = "ECOLOGY SHOWCASE";
inline constexpr std::string_view kShowcaseHelp =
    "Space pause · . step +1s · +/- speed 1×/4×/16× · H harvest grass · B cut branch · X destroy root · "
    "WASD/QE fly · click capture mouse · Esc release";
inline constexpr std::string_view kShowcaseReady = "Showcase ready";

/// The world as the showcase uses it.
class ShowcaseWorld {
public:
    virtual ~ShowcaseWorld() = default;
    virtual const quarn_voxel::Volume& terrain() const = 0;
    virtual const quarn_voxel::MaterialTable& materials() const = 0;
    /// The detached bodies, by entity id.
    virtual const std::map<quarn_core::EntityId, quarn_sim::BodyRecord>& bodies() const = 0;
    /// Errors: the world's refusal of the request.
    virtual std::expected<void, quarn_sim::SubmitError> submit_intent(quarn_sim::IntentRequest request) = 0;
    /// One world tick; the ids of the requests it committed. Errors: the world's tick error.
    virtual std::expected<std::vector<quarn_core::RequestId>, quarn_sim::TickError> tick() = 0;
};

/// Why no world could be started behind the seam.
struct ShowcaseStartError {
    /// The local world refused its setup.
    struct World {
        quarn_sim::WorldError error;
        friend bool operator==(const World&, const World&) = default;
    };
    /// A world other than the local one refused, with its own reason.
    struct Refused {
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    std::variant<World, Refused> value;

    /// The world error's text, or the reason as given.
    std::string message() const;
    friend bool operator==(const ShowcaseStartError&, const ShowcaseStartError&) = default;
};

/// Starts the local world behind the seam. Errors: World.
std::expected<std::unique_ptr<ShowcaseWorld>, ShowcaseStartError> start_local_world(quarn_sim::WorldSetup setup);

/// The window renderer as the showcase uses it.
class ShowcaseRenderer {
public:
    virtual ~ShowcaseRenderer() = default;
    /// Uploads the cubes when given and acquires the next image.
    virtual window::FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> cubes) = 0;
    virtual std::expected<void, ClientRunError> render_frame(window::PreparedFrame frame,
                                                             const window::FrameInputs& inputs) = 0;
    /// Follows a window resize: surface, scene targets and aspect.
    virtual std::expected<void, ClientRunError> resize(window::PhysicalSize size) = 0;
    /// The device it draws with, to read its counts; none for a renderer without one.
    virtual const quarn_gpu::Device* device() const { return nullptr; }
};

/// What the showcase reaches the outside through; an empty member takes the real one.
struct ShowcaseHooks {
    std::function<Clock::time_point()> clock;
    std::function<std::expected<std::unique_ptr<ShowcaseWorld>, ShowcaseStartError>(quarn_sim::WorldSetup)> start_world;
    std::function<std::expected<std::unique_ptr<ShowcaseRenderer>, ClientRunError>(
        std::shared_ptr<window::Window>, window::ActiveEventLoop&, const quarn_render::SceneLighting&,
        std::vector<quarn_render::Material>)>
        make_renderer;
    /// Standard error.
    std::function<void(std::string_view)> err;

    /// The steady clock, the local world, the window renderer on a new Vulkan instance, stderr.
    static ShowcaseHooks real();
};

/// The showcase's fixed afternoon light.
quarn_render::SceneLighting showcase_lighting();

/// The surface cell of the column through `cell` when the cell under it is one of the soil
/// materials and it is not blocked.
std::optional<quarn_voxel::GlobalCell> free_soil_surface(const quarn_voxel::Volume& terrain,
                                                         const quarn_voxel::GlobalCell& cell,
                                                         const std::array<quarn_voxel::MaterialId, 4>& soil,
                                                         const quarn_ecology::core::EcologyConfig& config,
                                                         const quarn_ecology::core::EcologyInputs& inputs);

/// The ecology of the scene and the user's actions on it: every growth step and cut is committed
/// as a real terrain edit of the world, one world tick each.
class ShowcaseEcology {
public:
    ShowcaseEcology() = default;
    explicit ShowcaseEcology(EcologyScene& scene);

    /// What advancing the ecology did.
    struct Advanced {
        /// The ecology refused a step: time is to stop.
        bool failed = false;
        /// A tree, seed, growth or the patch's stock changed: the cubes are to be rebuilt.
        bool changed = false;
    };
    /// Advances the ecology clock by `ms` in steps of at most `step_ms` and commits the proposed
    /// growth, one world tick per submitted cell.
    Advanced advance(ShowcaseWorld& world, std::uint64_t ms);
    /// Submits a one-cell edit of `cell` and runs exactly one world tick; whether the tick
    /// committed it. Errors: Render with the submit or tick error's text.
    std::expected<bool, ClientRunError> submit_and_tick(ShowcaseWorld& world, const quarn_voxel::GlobalCell& cell,
                                                        const quarn_sim::IntentPayload& payload);
    /// Harvests the patch; always changes the drawing.
    void harvest();
    /// Carves one grown branch cell of the first tree, once; whether the drawing changed.
    bool cut_branch(ShowcaseWorld& world);
    /// Carves the first tree's root, once; whether the drawing changed.
    bool destroy_root(ShowcaseWorld& world);
    /// Shown in the status line; a tick error's text too.
    void set_status(std::string status) { m_status = std::move(status); }
    /// "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 1 (Some(Seedling)) · seeds 0 · Showcase ready".
    std::string status_line(const ShowcaseClock& clock) const;

    /// The grass blades, seeds, sprouts and foliage over `terrain`, in that order.
    void append_grass(const quarn_voxel::Volume& terrain, std::vector<quarn_render::CubeInstance>& out) const;
    void append_seeds(const quarn_voxel::Volume& terrain, std::vector<quarn_render::CubeInstance>& out) const;
    void append_trees(const quarn_voxel::Volume& terrain, std::vector<quarn_render::CubeInstance>& out) const;

    const quarn_ecology::core::EcologyConfig& config() const { return m_config; }
    const quarn_ecology::core::EcologyState& state() const { return m_state; }
    const quarn_ecology::core::EcologyInputs& inputs() const { return m_inputs; }
    const quarn_ecology::core::SpeciesTable& species() const { return m_species; }
    std::uint64_t patch() const { return m_patch; }
    quarn_voxel::MaterialId grass_material() const { return m_grass_material; }
    quarn_voxel::MaterialId leaf_material() const { return m_leaf_material; }
    /// The last status message.
    const std::string& status() const { return m_status; }
    /// The next `RequestId` for an intent.
    std::uint64_t next_request_id() const { return m_next_request_id; }
    bool branch_cut_done() const { return m_branch_cut_done; }
    bool root_destroyed() const { return m_root_destroyed; }

private:
    friend struct EcologyShowcaseAppTestAccess;

    void commit_proposal(ShowcaseWorld& world, const quarn_ecology::core::GrowthProposal& proposal);

    quarn_ecology::core::EcologyConfig m_config;
    quarn_ecology::core::EcologyState m_state;
    quarn_ecology::core::EcologyInputs m_inputs;
    quarn_ecology::core::SpeciesTable m_species;
    std::uint64_t m_patch = 0;
    quarn_voxel::MaterialId m_grass_material = 0;
    quarn_voxel::MaterialId m_leaf_material = 0;
    std::string m_status{kShowcaseReady};
    std::uint64_t m_next_request_id = 1;
    bool m_branch_cut_done = false;
    bool m_root_destroyed = false;
};

/// The showcase window's application: the local world, the ecology, the clocks, the camera and the
/// cubes, each a stage of its own, and the renderer once the window exists.
class EcologyShowcaseApp final : public window::ApplicationHandler {
public:
    /// Starts the world from the scene, places the camera on the tree and builds the cubes.
    /// Errors: Render "ecology simulation: {}" with the world's text.
    static std::expected<std::unique_ptr<EcologyShowcaseApp>, ClientRunError> start(EcologyScene scene,
                                                                                    ShowcaseHooks hooks = {});

    /// Advances the ecology by `ms` and rebuilds the cubes when the drawing changed; an ecology
    /// failure pauses it with "Ecology update failed; time paused".
    void advance_ecology(std::uint64_t ms);
    /// One key action: pause, step, speed, harvest, cut a branch, destroy the root.
    void handle_key(window::KeyCode key);
    /// Submits a one-cell edit of `cell` and runs exactly one world tick; whether the tick
    /// committed it. Errors: Render with the submit or tick error's text.
    std::expected<bool, ClientRunError> submit_and_tick(const quarn_voxel::GlobalCell& cell,
                                                        const quarn_sim::IntentPayload& payload);
    /// Replaces the cubes with the drawable cubes of the world and the ecology.
    void rebuild_cubes();
    std::string status_line() const { return m_ecology.status_line(m_clock); }

    // The window application.
    void resumed(window::ActiveEventLoop& loop) override;
    void window_event(window::ActiveEventLoop& loop, window::WindowId id, const window::WindowEvent& event) override;
    void device_event(window::ActiveEventLoop& loop, const window::DeviceEvent& event) override;
    void about_to_wait(window::ActiveEventLoop& loop) override;
    /// Grabs (confined, else locked) or releases the cursor; a refused grab changes nothing.
    void set_cursor_capture(bool capture);
    /// One frame: both clocks, the flying camera, the overlay and the drawing.
    void frame(window::ActiveEventLoop& loop);

    const ShowcaseWorld& world() const { return *m_world; }
    const ShowcaseEcology& ecology() const { return m_ecology; }
    const ShowcaseClock& clock() const { return m_clock; }
    const FlyCamera& flight() const { return m_flight; }
    const quarn_render::SceneCamera& camera() const { return m_flight.camera(); }
    const ShowcaseCubes& cubes() const { return m_cubes; }
    /// Absent until the window exists.
    const std::shared_ptr<window::Window>& window() const { return m_window; }
    /// The error that ended the window's event loop.
    const std::optional<ClientRunError>& run_error() const { return m_run_error; }

private:
    friend struct EcologyShowcaseAppTestAccess;

    explicit EcologyShowcaseApp(ShowcaseHooks hooks) : m_hooks(std::move(hooks)) {}

    void fail_window(window::ActiveEventLoop& loop, ClientRunError error);
    void append_bodies(std::vector<quarn_render::CubeInstance>& out);

    ShowcaseHooks m_hooks;
    std::unique_ptr<ShowcaseWorld> m_world;
    std::unique_ptr<ShowcaseRenderer> m_renderer;
    std::shared_ptr<window::Window> m_window;
    std::optional<ClientRunError> m_run_error;
    ShowcaseClock m_clock;
    ShowcaseEcology m_ecology;
    FlyCamera m_flight;
    ShowcaseCubes m_cubes;
};

} // namespace quarn_client::ecology_demo
