#include <quarn_sim/snow/snow.hpp>

#include <gtest/gtest.h>

namespace quarn_sim {
namespace {

using quarn_protocol::WeatherKind;

constexpr std::int64_t kHistoryFullSnow = 143'166;
constexpr std::int64_t kHistoryFullMelt = -71'583;
constexpr SnowColumnMask kHistoryAllColumns{~0ull, ~0ull, ~0ull, ~0ull};

quarn_protocol::WeatherState history_weather(WeatherKind kind, std::uint16_t level, std::int16_t temperature) {
    quarn_protocol::WeatherState weather;
    weather.kind = kind;
    weather.precipitation = level;
    weather.temperature = temperature;
    return weather;
}

TEST(SnowHistory, RateOfTheTick) {
    struct Case {
        WeatherKind kind;
        std::uint16_t level;
        std::int16_t temperature;
        std::int64_t rate;
    };
    // Snowing: [level × 2^33 / 3,932,100,000]; otherwise -[t × 2^32 / 120,000,000].
    const Case cases[] = {
        {WeatherKind::Snow, 65535, 0, 143'166},      {WeatherKind::Blizzard, 32768, -100, 71'584},
        {WeatherKind::Snow, 0, -2000, 0},            {WeatherKind::Snow, 65535, 1, -36},
        {WeatherKind::Clear, 0, 2000, -71'583},      {WeatherKind::Clear, 0, 32767, -71'583},
        {WeatherKind::Rain, 65535, -500, 0},         {WeatherKind::Storm, 65535, 0, 0},
        {WeatherKind::Rain, 65535, 1000, -35'791},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snow_rate(history_weather(c.kind, c.level, c.temperature)), c.rate)
            << int(c.kind) << " " << c.level << " " << c.temperature;
}

TEST(SnowHistory, SegmentsExtendWhileTheRateHoldsAndAppendWhenItChanges) {
    // 17 surfaces: one of them is always behind the 16 advanced per tick and holds the history.
    SnowState held;
    for (std::int32_t i = 0; i < 17; ++i)
        held.open_cohort({i, 0, 0}, 1, kHistoryAllColumns);
    for (std::uint64_t tick = 1; tick <= 10; ++tick)
        ASSERT_TRUE(held.tick(history_weather(WeatherKind::Snow, 65535, 0), tick));
    const std::deque<ClimateSegment> ten{{1, 10, kHistoryFullSnow}};
    EXPECT_EQ(held.history().segments, ten);
    // Rain below freezing is a new zero rate; the lagging surface has reached tick 10 by then, so
    // the first segment goes.
    ASSERT_TRUE(held.tick(history_weather(WeatherKind::Rain, 65535, -500), 11));
    const std::deque<ClimateSegment> eleven{{11, 11, 0}};
    EXPECT_EQ(held.history().segments, eleven);
    EXPECT_EQ(held.history().total, 10 * kHistoryFullSnow);
    EXPECT_EQ(held.history().last_tick, 11u);

    // The same tick again changes nothing, whatever the weather says.
    const SnowClimateHistory before = held.history();
    ASSERT_TRUE(held.tick(history_weather(WeatherKind::Clear, 0, 2000), 11));
    ASSERT_TRUE(held.tick(history_weather(WeatherKind::Clear, 0, 2000), 5));
    EXPECT_EQ(held.history().segments, before.segments);
    EXPECT_EQ(held.history().total, before.total);
    EXPECT_EQ(held.history().upper, before.upper);
    EXPECT_EQ(held.history().last_tick, before.last_tick);
}

TEST(SnowHistory, LongMeltEmptiesBothEnvelopesWhileTheTotalFalls) {
    SnowState snow;
    // 30,000 ticks at the full melt take more than the whole 2^31 of a full surface.
    ASSERT_TRUE(snow.tick_rate(kHistoryFullMelt, 30'000));
    ASSERT_TRUE(snow.tick_rate(kHistoryFullMelt, 40'000));
    EXPECT_EQ(snow.history().lower, 0);
    EXPECT_EQ(snow.history().upper, 0);
    EXPECT_EQ(snow.history().total, i128{40'000} * kHistoryFullMelt);
    snow.open_cohort({0, 0, 5}, 1, kHistoryAllColumns);
    EXPECT_EQ(snow.cohorts_of({0, 0, 5})->front().depth, 0u);
    EXPECT_EQ(snow.cohorts_of({0, 0, 5})->front().known_tick, 40'000u);

    // Then snow: the bare envelope rises from 0, the full one stays capped.
    ASSERT_TRUE(snow.tick_rate(kHistoryFullSnow, 40'010));
    EXPECT_EQ(snow.history().lower, 10 * kHistoryFullSnow);
    EXPECT_EQ(snow.history().upper, 10 * kHistoryFullSnow);
    EXPECT_EQ(snow.history().fresh_depth(), 10u * kHistoryFullSnow);
}

TEST(SnowHistory, ReplaySaturatesSegmentBySegment) {
    SnowState snow;
    ASSERT_TRUE(snow.tick_rate(0, 100));
    // A terrain change queued at 100 keeps the history from there.
    snow.queue_now({0, 0}, 100);
    ASSERT_TRUE(snow.tick_rate(kHistoryFullMelt, 200));
    ASSERT_TRUE(snow.tick_rate(kHistoryFullSnow, 400));
    ASSERT_TRUE(snow.tick_rate(-36, 600));
    ASSERT_EQ(snow.history().segments.size(), 3u);
    const SnowKey key{0, 0, 7};
    snow.update_cohort(key, 9, kHistoryAllColumns, 100, 600);
    EXPECT_EQ(snow.cohorts_of(key)->front().known_tick, 100u);
    EXPECT_EQ(snow.cohorts_of(key)->front().depth, 0u);
    snow.advance_cohorts(key);
    // 100 ticks of melt on bare ground stay at 0; then 200 × 143,166 and 200 × −36. Without the
    // per-segment clamp the sum would be 21,467,700.
    EXPECT_EQ(snow.cohorts_of(key)->front().depth, 28'626'000u);
    EXPECT_EQ(snow.cohorts_of(key)->front().known_tick, 600u);
    const std::map<std::uint64_t, std::uint64_t> references{{600, 1}};
    EXPECT_EQ(snow.history().reference_counts, references);
    EXPECT_TRUE(snow.changed_keys().contains(key));
}

TEST(SnowHistory, TicksAdvanceSixteenKeysRoundRobin) {
    SnowState snow;
    for (std::int32_t i = 0; i < 20; ++i)
        snow.open_cohort({i, 0, 0}, 1, kHistoryAllColumns);
    ASSERT_TRUE(snow.tick_rate(kHistoryFullSnow, 1));
    EXPECT_EQ(snow.advance_cursor(), (SnowKey{15, 0, 0}));
    EXPECT_EQ(snow.cohorts_of({15, 0, 0})->front().known_tick, 1u);
    EXPECT_EQ(snow.cohorts_of({16, 0, 0})->front().known_tick, 0u);
    ASSERT_TRUE(snow.tick_rate(kHistoryFullSnow, 2));
    // Keys 16..19, then wrapping to 0..11.
    EXPECT_EQ(snow.advance_cursor(), (SnowKey{11, 0, 0}));
    EXPECT_EQ(snow.cohorts_of({19, 0, 0})->front().depth, 2u * kHistoryFullSnow);
    EXPECT_EQ(snow.cohorts_of({12, 0, 0})->front().depth, 1u * kHistoryFullSnow);
    EXPECT_EQ(snow.cohorts_of({12, 0, 0})->front().known_tick, 1u);
}

TEST(SnowHistory, AtTheBoundTheCohortHoldingTheOldestSegmentIsBroughtForward) {
    SnowState snow;
    // 16 keys are advanced per tick: with 65,537 keys the last one is still unvisited after 4096
    // ticks and holds every segment.
    constexpr std::int32_t kKeys = 65'537;
    for (std::int32_t i = 0; i < kKeys; ++i)
        snow.open_cohort({i >> 8, i & 255, 0}, 1, kHistoryAllColumns);
    for (std::uint64_t tick = 1; tick <= 4096; ++tick)
        ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(tick & 1), tick));
    ASSERT_EQ(snow.history().segments.size(), 4096u);
    const SnowClimateHistory before = snow.history();
    const SnowKey oldest{(kKeys - 1) >> 8, (kKeys - 1) & 255, 0};
    const SnowCohort held = snow.cohorts_of(oldest)->front();
    ASSERT_EQ(held.known_tick, 0u);

    // A new rate at the bound: the cohort is brought to the last tick, the history drops what
    // nothing needs any more and takes the new segment.
    ASSERT_TRUE(snow.tick_rate(5, 4097));
    // Brought to tick 4096 at the bound, then on to 4097 by the new tick's slice, which wrapped to
    // it: 2048 ticks of rate 1 and one of rate 5 on top of its first depth.
    const SnowCohort& moved = snow.cohorts_of(oldest)->front();
    EXPECT_EQ(moved.known_tick, 4097u);
    EXPECT_EQ(before.replay(held.depth, held.known_tick), held.depth + 2048u);
    EXPECT_EQ(moved.depth, held.depth + 2048u + 5u);
    // The other cohorts, known from tick 1 on, still need the rest: one segment out, one in.
    EXPECT_EQ(snow.history().segments.size(), 4096u);
    EXPECT_EQ(snow.history().segments.front().start, 2u);
    EXPECT_EQ(snow.history().segments.back(), (ClimateSegment{4097, 4097, 5}));
    EXPECT_EQ(snow.history().total, before.total + 5);
    EXPECT_EQ(snow.history().last_tick, 4097u);
    EXPECT_TRUE(snow.tick_rate(0, 4098));
}

TEST(SnowHistory, TwoRunsOfOneWeatherAgree) {
    const auto run = [] {
        SnowState snow;
        for (std::int32_t i = 0; i < 40; ++i)
            snow.open_cohort({i, 0, 0}, 1, kHistoryAllColumns);
        for (std::uint64_t tick = 1; tick <= 3000; ++tick) {
            const bool snowing = (tick / 250) % 3 != 2;
            const auto weather = snowing ? history_weather(WeatherKind::Snow, static_cast<std::uint16_t>(tick * 21), -300)
                                         : history_weather(WeatherKind::Clear, 0, static_cast<std::int16_t>(tick % 2500));
            EXPECT_TRUE(snow.tick(weather, tick));
        }
        std::vector<std::uint64_t> depths;
        for (const auto& [key, cohorts] : snow.cohorts())
            depths.push_back(snow.history().replay(cohorts.front().depth, cohorts.front().known_tick));
        return std::pair{snow.history().total, depths};
    };
    const auto first = run();
    EXPECT_EQ(first, run());
    // Every surface opened at tick 0 saw the same weather.
    for (const std::uint64_t depth : first.second)
        EXPECT_EQ(depth, first.second.front());
}

} // namespace
} // namespace quarn_sim
