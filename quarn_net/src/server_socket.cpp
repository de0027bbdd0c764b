// The serving socket: the connection ids each packet names, new connections with their TLS
// sessions made ahead, and the hand-out of connections to the caller.

#include <quarn_net/server_socket.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include "quic_core.hpp"

namespace quarn_net {

using detail::ConnCore;
using detail::SockAddr;

namespace {

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// How often ended connections are looked for while no packet comes in.
constexpr std::chrono::milliseconds kIdlePrune{250};

} // namespace

std::string ServerSocketError::message() const {
    struct Text {
        std::string operator()(const Bind& e) const { return "could not bind " + e.address + ": " + e.text; }
        std::string operator()(const Credentials& e) const { return "could not load the server credentials: " + e.text; }
    };
    return std::visit(Text{}, value);
}

struct ServerSocket::State : std::enable_shared_from_this<ServerSocket::State> {
    explicit State(asio::any_io_executor ex) : strand(detail::make_connection_strand(ex)), socket(strand) {}
    ~State() {
        if (cred)
            gnutls_certificate_free_credentials(cred);
    }
    detail::Strand strand;
    asio::ip::udp::socket socket;
    SockAddr local;
    ServerSocketOptions options;
    std::atomic<std::uint64_t> packets_ignored{0};
    std::atomic<std::uint64_t> connections_refused{0};
    std::atomic<std::uint64_t> connections_started{0};
    std::atomic<std::uint64_t> connections_held{0};
    // Where each held connection came from, for the peers' logs; read from other threads.
    mutable std::mutex remotes_mutex;
    std::map<const ConnCore*, asio::ip::udp::endpoint> remotes;
    gnutls_certificate_credentials_t cred = nullptr;
    // Owned by `conns` alone: a connection that ended and that nothing else holds is dropped with
    // its ids, so a server that serves join after join keeps reusing the same memory instead of
    // faulting in fresh pages for every connection.
    std::map<std::string, std::weak_ptr<ConnCore>> by_cid;
    std::vector<std::shared_ptr<ConnCore>> conns;
    std::deque<std::shared_ptr<ConnCore>> ready;
    async::Notifier ready_event;
    detail::RecvBatch batch;
    bool stopped = false;
    std::atomic<bool> stop_posted{false};
    // The next connection, made with its TLS session while the server waits: the client's first
    // packet then costs only what depends on it.
    std::shared_ptr<ConnCore> spare;

    void prepare_spare() {
        if (spare || stopped)
            return;
        auto core = std::make_shared<ConnCore>(strand, ConnCore::Role::Server);
        // On failure the connection's own set-up tries again and drops the packet.
        if (!core->prepare_server_tls(cred, options.alpn))
            spare = std::move(core);
    }

    void deliver(const SockAddr& from, std::span<const std::uint8_t> pkt) {
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), 18) != 0) {
            packets_ignored.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
        if (it != by_cid.end()) {
            if (auto c = it->second.lock())
                c->on_packet(local, from, pkt);
            return;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) {
            packets_ignored.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Ended connections still counted here are let go first, so the cap counts live ones.
        if (conns.size() >= options.max_connections)
            prune();
        if (conns.size() >= options.max_connections) {
            connections_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto core = std::move(spare);
        if (!core)
            core = std::make_shared<ConnCore>(strand, ConnCore::Role::Server);
        std::weak_ptr<State> weak = shared_from_this();
        core->on_new_cid = [weak, c = std::weak_ptr<ConnCore>(core)](const ngtcp2_cid& cid) {
            if (auto s = weak.lock())
                if (auto cc = c.lock())
                    s->by_cid[cid_key(cid.data, cid.datalen)] = cc;
        };
        detail::QuicSettings qs;
        qs.accept_datagrams = options.datagrams;
        qs.max_bidi_streams = options.max_bidi_streams;
        qs.idle_timeout_ns = options.idle_timeout_ms * 1'000'000;
        // The join's reply follows the client's last handshake flight at once: it carries the
        // acknowledgement, which otherwise went out alone a delay after it.
        qs.ack_at_once = true;
        if (core->init_server(detail::PacketSink{socket.native_handle(), from, shared_from_this()}, local, qs, hd, cred,
                              options.alpn)) {
            packets_ignored.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        connections_started.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(remotes_mutex);
            remotes[core.get()] = from.to_endpoint();
        }
        conns.push_back(core);
        connections_held.store(conns.size(), std::memory_order_relaxed);
        core->on_packet(local, from, pkt);
        if (options.accept_before_handshake) {
            ready.push_back(core);
            ready_event.notify_all();
        } else {
            watch(core);
        }
    }

    void watch(std::shared_ptr<ConnCore> core) {
        asio::co_spawn(
            strand,
            [](std::shared_ptr<State> s, std::shared_ptr<ConnCore> c) -> asio::awaitable<void> {
                for (;;) {
                    auto g = c->handshake_event.generation();
                    if (c->handshake_done() && !c->is_closed()) {
                        s->ready.push_back(c);
                        s->ready_event.notify_all();
                        co_return;
                    }
                    if (c->is_closed())
                        co_return;
                    co_await c->handshake_event.wait(g);
                }
            }(shared_from_this(), std::move(core)),
            asio::detached);
    }

    asio::awaitable<void> receive_loop() {
        auto self = shared_from_this();
        const auto deliver_packet = [this](const SockAddr& from, std::span<const std::uint8_t> packet) {
            deliver(from, packet);
        };
        // A short batch emptied the queue: asking again only returns nothing.
        const auto after_batch = [](int n) { return n == static_cast<int>(detail::RecvBatch::kCount); };
        // What the packets woke (the join's reader, the write pass after the handshake) goes first:
        // re-arming the wait is a system call it need not queue behind.
        const auto after_wake = [this] {
            for (auto& c : conns)
                c->write_after_receive();
            prune();
            prepare_spare();
            return true;
        };
        co_await detail::receive_packets(socket, batch, stopped, deliver_packet, after_batch, after_wake);
    }

    void prune() {
        std::vector<const ConnCore*> gone;
        for (const auto& c : conns)
            if (c->is_closed() && c.use_count() == 1)
                gone.push_back(c.get());
        if (gone.empty())
            return;
        {
            std::lock_guard lock(remotes_mutex);
            for (const ConnCore* c : gone)
                remotes.erase(c);
        }
        std::erase_if(conns, [](const auto& c) { return c->is_closed() && c.use_count() == 1; });
        std::erase_if(by_cid, [](const auto& entry) { return entry.second.expired(); });
        connections_held.store(conns.size(), std::memory_order_relaxed);
    }

    // Connections that end after the last packet came in (the last clients left, their peers let
    // go of later) are let go of here too: each holds its transport's buffers.
    static asio::awaitable<void> prune_idle(std::weak_ptr<State> weak) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(kIdlePrune);
            (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            const auto s = weak.lock();
            if (!s || s->stopped)
                co_return;
            s->prune();
        }
    }
};

