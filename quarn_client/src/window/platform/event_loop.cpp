// The texts of the window system's refusals, shared by the GLFW loop and the scripted one.

#include <quarn_client/window/platform/event_loop.hpp>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn_client::window {

namespace {

// The window system's own description, or ours where it gave none.
std::string glfw_described(const std::string& description, std::string_view fallback) {
    return description.empty() ? std::string(fallback) : description;
}

// One overload per alternative of the error's variant. There is no catch-all, so an alternative
// added without a matching text fails to compile at the std::visit below.
struct EventLoopText {
    using E = EventLoopError;
    std::string operator()(const E::AlreadyCreated&) const {
        return "the window event loop can be created only once per process";
    }
    std::string operator()(const E::NotStarted& e) const {
        return glfw_described(e.description, "the window system could not start");
    }
    // Passed on as it is: unlike NotStarted, an empty description here yields an empty message.
    std::string operator()(const E::Failed& e) const { return e.description; }
};

struct CreateWindowText {
    using E = CreateWindowError;
    // Reports the size that was asked for along with the limit, so a request of 40000 x 600 shows
    // which side went over.
    std::string operator()(const E::TooLarge& e) const {
        return fmt::format("the window system could not create a window of {} x {} pixels (at most {} per side)",
                           e.width, e.height, e.max_side);
    }
    std::string operator()(const E::Refused& e) const {
        return glfw_described(e.description, "the window system could not create a window");
    }
};

struct CursorGrabText {
    using E = CursorGrabError;
    std::string operator()(const E::CannotConfine&) const { return "the window system cannot confine the cursor"; }
    // The description is optional here because a lock can be found missing without the window
    // system having reported any error.
    std::string operator()(const E::LockRefused& e) const {
        return glfw_described(e.description, "the window system refused to lock the cursor");
    }
};

} // namespace

// The visitors live in the unnamed namespace above, so the texts can change without touching the
// header.
std::string EventLoopError::message() const { return std::visit(EventLoopText{}, value); }
std::string CreateWindowError::message() const { return std::visit(CreateWindowText{}, value); }
std::string CursorGrabError::message() const { return std::visit(CursorGrabText{}, value); }

} // namespace quarn_client::window
