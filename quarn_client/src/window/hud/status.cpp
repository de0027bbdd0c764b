/*
 * Draws the crosshair and the status line when there is a status, and words the label for the held
 * item. The widgets keep no state and take all they show from their arguments.
 */
#include <quarn_client/window/hud/status.hpp>

namespace quarn_client::window::hud {

void crosshair(UiLayout& ui, Rgba color, Alignment alignment) {
    ui.align(alignment, [&] {
        ui.stack([&] {
            // Both bars are centred in the same stack, so they cross at its middle.
            ui.align({0.5f, 0.5f}, [&] { ui.fill(color, {18, 2}); });
            ui.align({0.5f, 0.5f}, [&] { ui.fill(color, {2, 18}); });
        });
    });
}

void status_panel(UiLayout& ui, std::string_view text, Alignment alignment) {
    ui.align(alignment, [&] {
        ui.pad(Insets::all(28), [&] {
            ui.fill(panel_color(140), {}, [&] { ui.pad(Insets::symmetric(10, 4), [&] { ui.text(text, 13, kWhite); }); });
        });
    });
}

void status_widgets(UiLayout& ui, const std::optional<HudStatus>& status) {
    if (!status)
        return;
    crosshair(ui, crosshair_color(status->in_reach), {0.5f, 0.5f});
    status_panel(ui, status->text, {0.5f, 1.0f});
}

std::string held_item_label(std::optional<std::uint16_t> held, const ItemCatalogue* pack) {
    if (!held)
        return "empty hands";
    if (pack == nullptr)
        return "tool";
    // Without a catalogue or a known name the label falls back to the same generic word, so a held
    // item never reads as empty hands.
    auto name = pack->item_name(*held);
    return name ? std::string(*name) : std::string("tool");
}

} // namespace quarn_client::window::hud
