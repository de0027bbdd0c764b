#pragma once
// The replica's weather: which snapshots are accepted and what is kept. A snapshot of a newer
// world epoch also clears the stored snow.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <quarn_replica/snow_stream.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_protocol/weather_snapshot.hpp>

namespace quarn_replica {

/// The bounds a weather snapshot must keep (schema, season clock, clock and transition,
/// temperature, lightning pair), the first failure winning. Errors: "unsupported weather
/// schema N", "invalid weather state: " and the reason.
std::expected<void, quarn_protocol::WeatherStateError> check_weather_bounds(const quarn_protocol::WeatherState& state);

/// Why the replica refused a weather snapshot.
struct WeatherApplyError {
    struct Bounds {
        quarn_protocol::WeatherStateError error;
        friend bool operator==(const Bounds&, const Bounds&) = default;
    };
    struct StaleEpoch {
        friend bool operator==(const StaleEpoch&, const StaleEpoch&) = default;
    };
    struct StaleRevision {
        friend bool operator==(const StaleRevision&, const StaleRevision&) = default;
    };
    std::variant<Bounds, StaleEpoch, StaleRevision> value;

    /// The bounds error's text, "stale weather epoch" or "stale weather revision".
    std::string message() const;
    friend bool operator==(const WeatherApplyError&, const WeatherApplyError&) = default;
};

class WeatherReplica {
public:
    /// Stores the snapshot; a newer epoch moves the environment epoch and drops the stored snow,
    /// otherwise snow of older epochs is dropped. Errors: Bounds, StaleEpoch, StaleRevision; the
    /// replica is then unchanged.
    std::expected<void, WeatherApplyError> apply(const quarn_protocol::WeatherSnapshot& snapshot, SnowStream& snow);
    /// A new world: snapshots of the previous one become stale and the stored one is dropped.
    void start_new_world();

    const std::optional<quarn_protocol::WeatherSnapshot>& weather() const { return m_weather; }
    std::uint64_t weather_epoch_floor() const { return m_epoch_floor; }

private:
    std::optional<quarn_protocol::WeatherSnapshot> m_weather;
    std::uint64_t m_epoch_floor = 0;
};

} // namespace quarn_replica
