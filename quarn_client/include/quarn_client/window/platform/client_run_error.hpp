#pragma once
// The error of the window runs (the interactive client, the ecology showcase window, the offline
// render host, the program's entry): seven variants, each with its fixed message.

#include <string>
#include <variant>

#include <quarn_client/net/client_error.hpp>
#include <quarn_client/window/platform/event_loop.hpp>
#include <quarn_core/process_record.hpp>

namespace quarn_client::window {

struct ClientRunError {
    /// A process record could not be written; its own text.
    struct ProcessRecord {
        quarn_core::ProcessRecordError error;
    };
    /// "window event loop failed: {}".
    struct EventLoop {
        EventLoopError error;
    };
    /// "GPU initialization failed: {}": window and device set-up, and every thread of the run
    /// that could not be started.
    struct Gpu {
        std::string text;
    };
    /// "rendering failed: {}".
    struct Render {
        std::string text;
    };
    /// "network session failed: {}".
    struct Session {
        net::ClientError error;
    };
    /// "network session thread panicked".
    struct SessionThreadPanicked {};
    /// The session settings refused before the run starts; their text unchanged.
    struct SessionSettings {
        std::string text;
    };

    std::variant<ProcessRecord, EventLoop, Gpu, Render, Session, SessionThreadPanicked, SessionSettings> value;

    static ClientRunError process_record(quarn_core::ProcessRecordError e) { return {ProcessRecord{std::move(e)}}; }
    static ClientRunError event_loop(EventLoopError e) { return {EventLoop{std::move(e)}}; }
    static ClientRunError gpu(std::string text) { return {Gpu{std::move(text)}}; }
    static ClientRunError render(std::string text) { return {Render{std::move(text)}}; }
    static ClientRunError session(net::ClientError e) { return {Session{std::move(e)}}; }
    static ClientRunError session_thread_panicked() { return {SessionThreadPanicked{}}; }
    static ClientRunError session_settings(std::string text) { return {SessionSettings{std::move(text)}}; }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }

    std::string message() const;
};

} // namespace quarn_client::window
