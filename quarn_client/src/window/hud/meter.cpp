/*
 * Draws a small bar and a boxed label, and works out when and where such things show. A world
 * position is projected to a point in logical units, and an endurance reading becomes a meter or
 * nothing.
 */
#include <quarn_client/window/hud/meter.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/numeric.hpp>

namespace quarn_client::window::hud {

void meter_bar(UiLayout& ui, Rgba fill, float value, Alignment alignment) {
    // Replaces the caller's alpha, so the bar is as opaque as the track beneath it.
    fill.a = 217;
    ui.align(alignment, [&] {
        ui.pad(Insets::all(78), [&] {
            ui.stack([&] {
                ui.fill(panel_color(217), {160, 5});
                // The floor of 0.01 leaves a sliver 1.6 units wide at zero. There is no upper
                // limit here, so values above 1 run past the 160-unit track.
                ui.fill(fill, {quarn_core::nan_max(value, 0.01f) * 160.0f, 5});
            });
        });
    });
}

void world_label(UiLayout& ui, Insets offset, std::string_view text, Alignment alignment) {
    ui.align(alignment, [&] {
        ui.pad(offset, [&] {
            ui.fill(panel_color(204), {}, [&] { ui.pad(Insets::symmetric(8, 5), [&] { ui.text(text, 18, kWhite); }); });
        });
    });
}

std::optional<Vec2> label_screen_point(const quarn_render::SceneCamera& pose, const std::array<double, 3>& position,
                                       float surface_width, float surface_height, float scale_factor) {
    quarn_render::SceneCamera camera = pose;
    camera.fov_y = 1.3089969f;
    camera.aspect = std::max(surface_width / surface_height, 1e-4f);
    // A zero height gives infinity or NaN, and both get through std::max above.
    if (!std::isfinite(camera.aspect))
        camera.aspect = 1e-4f;
    auto ndc = camera.project({static_cast<float>(position[0]), static_cast<float>(position[1]),
                               static_cast<float>(position[2])});
    // Written as negated comparisons so that NaN is rejected as well.
    if (!ndc || !(std::fabs((*ndc)[0]) < 0.9f) || !(std::fabs((*ndc)[1]) < 0.9f))
        return std::nullopt;
    // NDC y points up and screen y down, hence the flip. With a width of 1920 and a scale of 2, x
    // = 0 lands at 480.
    return Vec2{surface_width * ((*ndc)[0] + 1.0f) * 0.5f / scale_factor,
                surface_height * (1.0f - (*ndc)[1]) * 0.5f / scale_factor};
}

std::optional<HudMeter> endurance_meter(bool flying, std::optional<float> endurance, bool exhausted) {
    if (flying || !endurance)
        return std::nullopt;
    if (*endurance >= 0.995f && !exhausted)
        return std::nullopt;
    return HudMeter{std::clamp(*endurance, 0.0f, 1.0f), exhausted};
}

} // namespace quarn_client::window::hud
