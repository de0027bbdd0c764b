/*
 * Turns each kind of ServerError into one line of text that names the failed step before the
 * underlying cause.
 */
#include <quarn_server/server_error.hpp>

namespace quarn_server {

std::string ServerError::message() const {
    struct Text {
        std::string operator()(const Bind& e) const { return "could not bind " + e.address + ": " + e.text; }
        std::string operator()(const Certificate& e) const { return "could not make the server certificate: " + e.text; }
    };
    return std::visit(Text{}, value);
}

} // namespace quarn_server
