#pragma once
// The server's identity for one run: a self-signed certificate made at start-up, whose BLAKE3 the
// client pins. No authority signs it and nothing but the pin is checked, so a fresh one per run is
// all a server needs.

#include <cstdint>
#include <expected>
#include <vector>

#include <quarn_net/tls.hpp>
#include <quarn_server/server_error.hpp>

namespace quarn_server {

/// A self-signed Ed25519 certificate for "localhost" and its key (PKCS #8). Ed25519 because every
/// join signs and checks with it: the cheapest signature the library offers on both sides.
struct ServerCertificate {
    enum class Validity : std::uint8_t {
        Current,  ///< valid from an hour ago for a day
        Expired,  ///< validity ended a day ago (the pin alone decides, so clients still accept it)
    };

    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> key_der;

    /// BLAKE3 of the DER, as the client pins it.
    quarn_net::Fingerprint fingerprint() const;
    /// A fresh key and certificate. Errors: Certificate (the TLS library's text).
    static std::expected<ServerCertificate, ServerError> generate(Validity validity = Validity::Current);
};

} // namespace quarn_server
