#pragma once
// Durations as the whole numbers that logs, records and run reports carry.

#include <chrono>
#include <cstdint>

namespace quarn_core {

/// Whole milliseconds of `d` (seconds × 1000 + nanoseconds / 1,000,000); 0 when negative.
constexpr std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() < 0)
        return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>((d - secs).count()) / 1'000'000;
}

} // namespace quarn_core
