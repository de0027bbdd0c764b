#include <quarn_server/server_runtime.hpp>

#include <chrono>
#include <mutex>

namespace quarn_server {

ServerRuntime::ServerRuntime() {
    m_work.emplace(asio::make_work_guard(m_io));
    m_thread = std::thread([this] { m_io.run(); });
}

ServerRuntime::~ServerRuntime() { stop(); }

void ServerRuntime::stop() {
    if (!m_thread.joinable())
        return;
    shut();
    m_work.reset();
    // Give the shutdown posts a moment to send their closes, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_io.stop();
    m_thread.join();
}

void ServerRuntime::shut() {
    std::unique_lock lock(m_gate->mutex);
    m_gate->alive = false;
}

} // namespace quarn_server
