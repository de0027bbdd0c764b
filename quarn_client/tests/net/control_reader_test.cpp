#include <gtest/gtest.h>

#include <thread>

#include <quarn_client/net/control_reader.hpp>

#include <quarn_replica/testing/replica_fixture.hpp>
#include "loopback_link.hpp"

using namespace quarn_client::net;
using quarn_replica::testing::LogCapture;
using quarn_client_test::LoopbackClient;
using quarn_net::ControlEnvelope;
using quarn_protocol::ControlProbe;
using quarn_testsupport::TestServer;

namespace {

std::uint64_t probe_id(const InboundControl& item) {
    auto* r = item.record_ptr();
    return r && std::holds_alternative<ControlProbe>(*r) ? std::get<ControlProbe>(*r).probe_id : 0;
}

quarn_testsupport::TestServerOptions quiet() {
    quarn_testsupport::TestServerOptions o;
    o.echo_probes = false;
    return o;
}

} // namespace

/// A client joined over loopback to a test server that does not echo probes, with the server's
/// side of the connection.
class ControlReader : public ::testing::Test {
protected:
    void SetUp() override {
        server = TestServer::start(quiet());
        conn = client.join(*server);
        peer = server->next_peer();
        ASSERT_TRUE(peer);
    }

    std::unique_ptr<TestServer> server;
    LoopbackClient client;
    std::shared_ptr<quarn_net::NetConnection> conn;
    std::shared_ptr<quarn_testsupport::TestPeer> peer;
};

TEST_F(ControlReader, HeartbeatsAndRepeatedRecordsNeverReachTheChannel) {
    const auto before = client.rt.run([](auto c) -> asio::awaitable<Clock::time_point> {
        co_return *co_await c->last_control_received().lock();
    }(conn));
    for (std::uint64_t seq : {5, 6, 7})
        peer->send_envelope(ControlEnvelope{ControlEnvelope::Heartbeat{seq}});
    peer->send_record(ControlProbe{1, false}, 1);
    peer->send_record(ControlProbe{2, false}, 1);  // repeats sequence 1
    peer->send_record(ControlProbe{3, false}, 2);
    auto first = client.rt.run(recv_control(*conn));
    auto second = client.rt.run(recv_control(*conn));
    EXPECT_EQ(probe_id(first), 1u);
    EXPECT_EQ(probe_id(second), 3u);
    EXPECT_EQ(conn->counters()->stale_received.load(), 1u);
    EXPECT_EQ(conn->counters()->records_recv.load(), 2u);
    client.rt.run([](auto c, Clock::time_point before) -> asio::awaitable<void> {
        auto recv = co_await c->control_recv().lock();
        EXPECT_EQ(recv->last_heartbeat_seq, 7u);
        EXPECT_GT(*co_await c->last_received().lock(), before);
        EXPECT_GT(*co_await c->last_control_received().lock(), before);
    }(conn, before));
}

// Whoever lets go of the link last closes the connection, so a session that ends early leaves no
// connection open behind it.
TEST_F(ControlReader, DroppingTheLastLinkClosesTheConnection) {
    auto link = start_control_reader(client.rt.executor(), conn);
    link.reset();
    const auto reason = peer->wait_closed(std::chrono::seconds(5));
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("client control pump stopped"), std::string::npos) << *reason;
}

// A read that fails because the session closed its own connection is not a fault to warn about;
// one on a connection the peer closed is.
TEST_F(ControlReader, TheSessionsOwnCloseIsNoReadFailure) {
    LogCapture logs;
    auto link = start_control_reader(client.rt.executor(), conn);
    link->note_closing();
    conn->close("client complete");
    EXPECT_TRUE(client.rt.run(link->recv()).is_terminal());
    EXPECT_EQ(logs.count("client reliable control read failed"), 0u);
}

TEST_F(ControlReader, GoodbyeEndsTheChannelWithItsReasonKept) {
    LogCapture logs;
    auto link = start_control_reader(client.rt.executor(), conn);
    peer->send_record(ControlProbe{9, false});
    peer->send_envelope(ControlEnvelope{ControlEnvelope::Goodbye{"catch-up exhausted"}});
    EXPECT_EQ(probe_id(client.rt.run(link->recv())), 9u);
    auto end = client.rt.run(link->recv());
    EXPECT_TRUE(std::holds_alternative<InboundControl::Closed>(end.value));
    EXPECT_EQ(link->goodbye_reason(), "catch-up exhausted");
    // The reader has ended: the channel stays closed.
    EXPECT_TRUE(std::holds_alternative<InboundControl::Closed>(client.rt.run(link->recv()).value));
    EXPECT_EQ(logs.count("control read failed"), 0u);
}

TEST_F(ControlReader, OversizedFrameGivesOneWarningAndOneFailedItem) {
    LogCapture logs;
    const auto cap = conn->control_record_cap();
    auto link = start_control_reader(client.rt.executor(), conn);
    peer->send_frame(std::vector<std::uint8_t>(cap + 1, 0));
    peer->send_record(ControlProbe{4, false});
    auto item = client.rt.run(link->recv());
    auto* failed = std::get_if<InboundControl::Failed>(&item.value);
    ASSERT_NE(failed, nullptr);
    const std::string text =
        "framed record declares " + std::to_string(cap + 1) + " bytes; channel cap is " + std::to_string(cap);
    EXPECT_EQ(failed->error.message(), text);
    // Nothing follows the terminal item, not even the record sent after the bad frame.
    EXPECT_TRUE(std::holds_alternative<InboundControl::Closed>(client.rt.run(link->recv()).value));
    EXPECT_EQ(logs.count("client reliable control read failed"), 1u);
    EXPECT_EQ(logs.count("error=" + text), 1u);
}

