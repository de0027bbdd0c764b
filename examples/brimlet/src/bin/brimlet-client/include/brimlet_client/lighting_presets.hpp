#pragma once
// The environment presets of the interactive client and the leading scene-lighting values each
// one gives the renderer.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <quarn_render/lighting.hpp>

namespace brimlet_client {

using quarn_render::LightingPreset;
using quarn_render::parse_lighting_preset;

/// The leading fields of the renderer's scene lighting, in its order.
struct PresetLighting {
    std::array<float, 3> sun_direction{};
    std::array<float, 3> sun_colour{};
    float sun_intensity = 0;
    std::array<float, 3> sky_colour{};
    std::array<float, 3> ground_colour{};
    float sun_angular_diameter_deg = 0;
    float factor_a = 0;
    float factor_b = 0;
    std::array<float, 3> moon_direction{0.0f, -1.0f, 0.0f};
    std::array<float, 3> moon_colour{0.52f, 0.62f, 0.92f};
    float moon_intensity = 0;
    float moon_phase = 0.5f;
    float factor_c = 0;
    std::array<std::uint8_t, 3> horizon_srgb{};
};

PresetLighting preset_lighting(LightingPreset preset);

} // namespace brimlet_client
