#pragma once
// The window events the UI toolkit reads, kept in their order between frames and handed over one
// button change a frame, and the toolkit's claim on each event as it arrives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_client/window/hud/ui.hpp>

namespace quarn_client::window::render {

class UiInputAdapter {
public:
    /// Takes the cursor, the buttons, the wheel and focus from one event, in the order they came.
    void handle(const WindowEvent& event);
    /// The input of the next UI frame over a surface of `size` physical pixels at `scale`. The
    /// toolkit reads one state per button a frame and no order within it, so a frame takes the
    /// waiting events up to and including the next button change, with the cursor where that
    /// change happened: a press and release between two frames show as a press in one frame and
    /// a release in the next, each at its own place, and the moves of a drag come between them.
    hud::UiInput frame_input(PhysicalSize size, float scale, float dt);
    /// How many button changes still wait for a frame.
    std::size_t waiting_changes() const;

    /// The buttons and scroll areas (logical pixels) the toolkit drew last, where it takes the
    /// mouse; `scale` is the frame's physical pixels per logical pixel.
    void set_input_areas(std::span<const hud::Rect> areas, float scale);
    /// Whether the toolkit takes a pointer event, asked after `handle` took it: a press over one
    /// of its areas (or while a button it took is held), the release and moves of such a hold,
    /// and a move or wheel over an area while no button is held.
    bool takes_pointer(const WindowEvent& event) const;
    /// Whether a button the toolkit took is held now (its widget stays active until released).
    bool holds_pointer() const { return m_held != 0 && m_owned; }

    /// The most transitions kept waiting per button; past it the oldest press and release go.
    static constexpr std::size_t kMaxWaitingTransitions = 16;

private:
    struct Waiting {
        enum class Kind : std::uint8_t { Move, Button, Wheel } kind;
        std::array<double, 2> at{};  ///< Move: physical pixels
        std::size_t button = 0;      ///< Button
        bool down = false;           ///< Button
        float steps = 0;             ///< Wheel
    };

    bool over_area(const std::optional<std::array<double, 2>>& at) const;
    void drop_oldest_click(std::size_t button);

    /// What the toolkit has been handed: the cursor (physical pixels) and the button states.
    std::optional<std::array<double, 2>> m_cursor;
    std::array<bool, 3> m_buttons{};
    std::deque<Waiting> m_waiting;

    /// The pointer as the latest event left it, for the claim on the next one.
    std::optional<std::array<double, 2>> m_now_cursor;
    unsigned m_held = 0;   ///< bit per button held now
    bool m_owned = false;  ///< the holds began over the toolkit
    bool m_button_taken = false;  ///< the answer for the last button event
    std::vector<hud::Rect> m_areas;
    float m_area_scale = 1;
};

} // namespace quarn_client::window::render
