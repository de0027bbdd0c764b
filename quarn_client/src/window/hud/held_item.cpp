/*
 * Draws a compass dial near the bottom right corner and a paper note in the middle of the screen,
 * out of filled rectangles and text at fixed screen positions. Neither drawing function keeps
 * state between calls. Pieces overlap, so they are emitted from back to front.
 */
#include <quarn_client/window/hud/held_item.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn_client::window::held_item {
namespace {

constexpr hud::Rgba kBrass{150, 118, 70, 255};
constexpr hud::Rgba kFace{70, 52, 34, 255};
constexpr hud::Rgba kNorthRed{210, 50, 40, 255};
constexpr hud::Rgba kNeedleWhite{235, 228, 210, 255};
constexpr hud::Rgba kPaper{236, 224, 190, 255};
constexpr hud::Rgba kInk{48, 34, 22, 255};

void box(hud::UiLayout& ui, float x, float y, float w, float h, hud::Rgba color) {
    hud::ui_fixed_box(ui, x, y, [&] { ui.fill(color, {w, h}); });
}

// Horizontal strips of height 4 that together form a disc of the radius.
void disc(hud::UiLayout& ui, float cx, float cy, int strips, float radius, hud::Rgba color) {
    for (int i = 0; i < strips; ++i) {
        // Distance of the strip's middle from the disc's centre: for radius 56 the 28 strips run
        // from -54 to 54.
        float dy = (static_cast<float>(i) + 0.5f) * 4.0f - radius;
        // The lower bound of zero keeps the square root defined for a strip whose middle lies
        // outside the radius; it gets no width.
        float hw = std::sqrt(std::max(radius * radius - dy * dy, 0.0f));
        box(ui, cx - hw, cy + dy - 2.0f, 2.0f * hw, 4.0f, color);
    }
}

} // namespace

void compass_dial(hud::UiLayout& ui, float yaw, hud::Vec2 screen) {
    const float cx = screen.x - 84.0f, cy = screen.y - 84.0f;
    disc(ui, cx, cy, 28, 56.0f, kBrass);
    disc(ui, cx, cy, 25, 51.0f, kFace);
    static constexpr std::string_view kLetters = "NESW";
    for (std::size_t k = 0; k < kLetters.size(); ++k) {
        // Letters go clockwise from the top: k = 1 gives a quarter turn, which puts "E" 42 to the
        // right of the centre.
        float theta = static_cast<float>(k) * std::numbers::pi_v<float> * 0.5f;
        hud::ui_fixed_box(ui, cx + 42.0f * std::sin(theta) - 5.0f, cy - 42.0f * std::cos(theta) - 9.0f,
                          [&] { ui.text(kLetters.substr(k, 1), 14, k == 0 ? kNorthRed : kBrass); });
    }
    // Screen y grows downwards, so yaw 0 gives (0, -1) and the red end points at "N"; a yaw of a
    // quarter turn gives (-1, 0), towards "W". The letters stay put and only the needle turns.
    const float sx = -std::sin(yaw), sy = -std::cos(yaw);
    for (int i = 1; i <= 9; ++i) {
        float t = static_cast<float>(i) / 9.0f;
        // Half the side of the square: about 4.8 next to the centre, shrinking to 3 at the tip, 38
        // out. The white half mirrors the red one.
        float f = 2.0f * (1.0f - t) + 3.0f;
        float ox = 38.0f * t * sx, oy = 38.0f * t * sy;
        box(ui, cx + ox - f, cy + oy - f, 2 * f, 2 * f, kNorthRed);
        box(ui, cx - ox - f, cy - oy - f, 2 * f, 2 * f, kNeedleWhite);
    }
    box(ui, cx - 4.0f, cy - 4.0f, 8.0f, 8.0f, kBrass);
}

void note_panel(hud::UiLayout& ui, std::string_view text, hud::Vec2 screen) {
    const float w = std::clamp(0.5f * screen.x, 280.0f, 520.0f);
    // Empty text still counts as one line, and a trailing newline adds an empty last line; the
    // panel grows by 30 for each.
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const float h = 30.0f * static_cast<float>(lines) + 90.0f;
    box(ui, 0, 0, screen.x, screen.y, {0, 0, 0, 102});
    const float x0 = (screen.x - w) / 2, y0 = (screen.y - h) / 2;
    box(ui, x0, y0, w, h, kPaper);
    std::size_t start = 0;
    for (std::size_t k = 0; k < lines; ++k) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        hud::ui_fixed_box(ui, x0 + 28.0f, y0 + 28.0f + 30.0f * static_cast<float>(k), [&] { ui.text(line, 22, kInk); });
        // After the last line end is npos and this wraps to 0, but the counted loop ends there and
        // start is not read again.
        start = end + 1;
    }
    hud::Rgba footer = kInk;
    footer.a = 153;
    hud::ui_fixed_box(ui, x0 + 28.0f, y0 + h - 30.0f, [&] { ui.text("Esc or click to put it away", 13, footer); });
}

} // namespace quarn_client::window::held_item
