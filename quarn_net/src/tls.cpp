#include <quarn_net/tls.hpp>

#include <mutex>
#include <string_view>

#include <gnutls/gnutls.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/hex.hpp>
#include <quarn_core/log.hpp>
#include <quarn_core/trim.hpp>
#include <quarn_core/utf8.hpp>

namespace quarn_net {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) {
    // Strictly: an overlong or otherwise malformed sequence is no white space, and no digit either.
    if (!quarn_core::is_valid_utf8(text))
        return std::nullopt;
    text = quarn_core::trim_white_space(text);
    if (text.size() != 64)
        return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<Fingerprint> Fingerprint::from_hex(std::string_view text) {
    auto bytes = parse_hex32(text);
    if (!bytes)
        return std::nullopt;
    return Fingerprint{*bytes};
}

std::string Fingerprint::to_hex() const { return quarn_core::to_hex(bytes); }

std::string Fingerprint::debug() const { return "Fingerprint(" + to_hex() + ")"; }

std::optional<JoinToken> JoinToken::from_hex(std::string_view text) {
    auto bytes = parse_hex32(text);
    if (!bytes)
        return std::nullopt;
    return JoinToken(*bytes);
}

std::shared_ptr<const CryptoProvider> CryptoProvider::default_provider() {
    // Every TLS 1.2-and-older version removed: the handshake can only be TLS 1.3. The library's
    // usual groups and suites, with the cheapest first: X25519 (the client's one key share) and
    // AES-128-GCM, whose SHA-256 key schedule and cipher cost less per handshake and per packet
    // than the default's AES-256-GCM with SHA-384.
    static const auto provider = std::make_shared<const CryptoProvider>(
        CryptoProvider{"NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL:+GROUP-X25519:+GROUP-ALL:"
                       "-CIPHER-ALL:+AES-128-GCM:+CIPHER-ALL"});
    return provider;
}

bool PinnedServerVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
    auto digest = quarn_core::blake3(end_entity_der);
    // Constant-time compare: the pin is public, but there is no reason to leak timing.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i)
        diff |= static_cast<std::uint8_t>(digest[i] ^ expected.bytes[i]);
    return diff == 0;
}

std::string PinnedServerVerifier::debug() const {
    return "PinnedServerVerifier { expected: " + expected.debug() + ", provider: CryptoProvider { priority: \"" +
           (provider ? provider->priority : std::string()) + "\" } }";
}

// GnuTLS's own debug output (asked for with GNUTLS_DEBUG_LEVEL) would go straight to standard
// error from the thread that shakes hands; through the logger it goes the program's one way.
void route_tls_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        gnutls_global_set_log_function([](int level, const char* text) {
            std::string_view line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            QUARN_LOG_INFO("quarn_net::tls", line, quarn_core::log::kv("gnutls_level", level));
        });
    });
}

} // namespace quarn_net
