/*
 * Checks the functions that turn transactions, split bodies and bricks into the data sent for
 * replication. Control records are encoded against a byte cap. Splits become runs of cells, solid
 * for the new volume and air for the source. Bricks are expanded into plain cell lists for a
 * baseline. The tests share no state: each builds its own volume or transaction, and
 * replication_runs() flattens the resulting ops so that whole lists can be compared at once.
 */
#include <quarn_sim/world/replication.hpp>

#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_protocol/encoding.hpp>

#include "world_test_support.hpp"

namespace quarn_sim {
namespace {

namespace support = quarn_sim::test_support;
using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

/// A transaction of three source patches whose body is exactly `body` bytes long.
TopologyTransaction replication_body_of(std::uint64_t body) {
    // The blobs start at 28672 + 28672 + 5000 = 62344 bytes, and the rest of the body is encoding
    // overhead. Measuring that overhead, instead of assuming it, lets the last blob be resized to
    // reach the exact length.
    TopologyTransaction t;
    t.id = 9;
    for (const std::size_t blob : {std::size_t{28672}, std::size_t{28672}, std::size_t{5000}}) {
        quarn_protocol::TopologyOpSourcePatch patch;
        patch.blob.assign(blob, 7);
        t.ops.emplace_back().value = std::move(patch);
    }
    const std::size_t measured = *quarn_protocol::encoded_body_size(t);
    auto& last = std::get<quarn_protocol::TopologyOpSourcePatch>(t.ops.back().value).blob;
    // The last blob's length prefix keeps its two bytes for any length near 5000.
    last.resize(last.size() + body - measured, 7);
    // The resize is right only if no length prefix changed its size, so the result is measured
    // again.
    EXPECT_EQ(*quarn_protocol::encoded_body_size(t), body);
    return t;
}

TEST(EncodeRecordCapped, HeaderBodyAndTheCap) {
    // The record puts 4 header bytes before the body. 65532 + 4 is exactly the cap of 65536 and
    // passes; 65533 + 4 = 65537 is the first size refused.
    for (const std::uint64_t body : {std::uint64_t{65532}, std::uint64_t{65533}}) {
        const TopologyTransaction t = replication_body_of(body);
        const auto record = encode_record_capped(t, 65536, "control record");
        EXPECT_EQ(fits_control_record(t), body == 65532) << body;
        if (body == 65532) {
            ASSERT_TRUE(record) << record.error().message();
            ASSERT_EQ(record->size(), 65536u);
            EXPECT_EQ(std::vector<std::uint8_t>(record->begin(), record->begin() + 4),
                      (std::vector<std::uint8_t>{0x1A, 0x00, 0x04, 0x00}));
            // The body is encoded once more by itself, to show that the record is the header
            // followed by those same bytes.
            std::vector<std::uint8_t> own(body);
            quarn_protocol::BodyWriter w{std::span<std::uint8_t>(own)};
            t.encode_body(w);
            EXPECT_TRUE(std::equal(own.begin(), own.end(), record->begin() + 4));
        } else {
            ASSERT_FALSE(record);
            // The size reported is that of the whole record, header included, and not the body's
            // 65533.
            EXPECT_EQ(record.error(), (RecordEncodeError{RecordEncodeError::TooLarge{65537, 65536, "control record"}}));
            EXPECT_EQ(record.error().message(), "encoded control record is 65537 bytes; limit is 65536");
        }
    }
}

TEST(EncodeRecordCapped, RefusesWhatDoesNotValidateOrEncode) {
    TopologyTransaction empty;
    // A transaction without operations already fails validation, so the error holds the validation
    // result and not an encoding failure.
    const auto invalid = encode_record_capped(empty, 65536, "control record");
    ASSERT_FALSE(invalid);
    const auto no_ops = quarn_protocol::RecordValidationError::inconsistent("transaction has no operations");
    EXPECT_EQ(invalid.error(), (RecordEncodeError{RecordEncodeError::Invalid{no_ops}}));
    EXPECT_FALSE(fits_control_record(empty));

    TopologyTransaction zero_volume;
    // This one has an operation and passes validation. The encoder refuses it, so the error
    // arrives as the Encode alternative. fits_control_record answers false for both kinds of
    // refusal.
    zero_volume.ops.push_back(TopologyOp{quarn_protocol::TopologyOpBrush{VolumeId{0}, {128, 128, 128}, 256, 1}});
    const auto unencodable = encode_record_capped(zero_volume, 65536, "control record");
    ASSERT_FALSE(unencodable);
    ASSERT_TRUE(std::holds_alternative<RecordEncodeError::Encode>(unencodable.error().value));
    EXPECT_EQ(std::get<RecordEncodeError::Encode>(unencodable.error().value).text,
              quarn_protocol::to_string(quarn_protocol::DecodeError::EncodeFieldRule));
    EXPECT_FALSE(fits_control_record(zero_volume));
}

/// A source of stone bricks along +x from brick 0 through brick `last`, y = z = 0.
quarn_voxel::Volume replication_stone_row(std::int64_t last) {
    // The source has id 2 while the tests split into volume 30, so an op that names the wrong
    // volume shows up in the comparison.
    quarn_voxel::Volume volume(VolumeId{2});
    for (std::int64_t x = 0; x <= last; ++x)
        EXPECT_TRUE(volume.insert_brick({x, 0, 0}, Brick::uniform(support::kStone, Revision{1})));
    return volume;
}

// A flat copy of a cell run op, so that expected runs can be written as short brace lists.
struct ReplicationRun {
    std::int64_t x, y, z;
    std::uint32_t len;
    quarn_voxel::MaterialId material;
    std::uint64_t volume;
};

std::vector<ReplicationRun> replication_runs(const std::vector<TopologyOp>& ops) {
    std::vector<ReplicationRun> runs;
    for (const TopologyOp& op : ops) {
        // std::get throws on any other kind of op, so this also checks that the list holds nothing
        // but cell runs.
        const auto& run = std::get<quarn_protocol::TopologyOpCellRun>(op.value);
        runs.push_back({run.start.x, run.start.y, run.start.z, run.len, run.material, run.volume.value});
    }
    return runs;
}

// The vector comparison in EXPECT_EQ finds this operator by argument-dependent lookup, so it has
// to stay in the same namespace as the struct.
bool operator==(const ReplicationRun& a, const ReplicationRun& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.len == b.len && a.material == b.material &&
           a.volume == b.volume;
}

TEST(SplitGeometryOps, RunsPerMaterialAndLength) {
    // Brick (0, 0, 0): row y = z = 0 alternates materials 1 and 2 over x 0..5, stone elsewhere.
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, support::kStone);
    // The cell index runs along x first, so indices 0 to 5 are the row y = z = 0. The materials
    // come out as 1, 2, 1, 2, 1, 2.
    for (std::uint32_t x = 0; x < 6; ++x)
        cells[x] = static_cast<quarn_voxel::MaterialId>(1 + x % 2);
    // Bricks 0 to 62499 are 62500 bricks of 32 cells, which gives solid cells for x from 0 to
    // 1999999. The next line then replaces the first brick.
    quarn_voxel::Volume source = replication_stone_row(62499);
    ASSERT_TRUE(source.insert_brick({0, 0, 0}, Brick::from_cells_paletted(cells, Revision{1}, false)));

