#pragma once

#include <array>
#include <cstddef>

namespace quarn_render {

/// At most this many point lights are drawn per frame.
inline constexpr std::size_t kMaxPointLights = 8;

/// A point light of the opaque pass.
struct PointLight {
    std::array<float, 3> position{};  ///< metres
    std::array<float, 3> color{};     ///< linear colour already multiplied by the intensity
    float range = 0;                  ///< metres

    friend bool operator==(const PointLight&, const PointLight&) = default;
};

} // namespace quarn_render
