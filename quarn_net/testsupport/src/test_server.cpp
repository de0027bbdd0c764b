/*
 * Answers joins on a loopback listener as a script says and hands the accepted ones to a blocking
 * test body. For a connection, the serve coroutine reads the join message, counts it and writes
 * the scripted reply; it then either parks the stream or attaches a ServerPeer and queues it in
 * the shared State. The test thread takes peers from that queue under the State's mutex and
 * condition variable. TestPeer mostly forwards to the attached peer, and adds integer handles for
 * bulk streams.
 */
#include <quarn_testsupport/test_server.hpp>

#include <map>

#include <quarn_net/async.hpp>
#include <quarn_net/framing.hpp>
#include <quarn_server/join.hpp>
#include <quarn_server/server_peer.hpp>

namespace quarn_testsupport {

using namespace quarn_net;
using Clock = std::chrono::steady_clock;

namespace {

// 2 * 1048576 = 2097152 bytes. Only the RawReply branch writes under it; the other replies go out
// under kJoinMessageCap.
constexpr std::uint64_t kServerFrameCap = 2u << 20;

// The timer runs on the awaiting coroutine's executor, so a delayed reply suspends that coroutine
// and does not block the runtime's thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A test peer keeps all a test sends it and all the client sends: the caps of a production peer
// sit far above anything a test body does.
quarn_server::PeerLimits test_limits(const TestServerOptions& options) {
    quarn_server::PeerLimits limits;
    limits.send_backlog_bytes = std::size_t{1} << 30;
    limits.bulk_backlog_bytes = std::size_t{1} << 30;
    limits.inbound_envelopes = std::size_t{1} << 20;
    limits.inbound_datagrams = std::size_t{1} << 16;
    limits.datagram_kind = std::nullopt;
    // The client's caps are what some tests probe: the server sends up to the protocol's.
    limits.record_cap = 65536;
    // This is only the starting value: go_silent() turns the answers off later on the attached
    // peer.
    limits.answer_probes = options.echo_probes;
    return limits;
}

} // namespace

// Shared by the State's queue and the TestPeer made from it. The runtime pointer does not own:
// calls that use it, such as wait_closed, need the TestServer to be alive. bulk_mutex guards both
// the map and next_bulk.
struct TestPeer::Impl {
    quarn_server::ServerRuntime* runtime = nullptr;
    std::shared_ptr<quarn_server::ServerPeer> peer;
    std::mutex bulk_mutex;
    std::map<int, quarn_server::BulkSend> bulks;
    int next_bulk = 0;
};

// Shared by the TestServer and its serve coroutines. The mutex guards peers, parked and joins;
// options, token, runtime and listener are set before the accept loop starts and are read without
// it, so they must not change afterwards.
struct TestServer::State {
    TestServerOptions options;
    JoinToken token;
    quarn_server::ServerRuntime* runtime = nullptr;
    std::weak_ptr<quarn_server::QuicListener> listener;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<TestPeer::Impl>> peers;
    // Streams whose scripted exchange is over. Keeping them here lets them live as long as the
    // State instead of being destroyed when serve returns.
    std::vector<BiStream> parked;
    int joins = 0;

