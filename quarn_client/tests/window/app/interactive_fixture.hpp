/*
 * Assembles an interactive app whose clock, environment, console lines, binding storage and
 * foliage channels all belong to AppFixture, so a test can steer and inspect them. A test fills
 * the fixture's fields, calls make(), sends it events built by the key helpers, moves time with
 * advance() and reads back the recorded lines and counters. Most hooks share ownership of just the
 * state they touch, while the renderer hook points back at the fixture itself. The pack and player
 * views give fixed answers, apart from one that records what it was asked to draw.
 */
#pragma once
// An interactive application on the scripted event loop and the recording GPU fake: a palette, a
// clock the test moves, an environment the test fills, the console lines and the key bindings
// kept in memory.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_voxel/testing/palette.hpp>

namespace quarn_client::window::app::interactive_test {

using Clock = InteractiveClock;

/// Ids 0 air, 1 stone, 2 lamp (emissive), 3 grass.blade, and `largest` when above 3.
inline quarn_voxel::MaterialTable palette(std::uint16_t largest = 3) {
    namespace tp = quarn_voxel::test_palette;
    // Only albedo and roughness are pinned here; the other fields stay as tp::stone() supplies
    // them.
    tp::Entry stone = tp::stone();
    stone.albedo = {0.5f, 0.5f, 0.5f};
    stone.roughness = 0.7f;
    std::vector<tp::Entry> entries{
        stone,
        {.id = 2, .name = "lamp", .density_kg_m3 = 900, .albedo = {1.0f, 0.8f, 0.5f}, .emissive = {1.0f, 0.8f, 0.5f}},
        {.id = 3, .name = "grass.blade", .density_kg_m3 = 300, .albedo = {0.2f, 0.6f, 0.2f}},
    };
    // palette(40) adds id 40 and leaves 4 to 39 undefined. Values up to 3 add nothing, which
    // avoids a duplicate of an id listed above.
    if (largest > 3)
        entries.push_back({.id = largest, .name = "slate", .density_kg_m3 = 2700, .albedo = {0.3f, 0.3f, 0.35f}});
    return tp::palette(entries);
}

/// Item 1 wields tool 7, 2 is a fire pit, 3 a compass, 4 a note; 5 shows nothing in hand.
class FixturePack final : public PackView {
public:
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 5; }
    std::string debug() const override { return "fixture pack"; }
    std::span<const ModelPart> item_model(std::uint16_t) const override { return {}; }
    void world_item_instances(std::uint16_t, float, float, std::uint64_t, std::vector<ModelPart>&) const override {}
    // Item 1 also lands in the default case, so the item that wields a tool has an empty panel.
    HeldItemPanel held_item_panel(std::uint16_t item) const override {
        switch (item) {
        case 2:
            return {HeldItemPanel::FirePit{}};
        case 3:
            return {HeldItemPanel::Compass{}};
        case 4:
            return {HeldItemPanel::Note{"meet at the ford"}};
        default:
            return {};
        }
    }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t item) const override {
        return item == 1 ? std::optional<std::uint16_t>(7) : std::nullopt;
    }
};

class FixturePlayers final : public PlayerView {
public:
    std::string debug() const override { return "fixture players"; }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    std::vector<quarn_render::CubeInstance> sample_body(std::span<const PlayerBodySample>, std::uint32_t,
                                                        std::chrono::steady_clock::time_point) override {
        return {};
    }
};

/// Records every body the frame asks the player view to draw, five cubes each.
class RecordingPlayers final : public PlayerView {
public:
    std::string debug() const override { return "recording players"; }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    std::vector<quarn_render::CubeInstance> sample_body(std::span<const PlayerBodySample> bodies, std::uint32_t,
                                                        std::chrono::steady_clock::time_point) override {
        // Samples pile up across calls and are never cleared here: two frames of two bodies leave
        // four entries. Clear the vector first to look at one frame alone.
        sampled.insert(sampled.end(), bodies.begin(), bodies.end());
        // Two bodies give ten value-initialised cubes, and an empty span gives none, so the cube
        // count alone tells how many bodies were drawn.
        return std::vector<quarn_render::CubeInstance>(bodies.size() * 5);
    }
    std::vector<PlayerBodySample> sampled;
};

