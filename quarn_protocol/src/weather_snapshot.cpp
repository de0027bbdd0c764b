/*
 * Checks a weather state against fixed bounds and moves it to and from its wire form. The encoder
 * and decoder list the fields in the same order, and that order is the format, so a change to one
 * needs the same change in the other. Decoding does not call the bounds check.
 */
#include <quarn_protocol/weather_snapshot.hpp>

namespace quarn_protocol {

// The state does not record its climate, so the segment index may match either segment length: a
// start of 2,100,000 ms is valid with index 1 (30 minutes) or 7 (5 minutes). The start is compared
// with the clock before the subtraction, which would otherwise wrap. Lightning seed and start tick
// must be both zero or both non-zero.
Validation validate_weather_state(const WeatherState& s) {
    constexpr std::uint64_t kMaxMs = 100'000'000'000'000ULL;
    const bool ok = s.schema == SCHEMA_VERSION && s.season_offset <= 3 && s.season_length_ms >= 1 &&
                    s.season_length_ms <= kMaxMs && s.clock_ms <= kMaxMs && s.segment_start_ms <= s.clock_ms &&
                    s.clock_ms - s.segment_start_ms <= 1'800'000 && s.transition_ms <= 300'000 &&
                    (s.segment_index == s.segment_start_ms / 1'800'000 ||
                     s.segment_index == s.segment_start_ms / 300'000) &&
                    s.temperature >= -8'000 && s.temperature <= 6'000 &&
                    (s.lightning_seed == 0) == (s.lightning_start_tick == 0);
    if (!ok)
        return std::unexpected(RecordValidationError::inconsistent("weather snapshot bounds"));
    return {};
}

void WeatherSnapshot::encode_body(BodyWriter& w) const {
    const WeatherState& s = state;
    w.u16(s.schema);
    w.u64(s.epoch);
    w.u64(s.revision);
    w.u64(s.tick);
    w.u64(s.clock_ms);
    w.variant(static_cast<std::uint32_t>(s.clock_source));
    w.u8(s.season_offset);
    w.u64(s.season_length_ms);
    w.u64(s.seed);
    w.u64(s.segment_index);
    w.u64(s.segment_start_ms);
    w.u32(s.transition_ms);
    w.variant(static_cast<std::uint32_t>(s.kind));
    w.u16(s.precipitation);
    w.i16(s.wind_dir_x);
    w.i16(s.wind_dir_z);
    w.u16(s.wind);
    w.i16(s.temperature);
    w.u64(s.lightning_seed);
    w.u64(s.lightning_start_tick);
    w.option(s.forced_kind, [](BodyWriter& out, WeatherKind k) { out.variant(static_cast<std::uint32_t>(k)); });
}

std::expected<WeatherSnapshot, DecodeError> WeatherSnapshot::decode_body(BodyReader& r) {
    WeatherSnapshot snapshot;
    // A reference into the snapshot, so the fields filled here are the ones moved out at the end.
    WeatherState& s = snapshot.state;
    s.schema = r.u16();
    s.epoch = r.u64();
    s.revision = r.u64();
    s.tick = r.u64();
    s.clock_ms = r.u64();
    s.clock_source = static_cast<WeatherClockSource>(r.variant(2));
    s.season_offset = r.u8();
    s.season_length_ms = r.u64();
    s.seed = r.u64();
    s.segment_index = r.u64();
    s.segment_start_ms = r.u64();
    s.transition_ms = r.u32();
    s.kind = static_cast<WeatherKind>(r.variant(kWeatherKindCount));
    s.precipitation = r.u16();
    s.wind_dir_x = r.i16();
    s.wind_dir_z = r.i16();
    s.wind = r.u16();
    s.temperature = r.i16();
    s.lightning_seed = r.u64();
    s.lightning_start_tick = r.u64();
    s.forced_kind = std::nullopt;
    // The tag comes before the value, and the kind is read only when the tag says it is present.
    if (r.option_tag())
        s.forced_kind = static_cast<WeatherKind>(r.variant(kWeatherKindCount));
    // Single reads are not checked above; finish() decides between the snapshot and a DecodeError.
    return r.finish(std::move(snapshot));
}

} // namespace quarn_protocol
