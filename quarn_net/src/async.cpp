#include <quarn_net/async.hpp>

namespace quarn_net::async {

void Notifier::notify_all() const {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->generation;
        woken.swap(m_impl->waiters);
    }
    for (auto& w : woken) {
        if (auto op = w.op.lock()) {
            op->notified.store(true, std::memory_order_release);
            op->timer.cancel();
        }
    }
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
