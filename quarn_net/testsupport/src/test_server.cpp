#include <quarn_testsupport/test_server.hpp>

#include <future>
#include <map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <gnutls/crypto.h>

#include <quarn_core/blake3.hpp>
#include <quarn_net/async.hpp>
#include <quarn_net/framing.hpp>

#include "quic_core.hpp"

namespace quarn_testsupport {

using namespace quarn_net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kServerFrameCap = 2u << 20;

template <class T>
T run_blocking(asio::io_context& io, asio::awaitable<T> body) {
    return asio::co_spawn(io, std::move(body), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

} // namespace

// Frames for one bulk stream, and whether the stream finishes after them.
using BulkQueue = asio::experimental::concurrent_channel<void(std::error_code, std::vector<std::vector<std::uint8_t>>, bool)>;

struct BulkOut {
    BiStream stream;
    std::atomic<bool> ended{false};
    async::Notifier changed;
    // One writer drains it, so later sends and the finish follow what was queued before them.
    std::optional<BulkQueue> queue;
};

using Outbox = asio::experimental::concurrent_channel<void(std::error_code, std::vector<std::uint8_t>)>;

struct TestPeer::Impl : std::enable_shared_from_this<TestPeer::Impl> {
    asio::io_context* io = nullptr;
    QuicConnection conn;
    BiStream control;
    AuthMessage auth;
    std::uint64_t session_id = 0;
    std::atomic<std::uint64_t> next_seq{1};
    std::atomic<bool> echo{true};
    std::atomic<bool> paused{false};
    async::Notifier resumed;
    std::optional<Outbox> out;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ControlEnvelope> received;
    bool control_finished = false;
    std::map<int, std::shared_ptr<BulkOut>> bulks;
    int next_bulk = 0;
    // A datagram read outlives the wait that started it: a read abandoned as its wait times out
    // would drop the datagram it took at that moment, so the next wait picks it up instead.
    std::mutex datagram_mutex;
    std::optional<std::future<std::expected<std::vector<std::uint8_t>, QuicError>>> datagram_read;

    void push_frame(std::vector<std::uint8_t> payload) { out->try_send(std::error_code{}, std::move(payload)); }
    void send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq) {
        std::uint64_t s = seq ? *seq : next_seq.fetch_add(1);
        auto bytes = ControlEnvelope{ControlEnvelope::InnerRecord{s, std::move(record)}}.encode(65536);
        if (bytes)
            push_frame(std::move(*bytes));
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, payload] = co_await out->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec || !co_await write_frame(control.send, payload, kServerFrameCap))
                co_return;
        }
    }

    asio::awaitable<void> reader() {
        auto self = shared_from_this();
        for (;;) {
            for (;;) {
                auto g = resumed.generation();
                if (!paused.load())
                    break;
                co_await resumed.wait(g);
            }
            auto frame = co_await read_frame(control.recv, 65536);
            if (!frame || !*frame)
                break;
            auto env = ControlEnvelope::decode(**frame, 65536);
            if (!env)
                continue;
            if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value)) {
                if (auto* probe = std::get_if<quarn_protocol::ControlProbe>(&inner->record);
                    probe && !probe->reply && echo.load()) {
                    quarn_protocol::ControlProbe answer = *probe;
                    answer.reply = true;
                    send_record(answer, std::nullopt);
                }
            }
            std::lock_guard lock(mutex);
            received.push_back(std::move(*env));
            cv.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            control_finished = true;
            cv.notify_all();
        }
        // The writer waits on this channel; closing it lets the writer end with the connection.
        if (conn.close_reason())
            out->close();
    }
};

struct TestServer::State {
    TestServerOptions options;
    JoinToken token;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<TestPeer::Impl>> peers;
    std::vector<BiStream> parked;
    int joins = 0;
};

