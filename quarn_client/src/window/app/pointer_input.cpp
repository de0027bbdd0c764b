// The mouse state of the window application and the hammer radius's wheel.

#include <quarn_client/window/app/pointer_input.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_client::window::app {
namespace {

// Round to nearest, saturating; NaN gives 0.
std::int64_t saturating_steps(double value) {
    if (std::isnan(value))
        return 0;
    const double r = std::round(value);
    // The bounds lie just inside the 64-bit range of about 9.22e18, because casting a double
    // outside that range is undefined.
    if (r >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

} // namespace

void PointerInput::left_button(bool pressed) {
    m_left_held = pressed;
    // The click outlives the button's release, so a quick press and release still leaves it set.
    if (pressed)
        m_left_click = true;
}

void PointerInput::release() {
    m_left_held = false;
    m_left_click = false;
}

void PointerInput::arm_hammer(bool armed) {
    m_hammer_armed = armed;
    // A click made before the switch must not act in the new mode.
    m_left_click = false;
}

void PointerInput::set_hammer_radius(std::int64_t radius) {
    m_hammer_radius = std::clamp<std::int64_t>(radius, 0, kLargestHammerRadius);
}

std::optional<std::int64_t> PointerInput::wheel(const events::MouseWheel& wheel, bool consumed) {
    if (!m_captured || !m_hammer_armed || consumed)
        return std::nullopt;
    // In the other unit 40 make one step: 60 gives 1.5 and rounds to 2, while 19 rounds to 0 and
    // is ignored.
    const std::int64_t steps =
        wheel.unit == events::MouseWheel::Unit::Lines ? saturating_steps(wheel.y) : saturating_steps(wheel.y / 40.0);
    if (steps == 0)
        return std::nullopt;
    // Limiting the steps rather than the sum avoids overflow with saturated steps. At radius 3, -5
    // steps become -3 and the radius ends at 0.
    const std::int64_t room_up = kLargestHammerRadius - m_hammer_radius, room_down = -m_hammer_radius;
    m_hammer_radius += std::clamp(steps, room_down, room_up);
    return m_hammer_radius;
}

} // namespace quarn_client::window::app
