/*
 * Checks the lighting vocabulary and its fixed numbers: how text becomes a preset or quality
 * level, what settings a level carries, how screen-grade values are brought into range, and what
 * the preset records contain. The tests share no state and can run in any order. Stored or clamped
 * floats are compared exactly, while computed ones such as linear colours and vector lengths get a
 * tolerance.
 */
#include <quarn_render/lighting.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

TEST(LightingWords, ParseTrimsAndFoldsAsciiCase) {
    struct Case {
        std::string_view text;
        std::optional<LightingPreset> preset;
    };
    // The whole trimmed text has to match. The rejected rows fail for different reasons: an extra
    // letter, punctuation, nothing at all, a letter outside ASCII, and a lone 0xff byte, which is
    // not valid UTF-8.
    const Case presets[] = {
        {" night\t", LightingPreset::Night}, {"NIGHT", LightingPreset::Night}, {"NiGhT", LightingPreset::Night},
        {"nights", std::nullopt},           {"night.", std::nullopt},         {"", std::nullopt},
        {"studio", LightingPreset::Studio}, {"\n daylight \r\n", LightingPreset::Daylight},
        {"overcast", LightingPreset::Overcast}, {"Sunset", LightingPreset::Sunset},
        {"\u3000sunset\u00a0", LightingPreset::Sunset},  // Unicode white space
        {"n\u0131ght", std::nullopt},                      // dotless i is not folded
        {"night\xff", std::nullopt},
    };
    for (const auto& c : presets)
        EXPECT_EQ(parse_lighting_preset(c.text), c.preset) << c.text;

    struct QCase {
        std::string_view text;
        std::optional<LightingQuality> quality;
    };
    // Abbreviations are refused just like longer words: "med" does not stand for "medium".
    const QCase qualities[] = {
        {"medium", LightingQuality::Medium}, {"med", std::nullopt}, {"OFF", LightingQuality::Off},
        {" low", LightingQuality::Low},      {"High", LightingQuality::High}, {"highs", std::nullopt},
    };
    for (const auto& c : qualities)
        EXPECT_EQ(parse_lighting_quality(c.text), c.quality) << c.text;
}

TEST(LightingWords, NextCyclesAndSettingsFollowTheLevel) {
    EXPECT_EQ(next(LightingQuality::Off), LightingQuality::Low);
    EXPECT_EQ(next(LightingQuality::Low), LightingQuality::Medium);
    EXPECT_EQ(next(LightingQuality::Medium), LightingQuality::High);
    // The cycle wraps, so repeated calls starting at Off come back to it after four steps.
    EXPECT_EQ(next(LightingQuality::High), LightingQuality::Off);
    EXPECT_EQ(settings(LightingQuality::Medium).bounce_rays, 42u);
    EXPECT_TRUE(settings(LightingQuality::High).bounce_enabled);
    EXPECT_FALSE(settings(LightingQuality::Low).bounce_enabled);
    EXPECT_EQ(settings(LightingQuality::Low).relight_sun_turn_deg, 12.0f);
    // Off still returns a filled record, here with a recentre budget of 4 ms, so callers must not
    // read "off" out of zeroed numbers.
    EXPECT_EQ(settings(LightingQuality::Off).recentre_budget_ms, 4.0f);
}

TEST(ScreenGrade, ClampedKeepsUnitValuesAndNeutralisesNonFinite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    ScreenGrade grade;
    // Non-finite input goes to the field's neutral value, not to the nearest bound: a frost of
    // +infinity becomes 0 rather than 1, and a tint channel of -infinity becomes 1 rather than 0.
    // Finite input is clamped to the range 0 to 1, so 1.7 ends at 1 and -0.2 at 0.
    grade.saturation = std::nanf("");
    grade.frost = inf;
    grade.tint = {1.7f, -inf, 0.5f};
    grade.vignette_strength = -0.2f;
    grade.vignette_color = {std::nanf(""), 0.25f, 2.0f};
    grade.edge_blur = 0.75f;
    auto c = grade.clamped();
    EXPECT_EQ(c.saturation, 1.0f);
    EXPECT_EQ(c.frost, 0.0f);
    EXPECT_EQ(c.tint, (std::array<float, 3>{1.0f, 1.0f, 0.5f}));
    EXPECT_EQ(c.vignette_strength, 0.0f);
    EXPECT_EQ(c.vignette_color, (std::array<float, 3>{0.0f, 0.25f, 1.0f}));
    EXPECT_EQ(c.edge_blur, 0.75f);
    // The defaults already lie in range, so clamping must leave them unchanged.
    EXPECT_EQ(ScreenGrade{}.clamped(), ScreenGrade{});
}

