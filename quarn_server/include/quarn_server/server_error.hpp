#pragma once
// Why a server endpoint did not start.

#include <string>
#include <variant>

namespace quarn_server {

struct ServerError {
    /// The UDP socket could not be opened or bound.
    struct Bind {
        std::string address;
        std::string text;
        friend bool operator==(const Bind&, const Bind&) = default;
    };
    /// The TLS library refused to make the certificate or the credentials.
    struct Certificate {
        std::string text;
        friend bool operator==(const Certificate&, const Certificate&) = default;
    };

    std::variant<Bind, Certificate> value;

    /// "could not bind {address}: {text}", "could not make the server certificate: {text}".
    std::string message() const;
    friend bool operator==(const ServerError&, const ServerError&) = default;
};

} // namespace quarn_server
