#pragma once
// The input of one player step.

#include <array>
#include <cstdint>

namespace quarn_core {

struct PlayerInput {
    /// Each axis in -1..1.
    std::array<float, 3> movement{};
    /// Not normalised.
    std::array<float, 3> view{};
    /// Carried unchanged; the player step tests the lowest bit of the first byte.
    std::array<std::uint8_t, 4> buttons{};

    /// Non-finite movement axes become 0, the others are clamped to -1..1.
    static PlayerInput create(std::array<float, 3> movement, std::array<float, 3> view,
                              std::array<std::uint8_t, 4> buttons);

    /// Heading of the view in radians: 0 looks along -z, positive angles turn toward +x;
    /// 0 when x or z is not finite or both are zero.
    float yaw() const;

    friend bool operator==(const PlayerInput&, const PlayerInput&) = default;
};

} // namespace quarn_core
