// Window and device events, the key actions, and the toggles and input state they change.

#include <quarn_client/window/app/interactive_app.hpp>

// g++ 12 takes an optional key action compared by value for uninitialised (seen with the
// ThreadSanitizer flags).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quarn_client/window/hud/crafting_book.hpp>

#include "ui_scale.hpp"

namespace quarn_client::window::app {
namespace {

// Turns window and device events into input state, toggles and queued requests. window_event shows
// each event to the renderer's UI first and passes the verdict on to the key, wheel and mouse
// handlers, while device_event turns raw mouse motion into look angles. A key press passes through
// the open menu, the message and the panels before it reaches run_action, which sets held flags,
// flips toggles or leaves requests in m_requests and m_frame_in. Opening the pause menu, the pack
// or the book releases held input and frees the cursor; closing them captures it again.
const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// The order the debug view cycles through (not the enumeration's order).
quarn_render::RenderView next_view(quarn_render::RenderView view) {
    using V = quarn_render::RenderView;
    // Nine steps lead from Shaded back to Shaded. There is no default label, so a compiler that
    // checks enumeration switches can point out a view added later; the return after the switch
    // covers a value outside the enumeration.
    switch (view) {
    case V::Shaded:
        return V::IndirectOnly;
    case V::IndirectOnly:
        return V::SkyVisibility;
    case V::SkyVisibility:
        return V::ShadowVisibility;
    case V::ShadowVisibility:
        return V::ShadowCascades;
    case V::ShadowCascades:
        return V::Albedo;
    case V::Albedo:
        return V::Normals;
    case V::Normals:
        return V::Depth;
    case V::Depth:
        return V::Roughness;
    case V::Roughness:
        return V::Shaded;
    }
    return V::Shaded;
}

// These keys also dismiss a shown message and close the pack or the book, and then still act.
// Descend and Sprint are not among them, so pressing those leaves a panel open.
bool is_movement(KeyAction a) {
    return a == KeyAction::Forward || a == KeyAction::Back || a == KeyAction::Left || a == KeyAction::Right ||
           a == KeyAction::Jump;
}

// Actions whose release matters as much as their press: handle_key sends both to set_held, whereas
// the other actions run once on a fresh press.
bool is_held_action(KeyAction a) {
    return is_movement(a) || a == KeyAction::Descend || a == KeyAction::Sprint;
}

} // namespace

std::string_view quality_word(quarn_render::LightingQuality q) {
    switch (q) {
    case quarn_render::LightingQuality::Off:
        return "Off";
    case quarn_render::LightingQuality::Low:
        return "Low";
    case quarn_render::LightingQuality::Medium:
        return "Medium";
    case quarn_render::LightingQuality::High:
        return "High";
    }
    return "Off";
}

// Picking a tier overrides the separate skylight and bounce toggles: Off clears both, Low gives
// skylight without bounce, Medium and High turn both on. Bounce switched off by hand therefore
// comes back on a change to Medium.
void InteractiveApp::set_lighting_quality(quarn_render::LightingQuality quality) {
    m_toggles.quality = quality;
    // create gave the terrain rebuild worker a view of this cell, so the store is how the new tier
    // gets to it.
    m_quality_cell.store(static_cast<std::uint8_t>(quality));
    m_toggles.skylight = quality != quarn_render::LightingQuality::Off;
    m_toggles.bounce = quality == quarn_render::LightingQuality::Medium || quality == quarn_render::LightingQuality::High;
    m_toggles.lighting_changed = true;
    // The next drawn frame makes the call; a refusal comes back from it.
    if (m_renderer) {
        m_frame_in.lighting_requests.push_back({LightingRequest::Quality{quality}});
        m_toggles.quality_applied = true;
    }
    say(fmt::format("quarn-interactive: lighting quality {}\n", quality_word(quality)));
}

// The flag flips even without a renderer, but only with one is there a request to queue. Skylight
// below works differently: it queues nothing and marks lighting_changed instead.
void InteractiveApp::toggle_bounce() {
    m_toggles.bounce = !m_toggles.bounce;
    if (m_renderer)
        m_frame_in.lighting_requests.push_back({LightingRequest::Bounce{m_toggles.bounce}});
    say(fmt::format("quarn-interactive: diffuse bounce {}\n", on_off(m_toggles.bounce)));
}

void InteractiveApp::toggle_skylight() {
    m_toggles.skylight = !m_toggles.skylight;
    m_toggles.lighting_changed = true;
    say(fmt::format("quarn-interactive: visibility-aware skylight {}\n",
                    m_toggles.skylight ? "ON" : "OFF (legacy unconditional ambient)"));
}

// The pointer's captured flag follows what the window granted, not what was asked for. Locked is
// tried first, then Confined; if both are refused the cursor stays visible and device_event
// ignores mouse motion. Without a window nothing changes, the flag included.
void InteractiveApp::set_cursor_capture(bool capture) {
    if (!m_window)
        return;
    if (!capture) {
        (void)m_window->set_cursor_grab(CursorGrabMode::None);
        m_window->set_cursor_visible(true);
        m_pointer.set_captured(false);
        return;
    }
    bool grabbed = m_window->set_cursor_grab(CursorGrabMode::Locked).has_value();
    if (!grabbed)
        grabbed = m_window->set_cursor_grab(CursorGrabMode::Confined).has_value();
    m_pointer.set_captured(grabbed);
    m_window->set_cursor_visible(!grabbed);
}

// Clears the local held flags together with their copies in m_shared: the movement vector, button
// 1 (jump) and button 2 (sprint). Clearing only one side would leave the player moving with no key
// down. Torch and interact requests not yet served are dropped too; a screenshot or report request
// stays.
void InteractiveApp::release_all_input() {
    m_camera.held = {};
    m_pointer.release();
    m_requests.torch = false;
    m_requests.interact = false;
    m_shared->set_movement({0, 0, 0});
    m_shared->set_button(1, false);
    m_shared->set_button(2, false);
}

// Input has to be released here because handle_key swallows key releases while the menu is open: a
// forward key let go in the menu would otherwise stay held after it closes.
void InteractiveApp::open_pause_menu() {
    release_all_input();
    m_keys.open_menu();
    set_cursor_capture(false);
}

void InteractiveApp::close_pause_menu() {
    m_keys.close_menu();
    set_cursor_capture(true);
}

// Returns false, and leaves the cursor as it is, when there was no message to dismiss.
bool InteractiveApp::dismiss_message() {
    if (!m_panels.dismiss_note())
        return false;
    set_cursor_capture(true);
    return true;
}

// Opposite keys cancel out: forward and back together give 1 - 1 = 0. Forward and right give {1,
// 0, 1}, which is passed on without normalising. Jump is not part of the vector; set_held sends it
// as button 1.
void InteractiveApp::push_movement_keys() {
    const auto& h = m_camera.held;
    const float x = static_cast<float>(h.right) - static_cast<float>(h.left);
    const float z = static_cast<float>(h.forward) - static_cast<float>(h.back);
    m_shared->set_movement({x, 0.0f, z});
}

void InteractiveApp::push_look_direction() { m_shared->set_view(view_direction(m_camera.yaw, m_camera.pitch)); }

// The part that opening the pack and opening the book share. Progression responses waiting in
// m_shared are handed to the craft session before either panel is shown.
void InteractiveApp::release_input_for_panel() {
    release_all_input();
    m_panels.craft_session().on_open(m_shared->take_progression_responses());
    set_cursor_capture(false);
}

// The check for a pack view comes before the release, so without one the key does nothing: held
// keys stay held and the cursor stays captured.
void InteractiveApp::open_pack_panel() {
    if (!m_content.pack_view)
        return;
    release_input_for_panel();
    m_panels.open_pack();
}

void InteractiveApp::close_pack_panel() {
    m_panels.close_pack();
    set_cursor_capture(true);
}

void InteractiveApp::close_book() {
    m_panels.close_book();
    set_cursor_capture(true);
}

void InteractiveApp::open_book() {
    if (!m_content.pack_view)
        return;
    release_input_for_panel();
    m_panels.open_book();
}

// Cursor capture follows the outcome of the choice: ToPlace and Compass capture it again, Note
// frees it, and the last two leave it alone.
void InteractiveApp::select_pack_item(std::uint16_t item) {
    if (!m_content.pack_view)
        return;
    switch (m_panels.choose(item, *m_content.pack_view)) {
    case PackChoice::ToPlace:
    case PackChoice::Compass:
        set_cursor_capture(true);
        break;
    case PackChoice::Note:
        // Sprint and Descend can be pressed while the pack is open without closing it, so input is
        // released again before the message takes over.
        release_all_input();
        set_cursor_capture(false);
        break;
    case PackChoice::InHand:
    case PackChoice::Nothing:
        break;
    }
}

// Window size and cursor are both divided by kUiScale, because the panel is laid out in UI units.
// With a scale of 2, a window 1280 pixels wide is 640 units wide and a cursor at 300 lies at 150.
std::optional<std::uint16_t> InteractiveApp::pack_entry_under_cursor() {
    const auto& cursor = m_pointer.cursor();
    if (!m_window || !cursor)
        return std::nullopt;
    const auto size = m_window->inner_size();
    return m_panels.pack_entry_at(
        hud::Vec2{static_cast<float>(size.width) / kUiScale, static_cast<float>(size.height) / kUiScale},
        hud::Vec2{(*cursor)[0] / kUiScale, (*cursor)[1] / kUiScale});
}

// Takes presses and releases alike. With no known cursor position the panel still hears of the
// button, with an empty position, so a release is not lost.
void InteractiveApp::book_pointer(bool pressed) {
    if (!m_content.pack_view)
        return;
    std::optional<std::pair<hud::Vec2, hud::Vec2>> at;
    if (const auto& cursor = m_pointer.cursor(); m_renderer && cursor) {
        const float scale = kUiScale;
        // resumed sets m_window just before m_renderer, so the renderer check above covers the
        // window as well.
        const auto size = m_window->inner_size();
        at.emplace(hud::Vec2{static_cast<float>(size.width) / scale, static_cast<float>(size.height) / scale},
                   hud::Vec2{(*cursor)[0] / scale, (*cursor)[1] / scale});
    }
    m_panels.book_pointer(pressed, at, *m_content.pack_view, *m_shared);
}

bool InteractiveApp::ui_consumed(const WindowEvent& event) {
    if (!m_renderer)
        return false;
    // The UI must handle the event before it is asked whether it consumed it.
    m_renderer->handle_window_event(event);
    return m_renderer->ui_consumed_input(event);
}

void InteractiveApp::window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) {
    // Worked out ahead of the dispatch for every kind of event, so the UI also sees those whose
    // branches ignore the verdict, such as resizes and focus changes.
    const bool consumed = ui_consumed(event);
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::Resized>) {
                // A minimised window can report a side of zero, which is no size to draw at, so
                // the renderer keeps the one it has.
                if (!m_renderer || e.size.width == 0 || e.size.height == 0)
                    return;
                // The picture keeps its last good size; the next resize tries again.
                if (auto done = m_renderer->resize(e.size); !done) {
                    const auto drawing = m_renderer->drawing_size();
                    const std::string at = drawing ? fmt::format("drawing at {} x {}", drawing->width, drawing->height)
                                                   : std::string("drawing nothing until a size is taken");
                    warn(fmt::format("quarn-interactive: window size {} x {} not taken: {}; {}\n", e.size.width,
                                     e.size.height, done.error().message(), at));
                }
            } else if constexpr (std::is_same_v<E, events::CloseRequested>) {
                m_shared->set_stop();
                loop.exit();
            } else if constexpr (std::is_same_v<E, events::Focused>) {
                // Gaining focus does not capture the cursor; a click in the window does that in
                // handle_mouse. On losing it, input is released because the key releases may go to
                // another window.
                if (e.focused)
                    return;
                release_all_input();
                set_cursor_capture(false);
            } else if constexpr (std::is_same_v<E, events::KeyboardInput>) {
                handle_key(e, consumed);
            } else if constexpr (std::is_same_v<E, events::CursorMoved>) {
                // Tracked whether or not the UI consumed the event, since the pack and book hit
                // tests read this position.
                m_pointer.move_cursor(static_cast<float>(e.x), static_cast<float>(e.y));
            } else if constexpr (std::is_same_v<E, events::MouseWheel>) {
                handle_wheel(e, consumed);
            } else if constexpr (std::is_same_v<E, events::MouseInput>) {
                handle_mouse(e, consumed);
            } else if constexpr (std::is_same_v<E, events::RedrawRequested>) {
                redraw(loop);
            }
        },
        event);
}

