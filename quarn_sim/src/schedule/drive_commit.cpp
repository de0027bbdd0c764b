// The commit driver: one staging result carried to its next state.

#include <utility>

#include <quarn_core/log.hpp>
#include <quarn_sim/commit/commit.hpp>
#include <quarn_sim/evicted_geometry.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

#include "intent_queue_access.hpp"

namespace quarn_sim {
namespace {

constexpr std::size_t kTimingsLimit = 4096;

// Gives zero instead of a negative duration when the instants are equal or out of order.
std::chrono::nanoseconds saturating_diff(MonotonicInstant later, MonotonicInstant earlier) {
    return later > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier)
                           : std::chrono::nanoseconds{0};
}

} // namespace

// Returns true only when a stale commit put the intent back into the pending queue. False covers a
// commit, a rejection, an id committed before, and an intent parked in end_of_call after a brick
// reload.
bool EditPipeline::drive_commit(PipelineWorld world, std::uint64_t tick, PendingIntent intent, StagingResult staged,
                                PipelineReport& report, std::vector<PendingIntent>& end_of_call,
                                std::unordered_set<TargetKey>& tick_contended, PutBack put_back,
                                TickTransferIds& transfers) {
    IntentQueue& queue = m_queue;
    // Key and id are copied out because the intent is moved away on several paths below, while the
    // lambdas and the bookkeeping still need both.
    const TargetKey key = intent.key;
    const quarn_core::RequestId id = intent.request.id;
    // Ends the intent: its target's stale count is dropped, and the same text goes to the stored
    // outcome and the report. The text is copied into the outcome first and moved only by the last
    // use.
    const auto reject = [&](std::string text) {
        work_of(queue).stale_counts.erase(key);
        queue.record_outcome(id, IntentOutcome{IntentOutcome::Rejected{text}});
        report.rejections.emplace_back(id, std::move(text));
    };
    // An evicted-geometry failure without bricks would reload nothing and fail the same way on
    // every restaging, for ever: it is rejected at once with its own text.
    const auto reload = [&](quarn_core::VolumeId volume, const std::vector<quarn_voxel::BrickCoord>& bricks,
                            std::string empty_text) {
        work_of(queue).stale_counts.erase(key);
        if (bricks.empty()) {
            reject(std::move(empty_text));
            return;
        }
        bool failed = false;
        for (const quarn_voxel::BrickCoord& brick : bricks) {
            auto reloaded = world.reload_evicted_brick(volume, brick);
            if (!reloaded) {
                QUARN_LOG_WARN("quarn_sim::schedule", "evicted brick reload failed",
                               quarn_core::log::kv("intent", id.value),
                               quarn_core::log::kv("error", reloaded.error().message()));
                failed = true;
                break;
            }
            // A reload that reports false does not stop the loop as an error does, but either one
            // leads to rejection of the whole intent.
            failed = failed || !*reloaded;
        }
        if (failed) {
            reject(evicted_reload_rejection(bricks));
            return;
        }
        report.restaged.push_back(id);
        for (const quarn_voxel::BrickCoord& brick : bricks)
            report.reloaded_bricks.emplace_back(volume, brick);
        ++intent.retries;
        // The intent waits in end_of_call, not in pending, so this call does not stage it again.
        end_of_call.push_back(std::move(intent));
    };

    if (!staged) {
        if (const auto* evicted = std::get_if<EditError::NeedsEvictedGeometry>(&staged.error().value)) {
            reload(intent.volume, evicted->bricks, staged.error().message());
            return false;
        }
        reject(staged.error().message());
        return false;
    }
    // An id that has already committed is dropped here, before the world is touched, so one
    // request cannot be applied twice.
    if (work_of(queue).committed.contains(id))
        return false;
    if (intent.request.target_body != 0) {
        if (const auto entity = EntityId::create(intent.request.target_body)) {
            const BodyRecord* body = world.body(*entity);
            if (body != nullptr && body->suspended != 0)
                world.wake_body(*entity);
        }
    }

    const MonotonicInstant t0 = now();
    PublishResult result = publish_commit(world, m_journal, *staged, tick, m_commit_counter, transfers);
    if (auto* error = std::get_if<CommitError>(&result)) {
        if (const auto* evicted = std::get_if<CommitError::NeedsEvictedGeometry>(&error->value)) {
            reload(evicted->volume, evicted->bricks, error->message());
            return false;
        }
        reject(error->message());
        return false;
    }
    if (std::holds_alternative<StaleCommit>(result)) {
        // The count belongs to the target, not the intent, so different intents on one target add
        // up. With a stale limit of 3, the first two stale commits only requeue; the third marks
        // the target contended. The insertion test reports a target once while its mark lasts.
        const std::uint32_t count = ++work_of(queue).stale_counts[key];
        if (count >= queue.stale_limit() && work_of(queue).contended.insert(key).second) {
            report.newly_contended.push_back(key);
            tick_contended.insert(key);
            // Players dig ever new places: the marks of a week's play must not all stay.
            auto& work = work_of(queue);
            work.contended_order.push_back(key);
            // The set and the order list must hold the same keys, so the oldest mark leaves both
            // together.
            while (work.contended_order.size() > work.contended_limit) {
                work.contended.erase(work.contended_order.front());
                work.contended_order.pop_front();
            }
        }
        report.restaged.push_back(id);
        ++intent.retries;
        if (put_back == PutBack::Back)
            work_of(queue).pending.push_back(std::move(intent));
        else
            work_of(queue).pending.push_front(std::move(intent));
        return true;
    }

    CommittedEdit& edit = std::get<CommittedEdit>(result);
    // The timings are emptied as a whole at the limit, so a reader can find the timing of an older
    // commit gone.
    if (work_of(queue).timings.size() >= kTimingsLimit)
        work_of(queue).timings.clear();
    CommitTiming timing;
    // An intent without a dispatch instant keeps the default wait and staging times; only the
    // commit time is measured for it.
    if (intent.dispatched_at)
        timing.wait = saturating_diff(*intent.dispatched_at, intent.submitted_at);
    if (intent.dispatched_at && intent.collected_at)
        timing.staging = saturating_diff(*intent.collected_at, *intent.dispatched_at);
    timing.commit = saturating_diff(now(), t0);
    work_of(queue).timings.insert_or_assign(id, timing);
    // Counted only after a successful publish, so a stale or failed attempt leaves the number for
    // the next one.
    ++m_commit_counter;
    work_of(queue).stale_counts.erase(key);
    // Stored before the outcome is recorded, because recording may trim old ids and erases their
    // commit records along with them. The transaction id is read before the edit is moved into the
    // report.
    work_of(queue).committed.insert_or_assign(id, CommitRecord{edit.transaction_id});
    queue.record_outcome(id, IntentOutcome{IntentOutcome::Committed{edit.transaction_id}});
    report.commits.emplace_back(id, std::move(edit));
    return false;
}

} // namespace quarn_sim
