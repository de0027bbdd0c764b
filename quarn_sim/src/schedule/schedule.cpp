// The per-tick edit schedule: intents staged inline as class 1 jobs of the queue's own
// scheduler (or, with an attached pool, one at a time on its workers), their results checked
// against the world and handed to the commit driver.

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

#include "intent_queue_access.hpp"

namespace quarn_sim {

/// What one call keeps across its passes.
struct ScheduleCall {
    PipelineReport report;
    std::uint64_t intake_limit = 0;
    std::uint64_t staged_this_call = 0;
    std::unordered_set<TargetKey> tick_contended;
    std::vector<PendingIntent> end_of_call;
    /// The intents the pass under way took off `pending` and did not stage; empty between passes.
    std::deque<PendingIntent> carried;
    std::unordered_map<std::uint64_t, quarn_jobs::OwnerTag> tags;
};

namespace {

constexpr quarn_jobs::JobClass kStagingClass = 1;
constexpr std::uint8_t kStagingPriority = 128;
constexpr std::size_t kMaxPasses = 5;
constexpr std::string_view kVanished = "target volume vanished";

bool warm_matches(const PipelineView& world, const BodyRecord& terrain) {
    const std::optional<WarmStructureIndex>& warm = world.warm_structure_index();
    return warm && warm->index && warm->volume == terrain.volume_id &&
           warm->change_stamp == terrain.volume.change_stamp() && warm->topology_epoch == world.topology_epoch() &&
           warm->structure_scan_param == world.structure_scan_param();
}


// The world holds still while a pass takes its intents, so each target's eviction check (a walk
// over every brick) is made once for all of them.
struct NotEvicted {
    quarn_core::VolumeId volume;
    std::uint64_t change_stamp;
    std::expected<std::uint64_t, quarn_voxel::ResidencyError> result;
};

/// Past the intake limit, or a contended target already staged in this pass or call.
bool held_back(const IntentQueue& queue, const ScheduleCall& call, const TargetKey& key) {
    return call.staged_this_call >= call.intake_limit ||
           (work_of(queue).contended.contains(key) && (work_of(queue).touched.contains(key) || call.tick_contended.contains(key)));
}

StagingRequest staging_request_for(const IntentQueue& queue, const PipelineView& world, const PendingIntent& intent,
                                   const BodyRecord& record, std::vector<NotEvicted>& not_evicted) {
    StagingRequest request;
    request.volume = record.volume;
    request.impulse = intent.request.impulse;
    request.payload = intent.request.payload;
    request.request_word_a = intent.request.request_word_a;
    request.target = intent.volume;
    request.request = intent.request.id;
    request.target_body = intent.request.target_body;
    request.retained = world.retained_digests(intent.volume);
    const std::uint64_t stamp = record.volume.change_stamp();
    auto checked = std::find_if(not_evicted.begin(), not_evicted.end(), [&](const NotEvicted& n) {
        return n.volume == intent.volume && n.change_stamp == stamp;
    });
    if (checked == not_evicted.end())
        checked = not_evicted.insert(not_evicted.end(),
                                     NotEvicted{intent.volume, stamp, record.volume.check_not_evicted(request.retained)});
    request.not_evicted = checked->result;
    request.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    request.anchor = intent.request.anchor;
    request.observer = work_of(queue).labels;
    return request;
}

/// Reuses the world's warm index of the terrain, building it first when it does not match.
void attach_warm_index(const IntentQueue& queue, PipelineWorld& world, const BodyRecord& terrain,
                       StagingRequest& request) {
    if (!warm_matches(world, terrain)) {
        const prof::Span span(prof::names::kScheduleWarmIndexBuild);
        const auto cancel = quarn_structure::CancelFlag::create();
        const quarn_structure::Stamps stamps{world.world_stamp(), world.topology_epoch()};
        const auto support_row = static_cast<std::int64_t>(world.structure_scan_param());
        auto built = work_of(queue).labels ? quarn_structure::StructureIndex::build(terrain.volume, support_row, false, stamps,
                                                                           cancel, *work_of(queue).labels)
                                  : quarn_structure::StructureIndex::build_uncached(terrain.volume, support_row, false,
                                                                                    stamps, cancel);
        if (built)
            world.refresh_warm_structure_index(
                terrain.volume_id, terrain.volume.change_stamp(),
                std::make_shared<const quarn_structure::StructureIndex>(std::move(*built)), std::nullopt);
    }
    if (warm_matches(world, terrain) && !world.warm_structure_index()->index->token_list_folded()) {
        // Every staging of the call copies the index and reads its token list: folded once
        // here, they all share one list instead of each merging its own.
        const WarmStructureIndex& stale = *world.warm_structure_index();
        auto folded = std::make_shared<quarn_structure::StructureIndex>(*stale.index);
        folded->fold_token_changes();
        std::optional<quarn_voxel::EditOutcome> pending = stale.pending;
        const std::uint64_t change_stamp = stale.change_stamp;
        world.refresh_warm_structure_index(terrain.volume_id, change_stamp, std::move(folded), std::move(pending));
    }
    if (warm_matches(world, terrain)) {
        const WarmStructureIndex& warm = *world.warm_structure_index();
        // The job copies the index before staging changes anything, so the cache's index is
        // never written through this handle.
        request.warm_slot = std::const_pointer_cast<quarn_structure::StructureIndex>(warm.index);
        request.pending_outcome = warm.pending;
    }
}

std::string escaped_error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error of no known kind";
    }
}