// An envelope that does not decode is a framing error of the stream, its cause the envelope's.
TEST_F(ControlReader, UndecodableEnvelopeFailsAsAStreamFramingError) {
    peer->send_frame({3});
    auto item = client.rt.run(recv_control(*conn));
    auto* failed = std::get_if<InboundControl::Failed>(&item.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.message(), "quic stream: unknown control envelope kind 3");
    ASSERT_EQ(failed->error.kind(), quarn_net::NetError::Kind::Framing);
    const auto& framing = std::get<quarn_net::NetError::Framing>(failed->error.value).error;
    EXPECT_TRUE(framing.is<quarn_net::FramingError::Stream>());
    ASSERT_NE(failed->error.control_envelope_error(), nullptr);
    EXPECT_EQ(*failed->error.control_envelope_error(),
              (quarn_net::ControlEnvelopeError{quarn_net::ControlEnvelopeError::UnknownKind{3}}));
}

TEST_F(ControlReader, StalledReceiverMakesTheReaderWaitWithoutLossOrReorder) {
    auto [tx, rx] = make_control_channel(kControlChannelCapacity);
    auto reader = client.rt.spawn(run_control_reader(conn, std::move(tx)));
    constexpr std::uint64_t kRecords = 100;
    for (std::uint64_t i = 1; i <= kRecords; ++i)
        peer->send_record(ControlProbe{i, false});
    // The reader fills the 64 slots and then waits: records 65.. stay on the stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conn->counters()->records_recv.load() < 65 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(conn->counters()->records_recv.load(), 65u);  // 64 queued, one in hand
    auto link = std::make_unique<SessionLink>(
        std::move(rx), [](quarn_protocol::ControlRecord) -> asio::awaitable<SessionLink::SendResult> { co_return 0; });
    for (std::uint64_t i = 1; i <= kRecords; ++i)
        ASSERT_EQ(probe_id(client.rt.run(link->recv())), i);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Dropping the receiving end ends the reader at its next send.
    link.reset();
    peer->send_record(ControlProbe{kRecords + 1, false});
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ControlWatchdog, OneWarningPerHandlerRunBusyForMoreThanTenSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const Clock::time_point t0{};
    struct Check {
        Clock::time_point started;  // the handler run the slot shows
        Clock::time_point at;
        bool warns;
    };
    const Clock::time_point run_a = t0 + milliseconds(500), run_b = t0 + seconds(40);
    const Check checks[] = {
        // A 25 s handler run seen every 5 s: one warning, at the first check past 10 s.
        {run_a, t0 + seconds(5), false},
        {run_a, t0 + seconds(10), false},
        {run_a, t0 + seconds(15), true},
        {run_a, t0 + seconds(20), false},
        {run_a, t0 + seconds(25), false},
        // A later run warns again; exactly 10 s busy does not count, one nanosecond more does.
        {run_b, run_b + seconds(10), false},
        {run_b, run_b + seconds(10) + std::chrono::nanoseconds(1), true},
        // A slot whose start lies in the future counts as zero busy.
        {run_b + seconds(100), run_b + seconds(50), false},
    };
    LogCapture logs;
    ControlHandlerSlot slot;
    slot.label = "transaction";
    ControlWatchdog watchdog;
    for (const auto& c : checks) {
        slot.started = c.started;
        EXPECT_EQ(watchdog.check(slot, c.at), c.warns) << (c.at - t0).count();
    }
    EXPECT_EQ(logs.count("control reader has been in one handler for a long time"), 2u);
    EXPECT_EQ(logs.count("kind=transaction busy_s=14"), 1u);
    EXPECT_EQ(logs.count("kind=transaction busy_s=10"), 1u);
    // A handler that has ended is never reported.
    slot.started.reset();
    EXPECT_FALSE(watchdog.check(slot, t0 + seconds(1000)));
}

TEST(ControlWatchdog, TaskChecksOnItsPeriodUntilAborted) {
    LogCapture logs;
    quarn_client_test::NetRuntime rt(3);
    auto slot = std::make_shared<ControlHandlerSlot>();
    slot->label = "baseline-begin";
    slot->started = Clock::time_point{};
    // Each check sees the clock 5 s later: a 25 s handler run over five checks.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto fake_now = [calls] { return Clock::time_point{} + std::chrono::seconds(5) * ++*calls; };
    asio::cancellation_signal stop;
    auto strand = asio::make_strand(rt.executor());
    std::promise<void> ended;
    asio::co_spawn(strand, watch_control_handlers(slot, std::chrono::milliseconds(1), fake_now),
                   asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls->load() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<void> stopped;
    asio::post(strand, [&] {
        stop.emit(asio::cancellation_type::all);
        stopped.set_value();
    });
    stopped.get_future().wait();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(calls->load(), 8);
    EXPECT_EQ(logs.count("control reader has been in one handler for a long time"), 1u);
    EXPECT_EQ(logs.count("kind=baseline-begin busy_s=15"), 1u);
}
