#pragma once
// A JobScheduler for worker threads "quarn-jobs-<i>". The state mutex guards the scheduler and
// the ready mutex the queue of handed-out jobs; no thread ever holds both.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_core/thread.hpp>
#include <quarn_jobs/scheduler.hpp>

namespace quarn_jobs {

template <typename Output>
class JobPool {
public:
    /// Starts `workers` threads.
    explicit JobPool(std::size_t workers) : m_shared(std::make_shared<Shared>()) {
        m_workers.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            m_workers.push_back(
                quarn_core::spawn_named("quarn-jobs-" + std::to_string(i), [shared = m_shared] {
                    // A body that throws ends its worker, its job forgotten so that its class does
                    // not lose the running slot; the pool joins it like the others.
                    try {
                        work(*shared);
                    } catch (...) {
                    }
                }));
    }
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    /// Shuts down: pending jobs are dropped unrun, workers joined, uncollected outputs discarded.
    ~JobPool() { shutdown(); }

    /// JobScheduler::submit, then dispatch when accepted.
    typename JobScheduler<Output>::SubmitResult submit(JobRequest<Output> request) {
        typename JobScheduler<Output>::SubmitResult result = [&] {
            std::lock_guard lock(m_shared->state_mutex);
            return m_shared->scheduler.submit(std::move(request));
        }();
        if (std::holds_alternative<JobTicket>(result))
            dispatch();
        return result;
    }

    /// Runs a scheduling pass and queues what it hands out for the workers.
    void dispatch() { dispatch_shared(*m_shared); }

    /// The completed list (the owner's collection), then a dispatch since collecting frees room.
    std::vector<CompletedJob<Output>> take_completed() {
        std::vector<CompletedJob<Output>> completed;
        {
            std::lock_guard lock(m_shared->state_mutex);
            completed = m_shared->scheduler.take_completed();
        }
        dispatch();
        return completed;
    }

    /// Calls `visit(const JobScheduler&)` under the state mutex.
    template <typename Visit>
    auto inspect(Visit&& visit) const {
        std::lock_guard lock(m_shared->state_mutex);
        return visit(std::as_const(m_shared->scheduler));
    }

    void shutdown() {
        if (m_shut_down)
            return;
        m_shut_down = true;
        {
            std::lock_guard lock(m_shared->state_mutex);
            m_shared->scheduler.begin_shutdown();
        }
        {
            // Taking the ready mutex orders the flag before any worker's next wait.
            std::lock_guard lock(m_shared->ready_mutex);
            m_shared->stop.store(true);
        }
        m_shared->ready.notify_all();
        std::vector<std::thread> workers = std::move(m_workers);
        m_workers.clear();
        for (std::thread& worker : workers)
            worker.join();
        QUARN_EXPECT(m_shared.use_count() == 1, "all workers joined, so the pool holds the only Shared reference");
    }

private:
    struct Shared {
        mutable std::mutex state_mutex;
        JobScheduler<Output> scheduler;
        std::mutex ready_mutex;
        std::deque<ReadyJob<Output>> queue;
        std::condition_variable ready;
        std::atomic<bool> stop{false};
    };

    static void dispatch_shared(Shared& shared) {
        std::vector<ReadyJob<Output>> handed_out;
        {
            std::lock_guard lock(shared.state_mutex);
            handed_out = shared.scheduler.schedule();
        }
        if (handed_out.empty())
            return;
        {
            std::lock_guard lock(shared.ready_mutex);
            for (ReadyJob<Output>& job : handed_out)
                shared.queue.push_back(std::move(job));
        }
        shared.ready.notify_all();
    }

    static void work(Shared& shared) {
        for (;;) {
            ReadyJob<Output> job;
            {
                std::unique_lock lock(shared.ready_mutex);
                shared.ready.wait(lock, [&] { return shared.stop.load() || !shared.queue.empty(); });
                if (shared.stop.load())
                    return;
                job = std::move(shared.queue.front());
                shared.queue.pop_front();
            }
            std::optional<Output> done;
            try {
                done.emplace(job.body());
            } catch (...) {
                {
                    std::lock_guard lock(shared.state_mutex);
                    shared.scheduler.forget(job.sequence);
                }
                dispatch_shared(shared);
                throw;
            }
            Output output = std::move(*done);
            {
                std::lock_guard lock(shared.state_mutex);
                shared.scheduler.complete(job.sequence, std::move(output));
            }
            // A finished job frees a running slot of its class.
            dispatch_shared(shared);
        }
    }

    std::shared_ptr<Shared> m_shared;
    std::vector<std::thread> m_workers;
    bool m_shut_down = false;
};

} // namespace quarn_jobs
