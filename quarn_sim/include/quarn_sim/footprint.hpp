#pragma once
// One footstep of one tick, as the players phase produces it and the footprint pass reads it.

#include <cstdint>

namespace quarn_sim {

struct Footprint {
    std::uint64_t player_key = 0; ///< non-zero
    double x = 0.0;               ///< metres, at the feet, moved to the side of the path
    double y = 0.0;
    double z = 0.0;
    std::uint64_t tick = 0;
    std::int16_t heading = 0; ///< yaw in units of π / 32767
    std::uint8_t foot = 0;    ///< 0 left, 1 right

    friend bool operator==(const Footprint&, const Footprint&) = default;
};

} // namespace quarn_sim
