#pragma once
// The transport's single error type, the server's refusal of a join, and the close codes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include <quarn_net/control_envelope.hpp>
#include <quarn_net/framing_error.hpp>
#include <quarn_net/quic_error.hpp>
#include <quarn_protocol/encoding.hpp>

namespace quarn_net {

/// Why a join was refused: by the server (on the wire, u32 varint index then fields), or by the
/// client's own checks of the exchange.
struct JoinRejection {
    struct TokenMismatch {
        friend bool operator==(const TokenMismatch&, const TokenMismatch&) = default;
    };
    struct IncompatibleHandshake {
        std::string text;
        friend bool operator==(const IncompatibleHandshake&, const IncompatibleHandshake&) = default;
    };
    struct MalformedAuthentication {
        std::string text;
        friend bool operator==(const MalformedAuthentication&, const MalformedAuthentication&) = default;
    };
    struct AtCapacity {
        friend bool operator==(const AtCapacity&, const AtCapacity&) = default;
    };

    /// The variant index is the wire index.
    std::variant<TokenMismatch, IncompatibleHandshake, MalformedAuthentication, AtCapacity> value;

    static JoinRejection token_mismatch() { return {TokenMismatch{}}; }
    static JoinRejection incompatible_handshake(std::string t) { return {IncompatibleHandshake{std::move(t)}}; }
    static JoinRejection malformed_authentication(std::string t) { return {MalformedAuthentication{std::move(t)}}; }
    static JoinRejection at_capacity() { return {AtCapacity{}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "join token mismatch", "incompatible handshake: {text}",
    /// "malformed authentication message: {text}", "server is at capacity".
    std::string message() const;

    void encode_body(quarn_protocol::BodyWriter& w) const;
    /// Errors: an index above 3 (BadEnum), bad UTF-8, a text shorter than declared (EndOfInput).
    static std::expected<JoinRejection, quarn_protocol::DecodeError> decode_body(quarn_protocol::BodyReader& r);

    friend bool operator==(const JoinRejection&, const JoinRejection&) = default;
};

/// "5s", "1.5s", "500ms", "250µs", "7ns": the largest unit the duration reaches, fraction
/// without trailing zeros.
std::string format_duration_short(std::chrono::nanoseconds d);

struct NetError {
    struct Io {
        std::error_code code;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct QuicConnection {
        /// The client's own refusals of a configuration or a connection, by their fixed texts.
        enum class Fault : std::uint8_t {
            InvalidCountsOrTimers,
            ZeroLimits,
            ControlSequenceExhausted,
            NoPeerDatagrams,
            NoClientConfiguration,
            AddressFamilyMismatch,
            ReceiveBufferOutOfRange,
        };
        /// A datagram whose record tag is no datagram kind.
        struct NonDatagramTag {
            std::uint64_t kind = 0;
            friend bool operator==(const NonDatagramTag&, const NonDatagramTag&) = default;
        };
        /// Opening the control stream failed.
        struct ControlStream {
            QuicError error;
            friend bool operator==(const ControlStream&, const ControlStream&) = default;
        };
        /// The QUIC handshake failed.
        struct Handshake {
            QuicError error;
            friend bool operator==(const Handshake&, const Handshake&) = default;
        };
        /// Why the transport could not set up a connection: the QUIC or TLS library's own text.
        struct Library {
            std::string text;
            friend bool operator==(const Library&, const Library&) = default;
        };
        using Cause = std::variant<Fault, NonDatagramTag, quarn_protocol::RecordValidationError, QuicError,
                                   ControlStream, Handshake, Library>;
        Cause cause;
        friend bool operator==(const QuicConnection&, const QuicConnection&) = default;
    };
    struct ConnectionLost {
        QuicError error;
        friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
    };
    struct Framing {
        FramingError error;
        friend bool operator==(const Framing&, const Framing&) = default;
    };
    struct Rejected {
        JoinRejection rejection;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Tls {
        /// "idle timeout out of range: value exceeds the QUIC variable-length integer range".
        enum class Fault : std::uint8_t { IdleTimeoutOutOfRange };
        /// A fault of the settings, or the TLS library's own text.
        std::variant<Fault, std::string> cause;
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    struct TimedOut {
        std::chrono::nanoseconds after{};
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    enum class Kind : std::uint8_t { Io, QuicConnection, ConnectionLost, Framing, Rejected, Tls, TimedOut };

    std::variant<Io, QuicConnection, ConnectionLost, Framing, Rejected, Tls, TimedOut> value;

    static NetError io(std::error_code e) { return {Io{e}}; }
    static NetError quic(QuicConnection::Cause cause);
    static NetError connection_lost(QuicError e) { return {ConnectionLost{std::move(e)}}; }
    static NetError framing(FramingError e) { return {Framing{std::move(e)}}; }
    /// An envelope that did not encode or decode: a framing error of the stream, its cause the
    /// envelope's error ("quic stream: {error}").
    static NetError control_envelope(ControlEnvelopeError e) {
        return framing(FramingError::stream(PayloadError::of(std::move(e))));
    }
    static NetError rejected(JoinRejection r) { return {Rejected{std::move(r)}}; }
    static NetError malformed(std::string t) { return rejected(JoinRejection::malformed_authentication(std::move(t))); }
    static NetError tls(std::string library_text) { return {Tls{std::move(library_text)}}; }
    static NetError tls(Tls::Fault fault) { return {Tls{fault}}; }
    static NetError timed_out(std::chrono::nanoseconds d) { return {TimedOut{d}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    /// The envelope error a framing error of the stream carries, else null.
    const ControlEnvelopeError* control_envelope_error() const;
    /// "transport i/o: ..", "quic connection: ..", "connection lost: ..", the framing error's own
    /// text, "authentication rejected: ..", "tls configuration: ..", "timed out after 1.5s".
    std::string message() const;

    friend bool operator==(const NetError&, const NetError&) = default;
};

/// Application close codes of the connection.
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::uint64_t kCloseLiveness = 1;

/// The close reasons.
namespace close_reason {
inline constexpr std::string_view kClientComplete = "client complete";
inline constexpr std::string_view kLateJoinFailed = "late join failed";
inline constexpr std::string_view kControlPumpStopped = "client control pump stopped";
inline constexpr std::string_view kLivenessStoppedDuringWrite = "liveness stopped during write";
inline constexpr std::string_view kIdleTimeout = "idle timeout";
inline constexpr std::string_view kHeartbeatWriteTimeout = "heartbeat write timeout";
} // namespace close_reason

} // namespace quarn_net