TEST(SceneLighting, HorizonDecodesToLinearClearColour) {
    struct Case {
        std::array<std::uint8_t, 3> srgb;
        std::array<double, 3> linear;
        double tolerance;
    };
    // The sRGB curve is a straight line up to 0.04045 and a power curve above it. 10 / 255 is
    // about 0.0392 and is divided by 12.92, while 11 / 255 is about 0.0431 and takes the power
    // branch. Black has to come out exactly 0.
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 0}, 0},
        {{255, 255, 255}, {1, 1, 1}, 1e-6},
        {{0x12, 0x15, 0x1A}, {0.0060, 0.0075, 0.0103}, 5e-5},
        {{10, 11, 128}, {10 / 255.0 / 12.92, 0.0033465, 0.2158605}, 1e-6},  // both sides of 0.04045
    };
    for (const auto& c : cases) {
        SceneLighting lighting;
        lighting.horizon_srgb = c.srgb;
        auto rgba = srgb_color_to_linear(lighting);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rgba[i], c.linear[i], c.tolerance) << int(c.srgb[i]);
        EXPECT_EQ(rgba[3], 1.0);
    }
    auto lighting = SceneLighting::create_default();
    EXPECT_EQ(lighting.sun_intensity, 4.5f);
    EXPECT_EQ(lighting.horizon_srgb, (std::array<std::uint8_t, 3>{0x12, 0x15, 0x1A}));
    EXPECT_EQ(lighting, SceneLighting{});
    // Changing a single field shows that equality takes the moon phase into account.
    lighting.moon_phase = 0.25f;
    EXPECT_NE(lighting, SceneLighting{});
}

} // namespace
} // namespace quarn_render

namespace quarn_render {
namespace {

TEST(LightingPresets, WholeRecordsWithTheSharedMoon) {
    // Studio is the default record, so the default values checked above hold for it too.
    EXPECT_EQ(preset_lighting(LightingPreset::Studio), SceneLighting::create_default());
    for (auto preset : {LightingPreset::Studio, LightingPreset::Daylight, LightingPreset::Overcast,
                        LightingPreset::Sunset, LightingPreset::Night}) {
        const SceneLighting l = preset_lighting(preset);
        EXPECT_EQ(l.moon_direction, (std::array<float, 3>{0, -1, 0})) << name(preset);
        EXPECT_EQ(l.moon_color, (std::array<float, 3>{0.52f, 0.62f, 0.92f})) << name(preset);
        EXPECT_EQ(l.moon_phase, 0.5f) << name(preset);
        // The components are stored as floats, so the length can miss 1 by a small rounding error.
        const double length = std::hypot(l.sun_direction[0], l.sun_direction[1], l.sun_direction[2]);
        EXPECT_NEAR(length, 1.0, 1e-6) << name(preset);
    }
    const SceneLighting night = preset_lighting(LightingPreset::Night);
    // Night turns the sun off through sun_enabled; its direction must still have unit length,
    // since the loop above includes Night.
    EXPECT_EQ(night.sun_enabled, 0.0f);
    EXPECT_EQ(night.moon_visibility, 1.0f);
    EXPECT_EQ(night.exposure, 1.2f);
    EXPECT_EQ(night.horizon_srgb, (std::array<std::uint8_t, 3>{8, 12, 31}));
    const SceneLighting overcast = preset_lighting(LightingPreset::Overcast);
    EXPECT_EQ(overcast.exposure, 0.9f);
    EXPECT_EQ(overcast.sun_direction, (std::array<float, 3>{-0.20359464f, -0.9670745f, -0.15269598f}));
}

} // namespace
} // namespace quarn_render