ServerSocket::ServerSocket(std::shared_ptr<State> s) : m_state(std::move(s)) {}

ServerSocket::~ServerSocket() { stop(); }

void ServerSocket::stop() {
    if (m_state->stop_posted.exchange(true))
        return;
    asio::post(m_state->strand, [s = m_state] {
        s->stopped = true;
        std::error_code ec;
        s->socket.cancel(ec);
        for (auto& c : s->conns)
            c->close_app(0, "server shut down");
        s->by_cid.clear();
        s->conns.clear();
        s->connections_held.store(0, std::memory_order_relaxed);
        s->spare.reset();
        s->ready.clear();
        s->ready_event.notify_all();
    });
}

std::expected<std::shared_ptr<ServerSocket>, ServerSocketError> ServerSocket::start(
    asio::any_io_executor executor, ServerSocketOptions options, std::span<const std::uint8_t> certificate_der,
    std::span<const std::uint8_t> key_der) {
    auto s = std::make_shared<State>(std::move(executor));
    s->options = std::move(options);
    if (int rv = gnutls_certificate_allocate_credentials(&s->cred); rv < 0) {
        s->cred = nullptr;
        return std::unexpected(ServerSocketError{ServerSocketError::Credentials{std::string("credentials: ") + gnutls_strerror(rv)}});
    }
    gnutls_datum_t c{const_cast<unsigned char*>(certificate_der.data()), static_cast<unsigned>(certificate_der.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(key_der.data()), static_cast<unsigned>(key_der.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem(s->cred, &c, &k, GNUTLS_X509_FMT_DER); rv < 0)
        return std::unexpected(ServerSocketError{ServerSocketError::Credentials{std::string("key: ") + gnutls_strerror(rv)}});
    const asio::ip::address host = s->options.address.value_or(
        s->options.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                        : asio::ip::address(asio::ip::address_v4::loopback()));
    const asio::ip::udp::endpoint bind_at(host, s->options.port);
    std::error_code ec;
    const auto refuse = [&] {
        return std::unexpected(ServerSocketError{ServerSocketError::Bind{
            host.is_v6() ? "[" + host.to_string() + "]:" + std::to_string(s->options.port)
                         : host.to_string() + ":" + std::to_string(s->options.port),
            ec.message()}});
    };
    if (s->socket.open(bind_at.protocol(), ec); ec)
        return refuse();
    if (s->socket.bind(bind_at, ec); ec)
        return refuse();
    if (s->socket.non_blocking(true, ec); ec)
        return refuse();
    asio::socket_base::receive_buffer_size rcv(4 << 20);
    std::error_code ignored;
    s->socket.set_option(rcv, ignored);
    const auto local = s->socket.local_endpoint(ec);
    if (ec)
        return refuse();
    s->local = SockAddr::from(local);
    s->prepare_spare();
    asio::co_spawn(s->strand, s->receive_loop(), asio::detached);
    asio::co_spawn(s->strand, State::prune_idle(s), asio::detached);
    return std::make_shared<ServerSocket>(s);
}

asio::ip::udp::endpoint ServerSocket::address() const { return m_state->local.to_endpoint(); }

std::optional<asio::ip::udp::endpoint> ServerSocket::remote_of(const QuicConnection& connection) const {
    std::lock_guard lock(m_state->remotes_mutex);
    const auto it = m_state->remotes.find(connection.core().get());
    if (it == m_state->remotes.end())
        return std::nullopt;
    return it->second;
}

ServerSocketCounters ServerSocket::counters() const {
    return {m_state->packets_ignored.load(), m_state->connections_refused.load(), m_state->connections_started.load(),
            m_state->connections_held.load()};
}

asio::awaitable<QuicConnection> ServerSocket::accept() {
    auto body = [](std::shared_ptr<State> s) -> asio::awaitable<QuicConnection> {
        for (;;) {
            auto g = s->ready_event.generation();
            if (!s->ready.empty()) {
                auto c = s->ready.front();
                s->ready.pop_front();
                co_return QuicConnection(c);
            }
            if (s->stopped)
                async::throw_cancelled();
            if (!co_await s->ready_event.wait(g))
                async::throw_cancelled();
        }
    };
    co_return co_await async::spawn_on(m_state->strand, body(m_state));
}

} // namespace quarn_net
