#pragma once
// The queue's own thread. Submissions and presentations run there one at a time in the order
// they were handed over, so a driver that does real work inside vkQueueSubmit2 (lavapipe renders
// there) costs the recording thread nothing. The first failure is kept and every later job is
// dropped: work after a lost submission may wait on semaphores that will never be signalled.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quarn_gpu/types.hpp>

namespace quarn_gpu::vulkan {

/// A thread of the process as the system lists it.
struct ProcessThread {
    std::int64_t tid = 0;
    std::string name;
    friend bool operator==(const ProcessThread&, const ProcessThread&) = default;
};

/// The process's threads with their names, ascending by id.
std::vector<ProcessThread> process_threads();
/// The system's name of the calling thread.
std::string calling_thread_name();
/// Of the threads in `after` and not in `before`, the first that still carries `creator`'s name:
/// a thread that a driver starts without naming it inherits the name of the thread that made the
/// device. Threads that name themselves are passed over: a rasterizer's "llvmpipe-3", a cache's
/// "x:disk$0", a "quarn-" worker that another part of the process started meanwhile.
std::optional<std::int64_t> first_unnamed_new_thread(const std::vector<ProcessThread>& before,
                                                     const std::vector<ProcessThread>& after, std::string_view creator);
/// CPU seconds the process's thread `tid` has used so far; none when it has ended.
std::optional<double> process_thread_cpu_seconds(std::int64_t tid);

/// A job's place in the order, counting from 1 (0: none).
using QueueTicket = std::uint64_t;

class SubmissionThread {
public:
    /// A queue operation; an error marks the queue failed.
    using Job = std::move_only_function<std::expected<void, QueueError>()>;

    SubmissionThread();
    /// Runs (or drops, after a failure) every job handed over, then ends the thread.
    ~SubmissionThread();
    SubmissionThread(const SubmissionThread&) = delete;
    SubmissionThread& operator=(const SubmissionThread&) = delete;

    /// Hands a job over and returns its ticket.
    QueueTicket push(Job job);
    /// Blocks until the job of `ticket` and every one before it have run or been dropped.
    void wait(QueueTicket ticket);
    /// Whether the job of `ticket` has run or been dropped.
    bool done(QueueTicket ticket) const;
    /// The last ticket handed over.
    QueueTicket last() const;
    /// The first failure; the jobs after it were dropped.
    std::optional<QueueError> failure() const;
    /// The ticket of the job that failed first (0: none failed); it and every later one did nothing.
    QueueTicket failed_at() const;
    /// CPU seconds the thread has used so far; none when the system cannot tell.
    std::optional<double> cpu_seconds() const;

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_progress;
    std::deque<Job> m_jobs;
    QueueTicket m_pushed = 0;
    QueueTicket m_done = 0;
    std::optional<QueueError> m_failure;
    QueueTicket m_failed_at = 0;
    bool m_stop = false;
    std::thread m_thread;
    pthread_t m_native{};
};

} // namespace quarn_gpu::vulkan
