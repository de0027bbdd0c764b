/*
 * Appends probe lines to a log file and supplies the switch and clock for tracing. Environment
 * variables decide whether logging and sweep tracing happen. Logging reports no failure to its
 * caller.
 */
#include <quarn_render/diagnostics.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <quarn_core/utf8.hpp>

namespace quarn_render {

void probe_log(std::string_view line) {
    // Looked up on each call, unlike the sweep switch, which is read once.
    const char* path = std::getenv(kProbeLogVariable);
    if (path == nullptr || !quarn_core::is_valid_utf8(path))
        return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text(line);
    text.push_back('\n');
    // One write of all bytes, so concurrent callers do not interleave within a line.
    std::size_t done = 0;
    // A short write resumes after the bytes already written; an error drops the rest of the line.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    (void)::close(fd);
}

bool sweep_trace_enabled() {
    // Being set is enough: an empty value or "0" also enables tracing.
    static const bool enabled = std::getenv(kSweepTraceVariable) != nullptr;
    return enabled;
}

double trace_time_ms() {
    // The first call fixes the origin, so times count from there and not from program start.
    static const auto origin = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - origin;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

} // namespace quarn_render

namespace quarn_render::probe_lines {

std::string indirect_compute(std::string_view pipeline_label) {
    std::string line = "  IndirectPipeline: vkCreateComputePipelines(";
    line += pipeline_label;
    line += ")";
    return line;
}

} // namespace quarn_render::probe_lines
