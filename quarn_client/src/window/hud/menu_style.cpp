/*
 * Turns a button state into fill, border and label colours, and builds the small text and button
 * widgets of the admin menu. The shades come from two fixed greys and white, scaled in linear
 * light channel by channel. The row helpers lay out a minus and a plus button whose callbacks
 * change the caller's float in place, so the rows keep no value of their own.
 */
#include <quarn_client/window/hud/menu_style.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/f32_math.hpp>

namespace quarn_client::window::hud {
namespace {

constexpr Rgba kButtonFill{54, 54, 54, 255};
constexpr Rgba kButtonBorder{31, 31, 31, 255};
constexpr float kRatio = 1.25f;

float linear_to_srgb(float c) {
    return c <= 0.0031308f ? c * 12.92f : 1.055f * quarn_core::f32::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Decodes the sRGB byte, scales it as light and encodes it again, so the byte itself does not
// change by the factor: 255 at 0.6 gives 203, not 153. The clamp before encoding keeps a factor
// above 1 from overshooting white.
std::uint8_t scale_channel(std::uint8_t byte, float factor) {
    const float linear =
        std::clamp(quarn_core::f32::srgb_to_linear(static_cast<float>(byte) / 255.0f) * factor, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::lround(std::clamp(linear_to_srgb(linear), 0.0f, 1.0f) * 255.0f));
}

} // namespace

// Alpha is coverage, not light, so it passes through unscaled.
Rgba scale_in_linear_light(Rgba color, float factor) {
    return {scale_channel(color.r, factor), scale_channel(color.g, factor), scale_channel(color.b, factor), color.a};
}

ButtonLook menu_button_look(ButtonState state) {
    switch (state) {
    case ButtonState::Normal: return {kButtonFill, kButtonBorder, scale_in_linear_light(kWhite, 0.6f)};
    case ButtonState::Hovered:
        return {scale_in_linear_light(kButtonFill, 1.2f), scale_in_linear_light(kWhite, 0.75f), kWhite};
    case ButtonState::Pressed: return {scale_in_linear_light(kButtonFill, 0.8f), kWhite, kWhite};
    case ButtonState::Focused: return {kButtonFill, kWhite, kWhite};
    }
    return {kButtonFill, kButtonBorder, kWhite};
}

} // namespace quarn_client::window::hud

namespace quarn_client::window::hud::admin_menu {

void section_heading(UiLayout& ui, std::string_view title, Insets padding) {
    ui.pad(padding, [&] { ui.text(title, kHeadingSize, kHeadingColor); });
}

void muted_text(UiLayout& ui, std::string_view text, float size) { ui.text(text, size, kMutedColor); }

void body_text(UiLayout& ui, std::string_view text, float size) { ui.text(text, size, kBodyColor); }

void muted_lines(UiLayout& ui, std::string_view text, float size) { ui.wrapped_text(text, size, kMutedColor); }

void body_lines(UiLayout& ui, std::string_view text, float size) { ui.wrapped_text(text, size, kBodyColor); }

void menu_button(UiLayout& ui, std::string_view label, std::function<void()> on_click) {
    ui.button(label, kButtonLabelSize, ButtonStyle::Menu, std::move(on_click));
}

void step_row(UiLayout& ui, float& value, float down, float up, std::string_view label) {
    ui.row([&] {
        // The callback holds a reference, so the float must outlive the button. The step is added
        // here too: a lowering step has to be passed as a negative number.
        menu_button(ui, "-", [&value, down] { value += down; });
        ui.pad(Insets{6, 6, 0, 0}, [&] { menu_button(ui, "+", [&value, up] { value += up; }); });
        body_text(ui, label, kValueLabelSize);
    });
}

void scale_row(UiLayout& ui, float& factor, std::string_view label) {
    ui.row([&] {
        // Dividing and multiplying by the same ratio makes the two buttons undo each other, apart
        // from rounding: 1.0 goes to 1.25 and back.
        menu_button(ui, "-", [&factor] { factor /= kRatio; });
        ui.pad(Insets{6, 6, 0, 0}, [&] { menu_button(ui, "+", [&factor] { factor *= kRatio; }); });
        body_text(ui, label, kValueLabelSize);
    });
}

} // namespace quarn_client::window::hud::admin_menu
