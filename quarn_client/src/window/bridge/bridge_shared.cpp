/*
 * Holds the process-wide view distance as an atomic and keeps a bounded, mutex-guarded list of
 * recent edits.
 */
#include <quarn_client/window/bridge/bridge_shared.hpp>

#include <algorithm>

namespace quarn_client::window {

namespace {
std::atomic<float> g_view_distance{kDefaultViewDistance};
} // namespace

// Relaxed order is enough because no other data is published through this value.
float view_distance() { return g_view_distance.load(std::memory_order_relaxed); }

void set_view_distance(float metres) { g_view_distance.store(metres, std::memory_order_relaxed); }

bool RecentEdits::append(const RecentEdit& edit) {
    std::lock_guard lock(m_mutex);
    // A full list refuses the new edit and keeps the older ones; prune makes room.
    if (m_edits.size() >= kCapacity)
        return false;
    m_edits.push_back(edit);
    return true;
}

std::vector<RecentEdit> RecentEdits::snapshot() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can walk it without the lock.
    return m_edits;
}

void RecentEdits::prune(InteractiveClock::time_point now) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_edits, [&](const RecentEdit& e) { return !recent_edit_in_force(e.time, now); });
}

std::size_t RecentEdits::size() const {
    std::lock_guard lock(m_mutex);
    return m_edits.size();
}

} // namespace quarn_client::window
