// The screenshot tour as stage 8 of the frame: waiting for the world, the settling time, one step
// at a time with its wait and screenshot, and the window closing after the last one.

#include <quarn_client/window/tour.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quarn_client/window/app/interactive_app.hpp>

namespace quarn_client::window {

// Two digits are a minimum width: index 7 gives shot-07.png and index 100 gives shot-100.png.
std::filesystem::path tour_shot_path(const std::filesystem::path& folder, std::uint32_t index) {
    return folder / fmt::format("shot-{:02}.png", index);
}

// Turns a wait in seconds into a delay that can be added to now without overflow. NaN, zero and
// negative input give no delay, 2.5 gives 2,500,000,000 ns, and infinity or a huge number is cut
// to the room left on the clock.
std::chrono::nanoseconds tour_delay(float seconds, InteractiveClock::time_point now) {
    using std::chrono::nanoseconds;
    if (std::isnan(seconds) || seconds <= 0.0f)
        return nanoseconds::zero();
    // Room for the closing margin that is added to the due instant later.
    const nanoseconds margin = std::chrono::duration_cast<nanoseconds>(kTourCloseAfter) + std::chrono::seconds(1);
    const nanoseconds room = InteractiveClock::time_point::max() - now - margin;
    const double ns = static_cast<double>(seconds) * 1e9;
    // This test must come before the cast below, since converting a double outside the int64 range
    // is undefined.
    if (!std::isfinite(ns) || ns >= static_cast<double>(room.count()))
        return room;
    return nanoseconds(static_cast<std::int64_t>(ns));
}

} // namespace quarn_client::window

namespace quarn_client::window::app {
namespace {

constexpr float kDegree = 0.017453292f;
constexpr std::uint32_t kSprintButton = 2;

// Does no range check, unlike tour_delay, so it relies on short input; parse_move admits at most
// 120 seconds.
std::chrono::nanoseconds seconds_of(float s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(s));
}

} // namespace

void InteractiveApp::request_screenshot(std::filesystem::path path) {
    // The frame that runs the tour draws the image: hand the path straight to its renderer.
    if (m_renderer)
        m_renderer->stage.pending_screenshot = std::move(path);
    else
        requests.screenshot = std::move(path);
}

// Sets the preset in the app's own state and, if there is a renderer, in its copy as well, so that
// the two agree. Both also stop following the world clock.
void InteractiveApp::apply_environment(quarn_render::LightingPreset preset) {
    m_lighting = quarn_render::preset_lighting(preset);
    m_content.follow_world_clock = false;
    if (m_renderer) {
        m_renderer->lighting = m_lighting;
        m_renderer->follow_world_clock = false;
    }
}

