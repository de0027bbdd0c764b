#pragma once
// The thread a segment decoder keeps for the hashing and decoding behind its decompression.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace quarn_protocol::detail {

// One thread kept for the work behind a decompression, so a reader of many segments starts no
// thread per segment (each start and exit maps, faults in and unmaps memory). One task at a time.
class BehindThread {
public:
    BehindThread() = default;
    BehindThread(const BehindThread&) = delete;
    BehindThread& operator=(const BehindThread&) = delete;
    ~BehindThread() {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Runs `task` on the thread; false when no thread can be started (nothing runs then).
    bool start(std::function<void()> task) {
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            m_task = std::move(task);
            m_busy = true;
        }
        m_changed.notify_all();
        return true;
    }
    // Until the started task is done.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_busy; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || (m_busy && m_task); });
            if (m_quit)
                return;
            std::function<void()> task = std::move(m_task);
            m_task = nullptr;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_task;
    bool m_busy = false;
    bool m_quit = false;
    std::thread m_thread;
};

// Threads kept for the work behind whole-body decompressions, shared by every caller: starting a
// thread for each segment cost the decoding thread up to most of a millisecond under load (the
// start, and the new thread taking its core), more than the hash it moves away. A finished
// task's thread parks for the next one; beyond the few kept it ends.
class BehindPool {
public:
    // Runs `task` on a parked thread or a new one; false when no thread can be started (nothing
    // runs then). The task must catch what it throws.
    bool run(std::function<void()> task) {
        {
            std::unique_lock lock(m_mutex);
            if (m_parked > m_tasks.size()) {
                m_tasks.push_back(std::move(task));
                lock.unlock();
                m_changed.notify_one();
                return true;
            }
        }
        try {
            std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kKept = 4; // a transfer decodes up to four segments at once

    void work(std::function<void()> task) {
        for (;;) {
            task();
            // What the task holds (a decompressed segment's buffer) goes back before parking.
            task = nullptr;
            std::unique_lock lock(m_mutex);
            if (m_parked >= kKept)
                return;
            ++m_parked;
            m_changed.wait(lock, [&] { return !m_tasks.empty(); });
            --m_parked;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks; // handed to parked threads, not yet taken
    std::size_t m_parked = 0;
};

// Never destroyed: parked threads wait on it until the process ends.
BehindPool& behind_pool();

} // namespace quarn_protocol::detail
