/*
 * Accepts QUIC connections, reads and judges the join message of each, and hands admitted clients
 * to the caller as ServerPeer objects. start builds the certificate, runtime and listener and
 * spawns the accept loop; serve then runs once per connection and races join_deadline through a
 * shared flag. Admitted peers wait in a queue that next_peer takes from, so that queue, the peer
 * list, the refusals and the counts share one mutex. stop closes the peers before it takes down
 * the listener and the runtime.
 */
#include <quarn_server/server_endpoint.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_net/async.hpp>
#include <quarn_server/join.hpp>
#include <quarn_server/run_files.hpp>

namespace quarn_server {

using namespace quarn_net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEndpointLogTarget = "quarn_server::endpoint";
// Refusals wait here until take_refusals collects them. Past this many the oldest are dropped,
// while joins_refused goes on counting.
constexpr std::size_t kRefusalsKept = 1024;
// How long a refused client has to read its refusal and close before the server closes.
constexpr std::chrono::milliseconds kRefusalGrace{1000};

} // namespace

struct ServerEndpoint::State : std::enable_shared_from_this<ServerEndpoint::State> {
    ServerOptions options;
    JoinToken token;
    SessionIds session_ids;
    // Declared before the listener: the listener's connections live on the runtime's thread.
    std::unique_ptr<ServerRuntime> runtime;
    std::shared_ptr<QuicListener> listener;
    // Read once at start, so address() needs neither the listener nor the lock.
    asio::ip::udp::endpoint bound;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ServerPeer>> fresh;
    // Weak, so this list keeps no peer alive: fresh owns a peer until next_peer hands it to the
    // caller.
    std::vector<std::weak_ptr<ServerPeer>> peers;
    // Slots held by joins that are being judged or answered and are not in peers yet. Without it,
    // several joins at once could all pass the cap.
    std::size_t admitting = 0;
    std::deque<JoinRefusal> refusals;
    std::uint64_t joins_accepted = 0;
    std::uint64_t joins_refused = 0;
    bool stopped = false;

    // Call with the mutex held. It first removes peers that are gone or closed, so the size left
    // is the number of open ones.
    std::size_t open_peers_locked() {
        std::erase_if(peers, [](const std::weak_ptr<ServerPeer>& w) {
            auto p = w.lock();
            return !p || p->closed();
        });
        return peers.size();
    }

    void refuse(const asio::ip::udp::endpoint& from, std::string reason) {
        QUARN_LOG_INFO(kEndpointLogTarget, "join refused", quarn_core::log::kv("from", address_text(from)),
                       quarn_core::log::kv("reason", reason));
        std::lock_guard lock(mutex);
        ++joins_refused;
        refusals.push_back(JoinRefusal{from, std::move(reason)});
        while (refusals.size() > kRefusalsKept)
            refusals.pop_front();
    }

    /// A slot for one more peer, or none at the cap.
    bool reserve_slot() {
        std::lock_guard lock(mutex);
        // With max_peers at 8, six open peers and two joins under way give 6 + 2 >= 8, and the
        // next client is turned away.
        if (stopped || open_peers_locked() + admitting >= options.max_peers)
            return false;
        // serve must give this back exactly once, on a rejection or after the reply is written, or
        // the cap shrinks for good.
        ++admitting;
        return true;
    }
};

