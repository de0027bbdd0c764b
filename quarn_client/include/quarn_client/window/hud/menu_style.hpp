#pragma once
// The menus' shared look: panel and text colours, text sizes, the menu button's colours in each of
// its states, and the small widgets every menu is made of (section headings, muted help text,
// stepper rows).

#include <cstdint>
#include <functional>
#include <string_view>

#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

enum class ButtonState : std::uint8_t { Normal, Hovered, Pressed, Focused };

/// What a menu button draws in one state: its fill, its 1 px border and its label.
struct ButtonLook {
    Rgba fill;
    Rgba border;
    Rgba label;
    friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};

inline constexpr float kMenuButtonRadius = 6;
inline constexpr float kMenuButtonBorder = 1;

/// The colour multiplied by `factor` in linear light (decoded, multiplied, clamped to [0, 1],
/// encoded again, rounded to the nearest byte); alpha kept.
Rgba scale_in_linear_light(Rgba color, float factor);

/// The menu button's look: fill (54, 54, 54), brightened by 1.2 while hovered and dimmed to 0.8
/// while pressed; a border of (31, 31, 31), white dimmed to 0.75 while hovered, white while
/// pressed or focused; a label of white dimmed to 0.6, white in every other state.
ButtonLook menu_button_look(ButtonState state);

} // namespace quarn_client::window::hud

namespace quarn_client::window::hud::admin_menu {

inline constexpr Rgba kHintFill = panel_color(140);
inline constexpr Rgba kAdminWindowFill = panel_color(224);
inline constexpr Rgba kPauseMenuFill = panel_color(242);
inline constexpr Rgba kDimScreen{0, 0, 0, 128};
/// Section headings and menu titles.
inline constexpr Rgba kHeadingColor{120, 190, 255, 255};
inline constexpr Rgba kMutedColor{160, 170, 185, 255};
/// Body text, value labels and status texts.
inline constexpr Rgba kBodyColor = kWhite;
inline constexpr Rgba kKeyActionColor{225, 230, 240, 255};
inline constexpr Rgba kRebindMessageColor{240, 120, 100, 255};

inline constexpr float kOverlayTitleSize = 20;
inline constexpr float kOverlayLineSize = 14;
inline constexpr float kOverlayDetailSize = 12;
inline constexpr float kHintSize = 13;
inline constexpr float kAdminTitleSize = 22;
inline constexpr float kPauseTitleSize = 24;
inline constexpr float kHeadingSize = 15;
inline constexpr float kKeyActionSize = 15;
inline constexpr float kValueLabelSize = 13;
inline constexpr float kButtonLabelSize = 14;

/// The padding every section heading has: 6 above and below.
inline constexpr Insets kHeadingPadding{0, 0, 6, 6};

/// The title at 15 px in the heading colour, padded by `padding`.
void section_heading(UiLayout& ui, std::string_view title, Insets padding);
/// The text in the muted colour at `size`.
void muted_text(UiLayout& ui, std::string_view text, float size);
/// muted_text that wraps at its spaces to the width it is given, for help lines of a column that
/// may be narrower than they are.
void muted_lines(UiLayout& ui, std::string_view text, float size);
/// A text at `size` in white.
void body_text(UiLayout& ui, std::string_view text, float size);
/// body_text that wraps as muted_lines does.
void body_lines(UiLayout& ui, std::string_view text, float size);
/// The menu button with its label at 14 px.
void menu_button(UiLayout& ui, std::string_view label, std::function<void()> on_click);

/// The one widget `content` adds, padded `side` on the left and on the right.
template <class F>
void padded(UiLayout& ui, float side, F&& content) {
    ui.pad(Insets{side, side, 0, 0}, content);
}

/// A horizontal row: "-" adds `down` to `value`, "+" (padded 6/6) adds `up`, then the label at
/// 13 px in white. The label is formatted before the row, so a click shows in the next frame.
void step_row(UiLayout& ui, float& value, float down, float up, std::string_view label);
/// The same row with ratio buttons: "-" divides `factor` by 1.25, "+" multiplies it by 1.25.
void scale_row(UiLayout& ui, float& factor, std::string_view label);

} // namespace quarn_client::window::hud::admin_menu
