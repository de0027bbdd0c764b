/*
 * Opens a UDP socket for outgoing QUIC connections and runs them all on one strand.
 * bind_client_endpoint makes the socket and the shared State; set_default_client_config must then
 * supply a config, since connect fails without one. connect builds a ConnCore, adds it to the
 * State's list and starts the receive loop if none is running, and the loop hands packets to the
 * connection they belong to. The list, the batch and the two flags are touched only on the strand,
 * while the config has its own lock.
 */
#include <quarn_net/endpoint.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quarn_core/log.hpp>

#include "quic_core.hpp"

namespace quarn_net {

using detail::ConnCore;

std::expected<TransportSettings, NetError> transport_config(const NetConfig& config) {
    TransportSettings t;
    if (config.experimental_bbr)
        t.congestion = TransportSettings::Congestion::Bbr;
    // Widened to 64 bits first, so that adding 2 does not wrap in a narrower type; 8 bulk streams
    // give a limit of 10.
    t.max_concurrent_bidi_streams = std::uint64_t{config.max_bulk_streams} + 2;
    t.max_concurrent_uni_streams = 0;
    t.keep_alive_interval = config.keep_alive_interval;
    constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.idle_timeout).count();
    // QUIC sends the idle timeout as a variable-length integer, which holds at most 2^62 - 1. The
    // cast above drops fractions, so anything under a millisecond has become 0 by now.
    if (ms < 0 || static_cast<std::uint64_t>(ms) > kVarIntMax)
        return std::unexpected(NetError::tls(NetError::Tls::Fault::IdleTimeoutOutOfRange));
    t.max_idle_timeout_ms = static_cast<std::uint64_t>(ms);
    return t;
}

std::expected<ClientCryptoConfig, NetError> client_crypto_config(const Fingerprint& fingerprint,
                                                                 const NetConfig& config) {
    auto provider = CryptoProvider::default_provider();
    // A priority that does not pass is reported here, before any connection is made with it.
    if (int rv = detail::check_priority(provider->priority); rv != 0)
        return std::unexpected(NetError::tls(detail::tls_error_text(rv)));
    auto transport = transport_config(config);
    if (!transport)
        return std::unexpected(transport.error());
    ClientCryptoConfig out;
    out.verifier = std::make_shared<const PinnedServerVerifier>(PinnedServerVerifier{fingerprint, provider});
    out.transport = *transport;
    return out;
}

// Outlives the endpoint object while posted work, the receive loop or a connection's sink still
// holds it. local is set once at bind and only read afterwards, which is why local_address needs
// neither the strand nor the lock.
struct ClientEndpoint::State : std::enable_shared_from_this<ClientEndpoint::State> {
    explicit State(asio::any_io_executor ex) : strand(detail::make_connection_strand(ex)), socket(strand) {}
    detail::Strand strand;
    asio::ip::udp::socket socket;
    detail::SockAddr local;
    // Set from any thread and read by each connect: behind a lock rather than posted to the
    // strand, which woke one of its threads only to store it.
    std::mutex config_mutex;
    std::optional<ClientCryptoConfig> config;
    std::vector<std::shared_ptr<ConnCore>> conns;
    detail::RecvBatch batch;
    bool stopped = false;
    bool reading = false;

    asio::awaitable<void> receive_loop() {
        // Keeps the State alive for as long as the coroutine runs, since the lambdas below capture
        // a bare this.
        auto self = shared_from_this();
        // Connections are told apart by remote address, and a packet that matches no open
        // connection is dropped.
        const auto deliver = [this](const detail::SockAddr& from, std::span<const std::uint8_t> packet) {
            for (auto& c : conns) {
                if (!c->is_closed() && c->remote_is(from)) {
                    c->on_packet(local, from, packet);
                    break;
                }
            }
        };
        // A write pass per batch of received packets (ACKs, stream credit, replies): acknowledging
        // only after many batches inflates the sender's RTT estimate and so throttles its pacing.
        const auto after_batch = [this](int) {
            for (auto& c : conns)
                c->write_after_receive();
            return true;
        };
        // A closed connection is removed once the list holds the last reference; while a caller
        // still has it, its entry stays.
        const auto after_wake = [this] {
            std::erase_if(conns, [](const auto& c) { return c->is_closed() && c.use_count() == 1; });
            return false;
        };
        co_await detail::receive_packets(socket, batch, stopped, deliver, after_batch, after_wake);
    }
};

