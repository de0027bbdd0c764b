#pragma once
// A multi-threaded asynchronous runtime for the session's task tests, with a way for the test body
// to run a coroutine on it to its end.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace quarn_client_test {

class NetRuntime {
public:
    explicit NetRuntime(int threads = 4) : m_work(asio::make_work_guard(m_io)) {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~NetRuntime() {
        m_work.reset();
        for (int i = 0; i < 1000 && !m_io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }
    NetRuntime(const NetRuntime&) = delete;
    NetRuntime& operator=(const NetRuntime&) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }

    template <class T>
    T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto f = asio::co_spawn(m_io, std::move(body), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("test coroutine did not finish in time");
        return f.get();
    }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> body) {
        return asio::co_spawn(m_io, std::move(body), asio::use_future);
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

} // namespace quarn_client_test
