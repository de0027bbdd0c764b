/*
 * Drives a client-side Replica with transactions produced by a FakeServer and checks the outcome,
 * the world hash and the bookkeeping that follow. Most tests share one path: the server edits its
 * own terrain and returns a transaction, the test alters or withholds something, the replica
 * applies, holds or rejects it, and a geometry patch, bulk transfer or catalogue then releases
 * what was held. The server changes its terrain as soon as it builds a transaction, so the order
 * of server calls fixes the revisions and hashes that later transactions name. The remaining tests
 * cover the cell change queue, the operation filter used for splits, and log filtering by target.
 */
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <quarn_core/log.hpp>

#include "quarn_replica/replica.hpp"
#include "quarn_replica/staged_baseline.hpp"
#include "quarn_replica/transaction_ops.hpp"
#include <quarn_replica/testing/replica_fixture.hpp>

namespace quarn_replica {
namespace {

using namespace quarn_replica::testing;
using Outcome = TransactionOutcome;
using quarn_protocol::BaselineBrick;
using quarn_protocol::BrickPayload;

// Flattens an outcome into one string, so a table row can state the expected kind and its detail
// together. A held outcome gives the number of repairs it requests: "held 0" means the transaction
// waits without asking for a brick, and "held 2" that it asks for two.
std::string describe(const Outcome& outcome) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The final else serves whatever alternative is left and reads v.reason, so a new
            // alternative without that member stops the build here instead of being described
            // wrongly.
            if constexpr (std::is_same_v<T, Outcome::Applied>)
                return "applied";
            else if constexpr (std::is_same_v<T, Outcome::Duplicate>)
                return "duplicate";
            else if constexpr (std::is_same_v<T, Outcome::Held>)
                return "held " + std::to_string(v.repairs.size());
            else if constexpr (std::is_same_v<T, Outcome::HeldForBulk>)
                return "held for bulk " + std::to_string(v.transfer_id);
            else
                return "rejected: " + v.reason;
        },
        outcome.value);
}

// Swaps the operations but keeps the id, tick, before entries and result hashes of the transaction
// passed in. The hashes therefore still describe the original edit, which matters once a case gets
// as far as the hash check.
TopologyTransaction with_ops(TopologyTransaction tx, std::vector<TopologyOp> ops) {
    tx.ops = std::move(ops);
    return tx;
}

