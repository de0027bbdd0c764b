/*
 * Filters log events by target and level, formats them and passes them to a replaceable spdlog
 * logger. One process-wide State holds the filter, the logger and an optional line writer, with
 * one mutex for the filter and another for the output side. Filtering happens only in enabled();
 * event() writes whatever it is given, so callers ask enabled() first when the filter should
 * apply. Console lines skip the logger but go to the same line writer when one is set.
 */
#include <quarn_core/log.hpp>
#include <quarn_core/trim.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <cstdio>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quarn_core::log {

namespace {

struct Directive {
    std::string target; // empty for the default level
    Level level;
};

struct State {
    // Guards directives and default_level, which must change together.
    std::shared_mutex filter_mutex;
    std::vector<Directive> directives; // most specific (longest target) first
    Level default_level = Level::Info;
    // The lowest level that the default or a directive lets through. It is atomic so that
    // enabled() can turn down most quiet events without taking the lock.
    std::atomic<int> min_level{static_cast<int>(Level::Info)};

    std::atomic<bool> show_target{true};

    // Guards logger and line_writer. It is not recursive, so it must be released before calling
    // set_sinks or current_logger.
    std::mutex logger_mutex;
    std::shared_ptr<spdlog::logger> logger;
    /// Set by set_line_writer; console lines go there instead of standard output.
    std::shared_ptr<const std::function<void(std::string_view)>> line_writer;
};

// Formats each event with the logger's layout and hands the line on. The base sink's mutex only
// covers the formatting: the writer it calls returns without waiting.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(std::shared_ptr<const std::function<void(std::string_view)>> write)
        : m_write(std::move(write)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        std::string_view line(text.data(), text.size());
        // The formatter ends each line with the platform's line ending; the writer gets the bare
        // line.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        (*m_write)(line);
    }
    void flush_() override {}

private:
    std::shared_ptr<const std::function<void(std::string_view)>> m_write;
};

// Built on first use, so logging also works from the initialisers of other static objects.
State& state() {
    static State s;
    return s;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("quarn", sinks.begin(), sinks.end());
    // Lets everything through, since the filter has already decided; spdlog's own default of info
    // would drop debug and trace events.
    logger->set_level(spdlog::level::trace);
    // The Z is literal text and is true only because the pattern is given the UTC time type.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // Warnings and errors are flushed at once; lower levels may stay buffered until then or until
    // flush().
    logger->flush_on(spdlog::level::warn);
    return logger;
}

// Makes a coloured stdout logger if none was set. The returned shared_ptr keeps the logger alive
// for a caller that is still writing while set_sinks replaces it.
std::shared_ptr<spdlog::logger> current_logger() {
    auto& s = state();
    std::lock_guard lock(s.logger_mutex);
    if (!s.logger)
        s.logger = make_logger({std::make_shared<spdlog::sinks::stdout_color_sink_mt>()});
    return s.logger;
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

// A target is a module path: identifiers joined by "::". Anything else (span filters, empty
// segments) could never match an event's target, so it is refused rather than kept silently.
bool valid_target(std::string_view target) {
    // Checks one segment per pass. "a::b" passes; "a::" fails on its empty last segment and "a:b"
    // on the single colon.
    while (true) {
        const auto sep = target.find("::");
        const auto segment = target.substr(0, sep);
        if (segment.empty())
            return false;
        for (char c : segment)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
                return false;
        if (sep == std::string_view::npos)
            return true;
        target.remove_prefix(sep + 2);
    }
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix)
        return false;
    // The prefix must end at a segment border: "net" matches "net" and "net::tcp" but not
    // "network".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

void append_fields(std::string& out, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    if (state().show_target.load(std::memory_order_relaxed)) {
        out.append(target);
        out.append(": ");
    }
    out.append(message);
    for (const auto& f : fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        out.append(f.value);
    }
}

} // namespace

