/*
 * Bounds movement input and derives a heading from the view vector.
 */
#include <quarn_core/player_input.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/f32_math.hpp>

namespace quarn_core {

PlayerInput PlayerInput::create(std::array<float, 3> movement, std::array<float, 3> view,
                                std::array<std::uint8_t, 4> buttons) {
    // NaN must be caught before the clamp, which would pass it through; infinity becomes 0, not 1.
    for (float& axis : movement)
        axis = std::isfinite(axis) ? std::clamp(axis, -1.0f, 1.0f) : 0.0f;
    return PlayerInput{movement, view, buttons};
}

float PlayerInput::yaw() const {
    const float x = view[0];
    const float z = view[2];
    // create stores view unchecked, so non-finite values are handled here.
    if (!std::isfinite(x) || !std::isfinite(z) || (x == 0.0f && z == 0.0f))
        return 0.0f;
    return f32::atan2(x, -z);
}

} // namespace quarn_core