// Runs one transaction per table row and compares the full outcome text, so a change to the
// wording of a refusal fails here. Setup may first put the replica into a state, such as a pending
// catalogue or an existing split, and it returns the transaction to be judged.
TEST(ReplicaTransactions, OutcomesAndRefusalTexts) {
    using Setup = std::function<TopologyTransaction(Replica&, FakeServer&)>;
    // Encodes a volume with a single uniform stone brick at revision 1. The volume id and the
    // cell-size code are parameters because the split baseline cases each put a wrong value in one
    // of them.
    const auto blob = [](std::uint64_t id, std::uint8_t code) {
        quarn_protocol::BaselineVolume v{id, code, {}, std::nullopt,
                                         {{{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{kStone}}}}};
        return v.encode_blob();
    };
    const struct {
        const char* name;
        Setup setup;
        std::string expected;
    } cases[] = {
        {"brush", [](Replica&, FakeServer& s) { return s.brush({4, 31, 4}, 2, 0); }, "applied"},
        {"duplicate",
         [](Replica& r, FakeServer& s) {
             auto tx = s.brush({4, 31, 4}, 2, 0);
             r.apply_transaction(tx);
             return tx;
         },
         "duplicate"},
        {"reused id",
         [](Replica& r, FakeServer& s) {
             auto tx = s.brush({4, 31, 4}, 2, 0);
             r.apply_transaction(tx);
             // The id stays the same while the operation list grows by one, so the replica has to
             // compare the payload as well as the id. An id check alone would report a duplicate.
             tx.ops.push_back(tx.ops.front());
             return tx;
         },
         "rejected: transaction ID reused with different payload"},
        {"held reused id",
         [](Replica& r, FakeServer& s) {
             // With the catalogue pending, the first copy is queued rather than applied, so the
             // second is compared with a held record. That path has its own refusal text.
             r.mark_catalogue_pending(1);
             auto tx = s.brush({4, 31, 4}, 2, 0);
             r.apply_transaction(tx);
             // A tick that differs by one is enough to count as a different payload, even with
             // identical operations.
             tx.tick += 1;
             return tx;
         },
         "rejected: held transaction ID reused with different payload"},
        {"bulk bound",
         [](Replica& r, FakeServer& s) {
             auto first = with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::BulkSourcePatch{kTerrain, 7}}});
             EXPECT_EQ(describe(r.apply_transaction(first)), "held for bulk 7");
             // The second brush call yields a new transaction id, but the operation names transfer
             // 7 again. One transfer can release one transaction, so the later claim is refused
             // and the first keeps its place.
             return with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::BulkSourcePatch{kTerrain, 7}}});
         },
         "rejected: bulk transfer is already bound to another transaction"},
        {"repair bound",
         [](Replica& r, FakeServer& s) {
             // Each waits for a brick the replica lacks.
             auto waiting = s.brush({4, 31, 4}, 1, 0);
             // The terrain has no brick at (3, 1, 3), so a before entry asking for revision 5
             // there can't be met and the transaction must wait for a repair.
             waiting.before = {{kTerrain, {3, 1, 3}, Revision{5}}};
             for (std::uint64_t i = 0; i < 4096; ++i) {
                 // Distinct ids make these 4096 separate waiting entries. Starting at 100000 keeps
                 // them clear of the small ids the server hands out, which begin at 1.
                 waiting.id = 100000 + i;
                 EXPECT_TRUE(r.apply_transaction(waiting).is<Outcome::Held>());
             }
             auto tx = s.brush({4, 31, 4}, 1, 0);
             // The extra entry makes this transaction need a repair too. It would be the 4097th to
             // wait, so it is refused instead of held.
             tx.before.push_back({kTerrain, {3, 1, 3}, Revision{5}});
             return tx;
         },
         "rejected: 4096 transactions are waiting for repair patches; the bound is 4096"},
        {"mismatch without before",
         [](Replica&, FakeServer& s) {
             auto tx = s.brush({4, 31, 4}, 1, 0);
             // Repairs are requested for the bricks in the before list. With that list empty there
             // is nothing to ask for, so the mismatch ends in a rejection instead of a hold; the
             // expected text shows this as "0 before".
             tx.before.clear();
             tx.result_hashes[0].digest[0] ^= 1;
             return tx;
         },
         "rejected: result hash mismatch for volume 1 (tx 1 tick 100: 1 ops, 0 before, 0 evicted bricks in volume)"},
        {"no ops", [](Replica&, FakeServer& s) { return with_ops(s.brush({4, 31, 4}, 1, 0), {}); },
         "rejected: invalid transaction: record is internally inconsistent: transaction has no operations"},
        {"unknown result volume",
         [](Replica&, FakeServer& s) {
             auto tx = s.brush({4, 31, 4}, 1, 0);
             tx.result_hashes.push_back({VolumeId{9}, {}});
             return tx;
         },
         "rejected: result hash names unknown volume 9"},
        {"brush unknown volume",
         [](Replica&, FakeServer& s) {
             return with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::Brush{VolumeId{9}, {0, 0, 0}, 256, 0}}});
         },
         "rejected: brush targets unknown volume 9"},
        {"cells unknown volume",
         [](Replica&, FakeServer& s) {
             return with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::CellRun{VolumeId{9}, {0, 0, 0}, 1, 0}}});
         },
         "rejected: cell run targets unknown volume 9"},
        {"split without cells",
         [](Replica&, FakeServer& s) {
             // A split child must be given cells by a later operation of the same transaction.
             // Here none follows, and an empty child is refused.
             return with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::SplitChild{kTerrain, VolumeId{20}, 30}}});
         },
         "rejected: split-off child received no cells"},
        {"split onto terrain",
         [](Replica&, FakeServer& s) {
             return with_ops(s.brush({4, 31, 4}, 1, 0), {{TopologyOp::SplitChild{kTerrain, kTerrain, 30}},
                                                        {TopologyOp::CellRun{kTerrain, {4, 31, 4}, 1, kStone}}});
         },
         "rejected: split child volume 1 is the terrain volume"},
        {"split onto another body",
         [](Replica& r, FakeServer& s) {
             EXPECT_EQ(describe(r.apply_transaction(split_transaction(s))), "applied");
             // Volume 20 already belongs to body 30 after the first split, so naming it for body
             // 31 would give one volume two owners.
             return with_ops(s.brush({40, 31, 4}, 1, 0), {{TopologyOp::SplitChild{kTerrain, VolumeId{20}, 31}},
                                                         {TopologyOp::CellRun{VolumeId{20}, {4, 31, 4}, 1, kStone}}});
         },
         "rejected: split child volume 20 belongs to body 30"},
        {"second volume for a body",
         [](Replica& r, FakeServer& s) {
             EXPECT_EQ(describe(r.apply_transaction(split_transaction(s))), "applied");
             // This is the reverse conflict: the volume id is new, but body 30 already owns volume
             // 20. Volumes and bodies pair one to one.
             return with_ops(s.brush({40, 31, 4}, 1, 0), {{TopologyOp::SplitChild{kTerrain, VolumeId{21}, 30}},
                                                         {TopologyOp::CellRun{VolumeId{21}, {8, 31, 4}, 1, kStone}}});
         },
         "rejected: split body 30 owns two volumes"},
        {"two volumes for one body in one transaction",
         [](Replica&, FakeServer& s) {
             // Neither volume exists before this transaction, so the conflict can be found only by
             // also looking at the pairs created earlier in the same operation list.
             return with_ops(s.brush({40, 31, 4}, 1, 0), {{TopologyOp::SplitChild{kTerrain, VolumeId{21}, 30}},
                                                         {TopologyOp::CellRun{VolumeId{21}, {8, 31, 4}, 1, kStone}},
                                                         {TopologyOp::SplitChild{kTerrain, VolumeId{22}, 30}},
                                                         {TopologyOp::CellRun{VolumeId{22}, {12, 31, 4}, 1, kStone}}});
         },
         "rejected: split body 30 owns two volumes"},
        {"split baseline names another volume",
         [&](Replica&, FakeServer& s) {
             // The operation creates volume 20 while its encoded baseline says 21. The two ids are
             // compared, so a baseline can't be installed under another volume's id.
             return with_ops(s.brush({4, 31, 4}, 1, 0),
                             {{TopologyOp::SplitBaseline{kTerrain, VolumeId{20}, 30, blob(21, 0)}}});
         },
         "rejected: split baseline volume 21 does not match child volume 20"},
        {"split baseline cell size",
         [&](Replica&, FakeServer& s) {
             return with_ops(s.brush({4, 31, 4}, 1, 0),
                             {{TopologyOp::SplitBaseline{kTerrain, VolumeId{20}, 30, blob(20, 2)}}});
         },
         "rejected: split baseline unknown cell-size code 2"},
        {"split bulk without the child",
         [](Replica& r, FakeServer& s) {
             // The transfer arrives before the transaction that names it. It releases nothing yet,
             // hence the empty result, but its payload is kept, so the next transaction is judged
             // at once against a payload that has no volume 20.
             EXPECT_TRUE(r.accept_bulk_transfer(5, {}).empty());
             return with_ops(s.brush({4, 31, 4}, 1, 0),
                             {{TopologyOp::BulkSplitBaseline{kTerrain, VolumeId{20}, 30, 5}}});
         },
         "rejected: bulk split baseline is missing volume 20"},
    };
    for (const auto& c : cases) {
        // A new replica and server for each row keep ids, held transactions and split bodies from
        // leaking into the next case.
        Replica replica = Replica::from_fixture(test_terrain());
        FakeServer server;
        const TopologyTransaction tx = c.setup(replica, server);
        // Both values are read after the setup has run, because some setups apply a split
        // themselves, which adds a volume and moves the stamp. Reading them earlier would blame
        // the rejected transaction for those changes.
        const auto volumes = replica.volumes().size();
        const auto stamp = replica.change_stamp();
        const Outcome outcome = replica.apply_transaction(tx);
        EXPECT_EQ(describe(outcome), c.expected) << c.name;
        // A rejection must leave no trace: the same stamp, and no child volume left over from
        // operations that ran before the refusal.
        if (outcome.is<Outcome::Rejected>()) {
            EXPECT_EQ(replica.change_stamp(), stamp) << c.name;
            EXPECT_EQ(replica.volumes().size(), volumes) << c.name;
        }
    }
}

// Transactions that wait for the terrain catalogue have their own bound of 4096. They ask for no
// repairs, which is why each one reads "held 0".
TEST(ReplicaTransactions, CatalogueQueueIsBounded) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    replica.mark_catalogue_pending(1);
    const auto first = server.brush({4, 31, 4}, 1, 0);
    for (std::uint64_t i = 0; i < 4096; ++i) {
        auto tx = first;
        // The ids run from 1000 to 5095, so 99999 below is new to the queue while 1000 is already
        // in it.
        tx.id = 1000 + i;
        ASSERT_EQ(describe(replica.apply_transaction(tx)), "held 0");
    }
    auto next = first;
    next.id = 99999;
    EXPECT_EQ(describe(replica.apply_transaction(next)),
              "rejected: 4096 transactions are waiting for the terrain catalogue; the bound is 4096");
    auto again = first;
    again.id = 1000;
    // A resend of a queued transaction is recognised even when the queue is full. The duplicate
    // check has to come before the bound check, or a harmless resend would be reported as an
    // overflow.
    EXPECT_EQ(describe(replica.apply_transaction(again)), "duplicate");
}

