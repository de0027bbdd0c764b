/*
 * Builds the lighting side of the admin menu, next to the admin panel, and writes clicks back into
 * the caller's records. Buttons set request flags, the preset request, the render view or the day
 * cycle flag through captured references. The sun rows collect their changes for one frame in a
 * shared LightEdits, which a hook then applies to the SceneLighting. Labels come from the model
 * and from the lighting as it was when the column was built.
 */
#include <quarn_client/window/hud/lighting_panel.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include <fmt/format.h>

#include <quarn_client/window/hud/admin_panel.hpp>
#include <quarn_client/window/hud/menu_style.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_render/scene_globals.hpp>

namespace quarn_client::window::hud::admin_menu {
namespace {

using quarn_render::LightingPreset;
using quarn_render::RenderView;
using quarn_render::SceneLighting;

constexpr float kDegPerRad = 180.0f / std::numbers::pi_v<float>;
constexpr float kRadPerDeg = std::numbers::pi_v<float> / 180.0f;
// Stays short of 90 because the horizontal part of the direction vanishes there, and the azimuth
// could no longer be read back from it.
constexpr float kMaxElevationDeg = 89;
constexpr float kElevationStep = 10;
constexpr float kAzimuthStep = 15;
constexpr std::size_t kViewsPerRow = 5;

constexpr std::array<std::pair<std::string_view, LightingPreset>, 5> kPresets{{{"Studio", LightingPreset::Studio},
                                                                              {"Daylight", LightingPreset::Daylight},
                                                                              {"Overcast", LightingPreset::Overcast},
                                                                              {"Sunset", LightingPreset::Sunset},
                                                                              {"Night", LightingPreset::Night}}};

// An angle in whole degrees; one that rounds to zero from below shows as "0", not "-0".
std::string whole_degrees(float deg) {
    std::string text = fmt::format("{:.0f}", deg);
    return text == "-0" ? "0" : text;
}

// What the sun rows ask for in one frame: steps in degrees, factors of the scale rows.
struct LightEdits {
    float elevation_step = 0;
    float azimuth_step = 0;
    float intensity = 1;
    float exposure = 1;
    float sky = 1;
    float sun_size = 1;
};

void apply_edits(const LightEdits& edits, SceneLighting& lighting) {
    // The direction is rebuilt only when a step was asked for. Converting to degrees and back in
    // each frame would let rounding creep in, and would pull a sun steeper than the limit down to
    // it unasked.
    if (edits.elevation_step != 0 || edits.azimuth_step != 0) {
        const auto [elevation, azimuth] = sun_angles_deg(lighting);
        // From 85 degrees, a step of 10 stops at 89.
        const float e = std::clamp(elevation + edits.elevation_step, -kMaxElevationDeg, kMaxElevationDeg) * kRadPerDeg;
        // Not wrapped: the next frame reads the angle back through atan2 into (-180, 180].
        const float a = (azimuth + edits.azimuth_step) * kRadPerDeg;
        namespace f32 = quarn_core::f32;
        // The inverse of sun_angles_deg, with unit length. The vector points away from the sun, so
        // its y is negative while the sun is up: elevation 30 and azimuth 0 give about (0.87,
        // -0.5, 0).
        lighting.sun_direction = {f32::cos(a) * f32::cos(e), -f32::sin(e), f32::sin(a) * f32::cos(e)};
    }
    // std::clamp keeps a NaN as it is, so a record holding one does not change here.
    lighting.sun_intensity = std::clamp(lighting.sun_intensity * edits.intensity, 0.0f, 40.0f);
    // The lower bound lies above zero because these values change by factors; an exposure of
    // exactly 0 could not be raised again.
    lighting.exposure = std::clamp(lighting.exposure * edits.exposure, 0.05f, 20.0f);
    lighting.sun_angular_diameter_deg = std::clamp(lighting.sun_angular_diameter_deg * edits.sun_size, 0.05f, 20.0f);
    // Sky and ground take the same factor in each channel, which keeps their hues and the ratio
    // between them.
    for (float& c : lighting.sky_color)
        c *= edits.sky;
    for (float& c : lighting.ground_color)
        c *= edits.sky;
}

void view_buttons(UiLayout& ui, const AdminMenuModel& model, RenderView& render_view) {
    // Labels compare against a copy, so a click that changes render_view while the buttons are
    // being built cannot put two of them in brackets.
    const RenderView current = render_view;
    for (std::size_t first = 0; first < kViewButtonOrder.size(); first += kViewsPerRow)
        ui.row([&] {
            // Nine views at five per row make rows of five and four; the upper bound ends the last
            // row early.
            for (std::size_t i = first; i < std::min(first + kViewsPerRow, kViewButtonOrder.size()); ++i)
                padded(ui, 2, [&] {
                    const RenderView view = kViewButtonOrder[i];
                    // The view is captured by value because it is local to this pass of the loop,
                    // while render_view is the caller's and must outlive the callback.
                    menu_button(ui, view_button_label(view, current, model.skylight_on, model.bounce_on),
                                [&render_view, view] { render_view = view; });
                });
        });
}

void lighting_column(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions,
                     std::optional<LightingPreset>& preset_request, RenderView& render_view, bool& day_cycle_running,
                     SceneLighting& lighting) {
    section_heading(ui, "Lighting", kHeadingPadding);
    muted_lines(ui, model.clock_text, 13);
    ui.row([&] {
        // The label follows the model's flag but the click flips the caller's, so the two agree
        // only if the model is filled from that flag.
        menu_button(ui, model.day_cycle_running ? "Pause day/night cycle" : "Resume day/night cycle",
                    [&day_cycle_running] { day_cycle_running = !day_cycle_running; });
    });
    muted_lines(ui, "Environment preset (resets sun and exposure)", 12);
    ui.row([&] {
        // The click only records which preset is wanted; the lighting itself is not touched here.
        // The preset is copied into the callback, as the loop variable does not outlive its pass.
        for (const auto& [label, preset] : kPresets)
            padded(ui, 2, [&] { menu_button(ui, label, [&preset_request, p = preset] { preset_request = p; }); });
    });
    ui.row([&] {
        // This button and the two after it only raise a flag in actions. Their labels show the
        // model's state and change once the model does.
        menu_button(ui, fmt::format("F5 Skylight visibility: {}", model.skylight_on ? "ON" : "OFF"),
                    [&actions] { actions.toggle_skylight = true; });
        padded(ui, 6, [&] {
            menu_button(ui,
                        fmt::format("F6 Bounce: {}{}", model.bounce_on ? "ON" : "OFF",
                                    model.skylight_on ? "" : " (needs F5)"),
                        [&actions] { actions.toggle_bounce = true; });
        });
    });
    padded(ui, 6, [&] {
        menu_button(ui, fmt::format("F7 Lighting quality: {}", model.quality_name),
                    [&actions] { actions.next_quality = true; });
    });
    muted_lines(ui,
                "Quality: Off = flat ambient, Low = skylight only, Medium / High = bounce light with fewer / more rays.",
                12);
    muted_lines(ui, "F5 off = legacy flat ambient (no interior darkening, no bounce).", 12);
    muted_lines(ui, "Render view (F4 cycles)", 12);
    view_buttons(ui, model, render_view);

    // The rows write into this frame's edits; the hook after them applies the edits, both while
    // the tree is emitted, so a click changes the record in the frame it lands in.
    auto edits = std::make_shared<LightEdits>();
    // Read before the edits are applied, so in the frame of a click the labels still show the old
    // angles.
    const auto [elevation, azimuth] = sun_angles_deg(lighting);
    ui.row([&] {
        step_row(ui, edits->elevation_step, -kElevationStep, kElevationStep,
                 fmt::format("Sun elevation {} deg", whole_degrees(elevation)));
        padded(ui, 16, [&] {
            step_row(ui, edits->azimuth_step, -kAzimuthStep, kAzimuthStep,
                     fmt::format("Sun azimuth {} deg", whole_degrees(azimuth)));
        });
    });
    ui.row([&] {
        scale_row(ui, edits->intensity, fmt::format("Sun intensity {:.2f}", lighting.sun_intensity));
        padded(ui, 16, [&] { scale_row(ui, edits->exposure, fmt::format("Exposure {:.2f}", lighting.exposure)); });
    });
    ui.row([&] {
        // The label shows only the second channel of each colour, but a click scales all of them.
        scale_row(ui, edits->sky,
                  fmt::format("Sky {:.2f} / ground {:.2f}", lighting.sky_color[1], lighting.ground_color[1]));
        padded(ui, 16, [&] {
            scale_row(ui, edits->sun_size, fmt::format("Sun size {:.1f} deg", lighting.sun_angular_diameter_deg));
        });
    });
    // Has to follow the rows: a hook emitted before them would still find the neutral defaults.
    // The lighting is held by reference and must live until the tree is emitted.
    ui.on_emit([edits, &lighting] { apply_edits(*edits, lighting); });

    section_heading(ui, "Debug", kHeadingPadding);
    ui.row([&] { menu_button(ui, "Copy debug report (F9)", [&actions] { actions.copy_report = true; }); });
    muted_lines(ui, "Copies position, frame statistics, lighting, water and settings as text.", 12);
    if (model.export_status)
        body_lines(ui, *model.export_status, 13);
    for (const std::string& line : model.frame_lines)
        muted_lines(ui, line, 12);
}

} // namespace

// This order is the order of the buttons, row by row, and it need not follow the numbering of the
// enum.
const std::array<RenderView, 9> kViewButtonOrder{RenderView::Shaded,           RenderView::IndirectOnly,
                                                 RenderView::SkyVisibility,    RenderView::ShadowVisibility,
                                                 RenderView::ShadowCascades,   RenderView::Albedo,
                                                 RenderView::Normals,          RenderView::Depth,
                                                 RenderView::Roughness};

std::string view_button_label(RenderView view, RenderView current, bool skylight_on, bool bounce_on) {
    std::string_view hint;
    // Indirect light needs both switches, sky visibility only the skylight. The hint just informs:
    // the button selects the view either way.
    if (view == RenderView::IndirectOnly && !(skylight_on && bounce_on))
        hint = " (needs F5+F6)";
    else if (view == RenderView::SkyVisibility && !skylight_on)
        hint = " (needs F5)";
    const std::string_view word = quarn_render::name(view);
    // The current view stands in brackets with the hint outside them, as in "[word] (needs F5)".
    return view == current ? fmt::format("[{}]{}", word, hint) : fmt::format("{}{}", word, hint);
}

std::array<float, 2> sun_angles_deg(const SceneLighting& lighting) {
    const auto& d = lighting.sun_direction;
    // The clamp guards asin against a y that rounding has pushed slightly past 1, which would give
    // NaN. The sign is turned because the direction runs from the sun downwards: a y of -0.5 reads
    // as 30 degrees of elevation.
    return {std::asin(std::clamp(-d[1], -1.0f, 1.0f)) * kDegPerRad, quarn_core::f32::atan2(d[2], d[0]) * kDegPerRad};
}

void lighting_panel(UiLayout& ui, const AdminMenuModel& model, AdminMenuActions& actions,
                    std::optional<LightingPreset>& preset_request, RenderView& render_view, bool& day_cycle_running,
                    SceneLighting& lighting, BoxStyle box) {
    ui.fill(box.fill, box.min_size, [&] {
        ui.pad(Insets::all(14), [&] {
            // Side by side as long as the lighting column fits beside the admin panel with its help
            // lines wrapped; below it only in a window too narrow even for that.
            ui.side_by_side([&] {
                // Both columns write into the same actions record, so the caller finds the
                // requests of either side in one place.
                ui.column([&] { admin_panel(ui, model, actions); });
                ui.pad(Insets{18, 18, 0, 0}, [&] {
                    ui.column([&] {
                        lighting_column(ui, model, actions, preset_request, render_view, day_cycle_running, lighting);
                    });
                });
            });
        });
    });
}

} // namespace quarn_client::window::hud::admin_menu
