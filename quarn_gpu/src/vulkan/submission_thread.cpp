#include "submission_thread.hpp"

#include <time.h>

namespace quarn_gpu::vulkan {


SubmissionThread::SubmissionThread() : m_thread([this] { run(); }), m_native(m_thread.native_handle()) {}

std::optional<double> SubmissionThread::cpu_seconds() const {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(m_native, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

SubmissionThread::~SubmissionThread() {
    {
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
        std::expected<void, QueueError> outcome;
        if (!failed)
            outcome = job();
        job = nullptr;  // what the job holds goes before its completion is seen
        lock.lock();
        ++m_done;
        if (!outcome && !m_failure) {
            m_failure = std::move(outcome.error());
            m_failed_at = m_done;
        }
        m_progress.notify_all();
    }
}

} // namespace quarn_gpu::vulkan
