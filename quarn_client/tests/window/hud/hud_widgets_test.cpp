/*
 * Checks the HUD widgets by drawing them into a recorder instead of onto a screen, then comparing
 * the recorded fills, texts and images with expected pixels and colours. Tests that draw hand a
 * small lambda to hud_widgets_emit, which fills a UiLayout, emits it and returns the UiRecorder.
 * They pick entries by index, so a change in draw order breaks them just as a change in size does.
 * The other tests call the rules behind the widgets directly: label choice, cue intensity, meter
 * visibility, projection and banner expiry. Expiry runs on invented clock times, so no test has to
 * wait.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/game_hud.hpp>
#include <quarn_client/window/hud/held_item.hpp>
#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_client/window/hud/meter.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window;
using hud::Rect;
using hud::Rgba;

// The literal positions below are worked out for this size, whose centre is (640, 360); changing
// it invalidates them.
constexpr hud::Vec2 kHudScreen{1280, 720};

// The widget is built completely before the recorder exists, and the recorder is returned by
// value, so it outlives the layout. A widget that also takes the screen size must be given the
// same value as the layout, or its position and the layout's area disagree.
template <class F>
hud::UiRecorder hud_widgets_emit(F&& build, hud::Vec2 screen = kHudScreen) {
    hud::UiLayout ui(screen);
    build(ui);
    hud::UiRecorder recorder;
    ui.emit(recorder);
    return recorder;
}

// Knows a single item, number 3, so that a test can tell a named item from an unknown one.
class HudCatalogue final : public quarn_client::ItemCatalogue {
public:
    std::optional<std::string_view> item_name(std::uint16_t item) const override {
        if (item == 3)
            return "Stone";
        return std::nullopt;
    }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const quarn_client::Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 2; }
};

// Each bar is 18 by 2 pixels and centred on (640, 360): the horizontal one starts at 640 - 9 = 631
// and 360 - 1 = 359, the vertical one at 639 and 351. Reach changes the colour only, not the
// geometry.
TEST(HudStatus, CrosshairBarsCrossAtTheCentreInTheReachColour) {
    for (bool in_reach : {true, false}) {
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::status_widgets(ui, hud::HudStatus{"Stone", in_reach}); });
        ASSERT_EQ(r.fills.size(), 3u);
        Rgba expected = in_reach ? Rgba{255, 255, 255, 255} : Rgba{255, 90, 80, 255};
        EXPECT_EQ(r.fills[0].rect, (Rect{{631, 359}, {18, 2}}));
        EXPECT_EQ(r.fills[1].rect, (Rect{{639, 351}, {2, 18}}));
        EXPECT_EQ(r.fills[0].color, expected);
        EXPECT_EQ(r.fills[1].color, expected);
    }
}

// A missing status is different from an empty text: here not even a background box is drawn,
// whereas status_panel with "" still draws one.
TEST(HudStatus, NoStatusDrawsNeitherWidget) {
    auto r = hud_widgets_emit([](hud::UiLayout& ui) { hud::status_widgets(ui, std::nullopt); });
    EXPECT_TRUE(r.fills.empty());
    EXPECT_TRUE(r.texts.empty());
}

TEST(HudStatus, PanelFloatsAboveTheBottomAroundItsText) {
    struct Case {
        std::string text;
        float text_width;  // the recorder's measure: 6.5 per character at size 13
    };
    // The long text has 23 characters, two of them adjacent spaces, so it measures 149.5 and the
    // box is 169.5 wide, starting at x = 555.25. The empty text leaves only the padding: a box 20
    // wide at x = 630, still with one recorded text.
    for (const Case& c : {Case{"", 0}, Case{"hammer r3  out of reach", 23 * 6.5f}}) {
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::status_panel(ui, c.text, {0.5f, 1.0f}); });
        ASSERT_EQ(r.fills.size(), 1u);
        // Padding is 10 on the left and right and 4 above and below the 13 pixel line, which is
        // why the text corner is expected at +10 and +4 from the box corner.
        const float w = c.text_width + 20, h = 13 + 8;
        EXPECT_EQ(r.fills[0].rect, (Rect{{(1280 - w) / 2, 720 - 28 - h}, {w, h}})) << c.text;
        EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 140}));
        ASSERT_EQ(r.texts.size(), 1u);
        EXPECT_EQ(r.texts[0].text, c.text);
        EXPECT_EQ(r.texts[0].size, 13);
        EXPECT_EQ(r.texts[0].color, (Rgba{255, 255, 255, 255}));
        EXPECT_EQ(r.texts[0].rect.min, (hud::Vec2{(1280 - w) / 2 + 10, 720 - 28 - h + 4}));
    }
}

// Holding nothing wins over everything else, with or without a catalogue. An item that can't be
// named, because there is no catalogue or because it lacks the number (99), falls back to "tool".
TEST(HudStatus, HeldItemLabel) {
    HudCatalogue pack;
    struct Case {
        std::optional<std::uint16_t> held;
        const quarn_client::ItemCatalogue* pack;
        std::string label;
    };
    for (const Case& c : {Case{std::nullopt, &pack, "empty hands"}, Case{std::nullopt, nullptr, "empty hands"},
                          Case{3, nullptr, "tool"}, Case{3, &pack, "Stone"}, Case{99, &pack, "tool"}})
        EXPECT_EQ(hud::held_item_label(c.held, c.pack), c.label);
}

// Gives slot i the handle 100 + i, so a recorded texture tells which slot it came from: 104 is
// slot 4.
std::array<hud::TextureHandle, hud::kCueCount> hud_cue_textures() {
    std::array<hud::TextureHandle, hud::kCueCount> t{};
    for (std::uint32_t i = 0; i < hud::kCueCount; ++i)
        t[i] = {100 + i};
    return t;
}

// With a single visible cue the icon takes the last place of the row, at (1200, 644), whatever its
// slot number; hidden slots reserve no space.
TEST(HudCues, OnlyColdSitsInTheCornerTinted) {
    auto slots = hud::empty_cue_slots();
    slots[4].intensity = 1;
    auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::cue_icons(ui, hud_cue_textures(), slots, {1, 1}); });
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.images[0].rect, (Rect{{1280 - 28 - 52, 720 - 24 - 52}, {52, 52}}));
    EXPECT_EQ(r.images[0].tint, (Rgba{170, 215, 255, 255}));
    EXPECT_EQ(r.images[0].texture, hud::TextureHandle{104});
}

// The row runs from the highest kind to the lowest, so image i belongs to kind 5 - i and texture
// 105 - i. Places are 60 apart: a 52 pixel icon with 4 on either side. The first icon is at x =
// 1280 - 24 - 360 + 4 = 900 and the last at 1200, the same place a lone cue gets.
TEST(HudCues, AllSixReadWetToInjuryWithoutGaps) {
    auto slots = hud::empty_cue_slots();
    for (auto& s : slots)
        s.intensity = 1;
    auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::cue_icons(ui, hud_cue_textures(), slots, {1, 1}); });
    ASSERT_EQ(r.images.size(), 6u);
    const std::array<std::string_view, 6> order{"Wet", "Cold", "Exhaustion", "Hunger", "Thirst", "Injury"};
    for (std::size_t i = 0; i < 6; ++i) {
        auto kind = static_cast<hud::CueKind>(5 - i);
        EXPECT_EQ(hud::name(kind), order[i]);
        EXPECT_EQ(r.images[i].texture, hud::TextureHandle{static_cast<std::uint32_t>(105 - i)});
        Rgba tint = hud::cue_tint(kind);
        EXPECT_EQ(r.images[i].tint, tint);
        EXPECT_FLOAT_EQ(r.images[i].rect.min.x, 1280 - 24 - 60 * 6 + 4 + 60 * static_cast<float>(i));
    }
}

// Alpha is the intensity times 255, rounded to nearest: 0.5 gives 127.5 and so 128, 0.05 gives
// 12.75 and so 13. Zero and NaN must record no image at all, not a transparent one.
TEST(HudCues, IntensityGivesAlphaAndZeroHides) {
    struct Case {
        float intensity;
        std::optional<std::uint8_t> alpha;
    };
    for (const Case& c : {Case{0, std::nullopt}, Case{0.5f, 128}, Case{1, 255}, Case{0.05f, 13},
                          Case{std::numeric_limits<float>::quiet_NaN(), std::nullopt}}) {
        auto slots = hud::empty_cue_slots();
        slots[0].intensity = c.intensity;
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::cue_icons(ui, hud_cue_textures(), slots, {1, 1}); });
        ASSERT_EQ(r.images.size(), c.alpha ? 1u : 0u) << c.intensity;
        if (c.alpha) {
            EXPECT_EQ(r.images[0].tint.a, *c.alpha) << c.intensity;
        }
    }
}

// A cue stays hidden below 0.7 and then appears at 0.05 rather than at zero, so that it is faintly
// visible as soon as it applies. It is at one half by 0.75 and full by 0.9. NaN counts as hidden.
TEST(HudCues, IntensityFromRawValue) {
    // 0.625 and 1.0 are the injury values of health 50 and 20 of 100.
    const std::array<std::pair<float, float>, 8> cases{{{0.69f, 0},
                                                        {0.7f, 0.05f},
                                                        {0.75f, 0.5f},
                                                        {0.9f, 1},
                                                        {0.625f, 0},
                                                        {1.0f, 1},
                                                        {0, 0},
                                                        {std::numeric_limits<float>::quiet_NaN(), 0}}};
    for (auto [raw, shown] : cases)
        EXPECT_NEAR(hud::cue_intensity(raw), shown, 1e-5f) << raw;
}

// The track is 160 wide and the fill is value times 160, so 0.25 gives 40. The fill never gets
// narrower than 1.6, one hundredth of the track, which is also what zero, negative and NaN values
// produce.
TEST(HudMeter, FillWidthFromValue) {
    const std::array<std::pair<float, float>, 6> cases{
        {{0, 1.6f}, {-3, 1.6f}, {0.5f, 80}, {1, 160}, {std::numeric_limits<float>::quiet_NaN(), 1.6f}, {0.25f, 40}}};
    for (auto [value, width] : cases) {
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { hud::meter_bar(ui, hud::meter_color(true), value, {0.5f, 1}); });
        ASSERT_EQ(r.fills.size(), 2u);
        EXPECT_EQ(r.fills[0].rect, (Rect{{560, 720 - 78 - 5}, {160, 5}}));
        EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 217}));
        // The fill grows from the left edge of the track; only its width depends on the value.
        EXPECT_EQ(r.fills[1].rect.min, r.fills[0].rect.min);
        EXPECT_NEAR(r.fills[1].rect.size.x, width, 1e-4f) << value;
        EXPECT_EQ(r.fills[1].color, (Rgba{235, 110, 70, 217}));
    }
    // The colour goes in with alpha 255 and comes out with 217: the bar sets its own opacity and
    // keeps the caller's red, green and blue.
    auto pale = hud_widgets_emit([](hud::UiLayout& ui) { hud::meter_bar(ui, {215, 225, 235, 255}, 1, {0.5f, 1}); });
    EXPECT_EQ(pale.fills[1].color, (Rgba{215, 225, 235, 217}));
}

// Flying or an unknown endurance hides the meter even when exhausted. Otherwise exhaustion shows
// it at any level, including full, and without exhaustion it is hidden from 0.995 up. A shown
// value is clamped from below, so -0.5 becomes 0.
TEST(HudMeter, ShowRule) {
    struct Case {
        bool flying;
        std::optional<float> endurance;
        bool exhausted;
        std::optional<float> shown;
    };
    for (const Case& c : {Case{false, 0.996f, false, std::nullopt}, Case{false, 1.0f, true, 1.0f},
                          Case{false, 0.5f, false, 0.5f}, Case{false, 0.995f, false, std::nullopt},
                          Case{true, 0.2f, true, std::nullopt}, Case{false, std::nullopt, true, std::nullopt},
                          Case{false, -0.5f, true, 0.0f}}) {
        auto meter = hud::endurance_meter(c.flying, c.endurance, c.exhausted);
        ASSERT_EQ(meter.has_value(), c.shown.has_value());
        if (meter) {
            EXPECT_EQ(meter->value, *c.shown);
            EXPECT_EQ(meter->exhausted, c.exhausted);
        }
    }
}

// The angle is 75 degrees in radians and spans the vertical view, hence the extra aspect factor
// for x. A point at depth 10 with offset f * 10 * tan_half lies at fraction f of the half screen.
// At f = 0.5 to the right that is 640 + 320 = 960; at f = 0.95 the point is still on the screen
// but too near the edge to get a label.
TEST(HudLabel, ProjectionKeepsPointsWellInsideTheScreen) {
    quarn_render::SceneCamera pose;  // at the origin looking along -z
    const float tan_half = std::tan(1.3089969f / 2);
    struct Case {
        std::array<double, 3> point;
        float surface_w, surface_h, scale;
        std::optional<hud::Vec2> at;
    };
    const float aspect = 1280.0f / 720.0f;
    // The second case doubles both the surface and the scale and must give the same point, because
    // the result is in layout units and not in surface pixels.
    const std::vector<Case> cases{
        {{0, 0, -10}, 1280, 720, 1, hud::Vec2{640, 360}},
        {{0, 0, -10}, 2560, 1440, 2, hud::Vec2{640, 360}},
        {{0, 0, 10}, 1280, 720, 1, std::nullopt},  // behind the camera
        {{0.95 * 10 * tan_half * aspect, 0, -10}, 1280, 720, 1, std::nullopt},
        {{0, 0.95 * 10 * tan_half, -10}, 1280, 720, 1, std::nullopt},
        {{0.5 * 10 * tan_half * aspect, 0, -10}, 1280, 720, 1, hud::Vec2{960, 360}},
    };
    for (const Case& c : cases) {
        auto at = hud::label_screen_point(pose, c.point, c.surface_w, c.surface_h, c.scale);
        ASSERT_EQ(at.has_value(), c.at.has_value()) << c.point[0] << " " << c.point[2];
        if (at) {
            EXPECT_NEAR(at->x, c.at->x, 0.05f);
            EXPECT_NEAR(at->y, c.at->y, 0.05f);
        }
    }
}

// At size 18 the recorder measures 9 per character, so the 13 characters take 117 and the box is
// 133 by 28. The text sits 8 in and 5 down from the box corner.
TEST(HudLabel, TopLeftCornerAtTheOffset) {
    auto r = hud_widgets_emit(
        [](hud::UiLayout& ui) { hud::world_label(ui, {640, 0, 360, 0}, "Open the door", {0, 0}); });
    ASSERT_EQ(r.fills.size(), 1u);
    EXPECT_EQ(r.fills[0].rect, (Rect{{640, 360}, {13 * 9 + 16, 18 + 10}}));
    EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 204}));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0].rect.min, (hud::Vec2{648, 365}));
    EXPECT_EQ(r.texts[0].size, 18);
}

using game_hud::Clock;

quarn_client::HudNotice hud_banner_notice(std::string title, std::optional<float> duration) {
    return {quarn_client::HudBanner{std::move(title), "sub", duration}};
}

// A banner with a positive duration is current up to, but not including, its expiry. Zero,
// negative and NaN durations expire at once. A missing or infinite duration has no expiry, and
// neither has 1e30 seconds, which is far more than the clock can represent.
TEST(HudNotices, BannerLifetimes) {
    const Clock::time_point t0{std::chrono::seconds(1000)};
    using std::chrono::milliseconds;
    struct Case {
        std::optional<float> duration;
        milliseconds last_shown;  // the banner is current before this offset and gone from it on
    };
    // Used only as a marker. It must not be added to t0, since converting it to the clock's finer
    // unit could overflow, so that branch leaves the loop body early.
    const auto forever = milliseconds::max();
    for (const Case& c : {Case{6.0f, milliseconds(6000)}, Case{0.0f, milliseconds(0)}, Case{-1.0f, milliseconds(0)},
                          Case{std::numeric_limits<float>::quiet_NaN(), milliseconds(0)},
                          Case{std::numeric_limits<float>::infinity(), forever}, Case{1e30f, forever},
                          Case{std::nullopt, forever}}) {
        game_hud::HudNotices notices;
        notices.apply(hud_banner_notice("You died", c.duration), t0);
        if (c.last_shown == forever) {
            EXPECT_FALSE(notices.banner->expiry.has_value());
            EXPECT_TRUE(notices.active_banner(Clock::time_point::max()));
            continue;
        }
        // A banner that expires on arrival has no moment at which it is current, so the check just
        // before expiry applies only to positive lifetimes.
        if (c.last_shown.count() > 0) {
            EXPECT_TRUE(notices.active_banner(t0 + c.last_shown - std::chrono::nanoseconds(1)));
        }
        EXPECT_FALSE(notices.active_banner(t0 + c.last_shown));
        // Must follow the query above: asking for the banner at or after its expiry also clears
        // the stored one.
        EXPECT_FALSE(notices.banner.has_value());
    }
}

// The query at 10 seconds lies after the first banner's expiry at 6 and before the second's at 20,
// so it would fail if the old expiry had survived. The empty notice in between must not clear the
// banner.
TEST(HudNotices, SecondBannerOfAFrameReplacesTheFirstWithItsOwnExpiry) {
    const Clock::time_point t0{std::chrono::seconds(5)};
    game_hud::HudNotices notices;
    notices.apply(hud_banner_notice("You died", 6), t0);
    notices.apply(hud_banner_notice("The beacon is reached", 20), t0);
    notices.apply(quarn_client::HudNotice{}, t0);
    auto shown = notices.active_banner(t0 + std::chrono::seconds(10));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "The beacon is reached");
    EXPECT_FALSE(notices.active_banner(t0 + std::chrono::seconds(20)));
}

// "You died" takes 8 * 22 = 176 and starts at 552. Seventy letters would need 1540, more than the
// screen, so the start is held at 0 instead of going negative. The "×" is two bytes in UTF-8, so
// counting bytes would shift the third title.
TEST(HudNotices, BannerTextsPlacedByTheirEstimatedWidth) {
    struct Case {
        std::string title;
        float title_x;
    };
    // 44 × 0.5 = 22 per character; "×" counts once.
    for (const Case& c : {Case{"You died", (1280 - 8 * 22) * 0.5f}, Case{std::string(70, 'W'), 0},
                          Case{"a×b", (1280 - 3 * 22) * 0.5f}}) {
        auto r = hud_widgets_emit(
            [&](hud::UiLayout& ui) { game_hud::banner(ui, {c.title, "Your party made it", std::nullopt}, kHudScreen); });
        ASSERT_EQ(r.fills.size(), 1u);
        EXPECT_EQ(r.fills[0].rect, (Rect{{0, 0}, {1280, 720}}));
        EXPECT_EQ(r.fills[0].color, (Rgba{0, 0, 0, 140}));
        ASSERT_EQ(r.texts.size(), 2u);
        EXPECT_EQ(r.texts[0].rect.min, (hud::Vec2{c.title_x, 0.38f * 720}));
        EXPECT_EQ(r.texts[0].size, 44);
        EXPECT_EQ(r.texts[0].color, (Rgba{245, 238, 222, 255}));
        // The subtitle is centred on its own, with 10 per character: 18 characters take 180 and
        // start at 550, 64 below the title.
        EXPECT_EQ(r.texts[1].rect.min, (hud::Vec2{(1280 - 18 * 10) * 0.5f, 0.38f * 720 + 64}));
        EXPECT_EQ(r.texts[1].color, (Rgba{245, 238, 222, 217}));
    }
}

// Objective and banner are kept separately, so applying one leaves the other in place. The text
// box is built first and therefore recorded first, which puts the banner's dark backdrop over it.
TEST(HudNotices, ObjectiveStaysUnderABanner) {
    const Clock::time_point t0{std::chrono::seconds(1)};
    game_hud::HudNotices notices;
    notices.apply({quarn_client::HudNotice::Objective{"Reach the beacon tower to the north"}}, t0);
    notices.apply(hud_banner_notice("You died", 6), t0);
    ASSERT_TRUE(notices.objective);
    auto shown = notices.active_banner(t0);
    ASSERT_TRUE(shown);
    auto r = hud_widgets_emit([&](hud::UiLayout& ui) {
        game_hud::text_box(ui, *notices.objective);
        game_hud::banner(ui, *shown, kHudScreen);
    });
    ASSERT_EQ(r.fills.size(), 2u);
    // The objective has 35 characters at 8 each plus 12 of padding on either side, 304 in all, so
    // the box starts at x = 488.
    const float w = 35 * 8 + 24;
    EXPECT_EQ(r.fills[0].rect, (Rect{{(1280 - w) / 2, 12}, {w, 16 + 12}}));
    EXPECT_EQ(r.fills[0].color, (Rgba{16, 20, 28, 140}));
    EXPECT_EQ(r.fills[1].color, (Rgba{0, 0, 0, 140}));
    EXPECT_EQ(r.texts[0].text, "Reach the beacon tower to the north");
    EXPECT_EQ(r.texts[0].rect.min, (hud::Vec2{(1280 - w) / 2 + 12, 18}));
}

// The tip direction is (-sin yaw, -cos yaw) with y growing downwards. At yaw 0 it points up, and
// after a quarter turn it points left.
TEST(HudCompass, NeedlePointsNorthFromTheFixedDial) {
    struct Case {
        float yaw;
        float dx, dy;  // the direction of the red tip on the screen
    };
    for (const Case& c : {Case{0, 0, -1}, Case{std::numbers::pi_v<float> / 2, -1, 0}, Case{std::numbers::pi_v<float>, 0, 1}}) {
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { held_item::compass_dial(ui, c.yaw, kHudScreen); });
        // 28 rim and 25 face strips, 9 pairs of needle squares, the hub.
        ASSERT_EQ(r.fills.size(), 28u + 25u + 18u + 1u);
        const hud::Vec2 centre{1196, 636};
        EXPECT_EQ(r.fills.back().rect, (Rect{{1192, 632}, {8, 8}}));
        EXPECT_EQ(r.fills.back().color, (Rgba{150, 118, 70, 255}));
        // Needle squares come in north and south pairs after the 53 disc strips, so the ninth pair
        // is at offsets 16 and 17. Squares are compared by their centres, 38 pixels from the hub.
        const auto& tip = r.fills[28 + 25 + 16];  // the ninth north square
        EXPECT_EQ(tip.color, (Rgba{210, 50, 40, 255}));
        EXPECT_NEAR(tip.rect.min.x + tip.rect.size.x / 2 - centre.x, 38 * c.dx, 1e-3f);
        EXPECT_NEAR(tip.rect.min.y + tip.rect.size.y / 2 - centre.y, 38 * c.dy, 1e-3f);
        EXPECT_NEAR(tip.rect.size.x, 6, 1e-4f);
        const auto& tail = r.fills[28 + 25 + 17];
        EXPECT_EQ(tail.color, (Rgba{235, 228, 210, 255}));
        EXPECT_NEAR(tail.rect.min.y + tail.rect.size.y / 2 - centre.y, -38 * c.dy, 1e-3f);
        // The letters stay put: N above the centre in red, E to the right in brass.
        ASSERT_EQ(r.texts.size(), 4u);
        EXPECT_EQ(r.texts[0].text, "N");
        EXPECT_EQ(r.texts[0].rect.min, (hud::Vec2{1191, 636 - 42 - 9}));
        EXPECT_EQ(r.texts[0].color, (Rgba{210, 50, 40, 255}));
        EXPECT_EQ(r.texts[1].text, "E");
        EXPECT_NEAR(r.texts[1].rect.min.x, 1196 + 42 - 5, 1e-3f);
        EXPECT_EQ(r.texts[1].color, (Rgba{150, 118, 70, 255}));
        EXPECT_EQ(r.texts[0].size, 14);
    }
}

// Rim and face are stacks of horizontal strips. The rim covers 112 pixels in 28 strips, 4 each.
// The face starts 51 above the centre and its 25 strips cover 100 pixels, so it ends 49 below the
// centre instead of 51.
TEST(HudCompass, FaceLeavesTheRimShowingAtItsLowestTwoPixels) {
    auto r = hud_widgets_emit([](hud::UiLayout& ui) { held_item::compass_dial(ui, 0, kHudScreen); });
    float rim_top = 1e9f, rim_bottom = -1e9f, face_top = 1e9f, face_bottom = -1e9f;
    for (std::size_t i = 0; i < 53; ++i) {
        const auto& f = r.fills[i];
        float& top = i < 28 ? rim_top : face_top;
        float& bottom = i < 28 ? rim_bottom : face_bottom;
        top = std::min(top, f.rect.min.y);
        bottom = std::max(bottom, f.rect.bottom());
        EXPECT_EQ(f.color, i < 28 ? (Rgba{150, 118, 70, 255}) : (Rgba{70, 52, 34, 255}));
    }
    // Strip 13 of the rim spans 4 to 0 pixels above the centre. Its middle is 2 away, which is
    // where the 4.0f under the root below comes from.
    EXPECT_FLOAT_EQ(rim_top, 636 - 56);
    EXPECT_FLOAT_EQ(rim_bottom, 636 + 56);
    EXPECT_FLOAT_EQ(face_top, 636 - 51);
    EXPECT_FLOAT_EQ(face_bottom, 636 + 49);
    // The widest rim strip is the disc's diameter near the middle.
    EXPECT_NEAR(r.fills[13].rect.size.x, 2 * std::sqrt(56.0f * 56.0f - 4.0f), 1e-3f);
}

// The height is 90 plus 30 per line: 120, 150 and 180 for one, two and three lines. An empty text
// counts as one line, and a trailing newline opens another, empty one. The sheet is 520 wide but
// shrinks to 280 on the 400 pixel screen.
TEST(HudNote, SheetSizeFromWidthAndLines) {
    struct Case {
        std::string text;
        hud::Vec2 screen;
        float w, h;
        std::size_t lines;
    };
    for (const Case& c : {Case{"The tower is to the north.\nThe compass always points north.\nGo.", {1920, 1080}, 520, 180, 3},
                          Case{"a\nb\nc", {400, 300}, 280, 180, 3}, Case{"", {1280, 720}, 520, 120, 1},
                          Case{"one\n", {1280, 720}, 520, 150, 2}}) {
        auto r = hud_widgets_emit([&](hud::UiLayout& ui) { held_item::note_panel(ui, c.text, c.screen); }, c.screen);
        ASSERT_EQ(r.fills.size(), 2u);
        EXPECT_EQ(r.fills[0].rect, (Rect{{0, 0}, c.screen}));
        EXPECT_EQ(r.fills[0].color, (Rgba{0, 0, 0, 102}));
        const hud::Vec2 corner{(c.screen.x - c.w) / 2, (c.screen.y - c.h) / 2};
        EXPECT_EQ(r.fills[1].rect, (Rect{corner, {c.w, c.h}}));
        EXPECT_EQ(r.fills[1].color, (Rgba{236, 224, 190, 255}));
        // Empty lines are recorded as texts too, and the closing hint is one more after them,
        // placed from the bottom edge of the sheet.
        ASSERT_EQ(r.texts.size(), c.lines + 1);
        for (std::size_t k = 0; k < c.lines; ++k) {
            EXPECT_EQ(r.texts[k].rect.min, (hud::Vec2{corner.x + 28, corner.y + 28 + 30 * static_cast<float>(k)}));
            EXPECT_EQ(r.texts[k].size, 22);
            EXPECT_EQ(r.texts[k].color, (Rgba{48, 34, 22, 255}));
        }
        EXPECT_EQ(r.texts.back().text, "Esc or click to put it away");
        EXPECT_EQ(r.texts.back().rect.min, (hud::Vec2{corner.x + 28, corner.y + c.h - 30}));
        EXPECT_EQ(r.texts.back().color, (Rgba{48, 34, 22, 153}));
    }
}

} // namespace
