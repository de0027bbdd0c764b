/*
 * Runs the lighting column of the admin menu one simulated frame at a time and checks what it
 * shows, what a click changes and what stops the day cycle. LightingPanelFixture owns the state
 * the section works on; its frame() builds the section, queues clicks and emits into a fresh
 * recorder. Labels are made while the section is built and clicks act when it is emitted, so
 * seeing a changed label takes a second frame. Stepper buttons share the labels "+" and "-", so
 * click_row first finds the right one by its position.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/lighting_panel.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>
#include <quarn_render/scene_globals.hpp>

namespace {

using namespace quarn_client::window::hud;
namespace menu = quarn_client::window::hud::admin_menu;
using quarn_render::LightingPreset;
using quarn_render::RenderView;
using quarn_render::SceneLighting;

// The sun direction of an elevation and azimuth in degrees, worked in double precision.
std::array<float, 3> lighting_panel_sun(double elevation_deg, double azimuth_deg) {
    // The vertical part is negated, so a raised sun gives a negative y: elevation 30 and azimuth 0
    // give about (0.866, -0.5, 0).
    const double e = elevation_deg * std::numbers::pi / 180, a = azimuth_deg * std::numbers::pi / 180;
    return {static_cast<float>(std::cos(a) * std::cos(e)), static_cast<float>(-std::sin(e)),
            static_cast<float>(std::sin(a) * std::cos(e))};
}

// The admin menu window through `lighting_section`, one frame at a time.
struct LightingPanelFixture {
    // The section takes its switch states and texts from the model. Clicks show up in the members
    // after it, which keep their values from frame to frame.
    menu::AdminMenuModel model;
    menu::AdminMenuActions actions;
    std::optional<LightingPreset> preset;
    SceneLighting lighting;
    RenderView view = RenderView::Shaded;
    // Starts as true so that a test can see the section clear it.
    bool day_cycle = true;
    UiRecorder r;

    // The order matters: the recorder is replaced first, which drops the last frame's entries, and
    // the clicks must be queued before emit, which carries them out. Labels seen afterwards are
    // those from before the click.
    void frame(const std::function<void(UiRecorder&)>& clicks = {}) {
        UiLayout ui({2400, 3000});
        menu::lighting_section(ui, model, actions, preset, lighting, view, day_cycle);
        r = UiRecorder{};
        if (clicks)
            clicks(r);
        ui.emit(r);
    }
    // Returns the first recorded text with this prefix, or null. The pointer goes into r and
    // dangles after the next frame().
    const RecordedText* text_starting(std::string_view prefix) const {
        auto it = std::find_if(r.texts.begin(), r.texts.end(),
                               [&](const RecordedText& t) { return t.text.starts_with(prefix); });
        return it == r.texts.end() ? nullptr : &*it;
    }
    // Compares the whole label, so "depth" does not match "[depth]".
    bool has_button(std::string_view label) const {
        return std::any_of(r.buttons.begin(), r.buttons.end(),
                           [&](const RecordedButton& b) { return b.label == label; });
    }
    // How many buttons labelled `label` come before the one of the stepper row labelled `row`: the
    // nearest such button left of the row's text on its line.
    std::size_t skip_for(std::string_view label, std::string_view row) const {
        const RecordedText* text = text_starting(row);
        EXPECT_NE(text, nullptr) << row;
        // Only buttons with the wanted label are counted, because click_nth skips among equal
        // labels and not among all buttons.
        std::size_t index = 0, found = 0;
        float best = std::numeric_limits<float>::infinity();
        for (const auto& b : r.buttons) {
            if (b.label != label)
                continue;
            const float gap = text->rect.min.x - b.rect.right();
            // Several steppers can share a line, so being on the right line is not enough. Buttons
            // to the right of the text have a negative gap and drop out, and the smallest
            // remaining gap wins.
            if (b.rect.min.y == text->rect.min.y && gap >= 0 && gap < best) {
                best = gap;
                found = index;
            }
            ++index;
        }
        // An infinite gap means no button matched, and the returned 0 would point at the first
        // button of that label. This is an EXPECT because the fatal gtest checks can't be used in
        // a function that returns a value.
        EXPECT_TRUE(std::isfinite(best)) << row;
        return found;
    }
    // Needs two frames: the first records where the buttons are, the second clicks the one found.
    void click_row(std::string_view label, std::string_view row) {
        frame();
        const std::size_t skip = skip_for(label, row);
        frame([&](UiRecorder& rec) { rec.click_nth(std::string(label), skip); });
    }
};

// Elevation moves by 10 and stops at 89 either way, so 85 goes to 89 and not to 95. Azimuth moves
// by 15 without a limit: 170 becomes 185, which is the same direction as -175, and the label shows
// that wrapped form.
TEST(LightingPanelSun, StepsClampTheElevationAndLeaveTheAzimuthUnwrapped) {
    struct Case {
        double elevation, azimuth;
        std::string_view button, row;
        double elevation_after, azimuth_after;
        std::string_view shown_next;
    };
    for (const Case& c : {Case{85, 30, "+", "Sun elevation", 89, 30, "Sun elevation 89 deg"},
                          Case{-85, 30, "-", "Sun elevation", -89, 30, "Sun elevation -89 deg"},
                          Case{40, 30, "-", "Sun elevation", 30, 30, "Sun elevation 30 deg"},
                          Case{20, 170, "+", "Sun azimuth", 20, 185, "Sun azimuth -175 deg"},
                          Case{20, -170, "-", "Sun azimuth", 20, -185, "Sun azimuth 175 deg"}}) {
        SCOPED_TRACE(testing::Message() << c.elevation << " " << c.azimuth << " " << c.button << " " << c.row);
        LightingPanelFixture f;
        f.lighting.sun_direction = lighting_panel_sun(c.elevation, c.azimuth);
        f.click_row(c.button, c.row);
        const auto want = lighting_panel_sun(c.elevation_after, c.azimuth_after);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(f.lighting.sun_direction[i], want[i], 2e-6f) << i;
        // The click's own frame still carries the old label, so the section is drawn again before
        // the texts are read.
        f.frame();
        ASSERT_NE(f.text_starting(c.row), nullptr);
        // The angle that was not stepped must come back unchanged from the new direction vector,
        // to the whole degree.
        const std::string_view other = c.row == "Sun azimuth" ? "Sun elevation" : "Sun azimuth";
        EXPECT_EQ(f.text_starting(c.row)->text, c.shown_next);
        EXPECT_EQ(f.text_starting(other)->text,
                  fmt::format("{} {:.0f} deg", other, c.row == "Sun azimuth" ? c.elevation : c.azimuth));
        EXPECT_FALSE(f.day_cycle);
    }
}

// Formatting -0.3 or -0.49 without decimals would give "-0". Azimuth and elevation must both lose
// that sign.
TEST(LightingPanelSun, AnglesJustBelowZeroShowAsZero) {
    for (const auto& [elevation, azimuth] : {std::pair{-0.3, -0.2}, std::pair{0.0, -0.0}, std::pair{-0.49, 0.0}}) {
        SCOPED_TRACE(testing::Message() << elevation << " " << azimuth);
        LightingPanelFixture f;
        f.lighting.sun_direction = lighting_panel_sun(elevation, azimuth);
        f.frame();
        ASSERT_NE(f.text_starting("Sun azimuth"), nullptr);
        EXPECT_EQ(f.text_starting("Sun azimuth")->text, "Sun azimuth 0 deg");
        EXPECT_EQ(f.text_starting("Sun elevation")->text, "Sun elevation 0 deg");
    }
}

// A step multiplies or divides by 1.25. Exposure goes from 2 to 2.5 but no lower than 0.05,
// intensity 38 would reach 47.5 and stops at 40, and size 18 would reach 22.5 and stops at 20. The
// colours have no upper limit: a channel at 1.0 becomes 1.25.
TEST(LightingPanelSun, ScaleRowsClampIntensityExposureAndSizeButNotTheColours) {
    struct Case {
        std::string_view button, row;
        std::function<void(SceneLighting&)> before;
        std::function<void(const SceneLighting&)> check;
    };
    const std::vector<Case> cases{
        {"-", "Exposure", [](SceneLighting& l) { l.exposure = 0.05f; },
         [](const SceneLighting& l) { EXPECT_EQ(l.exposure, 0.05f); }},
        {"+", "Exposure", [](SceneLighting& l) { l.exposure = 2; },
         [](const SceneLighting& l) { EXPECT_FLOAT_EQ(l.exposure, 2.5f); }},
        {"+", "Sun intensity", [](SceneLighting& l) { l.sun_intensity = 38; },
         [](const SceneLighting& l) { EXPECT_EQ(l.sun_intensity, 40); }},
        {"-", "Sun intensity", [](SceneLighting& l) { l.sun_intensity = 5; },
         [](const SceneLighting& l) { EXPECT_FLOAT_EQ(l.sun_intensity, 4); }},
        {"+", "Sun size", [](SceneLighting& l) { l.sun_angular_diameter_deg = 18; },
         [](const SceneLighting& l) { EXPECT_EQ(l.sun_angular_diameter_deg, 20); }},
        {"+", "Sky", [](SceneLighting& l) { l.sky_color = {0.9f, 1.0f, 0.2f}; l.ground_color = {0.4f, 0.8f, 0.1f}; },
         [](const SceneLighting& l) {
             EXPECT_FLOAT_EQ(l.sky_color[1], 1.25f);
             EXPECT_FLOAT_EQ(l.sky_color[0], 1.125f);
             EXPECT_FLOAT_EQ(l.ground_color[1], 1.0f);
             EXPECT_FLOAT_EQ(l.ground_color[2], 0.125f);
             // The Sky row scales sky and ground together and must leave the exposure at its
             // default.
             EXPECT_FLOAT_EQ(l.exposure, 1.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + std::string(c.button));
        LightingPanelFixture f;
        c.before(f.lighting);
        // Compared exactly afterwards: a scale row must not touch the direction, not even by the
        // rounding of a trip through angles and back.
        const auto direction = f.lighting.sun_direction;
        f.click_row(c.button, c.row);
        c.check(f.lighting);
        EXPECT_EQ(f.lighting.sun_direction, direction);
    }
}

// The Sky row shows the middle channel of each colour, which is why that one differs from its
// neighbours here. 0.125 and 2.25 are exact in binary, so they are true ties and round to the even
// digit, giving 0.12 and 2.2.
TEST(LightingPanelLabels, RowsShowTheRecordWithTheirDecimals) {
    LightingPanelFixture f;
    f.lighting.sun_intensity = 4.5f;
    f.lighting.exposure = 1.234f;
    f.lighting.sky_color = {0.3f, 0.456f, 0.3f};
    f.lighting.ground_color = {0.1f, 0.125f, 0.1f};
    f.lighting.sun_angular_diameter_deg = 2.25f;
    f.frame();
    for (std::string_view t : {"Sun intensity 4.50", "Exposure 1.23", "Sky 0.46 / ground 0.12", "Sun size 2.2 deg"})
        EXPECT_NE(f.text_starting(t), nullptr) << t;
}

// The bounce hint depends on skylight alone, so bounce can read ON and still say it needs F5. The
// indirect view keeps its hint until both switches are on, the sky view only until skylight is.
TEST(LightingPanelLabels, SkylightAndBounceHints) {
    struct Case {
        bool skylight, bounce;
        std::string_view bounce_label, indirect, sky;
    };
    for (const Case& c :
         {Case{false, false, "F6 Bounce: OFF (needs F5)", "indirect_only (needs F5+F6)", "sky_visibility (needs F5)"},
          Case{false, true, "F6 Bounce: ON (needs F5)", "indirect_only (needs F5+F6)", "sky_visibility (needs F5)"},
          Case{true, false, "F6 Bounce: OFF", "indirect_only (needs F5+F6)", "sky_visibility"},
          Case{true, true, "F6 Bounce: ON", "indirect_only", "sky_visibility"}}) {
        LightingPanelFixture f;
        f.model.skylight_on = c.skylight;
        f.model.bounce_on = c.bounce;
        f.frame();
        SCOPED_TRACE(c.bounce_label);
        EXPECT_TRUE(f.has_button(c.bounce_label));
        EXPECT_TRUE(f.has_button(c.indirect));
        EXPECT_TRUE(f.has_button(c.sky));
        EXPECT_TRUE(f.has_button(c.skylight ? "F5 Skylight visibility: ON" : "F5 Skylight visibility: OFF"));
    }
}

TEST(LightingPanelViews, ButtonsInTheirOrderAndRowsWithTheCurrentViewInBrackets) {
    LightingPanelFixture f;
    // With either switch off, some view labels would carry a "needs" hint and no longer match the
    // names below.
    f.model.skylight_on = f.model.bounce_on = true;
    f.view = RenderView::Depth;
    // The click changes the view at once, but the brackets stay on depth because this frame's
    // labels were built before it.
    f.frame([](UiRecorder& r) { r.click("normals"); });
    EXPECT_EQ(f.view, RenderView::Normals);
    const std::vector<std::string> order{"shaded", "indirect_only", "sky_visibility", "shadow_visibility",
                                         "shadow_cascades", "albedo", "normals", "[depth]", "roughness"};
    std::vector<const RecordedButton*> views;
    for (const std::string& label : order) {
        auto it = std::find_if(f.r.buttons.begin(), f.r.buttons.end(),
                               [&](const RecordedButton& b) { return b.label == label; });
        ASSERT_NE(it, f.r.buttons.end()) << label;
        views.push_back(&*it);
    }
    EXPECT_FALSE(f.has_button("depth"));
    for (std::size_t i = 1; i < views.size(); ++i) {
        // The first row holds five views; the sixth, albedo, starts a new row under the first
        // button.
        if (i == 5) {
            EXPECT_GT(views[i]->rect.min.y, views[0]->rect.min.y);
            EXPECT_EQ(views[i]->rect.min.x, views[0]->rect.min.x);
        } else {
            EXPECT_EQ(views[i]->rect.min.y, views[i - 1]->rect.min.y) << order[i];
            // Each padded 2/2: 4 px between neighbours.
            EXPECT_EQ(views[i]->rect.min.x, views[i - 1]->rect.right() + 4) << order[i];
        }
    }
}

// The button writes only the flag, while its label follows the model's day_cycle_running. Both
// therefore agree again only after the flag is copied into the model.
TEST(LightingPanelDayCycle, PauseFlipsTheFlagAtOnceAndTheLabelNextFrame) {
    LightingPanelFixture f;
    f.model.day_cycle_running = true;
    f.frame([](UiRecorder& r) { r.click("Pause day/night cycle"); });
    EXPECT_FALSE(f.day_cycle);
    EXPECT_TRUE(f.has_button("Pause day/night cycle"));
    // Stands in for the caller, which has to carry the flag into the model between frames.
    f.model.day_cycle_running = f.day_cycle;
    f.frame([](UiRecorder& r) { r.click("Resume day/night cycle"); });
    EXPECT_TRUE(f.day_cycle);
    EXPECT_FALSE(f.has_button("Pause day/night cycle"));
}

// The section stops the cycle whenever the record differs after it ran, clicked or not. Merely
// drawing it pulls an intensity of 55 or an exposure of 0.01 into range, and that counts. A NaN is
// neither clamped nor taken as a change, although it compares unequal to itself.
TEST(LightingPanelDayCycle, AnyChangeOfTheRecordStopsTheCycle) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string_view name;
        std::function<void(SceneLighting&)> before;
        std::string_view button, row;  // empty: no click
        bool still_running;
    };
    const std::vector<Case> cases{
        {"untouched", [](SceneLighting&) {}, "", "", true},
        {"elevation step", [](SceneLighting&) {}, "+", "Sun elevation", false},
        {"sky factor", [](SceneLighting&) {}, "-", "Sky", false},
        {"intensity pulled into range", [](SceneLighting& l) { l.sun_intensity = 55; }, "", "", false},
        {"exposure pulled into range", [](SceneLighting& l) { l.exposure = 0.01f; }, "", "", false},
        {"a NaN left as it is", [nan](SceneLighting& l) { l.sky_color[0] = nan; l.sun_intensity = nan; }, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LightingPanelFixture f;
        c.before(f.lighting);
        // An empty button name means the section is only drawn, so any change comes from the range
        // limits.
        if (c.button.empty())
            f.frame();
        else
            f.click_row(c.button, c.row);
        EXPECT_EQ(f.day_cycle, c.still_running);
    }
}

// Choosing a preset is only a request left in the optional. The lighting record stays the same bit
// for bit, and so the day cycle keeps running.
TEST(LightingPanelPresets, APresetOnlyFillsTheSlot) {
    const std::vector<std::pair<std::string, LightingPreset>> presets{{"Studio", LightingPreset::Studio},
                                                                      {"Daylight", LightingPreset::Daylight},
                                                                      {"Overcast", LightingPreset::Overcast},
                                                                      {"Sunset", LightingPreset::Sunset},
                                                                      {"Night", LightingPreset::Night}};
    for (const auto& [label, preset] : presets) {
        LightingPanelFixture f;
        const SceneLighting before = f.lighting;
        f.frame([&](UiRecorder& r) { r.click(label); });
        EXPECT_EQ(f.preset, preset) << label;
        EXPECT_TRUE(menu::same_lighting_bits(f.lighting, before)) << label;
        EXPECT_TRUE(f.day_cycle) << label;
    }
}

// All four clicks land in one frame. The labels must match the model as it is before the clicks,
// with both switches off, and each click only raises a request in the actions. The bounce switch
// can be clicked even while it shows its hint.
TEST(LightingPanelSwitches, SwitchesAndReportGoThroughTheActions) {
    LightingPanelFixture f;
    f.model.quality_name = "Medium";
    f.frame([](UiRecorder& r) {
        r.click("F5 Skylight visibility: OFF");
        r.click("F6 Bounce: OFF (needs F5)");
        r.click("F7 Lighting quality: Medium");
        r.click("Copy debug report (F9)");
    });
    EXPECT_TRUE(f.actions.toggle_skylight);
    EXPECT_TRUE(f.actions.toggle_bounce);
    EXPECT_TRUE(f.actions.next_quality);
    EXPECT_TRUE(f.actions.copy_report);
    EXPECT_TRUE(f.day_cycle);
}

// The window padding is 14, and the lighting heading sits 6 lower than the title and to its right,
// since it begins the next column.
TEST(LightingPanelLayout, WindowBoxPaddingAndTheColumnAfterTheAdminPanel) {
    LightingPanelFixture f;
    f.model.clock_text = "Day 2 · 06:30 · full moon";
    f.model.export_status = "saved";
    f.model.frame_lines = {"frame 16.6 ms", "wait 2.0 ms"};
    f.frame();
    ASSERT_FALSE(f.r.fills.empty());
    EXPECT_EQ(f.r.fills[0].color, (Rgba{16, 20, 28, 224}));
    EXPECT_EQ(f.r.fills[0].rect.min, (Vec2{0, 0}));
    const RecordedText* title = f.text_starting("QUARN ADMIN");
    const RecordedText* heading = f.text_starting("Lighting");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(title->rect.min, (Vec2{14, 14}));
    EXPECT_EQ(heading->rect.min.y, 14 + 6);
    EXPECT_GT(heading->rect.min.x, 14 + 18);
    // The column ends with the export status and one muted line per frame line.
    const auto n = f.r.texts.size();
    // Has to be fatal: n is unsigned, so with fewer than three texts the index n - 3 would wrap
    // round to a huge value.
    ASSERT_GE(n, 3u);
    EXPECT_EQ(f.r.texts[n - 3].text, "saved");
    EXPECT_EQ(f.r.texts[n - 3].color, kWhite);
    EXPECT_EQ(f.r.texts[n - 2].text, "frame 16.6 ms");
    EXPECT_EQ(f.r.texts[n - 1].text, "wait 2.0 ms");
    EXPECT_EQ(f.r.texts[n - 1].size, 12);
    EXPECT_NE(f.text_starting("Day 2 · 06:30 · full moon"), nullptr);
}

// Bits decide here, not values. One flipped bit or the smallest float step makes records differ,
// and so does -0.0 against 0.0, though those compare equal. Identical NaN bits count as the same,
// though a == b is false.
TEST(LightingPanelRecord, BitwiseComparisonCoversEveryFieldButThePadding) {
    SceneLighting a, b;
    EXPECT_TRUE(menu::same_lighting_bits(a, b));
    b.horizon_srgb[2] ^= 1;
    EXPECT_FALSE(menu::same_lighting_bits(a, b));
    // Copying a back undoes the previous change, so that each check depends on one field only.
    b = a;
    b.moon_visibility = std::nextafter(b.moon_visibility, 1.0f);
    EXPECT_FALSE(menu::same_lighting_bits(a, b));
    b = a;
    b.sun_direction[0] = -0.0f;
    a.sun_direction[0] = 0.0f;
    EXPECT_FALSE(menu::same_lighting_bits(a, b));
    a.moon_phase = b.moon_phase = std::numeric_limits<float>::quiet_NaN();
    // Takes back the signed zero, leaving the shared NaN as the only thing on which the two
    // comparisons can disagree.
    b.sun_direction[0] = 0.0f;
    EXPECT_TRUE(menu::same_lighting_bits(a, b));
    EXPECT_FALSE(a == b);
}

} // namespace
