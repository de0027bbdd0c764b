#pragma once
// The edit pipeline's queue of intents: the pending list with its capacity, the remembered
// outcome of every request id, and the per-target state that the schedule and the commit driver
// keep in it. Used only on the world's tick thread; it holds no lock.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/pool.hpp>
#include <quarn_jobs/scheduler.hpp>
#include <quarn_structure/shared_labels.hpp>
#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/pipeline_report.hpp>
#include <quarn_sim/transfer/split_ops.hpp>

namespace quarn_sim {

class EditPipeline;
class PipelineView;

using MonotonicInstant = std::chrono::steady_clock::time_point;
/// Where the world takes its submission instants from.
using MonotonicClock = std::function<MonotonicInstant()>;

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

/// An error that escaped the staging of one intent: the schedule rejects the intent with the
/// text.
struct StagingFailure {
    std::string text;
};

/// What a staging job yields: the job hands an escaping error back as its output, so that the
/// schedule, on whatever thread the job ran, knows whose it was and finishes that intent.
using StagingOutput = std::variant<StagingResult, StagingFailure>;

using StagingScheduler = quarn_jobs::JobScheduler<StagingOutput>;

/// What a structure prewarm job yields: the terrain state it scanned and the index, none when
/// the scan yielded none.
struct PrewarmResult {
    quarn_core::VolumeId volume;
    std::uint64_t change_stamp = 0;
    std::uint64_t topology_epoch = 0;
    std::shared_ptr<const quarn_structure::StructureIndex> index;
};

/// A job of an attached worker pool: a boxed staging output or a prewarm result.
using PooledOutput = std::variant<std::unique_ptr<StagingOutput>, PrewarmResult>;
using StagingPool = quarn_jobs::JobPool<PooledOutput>;

/// The terrain state a prewarm job was made for.
struct PrewarmKey {
    quarn_core::VolumeId volume;
    std::uint64_t change_stamp = 0;
    std::uint64_t topology_epoch = 0;
    friend constexpr bool operator==(const PrewarmKey&, const PrewarmKey&) = default;
};

/// The staging output of a finished pooled job that has an intent; a prewarm result there is a
/// broken invariant.
StagingOutput take_pooled_staging(PooledOutput output);

/// Why `payload` cannot be staged, none when it can: an unknown kind, a door or replace without
/// its description, a door of 2^63 cells or more, a replace with a box count outside 1..=8 or
/// boxes that do not fit (ReplaceIntent::fitting_bounding_brush).
std::optional<SubmitError> payload_refusal(const IntentPayload& payload);
/// ImpulseOutOfRange for an impulse whose magnitude or direction is not finite or whose magnitude
/// is past kSplitImpulseLimit (either sign); none without an impulse. A zero direction passes:
/// it pushes nothing.
std::optional<SubmitError> impulse_refusal(const std::optional<SplitImpulse>& impulse);
/// SystemRequestId for an id with the bit of the world's own requests, which only the world's
/// own door gives.
std::optional<SubmitError> caller_id_refusal(quarn_core::RequestId id);

class IntentQueue {
public:
    static constexpr std::uint64_t kRetentionLimit = 65536;
    /// Most targets marked contended at once; past it the oldest mark goes, and that target is
    /// marked again after as many stale attempts as made it contended the first time.
    static constexpr std::size_t kContendedLimit = 4096;

    /// An empty queue; a stale limit of 0 becomes 1.
    static IntentQueue create(std::uint64_t capacity, std::uint32_t stale_limit);

    /// The callers' door. A request whose id carries the world's own bit is refused with
    /// SystemRequestId first; then a known id gets its recorded outcome and nothing else happens;
    /// otherwise the request is queued as Accepted at `now`, its target resolved through `world`'s
    /// bodies. Errors: SystemRequestId, QueueFull while `pending` holds `capacity` or more,
    /// NoSuchBody, the payload refusals of payload_refusal and ImpulseOutOfRange (nothing recorded
    /// or queued).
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

    /// Stages on `workers` pool threads from the next schedule on, one intent at a time. The
    /// world attaches none.
    void attach_pool(std::size_t workers);
    /// None in every queue the world makes.
    StagingPool* pool() const { return m_pool.get(); }
    /// Intents waiting for staging.
    std::size_t pending_count() const { return m_work.pending.size(); }
    /// Intents whose staging job has not been collected.
    std::size_t in_flight_count() const { return m_work.in_flight.size(); }
    /// The structure labels every staging observes, shared by the queue's jobs; read-only through
    /// a const queue, so a reader of the world cannot drop labels its stagings rely on.
    std::shared_ptr<const quarn_structure::SharedLabels> labels() const { return m_work.labels; }
    const std::shared_ptr<quarn_structure::SharedLabels>& labels() { return m_work.labels; }

private:
    friend class EditPipeline;
    // The schedule's helpers and the tests reach the working state through these.
    friend struct IntentQueueAccess;
    friend struct IntentQueueTestAccess;

    IntentQueue(std::uint64_t capacity, std::uint32_t stale_limit);

    /// The world's own door: as submit for an id that carries the world's own bit.
    std::expected<IntentOutcome, SubmitError> submit_own(IntentRequest request, const PipelineView& world,
                                                         MonotonicInstant now);

    // Worked directly by the schedule and the commit driver; a put-back appends to `pending`
    // without a capacity check.
    struct Work {
        StagingScheduler scheduler;
        std::deque<PendingIntent> pending;
        std::unordered_map<TargetKey, std::uint32_t> stale_counts;
        /// Kept for the queue's life up to `contended_limit` marks, the oldest going first.
        std::unordered_set<TargetKey> contended;
        std::deque<TargetKey> contended_order;
        std::size_t contended_limit = kContendedLimit;
        /// Emptied at the start of each pass of the schedule.
        std::unordered_set<TargetKey> touched;
        std::unordered_map<std::uint64_t, PendingIntent> in_flight;
        /// Kept while the id's outcome is remembered.
        std::unordered_map<quarn_core::RequestId, CommitRecord> committed;
        std::unordered_map<quarn_core::RequestId, CommitTiming> timings;
        std::shared_ptr<quarn_structure::SharedLabels> labels;

        /// With a pool: the prewarm job in flight and the terrain state the last one was made for.
        std::optional<std::uint64_t> prewarm_in_flight;
        std::optional<PrewarmKey> last_prewarm;
        /// With a pool: the owner tags of the jobs in flight, for the check at collection.
        std::unordered_map<std::uint64_t, quarn_jobs::OwnerTag> pooled_tags;
    };

    Work m_work;
    /// Empty but in tests (set through the test access only): runs in every staging job, on the
    /// job's thread, before the dry run.
    std::function<void(const StagingRequest&)> m_staging_hook;
    std::uint64_t m_capacity = 0;
    std::unordered_map<quarn_core::RequestId, IntentOutcome> m_outcomes;
    std::deque<quarn_core::RequestId> m_retention;
    std::uint64_t m_retention_limit = kRetentionLimit;
    std::uint32_t m_stale_limit = 1;
    // Declared last, so destroyed first: its workers are joined while what their jobs captured
    // is still there.
    std::unique_ptr<StagingPool> m_pool;
};

} // namespace quarn_sim
