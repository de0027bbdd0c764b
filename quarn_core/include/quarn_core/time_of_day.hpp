#pragma once
// The world's day: its length and where the world's clock starts within it.

#include <cstdint>

namespace quarn_core {

struct DayClock {
    std::uint32_t day_length_s = 0;
    std::uint32_t start_offset_s = 0;

    static constexpr std::uint32_t kMinDayLengthS = 3600;       // one hour
    static constexpr std::uint32_t kMaxDayLengthS = 5'184'000;  // sixty days

    /// One hour to sixty days long, and an offset inside the day.
    constexpr bool is_valid() const {
        return day_length_s >= kMinDayLengthS && day_length_s <= kMaxDayLengthS && start_offset_s < day_length_s;
    }

    /// The day number at world time `t_s` whole seconds. The clock must be valid.
    std::uint64_t day_number(std::uint64_t t_s) const;
    /// The fraction of the day in [0, 1) at world time `t_s`. The clock must be valid.
    double time_of_day(std::uint64_t t_s) const;

    friend constexpr bool operator==(const DayClock&, const DayClock&) = default;
};

} // namespace quarn_core