// Changes from several applied transactions collect in order until they are taken, and the split
// flag travels with them. A reader thus sees the cut cells and the split together.
TEST(ReplicaCellChanges, AppliedChangesWaitForTheFrameWithTheSplit) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    ASSERT_EQ(describe(replica.apply_transaction(server.cells({8, 31, 4}, 3, 0))), "applied");
    // A transaction the replica does not apply queues nothing.
    FakeServer other;
    // The second server would otherwise start at the same id as the first, and its transaction
    // would be judged as a reused id instead of by its content.
    other.next_id = 900;
    auto mismatch = other.cells({12, 31, 4}, 1, 0);
    mismatch.result_hashes[0].digest[0] ^= 1;
    ASSERT_NE(describe(replica.apply_transaction(mismatch)), "applied");
    ASSERT_EQ(describe(replica.apply_transaction(split_transaction(server))), "applied");

    const CellChangeQueue::Taken taken = replica.take_cell_changes();
    // The run covers three cells but leaves one entry, at its first cell. Entries come out oldest
    // first, each with the cell, the old material and the new one.
    EXPECT_EQ(taken.changes, (std::vector<RecentCellEdit>{{{8, 31, 4}, kStone, 0}, {{4, 31, 4}, kStone, 0}}));
    EXPECT_TRUE(taken.terrain_split);
    const CellChangeQueue::Taken again = replica.take_cell_changes();
    EXPECT_TRUE(again.changes.empty());
    EXPECT_FALSE(again.terrain_split) << "the split was taken with its changes";

    // Cell (9, 31, 4) was emptied by the first run, which covered x from 8 to 10, so filling it
    // now is recorded as a change from 0 to stone.
    ASSERT_EQ(describe(replica.apply_transaction(server.cells({9, 31, 4}, 1, kStone))), "applied");
    const CellChangeQueue::Taken air_to_stone = replica.take_cell_changes();
    EXPECT_EQ(air_to_stone.changes, (std::vector<RecentCellEdit>{{{9, 31, 4}, 0, kStone}}));
    EXPECT_FALSE(air_to_stone.terrain_split);
}

// Pushes three changes more than the queue can hold, in one batch. The cells with x of 0, 1 and 2
// are dropped, so the front is x = 3 and the back is x = kCapacity + 2.
TEST(ReplicaCellChanges, PastTheBoundTheOldestAreDroppedAndCounted) {
    CellChangeQueue queue;
    TransactionCellChanges applied;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(CellChangeQueue::kCapacity) + 3; ++i)
        applied.changes.push_back({{i, 0, 0}, 0, kStone});
    queue.push(applied);
    EXPECT_EQ(queue.size(), CellChangeQueue::kCapacity);
    EXPECT_EQ(queue.dropped(), 3u);
    const auto taken = queue.take();
    ASSERT_EQ(taken.changes.size(), CellChangeQueue::kCapacity);
    EXPECT_EQ(taken.changes.front().cell, (GlobalCell{3, 0, 0}));
    EXPECT_EQ(taken.changes.back().cell.x, static_cast<std::int64_t>(CellChangeQueue::kCapacity) + 2);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.dropped(), 3u) << "the count outlives the take";
}

