/*
 * Checks how weather is derived from a seed and a clock, how a forced kind changes it, the wind
 * and snow functions built on it, and the limits and decoding of its snapshot record. The expected
 * rolls come from a second copy of the hash kept here, so an error in the tested hash cannot hide
 * itself. Most states are made by `WeatherState::at`, often with a seed searched for so that
 * segment 0 rolls a wanted number from 0 to 99. Tests that force a kind depend on the order of
 * their steps, because each call builds on the state left by the one before.
 */
#include <quarn_protocol/weather.hpp>
#include <quarn_protocol/weather_snapshot.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

// Written out again here so the rolls the tests look for do not come from the code under test.
std::uint64_t reference_mix(std::uint64_t z) {
    // These are the output steps of SplitMix64 without the addition to its state, so callers pass
    // the value to be mixed. An input of 0 gives 0.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A seed whose segment 0 rolls `roll` (for index 0 the roll is mix64(seed) mod 100).
std::uint64_t seed_with_roll(std::uint64_t roll, std::uint64_t after = 0) {
    // Tries seeds one by one, starting with `after` itself. There is no other way out of the loop,
    // so `roll` must be below 100. For roll 0 it returns seed 0 at once, as 0 mixes to 0.
    for (std::uint64_t seed = after;; ++seed)
        if (reference_mix(seed) % 100 == roll)
            return seed;
}

TEST(WeatherMix, MatchesSplitMix64Outputs) {
    // The first two outputs of SplitMix64 seeded with 0.
    EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
    // The input is twice the SplitMix64 increment, cut to 64 bits, which is the state after two
    // steps from 0.
    EXPECT_EQ(mix64(0x3C6EF372FE94F82AULL), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(unit(0), 0.0);
    EXPECT_LT(unit(0x9E3779B97F4A7C15ULL), 1.0);
}

struct RollCase {
    bool winter;
    std::uint8_t season_offset;
    std::uint64_t roll;
    WeatherKind kind;
    std::int16_t temperature;
    std::uint16_t wind;
};

TEST(WeatherAt, RollBandsAndTemperatures) {
    // Many rows sit in pairs on both sides of a band edge, such as 17 and 18 or 29 and 30.
    // Temperatures are hundredths of a degree: a season base plus a step of -100, 0 or 100. Season
    // 1 has base 2'200, so roll 45 gives 2'300 and roll 77 gives 2'200, although both are rain.
    // The winter flag lowers the base of season 0 from 800 to -800.
    const RollCase cases[] = {
        {true, 0, 17, WeatherKind::Blizzard, -900, 55'000},
        {true, 0, 18, WeatherKind::Snow, -900, 13'107},
        {true, 0, 84, WeatherKind::Snow, -900, 13'107},
        {true, 0, 85, WeatherKind::Clear, -800, 6'554},
        {true, 0, 95, WeatherKind::HighWind, -800, 42'000},
        {false, 0, 29, WeatherKind::Clear, 800, 6'554},
        {false, 0, 30, WeatherKind::Rain, 900, 9'830},
        {false, 0, 69, WeatherKind::Storm, 900, 39'321},
        {false, 0, 70, WeatherKind::Rain, 800, 13'107},
        {false, 1, 45, WeatherKind::Rain, 2'300, 9'830},
        {false, 1, 77, WeatherKind::Rain, 2'200, 13'107},
        {false, 2, 92, WeatherKind::HighWind, 1'000, 42'000},
        {false, 2, 93, WeatherKind::Storm, 1'100, 32'768},
        {false, 3, 70, WeatherKind::Snow, -900, 13'107},
        {false, 3, 99, WeatherKind::Blizzard, -900, 55'000},
    };
    for (const RollCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "winter " << c.winter << " offset " << int(c.season_offset)
                                        << " roll " << c.roll);
        const std::uint64_t seed = seed_with_roll(c.roll);
        // At clock 0 the season is the offset itself and the segment is 0, so the table's offset
        // and the roll found for the seed apply unchanged.
        const WeatherClock clock{0, 1'000'000, c.season_offset, WeatherClockSource::Ticks};
        const WeatherState s = WeatherState::at(c.winter, seed, 3, 9, clock, 4);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.temperature, c.temperature);
        EXPECT_EQ(s.wind, c.wind);
        EXPECT_EQ(s.segment_index, 0u);
        EXPECT_EQ(s.transition_ms, 300'000u);
        EXPECT_EQ(s.forced_kind, std::nullopt);
        EXPECT_EQ(s.clock_source, WeatherClockSource::Ticks);
        EXPECT_EQ(s.epoch, 3u);
        EXPECT_EQ(s.revision, 4u);
    }
}

TEST(WeatherAt, WinterSnowLevelAndWindDirectionFollowTheirHashes) {
    // Directions are 45 degrees apart. A diagonal has 23170 in both parts because 2 × 23170² is
    // about 32767², so its length matches that of the axes.
    constexpr std::int16_t kDirs[8][2] = {{32767, 0},       {23170, 23170},   {0, 32767},
                                          {-23170, 23170},  {-32768, 0},      {-23170, -23170},
                                          {0, -32768},      {23170, -23170}};
    // 1'500'017 ms lies 17 ms into segment 5, hence the segment start of 1'500'000 expected below.
    const WeatherClock clock{5 * 300'000 + 17, 1, 0, WeatherClockSource::Season};
    const std::uint64_t index = 5;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        // Only rolls 18 to 84 are snow in winter, and the others are skipped. Here the index is
        // not 0, so the roll mixes it into the seed, and `seed_with_roll` would not find the right
        // seeds.
        if (reference_mix(seed ^ (index * 0x9E3779B97F4A7C15ULL)) % 100 < 18 ||
            reference_mix(seed ^ (index * 0x9E3779B97F4A7C15ULL)) % 100 > 84)
            continue;
        const WeatherState s = WeatherState::at(true, seed, 1, 1, clock, 1);
        ASSERT_EQ(s.kind, WeatherKind::Snow);
        // Of the ten values, 0 gives the low level, 1 to 3 the middle one and 4 to 9 the high one.
        // The level and the direction rotate the index by different amounts, so each has a hash of
        // its own.
        const std::uint64_t band = reference_mix(seed ^ std::rotl(index, 29)) % 10;
        EXPECT_EQ(s.precipitation, band == 0 ? 16'384 : band <= 3 ? 32'768 : 55'705);
        const auto& dir = kDirs[reference_mix(seed ^ std::rotl(index, 17)) & 7];
        EXPECT_EQ(s.wind_dir_x, dir[0]);
        EXPECT_EQ(s.wind_dir_z, dir[1]);
        EXPECT_EQ(s.segment_start_ms, 1'500'000u);
    }
}

TEST(WeatherAt, StormLightningOnlyEarlyInTheLongCycle) {
    const std::uint64_t seed = seed_with_roll(65);
    const std::uint64_t expected_seed = reference_mix(seed ^ 0x4C494748544E494EULL);
    struct Case {
        std::uint64_t time_ms;
        std::uint64_t tick;
        std::uint64_t start_tick;
    };
    // Lightning starts when the segment did, counted in ticks at 60 per second. 1'000 ms is 60
    // ticks, so tick 100 gives 40; 299'999 ms is 17'999 whole ticks. At tick 60 the difference
    // would be 0, which stands for no lightning, so 1 is used. The last row is still a storm but
    // has no lightning.
    const Case cases[] = {
        {1'000, 100, 40},     // 60 ticks elapsed in the segment
        {1'000, 60, 1},       // not after the elapsed ticks: clamps to 1
        {299'999, 20'000, 20'000 - 17'999},
        {300'000, 20'000, 0}, // past the lightning window of the segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time_ms);
        const WeatherState s =
            WeatherState::at(false, seed, 1, c.tick, WeatherClock{c.time_ms, 1'000'000'000, 0, {}}, 0);
        ASSERT_EQ(s.kind, WeatherKind::Storm);
        EXPECT_EQ(s.lightning_start_tick, c.start_tick);
        // Seed and start tick are either both set or both 0, as the snapshot rules also demand.
        EXPECT_EQ(s.lightning_seed, c.start_tick == 0 ? 0 : expected_seed);
    }
    // A non-storm segment carries no lightning.
    const WeatherState clear = WeatherState::at(false, seed_with_roll(10), 1, 100, {1'000, 1, 0, {}}, 0);
    EXPECT_EQ(clear.lightning_seed, 0u);
    EXPECT_EQ(clear.lightning_start_tick, 0u);
}

TEST(WeatherAt, InitialHasNoTransitionAndZeroSeasonLengthCountsAsOne) {
    // The season length of 0 would be a division by zero if it were not taken as 1.
    const WeatherState s = WeatherState::initial(77, 1, WeatherClock{3, 0, 0, {}});
    EXPECT_EQ(s.transition_ms, 0u);
    EXPECT_EQ(s.tick, 0u);
    EXPECT_EQ(s.revision, 0u);
    // Season = (3 / 1 + 0) mod 4 = 3: the winter season base of -8.
    const std::int16_t base_hundredths = -800;
    EXPECT_GE(s.temperature, base_hundredths - 100);
    EXPECT_LE(s.temperature, base_hundredths + 100);
    // The same seed, epoch and clock through `at` must give the same kind as `initial`.
    EXPECT_EQ(WeatherState::at(false, 77, 1, 0, {3, 0, 0, {}}, 0).kind, s.kind);
}

TEST(WeatherForceKind, LevelsTemperatureAndLightningCarryOver) {
    WeatherState s = WeatherState::at(false, seed_with_roll(10), 9, 500, {0, 1'000, 1, {}}, 2);
    ASSERT_EQ(s.kind, WeatherKind::Clear);

    s.force_kind(WeatherKind::Snow, 3);
    EXPECT_EQ(s.kind, WeatherKind::Snow);
    EXPECT_EQ(s.forced_kind, WeatherKind::Snow);
    EXPECT_EQ(s.precipitation, 32'768);
    EXPECT_EQ(s.wind, 13'107);
    // The temperature is worked out again from the season base on each force, not added to the
    // last value: snow gives 2'200 - 100, and the storm after it 2'200 + 100.
    EXPECT_EQ(s.temperature, 2'100); // season 1 (base 22), step -1
    EXPECT_EQ(s.lightning_seed, 0u);

    s.force_kind(WeatherKind::Storm, 3);
    // The seed of a forced storm mixes epoch 9, the weather seed and revision 2, but not the tick.
    // That is how the same storm can be recognised on a later tick.
    const std::uint64_t expected =
        reference_mix(std::rotl(std::uint64_t{9}, 11) ^ s.seed ^ 2 ^ 0x4C494748544E494EULL);
    EXPECT_EQ(s.lightning_seed, expected);
    EXPECT_EQ(s.lightning_start_tick, 500u);
    EXPECT_EQ(s.temperature, 2'300);

    // The same storm forced again on a later tick keeps its start.
    s.tick = 900;
    s.force_kind(WeatherKind::Storm, 3);
    EXPECT_EQ(s.lightning_start_tick, 500u);
    // A new revision is a new storm.
    s.revision = 3;
    // Revision 3 changes the mixed value, so the start moves to the current tick, 900.
    s.force_kind(WeatherKind::Storm, 3);
    EXPECT_EQ(s.lightning_start_tick, 900u);

    // Clearing the override keeps the kind and levels but stops the lightning.
    s.force_kind(std::nullopt, 0);
    EXPECT_EQ(s.kind, WeatherKind::Storm);
    EXPECT_EQ(s.forced_kind, std::nullopt);
    EXPECT_EQ(s.lightning_seed, 0u);
    EXPECT_EQ(s.lightning_start_tick, 0u);

    WeatherState at_zero = WeatherState::at(false, 1, 1, 0, {0, 1, 0, {}}, 0);
    at_zero.force_kind(WeatherKind::Storm, 0);
    // At tick 0 the start becomes 1, since a start of 0 would mean no lightning.
    EXPECT_EQ(at_zero.lightning_start_tick, 1u);
}

TEST(WeatherCurve, KnownSamplesAndClampAtZero) {
    struct Case {
        std::uint64_t seed;
        double t;
        float x, z, strength;
    };
    // Computed separately in double precision from the same definition.
    const Case cases[] = {
        {0, 0.0, -0x1.e63f22p-1f, -0x1.40adp-2f, 0x1.aebe38p-6f},
        {1, 12.5, 0x1.971866p-1f, 0x1.3682f4p-1f, 0x1.2f9f56p-2f},
        {0xDEADBEEF, 1234.567, 0x1.350ecp-1f, 0x1.98333ep-1f, 0x1.7553e8p-1f},
        {42, 86399.9, -0x1.278598p-2f, 0x1.ea3708p-1f, 0x1.4721b8p-2f},
        {7, 3.0, -0x1.f15358p-3f, -0x1.f0acb6p-1f, 0x1.d48aaap-2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const WindSample s = weather_curve(c.seed, c.t);
        // The comparison is exact, and the hexadecimal literals give the float bits without
        // decimal rounding. A change in the order or precision of the arithmetic can fail this
        // test.
        EXPECT_EQ(s.dir_x, c.x);
        EXPECT_EQ(s.dir_z, c.z);
        EXPECT_EQ(s.strength, c.strength);
        EXPECT_EQ(weather_curve(c.seed, c.t), s);
    }
    // Negative and NaN times must give the same sample as time 0.
    EXPECT_EQ(weather_curve(5, 0.0), weather_curve(5, -3.5));
    EXPECT_EQ(weather_curve(5, 0.0), weather_curve(5, std::nan("")));
}

TEST(WeatherRate, ByKind) {
    struct Case {
        float strength;
        WeatherKind kind;
        float rate;
    };
    // High wind keeps a rate of 2 even with no strength, clear weather has none at full strength,
    // and a negative strength gives 0. The two powers are computed in float, as the comparison is
    // exact; for snow at 0.5 the rate is about 0.86.
    const Case cases[] = {
        {2.0f, WeatherKind::HighWind, 12.0f},
        {0.0f, WeatherKind::HighWind, 2.0f},
        {1.0f, WeatherKind::Clear, 0.0f},
        {1.0f, WeatherKind::Rain, 3.5f},
        {1.0f, WeatherKind::Storm, 8.0f},
        {-1.0f, WeatherKind::Storm, 0.0f},
        {0.5f, WeatherKind::Snow, std::pow(0.5f, 1.8f) * 3.0f},
        {0.5f, WeatherKind::Blizzard, std::pow(0.5f, 1.3f) * 17.5f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(weather_rate(WindSample{1, 0, c.strength}, c.kind), c.rate) << c.strength;
}

TEST(WeatherSnowIntensity, BandsAndLabels) {
    struct Case {
        std::uint16_t level;
        std::uint8_t intensity;
    };
    // The bands change between 24'576 and 24'577 and between 44'236 and 44'237. The three winter
    // snow levels, 16'384, 32'768 and 55'705, fall into bands 0, 1 and 2.
    const Case cases[] = {{0, 0},      {16'384, 0}, {24'576, 0}, {24'577, 1}, {32'768, 1},
                          {44'236, 1}, {44'237, 2}, {55'705, 2}, {65'535, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(snow_intensity(c.level), c.intensity) << c.level;

    EXPECT_EQ(weather_kind_label(WeatherKind::Snow, 44'237), "Snow (heavy)");
    EXPECT_EQ(weather_kind_label(WeatherKind::Snow, 24'576), "Snow (light)");
    EXPECT_EQ(weather_kind_label(WeatherKind::HighWind, 0), "High wind");
    EXPECT_EQ(WeatherStateError::unsupported_schema(25).message(), "unsupported weather schema 25");
    EXPECT_EQ(WeatherStateError::invalid("stale weather epoch").message(),
              "invalid weather state: stale weather epoch");
}

TEST(WeatherSnapshotValidate, Bounds) {
    const std::string bounds = "record is internally inconsistent: weather snapshot bounds";
    struct Case {
        const char* name;
        std::function<void(WeatherState&)> change;
        std::string error;
    };
    // Both the index that `at` gives and the segment start divided by 300'000 are accepted. Limits
    // count as inside: 1'800'000 ms into a segment passes and one more does not. The refusals
    // share one text, so the row name tells which change went wrong.
    const Case cases[] = {
        {"at", [](WeatherState&) {}, ""},
        {"schema 25", [](WeatherState& s) { s.schema = 25; }, bounds},
        {"season offset 4", [](WeatherState& s) { s.season_offset = 4; }, bounds},
        {"season length 0", [](WeatherState& s) { s.season_length_ms = 0; }, bounds},
        {"season length at most", [](WeatherState& s) { s.season_length_ms = 100'000'000'000'000ULL; }, ""},
        {"season length above", [](WeatherState& s) { s.season_length_ms = 100'000'000'000'001ULL; }, bounds},
        {"clock above", [](WeatherState& s) { s.clock_ms = 100'000'000'000'001ULL; }, bounds},
        {"segment after clock", [](WeatherState& s) { s.segment_start_ms = s.clock_ms + 1; }, bounds},
        {"clock 1800000 into segment", [](WeatherState& s) { s.clock_ms = s.segment_start_ms + 1'800'000; }, ""},
        {"clock 1800001 into segment", [](WeatherState& s) { s.clock_ms = s.segment_start_ms + 1'800'001; }, bounds},
        {"transition 300001", [](WeatherState& s) { s.transition_ms = 300'001; }, bounds},
        {"short segment index", [](WeatherState& s) { s.segment_index = s.segment_start_ms / 300'000; }, ""},
        {"other segment index", [](WeatherState& s) { s.segment_index += 1; }, bounds},
        {"temperature 6000", [](WeatherState& s) { s.temperature = 6'000; }, ""},
        {"temperature 6001", [](WeatherState& s) { s.temperature = 6'001; }, bounds},
        {"temperature -8001", [](WeatherState& s) { s.temperature = -8'001; }, bounds},
        {"lightning seed only", [](WeatherState& s) { s.lightning_seed = 5; s.lightning_start_tick = 0; }, bounds},
        {"lightning start only", [](WeatherState& s) { s.lightning_seed = 0; s.lightning_start_tick = 5; }, bounds},
        {"lightning both", [](WeatherState& s) { s.lightning_seed = 5; s.lightning_start_tick = 5; }, ""},
    };
    for (const Case& c : cases) {
        // A fresh valid state for each row, so no change carries over to the next.
        WeatherState s = WeatherState::at(false, 11, 1, 7, {3'600'500, 1'000'000, 2, {}}, 1);
        c.change(s);
        const auto v = WeatherSnapshot{s}.validate();
        EXPECT_EQ(v ? std::string() : v.error().message(), c.error) << c.name;
    }
}

TEST(WeatherSnapshotDecode, EnumIndicesAndOptionTag) {
    WeatherState s = WeatherState::at(false, 3, 1, 2, {0, 1, 0, {}}, 0);
    // The forced kind is the last field and optional; without it the body would not end in a tag
    // and an index.
    s.force_kind(WeatherKind::Blizzard, 0);
    // The first pass only counts bytes, and the second writes into a buffer of just that size.
    BodyWriter size = BodyWriter::size_pass();
    WeatherSnapshot{s}.encode_body(size);
    std::vector<std::uint8_t> body(size.size());
    BodyWriter w(body);
    WeatherSnapshot{s}.encode_body(w);
    ASSERT_TRUE(w.ok());
    // The body ends with the forced kind: tag 01, index 05.
    ASSERT_EQ(body[body.size() - 2], 0x01);
    ASSERT_EQ(body[body.size() - 1], 0x05);

    struct Case {
        std::size_t from_end;
        std::uint8_t byte;
        DecodeError error;
    };
    // Blizzard has index 5 and is the last kind, so 6 is the first bad one. An option tag can only
    // be 0 or 1.
    const Case cases[] = {
        {1, 0x06, DecodeError::InvalidValue}, // forced kind past Blizzard
        {2, 0x02, DecodeError::BadOption},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = body;
        bad[bad.size() - c.from_end] = c.byte;
        BodyReader r(bad);
        auto d = WeatherSnapshot::decode_body(r);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
    }
    // The clock source (sixth field) past Ticks: schema 26, four zero u64, then index 2.
    const std::vector<std::uint8_t> source = {0x1A, 0, 0, 0, 0, 0x02};
    BodyReader r(source);
    auto d = WeatherSnapshot::decode_body(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), DecodeError::InvalidValue);
}

} // namespace
} // namespace quarn_protocol
