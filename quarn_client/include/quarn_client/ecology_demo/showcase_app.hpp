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
#include <quarn_sim/intent_request.hpp>
#include <quarn_sim/world/world_error.hpp>
#include <quarn_sim/world_setup.hpp>
#include <quarn_sim/world_tick.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::ecology_demo {

using Clock = std::chrono::steady_clock;
using window::ClientRunError;

/// The longest real time one frame accounts for.
inline constexpr std::chrono::nanoseconds kMaxFrameStep{100'000'000};
/// One world tick of real time.
inline constexpr std::chrono::nanoseconds kWorldTick{16'666'668};
inline constexpr float kFlySpeed = 8.0f;
/// Radians per unit of raw mouse motion, both axes.
inline constexpr float kMouseLook = -0.0025f;
inline constexpr std::chrono::milliseconds kTitleInterval{250};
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

/// 1, 4 or 16 for the speed index (above 2 counts as 2).
std::uint32_t speed_multiplier(std::uint8_t speed);

/// The surface cell of the column through `cell` when the cell under it is one of the soil
/// materials and it is not blocked.
std::optional<quarn_voxel::GlobalCell> free_soil_surface(const quarn_voxel::Volume& terrain,
                                                         const quarn_voxel::GlobalCell& cell,
                                                         const std::array<quarn_voxel::MaterialId, 4>& soil,
                                                         const quarn_ecology::core::EcologyConfig& config,
                                                         const quarn_ecology::core::EcologyInputs& inputs);

class EcologyShowcaseApp final : public window::ApplicationHandler {
public:
    /// Starts the world from the scene, places the camera on the tree and builds the cubes.
    /// Errors: Render "ecology simulation: {}" with the world's text.
    static std::expected<std::unique_ptr<EcologyShowcaseApp>, ClientRunError> start(EcologyScene scene,
                                                                                    ShowcaseHooks hooks = {});

    /// Advances the ecology clock by `ms` in steps of at most `step_ms` and commits the proposed
    /// growth, one world tick per submitted cell.
    void advance_ecology(std::uint64_t ms);
    /// One key action: pause, step, speed, harvest, cut a branch, destroy the root.
    void handle_key(window::KeyCode key);
    /// Submits a one-cell edit of `cell` and runs exactly one world tick; whether the tick
    /// committed it. Errors: Render with the submit or tick error's text.
    std::expected<bool, ClientRunError> submit_and_tick(const quarn_voxel::GlobalCell& cell,
                                                        const quarn_sim::IntentPayload& payload);
    /// Replaces `cubes` with the drawable cubes of the world and the ecology.
    void rebuild_cubes();
    /// "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 1 (Some(Seedling)) · seeds 0 · Showcase ready".
    std::string status_line() const;

    // The window application.
    void resumed(window::ActiveEventLoop& loop) override;
    void window_event(window::ActiveEventLoop& loop, window::WindowId id, const window::WindowEvent& event) override;
    void device_event(window::ActiveEventLoop& loop, const window::DeviceEvent& event) override;
    void about_to_wait(window::ActiveEventLoop& loop) override;
    /// Grabs (confined, else locked) or releases the cursor; a refused grab changes nothing.
    void set_cursor_capture(bool capture);
    /// One frame: both clocks, the flying camera, the overlay and the drawing.
    void frame(window::ActiveEventLoop& loop);

    std::unique_ptr<ShowcaseWorld> world;
    std::unique_ptr<ShowcaseRenderer> renderer;
    std::optional<ClientRunError> run_error;
    Clock::time_point last_frame{};
    Clock::time_point last_title{};
    /// Real time not yet simulated by world ticks.
    std::chrono::nanoseconds tick_debt{0};
    double ecology_carry_ms = 0;
    std::uint8_t speed = 0;
    bool paused = false;
    std::set<window::KeyCode> held_keys;
    quarn_ecology::core::EcologyConfig config;
    quarn_ecology::core::EcologyState state;
    quarn_ecology::core::EcologyInputs inputs;
    quarn_ecology::core::SpeciesTable species;
    std::uint64_t patch = 0;
    quarn_voxel::MaterialId grass_material = 0;
    quarn_voxel::MaterialId leaf_material = 0;
    std::vector<quarn_render::CubeInstance> cubes;
    std::string status{kShowcaseReady};
    std::uint64_t next_request_id = 1;
    quarn_render::SceneCamera camera;
    std::shared_ptr<window::Window> window;
    bool cubes_dirty = true;
    bool captured = false;
    bool branch_cut_done = false;
    bool root_destroyed = false;

private:
    explicit EcologyShowcaseApp(ShowcaseHooks hooks) : m_hooks(std::move(hooks)) {}

    void commit_proposal(const quarn_ecology::core::GrowthProposal& proposal);
    void cut_branch();
    void destroy_root();
    void fail_window(window::ActiveEventLoop& loop, ClientRunError error);
    void append_bodies(std::vector<quarn_render::CubeInstance>& out);
    void append_grass(std::vector<quarn_render::CubeInstance>& out) const;
    void append_seeds(std::vector<quarn_render::CubeInstance>& out) const;
    void append_trees(std::vector<quarn_render::CubeInstance>& out) const;
    /// The cubes to hand to the renderer this frame, nearest the eye first, when they changed or
    /// the eye has moved far enough to reorder them; none otherwise.
    std::optional<std::span<const quarn_render::CubeInstance>> cubes_to_upload();

    ShowcaseHooks m_hooks;
    // Kept between rebuilds so unchanged bricks are not meshed again; the same output as a fresh one.
    window::CubeScratch m_terrain_scratch = window::new_cube_scratch();
    // `cubes` in drawing order: a software device shades every fragment that passes the depth test,
    // and a grown canopy stacks many cubes on a pixel, so the nearest are drawn first.
    std::vector<quarn_render::CubeInstance> m_drawn;
    std::vector<std::pair<float, std::uint32_t>> m_order;
    std::optional<quarn_render::Vec3> m_drawn_eye;
};

} // namespace quarn_client::ecology_demo