ClientEndpoint::ClientEndpoint(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// The socket and the list belong to the strand, so the shutdown is posted there with its own
// reference to the State. Clearing the list also breaks the ownership cycle from State to
// connection to sink and back.
ClientEndpoint::~ClientEndpoint() {
    asio::post(m_state->strand, [s = m_state] {
        s->stopped = true;
        std::error_code ec;
        s->socket.cancel(ec);
        // Connections still held elsewhere keep the socket open through their sink.
        s->conns.clear();
    });
}

void ClientEndpoint::set_default_client_config(ClientCryptoConfig config) {
    std::lock_guard lock(m_state->config_mutex);
    m_state->config = std::move(config);
}

asio::ip::udp::endpoint ClientEndpoint::local_address() const { return m_state->local.to_endpoint(); }

const asio::strand<asio::any_io_executor>& ClientEndpoint::strand() const { return m_state->strand; }

// Awaitables start lazily, so the endpoint and server must live until this one has begun; from
// then on the inner coroutine has its own copies. Success means that the connection was set up and
// its first write made. QuicConnection::handshake waits for the rest.
asio::awaitable<std::expected<QuicConnection, NetError>> ClientEndpoint::connect(
    const asio::ip::udp::endpoint& server) {
    auto body = [](std::shared_ptr<State> s,
                   asio::ip::udp::endpoint server) -> asio::awaitable<std::expected<QuicConnection, NetError>> {
        std::optional<ClientCryptoConfig> config;
        {
            // Copied so that the lock is not held during the setup. A later
            // set_default_client_config affects later connects only.
            std::lock_guard lock(s->config_mutex);
            config = s->config;
        }
        if (!config)
            co_return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::NoClientConfiguration));
        auto remote = detail::SockAddr::from(server);
        if (remote.storage.ss_family != s->local.storage.ss_family)
            co_return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::AddressFamilyMismatch));
        auto core = std::make_shared<ConnCore>(s->strand, ConnCore::Role::Client);
        detail::QuicSettings qs;
        const auto& t = config->transport;
        qs.bbr = t.congestion == TransportSettings::Congestion::Bbr;
        qs.max_bidi_streams = t.max_concurrent_bidi_streams;
        qs.max_uni_streams = t.max_concurrent_uni_streams;
        qs.keep_alive_ns = static_cast<std::uint64_t>(t.keep_alive_interval.count());
        qs.idle_timeout_ns = t.max_idle_timeout_ms * 1'000'000;
        if (auto err = core->init_client(detail::PacketSink{s->socket.native_handle(), remote, s}, s->local, qs,
                                         config->verifier))
            co_return std::unexpected(NetError::quic(NetError::QuicConnection::Library{std::move(*err)}));
        // Listed only after init_client succeeded, and before the first write, so that a reply
        // finds its connection.
        s->conns.push_back(core);
        // The socket is read from the first connection on, the loop started from here, on its
        // strand: started at the bind, it was a post from the binding thread that woke another.
        if (!std::exchange(s->reading, true))
            asio::co_spawn(s->strand, s->receive_loop(), asio::detached);
        core->write_packets();
        co_return QuicConnection(core);
    };
    co_return co_await async::spawn_on(m_state->strand, body(m_state, server));
}

namespace {

// Must be called straight after the failing system call, before another one can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

/// Socket buffer sizes the transport asks for when the caller requests none.
constexpr int kTransportSocketBuffer = 4 << 20;

} // namespace

std::expected<std::shared_ptr<ClientEndpoint>, NetError> bind_client_endpoint(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
    std::optional<std::size_t> udp_receive_buffer) {
    // Refused before a socket exists, so there is nothing to close. Both bounds are themselves
    // allowed.
    if (udp_receive_buffer && (*udp_receive_buffer < 65536 || *udp_receive_buffer > 4194304))
        return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::ReceiveBufferOutOfRange));
    bool v6 = local.address().is_v6();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0)
        return std::unexpected(NetError::io(last_error()));
    // Saves errno before closing, because close may overwrite it.
    auto fail = [fd] {
        auto e = last_error();
        ::close(fd);
        return std::unexpected(NetError::io(e));
    };
    if (v6) {
        // Turning the option off lets one IPv6 socket also carry IPv4 traffic, as mapped
        // addresses, whatever the system default is.
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0)
            return fail();
    }
    auto addr = detail::SockAddr::from(local);
    if (::bind(fd, addr.get(), addr.len) != 0)
        return fail();
    if (udp_receive_buffer) {
        int requested = static_cast<int>(*udp_receive_buffer);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof(requested)) != 0)
            return fail();
        // Read back because the kernel may grant another size than requested: Linux clamps the
        // request to its maximum and doubles it for its own bookkeeping.
        int actual = 0;
        socklen_t len = sizeof(actual);
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &len) != 0)
            return fail();
        QUARN_LOG_DEBUG("quarn_net::endpoint", "configured UDP receive buffer",
                        quarn_core::log::kv("requested_bytes", requested),
                        quarn_core::log::kv("actual_bytes", actual));
    } else {
        // The kernel default (about 208 KiB) holds only a dozen full-size loopback packets, and
        // each overflow is a loss that shrinks the sender's window. Best effort: the kernel clamps
        // the request to its own maximum.
        int bytes = kTransportSocketBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    {
        int bytes = kTransportSocketBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    detail::SockAddr bound;
    // getsockname takes the capacity here and replaces it with the real length. Asking the kernel
    // matters when the caller bound port 0 and the kernel picked one.
    bound.len = sizeof(bound.storage);
    if (::getsockname(fd, bound.get(), &bound.len) != 0)
        return fail();
    auto state = std::make_shared<ClientEndpoint::State>(std::move(executor));
    std::error_code ec;
    state->socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    // After a successful assign the socket object owns fd. After a failed one fd must still be
    // closed here, and the reason is in ec rather than errno, so fail() does not fit.
    if (ec) {
        ::close(fd);
        return std::unexpected(NetError::io(ec));
    }
    state->local = bound;
    return std::make_shared<ClientEndpoint>(state);
}

} // namespace quarn_net
