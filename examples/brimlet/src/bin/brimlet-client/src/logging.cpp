/*
 * Sets up process-wide logging around one sink, either a per-process file or coloured stdout.
 * init_logging gives that sink both to quarn_core's log and to spdlog's default logger, then reads
 * the filter to decide how much spdlog and GnuTLS may emit. GnuTLS and ngtcp2 text comes in
 * through callbacks that turn it into quarn_core events. Problems found during setup go straight
 * to stderr.
 */
#include <brimlet_client/logging.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <gnutls/gnutls.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <quarn_core/log.hpp>

#include <quarn_core/utf8.hpp>

namespace brimlet_client {
namespace {

// A sink over a file we opened ourselves: the stock file sink would create missing parent
// folders, and a missing folder must make the file unusable instead.
class OwnedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of the file, which must be open: the writes below don't test for null, only
    // the destructor does.
    explicit OwnedFileSink(std::FILE* file) : m_file(file) {}
    ~OwnedFileSink() override {
        if (m_file)
            std::fclose(m_file);
    }

protected:
    // base_sink calls this with its mutex held, so no lock is taken here. Flushing after each
    // record keeps earlier lines in the file if the process dies abruptly.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), m_file);
        std::fflush(m_file);
    }
    void flush_() override { std::fflush(m_file); }

private:
    std::FILE* m_file;
};

// Strips trailing line ends so they don't become part of the event: "abc\r\n" is logged as "abc".
void gnutls_log(int level, const char* text) {
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // The split at 2 matches the levels init_logging sets: 2 for a debug filter, 9 for trace.
    if (level <= 2)
        QUARN_LOG_DEBUG("quarn_net::gnutls", line, quarn_core::log::kv("gnutls_level", level));
    else
        QUARN_LOG_TRACE("quarn_net::gnutls", line, quarn_core::log::kv("gnutls_level", level));
}

void logging_print_err(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

// "/tmp/client" with pid 4321 gives "/tmp/client.4321.log", so processes sharing one environment
// write separate files.
std::string log_file_path(const std::string& value, long pid) { return fmt::format("{}.{}.log", value, pid); }

// Truncates an existing file. On failure it returns null and fills `error`, which is otherwise
// left untouched; the caller owns the handle.
std::FILE* open_log_file(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        error = std::strerror(errno);
    return file;
}

void init_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::shared_ptr<spdlog::sinks::sink> sink;
        if (const char* value = std::getenv("QUARN_LOG_FILE")) {
            std::string path = log_file_path(value, static_cast<long>(::getpid()));
            std::string error;
            if (std::FILE* file = open_log_file(path, error))
                sink = std::make_shared<OwnedFileSink>(file);
            else
                logging_print_err(fmt::format("QUARN_LOG_FILE {} unusable: {}\n", path, error));
        }
        // Taken both when no file was asked for and when it could not be opened.
        if (!sink) {
            const char* no_color = std::getenv("NO_COLOR");
            // Only a non-empty, valid text value turns colours off.
            bool colour = !(no_color && *no_color && quarn_core::is_valid_utf8(no_color));
            sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
                colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        }
        // Event lines leave the target (the module path) out.
        quarn_core::log::set_show_target(false);
        quarn_core::log::set_sinks({sink});
        // The filter must be loaded before the enabled() checks below, which derive the other
        // libraries' levels from it.
        for (const auto& bad : quarn_core::log::set_filter_from_env())
            logging_print_err(
                fmt::format("ignoring invalid {} directive `{}`\n", quarn_core::log::kFilterVariable, bad));

        // Libraries that log through spdlog's default logger reach the same writer, at the
        // lowest level the filter lets through for them.
        auto bridge = std::make_shared<spdlog::logger>("", sink);
        // set_pattern installs its formatter on the logger's sinks, here the shared one. The
        // literal Z is true only because the time type is utc.
        bridge->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
        bridge->set_level(spdlog::level::off);
        using quarn_core::log::Level;
        const std::pair<Level, spdlog::level::level_enum> levels[] = {
            {Level::Trace, spdlog::level::trace}, {Level::Debug, spdlog::level::debug},
            {Level::Info, spdlog::level::info},   {Level::Warn, spdlog::level::warn},
            {Level::Error, spdlog::level::err}};
        // Runs from most to least verbose and stops at the first enabled level. With none enabled
        // the bridge stays off.
        for (auto [ours, theirs] : levels) {
            if (quarn_core::log::enabled(ours, "spdlog")) {
                bridge->set_level(theirs);
                break;
            }
        }
        spdlog::set_default_logger(bridge);

        // GnuTLS has one global log callback; it only produces lines when its level is raised.
        gnutls_global_set_log_function(gnutls_log);
        // With neither level enabled the GnuTLS level is left alone.
        if (quarn_core::log::enabled(quarn_core::log::Level::Trace, "quarn_net::gnutls"))
            gnutls_global_set_log_level(9);
        else if (quarn_core::log::enabled(quarn_core::log::Level::Debug, "quarn_net::gnutls"))
            gnutls_global_set_log_level(2);
    });
}

// A printf-style callback. The filter is checked first so that disabled logging costs no
// formatting.
void ngtcp2_log_printf(void*, const char* format, ...) {
    if (!quarn_core::log::enabled(quarn_core::log::Level::Debug, "quarn_net::ngtcp2"))
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Output is cut at 1023 characters plus the terminator; longer messages lose their tail.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    quarn_core::log::event(quarn_core::log::Level::Debug, "quarn_net::ngtcp2", buf);
}

} // namespace brimlet_client
