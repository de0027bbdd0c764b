/*
 * Runs queue operations one after another on a dedicated worker thread, and lists and measures the
 * threads of the process through Linux's /proc. push appends a job under the mutex and numbers it;
 * run takes jobs from the front, executes them with the mutex released and counts them in m_done,
 * which wait and done compare with a ticket. Once a job has failed, later ones are counted but not
 * executed. The destructor lets the worker empty the queue before joining it.
 */
#include "submission_thread.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include <quarn_core/thread.hpp>

namespace quarn_gpu::vulkan {

namespace {

// getline drops the newline that ends a comm file; a file that cannot be opened, as when the
// thread has ended meanwhile, gives an empty name.
std::string thread_name_at(const std::string& comm_path) {
    std::ifstream in(comm_path);
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

std::vector<ProcessThread> process_threads() {
    std::vector<ProcessThread> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::int64_t tid = 0;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{})
            out.push_back({tid, thread_name_at(entry.path().string() + "/comm")});
    }
    std::sort(out.begin(), out.end(), [](const ProcessThread& a, const ProcessThread& b) { return a.tid < b.tid; });
    return out;
}

std::string calling_thread_name() { return thread_name_at("/proc/thread-self/comm"); }

std::optional<std::int64_t> first_unnamed_new_thread(const std::vector<ProcessThread>& before,
                                                     const std::vector<ProcessThread>& after, std::string_view creator) {
    for (const ProcessThread& t : after) {
        // Compares ids alone, since a thread may have changed its name between the two listings.
        const bool old = std::any_of(before.begin(), before.end(), [&](const ProcessThread& b) { return b.tid == t.tid; });
        if (!old && t.name == creator)
            return t.tid;
    }
    return std::nullopt;
}

std::optional<double> process_thread_cpu_seconds(std::int64_t tid) {
    // The first field of schedstat is the thread's time on a CPU in nanoseconds.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    if (!(in >> ns))
        return std::nullopt;
    return static_cast<double>(ns) * 1e-9;
}


// Named, so that it is never taken for a thread the driver starts without a name.
SubmissionThread::SubmissionThread()
    : m_thread(quarn_core::spawn_named("quarn-submit", [this] { run(); })), m_native(m_thread.native_handle()) {}

std::optional<double> SubmissionThread::cpu_seconds() const {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(m_native, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

SubmissionThread::~SubmissionThread() {
    {
        // Setting m_stop under the mutex keeps the worker from missing it between testing its
        // predicate and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    m_thread.join();
}

QueueTicket SubmissionThread::push(Job job) {
    QueueTicket ticket;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        ticket = ++m_pushed;
    }
    m_work.notify_one();
    return ticket;
}

void SubmissionThread::wait(QueueTicket ticket) {
    // Ticket 0 passes at once because m_done starts at 0; a ticket not yet handed out blocks until
    // that many jobs have been pushed and finished.
    std::unique_lock lock(m_mutex);
    m_progress.wait(lock, [&] { return m_done >= ticket; });
}

bool SubmissionThread::done(QueueTicket ticket) const {
    std::lock_guard lock(m_mutex);
    return m_done >= ticket;
}

QueueTicket SubmissionThread::last() const {
    std::lock_guard lock(m_mutex);
    return m_pushed;
}

std::optional<QueueError> SubmissionThread::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

QueueTicket SubmissionThread::failed_at() const {
    std::lock_guard lock(m_mutex);
    return m_failed_at;
}

void SubmissionThread::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;  // stopping with nothing left
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        const bool failed = m_failure.has_value();
        lock.unlock();
        // Starts as success, so a dropped job advances m_done and leaves the first failure as it
        // was.
        std::expected<void, QueueError> outcome;
        if (!failed)
            outcome = job();
        job = nullptr;  // what the job holds goes before its completion is seen
        lock.lock();
        ++m_done;
        if (!outcome && !m_failure) {
            m_failure = std::move(outcome.error());
            // Jobs leave in push order, so the count is this job's ticket: if the third job fails,
            // m_done goes from 2 to 3 and 3 is stored.
            m_failed_at = m_done;
        }
        m_progress.notify_all();
    }
}

} // namespace quarn_gpu::vulkan
