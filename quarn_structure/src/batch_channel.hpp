#pragma once
// A bounded many-to-one channel: senders block while it is full, the receiver blocks while it is
// empty and some sender remains. A send after the receiver has gone fails.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn_structure {

template <typename T>
class BatchChannel {
public:
    BatchChannel(std::size_t capacity, std::size_t senders) : m_capacity(capacity), m_senders(senders) {}

    /// False when the receiver is gone; the item is then dropped.
    bool send(T item) {
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_receiver_gone || m_items.size() < m_capacity; });
        if (m_receiver_gone)
            return false;
        m_items.push_back(std::move(item));
        m_not_empty.notify_one();
        return true;
    }

    void drop_sender() {
        std::lock_guard lock(m_mutex);
        if (m_senders > 0 && --m_senders == 0)
            m_not_empty.notify_all();
    }

    /// None once every sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [&] { return !m_items.empty() || m_senders == 0; });
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        m_not_full.notify_one();
        return item;
    }

    void drop_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_items.clear();
        m_not_full.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    std::deque<T> m_items;
    std::size_t m_capacity;
    std::size_t m_senders;
    bool m_receiver_gone = false;
};

} // namespace quarn_structure
