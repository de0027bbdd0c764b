#pragma once
// Log lines written to a file descriptor (the program's standard output) by a thread of their
// own, so a reader that stops reading never holds the thread that logs: lines wait in a queue of
// at most `kLogQueueBytes`, and what does not fit is dropped and counted, said once when there is
// room again and in all at the finish. The finish writes every line still queued and the last
// ones, in order, while the reader takes them; a reader that takes nothing for the stall grace
// gets no more.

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
/// How long the finish waits for a reader that takes nothing.
inline constexpr std::chrono::milliseconds kLogStallGrace{2000};

class LogWriter {
public:
    /// Writes to `fd` (not owned), each line after `prefix` and before a line feed.
    LogWriter(int fd, std::string prefix, std::size_t queue_bytes = kLogQueueBytes);
    /// Finishes with no last lines.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// Queues `line` without waiting; dropped and counted when the queue is full.
    void line(std::string_view line);
    /// Queues `last` whatever the queue holds, writes everything and stops the writer; it gives up
    /// once the reader has taken nothing for `stall`.
    void finish(std::span<const std::string> last = {}, std::chrono::milliseconds stall = kLogStallGrace);
    /// Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    void work();
    /// Writes `text` while the reader takes it; false once it stalled past the grace or failed.
    bool write_out(std::string_view text);

    const int m_fd;
    const std::string m_prefix;
    const std::size_t m_queue_bytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::string m_queue;
    std::uint64_t m_dropped = 0;
    /// The first drop was said.
    bool m_said = false;
    bool m_finishing = false;
    std::chrono::milliseconds m_stall{0};
    std::chrono::steady_clock::time_point m_finish_began;
    /// The reader went, or stalled at the finish: nothing more is written.
    bool m_broken = false;
    std::thread m_thread;
};

} // namespace brimlet_server