namespace {

struct JoinRead {
    BiStream control;
    std::expected<AuthMessage, JoinReadError> auth;
};

// No value means the connection ended before a control stream opened. A value holding an error
// means the stream opened but no usable join message came, which serve answers by closing with
// that error's text.
asio::awaitable<std::optional<JoinRead>> read_join(QuicConnection conn) {
    if (!co_await conn.handshake())
        co_return std::nullopt;
    auto stream = co_await conn.accept_bi();
    if (!stream)
        co_return std::nullopt;
    JoinRead read{std::move(*stream), std::unexpected(JoinReadError{JoinReadError::Ended{}})};
    read.auth = co_await read_join_message(read.control);
    co_return read;
}

// Closes the connection once the join has not arrived by the deadline.
asio::awaitable<void> join_deadline(std::shared_ptr<std::atomic<bool>> joined, QuicConnection conn,
                                    std::chrono::milliseconds limit, std::weak_ptr<ServerEndpoint::State> weak,
                                    asio::ip::udp::endpoint from) {
    // A join that arrives in time does not cancel this timer: it still runs out, finds the flag
    // set or the connection closed, and returns.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Marked as settled here, so the read that ends with this close does not refuse it again.
    if (ec || conn.close_reason() || joined->exchange(true))
        co_return;
    conn.close(1, "join timed out");
    if (auto st = weak.lock())
        st->refuse(from, "join timed out");
}

// Gives the client up to kRefusalGrace to close by itself. Closing at once could discard the reply
// before the client has read it.
asio::awaitable<void> close_after_refusal(QuicConnection conn, std::string reason) {
    // Takes the connection as a parameter and captures nothing, so the coroutine's frame owns all
    // it uses.
    auto closed = [](QuicConnection c) -> asio::awaitable<int> {
        co_await c.closed();
        co_return 0;
    };
    (void)co_await async::select_until(Clock::now() + kRefusalGrace, closed(conn));
    conn.close(0, reason);
}

// The endpoint's state is held only between waits: a join still waiting when the endpoint stops
// is destroyed with its runtime and must not keep that runtime's owner alive.
asio::awaitable<void> serve(std::weak_ptr<ServerEndpoint::State> weak, QuicConnection conn) {
    asio::ip::udp::endpoint from;
    auto joined = std::make_shared<std::atomic<bool>>(false);
    if (auto st = weak.lock()) {
        // An unknown remote becomes the default endpoint and the join goes on; the address is used
        // for logs, refusals and the peer's record.
        from = st->listener->remote_of(conn).value_or(asio::ip::udp::endpoint{});
        // Started before the handshake is awaited, so a client that connects and then stays silent
        // is timed out as well.
        asio::co_spawn(st->runtime->executor(), join_deadline(joined, conn, st->options.join_timeout, weak, from),
                       asio::detached);
    } else {
        co_return;
    }
    auto read = co_await read_join(conn);
    HandshakeReply reply;
    std::uint64_t session_id = 0;
    {
        // There is no co_await in this block, so the strong reference ends before the reply is
        // written.
        auto st = weak.lock();
        if (!st)
            co_return;
        if (!read) {
            // Closed during the handshake or before opening its control stream: the timer or
            // the client's own close said why.
            if (!joined->exchange(true) && conn.close_reason() && !conn.close_reason()->empty())
                st->refuse(from, "closed before joining: " + *conn.close_reason());
            co_return;
        }
        // The exchange tests and claims the flag in one step: either this or the deadline settles
        // the join, never both.
        if (joined->exchange(true))
            co_return;  // timed out meanwhile
        if (!read->auth) {
            const std::string reason = read->auth.error().message();
            st->refuse(from, reason);
            conn.close(1, reason);
            co_return;
        }
        const bool slot = st->reserve_slot();
        // A join without a slot keeps this rejection, whether the cap was reached or the endpoint
        // had stopped. It never reaches admit_join and uses up no session id.
        std::expected<HandshakeAccepted, JoinRejection> admitted = std::unexpected(JoinRejection::at_capacity());
        if (slot)
            admitted = admit_join(*read->auth, st->token, st->options.handshake, st->session_ids.next(),
                                  st->options.day_clock);
        if (admitted) {
            session_id = admitted->session_id;
            reply.value = std::move(*admitted);
        } else {
            if (slot) {
                // The lock must end with this block, because refuse takes the same mutex and would
                // deadlock.
                std::lock_guard lock(st->mutex);
                --st->admitting;
            }
            st->refuse(from, admitted.error().message());
            reply.value = admitted.error();
        }
    }
    const bool written = co_await write_join_reply(read->control, reply);
    if (const auto* refusal = std::get_if<JoinRejection>(&reply.value)) {
        co_await close_after_refusal(conn, "join refused: " + refusal->message());
        co_return;
    }
    auto st = weak.lock();
    if (!st)
        co_return;
    std::shared_ptr<ServerPeer> peer;
    // If the reply could not be written no peer is made, but the slot is still given back below.
    if (written)
        peer = ServerPeer::attach(*st->runtime,
                                  ServerPeer::Joined{conn, std::move(read->control), std::move(*read->auth), session_id, from},
                                  st->options.peer);
    {
        // The slot is freed and the peer listed under one lock, so reserve_slot never sees this
        // client counted twice or not at all.
        std::lock_guard lock(st->mutex);
        --st->admitting;
        if (peer) {
            ++st->joins_accepted;
            st->peers.push_back(peer);
            st->fresh.push_back(peer);
        }
    }
    st->cv.notify_all();
    if (peer)
        QUARN_LOG_DEBUG(kEndpointLogTarget, "client joined", quarn_core::log::kv("session", session_id),
                        quarn_core::log::kv("from", address_text(from)));
}

} // namespace

