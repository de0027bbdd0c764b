// The per-tick edit schedule: intents staged inline as class 1 jobs of the queue's own
// scheduler, their results checked against the world and handed to the commit driver.

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {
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

/// What one call keeps across its passes.
struct ScheduleCall {
    PipelineReport report;
    std::uint64_t intake_limit = 0;
    std::uint64_t staged_this_call = 0;
    std::unordered_set<TargetKey> tick_contended;
    std::vector<PendingIntent> end_of_call;
    std::unordered_map<std::uint64_t, quarn_jobs::OwnerTag> tags;
};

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
           (queue.contended.contains(key) && (queue.touched.contains(key) || call.tick_contended.contains(key)));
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
    request.observer = queue.labels;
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
        auto built = queue.labels ? quarn_structure::StructureIndex::build(terrain.volume, support_row, false, stamps,
                                                                           cancel, *queue.labels)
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

quarn_jobs::JobRequest<StagingResult> staging_job(const PipelineView& world, StagingRequest request) {
    quarn_jobs::JobRequest<StagingResult> job;
    job.owner_tag = {world.world_stamp(), world.topology_epoch(), 0, 0};
    job.body = [request = std::move(request)]() mutable { return run_staging_job_copying(std::move(request)); };
    job.cost = 0;
    job.job_class = kStagingClass;
    job.priority = kStagingPriority;
    return job;
}

/// Takes every pending intent once: each is staged as a job, held back, or rejected when its
/// target vanished. A refused job ends the intake, leaving the rest in `pending` ahead of the
/// carried ones.
void take_pass_intents(IntentQueue& queue, PipelineWorld& world, ScheduleCall& call) {
    queue.touched.clear();
    std::deque<PendingIntent> carried;
    std::vector<NotEvicted> not_evicted;
    while (!queue.pending.empty()) {
        PendingIntent intent = std::move(queue.pending.front());
        queue.pending.pop_front();
        const TargetKey key = intent.key;
        if (held_back(queue, call, key)) {
            carried.push_back(std::move(intent));
            continue;
        }
        const bool terrain_target = intent.volume == world.terrain().volume_id;
        const BodyRecord* record = world.volume(intent.volume);
        if (record == nullptr) {
            queue.record_outcome(intent.request.id, IntentOutcome{IntentOutcome::Rejected{std::string(kVanished)}});
            call.report.rejections.emplace_back(intent.request.id, std::string(kVanished));
            continue;
        }
        StagingRequest request = staging_request_for(queue, world, intent, *record, not_evicted);
        if (terrain_target)
            attach_warm_index(queue, world, *record, request);
        quarn_jobs::JobRequest<StagingResult> job = staging_job(world, std::move(request));
        const quarn_jobs::OwnerTag tag = job.owner_tag;
        auto submitted = queue.scheduler.submit(std::move(job));
        const auto* ticket = std::get_if<quarn_jobs::JobTicket>(&submitted);
        if (ticket == nullptr) {
            carried.push_front(std::move(intent));
            break;
        }
        queue.touched.insert(key);
        if (queue.contended.contains(key))
            call.tick_contended.insert(key);
        call.tags.insert_or_assign(ticket->sequence, tag);
        queue.in_flight.insert_or_assign(ticket->sequence, std::move(intent));
        ++call.staged_this_call;
    }
    for (PendingIntent& intent : carried)
        queue.pending.push_back(std::move(intent));
}

std::vector<quarn_jobs::CompletedJob<StagingResult>> run_staging_jobs(StagingScheduler& scheduler) {
    for (quarn_jobs::ReadyJob<StagingResult>& job : scheduler.schedule())
        scheduler.complete(job.sequence, job.body());
    return scheduler.take_completed();
}

/// Every result is checked before any of them commits; a commit that moves the world on makes
/// the later results stale at their own commit, which is the commit driver's case (retries,
/// stale counts, contention), not a failed check.
std::vector<bool> check_results(const PipelineView& world,
                                const std::vector<quarn_jobs::CompletedJob<StagingResult>>& completed,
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

void put_back_rechecked(IntentQueue& queue, const std::vector<quarn_jobs::CompletedJob<StagingResult>>& completed,
                        const std::vector<bool>& valid, PipelineReport& report) {
    for (std::size_t i = 0; i < completed.size(); ++i) {
        if (valid[i])
            continue;
        const auto found = queue.in_flight.find(completed[i].sequence);
        if (found == queue.in_flight.end())
            continue;
        report.rechecked.push_back(found->second.request.id);
        queue.pending.push_back(std::move(found->second));
        queue.in_flight.erase(found);
    }
}

} // namespace

PipelineReport EditPipeline::schedule(PipelineWorld world, std::uint64_t tick, TickTransferIds& transfers) {
    IntentQueue& queue = m_queue;
    ScheduleCall call;
    call.intake_limit = queue.scheduler.limits()[kStagingClass].running_limit;
    for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
        take_pass_intents(queue, world, call);
        std::vector<quarn_jobs::CompletedJob<StagingResult>> completed = run_staging_jobs(queue.scheduler);
        const std::vector<bool> valid = check_results(world, completed, call);
        put_back_rechecked(queue, completed, valid, call.report);
        bool put_back = false;
        for (std::size_t i = 0; i < completed.size(); ++i) {
            if (!valid[i])
                continue;
            const auto found = queue.in_flight.find(completed[i].sequence);
            if (found == queue.in_flight.end())
                continue;
            PendingIntent intent = std::move(found->second);
            queue.in_flight.erase(found);
            put_back = drive_commit(world, tick, std::move(intent), std::move(completed[i].output), call.report,
                                    call.end_of_call, call.tick_contended, PutBack::Back, transfers) ||
                       put_back;
        }
        if (!put_back)
            break;
    }
    for (PendingIntent& intent : call.end_of_call)
        queue.pending.push_back(std::move(intent));
    call.report.pending_after = queue.pending.size();
    return std::move(call.report);
}

} // namespace quarn_sim