void InteractiveApp::device_event(ActiveEventLoop&, const DeviceEvent& event) {
    const auto* motion = std::get_if<events::MouseMotion>(&event);
    if (!motion || !m_pointer.captured())
        return;
    // Raw motion is used because a locked cursor does not change position. dy grows downwards, so
    // it is subtracted: moving the mouse away from you raises the pitch, which is clamped to
    // kPitchLimit, while yaw runs on without wrapping.
    m_camera.yaw += static_cast<float>(motion->dx) * kLookPerCount;
    m_camera.pitch = std::clamp(m_camera.pitch - static_cast<float>(motion->dy) * kLookPerCount, -kPitchLimit, kPitchLimit);
    push_look_direction();
}

void InteractiveApp::handle_wheel(const events::MouseWheel& wheel, bool consumed) {
    if (const auto radius = m_pointer.wheel(wheel, consumed))
        warn(fmt::format("quarn-interactive: hammer radius {} cells\n", *radius));
}

void InteractiveApp::handle_mouse(const events::MouseInput& input, bool consumed) {
    if (input.button != MouseButton::Left)
        return;
    const bool pressed = input.state == ElementState::Pressed;
    if (pressed) {
        // While the pack is shown, a press the UI did not take ends here even when it hits no
        // entry, so it neither captures the cursor nor reaches the world.
        if (m_panels.pack_shown() && !consumed) {
            if (const auto item = pack_entry_under_cursor()) {
                // The pick-up sound: one of the click cue's sounds, at random.
                m_sound.play_ui_click();
                select_pack_item(*item);
            }
            return;
        }
        // A click on the view with a free cursor only captures it; the return keeps the same press
        // from also acting in the world. Its release does pass on below, as left_button(false)
        // without a press before it.
        if (!consumed && !m_pointer.captured() && !m_panels.pack_shown() && !m_panels.book_shown() &&
            !m_keys.menu_open()) {
            set_cursor_capture(true);
            return;
        }
    }
    if (m_panels.book_shown() && !consumed) {
        book_pointer(pressed);
    } else if (!consumed && m_pointer.captured()) {
        m_pointer.left_button(pressed);
    }
}

