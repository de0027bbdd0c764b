/*
 * Checks the last two stages of an edit: preparing a staged edit against the world, and publishing
 * it into the world and the journal. The tests that commit build a world, stage a cut in it, in
 * some cases change the world or spoil an input, and then call prepare_commit or publish_commit. A
 * staged edit carries the stamp of the world it was read from, so the order of staging, changing
 * and committing decides what a test proves. The last test looks at the motion that children
 * inherit from a physics body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_protocol/wire.hpp>
#include <quarn_sim/commit/commit.hpp>
#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>

#include "commit_test_support.hpp"
#include "prof_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

// Brick (0, 0, 0) stone below y = 8 with a stone slab at y 12..13 over x, z 4..6 held up by one
// column at (5, 8..11, 5); brick (1, 0, 0) stone below y = 8. One collider per brick.
World commit_test_world() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    // The bricks go in before the edits that fill cells in them. The boxes include both corners:
    // the slab is 3 x 2 x 3 = 18 cells, and the column's y 8..11 closes the gap between the
    // ground's top cell at y = 7 and the slab's lowest at 12. Without that contact the slab would
    // hang loose before a test cuts anything.
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, test_support::layered_brick(8, 1)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, test_support::layered_brick(8, 1)));
    auto slab = quarn_voxel::EditPlan::fill_box(kTerrainVolumeId, {4, 12, 4}, {6, 13, 6}, test_support::kStone);
    auto column = quarn_voxel::EditPlan::fill_box(kTerrainVolumeId, {5, 8, 5}, {5, 11, 5}, test_support::kStone);
    EXPECT_TRUE(slab && column);
    EXPECT_TRUE(volume.apply_edit_plan(*slab));
    EXPECT_TRUE(volume.apply_edit_plan(*column));
    auto world = build_world_and_collision(test_support::setup_of(std::move(volume)), false, {0, 0, 0}, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

// Stages a ball of `radius_cells` about the centre of `cell`. Brush positions count 256 steps to a
// cell, so cell 20 becomes 20 * 256 + 128 = 5248 and a radius of 2 becomes 512. The material
// matters for a fill; other kinds pass 0.
StagedEdit commit_test_stage(const World& world, GlobalCell cell, std::int64_t radius_cells,
                             std::uint16_t kind = kIntentCarve) {
    StagingRequest request;
    request.volume = world.terrain().volume;
    request.target = kTerrainVolumeId;
    request.payload = IntentPayload{kind, kind == kIntentFill ? test_support::kStone : quarn_voxel::MaterialId{0}, {}};
    request.anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius_cells * 256);
    request.request = quarn_core::RequestId{5};
    // The world's stamp is recorded at this moment. A test that wants a stale edit moves the stamp
    // afterwards, and prepare_commit then answers StaleCommit.
    request.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    StagingResult staged = stage_edit(std::move(request), std::nullopt);
    EXPECT_TRUE(staged) << staged.error().message();
    return std::move(*staged);
}

std::size_t commit_test_count(const std::vector<prof::SpanSample>& samples, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [&](const prof::SpanSample& s) { return s.name == name; }));
}

// The ball of radius 2 about (20, 7, 4) bites into the top layer of the ground, fifteen cells in x
// from the column, so nothing loses its support. Such a commit uses up a transaction id and a
// journal number, but leaves the topology epoch and the number of bodies alone.
TEST(PipelineCommit, CarveWithoutDetachmentPublishesAndJournals) {
    World world = commit_test_world();
    Journal journal;
    TickTransferIds transfers;
    const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
    ASSERT_TRUE(staged.detached.empty());
    const std::uint64_t epoch = world.topology_epoch();
    const std::size_t bodies = world.bodies().size();
    PublishResult result = publish_commit(WorldTestAccess::pipeline_world(world), journal, staged, 9, 3, transfers);
    ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result))
        << (std::holds_alternative<CommitError>(result) ? std::get<CommitError>(result).message() : "stale");
    const CommittedEdit& committed = std::get<CommittedEdit>(result);
    EXPECT_TRUE(committed.children.empty());
    EXPECT_FALSE(committed.detached_any);
    EXPECT_EQ(committed.transaction_id, 1u);
    EXPECT_EQ(committed.journal_seq.value, 1u);
    // The sequence 3 and the tick 9 are the caller's arguments, carried through unchanged; the
    // transaction id and journal number come from the world's counters, which stand at 2
    // afterwards.
    EXPECT_EQ(committed.transaction.seq, 3u);
    EXPECT_EQ(committed.transaction.aux, 1u);
    EXPECT_EQ(committed.transaction.tick, 9u);
    ASSERT_EQ(committed.transaction.ops.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<quarn_protocol::TopologyOp::Brush>(committed.transaction.ops[0].value));
    EXPECT_EQ(world.topology_epoch(), epoch);
    EXPECT_EQ(world.bodies().size(), bodies);
    EXPECT_EQ(world.ids().next_transaction_id, 2u);
    EXPECT_EQ(world.ids().next_journal_seq, 2u);
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.high_water().value, 1u);
    EXPECT_EQ(journal.entries()[0].transaction, committed.transaction);
    // The carved cell is air in the published terrain.
    auto sample = world.terrain().volume.sample({20, 7, 4});
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->material, quarn_voxel::kAir);
}

// Removing the cell at y = 10 breaks the column, the slab's one link to the ground, so the slab
// comes off as one component. In the same commit it becomes a body in the world and its cells turn
// to air in the terrain, and the epoch rises by one.
TEST(PipelineCommit, CuttingTheColumnDetachesTheSlabAsAChild) {
    World world = commit_test_world();
    Journal journal;
    TickTransferIds transfers;
    const StagedEdit staged = commit_test_stage(world, {5, 10, 5}, 1);
    ASSERT_EQ(staged.detached.size(), 1u);
    const std::uint64_t epoch = world.topology_epoch();
    PublishResult result = publish_commit(WorldTestAccess::pipeline_world(world), journal, staged, 1, 0, transfers);
    ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result))
        << (std::holds_alternative<CommitError>(result) ? std::get<CommitError>(result).message() : "stale");
    const CommittedEdit& committed = std::get<CommittedEdit>(result);
    ASSERT_EQ(committed.children.size(), 1u);
    EXPECT_EQ(world.topology_epoch(), epoch + 1);
    EXPECT_TRUE(world.bodies().contains(committed.children[0]));
    const auto& ops = committed.transaction.ops;
    ASSERT_GE(ops.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<quarn_protocol::TopologyOp::SplitChild>(ops[1].value));
    EXPECT_EQ(committed.transaction.result_hashes.size(), 2u);
    // The slab left the terrain.
    auto sample = world.terrain().volume.sample({5, 12, 5});
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->material, quarn_voxel::kAir);
}

TEST(PipelineCommit, StaleTokensRecordOnlyTheValidationSpans) {
    World world = commit_test_world();
    Journal journal;
    TickTransferIds transfers;
    const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
    WorldTestAccess::set_world_stamp(world, world.world_stamp() + 1);
    bool stale = false;
    const std::vector<prof::SpanSample> fresh = prof::prof_samples_on_fresh_thread([&] {
        PrepareResult result = prepare_commit(world, staged, journal.high_water(), 1, 0, transfers);
        stale = std::holds_alternative<StaleCommit>(result);
    });
    EXPECT_TRUE(stale);
    // The total is checked along with the two names: one span of each and two in all means that no
    // later step left a span, so the stale edit was turned away during validation.
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(commit_test_count(fresh, prof::names::kCommitValidate), 1u);
    EXPECT_EQ(commit_test_count(fresh, prof::names::kCommitPrepare), 1u);
}

// What a failed commit must leave as it was.
struct CommitTestSnapshot {
    IdCounters ids;
    std::uint64_t epoch = 0;
    std::uint64_t terrain_stamp = 0;
    std::size_t bodies = 0;
    // Counted apart from `bodies`: a failed commit could leave a body in the physics region that
    // the world does not list, or the other way round.
    std::size_t engine_bodies = 0;
    std::size_t journal = 0;

    static CommitTestSnapshot of(const World& world, const Journal& journal) {
        // The values are matched to the fields by position, so a new field needs its value added
        // here in the same place; the defaulted comparison then picks it up by itself.
        return {world.ids(),           world.topology_epoch(),
                world.terrain().volume.change_stamp(), world.bodies().size(),
                world.region().engine_body_count(),    journal.entries().size()};
    }
    friend bool operator==(const CommitTestSnapshot&, const CommitTestSnapshot&) = default;
};

const char* commit_test_describe(const PublishResult& result) {
    if (std::holds_alternative<CommittedEdit>(result))
        return "committed";
    return std::holds_alternative<StaleCommit>(result) ? "stale" : "failed";
}

// Runs a table of commits that must fail, and checks the exact error and that counters, stamps,
// body counts and journal are as they were. A row spoils the staged edit or the world before
// preparation, or changes the world between preparation and publication. The noisy world needs a
// transfer id for its bulk split; one row leaves it out and another sets it to 0.
TEST(PipelineCommit, FailuresChangeNothing) {
    using Spoil = std::function<void(World&, StagedEdit&, TickTransferIds&)>;
    struct Case {
        const char* name;
        /// The noisy slab world (its cut goes in bulk) instead of the slab on one column.
        bool noisy;
        /// Stage the cut that detaches the slab rather than a carve that detaches nothing.
        bool cut;
        // Runs before the snapshot is taken, so a counter it sets to UINT64_MAX or 0 belongs to
        // the state that has to survive.
        Spoil before_prepare;
        /// Run between preparation and publication.
        std::function<void(World&)> after_prepare;
        CommitError expected;
    };
    const Spoil none = [](World&, StagedEdit&, TickTransferIds&) {};
    // The rows with a zero entity or volume id set `cut`, because a detached child is what takes
    // an id from those counters. Transaction and journal numbers are used by a plain carve too; at
    // UINT64_MAX they count as exhausted.
    const Case cases[] = {
        {"transaction ids exhausted", false, true,
         [](World& w, StagedEdit&, TickTransferIds&) { WorldTestAccess::ids(w).next_transaction_id = UINT64_MAX; }, {},
         CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}}},
        {"journal sequence exhausted", false, true,
         [](World& w, StagedEdit&, TickTransferIds&) { WorldTestAccess::ids(w).next_journal_seq = UINT64_MAX; }, {},
         CommitError{CommitError::Ids{quarn_core::IdError::Exhausted}}},
        {"zero entity id with a detachment", false, true,
         [](World& w, StagedEdit&, TickTransferIds&) { WorldTestAccess::ids(w).next_entity_id = 0; }, {},
         CommitError{CommitError::Ids{quarn_core::IdError::Reserved}}},
        {"zero volume id with a detachment", false, true,
         [](World& w, StagedEdit&, TickTransferIds&) { WorldTestAccess::ids(w).next_volume_id = 0; }, {},
         CommitError{CommitError::Ids{quarn_core::IdError::Reserved}}},
        {"target gone", false, false, [](World&, StagedEdit& s, TickTransferIds&) { s.target = VolumeId{77}; }, {},
         CommitError{CommitError::TargetMissing{VolumeId{77}}}},
        {"no door at the hinge", false, false,
         [](World&, StagedEdit& s, TickTransferIds&) {
             s.payload = IntentPayload{kIntentDoor, 0, DoorDescription{2, 2, 60, 61, 62}};
         },
         {}, CommitError{CommitError::DoorSwingOccupied{}}},
        {"an edited brick is also retained", false, false,
         [](World& w, StagedEdit&, TickTransferIds&) {
             // The brick stays resident while its digest is also listed as retained, and the
             // commit has to report it as evicted geometry all the same.
             auto digest = w.terrain().volume.brick_digest({0, 0, 0});
             ASSERT_TRUE(digest);
             ASSERT_TRUE(WorldTestAccess::retained_digests_mut(w, kTerrainVolumeId).insert({0, 0, 0}, *digest));
         },
         {}, CommitError{CommitError::NeedsEvictedGeometry{kTerrainVolumeId, {{0, 0, 0}}}}},
        {"a plan for another volume", false, false,
         [](World&, StagedEdit& s, TickTransferIds&) { s.plan.volume = VolumeId{99}; }, {},
         CommitError{CommitError::ApplyLive{quarn_voxel::EditPlanError::wrong_volume(VolumeId{99}, kTerrainVolumeId)}}},
        {"a bulk split without a reserved transfer", true, true, none, {},
         CommitError{CommitError::BulkSplitNeedsTransferId{}}},
        {"a bulk split with transfer id 0", true, true,
         [](World&, StagedEdit&, TickTransferIds& t) { t.reserved = {0}; }, {},
         CommitError{CommitError::InvalidTickTransferIds{}}},
        {"a counter moved after preparation", false, true, none,
         [](World& w) {
             // One entity id taken in between is enough: the ids chosen during preparation would
             // no longer be the next ones, so publication has to refuse.
             IdCounters ids = w.ids();
             ++ids.next_entity_id;
             WorldTestAccess::advance_ids(w, ids);
         }, CommitError{CommitError::StateChanged{}}},
    };
    for (const Case& c : cases) {
        World world = c.noisy ? commit_support::noisy_slab_world() : commit_test_world();
        Journal journal;
        TickTransferIds transfers;
        StagedEdit staged = c.noisy ? commit_test_stage(world, {30, 10, 5}, 1)
                                    : c.cut ? commit_test_stage(world, {5, 10, 5}, 1)
                                            : commit_test_stage(world, {20, 7, 4}, 2);
        ASSERT_EQ(staged.detached.size(), c.cut ? 1u : 0u) << c.name;
        c.before_prepare(world, staged, transfers);
        CommitTestSnapshot before = CommitTestSnapshot::of(world, journal);
        PublishResult result;
        // An empty function means there is nothing to do between the stages, so publish_commit
        // goes from the staged edit to the end. Otherwise the two stages are called one after the
        // other with the change in between.
        if (c.after_prepare) {
            PrepareResult prepared = prepare_commit(world, staged, journal.high_water(), 1, 0, transfers);
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PreparedCommit>>(prepared)) << c.name;
            c.after_prepare(world);
            // Taken again, because the test's own change to the counters would otherwise be blamed
            // on the failed publication.
            before = CommitTestSnapshot::of(world, journal);
            result = publish_prepared_commit(WorldTestAccess::pipeline_world(world), journal,
                                             std::move(std::get<std::unique_ptr<PreparedCommit>>(prepared)), 1, 0);
        } else {
            result = publish_commit(WorldTestAccess::pipeline_world(world), journal, staged, 1, 0, transfers);
        }
        ASSERT_TRUE(std::holds_alternative<CommitError>(result)) << c.name << ": " << commit_test_describe(result);
        EXPECT_EQ(std::get<CommitError>(result).value, c.expected.value)
            << c.name << ": " << std::get<CommitError>(result).message();
        EXPECT_TRUE(CommitTestSnapshot::of(world, journal) == before) << c.name;
        EXPECT_TRUE(journal.entries().empty()) << c.name;
    }
}

TEST(PipelineCommit, TheJournalMarkGuardsPublication) {
    // With high-water 5 a commit prepared at sequence 5 is refused, one at 6 is appended.
    for (const std::uint64_t seq : {5u, 6u}) {
        World world = commit_test_world();
        Journal journal;
        JournalEntry earlier;
        earlier.journal_seq = quarn_core::JournalSeq{5};
        // An entry with nothing but its number set is enough to lift the journal's high-water mark
        // to 5. The world was built without that entry, so its counter is set by hand to 5 or 6
        // below.
        journal.append(std::move(earlier));
        IdCounters ids = world.ids();
        ids.next_journal_seq = seq;
        WorldTestAccess::advance_ids(world, ids);
        TickTransferIds transfers;
        const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
        PublishResult result = publish_commit(WorldTestAccess::pipeline_world(world), journal, staged, 1, 0, transfers);
        if (seq == 5) {
            ASSERT_TRUE(std::holds_alternative<CommitError>(result));
            EXPECT_EQ(std::get<CommitError>(result).message(), "prepared commit state changed before publication");
            EXPECT_EQ(journal.entries().size(), 1u);
        } else {
            ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result));
            EXPECT_EQ(journal.high_water().value, 6u);
        }
    }
}

// Brick (0, 0, 0) is edited by the cut and also holds the slab's cells x 28..31; brick (1, 0, 0)
// holds x 32..36. The second case retains them in reverse, so the expected list shows that the
// error follows coordinate order and that a brick needed for two reasons appears once.
TEST(PipelineCommit, EvictedMemberBricksAreListedOnceInOrder) {
    // The slab reaches across x = 32 into brick (1, 0, 0); the cut is in brick (0, 0, 0).
    quarn_voxel::Volume volume(kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, test_support::layered_brick(8, 1)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, test_support::layered_brick(8, 1)));
    commit_support::fill_box(volume, {28, 12, 4}, {36, 13, 6}, test_support::kStone);
    commit_support::fill_box(volume, {30, 8, 5}, {30, 11, 5}, test_support::kStone);
    struct Case {
        const char* name;
        std::vector<BrickCoord> retained;
        std::vector<BrickCoord> listed;
    };
    const Case cases[] = {
        {"only a member brick", {{1, 0, 0}}, {{1, 0, 0}}},
        {"the edited brick and a member brick", {{1, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}},
    };
    for (const Case& c : cases) {
        auto built = build_world_and_collision(test_support::setup_of(volume), false, {0, 0, 0}, 2);
        ASSERT_TRUE(built) << built.error().message();
        World& world = *built;
        const StagedEdit staged = commit_test_stage(world, {30, 10, 5}, 1);
        ASSERT_EQ(staged.detached.size(), 1u);
        // Retained while still resident: the read tokens hold, the commit's own check must see it.
        for (const BrickCoord& coord : c.retained)
            ASSERT_TRUE(WorldTestAccess::retained_digests_mut(world, kTerrainVolumeId).insert(coord, *world.terrain().volume.brick_digest(coord)));
        TickTransferIds transfers;
        PrepareResult result = prepare_commit(world, staged, {}, 1, 0, transfers);
        ASSERT_TRUE(std::holds_alternative<CommitError>(result)) << c.name;
        EXPECT_EQ(std::get<CommitError>(result).value,
                  (CommitError::Value{CommitError::NeedsEvictedGeometry{kTerrainVolumeId, c.listed}}))
            << c.name << ": " << std::get<CommitError>(result).message();
    }
}

// The farthest corner of the body's layers is sqrt(16^2 + 2^2 + 16^2) = 22.7 cells from the
// centre, inside the radius of 24, so the carve takes every cell. There are no colliders left to
// plan, and the body has to leave the world and the physics region alike.
TEST(PipelineCommit, ABodyLosingItsLastCellCommitsWithoutAColliderPlan) {
    World world = commit_test_world();
    const EntityId body = commit_support::add_body(world, 3, 9);
    // The body's four stone layers lie within a ball of 24 cells about (16, 2, 16).
    StagingRequest request;
    request.volume = world.volume(VolumeId{9})->volume;
    request.target = VolumeId{9};
    request.target_body = body.value();
    request.payload = IntentPayload{kIntentCarve, 0, {}};
    request.anchor = *Brush::create({16 * 256, 2 * 256, 16 * 256}, 24 * 256);
    request.request = quarn_core::RequestId{6};
    request.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    const StagingResult staged = stage_edit(std::move(request), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->detached.empty());

    TickTransferIds transfers;
    // Prepared here to look at the plan, and never published. publish_commit below starts again
    // from the same staged edit, which works because preparation leaves the world as it was.
    PrepareResult prepared = prepare_commit(world, *staged, {}, 1, 0, transfers);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PreparedCommit>>(prepared));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<std::unique_ptr<PreparedCommit>>(prepared)->collider_plan));

    Journal journal;
    const std::size_t engine_bodies = world.region().engine_body_count();
    PublishResult result = publish_commit(WorldTestAccess::pipeline_world(world), journal, *staged, 1, 0, transfers);
    ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result)) << commit_test_describe(result);
    // Rebuilding the colliders of a volume without a solid cell takes the body out of the world.
    EXPECT_EQ(world.volume(VolumeId{9}), nullptr);
    EXPECT_FALSE(world.bodies().contains(body));
    EXPECT_EQ(world.region().engine_body_count(), engine_bodies - 1);
    EXPECT_EQ(journal.entries().size(), 1u);
}

// Staging yields a structure index that the world can keep, but it fits the terrain it was built
// from. The commit installs it if the terrain's change stamp is still the one staging saw;
// otherwise the world ends up with no index or a different one.
TEST(PipelineCommit, TheWarmIndexIsRefreshedOnlyWhenTheTargetDidNotMoveSinceStaging) {
    for (const bool moved : {false, true}) {
        World world = commit_test_world();
        const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
        ASSERT_TRUE(staged.warm_index);
        if (moved) {
            // A brick far from every token: the tokens still hold, the change stamp does not.
            ASSERT_TRUE(WorldTestAccess::volume_mut_by_id(world, kTerrainVolumeId)
                            ->volume.insert_brick({9, 0, 9}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, {1})));
        }
        Journal journal;
        TickTransferIds transfers;
        PublishResult result = publish_commit(WorldTestAccess::pipeline_world(world), journal, staged, 1, 0, transfers);
        ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result)) << moved << ": " << commit_test_describe(result);
        const auto& warm = world.warm_structure_index();
        if (moved) {
            EXPECT_TRUE(!warm || warm->index != staged.warm_index);
            continue;
        }
        ASSERT_TRUE(warm.has_value());
        EXPECT_EQ(warm->index, staged.warm_index);
        // The kept index must carry the stamp the terrain has after the commit, since publishing
        // the carve changes the terrain.
        EXPECT_EQ(warm->change_stamp, world.terrain().volume.change_stamp());
        EXPECT_FALSE(warm->pending.has_value());
    }
}

// Noise ground in bricks (0, 0, 0) and (1, 0, 0) below y = 8, and two slabs over x 0..63, y 12..26,
// on columns at (30, 8..11, 14) and (30, 8..11, 16): slab A over z 0..14 all noise, slab B over
// z 16..30 noise in its first `noisy` cells (x fastest, then y, then z) and stone after. One carve
// cuts both columns; every blob of the cut stays under the inline limit, and their sum (two
// children and the source patch) comes near the control record's cap.
World commit_test_fit_world(std::int64_t noisy) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, {1})));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, {1})));
    commit_support::fill_noise(volume, {0, 0, 0}, {63, 7, 31}, 3);
    commit_support::fill_box(volume, {30, 8, 14}, {30, 11, 14}, test_support::kStone);
    commit_support::fill_box(volume, {30, 8, 16}, {30, 11, 16}, test_support::kStone);
    commit_support::fill_noise(volume, {0, 12, 0}, {63, 26, 14}, 5);
    commit_support::fill_box(volume, {0, 12, 16}, {63, 26, 30}, test_support::kStone);
    quarn_voxel::EditPlan noise(kTerrainVolumeId);
    // The seed starts at the same value in each call, so a world with more noise repeats the noise
    // cells of one with less and adds to them. The search in the cap test needs this to compare
    // its worlds. Materials run from 1 to kNoiseMaterials - 1, leaving out 0.
    std::uint64_t seed = 9;
    std::int64_t n = 0;
    for (std::int64_t z = 16; z <= 30 && n < noisy; ++z)
        for (std::int64_t y = 12; y <= 26 && n < noisy; ++y)
            for (std::int64_t x = 0; x < 64 && n < noisy; ++x, ++n)
                noise.push({x, y, z}, static_cast<quarn_voxel::MaterialId>(
                                          1 + quarn_core::splitmix_next(seed) % (commit_support::kNoiseMaterials - 1)));
    EXPECT_TRUE(volume.apply_edit_plan(noise));
    TerrainSetup setup{std::move(volume), commit_support::noisy_materials(), quarn_physics::PhysicsRegionSettings{},
                       CellBounds{{0, 0, 0}, {63, 63, 63}}, 0};
    auto world = build_world_and_collision(std::move(setup), false, {0, 0, 0}, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

struct CommitTestFit {
    std::uint64_t record_size = 0;
    bool inline_blobs = false;
    bool bulk = false;
};

/// The cut of the fit world's columns prepared at `tick` and commit counter `seq`, one transfer
/// reserved.
CommitTestFit commit_test_fit(std::int64_t noisy, std::uint64_t tick, std::uint64_t seq) {
    World world = commit_test_fit_world(noisy);
    // Cell z = 15 lies between the columns at z = 14 and 16, so a radius of one cell reaches both
    // and frees the two slabs in one cut.
    const StagedEdit staged = commit_test_stage(world, {30, 10, 15}, 1);
    EXPECT_EQ(staged.detached.size(), 2u);
    TickTransferIds transfers;
    // With an id in reserve, geometry that does not fit falls back to a bulk transfer; without one
    // the preparation would end in BulkSplitNeedsTransferId.
    transfers.reserved = {900};
    PrepareResult result = prepare_commit(world, staged, {}, tick, seq, transfers);
    const auto* prepared = std::get_if<std::unique_ptr<PreparedCommit>>(&result);
    if (prepared == nullptr) {
        ADD_FAILURE() << noisy << ": "
                      << (std::holds_alternative<CommitError>(result) ? std::get<CommitError>(result).message() : "stale");
        return {};
    }
    const auto& ops = (*prepared)->transaction.ops;
    CommitTestFit fit;
    fit.inline_blobs = std::any_of(ops.begin(), ops.end(), [](const quarn_protocol::TopologyOp& op) {
        return std::holds_alternative<quarn_protocol::TopologyOp::SplitBaseline>(op.value);
    });
    fit.bulk = (*prepared)->split_baseline.has_value();
    const auto record = quarn_protocol::encode_record((*prepared)->transaction, UINT64_MAX);
    EXPECT_TRUE(record);
    fit.record_size = record ? record->size() : 0;
    return fit;
}

/// The smallest value whose varint takes `bytes` bytes.
std::uint64_t commit_test_varint_of(std::uint64_t bytes) { return bytes <= 1 ? 1 : std::uint64_t{1} << (7 * (bytes - 1)); }

TEST(PipelineCommit, ARecordOfExactlyTheCapFitsAndOneByteMoreFallsBack) {
    // The cut's runs are far too many, so its geometry goes inline as blobs and the record is
    // measured again: the most noise cells for which the blobs still fit at a one-byte tick and
    // counter, then the record grown a byte at a time through the varints of the two.
    std::int64_t lo = 0;
    std::int64_t hi = 64 * 15 * 15;
    while (lo < hi) {
        // Rounds up so that `lo = mid` moves forward: with lo = 0 and hi = 1 the middle is 1.
        // Rounded down it would be 0 and the loop would not end. The search takes for granted that
        // more noise does not bring a bulk split back inline.
        const std::int64_t mid = (lo + hi + 1) / 2;
        if (!commit_test_fit(mid, 1, 1).bulk)
            lo = mid;
        else
            hi = mid - 1;
    }
    const CommitTestFit base = commit_test_fit(lo, 1, 1);
    ASSERT_TRUE(base.inline_blobs);
    ASSERT_FALSE(base.bulk);
    ASSERT_LE(base.record_size, 65536u);
    const std::uint64_t short_by = 65536 - base.record_size;
    // A 64-bit varint takes one to ten bytes, so tick and counter can add nine bytes each, 18 in
    // all. The loop below also needs one byte beyond the gap, which leaves 17 for the gap itself.
    ASSERT_LE(short_by, 17u) << "the blobs step by more than the varints can make up";
    for (const std::uint64_t extra : {short_by, short_by + 1}) {
        // The tick takes the first nine extra bytes and the counter the rest. For 12 extra bytes
        // the tick is 1 + 9 = 10 bytes long and the counter 1 + 12 - 9 = 4; the smallest value
        // with a varint of 4 bytes is 1 << 21.
        const std::uint64_t tick_bytes = 1 + std::min<std::uint64_t>(extra, 9);
        const std::uint64_t seq_bytes = 1 + extra - (tick_bytes - 1);
        const CommitTestFit fit = commit_test_fit(lo, commit_test_varint_of(tick_bytes), commit_test_varint_of(seq_bytes));
        if (extra == short_by) {
            EXPECT_EQ(fit.record_size, 65536u);
            EXPECT_TRUE(fit.inline_blobs);
            EXPECT_FALSE(fit.bulk);
        } else {
            EXPECT_TRUE(fit.bulk) << "a record of 65537 bytes stays inline";
            EXPECT_FALSE(fit.inline_blobs);
        }
    }
}

// A rotation that is not finite or too short to normalise is replaced by the identity. Others are
// scaled to length one, so {0, 4, 0, 0} becomes {0, 1, 0, 0}. The translation is the origin plus
// the body's position, 10 + 1 = 11 in x, whatever the rotation.
TEST(PipelineCommit, AParentWithoutAUsableRotationTurnsItsChildrenByTheIdentity) {
    // A physics body whose rotation went bad keeps its place: the children take it unturned.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::array<float, 4> rotation;
        std::array<double, 4> used;
    };
    const Case cases[] = {
        {"not finite", {nan, 0, 0, 1}, {0, 0, 0, 1}},
        {"infinite", {0, inf, 0, 1}, {0, 0, 0, 1}},
        {"near zero", {0, 0, 0, 1e-8f}, {0, 0, 0, 1}},
        {"unnormalised", {0, 0, 0, 2}, {0, 0, 0, 1}},
        {"a half turn about y", {0, 4, 0, 0}, {0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        quarn_physics::BodyState state;
        state.translation = {1, 2, 3};
        state.rotation = c.rotation;
        quarn_physics::BodyMassSummary pose;
        pose.centre_of_mass = {0.5f, 0, 0};
        const ParentMotion motion = parent_motion_from({10, 0, 0}, state, pose, {0.5f, 0, 0});
        EXPECT_EQ(motion.rotation, c.used) << c.name;
        EXPECT_EQ(motion.translation, (std::array<double, 3>{11, 2, 3})) << c.name;
        // The reference point: one metre along x from the body, turned by the rotation used.
        const double along = c.used[1] == 1 ? -1.0 : 1.0;
        EXPECT_EQ(motion.reference, (std::array<double, 3>{11 + along, 2, 3})) << c.name;
    }
}

} // namespace
} // namespace quarn_sim
