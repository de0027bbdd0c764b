/*
 * Holds the lighting presets and quality levels as tables in code, and converts both to and from
 * their text names. Parsing goes through name(), so a value is printed and read by the same word.
 * The rest is small conversions: sRGB bytes to linear colour and a bounded copy of the screen
 * grade. No state is kept between calls.
 */
#include <quarn_render/lighting.hpp>

#include <quarn_core/f32_math.hpp>
#include <quarn_core/trim.hpp>

#include <algorithm>
#include <cmath>

#include "unit_interval.hpp"

namespace quarn_render {

namespace {

// Only text is folded, and only A to Z, so word has to be lower case already, as the strings
// returned by name() are.
bool matches_folded(std::string_view text, std::string_view word) {
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// White space around the text is dropped first and case is ignored, so " Sunset " matches sunset.
// An enumerator left out of variants can still be named but not parsed; unknown text gives
// nullopt.
template <class E, std::size_t N>
std::optional<E> parse_word(std::string_view text, const std::array<E, N>& variants) {
    text = quarn_core::trim_white_space(text);
    for (E variant : variants)
        if (matches_folded(text, name(variant)))
            return variant;
    return std::nullopt;
}

using detail::unit_or;

} // namespace

float srgb_byte_to_linear(std::uint8_t byte) { return quarn_core::f32::srgb_to_linear(static_cast<float>(byte) / 255.0f); }

// Reads the horizon colour alone; the fourth component is fixed at 1.
std::array<double, 4> srgb_color_to_linear(const SceneLighting& lighting) {
    return {srgb_byte_to_linear(lighting.horizon_srgb[0]), srgb_byte_to_linear(lighting.horizon_srgb[1]),
            srgb_byte_to_linear(lighting.horizon_srgb[2]), 1.0};
}

// Builds a new grade and leaves this one unchanged. The second argument of unit_or is 1 for
// saturation and tint, and 0 for vignette, blur and frost.
ScreenGrade ScreenGrade::clamped() const {
    ScreenGrade out;
    out.saturation = unit_or(saturation, 1.0f);
    for (int i = 0; i < 3; ++i) {
        out.tint[i] = unit_or(tint[i], 1.0f);
        out.vignette_color[i] = unit_or(vignette_color[i], 0.0f);
    }
    out.vignette_strength = unit_or(vignette_strength, 0.0f);
    out.edge_blur = unit_or(edge_blur, 0.0f);
    out.frost = unit_or(frost, 0.0f);
    return out;
}

// The switch has no default, so a compiler can warn about an enumerator without a case; the last
// return handles values outside the enum.
std::string_view name(LightingPreset preset) {
    switch (preset) {
    case LightingPreset::Studio:
        return "studio";
    case LightingPreset::Daylight:
        return "daylight";
    case LightingPreset::Overcast:
        return "overcast";
    case LightingPreset::Sunset:
        return "sunset";
    case LightingPreset::Night:
        return "night";
    }
    return "studio";
}

std::optional<LightingPreset> parse_lighting_preset(std::string_view text) {
    return parse_word(text, std::array{LightingPreset::Studio, LightingPreset::Daylight, LightingPreset::Overcast,
                                       LightingPreset::Sunset, LightingPreset::Night});
}

// Each preset is one call of row, which sets the fields and returns a copy. The directions are
// unit length and nothing here normalises them, so keep new ones at length 1.
SceneLighting preset_lighting(LightingPreset preset) {
    SceneLighting l;
    auto row = [&l](std::array<float, 3> dir, std::array<float, 3> colour, float intensity, std::array<float, 3> sky,
                    std::array<float, 3> ground, float diameter, float exposure, float sun_enabled,
                    float moon_intensity, float moon_visibility, std::array<std::uint8_t, 3> horizon) {
        l.sun_direction = dir;
        l.sun_color = colour;
        l.sun_intensity = intensity;
        l.sky_color = sky;
        l.ground_color = ground;
        l.sun_angular_diameter_deg = diameter;
        l.exposure = exposure;
        l.sun_enabled = sun_enabled;
        l.moon_intensity = moon_intensity;
        l.moon_visibility = moon_visibility;
        l.horizon_srgb = horizon;
        return l;
    };
    switch (preset) {
    // Studio leaves the switch to reach the last row, which also serves values outside the enum.
    case LightingPreset::Studio:
        break;
    case LightingPreset::Daylight:
        return row({-0.4776704f, -0.79611737f, -0.37152144f}, {1.0f, 0.96f, 0.88f}, 5.0f, {0.3f, 0.4f, 0.6f},
                   {0.14f, 0.13f, 0.11f}, 1.0f, 1.0f, 1.0f, 0.025f, 0.16f, {120, 170, 220});
    case LightingPreset::Overcast:
        return row({-0.20359464f, -0.9670745f, -0.15269598f}, {0.88f, 0.93f, 1.0f}, 1.6f, {0.5f, 0.55f, 0.62f},
                   {0.25f, 0.26f, 0.28f}, 6.0f, 0.9f, 1.0f, 0.025f, 0.12f, {120, 132, 145});
    case LightingPreset::Sunset:
        return row({-0.91622335f, -0.18324469f, -0.3563091f}, {1.0f, 0.52f, 0.24f}, 5.0f, {0.26f, 0.2f, 0.28f},
                   {0.14f, 0.08f, 0.05f}, 1.2f, 1.0f, 1.0f, 0.025f, 0.16f, {180, 92, 60});
    // Night is the one row with sun_enabled at 0; its direction and colour are still filled in,
    // and moon_visibility rises to 1.
    case LightingPreset::Night:
        return row({0.34874293f, -0.81373346f, 0.4649906f}, {0.55f, 0.68f, 1.0f}, 0.7f, {0.04f, 0.06f, 0.14f},
                   {0.015f, 0.02f, 0.04f}, 0.6f, 1.2f, 0.0f, 0.08f, 1.0f, {8, 12, 31});
    }
    // Studio is the default row.
    return row({-0.40152875f, -0.8231339f, -0.40152875f}, {1.0f, 1.0f, 1.0f}, 4.5f, {0.3f, 0.3f, 0.3f},
               {0.13f, 0.13f, 0.13f}, 2.0f, 1.0f, 1.0f, 0.025f, 0.04f, {18, 21, 26});
}

std::string_view name(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return "off";
    case LightingQuality::Low:
        return "low";
    case LightingQuality::Medium:
        return "medium";
    case LightingQuality::High:
        return "high";
    }
    return "off";
}

std::optional<LightingQuality> parse_lighting_quality(std::string_view text) {
    return parse_word(text, std::array{LightingQuality::Off, LightingQuality::Low, LightingQuality::Medium,
                                       LightingQuality::High});
}

// Steps through the levels in a ring, with High going back to Off.
LightingQuality next(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return LightingQuality::Low;
    case LightingQuality::Low:
        return LightingQuality::Medium;
    case LightingQuality::Medium:
        return LightingQuality::High;
    case LightingQuality::High:
        return LightingQuality::Off;
    }
    return LightingQuality::Off;
}

// The bounce ray count used in light_records.cpp comes from here. Off and Low share a count of 0
// and differ in the last two numbers alone. The third number equals the degree limit that
// needs_relight applies to the same level, so change both together.
LightingQualitySettings settings(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return {0, false, 5.0f, 4.0f};
    case LightingQuality::Low:
        return {0, false, 12.0f, 1.5f};
    case LightingQuality::Medium:
        return {42, true, 8.0f, 2.5f};
    case LightingQuality::High:
        return {66, true, 5.0f, 4.0f};
    }
    return {66, true, 5.0f, 4.0f};
}

} // namespace quarn_render
