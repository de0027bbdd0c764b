/*
 * Builds the readable text for NetError and its nested causes, and writes and reads JoinRejection.
 * NetError::message visits the outer variant, mostly adds a prefix naming the layer, and asks the
 * cause inside for its own text, so a message reads from the outside in. control_envelope_error
 * instead digs one particular cause out of that nesting for callers that must act on it.
 */
#include <quarn_net/net_error.hpp>

#include <fmt/format.h>

namespace quarn_net {

namespace {

struct QuicConnectionText {
    using E = NetError::QuicConnection;
    // The switch has no default, so a compiler can warn about a fault without a text. The return
    // after it covers values outside the enum.
    std::string operator()(E::Fault fault) const {
        switch (fault) {
        case E::Fault::InvalidCountsOrTimers: return "invalid transport counts or timers";
        case E::Fault::ZeroLimits: return "transport limits must be non-zero";
        case E::Fault::ControlSequenceExhausted: return "control sequence exhausted";
        case E::Fault::NoPeerDatagrams: return "peer does not support QUIC datagrams; motion/input channel unavailable";
        case E::Fault::NoClientConfiguration: return "no default client configuration";
        case E::Fault::AddressFamilyMismatch: return "server address family differs from the endpoint's";
        // Keep these bounds in step with the check in bind_client_endpoint.
        case E::Fault::ReceiveBufferOutOfRange: return "UDP receive buffer request must be 64 KiB..=4 MiB";
        }
        return {};
    }
    std::string operator()(const E::NonDatagramTag& e) const {
        return "datagram carried non-datagram tag " + std::to_string(e.kind);
    }
    std::string operator()(const quarn_protocol::RecordValidationError& e) const { return e.message(); }
    std::string operator()(const QuicError& e) const { return e.message(); }
    std::string operator()(const E::ControlStream& e) const { return "control stream: " + e.error.message(); }
    std::string operator()(const E::Handshake& e) const { return "quic handshake: " + e.error.message(); }
    std::string operator()(const E::Library& e) const { return e.text; }
};

struct TlsText {
    std::string operator()(NetError::Tls::Fault fault) const {
        switch (fault) {
        case NetError::Tls::Fault::IdleTimeoutOutOfRange:
            return "idle timeout out of range: value exceeds the QUIC variable-length integer range";
        }
        return {};
    }
    std::string operator()(const std::string& library_text) const { return library_text; }
};

} // namespace

// The two cases that carry text come first, and what is left is AtCapacity or the token mismatch.
// A new alternative needs its own branch, or it would be reported as a token mismatch.
std::string JoinRejection::message() const {
    if (const auto* e = std::get_if<IncompatibleHandshake>(&value))
        return "incompatible handshake: " + e->text;
    if (const auto* e = std::get_if<MalformedAuthentication>(&value))
        return "malformed authentication message: " + e->text;
    return is<AtCapacity>() ? "server is at capacity" : "join token mismatch";
}

void JoinRejection::encode_body(quarn_protocol::BodyWriter& w) const {
    // The position in the variant is the value written, so reordering the alternatives changes the
    // format. decode_body counts on 1 for an incompatible handshake, 2 for malformed
    // authentication and 3 for at capacity.
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* e = std::get_if<IncompatibleHandshake>(&value))
        w.text(e->text);
    else if (const auto* e = std::get_if<MalformedAuthentication>(&value))
        w.text(e->text);
}

std::expected<JoinRejection, quarn_protocol::DecodeError> JoinRejection::decode_body(quarn_protocol::BodyReader& r) {
    JoinRejection out;
    // Variant 0 takes the default branch and keeps the default-constructed value. Text is read
    // only while the reader is ok, and finish settles whether the value or an error comes back.
    switch (r.variant(4)) {
    case 1:
        out.value = IncompatibleHandshake{r.ok() ? r.text() : std::string()};
        break;
    case 2:
        out.value = MalformedAuthentication{r.ok() ? r.text() : std::string()};
        break;
    case 3:
        out.value = AtCapacity{};
        break;
    default:
        break;
    }
    return r.finish(std::move(out));
}

// Picks the largest unit that fits at least once and cuts nothing off: 1,500,000,000 ns gives
// 1.5s, and 999 ns stays 999ns. Negative durations count as 0 and give 0ns.
std::string format_duration_short(std::chrono::nanoseconds d) {
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    struct Unit {
        std::uint64_t scale;
        int digits;
        const char* suffix;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    for (const auto& u : units) {
        if (ns < u.scale)
            continue;
        std::string out = std::to_string(ns / u.scale);
        std::uint64_t frac = ns % u.scale;
        if (frac != 0) {
            // Padding keeps the leading zeros of the fraction: for 1,050,000 ns the remainder
            // 50,000 becomes 050000 and then 05, giving 1.05ms. Without it the result would read
            // 1.5ms. The remainder is not 0 here, so some digit always survives the trimming.
            std::string f = fmt::format("{:0{}}", frac, u.digits);
            while (!f.empty() && f.back() == '0')
                f.pop_back();
            out += "." + f;
        }
        return out + u.suffix;
    }
    return std::to_string(ns) + "ns";
}

// g++ 12 takes the moved cause for uninitialized (it is not); out of line, so the warning is
// silenced here once instead of in every file that builds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
NetError NetError::quic(QuicConnection::Cause cause) { return {QuicConnection{std::move(cause)}}; }
#pragma GCC diagnostic pop

// Follows a single path: a framing error, caused by the stream, caused by a payload error that
// holds a ControlEnvelopeError. At the first step that does not match, the pointer becomes null
// and the later steps pass the null on.
const ControlEnvelopeError* NetError::control_envelope_error() const {
    const auto* framing = std::get_if<Framing>(&value);
    const auto* stream = framing != nullptr ? std::get_if<FramingError::Stream>(&framing->error.value) : nullptr;
    const auto* payload = stream != nullptr ? std::get_if<PayloadError>(&stream->cause) : nullptr;
    return payload != nullptr ? payload->get<ControlEnvelopeError>() : nullptr;
}

std::string NetError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The last branch takes whatever type is left and reads its after member, so a new
            // alternative without that member fails to compile instead of getting a wrong text.
            if constexpr (std::is_same_v<T, Io>)
                return "transport i/o: " + v.code.message();
            else if constexpr (std::is_same_v<T, QuicConnection>)
                return "quic connection: " + std::visit(QuicConnectionText{}, v.cause);
            else if constexpr (std::is_same_v<T, ConnectionLost>)
                return "connection lost: " + v.error.message();
            else if constexpr (std::is_same_v<T, Framing>)
                return v.error.message();
            else if constexpr (std::is_same_v<T, Rejected>)
                return "authentication rejected: " + v.rejection.message();
            else if constexpr (std::is_same_v<T, Tls>)
                return "tls configuration: " + std::visit(TlsText{}, v.cause);
            else
                return "timed out after " + format_duration_short(v.after);
        },
        value);
}

} // namespace quarn_net