/// Stages one request; an error out of staging becomes the job's failure.
StagingOutput guarded_staging(const std::function<void(const StagingRequest&)>& hook, StagingRequest request,
                              bool copying) {
    try {
        if (hook)
            hook(request);
        return copying ? run_staging_job_copying(std::move(request)) : run_staging_job(std::move(request));
    } catch (...) {
        return StagingFailure{"staging failed: " + escaped_error_text(std::current_exception())};
    }
}

quarn_jobs::OwnerTag owner_tag_of(const PipelineView& world) {
    return {world.world_stamp(), world.topology_epoch(), 0, 0};
}

quarn_jobs::JobRequest<StagingOutput> staging_job(const IntentQueue& queue, const PipelineView& world,
                                                  StagingRequest request) {
    quarn_jobs::JobRequest<StagingOutput> job;
    job.owner_tag = owner_tag_of(world);
    job.body = [hook = IntentQueueAccess::staging_hook(queue), request = std::move(request)]() mutable {
        return guarded_staging(hook, std::move(request), true);
    };
    job.cost = 0;
    job.job_class = kStagingClass;
    job.priority = kStagingPriority;
    return job;
}

/// The staging job of one intent, or the text of an error out of its preparation, which is the
/// intent's own staging.
std::expected<quarn_jobs::JobRequest<StagingOutput>, std::string>
prepared_job(const IntentQueue& queue, PipelineWorld& world, const PendingIntent& intent, const BodyRecord& record,
             bool terrain_target, std::vector<NotEvicted>& not_evicted) {
    try {
        StagingRequest request = staging_request_for(queue, world, intent, record, not_evicted);
        if (terrain_target)
            attach_warm_index(queue, world, record, request);
        return staging_job(queue, world, std::move(request));
    } catch (...) {
        return std::unexpected("staging failed: " + escaped_error_text(std::current_exception()));
    }
}

void reject_vanished(IntentQueue& queue, PipelineReport& report, quarn_core::RequestId id) {
    queue.record_outcome(id, IntentOutcome{IntentOutcome::Rejected{std::string(kVanished)}});
    report.rejections.emplace_back(id, std::string(kVanished));
}

/// A failed staging ends its intent as a rejection with the failure's text.
void reject_failed(IntentQueue& queue, PipelineReport& report, const PendingIntent& intent, std::string text) {
    work_of(queue).stale_counts.erase(intent.key);
    queue.record_outcome(intent.request.id, IntentOutcome{IntentOutcome::Rejected{text}});
    report.rejections.emplace_back(intent.request.id, std::move(text));
}

