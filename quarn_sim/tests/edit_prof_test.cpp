/*
 * Checks the per-thread timing samples: how a Span or a direct call turns elapsed time into a
 * named entry, when entries are dropped, and what happens once a thread's list is destroyed. Tests
 * that compare entries by index run their lambda through prof_samples_on_fresh_thread, since
 * samples already on a thread would shift sizes and positions. The thread-exit test starts threads
 * itself, because the order in which thread_local objects die is what it depends on.
 */
#include <quarn_sim/prof.hpp>

#include <quarn_core/expect.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <type_traits>
#include <thread>
#include <vector>

#include "prof_test_support.hpp"

namespace quarn_sim::prof {
namespace {

TEST(EditProf, ListKeepsTheFirst4096SamplesAndDropsTheRest) {
    // The inclusive bound makes one call more than the list holds, and the Span after it is
    // another, so both ways of recording meet a full list. Had the list overwritten its oldest
    // entries, index 0 would no longer hold 0 ns.
    const auto samples = prof_samples_on_fresh_thread([] {
        for (std::int64_t i = 0; i <= static_cast<std::int64_t>(kSamplesPerThread); ++i)
            record_duration(i % 2 == 0 ? names::kStageTotal : names::kCommitTotal, std::chrono::nanoseconds(i));
        { Span late(names::kTickIce); }
    });
    ASSERT_EQ(samples.size(), kSamplesPerThread);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const SpanSample want{i % 2 == 0 ? "stage.total" : "commit.total", 0, static_cast<std::uint32_t>(i)};
        ASSERT_EQ(samples[i], want) << i;
    }
}

TEST(EditProf, SpanLeftByAnUnwindingInvariantFailureRecords) {
    const auto samples = prof_samples_on_fresh_thread([] {
        try {
            // Unwinding destroys inner before outer, so commit.validate closes first and is entry
            // 0.
            Span outer(names::kCommitPrepare);
            Span inner(names::kCommitValidate);
            QUARN_EXPECT(false, "an expectation that fails");
        } catch (const quarn_core::InvariantError&) {
        }
    });
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].name, "commit.validate");
    EXPECT_EQ(samples[1].name, "commit.prepare");
    for (const SpanSample& sample : samples)
        EXPECT_LT(sample.nanoseconds, 1'000'000'000u);
}

// Destroyed after the thread's sample list when made before it: its span closes on a thread
// whose list is gone.
struct SpanAtThreadExit {
    ~SpanAtThreadExit() { Span late(names::kTickIce); }
};

TEST(EditProf, ASpanClosedAfterItsThreadsListIsGoneNeverThrows) {
    static_assert(std::is_nothrow_destructible_v<Span>);
    // The body runs in a child process: an exception leaving ~Span would end it through
    // std::terminate, so exit code 0 shows that none did.
    EXPECT_EXIT(
        {
            std::thread([] {
                // Construction order matters: at_exit exists before the first Span records, and
                // thread_local objects are destroyed in reverse, so the list goes first.
                thread_local SpanAtThreadExit at_exit;
                (void)&at_exit;
                { Span first(names::kTickPipeline); }
            }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Direct callers still learn of the broken invariant.
    std::thread([] {
        struct EndAtThreadExit {
            ~EndAtThreadExit() {
                // The catch must sit inside the destructor; destructors are noexcept by default,
                // so an escaping InvariantError would terminate the test program.
                try {
                    end_span(names::kTickIce, Clock::now());
                    ADD_FAILURE() << "end_span after the list is gone returned";
                } catch (const quarn_core::InvariantError&) {
                }
            }
        };
        thread_local EndAtThreadExit at_exit;
        (void)&at_exit;
        { Span first(names::kTickPipeline); }
    }).join();
}

TEST(EditProf, DurationsSplitIntoSecondsAndNanosecondsSaturatingAtZero) {
    using std::chrono::nanoseconds;
    struct Case {
        nanoseconds elapsed;
        std::uint64_t seconds;
        std::uint32_t nanos;
    };
    // 1'500'000'001 ns splits into 1 s and a remainder of 500'000'001 ns; a negative time becomes
    // 0 and 0 rather than wrapping in the unsigned fields.
    const Case cases[] = {
        {nanoseconds(0), 0, 0},
        {nanoseconds(-5), 0, 0},
        {nanoseconds(999'999'999), 0, 999'999'999},
        {nanoseconds(1'000'000'000), 1, 0},
        {nanoseconds(1'500'000'001), 1, 500'000'001},
        {nanoseconds(86'400'000'000'007), 86'400, 7},
    };
    const auto samples = prof_samples_on_fresh_thread([&] {
        for (const Case& c : cases)
            record_duration(names::kPlayersWindowCollider, c.elapsed);
        // A start read later than the close saturates too.
        end_span(names::kPlayersSweep, Clock::now() + std::chrono::seconds(5));
    });
    ASSERT_EQ(samples.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(samples[i], (SpanSample{"players.window.collider", cases[i].seconds, cases[i].nanos})) << i;
    EXPECT_EQ(samples.back(), (SpanSample{"players.sweep", 0, 0}));
}

TEST(EditProf, ThreadsKeepSeparateLists) {
    std::vector<SpanSample> first;
    std::vector<SpanSample> second;
    // Each value equals the number of entries its thread records, so a mix-up between lists shows
    // in both size and content. The samples are fetched on the recording thread, as thread_samples
    // takes no thread to read from.
    auto record = [](std::vector<SpanSample>& out, int count) {
        for (int i = 0; i < count; ++i)
            record_duration(names::kWaterStep, std::chrono::nanoseconds(count));
        out = thread_samples();
    };
    std::thread a([&] { record(first, 3); });
    std::thread b([&] { record(second, 5); });
    a.join();
    b.join();
    EXPECT_EQ(first, std::vector<SpanSample>(3, SpanSample{"water.step", 0, 3}));
    EXPECT_EQ(second, std::vector<SpanSample>(5, SpanSample{"water.step", 0, 5}));
}

} // namespace
} // namespace quarn_sim::prof
