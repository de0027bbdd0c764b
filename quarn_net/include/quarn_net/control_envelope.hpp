#pragma once
// Control envelopes: the payload of every frame on the control stream after the join.
// Integers are raw little-endian.
//
//   kind 0  Heartbeat    seq u64                                   9 bytes
//   kind 1  InnerRecord  seq u64, length u32, record[length]      13 + length
//   kind 2  Goodbye      length u32 (<= 512), reason[length] UTF-8 5 + length
//
// Also here: the receiver's sequence window and the connection's traffic counters.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_net {

inline constexpr std::uint64_t kGoodbyeReasonCap = 512;

/// Why a control envelope could not be encoded or decoded.
struct ControlEnvelopeError {
    struct TooShort {
        std::uint64_t length = 0;
        std::uint64_t needed = 0;
        friend bool operator==(const TooShort&, const TooShort&) = default;
    };
    struct UnknownKind {
        std::uint64_t kind = 0;
        friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
    };
    struct InnerTooLarge {
        std::uint64_t length = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const InnerTooLarge&, const InnerTooLarge&) = default;
    };
    struct GoodbyeTooLong {
        std::uint64_t length = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const GoodbyeTooLong&, const GoodbyeTooLong&) = default;
    };
    /// The record codec refused the inner record.
    struct Inner {
        quarn_protocol::FrameError error;
        friend bool operator==(const Inner&, const Inner&) = default;
    };
    struct Truncated {
        std::string_view field;  ///< "heartbeat seq", "inner record" or "goodbye reason"
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };

    std::variant<TooShort, UnknownKind, InnerTooLarge, GoodbyeTooLong, Inner, Truncated> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "control envelope is {length} bytes; need at least {needed}", "unknown control envelope
    /// kind {kind}", "inner record frame declares {length} bytes; cap is {cap}", "goodbye reason
    /// is {length} bytes; cap is {cap}", "inner record: {frame error}", "truncated {field}".
    std::string message() const;
    friend bool operator==(const ControlEnvelopeError&, const ControlEnvelopeError&) = default;
};

struct ControlEnvelope {
    struct Heartbeat {
        std::uint64_t seq = 0;
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    struct InnerRecord {
        std::uint64_t seq = 0;
        quarn_protocol::ControlRecord record;
        friend bool operator==(const InnerRecord&, const InnerRecord&) = default;
    };
    struct Goodbye {
        std::string reason;
        friend bool operator==(const Goodbye&, const Goodbye&) = default;
    };
    std::variant<Heartbeat, InnerRecord, Goodbye> value;

    /// Errors: Inner (the record codec refused the record), InnerTooLarge, GoodbyeTooLong.
    std::expected<std::vector<std::uint8_t>, ControlEnvelopeError> encode(std::uint64_t cap) const;
    /// Errors: TooShort, UnknownKind, InnerTooLarge, GoodbyeTooLong, Inner, Truncated.
    static std::expected<ControlEnvelope, ControlEnvelopeError> decode(std::span<const std::uint8_t> frame,
                                                                      std::uint64_t cap);
    friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

/// The encoded heartbeat envelope (never fails).
std::vector<std::uint8_t> encode_heartbeat(std::uint64_t seq);

/// The receiver's check of one stream of sequence numbers: strictly newer numbers always pass;
/// within `window` below the highest, a number passes once.
class SequenceWindow {
public:
    explicit SequenceWindow(std::uint64_t window) : m_window(window) {}
    enum class Outcome : std::uint8_t { Fresh, Stale };
    Outcome observe(std::uint64_t seq);
    std::uint64_t accepted() const { return m_accepted; }
    std::uint64_t stale() const { return m_stale; }
    std::optional<std::uint64_t> highest() const { return m_highest; }

private:
    std::optional<std::uint64_t> m_highest;
    std::deque<std::uint64_t> m_recent;
    std::uint64_t m_window;
    std::uint64_t m_accepted = 0;
    std::uint64_t m_stale = 0;
};

/// A copy of the eight counters, in their order.
struct ConnectionCountersSnapshot {
    std::uint64_t app_bytes_sent = 0;
    std::uint64_t app_bytes_recv = 0;
    std::uint64_t records_sent = 0;
    std::uint64_t records_recv = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_recv = 0;
    std::uint64_t stale_received = 0;
    std::uint64_t heartbeats_sent = 0;
    friend bool operator==(const ConnectionCountersSnapshot&, const ConnectionCountersSnapshot&) = default;
};

/// Traffic counters of one connection, raised by atomic additions.
struct ConnectionCounters {
    std::atomic<std::uint64_t> app_bytes_sent{0};
    std::atomic<std::uint64_t> app_bytes_recv{0};
    std::atomic<std::uint64_t> records_sent{0};
    std::atomic<std::uint64_t> records_recv{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> datagrams_recv{0};
    std::atomic<std::uint64_t> stale_received{0};
    std::atomic<std::uint64_t> heartbeats_sent{0};

    ConnectionCountersSnapshot snapshot() const {
        return {app_bytes_sent.load(), app_bytes_recv.load(), records_sent.load(), records_recv.load(),
                datagrams_sent.load(), datagrams_recv.load(), stale_received.load(), heartbeats_sent.load()};
    }
};

} // namespace quarn_net