namespace {

asio::awaitable<void> serve(asio::io_context* io, std::shared_ptr<TestServer::State> st, QuicConnection conn) {
    // Waiting here, on the connection's strand, the join is read and answered in the turn the
    // handshake completes, so the reply leaves with the server's handshake-done flight.
    if (!co_await conn.handshake())
        co_return;
    auto s = co_await conn.accept_bi();
    if (!s)
        co_return;
    auto frame = co_await read_frame(s->recv, kJoinMessageCap);
    if (!frame || !*frame)
        co_return;
    quarn_protocol::BodyReader r(**frame);
    auto auth = AuthMessage::decode_body(r);
    std::uint64_t join_index = 0;
    {
        std::lock_guard lock(st->mutex);
        join_index = static_cast<std::uint64_t>(st->joins++);
        st->cv.notify_all();
    }
    if (!auth)
        co_return;
    const auto& script = st->options.join;
    if (script.delay.count() > 0)
        co_await sleep_for(script.delay);
    using Mode = JoinScript::Mode;
    if (script.mode == Mode::RawReply) {
        (void)co_await write_frame(s->send, script.raw_reply, kServerFrameCap);
        std::lock_guard lock(st->mutex);
        st->parked.push_back(std::move(*s));
        co_return;
    }
    if (script.mode == Mode::NoReply || script.mode == Mode::CloseBeforeReply) {
        if (script.mode == Mode::CloseBeforeReply)
            s->send.finish();
        std::lock_guard lock(st->mutex);
        st->parked.push_back(std::move(*s));
        co_return;
    }
    std::vector<std::uint8_t> reply_bytes;
    bool accepted = false;
    std::uint64_t accepted_session = 0;
    if (script.mode != Mode::EmptyReply) {
        HandshakeReply reply;
        if (script.mode == Mode::Reject) {
            reply.value = script.rejection;
        } else if (auth->join_token != st->token) {
            reply.value = JoinRejection::token_mismatch();
        } else {
            HandshakeReply::Accepted a;
            a.session_id = script.session_id + (script.distinct_session_ids ? join_index << 32 : 0);
            a.handshake = auth->handshake;
            a.handshake.session_id = a.session_id;
            if (script.mode == Mode::InconsistentSessionId)
                a.handshake.session_id = a.session_id + 1;
            if (script.mode == Mode::ZeroLowSessionId)
                a.session_id = a.handshake.session_id = 4294967296ull;
            if (script.mode == Mode::LowerDatagram)
                a.handshake.limits.max_datagram -= 100;
            if (script.edit_handshake)
                script.edit_handshake(a.handshake);
            accepted_session = a.session_id;
            reply.value = std::move(a);
            accepted = true;
        }
        reply_bytes = encode_message(reply).value();
        reply_bytes.insert(reply_bytes.end(), script.trailing.begin(), script.trailing.end());
    }
    if (!co_await write_frame(s->send, reply_bytes, kJoinMessageCap))
        co_return;
    if (!accepted) {
        std::lock_guard lock(st->mutex);
        st->parked.push_back(std::move(*s));
        co_return;
    }
    auto peer = std::make_shared<TestPeer::Impl>();
    peer->io = io;
    peer->conn = conn;
    peer->control = std::move(*s);
    peer->auth = std::move(*auth);
    peer->session_id = accepted_session;
    peer->echo = st->options.echo_probes;
    peer->out.emplace(io->get_executor(), 4096);
    asio::co_spawn(*io, peer->writer(), asio::detached);
    asio::co_spawn(*io, peer->reader(), asio::detached);
    std::lock_guard lock(st->mutex);
    st->peers.push_back(peer);
    st->cv.notify_all();
}

asio::awaitable<void> accept_loop(asio::io_context* io, std::weak_ptr<QuicServer> weak,
                                  std::shared_ptr<TestServer::State> st) {
    for (;;) {
        auto server = weak.lock();
        if (!server)
            co_return;
        auto accepting = server->accept();
        server.reset();  // the server's shutdown ends the wait
        auto conn = co_await std::move(accepting);
        // Served on the connection's own strand, so each step that waits for the transport goes
        // on there without a hop.
        auto strand = conn.core()->strand();
        asio::co_spawn(strand, serve(io, st, std::move(conn)), asio::detached);
    }
}

} // namespace

std::unique_ptr<TestServer> TestServer::start(TestServerOptions options) {
    std::unique_ptr<TestServer> t(new TestServer());
    std::array<std::uint8_t, 32> token;
    gnutls_rnd(GNUTLS_RND_RANDOM, token.data(), token.size());
    t->m_token = JoinToken(token);
    t->m_state = std::make_shared<State>();
    t->m_state->options = options;
    t->m_state->token = t->m_token;
    t->m_work.emplace(asio::make_work_guard(t->m_io));
    QuicServer::Options qo;
    qo.ipv6 = options.ipv6;
    qo.datagrams = options.datagrams;
    qo.alpn = options.alpn;
    qo.idle_timeout_ms = options.idle_timeout_ms;
    qo.accept_before_handshake = true;
    t->m_quic = QuicServer::start(t->m_io.get_executor(), qo);
    asio::co_spawn(t->m_io, accept_loop(&t->m_io, std::weak_ptr<QuicServer>(t->m_quic), t->m_state), asio::detached);
    t->m_thread = std::thread([io = &t->m_io] { io->run(); });
    return t;
}

