/*
 * Exercises the bounded control channel and the SessionLink that reads from it, without any
 * connection. Numbered probes go in through a ControlSender; the link hands out records it holds
 * before those still in the channel, and ends with Closed once the sender is gone and the channel
 * is empty. Because that end depends on the sender's destruction, the tests that read to the end
 * move it into a coroutine or a scope that finishes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include <quarn_client/net/session_link.hpp>

#include "net_runtime.hpp"

using namespace quarn_client::net;
using quarn_client_test::NetRuntime;
using quarn_protocol::ControlProbe;
using quarn_protocol::ControlRecord;

namespace {

InboundControl probe(std::uint64_t id) { return InboundControl::record(ControlProbe{id, false}); }

// Gives 0 for anything that is not a probe, so tests that use this helper number their probes from
// 1.
std::uint64_t link_probe_id(const InboundControl& item) {
    auto* r = item.record_ptr();
    if (!r || !std::holds_alternative<ControlProbe>(*r))
        return 0;
    return std::get<ControlProbe>(*r).probe_id;
}

SessionLink::SendFunction no_send() {
    return [](ControlRecord) -> asio::awaitable<SessionLink::SendResult> { co_return 1; };
}

} // namespace

TEST(ControlChannel, FullChannelMakesTheSenderWaitAndKeepsOrder) {
    NetRuntime rt;
    auto [tx, rx] = make_control_channel(kControlChannelCapacity);
    // 64 items fill the channel to kControlChannelCapacity, so the next try_send is refused rather
    // than queued.
    for (std::uint64_t i = 1; i <= 64; ++i) {
        auto item = probe(i);
        ASSERT_TRUE(tx.try_send(item));
    }
    auto extra = probe(65);
    EXPECT_FALSE(tx.try_send(extra));
    // A blocking send of the 65th and 66th completes only after the receiver takes items.
    auto sent = rt.spawn([](ControlSender tx) -> asio::awaitable<bool> {
        // The only sender lives in this coroutine, so it is destroyed when both sends are done;
        // that closes the channel and lets the reading loop below end.
        bool a = co_await tx.send(probe(65));
        bool b = co_await tx.send(probe(66));
        co_return a && b;
    }(std::move(tx)));
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    SessionLink link(std::move(rx), no_send());
    std::vector<std::uint64_t> got = rt.run([](SessionLink& link) -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> ids;
        for (;;) {
            auto item = co_await link.recv();
            if (item.is_terminal()) {
                EXPECT_TRUE(std::holds_alternative<InboundControl::Closed>(item.value));
                break;
            }
            ids.push_back(link_probe_id(item));
        }
        co_return ids;
    }(link));
    EXPECT_TRUE(sent.get());
    ASSERT_EQ(got.size(), 66u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i + 1);
}

TEST(ControlChannel, SendFailsOnceTheReceiverIsGone) {
    NetRuntime rt;
    auto [tx, rx] = make_control_channel(2);
    auto a = probe(1), b = probe(2);
    ASSERT_TRUE(tx.try_send(a));
    ASSERT_TRUE(tx.try_send(b));
    // tx is passed by reference so that it can be queried afterwards; blocked.get() below waits
    // for the coroutine before tx goes out of scope.
    auto blocked = rt.spawn([](ControlSender& tx) -> asio::awaitable<bool> { co_return co_await tx.send(probe(3)); }(tx));
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    { auto gone = std::move(rx); }
    // Destroying the receiver must wake the waiting send with false. The two probes already
    // accepted are discarded with it, hence the queue count of 0.
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_EQ(tx.queued(), 0u);
}

TEST(SessionLink, TwoReadersTakingTurnsGetEveryItemOnce) {
    NetRuntime rt(4);
    auto [tx, rx] = make_control_channel(kControlChannelCapacity);
    auto link = std::make_shared<SessionLink>(std::move(rx), no_send());
    constexpr std::uint64_t kItems = 2000;
    auto reader = [](std::shared_ptr<SessionLink> link) -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> ids;
        for (;;) {
            auto item = co_await link->recv();
            // The closed state must be seen by both readers: if the first one used it up, the
            // other would wait on and its get() would never return.
            if (item.is_terminal())
                co_return ids;
            ids.push_back(link_probe_id(item));
        }
    };
    auto r1 = rt.spawn(reader(link));
    auto r2 = rt.spawn(reader(link));
    rt.run([](ControlSender tx) -> asio::awaitable<void> {
        for (std::uint64_t i = 1; i <= kItems; ++i)
            EXPECT_TRUE(co_await tx.send(probe(i)));
    }(std::move(tx)));
    auto a = r1.get();
    auto b = r2.get();
    // Each reader sees its items in channel order; together they see every item exactly once.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    // With the merged ids sorted, a lost probe shows in the size and a duplicate in the sequence,
    // even if one of each cancel out in the count.
    ASSERT_EQ(a.size(), kItems);
    for (std::uint64_t i = 0; i < kItems; ++i)
        EXPECT_EQ(a[i], i + 1);
}

TEST(SessionLink, HeldRecordsReachTheApplierFirstInOrder) {
    NetRuntime rt;
    auto [tx, rx] = make_control_channel(kControlChannelCapacity);
    SessionLink link(std::move(rx), no_send());
    for (std::uint64_t id : {10, 11})
        EXPECT_TRUE(rt.run(tx.send(probe(id))));
    // These are held after 10 and 11 entered the channel, yet must come out before them, in the
    // order they were held.
    for (std::uint64_t id : {1, 2, 3})
        EXPECT_TRUE(hold_incoming_record(link, ControlProbe{id, false}));
    EXPECT_EQ(link.held_count(), 3u);
    { auto done = std::move(tx); }
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 5; ++i)
        order.push_back(link_probe_id(rt.run(link.next_incoming_record())));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 10, 11}));
    EXPECT_TRUE(std::holds_alternative<InboundControl::Closed>(rt.run(link.next_incoming_record()).value));
    EXPECT_EQ(link.held_count(), 0u);
}

TEST(SessionLink, HeldRecordCapFollowsTheBaselineBudget) {
    struct Case {
        std::uint64_t budget;
        std::size_t cap;
    };
    // The cap is the budget divided by 65536, rounded down, and at least 64: 65 * 65536 + 65535
    // gives 65, and 256 MiB gives 4096.
    const Case cases[] = {
        {0, 64},
        {64ull * 65536, 64},
        {65ull * 65536 + 65535, 65},
        {256ull << 20, 4096},
        {std::numeric_limits<std::uint64_t>::max(), static_cast<std::size_t>(std::numeric_limits<std::uint64_t>::max() / 65536)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_record_cap_for_budget(c.budget), c.cap) << c.budget;

    auto [tx, rx] = make_control_channel();
    SessionLink link(std::move(rx), no_send());
    link.set_baseline_budget(0);
    for (std::uint64_t i = 0; i < 64; ++i)
        ASSERT_TRUE(hold_incoming_record(link, ControlProbe{i, false}));
    // At the cap a further record is refused and counted; it does not push out an older one.
    EXPECT_FALSE(hold_incoming_record(link, ControlProbe{64, false}));
    EXPECT_EQ(link.held_count(), 64u);
    EXPECT_EQ(link.held_records_refused(), 1u);
    // The records kept are the first 64, in order.
    EXPECT_EQ(std::get<ControlProbe>(*link.take_held()).probe_id, 0u);
}

TEST(SessionLink, LinkWithoutConnectionSendsThroughItsFunctionAndKeepsAGoodbye) {
    NetRuntime rt;
    auto sent = std::make_shared<std::vector<ControlRecord>>();
    auto [tx, rx] = make_control_channel();
    // Answers with the number of records sent so far, so the first send returns 1.
    SessionLink link(std::move(rx), [sent](ControlRecord r) -> asio::awaitable<SessionLink::SendResult> {
        sent->push_back(std::move(r));
        co_return sent->size();
    });
    EXPECT_EQ(link.connection(), nullptr);
    EXPECT_EQ(rt.run(link.send_control_record(ControlProbe{7, true})).value(), 1u);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(std::get<ControlProbe>((*sent)[0]).probe_id, 7u);
    EXPECT_FALSE(link.goodbye_reason().has_value());
    link.set_goodbye_reason("catch-up exhausted");
    EXPECT_EQ(link.goodbye_reason(), "catch-up exhausted");
    // A goodbye reason and the text of a closed connection are kept apart: setting the first
    // leaves the second empty.
    EXPECT_FALSE(link.close_reason_text().has_value());
}
