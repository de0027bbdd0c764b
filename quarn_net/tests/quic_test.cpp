/*
 * Runs the QUIC client against an in-process server and checks handshakes, stream reads and
 * writes, flow control and the release of ended connections. In the tests that need server
 * behaviour, the server side is a coroutine spawned on one runtime and kept as a future, while the
 * client side runs to its end on a second runtime and blocks the test thread. Client coroutines
 * report what they saw as text or a count, and the test body compares it. The server's future is
 * waited on after the client's run, because the server side ends on something the client does,
 * often its close.
 */
#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_net/async.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_testsupport/quic_server.hpp>

#include "loopback_fixture.hpp"
#include "quic_core.hpp"

using namespace quarn_net;
using quarn_net_test::Runtime;
using quarn_testsupport::QuicServer;

namespace {

// Declared first in a test, so that the server, endpoint and futures built on these executors are
// destroyed before the runtimes are.
struct Loopback {
    Runtime server_rt;
    Runtime client_rt;
};

// Connects and waits out the handshake with `pin` as the expected certificate digest. A connect
// error comes back as it is, while a handshake error is wrapped, so a caller can tell from the
// text at which of the two steps the attempt failed.
asio::awaitable<std::expected<QuicConnection, NetError>> dial(std::shared_ptr<ClientEndpoint> ep,
                                                              asio::ip::udp::endpoint server, Fingerprint pin) {
    auto cfg = client_crypto_config(pin, NetConfig{});
    EXPECT_TRUE(cfg.has_value());
    // connect takes only the address, so the pin has to be in the endpoint's default configuration
    // before the call.
    ep->set_default_client_config(*cfg);
    auto conn = co_await ep->connect(server);
    if (!conn)
        co_return std::unexpected(conn.error());
    // The caller gets a connection only after its handshake has ended, so a refused certificate or
    // protocol is an error here rather than in some later stream call.
    auto hs = co_await conn->handshake();
    if (!hs)
        co_return std::unexpected(NetError::quic(NetError::QuicConnection::Handshake{hs.error()}));
    co_return *conn;
}

// Binds the client to the wildcard address of the server's own family, since an IPv4 socket can't
// send to an IPv6 address. Port 0 lets the system pick a free port, and a failed bind throws from
// value() and ends the test.
std::shared_ptr<ClientEndpoint> bind_for(Runtime& rt, const asio::ip::udp::endpoint& server) {
    auto any = server.address().is_v6() ? asio::ip::make_address("::") : asio::ip::make_address("0.0.0.0");
    return bind_client_endpoint(rt.executor(), {any, 0}, std::nullopt).value();
}

// Covers the whole path once per address family: handshake, one echoed stream, close, and the
// protocol list the client offered.
TEST(Quic, HandshakeWithThePinnedCertificateAndStreamEcho) {
    for (bool v6 : {false, true}) {
        Loopback lb;
        QuicServer::Options opts;
        opts.ipv6 = v6;
        auto server = QuicServer::start(lb.server_rt.executor(), opts);
        auto ep = bind_for(lb.client_rt, server->address());
        // Server: accept, echo one stream back.
        auto served = asio::co_spawn(lb.server_rt.executor(), [](std::shared_ptr<QuicServer> server) -> asio::awaitable<std::vector<std::string>> {
            // The five-byte buffer matches the client's "hello" exactly, so this read ends on its
            // count, without the client finishing its send half.
            auto c = co_await server->accept();
            auto s = (co_await c.accept_bi()).value();
            std::vector<std::uint8_t> buf(5);
            auto n = (co_await s.recv.read_exact(buf)).value();
            EXPECT_EQ(n, 5u);
            (void)co_await s.send.write_all(buf);
            // The client reads into a buffer larger than the echo, so without this end of stream
            // its read would go on waiting.
            s.send.finish();
            // Holds the connection until the client closes it, which it does only after it has
            // read the echo.
            co_await c.closed();
            co_return co_await c.offered_alpn();
        }(server), asio::use_future);
        auto got = lb.client_rt.run([](std::shared_ptr<ClientEndpoint> ep, asio::ip::udp::endpoint addr,
                                       Fingerprint pin) -> asio::awaitable<std::string> {
            auto conn = (co_await dial(ep, addr, pin)).value();
            EXPECT_TRUE(conn.max_datagram_size().has_value());
            auto s = (co_await conn.open_bi()).value();
            std::string hello = "hello";
            (void)co_await s.send.write_all(std::vector<std::uint8_t>(hello.begin(), hello.end()));
            // Asks for 16 bytes where 5 will come: read_exact then ends at the stream's end and
            // returns 5, and only those 5 go into the result.
            std::vector<std::uint8_t> buf(16);
            auto n = (co_await s.recv.read_exact(buf)).value();
            conn.close(0, "client complete");
            co_return std::string(buf.begin(), buf.begin() + static_cast<long>(n));
        }(ep, server->address(), server->certificate().fingerprint()));
        EXPECT_EQ(got, "hello");
        // A bounded wait, since get() alone would block for good if the server coroutine never
        // ended.
        ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(served.get(), std::vector<std::string>{"quarn/4"});
    }
}

// Stopping the receive half of a stream (STOP_SENDING to the peer) must leave its send half
// working: a refused bulk stream, for one, still finishes its send half so the stream closes.
TEST(Quic, StoppingTheReceiveHalfLeavesTheSendHalfOpen) {
    Loopback lb;
    auto server = QuicServer::start(lb.server_rt.executor(), {});
    auto ep = bind_for(lb.client_rt, server->address());
    // The lambda captures nothing and takes the server as a parameter. The closure is a temporary
    // gone at the end of this statement, while the coroutine runs on with the shared_ptr held in
    // its own frame.
    auto served = asio::co_spawn(
        lb.server_rt.executor(),
        [](std::shared_ptr<QuicServer> server) -> asio::awaitable<std::string> {
            auto c = co_await server->accept();
            auto s = (co_await c.accept_bi()).value();
            // Puts the way the stream ended into the text after the bytes, so one comparison tells
            // a clean end ("hello<fin>") from an error ("hello<...>" with its message).
            auto read_all = [](RecvStream& r) -> asio::awaitable<std::string> {
                std::string got;
                std::uint8_t buf[16];
                for (;;) {
                    auto n = co_await r.read_some(buf);
                    if (!n)
                        co_return got + "<" + n.error().message() + ">";
                    // The buffer is never empty, so a read of zero bytes stands for the end of the
                    // stream.
                    if (*n == 0)
                        co_return got + "<fin>";
                    got.append(reinterpret_cast<const char*>(buf), *n);
                }
            };
            // Index 0 of the result means the deadline passed first, index 1 holds what read_all
            // returned. The reference to s.recv stays valid because this frame waits here until
            // the select ends.
            auto r = co_await async::select_until(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                                  read_all(s.recv));
            co_return r.index() == 1 ? std::get<1>(r) : std::string("<timed out>");
        }(server),
        asio::use_future);
    lb.client_rt.run([](std::shared_ptr<ClientEndpoint> ep, asio::ip::udp::endpoint addr,
                        Fingerprint pin) -> asio::awaitable<int> {
        auto conn = (co_await dial(ep, addr, pin)).value();
        auto s = (co_await conn.open_bi()).value();
        s.recv.stop(0);
        // The pause gives the stop time to reach the server and any answer time to come back, so
        // the write below meets a stream whose receive half is already stopped.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        std::string hello = "hello";
        EXPECT_TRUE((co_await s.send.write_all(std::vector<std::uint8_t>(hello.begin(), hello.end()))).has_value());
        s.send.finish();
        // Closing a QUIC connection abandons stream data not yet delivered. Without this wait the
        // close could overtake "hello" or the end of the stream.
        EXPECT_TRUE(co_await s.send.wait_acknowledged(std::chrono::seconds(5)));
        conn.close(0, "client complete");
        co_return 0;
    }(ep, server->address(), server->certificate().fingerprint()));
    // Longer than the server's own 5 s limit, so a stalled read shows as "<timed out>" in the
    // comparison below instead of as a future that isn't ready.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served.get(), "hello<fin>");
}

// Byte i of a stream the tests check: not periodic at any small step.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// A reader sleeps until a good share of an exact read has arrived: each read must still end with
// all its bytes, the stream's end or a later small write, however the bytes arrive.
TEST(Quic, ReadsCompleteWhateverPiecesTheBytesArriveIn) {
    constexpr std::size_t K = 1024;
    // `exact` picks read_exact over read_some, `size` is the buffer's length and `expect` the
    // count the read must return.
    struct Read {
        bool exact;
        std::size_t size;
        std::size_t expect;
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;  ///< written with a pause after each
        // When false the stream stays open after the last piece, so a read has to complete on its
        // byte count alone.
        bool fin;
        std::vector<Read> reads;
    };
    // The expected counts follow from the pieces: 1 + 3 + 70 K + 5 bytes fill a read of 70 K + 9,
    // and 300 K followed by the end cuts a read of 600 K short at 300 K. The 9 MiB read exceeds
    // the 8 MiB stream window, so the sender can finish only if the pending read frees window as
    // bytes come in.
    const Case cases[] = {
        {"exact read over pauses", {200 * K, 200 * K, 200 * K}, false, {{true, 600 * K, 600 * K}}},
        {"tail below the wake share", {256 * K, 44 * K}, false, {{true, 300 * K, 300 * K}}},
        {"small pieces", {1, 3, 70 * K, 5}, false, {{true, 70 * K + 9, 70 * K + 9}}},
        {"end before the read is full", {300 * K}, true, {{true, 600 * K, 300 * K}}},
        {"partial read after an exact one", {600 * K, 10}, false, {{true, 600 * K, 600 * K}, {false, 64 * K, 10}}},
        {"exact reads splitting one burst", {600 * K}, false, {{true, 100 * K, 100 * K}, {true, 500 * K, 500 * K}}},
        {"exact read past the stream window", {9 * K * K}, false, {{true, 9 * K * K, 9 * K * K}}},
    };
    for (const auto& c : cases) {
        Loopback lb;
        auto server = QuicServer::start(lb.server_rt.executor(), {});
        auto ep = bind_for(lb.client_rt, server->address());
        auto served = asio::co_spawn(
            lb.server_rt.executor(),
            [](std::shared_ptr<QuicServer> server, const Case* c) -> asio::awaitable<void> {
                auto conn = co_await server->accept();
                auto s = (co_await conn.accept_bi()).value();
                // Counts across all pieces, so the byte pattern runs on over their edges and the
                // client can check it by stream offset.
                std::size_t at = 0;
                for (std::size_t n : c->pieces) {
                    std::vector<std::uint8_t> piece(n);
                    for (auto& b : piece)
                        b = byte_at(at++);
                    EXPECT_TRUE((co_await s.send.write_all(std::move(piece))).has_value());
                    // Keeps the pieces apart in time; written back to back they could arrive as
                    // one burst.
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
                    co_await t.async_wait(asio::use_awaitable);
                }
                if (c->fin)
                    s.send.finish();
                co_await conn.closed();
            }(server, &c),
            asio::use_future);
        auto got = lb.client_rt.run([](std::shared_ptr<ClientEndpoint> ep, asio::ip::udp::endpoint addr,
                                       Fingerprint pin, const Case* c) -> asio::awaitable<std::string> {
            auto conn = (co_await dial(ep, addr, pin)).value();
            auto s = (co_await conn.open_bi()).value();
            // The server sees the stream with its first byte.
            (void)co_await s.send.write_all(std::vector<std::uint8_t>(1, 1));
            std::string outcome;
            std::size_t at = 0;
            for (const auto& r : c->reads) {
                std::vector<std::uint8_t> buf(r.size);
                // An asio awaitable doesn't start until it is awaited, so the read begins inside
                // select_until, and `buf` outlives it in this loop pass.
                auto read = r.exact ? s.recv.read_exact(buf) : s.recv.read_some(buf);
                // Well under the runtime's own limit, so a reader that is never woken is reported
                // as "<timed out>" under the case's name.
                auto n = co_await async::select_until(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                                      std::move(read));
                if (n.index() == 0) {
                    outcome += std::string("<timed out>");
                    break;
                }
                auto& result = std::get<1>(n);
                if (!result) {
                    outcome += std::string("<") + result.error().message() + std::string(">");
                    break;
                }
                bool same = true;
                // `at` is the stream offset of the buffer's first byte, so lost, repeated or
                // reordered bytes show up as a mismatch.
                for (std::size_t i = 0; i < *result; ++i)
                    same = same && buf[i] == byte_at(at + i);
                at += *result;
                outcome += std::to_string(*result);
                outcome += same ? std::string(" ") : std::string("(wrong bytes) ");
            }
            conn.close(0, "client complete");
            co_return outcome;
        }(ep, server->address(), server->certificate().fingerprint(), &c));
        // Built in the same form as the client's outcome: the case that splits one burst gives
        // "102400 512000 ".
        std::string expect;
        for (const auto& r : c.reads)
            expect += std::to_string(r.expect) + " ";
        EXPECT_EQ(got, expect) << c.name;
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    }
}

// The bytes the client's side of a connection holds unread for stream `id`.
asio::awaitable<std::size_t> buffered_on_client(QuicConnection conn, std::int64_t id) {
    // The connection's streams are looked up on its strand, so the count is taken there and not on
    // the caller's executor. The shared_ptr parameter keeps the core alive across the hop, and a
    // stream the core no longer knows counts as 0.
    auto body = [](std::shared_ptr<quarn_net::detail::ConnCore> core, std::int64_t id) -> asio::awaitable<std::size_t> {
        auto s = core->stream(id);
        co_return s ? s->readable_bytes() : 0;
    };
    co_return co_await async::spawn_on(conn.core()->strand(), body(conn.core(), id));
}

// One stream's reader falls a whole stream window behind while another stream of the connection
// goes on with round trips: those keep flowing all the while, and the late stream then reads back
// every byte to its end.
TEST(Quic, AReaderAWindowBehindLeavesOtherStreamsFlowingAndReadsBackExact) {
    // Has to equal the stream window the client grants: the filling loop below ends only when that
    // many bytes lie unread. kLate is 12 MiB, so the last 4 MiB can arrive only once the client
    // starts reading.
    constexpr std::size_t kWindow = 8u << 20;
    constexpr std::size_t kLate = kWindow + (4u << 20);
    constexpr int kPingsWhenFull = 20;
    Loopback lb;
    auto server = QuicServer::start(lb.server_rt.executor(), {});
    auto ep = bind_for(lb.client_rt, server->address());
    auto served = asio::co_spawn(
        lb.server_rt.executor(),
        [](std::shared_ptr<QuicServer> server) -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            auto first = (co_await conn.accept_bi()).value();
            auto second = (co_await conn.accept_bi()).value();
            // Streams may be accepted in another order than they were opened. The client opens the
            // late stream first and ids grow with each one opened, so the lower id is the late
            // stream.
            const bool in_order = first.recv.id() < second.recv.id();
            BiStream& late = in_order ? first : second;
            BiStream& echo = in_order ? second : first;
            std::vector<std::uint8_t> bytes(kLate);
            for (std::size_t i = 0; i < kLate; ++i)
                bytes[i] = byte_at(i);
            // This has to return with part of the data still queued. The client reads the late
            // stream only after its round trips, which the loop below answers, so waiting here for
            // window would leave each side waiting for the other.
            EXPECT_TRUE((co_await late.send.write_all(std::move(bytes))).has_value());
            late.send.finish();
            std::vector<std::uint8_t> ping(8);
            for (;;) {
                auto n = co_await echo.recv.read_exact(ping);
                // The loop ends on an error or a short read, which the client's close brings
                // about.
                if (!n || *n < ping.size() || !(co_await echo.send.write_all(ping)))
                    break;
            }
            co_await conn.closed();
        }(server),
        asio::use_future);
    auto got = lb.client_rt.run([](std::shared_ptr<ClientEndpoint> ep, asio::ip::udp::endpoint addr,
                                   Fingerprint pin) -> asio::awaitable<std::string> {
        auto conn = (co_await dial(ep, addr, pin)).value();
        auto late = (co_await conn.open_bi()).value();
        // The server sees each stream with its first bytes.
        (void)co_await late.send.write_all(std::vector<std::uint8_t>(1, 1));
        auto echo = (co_await conn.open_bi()).value();
        // Sends `i` as eight bytes, lowest first (258 goes out as 2, 1 and six zeros), so each
        // ping differs from the others and a stale echo can't pass for the current one.
        auto round_trip = [](BiStream& s, std::uint64_t i) -> asio::awaitable<bool> {
            std::vector<std::uint8_t> out(8);
            for (std::size_t k = 0; k < out.size(); ++k)
                out[k] = static_cast<std::uint8_t>(i >> (8 * k));
            if (!co_await s.send.write_all(out))
                co_return false;
            std::vector<std::uint8_t> in(8);
            auto n = co_await s.recv.read_exact(in);
            co_return n && *n == in.size() && in == out;
        };
        // Half the runtime's 60 s limit, so a late stream that stops filling is reported with the
        // number of bytes it reached.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::uint64_t pings = 0;
        std::size_t buffered = 0;
        while (buffered < kWindow) {
            if (!co_await round_trip(echo, pings++))
                co_return std::string("a round trip failed while the late bytes piled up");
            if (std::chrono::steady_clock::now() > give_up)
                co_return "the late stream stopped at " + std::to_string(buffered) + " bytes";
            buffered = co_await buffered_on_client(conn, late.recv.id());
        }
        // The late stream's window is now used up. These round trips succeed only if its unread
        // bytes leave credit in the connection-wide limit for other streams.
        for (int k = 0; k < kPingsWhenFull; ++k)
            if (!co_await round_trip(echo, pings++))
                co_return std::string("a round trip failed with a window unread");
        std::vector<std::uint8_t> buf(1u << 20);
        std::size_t at = 0;
        bool same = true;
        for (;;) {
            auto n = co_await late.recv.read_exact(buf);
            if (!n)
                co_return "<" + n.error().message() + ">";
            for (std::size_t i = 0; i < *n; ++i)
                same = same && buf[i] == byte_at(at + i);
            at += *n;
            // A short read marks the end. 12 MiB fills the 1 MiB buffer twelve times, so here the
            // thirteenth read returns 0 and ends the loop.
            if (*n < buf.size())
                break;
        }
        conn.close(0, "client complete");
        co_return std::to_string(at) + (same ? " bytes" : " bytes (wrong bytes)");
    }(ep, server->address(), server->certificate().fingerprint()));
    EXPECT_EQ(got, std::to_string(kLate) + " bytes");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The pin alone decides: a correct certificate fails against another pin, and an expired one
// passes when its digest matches.
TEST(Quic, PinMismatchFailsTheHandshakeAndAnExpiredPinnedCertificatePasses) {
    struct Case {
        bool expired;
        bool alter_pin;
        bool ok;
    };
    for (auto c : {Case{false, true, false}, Case{true, false, true}}) {
        Loopback lb;
        QuicServer::Options opts;
        opts.expired_certificate = c.expired;
        auto server = QuicServer::start(lb.server_rt.executor(), opts);
        // A copy, so the altered byte changes only the pin; the server still presents its real
        // certificate.
        auto der = server->certificate().der;
        if (c.alter_pin)
            der[der.size() / 2] ^= 0x01;  // the pin of a certificate one byte different
        Fingerprint pin{quarn_core::blake3(der)};
        auto ep = bind_for(lb.client_rt, server->address());
        auto r = lb.client_rt.run(dial(ep, server->address(), pin));
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!r) {
            // This prefix comes from the wrapping in dial, so it shows that the failure came from
            // the handshake and not from connect.
            EXPECT_NE(r.error().message().find("quic connection: quic handshake: "), std::string::npos);
        }
    }
}

