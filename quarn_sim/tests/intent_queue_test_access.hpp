#pragma once
// The queue's working state, for tests that set up or inspect what the schedule and the commit
// driver keep in it (intents put back by hand, contended targets, jobs in flight, timings).

#include <quarn_sim/schedule/intent_queue.hpp>

namespace quarn_sim {

struct IntentQueueTestAccess {
    static IntentQueue::Work& work(IntentQueue& queue) { return queue.m_work; }
    static const IntentQueue::Work& work(const IntentQueue& queue) { return queue.m_work; }
    /// Runs in every staging job, on the job's thread, before the dry run.
    static std::function<void(const StagingRequest&)>& staging_hook(IntentQueue& queue) {
        return queue.m_staging_hook;
    }
    static std::uint64_t& retention_limit(IntentQueue& queue) { return queue.m_retention_limit; }
};

inline auto& queue_state(IntentQueue& queue) { return IntentQueueTestAccess::work(queue); }
inline const auto& queue_state(const IntentQueue& queue) { return IntentQueueTestAccess::work(queue); }

} // namespace quarn_sim
