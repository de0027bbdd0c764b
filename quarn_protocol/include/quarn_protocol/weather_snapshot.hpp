#pragma once
// The weather snapshot record (wire tag 24, server to client): one `WeatherState` whenever the
// server's weather changes. Body, compact encoding, in this order:
//   u16 schema, u64 epoch, u64 revision, u64 tick, u64 clock_ms, enum clock_source (0..=1),
//   u8 season_offset, u64 season_length_ms, u64 seed, u64 segment_index, u64 segment_start_ms,
//   u32 transition_ms, enum kind (0..=5), u16 precipitation, i16 wind_dir_x, i16 wind_dir_z,
//   u16 wind, i16 temperature, u64 lightning_seed, u64 lightning_start_tick,
//   optional enum forced_kind (0..=5)

#include <expected>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Checks the bounds a sane state keeps; every failure is Inconsistent "weather snapshot bounds".
Validation validate_weather_state(const WeatherState& state);

struct WeatherSnapshot {
    static constexpr WireTag kTag = WireTag::WeatherSnapshot;

    WeatherState state;

    void encode_body(BodyWriter& w) const;
    static std::expected<WeatherSnapshot, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "weather snapshot bounds".
    Validation validate() const { return validate_weather_state(state); }

    friend bool operator==(const WeatherSnapshot&, const WeatherSnapshot&) = default;
};

} // namespace quarn_protocol
