#include <quarn_core/time_of_day.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_core {

namespace {

// t + offset can pass 2^64 near the end of the world's clock.
u128 shifted(const DayClock& clock, std::uint64_t t_s) {
    QUARN_EXPECT(clock.is_valid(), "day clock is valid");
    return static_cast<u128>(t_s) + clock.start_offset_s;
}

} // namespace

std::uint64_t DayClock::day_number(std::uint64_t t_s) const {
    return static_cast<std::uint64_t>(shifted(*this, t_s) / day_length_s);
}

double DayClock::time_of_day(std::uint64_t t_s) const {
    const auto into_day = static_cast<std::uint32_t>(shifted(*this, t_s) % day_length_s);
    return static_cast<double>(into_day) / static_cast<double>(day_length_s);
}

} // namespace quarn_core
