#pragma once
// The deterministic weather model. The server computes the same functions bit for bit, so every
// step keeps the operation order and precision the server uses (double for the wind curve, float
// for the rates, wrapping 64-bit integers elsewhere).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quarn_core/splitmix.hpp>

namespace quarn_protocol {

/// Weather kinds in wire order (the varint variant index).
enum class WeatherKind : std::uint8_t {
    Clear = 0,
    Rain = 1,
    Storm = 2,
    Snow = 3,
    HighWind = 4,
    Blizzard = 5,
};

inline constexpr std::uint8_t kWeatherKindCount = 6;

/// Where the weather clock's time comes from: the world's season clock, or tick × 1000 / 60 ms.
enum class WeatherClockSource : std::uint8_t {
    Season = 0,
    Ticks = 1,
};

struct WeatherClock {
    std::uint64_t time_ms = 0;
    std::uint64_t season_length_ms = 1;
    std::uint8_t season_offset = 0;
    WeatherClockSource source = WeatherClockSource::Season;
};

/// The weather of one tick; also the body of the weather snapshot record (fields in wire order).
struct WeatherState {
    std::uint16_t schema = 26;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::uint64_t tick = 0;
    std::uint64_t clock_ms = 0;
    WeatherClockSource clock_source = WeatherClockSource::Season;
    std::uint8_t season_offset = 0;
    std::uint64_t season_length_ms = 1;
    std::uint64_t seed = 0;
    std::uint64_t segment_index = 0;
    std::uint64_t segment_start_ms = 0;
    std::uint32_t transition_ms = 0;
    WeatherKind kind = WeatherKind::Clear;
    std::uint16_t precipitation = 0; ///< 65535 = full
    std::int16_t wind_dir_x = 0;     ///< Q15, 32767 = 1.0
    std::int16_t wind_dir_z = 0;     ///< Q15
    std::uint16_t wind = 0;          ///< 65535 = full
    std::int16_t temperature = 0;    ///< hundredths of a degree Celsius
    std::uint64_t lightning_seed = 0;       ///< 0 = no lightning
    std::uint64_t lightning_start_tick = 0; ///< 0 = no lightning
    std::optional<WeatherKind> forced_kind;

    /// The weather of a segment of weather time; `winter_climate` picks 300,000 ms segments
    /// without seasons, otherwise 1,800,000 ms segments with the season from the clock.
    static WeatherState at(bool winter_climate, std::uint64_t seed, std::uint64_t epoch,
                           std::uint64_t tick, const WeatherClock& clock, std::uint64_t revision);

    /// The first state of a world: seasonal climate, tick 0, revision 0, no transition.
    static WeatherState initial(std::uint64_t seed, std::uint64_t epoch, const WeatherClock& clock);

    /// Overrides the kind (or clears the override with nullopt); `snow_index` picks the snow
    /// level of a forced `Snow` (0 light, 1 medium, 2 heavy, 3 medium).
    void force_kind(std::optional<WeatherKind> kind, std::uint8_t snow_index);

    friend bool operator==(const WeatherState&, const WeatherState&) = default;
};

/// A sample of the continuous wind curve.
struct WindSample {
    float dir_x = 1.0f;
    float dir_z = 0.0f;
    float strength = 0.0f; ///< 0..=1

    friend bool operator==(const WindSample&, const WindSample&) = default;
};

/// Why the replica refused a weather state.
struct WeatherStateError {
    enum class Kind : std::uint8_t { UnsupportedSchema, Invalid };
    Kind kind = Kind::Invalid;
    std::uint16_t schema = 0;     ///< UnsupportedSchema
    std::string_view reason;      ///< Invalid; a static text

    static WeatherStateError unsupported_schema(std::uint16_t schema) {
        return {Kind::UnsupportedSchema, schema, {}};
    }
    static WeatherStateError invalid(std::string_view reason) { return {Kind::Invalid, 0, reason}; }

    /// "unsupported weather schema {n}" or "invalid weather state: {reason}".
    std::string message() const;

    friend bool operator==(const WeatherStateError&, const WeatherStateError&) = default;
};

/// The SplitMix64 output function the weather hashes with.
using quarn_core::mix64;

/// A double in [0, 1) from the top 53 bits of mix64(z).
constexpr double unit(std::uint64_t z) {
    return static_cast<double>(mix64(z) >> 11) * 0x1.0p-53;
}

/// The wind at `t_seconds` (negative and NaN times count as 0).
WindSample weather_curve(std::uint64_t seed, double t_seconds);

/// Precipitation or wind rate of a kind at the sample's strength (single precision).
float weather_rate(const WindSample& sample, WeatherKind kind);

/// 0 light, 1 medium or 2 heavy: the nearest of the three snow levels, ties to the lighter.
std::uint8_t snow_intensity(std::uint16_t precipitation);

/// The label the client shows: "Clear", "Rain", "Storm", "Snow (light|medium|heavy)",
/// "High wind", "Blizzard".
std::string weather_kind_label(WeatherKind kind, std::uint16_t precipitation);

} // namespace quarn_protocol
