#pragma once
// A guard for tests that write where a FIFO sits: a writer that waits for a reader is let go after
// a while, so the test fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace quarn_client::window::hud::test {

/// Opens `fifo` for reading unless `finish` comes within 10 s, so that a writer waiting for a
/// reader is let go; `finish` tells whether it had to.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::filesystem::path fifo)
        : m_thread([this, fifo = std::move(fifo)] {
              std::unique_lock lock(m_mutex);
              if (m_done.wait_for(lock, std::chrono::seconds(10), [this] { return m_finished; }))
                  return;
              m_fired = true;
              const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
              if (fd >= 0) {
                  m_done.wait(lock, [this] { return m_finished; });
                  ::close(fd);
              }
          }) {}
    ~FifoWatchdog() { finish(); }
    bool finish() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    bool m_fired = false;
    std::thread m_thread;
};

} // namespace quarn_client::window::hud::test
