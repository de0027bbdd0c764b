// The real parts behind the showcase's seams: the local world, the window renderer, the clock.

#include <quarn_client/ecology_demo/showcase_app.hpp>

#include <cstdio>

#include <quarn_core/log.hpp>
#include <quarn_sim/world/world.hpp>

namespace quarn_client::ecology_demo {

namespace {

// Keeps just the request ids, in the order of the report, since that is what a caller needs to
// recognise its own edit.
std::vector<quarn_core::RequestId> committed_ids(const quarn_sim::TickReport& report) {
    std::vector<quarn_core::RequestId> ids;
    ids.reserve(report.committed.size());
    for (const auto& entry : report.committed)
        ids.push_back(entry.first);
    return ids;
}

// Adapts an owned simulation world to the interface the showcase works with. The getters return
// references into that world, so they must not outlive this object, and a later tick may change
// what they show.
class LocalWorld final : public ShowcaseWorld {
public:
    explicit LocalWorld(quarn_sim::World world) : m_world(std::move(world)) {}

    const quarn_voxel::Volume& terrain() const override { return m_world.terrain().volume; }
    const quarn_voxel::MaterialTable& materials() const override { return m_world.materials(); }
    const std::map<quarn_core::EntityId, quarn_sim::BodyRecord>& bodies() const override { return m_world.bodies(); }

    // Drops the success value and passes on only whether the request was accepted. Acceptance is
    // not a commit; that is known only from the ids returned by a later tick.
    std::expected<void, quarn_sim::SubmitError> submit_intent(quarn_sim::IntentRequest request) override {
        auto outcome = m_world.submit_intent(std::move(request));
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        return {};
    }

    std::expected<std::vector<quarn_core::RequestId>, quarn_sim::TickError> tick() override {
        auto report = m_world.tick();
        if (!report)
            return std::unexpected(std::move(report.error()));
        return committed_ids(*report);
    }

private:
    quarn_sim::World m_world;
};

// Adapts the window renderer to the showcase's interface by forwarding each call to the renderer
// it owns. The pointer is used without a check, so it must be set at construction.
class WindowShowcaseRenderer final : public ShowcaseRenderer {
public:
    explicit WindowShowcaseRenderer(std::unique_ptr<window::WindowRenderer> renderer) : m_renderer(std::move(renderer)) {}

    // The optional is forwarded as it stands, which keeps no list at all distinct from a list with
    // no cubes in it.
    window::FrameAcquire prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> cubes) override {
        return m_renderer->prepare_frame(cubes, {});
    }
    std::expected<void, ClientRunError> render_frame(window::PreparedFrame frame,
                                                     const window::FrameInputs& inputs) override {
        auto done = m_renderer->render_frame(std::move(frame), inputs);
        if (!done)
            return std::unexpected(std::move(done.error()));
        return {};
    }
    std::expected<void, ClientRunError> resize(window::PhysicalSize size) override {
        // A resize fails with its own error type, so it is converted here to the run error that
        // the interface promises.
        if (auto done = m_renderer->resize(size); !done)
            return std::unexpected(window::resize_run_error(done.error()));
        return {};
    }
    // Hands out a plain pointer without a share of ownership, so the caller must not delete it.
    const quarn_gpu::Device* device() const override { return m_renderer->device_handle().get(); }

private:
    std::unique_ptr<window::WindowRenderer> m_renderer;
};

} // namespace

// Asks for the world error first and otherwise reads the refusal reason. std::get throws if the
// variant holds neither, so a new alternative would need its own branch here.
std::string ShowcaseStartError::message() const {
    if (const auto* world = std::get_if<World>(&value))
        return world->error.message();
    return std::get<Refused>(value).reason;
}

// Starts the simulation and wraps it behind the interface. A failure keeps the original world
// error inside the start error, so message() can still give its text.
std::expected<std::unique_ptr<ShowcaseWorld>, ShowcaseStartError> start_local_world(quarn_sim::WorldSetup setup) {
    auto world = quarn_sim::World::start(std::move(setup));
    if (!world)
        return std::unexpected(ShowcaseStartError{ShowcaseStartError::World{std::move(world.error())}});
    return std::make_unique<LocalWorld>(std::move(*world));
}

// Builds the full set of working hooks. EcologyShowcaseApp::start takes from it whichever ones its
// caller left empty.
ShowcaseHooks ShowcaseHooks::real() {
    ShowcaseHooks h;
    h.clock = [] { return Clock::now(); };
    h.start_world = start_local_world;
    h.make_renderer = [](std::shared_ptr<window::Window> window, window::ActiveEventLoop& loop,
                         const quarn_render::SceneLighting& lighting, std::vector<quarn_render::Material> materials)
        -> std::expected<std::unique_ptr<ShowcaseRenderer>, ClientRunError> {
        window::WindowRendererSetup setup;
        setup.lighting = lighting;
        setup.materials = std::move(materials);
        setup.uncapped = false;
        setup.follow_world_clock = false;
        // The showcase keeps standard error for its failures; the renderer's notes go to the log.
        setup.diagnostics = [](std::string_view line) {
            QUARN_LOG_DEBUG("quarn_client::ecology_demo", "renderer note", quarn_core::log::kv("line", line));
        };
        // The extension names are collected from the event loop first because the renderer's
        // creation takes them as an argument, along with the window and the setup, both of which
        // are moved in and cannot be used afterwards.
        const std::vector<std::string> extensions = loop.surface_extensions();
        auto made = window::WindowRenderer::create(std::move(window), extensions, std::move(setup));
        if (!made)
            return std::unexpected(std::move(made.error()));
        return std::make_unique<WindowShowcaseRenderer>(std::move(*made));
    };
    h.err = [](std::string_view text) {
        // Standard output is flushed first so that text already printed appears before the error
        // when both go to the same place.
        std::fflush(stdout);
        // Writes by length because a string_view need not end in a null character.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    return h;
}

} // namespace quarn_client::ecology_demo
