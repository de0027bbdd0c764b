/*
 * Checks how snow frames from the server become drawable chunks around a viewer. Each frame covers
 * a tile of 16 by 16 columns, which is 4 m wide; its columns are first tested against the voxel
 * terrain, then meshes are built within a time budget. The cover keeps entries between updates, so
 * several tests depend on the order of their update calls: distance limits, left-over work and
 * rebuilds all follow from the previous pass. All tests share one small terrain and frames whose
 * snow lies on the same layer.
 */
#include <quarn_client/window/snow_cover.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

namespace quarn_client::window {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

constexpr std::int32_t kGround = 3; // the snow lies on cell layer 3

/// Bricks x, z in -1..0 loaded with solid ground up to cell y 3 and air above; (1, 0, 0) and
/// beyond are not loaded.
quarn_voxel::Volume terrain() {
    // The bounds are wider than the loaded bricks, so a test can reach both bricks that are inside
    // but not loaded and cells that are outside altogether.
    quarn_voxel::Volume volume(quarn_core::VolumeId{1}, quarn_voxel::VolumeBounds{{-4, 0, -4}, {3, 1, 3}});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, 0);
    // Positions come from the brick's own index mapping, so the fill does not depend on the cell
    // order in memory.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        if (quarn_voxel::BrickLocalCell::from_index(i).y <= kGround)
            cells[i] = 1;
    for (std::int64_t x = -1; x <= 0; ++x) {
        for (std::int64_t z = -1; z <= 0; ++z) {
            // A non-fatal check is used because GoogleTest's fatal assertions return without a
            // value and do not compile in a function that returns a volume.
            EXPECT_TRUE(volume.insert_brick({x, 0, z}, quarn_voxel::Brick::from_cells_paletted(cells, {}, false)));
            EXPECT_TRUE(volume.insert_brick({x, 1, z}, quarn_voxel::Brick::uniform(0, {})));
        }
    }
    return volume;
}

// Works only on loaded bricks, as the brick is read first. The change is made on a local brick and
// takes effect when that brick is inserted again. A failed assertion leaves only this helper, not
// the calling test.
void set_cell(quarn_voxel::Volume& volume, GlobalCell cell, quarn_voxel::MaterialId material) {
    const auto split = cell.split();
    auto brick = volume.brick(split.brick).value().value();
    brick.set_cell(split.local, material);
    ASSERT_TRUE(volume.insert_brick(split.brick, brick));
}

// The id goes into the last key byte, so different ids give different keys, which footprints use
// to name their surface. The mask has one bit per column, at index z * 16 + x. A depth of 32768 is
// 500 mm, so the full 16-bit range is about one metre.
quarn_protocol::SnowSurface surface(std::uint8_t id, std::uint16_t depth, std::array<std::uint64_t, 4> mask) {
    quarn_protocol::SnowSurface s;
    s.key[15] = id;
    s.y = kGround;
    s.surface_id = id;
    s.face_mask = mask;
    s.depth = depth;
    return s;
}

constexpr std::array<std::uint64_t, 4> kAll{~0ULL, ~0ULL, ~0ULL, ~0ULL};

// Sequence numbers take part in the rebuild decision: passing a higher one for the same tile
// stands for newer snow.
quarn_replica::SharedSnowFrame cover_frame(std::int32_t tx, std::int32_t tz, std::uint64_t sequence = 1, std::uint64_t epoch = 1) {
    auto f = std::make_shared<quarn_protocol::SnowSurfaceFrame>();
    f->epoch = epoch;
    f->snapshot_sequence = sequence;
    f->tile_x = tx;
    f->tile_z = tz;
    f->y = kGround;
    f->surfaces.push_back(surface(1, 32768, kAll));
    return f;
}

// An hour is far longer than a pass takes, so the tests that use it see all pending work done in a
// single update.
const SnowCover::Duration kNoLimit = std::chrono::hours(1);

