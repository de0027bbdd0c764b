/*
 * Checks digests by building the expected byte stream by hand with Bytes, hashing it, and
 * comparing that with the library's result, so a changed field width, order or prefix shows up as
 * a mismatch. The first group pins the layouts of chunk, world, manifest and content digests plus
 * a few text forms, using literal inputs. The second group starts from Volume objects and checks
 * that resident bricks, retained digests and the memo lead to those same layouts. The length
 * assertions before some comparisons separate a mistake in the hand-built stream from a mistake in
 * the library.
 */
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "expected_bytes.hpp"

namespace {

using namespace quarn_protocol;
using quarn_voxel::BrickCoord;
using quarn_voxel::ChunkCoord;

using quarn_protocol::testing::Bytes;

// Fills the 32 bytes with consecutive values from the seed, so hash_of(1) holds 1 to 32 and
// hash_of(9) holds 9 to 40. Different seeds make swapped entries change the digest.
quarn_voxel::BrickHash hash_of(std::uint8_t seed) {
    quarn_voxel::BrickHash h;
    for (int i = 0; i < 32; ++i)
        h.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return h;
}

TEST(CanonicalDigest, EmptyChunkHashesFiftyFiveBytes) {
    Bytes b;
    // The second argument of le is a width in bytes. The tag is preceded by its length, 23, and
    // the cast turns -1 into its 64-bit two's complement pattern. The total is 4 + 23 + 3 * 8 + 4
    // = 55, where the last 4 bytes are the entry count.
    b.le(23, 4).text("quarn.topology.chunk.v2").le(static_cast<std::uint64_t>(-1), 8).le(2, 8).le(3, 8).le(0, 4);
    ASSERT_EQ(b.v.size(), 55u);
    EXPECT_EQ(topology_chunk_bytes({-1, 2, 3}, {}), b.hash());
}

TEST(CanonicalDigest, ChunkEntriesAreSeventyFourBytesEach) {
    const ChunkBrickEntry entries[] = {
        {BrickCoord{-8, 0, 0}, {5}, hash_of(1)}, // (-8,0,0) precedes (-1,1,0): y is compared first
        {BrickCoord{-1, 1, 0}, {0}, hash_of(9)},
    };
    Bytes b;
    b.le(23, 4).text("quarn.topology.chunk.v2").le(static_cast<std::uint64_t>(-1), 8).le(0, 8).le(0, 8).le(2, 4);
    for (const auto& e : entries) {
        b.le(static_cast<std::uint64_t>(e.coord.x), 8).le(e.coord.y, 8).le(e.coord.z, 8).le(e.revision.value, 8);
        // The 32 is the length prefix of the hash that follows. An entry takes 4 * 8 bytes for
        // coordinates and revision, then 4 + 2 + 4 + 32, which makes 74.
        b.le(1, 4).le(0, 2).le(32, 4).raw(e.content_hash.bytes);
    }
    ASSERT_EQ(b.v.size(), 55u + 2 * 74u);
    EXPECT_EQ(topology_chunk_bytes({-1, 0, 0}, entries), b.hash());
}

TEST(CanonicalDigest, ChunkMisuseIsABrokenInvariant) {
    // x rises from 0 to 5, but y falls from 1 to 0 and outranks x, so the pair is out of order.
    // The function rejects such input instead of sorting it.
    const ChunkBrickEntry unordered[] = {{BrickCoord{0, 1, 0}, {}, {}}, {BrickCoord{5, 0, 0}, {}, {}}};
    EXPECT_THROW(topology_chunk_bytes({0, 0, 0}, unordered), quarn_core::InvariantError);
    // A chunk spans 8 bricks per axis, so chunk 0 covers x from 0 to 7 and x = 8 already belongs
    // to chunk 1.
    const ChunkBrickEntry outside[] = {{BrickCoord{8, 0, 0}, {}, {}}};
    EXPECT_THROW(topology_chunk_bytes({0, 0, 0}, outside), quarn_core::InvariantError);
}

TEST(CanonicalDigest, EmptyWorldHashesTwentyFiveBytes) {
    Bytes b;
    b.le(17, 4).text("quarn.topology.v2").le(0, 4);
    ASSERT_EQ(b.v.size(), 25u);
    EXPECT_EQ(canonical_topology_hash({}), b.hash());
}

TEST(CanonicalDigest, VolumesAreOrderedByIdAndOwnerZeroIsAbsent) {
    Digest32 chunk_digest{};
    chunk_digest[0] = 0xab;
    std::vector<TopologyVolumeEntry> volumes(3);
    // Ids are given as 9, 2, 4 and expected as 2, 4, 9, so the hash must sort volumes itself.
    // Owner 0 here must encode exactly like the nullopt below.
    volumes[0] = {quarn_core::VolumeId{9}, 1, std::uint64_t{0}, {}};
    volumes[1] = {quarn_core::VolumeId{2}, 0, std::nullopt, {{ChunkCoord{-1, 0, 0}, chunk_digest}, {ChunkCoord{0, 0, 0}, chunk_digest}}};
    volumes[2] = {quarn_core::VolumeId{4}, 2, std::uint64_t{77}, {}};

    Bytes b;
    b.le(17, 4).text("quarn.topology.v2").le(3, 4);
    b.le(2, 8).le(0, 1).le(0, 1).le(0, 8).le(2, 4);
    b.le(static_cast<std::uint64_t>(-1), 8).le(0, 8).le(0, 8).le(32, 4).raw(chunk_digest);
    b.le(0, 8).le(0, 8).le(0, 8).le(32, 4).raw(chunk_digest);
    // After the id and a one-byte field come a presence byte and an 8-byte owner. The owner slot
    // is written even when absent, as zero, so the record keeps its width.
    b.le(4, 8).le(2, 1).le(1, 1).le(77, 8).le(0, 4);
    b.le(9, 8).le(1, 1).le(0, 1).le(0, 8).le(0, 4);
    EXPECT_EQ(canonical_topology_hash(volumes), b.hash());

    auto unordered = volumes;
    // Unlike volumes, chunks inside a volume are not sorted for the caller: (0,0,0) before
    // (-1,0,0) throws.
    std::swap(unordered[1].chunks[0], unordered[1].chunks[1]);
    EXPECT_THROW(canonical_topology_hash(unordered), quarn_core::InvariantError);
}

quarn_voxel::MaterialTable air_table() { return quarn_voxel::test_palette::palette({}); }

TEST(CanonicalDigest, ManifestAndContentWithAssets) {
    const auto table = air_table();
    Bytes canonical;
    canonical.le(1, 4).le(0, 2).le(3, 4).text("air");
    for (int i = 0; i < 13; ++i)
        canonical.le(0, 4);
    canonical.le(0, 4);
    ASSERT_EQ(canonical.v.size(), 69u);

    Bytes manifest;
    // Both the tag and the 69 canonical bytes carry a length prefix here.
    manifest.le(17, 4).text("quarn.manifest.v1").le(69, 4).raw(canonical.v);
    EXPECT_EQ(manifest_digest(table), manifest.hash());

    Digest32 assets{};
    assets.fill(0x5a);
    Bytes with_assets;
    const Digest32 m = manifest.hash();
    // This tag has no length prefix, unlike the other layouts; the input is just 28 + 32 + 32
    // bytes. The prefixed variant below must hash differently, which guards against making the
    // layouts uniform.
    with_assets.text("quarn.content-with-assets.v1").raw(m).raw(assets);
    EXPECT_EQ(content_with_assets_digest(table, assets), with_assets.hash());
    Bytes prefixed;
    prefixed.le(28, 4).raw(with_assets.v);
    EXPECT_NE(content_with_assets_digest(table, assets), prefixed.hash());
}

TEST(CanonicalDigest, TextForms) {
    EXPECT_EQ(digest32_hex(Digest32{}), std::string(64, '0'));
    // The upper 32 bits give the slot and the lower 32 the generation. All bits set prints
    // 4294967295 for both, so neither half is treated as signed.
    EXPECT_EQ(session_id_text((std::uint64_t{3} << 32) | 17), "slot3#gen17");
    EXPECT_EQ(session_id_text(0), "slot0#gen0");
    EXPECT_EQ(session_id_text(~0ull), "slot4294967295#gen4294967295");

    ColumnWaterState state;
    state.version = 25;
    const auto refused = state.check_canonical();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(WaterRecordError{refused.error()}.message(),
              "invalid water record: invalid canonical column water state: version");
}

} // namespace