ServerEndpoint::ServerEndpoint(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::expected<std::unique_ptr<ServerEndpoint>, ServerError> ServerEndpoint::start(ServerOptions options) {
    QUARN_EXPECT(!options.day_clock || options.day_clock->is_valid(), "a served day clock is valid");
    auto certificate = ServerCertificate::generate();
    if (!certificate)
        return std::unexpected(certificate.error());
    auto st = std::make_shared<State>();
    st->options = std::move(options);
    st->token = st->options.join_token.value_or(fresh_join_token());
    st->runtime = std::make_unique<ServerRuntime>();
    ListenerOptions lo;
    lo.address = st->options.address;
    lo.ipv6 = st->options.ipv6;
    lo.port = st->options.port;
    lo.idle_timeout_ms = st->options.idle_timeout_ms;
    lo.max_connections = st->options.max_connections;
    // Connections are handed out before their handshake, which read_join awaits, so the join
    // deadline covers the handshake too.
    lo.accept_before_handshake = true;
    auto listener = QuicListener::start(st->runtime->executor(), lo, std::move(*certificate));
    if (!listener)
        return std::unexpected(listener.error());
    st->listener = std::move(*listener);
    st->bound = st->listener->address();
    // State owns the runtime these coroutines run on. A strong reference in the callback would let
    // the accept loop keep its own runtime alive.
    std::weak_ptr<State> weak = st;
    asio::co_spawn(st->runtime->executor(),
                   accept_each(st->listener, [weak](QuicConnection conn) { return serve(weak, std::move(conn)); }),
                   asio::detached);
    QUARN_LOG_INFO(kEndpointLogTarget, "serving", quarn_core::log::kv("address", address_text(st->listener->address())),
                   quarn_core::log::kv("max_peers", st->options.max_peers));
    return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(std::move(st)));
}

ServerEndpoint::~ServerEndpoint() { stop(); }

asio::ip::udp::endpoint ServerEndpoint::address() const { return m_state->bound; }
quarn_net::Fingerprint ServerEndpoint::fingerprint() const { return m_state->listener->certificate().fingerprint(); }
const ServerCertificate& ServerEndpoint::certificate() const { return m_state->listener->certificate(); }
const quarn_net::JoinToken& ServerEndpoint::join_token() const { return m_state->token; }

// Hands out admitted peers oldest first. Null means the limit ran out or the endpoint stopped. A
// peer may have closed while it was queued, as nothing removes closed ones from fresh.
std::shared_ptr<ServerPeer> ServerEndpoint::next_peer(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->cv.wait_for(lock, limit, [&] { return !m_state->fresh.empty() || m_state->stopped; }))
        return nullptr;
    if (m_state->fresh.empty())
        return nullptr;
    auto p = std::move(m_state->fresh.front());
    m_state->fresh.pop_front();
    return p;
}

// Moves out the refusals gathered since the last call, oldest first, so each is reported once.
std::vector<JoinRefusal> ServerEndpoint::take_refusals() {
    std::lock_guard lock(m_state->mutex);
    std::vector<JoinRefusal> out(std::make_move_iterator(m_state->refusals.begin()),
                                 std::make_move_iterator(m_state->refusals.end()));
    m_state->refusals.clear();
    return out;
}

EndpointCounters ServerEndpoint::counters() const {
    EndpointCounters c;
    // Read before the lock is taken, so these counts may be from a slightly earlier moment than
    // the join counts.
    c.listener = m_state->listener->counters();
    std::lock_guard lock(m_state->mutex);
    c.joins_accepted = m_state->joins_accepted;
    c.joins_refused = m_state->joins_refused;
    c.peers_open = m_state->open_peers_locked();
    return c;
}

// Only the first call acts, and its reason is the one the peers are given. Later calls, the
// destructor's included, return at once.
void ServerEndpoint::stop(std::string_view reason) {
    std::vector<std::shared_ptr<ServerPeer>> open;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopped)
            return;
        m_state->stopped = true;
        // Strong references are collected under the lock and closed after it is released, so joins
        // that need the mutex are not held up by the closes.
        for (const auto& w : m_state->peers)
            if (auto p = w.lock())
                open.push_back(std::move(p));
        m_state->fresh.clear();
    }
    m_state->cv.notify_all();
    for (const auto& p : open)
        p->close(0, reason);
    // A peer that nobody else holds is released here, while the runtime has not been stopped yet.
    open.clear();
    m_state->runtime->shut();
    // The listener's last closes go out on the runtime before it stops.
    m_state->listener->stop();
    m_state->runtime->stop();
    QUARN_LOG_INFO(kEndpointLogTarget, "stopped", quarn_core::log::kv("reason", std::string(reason)));
}

} // namespace quarn_server