// Must stay at the same address and outlive any use of its renderer hook, which holds a raw
// `this`. Copying the fixture would share the clock, environment and recorded lines, since they
// sit behind shared pointers.
struct AppFixture {
    quarn_gpu::testsupport::FakeInstance instance;
    std::shared_ptr<InteractiveShared> shared = std::make_shared<InteractiveShared>();
    // Starting two hours after the clock's epoch leaves room to subtract shorter spans without
    // going below zero.
    std::shared_ptr<Clock::time_point> time =
        std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(2));
    std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<std::vector<std::string>> out = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> err = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int> saves = std::make_shared<int>(0);
    std::shared_ptr<int> renderers_made = std::make_shared<int>(0);
    // Owns the foliage ends of every link made, so those of an earlier renderer stay alive when
    // the two pointers below are overwritten by a later one.
    std::vector<std::shared_ptr<void>> keep;
    /// The foliage worker's ends, held by the test.
    std::shared_ptr<quarn_core::Receiver<FoliageRequest>> foliage_requests;
    // Both ends are null until a renderer starts its foliage link, and then belong to the latest
    // link.
    std::shared_ptr<quarn_core::Sender<FoliageReply>> foliage_replies;
    /// The renderer's throttles run on the test's clock too (else on the steady clock).
    bool renderer_on_test_clock = false;
    InteractiveContent content;

    InteractiveHooks hooks() {
        InteractiveHooks h;
        h.out = [out = out](std::string_view line) { out->emplace_back(line); };
        h.err = [err = err](std::string_view line) { err->emplace_back(line); };
        h.clock = [time = time] { return *time; };
        // Looks the name up at each call, so a test's later change to the map is seen by the next
        // lookup. `name` must not be null, as it is turned into a std::string key.
        h.env = [env = env](const char* name) -> std::optional<std::string> {
            const auto it = env->find(name);
            if (it == env->end())
                return std::nullopt;
            return it->second;
        };
        // Wall time is fixed and does not follow advance(). It has 123 ms beyond a whole second.
        h.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
        h.make_renderer = [this](std::shared_ptr<Window> window, ActiveEventLoop&, WindowRendererSetup setup) {
            // Counted before creation is tried, so a failed attempt counts too.
            ++*renderers_made;
            // No worker runs: the renderer gets the request sender and the reply receiver, the
            // fixture keeps the opposite ends, and a reply arrives only if the test sends one.
            setup.start_foliage = [this](std::uint32_t) -> std::expected<FoliageLink, ClientRunError> {
                auto [request_tx, request_rx] = quarn_core::make_channel<FoliageRequest>(1);
                auto [reply_tx, reply_rx] = quarn_core::make_channel<FoliageReply>(1);
                foliage_requests = std::make_shared<quarn_core::Receiver<FoliageRequest>>(std::move(request_rx));
                foliage_replies = std::make_shared<quarn_core::Sender<FoliageReply>>(std::move(reply_tx));
                keep.push_back(foliage_requests);
                keep.push_back(foliage_replies);
                return FoliageLink{std::move(request_tx), std::move(reply_rx)};
            };
            // Reports success and drops the pixels, so no file is written.
            setup.start_screenshot_saver = [](std::filesystem::path, std::vector<std::uint8_t>, std::uint32_t,
                                              std::uint32_t) -> std::expected<void, ScreenshotSaverError> {
                return {};
            };
            // Renderer diagnostics join the app's error lines in one list, in order of arrival.
            setup.diagnostics = [err = err](std::string_view line) { err->emplace_back(line); };
            setup.water_trace = false;
            // Read when a renderer is made, not when hooks() is called; changing the flag later
            // leaves an existing renderer's clock alone.
            if (renderer_on_test_clock)
                setup.clock = [time = time] { return *time; };
            setup.vegetation_trace = false;
            return WindowRenderer::create(std::move(window), instance, std::move(setup));
        };
        h.load_bindings = [] { return KeyBindings::defaults(); };
        // Saves are counted but not stored, so a later load still returns the defaults.
        h.save_bindings = [saves = saves](const KeyBindings&) { ++*saves; };
        return h;
    }

    std::unique_ptr<InteractiveApp> make() {
        auto materials = build_render_materials(palette(), content);
        auto app = InteractiveApp::create(shared, quarn_render::SceneLighting::create_default(), std::move(materials),
                                          content, true, hooks());
        // An ASSERT macro cannot be used in a function that returns a value, so a failed creation
        // is recorded and null returned; callers must check before use.
        EXPECT_TRUE(app.has_value());
        return app ? std::move(*app) : nullptr;
    }

    // Only changes what later clock reads return; it runs no frame or event by itself.
    void advance(std::chrono::nanoseconds d) { *time += d; }

    // Matches a whole line exactly, not a part of one; pass *out or *err.
    bool printed(std::string_view line, const std::vector<std::string>& lines) const {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
};

/// A key press or release of the key bound to `action` by default.
inline WindowEvent key_event(KeyAction action, ElementState state = ElementState::Pressed, bool repeat = false) {
    // Uses the default key even after a test rebinds the action, so it then no longer stands for
    // that action's current key.
    return events::KeyboardInput{default_key(action), 0, state, repeat};
}
inline WindowEvent escape_key(ElementState state = ElementState::Pressed) {
    return events::KeyboardInput{KeyCode::Escape, 0, state, false};
}

} // namespace quarn_client::window::app::interactive_test