/// Every intent of an inline call still in flight goes back to the front of `pending`, in
/// staging order, its job forgotten by the scheduler.
void return_in_flight(IntentQueue& queue) noexcept {
    std::vector<std::pair<std::uint64_t, PendingIntent>> flying;
    for (auto& [sequence, intent] : work_of(queue).in_flight)
        flying.emplace_back(sequence, std::move(intent));
    work_of(queue).in_flight.clear();
    std::sort(flying.begin(), flying.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = flying.rbegin(); it != flying.rend(); ++it) {
        work_of(queue).scheduler.forget(it->first);
        work_of(queue).pending.push_front(std::move(it->second));
    }
}

/// Puts the queue back in order when an error leaves a call: every job of the call is forgotten
/// by the scheduler, and every intent the call holds goes back to `pending` (those in flight
/// first, in staging order, then those carried and those kept for the end of the call). Nothing
/// stays running or in flight, so the next call finds a working pipeline.
class CallRestore {
public:
    CallRestore(IntentQueue& queue, ScheduleCall& call)
        : m_queue(queue), m_call(call), m_uncaught(std::uncaught_exceptions()) {}
    CallRestore(const CallRestore&) = delete;
    CallRestore& operator=(const CallRestore&) = delete;
    ~CallRestore() {
        if (std::uncaught_exceptions() > m_uncaught)
            restore();
    }
private:
    void restore() noexcept {
        // A pool's jobs run on: their intents stay in flight until they are collected.
        if (m_queue.pool() == nullptr)
            return_in_flight(m_queue);
        for (PendingIntent& intent : m_call.carried)
            work_of(m_queue).pending.push_back(std::move(intent));
        m_call.carried.clear();
        for (PendingIntent& intent : m_call.end_of_call)
            work_of(m_queue).pending.push_back(std::move(intent));
        m_call.end_of_call.clear();
    }

    IntentQueue& m_queue;
    ScheduleCall& m_call;
    int m_uncaught;
};

/// Takes every pending intent once: each is staged as a job, held back, or rejected when its
/// target vanished. A refused job ends the intake, leaving the rest in `pending` ahead of the
/// carried ones. An intent stays at the front of `pending` until its fate is settled, so an
/// error meanwhile loses none.
void take_pass_intents(IntentQueue& queue, PipelineWorld& world, ScheduleCall& call) {
    work_of(queue).touched.clear();
    std::deque<PendingIntent>& carried = call.carried;
    std::vector<NotEvicted> not_evicted;
    while (!work_of(queue).pending.empty()) {
        PendingIntent& intent = work_of(queue).pending.front();
        const TargetKey key = intent.key;
        if (held_back(queue, call, key)) {
            carried.push_back(std::move(intent));
            work_of(queue).pending.pop_front();
            continue;
        }
        const bool terrain_target = intent.volume == world.terrain().volume_id;
        const BodyRecord* record = world.volume(intent.volume);
        if (record == nullptr) {
            reject_vanished(queue, call.report, intent.request.id);
            work_of(queue).pending.pop_front();
            continue;
        }
        auto job = prepared_job(queue, world, intent, *record, terrain_target, not_evicted);
        if (!job) {
            PendingIntent failed = std::move(intent);
            work_of(queue).pending.pop_front();
            reject_failed(queue, call.report, failed, std::move(job.error()));
            continue;
        }
        const quarn_jobs::OwnerTag tag = job->owner_tag;
        auto submitted = work_of(queue).scheduler.submit(std::move(*job));
        const auto* ticket = std::get_if<quarn_jobs::JobTicket>(&submitted);
        if (ticket == nullptr)
            break;
        work_of(queue).touched.insert(key);
        if (work_of(queue).contended.contains(key))
            call.tick_contended.insert(key);
        call.tags.insert_or_assign(ticket->sequence, tag);
        work_of(queue).in_flight.insert_or_assign(ticket->sequence, std::move(intent));
        work_of(queue).pending.pop_front();
        ++call.staged_this_call;
    }
    for (PendingIntent& intent : carried)
        work_of(queue).pending.push_back(std::move(intent));
    carried.clear();
}

