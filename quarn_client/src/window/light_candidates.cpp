/*
 * Gathers the lights near the camera, from glowing cubes and from point lights, and keeps the
 * nearest ones up to the renderer's limit. LightCandidates hands them out one at a time through
 * next(), which collect_point_lights drains, sorts and cuts.
 */
#include <quarn_client/window/light_candidates.hpp>

#include <algorithm>
#include <compare>

namespace quarn_client::window {

float LightCandidates::distance_sq(const std::array<float, 3>& p) const {
    const float dx = p[0] - m_camera[0];
    const float dy = p[1] - m_camera[1];
    const float dz = p[2] - m_camera[2];
    return dx * dx + dy * dy + dz * dz;
}

std::optional<LightCandidate> LightCandidates::next() {
    // The index moves on before the tests, so a skipped cube is not met again. Negated comparisons
    // also drop NaN values.
    while (m_cube < m_cubes.size()) {
        const quarn_render::CubeInstance& cube = m_cubes[m_cube++];
        if (cube.material >= m_materials.size())
            continue;
        const quarn_render::Material& material = m_materials[cube.material];
        if (!(material.emissive > 0.0f))
            continue;
        const float d2 = distance_sq(cube.offset);
        if (!(d2 <= kLightReachSq))
            continue;
        // The brightest channel becomes 26 whatever the emission strength.
        const auto& c = material.albedo;
        // An albedo of (0.5, 0.25, 0.1) is scaled by 52 to (26, 13, 5.2). The floor of 0.001
        // prevents dividing by zero for black.
        const float scale = kCubeLightChannel / std::max({c[0], c[1], c[2], 0.001f});
        return LightCandidate{d2, {cube.offset, {c[0] * scale, c[1] * scale, c[2] * scale}, kCubeLightRange}};
    }
    while (m_light < m_lights.size()) {
        const quarn_render::PointLight& light = m_lights[m_light++];
        const float d2 = distance_sq(light.position);
        if (d2 <= kLightReachSq)
            return LightCandidate{d2, light};
    }
    return std::nullopt;
}

std::vector<quarn_render::PointLight> collect_point_lights(LightCandidates candidates) {
    std::vector<LightCandidate> all;
    while (auto candidate = candidates.next())
        all.push_back(*candidate);
    // Stable, so at equal distance cubes stay ahead of point lights.
    std::stable_sort(all.begin(), all.end(), [](const LightCandidate& a, const LightCandidate& b) {
        return std::strong_order(a.distance_sq, b.distance_sq) < 0;
    });
    std::vector<quarn_render::PointLight> lights;
    for (std::size_t i = 0; i < all.size() && i < quarn_render::kMaxPointLights; ++i)
        lights.push_back(all[i].light);
    return lights;
}

} // namespace quarn_client::window
