// The screenshot tour's shot paths and step delays.

#include <quarn_client/window/tour/tour.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quarn_client::window {

std::filesystem::path tour_shot_path(const std::filesystem::path& folder, std::uint32_t index) {
    return folder / fmt::format("shot-{:02}.png", index);
}

std::chrono::nanoseconds tour_delay(float seconds, InteractiveClock::time_point now) {
    using std::chrono::nanoseconds;
    if (std::isnan(seconds) || seconds <= 0.0f)
        return nanoseconds::zero();
    // Room for the closing margin that is added to the due instant later.
    const nanoseconds margin = std::chrono::duration_cast<nanoseconds>(kTourCloseAfter) + std::chrono::seconds(1);
    const nanoseconds room = InteractiveClock::time_point::max() - now - margin;
    const double ns = static_cast<double>(seconds) * 1e9;
    if (!std::isfinite(ns) || ns >= static_cast<double>(room.count()))
        return room;
    return nanoseconds(static_cast<std::int64_t>(ns));
}

} // namespace quarn_client::window