// Parses a comma-separated list and replaces the whole filter, returning the items it could not
// use while the rest still apply. "warn,net=debug,net::tcp" gives default Warn, net at Debug,
// net::tcp at Trace and a min_level of Trace.
std::vector<std::string> set_filter(std::string_view text) {
    std::vector<std::string> rejected;
    std::vector<Directive> directives;
    Level default_level = Level::Info;
    bool default_given = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = quarn_core::trim_blanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // The level is tried first, so a bare "debug" sets the default and is never taken as a
            // target. If several levels are given, the last one wins.
            if (auto level = parse_level(item)) {
                default_level = *level;
                default_given = true;
            } else if (valid_target(item)) {
                // A bare target enables everything for it.
                directives.push_back({std::string(item), Level::Trace});
            } else {
                rejected.emplace_back(item);
            }
            continue;
        }
        const auto target = quarn_core::trim_blanks(item.substr(0, eq));
        const auto level = parse_level(quarn_core::trim_blanks(item.substr(eq + 1)));
        if (!valid_target(target) || !level) {
            rejected.emplace_back(item);
            continue;
        }
        directives.push_back({std::string(target), *level});
    }
    // With targets but no default level, other targets log errors only: "net=debug" silences info
    // elsewhere. Without either, the default stays Info.
    if (!default_given && !directives.empty())
        default_level = Level::Error;
    // Longest target first; a later directive for the same target wins.
    std::stable_sort(directives.begin(), directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    std::vector<Directive> unique;
    // Walking backwards meets the last of several equal targets first, because the sort above kept
    // their order; earlier ones are then skipped. The result runs from shortest to longest, hence
    // the second sort.
    for (auto it = directives.rbegin(); it != directives.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; }))
            unique.push_back(*it);
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });

    int min_level = static_cast<int>(default_level);
    for (const auto& d : unique)
        min_level = std::min(min_level, static_cast<int>(d.level));

    // Parsing is finished before the lock is taken, so readers wait only for the swap.
    auto& s = state();
    std::unique_lock lock(s.filter_mutex);
    s.directives = std::move(unique);
    s.default_level = default_level;
    s.min_level.store(min_level, std::memory_order_relaxed);
    return rejected;
}

std::vector<std::string> set_filter_from_env() {
    const char* value = std::getenv(kFilterVariable);
    // An unset and an empty variable both mean "info".
    return set_filter(value && *value ? value : "info");
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off)
        return false;
    auto& s = state();
    // No directive can accept a level below the minimum, so this early exit never changes the
    // answer.
    if (static_cast<int>(level) < s.min_level.load(std::memory_order_relaxed))
        return false;
    std::shared_lock lock(s.filter_mutex);
    // Directives are sorted longest first, so the first match is the most specific and decides
    // alone, even when it is stricter than the default.
    for (const auto& d : s.directives)
        if (target_matches(target, d.target))
            return level >= d.level;
    return level >= s.default_level;
}

std::string format_event(Level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    std::string out;
    append_fields(out, target, message, fields);
    return out;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(64 + message.size());
    append_fields(line, target, message, fields);
    current_logger()->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    auto logger = make_logger(std::move(sinks));
    auto& s = state();
    std::lock_guard lock(s.logger_mutex);
    // Pushes out what the old logger still buffers before it is let go.
    if (s.logger)
        s.logger->flush();
    s.logger = std::move(logger);
}

// Routes both log events and console lines to the writer; an empty function restores standard
// output for both.
void set_line_writer(std::function<void(std::string_view)> write) {
    if (!write) {
        {
            // The inner scope frees the mutex before set_sinks locks it again.
            std::lock_guard lock(state().logger_mutex);
            state().line_writer.reset();
        }
        set_sinks({std::make_shared<spdlog::sinks::stdout_color_sink_mt>()});
        return;
    }
    auto shared = std::make_shared<const std::function<void(std::string_view)>>(std::move(write));
    set_sinks({std::make_shared<LineSink>(shared)});
    std::lock_guard lock(state().logger_mutex);
    state().line_writer = std::move(shared);
}

// Writes a plain line without timestamp, level or filter.
void console(std::string_view line) {
    std::shared_ptr<const std::function<void(std::string_view)>> write;
    {
        // Copies the pointer under the lock and calls the writer outside it, so the writer may log
        // without deadlocking and stays alive if it is replaced meanwhile.
        std::lock_guard lock(state().logger_mutex);
        write = state().line_writer;
    }
    if (write) {
        (*write)(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed on each call so the line appears at once even when stdout is a pipe or file.
    std::fflush(stdout);
}

void set_show_target(bool show) { state().show_target.store(show, std::memory_order_relaxed); }

void flush() { current_logger()->flush(); }

} // namespace quarn_core::log