// The order of the checks sets who gets a key: the pause menu, then the UI, then a shown message,
// the pack, the book, Escape's own meaning, and last the bound action.
void InteractiveApp::handle_key(const events::KeyboardInput& key, bool consumed) {
    if (key.code == KeyCode::Unidentified)
        return;
    const bool pressed = key.state == ElementState::Pressed;
    // Keyboard auto-repeat does not count as a fresh press, so a toggle key kept down flips its
    // toggle once.
    const bool fresh = pressed && !key.repeat;
    const bool escape = key.code == KeyCode::Escape;

    if (m_keys.menu_open()) {
        if (!fresh)
            return;
        // Asked before Escape, so while a new binding is awaited Escape goes to capture_key
        // instead of closing the menu.
        if (m_keys.capturing()) {
            m_keys.capture_key(key.code);
        } else if (escape) {
            close_pause_menu();
        }
        return;
    }

    // Escape is not looked up among the bindings, so no action bound to it can take over its
    // closing and menu role.
    const std::optional<KeyAction> action = escape ? std::nullopt : m_keys.action_for(key.code);
    // The pack key gets past a UI that consumed it, so it can still close the panel it opened.
    if (consumed && action != KeyAction::Pack) {
        // A key let go over the UI still lets go: a held flag must never outlive its key.
        if (!pressed && action && is_held_action(*action))
            set_held(*action, false);
        return;
    }

    if (fresh) {
        // A shown message is dismissed first by these keys; Escape then opens nothing.
        if (m_panels.note() && (escape || (action && (is_movement(*action) || *action == KeyAction::Interact)))) {
            dismiss_message();
            if (escape)
                return;
        }
        if (m_panels.pack_shown()) {
            // A movement key closes the pack and carries on to run_action, so the same press
            // starts the walk. The pack key must return here, or run_action would open the panel
            // again at once; the book key below follows the same rule.
            if (escape || action == KeyAction::Pack || (action && is_movement(*action))) {
                close_pack_panel();
                if (escape || action == KeyAction::Pack)
                    return;
            }
        }
        if (m_panels.book_shown()) {
            if (escape) {
                close_book();
                return;
            }
            if (action && (is_movement(*action) || *action == KeyAction::Book)) {
                close_book();
                if (*action == KeyAction::Book)
                    return;
            }
        } else if (escape) {
            // With no message or panel left to close, Escape first closes the admin menu and opens
            // the pause menu only on a further press.
            if (m_panels.admin_menu_shown())
                m_panels.close_admin_menu();
            else
                open_pause_menu();
            return;
        }
        if (action)
            run_action(*action, true);
        return;
    }
    // Releases and repeats of held keys end up here; a repeat sets a flag that is normally set
    // already.
    if (action && is_held_action(*action))
        set_held(*action, pressed);
}

