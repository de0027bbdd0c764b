/*
 * Pins down the bounded channel: capacity, the order of values, what a refusal returns, and how
 * closing shows on each side. Handles are dropped by moving them into a local of a nested block,
 * whose end destroys them. The last test runs a real consumer thread against a channel of one
 * slot.
 */
#include <quarn_core/channel.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quarn_core::make_channel;
using quarn_core::RecvError;
using quarn_core::SendError;

TEST(BoundedChannel, AFullChannelRefusesAndHandsTheValueBack) {
    auto [tx, rx] = make_channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, SendError::Full);
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_EQ(rx.try_recv().value(), "a");
    ASSERT_TRUE(tx.try_send("c"));
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(BoundedChannel, ClosesWhenTheLastSenderOrTheReceiverGoes) {
    {
        // Queued values are still taken after the last sender went; then the channel is closed.
        auto [tx, rx] = make_channel<int>(4);
        // With a second sender alive, dropping the first must not close the channel.
        auto copy = tx;
        ASSERT_TRUE(tx.try_send(1));
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), 1);
        EXPECT_EQ(rx.recv(1ms).error(), RecvError::Empty) << "one sender is left";
        { auto gone = std::move(copy); }
        // Closed must win over Empty here: the queue is drained and no sender is left, so there is
        // nothing to wait for.
        EXPECT_EQ(rx.recv(10s).error(), RecvError::Closed);
    }
    {
        auto [tx, rx] = make_channel<std::string>(4);
        ASSERT_TRUE(tx.try_send("queued"));
        { auto gone = std::move(rx); }
        // One of four slots is taken, so this refusal can come from the missing receiver but not
        // from a full queue.
        auto refused = tx.try_send("late");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error, SendError::Closed);
        EXPECT_EQ(refused.error().value, "late");
    }
}

TEST(BoundedChannel, RecvWaitsAtMostItsTimeOut) {
    auto [tx, rx] = make_channel<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv(30ms).error(), RecvError::Empty);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 2s);
}

TEST(BoundedChannel, AWaitingReceiverWakesForAValueAndForTheClose) {
    auto [tx, rx] = make_channel<int>(1);
    std::vector<int> got;
    std::thread consumer([&rx, &got] {
        for (;;) {
            auto v = rx.recv(10s);
            if (!v) {
                if (v.error() == RecvError::Closed)
                    return;
                // Empty is just a time-out; the thread ends on Closed alone, so the join below
                // depends on the sender being dropped.
                continue;
            }
            got.push_back(*v);
        }
    });
    // Capacity 1: every value is offered until it fits, so all arrive, in order.
    for (int i = 0; i < 2000; ++i)
        while (!tx.try_send(i))
            std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    { auto gone = std::move(tx); }
    consumer.join();
    // The bound is half the 10 s receive time-out, so a close that fails to wake the receiver
    // shows up as a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the close must wake the waiting receiver";
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

} // namespace
