// The interface overlay's tree on the recorder: which corner piece wins, the cue row's condition,
// the preset choice replacing the lighting, and the order of every piece.

#include <quarn_client/window/overlay.hpp>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/ui_recorder.hpp>
#include <quarn_client/window/render/renderer.hpp>

namespace quarn_client::window {
namespace {

using hud::UiRecorder;

// Each test but the last fills an OverlayCase, calls draw() and then reads the texts, buttons,
// images and fills the recorder collected. A fresh case has no camera, panel, admin menu or
// preset, so a test sets only what it looks at. Clicks have to be queued on the recorder before
// draw(), because they take effect while the layout is emitted. Nothing here empties the recorder,
// so every variant within a test uses a case of its own.
struct OverlayCase {
    OverlayHud hud;
    hud::ItemIcons icons;
    hud::esc_menu::PauseMenuActions clicks;
    OverlayFrame frame;
    quarn_render::SceneLighting lighting = quarn_render::SceneLighting::create_default();
    bool follow = true;
    quarn_render::RenderView view = quarn_render::RenderView::Shaded;
    hud::admin_menu::AdminMenuModel admin_model;
    hud::admin_menu::AdminMenuActions admin_actions;
    std::optional<ShowcasePanel> panel;
    bool admin_open = false;
    std::optional<CameraView> camera;
    std::optional<quarn_render::LightingPreset> preset;
    UiRecorder recorder;

