#include <brimlet_server/log_writer.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <quarn_core/thread.hpp>

namespace brimlet_server {

namespace {

using namespace std::chrono_literals;

// A wait for the reader is cut this short, so a finish and its deadline are noticed soon.
constexpr auto kPollWait = 20ms;

std::uint64_t lines_in(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

LogWriter::LogWriter(int fd, std::string prefix, std::size_t queue_bytes)
    : m_fd(fd), m_prefix(std::move(prefix)), m_queue_bytes(queue_bytes) {
    // A pipe or a terminal is opened again, without blocking: its own open file, so the flag
    // reaches no other holder of the descriptor (a shell that shares the terminal, a sibling on
    // the pipe). A socket is sent to without waiting; a regular file never holds a write.
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
            m_socket = true;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            const std::string path = fmt::format("/proc/self/fd/{}", fd);
            const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (own >= 0) {
                m_fd = own;
                m_own = true;
            } else if (errno == ENXIO) {
                // A pipe whose reader is gone takes nothing.
                m_broken = true;
            }
        }
    }
    m_thread = quarn_core::spawn_named("log-writer", [this] { work(); });
}

LogWriter::~LogWriter() {
    finish();
    if (m_own)
        ::close(m_fd);
}

void LogWriter::line(std::string_view line) { queue(m_prefix, line); }

void LogWriter::plain(std::string_view line) { queue({}, line); }

void LogWriter::queue(std::string_view prefix, std::string_view line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing)
            return;
        if (m_broken) {
            ++m_unwritten;
            return;
        }
        if (m_queue.size() + prefix.size() + line.size() + 1 > m_queue_bytes) {
            ++m_dropped;
            return;
        }
        m_queue.append(prefix).append(line).push_back('\n');
    }
    m_ready.notify_one();
}

std::uint64_t LogWriter::finish(std::span<const std::string> last) {
    return finish(last, Clock::now() + kLogFinishWithin);
}

std::uint64_t LogWriter::finish(std::span<const std::string> last, Clock::time_point deadline) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finishing)
            return m_unwritten;
        const std::uint64_t note = m_dropped > 0 ? 1 : 0;
        if (m_broken) {
            m_unwritten += note + last.size();
        } else {
            if (note > 0)
                m_queue += fmt::format("{}{} log lines were dropped in all: the output did not keep up\n", m_prefix,
                                       m_dropped);
            // The last lines are what scripts read: never dropped for room.
            for (const std::string& text : last)
                m_queue.append(m_prefix).append(text).push_back('\n');
        }
        m_finishing = true;
        m_deadline = deadline;
    }
    m_ready.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_unwritten;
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
        std::string_view rest = batch;
        const bool written = write_out(rest);
        lock.lock();
        if (!written) {
            // A reader that went, or that took too little by the finish's deadline, gets nothing
            // more; a line cut short counts with the ones that never went.
            m_broken = true;
            m_unwritten += lines_in(rest) + lines_in(m_queue);
            m_queue.clear();
            if (m_finishing)
                return;
        }
    }
}

bool LogWriter::write_out(std::string_view& text) {
    while (!text.empty()) {
        auto wait = kPollWait;
        bool late = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_finishing) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
                late = left <= 0ms;
                wait = std::clamp(left, 0ms, kPollWait);
            }
        }
        pollfd ready{m_fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled > 0) {
            if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
                return false;
            const long n = write_some(text);
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                return false;
            // Writable by poll yet taken by another writer of the same pipe meanwhile.
            if (!late)
                std::this_thread::sleep_for(1ms);
        }
        // Past the deadline, only what the reader takes at once still goes.
        if (late)
            return false;
    }
    return true;
}

long LogWriter::write_some(std::string_view text) const {
    // At most what a pipe takes whole, cut after a line where one ends in it, so a line does not
    // interleave with another writer's on a shared pipe.
    std::size_t size = std::min<std::size_t>(text.size(), PIPE_BUF);
    if (size < text.size())
        if (const auto end = text.substr(0, size).rfind('\n'); end != std::string_view::npos)
            size = end + 1;
    for (;;) {
        const ssize_t n = m_socket ? ::send(m_fd, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : ::write(m_fd, text.data(), size);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

} // namespace brimlet_server
