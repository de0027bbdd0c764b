#pragma once
// What the sliding windows of the HUD (the pack, the crafting book) share: the open-fraction
// animation and its smoothstep, fades derived from the slide, half-open containment, and single
// widgets placed with their top-left corner at an absolute point.

#include <algorithm>
#include <cmath>
#include <string_view>

#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

/// The open fraction one frame later: it moves by min(max(dt, 0), 0.1) / 0.3 towards 1 while open
/// and towards 0 while closed, so a full slide takes 0.3 s and a long frame does not jump.
constexpr float open_fraction_step(float fraction, bool open, float dt) {
    const float step = std::min(std::max(dt, 0.0f), 0.1f) / 0.3f;
    return std::clamp(open ? fraction + step : fraction - step, 0.0f, 1.0f);
}

/// The slide value s = (3 − 2t)·t² of an open fraction t.
constexpr float slide_value(float t) { return (3.0f - 2.0f * t) * t * t; }

/// min(a, b), or `a` when either is not a number: a window size that went bad keeps the first
/// bound instead of poisoning the layout.
inline float min_or_first(float a, float b) {
    if (std::isnan(a) || std::isnan(b))
        return a;
    return std::min(a, b);
}

/// round(f × s × 255) clamped to 0..255.
inline std::uint8_t faded_alpha(float f, float s) {
    return static_cast<std::uint8_t>(std::clamp(std::round(f * s * 255.0f), 0.0f, 255.0f));
}

/// The colour with the alpha of f faded by s.
inline Rgba faded(Rgba color, float f, float s) {
    color.a = faded_alpha(f, s);
    return color;
}

/// Half-open: x ≤ p.x < x + w and y ≤ p.y < y + h.
constexpr bool contains(const Rect& r, Vec2 p) {
    return r.min.x <= p.x && p.x < r.min.x + r.size.x && r.min.y <= p.y && p.y < r.min.y + r.size.y;
}

/// A filled box over the rectangle.
inline void place_box(UiLayout& ui, const Rect& r, Rgba color) {
    ui_fixed_box(ui, r.min.x, r.min.y, [&] { ui.fill(color, r.size); });
}

/// The texture stretched over the rectangle, multiplied by the tint.
inline void place_image(UiLayout& ui, const Rect& r, TextureHandle texture, Rgba tint) {
    ui_fixed_box(ui, r.min.x, r.min.y, [&] { ui.image(texture, r.size, tint); });
}

/// A text with its top-left corner at (x, y).
inline void place_text(UiLayout& ui, float x, float y, std::string_view text, float size, Rgba color) {
    ui_fixed_box(ui, x, y, [&] { ui.text(text, size, color); });
}

/// The 2-pixel (or `width`) frame on the four edges of the rectangle.
inline void place_frame(UiLayout& ui, const Rect& r, float width, Rgba color) {
    const float x = r.min.x, y = r.min.y, w = r.size.x, h = r.size.y;
    place_box(ui, {{x, y}, {w, width}}, color);
    place_box(ui, {{x, y + h - width}, {w, width}}, color);
    place_box(ui, {{x, y}, {width, h}}, color);
    place_box(ui, {{x + w - width, y}, {width, h}}, color);
}

/// The estimated width of a text: its Unicode scalar values × the font size × the text's factor.
inline float estimated_width(std::string_view text, float size, float factor) {
    return static_cast<float>(scalar_count(text)) * size * factor;
}

} // namespace quarn_client::window::hud
