/*
 * Covers the control channel from the bytes of one envelope up to the closing of a connection. The
 * first tests need no network: they pin the envelope layout, the order of decoding checks and the
 * sequence windows. The others join a client to a scripted server, send records, heartbeats and
 * goodbyes, and compare what the peer saw with the client's counters and close reason. The
 * liveness tests shorten or stretch the timers so that the one ending under test comes first, and
 * some stall the control stream to keep a heartbeat write waiting.
 */
#include <gtest/gtest.h>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/baseline_records.hpp>

#include "client_fixture.hpp"

using namespace quarn_net;
using namespace quarn_testsupport;
using quarn_net_test::Client;
using quarn_protocol::ControlProbe;

namespace {

// The head bytes are followed by the given number of zeros, so bytes({1}, 8) is nine bytes: a kind
// and a zero 64-bit sequence.
std::vector<std::uint8_t> bytes(std::initializer_list<int> head, std::size_t zeros = 0) {
    std::vector<std::uint8_t> v;
    for (int b : head)
        v.push_back(static_cast<std::uint8_t>(b));
    v.resize(v.size() + zeros, 0);
    return v;
}

// Appends x with its lowest byte first: 600 is 0x258 and becomes 58 02 00 00.
std::vector<std::uint8_t> le32(std::vector<std::uint8_t> v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return v;
}

TEST(ControlEnvelope, DecodeErrorsInOrder) {
    struct Case {
        std::vector<std::uint8_t> frame;
        std::string text;
    };
    // Declares 70000 bytes but carries 3, so it is both over the cap and cut short. The expected
    // text shows that the cap is checked first.
    std::vector<std::uint8_t> inner_big = le32(bytes({1}, 8), 70000);
    inner_big.resize(inner_big.size() + 3);
    // A length of 10 is within the cap, but 5 bytes follow, so this one gets past the cap check
    // and fails as truncated.
    std::vector<std::uint8_t> inner_short = le32(bytes({1}, 8), 10);
    inner_short.resize(inner_short.size() + 5);
    // Declares 600 bytes of reason and carries none; as with the inner record, the cap is reported
    // before the missing bytes.
    std::vector<std::uint8_t> bye_long = le32(bytes({2}), 600);
    // Past the kind byte, the sizes in the messages leave it out: a 1 followed by 11 zeros is 12
    // bytes long, yet is reported as 11 against the 12 that sequence and length take up. Likewise
    // a goodbye with 3 more bytes lacks one of the 4 for its length.
    const Case cases[] = {
        {{}, "control envelope is 0 bytes; need at least 1"},
        {bytes({1}, 11), "control envelope is 11 bytes; need at least 12"},
        {bytes({0}, 7), "truncated heartbeat seq"},
        {inner_big, "inner record frame declares 70000 bytes; cap is 65536"},
        {inner_short, "truncated inner record"},
        {bye_long, "goodbye reason is 600 bytes; cap is 512"},
        {bytes({2}, 3), "control envelope is 3 bytes; need at least 4"},
        {bytes({3}), "unknown control envelope kind 3"},
    };
    for (const auto& c : cases) {
        auto r = ControlEnvelope::decode(c.frame, 65536);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.text);
    }
    // A heartbeat with extra bytes decodes; the inner record's codec error is wrapped.
    auto hb = bytes({0, 4, 0, 0, 0, 0, 0, 0, 0, 99});
    // The sequence is the eight bytes after the kind, here 4, and the trailing 99 is ignored.
    EXPECT_EQ(ControlEnvelope::decode(hb, 65536).value(), (ControlEnvelope{ControlEnvelope::Heartbeat{4}}));
    // The envelope is sound, since it declares 3 bytes and has 3, but a record header takes four.
    // The failure therefore comes from the record codec, and the envelope error only wraps it.
    auto bad_inner = le32(bytes({1}, 8), 3);
    bad_inner.insert(bad_inner.end(), {0x1a, 0x00, 0x16});
    auto e = ControlEnvelope::decode(bad_inner, 65536);
    EXPECT_TRUE(e.error().is<ControlEnvelopeError::Inner>());
    EXPECT_EQ(e.error().message().rfind("inner record: ", 0), 0u);
}

