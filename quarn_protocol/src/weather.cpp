/*
 * Derives weather from a seed and a clock, so equal inputs give equal weather without any stored
 * history. WeatherState::at() cuts time into segments, hashes the segment index into a kind with
 * fixed levels, and adds wind direction, temperature and lightning. force_kind() later overrides
 * those levels in an existing state. Separately, weather_curve() gives a smooth wind direction and
 * strength for a time in seconds, and weather_rate() scales that strength by kind. Changing a hash
 * constant, rotation or roll band changes the weather that existing seeds produce.
 */
#include <quarn_protocol/weather.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <quarn_core/numeric.hpp>

namespace quarn_protocol {
namespace {

constexpr std::uint64_t kLightningMix = 0x4C494748544E494EULL;
constexpr std::uint64_t kPeriodMix = 0xA24BAED4963EE407ULL;
// Winter segments last 5 minutes and seasonal ones 30. validate_weather_state() repeats both
// lengths as literals, so they must stay in step.
constexpr std::uint64_t kWinterSegmentMs = 300'000;
constexpr std::uint64_t kSeasonalSegmentMs = 1'800'000;
constexpr double kTau = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

constexpr std::array<int, 4> kSeasonBase = {8, 22, 10, -8};
// Eight compass steps of 45 degrees as signed 16-bit components; 23170 is about 32767 divided by
// the square root of two, which keeps the diagonals at the same length.
constexpr std::array<std::array<std::int16_t, 2>, 8> kWindDirections = {{
    {32767, 0},
    {23170, 23170},
    {0, 32767},
    {-23170, 23170},
    {-32768, 0},
    {-23170, -23170},
    {0, -32768},
    {23170, -23170},
}};
// Ordered from light to heavy. snow_intensity() compares against these values, and the snow levels
// written out in winter_levels() and force_kind() match them.
constexpr std::array<std::uint16_t, 3> kSnowLevels = {16'384, 32'768, 55'705};

// The step is added to the base temperature of the season before the sum is multiplied by 100.
struct Levels {
    WeatherKind kind;
    std::uint16_t precipitation;
    std::uint16_t wind;
    int step;
};

double smoothstep(double s) {
    s = std::clamp(s, 0.0, 1.0);
    return s * s * (3.0 - 2.0 * s);
}

// The result is 0 to 3 and indexes kSeasonBase. A season length of 0 counts as 1 to avoid dividing
// by zero. With a length of 1000, a time of 2500 and an offset of 3, the season is (2 + 3) % 4 =
// 1.
std::uint64_t season_of(std::uint64_t time_ms, std::uint64_t season_length_ms,
                        std::uint8_t season_offset) {
    return (time_ms / std::max<std::uint64_t>(season_length_ms, 1) + season_offset) % 4;
}

// For example, step -1 in season 3 gives (-1 - 8) * 100 = -900.
std::int16_t temperature_of(int step, std::uint64_t season) {
    return static_cast<std::int16_t>((step + kSeasonBase[season]) * 100);
}

// A roll of 0 to 99 gives 18 in 100 blizzard, 67 snow, 10 clear and 5 high wind. Storm never
// occurs here, so at() sets no lightning for a winter climate.
Levels winter_levels(std::uint64_t roll, std::uint64_t seed, std::uint64_t index) {
    if (roll <= 17)
        return {WeatherKind::Blizzard, 62'259, 55'000, -1};
    if (roll <= 84) {
        // A second hash with a rotated index makes snow depth vary separately from the roll: 1 in
        // 10 light, 3 in 10 medium, 6 in 10 heavy.
        const std::uint64_t s = mix64(seed ^ std::rotl(index, 29)) % 10;
        const std::uint16_t precipitation = s == 0 ? 16'384 : s <= 3 ? 32'768 : 55'705;
        return {WeatherKind::Snow, precipitation, 13'107, -1};
    }
    if (roll <= 94)
        return {WeatherKind::Clear, 0, 6'554, 0};
    return {WeatherKind::HighWind, 0, 42'000, 0};
}

// Only the bands 70 to 84 and 93 to 99 depend on the season: season 3 turns them into snow and
// blizzard, the others into rain and storm.
Levels seasonal_levels(std::uint64_t roll, std::uint64_t season, std::uint64_t seed,
                       std::uint64_t index) {
    if (roll <= 29)
        return {WeatherKind::Clear, 0, 6'554, 0};
    if (roll <= 59)
        return {WeatherKind::Rain, 26'214, 9'830, 1};
    if (roll <= 69)
        return {WeatherKind::Storm, 58'982, 39'321, 1};
    if (roll <= 84) {
        if (season == 3)
            return {WeatherKind::Snow, kSnowLevels[mix64(seed ^ std::rotl(index, 29)) % 3], 13'107,
                    -1};
        return {WeatherKind::Rain, 19'661, 13'107, 0};
    }
    if (roll <= 92)
        return {WeatherKind::HighWind, 0, 42'000, 0};
    if (season == 3)
        return {WeatherKind::Blizzard, 62'259, 55'000, -1};
    return {WeatherKind::Storm, 39'321, 32'768, 1};
}

// The period and segment hashes take signed numbers; the multiplication wraps like u64.
std::uint64_t period_hash(std::uint64_t seed, std::int64_t n) {
    return seed ^ (static_cast<std::uint64_t>(n) * kPeriodMix);
}

double period_level(std::uint64_t seed, std::int64_t n) {
    const double r = unit(period_hash(seed, n) ^ 3);
    const double v = unit(period_hash(seed, n) ^ 4);
    const double r_before = unit(period_hash(seed, quarn_core::wrapping_sub<std::int64_t>(n, 1)) ^ 3);
    // A calm candidate right after another calm candidate is not calm.
    if (r < 0.2 && r_before >= 0.2)
        return v * 0.03;
    if (r < 0.6)
        return v * 0.25 + 0.25;
    return v * 0.15 + 0.75;
}

// With draws from 0 to 1, a start falls 0 to 35 seconds into its 55-second slot, so neighbouring
// starts are at least 20 seconds apart. That leaves room for the longest turn of 15 seconds in
// weather_curve().
double segment_start(std::uint64_t seed, std::int64_t n) {
    return 55.0 * static_cast<double>(n) + 35.0 * unit(period_hash(seed, n) ^ 1);
}

} // namespace

WeatherState WeatherState::at(bool winter_climate, std::uint64_t seed, std::uint64_t epoch,
                              std::uint64_t tick, const WeatherClock& clock,
                              std::uint64_t revision) {
    const std::uint64_t segment_ms = winter_climate ? kWinterSegmentMs : kSeasonalSegmentMs;
    const std::uint64_t index = clock.time_ms / segment_ms;
    const std::uint64_t offset = clock.time_ms % segment_ms;
    const std::uint64_t roll = mix64(seed ^ (index * quarn_core::kSplitMixGamma)) % 100;

    Levels levels;
    int base = 0;
    if (winter_climate) {
        levels = winter_levels(roll, seed, index);
        base = -8;
    } else {
        const std::uint64_t season =
            season_of(clock.time_ms, clock.season_length_ms, clock.season_offset);
        levels = seasonal_levels(roll, season, seed, index);
        base = kSeasonBase[season];
    }

    WeatherState state;
    state.kind = levels.kind;
    state.precipitation = levels.precipitation;
    state.wind = levels.wind;
    state.temperature = static_cast<std::int16_t>((levels.step + base) * 100);

    // Each property rotates the index by its own amount (17 here, 23 for lightning, 29 for snow)
    // so that they do not follow one another. The mask keeps the result within the eight entries.
    const auto& direction = kWindDirections[mix64(seed ^ std::rotl(index, 17)) & 7];
    state.wind_dir_x = direction[0];
    state.wind_dir_z = direction[1];

    // Lightning is set only in the first 5 minutes of a storm's 30-minute segment. This also
    // bounds the offset, so the 32-bit product below peaks at 17,999,940 and cannot overflow.
    if (clock.time_ms % kSeasonalSegmentMs <= 299'999 && levels.kind == WeatherKind::Storm) {
        std::uint64_t lightning = mix64(seed ^ kLightningMix ^ std::rotl(index, 23));
        // Zero means no lightning, and the snapshot check wants seed and start tick to be both
        // zero or both set, so a zero result becomes 1.
        state.lightning_seed = lightning == 0 ? 1 : lightning;
        // Converts milliseconds to ticks at 60 per second: an offset of 10,000 ms is 600 ticks, so
        // tick 5000 gives a start of 4400. A start before tick 1 is held at 1.
        const std::uint32_t elapsed_ticks = static_cast<std::uint32_t>(offset) * 60u / 1000u;
        state.lightning_start_tick = tick > elapsed_ticks ? tick - elapsed_ticks : 1;
    }

    state.schema = 26;
    state.epoch = epoch;
    state.revision = revision;
    state.tick = tick;
    state.clock_ms = clock.time_ms;
    state.clock_source = clock.source;
    state.season_offset = clock.season_offset;
    state.season_length_ms = clock.season_length_ms;
    state.seed = seed;
    state.segment_index = index;
    state.segment_start_ms = index * segment_ms;
    state.transition_ms = 300'000;
    state.forced_kind = std::nullopt;
    return state;
}

// Uses the seasonal climate at tick 0 and revision 0, with no transition, so there is no earlier
// weather to blend from.
WeatherState WeatherState::initial(std::uint64_t seed, std::uint64_t epoch,
                                   const WeatherClock& clock) {
    WeatherState state = at(false, seed, epoch, 0, clock, 0);
    state.transition_ms = 0;
    return state;
}

// Overrides kind, levels and temperature in place; wind direction and segment fields stay. Passing
// no kind clears just the override and the lightning, leaving the other values as they were, so
// scheduled weather has to come from at().
void WeatherState::force_kind(std::optional<WeatherKind> forced, std::uint8_t snow_index) {
    // Saved before being overwritten, because the storm branch below compares them with the new
    // values.
    const std::optional<WeatherKind> previous_forced = forced_kind;
    const std::uint64_t previous_lightning = lightning_seed;
    schema = 26;
    forced_kind = forced;
    if (!forced) {
        lightning_seed = 0;
        lightning_start_tick = 0;
        return;
    }

    kind = *forced;
    int step = 0;
    switch (*forced) {
    case WeatherKind::Rain:
        precipitation = 26'214, wind = 9'830, step = 1;
        break;
    case WeatherKind::Storm:
        precipitation = 58'982, wind = 39'321, step = 1;
        break;
    case WeatherKind::Snow: {
        // The mask allows any index; 3 repeats the medium level.
        constexpr std::array<std::uint16_t, 4> kForcedSnow = {16'384, 32'768, 55'705, 32'768};
        precipitation = kForcedSnow[snow_index & 3], wind = 13'107, step = -1;
        break;
    }
    case WeatherKind::HighWind:
        precipitation = 0, wind = 42'000, step = 0;
        break;
    case WeatherKind::Blizzard:
        precipitation = 62'259, wind = 55'000, step = -1;
        break;
    case WeatherKind::Clear:
        precipitation = 0, wind = 6'554, step = 0;
        break;
    }
    temperature = temperature_of(step, season_of(clock_ms, season_length_ms, season_offset));

    if (*forced == WeatherKind::Storm) {
        // The lightning seed depends on epoch, seed and revision but not on tick. Forcing a storm
        // again within one revision therefore yields the same seed and keeps the running start
        // tick, while a new revision restarts it.
        std::uint64_t s = mix64(std::rotl(epoch, 11) ^ seed ^ revision ^ kLightningMix);
        if (s == 0)
            s = 1;
        const bool continues = previous_forced == WeatherKind::Storm && previous_lightning == s;
        lightning_seed = s;
        if (!continues)
            lightning_start_tick = tick == 0 ? 1 : tick;
    } else {
        lightning_seed = 0;
        lightning_start_tick = 0;
    }
}

WindSample weather_curve(std::uint64_t seed, double t) {
    // A NaN time counts as 0, like a negative one.
    t = quarn_core::nan_max(t, 0.0);

    // Strength: 20-second periods with a random phase, blended across period edges.
    const double d = (unit(seed ^ 0xC1) * 20.0 + t) / 20.0;
    // Converting an out-of-range double to an integer is undefined, so huge times saturate, and
    // the neighbour numbers wrap instead of overflowing.
    const std::int64_t f = quarn_core::saturating_cast<std::int64_t>(std::floor(d));
    const double frac = d - static_cast<double>(f);
    double v;
    // Blending covers 3 seconds on each side of a period edge. Both branches reach a weight of 0.5
    // exactly at the edge, since 0 / 0.3 + 0.5 and 0.15 / 0.3 are equal, so strength does not jump
    // there.
    if (frac < 0.15) {
        const double w = smoothstep(frac / 0.3 + 0.5);
        v = (1.0 - w) * period_level(seed, quarn_core::wrapping_sub<std::int64_t>(f, 1)) +
            w * period_level(seed, f);
    } else if (frac > 0.85) {
        const double w = smoothstep((frac - 0.85) / 0.3);
        v = (1.0 - w) * period_level(seed, f) +
            w * period_level(seed, quarn_core::wrapping_add<std::int64_t>(f, 1));
    } else {
        v = period_level(seed, f);
    }

    // Direction: 55-second segments, each turning from the previous angle at a random moment.
    const std::int64_t h = quarn_core::saturating_cast<std::int64_t>(std::floor(t / 55.0));
    // Until its random start, a slot still belongs to the previous segment. At t = 60 the slot is
    // 1; if it starts at 72.5, segment 0 is used.
    const std::int64_t n = t < segment_start(seed, h) ? quarn_core::wrapping_sub<std::int64_t>(h, 1) : h;
    const double duration = 5.0 + 10.0 * unit(period_hash(seed, n) ^ 5);
    const double s = std::clamp((t - segment_start(seed, n)) / duration, 0.0, 1.0);
    const double a0 =
        kTau * unit(period_hash(seed, quarn_core::wrapping_sub<std::int64_t>(n, 1)) ^ 2);
    const double a1 = kTau * unit(period_hash(seed, n) ^ 2);
    // Picks the shorter way round. From 0.5 to 6.0 the difference is 5.5, more than half a circle,
    // so the turn becomes about -0.78. fmod keeps the sign of its input, hence the correction for
    // negative values first.
    double turn = std::fmod(a1 - a0, kTau);
    if (turn < 0.0)
        turn += kTau;
    if (turn > kPi)
        turn -= kTau;

    const double sway_e = std::sin(kTau * unit(seed ^ 0xB1) + kTau * t / 9.0);
    const double sway_g = std::sin(kTau * unit(seed ^ 0xB2) + kTau * t / 23.0);
    const double angle = a0 + turn * smoothstep(s) + 0.09 * sway_e + 0.06 * sway_g;

    const double gust_p = std::sin(kTau * unit(seed ^ 0xB3) + kTau * t / 4.1);
    const double gust_r = std::sin(kTau * unit(seed ^ 0xB4) + kTau * t / 7.3);
    // Gusts fade in between strengths 0.2 and 0.7, so calm periods stay calm; they shift strength
    // by at most 0.12.
    const double g = std::clamp((v - 0.2) * 2.0, 0.0, 1.0);
    const double strength =
        std::clamp(v + smoothstep(g) * 0.12 * (0.5 * gust_r + 0.5 * gust_p), 0.0, 1.0);

    return WindSample{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)),
                      static_cast<float>(strength)};
}

float weather_rate(const WindSample& sample, WeatherKind kind) {
    // Clamping first also keeps pow() from getting a negative base, which would give NaN with
    // these fractional exponents.
    const float x = std::clamp(sample.strength, 0.0f, 1.0f);
    switch (kind) {
    case WeatherKind::Clear:
        return 0.0f;
    case WeatherKind::Rain:
        return std::pow(x, 1.3f) * 3.5f;
    case WeatherKind::Storm:
        return std::pow(x, 1.3f) * 8.0f;
    case WeatherKind::Snow:
        return std::pow(x, 1.8f) * 3.0f;
    case WeatherKind::HighWind:
        return 10.0f * x + 2.0f;
    case WeatherKind::Blizzard:
        return std::pow(x, 1.3f) * 17.5f;
    }
    return 0.0f;
}

// Picks the nearest of the three levels, with ties going to the lighter one: 24,576 is 8,192 from
// both light and medium and returns 0.
std::uint8_t snow_intensity(std::uint16_t precipitation) {
    const int level = precipitation;
    const int light = std::abs(level - kSnowLevels[0]);
    const int medium = std::abs(level - kSnowLevels[1]);
    const int heavy = std::abs(level - kSnowLevels[2]);
    if (heavy < light && heavy < medium)
        return 2;
    if (medium < light)
        return 1;
    return 0;
}

std::string weather_kind_label(WeatherKind kind, std::uint16_t precipitation) {
    switch (kind) {
    case WeatherKind::Clear:
        return "Clear";
    case WeatherKind::Rain:
        return "Rain";
    case WeatherKind::Storm:
        return "Storm";
    case WeatherKind::Snow: {
        constexpr std::array<std::string_view, 3> kNames = {"light", "medium", "heavy"};
        return fmt::format("Snow ({})", kNames[snow_intensity(precipitation)]);
    }
    case WeatherKind::HighWind:
        return "High wind";
    case WeatherKind::Blizzard:
        return "Blizzard";
    }
    return {};
}

std::string WeatherStateError::message() const {
    if (kind == Kind::UnsupportedSchema)
        return fmt::format("unsupported weather schema {}", schema);
    return fmt::format("invalid weather state: {}", reason);
}

} // namespace quarn_protocol
