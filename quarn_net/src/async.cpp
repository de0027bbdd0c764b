#include <quarn_net/async.hpp>

namespace quarn_net::async {

void Notifier::notify_all() const {
    std::list<Waiter> woken;
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->generation;
        woken.swap(m_impl->waiters);
    }
    for (auto& w : woken)
        w.complete(std::error_code{});
}

void Notifier::cancel(Impl& impl, std::uint64_t id) {
    std::list<Waiter> found;
    {
        std::lock_guard lock(impl.mutex);
        for (auto it = impl.waiters.begin(); it != impl.waiters.end(); ++it) {
            if (it->id == id) {
                found.splice(found.begin(), impl.waiters, it);
                break;
            }
        }
    }
    for (auto& w : found)
        w.complete(asio::error::operation_aborted);
}

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

std::minstd_rand& branch_order_rng() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return rng;
}

} // namespace quarn_net::async
