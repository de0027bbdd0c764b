/*
 * Holds the fixed light settings behind each named preset. preset_lighting picks a case and hands
 * its literals to make, which copies them into a PresetLighting by position. There is no state and
 * no failure result.
 */
#include <brimlet_client/lighting_presets.hpp>

namespace brimlet_client {
namespace {

// Arguments are positional and many share a type, so two swapped floats or colour triples still
// compile. Check a new row against this parameter order.
PresetLighting make(std::array<float, 3> dir, std::array<float, 3> colour, float intensity,
                    std::array<float, 3> sky, std::array<float, 3> ground, float diameter, float a, float b,
                    float moon_intensity, float c, std::array<std::uint8_t, 3> horizon) {
    PresetLighting l;
    l.sun_direction = dir;
    l.sun_colour = colour;
    l.sun_intensity = intensity;
    l.sky_colour = sky;
    l.ground_colour = ground;
    l.sun_angular_diameter_deg = diameter;
    l.factor_a = a;
    l.factor_b = b;
    l.moon_intensity = moon_intensity;
    l.factor_c = c;
    l.horizon_srgb = horizon;
    return l;
}

} // namespace

PresetLighting preset_lighting(LightingPreset preset) {
    switch (preset) {
    case LightingPreset::Studio:
        return make({-0.4015f, -0.8231f, -0.4015f}, {1.0f, 1.0f, 1.0f}, 4.5f, {0.3f, 0.3f, 0.3f},
                    {0.13f, 0.13f, 0.13f}, 2.0f, 1.0f, 1.0f, 0.025f, 0.04f, {18, 21, 26});
    case LightingPreset::Daylight:
        return make({-0.4777f, -0.7961f, -0.3715f}, {1.0f, 0.96f, 0.88f}, 5.0f, {0.3f, 0.4f, 0.6f},
                    {0.14f, 0.13f, 0.11f}, 1.0f, 1.0f, 1.0f, 0.025f, 0.16f, {120, 170, 220});
    case LightingPreset::Overcast:
        return make({-0.2036f, -0.9671f, -0.1527f}, {0.88f, 0.93f, 1.0f}, 1.6f, {0.5f, 0.55f, 0.62f},
                    {0.25f, 0.26f, 0.28f}, 6.0f, 0.9f, 1.0f, 0.025f, 0.12f, {120, 132, 145});
    case LightingPreset::Sunset:
        return make({-0.9162f, -0.1832f, -0.3563f}, {1.0f, 0.52f, 0.24f}, 5.0f, {0.26f, 0.2f, 0.28f},
                    {0.14f, 0.08f, 0.05f}, 1.2f, 1.0f, 1.0f, 0.025f, 0.16f, {180, 92, 60});
    case LightingPreset::Night:
        return make({0.3487f, -0.8137f, 0.465f}, {0.55f, 0.68f, 1.0f}, 0.7f, {0.04f, 0.06f, 0.14f},
                    {0.015f, 0.02f, 0.04f}, 0.6f, 1.2f, 0.0f, 0.08f, 1.0f, {8, 12, 31});
    }
    // Reached only by a value outside the enumerators. It recurses once, so the Studio case must
    // keep returning directly.
    return preset_lighting(LightingPreset::Studio);
}

} // namespace brimlet_client
