#pragma once
// The interface overlay of a window frame: the HUD inputs the application stores in the renderer
// before a frame and the tree of HUD pieces drawn over the scene, in their fixed order. The tree is
// built on any UI sink, so that the toolkit draws it in the window and a recorder in tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/hud/corner_overlay.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/crafting_overlay.hpp>
#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/item_icons.hpp>
#include <quarn_client/window/hud/meter.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_client::window {

struct CameraView;
struct ShowcasePanel;

/// What the application stores in the renderer for the overlay; each absent piece is not drawn.
struct OverlayHud {
    std::optional<hud::HudStatus> status;
    std::optional<hud::HudLabel> world_label;
    std::optional<hud::PackModel> pack_panel;
    std::optional<hud::book::BookModel> crafting_overlay;
    std::optional<hud::HudMeter> meter;
    std::optional<std::string> text_box;
    std::optional<float> compass_heading;
    std::optional<std::string> note_text;
    std::optional<HudBanner> banner;
    std::optional<hud::esc_menu::PauseMenuModel> pause_menu;
};

/// The pictures and sizes one overlay frame is drawn with.
struct OverlayFrame {
    hud::Vec2 logical_size;
    std::array<float, 2> surface_size{};
    float scale = 1;
    float aspect = 1;
    std::array<hud::CueSlot, hud::kCueCount> cues = hud::empty_cue_slots();
    std::array<hud::TextureHandle, hud::kCueCount> cue_textures{};
    hud::TextureHandle pack_tarp;
    hud::BookTextures book;
};

/// The record the overlay may change: the lighting, its clock following, the render view and the
/// pause menu's clicks.
struct OverlayScene {
    quarn_render::SceneLighting& lighting;
    bool& follow_world_clock;
    quarn_render::RenderView& render_view;
    hud::esc_menu::PauseMenuActions& pause_menu_clicks;
};

/// The items whose icons the pack panel and the crafting overlay show.
std::vector<std::uint16_t> overlay_icon_items(const OverlayHud& hud);

/// Builds the overlay's pieces in their order: the corner (panel, else admin menu, else hint), the
/// status, the world label, the cues, the pack, the crafting book, the meter, the text box, the
/// compass, the note, the banner and the pause menu over its darkening. A preset chosen in the admin
/// menu lands in `preset_slot` when the tree is emitted; everything passed in must live until then.
void build_overlay(hud::UiLayout& ui, const OverlayHud& hud, const hud::ItemIcons& item_icons, const OverlayFrame& frame,
                   const std::optional<CameraView>& camera, const std::optional<ShowcasePanel>& panel,
                   const std::optional<hud::OpenAdminMenu>& admin_menu,
                   std::optional<quarn_render::LightingPreset>& preset_slot, OverlayScene scene);

/// A chosen preset replaces the whole lighting record and stops the clock following; without one
/// nothing changes.
void apply_chosen_preset(const std::optional<quarn_render::LightingPreset>& preset, OverlayScene scene);

} // namespace quarn_client::window
