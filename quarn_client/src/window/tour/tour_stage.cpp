// The screenshot tour as stage 8 of the frame: waiting for the world, the settling time, one step
// at a time with its wait and screenshot, and the window closing after the last one.

#include <quarn_client/window/tour/tour_stage.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_client/window/app/interactive_app.hpp>

namespace quarn_client::window::app {

// Copies the steps into a queue that take_due empties from the front; the caller's list stays as
// it was.
TourStage::TourStage(const std::vector<ShotStep>& steps, std::filesystem::path shots_dir) {
    m_state.steps.assign(steps.begin(), steps.end());
    m_state.shots_dir = std::move(shots_dir);
}

// Hands out at most one action a call, and none before the due instant. A pending screenshot goes
// ahead of the next step, so a step that asked for one through shot_after is photographed before
// the next one changes the scene. For a Camera step run at second 0 the shot falls due at 6, and
// the next step at 6 plus kTourAfterShot.
TourAction TourStage::take_due(InteractiveClock::time_point at) {
    if (!m_state.due || at < *m_state.due)
        return {};
    if (m_state.shot_pending) {
        m_state.shot_pending = false;
        TourScreenshot shot{tour_shot_path(m_state.shots_dir, m_state.shot_index)};
        m_state.shot_index += 1;
        // Counted from this frame's instant rather than the old due one, so a late frame pushes
        // the rest of the tour back instead of shortening the pause.
        m_state.due = at + kTourAfterShot;
        return shot;
    }
    // The due instant stays set when the steps run out: close_due measures the closing delay from
    // it.
    if (m_state.steps.empty())
        return {};
    ShotStep step = std::move(m_state.steps.front());
    // Popping leaves the due instant in the past, so whoever runs the step must set a new one
    // through shot_after or wait, or call finish; otherwise the next call hands out the following
    // step at once.
    m_state.steps.pop_front();
    return step;
}

void TourStage::shot_after(InteractiveClock::time_point at, std::chrono::nanoseconds delay) {
    m_state.shot_pending = true;
    m_state.due = at + delay;
}

void TourStage::wait(InteractiveClock::time_point at, std::chrono::nanoseconds delay) { m_state.due = at + delay; }

// Without a due instant take_due returns no action and close_due is false, so a tour ended this
// way does not close the window.
void TourStage::finish() {
    m_state.steps.clear();
    m_state.due.reset();
}

bool TourStage::close_due(InteractiveClock::time_point at) const {
    return m_state.due && m_state.steps.empty() && !m_state.shot_pending && at >= *m_state.due + kTourCloseAfter;
}

namespace {

// Radians per degree: a yaw of 90 becomes about 1.5708.
constexpr float kDegree = 0.017453292f;
constexpr std::uint32_t kSprintButton = 2;

std::chrono::nanoseconds seconds_of(float s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(s));
}

} // namespace

void InteractiveApp::request_screenshot(std::filesystem::path path) {
    // The frame that runs the tour draws the image: hand the path straight to its renderer.
    if (m_renderer)
        m_renderer->request_screenshot(std::move(path));
    else
        m_requests.screenshot = std::move(path);
}

void InteractiveApp::apply_environment(quarn_render::LightingPreset preset) {
    m_lighting = quarn_render::preset_lighting(preset);
    m_content.follow_world_clock = false;
    if (m_renderer)
        m_frame_in.lighting = m_lighting;
}

