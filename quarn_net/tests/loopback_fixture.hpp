#pragma once
// A runtime on its own threads (four by default, as the client's session runs its tasks), and a
// way for the test body to run a coroutine on it to its end.

#include <chrono>
#include <future>
#include <thread>

#include <asio.hpp>

namespace quarn_net_test {

class Runtime {
public:
    explicit Runtime(int threads = 4) : m_work(asio::make_work_guard(m_io)) {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~Runtime() {
        // Let closing connections and cancelled loops finish first; tasks still waiting after that
        // are destroyed with the runtime.
        m_work.reset();
        for (int i = 0; i < 1000 && !m_io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }
    asio::any_io_executor executor() { return m_io.get_executor(); }

    /// Runs `body` on this runtime and waits for its value (rethrows its exception).
    template <class T>
    T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto f = asio::co_spawn(m_io, std::move(body), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("test coroutine did not finish in time");
        return f.get();
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

} // namespace quarn_net_test
