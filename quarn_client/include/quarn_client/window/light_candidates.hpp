#pragma once
// The point lights near the camera: emissive cubes first, then the explicit lights.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <quarn_render/cube_instance.hpp>
#include <quarn_render/material.hpp>
#include <quarn_render/point_light.hpp>

namespace quarn_client::window {

inline constexpr float kLightReachSq = 3600.0f; // 60 m
inline constexpr float kCubeLightRange = 14.0f;
inline constexpr float kCubeLightChannel = 26.0f;

struct LightCandidate {
    float distance_sq = 0.0f; ///< square metres from the camera
    quarn_render::PointLight light;
    friend bool operator==(const LightCandidate&, const LightCandidate&) = default;
};

/// A cursor over the emissive cubes and the explicit lights within 60 m of the camera.
class LightCandidates {
public:
    LightCandidates(std::span<const quarn_render::CubeInstance> cubes,
                    std::span<const quarn_render::Material> materials,
                    std::span<const quarn_render::PointLight> lights, const std::array<float, 3>& camera)
        : m_cubes(cubes), m_materials(materials), m_lights(lights), m_camera(camera) {}

    /// The next candidate, or none at the end.
    std::optional<LightCandidate> next();

private:
    float distance_sq(const std::array<float, 3>& p) const;

    std::span<const quarn_render::CubeInstance> m_cubes;
    std::span<const quarn_render::Material> m_materials;
    std::span<const quarn_render::PointLight> m_lights;
    std::array<float, 3> m_camera;
    std::size_t m_cube = 0;
    std::size_t m_light = 0;
};

/// The 8 nearest candidates' lights, nearest first (ties keep the gathering order).
std::vector<quarn_render::PointLight> collect_point_lights(LightCandidates candidates);

} // namespace quarn_client::window