// Follows a body from motion samples that precede it, through the split that creates it, to the
// cut that removes it. The volume map, both owner maps and the motion records must agree at each
// stage.
TEST(ReplicaTransactions, SplitBuildsTheChildBody) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    const auto stamp = replica.change_stamp();
    // A stale sample of another body, and a sample of the body that arrived before the body did.
    quarn_protocol::MotionSnapshot early;
    early.entity = 31;
    early.server_tick = 10;
    // False means that no such body exists yet. The sample isn't lost: it is put aside, and the
    // count of two deferred samples below covers this one and the next.
    EXPECT_FALSE(replica.record_body_motion(early));
    early.entity = 30;
    early.server_tick = 99;
    replica.raise_latest_tick(95);
    EXPECT_FALSE(replica.record_body_motion(early));
    ASSERT_EQ(replica.motion().deferred_motion().size(), 2u);
    const Outcome outcome = replica.apply_transaction(split_transaction(server));
    ASSERT_TRUE(outcome.is<Outcome::Applied>()) << describe(outcome);
    EXPECT_EQ(outcome.get<Outcome::Applied>()->created_bodies, std::vector<std::uint64_t>{30});
    // This reference points into the replica's own volume map. The cut below erases volume 20, so
    // child must not be read after that transaction is applied.
    const Volume& child = replica.volumes().at(VolumeId{20});
    // Both corners name brick (0, 0, 0) and the volume still holds two solid cells, so the bounds
    // are inclusive and this box is one brick wide on each axis.
    EXPECT_EQ(child.bounds(), (quarn_voxel::VolumeBounds{{0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(count_solid_cells(child), 2u);
    EXPECT_EQ(replica.volume_owners().at(VolumeId{20}), 30u);
    EXPECT_EQ(replica.body_volumes().at(30), VolumeId{20});
    EXPECT_EQ(replica.motion().body_motion().at(30).volume_id, VolumeId{20});
    ASSERT_TRUE(replica.motion().body_motion().at(30).newest);
    EXPECT_EQ(replica.motion().body_motion().at(30).newest->tick, 99u);
    // Body 30 took over its sample from tick 99. The tick 10 sample for body 31 was discarded,
    // since that body was not created and nothing is left deferred.
    EXPECT_TRUE(replica.motion().deferred_motion().empty());
    // Cutting the terrain and building the child count as one change, because the stamp moves once
    // for the transaction and not once per operation.
    EXPECT_EQ(replica.change_stamp(), stamp + 1);
    EXPECT_EQ(replica.recent_cell_edits().terrain_splits, 1u);
    // The single entry is the cell taken out of the terrain. The cells written into the child
    // volume are not listed as edits.
    ASSERT_EQ(replica.recent_cell_edits().entries.size(), 1u);
    EXPECT_EQ(replica.recent_cell_edits().entries[0], (RecentCellEdit{{4, 31, 4}, kStone, 0}));
    EXPECT_EQ(replica.world_hash(), scratch_world_hash(replica));

    // Cutting the child's last cells removes the dead body; the terrain stamp does not move.
    const TopologyTransaction cut = cut_child_transaction(child, 30, 50);
    const auto stamp_before = replica.change_stamp();
    const Outcome removed = replica.apply_transaction(cut);
    ASSERT_TRUE(removed.is<Outcome::Applied>()) << describe(removed);
    EXPECT_EQ(removed.get<Outcome::Applied>()->removed_bodies, std::vector<std::uint64_t>{30});
    EXPECT_FALSE(replica.volumes().contains(VolumeId{20}));
    // The id is remembered as removed, in addition to being erased from the live maps.
    EXPECT_TRUE(replica.removed_bodies().contains(30));
    EXPECT_FALSE(replica.motion().body_motion().contains(30));
    EXPECT_FALSE(replica.body_volumes().contains(30));
    EXPECT_EQ(replica.change_stamp(), stamp_before);
}

// A wrong result hash is treated as a sign that the replica's bricks may differ, so the
// transaction is kept and its bricks are requested again.
TEST(ReplicaTransactions, MismatchHoldsWithRepairsAndBacksOff) {
    LogCapture log;
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    // A brick is 32 cells wide, so x = 32 is the first column of brick 1 and y = 31 the last row
    // of brick 0. The brush crosses both borders, which gives more than one before entry.
    auto tx = server.brush({32, 31, 4}, 3, 0);
    ASSERT_GE(tx.before.size(), 2u);
    tx.result_hashes[0].digest[5] ^= 0x40;
    const auto hash_before = replica.world_hash();
    const Outcome held = replica.apply_transaction(tx);
    ASSERT_TRUE(held.is<Outcome::Held>()) << describe(held);
    const auto& repairs = held.get<Outcome::Held>()->repairs;
    // A repair is requested for each before entry, including bricks whose revisions already match,
    // because the hash can't tell which brick is the wrong one.
    ASSERT_EQ(repairs.size(), tx.before.size());
    for (std::size_t i = 0; i < repairs.size(); ++i) {
        // Bricks the brush creates above the stone are not resident: known revision 0.
        const std::uint64_t known = tx.before[i].brick.y == 0 ? 1 : 0;
        EXPECT_EQ(repairs[i], repair_item(kTerrain, tx.before[i].brick, tx.before[i].revision.value, known));
    }
    const std::string warning = "result hash mismatch; repairing the transaction's bricks instead of dropping it";
    EXPECT_EQ(log.count(warning), 1u);
    // The operations must run before the result can be hashed, so an unchanged world hash shows
    // that their effect was undone when the transaction was held.
    EXPECT_EQ(replica.world_hash(), hash_before);
    EXPECT_TRUE(replica.repair_held().contains(tx.id));

    // Ten ticks later the same transaction is still held, but it sends no new repair requests and
    // logs no second warning. Without that wait, each resend would ask for the same bricks again.
    replica.raise_latest_tick(replica.latest_tick() + 10);
    EXPECT_EQ(describe(replica.apply_transaction(tx)), "held 0");
    EXPECT_EQ(log.count(warning), 1u);
}

TEST(ReplicaTransactions, PatchThenDrainAppliesTheHeldTransaction) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    const auto missed = server.brush({4, 20, 4}, 2, 0);
    // This copy must be taken between the two brushes. It then holds exactly the revision that the
    // next transaction names as its starting point; taken later, it would already contain that
    // edit.
    const Brick repaired = **server.terrain.brick({0, 0, 0});
    const auto next = server.brush({6, 20, 6}, 2, 0);

    const Outcome held = replica.apply_transaction(next);
    ASSERT_EQ(describe(held), "held 1");
    // The replica is asked to move from revision 1, which it has, to the revision left by the
    // brush it missed.
    EXPECT_EQ(held.get<Outcome::Held>()->repairs[0],
              repair_item(kTerrain, {0, 0, 0}, repaired.revision().value, 1));

    quarn_protocol::BaselineWorld patch;
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                             {BaselineBrick{{0, 0, 0}, repaired.revision().value, repaired.modified_air(),
                                            BrickPayload{BrickPayload::Dense{repaired.to_dense()}}}}});
    ASSERT_TRUE(replica.apply_geometry_patch(patch));
    // The patch only installs bricks. Held transactions are tried again when this is called, and
    // each result comes back paired with its transaction id.
    const auto results = replica.drain_held_transactions();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, next.id);
    EXPECT_EQ(describe(results[0].second), "applied");
    EXPECT_TRUE(replica.repair_held().empty());
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
    // The missed brush finally arrives, but the patch already contained its effect. Its before
    // entry is older than the resident brick, so it counts as done and is not cut a second time.
    EXPECT_EQ(describe(replica.apply_transaction(missed)), "duplicate");
}

TEST(ReplicaTransactions, BulkTransferReleasesItsTransaction) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    auto tx = server.brush({4, 20, 4}, 1, 0);
    // The patch reinstalls what the server now has at brick (0, 0, 0).
    const Brick brick = **server.terrain.brick({0, 0, 0});
    // The brush is replaced by a reference to transfer 7, while the result hash of the real edit
    // stays. The transaction can therefore succeed only if the transferred brick reproduces the
    // server's terrain.
    tx.ops = {{TopologyOp::BulkSourcePatch{kTerrain, 7}}};
    tx.before.clear();
    EXPECT_EQ(describe(replica.apply_transaction(tx)), "held for bulk 7");
    // Transfer 8 belongs to no held transaction, so its arrival must not release the one that
    // waits for transfer 7.
    EXPECT_TRUE(replica.accept_bulk_transfer(8, {}).empty());
    std::vector<quarn_protocol::BaselineVolume> payload{
        {kTerrain.value, 0, {}, std::nullopt,
         {BaselineBrick{{0, 0, 0}, brick.revision().value, brick.modified_air(),
                        BrickPayload{BrickPayload::Dense{brick.to_dense()}}}}}};
    const auto results = replica.accept_bulk_transfer(7, payload);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(describe(results[0].second), "applied");
    EXPECT_TRUE(replica.bulk_held().empty());
    // A payload that has been used is erased, so it doesn't remain in the store after its
    // transaction.
    EXPECT_FALSE(replica.bulk_payloads().contains(7));
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
}

