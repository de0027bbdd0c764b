/*
 * Turns window events into per-frame input for the interface and decides whether the interface or
 * the rest of the program gets the pointer. handle() queues moves, button changes and wheel steps
 * in order of arrival, and frame_input() takes them out up to the first button change, so a press
 * and release arriving between two frames are still seen as two states. Alongside the queue runs
 * the ownership of a mouse hold, judged against the areas given to set_input_areas() and answered
 * by takes_pointer(). handle() must see an event before takes_pointer() is asked about it.
 */
#include <quarn_client/window/render/ui_input.hpp>

#include <algorithm>

namespace quarn_client::window::render {

namespace {

// Pixel scrolling (touchpads) counts about one line per 40 pixels, as the toolkit's own back ends do.
constexpr double kUiPixelsPerLine = 40.0;

std::optional<std::size_t> button_index(MouseButton button) {
    switch (button) {
    case MouseButton::Left:
        return 0;
    case MouseButton::Right:
        return 1;
    case MouseButton::Middle:
        return 2;
    default:
        return std::nullopt;
    }
}

} // namespace

// The cursor is in physical pixels and the areas are in logical units, hence the division by the
// scale. Right and bottom edges are excluded, so a point on the border of two touching areas
// belongs to one of them. An unknown cursor is over nothing.
bool UiInputAdapter::over_area(const std::optional<std::array<double, 2>>& at) const {
    if (!at)
        return false;
    const hud::Vec2 p{static_cast<float>((*at)[0]) / m_area_scale, static_cast<float>((*at)[1]) / m_area_scale};
    return std::any_of(m_areas.begin(), m_areas.end(), [&](const hud::Rect& r) {
        return r.min.x <= p.x && p.x < r.right() && r.min.y <= p.y && p.y < r.bottom();
    });
}

void UiInputAdapter::set_input_areas(std::span<const hud::Rect> areas, float scale) {
    m_areas.assign(areas.begin(), areas.end());
    // A scale that is zero, negative or not a number becomes 1, which keeps the division in
    // over_area() valid.
    m_area_scale = scale > 0 ? scale : 1.0f;
}

// Removes the two oldest queued changes of one button and leaves moves and other buttons alone.
// With press, release, press queued for a released button, the last press remains and is still a
// change.
void UiInputAdapter::drop_oldest_click(std::size_t button) {
    // Dropping a press with its release keeps the states alternating.
    for (int dropped = 0; dropped < 2;) {
        const auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& w) {
            return w.kind == Waiting::Kind::Button && w.button == button;
        });
        if (it == m_waiting.end())
            return;
        m_waiting.erase(it);
        ++dropped;
    }
}

