#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <quarn_sim/commit.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/staging.hpp>
#include <quarn_sim/world.hpp>

#include "world_test_support.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;

// Brick (0, 0, 0) stone below y = 8 with a stone slab at y 12..13 over x, z 4..6 held up by one
// column at (5, 8..11, 5); brick (1, 0, 0) stone below y = 8. One collider per brick.
World commit_test_world() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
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

StagedEdit commit_test_stage(const World& world, GlobalCell cell, std::int64_t radius_cells,
                             std::uint16_t kind = kIntentCarve) {
    StagingRequest request;
    request.volume = world.terrain().volume;
    request.target = kTerrainVolumeId;
    request.payload = IntentPayload{kind, kind == kIntentFill ? test_support::kStone : quarn_voxel::MaterialId{0}, {}};
    request.anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius_cells * 256);
    request.request = quarn_core::RequestId{5};
    request.scan = {world.structure_scan_param(), world.world_stamp(), world.topology_epoch()};
    StagingResult staged = stage_edit(std::move(request), std::nullopt);
    EXPECT_TRUE(staged) << staged.error().message();
    return std::move(*staged);
}

std::size_t commit_test_count(const std::vector<prof::SpanSample>& samples, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [&](const prof::SpanSample& s) { return s.name == name; }));
}

TEST(PipelineCommit, CarveWithoutDetachmentPublishesAndJournals) {
    World world = commit_test_world();
    Journal journal;
    TickTransferIds transfers;
    const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
    ASSERT_TRUE(staged.detached.empty());
    const std::uint64_t epoch = world.topology_epoch();
    const std::size_t bodies = world.bodies().size();
    PublishResult result = publish_commit(world, journal, staged, 9, 3, transfers);
    ASSERT_TRUE(std::holds_alternative<CommittedEdit>(result))
        << (std::holds_alternative<CommitError>(result) ? std::get<CommitError>(result).message() : "stale");
    const CommittedEdit& committed = std::get<CommittedEdit>(result);
    EXPECT_TRUE(committed.children.empty());
    EXPECT_FALSE(committed.detached_any);
    EXPECT_EQ(committed.transaction_id, 1u);
    EXPECT_EQ(committed.journal_seq.value, 1u);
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

TEST(PipelineCommit, CuttingTheColumnDetachesTheSlabAsAChild) {
    World world = commit_test_world();
    Journal journal;
    TickTransferIds transfers;
    const StagedEdit staged = commit_test_stage(world, {5, 10, 5}, 1);
    ASSERT_EQ(staged.detached.size(), 1u);
    const std::uint64_t epoch = world.topology_epoch();
    PublishResult result = publish_commit(world, journal, staged, 1, 0, transfers);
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
    world.set_world_stamp(world.world_stamp() + 1);
    const std::size_t before = prof::thread_samples().size();
    PrepareResult result = prepare_commit(world, staged, journal.high_water(), 1, 0, transfers);
    EXPECT_TRUE(std::holds_alternative<StaleCommit>(result));
    const std::vector<prof::SpanSample> all = prof::thread_samples();
    const std::vector<prof::SpanSample> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                              all.end());
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(commit_test_count(fresh, prof::names::kCommitValidate), 1u);
    EXPECT_EQ(commit_test_count(fresh, prof::names::kCommitPrepare), 1u);
}

TEST(PipelineCommit, FailuresChangeNothing) {
    struct Case {
        const char* name;
        void (*spoil)(World&);
        std::string_view text;
    };
    const Case cases[] = {
        {"transaction ids exhausted", [](World& w) { w.ids().next_transaction_id = UINT64_MAX; }, "id space exhausted"},
        {"journal sequence exhausted", [](World& w) { w.ids().next_journal_seq = UINT64_MAX; }, "id space exhausted"},
        {"zero entity id with a detachment", [](World& w) { w.ids().next_entity_id = 0; }, "id value zero is reserved"},
    };
    for (const Case& c : cases) {
        World world = commit_test_world();
        Journal journal;
        TickTransferIds transfers;
        const StagedEdit staged = commit_test_stage(world, {5, 10, 5}, 1);
        c.spoil(world);
        const IdCounters ids = world.ids();
        const std::uint64_t epoch = world.topology_epoch();
        const std::uint64_t stamp = world.terrain().volume.change_stamp();
        const std::size_t bodies = world.bodies().size();
        PublishResult result = publish_commit(world, journal, staged, 1, 0, transfers);
        ASSERT_TRUE(std::holds_alternative<CommitError>(result)) << c.name;
        EXPECT_NE(std::get<CommitError>(result).message().find(c.text), std::string::npos)
            << c.name << ": " << std::get<CommitError>(result).message();
        EXPECT_EQ(world.ids(), ids) << c.name;
        EXPECT_EQ(world.topology_epoch(), epoch) << c.name;
        EXPECT_EQ(world.terrain().volume.change_stamp(), stamp) << c.name;
        EXPECT_EQ(world.bodies().size(), bodies) << c.name;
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
        journal.append(std::move(earlier));
        world.ids().next_journal_seq = seq;
        TickTransferIds transfers;
        const StagedEdit staged = commit_test_stage(world, {20, 7, 4}, 2);
        PublishResult result = publish_commit(world, journal, staged, 1, 0, transfers);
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

} // namespace
} // namespace quarn_sim