TEST(ReplicaTransactions, ALaterTransactionWaitsBehindAHeldOne) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    (void)server.brush({4, 20, 4}, 2, 0); // never reaches the replica
    const auto next = server.brush({6, 20, 6}, 2, 0);
    // The cell (40, 31, 40) lies in brick (1, 0, 1), since 40 / 32 is 1 and 31 / 32 is 0. That is
    // apart from brick (0, 0, 0), which the first two brushes touch.
    const auto later = server.brush({40, 31, 40}, 1, 0);
    ASSERT_TRUE(replica.evict_brick(kTerrain, {1, 0, 1}));

    ASSERT_EQ(describe(replica.apply_transaction(next)), "held 1");
    // Applicable on its own, the later one waits behind the held one and asks only for the
    // evicted brick it names.
    const Outcome behind = replica.apply_transaction(later);
    ASSERT_EQ(describe(behind), "held 1");
    EXPECT_EQ(behind.get<Outcome::Held>()->repairs[0], repair_item(kTerrain, {1, 0, 1}, 1, 1));

    // The repair: the first brick as the server had it after the missed brush, and the evicted one.
    FakeServer replay;
    (void)replay.brush({4, 20, 4}, 2, 0);
    const Brick missed = **replay.terrain.brick({0, 0, 0});
    std::vector<BaselineBrick> bricks{
        {{0, 0, 0}, missed.revision().value, missed.modified_air(), BrickPayload{BrickPayload::Dense{missed.to_dense()}}},
        {{1, 0, 1}, 1, false, BrickPayload{BrickPayload::Uniform{kStone}}}};
    quarn_protocol::BaselineWorld patch;
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt, std::move(bricks)});
    ASSERT_TRUE(replica.apply_geometry_patch(patch));
    // One drain releases both: applying the first clears the way for the one behind it. The
    // results keep the original order, because each result hash describes the terrain after the
    // earlier edits.
    const auto results = replica.drain_held_transactions();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, next.id);
    EXPECT_EQ(describe(results[0].second), "applied");
    EXPECT_EQ(results[1].first, later.id);
    EXPECT_EQ(describe(results[1].second), "applied");
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
}

// The replica is ahead on one named brick and level on the other. It can't run the edit again on
// the newer brick, nor skip the transaction as done, because the level brick still lacks the
// change. It asks for the level brick alone.
TEST(ReplicaTransactions, BehindWithMatchesAsksForTheMatchingBricks) {
    Replica replica = Replica::from_fixture(test_terrain());
    quarn_protocol::BaselineWorld patch;
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                             {BaselineBrick{{1, 0, 0}, 3, false, BrickPayload{BrickPayload::Uniform{kStone}}}}});
    ASSERT_TRUE(replica.apply_geometry_patch(patch));
    FakeServer server;
    auto tx = server.brush({4, 31, 4}, 1, 0);
    // The patch put brick (1, 0, 0) at revision 3, so an entry at revision 2 is behind the
    // replica, while brick (0, 0, 0) at revision 1 matches.
    tx.before = {{kTerrain, {1, 0, 0}, Revision{2}}, {kTerrain, {0, 0, 0}, Revision{1}}};
    const Outcome held = replica.apply_transaction(tx);
    ASSERT_EQ(describe(held), "held 1");
    EXPECT_EQ(held.get<Outcome::Held>()->repairs[0], repair_item(kTerrain, {0, 0, 0}, 1, 1));
    EXPECT_TRUE(replica.repair_held().contains(tx.id));
}

// Newer terrain normally makes a transaction a duplicate, but a terrain patch doesn't carry the
// split-off body. The split is still run when its child volume is missing, or the body would never
// appear.
TEST(ReplicaTransactions, EveryBrickBehindStillBuildsAMissingChild) {
    Replica replica = Replica::from_fixture(test_terrain());
    // The replica already holds a newer copy of the brick the split cuts from.
    quarn_protocol::BaselineWorld patch;
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                             {BaselineBrick{{0, 0, 0}, 9, false, BrickPayload{BrickPayload::Uniform{kStone}}}}});
    ASSERT_TRUE(replica.apply_geometry_patch(patch));
    FakeServer server;
    const auto tx = split_transaction(server);
    const Outcome outcome = replica.apply_transaction(tx);
    ASSERT_TRUE(outcome.is<Outcome::Applied>()) << describe(outcome);
    EXPECT_EQ(outcome.get<Outcome::Applied>()->created_bodies, std::vector<std::uint64_t>{30});
    EXPECT_EQ(count_solid_cells(replica.volumes().at(VolumeId{20})), 2u);
    // Only the split ran: the newer terrain brick was not cut again.
    EXPECT_EQ(replica.terrain_volume()->sample({4, 31, 4})->material, kStone);
    EXPECT_EQ(replica.terrain_volume()->brick({0, 0, 0})->value().revision(), Revision{9});
    // The partial run records the id as applied, so a resend does not try to build the child
    // again.
    EXPECT_EQ(describe(replica.apply_transaction(tx)), "duplicate");
}

// With a bound of two, the third hold pushes one transaction out. The lowest transfer id goes,
// which here is 5, and not the transaction that has waited longest, which is 7.
TEST(ReplicaTransactions, TheBulkStoreDropsTheSmallestTransfersPastItsBound) {
    LogCapture log;
    ReplicaSettings settings;
    // This one setting limits the store of transactions held for bulk transfers as well, which
    // keeps the test short.
    settings.max_patch_waiting = 2;
    Replica replica = Replica::from_fixture(test_terrain(), settings);
    FakeServer server;
    for (const std::uint64_t transfer : {7u, 5u, 6u}) {
        auto tx = with_ops(server.brush({4, 31, 4}, 1, 0), {{TopologyOp::BulkSourcePatch{kTerrain, transfer}}});
        tx.result_hashes.clear(); // not ordered behind the others
        ASSERT_EQ(describe(replica.apply_transaction(tx)), "held for bulk " + std::to_string(transfer));
    }
    ASSERT_EQ(replica.bulk_held().size(), 2u);
    EXPECT_FALSE(replica.bulk_held().contains(5));
    EXPECT_TRUE(replica.bulk_held().contains(6));
    EXPECT_TRUE(replica.bulk_held().contains(7));
    EXPECT_EQ(log.count("dropping a transaction held for a bulk transfer; the store is full"), 1u);
}

TEST(ReplicaTransactions, ABulkTransferAppliesItsTransactionThenDrainsTheRepairs) {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    auto bulk = server.brush({4, 20, 4}, 1, 0);
    const Brick brick = **server.terrain.brick({0, 0, 0});
    bulk.ops = {{TopologyOp::BulkSourcePatch{kTerrain, 7}}};
    bulk.before.clear();
    const auto next = server.brush({6, 20, 6}, 1, 0);
    EXPECT_EQ(describe(replica.apply_transaction(bulk)), "held for bulk 7");
    // The brick is at an older revision than this transaction needs, yet no repair is requested,
    // because the held bulk transaction ahead of it is due to bring that brick. With no such
    // transaction the same gap reads "held 1".
    EXPECT_EQ(describe(replica.apply_transaction(next)), "held 0");
    std::vector<quarn_protocol::BaselineVolume> payload{
        {kTerrain.value, 0, {}, std::nullopt,
         {BaselineBrick{{0, 0, 0}, brick.revision().value, brick.modified_air(),
                        BrickPayload{BrickPayload::Dense{brick.to_dense()}}}}}};
    // The transfer applies its own transaction and then drains those waiting behind it, so both
    // results come from this call and no separate drain is needed.
    const auto results = replica.accept_bulk_transfer(7, payload);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, bulk.id);
    EXPECT_EQ(describe(results[0].second), "applied");
    EXPECT_EQ(results[1].first, next.id);
    EXPECT_EQ(describe(results[1].second), "applied");
    EXPECT_TRUE(replica.repair_held().empty());
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
}

