#pragma once
// Lines written to a file descriptor (the program's standard output or error) by a thread of
// their own, so a reader that stops reading never holds a thread that logs: lines wait in a queue
// of at most `kLogQueueBytes`, and what does not fit is dropped and counted, said once when there
// is room again and in all at the finish. The descriptor is never written in a way that can block
// (a pipe or terminal gets a non-blocking handle of its own), so the finish keeps its deadline
// whatever the reader does: it writes every line still queued and the last ones, in order, while
// the reader takes them, and counts what had not gone out by then.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace brimlet_server {

/// Bytes of log lines that wait for a slow reader before more are dropped.
inline constexpr std::size_t kLogQueueBytes = 1u << 20;
/// How long a finish given no deadline writes for.
inline constexpr std::chrono::milliseconds kLogFinishWithin{2000};

class LogWriter {
public:
    using Clock = std::chrono::steady_clock;

    /// Writes to `fd` (not owned), each `line` after `prefix` and before a line feed.
    LogWriter(int fd, std::string prefix, std::size_t queue_bytes = kLogQueueBytes);
    /// Finishes with no last lines.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// Queues `line` after the prefix without waiting; dropped and counted when the queue is full.
    void line(std::string_view line);
    /// The same for a line that carries its own layout (the libraries' log events): no prefix.
    void plain(std::string_view line);
    /// Queues `last` whatever the queue holds, writes everything while the reader takes it and
    /// stops the writer, at `deadline` at the latest. Returns the lines that had not gone out by
    /// then (a line cut short counts), 0 when everything was written.
    std::uint64_t finish(std::span<const std::string> last, Clock::time_point deadline);
    /// A finish that writes for at most `kLogFinishWithin`.
    std::uint64_t finish(std::span<const std::string> last = {});
    /// Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    void queue(std::string_view prefix, std::string_view line);
    void work();
    /// Writes `text` while the reader takes it, dropping from its front what went out; false once
    /// the deadline of a finish passed or the reader went.
    bool write_out(std::string_view& text);
    /// One write that cannot block; what went out, or -1 with errno.
    long write_some(std::string_view text) const;

    /// What is written: `m_own` when a handle of its own could be opened, else the caller's.
    int m_fd = -1;
    bool m_own = false;
    bool m_socket = false;
    const std::string m_prefix;
    const std::size_t m_queue_bytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::string m_queue;
    std::uint64_t m_dropped = 0;
    /// Lines that never went out because the reader went or the finish's deadline passed.
    std::uint64_t m_unwritten = 0;
    /// The first drop was said.
    bool m_said = false;
    bool m_finishing = false;
    Clock::time_point m_deadline;
    /// The reader went, or the finish's deadline passed: nothing more is written.
    bool m_broken = false;
    std::thread m_thread;
};

} // namespace brimlet_server
