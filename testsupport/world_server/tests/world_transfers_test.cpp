// The world server's baseline transfers read back with the protocol's receiving side: frames,
// manifest, verified segments and the assembly's totals, the chained hash, the legacy body.

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_worldserver/world_transfers.hpp>

namespace {

namespace qp = quarn_protocol;
using quarn_worldserver::ServerWorld;
using quarn_worldserver::TransferShape;
using quarn_worldserver::WorldTransfer;

// What the receiving side made of a transfer. The chain is computed anew from the received frames,
// so that a test can compare it with the one the sender states.
struct ReadBack {
    qp::BaselineManifest manifest;
    std::vector<qp::BaselineSegment> segments;
    quarn_core::Hash32 chain;
};

// Joins the parts into one stream, then takes frames off it: the manifest first, then segments
// until nothing is left. Each segment is decoded against the manifest and also pushed into an
// assembly, whose finish() has to succeed at the end.
ReadBack read_back(const WorldTransfer& transfer) {
    std::vector<std::uint8_t> stream;
    for (const auto& part : transfer.parts)
        stream.insert(stream.end(), part.begin(), part.end());
    EXPECT_EQ(stream.size(), transfer.total_bytes);
    qp::BaselineReceiveBuffer buffer(stream);
    auto first = qp::BaselineFrame::take(buffer, 4096).value();
    EXPECT_TRUE(first.has_value());
    // Kind 0 marks the manifest frame and kind 1 a segment frame.
    EXPECT_EQ(first->kind, 0);
    ReadBack out;
    out.manifest = qp::BaselineManifest::decode(first->body).value();
    qp::BaselineAssembly assembly(out.manifest);
    std::vector<quarn_core::Hash32> hashes;
    while (!buffer.empty()) {
        auto frame = qp::BaselineFrame::take(buffer, out.manifest.segment_frame_limit()).value();
        EXPECT_TRUE(frame.has_value());
        // EXPECT lets the function go on, so the loop has to leave by itself before an absent
        // frame or segment is used.
        if (!frame)
            break;
        EXPECT_EQ(frame->kind, 1);
        auto decoded = qp::decode_baseline_segment(frame->body, out.manifest);
        EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
        if (!decoded)
            break;
        // The assembly gets the segment before it is moved into the result; the other way round it
        // would be given an emptied one.
        auto pushed = assembly.push_segment(decoded->segment);
        EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
        hashes.push_back(decoded->hash);
        out.segments.push_back(std::move(decoded->segment));
    }
    auto finished = assembly.finish();
    EXPECT_TRUE(finished.has_value()) << finished.error().message();
    const auto manifest_body = std::span(first->body);
    out.chain = qp::baseline_chain_hash(manifest_body, hashes);
    return out;
}

// The brush sits at x = 31 * 256 + 128 = 8064 on the bridge. The cut leaves a second volume beside
// the terrain, which the tests below count on.
ServerWorld split_bridge() {
    auto world = ServerWorld::from_scene("cross-bridge-cut").value();
    qp::ActionRequest cut;
    cut.brush.centre = {31 * 256 + 128, 4 * 256 + 128, 1 * 256 + 128};
    cut.brush.radius = 3 * 256;
    EXPECT_TRUE(world.cut(cut, 1).has_value());
    return world;
}

TEST(WorldTransfers, AStreamedBaselineReadsBackWholeInSmallPiecesAndLarge) {
    const ServerWorld world = split_bridge();
    const auto whole = world.baseline(0);
    // Parts of at most 97 bytes force at least three of them, so frames run across part borders.
    // The large shape may fit into a single part, and both have to read back the same.
    const struct {
        TransferShape shape;
        std::size_t min_parts;
    } cases[] = {{{1, 97}, 3}, {{64, 1u << 20}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape.segment_bricks);
        const WorldTransfer transfer = quarn_worldserver::streamed_transfer(world, std::nullopt, c.shape);
        EXPECT_GE(transfer.parts.size(), c.min_parts);
        for (const auto& part : transfer.parts)
            EXPECT_LE(part.size(), c.shape.part_bytes);
        const ReadBack back = read_back(transfer);
        // Without a region the segments use schema 2, and every brick travels whole.
        EXPECT_EQ(back.manifest.segment_schema, 2);
        EXPECT_EQ(back.manifest.volume_count, 2u);
        EXPECT_EQ(back.manifest.brick_count, whole.brick_count());
        EXPECT_EQ(transfer.chain_hash, back.chain);
        // Bricks come back in order, volume by volume, exactly as the world holds them.
        std::vector<qp::BaselineBrick> bricks;
        // Comparing the flattened lists checks the order as well as the content, whatever way the
        // bricks were divided into segments and ranges.
        for (const auto& segment : back.segments)
            for (const auto& range : segment.ranges)
                for (const auto& brick : range.bricks)
                    bricks.push_back(brick);
        std::vector<qp::BaselineBrick> expected;
        for (const auto& volume : whole.volumes)
            expected.insert(expected.end(), volume.bricks.begin(), volume.bricks.end());
        EXPECT_EQ(bricks, expected);
    }
}

TEST(WorldTransfers, ARegionalBaselineSendsDigestsOutsideItsRegion) {
    const ServerWorld world = split_bridge();
    qp::BaselineRegion region;
    region.volume_id = 1;
    // Equal corners still select one brick, because the brick at {0, 0, 0} is expected to arrive
    // whole below.
    region.min = {0, 0, 0};
    region.max = {0, 0, 0};
    const ReadBack back = read_back(quarn_worldserver::streamed_transfer(world, region, {}));
    EXPECT_EQ(back.manifest.segment_schema, 3);
    std::size_t digests = 0, whole = 0;
    const auto& terrain = world.volumes().at(ServerWorld::kTerrainVolume);
    for (const auto& segment : back.segments)
        for (const auto& range : segment.ranges)
            for (const auto& brick : range.bricks) {
                const auto* digest = std::get_if<qp::BrickPayload::Digest>(&brick.payload.value);
                // The region limits volume 1 only. Its brick at {0, 0, 0} comes whole and its
                // others as digests, while bricks of another volume are never digests.
                const bool outside = range.volume_id == 1 && !(brick.coord == quarn_voxel::BrickCoord{0, 0, 0});
                EXPECT_EQ(digest != nullptr, outside);
                if (digest) {
                    // A digest stands in for a brick the world still holds, so its hash and cell
                    // count are checked against that brick.
                    const auto* resident = terrain.find_slot(brick.coord)->brick();
                    EXPECT_EQ(digest->hash, resident->content_hash());
                    EXPECT_EQ(digest->solid_cells, resident->solid_cells());
                    ++digests;
                } else {
                    ++whole;
                }
            }
    // The cross-brick bridge spans bricks 0 and 1 along x; the body volume travels whole.
    EXPECT_GE(digests, 1u);
    // At least two whole bricks: the terrain's brick inside the region and one or more of the
    // split-off body.
    EXPECT_GE(whole, 2u);
}

TEST(WorldTransfers, ALegacyBodyIsTheCompressedWorldAndItsHash) {
    const ServerWorld world = split_bridge();
    const auto baseline = world.baseline(12);
    // The limit of 100 bytes a part makes the body span several parts, so the joining below is
    // really exercised.
    const WorldTransfer transfer = quarn_worldserver::legacy_transfer(baseline, {1, 100});
    EXPECT_GT(transfer.parts.size(), 1u);
    std::vector<std::uint8_t> body;
    for (const auto& part : transfer.parts)
        body.insert(body.end(), part.begin(), part.end());
    EXPECT_EQ(body.size(), transfer.total_bytes);
    auto decoded = qp::decode_baseline_world(body).value();
    EXPECT_EQ(decoded, baseline);
    // The hash belongs to the uncompressed encoding of the world, so it cannot be checked against
    // the joined bytes directly.
    EXPECT_EQ(transfer.chain_hash, quarn_core::blake3(decoded.encode()));

    const auto begin = quarn_worldserver::transfer_begin(transfer, 7, 12, 8, 1);
    // The begin record has to announce the same part count and byte total as the transfer it was
    // made from, since a receiver checks the stream against them.
    EXPECT_EQ(begin.part_count, transfer.parts.size());
    EXPECT_EQ(begin.total_bytes, body.size());
    EXPECT_TRUE(begin.validate().has_value());
}

} // namespace