TEST(SnowCover, PrepareChunkChecksEveryColumnAgainstTheTerrain) {
    auto volume = terrain();
    set_cell(volume, {1, kGround + 1, 0}, 1); // column 1: buried under a new cell
    set_cell(volume, {2, kGround, 0}, 0);     // column 2: its ground was dug away
    quarn_protocol::SnowSurfaceFrame f = *cover_frame(0, 0);
    // The first mask covers columns 0 to 3 at depth 200, the second columns 4 and 5 at depth 100.
    // Column 6 has no bit and must stay at level 0.
    f.surfaces = {surface(1, 200, {0b1111, 0, 0, 0}), surface(2, 100, {0b110000, 0, 0, 0})};
    quarn_protocol::SnowFootprint kept;
    kept.surface_key = f.surfaces[0].key;
    kept.x = 3;
    kept.y = kGround;
    kept.z = 0;
    kept.fine_x = 120;
    kept.fine_z = 40;
    kept.heading = 16384;
    kept.mark = 51;
    // Of the three footprints only the one on column 3 survives. This one stands on the buried
    // column 1, and the next on a surface of depth 100, where no mark is made.
    auto on_rejected = kept;
    on_rejected.x = 1;
    auto on_shallow = kept;
    on_shallow.surface_key = f.surfaces[1].key;
    on_shallow.x = 4;
    f.footprints = {kept, on_rejected, on_shallow};

    const SnowChunkInput input = SnowCover::prepare_chunk(f, 9, volume, nullptr);
    EXPECT_EQ(input.levels[0], 200);
    EXPECT_EQ(input.levels[1], 0);
    EXPECT_EQ(input.levels[2], 0);
    EXPECT_EQ(input.levels[3], 200);
    EXPECT_EQ(input.levels[4], 100);
    EXPECT_EQ(input.levels[6], 0);
    EXPECT_EQ(input.rejected_columns, 2u);
    EXPECT_EQ(input.unresolved_columns, 0u);
    EXPECT_EQ(input.terrain_stamp, 9u);
    ASSERT_EQ(input.marks.size(), 1u);
    // The cell and its fine offset add up in metres: 3 * 0.25 + 120 / 1000 = 0.87. Heading 16384
    // is a quarter of 65536, hence pi / 2, and mark 51 of 255 gives strength 0.2.
    EXPECT_FLOAT_EQ(input.marks[0].x, 0.87f);
    EXPECT_FLOAT_EQ(input.marks[0].z, 0.04f);
    EXPECT_FLOAT_EQ(input.marks[0].heading, static_cast<float>(std::acos(-1.0) / 2));
    EXPECT_FLOAT_EQ(input.marks[0].strength, 0.2f);

    // A chunk over a brick the client does not hold keeps the snow it had there.
    const quarn_protocol::SnowSurfaceFrame far = *cover_frame(2, 0);
    // Tile 2 starts at cell 32, in the brick after the loaded ones. With no earlier levels to fall
    // back on, all 256 columns count as unresolved and stay empty.
    const SnowChunkInput fresh = SnowCover::prepare_chunk(far, 0, volume, nullptr);
    EXPECT_EQ(fresh.unresolved_columns, 256u);
    EXPECT_EQ(fresh.levels[17], 0);
    std::array<std::uint16_t, kSnowChunkColumns> previous{};
    previous[17] = 5;
    const SnowChunkInput kept_snow = SnowCover::prepare_chunk(far, 0, volume, &previous);
    // The earlier level only decides whether the column keeps snow; its depth comes from the new
    // frame, so 5 becomes 32768. Column 18 had no snow before and gets none.
    EXPECT_EQ(kept_snow.levels[17], 32768);
    EXPECT_EQ(kept_snow.levels[18], 0);
}

// The stamp joins the brick of the ground cell, rotated by 17 bits, with the brick of the cell
// above by exclusive or. A loaded brick counts as its revision plus one, so revision 0 differs
// from an unloaded brick, which counts as 0. Outside the bounds all bits are set. The rotation
// keeps two equal values from cancelling out.
TEST(SnowCover, TerrainStampFollowsTheTwoBricksUnderTheChunk) {
    auto volume = terrain();
    // Cells y 3 and 4 lie in one brick at revision 0.
    EXPECT_EQ(snow_terrain_stamp(volume, {0, 0, kGround}), std::rotl(std::uint64_t{1}, 17) ^ 1);
    EXPECT_EQ(snow_terrain_stamp(volume, {6, 0, kGround}), 0u); // not loaded
    // Ground in the top brick layer, the cell above outside the bounds.
    EXPECT_EQ(snow_terrain_stamp(volume, {0, 0, 63}), ~std::rotl(std::uint64_t{1}, 17));
    // Revision 4 counts as 5 on both sides, as the ground and the cell above share this brick. Any
    // accepted edit that raises the revision therefore changes the stamp.
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(1, {4})));
    EXPECT_EQ(snow_terrain_stamp(volume, {0, 0, kGround}), std::rotl(std::uint64_t{5}, 17) ^ 5);
}

