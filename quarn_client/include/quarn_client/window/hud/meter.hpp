#pragma once
// The endurance meter at the bottom centre and the text label pinned to a point of the world.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_render/camera.hpp>

namespace quarn_client::window::hud {

/// The meter the window application stores; absent hides it.
struct HudMeter {
    float value = 0;  ///< 0..1
    bool exhausted = false;
    friend bool operator==(const HudMeter&, const HudMeter&) = default;
};

/// The label the window application stores; absent hides it.
struct HudLabel {
    std::string text;
    std::array<double, 3> position{};  ///< world metres
};

/// The fill colour: red-orange while exhausted, else pale.
constexpr Rgba meter_color(bool exhausted) { return exhausted ? Rgba{235, 110, 70, 217} : Rgba{215, 225, 235, 217}; }

/// A 160 × 5 track with a fill of max(value, 0.01) × 160 from its left end, 78 from the edges of
/// the area; the colour's alpha is replaced by 217.
void meter_bar(UiLayout& ui, Rgba fill, float value, Alignment alignment);

/// The text at size 18 in a dark box whose top-left corner sits at the offset's left and top.
void world_label(UiLayout& ui, Insets offset, std::string_view text, Alignment alignment);

/// Where a label's world point appears, in logical pixels: the camera's pose seen with a 75°
/// vertical field of view and the surface's aspect ratio. Nothing for a point behind the camera or
/// with a projected coordinate not strictly inside ±0.9.
std::optional<Vec2> label_screen_point(const quarn_render::SceneCamera& pose, const std::array<double, 3>& position,
                                       float surface_width, float surface_height, float scale_factor);

/// What the predicted player state shows as the meter: nothing while flying or without a
/// predicted state; the endurance while it is below 0.995 or the player is exhausted.
std::optional<HudMeter> endurance_meter(bool flying, std::optional<float> endurance, bool exhausted);

} // namespace quarn_client::window::hud
