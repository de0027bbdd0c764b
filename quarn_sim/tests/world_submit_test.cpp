// Intents refused at the door of the world, and a tick whose schedule dies of a broken invariant.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>

#include "world_showcase_fixture.hpp"
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fx = showcase_fixture;

// 2^63 is the smallest unsigned value that a signed 64-bit cell count cannot hold.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
constexpr std::int64_t kMaxCell = std::numeric_limits<std::int64_t>::max();

World submit_world() {
    auto world = World::start(fx::showcase_setup(), 1);
    EXPECT_TRUE(world) << world.error().message();
    // Dereferencing gives an lvalue, so the explicit move is needed to take the world out of the
    // result instead of copying it.
    return std::move(*world);
}

IntentRequest submit_request(std::uint64_t id, IntentPayload payload) {
    // Starts from an ordinary one-cell carve and swaps only the payload, so the anchor and the
    // other fields stay acceptable and a refusal comes from the id or the payload.
    IntentRequest request = fx::one_cell_edit(id, kIntentCarve, {8, 4, 8});
    request.payload = std::move(payload);
    return request;
}

ReplaceIntent submit_replace(quarn_voxel::GlobalCell base, std::uint8_t count, ReplaceBox box) {
    ReplaceIntent replace;
    replace.base = base;
    replace.boxes.fill(box);
    // The count is stored as given, apart from the boxes, so a case can claim 0 or 9 boxes
    // whatever the array holds.
    replace.count = count;
    replace.from_a = fx::kDirt;
    replace.from_b = fx::kDirt;
    replace.to = fx::kGrass;
    return replace;
}

std::vector<std::uint64_t> submit_pending(const World& world) {
    // The ids come out in queue order, so comparing the list also catches a reordering.
    std::vector<std::uint64_t> ids;
    for (const PendingIntent& intent : queue_state(world.intents()).pending)
        ids.push_back(intent.request.id.value);
    return ids;
}

TEST(WorldSubmit, HostileIntentsAreRefusedWithTheirTextsAndChangeNothing) {
    // Acceptable as a door in itself; it is used below under the replace kind, where the mismatch
    // alone must cause the refusal.
    const DoorDescription door{3, 2, 5, 6, 7};
    const struct {
        const char* name;
        std::uint64_t id;
        // The replace rows fail at different steps. From a base of max - 10, a box reaching to 20
        // ends at max + 10 and overflows. A box reaching to 1 ends at max - 9, which fits, but its
        // centre does not once scaled to 256 units per cell. At the low end, min + 5 with a box
        // from -10 gives min - 5.
        IntentPayload payload;
        // The whole text is compared, so the numbers quoted in it must be the ones submitted,
        // printed as unsigned where they pass the signed range.
        const char* text;
    } cases[] = {
        {"unknown kind", 10, {9, 0, {}}, "intent kind 9 is not carve, fill, door or replace"},
        {"door without door", 11, {kIntentDoor, 0, {}}, "intent of kind 2 carries no description of its kind"},
        {"replace with a door", 12, {kIntentReplace, 0, door},
         "intent of kind 3 carries no description of its kind"},
        {"door width past i64", 13, {kIntentDoor, 0, DoorDescription{kHuge, 2, 5, 6, 7}},
         "door of width 9223372036854775808 and height 2 is not below 2^63 cells"},
        {"door height past i64", 14, {kIntentDoor, 0, DoorDescription{3, ~std::uint64_t{0}, 5, 6, 7}},
         "door of width 3 and height 18446744073709551615 is not below 2^63 cells"},
        {"nine replace boxes", 15, {kIntentReplace, 0, submit_replace({8, 4, 8}, 9, {})},
         "replace intent uses 9 boxes, not 1 to 8"},
        {"no replace box", 16, {kIntentReplace, 0, submit_replace({8, 4, 8}, 0, {})},
         "replace intent uses 0 boxes, not 1 to 8"},
        {"replace past the cell range", 17,
         {kIntentReplace, 0, submit_replace({kMaxCell - 10, 4, 8}, 1, {0, 0, 0, 20, 1, 1})},
         "replace boxes do not fit the cell range and the brush limit"},
        {"replace centre past i64", 18,
         {kIntentReplace, 0, submit_replace({kMaxCell - 10, 4, 8}, 1, {0, 0, 0, 1, 1, 1})},
         "replace boxes do not fit the cell range and the brush limit"},
        {"replace at the low end", 19,
         {kIntentReplace, 0, submit_replace({std::numeric_limits<std::int64_t>::min() + 5, 4, 8}, 1, {-10, 0, 0, 1, 1, 1})},
         "replace boxes do not fit the cell range and the brush limit"},
        {"caller id with the system bit", kSystemRequestBit, {kIntentCarve, 0, {}},
         "request id RequestId(4611686018427387904) carries the bit of the world's own requests"},
    };
    // One world serves all the cases, so anything a refusal left behind would still be there for
    // the next row to trip over.
    World world = submit_world();
    // One committed edit and one waiting intent that the refusals must leave alone.
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(1, kIntentFill, {8, fx::ground_top(8, 8) + 1, 8})));
    ASSERT_TRUE(world.tick());
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(2, kIntentFill, {9, fx::ground_top(9, 8) + 1, 8})));
    ASSERT_EQ(world.journal().entries().size(), 1u);
    // Counted after the edit has committed and the second has been queued, so it is the number
    // that each refusal must leave unchanged.
    const std::size_t outcomes = world.intents().outcomes().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = world.submit_intent(submit_request(c.id, c.payload));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.text);
        EXPECT_FALSE(world.intents().outcome(quarn_core::RequestId{c.id}));
        EXPECT_EQ(world.intents().outcomes().size(), outcomes);
        EXPECT_EQ(submit_pending(world), (std::vector<std::uint64_t>{2}));
        EXPECT_EQ(world.journal().entries().size(), 1u);
    }
    // The refused caller took nothing of the system ids: the world's next request is its own.
    EXPECT_EQ(world.next_system_request(), quarn_core::RequestId{kSystemRequestBit});
    // Intent 2 was waiting through all the refusals and must still commit, which brings the
    // journal from one entry to two.
    const auto next = world.tick();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->committed.size(), 1u);
    EXPECT_TRUE(next->rejected.empty());
    EXPECT_EQ(world.journal().entries().size(), 2u);
}