namespace {

using quarn_voxel::Brick;
using quarn_voxel::RetainedDigests;
using quarn_voxel::Volume;

Volume sample_volume() {
    Volume v(quarn_core::VolumeId{3});
    // Bricks land at (0,0,0), (8,0,-1), (16,0,-2) and (24,0,-3), one in each of four chunks.
    // EXPECT_TRUE is used because GoogleTest's ASSERT macros need a function returning void.
    for (std::int64_t i = 0; i < 4; ++i)
        EXPECT_TRUE(v.insert_brick(BrickCoord{i * 8, 0, -i}, Brick::uniform(static_cast<quarn_voxel::MaterialId>(i + 1),
                                                                               {static_cast<std::uint64_t>(i + 1)}))
                        .has_value());
    return v;
}

TEST(TopologyDigest, EmptyVolumeIsOneEntryWithNoChunks) {
    const Volume v(quarn_core::VolumeId{5});
    Bytes b;
    b.le(17, 4).text("quarn.topology.v2").le(1, 4).le(5, 8).le(0, 1).le(0, 1).le(0, 8).le(0, 4);
    EXPECT_EQ(topology_digest_unchecked(v, std::nullopt), b.hash());
}

TEST(TopologyDigest, EvictionKeepsTheDigestAndTheMemoReusesUnchangedChunks) {
    Volume v = sample_volume();
    RetainedDigests retained;
    ChunkDigestMemo memo;
    const auto before = topology_digest(memo, v, retained, std::nullopt);
    ASSERT_TRUE(before.has_value());
    // computed() is a running total across calls, so the later checks expect 5 and 6 rather than a
    // count per refresh.
    EXPECT_EQ(memo.computed(), 4u);
    EXPECT_EQ(*before, topology_digest_unchecked(v, std::nullopt));

    ASSERT_EQ(*topology_digest(memo, v, retained, std::nullopt), *before);
    EXPECT_EQ(memo.computed(), 4u) << "an unchanged refresh computes nothing";

    // Evict one brick: its digest moves into the retained set.
    const BrickCoord evicted{8, 0, -1};
    auto digest = v.brick_digest(evicted);
    ASSERT_TRUE(digest.has_value());
    // The digest must be read before remove_brick, since it comes from the resident brick.
    ASSERT_TRUE(retained.insert(evicted, *digest).has_value());
    v.remove_brick(evicted);
    EXPECT_EQ(*topology_digest(memo, v, retained, std::nullopt), *before);
    EXPECT_EQ(memo.computed(), 5u) << "only the evicted brick's chunk is recomputed";

    // A real change moves the digest and recomputes only its chunk.
    ASSERT_TRUE(v.insert_brick(BrickCoord{0, 0, 0}, Brick::uniform(9, {42})).has_value());
    const auto after = topology_digest(memo, v, retained, std::nullopt);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(memo.computed(), 6u);
}

TEST(TopologyDigest, ResidentAndRetainedConflictLeavesTheMemoUnchanged) {
    Volume v = sample_volume();
    RetainedDigests retained;
    ChunkDigestMemo memo;
    ASSERT_TRUE(topology_digest(memo, v, retained, std::nullopt).has_value());
    const auto snapshot = memo.entries().size();

    const BrickCoord both{16, 0, -2};
    // Inserting without removing the brick leaves it both resident and retained, which
    // topology_digest reports as an error naming that coordinate.
    ASSERT_TRUE(retained.insert(both, *v.brick_digest(both)).has_value());
    auto failed = topology_digest(memo, v, retained, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), quarn_voxel::ResidencyError::resident_evicted_conflict(both));
    EXPECT_EQ(memo.entries().size(), snapshot);