/// Every result is checked before any of them commits; a commit that moves the world on makes
/// the later results stale at their own commit, which is the commit driver's case (retries,
/// stale counts, contention), not a failed check.
std::vector<bool> check_results(const PipelineView& world,
                                const std::vector<quarn_jobs::CompletedJob<StagingOutput>>& completed,
                                ScheduleCall& call) {
    std::vector<bool> valid(completed.size(), false);
    for (std::size_t i = 0; i < completed.size(); ++i) {
        const auto tag = call.tags.find(completed[i].sequence);
        valid[i] = tag != call.tags.end() &&
                   std::holds_alternative<quarn_jobs::ReadVerdict::Valid>(
                       world.check_read_token(quarn_jobs::TokenSet(tag->second)).value);
        if (tag != call.tags.end())
            call.tags.erase(tag);
    }
    return valid;
}

void put_back_rechecked(IntentQueue& queue, const std::vector<quarn_jobs::CompletedJob<StagingOutput>>& completed,
                        const std::vector<bool>& valid, PipelineReport& report) {
    for (std::size_t i = 0; i < completed.size(); ++i) {
        if (valid[i])
            continue;
        const auto found = work_of(queue).in_flight.find(completed[i].sequence);
        if (found == work_of(queue).in_flight.end())
            continue;
        report.rechecked.push_back(found->second.request.id);
        work_of(queue).pending.push_back(std::move(found->second));
        work_of(queue).in_flight.erase(found);
    }
}

} // namespace

EditPipeline::Driven EditPipeline::drive_output(PipelineWorld world, std::uint64_t tick, PendingIntent intent,
                                                StagingOutput output, ScheduleCall& call, PutBack put_back,
                                                TickTransferIds& transfers) {
    if (auto* failed = std::get_if<StagingFailure>(&output)) {
        reject_failed(m_queue, call.report, intent, std::move(failed->text));
        return Driven::Settled;
    }
    const quarn_core::RequestId id = intent.request.id;
    const TargetKey key = intent.key;
    try {
        return drive_commit(world, tick, std::move(intent), std::move(std::get<StagingResult>(output)), call.report,
                            call.end_of_call, call.tick_contended, put_back, transfers)
                   ? Driven::PutBack
                   : Driven::Settled;
    } catch (...) {
        // The commit may have changed the world part way: its intent is finished rather than
        // staged and committed a second time, and nothing more commits in this call.
        work_of(m_queue).stale_counts.erase(key);
        std::string text = "commit failed: " + escaped_error_text(std::current_exception());
        m_queue.record_outcome(id, IntentOutcome{IntentOutcome::Rejected{text}});
        call.report.rejections.emplace_back(id, std::move(text));
        return Driven::CallEnds;
    }
}

PipelineReport EditPipeline::schedule(PipelineWorld world, std::uint64_t tick, TickTransferIds& transfers) {
    IntentQueue& queue = m_queue;
    ScheduleCall call;
    const CallRestore restore(queue, call);
    if (queue.pool() != nullptr) {
        schedule_pooled(world, tick, call, transfers);
    } else {
        call.intake_limit = work_of(queue).scheduler.limits()[kStagingClass].running_limit;
        for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
            take_pass_intents(queue, world, call);
            std::vector<quarn_jobs::CompletedJob<StagingOutput>> completed = work_of(queue).scheduler.run_inline();
            const std::vector<bool> valid = check_results(world, completed, call);
            put_back_rechecked(queue, completed, valid, call.report);
            bool put_back = false;
            bool call_ends = false;
            for (std::size_t i = 0; i < completed.size() && !call_ends; ++i) {
                if (!valid[i])
                    continue;
                const auto found = work_of(queue).in_flight.find(completed[i].sequence);
                if (found == work_of(queue).in_flight.end())
                    continue;
                PendingIntent intent = std::move(found->second);
                work_of(queue).in_flight.erase(found);
                const Driven driven = drive_output(world, tick, std::move(intent), std::move(completed[i].output),
                                                   call, PutBack::Back, transfers);
                put_back = put_back || driven == Driven::PutBack;
                call_ends = driven == Driven::CallEnds;
            }
            if (call_ends)
                return_in_flight(queue);
            if (!put_back || call_ends)
                break;
        }
    }
    for (PendingIntent& intent : call.end_of_call)
        work_of(queue).pending.push_back(std::move(intent));
    call.end_of_call.clear();
    call.report.pending_after = work_of(queue).pending.size();
    return std::move(call.report);
}