// The held flags change in either mode, but while the flight camera is on neither the buttons nor
// the movement vector are sent to m_shared. An action that is not a held one returns before the
// push.
void InteractiveApp::set_held(KeyAction action, bool pressed) {
    const bool flying = m_camera.flight_camera.has_value();
    auto& h = m_camera.held;
    switch (action) {
    case KeyAction::Forward:
        h.forward = pressed;
        break;
    case KeyAction::Back:
        h.back = pressed;
        break;
    case KeyAction::Left:
        h.left = pressed;
        break;
    case KeyAction::Right:
        h.right = pressed;
        break;
    case KeyAction::Jump:
        h.jump = pressed;
        if (!flying)
            m_shared->set_button(1, pressed);
        break;
    case KeyAction::Descend:
        h.descend = pressed;
        break;
    case KeyAction::Sprint:
        h.sprint = pressed;
        if (!flying)
            m_shared->set_button(2, pressed);
        break;
    default:
        return;
    }
    if (!flying)
        push_movement_keys();
}

void InteractiveApp::run_action(KeyAction action, bool pressed) {
    if (is_held_action(action))
        return set_held(action, pressed);
    const auto at = now();
    switch (action) {
    case KeyAction::Interact:
        // Interact counts only while the cursor is captured, so the key does nothing in the world
        // while the pointer is free.
        if (m_pointer.captured() && !m_panels.admin_menu_shown())
            m_requests.interact = true;
        break;
    case KeyAction::Torch:
        m_requests.torch = true;
        break;
    case KeyAction::Pack:
        open_pack_panel();
        break;
    case KeyAction::Book:
        open_book();
        break;
    case KeyAction::Flight:
        // The feeds forget their centre only when flight starts; ending it leaves the centre
        // alone.
        if (toggle_flight(m_camera, *m_shared, at) == FlightToggle::Started)
            m_feeds.forget_centre();
        break;
    case KeyAction::Recentre:
        if (recentre_view(m_camera, *m_shared, at))
            m_feeds.forget_centre();
        break;
    case KeyAction::ThirdPerson:
        if (!m_content.player_view)
            break;
        m_camera.third_person = !m_camera.third_person;
        say(fmt::format("quarn-interactive: third-person view {}\n", on_off(m_camera.third_person)));
        break;
    case KeyAction::AdminMenu:
        m_panels.toggle_admin_menu();
        // Only opening the menu touches the cursor. Toggling it off leaves the cursor free, and a
        // click on the view can capture it again.
        if (m_panels.admin_menu_shown())
            set_cursor_capture(false);
        break;
    case KeyAction::Screenshot:
        // Only the path is set here, relative to the working directory and stamped with wall-clock
        // milliseconds: 1700000000000 gives quarn-1700000000000.png. A second press before the
        // request is served replaces the first path.
        m_requests.screenshot =
            std::filesystem::path(".local/screenshots") / fmt::format("quarn-{}.png", m_hooks.wall_ms());
        break;
    case KeyAction::CopyReport:
        m_requests.copy_report = true;
        break;
    case KeyAction::ToggleTerrain:
        m_toggles.terrain = !m_toggles.terrain;
        say(fmt::format("quarn-interactive: terrain greedy meshes {}\n", on_off(m_toggles.terrain)));
        break;
    case KeyAction::ToggleBodies:
        m_toggles.bodies = !m_toggles.bodies;
        say(fmt::format("quarn-interactive: body instances {}\n", on_off(m_toggles.bodies)));
        break;
    case KeyAction::ToggleCapsule:
        m_toggles.capsule = !m_toggles.capsule;
        say(fmt::format("quarn-interactive: capsule debug markers {}\n", on_off(m_toggles.capsule)));
        break;
    case KeyAction::DebugView:
        if (!m_renderer)
            break;
        m_toggles.view = next_view(m_toggles.view);
        m_frame_in.render_view = m_toggles.view;
        say(fmt::format("quarn-interactive: render view {}\n", quarn_render::name(m_toggles.view)));
        break;
    case KeyAction::Skylight:
        toggle_skylight();
        break;
    case KeyAction::Bounce:
        toggle_bounce();
        break;
    case KeyAction::Lighting:
        set_lighting_quality(quarn_render::next(m_toggles.quality));
        break;
    default:
        break;
    }
}

} // namespace quarn_client::window::app
