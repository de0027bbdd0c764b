#pragma once
// The client endpoint: an application-owned UDP socket driving QUIC connections, the transport
// settings and the pinned client crypto configuration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <asio.hpp>

#include <quarn_net/config.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_net/quic.hpp>
#include <quarn_net/tls.hpp>

namespace quarn_net {

/// The QUIC transport settings this client changes from the library defaults.
struct TransportSettings {
    enum class Congestion : std::uint8_t { Default, Bbr };
    Congestion congestion = Congestion::Default;
    /// Not settable in this QUIC library: BBR starts from its own default window.
    std::optional<std::uint64_t> initial_window;
    std::uint64_t max_concurrent_bidi_streams = 6;
    std::uint64_t max_concurrent_uni_streams = 0;
    std::chrono::nanoseconds keep_alive_interval{};
    std::uint64_t max_idle_timeout_ms = 30000;
};

/// Errors: Tls "idle timeout out of range: ..." when the idle time-out exceeds the QUIC range.
std::expected<TransportSettings, NetError> transport_config(const NetConfig& config);

/// The client's TLS 1.3 + QUIC configuration: the pinned verifier, the single ALPN entry
/// "quarn/4", no client certificate, and the transport settings.
struct ClientCryptoConfig {
    std::shared_ptr<const PinnedServerVerifier> verifier;
    TransportSettings transport;
};

/// Errors: Tls with the library's text when TLS 1.3 cannot be set up; transport_config's errors.
std::expected<ClientCryptoConfig, NetError> client_crypto_config(const Fingerprint& fingerprint,
                                                                 const NetConfig& config);

class ClientEndpoint {
public:
    struct State;
    explicit ClientEndpoint(std::shared_ptr<State> state);
    ~ClientEndpoint();
    ClientEndpoint(const ClientEndpoint&) = delete;
    ClientEndpoint& operator=(const ClientEndpoint&) = delete;

    void set_default_client_config(ClientCryptoConfig config);
    /// Starts a QUIC connection (TLS server name "localhost"); the handshake runs on its own.
    /// Errors: QuicConnection with the transport's text (no configuration, wrong family, ...).
    asio::awaitable<std::expected<QuicConnection, NetError>> connect(const asio::ip::udp::endpoint& server);
    asio::ip::udp::endpoint local_address() const;
    /// The strand the endpoint's socket and connections run on: a coroutine there reaches them
    /// without a hop.
    const asio::strand<asio::any_io_executor>& strand() const;

private:
    std::shared_ptr<State> m_state;
};

/// Binds a UDP socket to `local` and runs the endpoint on `executor`. With a receive-buffer
/// request the socket is made by hand: dual stack for IPv6, SO_RCVBUF set and read back.
/// Errors: QuicConnection "UDP receive buffer request must be 64 KiB..=4 MiB" (before any
/// socket exists); Io for any socket failure.
std::expected<std::shared_ptr<ClientEndpoint>, NetError> bind_client_endpoint(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
    std::optional<std::size_t> udp_receive_buffer);

} // namespace quarn_net
