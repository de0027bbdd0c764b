#pragma once
// The window events the UI toolkit reads, gathered between frames into one frame's input.

#include <array>
#include <cstddef>
#include <deque>
#include <optional>

#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_client/window/hud/ui.hpp>

namespace quarn_client::window::render {

class UiInputAdapter {
public:
    /// Takes the cursor, the buttons, the wheel, focus and the window size from one event.
    void handle(const WindowEvent& event);
    /// The input of the next UI frame over a surface of `size` physical pixels at `scale`; the
    /// wheel steps gathered so far are handed over once. Each button takes at most one of its
    /// waiting transitions a frame, so a press and release between two frames still shows the
    /// press for one frame and the release in the next.
    hud::UiInput frame_input(PhysicalSize size, float scale, float dt);

    /// The most transitions kept waiting per button; past it the oldest press and release go.
    static constexpr std::size_t kMaxWaitingTransitions = 16;

private:
    std::optional<std::array<double, 2>> m_cursor;  ///< physical pixels
    /// The states handed to the toolkit, and each button's transitions not yet handed over.
    std::array<bool, 3> m_buttons{};
    std::array<std::deque<bool>, 3> m_waiting;
    float m_wheel = 0;
};

} // namespace quarn_client::window::render