    void park(BiStream s) {
        std::lock_guard lock(mutex);
        parked.push_back(std::move(s));
    }
};

namespace {

// Takes both arguments by value, so the coroutine frame keeps the state and the connection across
// each suspension.
asio::awaitable<void> serve(std::shared_ptr<TestServer::State> st, QuicConnection conn) {
    // Waiting here, on the connection's strand, the join is read and answered in the turn the
    // handshake completes, so the reply leaves with the server's handshake-done flight.
    if (!co_await conn.handshake())
        co_return;
    auto s = co_await conn.accept_bi();
    if (!s)
        co_return;
    auto auth = co_await quarn_server::read_join_message(*s);
    // These two read errors return before the counter, so joins_seen() leaves them out. Any other
    // read error is counted below and then dropped without a reply.
    if (!auth && std::holds_alternative<quarn_server::JoinReadError::Ended>(auth.error().value))
        co_return;
    if (!auth && std::holds_alternative<quarn_server::JoinReadError::Framing>(auth.error().value))
        co_return;
    std::uint64_t join_index = 0;
    {
        // The lock's scope ends before the next co_await; holding it over a suspension would keep
        // the test thread out of the State.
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
    // Handled before admission, so the client's token is not checked and no peer is queued.
    if (script.mode == Mode::RawReply) {
        (void)co_await write_frame(s->send, script.raw_reply, kServerFrameCap);
        st->park(std::move(*s));
        co_return;
    }
    // Both modes keep the stream parked; only CloseBeforeReply ends the sending side first.
    if (script.mode == Mode::NoReply || script.mode == Mode::CloseBeforeReply) {
        if (script.mode == Mode::CloseBeforeReply)
            s->send.finish();
        st->park(std::move(*s));
        co_return;
    }
    std::vector<std::uint8_t> reply_bytes;
    bool accepted = false;
    std::uint64_t accepted_session = 0;
    // EmptyReply skips this block, which leaves reply_bytes empty and accepted false: a
    // zero-length frame is written and the stream is parked.
    if (script.mode != Mode::EmptyReply) {
        HandshakeReply reply;
        // With the default id 0x100000007 and distinct ids, join 2 gets 0x100000007 + 0x200000000
        // = 0x300000007, so the low 32 bits stay 7. Joins refused for their token use up an index
        // too.
        const std::uint64_t session = script.session_id + (script.distinct_session_ids ? join_index << 32 : 0);
        // Reject answers with the scripted rejection whatever token came. The remaining modes go
        // through admit_join, and its error becomes the reply.
        if (script.mode == Mode::Reject) {
            reply.value = script.rejection;
        } else if (auto admitted = quarn_server::admit_join(*auth, st->token, std::nullopt, session); !admitted) {
            reply.value = admitted.error();
        } else {
            HandshakeReply::Accepted a = std::move(*admitted);
            // Only the handshake's copy changes: by default the reply says 0x100000007 and the
            // handshake 0x100000008.
            if (script.mode == Mode::InconsistentSessionId)
                a.handshake.session_id = a.session_id + 1;
            if (script.mode == Mode::ZeroLowSessionId)
                a.session_id = a.handshake.session_id = 4294967296ull;
            if (script.mode == Mode::LowerDatagram)
                a.handshake.limits.max_datagram -= 100;
            // Runs after the mode's own changes, so it sees them and can override them. It is
            // called on the server's runtime, not on the test body's thread, so test data it
            // touches needs its own synchronisation.
            if (script.edit_handshake)
                script.edit_handshake(a.handshake);
            // Taken before the move below, and from the reply rather than the handshake, so an
            // edited handshake id does not alter what TestPeer::session_id() reports.
            accepted_session = a.session_id;
            reply.value = std::move(a);
            accepted = true;
        }
        reply_bytes = encode_message(reply).value();
        // The trailing bytes join the same frame as the encoded reply, after a rejection as well
        // as an acceptance.
        reply_bytes.insert(reply_bytes.end(), script.trailing.begin(), script.trailing.end());
    }
    // If the write fails, the coroutine ends here and next_peer() gets nothing for this join.
    if (!co_await write_frame(s->send, reply_bytes, kJoinMessageCap))
        co_return;
    if (!accepted) {
        st->park(std::move(*s));
        co_return;
    }
    std::optional<asio::ip::udp::endpoint> remote;
    if (auto listener = st->listener.lock())
        remote = listener->remote_of(conn);
    auto peer = std::make_shared<TestPeer::Impl>();
    peer->runtime = st->runtime;
    // The stream and the join message are moved into the peer, so serve must not use either after
    // this call.
    peer->peer = quarn_server::ServerPeer::attach(
        *st->runtime,
        quarn_server::ServerPeer::Joined{conn, std::move(*s), std::move(*auth), accepted_session,
                                         remote.value_or(asio::ip::udp::endpoint{})},
        test_limits(st->options));
    // Queued only once the ServerPeer is attached, so whoever pops the entry can use its peer at
    // once.
    std::lock_guard lock(st->mutex);
    st->peers.push_back(peer);
    st->cv.notify_all();
}

} // namespace

std::unique_ptr<TestServer> TestServer::start(TestServerOptions options) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<TestServer> t(new TestServer());
    t->m_token = quarn_server::fresh_join_token();
    t->m_runtime = std::make_unique<quarn_server::ServerRuntime>();
    t->m_state = std::make_shared<State>();
    t->m_state->options = options;
    t->m_state->token = t->m_token;
    t->m_state->runtime = t->m_runtime.get();
    QuicServer::Options qo;
    qo.ipv6 = options.ipv6;
    qo.datagrams = options.datagrams;
    qo.alpn = options.alpn;
    qo.idle_timeout_ms = options.idle_timeout_ms;
    // serve awaits the handshake itself, so connections must be handed over as they start.
    qo.accept_before_handshake = true;
    // Only the listener is kept: its shared pointer is copied before the temporary QuicServer goes
    // away.
    t->m_quic = QuicServer::start(t->m_runtime->executor(), qo)->listener();
    t->m_state->listener = t->m_quic;
    // The handler's capture keeps the State alive for as long as the accept loop holds it. The
    // State must be complete by now, since a client can join from here on.
    asio::co_spawn(t->m_runtime->executor(),
                   quarn_server::accept_each(t->m_quic,
                                             [st = t->m_state](QuicConnection conn) { return serve(st, std::move(conn)); }),
                   asio::detached);
    return t;
}

// The listener is stopped while its runtime still runs; the members are destroyed only after both
// stops.
TestServer::~TestServer() {
    m_quic->stop();
    m_runtime->stop();
}

asio::ip::udp::endpoint TestServer::address() const { return m_quic->address(); }
quarn_net::Fingerprint TestServer::fingerprint() const { return m_quic->certificate().fingerprint(); }
const TestCertificate& TestServer::certificate() const { return m_quic->certificate(); }

int TestServer::joins_seen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->joins;
}

