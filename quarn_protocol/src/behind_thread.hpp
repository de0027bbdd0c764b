#pragma once
// The thread a segment decoder keeps for the hashing and decoding behind its decompression.

#include <condition_variable>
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

} // namespace quarn_protocol::detail