void UiInputAdapter::handle(const WindowEvent& event) {
    if (const auto* moved = std::get_if<events::CursorMoved>(&event)) {
        m_now_cursor = std::array<double, 2>{moved->x, moved->y};
        // Only where the cursor stands at a button change (or at the frame) reaches the toolkit.
        if (!m_waiting.empty() && m_waiting.back().kind == Waiting::Kind::Move)
            m_waiting.back().at = *m_now_cursor;
        else
            m_waiting.push_back(Waiting{Waiting::Kind::Move, *m_now_cursor});
    } else if (const auto* input = std::get_if<events::MouseInput>(&event)) {
        const bool down = input->state == ElementState::Pressed;
        const auto button = button_index(input->button);
        // Buttons without an index share the fourth bit, value 8. They take part in the hold but
        // are not queued for the interface.
        const unsigned bit = 1u << (button ? *button : 3);
        // The toolkit takes a hold where it begins, and keeps it until the last button is let go.
        if (down) {
            // Ownership is decided by the first button of a hold. A drag that began outside the
            // areas stays outside them, even if it crosses one or a second button goes down there.
            if (m_held == 0)
                m_owned = over_area(m_now_cursor);
            m_held |= bit;
            m_button_taken = m_owned;
        } else if (m_held & bit) {
            m_button_taken = m_owned;
            m_held &= ~bit;
        } else {
            // A release whose press was not seen follows the current hold if there is one, and
            // otherwise the area under the cursor.
            m_button_taken = m_held != 0 ? m_owned : over_area(m_now_cursor);
        }
        if (!button)
            return;
        // A repeat of the state last kept (a press after a press) changes nothing.
        bool last = m_buttons[*button];
        std::size_t waiting = 0;
        for (const Waiting& w : m_waiting)
            if (w.kind == Waiting::Kind::Button && w.button == *button) {
                last = w.down;
                ++waiting;
            }
        if (down == last)
            return;
        m_waiting.push_back(Waiting{Waiting::Kind::Button, {}, *button, down});
        if (waiting + 1 > kMaxWaitingTransitions)
            drop_oldest_click(*button);
    } else if (const auto* wheel = std::get_if<events::MouseWheel>(&event)) {
        const float steps = static_cast<float>(wheel->unit == events::MouseWheel::Unit::Lines
                                                   ? wheel->y
                                                   : wheel->y / kUiPixelsPerLine);
        if (!m_waiting.empty() && m_waiting.back().kind == Waiting::Kind::Wheel)
            m_waiting.back().steps += steps;
        else
            m_waiting.push_back(Waiting{Waiting::Kind::Wheel, {}, 0, false, steps});
    } else if (const auto* focused = std::get_if<events::Focused>(&event)) {
        // A window that loses the focus sees no button releases; none stays held.
        if (!focused->focused) {
            // Queued button changes go too, since a press still waiting would set the button down
            // again in a later frame. Moves and wheel steps stay.
            m_buttons = {};
            std::erase_if(m_waiting, [](const Waiting& w) { return w.kind == Waiting::Kind::Button; });
            m_held = 0;
            m_owned = false;
        }
    }
}

bool UiInputAdapter::takes_pointer(const WindowEvent& event) const {
    // The answer was worked out by handle() for the latest button event, because by now a release
    // may already have ended the hold.
    if (std::holds_alternative<events::MouseInput>(event))
        return m_button_taken;
    if (m_held != 0)
        return m_owned;
    if (const auto* moved = std::get_if<events::CursorMoved>(&event))
        return over_area(std::array<double, 2>{moved->x, moved->y});
    return over_area(m_now_cursor);
}

std::size_t UiInputAdapter::waiting_changes() const {
    return static_cast<std::size_t>(std::count_if(m_waiting.begin(), m_waiting.end(), [](const Waiting& w) {
        return w.kind == Waiting::Kind::Button;
    }));
}

// Takes one frame's input out of the queue. With move A, press, move B, release waiting, the first
// call reports the press at A and the next one the release at B. What follows the first change
// stays queued in its order, apart from wheel steps.
hud::UiInput UiInputAdapter::frame_input(PhysicalSize size, float scale, float dt) {
    const float s = scale > 0 ? scale : 1.0f;
    hud::UiInput input;
    input.scale = s;
    input.logical_size = {static_cast<float>(size.width) / s, static_cast<float>(size.height) / s};
    // The wheel goes whole to the next frame; moves and button changes in their order, up to the
    // first change.
    float wheel = 0;
    bool changed = false;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        switch (it->kind) {
        case Waiting::Kind::Wheel:
            wheel += it->steps;
            it = m_waiting.erase(it);
            continue;
        case Waiting::Kind::Move:
            if (changed) {
                ++it;
                continue;
            }
            m_cursor = it->at;
            break;
        case Waiting::Kind::Button:
            if (changed) {
                ++it;
                continue;
            }
            m_buttons[it->button] = it->down;
            changed = true;
            break;
        }
        it = m_waiting.erase(it);
    }
    // The last cursor is kept between calls, so a frame without moves still reports a position.
    // Until a first move has been taken there is none.
    if (m_cursor)
        input.cursor = hud::Vec2{static_cast<float>((*m_cursor)[0]) / s, static_cast<float>((*m_cursor)[1]) / s};
    input.buttons = m_buttons;
    input.wheel = wheel;
    // The floor keeps the time step positive even when two frames share a timestamp.
    input.dt = std::max(dt, 1e-6f);
    return input;
}

} // namespace quarn_client::window::render