// Every branch but Play sets the next due instant, by shot_after if the step is to be photographed
// and by wait if not. A new kind of step must do the same.
void InteractiveApp::run_tour_step(const ShotStep& step, InteractiveClock::time_point at) {
    const auto shot_after = [&](std::chrono::nanoseconds d) {
        m_tour.shot_after(at, d);
    };
    const auto wait = [&](std::chrono::nanoseconds d) { m_tour.wait(at, d); };
    // The guard matters because the call is a toggle: a Walk or Move step must not switch a viewer
    // who is already on foot.
    const auto land = [&] {
        if (m_camera.flight_camera)
            (void)toggle_flight(m_camera, *m_shared, at);
    };
    const auto admin = [&](quarn_protocol::AdminCommand command) {
        (void)m_shared->push_admin_request({0, std::move(command)});
        m_panels.admin_request_sent();
    };
    using S = ShotStep;
    std::visit(
        [&]<class T>(const T& s) {
            if constexpr (std::is_same_v<T, S::Camera>) {
                m_camera.flight_camera = s.eye;
                m_camera.last_flight_tick = at;
                m_camera.landing_requested_at.reset();
                m_shared->set_movement({0, 0, 0});
                m_camera.yaw = s.yaw_deg * kDegree;
                m_camera.pitch = std::clamp(s.pitch_deg * kDegree, -kPitchLimit, kPitchLimit);
                push_look_direction();
                m_feeds.forget_centre();
                shot_after(std::chrono::seconds(6));
            } else if constexpr (std::is_same_v<T, S::Walk>) {
                land();
                shot_after(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Move>) {
                land();
                m_shared->set_movement(s.movement);
                m_shared->set_button(kSprintButton, s.sprint);
                shot_after(seconds_of(s.seconds));
            } else if constexpr (std::is_same_v<T, S::ThirdPerson>) {
                if (m_content.player_view)
                    m_camera.third_person = s.on;
                wait(std::chrono::seconds(1));
            } else if constexpr (std::is_same_v<T, S::Menu>) {
                m_panels.toggle_admin_menu();
                if (m_panels.admin_menu_shown())
                    set_cursor_capture(false);
                shot_after(std::chrono::milliseconds(500));
            } else if constexpr (std::is_same_v<T, S::Report>) {
                m_requests.copy_report = true;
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
                // Steps listed after Play are dropped, and as no wait follows, the due instant
                // stays empty.
                m_tour.finish();
                m_shared->set_movement({0, 0, 0});
                if (m_panels.admin_menu_shown())
                    set_cursor_capture(false);
                say("quarn-interactive: capture tour complete; ready for player input\n");
            } else if constexpr (std::is_same_v<T, S::Wait>) {
                // tour_delay turns NaN and negative seconds into zero and caps long ones, which
                // leaves room for close_due to add kTourCloseAfter without overflow.
                wait(tour_delay(s.seconds, at));
            } else if constexpr (std::is_same_v<T, S::View>) {
                if (m_renderer) {
                    m_toggles.view = s.view;
                    m_frame_in.render_view = s.view;
                }
                wait(std::chrono::milliseconds(500));
            } else if constexpr (std::is_same_v<T, S::Skylight>) {
                // The step names a wanted state but the call flips it, so it is made only when the
                // two differ; repeating a step changes nothing.
                if (m_toggles.skylight != s.on)
                    toggle_skylight();
                wait(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Bounce>) {
                if (m_toggles.bounce != s.on)
                    toggle_bounce();
                wait(std::chrono::seconds(2));
            } else if constexpr (std::is_same_v<T, S::Lighting>) {
                set_lighting_quality(s.quality);
                wait(std::chrono::seconds(2));
            } else {
                // A step type added without a branch of its own fails to compile here instead of
                // being run as an Environment step.
                static_assert(std::is_same_v<T, S::Environment>);
                apply_environment(s.preset);
                wait(std::chrono::seconds(3));
            }
        },
        step.value);
}

void InteractiveApp::tour_stage(InteractiveClock::time_point at, ActiveEventLoop& loop) {
    if (!m_tour.started()) {
        // The tour begins with the first pose that has a publication time; until then each frame
        // returns here, and so does the frame that starts it.
        if (m_tour.waiting_for_world())
            if (const auto pose = m_shared->latest_pose(); pose && pose->published_at)
                m_tour.start(at);
        return;
    }
    const TourAction action = m_tour.take_due(at);
    if (const auto* shot = std::get_if<TourScreenshot>(&action)) {
        // A Move step leaves its movement on while its seconds run; the shot that falls due at
        // their end is what stops it.
        m_shared->set_movement({0, 0, 0});
        request_screenshot(shot->path);
    } else if (const auto* step = std::get_if<ShotStep>(&action)) {
        say(fmt::format("quarn-interactive: shot step {} (next shot index {})\n", step->debug(), m_tour.shot_index()));
        run_tour_step(*step, at);
    }
    if (m_tour.close_due(at)) {
        m_shared->set_stop();
        loop.exit();
    }
}

} // namespace quarn_client::window::app