    struct Case {
        const char* name;
        std::vector<MemberRow> rows;
        std::vector<ReplicationRun> runs;
    };
    // A member row is z, y, first x, last x, with both ends included: {3, 2, 10, 11} becomes a run
    // of 2 cells at (10, 2, 3). A run holds at most 1048576 cells, so 2000000 cells leave a second
    // run of 951424. A change of material ends a run and a brick face does not: x from 5 to 40 is
    // one run of 36. Rows keep the order given, even with z = 3 before z = 0.
    const Case cases[] = {
        {"2,000,000 cells of one material", {{0, 1, 0, 1999999}},
         {{0, 1, 0, 1048576, 1, 30}, {1048576, 1, 0, 951424, 1, 30}}},
        {"a material change at every cell", {{0, 0, 0, 5}},
         {{0, 0, 0, 1, 1, 30}, {1, 0, 0, 1, 2, 30}, {2, 0, 0, 1, 1, 30}, {3, 0, 0, 1, 2, 30}, {4, 0, 0, 1, 1, 30},
          {5, 0, 0, 1, 2, 30}}},
        {"across a brick face", {{0, 1, 5, 40}}, {{5, 1, 0, 36, 1, 30}}},
        {"first x after last x", {{0, 0, 8, 7}}, {}},
        {"rows in order", {{3, 2, 10, 11}, {0, 0, 4, 6}},
         {{10, 2, 3, 2, 1, 30}, {4, 0, 0, 1, 1, 30}, {5, 0, 0, 1, 2, 30}, {6, 0, 0, 1, 1, 30}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replication_runs(split_geometry_ops(VolumeId{30}, c.rows, source)), c.runs) << c.name;
}

TEST(SplitGeometryOps, AMemberCellThatIsNotSolidStopsTheThread) {
    // The bounds allow brick (1, 0, 0), but it is never inserted. A read there is therefore
    // unavailable, which is a different result from out of bounds.
    quarn_voxel::Volume source(VolumeId{2}, quarn_voxel::VolumeBounds{{0, 0, 0}, {1, 0, 0}});
    ASSERT_TRUE(source.insert_brick({0, 0, 0}, support::layered_brick(16, 1)));
    struct Case {
        const char* name;
        MemberRow row;
        const char* text;
    };
    // The message names the first cell that fails, not the start of the row. In the row from 30 to
    // 33, cells 30 and 31 are solid in brick 0, and 32 is the first cell of the absent brick. Cell
    // -1 belongs to brick -1, so the division by 32 has to round down.
    const Case cases[] = {
        {"air", {0, 20, 0, 3},
         "split member cell GlobalCell { x: 0, y: 20, z: 0 } is not solid in the source: Ok(Empty { modified_air: "
         "false })"},
        {"an absent brick after solid cells", {0, 3, 30, 33},
         "split member cell GlobalCell { x: 32, y: 3, z: 0 } is not solid in the source: Ok(Unavailable { failed: "
         "false })"},
        {"outside the bounds", {0, 3, -1, 0},
         "split member cell GlobalCell { x: -1, y: 3, z: 0 } is not solid in the source: Err(OutOfBounds { coord: "
         "BrickCoord { x: -1, y: 0, z: 0 } })"},
    };
    for (const Case& c : cases) {
        const std::vector<MemberRow> rows = {c.row};
        try {
            split_geometry_ops(VolumeId{30}, rows, source);
            // Reached only when the call returns normally, which would mean that a bad member cell
            // had passed unnoticed.
            ADD_FAILURE() << c.name << ": no invariant failure";
        } catch (const quarn_core::InvariantError& error) {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
}

TEST(SplitRemovalOps, AirRunsPerChildAndRow) {
    const std::vector<std::vector<MemberRow>> children = {
        {{4, 1, -3, 2}, {0, 0, 9, 8}},
        {{0, 2, 100, 100 + 2000000 - 1}},
        {},
    };
    // The runs carry the source's id 2 and material 0, air. No source is passed in, so only the
    // length limit cuts a row. Row -3 to 2 gives 6 cells. The row from 9 to 8 and the child
    // without rows give nothing, and the children keep their order.
    const std::vector<ReplicationRun> expected = {
        {-3, 1, 4, 6, 0, 2},
        {100, 2, 0, 1048576, 0, 2},
        {100 + 1048576, 2, 0, 951424, 0, 2},
    };
    EXPECT_EQ(replication_runs(split_removal_ops(VolumeId{2}, children)), expected);
}

TEST(BrickCells, ExpandsEveryStorage) {
    std::vector<quarn_voxel::MaterialId> two(quarn_voxel::kBrickCells, 3);
    two[100] = 4;
    // Dense storage whose cells became all equal after it was built.
    Brick dense_equal = Brick::from_cells(two, Revision{5}, false, false);
    // Setting the one odd cell back to 3 makes all cells equal, but the brick stays in dense
    // storage. brick_cells then has to look at the cells, not the storage kind, to report it as
    // uniform.
    ASSERT_TRUE(dense_equal.set_cell_at_index(100, 3));
    ASSERT_EQ(dense_equal.storage_kind(), quarn_voxel::BrickStorageKind::Dense);
    // A first-seen palette (materials far apart) and a range palette (base 5).
    std::vector<quarn_voxel::MaterialId> spread(quarn_voxel::kBrickCells, 900);
    std::vector<quarn_voxel::MaterialId> range(quarn_voxel::kBrickCells, 5);
    // Every seventh cell changes. In the range brick n = 0, 7, 14 give 5, 6, 7, which are
    // neighbouring ids. The other brick mixes only 2 and 900, too far apart for a range.
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; n += 7) {
        spread[n] = 2;
        range[n] = static_cast<quarn_voxel::MaterialId>(5 + n % 3);
    }
    const Brick first_seen = Brick::from_cells_paletted(spread, Revision{6}, false);
    const Brick ranged = Brick::from_cells_paletted(range, Revision{7}, true);
    // These checks pin the palette kind of each brick. Without them both cases could end up
    // testing the same storage.
    ASSERT_NE(first_seen.palette(), nullptr);
    ASSERT_EQ(first_seen.palette()->offset_mode, 0);
    ASSERT_NE(ranged.palette(), nullptr);
    ASSERT_EQ(ranged.palette()->offset_mode, 1);

    // Bricks 0 to 7 are within bounds, so brick 6 is absent while brick 8 is outside.
    quarn_voxel::Volume volume(VolumeId{2}, quarn_voxel::VolumeBounds{{0, 0, 0}, {7, 0, 0}});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform_with_flag(support::kStone, Revision{4}, true)));
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, dense_equal));
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, first_seen));
    ASSERT_TRUE(volume.insert_brick({3, 0, 0}, ranged));
    ASSERT_TRUE(volume.insert_brick({4, 0, 0}, Brick::from_cells(two, Revision{8}, false, false)));
    ASSERT_TRUE(volume.insert_failed({5, 0, 0}));

    struct Case {
        const char* name;
        BrickCoord coord;
        std::optional<BrickCells> cells;
    };
    // The last number repeats the flag that the brick was built with, 1 for the uniform and the
    // range palette brick. Failed, absent and outside bricks all give an empty optional, so a
    // caller can't tell them apart from this result.
    const Case cases[] = {
        {"uniform", {0, 0, 0}, BrickCells{BrickCells::Uniform{support::kStone}, {0, 0, 0}, Revision{4}, 1}},
        {"dense, all equal", {1, 0, 0}, BrickCells{BrickCells::Uniform{3}, {1, 0, 0}, Revision{5}, 0}},
        {"first-seen palette", {2, 0, 0}, BrickCells{BrickCells::Dense{spread}, {2, 0, 0}, Revision{6}, 0}},
        {"range palette", {3, 0, 0}, BrickCells{BrickCells::Dense{range}, {3, 0, 0}, Revision{7}, 1}},
        {"dense", {4, 0, 0}, BrickCells{BrickCells::Dense{two}, {4, 0, 0}, Revision{8}, 0}},
        {"failed", {5, 0, 0}, std::nullopt},
        {"absent", {6, 0, 0}, std::nullopt},
        {"outside the bounds", {8, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brick_cells(volume, c.coord), c.cells) << c.name;
}

TEST(BaselineBrickList, SortsByZYXAndLeavesOutAbsentBricks) {
    quarn_voxel::Volume volume(VolumeId{6}, quarn_voxel::VolumeBounds{{-1, -1, -1}, {2, 2, 2}}, 1);
    for (const BrickCoord& coord : {BrickCoord{0, 0, 1}, BrickCoord{0, 1, 0}, BrickCoord{1, 0, 0}})
        ASSERT_TRUE(volume.insert_brick(coord, Brick::uniform(support::kStone, Revision{2})));
    ASSERT_TRUE(volume.insert_failed({2, 2, 2}));
    // The list is out of order, names (0, 1, 0) twice and includes (1, 1, 1), which is not in the
    // volume. The result has each present brick once, by z, then y, then x.
    const std::vector<BrickCoord> given = {{0, 0, 1}, {0, 1, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<BrickCoord> sorted = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

    // Without a list the function walks the whole volume. The failed brick (2, 2, 2) has to be
    // left out there, so both forms give the same three bricks.
    for (const bool listed : {true, false}) {
        const BaselineBrickList list = listed ? baseline_brick_list(volume, 44, std::span<const BrickCoord>(given))
                                              : baseline_brick_list(volume, 44);
        std::vector<BrickCoord> coords;
        for (const BrickCells& cells : list.bricks)
            coords.push_back(cells.coord);
        EXPECT_EQ(coords, sorted) << listed;
        EXPECT_EQ(list.bounds, volume.bounds()) << listed;
        EXPECT_EQ(list.volume, VolumeId{6}) << listed;
        EXPECT_EQ(list.owner, 44u) << listed;
        EXPECT_TRUE(list.fine) << listed;
    }
    // A volume without bounds gives an empty optional, not a box of zero size, and having no
    // bricks is not an error.
    const BaselineBrickList unbounded = baseline_brick_list(quarn_voxel::Volume(VolumeId{3}), 0);
    EXPECT_FALSE(unbounded.bounds);
    EXPECT_FALSE(unbounded.fine);
    EXPECT_TRUE(unbounded.bricks.empty());
}

TEST(SplitReplicationError, Messages) {
    // The texts are compared whole, including the volume id in its wrapped form, so a change of
    // wording has to be made here too.
    EXPECT_EQ((SplitReplicationError{SplitReplicationError::TooLarge{VolumeId{12}, 70000, 28672}}.message()),
              "split geometry is too large to replicate: 70000 compressed baseline bytes for volume VolumeId(12), cap "
              "is 28672 (giant split needs the bulk-stream baseline path)");
    EXPECT_EQ((SplitReplicationError{SplitReplicationError::InvalidBlob{VolumeId{3}, "blob too short"}}.message()),
              "split baseline op blob for volume VolumeId(3) is invalid: blob too short");
}

} // namespace
} // namespace quarn_sim
