/*
 * Reads and agrees the numeric limits of a connection. An environment variable can replace the
 * handshake budget, negotiate_limits lowers a handshake's limits to a config's caps, and
 * with_negotiated_limits lowers a config's caps to a handshake's limits. Both directions refuse
 * zeros first and then take the smaller value field by field, so neither raises a cap.
 */
#include <quarn_net/config.hpp>

#include <cstdlib>

namespace quarn_net {

// Takes decimal digits with at most one leading plus: "+5" gives 5, while "", "+", "++5", "-1" and
// " 5" give none.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap: at 1844674407370955161 a further digit
        // 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An unset variable, text that does not parse and a zero all leave the default budget in place.
NetConfig NetConfig::from_env() {
    NetConfig config;
    if (const char* raw = std::getenv(kHandshakeTimeoutVariable)) {
        auto ms = parse_u64_strict(raw);
        if (ms && *ms != 0) {
            // Beyond what nanoseconds can hold the budget is effectively unbounded.
            constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(INT64_MAX / 1'000'000);
            config.handshake_timeout = *ms > kMaxMs ? std::chrono::nanoseconds::max()
                                                    : std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
        }
    }
    return config;
}

namespace {

bool caps_usable(const NetConfig& c) {
    return c.max_bulk_streams >= 1 && c.max_bulk_streams <= 4 && c.control_record_cap != 0 && c.bulk_part_cap != 0 &&
           c.max_transfer_bytes != 0 && c.datagram_cap != 0;
}

bool limits_nonzero(const quarn_protocol::HandshakeLimits& l) {
    return l.max_control_record != 0 && l.max_bulk_part != 0 && l.max_transfer_bytes != 0 && l.max_datagram != 0;
}

// The cast loses nothing, because the minimum never exceeds the 32-bit limit: limit 65536 with cap
// 5000000000 gives 65536.
std::uint32_t lower32(std::uint32_t limit, std::uint64_t cap) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, cap));
}

} // namespace

std::expected<quarn_protocol::Handshake, NetError> negotiate_limits(quarn_protocol::Handshake handshake,
                                                                   const NetConfig& config) {
    auto in_range = [](std::uint32_t v) { return v >= 1 && v <= 4096; };
    if (!in_range(config.stream_count_b) || !in_range(config.stream_count_a) ||
        config.handshake_timeout.count() == 0 || config.heartbeat_interval.count() == 0 ||
        config.idle_timeout.count() == 0)
        return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::InvalidCountsOrTimers));
    // Must come before the minimums, which would turn a zero on either side into the agreed limit.
    if (!caps_usable(config) || !limits_nonzero(handshake.limits))
        return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::ZeroLimits));
    auto& l = handshake.limits;
    l.max_control_record = lower32(l.max_control_record, config.control_record_cap);
    l.max_bulk_part = lower32(l.max_bulk_part, config.bulk_part_cap);
    l.max_transfer_bytes = std::min(l.max_transfer_bytes, config.max_transfer_bytes);
    l.max_datagram = lower32(l.max_datagram, config.datagram_cap);
    // Runs after the lowering, so it judges the values that are returned.
    if (auto v = handshake.validate(); !v)
        return std::unexpected(NetError::quic(std::move(v.error())));
    return handshake;
}

std::expected<NetConfig, NetError> NetConfig::with_negotiated_limits(const quarn_protocol::HandshakeLimits& limits) const {
    if (!caps_usable(*this) || !limits_nonzero(limits))
        return std::unexpected(NetError::quic(NetError::QuicConnection::Fault::ZeroLimits));
    // Works on a copy; settings with no counterpart in the limits, such as max_bulk_streams, carry
    // over unchanged.
    NetConfig out = *this;
    out.control_record_cap = std::min<std::uint64_t>(out.control_record_cap, limits.max_control_record);
    out.bulk_part_cap = std::min<std::uint64_t>(out.bulk_part_cap, limits.max_bulk_part);
    out.max_transfer_bytes = std::min(out.max_transfer_bytes, limits.max_transfer_bytes);
    out.datagram_cap = std::min<std::uint64_t>(out.datagram_cap, limits.max_datagram);
    return out;
}

} // namespace quarn_net