    // Taking the retained copy back out ends the conflict, and the same memo works again.
    ASSERT_TRUE(retained.take(both).has_value());
    EXPECT_TRUE(topology_digest(memo, v, retained, std::nullopt).has_value());
}

TEST(TopologyDigest, AChunkOfManyBricksDigestsThemInCanonicalOrder) {
    // Resident bricks of the chunk below the origin on x, listed by the volume in its own order,
    // and retained ones between them: the digest takes them all ordered by z, then y, then x.
    Volume v(quarn_core::VolumeId{2});
    RetainedDigests retained;
    std::vector<quarn_voxel::ChunkBrickEntry> expected;
    std::uint64_t revision = 0;
    for (std::int64_t z = 7; z >= 0; z -= 3)
        for (std::int64_t y = 0; y < 8; y += 2)
            for (std::int64_t x = -1; x >= -8; x -= 3) {
                const BrickCoord c{x, y, z};
                const Brick brick = Brick::uniform(static_cast<quarn_voxel::MaterialId>(1 + (++revision % 5)), {revision});
                expected.push_back({c, brick.revision(), brick.content_hash()});
                // Of the 36 bricks, every fourth goes to the retained set, giving 9 retained and
                // 27 resident, so the two sources interleave within one chunk.
                if (revision % 4 == 0) {
                    ASSERT_TRUE(retained.insert(c, brick.digest()).has_value());
                } else {
                    ASSERT_TRUE(v.insert_brick(c, brick).has_value());
                }
            }
    // The loops run z and x downwards, so the list must be sorted before topology_chunk_bytes,
    // which throws on unordered entries.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return std::tuple(a.coord.z, a.coord.y, a.coord.x) < std::tuple(b.coord.z, b.coord.y, b.coord.x);
    });
    const auto d = digest_volume_chunk(v, retained, {-1, 0, 0});
    ASSERT_TRUE(d.has_value());
    // The outer value signals success and the inner one whether the chunk has a digest at all.
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ(**d, topology_chunk_bytes({-1, 0, 0}, expected));
}

TEST(TopologyDigest, AChunkOfOnlyFailedBricksHasNoDigest) {
    Volume v(quarn_core::VolumeId{1});
    ASSERT_TRUE(v.insert_failed(BrickCoord{0, 0, 0}).has_value());
    RetainedDigests retained;
    auto d = digest_volume_chunk(v, retained, {0, 0, 0});
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
    // The failed brick adds no chunk entry, so the volume hashes the same as an empty one with the
    // same id.
    EXPECT_EQ(topology_digest_unchecked(v, std::nullopt), topology_digest_unchecked(Volume(quarn_core::VolumeId{1}), std::nullopt));
}

} // namespace