TEST(SnowCover, EntriesFollowTheViewerWithHysteresis) {
    const auto volume = terrain();
    SnowCover cover;
    // Tiles 3 and 20 lie over bricks that are not loaded and still get entries, so acceptance
    // depends on distance and not on terrain.
    const std::vector<quarn_replica::SharedSnowFrame> chunks{cover_frame(-1, 0), cover_frame(3, 0), cover_frame(20, 0)};
    // Tile 20 starts 80 m away: too far for a new entry with radius 72.
    cover.update(chunks, volume, {0.0f, 2.0f, 2.0f}, kNoLimit);
    EXPECT_FALSE(cover.entries().contains(quarn_replica::SnowChunkKey{20, 0, kGround}));
    EXPECT_TRUE(cover.entries().at(quarn_replica::SnowChunkKey{3, 0, kGround}).near); // 12 m
    EXPECT_EQ(cover.stats().chunks_accepted, 2u);
    // The viewer stands on the edge of tile -1, which spans -4 m to 0 m, so its distance is
    // exactly 0.
    EXPECT_EQ(cover.stats().min_distance, 0.0f);

    // An existing entry stays until radius + 8 m.
    cover.update(chunks, volume, {10.0f, 2.0f, 2.0f}, kNoLimit); // tile 20 at 70 m: accepted
    ASSERT_TRUE(cover.entries().contains(quarn_replica::SnowChunkKey{20, 0, kGround}));
    // At exactly 72 + 8 = 80 m the entry is still kept, while the first update refused a new one
    // at the same distance. The gap stops chunks from flickering when the viewer moves back and
    // forth at the edge.
    cover.update(chunks, volume, {0.0f, 2.0f, 2.0f}, kNoLimit); // 80 m: kept
    ASSERT_TRUE(cover.entries().contains(quarn_replica::SnowChunkKey{20, 0, kGround}));
    cover.update(chunks, volume, {-4.0f, 2.0f, 2.0f}, kNoLimit); // 84 m: dropped
    EXPECT_FALSE(cover.entries().contains(quarn_replica::SnowChunkKey{20, 0, kGround}));
    cover.update(chunks, volume, {0.0f, 2.0f, 2.0f}, kNoLimit);  // 80 m: new again, not accepted
    EXPECT_FALSE(cover.entries().contains(quarn_replica::SnowChunkKey{20, 0, kGround}));

    cover.update(chunks, volume, {-4.0f, 2.0f, 2.0f}, kNoLimit);
    // The near flag has its own gap: 16 m keeps whichever detail the entry had, as this check and
    // the last one show with opposite results.
    EXPECT_TRUE(cover.entries().at(quarn_replica::SnowChunkKey{3, 0, kGround}).near);  // 16 m: stays near
    cover.update(chunks, volume, {-7.0f, 2.0f, 2.0f}, kNoLimit);
    EXPECT_FALSE(cover.entries().at(quarn_replica::SnowChunkKey{3, 0, kGround}).near); // 19 m: coarse
    cover.update(chunks, volume, {-4.0f, 2.0f, 2.0f}, kNoLimit);
    EXPECT_FALSE(cover.entries().at(quarn_replica::SnowChunkKey{3, 0, kGround}).near); // 16 m: stays coarse
}

TEST(SnowCover, BuildsChangedChunksNearestFirstWithinTheBudget) {
    const auto volume = terrain();
    SnowCover cover;
    // The tile holding the viewer comes last in the list, so building it first proves a sort by
    // distance and not list order.
    std::vector<quarn_replica::SharedSnowFrame> chunks{cover_frame(-1, -1), cover_frame(-1, 0), cover_frame(0, -1), cover_frame(0, 0)};
    const std::array<float, 3> viewer{1.0f, 2.0f, 1.0f}; // inside tile (0, 0)

    auto result = cover.update(chunks, volume, viewer, SnowCover::Duration::zero());
    // Without this minimum of one mesh a pass, a budget that is always spent would never finish
    // the cover.
    ASSERT_EQ(result.meshes.size(), 1u); // a spent budget still builds one
    EXPECT_EQ(result.meshes[0].key, (quarn_replica::SnowChunkKey{0, 0, kGround}));
    EXPECT_FALSE(result.meshes[0].mesh.indices.empty());
    EXPECT_EQ(cover.stats().waiting, 3u);
    // Left-over work goes on in later passes although nothing changed.
    result = cover.update(chunks, volume, viewer, SnowCover::Duration::zero());
    ASSERT_EQ(result.meshes.size(), 1u);
    EXPECT_EQ(cover.stats().waiting, 2u);

    result = cover.update(chunks, volume, viewer, kNoLimit);
    EXPECT_EQ(result.meshes.size(), 2u);
    EXPECT_EQ(cover.stats().waiting, 0u);
    EXPECT_EQ(cover.stats().entries_with_mesh, 4u);
    EXPECT_EQ(cover.stats().snow_columns, 4u * 256u);
    EXPECT_EQ(cover.stats().deepest_mm, 500);
    EXPECT_EQ(cover.mesh_keys().size(), 4u);

    // Unchanged: nothing to build. A new neighbour rebuilds the chunks beside it.
    EXPECT_TRUE(cover.update(chunks, volume, viewer, kNoLimit).meshes.empty());
    chunks.push_back(cover_frame(1, 0));
    result = cover.update(chunks, volume, viewer, kNoLimit);
    // Only chunks that share an edge are rebuilt. Tile (0, -1) touches the new one at a corner and
    // keeps its mesh.
    EXPECT_EQ(result.meshes.size(), 2u); // (1, 0) itself and (0, 0)

    // A newer frame of one chunk rebuilds it and its neighbours; a vanished chunk is removed.
    chunks = {cover_frame(-1, -1), cover_frame(-1, 0), cover_frame(0, -1), cover_frame(0, 0, 2)};
    result = cover.update(chunks, volume, viewer, kNoLimit);
    // These are (0, 0) and its edge neighbours (-1, 0) and (0, -1). The loss of (1, 0) also
    // affects (0, 0), but a chunk is built once per pass.
    EXPECT_EQ(result.meshes.size(), 3u);
    ASSERT_EQ(result.removed.size(), 1u);
    EXPECT_EQ(result.removed[0], (quarn_replica::SnowChunkKey{1, 0, kGround}));

    // A viewer that is not a number empties the cover and drops every mesh.
    result = cover.update(chunks, volume, {NAN, 0.0f, 0.0f}, kNoLimit);
    EXPECT_EQ(result.removed.size(), 4u);
    EXPECT_TRUE(cover.entries().empty());
}

