#include <quarn_client/window/platform/client_run_error.hpp>

namespace quarn_client::window {

std::string ClientRunError::message() const {
    struct Visitor {
        std::string operator()(const ProcessRecord& e) const { return e.error.message(); }
        std::string operator()(const EventLoop& e) const { return "window event loop failed: " + e.error.message(); }
        std::string operator()(const Gpu& e) const { return "GPU initialization failed: " + e.text; }
        std::string operator()(const Render& e) const { return "rendering failed: " + e.text; }
        std::string operator()(const Session& e) const { return "network session failed: " + e.error.message(); }
        std::string operator()(const SessionThreadPanicked&) const { return "network session thread panicked"; }
        std::string operator()(const SessionSettings& e) const { return e.text; }
    };
    return std::visit(Visitor{}, value);
}

} // namespace quarn_client::window
