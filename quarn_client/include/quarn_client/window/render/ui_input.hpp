#pragma once
// The window events the UI toolkit reads, gathered between frames into one frame's input.

#include <array>
#include <optional>

#include <quarn_client/window/event_loop.hpp>
#include <quarn_client/window/hud/ui.hpp>

namespace quarn_client::window::render {

class UiInputAdapter {
public:
    /// Takes the cursor, the buttons, the wheel, focus and the window size from one event.
    void handle(const WindowEvent& event);
    /// The input of the next UI frame over a surface of `size` physical pixels at `scale`; the
    /// wheel steps gathered so far are handed over once.
    hud::UiInput frame_input(PhysicalSize size, float scale, float dt);

private:
    std::optional<std::array<double, 2>> m_cursor;  ///< physical pixels
    std::array<bool, 3> m_buttons{};
    float m_wheel = 0;
};

} // namespace quarn_client::window::render
