/*
 * Turns a failed client run into one line of text and a process exit code. ClientRunError::message
 * puts a prefix naming the failed stage before most causes, and leaves the wording of GPU and
 * render causes to the two free functions.
 */
#include <quarn_client/window/platform/client_run_error.hpp>

namespace quarn_client::window {

std::string message(const GpuCause& cause) {
    return std::visit(
        []<class T>(const T& e) -> std::string {
            // Alternatives without a branch of their own fall to the last one, so a new cause must
            // offer message() or get a branch here.
            if constexpr (std::is_same_v<T, NoSurfaceFormat>)
                return "surface exposes no texture format";
            else if constexpr (std::is_same_v<T, ThreadStartFailed>)
                return e.what + ": " + e.reason;
            else if constexpr (std::is_same_v<T, std::string>)
                return e;
            else
                return std::string(e.message());
        },
        cause);
}

std::string message(const RenderCause& cause) {
    struct Visitor {
        std::string operator()(const quarn_render::RenderError& e) const { return e.message(); }
        std::string operator()(const AcquireValidation&) const { return "surface acquisition validation error"; }
        std::string operator()(const std::string& text) const { return text; }
    };
    return std::visit(Visitor{}, cause);
}

std::string ClientRunError::message() const {
    struct Visitor {
        std::string operator()(const ProcessRecord& e) const { return e.error.message(); }
        std::string operator()(const EventLoop& e) const { return "window event loop failed: " + e.error.message(); }
        // The qualified name is needed: inside the member function, plain message would find
        // ClientRunError::message and hide the free overloads.
        std::string operator()(const Gpu& e) const { return "GPU initialization failed: " + window::message(e.cause); }
        std::string operator()(const Render& e) const { return "rendering failed: " + window::message(e.cause); }
        std::string operator()(const Session& e) const { return "network session failed: " + e.error.message(); }
        std::string operator()(const SessionThreadPanicked&) const { return "network session thread panicked"; }
        std::string operator()(const SessionSettings& e) const { return e.text; }
    };
    return std::visit(Visitor{}, value);
}

// GPU initialization failures exit with 3 and every other error with 1, so a calling script can
// tell them apart.
int ClientRunError::exit_code() const {
    if (is<Gpu>())
        return 3;
    return 1;
}

} // namespace quarn_client::window
