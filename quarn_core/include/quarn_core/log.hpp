#pragma once
// The process-wide structured logger. Events carry a target (the module path as a string, such as
// "quarn_net::endpoint"), a level, a message and named fields rendered as key=value. Which events
// pass is decided by a filter of directives ("info,quarn_net=debug,quarn_client::replica=trace"),
// read from QUARN_LOG; the most specific matching target prefix wins. A filter of target
// directives only leaves every other target at the facility's own default (error).

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace quarn_core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

/// One named field of an event; the name carries its unit (elapsed_us, error_m).
struct Field {
    std::string_view key;
    std::string value;
};

template <class T>
Field kv(std::string_view key, const T& value) {
    return Field{key, fmt::format("{}", value)};
}

/// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "QUARN_LOG";

/// Replaces the filter. Malformed directives (an unknown level, a target that is not a module
/// path of identifiers joined by "::") are skipped and returned for the caller to report.
std::vector<std::string> set_filter(std::string_view directives);

/// Sets the filter from QUARN_LOG, or "info" when it is unset or empty.
std::vector<std::string> set_filter_from_env();

/// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

/// Writes one event (already filtered by the macros; direct callers should check enabled()).
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

/// Replaces where events go (standard output by default).
void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

/// Hands every event, as its whole line without the line feed, and every console line to `write`
/// in place of the sinks, so a program whose output must never hold a thread can queue them. It
/// is called on the thread that logs and must return without waiting for I/O. An empty function
/// sends events to standard output and console lines there directly again.
void set_line_writer(std::function<void(std::string_view)> write);

/// A plain line meant for standard output, outside the events' layout and filter (a diagnostic
/// stream that a variable switches on): written and flushed at once, or handed to the line writer.
void console(std::string_view line);

/// Whether lines start with the event's target (on by default).
void set_show_target(bool show);

/// Renders one event as its text line (without the line feed); used by tests and custom sinks.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

/// Flushes every sink.
void flush();

} // namespace quarn_core::log

#define QUARN_LOG_AT(level, target, message, ...)                                                  \
    do {                                                                                           \
        if (::quarn_core::log::enabled(level, target))                                             \
            ::quarn_core::log::event(level, target, message, {__VA_ARGS__});                       \
    } while (0)

#define QUARN_LOG_TRACE(target, message, ...)                                                      \
    QUARN_LOG_AT(::quarn_core::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUARN_LOG_DEBUG(target, message, ...)                                                      \
    QUARN_LOG_AT(::quarn_core::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUARN_LOG_INFO(target, message, ...)                                                       \
    QUARN_LOG_AT(::quarn_core::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUARN_LOG_WARN(target, message, ...)                                                       \
    QUARN_LOG_AT(::quarn_core::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QUARN_LOG_ERROR(target, message, ...)                                                      \
    QUARN_LOG_AT(::quarn_core::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
