#pragma once
// The server's identity: a 32-byte BLAKE3 pin of its end-entity certificate (DER), and the join
// token that is read with the same 64-hex-digit parser but is a secret.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn_net {

/// Parses 64 hexadecimal digits (either case) after trimming Unicode white space.
std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

/// BLAKE3 of the DER encoding of the server's end-entity certificate.
struct Fingerprint {
    std::array<std::uint8_t, 32> bytes{};

    /// None unless the trimmed text is exactly 64 hexadecimal digits.
    static std::optional<Fingerprint> from_hex(std::string_view text);
    /// 64 lowercase hexadecimal digits, byte 0 first.
    std::string to_hex() const;
    /// "Fingerprint(<64 digits>)".
    std::string debug() const;

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

/// The run's join token. Its digits never appear in any printed, logged or formatted form.
class JoinToken {
public:
    JoinToken() = default;
    explicit JoinToken(const std::array<std::uint8_t, 32>& bytes) : m_bytes(bytes) {}

    /// None unless the trimmed text is exactly 64 hexadecimal digits.
    static std::optional<JoinToken> from_hex(std::string_view text);
    /// The raw token, for the join message only.
    const std::array<std::uint8_t, 32>& expose_secret() const { return m_bytes; }
    /// "JoinToken(redacted)".
    std::string debug() const { return "JoinToken(redacted)"; }

    friend bool operator==(const JoinToken&, const JoinToken&) = default;

private:
    std::array<std::uint8_t, 32> m_bytes{};
};

/// The TLS library's signature checks and algorithm set that the verifier delegates to.
struct CryptoProvider {
    /// The GnuTLS priority string: TLS 1.3 only.
    std::string priority;
    /// The provider with the library's default algorithms.
    static std::shared_ptr<const CryptoProvider> default_provider();
};

/// Accepts exactly the certificate whose DER hashes to `expected`; the handshake signature itself
/// is still checked by the TLS library with the provider's algorithms.
struct PinnedServerVerifier {
    Fingerprint expected;
    std::shared_ptr<const CryptoProvider> provider;

    /// True iff BLAKE3(end_entity_der) equals the pin. Server name and validity are ignored.
    bool verify_server_cert(std::span<const std::uint8_t> end_entity_der) const;
    /// "PinnedServerVerifier { expected: Fingerprint(..), provider: CryptoProvider { .. } }".
    std::string debug() const;
};

/// The single application protocol offered.
inline constexpr std::string_view kAlpn = "quarn/4";
/// The TLS server name sent; the verifier ignores it.
inline constexpr std::string_view kServerName = "localhost";

/// Sends GnuTLS's own debug output (which GNUTLS_DEBUG_LEVEL asks for) through the process's
/// logger as "quarn_net::tls" events instead of straight to standard error; once is enough, and
/// every TLS session does it before its first handshake.
void route_tls_log();

} // namespace quarn_net

template <>
struct fmt::formatter<quarn_net::Fingerprint> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quarn_net::Fingerprint& f, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(f.to_hex(), ctx);
    }
};

template <>
struct fmt::formatter<quarn_net::JoinToken> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quarn_net::JoinToken& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.debug(), ctx);
    }
};