TestServer::~TestServer() {
    m_quic.reset();
    m_work.reset();
    // Give the shutdown posts a moment to send their closes, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_io.stop();
    m_thread.join();
}

asio::ip::udp::endpoint TestServer::address() const { return m_quic->address(); }
quarn_net::Fingerprint TestServer::fingerprint() const { return m_quic->certificate().fingerprint(); }
const TestCertificate& TestServer::certificate() const { return m_quic->certificate(); }

int TestServer::joins_seen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->joins;
}

std::shared_ptr<TestPeer> TestServer::next_peer(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->cv.wait_for(lock, limit, [&] { return !m_state->peers.empty(); }))
        return nullptr;
    auto p = m_state->peers.front();
    m_state->peers.pop_front();
    return std::make_shared<TestPeer>(p);
}

const AuthMessage& TestPeer::auth() const { return m_impl->auth; }
std::uint64_t TestPeer::session_id() const { return m_impl->session_id; }

void TestPeer::send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq) {
    m_impl->send_record(std::move(record), seq);
}

void TestPeer::send_envelope(const ControlEnvelope& envelope) {
    if (auto bytes = envelope.encode(65536))
        m_impl->push_frame(std::move(*bytes));
}

void TestPeer::send_frame(std::vector<std::uint8_t> payload) { m_impl->push_frame(std::move(payload)); }

std::optional<ControlEnvelope> TestPeer::next_envelope(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->cv.wait_for(lock, limit, [&] { return !m_impl->received.empty() || m_impl->control_finished; }))
        return std::nullopt;
    if (m_impl->received.empty())
        return std::nullopt;
    auto e = std::move(m_impl->received.front());
    m_impl->received.pop_front();
    return e;
}

bool TestPeer::wait_control_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, limit, [&] { return m_impl->control_finished; });
}

int TestPeer::open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto impl = m_impl;
    return run_blocking(*impl->io, [](std::shared_ptr<Impl> p, std::vector<std::vector<std::uint8_t>> frames,
                                      bool finish) -> asio::awaitable<int> {
        auto s = co_await p->conn.open_bi();
        if (!s)
            co_return -1;
        auto bulk = std::make_shared<BulkOut>();
        bulk->stream = std::move(*s);
        int handle = p->next_bulk++;
        p->bulks[handle] = bulk;
        // The first bytes go out at once so the client sees the stream open.
        std::vector<std::uint8_t> first;
        if (!frames.empty())
            first = frame_bytes(frames.front());
        (void)co_await bulk->stream.send.write_all(std::move(first));
        bulk->queue.emplace(*p->io, 1024);
        if (!frames.empty())
            frames.erase(frames.begin());
        bulk->queue->try_send(std::error_code{}, std::move(frames), finish);
        asio::co_spawn(
            *p->io,
            [](std::shared_ptr<BulkOut> b) -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, rest, fin] =
                        co_await b->queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
                    if (ec)
                        co_return;
                    for (auto& f : rest)
                        if (!co_await write_frame_owned(b->stream.send, std::move(f), UINT32_MAX))
                            co_return;
                    if (fin) {
                        b->stream.send.finish();
                        co_return;
                    }
                }
            }(bulk),
            asio::detached);
        asio::co_spawn(
            *p->io,
            [](std::shared_ptr<BulkOut> b) -> asio::awaitable<void> {
                std::uint8_t sink[64];
                for (;;) {
                    auto n = co_await b->stream.recv.read_some(sink);
                    if (!n || *n == 0)
                        break;
                }
                b->ended = true;
                b->changed.notify_all();
                // The client is done with the stream: the writer stops waiting for more frames.
                b->queue->close();
            }(bulk),
            asio::detached);
        co_return handle;
    }(impl, std::move(frames), finish));
}

void TestPeer::send_bulk(int handle, std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto impl = m_impl;
    asio::post(*impl->io, [impl, handle, frames = std::move(frames), finish]() mutable {
        auto it = impl->bulks.find(handle);
        if (it != impl->bulks.end() && it->second->queue)
            it->second->queue->try_send(std::error_code{}, std::move(frames), finish);
    });
}

