#include <quarn_client/window/render/ui_input.hpp>

#include <algorithm>

namespace quarn_client::window::render {

namespace {

// Pixel scrolling (touchpads) counts about one line per 40 pixels, as the toolkit's own back ends do.
constexpr double kUiPixelsPerLine = 40.0;

} // namespace

void UiInputAdapter::handle(const WindowEvent& event) {
    if (const auto* moved = std::get_if<events::CursorMoved>(&event)) {
        m_cursor = std::array<double, 2>{moved->x, moved->y};
    } else if (const auto* input = std::get_if<events::MouseInput>(&event)) {
        const bool down = input->state == ElementState::Pressed;
        std::size_t button = 0;
        switch (input->button) {
        case MouseButton::Left: button = 0; break;
        case MouseButton::Right: button = 1; break;
        case MouseButton::Middle: button = 2; break;
        default: return;
        }
        // The toolkit reads one state a frame: a change is kept until a frame takes it. A repeat of
        // the state last kept (a press after a press) changes nothing.
        std::deque<bool>& waiting = m_waiting[button];
        const bool last = waiting.empty() ? m_buttons[button] : waiting.back();
        if (down == last)
            return;
        waiting.push_back(down);
        // Dropping a press with its release keeps the states alternating.
        if (waiting.size() > kMaxWaitingTransitions) {
            waiting.pop_front();
            waiting.pop_front();
        }
    } else if (const auto* wheel = std::get_if<events::MouseWheel>(&event)) {
        m_wheel += static_cast<float>(wheel->unit == events::MouseWheel::Unit::Lines ? wheel->y
                                                                                      : wheel->y / kUiPixelsPerLine);
    } else if (const auto* focused = std::get_if<events::Focused>(&event)) {
        // A window that loses the focus sees no button releases; none stays held.
        if (!focused->focused) {
            m_buttons = {};
            for (auto& waiting : m_waiting)
                waiting.clear();
        }
    }
}

hud::UiInput UiInputAdapter::frame_input(PhysicalSize size, float scale, float dt) {
    const float s = scale > 0 ? scale : 1.0f;
    hud::UiInput input;
    input.scale = s;
    input.logical_size = {static_cast<float>(size.width) / s, static_cast<float>(size.height) / s};
    if (m_cursor)
        input.cursor = hud::Vec2{static_cast<float>((*m_cursor)[0]) / s, static_cast<float>((*m_cursor)[1]) / s};
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        if (!m_waiting[i].empty()) {
            m_buttons[i] = m_waiting[i].front();
            m_waiting[i].pop_front();
        }
    input.buttons = m_buttons;
    input.wheel = std::exchange(m_wheel, 0.0f);
    input.dt = std::max(dt, 1e-6f);
    return input;
}

} // namespace quarn_client::window::render
