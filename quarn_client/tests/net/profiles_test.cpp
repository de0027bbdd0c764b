/*
 * Feeds the timing profiles made-up clock readings, so that window ends, totals and maxima can be
 * checked exactly and without waiting. The section timer measures up to the real present instead,
 * so its spans are checked with lower bounds. The control reader's profile also publishes the
 * running handler in a slot shared under a mutex.
 */
#include <quarn_client/net/profiles.hpp>

#include <gtest/gtest.h>

namespace qn = quarn_client::net;
using namespace std::chrono_literals;

namespace {

// The first iteration opens the window at its own time. The 300th closes it and clears the count,
// the start and the snapshot total, so the iteration after it opens a new window at t0 + 6 s.
TEST(Profiles, MoverProfileReportsEvery300Iterations) {
    qn::MoverProfile p;
    const auto t0 = qn::Clock::time_point{} + 1s;
    p.snapshot_total = 3ms;
    for (int i = 0; i < 299; ++i)
        p.record_iteration(t0 + i * 16ms);
    EXPECT_EQ(p.iterations, 299u);
    EXPECT_EQ(p.window_start, t0);
    p.record_iteration(t0 + 5s);
    EXPECT_EQ(p.iterations, 0u);
    EXPECT_FALSE(p.window_start);
    EXPECT_EQ(p.snapshot_total, qn::Duration{});
    p.record_iteration(t0 + 6s);
    EXPECT_EQ(p.iterations, 1u);
    EXPECT_EQ(p.window_start, t0 + 6s);
}

TEST(Profiles, StallWarningThreshold) {
    struct Case {
        qn::Duration elapsed;
        bool warns;
    };
    // The threshold is inclusive: 30 ms warns, one nanosecond less does not.
    for (const Case c : {Case{30ms, true}, Case{29'999'999ns, false}, Case{1s, true},
                         Case{0ns, false}})
        EXPECT_EQ(qn::warn_mover_section_stalled("snapshot", c.elapsed), c.warns)
            << c.elapsed.count();
}

TEST(Profiles, ControlReaderWindowsAndLabelOrder) {
    auto slot = std::make_shared<qn::ControlHandlerSlot>();
    const auto t0 = qn::Clock::time_point{} + 10s;
    qn::ControlReaderProfile p(slot, t0);

    p.begin_handler("transaction", t0 + 1ms);
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_EQ(slot->label, "transaction");
        EXPECT_EQ(slot->started, t0 + 1ms);
    }
    EXPECT_FALSE(p.end_handler(t0 + 3ms));
    EXPECT_FALSE(slot->started);
    p.begin_handler("closed", t0 + 4ms);
    EXPECT_FALSE(p.end_handler(t0 + 4ms + 1500us));
    p.begin_handler("baseline-begin", t0 + 5ms);
    EXPECT_FALSE(p.end_handler(t0 + 6ms));
    p.begin_handler("transaction", t0 + 7ms);
    EXPECT_FALSE(p.end_handler(t0 + 12ms));

    // A handler-less end after the window still reports, in label order.
    const auto summary = p.end_handler(t0 + 5s);
    // The two transaction spans, 3 - 1 = 2 ms and 12 - 7 = 5 ms, give n=2, total 7 and max 5.0.
    // Reporting also empties the stages, so nothing is counted twice.
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (std::vector<std::string>{
                            "baseline-begin: n=1 total_ms=1 max_ms=1.0",
                            "closed: n=1 total_ms=1.5 max_ms=1.5",
                            "transaction: n=2 total_ms=7 max_ms=5.0",
                        }));
    EXPECT_TRUE(p.stages().empty());

    // The next window holds only what was seen since.
    p.begin_handler("snow", t0 + 6s);
    // From 6 s to 10 s + 250 us is 4000.25 ms; the maximum has one decimal, hence 4000.2.
    const auto next = p.end_handler(t0 + 10s + 250us);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (std::vector<std::string>{"snow: n=1 total_ms=4000.25 max_ms=4000.2"}));
}

TEST(Profiles, SectionTimerAddsOneSpan) {
    // Start times in the past replace real work: 20 ms lifts the total from 5 to at least 25 but
    // leaves the maximum at 100, while 200 ms raises it.
    qn::Duration total = 5ms, max = 100ms;
    std::uint64_t count = 2;
    { qn::SectionTimer t(total, max, count, qn::Clock::now() - 20ms); }
    EXPECT_GE(total, 25ms);
    EXPECT_EQ(max, 100ms);
    EXPECT_EQ(count, 3u);
    { qn::SectionTimer t(total, max, count, qn::Clock::now() - 200ms); }
    EXPECT_GE(max, 200ms);
    EXPECT_EQ(count, 4u);
}

TEST(Profiles, PhaseLinesGiveEachTotalInMilliseconds) {
    const std::vector<qn::ProfilePhase> phases{{"connect", 1500ms}, {"join", 2s + 125ms}, {"idle", 0ns}};
    EXPECT_EQ(qn::profile_phase_lines(phases), (std::vector<std::string>{
                                                   "phase connect: total_ms=1500",
                                                   "phase join: total_ms=2125",
                                                   "phase idle: total_ms=0",
                                               }));
    EXPECT_TRUE(qn::profile_phase_lines({}).empty());
}

} // namespace