EditPipeline::Driven EditPipeline::collect_pooled(PipelineWorld world, std::uint64_t tick, quarn_jobs::CompletedJob<PooledOutput> done,
                                  ScheduleCall& call, TickTransferIds& transfers) {
    IntentQueue& queue = m_queue;
    const BodyRecord& terrain = world.terrain();
    const auto tag = work_of(queue).pooled_tags.find(done.sequence);
    const bool valid = tag != work_of(queue).pooled_tags.end() &&
                       std::holds_alternative<quarn_jobs::ReadVerdict::Valid>(
                           world.check_read_token(quarn_jobs::TokenSet(tag->second)).value);
    if (tag != work_of(queue).pooled_tags.end())
        work_of(queue).pooled_tags.erase(tag);
    if (work_of(queue).prewarm_in_flight == done.sequence) {
        work_of(queue).prewarm_in_flight.reset();
        const auto* prewarm = std::get_if<PrewarmResult>(&done.output);
        if (valid && prewarm != nullptr && prewarm->index && prewarm->volume == terrain.volume_id &&
            prewarm->change_stamp == terrain.volume.change_stamp())
            world.refresh_warm_structure_index(prewarm->volume, prewarm->change_stamp, prewarm->index,
                                               std::nullopt);
        return Driven::Settled;
    }
    const auto found = work_of(queue).in_flight.find(done.sequence);
    if (found == work_of(queue).in_flight.end())
        return Driven::Settled;
    PendingIntent intent = std::move(found->second);
    work_of(queue).in_flight.erase(found);
    if (!valid) {
        call.report.rechecked.push_back(intent.request.id);
        work_of(queue).pending.push_front(std::move(intent));
        return Driven::Settled;
    }
    StagingOutput output = take_pooled_staging(std::move(done.output));
    intent.collected_at = now();
    return drive_output(world, tick, std::move(intent), std::move(output), call, PutBack::Front, transfers);
}