void TestPeer::finish_bulk(int handle) { send_bulk(handle, {}, true); }

bool TestPeer::wait_bulk_refused(int handle, std::chrono::milliseconds limit) {
    auto impl = m_impl;
    return run_blocking(*impl->io, [](std::shared_ptr<Impl> p, int h, std::chrono::milliseconds lim) -> asio::awaitable<bool> {
        auto it = p->bulks.find(h);
        if (it == p->bulks.end())
            co_return false;
        auto b = it->second;
        auto deadline = Clock::now() + lim;
        for (;;) {
            auto g = b->changed.generation();
            if (b->ended)
                co_return true;
            auto r = co_await async::select_until(deadline, b->changed.wait(g));
            if (r.index() == 0)
                co_return b->ended.load();
        }
    }(impl, handle, limit));
}

void TestPeer::send_datagram(std::vector<std::uint8_t> bytes) { (void)m_impl->conn.send_datagram(bytes); }

std::optional<std::vector<std::uint8_t>> TestPeer::next_datagram(std::chrono::milliseconds limit) {
    std::lock_guard lock(m_impl->datagram_mutex);
    auto& read = m_impl->datagram_read;
    // The read has no time limit of its own and ends in practice with the close.
    if (!read)
        read = asio::co_spawn(*m_impl->io, m_impl->conn.read_datagram(), asio::use_future);
    if (read->wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    auto datagram = read->get();
    read.reset();
    if (!datagram)
        return std::nullopt;
    return std::move(*datagram);
}

std::optional<std::size_t> TestPeer::max_datagram_size() const { return m_impl->conn.max_datagram_size(); }

void TestPeer::pause_reading(bool paused) {
    m_impl->paused = paused;
    m_impl->resumed.notify_all();
}

void TestPeer::go_silent() { m_impl->echo = false; }

void TestPeer::close(std::uint64_t code, std::string_view reason) { m_impl->conn.close(code, reason); }

std::optional<std::string> TestPeer::wait_closed(std::chrono::milliseconds limit) {
    auto impl = m_impl;
    return run_blocking(*impl->io, [](std::shared_ptr<Impl> p, std::chrono::milliseconds lim)
                                       -> asio::awaitable<std::optional<std::string>> {
        auto closed = [](QuicConnection c) -> asio::awaitable<int> {
            co_await c.closed();
            co_return 0;
        };
        (void)co_await async::select_until(Clock::now() + lim, closed(p->conn));
        co_return p->conn.close_reason();
    }(impl, limit));
}

std::vector<std::string> TestPeer::offered_alpn() {
    return run_blocking(*m_impl->io, m_impl->conn.offered_alpn());
}

std::vector<std::uint8_t> baseline_part_frame(std::uint64_t transfer_id, std::uint32_t index,
                                              std::vector<std::uint8_t> payload) {
    quarn_protocol::BaselinePart part;
    part.transfer_id = transfer_id;
    part.part_index = index;
    part.payload_hash = quarn_core::blake3(payload);
    part.payload = std::move(payload);
    return quarn_protocol::encode_record(part, quarn_protocol::kBaselinePartFrameLimit).value();
}

std::vector<std::uint8_t> baseline_part_frame_bad_hash(std::uint64_t transfer_id, std::uint32_t index,
                                                       std::vector<std::uint8_t> payload) {
    quarn_protocol::BaselinePart part;
    part.transfer_id = transfer_id;
    part.part_index = index;
    part.payload_hash = quarn_core::blake3(payload);
    payload.back() ^= 0x01;
    part.payload = std::move(payload);
    return quarn_protocol::encode_record(part, quarn_protocol::kBaselinePartFrameLimit).value();
}

quarn_protocol::Handshake test_client_handshake() {
    quarn_protocol::Handshake h;
    h.protocol_version = 26;
    h.content_manifest_hash.fill(0x11);
    h.world_id = 1;
    h.generator_version = 3;
    h.algorithm_versions = {1, 2, 3};
    h.tick_hz = {60, 20};
    h.cell_size_codes = {0};
    h.session_id = 0;
    h.limits = quarn_protocol::HandshakeLimits::ceilings();
    h.day_clock = {3600, 0};
    return h;
}

} // namespace quarn_testsupport