TEST(WorldSubmit, SplitImpulsesThatNoBodyCanCarryAreRefused) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::string refused = "split impulse must be finite with a magnitude of at most 1000000000";
    // The limit is on the absolute magnitude and includes 1e9 itself, so nextafter picks the very
    // next double above it as the nearest refused value. NaN needs its own rows because
    // comparisons with it are false, so a plain "greater than" test would let it through. A zero
    // direction is finite and is accepted.
    const struct {
        const char* name;
        SplitImpulse impulse;
        bool taken;
    } cases[] = {
        {"NaN magnitude", {kNaN, {0, 1, 0}}, false},
        {"infinite magnitude", {kInf, {0, 1, 0}}, false},
        {"negative infinite magnitude", {-kInf, {0, 1, 0}}, false},
        {"1e300", {1e300, {0, 1, 0}}, false},
        {"1e30", {1e30, {0, 1, 0}}, false},
        {"just past the limit", {std::nextafter(1e9, 2e9), {0, 1, 0}}, false},
        {"past the limit backwards", {-2e9, {0, 1, 0}}, false},
        {"NaN direction", {10, {0, kNaN, 0}}, false},
        {"infinite direction", {10, {kInf, 0, 0}}, false},
        {"at the limit", {1e9, {0, 1, 0}}, true},
        {"an ordinary push", {40, {1, 2, 2}}, true},
        {"no direction", {40, {0, 0, 0}}, true},
    };
    World world = submit_world();
    // Each case uses two fresh ids, one per door: the first takes 101 and 102. An accepted request
    // stays queued, so reusing its id would no longer test the impulse.
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntentRequest request = fx::one_cell_edit(++id, kIntentCarve, {8, 4, 8});
        request.impulse = c.impulse;
        // The callers' door of the world and the queue's own door answer alike.
        const auto at_queue = WorldTestAccess::intents(world).submit(request, world, MonotonicInstant{});
        request.id = quarn_core::RequestId{++id};
        const auto at_world = world.submit_intent(request);
        EXPECT_EQ(at_queue.has_value(), c.taken);
        EXPECT_EQ(at_world.has_value(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(at_queue.error().message(), refused);
            EXPECT_EQ(at_world.error().message(), refused);
            // Here id is the one used at the world's door, since it was raised a second time
            // above.
            EXPECT_FALSE(world.intents().outcome(quarn_core::RequestId{id}));
        }
    }
}

TEST(WorldSubmit, OnlyTheWorldGivesItsOwnRequestBit) {
    World world = submit_world();
    // The queue's callers' door refuses the bit as the world's does, whoever holds the queue.
    IntentRequest forged = fx::one_cell_edit(kSystemRequestBit | 5, kIntentFill, {8, fx::ground_top(8, 8) + 1, 8});
    const auto refused = WorldTestAccess::intents(world).submit(forged, world, MonotonicInstant{});
    ASSERT_FALSE(refused);
    // The error must carry the complete id, 2^62 + 5, and not just the bit that caused the
    // refusal.
    EXPECT_EQ(refused.error(), (SubmitError{SubmitError::SystemRequestId{quarn_core::RequestId{kSystemRequestBit | 5}}}));
    EXPECT_TRUE(queue_state(world.intents()).pending.empty());

    // The world's own requests (here a creature's remains) take the bit from the world's counter
    // and go through the pipeline to a commit.
    const quarn_voxel::GlobalCell cell{8, fx::ground_top(8, 8) + 1, 8};
    // The death is only recorded here; its fill is queued during the next tick.
    world.add_creature_death(CreatureDeath{{{DeathCell{cell, fx::kDirt}}}, {}});
    // This tick queues the remains without committing them, so one intent is pending afterwards
    // and a second tick is needed for the commit.
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.intents().pending_count(), 1u);
    // The id is copied because the next tick takes the intent out of the queue.
    const quarn_core::RequestId own = queue_state(world.intents()).pending.front().request.id;
    // The world's counter starts at zero below the bit, so its first request id is the bit alone.
    // The forged id above did not move it.
    EXPECT_EQ(own, quarn_core::RequestId{kSystemRequestBit});
    const auto next = world.tick();
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->committed.size(), 1u);
    EXPECT_EQ(next->committed[0].first, own);
}

