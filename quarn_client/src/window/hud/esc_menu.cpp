/*
 * Draws the pause menu and applies what was clicked in it. The button callbacks just record wishes
 * in PauseMenuActions; take_pause_actions, called apart from drawing, empties that record and
 * changes the menu state and key bindings. Drawing works from a PauseMenuModel built beforehand
 * from the bindings and the state, so a change shows up once a new model is made.
 */
#include <quarn_client/window/hud/esc_menu.hpp>

#include <algorithm>
#include <utility>

#include <quarn_client/window/hud/menu_style.hpp>

namespace quarn_client::window::hud::esc_menu {
namespace {

// What the list leaves for the title, the buttons, the heading and the hint.
constexpr float kListAllowance = 190;
constexpr float kMinListHeight = 80;
constexpr Vec2 kActionLabelBox{260, 24};

} // namespace

PauseMenuModel pause_menu_model(const KeyBindings& bindings, const EscMenuState& state) {
    return PauseMenuModel{bindings.menu_rows(ALL_KEY_ACTIONS), state.rebind_message, state.rebinding};
}

PauseMenuOutcome take_pause_actions(PauseMenuActions& actions, EscMenuState& state, KeyBindings& bindings) {
    // Swapped for a fresh value so that one click acts once.
    const PauseMenuActions taken = std::exchange(actions, PauseMenuActions{});
    if (taken.reset_keys)
        state.reset_keys(bindings);
    if (taken.rebind < KEY_ACTION_COUNT)
        state.start_capture(static_cast<KeyAction>(taken.rebind));
    // Handled last, so resuming also drops a capture started a few lines above. Quit is left to
    // the caller.
    if (taken.resume) {
        state.open = false;
        state.rebinding = NO_KEY_ACTION;
        state.rebind_message.reset();
    }
    return PauseMenuOutcome{taken.quit, taken.resume};
}

// Logical height less 60: 1080 at scale 2 gives 480. Small windows stop at 160; scale must not be
// zero.
float pause_menu_max_height(float height, float scale) { return std::max(height / scale - 60.0f, 160.0f); }

void show(UiLayout& ui, Alignment alignment, float max_height, PauseMenuActions& actions, const PauseMenuModel& model) {
    using namespace admin_menu;
    const auto key_rows = [&] {
        ui.column([&] {
            for (const KeyBindingRow& row : model.rows) {
                const auto action = static_cast<std::uint8_t>(row.action);
                ui.row([&] {
                    ui.constrained(Constraints{kActionLabelBox, kActionLabelBox}, [&] {
                        ui.text(menu_label(row.action), kKeyActionSize, kKeyActionColor);
                    });
                    // The row waiting for a key shows the prompt in place of its key. The callback
                    // copies action, since that local is gone once its row is built, and refers to
                    // actions, which must still exist when it runs.
                    menu_button(ui, action == model.capturing ? "press a key..." : row.key_label,
                                [&actions, action] { actions.rebind = action; });
                });
            }
        });
    };
    ui.align(alignment, [&] {
        ui.constrained(Constraints{{0, 0}, {kUnbounded, max_height}}, [&] {
            ui.fill(kPauseMenuFill, {0, 0}, [&] {
                ui.pad(Insets::all(16), [&] {
                    // In a window too small for the whole menu the panel scrolls, so that the key
                    // list keeps its own height instead of being squeezed to what is left.
                    ui.scroll("quarn-pause-menu", [&] {
                        ui.column([&] {
                            ui.text("Paused", kPauseTitleSize, kHeadingColor);
                            ui.row([&] {
                                menu_button(ui, "Resume", [&actions] { actions.resume = true; });
                                menu_button(ui, "Reset keys to default", [&actions] { actions.reset_keys = true; });
                                menu_button(ui, "Quit", [&actions] { actions.quit = true; });
                            });
                            section_heading(ui, "Keybinds (click a key, then press the new one)", kHeadingPadding);
                            // A max_height of 480 leaves the list 290; 160 would leave -30, so the
                            // floor of 80 applies and the outer scroll takes up the excess.
                            const float list_max = std::max(max_height - kListAllowance, kMinListHeight);
                            ui.constrained(Constraints{{0, 0}, {kUnbounded, list_max}},
                                           [&] { ui.scroll("quarn-pause-keys", key_rows); });
                            if (model.message)
                                ui.text(*model.message, 13, kRebindMessageColor);
                            else
                                muted_text(ui, "Esc cancels a rebind. Mouse keys are fixed.", 13);
                        });
                    });
                });
            });
        });
    });
}

void show_over_dimmed_screen(UiLayout& ui, Vec2 logical_size, float max_height, PauseMenuActions& actions,
                             const PauseMenuModel& model) {
    // Filled first so that the dimming lies behind the menu.
    ui.fill(admin_menu::kDimScreen, logical_size);
    show(ui, {0.5f, 0.5f}, max_height, actions, model);
}

} // namespace quarn_client::window::hud::esc_menu