TEST(ControlEnvelope, WireLayoutAndGoodbyeReasons) {
    // Heartbeat seq 0x0102: 00, then the u64 little-endian.
    ControlEnvelope hb{ControlEnvelope::Heartbeat{0x0102}};
    EXPECT_EQ(hb.encode(65536).value(), bytes({0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
    // InnerRecord: 01, seq, u32 length, the record (header 1A 00 16 00, probe_id varint, bool).
    ControlEnvelope rec{ControlEnvelope::InnerRecord{3, ControlProbe{5, true}}};
    EXPECT_EQ(rec.encode(65536).value(),
              bytes({1, 3, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0x1a, 0x00, 0x16, 0x00, 5, 1}));
    // The cap given to encode() bounds the inner record alone: the 13 bytes of envelope head are
    // not in the 6 that exceed it.
    EXPECT_EQ(rec.encode(5).error().message(), "inner record frame declares 6 bytes; cap is 5");
    std::string r512(512, 'x');
    ControlEnvelope bye{ControlEnvelope::Goodbye{r512}};
    auto enc = bye.encode(65536).value();
    // One byte of kind, four of length and the longest reason allowed: 1 + 4 + 512.
    EXPECT_EQ(enc.size(), 517u);
    EXPECT_EQ(ControlEnvelope::decode(enc, 65536).value(), bye);
    EXPECT_EQ(ControlEnvelope{ControlEnvelope::Goodbye{r512 + "x"}}.encode(65536).error().message(),
              "goodbye reason is 513 bytes; cap is 512");
    auto invalid = le32(bytes({2}), 3);
    invalid.insert(invalid.end(), {'a', 0xff, 'b'});
    auto g = ControlEnvelope::decode(invalid, 65536).value();
    // A byte that is not UTF-8 does not fail the decoding; it is replaced by U+FFFD, the bytes EF
    // BF BD. The literal is split because the b would otherwise be read as one more digit of the
    // hex escape.
    EXPECT_EQ(std::get<ControlEnvelope::Goodbye>(g.value).reason, "a\xef\xbf\xbd" "b");
}

TEST(SequenceWindow, ControlAndDatagramWindows) {
    // With no window behind the highest sequence, only a number above everything seen so far is
    // fresh.
    SequenceWindow control(0);
    using O = SequenceWindow::Outcome;
    std::vector<O> got;
    for (std::uint64_t s : {1, 2, 5, 3, 5})
        got.push_back(control.observe(s));
    // After 5 the late 3 is stale although it never came before, and so is the repeated 5.
    EXPECT_EQ(got, (std::vector<O>{O::Fresh, O::Fresh, O::Fresh, O::Stale, O::Stale}));
    EXPECT_EQ(control.accepted(), 3u);
    EXPECT_EQ(control.stale(), 2u);
    SequenceWindow dgram(256);
    EXPECT_EQ(dgram.observe(1000), O::Fresh);
    // The highest is 1000, and 1000 - 256 = 744 is the oldest number still accepted, once. Its
    // repeat is a duplicate, and 743 is too old even the first time.
    EXPECT_EQ(dgram.observe(744), O::Fresh);
    EXPECT_EQ(dgram.observe(744), O::Stale);
    EXPECT_EQ(dgram.observe(743), O::Stale);
    EXPECT_EQ(dgram.observe(1001), O::Fresh);
}

// A control reader as the client's own task does it: frames, envelopes, the window, counters.
asio::awaitable<std::vector<std::uint64_t>> read_fresh(std::shared_ptr<NetConnection> c, int envelopes) {
    std::vector<std::uint64_t> fresh;
    // Held for the whole loop, so no other reader can take frames from the middle of the stream.
    auto recv = co_await c->control_recv().lock();
    for (int i = 0; i < envelopes; ++i) {
        auto frame = co_await read_frame(recv->stream, c->control_record_cap());
        // A read error and the clean end of the stream both stop the loop, so the caller may get
        // fewer sequences than it asked envelopes for.
        if (!frame || !*frame)
            break;
        auto env = ControlEnvelope::decode(**frame, c->control_record_cap());
        if (!env)
            break;
        *co_await c->last_control_received().lock() = std::chrono::steady_clock::now();
        if (auto* hb = std::get_if<ControlEnvelope::Heartbeat>(&env->value))
            recv->last_heartbeat_seq = hb->seq;
        if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value)) {
            auto window = co_await c->control_window().lock();
            // A stale record raises its own counter only; it enters neither records_recv nor the
            // returned list.
            if (window->observe(inner->seq) == SequenceWindow::Outcome::Stale) {
                c->counters()->stale_received.fetch_add(1);
            } else {
                c->counters()->records_recv.fetch_add(1);
                fresh.push_back(inner->seq);
            }
        }
    }
    co_return fresh;
}

TEST(ControlChannel, RecordsRoundTripWithSequencesFromOneAndStaleOnesDropped) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    ASSERT_TRUE(peer);
    std::uint64_t sent_bytes = 0;
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto seq = client.run(conn->send_control_record(ControlProbe{100 + i, true})).value();
        EXPECT_EQ(seq, i + 1);
        // Each record costs 19 bytes, 57 for the three. The ids 100 to 102 are below 128 and so
        // fit one varint byte.
        sent_bytes += 13 + 4 + 1 + 1;  // envelope head, record header, probe_id varint, bool
    }
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto env = peer->next_envelope().value();
        auto& inner = std::get<ControlEnvelope::InnerRecord>(env.value);
        EXPECT_EQ(inner.seq, i + 1);
        EXPECT_EQ(std::get<ControlProbe>(inner.record), (ControlProbe{100 + i, true}));
    }
    // The first heartbeat now carries the next sequence: 4.
    auto hb = client.run(conn->write_heartbeat(encode_heartbeat(conn->control_sequence().load()),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    EXPECT_EQ(hb.kind, HeartbeatWrite::Kind::Written);
    EXPECT_EQ(peer->next_envelope().value(), (ControlEnvelope{ControlEnvelope::Heartbeat{4}}));
    auto stats = conn->path_stats();
    EXPECT_EQ(stats.records_sent, 3u);
    EXPECT_EQ(stats.app_bytes_sent, sent_bytes);  // the heartbeat write alone counts nothing

    // The window has no tolerance for reordering, so the 3 that arrives after 5 is dropped: four
    // records sent, three counted as received and one as stale.
    for (std::uint64_t s : {1, 2, 5, 3})
        peer->send_record(ControlProbe{s, true}, s);
    auto fresh = client.run(read_fresh(conn, 4));
    EXPECT_EQ(fresh, (std::vector<std::uint64_t>{1, 2, 5}));
    EXPECT_EQ(conn->path_stats().records_recv, 3u);
    EXPECT_EQ(conn->path_stats().stale_received, 1u);

    // With the counter at its last value there is no sequence left to follow it, so the send is
    // refused instead of wrapping round to numbers already used, and the count of records sent
    // stays at 3.
    conn->control_sequence().store(UINT64_MAX);
    auto exhausted = client.run(conn->send_control_record(ControlProbe{1, false}));
    EXPECT_EQ(exhausted.error().message(), "quic connection: control sequence exhausted");
    EXPECT_EQ(conn->path_stats().records_sent, 3u);
}

TEST(ControlChannel, SilentPeerIsClosedWithIdleTimeout) {
    auto server = TestServer::start();
    Client client;
    auto config = quarn_net_test::short_config();
    auto conn = client.join(*server, config).value();
    auto peer = server->next_peer();
    peer->go_silent();
    // The sender is never used but has to stay in scope, because the loss of a watch's sender
    // wakes its receiver too.
    auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
    auto start = std::chrono::steady_clock::now();
    // Returns only once liveness has given up on the peer, so everything below looks at a
    // connection already closed.
    client.run(conn->run_liveness(stop_rx));
    auto end = std::chrono::steady_clock::now();
    // Silence counts from the last thing received, which under load can be well before `start`.
    auto last = client.run([](auto c) -> asio::awaitable<quarn_net::NetConnection::Clock::time_point> {
        co_return *co_await c->last_received().lock();
    }(conn));
    EXPECT_GE(end - last, std::chrono::milliseconds(1000));
    // The limit is one second; the wide upper bound leaves room for a loaded machine.
    EXPECT_LT(end - start, std::chrono::seconds(4));
    EXPECT_FALSE(conn->is_open());
    EXPECT_NE(conn->close_reason_text().value().find("idle timeout"), std::string::npos);
    auto seen = peer->wait_closed(std::chrono::seconds(2)).value_or("");
    EXPECT_EQ(seen, "closed by peer: application error 1: idle timeout");
    // At one heartbeat every 50 ms about 20 fit into the second of silence; asking for 3 tolerates
    // slow scheduling.
    EXPECT_GE(conn->path_stats().heartbeats_sent, 3u);
    // Each heartbeat is 9 bytes, the kind and a 64-bit sequence. The equality also shows that no
    // records were sent and that liveness does count its heartbeat bytes, unlike a bare
    // write_heartbeat.
    EXPECT_EQ(conn->path_stats().app_bytes_sent, 9 * conn->path_stats().heartbeats_sent);
}

TEST(ControlChannel, StopValueEndsLivenessAndLeavesTheConnectionOpen) {
    auto server = TestServer::start();
    Client client;
    auto config = quarn_net_test::short_config();
    // Far longer than the test runs, so a close for idleness cannot be mistaken for an effect of
    // the stop.
    config.idle_timeout = std::chrono::seconds(10);
    config.heartbeat_interval = std::chrono::seconds(10);  // one heartbeat at once, then a wait
    auto conn = client.join(*server, config).value();
    auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
    auto done = asio::co_spawn(client.rt.executor(), conn->run_liveness(stop_rx), asio::use_future);
    // Stop once the first heartbeat is out: a stop during its write would close the connection.
    for (int i = 0; i < 2000 && conn->path_stats().heartbeats_sent == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ends the task during its ten-second wait for the next heartbeat; the 2 s limit below shows
    // that the stop cuts that wait short.
    stop_tx.send(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(conn->is_open()) << conn->close_reason_text().value_or("");
    EXPECT_EQ(conn->path_stats().heartbeats_sent, 1u);
    // Close in order so no task of either side is left waiting when the runtimes stop.
    auto peer = server->next_peer();
    conn->close("client complete");
    // close() only starts the closing; awaiting closed() lets it finish before the client goes out
    // of scope.
    client.run(conn->closed());
    EXPECT_EQ(peer->wait_closed(std::chrono::seconds(2)).value_or(""),
              "closed by peer: application error 0: client complete");
}

TEST(ControlChannel, ARunningLivenessTaskKeepsItsConnectionAlive) {
    auto server = TestServer::start();
    Client client;
    auto config = quarn_net_test::short_config();
    config.idle_timeout = std::chrono::seconds(10);
    config.heartbeat_interval = std::chrono::seconds(10);
    auto conn = client.join(*server, config).value();
    std::weak_ptr<NetConnection> weak = conn;
    auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
    auto done = asio::co_spawn(client.rt.executor(), conn->run_liveness(stop_rx), asio::use_future);
    conn.reset();  // the task is now the only owner
    // The test has dropped its own reference, so the object lives on only through the client's
    // tasks.
    EXPECT_FALSE(weak.expired());
    // A temporary reference, just long enough to call close(). It is given up again at once, or
    // the last check could never succeed.
    conn = weak.lock();
    ASSERT_TRUE(conn);
    conn->close("client complete");
    conn.reset();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The future can become ready before the last reference inside the runtime is gone, so expiry
    // is polled for about a second instead of being tested once.
    for (int i = 0; i < 1000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
}

TEST(ControlChannel, AFailedHeartbeatWriteClosesWithCodeOne) {
    auto server = TestServer::start();
    Client client;
    auto config = quarn_net_test::short_config();
    // Keeps the idle time-out far away, so the close can only come from the failed write.
    config.idle_timeout = std::chrono::seconds(10);
    auto conn = client.join(*server, config).value();
    auto peer = server->next_peer();
    // After the goodbye the control send stream is finished: the next heartbeat cannot be written.
    ASSERT_TRUE(client.run(conn->send_goodbye("client complete")).has_value());
    auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
    client.run(conn->run_liveness(stop_rx));
    EXPECT_FALSE(conn->is_open());
    EXPECT_EQ(peer->wait_closed(std::chrono::seconds(2)).value_or(""),
              "closed by peer: application error 1: heartbeat write failed");
}

TEST(ControlChannel, GoodbyeAndCloseReachThePeer) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    // Goodbye comes before close: it finishes the control stream in good order, and the peer can
    // then still read the envelope and the end of the stream.
    auto sent = client.run(conn->send_goodbye("client complete"));
    EXPECT_TRUE(sent.has_value());
    conn->close("client complete");
    client.run(conn->closed());
    EXPECT_EQ(peer->next_envelope().value(), (ControlEnvelope{ControlEnvelope::Goodbye{"client complete"}}));
    EXPECT_TRUE(peer->wait_control_finished(std::chrono::seconds(2)));
    // An orderly close carries application code 0, while liveness failures such as the idle
    // time-out carry 1.
    EXPECT_EQ(peer->wait_closed(std::chrono::seconds(2)).value_or(""),
              "closed by peer: application error 0: client complete");
    EXPECT_TRUE(conn->close_reason_text().has_value());
    // After the goodbye the stream is finished: a record fails at its write.
    auto late = client.run(conn->send_control_record(ControlProbe{1, false}));
    EXPECT_FALSE(late.has_value());
}

// A goodbye whose envelope does not encode is a framing error of the stream carrying the
// envelope's error, and nothing is written: the peer's next envelope is the goodbye that fits.
TEST(ControlChannel, AGoodbyeThatDoesNotEncodeFailsAsAStreamFramingErrorAndWritesNothing) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    // One byte over the cap of 512, the smallest reason that has to be refused.
    auto refused = client.run(conn->send_goodbye(std::string(513, 'r')));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "quic stream: goodbye reason is 513 bytes; cap is 512");
    ASSERT_EQ(refused.error().kind(), NetError::Kind::Framing);
    // The error is unwrapped layer by layer, from the connection error through framing, stream and
    // payload down to the envelope error, so callers can rely on types and not only on the text.
    const FramingError& framing = std::get<NetError::Framing>(refused.error().value).error;
    ASSERT_TRUE(framing.is<FramingError::Stream>());
    const auto& cause = std::get<FramingError::Stream>(framing.value).cause;
    ASSERT_TRUE(std::holds_alternative<PayloadError>(cause));
    const auto* envelope = std::get<PayloadError>(cause).get<ControlEnvelopeError>();
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(*envelope, (ControlEnvelopeError{ControlEnvelopeError::GoodbyeTooLong{513, 512}}));
    // Compares addresses: the accessor must lead to the error stored inside this object, not to an
    // equal copy.
    EXPECT_EQ(refused.error().control_envelope_error(), envelope);
    // The refused attempt must leave the control stream unfinished, or this second goodbye could
    // not be written.
    EXPECT_TRUE(client.run(conn->send_goodbye("client complete")).has_value());
    EXPECT_EQ(peer->next_envelope().value(), (ControlEnvelope{ControlEnvelope::Goodbye{"client complete"}}));
}

// A BaselinePart control record of exactly `size` encoded bytes.
quarn_protocol::BaselinePart record_of_size(std::size_t size) {
    quarn_protocol::BaselinePart part;
    part.transfer_id = 1;
    // Searching spares the test a fixed figure for the record's overhead, but that overhead has to
    // lie between 1 and 100 bytes for a match to be found. The size must be at least 100, since
    // the unsigned subtraction would wrap below that.
    for (std::size_t n = size - 100; n < size; ++n) {
        part.payload.assign(n, 0x33);
        auto bytes = quarn_protocol::encode_record(part, 1 << 20);
        if (bytes && bytes->size() == size)
            return part;
    }
    // ADD_FAILURE and not FAIL, because FAIL returns without a value and this function has one to
    // return.
    ADD_FAILURE() << "no payload gives " << size << " bytes";
    return part;
}

TEST(ControlChannel, TheLargestRecordFillsTheControlFrameExactly) {
    auto server = TestServer::start();
    Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    // Envelope: kind, seq and length (13 bytes), then the record: 13 + 65523 = 65536, the cap.
    auto fits = record_of_size(65523);
    auto seq = client.run(conn->send_control_record(fits));
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    auto env = peer->next_envelope().value();
    EXPECT_EQ(std::get<quarn_protocol::BaselinePart>(std::get<ControlEnvelope::InnerRecord>(env.value).record), fits);
    // The byte counter takes in the whole envelope, its 13-byte head included.
    EXPECT_EQ(conn->path_stats().app_bytes_sent, 65536u);
    // One byte more gives 13 + 65524 = 65537. The cap is measured on the whole envelope, so a
    // record below 65536 bytes can still be refused.
    auto over = client.run(conn->send_control_record(record_of_size(65524)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "record is 65537 bytes; channel cap is 65536");
    // The refused record is not counted; the 1 is the one that fitted.
    EXPECT_EQ(conn->path_stats().records_sent, 1u);
}

// Fills the control stream until a write waits that only more credit from the peer could release;
// the waiting writer holds the send lock. The peer reads nothing, so about 387 frames of 65,058
// bytes pass (the 8 MiB stream window and 16 MiB more unacknowledged) before one waits for good.
void block_control_writes(Client& client, const std::shared_ptr<NetConnection>& conn) {
    auto flood = [](std::shared_ptr<NetConnection> c) -> asio::awaitable<void> {
        quarn_protocol::BaselinePart big;
        big.payload.assign(65000, 0x44);
        // Each send starts after the one before it has returned, so at most one of these writes is
        // waiting. The loop ends when a send fails, for instance because the connection closes.
        while ((co_await c->send_control_record(big)).has_value()) {
        }
    };
    // Detached, since the last write is meant not to return. The coroutine holds its own reference
    // to the connection until that write ends.
    asio::co_spawn(client.rt.executor(), flood(conn), asio::detached);
    // A writer that waits only for acknowledgements still in flight is not blocked yet: under a
    // thread sanitizer on a loaded machine the peer can take seconds to acknowledge them.
    for (int i = 0; i < 6000 && conn->is_open(); ++i) {
        // Asked again every 10 ms, for about a minute at least, so a slow machine gets time to
        // fill the windows.
        if (client.run(conn->control_write_stalled()))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their
    // own test as well.
    FAIL() << "no control write stalled after " << conn->path_stats().records_sent
           << " records; closed: " << conn->close_reason_text().value_or("no");
}

TEST(ControlChannel, AHeartbeatWriteThatWaitsClosesOnStopOrDeadline) {
    struct Case {
        const char* name;
        bool stop;
        std::string closed;
    };
    const Case cases[] = {
        {"stop during write", true, "closed by peer: application error 0: liveness stopped during write"},
        {"write deadline", false, "closed by peer: application error 1: heartbeat write timeout"},
    };
    for (const auto& c : cases) {
        auto server = TestServer::start();
        Client client;
        auto config = quarn_net_test::short_config();
        // The idle timeout is also the transport's: it must outlast the peer's pauses under load
        // (seconds under a thread sanitizer while it buffers the unread 8 MiB), or the transport
        // closes the connection before the heartbeat deadline can.
        config.idle_timeout = std::chrono::seconds(c.stop ? 10 : 5);
        config.keep_alive_interval = std::chrono::milliseconds(50);  // the transport stays alive meanwhile
        auto conn = client.join(*server, config).value();
        auto peer = server->next_peer();
        // Must come before the flood: a peer that reads would keep granting credit, and the writes
        // would never stall.
        peer->pause_reading(true);
        ASSERT_NO_FATAL_FAILURE(block_control_writes(client, conn)) << c.name;
        // Filling the stream can take seconds, in which the time since the last control message
        // has grown. Setting it to now gives the heartbeat its full deadline, which the lower
        // bound further down depends on.
        client.run([](std::shared_ptr<NetConnection> c) -> asio::awaitable<int> {
            *co_await c->last_control_received().lock() = std::chrono::steady_clock::now();
            co_return 0;
        }(conn));
        auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
        auto start = std::chrono::steady_clock::now();
        auto done = asio::co_spawn(client.rt.executor(), conn->run_liveness(stop_rx), asio::use_future);
        if (c.stop) {
            // Gives liveness time to start its heartbeat and get stuck behind the stalled writer,
            // so that the stop arrives during a write and not between two.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop_tx.send(true);
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        if (!c.stop) {
            // Closing any earlier would mean that something other than the write deadline ended
            // the wait.
            EXPECT_GE(std::chrono::steady_clock::now() - start, config.idle_timeout) << c.name;
        }
        // The peer tells the two endings apart: a requested stop closes with code 0, a missed
        // deadline with code 1.
        EXPECT_EQ(peer->wait_closed(std::chrono::seconds(10)).value_or(""), c.closed) << c.name;
    }
}

} // namespace

namespace {

// The race itself, over a free and a stalled control stream: which side finished first.
TEST(ControlChannel, HeartbeatRaceReportsWrittenDeadlineOrStopped) {
    // The stop can come in two ways, as a value sent or as the sender's disappearance. Both must
    // end the race at once and are told apart only by owner_alive.
    enum class Expect { Written, WriteDeadline, Stopped, OwnerGone };
    struct Case {
        const char* name;
        bool stall;
        std::chrono::milliseconds deadline;
        Expect expect;
    };
    const Case cases[] = {
        {"free stream", false, std::chrono::seconds(5), Expect::Written},
        {"stalled past its deadline", true, std::chrono::milliseconds(300), Expect::WriteDeadline},
        {"stop while stalled", true, std::chrono::seconds(20), Expect::Stopped},
        {"stop owner gone while stalled", true, std::chrono::seconds(20), Expect::OwnerGone},
    };
    using O = HeartbeatRaceOutcome;
    for (const auto& c : cases) {
        auto server = TestServer::start();
        Client client;
        auto config = quarn_net_test::short_config();
        config.idle_timeout = std::chrono::seconds(30);
        config.keep_alive_interval = std::chrono::milliseconds(50);
        auto conn = client.join(*server, config).value();
        auto peer = server->next_peer();
        if (c.stall) {
            peer->pause_reading(true);
            ASSERT_NO_FATAL_FAILURE(block_control_writes(client, conn)) << c.name;
        }
        // Confirms the setting of each case before the race starts, including that the free stream
        // is not stalled.
        EXPECT_EQ(client.run(conn->control_write_stalled()), c.stall) << c.name;
        auto [stop_tx, stop_rx] = quarn_net::async::make_watch<bool>(false);
        // Kept in an optional so that one case can destroy the sender in the middle of the race,
        // while the others keep it alive to the end of the round.
        std::optional<quarn_net::async::WatchSender<bool>> stop_owner(std::move(stop_tx));
        const auto start = std::chrono::steady_clock::now();
        // Connection, receiver and deadline are passed by value into the coroutine frame, which
        // the race then uses without depending on the locals of this test.
        auto race = [](std::shared_ptr<NetConnection> conn, quarn_net::async::WatchReceiver<bool> stop,
                       std::chrono::steady_clock::time_point deadline) -> asio::awaitable<O> {
            co_return co_await heartbeat_write_with_deadline(*conn, encode_heartbeat(9), deadline, stop);
        };
        auto done = asio::co_spawn(client.rt.executor(), race(conn, stop_rx, start + c.deadline), asio::use_future);
        if (c.expect == Expect::Stopped || c.expect == Expect::OwnerGone) {
            // Lets the race reach its wait on the stalled stream, so that the stop interrupts a
            // write already pending.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.expect == Expect::Stopped)
                stop_owner->send(true);
            else
                stop_owner.reset();
        }
        // Shorter than the 20 s deadline of the two stop cases, so neither can get through by
        // running into its deadline.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        const O outcome = done.get();
        const auto took = std::chrono::steady_clock::now() - start;
        switch (c.expect) {
        case Expect::Written: {
            const auto* w = std::get_if<O::Written>(&outcome.value);
            ASSERT_NE(w, nullptr) << c.name;
            EXPECT_TRUE(w->result.has_value()) << c.name;
            EXPECT_EQ(peer->next_envelope().value(), (ControlEnvelope{ControlEnvelope::Heartbeat{9}}));
            break;
        }
        case Expect::WriteDeadline:
            EXPECT_TRUE(std::holds_alternative<O::WriteDeadline>(outcome.value)) << c.name;
            // The 300 ms are a lower bound only; under load the race may end later, but never
            // before them.
            EXPECT_GE(took, c.deadline) << c.name;
            break;
        case Expect::Stopped:
        case Expect::OwnerGone:
            ASSERT_TRUE(std::holds_alternative<O::Stopped>(outcome.value)) << c.name;
            // True when the stop came as a value, false when the sender was destroyed.
            EXPECT_EQ(std::get<O::Stopped>(outcome.value).owner_alive, c.expect == Expect::Stopped) << c.name;
            EXPECT_LT(took, std::chrono::seconds(5)) << c.name;  // it did not wait for the write
            break;
        }
        // Only the heartbeat that got through counts as one (the race alone counts nothing).
        EXPECT_EQ(conn->path_stats().heartbeats_sent, 0u) << c.name;
        // Also ends the flood in the stalled cases: its waiting write fails once the connection is
        // closed, and its coroutine can give up its reference.
        conn->close("client complete");
        client.run(conn->closed());
    }
}

} // namespace
