/*
 * Checks how a split is turned into topology ops. Cell writes become sorted, merged runs, and each
 * child volume becomes either an inline blob or a reference to one bulk transfer. The split tests
 * fill a fixture with a source volume and children, turn it into an input with two flags, and pass
 * that with the ops already queued and a pool of transfer ids to build_split_geometry_ops. The
 * pool changes from call to call, so a test that reuses one also tests what the first call left in
 * it. The rest cover the inline size limit, unusable transfer ids and the cap on the bulk
 * baseline.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_protocol/baseline_world.hpp>
#include <quarn_sim/transfer/split_ops.hpp>
#include <quarn_voxel/brick.hpp>

namespace quarn_sim {
namespace {

using quarn_core::EntityId;
using quarn_core::VolumeId;
using quarn_protocol::TopologyOp;
using quarn_voxel::CellWrite;
using quarn_voxel::Volume;

constexpr VolumeId kSplitOpsTarget{1};

// Every expected run names kSplitOpsTarget, so the tests must pass the same volume to
// replace_cell_runs for the ops to compare equal.
TopologyOp split_ops_run(quarn_voxel::GlobalCell start, std::uint32_t len, quarn_voxel::MaterialId material) {
    return TopologyOp{TopologyOp::CellRun{kSplitOpsTarget, start, len, material}};
}

TEST(PipelineSplitOps, ReplaceCellRuns) {
    struct Case {
        const char* name;
        std::vector<CellWrite> writes;
        std::vector<TopologyOp> runs;
    };
    // Each row isolates one rule of merging. In "later write wins" cell (1, 0, 0) is written as 5
    // and then as 4, so only the 4 counts and the three cells join into one run of length 3. Had
    // the first write won, the row would break into three runs.
    const Case cases[] = {
        {"row of three", {{{0, 0, 0}, 4}, {{1, 0, 0}, 4}, {{2, 0, 0}, 4}}, {split_ops_run({0, 0, 0}, 3, 4)}},
        {"middle missing", {{{0, 0, 0}, 4}, {{2, 0, 0}, 4}}, {split_ops_run({0, 0, 0}, 1, 4), split_ops_run({2, 0, 0}, 1, 4)}},
        {"later write wins",
         {{{0, 0, 0}, 4}, {{1, 0, 0}, 5}, {{1, 0, 0}, 4}, {{2, 0, 0}, 4}},
         {split_ops_run({0, 0, 0}, 3, 4)}},
        {"material change splits", {{{0, 0, 0}, 4}, {{1, 0, 0}, 5}}, {split_ops_run({0, 0, 0}, 1, 4), split_ops_run({1, 0, 0}, 1, 5)}},
        // Given out of order; runs come in (z, y, x) order and never join across rows.
        {"ordered by z then y then x",
         {{{0, 0, 1}, 4}, {{1, 1, 0}, 4}, {{0, 1, 0}, 4}, {{5, 0, 0}, 4}},
         {split_ops_run({5, 0, 0}, 1, 4), split_ops_run({0, 1, 0}, 2, 4), split_ops_run({0, 0, 1}, 1, 4)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_cell_runs(kSplitOpsTarget, c.writes), c.runs) << c.name;
}

TEST(PipelineSplitOps, LongRowBreaksAfterTheLongestRun) {
    std::vector<CellWrite> writes;
    // The row covers x = -3 to 1048573, which is 1048577 cells, one more than the longest run. The
    // first run therefore ends at x = 1048572 and the last cell gets a run of its own. Starting
    // below zero also shows that the length is counted from the start of the run and not from x =
    // 0.
    for (std::int64_t x = -3; x < 1048574; ++x)
        writes.push_back({{x, 7, -2}, 9});
    ASSERT_EQ(writes.size(), 1048577u);
    const auto runs = replace_cell_runs(kSplitOpsTarget, writes);
    EXPECT_EQ(runs, (std::vector<TopologyOp>{split_ops_run({-3, 7, -2}, 1048576, 9),
                                             split_ops_run({1048573, 7, -2}, 1, 9)}));
}

// A one-brick child whose first `noisy` cells hold pseudo-random materials; the rest stone.
Volume split_ops_child(std::uint64_t id, std::uint32_t noisy) {
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, 1);
    // Mixing the id into the seed gives each child its own noise, while the same id and count
    // reproduce the same cells. The search for the size limit depends on that repeatability.
    std::uint64_t state = 0x9e37'79b9'7f4a'7c15ull ^ id;
    for (std::uint32_t n = 0; n < noisy; ++n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves the top 12 bits, 0 to 4095, so the materials run from 1 to 4096 and a
        // noisy cell is never 0.
        cells[n] = static_cast<quarn_voxel::MaterialId>(1 + (state >> 52));
    }
    Volume v(VolumeId{id}, quarn_voxel::VolumeBounds{{0, 0, 0}, {0, 0, 0}});
    EXPECT_TRUE(v.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false)));
    return v;
}

// Measures a child by the same steps that the inline test uses for its expected blob. The owner
// goes into the brick list, so a size holds only for the owner it was measured with.
std::uint64_t split_ops_blob_size(const Volume& v, std::uint64_t owner) {
    return to_baseline_volume(baseline_brick_list(v, owner)).encode_blob().size();
}

// The most noisy cells whose blob still fits inline.
std::uint32_t split_ops_noise_at_limit(std::uint64_t id, std::uint64_t owner) {
    // Bisects on the assumption that more noise never makes the blob smaller. lo stands for a
    // count that fits and hi for one that does not; neither starting value is measured, so the
    // limit must lie between an unnoised brick and a fully noisy one.
    std::uint32_t lo = 0;
    std::uint32_t hi = quarn_voxel::kBrickCells;
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (split_ops_blob_size(split_ops_child(id, mid), owner) <= kInlineBlobLimit ? lo : hi) = mid;
    }
    // Here hi is lo + 1, so lo is the last count that fits. It is also below kBrickCells, which
    // lets the caller ask for one more noisy cell without running past the brick.
    return lo;
}

// Holds everything a split input refers to. ids and children are parallel, entry n of one
// belonging to entry n of the other, so both must grow through add. The source has two bricks but
// touched lists only the first, which lets a test see whether a patch is limited to touched
// bricks.
struct SplitOpsFixture {
    Volume source{kSplitOpsTarget};
    std::vector<quarn_voxel::BrickCoord> touched{{0, 0, 0}};
    std::vector<SplitChildIds> ids;
    std::vector<Volume> children;

    SplitOpsFixture() {
        EXPECT_TRUE(source.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{2})));
        EXPECT_TRUE(source.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(1, quarn_voxel::Revision{2})));
    }
    void add(Volume child, std::uint64_t entity) {
        // The id is read before the child is moved on the next line. The result of
        // EntityId::create is dereferenced unchecked, so the entity must be a value it accepts.
        ids.push_back({child.id(), *EntityId::create(entity)});
        children.push_back(std::move(child));
    }
    // patch asks for a source patch after the children, and force sends the geometry in bulk even
    // when the blobs are small. 55 is the tick that the bulk baseline must report. The input
    // points at source, so the fixture has to outlive it.
    SplitGeometryInput input(bool patch, bool force) const {
        return {kSplitOpsTarget, &source, 0, touched, ids, children, patch, 55, force};
    }
};

TEST(PipelineSplitOps, SmallBlobsTravelInline) {
    SplitOpsFixture f;
    f.add(split_ops_child(8, 10), 30);
    f.add(split_ops_child(7, 10), 31);
    TickTransferIds transfers{{900}, {}};
    std::vector<TopologyOp> before{split_ops_run({0, 0, 0}, 1, 0)};
    const auto built = build_split_geometry_ops(f.input(true, false), before, transfers);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_FALSE(built->transfer);
    EXPECT_FALSE(built->baseline);
    // The inline path leaves the reserved id unused.
    EXPECT_EQ(transfers.reserved.size(), 1u);
    // One queued op, two children and one source patch make four. The queued op stays in front and
    // the patch comes last.
    ASSERT_EQ(built->ops.size(), 4u);
    EXPECT_EQ(built->ops[0], before[0]);
    const auto& first = std::get<TopologyOp::SplitBaseline>(built->ops[1].value);
    EXPECT_EQ(first.source, kSplitOpsTarget);
    // Volume 8 was added before volume 7 and still comes first, so the ops keep the order of the
    // children and are not sorted by id.
    EXPECT_EQ(first.volume, VolumeId{8});
    EXPECT_EQ(first.entity, 30u);
    const auto decoded = quarn_protocol::decode_split_baseline_blob(first.blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, to_baseline_volume(baseline_brick_list(f.children[0], 30)));
    const auto& patch = std::get<TopologyOp::SourcePatch>(built->ops[3].value);
    const auto patch_volume = quarn_protocol::decode_split_baseline_blob(patch.blob);
    ASSERT_TRUE(patch_volume);
    // Only the touched brick of the source.
    ASSERT_EQ(patch_volume->bricks.size(), 1u);
    EXPECT_EQ(patch_volume->bricks[0].coord, (quarn_voxel::BrickCoord{0, 0, 0}));
}

TEST(PipelineSplitOps, OneBlobOverTheLimitSendsEveryChildInBulk) {
    // The limit is searched for id 8 and owner 30, and the big child below must use the same pair,
    // since the id seeds the noise and the owner is part of the blob.
    const std::uint32_t at_limit = split_ops_noise_at_limit(8, 30);
    // The two passes differ by a single noisy cell. At the limit both children stay inline; one
    // cell more moves even the small child 9 to bulk.
    for (const bool over : {false, true}) {
        SplitOpsFixture f;
        f.add(split_ops_child(9, 10), 31);
        Volume big = split_ops_child(8, over ? at_limit + 1 : at_limit);
        const std::uint64_t size = split_ops_blob_size(big, 30);
        EXPECT_EQ(size > kInlineBlobLimit, over) << size;
        f.add(std::move(big), 30);
        TickTransferIds transfers{{900, 901}, {}};
        const auto built = build_split_geometry_ops(f.input(false, false), {}, transfers);
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_EQ(built->ops.size(), 2u);
        if (!over) {
            EXPECT_TRUE(std::holds_alternative<TopologyOp::SplitBaseline>(built->ops[1].value));
            continue;
        }
        EXPECT_EQ(built->transfer, 900u);
        // Both ops carry transfer 900 and follow the order in which the children were added, 9 and
        // then 8, whereas the volumes in the baseline below are sorted by id, 8 and then 9.
        EXPECT_EQ(built->ops[0], (TopologyOp{TopologyOp::BulkSplitBaseline{kSplitOpsTarget, VolumeId{9}, 31, 900}}));
        EXPECT_EQ(built->ops[1], (TopologyOp{TopologyOp::BulkSplitBaseline{kSplitOpsTarget, VolumeId{8}, 30, 900}}));
        ASSERT_TRUE(built->baseline);
        EXPECT_EQ(built->baseline->schema, 26);
        EXPECT_EQ(built->baseline->tick, 55u);
        ASSERT_EQ(built->baseline->volumes.size(), 2u);
        EXPECT_EQ(built->baseline->volumes[0].volume_id, 8u);
        EXPECT_EQ(built->baseline->volumes[1].volume_id, 9u);
        EXPECT_TRUE(built->baseline->check());
    }
}

TEST(PipelineSplitOps, TransferIdFailures) {
    struct Case {
        std::deque<std::uint64_t> reserved;
        std::vector<std::uint64_t> taken;
        std::string text;
    };
    // The rows cover an empty pool, a zero id ahead of a usable one, and an id already taken. All
    // three force bulk, because a child with one noisy cell would otherwise travel inline and need
    // no id.
    const Case cases[] = {
        {{}, {}, "bulk split requires a server-reserved transfer ID"},
        {{0, 5}, {}, "tick transfer IDs must be unique, nonzero split-namespace IDs"},
        {{5}, {5}, "tick transfer IDs must be unique, nonzero split-namespace IDs"},
    };
    for (const Case& c : cases) {
        SplitOpsFixture f;
        f.add(split_ops_child(8, 1), 30);
        TickTransferIds transfers{c.reserved, {c.taken.begin(), c.taken.end()}};
        const auto built = build_split_geometry_ops(f.input(true, true), {split_ops_run({0, 0, 0}, 1, 0)}, transfers);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.text);
    }
    // The same id twice in one schedule call: the second commit is refused.
    TickTransferIds twice{{5, 5}, {}};
    SplitOpsFixture f;
    f.add(split_ops_child(8, 1), 30);
    // The first call succeeds although 5 is queued twice, so the repeat is noticed only when the
    // second 5 is about to be used. Both calls must share the one pool for that to happen.
    EXPECT_TRUE(build_split_geometry_ops(f.input(false, true), {}, twice));
    EXPECT_EQ(build_split_geometry_ops(f.input(false, true), {}, twice).error(),
              CommitError{CommitError::InvalidTickTransferIds{}});
}

TEST(PipelineSplitOps, BulkBaselineOverTheCapIsUnencodable) {
    // Wide materials keep every dense cell at two bytes: 1100 bricks pass 64 MiB.
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    // The materials are 300 to 306, too large for one byte. A brick has 32768 cells, so it takes
    // 65536 bytes; 1024 bricks would reach 67108864 bytes exactly and 1100 give 72089600.
    for (std::uint32_t n = 0; n < cells.size(); ++n)
        cells[n] = static_cast<quarn_voxel::MaterialId>(300 + n % 7);
    const quarn_voxel::Brick dense = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false);
    SplitOpsFixture f;
    // Dropping the default brick leaves just the dense ones in the patch. They sit at y = 5, clear
    // of the two bricks that the fixture inserted at y = 0.
    f.touched.clear();
    for (std::int64_t x = 0; x < 1100; ++x) {
        EXPECT_TRUE(f.source.insert_brick({x, 5, 0}, dense));
        f.touched.push_back({x, 5, 0});
    }
    TickTransferIds transfers{{900}, {}};
    const auto built = build_split_geometry_ops(f.input(true, true), {}, transfers);
    ASSERT_FALSE(built);
    ASSERT_TRUE(built.error().is<CommitError::Unencodable>());
    // The size error is nested: the commit error wraps a geometry error, which in turn holds the
    // byte count, volume and cap. With no children added, the patch is the only geometry, so the
    // error must name the source volume.
    const auto& large = std::get<SplitGeometryError::TooLarge>(
        std::get<CommitError::Unencodable>(built.error().value).error.value);
    EXPECT_GT(large.bytes, kBulkBaselineLimit);
    EXPECT_EQ(large.volume, kSplitOpsTarget.value);
    EXPECT_EQ(large.cap, 67108864u);
}

} // namespace
} // namespace quarn_sim
