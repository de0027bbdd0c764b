#pragma once
// The one value that parameterises the client's connection: timers, byte caps and stream limits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <quarn_net/net_error.hpp>
#include <quarn_protocol/handshake.hpp>

namespace quarn_net {

struct NetConfig {
    /// Requested socket receive buffer; when set it must lie in 65536..=4194304.
    std::optional<std::size_t> udp_receive_buffer;
    /// Budget for the QUIC set-up and the join exchange together.
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::milliseconds(500);
    /// The QUIC idle time-out and the liveness limit.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(2);
    std::uint64_t control_record_cap = 65536;
    std::uint64_t bulk_part_cap = 1048576;
    std::uint64_t max_transfer_bytes = 67108864;
    std::uint64_t datagram_cap = 1100;
    /// Bulk streams the server may have open at once; 1..=4.
    std::uint32_t max_bulk_streams = 4;
    std::uint32_t stream_count_a = 32;
    std::uint32_t stream_count_b = 128;
    bool experimental_bbr = false;

    /// The defaults, with `handshake_timeout` from QUARN_HANDSHAKE_TIMEOUT_MS (milliseconds; an
    /// absent, malformed or zero value gives 5 s).
    static NetConfig from_env();

    /// The configuration with its four caps lowered to the negotiated limits.
    /// Errors: QuicConnection "transport limits must be non-zero".
    std::expected<NetConfig, NetError> with_negotiated_limits(const quarn_protocol::HandshakeLimits& limits) const;
};

/// The client's handshake with its limits lowered to the configuration's caps.
/// Errors: QuicConnection "invalid transport counts or timers", "transport limits must be
/// non-zero", or the handshake's validation text.
std::expected<quarn_protocol::Handshake, NetError> negotiate_limits(quarn_protocol::Handshake handshake,
                                                                   const NetConfig& config);

/// The environment variable read by `NetConfig::from_env`.
inline constexpr const char* kHandshakeTimeoutVariable = "QUARN_HANDSHAKE_TIMEOUT_MS";

/// A u64 decimal: an optional single "+", then one or more ASCII digits and nothing else.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text);

} // namespace quarn_net
