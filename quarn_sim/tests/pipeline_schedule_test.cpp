/*
 * Drives the edit pipeline over small worlds and checks which edit intents commit, go back to the
 * queue or are rejected. Most tests submit carves to the queue, call the schedule, which stages
 * intents and then commits their results, and compare the report with the queue's inner state,
 * reached through test access helpers. Without a worker pool staging ends inside the call; with
 * one, a call hands work out and a later call collects it, so those tests poll. The driver tests
 * skip the schedule, take intents out of the queue by hand and pass a prepared staging result
 * straight to the commit step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/edit_plan.hpp>

#include "prof_test_support.hpp"
#include "commit_test_support.hpp"
#include "world_showcase_fixture.hpp"
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

// A row of `bricks` stone-bottomed terrain bricks along x, one collider per brick.
World schedule_test_world(std::int64_t bricks) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    for (std::int64_t x = 0; x < bricks; ++x)
        EXPECT_TRUE(volume.insert_brick({x, 0, 0}, test_support::layered_brick(8, 1)));
    auto world = build_world_and_collision(test_support::setup_of(std::move(volume)), false, {0, 0, 0}, 2);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a world. The message is evaluated only when the check fails, which
    // matters because a successful result has no error to read.
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

// Builds a carve request centred on one cell. The tests leave `body` at 0 to carve the terrain and
// pass an entity's value to aim at a body. The id is what reports, outcomes and timings are later
// looked up by, so it has to differ between requests a test wants to tell apart.
IntentRequest schedule_test_carve(std::uint64_t id, GlobalCell cell, std::uint64_t body = 0) {
    IntentRequest request;
    request.id = quarn_core::RequestId{id};
    request.target_body = body;
    request.payload = IntentPayload{kIntentCarve, 0, {}};
    // The anchor is in units of 1/256 cell and points at the cell's middle: cell (8, 7, 8) gives
    // (8 * 256 + 128, 7 * 256 + 128, 8 * 256 + 128) = (2176, 1920, 2176).
    request.anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 256);
    return request;
}

// Keeps the queue's own order, so comparing the result with a list also checks where put-back
// intents landed, not just which ones are waiting.
std::vector<std::uint64_t> schedule_test_pending(const IntentQueue& queue) {
    std::vector<std::uint64_t> ids;
    for (const PendingIntent& intent : queue_state(queue).pending)
        ids.push_back(intent.request.id.value);
    return ids;
}

// Counts the samples of one span name. The cast turns the signed count of the standard algorithm
// into an unsigned one, so that it compares with literals such as 1u without a sign mismatch.
std::size_t schedule_test_samples(const std::vector<prof::SpanSample>& samples, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [&](const prof::SpanSample& s) { return s.name == name; }));
}

TEST(PipelineSchedule, TakesAtMostTheIntakeLimitPerCallInOrder) {
    World world = schedule_test_world(20);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    // Bricks are 32 cells wide, so x = (id - 1) * 32 + 8 puts every carve into a brick of its own:
    // id 1 at x 8 in brick 0, id 20 at x 616 in brick 19. The intents go stale although no two
    // touch the same brick.
    for (std::uint64_t id = 1; id <= 20; ++id)
        ASSERT_TRUE(queue.submit(schedule_test_carve(id, {static_cast<std::int64_t>(id - 1) * 32 + 8, 7, 8}), world, MonotonicInstant{}));
    // Taken before the call and read after it, so the entry count below holds only if this refers
    // to the pipeline's live journal.
    const Journal& journal = pipeline.journal();
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    // The first 16 are staged from one terrain state: the first commits, and every later one
    // finds at its own commit that the terrain moved since its staging. They go back behind the
    // four never staged; the intake limit holds for the whole call, so no second pass stages them.
    ASSERT_EQ(report.commits.size(), 1u);
    EXPECT_EQ(report.commits[0].first, quarn_core::RequestId{1});
    std::vector<quarn_core::RequestId> stale;
    for (std::uint64_t id = 2; id <= 16; ++id)
        stale.push_back(quarn_core::RequestId{id});
    EXPECT_EQ(report.restaged, stale);
    EXPECT_TRUE(report.rechecked.empty());
    EXPECT_TRUE(report.rejections.empty());
    EXPECT_EQ(pipeline.commit_counter(), 1u);
    EXPECT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(schedule_test_pending(queue),
              (std::vector<std::uint64_t>{17, 18, 19, 20, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Twenty submitted less the one commit: four never staged and fifteen put back.
    EXPECT_EQ(report.pending_after, 19u);
    EXPECT_TRUE(queue_state(queue).in_flight.empty());
}

TEST(PipelineSchedule, TheContendedMarksKeepTheNewestUpToTheirLimit) {
    // Fifteen intents go stale behind the first commit, each at its own target: with a stale
    // limit of 1 every target is marked, and past the limit the oldest marks go.
    World world = schedule_test_world(20);
    EditPipeline pipeline(IntentQueue::create(256, 1), 0);
    IntentQueue& queue = pipeline.queue();
    // Lowered so that fifteen marks in one call overflow it; the queue has to drop marks while the
    // call is still adding them.
    queue_state(queue).contended_limit = 4;
    std::vector<TargetKey> keys;
    // Sixteen is exactly the intake limit, so all of them are staged in the first pass: one
    // commits and fifteen go stale, with none left unstaged.
    for (std::uint64_t id = 1; id <= 16; ++id) {
        ASSERT_TRUE(queue.submit(schedule_test_carve(id, {static_cast<std::int64_t>(id - 1) * 32 + 8, 7, 8}), world,
                                 MonotonicInstant{}));
        // Read straight after the submission, while the new intent is still the last one pending.
        // That gives keys[k] the target of id k + 1.
        keys.push_back(queue_state(queue).pending.back().key);
    }
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    ASSERT_EQ(report.commits.size(), 1u);
    // The report names all fifteen targets, ids 2 to 16, in the order they were marked, even those
    // whose marks were dropped again within the call. Only the first key is missing, since its
    // intent committed.
    EXPECT_EQ(report.newly_contended, std::vector<TargetKey>(keys.begin() + 1, keys.end()));
    EXPECT_EQ(queue_state(queue).contended.size(), 4u);
    // The four newest marks are keys[12] to keys[15], the targets of ids 13 to 16. keys[1], the
    // first one marked, must be gone.
    for (std::size_t k = 12; k < 16; ++k)
        EXPECT_TRUE(queue_state(queue).contended.contains(keys[k])) << k;
    EXPECT_FALSE(queue_state(queue).contended.contains(keys[1]));
}

TEST(PipelineSchedule, AStaleSecondIntentCommitsInTheNextPass) {
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {8, 7, 8}), world, MonotonicInstant{}));
    // Cells 8 and 12 both lie in brick 0. Both are staged in the first pass, so the commit of id 1
    // makes the result of id 2 stale; a single stale result is below the limit of 3, and the same
    // call may stage it again.
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {12, 7, 8}), world, MonotonicInstant{}));
    TickTransferIds transfers;
    PipelineReport report;
    // The helper returns only the span samples, so the report leaves the lambda through the
    // captured reference.
    const std::vector<prof::SpanSample> samples = prof::prof_samples_on_fresh_thread(
        [&] { report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers); });
    ASSERT_EQ(report.commits.size(), 2u);
    EXPECT_EQ(report.commits[0].first.value, 1u);
    EXPECT_EQ(report.commits[1].first.value, 2u);
    EXPECT_EQ(report.restaged, (std::vector<quarn_core::RequestId>{{2}}));
    EXPECT_EQ(pipeline.commit_counter(), 2u);
    // An edit carries the counter as it stood before its own commit, here 1 for the second one,
    // while the pipeline's counter and the outcome hold the value after it, 2.
    EXPECT_EQ(report.commits[1].second.commit_counter, 1u);
    EXPECT_EQ(report.pending_after, 0u);
    // One index built for the first pass; the commit refreshed the cache for the second.
    EXPECT_EQ(schedule_test_samples(samples, prof::names::kScheduleWarmIndexBuild), 1u);
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{2}), (IntentOutcome{IntentOutcome::Committed{2}}));
}

TEST(PipelineSchedule, ACommitIsForgottenWithItsOutcomeAndItsIdCommitsAgainAsANewRequest) {
    World world = schedule_test_world(8);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    // With room for two outcomes, the third commit already has to push out the oldest, so the loop
    // below goes through eviction several times.
    IntentQueueTestAccess::retention_limit(queue) = 2;
    TickTransferIds transfers;
    // Submits one carve in the given brick and returns how many commits the call made. Each use
    // names a brick not carved before, so the result depends on the request id and not on earlier
    // holes. The world has eight bricks because the last use needs brick 7.
    const auto commit = [&](std::uint64_t id, std::int64_t brick, std::uint64_t tick) {
        EXPECT_TRUE(queue.submit(schedule_test_carve(id, {brick * 32 + 8, 7, 8}), world, MonotonicInstant{}));
        return pipeline.schedule(WorldTestAccess::pipeline_world(world), tick, transfers).commits.size();
    };
    for (std::uint64_t id = 1; id <= 6; ++id) {
        ASSERT_EQ(commit(id, static_cast<std::int64_t>(id), id), 1u) << id;
        // Checked after each commit and not only at the end, so the limit must hold all along and
        // not just after a late cleanup.
        EXPECT_LE(queue_state(queue).committed.size(), 2u) << id;
    }
    // This is what lets the id be used again: with the outcome evicted nothing marks id 1 as
    // answered. Ids 5 and 6 are the two still kept.
    ASSERT_EQ(queue.outcome(quarn_core::RequestId{1}), std::nullopt);
    // The queue no longer knows id 1, so it takes it as a new request, which commits and is answered.
    EXPECT_EQ(commit(1, 7, 7), 1u);
    // The outcome carries the commit counter, so the second life of id 1 is commit 7. Its arrival
    // pushes out id 5, which is why id 6 can still be asked for below.
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{1}), (IntentOutcome{IntentOutcome::Committed{7}}));
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{6}), (IntentOutcome{IntentOutcome::Committed{6}}));
}

// The schedule test row of bricks with a stone slab at y 12..13 over x, z 4..6 of brick 0, held
// up by one column at (5, 8..11, 5).
World schedule_test_slab_world() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    for (std::int64_t x = 0; x < 2; ++x)
        EXPECT_TRUE(volume.insert_brick({x, 0, 0}, test_support::layered_brick(8, 1)));
    // Both corners belong to the box: (4, 12, 4) to (6, 13, 6) is 3 * 2 * 3 = 18 cells, and the
    // column below fills the four cells from y 8 to y 11.
    auto slab = quarn_voxel::EditPlan::fill_box(kTerrainVolumeId, {4, 12, 4}, {6, 13, 6}, test_support::kStone);
    auto column = quarn_voxel::EditPlan::fill_box(kTerrainVolumeId, {5, 8, 5}, {5, 11, 5}, test_support::kStone);
    // The order of the operands matters: both plans are tested before either is dereferenced, and
    // the short circuit stops at the first one that failed.
    EXPECT_TRUE(slab && column && volume.apply_edit_plan(*slab) && volume.apply_edit_plan(*column));
    auto world = build_world_and_collision(test_support::setup_of(std::move(volume)), false, {0, 0, 0}, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

TEST(PipelineSchedule, ResultsStaleAfterASplitAreTheCommitDriversCase) {
    // Both results pass the check before either commits; the first cuts the slab loose, which
    // raises the topology epoch, so the second is stale at its commit: counted, put back, and
    // below the stale limit staged again in the next pass.
    const struct {
        // With a limit of 3 the one stale result is harmless: id 2 is staged again and commits in
        // the same call. With a limit of 1 the same result reaches the limit, so the target is
        // marked contended and id 2 waits for a later call.
        std::uint32_t stale_limit;
        std::vector<std::uint64_t> commits;
        bool contended;
        std::vector<std::uint64_t> pending;
    } cases[] = {
        {3, {1, 2}, false, {}},
        {1, {1}, true, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stale_limit);
        World world = schedule_test_slab_world();
        EditPipeline pipeline(IntentQueue::create(256, c.stale_limit), 0);
        IntentQueue& queue = pipeline.queue();
        // Cell (5, 9, 5) is the column's second cell from the bottom. Removing it leaves y 8
        // standing on the ground and cuts off y 10 and 11 together with the slab.
        ASSERT_TRUE(queue.submit(schedule_test_carve(1, {5, 9, 5}), world, MonotonicInstant{}));
        // x 40 lies in brick 1, away from the column, so the second result goes stale through the
        // change of the world and not through an overlap with the first carve.
        ASSERT_TRUE(queue.submit(schedule_test_carve(2, {40, 7, 8}), world, MonotonicInstant{}));
        // Copied before the call, because the schedule takes the intent out of the pending list
        // and may not put it back.
        const TargetKey second = queue_state(queue).pending.back().key;
        TickTransferIds transfers;
        const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
        std::vector<std::uint64_t> commits;
        for (const auto& [id, edit] : report.commits)
            commits.push_back(id.value);
        EXPECT_EQ(commits, c.commits);
        ASSERT_FALSE(report.commits.empty());
        // The loose slab and the rest of the column hang together, so the split yields one child.
        EXPECT_EQ(report.commits[0].second.children.size(), 1u);
        EXPECT_EQ(world.topology_epoch(), 1u);
        // Holds in both cases: an intent counts as restaged when it is put back, whether or not
        // the same call gets to stage it again.
        EXPECT_EQ(report.restaged, (std::vector<quarn_core::RequestId>{{2}}));
        EXPECT_TRUE(report.rechecked.empty());
        EXPECT_EQ(queue_state(queue).contended.contains(second), c.contended);
        EXPECT_EQ(report.newly_contended, c.contended ? std::vector<TargetKey>{second} : std::vector<TargetKey>{});
        EXPECT_EQ(schedule_test_pending(queue), c.pending);
        // A waiting intent keeps its one retry, and its target keeps a stale count of 1. Where id
        // 2 did commit, the commit must have erased the count.
        if (!c.pending.empty()) {
            EXPECT_EQ(queue_state(queue).pending.front().retries, 1u);
            EXPECT_EQ(queue_state(queue).stale_counts.at(second), 1u);
        } else {
            EXPECT_FALSE(queue_state(queue).stale_counts.contains(second));
        }
    }
}

TEST(PipelineSchedule, AVanishedBodyIsRejectedOnce) {
    World world = schedule_test_world(1);
    const EntityId body = commit_support::add_body(world, 3, 9);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {1, 1, 1}, body.value()), world, MonotonicInstant{}));
    // Has to come after the submission: the queue accepts the intent while the body is there, and
    // it is the schedule that finds the target gone.
    WorldTestAccess::publish_body_colliders(world, VolumeId{9});
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    ASSERT_EQ(report.rejections.size(), 1u);
    EXPECT_EQ(report.rejections[0].second, "target volume vanished");
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{1}),
              (IntentOutcome{IntentOutcome::Rejected{"target volume vanished"}}));
    // The rejected intent is not put back, so no later call can reject it a second time.
    EXPECT_TRUE(queue_state(queue).pending.empty());
}

TEST(PipelineSchedule, AContendedTargetGetsOneIntentPerCall) {
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 1), 0);
    IntentQueue& queue = pipeline.queue();
    const IntentRequest first = schedule_test_carve(1, {8, 7, 8});
    ASSERT_TRUE(queue.submit(first, world, MonotonicInstant{}));
    // The mark is set by hand, with the key the queue worked out at submission, so no stale
    // results are needed first. The three requests carve the same cell and therefore share this
    // key.
    queue_state(queue).contended.insert(queue_state(queue).pending.front().key);
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {8, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(3, {8, 7, 8}), world, MonotonicInstant{}));
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    EXPECT_EQ(report.commits.size(), 1u);
    // The two held back keep their order, so the next call would begin with id 2.
    EXPECT_EQ(schedule_test_pending(queue), (std::vector<std::uint64_t>{2, 3}));
}

TEST(PipelineSchedule, TheFifthPassIsTheLast) {
    // Six carves of one brick, the intake limit raised so that only the passes bound the call:
    // each pass commits one and puts the others back, so a sixth pass would commit the last.
    World world = schedule_test_world(1);
    // The stale limit is set far above the fifteen stale results of this test. At a low limit the
    // target would become contended and get one intent per call, and the number of passes could
    // not be seen.
    EditPipeline pipeline(IntentQueue::create(256, 1000), 0);
    IntentQueue& queue = pipeline.queue();
    quarn_jobs::ClassLimits limits = queue_state(queue).scheduler.limits()[1];
    // The passes stage 6 + 5 + 4 + 3 + 2 = 20 intents in one call, more than the usual intake of
    // 16, which would otherwise end the call before the fifth pass.
    limits.running_limit = 64;
    // Takes the larger value so that an already higher pending limit is not lowered.
    limits.pending_limit = std::max<std::uint32_t>(limits.pending_limit, 64);
    queue_state(queue).scheduler.set_limits(1, limits);
    // x runs from 4 to 24, so all six cells lie in brick 0, the only one there is.
    for (std::uint64_t id = 1; id <= 6; ++id)
        ASSERT_TRUE(queue.submit(schedule_test_carve(id, {static_cast<std::int64_t>(id) * 4, 7, 8}), world, MonotonicInstant{}));
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    ASSERT_EQ(report.commits.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(report.commits[i].first.value, i + 1);
    // Pass k commits one intent and puts back 6 - k, and the same id is listed again for every
    // pass that put it back: fifteen entries for five ids.
    EXPECT_EQ(report.restaged.size(), 5u + 4u + 3u + 2u + 1u);
    EXPECT_EQ(schedule_test_pending(queue), (std::vector<std::uint64_t>{6}));
    // Id 6 was staged in all five passes and was behind another commit each time.
    EXPECT_EQ(queue_state(queue).pending.front().retries, 5u);
}

TEST(PipelineDriver, StaleAttemptsMakeTheTargetContendedOnce) {
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {8, 7, 8}), world, MonotonicInstant{}));
    // Copied and then cleared from the queue, as if the schedule had taken it. After that,
    // whatever is pending was put there by the commit step.
    PendingIntent intent = queue_state(queue).pending.front();
    queue_state(queue).pending.clear();
    StagingRequest request;
    request.volume = world.terrain().volume;
    request.target = kTerrainVolumeId;
    request.payload = intent.request.payload;
    request.anchor = intent.request.anchor;
    request.request = intent.request.id;
    // The result carries the stamp and the epoch it was staged from. The commit compares them with
    // the world's, so they must be read before the stamp is moved below.
    request.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    const StagingResult staged = stage_edit(request, std::nullopt);
    ASSERT_TRUE(staged);
    // Moving only the stamp makes the result stale while the terrain stays as it was. That is why
    // the same result can become valid again further down.
    WorldTestAccess::set_world_stamp(world, world.world_stamp() + 1);
    TickTransferIds transfers;
    PipelineReport report;
    std::vector<PendingIntent> end_of_call;
    std::unordered_set<TargetKey> tick_contended;
    // The same intent copy is passed in each time, so its own retry number does not grow and each
    // put-back shows exactly one more. The report is shared by the four attempts: with a limit of
    // 3 the mark appears at attempt 3, and attempt 4 must not report it again.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // True means that the result was stale and the intent went back to the queue; a commit or
        // a rejection returns false, as the later calls show.
        EXPECT_TRUE(pipeline.drive_commit(WorldTestAccess::pipeline_world(world), 1, intent, staged, report, end_of_call, tick_contended,
                                       EditPipeline::PutBack::Back, transfers));
        EXPECT_EQ(report.newly_contended.size(), attempt >= 3 ? 1u : 0u) << attempt;
        ASSERT_EQ(queue_state(queue).pending.size(), 1u);
        EXPECT_EQ(queue_state(queue).pending.back().retries, intent.retries + 1);
        // Emptied so that the size check of the next attempt sees only that attempt's put-back.
        queue_state(queue).pending.clear();
    }
    EXPECT_TRUE(queue_state(queue).contended.contains(intent.key));
    EXPECT_TRUE(tick_contended.contains(intent.key));
    EXPECT_EQ(report.restaged.size(), 4u);

    // A commit clears the count and keeps the mark; a full timing table is emptied first.
    WorldTestAccess::set_world_stamp(world, world.world_stamp() - 1);
    // Fills the table with ids 1000 to 5095. None of them is id 1, so the single entry left after
    // the commit can only be the new one.
    for (std::uint64_t i = 0; i < 4096; ++i)
        queue_state(queue).timings.insert_or_assign(quarn_core::RequestId{1000 + i}, CommitTiming{});
    EXPECT_FALSE(pipeline.drive_commit(WorldTestAccess::pipeline_world(world), 1, intent, staged, report, end_of_call, tick_contended,
                                    EditPipeline::PutBack::Back, transfers));
    EXPECT_EQ(report.commits.size(), 1u);
    EXPECT_EQ(pipeline.commit_counter(), 1u);
    EXPECT_FALSE(queue_state(queue).stale_counts.contains(intent.key));
    EXPECT_TRUE(queue_state(queue).contended.contains(intent.key));
    EXPECT_EQ(queue_state(queue).timings.size(), 1u);
    EXPECT_TRUE(queue_state(queue).timings.contains(intent.request.id));
}

TEST(PipelineDriver, EvictedGeometryReloadsOrRejects) {
    World world = schedule_test_world(3);
    auto source = std::make_shared<commit_support::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    commit_support::evict_to(world, *source, kTerrainVolumeId, {0, 0, 0});
    // This brick is evicted without being handed to the source, so its reload must fail, while
    // bricks 0 and 2 can come back.
    commit_support::evict(world, kTerrainVolumeId, {1, 0, 0});
    commit_support::evict_to(world, *source, kTerrainVolumeId, {2, 0, 0});
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {8, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {8, 7, 8}), world, MonotonicInstant{}));
    const PendingIntent first = queue_state(queue).pending[0];
    const PendingIntent second = queue_state(queue).pending[1];
    queue_state(queue).pending.clear();
    TickTransferIds transfers;
    PipelineReport report;
    std::vector<PendingIntent> end_of_call;
    std::unordered_set<TargetKey> tick_contended;
    const std::vector<BrickCoord> three{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // The staging error is made by hand, so the test decides which bricks are asked for and no
    // real staging has to run into them.
    const StagingResult evicted = std::unexpected(EditError{EditError::NeedsEvictedGeometry{three}});
    EXPECT_FALSE(pipeline.drive_commit(WorldTestAccess::pipeline_world(world), 1, first, evicted, report, end_of_call, tick_contended,
                                    EditPipeline::PutBack::Back, transfers));
    // The source is asked for all three bricks although one of them cannot be restored: a failed
    // reload does not cut the round short.
    EXPECT_EQ(source->calls().size(), 3u);
    ASSERT_EQ(report.rejections.size(), 1u);
    EXPECT_EQ(report.rejections[0].second, evicted_reload_rejection(three));
    EXPECT_TRUE(end_of_call.empty());

    // Without bricks there is nothing to reload: the intent is rejected at once, not restaged.
    const StagingResult empty = std::unexpected(EditError{EditError::NeedsEvictedGeometry{{}}});
    EXPECT_FALSE(pipeline.drive_commit(WorldTestAccess::pipeline_world(world), 1, second, empty, report, end_of_call, tick_contended,
                                    EditPipeline::PutBack::Back, transfers));
    ASSERT_EQ(report.rejections.size(), 2u);
    EXPECT_EQ(report.rejections[1].second, empty.error().message());
    EXPECT_TRUE(end_of_call.empty());
    EXPECT_TRUE(report.restaged.empty());
    // Still the three calls of the first intent, so the empty list did not reach the source.
    EXPECT_EQ(source->calls().size(), 3u);
}

TEST(PipelineDriver, ReloadedBricksPutTheIntentAtTheEndOfTheCall) {
    World world = schedule_test_world(3);
    auto source = std::make_shared<commit_support::TableGeometrySource>();
    world.set_evicted_geometry_source(source);
    commit_support::evict_to(world, *source, kTerrainVolumeId, {2, 0, 0});
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    // x 72 = 2 * 32 + 8 lies in the evicted brick 2, whereas the second carve at x 8 needs only
    // bricks that are present.
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {72, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {8, 7, 8}), world, MonotonicInstant{}));
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    EXPECT_EQ(report.reloaded_bricks,
              (std::vector<std::pair<VolumeId, BrickCoord>>{{kTerrainVolumeId, BrickCoord{2, 0, 0}}}));
    // The reload changed the terrain, so the other intent's first attempt went stale and it
    // committed in the second pass, where the reloaded intent was not staged again.
    EXPECT_EQ(report.restaged, (std::vector<quarn_core::RequestId>{{1}, {2}}));
    EXPECT_EQ(report.commits.size(), 1u);
    // The reloaded intent is held aside until the passes are over and only then goes back to the
    // queue. Staged again in the second pass, it would have gone stale or committed here.
    ASSERT_EQ(schedule_test_pending(queue), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(queue_state(queue).pending.front().retries, 1u);
}


TEST(PipelineSchedule, EveryErrorOutOfStagingIsItsIntentsRejection) {
    // Sixteen staged intents whose staging throws, then 24 good ones over the next three ticks.
    // Every tick goes well: each error is its own intent's rejection, no job is left running and
    // every good one commits.
    auto started = World::start(showcase_fixture::showcase_setup(), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = *started;
    // The hook runs as part of staging and sees the request, so the failure can be chosen by id
    // and the good intents go through the same path untouched.
    IntentQueueTestAccess::staging_hook(WorldTestAccess::intents(world)) = [](const StagingRequest& request) {
        if (request.request.value <= 16)
            throw std::runtime_error("staging broke");
    };
    for (std::uint64_t id = 1; id <= 16; ++id) {
        const std::int64_t x = static_cast<std::int64_t>(id) * 3;
        ASSERT_TRUE(world.submit_intent(showcase_fixture::one_cell_edit(
            id, kIntentFill, {x, showcase_fixture::ground_top(x, 10) + 1, 10})));
    }
    std::vector<std::uint64_t> rejected;
    std::vector<std::uint64_t> committed;
    // The bound of 80 ticks turns a stuck pipeline into a failed count below instead of an endless
    // loop.
    for (std::uint64_t tick = 0; tick < 80 && committed.size() < 24; ++tick) {
        // Ticks 1 to 3 submit eight intents each: tick 1 gives ids 17 to 24 and tick 3 ends with
        // 17 + 2 * 8 + 7 = 40. Tick 0 runs with only the throwing ones queued.
        for (std::uint64_t n = 0; tick >= 1 && tick <= 3 && n < 8; ++n) {
            const std::uint64_t id = 17 + (tick - 1) * 8 + n;
            // Ids 17 to 40 are below 60, so each keeps a column of its own, and z 20 keeps them
            // off the row at z 10 that the throwing intents use.
            const std::int64_t x = static_cast<std::int64_t>(id % 60);
            ASSERT_TRUE(world.submit_intent(showcase_fixture::one_cell_edit(
                id, kIntentFill, {x, showcase_fixture::ground_top(x, 20) + 1, 20})));
        }
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        for (const auto& [id, edit] : report->committed)
            committed.push_back(id.value);
        for (const auto& [id, reason] : report->rejected) {
            EXPECT_EQ(reason, "staging failed: staging broke");
            rejected.push_back(id.value);
        }
        // Checked after every tick, because a job slot not given back after a throw would take
        // room from the later intents without any error of its own.
        EXPECT_TRUE(queue_state(world.intents()).in_flight.empty());
        EXPECT_EQ(queue_state(world.intents()).scheduler.running(), 0u);
        EXPECT_EQ(queue_state(world.intents()).scheduler.pending(1), 0u);
    }
    std::vector<std::uint64_t> throwing(16);
    std::iota(throwing.begin(), throwing.end(), 1);
    // Compares the order as well: each failing id is rejected once, in the order of submission.
    EXPECT_EQ(rejected, throwing);
    for (std::uint64_t id = 1; id <= 16; ++id)
        EXPECT_EQ(world.intents().outcome(quarn_core::RequestId{id}),
                  (IntentOutcome{IntentOutcome::Rejected{"staging failed: staging broke"}}));
    ASSERT_EQ(committed.size(), 24u);
    EXPECT_TRUE(queue_state(world.intents()).pending.empty());
}

/// A geometry source whose every fetch throws.
class ThrowingGeometrySource : public EvictedGeometrySource {
public:
    EvictedGeometry fetch(VolumeId, BrickCoord) override { throw std::runtime_error("source broke"); }
};

TEST(PipelineSchedule, AnErrorOutOfACommitRejectsItsIntentAndEndsTheCall) {
    // Intent 1 commits; intent 2 needs an evicted brick whose reload throws inside its commit;
    // intent 3, staged in the same pass, is not committed in this call but waits in the queue.
    World world = schedule_test_world(4);
    auto source = std::make_shared<commit_support::TableGeometrySource>();
    // The brick's geometry goes into the table source, but the world is given the throwing one
    // first. The table keeps the geometry for the second half of the test.
    commit_support::evict_to(world, *source, kTerrainVolumeId, {2, 0, 0});
    world.set_evicted_geometry_source(std::make_shared<ThrowingGeometrySource>());
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {8, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {72, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(3, {104, 7, 8}), world, MonotonicInstant{}));
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    ASSERT_EQ(report.commits.size(), 1u);
    EXPECT_EQ(report.commits[0].first, quarn_core::RequestId{1});
    // The prefix tells where the error arose: "commit failed" here, as the reload runs inside the
    // commit, against "staging failed" for an error thrown while staging.
    EXPECT_EQ(report.rejections, (std::vector<std::pair<quarn_core::RequestId, std::string>>{
                                     {quarn_core::RequestId{2}, "commit failed: source broke"}}));
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{2}),
              (IntentOutcome{IntentOutcome::Rejected{"commit failed: source broke"}}));
    EXPECT_EQ(pipeline.journal().entries().size(), 1u);
    // Ending the call early must not lose intent 3: it is back in the pending list, and the checks
    // below show that it left neither an in-flight entry nor a running job behind.
    EXPECT_EQ(schedule_test_pending(queue), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(report.pending_after, 1u);
    EXPECT_TRUE(queue_state(queue).in_flight.empty());
    EXPECT_EQ(queue_state(queue).scheduler.running(), 0u);

    // With a source that answers, intent 3 reloads the brick and commits in the call after.
    world.set_evicted_geometry_source(source);
    // Cell 104 lies in brick 3, yet its staging also needs the evicted brick 2 beside it. This
    // call therefore only reloads the brick and puts the intent back; the commit comes with tick
    // 3.
    const PipelineReport reload = pipeline.schedule(WorldTestAccess::pipeline_world(world), 2, transfers);
    EXPECT_EQ(reload.restaged, (std::vector<quarn_core::RequestId>{quarn_core::RequestId{3}}));
    const PipelineReport next = pipeline.schedule(WorldTestAccess::pipeline_world(world), 3, transfers);
    ASSERT_EQ(next.commits.size(), 1u);
    EXPECT_EQ(next.commits[0].first, quarn_core::RequestId{3});
    EXPECT_TRUE(queue_state(queue).pending.empty());
}

/// Calls the schedule until `done` holds, a millisecond apart, for at most ten seconds; each
/// call of a pooled queue has at most one intent in flight.
template <typename Done>
bool schedule_test_until(EditPipeline& pipeline, World& world, std::uint64_t& tick, Done done,
                         std::vector<PipelineReport>& reports) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so a result that arrives at the last moment
    // still counts. If it holds from the start, the schedule is not called at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        TickTransferIds transfers;
        // The tick is advanced through the reference, so a caller that schedules again later goes
        // on with higher ticks. The reports are appended, never replaced.
        reports.push_back(pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers));
        EXPECT_LE(queue_state(pipeline.queue()).in_flight.size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(PipelinePool, StagesOneIntentAtATimeOnTheWorkersAndCommitsInOrder) {
    World world = schedule_test_world(4);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    // Two workers are attached on purpose: the limit of one intent in flight must come from the
    // queue and not from a lack of threads.
    queue.attach_pool(2);
    ASSERT_NE(queue.pool(), nullptr);
    for (std::uint64_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(queue.submit(schedule_test_carve(id, {static_cast<std::int64_t>(id - 1) * 32 + 8, 7, 8}), world, MonotonicInstant{}));
    // The first call hands the first intent out and returns without waiting for it.
    std::uint64_t tick = 0;
    TickTransferIds transfers;
    const PipelineReport first = pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers);
    EXPECT_TRUE(first.commits.empty());
    ASSERT_EQ(queue_state(queue).in_flight.size(), 1u);
    // The dispatch time has to be noted now, as both the wait and the staging time of the commit
    // are measured from it.
    EXPECT_TRUE(queue_state(queue).in_flight.begin()->second.dispatched_at);
    EXPECT_EQ(schedule_test_pending(queue), (std::vector<std::uint64_t>{2, 3}));

    std::vector<PipelineReport> reports;
    // The lambda reads the commit counter, so polling ends with the third commit. The first call's
    // report is not in the list, but it held no commits.
    ASSERT_TRUE(schedule_test_until(pipeline, world, tick, [&] { return pipeline.commit_counter() == 3; }, reports));
    std::vector<std::uint64_t> committed;
    for (const PipelineReport& report : reports)
        for (const auto& [id, edit] : report.commits)
            committed.push_back(id.value);
    EXPECT_EQ(committed, (std::vector<std::uint64_t>{1, 2, 3}));
    // Staged one at a time, none went stale; each commit knows its wait and its staging.
    for (const PipelineReport& report : reports)
        EXPECT_TRUE(report.restaged.empty());
    for (std::uint64_t id = 1; id <= 3; ++id) {
        const CommitTiming& timing = queue_state(queue).timings.at(quarn_core::RequestId{id});
        EXPECT_TRUE(timing.wait);
        EXPECT_TRUE(timing.staging);
    }
    EXPECT_TRUE(queue_state(queue).pending.empty());
}

TEST(PipelinePool, DispatchCollectionAndCommitReadTheOneInjectedClock) {
    // A clock a second further at every reading: every instant of the timing is one of its own.
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    std::int64_t readings = 0;
    // Reading n returns 1000 + n seconds and counts itself, so the differences show which readings
    // a duration was made from, and the count shows how many were taken.
    pipeline.set_clock([&readings] { return MonotonicInstant{std::chrono::seconds{1000 + readings++}}; });
    IntentQueue& queue = pipeline.queue();
    queue.attach_pool(1);
    // The submission time is taken from the pipeline's own clock and is therefore the first
    // reading, 1000.
    ASSERT_TRUE(pipeline.submit(schedule_test_carve(1, {8, 7, 8}), world, pipeline.now()));
    std::uint64_t tick = 0;
    std::vector<PipelineReport> reports;
    ASSERT_TRUE(schedule_test_until(pipeline, world, tick, [&] { return pipeline.commit_counter() == 1; }, reports));
    const CommitTiming& timing = queue_state(queue).timings.at(quarn_core::RequestId{1});
    // Submission read 1000, dispatch 1001, collection and the commit's two readings after it.
    EXPECT_EQ(timing.wait, std::chrono::nanoseconds{std::chrono::seconds{1}});
    ASSERT_TRUE(timing.staging);
    EXPECT_GE(*timing.staging, std::chrono::nanoseconds{std::chrono::seconds{1}});
    EXPECT_EQ(timing.commit, std::chrono::nanoseconds{std::chrono::seconds{1}});
    // Submission, dispatch, collection and two for the commit. The exact count also shows that
    // calls made while the worker is still busy do not read the clock, since their number varies
    // from run to run.
    EXPECT_EQ(readings, 5);
}

TEST(PipelinePool, AnIdleQueuePrewarmsTheTerrainIndexOncePerTerrainState) {
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    queue.attach_pool(1);
    // The cache must be empty here, or the schedule would have nothing to prewarm.
    ASSERT_FALSE(world.warm_structure_index());
    std::uint64_t tick = 0;
    TickTransferIds transfers;
    (void)pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers);
    ASSERT_TRUE(queue_state(queue).prewarm_in_flight);
    // Built from the world's present state after the call. It matches the queue's key because a
    // prewarm does not change the terrain; the pair of change stamp and epoch is what marks one
    // terrain state.
    const PrewarmKey key{kTerrainVolumeId, world.terrain().volume.change_stamp(), world.topology_epoch()};
    EXPECT_EQ(queue_state(queue).last_prewarm, key);

    std::vector<PipelineReport> reports;
    // Waits for the flag to clear and not for the cache to fill: the flag falls when the schedule
    // has collected the result, and the checks below then show that the index was kept.
    ASSERT_TRUE(schedule_test_until(pipeline, world, tick, [&] { return !queue_state(queue).prewarm_in_flight; }, reports));
    const std::optional<WarmStructureIndex>& warm = world.warm_structure_index();
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->volume, kTerrainVolumeId);
    EXPECT_EQ(warm->change_stamp, key.change_stamp);
    // The cache matches now: nothing more to prewarm, however often the schedule runs.
    (void)pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers);
    EXPECT_FALSE(queue_state(queue).prewarm_in_flight);

    // A staging job reused the index: a carve commits from the warm cache.
    ASSERT_TRUE(queue.submit(schedule_test_carve(9, {8, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(schedule_test_until(pipeline, world, tick, [&] { return pipeline.commit_counter() == 1; }, reports));
}

TEST(PipelinePool, AnErrorOutOfAWorkersStagingEndsOnlyItsIntent) {
    World world = schedule_test_world(2);
    EditPipeline pipeline(IntentQueue::create(256, 3), 0);
    IntentQueue& queue = pipeline.queue();
    queue.attach_pool(1);
    // Only id 1 throws. The exception arises on a worker thread and has to reach the report as a
    // text, or it would end the process.
    IntentQueueTestAccess::staging_hook(queue) = [](const StagingRequest& request) {
        if (request.request.value == 1)
            throw std::runtime_error("worker staging broke");
    };
    ASSERT_TRUE(queue.submit(schedule_test_carve(1, {8, 7, 8}), world, MonotonicInstant{}));
    ASSERT_TRUE(queue.submit(schedule_test_carve(2, {40, 7, 8}), world, MonotonicInstant{}));
    std::uint64_t tick = 0;
    std::uint64_t errors = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls with a loop of its own, because each report's rejections are checked as they come. One
    // intent is staged at a time and in order, so the error of id 1 has been seen by the time id 2
    // commits.
    while (pipeline.commit_counter() == 0 && std::chrono::steady_clock::now() < deadline) {
        TickTransferIds transfers;
        const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), ++tick, transfers);
        for (const auto& [id, reason] : report.rejections) {
            EXPECT_EQ(id, quarn_core::RequestId{1});
            EXPECT_EQ(reason, "staging failed: worker staging broke");
            ++errors;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{1}),
              (IntentOutcome{IntentOutcome::Rejected{"staging failed: worker staging broke"}}));
    // Guards the dereference in the next check, as an unanswered request has no outcome to look
    // into.
    ASSERT_TRUE(queue.outcome(quarn_core::RequestId{2}));
    EXPECT_TRUE(std::holds_alternative<IntentOutcome::Committed>(queue.outcome(quarn_core::RequestId{2})->value));
}

// A prewarm serves no request, so reading its result as an intent's staging must throw. A pointer
// to a staging output is the valid counterpart and is unpacked.
TEST(PipelinePool, APrewarmResultWithAnIntentIsABrokenInvariant) {
    try {
        (void)take_pooled_staging(PrewarmResult{kTerrainVolumeId, 1, 0, nullptr});
        // Reached only if nothing was thrown. FAIL records the failure and returns, so the handler
        // below does not swallow it.
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(), "internal error: entered unreachable code: a prewarm result has no request");
    }
    // A staging failure is an ordinary value here: it passes through with its text unchanged and
    // becomes a rejection elsewhere, not an exception.
    const StagingOutput failed = take_pooled_staging(std::make_unique<StagingOutput>(StagingFailure{"x"}));
    EXPECT_EQ(std::get<StagingFailure>(failed).text, "x");
}

} // namespace
} // namespace quarn_sim
