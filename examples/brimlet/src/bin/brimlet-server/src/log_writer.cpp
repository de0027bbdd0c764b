#include <brimlet_server/log_writer.hpp>

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <quarn_core/thread.hpp>

namespace brimlet_server {

namespace {

using Clock = std::chrono::steady_clock;

// A wait for the reader is cut this short, so a finish is noticed soon.
constexpr int kPollMillis = 100;

} // namespace

LogWriter::LogWriter(int fd, std::string prefix, std::size_t queue_bytes)
    : m_fd(fd), m_prefix(std::move(prefix)), m_queue_bytes(queue_bytes) {
    m_thread = quarn_core::spawn_named("log-writer", [this] { work(); });
}

LogWriter::~LogWriter() { finish(); }

void LogWriter::line(std::string_view line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing || m_broken)
            return;
        if (m_queue.size() + m_prefix.size() + line.size() + 1 > m_queue_bytes) {
            ++m_dropped;
            return;
        }
        m_queue.append(m_prefix).append(line).push_back('\n');
    }
    m_ready.notify_one();
}

void LogWriter::finish(std::span<const std::string> last, std::chrono::milliseconds stall) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing)
            return;
        if (m_dropped > 0)
            m_queue += fmt::format("{}{} log lines were dropped in all: the output did not keep up\n", m_prefix,
                                   m_dropped);
        // The last lines are what scripts read: never dropped.
        for (const std::string& text : last)
            m_queue.append(m_prefix).append(text).push_back('\n');
        m_finishing = true;
        m_stall = stall;
        m_finish_began = Clock::now();
    }
    m_ready.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t LogWriter::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void LogWriter::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [&] { return !m_queue.empty() || m_finishing; });
        if (m_queue.empty())
            return;
        std::string batch = std::move(m_queue);
        m_queue.clear();
        // The queue was full after these lines; said once, the rest counted for the finish (which
        // says them all after the lines it queued).
        if (m_dropped > 0 && !m_said && !m_finishing) {
            batch += fmt::format("{}{} log lines were dropped: the output did not keep up\n", m_prefix, m_dropped);
            m_said = true;
        }
        lock.unlock();
        const bool written = write_out(batch);
        lock.lock();
        if (!written) {
            // A reader that went or stalled at the finish gets nothing more.
            m_broken = true;
            m_queue.clear();
            if (m_finishing)
                return;
        }
    }
}

bool LogWriter::write_out(std::string_view text) {
    auto progress = Clock::now();
    while (!text.empty()) {
        {
            std::lock_guard lock(m_mutex);
            if (m_broken)
                return false;
            if (m_finishing && Clock::now() - std::max(progress, m_finish_began) > m_stall)
                return false;
        }
        pollfd ready{m_fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, kPollMillis);
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0)
            continue;
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        const ssize_t n = ::write(m_fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            progress = Clock::now();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

} // namespace brimlet_server
