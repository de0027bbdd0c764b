#pragma once
// The mouse as the frame's tools read it: the cursor, whether the window holds it, the left
// button's hold and click latch, and the armed hammer with its radius.

#include <array>
#include <cstdint>
#include <optional>

#include <quarn_client/window/platform/event_loop.hpp>

namespace quarn_client::window::app {

inline constexpr std::int64_t kLargestHammerRadius = 8;

class PointerInput {
public:
    const std::optional<std::array<float, 2>>& cursor() const { return m_cursor; }
    void move_cursor(float x, float y) { m_cursor = std::array<float, 2>{x, y}; }

    /// Whether the window holds the cursor (the mouse looks around and the tools fire).
    bool captured() const { return m_captured; }
    void set_captured(bool captured) { m_captured = captured; }

    bool left_held() const { return m_left_held; }
    /// A press not yet taken by the frame's tools.
    bool left_click() const { return m_left_click; }
    /// A press holds the button and latches a click; a release ends the hold and keeps the latch.
    void left_button(bool pressed);
    /// The click the tools took (or one no tool may take).
    void clear_click() { m_left_click = false; }
    /// Nothing held and no click waiting.
    void release();

    bool hammer_armed() const { return m_hammer_armed; }
    /// Arming or disarming drops a waiting click, so the switch itself never fires.
    void arm_hammer(bool armed);
    /// Always within 0..`kLargestHammerRadius`.
    std::int64_t hammer_radius() const { return m_hammer_radius; }
    void set_hammer_radius(std::int64_t radius);
    /// The wheel moves an armed hammer's radius while the cursor is held and no interface took
    /// the event: the radius after a wheel of at least one step, none otherwise.
    std::optional<std::int64_t> wheel(const events::MouseWheel& wheel, bool consumed);

private:
    std::optional<std::array<float, 2>> m_cursor;
    bool m_captured = false;
    bool m_left_held = false;
    bool m_left_click = false;
    bool m_hammer_armed = false;
    std::int64_t m_hammer_radius = 2;
};

} // namespace quarn_client::window::app
