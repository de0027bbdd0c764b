#include <quarn_net/async.hpp>

namespace quarn_net::async {

namespace detail {

WaitRegistry::~WaitRegistry() { shutdown(); }

void WaitRegistry::add(std::shared_ptr<PendingWait> wait) {
    std::lock_guard lock(m_mutex);
    m_waits.push_back(std::move(wait));
}

void WaitRegistry::remove(const PendingWait* wait) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_waits.begin(), m_waits.end(), [wait](const auto& w) { return w.get() == wait; });
    if (it == m_waits.end())
        return;
    // The order of pending waits means nothing: the last takes the gap.
    std::swap(*it, m_waits.back());
    m_waits.pop_back();
}

void WaitRegistry::shutdown() {
    std::vector<std::shared_ptr<PendingWait>> waits;
    {
        std::lock_guard lock(m_mutex);
        waits.swap(m_waits);
    }
    // Freed outside the lock: a task's frame going may drop other waits of this runtime.
    for (auto& w : waits)
        if (w->claim())
            w->discard();
}

} // namespace detail

void Notifier::notify_all() const {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->generation;
        woken.swap(m_impl->waiters);
    }
    for (auto& w : woken)
        if (auto op = w.op.lock(); op && op->claim())
            op->complete(std::error_code{});
}

void Notifier::forget(Impl& impl, std::uint64_t id) {
    std::lock_guard lock(impl.mutex);
    std::erase_if(impl.waiters, [id](const Waiter& w) { return w.id == id; });
}

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

std::minstd_rand& branch_order_rng() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return rng;
}

} // namespace quarn_net::async
