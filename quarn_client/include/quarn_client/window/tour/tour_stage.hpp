#pragma once
// The screenshot tour's schedule: the steps left, when the next action is due and whether it is a
// screenshot. The stage decides what is due; the application carries the steps out and tells the
// stage how long each one waits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/tour/shots.hpp>
#include <quarn_client/window/tour/tour.hpp>

namespace quarn_client::window::app {

/// The screenshot a due tour action takes, at this path.
struct TourScreenshot {
    std::filesystem::path path;
};
/// What the tour does at a frame: a screenshot, the next step, or nothing.
using TourAction = std::variant<std::monostate, TourScreenshot, ShotStep>;

class TourStage {
public:
    TourStage() = default;
    TourStage(const std::vector<ShotStep>& steps, std::filesystem::path shots_dir);

    /// Before the first due instant with steps left: the tour starts at the first pose.
    bool waiting_for_world() const { return !m_state.due && !m_state.steps.empty(); }
    bool started() const { return m_state.due.has_value(); }
    /// The settling time runs from `at`.
    void start(InteractiveClock::time_point at) { m_state.due = at + kTourSettle; }
    /// The action due at `at`: a pending screenshot first (the next one waits `kTourAfterShot`),
    /// else the next step, taken off the list (the caller reports its wait).
    TourAction take_due(InteractiveClock::time_point at);
    /// The step just taken waits `delay`, then takes a screenshot.
    void shot_after(InteractiveClock::time_point at, std::chrono::nanoseconds delay);
    /// The step just taken waits `delay`.
    void wait(InteractiveClock::time_point at, std::chrono::nanoseconds delay);
    /// "Play": no step and no due instant are left; the tour never closes the window.
    void finish();
    /// The last action is `kTourCloseAfter` behind.
    bool close_due(InteractiveClock::time_point at) const;

    std::uint32_t shot_index() const { return m_state.shot_index; }
    std::size_t steps_left() const { return m_state.steps.size(); }
    const std::optional<InteractiveClock::time_point>& due() const { return m_state.due; }
    bool shot_pending() const { return m_state.shot_pending; }

private:
    TourState m_state;
};

} // namespace quarn_client::window::app
