#pragma once
// The edit pipeline's queue of intents: the pending list with its capacity, the remembered
// outcome of every request id, and the per-target state that the schedule and the commit driver
// keep in it. Used only on the world's tick thread; it holds no lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/scheduler.hpp>
#include <quarn_structure/shared_labels.hpp>
#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/intent_request.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/pipeline_report.hpp>
#include <quarn_sim/transfer/split_ops.hpp>

namespace quarn_sim {

class PipelineView;

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct PendingIntent {
    IntentRequest request;
    MonotonicInstant submitted_at;
    /// Set only when staging runs on an attached worker pool.
    std::optional<MonotonicInstant> dispatched_at;
    std::optional<MonotonicInstant> collected_at;
    /// Resolved at submission.
    quarn_core::VolumeId volume;
    TargetKey key;
    /// Raised each time the commit driver puts the intent back; never compared with a limit.
    std::uint32_t retries = 0;
};

/// What the queue keeps of a committed request; only its presence is consulted.
struct CommitRecord {
    std::uint64_t transaction = 0;
};

struct CommitTiming {
    /// Staging dispatch minus submission; only with a worker pool.
    std::optional<std::chrono::nanoseconds> wait;
    /// Staging collection minus dispatch; only with a worker pool.
    std::optional<std::chrono::nanoseconds> staging;
    std::chrono::nanoseconds commit{0};
};

using StagingScheduler = quarn_jobs::JobScheduler<StagingResult>;

/// Why `payload` cannot be staged, none when it can: an unknown kind, a door or replace without
/// its description, a door of 2^63 cells or more, a replace with a box count outside 1..=8 or
/// boxes that do not fit (ReplaceIntent::fitting_bounding_brush).
std::optional<SubmitError> payload_refusal(const IntentPayload& payload);

class IntentQueue {
public:
    static constexpr std::uint64_t kRetentionLimit = 65536;

    /// An empty queue; a stale limit of 0 becomes 1.
    static IntentQueue create(std::uint64_t capacity, std::uint32_t stale_limit);

    /// A known id gets its recorded outcome and nothing else happens; otherwise the request is
    /// queued as Accepted, its target resolved through `world`'s bodies. Errors: QueueFull
    /// while `pending` holds `capacity` or more, NoSuchBody, and the payload refusals of
    /// payload_refusal (nothing recorded or queued).
    std::expected<IntentOutcome, SubmitError> submit(IntentRequest request, const PipelineView& world);
    /// As submit, with `now` as the submission instant.
    std::expected<IntentOutcome, SubmitError> submit(IntentRequest request, const PipelineView& world,
                                                     MonotonicInstant now);
    /// Records a final outcome; the oldest final outcomes are forgotten beyond the retention limit.
    void record_outcome(quarn_core::RequestId id, IntentOutcome outcome);
    /// The recorded outcome of `id`, none when it is unknown or forgotten.
    std::optional<IntentOutcome> outcome(quarn_core::RequestId id) const;

    std::uint64_t capacity() const { return m_capacity; }
    std::uint32_t stale_limit() const { return m_stale_limit; }
    std::uint64_t retention_limit() const { return m_retention_limit; }
    const std::unordered_map<quarn_core::RequestId, IntentOutcome>& outcomes() const { return m_outcomes; }
    const std::deque<quarn_core::RequestId>& retention() const { return m_retention; }

    // Worked directly by the schedule and the commit driver; a put-back appends to `pending`
    // without a capacity check.
    StagingScheduler scheduler;
    std::deque<PendingIntent> pending;
    std::unordered_map<TargetKey, std::uint32_t> stale_counts;
    /// Never emptied.
    std::unordered_set<TargetKey> contended;
    /// Emptied at the start of each pass of the schedule.
    std::unordered_set<TargetKey> touched;
    std::unordered_map<std::uint64_t, PendingIntent> in_flight;
    /// Kept for the queue's life.
    std::unordered_map<quarn_core::RequestId, CommitRecord> committed;
    std::unordered_map<quarn_core::RequestId, CommitTiming> timings;
    std::shared_ptr<quarn_structure::SharedLabels> labels;

private:
    IntentQueue(std::uint64_t capacity, std::uint32_t stale_limit);

    std::uint64_t m_capacity = 0;
    std::unordered_map<quarn_core::RequestId, IntentOutcome> m_outcomes;
    std::deque<quarn_core::RequestId> m_retention;
    std::uint64_t m_retention_limit = kRetentionLimit;
    std::uint32_t m_stale_limit = 1;
};

} // namespace quarn_sim