// Each row compares a named revision with what the replica holds. Revision 0 for an absent brick
// means the edit creates it, which fits. Revision 5 for an absent brick needs a repair. Revision 0
// for a resident brick at revision 1 means the replica is already past the edit.
TEST(ReplicaTransactions, BeforeEntriesClassifyAgainstTheReplica) {
    FakeServer server;
    const auto base = server.brush({4, 31, 4}, 1, 0);
    const struct {
        const char* name;
        std::vector<quarn_protocol::BrickRevision> before;
        std::string expected;
    } cases[] = {
        {"new brick", {{kTerrain, {3, 1, 3}, Revision{0}}}, "applied"},
        {"missing brick", {{kTerrain, {3, 1, 3}, Revision{5}}}, "held 1"},
        {"every brick newer", {{kTerrain, {1, 0, 1}, Revision{0}}}, "duplicate"},
    };
    for (const auto& c : cases) {
        Replica replica = Replica::from_fixture(test_terrain());
        auto tx = base;
        tx.before = c.before;
        // The accepted row also names a brick the brush really cuts, so it mixes a new brick with
        // an ordinary matching one.
        if (c.expected == "applied")
            tx.before.push_back(base.before.front());
        EXPECT_EQ(describe(replica.apply_transaction(tx)), c.expected) << c.name;
        if (c.expected == "duplicate") {
            // A duplicate found by comparing revisions is recorded by id too, so the second
            // attempt is recognised from the record.
            EXPECT_TRUE(replica.applied_transactions().contains(tx.id));
            EXPECT_EQ(describe(replica.apply_transaction(tx)), "duplicate");
        }
    }
}

// Forty random edits keep replica and server in step, with the hash compared after each one. The
// fixed seed gives the same sequence in each run, so the step number printed on failure is enough
// to reproduce it.
TEST(ReplicaWorldHash, MatchesTheServerAfterRandomEdits) {
    std::mt19937_64 random(7);
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    for (int step = 0; step < 40; ++step) {
        // Each coordinate falls between 4 and 59, so a brush reaching 3 cells stays within 1 to
        // 62, inside bricks 0 and 1. A run of 40 cells starting at x = 59 ends at x = 98, in brick
        // 3. Braces evaluate from left to right, which keeps the order of the draws fixed.
        const GlobalCell cell{static_cast<std::int64_t>(4 + random() % 56), static_cast<std::int64_t>(4 + random() % 56),
                              static_cast<std::int64_t>(4 + random() % 56)};
        const auto material = static_cast<quarn_voxel::MaterialId>(random() % 3);
        const auto tx = random() % 2 ? server.brush(cell, 1 + static_cast<std::int64_t>(random() % 3), material)
                                     : server.cells(cell, 1 + static_cast<std::uint32_t>(random() % 40), material);
        ASSERT_EQ(describe(replica.apply_transaction(tx)), "applied") << step;
        const auto hash = replica.world_hash();
        ASSERT_EQ(hash, digest_of(server.terrain)) << step;
        ASSERT_EQ(hash, scratch_world_hash(replica)) << step;
        // This holds for steps 3, 7 and so on up to 39, ten rounds in all.
        if (step % 4 == 3) {
            const auto coords = replica.terrain_volume()->brick_coords();
            const BrickCoord victim = coords[random() % coords.size()];
            // The copy must be made before the eviction, since it supplies the patch that puts the
            // brick back.
            const Brick brick = **replica.terrain_volume()->brick(victim);
            ASSERT_TRUE(replica.evict_brick(kTerrain, victim));
            // Eviction drops the cells but keeps the brick's digest, and the world hash is built
            // on digests. It must therefore stay the same while the brick is away and after it
            // returns.
            ASSERT_EQ(replica.world_hash(), hash);
            ASSERT_EQ(scratch_world_hash(replica), hash);
            quarn_protocol::BaselineWorld patch;
            patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                                     {BaselineBrick{victim, brick.revision().value, brick.modified_air(),
                                                    BrickPayload{BrickPayload::Dense{brick.to_dense()}}}}});
            ASSERT_TRUE(replica.apply_geometry_patch(patch));
            ASSERT_EQ(replica.world_hash(), hash);
        }
    }
}

// A patch with one bad brick installs none of its bricks, and a brick older than the resident one
// is skipped without failing the patch.
TEST(GeometryPatch, AllOrNothingAndNeverOlder) {
    Replica replica = Replica::from_fixture(test_terrain());
    const auto hash = replica.world_hash();
    const auto stamp = replica.change_stamp();
    const auto patch_of = [](std::uint64_t volume, std::vector<BaselineBrick> bricks) {
        quarn_protocol::BaselineWorld patch;
        patch.volumes.push_back({volume, 0, {}, std::nullopt, std::move(bricks)});
        return patch;
    };
    const auto uniform = [](BrickCoord c, std::uint64_t revision, quarn_voxel::MaterialId m) {
        return BaselineBrick{c, revision, false, BrickPayload{BrickPayload::Uniform{m}}};
    };
    // In the last two rows a good brick at (2, 0, 0) comes before the bad one, so the unchanged
    // hash shows that nothing was left from the part that succeeded. A dense brick needs 32 * 32 *
    // 32 = 32768 cells, and the second row gives one fewer.
    const struct {
        quarn_protocol::BaselineWorld patch;
        std::string error;
    } refusals[] = {
        {patch_of(9, {uniform({0, 0, 0}, 1, 2)}), "repair patch names volume 9 the replica does not hold"},
        {patch_of(1, {uniform({2, 0, 0}, 3, 2),
                      BaselineBrick{{0, 0, 0}, 2, false,
                                    BrickPayload{BrickPayload::Dense{std::vector<quarn_voxel::MaterialId>(32767)}}}}),
         "dense brick carries 32767 cells, expected 32768"},
        {patch_of(1, {uniform({2, 0, 0}, 3, 2), uniform({9, 0, 0}, 3, 2)}), "repair brick insert into 1 failed: "},
    };
    for (const auto& r : refusals) {
        const auto result = replica.apply_geometry_patch(r.patch);
        ASSERT_FALSE(result);
        // The text is searched for instead of compared whole, because the insert error ends with a
        // further reason after the colon.
        EXPECT_NE(result.error().message().find(r.error), std::string::npos) << result.error().message();
        EXPECT_EQ(replica.world_hash(), hash);
        EXPECT_EQ(replica.change_stamp(), stamp);
    }

    // An older brick is skipped and counted; an equal one is installed again.
    ASSERT_TRUE(replica.apply_geometry_patch(patch_of(1, {uniform({0, 0, 0}, 5, 2)})));
    // Revision 4 is older than the resident 5 and is skipped, while (1, 0, 0) at revision 1 equals
    // the resident one and is installed. The patch still succeeds, and the skip counter goes up by
    // one.
    ASSERT_TRUE(replica.apply_geometry_patch(patch_of(1, {uniform({0, 0, 0}, 4, 3), uniform({1, 0, 0}, 1, 3)})));
    EXPECT_EQ(replica.patch_bricks_skipped(), 1u);
    EXPECT_EQ(replica.terrain_volume()->sample({0, 0, 0})->material, 2);
    EXPECT_EQ(replica.terrain_volume()->sample({32, 0, 0})->material, 3);
    ASSERT_TRUE(replica.apply_geometry_patch(patch_of(1, {uniform({0, 0, 0}, 5, 2)})));
    EXPECT_EQ(replica.patch_bricks_skipped(), 1u);
    // The three accepted patches each move the stamp by one, including the one with a skipped
    // brick and the one that installs an equal revision again. The refused patches add nothing.
    EXPECT_EQ(replica.change_stamp(), stamp + 3);

    // A body-only patch leaves the stamp alone.
    FakeServer server;
    ASSERT_TRUE(replica.apply_transaction(split_transaction(server)).is<Outcome::Applied>());
    const auto split_stamp = replica.change_stamp();
    // Volume 20 is the split-off child, so its brick changes while the stamp, which follows the
    // terrain, stays put.
    ASSERT_TRUE(replica.apply_geometry_patch(patch_of(20, {uniform({0, 0, 0}, 9, 2)})));
    EXPECT_EQ(replica.volumes().at(VolumeId{20}).sample({0, 0, 0})->material, 2);
    EXPECT_EQ(replica.change_stamp(), split_stamp);
}

