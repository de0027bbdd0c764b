#pragma once
// The queue's working state for the schedule and the commit driver, which work it directly.
// Only the schedule's sources include this.

#include <quarn_sim/schedule/intent_queue.hpp>

namespace quarn_sim {

struct IntentQueueAccess {
    static IntentQueue::Work& work(IntentQueue& queue) { return queue.m_work; }
    static const IntentQueue::Work& work(const IntentQueue& queue) { return queue.m_work; }
    static const std::function<void(const StagingRequest&)>& staging_hook(const IntentQueue& queue) {
        return queue.m_staging_hook;
    }
};

inline auto& work_of(IntentQueue& queue) { return IntentQueueAccess::work(queue); }
inline const auto& work_of(const IntentQueue& queue) { return IntentQueueAccess::work(queue); }

} // namespace quarn_sim
