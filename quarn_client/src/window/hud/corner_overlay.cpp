/*
 * Fills one aligned corner of the screen with exactly one of three things: an overlay message, the
 * open admin menu, or the small key hint. A message wins over an open menu, and the hint appears
 * only when both are absent.
 */
#include <quarn_client/window/hud/corner_overlay.hpp>

#include <algorithm>

#include <quarn_client/window/hud/menu_style.hpp>

namespace quarn_client::window::hud {

// Converts pixels to layout units, then takes off 24 for the 12 of padding above and below. A
// height of 1080 at scale 1.5 gives 696; tiny windows still get 100. The scale must be above zero.
float admin_menu_max_height(float height, float scale) { return std::max(height / scale - 24.0f, 100.0f); }

void menu_hint_and_admin(UiLayout& ui, Alignment alignment, const std::optional<OverlayMessage>& message,
                         const std::optional<OpenAdminMenu>& admin, float max_height,
                         std::optional<quarn_render::LightingPreset>& preset_slot,
                         quarn_render::SceneLighting& lighting, bool& day_cycle_running,
                         quarn_render::RenderView& render_view) {
    using namespace admin_menu;
    ui.align(alignment, [&] {
        ui.pad(Insets::all(12), [&] {
            if (message) {
                ui.column([&] {
                    body_text(ui, message->title, kOverlayTitleSize);
                    body_text(ui, message->line, kOverlayLineSize);
                    body_text(ui, message->detail, kOverlayDetailSize);
                });
            } else if (admin) {
                // Only the height is capped, so longer content scrolls.
                ui.constrained(Constraints{{0, 0}, {kUnbounded, max_height}}, [&] {
                    ui.scroll("quarn-admin-menu", [&] {
                        lighting_section(ui, admin->model, admin->actions, preset_slot, lighting, render_view,
                                         day_cycle_running);
                    });
                });
            } else {
                ui.fill(kHintFill, {0, 0}, [&] {
                    ui.pad(Insets{10, 10, 6, 6}, [&] { body_text(ui, kMenuHint, kHintSize); });
                });
            }
        });
    });
}

} // namespace quarn_client::window::hud
