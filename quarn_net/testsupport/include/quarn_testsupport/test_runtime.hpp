#pragma once
// A runtime on its own threads (four by default, as the client's session runs its tasks), and a
// way for a test body to run a coroutine on it to its end.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace quarn_testsupport {

class TestRuntime {
public:
    /// `run_limit` is how long `run` waits for a coroutine when the caller names no limit.
    explicit TestRuntime(int threads = 4, std::chrono::seconds run_limit = std::chrono::seconds(60))
        : m_work(asio::make_work_guard(m_io)), m_run_limit(run_limit) {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~TestRuntime() {
        // Let closing connections and cancelled loops finish first; tasks still waiting after that
        // are destroyed with the runtime.
        m_work.reset();
        for (int i = 0; i < 1000 && !m_io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }

    /// Runs `body` on this runtime and waits for its value (rethrows its exception); throws
    /// `std::runtime_error` when it is still running after `limit`.
    template <class T>
    T run(asio::awaitable<T> body, std::chrono::seconds limit) {
        auto f = asio::co_spawn(m_io, std::move(body), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("test coroutine did not finish in time");
        return f.get();
    }
    template <class T>
    T run(asio::awaitable<T> body) {
        return run(std::move(body), m_run_limit);
    }

    /// Starts `body` on this runtime; the future holds its value once it ends.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> body) {
        return asio::co_spawn(m_io, std::move(body), asio::use_future);
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::chrono::seconds m_run_limit;
    std::vector<std::thread> m_threads;
};

} // namespace quarn_testsupport
