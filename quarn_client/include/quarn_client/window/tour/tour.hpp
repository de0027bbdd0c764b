#pragma once
// The screenshot tour as the frame plays it: the steps left, when the next action is due and
// whether that action is a screenshot. The frame runs it once the world shows a pose.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/tour/shots.hpp>

namespace quarn_client::window {

/// The world gets this long to settle after the first pose before the first step runs.
inline constexpr std::chrono::seconds kTourSettle{8};
/// The wait after each screenshot before the next action.
inline constexpr std::chrono::milliseconds kTourAfterShot{800};
/// The window closes this long after the last due instant.
inline constexpr std::chrono::milliseconds kTourCloseAfter{1500};

struct TourState {
    std::deque<ShotStep> steps;
    /// Absent before the tour starts and after `Play`.
    std::optional<InteractiveClock::time_point> due;
    bool shot_pending = false;
    std::uint32_t shot_index = 0;
    std::filesystem::path shots_dir = ".local/screenshots/tour";
};

/// "shot-{:02}.png" of the index in the folder.
std::filesystem::path tour_shot_path(const std::filesystem::path& folder, std::uint32_t index);

/// A step's seconds as a delay that can be added to `now`: not-a-number and negative values give
/// zero; a value no delay holds (infinite, or past what the clock can add with the closing margin)
/// saturates to the longest the clock can still add, which in practice waits for ever.
std::chrono::nanoseconds tour_delay(float seconds, InteractiveClock::time_point now);

} // namespace quarn_client::window
