#include <quarn_server/server_runtime.hpp>

#include <chrono>
#include <future>
#include <mutex>

#include <pthread.h>

namespace quarn_server {

ServerRuntime::ServerRuntime() {
    m_work.emplace(asio::make_work_guard(m_io));
    m_thread = std::thread([this] {
        // Named, so a profile or `top -H` tells the transport's share of the process apart.
        ::pthread_setname_np(::pthread_self(), "quarn-net");
        m_io.run();
    });
}

ServerRuntime::~ServerRuntime() { stop(); }

void ServerRuntime::stop() {
    if (!m_thread.joinable())
        return;
    shut();
    // The closes posted before now (the peers', the listener's) go out before the thread stops:
    // a marker posted after them runs after them, and a second one after what they posted in
    // turn. A slow machine then still tells every client, where a fixed pause did not.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> reached;
        auto marker = reached.get_future();
        asio::post(m_io, [&reached] { reached.set_value(); });
        if (marker.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            break;
    }
    m_work.reset();
    m_io.stop();
    m_thread.join();
    // Tasks that never ended (a peer's, waiting on a timer) hold their peer, and a peer holds the
    // context for its handles: destroyed now, they cannot keep each other for good.
    m_holder->io.drop_pending();
}

void ServerRuntime::shut() {
    std::unique_lock lock(m_gate->mutex);
    m_gate->alive = false;
}

} // namespace quarn_server