TEST(TerrainCatalogue, AWrongCatalogueLeavesNothingBehind) {
    // The server's terrain has a fifth brick the replica only knows by its digest.
    FakeServer server;
    ASSERT_TRUE(server.terrain.insert_brick({2, 0, 0}, Brick::uniform(kStone, Revision{1})));
    const BrickDigest truth = (**server.terrain.brick({2, 0, 0})).digest();
    // The expected hash is taken before the brush, because the catalogue describes the terrain as
    // it was before the queued transaction. The replica checks the merge first and applies the
    // queue afterwards.
    const auto world = digest_of(server.terrain);

    Replica replica = Replica::from_fixture(test_terrain());
    replica.mark_catalogue_pending(1);
    const auto tx = server.brush({4, 20, 4}, 1, 0);
    ASSERT_EQ(describe(replica.apply_transaction(tx)), "held 0");
    // While the catalogue is pending the replica has no complete set of digests to give, so the
    // optional is empty.
    EXPECT_FALSE(replica.catalogue_digests());

    const auto catalogue = [&](BrickDigest digest) {
        StagedBaseline staged;
        staged.terrain_volume = kTerrain;
        (void)staged.retained_digests[kTerrain].insert({2, 0, 0}, digest);
        return staged;
    };
    BrickDigest wrong = truth;
    // Only the revision differs from the true digest, and that is enough to change the world hash.
    wrong.revision = Revision{2};
    const auto stamp = replica.change_stamp();
    EXPECT_EQ(replica.complete_catalogue(catalogue(wrong), std::nullopt, world).error().message(),
              "the merged catalogue does not reproduce the server's world hash");
    // After the failure the replica must look as it did before: still pending, the transaction
    // still queued, the wrong digest removed and the stamp unmoved. Otherwise a second attempt
    // could not succeed.
    EXPECT_TRUE(replica.catalogue_pending());
    EXPECT_EQ(replica.catalogue_queue().size(), 1u);
    EXPECT_FALSE(replica.volume_digests(kTerrain).contains({2, 0, 0}));
    EXPECT_EQ(replica.change_stamp(), stamp);

    // Without an expected hash the merge is taken as it is; here on a copy of the replica.
    {
        Replica unchecked = Replica::from_fixture(test_terrain());
        unchecked.mark_catalogue_pending(1);
        ASSERT_TRUE(unchecked.complete_catalogue(catalogue(wrong), std::nullopt, std::nullopt));
        EXPECT_NE(unchecked.world_hash(), world);
        EXPECT_FALSE(unchecked.catalogue_pending());
        // A terrain slot that failed to load leaves no catalogue to give.
        Volume failing = test_terrain();
        ASSERT_TRUE(failing.insert_failed({3, 1, 3}));
        EXPECT_FALSE(Replica::from_fixture(std::move(failing)).catalogue_digests());
    }

    StagedBaseline other = catalogue(truth);
    other.terrain_volume = VolumeId{7};
    EXPECT_EQ(replica.complete_catalogue(std::move(other), std::nullopt, world).error().message(),
              "catalogue names a different terrain volume");

    // The correct catalogue, as a delta on a base holding the wrong digest, then completes.
    DigestMap base{{{2, 0, 0}, wrong}};
    const auto results = replica.complete_catalogue(catalogue(truth), base, world);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(describe((*results)[0].second), "applied");
    EXPECT_FALSE(replica.catalogue_pending());
    EXPECT_TRUE(replica.catalogue_queue().empty());
    EXPECT_EQ(replica.world_hash(), digest_of(server.terrain));
    // Completing the catalogue also applies the queued transaction, so the stamp may move more
    // than once and only a lower bound is checked.
    EXPECT_GE(replica.change_stamp(), stamp + 1);
    const auto digests = replica.catalogue_digests();
    ASSERT_TRUE(digests);
    // Four bricks are resident and the fifth is known by its digest alone; the catalogue lists
    // both kinds.
    EXPECT_EQ(digests->size(), 5u);
    EXPECT_EQ(digests->at({2, 0, 0}), truth);
    EXPECT_EQ(replica.complete_catalogue(catalogue(truth), std::nullopt, std::nullopt).error().message(),
              "no catalogue is pending");
}

