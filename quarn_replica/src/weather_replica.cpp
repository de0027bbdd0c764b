/*
 * Decides which weather snapshots the replica keeps. A snapshot must pass the range checks, then
 * reach both the replica's epoch floor and the snow stream's environment epoch, then not fall
 * behind the snapshot already held; nothing changes until all three hold. Acceptance hands the
 * epoch to the snow stream and stores the snapshot. Starting a new world drops the held snapshot
 * and raises the floor past its epoch, so late snapshots of the old world are refused.
 */
#include <quarn_replica/weather_replica.hpp>

#include <algorithm>

#include <quarn_core/numeric.hpp>

#include "overloaded.hpp"

namespace quarn_replica {
namespace {

constexpr std::uint64_t kMaxWeatherClockMs = 100'000'000'000'000;
constexpr std::uint64_t kSeasonSegmentMs = 1'800'000;
constexpr std::uint64_t kWinterSegmentMs = 300'000;
constexpr std::uint32_t kMaxTransitionMs = 300'000;

} // namespace

std::expected<void, quarn_protocol::WeatherStateError> check_weather_bounds(const quarn_protocol::WeatherState& s) {
    using quarn_protocol::WeatherStateError;
    if (s.schema != 26)
        return std::unexpected(WeatherStateError::unsupported_schema(s.schema));
    if (s.season_offset > 3 || s.season_length_ms < 1 || s.season_length_ms > kMaxWeatherClockMs)
        return std::unexpected(WeatherStateError::invalid("season clock bounds"));
    // The comparison with the segment start comes before the subtraction, because the unsigned
    // difference would wrap if the clock lay before its segment.
    if (s.clock_ms > kMaxWeatherClockMs || s.clock_ms < s.segment_start_ms ||
        s.clock_ms - s.segment_start_ms > kSeasonSegmentMs)
        return std::unexpected(WeatherStateError::invalid("clock/transition bounds"));
    // The index may count segments of either length: a start of 3,600,000 ms fits index 2
    // (1,800,000 ms each) or 12 (300,000 ms each).
    if (s.transition_ms > kMaxTransitionMs || (s.segment_index != s.segment_start_ms / kSeasonSegmentMs &&
                                               s.segment_index != s.segment_start_ms / kWinterSegmentMs))
        return std::unexpected(WeatherStateError::invalid("transition bounds"));
    if (s.temperature < -8000 || s.temperature > 6000)
        return std::unexpected(WeatherStateError::invalid("temperature range"));
    if ((s.lightning_seed == 0) != (s.lightning_start_tick == 0))
        return std::unexpected(WeatherStateError::invalid("lightning pair"));
    return {};
}

std::string WeatherApplyError::message() const {
    return std::visit(Overloaded{
                          [](const Bounds& e) { return e.error.message(); },
                          [](const StaleEpoch&) { return std::string("stale weather epoch"); },
                          [](const StaleRevision&) { return std::string("stale weather revision"); },
                      },
                      value);
}

std::expected<void, WeatherApplyError> WeatherReplica::apply(const quarn_protocol::WeatherSnapshot& snapshot,
                                                             SnowStream& snow) {
    const quarn_protocol::WeatherState& s = snapshot.state;
    if (auto bounds = check_weather_bounds(s); !bounds)
        return std::unexpected(WeatherApplyError{WeatherApplyError::Bounds{bounds.error()}});
    if (s.epoch < m_epoch_floor || s.epoch < snow.environment_epoch())
        return std::unexpected(WeatherApplyError{WeatherApplyError::StaleEpoch{}});
    if (m_weather) {
        const quarn_protocol::WeatherState& held = m_weather->state;
        // An equal revision and tick is accepted again, and a newer epoch may restart both.
        if (s.epoch < held.epoch || (s.epoch == held.epoch && (s.revision < held.revision || s.tick < held.tick)))
            return std::unexpected(WeatherApplyError{WeatherApplyError::StaleRevision{}});
    }
    snow.observe_epoch(s.epoch);
    m_weather = snapshot;
    return {};
}

void WeatherReplica::start_new_world() {
    std::uint64_t base = m_epoch_floor;
    if (m_weather)
        base = std::max(base, m_weather->state.epoch);
    // With a floor of 4 and a held epoch of 7 the new floor is 8; saturation keeps it from
    // wrapping to 0.
    m_epoch_floor = quarn_core::saturating_add<std::uint64_t>(base, 1);
    m_weather.reset();
}

} // namespace quarn_replica
