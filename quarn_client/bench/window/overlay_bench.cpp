// The interface overlay's CPU with the pack, the crafting book and the admin menu open, every
// other HUD piece present too, built, laid out, drawn by the toolkit and recorded on the fake
// device.

#include <memory>

#include <benchmark/benchmark.h>


#include <quarn_client/window/hud/fake_target.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/panel_models.hpp>
#include <quarn_client/window/overlay.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/scene_globals.hpp>

namespace {

using namespace quarn_client;
using namespace quarn_client::window;
using quarn_gpu::testsupport::FakeDevice;

// Feeds pack_panel_model and book_model a fixed catalogue, so each run builds its panels from the
// same content. Every id gets the same name and no icon, so the drawn text doesn't vary between
// items.
class OverlayBenchCatalogue final : public ItemCatalogue {
public:
    // Outputs take ids 20 to 31 and ingredients ids 1 to 8, so no blueprint needs another's
    // output. The four slots sit at the centres of a two by two grid: s = 2 gives {0.25, 0.75}.
    OverlayBenchCatalogue() {
        for (std::uint16_t b = 0; b < 12; ++b) {
            Blueprint bp;
            bp.recipe_id = b;
            bp.output = {static_cast<std::uint16_t>(20 + b), 1};
            for (int s = 0; s < 4; ++s) {
                const std::array<float, 2> at{0.25f + 0.5f * static_cast<float>(s % 2),
                                              0.25f + 0.5f * static_cast<float>(s / 2)};
                // The modulus wraps the ingredient ids while keeping the four of one blueprint
                // distinct: b = 6 asks for 7, 8, 1 and 2.
                bp.slots.push_back({at, 0.2f, static_cast<std::uint16_t>(1 + (b + s) % 8)});
            }
            m_blueprints.push_back(bp);
        }
    }
    std::optional<std::string_view> item_name(std::uint16_t) const override { return "river flint"; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    // The span points into m_blueprints, so it is good only while the catalogue lives. Only the
    // constructor changes the vector, which keeps spans handed out earlier valid.
    std::span<const Blueprint> blueprints() const override { return m_blueprints; }
    std::uint32_t catalog_version() const override { return 1; }

private:
    std::vector<Blueprint> m_blueprints;
};

void BM_overlay_full_hud(benchmark::State& state) {
    auto device = std::make_shared<FakeDevice>();
    hud::Ui ui(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1);
    auto target = hud::fake_ui_target(*device, 1280, 720);
    const auto pictures = hud::load_hud_pictures(ui);
    if (!pictures) {
        state.SkipWithError(pictures.error().message().c_str());
        return;
    }
    const hud::Vec2 screen{1280, 720};
    OverlayBenchCatalogue pack;
    // Starts from an empty vector so that the inventory holds a value before the arrow operator
    // pushes into it. Stacks 1 to 12 then cover each ingredient id the catalogue uses, three of
    // each.
    hud::book::Inventory inventory = std::vector<quarn_protocol::InventoryStack>{};
    for (std::uint16_t i = 1; i <= 12; ++i)
        inventory->push_back({i, 3});

    OverlayHud overlay;
    const hud::ItemIcons icons;
    hud::PackPanel panel;
    panel.open = true;
    panel.open_fraction = 1;
    overlay.pack_panel = pack_panel_model(panel, pack, screen, hud::Vec2{500, 300}, inventory, 2);
    hud::book::CraftingBook crafting;
    crafting.reset_for_open();
    overlay.crafting_overlay = book_model(crafting, pack, screen, hud::Vec2{400, 300}, 1, inventory, false);
    overlay.status = hud::HudStatus{"hammer r2  stone", true};
    // The label lies three units down -Z, and the camera below sits at the origin with {0, 0, -1}
    // as its second vector, so the label falls straight ahead of it.
    overlay.world_label = hud::HudLabel{"E  Pick up river flint", {0, 0, -3}};
    overlay.meter = hud::HudMeter{0.4f, false};
    overlay.text_box = "Reach the ford before dusk";
    overlay.compass_heading = 0.7f;
    overlay.banner = HudBanner{"Dawn", "day two", std::nullopt};

    hud::admin_menu::AdminMenuModel model;
    model.weather_line = "Weather: Snow (heavy) (forced) | Winter | -4.5 C";
    model.biome_sound_line = "Follow local biome";
    model.snow_line = hud::admin_menu::snow_line(1200, 35, 14);
    model.clock_text = "Day 3 · 14:05 · waxing moon";
    model.frame_lines = {"frame 16.7 ms avg | 18.2 ms p99", "wait 3.1 ms", "cpu 9.8 ms"};
    model.quality_name = "Medium";

    OverlayFrame frame;
    frame.logical_size = screen;
    frame.surface_size = {1280, 720};
    frame.aspect = 1280.0f / 720.0f;
    frame.cue_textures = pictures->cue_icons;
    frame.pack_tarp = pictures->pack_tarp;
    frame.book = {pictures->blueprint_book, pictures->crafting_cloth};
    for (auto& cue : frame.cues)
        cue.intensity = 0.5f;
    const std::optional<CameraView> camera = CameraView{{0, 0, 0}, {0, 0, -1}};
    quarn_render::SceneLighting lighting;
    bool follow = true;
    quarn_render::RenderView view = quarn_render::RenderView::Shaded;
    hud::esc_menu::PauseMenuActions clicks;
    hud::UiInput input;
    input.logical_size = screen;
    input.cursor = hud::Vec2{300, 200};
    hud::UiLayout layout(screen);
    for (auto _ : state) {
        // The actions and the preset are made anew for each frame, so a choice recorded in one
        // iteration can't carry over into the next.
        hud::admin_menu::AdminMenuActions actions;
        std::optional<quarn_render::LightingPreset> preset;
        const OverlayScene scene{lighting, follow, view, clicks};
        ui.begin_frame(input);
        // One layout serves all iterations, so it is reset before build_overlay fills it again.
        layout.reset(screen);
        build_overlay(layout, overlay, icons, frame, camera, std::nullopt, hud::OpenAdminMenu{model, actions}, preset,
                      scene);
        // The layout has to be complete by now, since this draw takes it as it stands. Recording
        // on the encoder follows only after end_frame has closed the interface frame.
        ui.draw(layout);
        ui.end_frame();
        apply_chosen_preset(preset, scene);
        auto encoder = device->create_command_encoder("overlay");
        ui.render(*encoder, target);
        device->submit(std::move(encoder));
        // The fake device lives through the whole run, so its event list is emptied each time.
        // Otherwise it would grow with the iteration count and later frames would pay for it.
        device->events.clear();
    }
}
BENCHMARK(BM_overlay_full_hud)->Unit(benchmark::kMicrosecond);

} // namespace