// Exercises the operation functions directly, without a replica. In split-only mode, edits to
// existing terrain are filtered out, and what remains can still create a missing child.
TEST(TransactionOps, SplitOnlyModeSkipsBricksTheReplicaHas) {
    VolumeMap volumes;
    volumes.emplace(kTerrain, test_terrain());
    RetainedMap retained;
    const std::vector<TopologyOp> ops{
        {TopologyOp::Brush{kTerrain, {128, 128, 128}, 512, 0}},
        {TopologyOp::SplitChild{kTerrain, VolumeId{20}, 30}},
        {TopologyOp::CellRun{VolumeId{20}, {0, 0, 0}, 1, kStone}},
        {TopologyOp::CellRun{kTerrain, {0, 0, 0}, 1, 0}},
        {TopologyOp::SourcePatch{kTerrain,
                                 quarn_protocol::BaselineVolume{kTerrain.value, 0, {}, std::nullopt,
                                                                {{{0, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{2}}},
                                                                 {{1, 0, 0}, 2, false, BrickPayload{BrickPayload::Uniform{2}}}}}
                                     .encode_blob()}},
    };
    const auto filtered = split_only_ops(ops);
    // The brush and the terrain run are dropped because they would cut the terrain again. The
    // split, the run that fills its child and the source patch stay; the patch is harmless since
    // its bricks are checked by revision.
    ASSERT_EQ(filtered.size(), 3u);
    EXPECT_TRUE(creates_missing_volume(filtered, volumes));
    CreatedPairs created;
    const OpsContext context{0, nullptr, &retained, kTerrain, nullptr};
    ASSERT_TRUE(apply_transaction_ops(filtered, volumes, created, context));
    EXPECT_EQ(created, (CreatedPairs{{VolumeId{20}, 30}}));
    // The equal revision at (0, 0, 0) stays stone; the newer one at (1, 0, 0) is installed.
    EXPECT_EQ(volumes.at(kTerrain).sample({0, 0, 0})->material, kStone);
    EXPECT_EQ(volumes.at(kTerrain).sample({32, 0, 0})->material, 2);
    // The same list now finds volume 20 in place, so the answer changes from true to false once
    // the operations have run.
    EXPECT_FALSE(creates_missing_volume(filtered, volumes));

    CreatedPairs none;
    const OpsContext normal{0, nullptr, nullptr, kTerrain, nullptr};
    EXPECT_EQ(apply_transaction_ops(std::vector<TopologyOp>{{TopologyOp::SplitChild{kTerrain, VolumeId{21}, 0}},
                                                            {TopologyOp::CellRun{VolumeId{21}, {0, 0, 0}, 1, 1}}},
                                    volumes, none, normal)
                  .error()
                  .message(),
              "split child volume 21 names no body");
    // Operations are taken in order, so a run that comes before the split creating its volume is
    // refused. The message also shows that the failed call above left no volume 21 behind.
    EXPECT_EQ(apply_transaction_ops(std::vector<TopologyOp>{{TopologyOp::CellRun{VolumeId{21}, {0, 0, 0}, 1, 1}},
                                                            {TopologyOp::SplitChild{kTerrain, VolumeId{21}, 4}},
                                                            {TopologyOp::CellRun{VolumeId{21}, {0, 0, 0}, 1, 1}},
                                                            {TopologyOp::CellRun{VolumeId{21}, {1LL << 40, 0, 0}, 1, 1}}},
                                    volumes, none, normal)
                  .error()
                  .message(),
              "cell run targets unknown volume 21");
    // The second run is 2^40 cells away from the first. At 32 cells per brick the child's box
    // would be 2^35 bricks long, far above the bound of 262144 = 2^18, although the two runs fill
    // just two cells.
    EXPECT_EQ(apply_transaction_ops(std::vector<TopologyOp>{{TopologyOp::SplitChild{kTerrain, VolumeId{21}, 4}},
                                                            {TopologyOp::CellRun{VolumeId{21}, {0, 0, 0}, 1, 1}},
                                                            {TopologyOp::CellRun{VolumeId{21}, {1LL << 40, 0, 0}, 1, 1}}},
                                    volumes, none, normal)
                  .error()
                  .message(),
              "child brick box holds more than 262144 bricks");
}

// The trace line shows, for each before entry, what the replica holds: a resident brick with its
// revision, a digest for an evicted brick, or nothing. The three entries are set up to give one of
// each.
TEST(ReplicaTransactions, TraceListsOperationsAndTheReplicasView) {
    LogCapture log;
    quarn_core::log::set_filter("info,quarn_client::replica::trace=debug");
    Replica replica = Replica::from_fixture(test_terrain());
    ASSERT_TRUE(replica.evict_brick(kTerrain, {1, 0, 0}));
    FakeServer server;
    auto tx = server.brush({4, 20, 4}, 1, 0);
    // A second operation of another kind checks that the trace lists the operations in order, as
    // brush and then cells.
    tx.ops.push_back({TopologyOp::CellRun{kTerrain, {4, 20, 4}, 1, 0}});
    tx.before.push_back({kTerrain, {1, 0, 0}, Revision{1}});
    tx.before.push_back({kTerrain, {3, 1, 3}, Revision{0}});
    (void)replica.apply_transaction(tx);
    // The filter is shared by the process, so it is set back before the checks; otherwise later
    // tests would run with the debug trace on.
    quarn_core::log::set_filter("info");
    const std::string digest = quarn_voxel::to_string(*replica.volume_digests(kTerrain).get({1, 0, 0}));
    EXPECT_EQ(log.count("applying topology transaction tx=1 tick=100 ops=[\"brush\", \"cells\"] before=["
                        "\"BrickCoord { x: 0, y: 0, z: 0 }@Revision(1) local=resident Revision(1)\", "
                        "\"BrickCoord { x: 1, y: 0, z: 0 }@Revision(1) local=digest " +
                        digest +
                        "\", \"BrickCoord { x: 3, y: 1, z: 3 }@Revision(0) local=absent\"]"),
              1u)
        << log.out.str();
}

// Filters name the client's replica targets: the health event at info on the replica's target,
// the transaction trace at debug on its trace target beneath it.
TEST(ReplicaLogs, FiltersOnTheClientReplicaTargetsPassTheirEvents) {
    struct Case {
        const char* filter;
        bool health;
        bool trace;
    };
    // The most specific matching target decides. In the third row the health event falls back to
    // warn and is dropped, while the trace target has its own debug level. In the fourth, debug on
    // the parent reaches the trace beneath it. The last row names quarn_replica, which is not a
    // target these events use, so neither passes.
    const Case cases[] = {
        {"warn,quarn_client::replica=info", true, false},
        {"info,quarn_client::replica::trace=debug", true, true},
        {"warn,quarn_client::replica::trace=debug", false, true},
        {"warn,quarn_client::replica=debug", true, true},
        {"info,quarn_client::replica=warn", false, false},
        {"warn,quarn_replica=debug", false, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        quarn_core::log::set_filter(c.filter);
        Replica replica = Replica::from_fixture(test_terrain());
        replica.apply_player_health(quarn_protocol::PlayerHealth{7, 10, 255, 0});
        // A new server per filter starts again at transaction 1 and tick 100, which the expected
        // trace text relies on.
        FakeServer server;
        (void)replica.apply_transaction(server.brush({4, 20, 4}, 1, 0));
        quarn_core::log::set_filter("info");
        EXPECT_EQ(log.count("quarn_client::replica: player health health=7 max_health=10"), c.health ? 1u : 0u)
            << c.filter << "\n" << log.out.str();
        EXPECT_EQ(log.count("quarn_client::replica::trace: applying topology transaction tx=1 tick=100"),
                  c.trace ? 1u : 0u)
            << c.filter << "\n" << log.out.str();
    }
}

} // namespace
} // namespace quarn_replica
