/*
 * Checks how IntentQueue answers submissions: new ids become pending intents, known ids get their
 * recorded outcome again, and full queues or missing bodies give an error. Table cases each
 * receive a new world and a queue of their own capacity, then reach into the pending list through
 * queue_state to imitate the work of a commit driver. Separate tests cover intents aimed at a body
 * and the fixed message texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>

#include "commit_test_support.hpp"
#include "intent_queue_test_access.hpp"

namespace quarn_sim {
namespace {

// The defaults aim at terrain (body 0) with a centre in brick 0, so a case spells out only what it
// varies. The brush is dereferenced unchecked, so a centre passed here must be one that
// Brush::create accepts.
IntentRequest pipeline_queue_request(std::uint64_t id, std::uint64_t body = 0,
                                     std::array<std::int64_t, 3> centre = {128, 128, 128}) {
    IntentRequest request;
    request.id = quarn_core::RequestId{id};
    request.target_body = body;
    request.anchor = *Brush::create(centre, 256);
    return request;
}

IntentOutcome pipeline_queue_rejected(std::string text) { return IntentOutcome{IntentOutcome::Rejected{std::move(text)}}; }
IntentOutcome pipeline_queue_committed(std::uint64_t tx) { return IntentOutcome{IntentOutcome::Committed{tx}}; }
const IntentOutcome kPipelineQueueAccepted{IntentOutcome::Accepted{}};

struct PipelineQueueCase {
    const char* name;
    std::uint64_t capacity;
    std::function<void(IntentQueue&, const World&)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. A failure then shows the case name instead of raw bytes.
void PrintTo(const PipelineQueueCase& c, std::ostream* os) { *os << c.name; }

class PipelineQueueTable : public ::testing::TestWithParam<PipelineQueueCase> {};

// An ASSERT inside a case's lambda returns from that lambda only, which is enough here because
// nothing follows the call.
TEST_P(PipelineQueueTable, Holds) {
    const World world = commit_support::two_brick_world(false);
    IntentQueue queue = IntentQueue::create(GetParam().capacity, 3);
    GetParam().run(queue, world);
}

const PipelineQueueCase kPipelineQueueCases[] = {
    {"id_twice_while_pending", 4,
     [](IntentQueue& q, const World& w) {
         EXPECT_EQ(q.submit(pipeline_queue_request(7), w, MonotonicInstant{}), kPipelineQueueAccepted);
         // Same id, different place: x = 9000 lies in brick 1 (9000 >> 8 = 35, and 35 / 32 rounds
         // down to 1). The key check below therefore proves that the first request was kept and
         // the repeat was not queued or merged.
         EXPECT_EQ(q.submit(pipeline_queue_request(7, 0, {9000, 0, 0}), w, MonotonicInstant{}), kPipelineQueueAccepted);
         ASSERT_EQ(queue_state(q).pending.size(), 1u);
         EXPECT_EQ(queue_state(q).pending.front().key, TargetKey::of(kTerrainVolumeId, *Brush::create({128, 128, 128}, 0)));
         // Accepted is not a final outcome, so it takes no place in the retention list.
         EXPECT_TRUE(q.retention().empty());
     }},
    {"rejected_and_committed_answered_again", 4,
     [](IntentQueue& q, const World& w) {
         ASSERT_TRUE(q.submit(pipeline_queue_request(1), w, MonotonicInstant{}));
         ASSERT_TRUE(q.submit(pipeline_queue_request(2), w, MonotonicInstant{}));
         // Emptied by hand, as if both intents had been taken for processing. The final check for
         // an empty list then shows that repeating a finished id does not queue it again.
         queue_state(q).pending.clear();
         q.record_outcome(quarn_core::RequestId{1}, pipeline_queue_rejected("target volume vanished"));
         q.record_outcome(quarn_core::RequestId{2}, pipeline_queue_committed(41));
         EXPECT_EQ(q.submit(pipeline_queue_request(1), w, MonotonicInstant{}), pipeline_queue_rejected("target volume vanished"));
         EXPECT_EQ(q.submit(pipeline_queue_request(2), w, MonotonicInstant{}), pipeline_queue_committed(41));
         EXPECT_TRUE(queue_state(q).pending.empty());
     }},
    {"capacity_zero_refuses_with_zero", 0,
     [](IntentQueue& q, const World& w) {
         const auto refused = q.submit(pipeline_queue_request(5), w, MonotonicInstant{});
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), SubmitError{SubmitError::QueueFull{0}});
         EXPECT_EQ(refused.error().message(), "intent queue is full (0 pending)");
         // A refusal for lack of room leaves no outcome behind, so the id is still unknown to the
         // queue.
         EXPECT_FALSE(q.outcome(quarn_core::RequestId{5}));
     }},
    {"put_backs_beyond_capacity_then_new_ids_refused", 2,
     [](IntentQueue& q, const World& w) {
         ASSERT_TRUE(q.submit(pipeline_queue_request(1), w, MonotonicInstant{}));
         ASSERT_TRUE(q.submit(pipeline_queue_request(2), w, MonotonicInstant{}));
         // The commit driver puts two intents back without a capacity check.
         PendingIntent back = queue_state(q).pending.front();
         back.retries = 1;
         queue_state(q).pending.push_back(back);
         queue_state(q).pending.push_back(back);
         EXPECT_EQ(queue_state(q).pending.size(), 4u);
         const auto refused = q.submit(pipeline_queue_request(3), w, MonotonicInstant{});
         ASSERT_FALSE(refused);
         // The message gives the capacity, 2, and not the 4 intents actually pending.
         EXPECT_EQ(refused.error().message(), "intent queue is full (2 pending)");
         // Known ids are still answered.
         EXPECT_EQ(q.submit(pipeline_queue_request(1), w, MonotonicInstant{}), kPipelineQueueAccepted);
         // Three removals are needed: 4 pending must fall to 1, since 2 would still fill the
         // queue.
         queue_state(q).pending.pop_front();
         queue_state(q).pending.pop_front();
         queue_state(q).pending.pop_front();
         EXPECT_EQ(q.submit(pipeline_queue_request(3), w, MonotonicInstant{}), kPipelineQueueAccepted);
     }},
    {"oldest_final_outcome_evicted_and_requeued", 1,
     [](IntentQueue& q, const World& w) {
         // Outcomes are recorded for ids that were never submitted. One more than the limit pushes
         // out exactly the oldest, id 1, while id 2 stays.
         for (std::uint64_t id = 1; id <= IntentQueue::kRetentionLimit + 1; ++id)
             q.record_outcome(quarn_core::RequestId{id}, pipeline_queue_committed(id));
         EXPECT_EQ(q.retention().size(), IntentQueue::kRetentionLimit);
         EXPECT_EQ(q.outcomes().size(), IntentQueue::kRetentionLimit);
         EXPECT_FALSE(q.outcome(quarn_core::RequestId{1}));
         EXPECT_EQ(q.outcome(quarn_core::RequestId{2}), pipeline_queue_committed(2));
         // With its outcome gone, id 1 counts as new and is queued a second time. Protection
         // against repeats therefore lasts only as long as the outcome is retained.
         EXPECT_EQ(q.submit(pipeline_queue_request(1), w, MonotonicInstant{}), kPipelineQueueAccepted);
         EXPECT_EQ(queue_state(q).pending.size(), 1u);
     }},
    {"second_final_outcome_not_retained_twice", 4,
     [](IntentQueue& q, const World& w) {
         ASSERT_TRUE(q.submit(pipeline_queue_request(9), w, MonotonicInstant{}));
         q.record_outcome(quarn_core::RequestId{9}, pipeline_queue_rejected("first"));
         // The later outcome replaces the text, but the id keeps a single retention entry. A
         // second entry would use up room and could let the id be evicted twice.
         q.record_outcome(quarn_core::RequestId{9}, pipeline_queue_rejected("second"));
         EXPECT_EQ(q.retention().size(), 1u);
         EXPECT_EQ(q.outcome(quarn_core::RequestId{9}), pipeline_queue_rejected("second"));
     }},
    {"body_zero_is_terrain_whatever_the_anchor", 4,
     [](IntentQueue& q, const World& w) {
         ASSERT_TRUE(q.submit(pipeline_queue_request(1, 0, {-70000, 5'000'000, 123}), w, MonotonicInstant{}));
         const PendingIntent& p = queue_state(q).pending.back();
         EXPECT_EQ(p.volume, kTerrainVolumeId);
         // -70000 >> 8 = -274 -> brick -9; 5000000 >> 8 = 19531 -> brick 610; 123 >> 8 = 0.
         const std::array<std::uint64_t, 4> words{1, static_cast<std::uint64_t>(-9), 610, 0};
         EXPECT_EQ(p.key.words, words);
         EXPECT_EQ(p.retries, 0u);
         EXPECT_FALSE(p.dispatched_at);
     }},
    {"unknown_body_records_nothing", 4,
     [](IntentQueue& q, const World& w) {
         // The world holds no body 12, so submit returns an error instead of a Rejected outcome,
         // and neither a pending intent nor an outcome exists for id 3.
         const auto refused = q.submit(pipeline_queue_request(3, 12), w, MonotonicInstant{});
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().message(), "intent targets body EntityId(12) which does not exist");
         EXPECT_TRUE(queue_state(q).pending.empty());
         EXPECT_FALSE(q.outcome(quarn_core::RequestId{3}));
     }},
};

// GoogleTest requires these names to be unique and free of spaces and punctuation other than
// underscores, which limits what a case's name may contain.
INSTANTIATE_TEST_SUITE_P(Queue, PipelineQueueTable, ::testing::ValuesIn(kPipelineQueueCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineQueue, BodyTargetResolvesToItsVolumeAndRetriesAreUnbounded) {
    World world = commit_support::two_brick_world(false);
    commit_support::add_body(world, 5, 9);
    IntentQueue queue = IntentQueue::create(8, 0);
    // A stale limit of 0 passed to create is raised to 1.
    EXPECT_EQ(queue.stale_limit(), 1u);
    ASSERT_EQ(queue.submit(pipeline_queue_request(70, 5, {300, 40, 9000}), world, MonotonicInstant{}), kPipelineQueueAccepted);
    ASSERT_EQ(queue_state(queue).pending.size(), 1u);
    EXPECT_EQ(queue_state(queue).pending.front().volume, quarn_core::VolumeId{9});
    // Body 5 resolves to volume 9, which is the first key word. The anchor gives 300 >> 8 = 1 and
    // 40 >> 8 = 0, both brick 0, and 9000 >> 8 = 35, brick 1.
    const std::array<std::uint64_t, 4> words{9, 0, 0, 1};
    EXPECT_EQ(queue_state(queue).pending.front().key.words, words);
    // The loop does the put-backs itself on the pending list, moving the one intent out before
    // popping it. Afterwards the count is intact and the outcome still reads Accepted.
    for (std::uint32_t n = 0; n < 100'000; ++n) {
        PendingIntent back = std::move(queue_state(queue).pending.front());
        queue_state(queue).pending.pop_front();
        ++back.retries;
        queue_state(queue).pending.push_back(std::move(back));
    }
    EXPECT_EQ(queue_state(queue).pending.front().retries, 100'000u);
    EXPECT_EQ(queue.outcome(quarn_core::RequestId{70}), kPipelineQueueAccepted);
}

TEST(PipelineQueue, TextsPrintTheCarriedValues) {
    EXPECT_EQ(SubmitError{SubmitError::QueueFull{256}}.message(), "intent queue is full (256 pending)");
    EXPECT_EQ(SubmitError{SubmitError::AlreadyAccepted{quarn_core::RequestId{7}}}.message(),
              "request id RequestId(7) was already accepted");
    // These words are 2^40 + 3 and 2^40 + 4. Pinning the literals makes a change to either
    // constant show up as a test failure.
    EXPECT_EQ(kCreatureRemainsRequestWord, 1'099'511'627'779ull);
    EXPECT_EQ(kFreezingRequestWord, 1'099'511'627'780ull);
}

} // namespace
} // namespace quarn_sim