TEST(SnowCover, NeighbourhoodHashIsFnv1aOverSequencesStampsAndDetail) {
    const auto volume = terrain();
    SnowCover cover;
    const std::vector<quarn_replica::SharedSnowFrame> chunks{cover_frame(0, 0, 7)};
    cover.update(chunks, volume, {1.0f, 2.0f, 1.0f}, kNoLimit);
    const SnowCoverEntry& entry = cover.entries().at(quarn_replica::SnowChunkKey{0, 0, kGround});
    ASSERT_TRUE(entry.near);

    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto byte = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
    // Sequence and stamp are fed in as eight bytes each, lowest byte first, so the result does not
    // depend on the machine's byte order.
    for (std::uint64_t word : {std::uint64_t{7}, entry.input.terrain_stamp})
        for (int i = 0; i < 8; ++i)
            byte(static_cast<std::uint8_t>(word >> (8 * i)));
    // Feeds the near flag as an eight-byte 1 in one step. After the first byte the seven zero
    // bytes only multiply, so the factor is the FNV prime to the eighth power modulo 2^64.
    h = (h ^ 1) * 0x1efac7090aef4a21ULL;
    // No other chunk is present, and the absent neighbours are hashed as set bits: 32 bytes, or
    // four 64-bit words.
    for (int i = 0; i < 32; ++i)
        byte(0xFF);
    EXPECT_EQ(entry.built_hash, h);
}

TEST(SnowCover, NeighbourAtReportsSnowOpenAirOrClosedGround) {
    auto volume = terrain();
    set_cell(volume, {-2, kGround + 1, -2}, 1);
    SnowCover cover;
    auto f = cover_frame(-1, -1);
    auto shallow = std::make_shared<quarn_protocol::SnowSurfaceFrame>(*f);
    // Bit 63 of the fourth word is column 3 * 64 + 63 = 255, the last one in the tile. In tile -1
    // that is cell -16 + 15 = -1 on both axes.
    shallow->surfaces = {surface(1, 1000, {0, 0, 0, std::uint64_t{1} << 63})}; // column 255
    cover.update(std::vector<quarn_replica::SharedSnowFrame>{shallow}, volume, {-1.0f, 2.0f, -1.0f}, kNoLimit);
    struct Case {
        std::int64_t x, z;
        SnowNeighbour expected;
    };
    // Unknown terrain is reported like buried ground, as closed; only bare ground with air above
    // it counts as open.
    const Case cases[] = {
        {-1, -1, {SnowNeighbour::Kind::Snow, 1000, true}}, // tile −1, column 15 × 16 + 15
        {-3, -1, {SnowNeighbour::Kind::Open, 0, false}},
        {-2, -2, {SnowNeighbour::Kind::Closed, 0, false}},
        {40, 0, {SnowNeighbour::Kind::Closed, 0, false}}, // brick not loaded
    };
    for (const Case& c : cases)
        EXPECT_EQ(cover.neighbour_at(volume, c.x, c.z, kGround), c.expected) << c.x << "," << c.z;
}

} // namespace
} // namespace quarn_client::window
