/*
 * Runs a worker thread's body, logs what it throws, and keeps the failure text for other threads
 * to read through a mutex and an atomic flag.
 */
#include <quarn_client/window/bridge/worker_fault.hpp>

#include <exception>

#include <fmt/format.h>

#include <quarn_core/log.hpp>

namespace quarn_client::window {

void WorkerFault::record(std::string text) {
    const std::lock_guard lock(m_mutex);
    // The first failure stays; later ones are dropped.
    if (m_text)
        return;
    m_text = std::move(text);
    // Set after the text is stored, so a reader that sees the flag finds the text.
    m_failed.store(true, std::memory_order_release);
}

std::optional<std::string> WorkerFault::text() const {
    if (!m_failed.load(std::memory_order_acquire))
        return std::nullopt;
    const std::lock_guard lock(m_mutex);
    return m_text;
}

void run_worker_body(WorkerFault* fault, std::string_view thread, const std::function<void()>& body) {
    std::string text;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown failure";
    }
    QUARN_LOG_ERROR("quarn_client::window", "worker thread failed", quarn_core::log::kv("thread", thread),
                    quarn_core::log::kv("error", std::string_view(text)));
    // Without a fault object the failure is just logged.
    if (fault)
        fault->record(fmt::format("{}: {}", thread, text));
}

} // namespace quarn_client::window