TEST(WorldSubmit, BothDoorsQueueAtTheWorldsClock) {
    World world = submit_world();
    std::int64_t reads = 0;
    // Each read returns a time one second later than the last, starting at 100, so a stored time
    // tells which read produced it.
    WorldTestAccess::set_clock(world, [&reads] { return MonotonicInstant{std::chrono::seconds{100 + reads++}}; });
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(1, kIntentFill, {8, fx::ground_top(8, 8) + 1, 8})));
    world.add_creature_death(CreatureDeath{{{DeathCell{{9, fx::ground_top(9, 9) + 1, 9}, fx::kDirt}}}, {}});
    // The tick commits the caller's edit, timed by the same clock (101 and 102), and queues the
    // remains through the world's own door.
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.intents().pending_count(), 1u);
    EXPECT_EQ(queue_state(world.intents()).pending.front().request.id, quarn_core::RequestId{kSystemRequestBit});
    // The submission took read 100 and the commit took 101 and 102, so the remains are stamped
    // 103.
    EXPECT_EQ(queue_state(world.intents()).pending.front().submitted_at, MonotonicInstant{std::chrono::seconds{103}});
    // The commit time is the difference of its two reads: 102 - 101 is one second.
    EXPECT_EQ(queue_state(world.intents()).timings.at(quarn_core::RequestId{1}).commit,
              std::chrono::nanoseconds{std::chrono::seconds{1}});
    // Four reads, 100 to 103, are the whole budget. An extra read anywhere would shift the times
    // checked above.
    EXPECT_EQ(reads, 4);
}

TEST(WorldSubmit, AWellFormedReplaceNearTheCellRangeIsStillTaken) {
    World world = submit_world();
    // The last cell of the range: its exclusive corner is the largest i64 and its centre fits.
    const std::int64_t edge = std::numeric_limits<std::int64_t>::max() / 256 - 1;
    const auto taken =
        world.submit_intent(submit_request(1, {kIntentReplace, 0, submit_replace({edge, 0, 0}, 1, {0, 0, 0, 1, 1, 1})}));
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, IntentOutcome{IntentOutcome::Accepted{}});
}

TEST(WorldSubmit, AnIntentWhoseStagingBreaksAnInvariantIsRejectedAndTheJournalKept) {
    World world = submit_world();
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(1, kIntentFill, {8, fx::ground_top(8, 8) + 1, 8})));
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(world.journal().entries().size(), 1u);
    // An entry that no submission lets in: staging it is a broken invariant.
    PendingIntent hostile;
    // Kind 9 is the one that the submission check refuses, so it can reach staging only by being
    // placed in the queue by hand.
    hostile.request = submit_request(2, {9, 0, {}});
    hostile.volume = kTerrainVolumeId;
    // Volume and key are set here because the push below bypasses submission.
    hostile.key = TargetKey::of(kTerrainVolumeId, hostile.request.anchor);
    queue_state(WorldTestAccess::intents(world)).pending.push_back(hostile);
    // The tick itself must succeed: the broken invariant becomes the rejection of one intent and
    // not the failure of the world.
    const auto broken = world.tick();
    ASSERT_TRUE(broken) << broken.error().message();
    ASSERT_EQ(broken->rejected.size(), 1u);
    EXPECT_EQ(broken->rejected[0].first, quarn_core::RequestId{2});
    EXPECT_EQ(broken->rejected[0].second, "staging failed: intent kind is carve, fill, door or replace");
    EXPECT_TRUE(broken->committed.empty());

    // The rejected intent must add no journal entry and leave the high water at 1.
    ASSERT_EQ(world.journal().entries().size(), 1u);
    EXPECT_EQ(world.journal().high_water(), quarn_core::JournalSeq{1});
    EXPECT_EQ(world.intents().capacity(), 256u);
    EXPECT_EQ(world.intents().outcome(quarn_core::RequestId{1}), (IntentOutcome{IntentOutcome::Committed{1}}));
    // The world goes on from its history: the next commit takes the next sequence.
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(3, kIntentFill, {9, fx::ground_top(9, 8) + 1, 8})));
    const auto next = world.tick();
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->committed.size(), 1u);
    ASSERT_EQ(world.journal().entries().size(), 2u);
    // The sequence is 2 and not 3, because the rejected intent used up no number.
    EXPECT_EQ(world.journal().entries()[1].journal_seq, quarn_core::JournalSeq{2});
}

} // namespace
} // namespace quarn_sim