// Starts one step and sets the instant at which the tour may go on. It never sleeps: tour_stage
// compares tour.due with the time of later frames. Steps that end in shot_after also get a
// screenshot at that instant, while those that end in wait only delay the next step.
void InteractiveApp::run_tour_step(const ShotStep& step, InteractiveClock::time_point at) {
    const auto shot_after = [&](std::chrono::nanoseconds d) {
        tour.shot_pending = true;
        tour.due = at + d;
    };
    const auto wait = [&](std::chrono::nanoseconds d) { tour.due = at + d; };
    const auto land = [&] {
        // The call is a toggle, so it is made only while flying; otherwise a walk step would send
        // a player on the ground into flight.
        if (camera.flight_camera)
            (void)toggle_flight(camera, *m_shared, at);
    };
    const auto admin = [&](quarn_protocol::AdminCommand command) {
        (void)m_shared->push_admin_request({0, std::move(command)});
        admin_request_outstanding = true;
    };
    using S = ShotStep;
    std::visit(
        [&]<class T>(const T& s) {
            if constexpr (std::is_same_v<T, S::Camera>) {
                camera.flight_camera = s.eye;
                camera.last_flight_tick = at;
                camera.landing_requested_at.reset();
                // Stops a walk begun earlier, which would otherwise go on under the flying camera.
                m_shared->set_movement({0, 0, 0});
                camera.yaw = s.yaw_deg * kDegree;
                // The step gives degrees and the camera holds radians, so a pitch of 90 becomes
                // about 1.571 before the limit is applied. Both angles must be set before the look
                // direction is pushed.
                camera.pitch = std::clamp(s.pitch_deg * kDegree, -kPitchLimit, kPitchLimit);
                push_look_direction();
                rebuild.centre.reset();
                shot_after(std::chrono::seconds(6));
            } else if constexpr (std::is_same_v<T, S::Walk>) {
                land();
                shot_after(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Move>) {
                land();
                // The movement stays set for the whole duration; tour_stage zeroes it just before
                // it asks for the screenshot.
                m_shared->set_movement(s.movement);
                m_shared->set_button(kSprintButton, s.sprint);
                shot_after(seconds_of(s.seconds));
            } else if constexpr (std::is_same_v<T, S::ThirdPerson>) {
                if (m_content.player_view)
                    camera.third_person = s.on;
                wait(std::chrono::seconds(1));
            } else if constexpr (std::is_same_v<T, S::Menu>) {
                // Flips the menu, so a second menu step closes it again. Only opening releases the
                // cursor.
                toggles.admin_menu = !toggles.admin_menu;
                if (toggles.admin_menu)
                    set_cursor_capture(false);
                shot_after(std::chrono::milliseconds(500));
            } else if constexpr (std::is_same_v<T, S::Report>) {
                requests.copy_report = true;
                shot_after(std::chrono::milliseconds(500));
            } else if constexpr (std::is_same_v<T, S::Reset>) {
                admin({quarn_protocol::AdminCommand::ResetWorld{}});
                shot_after(std::chrono::seconds(6));
            } else if constexpr (std::is_same_v<T, S::Weather>) {
                admin({quarn_protocol::AdminCommand::SetWeather{s.kind, s.intensity}});
                shot_after(std::chrono::seconds(3));
            } else if constexpr (std::is_same_v<T, S::Season>) {
                admin({quarn_protocol::AdminCommand::SetSeason{s.season}});
                shot_after(std::chrono::seconds(3));
            } else if constexpr (std::is_same_v<T, S::Play>) {
                // Clearing both the steps and the due instant keeps the window open, because
                // tour_stage closes it only when an instant is set. Steps listed after play are
                // dropped.
                tour.steps.clear();
                tour.due.reset();
                m_shared->set_movement({0, 0, 0});
                if (toggles.admin_menu)
                    set_cursor_capture(false);
                say("quarn-interactive: capture tour complete; ready for player input\n");
            } else if constexpr (std::is_same_v<T, S::Wait>) {
                wait(tour_delay(s.seconds, at));
            } else if constexpr (std::is_same_v<T, S::View>) {
                if (m_renderer) {
                    toggles.view = s.view;
                    m_renderer->render_view = s.view;
                }
                wait(std::chrono::milliseconds(500));
            } else if constexpr (std::is_same_v<T, S::Skylight>) {
                // The step names the wanted state but the call flips it, so it is skipped when the
                // state already matches.
                if (toggles.skylight != s.on)
                    toggle_skylight();
                wait(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Bounce>) {
                if (toggles.bounce != s.on)
                    toggle_bounce();
                wait(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Lighting>) {
                set_lighting_quality(s.quality);
                wait(std::chrono::seconds(2));
            } else {
                // A new kind of step without its own branch above fails to compile here instead of
                // being run as an environment.
                static_assert(std::is_same_v<T, S::Environment>);
                apply_environment(s.preset);
                wait(std::chrono::seconds(3));
            }
        },
        step.value);
}

// Moves the tour on by at most one action per call: it sets the first due instant, takes a pending
// screenshot or starts the next step. The first instant is set only once a pose with a publishing
// time has arrived, so the settling time counts from then.
void InteractiveApp::tour_stage(InteractiveClock::time_point at, ActiveEventLoop& loop) {
    if (!tour.due) {
        if (!tour.steps.empty())
            if (const auto pose = m_shared->latest_pose(); pose && pose->published_at)
                tour.due = at + kTourSettle;
        return;
    }
    if (at >= *tour.due) {
        // The screenshot belongs to the step started earlier, so it goes before the next step and
        // gets a delay of its own.
        if (tour.shot_pending) {
            tour.shot_pending = false;
            m_shared->set_movement({0, 0, 0});
            request_screenshot(tour_shot_path(tour.shots_dir, tour.shot_index));
            tour.shot_index += 1;
            tour.due = at + kTourAfterShot;
        } else if (!tour.steps.empty()) {
            // The step is moved out and removed before it runs, because a play step clears this
            // very queue.
            const ShotStep step = std::move(tour.steps.front());
            tour.steps.pop_front();
            say(fmt::format("quarn-interactive: shot step {} (next shot index {})\n", step.debug(), tour.shot_index));
            run_tour_step(step, at);
        }
    }
    // The due instant is tested again because a play step may just have cleared it. A pending
    // screenshot holds the window open even when no steps are left.
    if (tour.due && tour.steps.empty() && !tour.shot_pending && at >= *tour.due + kTourCloseAfter) {
        m_shared->set_stop();
        loop.exit();
    }
}

} // namespace quarn_client::window::app