// Peers come out in the order they were queued. The predicate is checked before waiting, so a peer
// queued earlier returns at once; a time-out gives null.
std::shared_ptr<TestPeer> TestServer::next_peer(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->cv.wait_for(lock, limit, [&] { return !m_state->peers.empty(); }))
        return nullptr;
    auto p = m_state->peers.front();
    m_state->peers.pop_front();
    return std::make_shared<TestPeer>(p);
}

const AuthMessage& TestPeer::auth() const { return m_impl->peer->auth(); }
std::uint64_t TestPeer::session_id() const { return m_impl->peer->session_id(); }

void TestPeer::send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq) {
    (void)m_impl->peer->send_record(std::move(record), seq);
}

void TestPeer::send_envelope(const ControlEnvelope& envelope) { (void)m_impl->peer->send_envelope(envelope); }

void TestPeer::send_frame(std::vector<std::uint8_t> payload) { (void)m_impl->peer->send_frame(std::move(payload)); }

std::optional<ControlEnvelope> TestPeer::next_envelope(std::chrono::milliseconds limit) {
    return m_impl->peer->next_envelope(limit);
}

bool TestPeer::wait_control_finished(std::chrono::milliseconds limit) {
    return m_impl->peer->wait_control_finished(limit);
}

// Returns -1 when the stream does not open within 30 seconds. Handles count up from 0, so -1 is
// not in the map and later calls with it do nothing or return false. The wait happens before the
// mutex is taken, so other bulk calls can go on meanwhile.
int TestPeer::open_bulk(std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    auto bulk = m_impl->peer->open_bulk(std::move(frames), finish);
    // As before the serving library, the call returns once the stream is open and its first
    // frame is with the transport.
    if (!bulk || !bulk->wait_open(std::chrono::seconds(30)))
        return -1;
    std::lock_guard lock(m_impl->bulk_mutex);
    const int handle = m_impl->next_bulk++;
    m_impl->bulks.emplace(handle, std::move(*bulk));
    return handle;
}

