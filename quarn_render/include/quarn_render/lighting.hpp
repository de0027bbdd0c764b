#pragma once
// The lighting records handed to the scene renderer each frame, and the named environments and
// light cache levels that the client chooses among.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_render {

/// Sun, sky, ground, moon, exposure and horizon of the moment. Colours are linear RGB except the
/// horizon (sRGB bytes); directions are the way the light travels.
struct SceneLighting {
    std::array<float, 3> sun_direction{-0.40152875f, -0.82313389f, -0.40152875f};
    std::array<float, 3> sun_color{1, 1, 1};
    float sun_intensity = 4.5f;
    std::array<float, 3> sky_color{0.3f, 0.3f, 0.3f};
    std::array<float, 3> ground_color{0.13f, 0.13f, 0.13f};
    float sun_angular_diameter_deg = 2.0f;
    float exposure = 1.0f;
    float sun_enabled = 1.0f;  ///< above 0.5 the sky draws the sun disc, else stars
    std::array<float, 3> moon_direction{0, -1, 0};
    std::array<float, 3> moon_color{0.52f, 0.62f, 0.92f};
    float moon_intensity = 0.025f;
    float moon_phase = 0.5f;  ///< 0 new, 0.5 full
    float moon_visibility = 0.04f;
    std::array<std::uint8_t, 3> horizon_srgb{0x12, 0x15, 0x1A};

    /// The neutral afternoon.
    static SceneLighting create_default() { return {}; }

    friend bool operator==(const SceneLighting&, const SceneLighting&) = default;
};

/// The horizon colour as a linear RGBA clear colour, alpha 1.
std::array<double, 4> srgb_color_to_linear(const SceneLighting& lighting);

/// One sRGB byte decoded to linear, computed in f32.
float srgb_byte_to_linear(std::uint8_t byte);

/// The full-screen colour grade of the tone map; neutral is saturation 1, tint 1, the rest 0.
struct ScreenGrade {
    float saturation = 1;
    std::array<float, 3> tint{1, 1, 1};
    float vignette_strength = 0;
    std::array<float, 3> vignette_color{0, 0, 0};
    float edge_blur = 0;
    float frost = 0;

    /// Each value in [0, 1]; a non-finite one becomes its neutral value.
    ScreenGrade clamped() const;

    friend bool operator==(const ScreenGrade&, const ScreenGrade&) = default;
};

enum class LightingPreset : std::uint8_t { Studio, Daylight, Overcast, Sunset, Night };

/// The preset's word ("studio", "daylight", "overcast", "sunset", "night").
std::string_view name(LightingPreset preset);
/// The word, trimmed of Unicode white space and ASCII case-folded; anything else gives none.
std::optional<LightingPreset> parse_lighting_preset(std::string_view text);
/// The whole scene lighting of a preset: the moon at (0, -1, 0), bluish and full in every one;
/// studio is the default lighting.
SceneLighting preset_lighting(LightingPreset preset);

enum class LightingQuality : std::uint8_t { Off, Low, Medium, High };

/// The level's word ("off", "low", "medium", "high").
std::string_view name(LightingQuality quality);
/// The word, trimmed of Unicode white space and ASCII case-folded; anything else gives none.
std::optional<LightingQuality> parse_lighting_quality(std::string_view text);
/// Off, Low, Medium, High, then Off again.
LightingQuality next(LightingQuality quality);

/// What a light cache level changes.
struct LightingQualitySettings {
    std::uint32_t bounce_rays;      ///< rays per cell in the bounce globals (0: the shader's full 66)
    bool bounce_enabled;            ///< the bounce switched on when the level is set
    float relight_sun_turn_deg;     ///< sun turn that re-lights the bounce
    float recentre_budget_ms;       ///< frame budget for slicing a re-centre
};

LightingQualitySettings settings(LightingQuality quality);

} // namespace quarn_render