    OverlayCase() {
        // The pause menu's darkening is later expected to have exactly this logical size.
        frame.logical_size = {1280, 720};
        frame.surface_size = {1280, 720};
        frame.aspect = 1280.0f / 720.0f;
        // Cue textures get ids from 100 upwards, slot 4 being 104, so that a test can tell cue
        // images from other images by id alone.
        for (std::uint32_t i = 0; i < hud::kCueCount; ++i)
            frame.cue_textures[i] = hud::TextureHandle{100 + i};
    }
    void draw() {
        hud::UiLayout layout(frame.logical_size);
        std::optional<hud::OpenAdminMenu> admin;
        if (admin_open)
            admin.emplace(hud::OpenAdminMenu{admin_model, admin_actions});
        build_overlay(layout, hud, icons, frame, camera, panel, admin, preset, {lighting, follow, view, clicks});
        // The recorder first meets the layout here, so a queued click can reach the preset only
        // during this call. Applying the preset any earlier would miss the choice.
        layout.emit(recorder);
        apply_chosen_preset(preset, {lighting, follow, view, clicks});
    }
    // Finds the first text equal to the whole string, not a part of it. Absence gives -1, so the
    // sign tells presence and two results can be compared for drawing order.
    std::ptrdiff_t text_index(std::string_view text) const {
        const auto it = std::find_if(recorder.texts.begin(), recorder.texts.end(),
                                     [&](const hud::RecordedText& t) { return t.text == text; });
        return it == recorder.texts.end() ? -1 : it - recorder.texts.begin();
    }
    bool has_button(std::string_view label) const {
        return std::any_of(recorder.buttons.begin(), recorder.buttons.end(),
                           [&](const hud::RecordedButton& b) { return b.label == label; });
    }
};

TEST(WindowOverlay, ShowcasePanelWinsOverTheAdminMenu) {
    OverlayCase c;
    c.panel = ShowcasePanel{"Meadow", "keys here", "day 3"};
    c.admin_open = true;
    c.draw();
    EXPECT_GE(c.text_index("Meadow"), 0);
    EXPECT_GE(c.text_index("day 3"), 0);
    EXPECT_FALSE(c.has_button("Night"));
    EXPECT_LT(c.text_index(hud::kMenuHint), 0);

    // The counterpart with default state: the hint does appear, so its absence above is owed to
    // the panel.
    OverlayCase hint;
    hint.draw();
    EXPECT_GE(hint.text_index(hud::kMenuHint), 0);
}

TEST(WindowOverlay, CueRowOnlyWithAPositiveIntensity) {
    const auto cue_images = [](const OverlayCase& c) {
        // This id range has to follow the ids handed out in the OverlayCase constructor.
        return std::count_if(c.recorder.images.begin(), c.recorder.images.end(),
                             [](const hud::RecordedImage& i) { return i.texture.id >= 100 && i.texture.id < 106; });
    };
    OverlayCase none;
    for (auto& slot : none.frame.cues)
        slot.intensity = -0.5f;
    // One slot sits exactly on the boundary while the others are negative: zero must not draw
    // either.
    none.frame.cues[2].intensity = 0.0f;
    none.draw();
    EXPECT_EQ(cue_images(none), 0);

    OverlayCase one;
    one.frame.cues[4].intensity = 0.25f;
    one.draw();
    EXPECT_EQ(cue_images(one), 1);
}

TEST(WindowOverlay, NightPresetReplacesTheLightingAndStopsTheClock) {
    OverlayCase c;
    c.admin_open = true;
    // Starts away from the 0.0 expected below, so that check cannot pass unless the lighting was
    // really replaced.
    c.lighting.sun_enabled = 0.7f;
    c.recorder.click("Night");
    c.draw();
    // An empty optional never equals a value, so this also fails when the click chose nothing.
    ASSERT_EQ(c.preset, quarn_render::LightingPreset::Night);
    EXPECT_EQ(c.lighting, quarn_render::preset_lighting(quarn_render::LightingPreset::Night));
    EXPECT_EQ(c.lighting.sun_enabled, 0.0f);
    EXPECT_EQ(c.lighting.moon_visibility, 1.0f);
    EXPECT_FALSE(c.follow);

    // Without a choice nothing changes.
    OverlayCase untouched;
    untouched.admin_open = true;
    untouched.draw();
    EXPECT_TRUE(untouched.follow);
    EXPECT_EQ(untouched.lighting, quarn_render::SceneLighting::create_default());
}

TEST(WindowOverlay, LabelAheadIsDrawnAndOneBehindIsNot) {
    OverlayCase ahead;
    // The camera sits at the origin looking along -z, so a label at z = -5 is five units ahead and
    // one at z = 5 is behind.
    ahead.camera = CameraView{{0, 0, 0}, {0, 0, -1}};
    ahead.hud.world_label = hud::HudLabel{"Fire pit", {0, 0, -5}};
    ahead.draw();
    EXPECT_GE(ahead.text_index("Fire pit"), 0);

    OverlayCase behind;
    behind.camera = CameraView{{0, 0, 0}, {0, 0, -1}};
    behind.hud.world_label = hud::HudLabel{"Fire pit", {0, 0, 5}};
    behind.draw();
    EXPECT_LT(behind.text_index("Fire pit"), 0);

    // Same label position as the visible case, but without a camera it must not be drawn.
    OverlayCase no_camera;
    no_camera.hud.world_label = hud::HudLabel{"Fire pit", {0, 0, -5}};
    no_camera.draw();
    EXPECT_LT(no_camera.text_index("Fire pit"), 0);
}

TEST(WindowOverlay, PiecesDrawInTheirFixedOrder) {
    OverlayCase c;
    c.camera = CameraView{{0, 0, 0}, {0, 0, -1}};
    c.hud.status = hud::HudStatus{"hammer r2", false};
    c.hud.world_label = hud::HudLabel{"E  Pick up item", {0, 0, -4}};
    c.hud.text_box = "Reach the ford";
    c.hud.note_text = "meet at the ford";
    c.hud.banner = HudBanner{"Dawn", "day two", std::nullopt};
    c.hud.pause_menu = hud::esc_menu::PauseMenuModel{};
    c.draw();
    const std::vector<std::string_view> order{hud::kMenuHint,   "hammer r2", "E  Pick up item", "Reach the ford",
                                              "meet at the ford", "Dawn"};
    // Starting below every valid index lets the first text pass the strict comparison even at
    // index 0.
    std::ptrdiff_t last = -1;
    for (auto text : order) {
        const std::ptrdiff_t at = c.text_index(text);
        ASSERT_GE(at, 0) << text;
        EXPECT_GT(at, last) << text;
        last = at;
    }
    // Buttons are recorded in a list apart from the texts, so this proves only presence; the
    // menu's place in the order is checked through the fills.
    EXPECT_TRUE(c.has_button("Resume"));
    // The warning tint of the status and the darkening of the pause menu, in that order.
    const auto fill_at = [&](hud::Rgba colour) {
        // Unlike text_index, a missing colour gives the list's size here, not -1. The two bounds
        // checks below are therefore needed: with the tint at 3 of 10 fills and no darkening, 3 <
        // 10 would pass the order check alone.
        const auto it = std::find_if(c.recorder.fills.begin(), c.recorder.fills.end(),
                                     [&](const hud::RecordedFill& f) { return f.color == colour; });
        return it - c.recorder.fills.begin();
    };
    const auto tint = fill_at({255, 90, 80, 255});
    const auto dim = fill_at({0, 0, 0, 128});
    EXPECT_LT(tint, static_cast<std::ptrdiff_t>(c.recorder.fills.size()));
    EXPECT_LT(dim, static_cast<std::ptrdiff_t>(c.recorder.fills.size()));
    EXPECT_LT(tint, dim);
    EXPECT_EQ(c.recorder.fills[static_cast<std::size_t>(dim)].rect.size, (hud::Vec2{1280, 720}));
}

TEST(WindowOverlay, IconItemsComeFromThePackAndTheBook) {
    OverlayCase c;
    EXPECT_TRUE(overlay_icon_items(c.hud).empty());
    hud::PackModel pack;
    // The 9 is the value expected back as the icon item; the 2 before it must not appear in the
    // result.
    pack.cells.push_back(hud::PackCell{"flint", {}, {}, std::nullopt, 2, 9, false});
    c.hud.pack_panel = pack;
    EXPECT_EQ(overlay_icon_items(c.hud), (std::vector<std::uint16_t>{9}));
}

} // namespace
} // namespace quarn_client::window