// The pin is the right one here, so the refusal comes from the protocol alone: the server takes
// "quarn/3" while the client offers only "quarn/4".
TEST(Quic, AServerWithoutTheProtocolRefusesTheHandshake) {
    Loopback lb;
    QuicServer::Options opts;
    opts.alpn = {"quarn/3"};
    auto server = QuicServer::start(lb.server_rt.executor(), opts);
    auto ep = bind_for(lb.client_rt, server->address());
    auto r = lb.client_rt.run(dial(ep, server->address(), server->certificate().fingerprint()));
    EXPECT_FALSE(r.has_value());
}

// A server that serves one client after another must let go of each ended connection: one kept
// for good holds its buffers and makes every later connection start on fresh memory.
TEST(Quic, AServerDropsAnEndedConnectionAndServesTheNext) {
    Loopback lb;
    auto server = QuicServer::start(lb.server_rt.executor(), {});
    // Serves a single client and gives back a weak pointer to its connection, so the future's
    // result doesn't itself keep the connection alive.
    auto accept_one = [&] {
        return asio::co_spawn(
            lb.server_rt.executor(),
            [](std::shared_ptr<QuicServer> server) -> asio::awaitable<std::weak_ptr<quarn_net::detail::ConnCore>> {
                auto c = co_await server->accept();
                // Closed once the client has shown it runs, so its handshake has ended for it too.
                (void)co_await c.accept_bi();
                c.close(0, "served");
                co_return c.core();
            }(server),
            asio::use_future);
    };
    auto served = accept_one();
    // Returns an empty string on success and the error's text otherwise. It never closes the
    // connection itself, but waits for the server's close.
    auto client = [](std::shared_ptr<ClientEndpoint> ep, asio::ip::udp::endpoint addr,
                     Fingerprint pin) -> asio::awaitable<std::string> {
        auto conn = co_await dial(ep, addr, pin);
        if (!conn)
            co_return conn.error().message();
        auto s = co_await conn->open_bi();
        if (!s)
            co_return s.error().message();
        (void)co_await s->send.write_all(std::vector<std::uint8_t>(1, 1));
        co_await conn->closed();
        co_return std::string();
    };
    const auto pin = server->certificate().fingerprint();
    EXPECT_EQ(lb.client_rt.run(client(bind_for(lb.client_rt, server->address()), server->address(), pin)), "");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto first = served.get();
    // The next connection's packets give the server the turn in which it drops the first.
    auto next = accept_one();
    EXPECT_EQ(lb.client_rt.run(client(bind_for(lb.client_rt, server->address()), server->address(), pin)), "");
    ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Checked only after the second client is done. The pointer has expired only if no owner on
    // the server side still holds the first connection.
    EXPECT_TRUE(first.expired());
}

// Both limits are inclusive: 65536 and 4194304 bytes are accepted, and one byte below or above
// them is refused before an endpoint is returned.
TEST(Endpoint, ReceiveBufferRequestBounds) {
    Runtime rt;
    struct Case {
        std::size_t request;
        bool ok;
    };
    for (auto c : {Case{65535, false}, Case{4194305, false}, Case{65536, true}, Case{4194304, true}}) {
        auto ep = bind_client_endpoint(rt.executor(), {asio::ip::make_address("::"), 0}, c.request);
        EXPECT_EQ(ep.has_value(), c.ok) << c.request;
        if (!ep) {
            EXPECT_EQ(ep.error().message(), "quic connection: UDP receive buffer request must be 64 KiB..=4 MiB");
        }
    }
}

} // namespace