// An unknown handle is ignored without an error.
void TestPeer::send_bulk(int handle, std::vector<std::vector<std::uint8_t>> frames, bool finish) {
    std::lock_guard lock(m_impl->bulk_mutex);
    if (auto it = m_impl->bulks.find(handle); it != m_impl->bulks.end())
        (void)it->second.send(std::move(frames), finish);
}

void TestPeer::finish_bulk(int handle) { send_bulk(handle, {}, true); }

// The entry is copied out under the lock and waited on without it, so another thread can still
// send on bulk streams. An unknown handle gives false.
bool TestPeer::wait_bulk_refused(int handle, std::chrono::milliseconds limit) {
    std::optional<quarn_server::BulkSend> bulk;
    {
        std::lock_guard lock(m_impl->bulk_mutex);
        if (auto it = m_impl->bulks.find(handle); it != m_impl->bulks.end())
            bulk = it->second;
    }
    return bulk && bulk->wait_refused(limit);
}

void TestPeer::send_datagram(std::vector<std::uint8_t> bytes) { (void)m_impl->peer->send_datagram(bytes); }

std::optional<std::vector<std::uint8_t>> TestPeer::next_datagram(std::chrono::milliseconds limit) {
    return m_impl->peer->next_datagram(limit);
}

std::optional<std::size_t> TestPeer::max_datagram_size() const { return m_impl->peer->max_datagram_size(); }

void TestPeer::pause_reading(bool paused) { m_impl->peer->pause_reading(paused); }

void TestPeer::go_silent() { m_impl->peer->answer_probes(false); }

void TestPeer::close(std::uint64_t code, std::string_view reason) { m_impl->peer->close(code, reason); }

std::optional<std::string> TestPeer::wait_closed(std::chrono::milliseconds limit) {
    // The transport's own text of the close, whoever made it.
    return m_impl->runtime->run_blocking([](QuicConnection conn, std::chrono::milliseconds lim)
                                             -> asio::awaitable<std::optional<std::string>> {
        auto closed = [](QuicConnection c) -> asio::awaitable<int> {
            co_await c.closed();
            co_return 0;
        };
        (void)co_await async::select_until(Clock::now() + lim, closed(conn));
        // The select's result is dropped, so a time-out also ends here, and close_reason() alone
        // decides what the caller gets.
        co_return conn.close_reason();
    }(m_impl->peer->connection(), limit));
}

std::vector<std::string> TestPeer::offered_alpn() {
    return m_impl->runtime->run_blocking(m_impl->peer->connection().offered_alpn());
}

std::vector<std::uint8_t> baseline_part_frame_bad_hash(std::uint64_t transfer_id, std::uint32_t index,
                                                       std::vector<std::uint8_t> payload) {
    // The payload is the record's last field: its last byte is the frame's.
    auto frame = baseline_part_frame(transfer_id, index, std::move(payload));
    // Flips the lowest bit after the hash was computed: a payload ending in 0x20 now ends in 0x21
    // while the hash still covers 0x20. The payload must not be empty, or the flipped byte would
    // belong to an earlier field.
    frame.back() ^= 0x01;
    return frame;
}

// The values are fixed, so each call gives an equal handshake, and a test can change its own copy.
quarn_protocol::Handshake test_client_handshake() {
    quarn_protocol::Handshake h;
    h.protocol_version = 26;
    h.content_manifest_hash.fill(0x11);
    h.world_id = 1;
    h.generator_version = 3;
    h.algorithm_versions = {1, 2, 3};
    h.tick_hz = {60, 20};
    h.cell_size_codes = {0};
    // serve picks the session id and sends it in the reply.
    h.session_id = 0;
    h.limits = quarn_protocol::HandshakeLimits::ceilings();
    h.day_clock = {3600, 0};
    return h;
}

} // namespace quarn_testsupport