void EditPipeline::schedule_pooled(PipelineWorld world, std::uint64_t tick, ScheduleCall& call,
                                   TickTransferIds& transfers) {
    IntentQueue& queue = m_queue;
    StagingPool& pool = *queue.pool();
    const BodyRecord& terrain = world.terrain();
    std::vector<quarn_jobs::CompletedJob<PooledOutput>> finished = pool.take_completed();
    // A failed commit, or an error out of the bookkeeping, leaves the results collected after it
    // to the next call: their intents go back to the front of `pending`, in order.
    std::size_t next = 0;
    const auto requeue_rest = [&] {
        for (std::size_t rest = finished.size(); rest-- > next;) {
            const std::uint64_t sequence = finished[rest].sequence;
            work_of(queue).pooled_tags.erase(sequence);
            if (work_of(queue).prewarm_in_flight == sequence)
                work_of(queue).prewarm_in_flight.reset();
            if (const auto flying = work_of(queue).in_flight.find(sequence); flying != work_of(queue).in_flight.end()) {
                work_of(queue).pending.push_front(std::move(flying->second));
                work_of(queue).in_flight.erase(flying);
            }
        }
    };
    try {
        for (; next < finished.size(); ++next)
            if (collect_pooled(world, tick, std::move(finished[next]), call, transfers) == Driven::CallEnds) {
                ++next;
                requeue_rest();
                return;
            }
    } catch (...) {
        ++next;
        requeue_rest();
        throw;
    }

    // One intent in flight at a time; a vanished target lets the next one be taken.
    while (work_of(queue).in_flight.empty() && !work_of(queue).prewarm_in_flight && !work_of(queue).pending.empty()) {
        PendingIntent& intent = work_of(queue).pending.front();
        const BodyRecord* record = world.volume(intent.volume);
        if (record == nullptr) {
            reject_vanished(queue, call.report, intent.request.id);
            work_of(queue).pending.pop_front();
            continue;
        }
        std::vector<NotEvicted> not_evicted;
        StagingRequest request = staging_request_for(queue, world, intent, *record, not_evicted);
        // The workers build what the cache lacks: the tick thread only hands over a warm index.
        if (intent.volume == terrain.volume_id && warm_matches(world, terrain)) {
            request.warm_slot = std::const_pointer_cast<quarn_structure::StructureIndex>(world.warm_structure_index()->index);
            request.pending_outcome = world.warm_structure_index()->pending;
        }
        quarn_jobs::JobRequest<PooledOutput> job;
        job.owner_tag = owner_tag_of(world);
        job.body = [hook = IntentQueueAccess::staging_hook(queue),
                    request = std::move(request)]() mutable -> PooledOutput {
            return std::make_unique<StagingOutput>(guarded_staging(hook, std::move(request), false));
        };
        job.job_class = kStagingClass;
        job.priority = kStagingPriority;
        const quarn_jobs::OwnerTag tag = job.owner_tag;
        auto submitted = pool.submit(std::move(job));
        const auto* ticket = std::get_if<quarn_jobs::JobTicket>(&submitted);
        if (ticket == nullptr)
            break;
        intent.dispatched_at = now();
        work_of(queue).pooled_tags.insert_or_assign(ticket->sequence, tag);
        work_of(queue).in_flight.insert_or_assign(ticket->sequence, std::move(intent));
        work_of(queue).pending.pop_front();
    }

    const PrewarmKey key{terrain.volume_id, terrain.volume.change_stamp(), world.topology_epoch()};
    if (work_of(queue).in_flight.empty() && !work_of(queue).prewarm_in_flight && work_of(queue).pending.empty() &&
        !warm_matches(world, terrain) && work_of(queue).last_prewarm != key) {
        quarn_jobs::JobRequest<PooledOutput> job;
        job.owner_tag = owner_tag_of(world);
        job.body = [volume = terrain.volume, key, support_row = static_cast<std::int64_t>(world.structure_scan_param()),
                    stamps = quarn_structure::Stamps{world.world_stamp(), world.topology_epoch()},
                    labels = work_of(queue).labels]() -> PooledOutput {
            const auto cancel = quarn_structure::CancelFlag::create();
            auto built = labels ? quarn_structure::StructureIndex::build(volume, support_row, false, stamps, cancel,
                                                                         *labels)
                                : quarn_structure::StructureIndex::build_uncached(volume, support_row, false, stamps,
                                                                                  cancel);
            PrewarmResult result{key.volume, key.change_stamp, key.topology_epoch, nullptr};
            if (built)
                result.index = std::make_shared<const quarn_structure::StructureIndex>(std::move(*built));
            return result;
        };
        job.job_class = kStagingClass;
        job.priority = kStagingPriority;
        const quarn_jobs::OwnerTag tag = job.owner_tag;
        auto submitted = pool.submit(std::move(job));
        if (const auto* ticket = std::get_if<quarn_jobs::JobTicket>(&submitted)) {
            work_of(queue).prewarm_in_flight = ticket->sequence;
            work_of(queue).last_prewarm = key;
            work_of(queue).pooled_tags.insert_or_assign(ticket->sequence, tag);
        }
    }
}

} // namespace quarn_sim
