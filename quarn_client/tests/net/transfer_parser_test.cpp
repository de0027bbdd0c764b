/*
 * Feeds hand-built transfer streams to the parser and checks what it stages, what it hashes and
 * which error it gives. Small streams of uniform and digest bricks cover frames, limits, budgets
 * and the digest index; dense streams of random cells are large enough to be decoded while they
 * arrive. Several tests push the same bytes in different cuts, because the result must not depend
 * on where the transfer is split. Bytes are pushed first, staged() or digest_index() are read
 * next, and finish comes last, called on an rvalue. Later tests hold a parser that decodes
 * segments ahead against one that takes them one by one.
 */
#include <quarn_client/net/transfer_parser.hpp>

#include <array>
#include <functional>
#include <string>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "transfer_fixture.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace quarn_client::net::testing;

namespace {

// The tick is a marker that must come back in staged.tick. Collecting the digest index also keeps
// the decoding one by one, so these settings serve as the reference for the decode-ahead tests.
qn::TransferParserSettings open_settings(std::uint64_t cap = 1u << 30) {
    return {.tick = 9, .compressed_cap = cap, .collect_digest_index = true};
}

// Five bricks at x 0 to 4 in one volume, three in segment 0 and two in segment 1. Of the digest
// bricks, x 1 has no solid cells and x 3 has 12.
TestStream two_segment_stream() {
    return make_stream({{uniform_brick(0, 1), digest_brick(1, 0xaa, 0), uniform_brick(2, 3)},
                        {digest_brick(3, 0xbb, 12), uniform_brick(4, 5)}});
}

TEST(TransferParser, BytewiseEqualsWholeAndStagesAcrossSegments) {
    const TestStream s = two_segment_stream();

    qn::TransferParser whole(open_settings());
    ASSERT_TRUE(whole.push(s.bytes));
    // The volume spans both segments: still open after the first.
    qn::TransferParser bytewise(open_settings());
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        ASSERT_TRUE(bytewise.push(std::span(s.bytes).subspan(i, 1))) << i;
        // True on the push that delivers segment 0's last byte; by the time it returns, the
        // segment is staged and its volume waits for the range in segment 1.
        if (i + 1 == s.segment_ends[0]) {
            EXPECT_EQ(bytewise.staged().open_volume, quarn_core::VolumeId{1});
        }
    }
    EXPECT_EQ(whole.digest_index(), bytewise.digest_index());
    ASSERT_TRUE(whole.digest_index());
    const auto& index = *whole.digest_index();
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].end_offset, s.segment_ends[0]);
    EXPECT_EQ(index[1].end_offset, s.segment_ends[1]);
    // Only digest bricks make records: segment 0 holds three bricks, and just the one at x 1 is
    // listed.
    ASSERT_EQ(index[0].records.size(), 1u);
    EXPECT_EQ(index[0].records[0].coord, (quarn_voxel::BrickCoord{1, 0, 0}));
    EXPECT_TRUE(index[0].records[0].modified_air);
    ASSERT_EQ(index[1].records.size(), 1u);
    EXPECT_EQ(index[1].records[0].solid_cells, 12u);
    EXPECT_FALSE(index[1].records[0].modified_air); // kept only without solid cells

    auto a = std::move(whole).finish();
    auto b = std::move(bytewise).finish();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->chained_hash, chained(s));
    EXPECT_EQ(b->chained_hash, chained(s));
    EXPECT_EQ(a->segments, 2u);
    EXPECT_EQ(a->decoded_cost, 3 * qp::kUniformBrickCost + 2 * qp::kDigestBrickCost);
    EXPECT_EQ(a->staged.staged_bricks, 5u);
    EXPECT_EQ(b->staged.staged_bricks, 5u);
    EXPECT_EQ(a->staged.tick, 9u);
    EXPECT_FALSE(a->staged.open_volume);
    EXPECT_EQ(a->staged.terrain_volume, quarn_core::VolumeId{1});
    EXPECT_EQ(a->peak_buffered, s.bytes.size());
    // Byte by byte, at most one whole frame waits.
    const std::uint64_t first = s.segment_ends[0] - (5 + s.manifest_body.size());
    // Frame sizes come from the differences of the recorded ends. The first end also counts the
    // manifest frame, a 5 byte head plus its body, so that is taken off above.
    const std::uint64_t second = s.segment_ends[1] - s.segment_ends[0];
    EXPECT_EQ(b->peak_buffered, std::max(first, second));
}

TEST(TransferParser, CompressedCapIsInclusive) {
    const TestStream s = two_segment_stream();
    // The cap equals the stream's size, so the whole stream passes. The count runs across pushes:
    // one more byte to the same parser makes size + 1 and fails.
    qn::TransferParser at_cap(open_settings(s.bytes.size()));
    EXPECT_TRUE(at_cap.push(s.bytes));
    EXPECT_EQ(at_cap.push(std::vector<std::uint8_t>{0}).error().message(),
              fmt::format("the transfer exceeds its {0} byte compressed cap ({1} bytes received)", s.bytes.size(),
                          s.bytes.size() + 1));
}

// A frame head without its body: the kind, then the length with its low byte first. 4097 is 0x1001
// and gives 01 10 00 00. With no body behind it, a refusal shows that the length alone is judged.
std::vector<std::uint8_t> head(std::uint8_t kind, std::uint32_t length) {
    return {kind, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

TEST(TransferParser, FrameLimits) {
    const TestStream s = two_segment_stream();
    const std::uint64_t budget = s.manifest.segment_budget;
    const auto manifest_frame = frame(0, s.manifest_body);
    // The segment limit follows from the manifest's own budget, so it can apply only after the
    // manifest was read; before that a frame body may have 4096 bytes.
    const auto limit = static_cast<std::uint32_t>(2 * budget + 66592);
    struct Case {
        const char* name;
        bool with_manifest;
        std::vector<std::uint8_t> bytes;
        std::string error; // empty: accepted (an incomplete frame is no error)
    };
    // The length is judged before the order of frames: a segment of 4097 bytes in first place gets
    // the length error, while one of 40 bytes passes that check and is refused for not being the
    // manifest.
    const Case cases[] = {
        {"manifest of 4097 bytes", false, head(0, 4097), "frame body of 4097 bytes exceeds the 4096 byte limit"},
        {"segment at the limit", true, head(1, limit), ""},
        {"segment one byte over", true, head(1, limit + 1),
         fmt::format("frame body of {} bytes exceeds the {} byte limit", limit + 1, limit)},
        {"small segment first", false, frame(1, std::vector<std::uint8_t>(40, 7)), "first frame is not the manifest"},
        {"large segment first", false, head(1, 4097), "frame body of 4097 bytes exceeds the 4096 byte limit"},
        {"second manifest", true, manifest_frame, "a second manifest frame"},
        {"unknown frame kind", false, head(2, 1), "unknown frame kind 2"},
    };
    for (const auto& c : cases) {
        qn::TransferParser p(open_settings());
        if (c.with_manifest) {
            ASSERT_TRUE(p.push(manifest_frame));
        }
        auto r = p.push(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.error) << c.name;
        }
    }
}

TEST(TransferParser, BudgetCheckOnTheManifest) {
    const TestStream s = two_segment_stream();
    const auto manifest_frame = frame(0, s.manifest_body);
    const std::uint64_t declared = s.manifest.declared_bytes; // 3 x 64 + 2 x 128 = 448
    ASSERT_EQ(declared, 448u);
    const std::uint64_t existing = 1000;
    // The tenth is integer arithmetic, dividing first: 448 / 10 is 44, times 11 is 484, not 492.
    // The need is then 484 + 1000 + 4 segment budgets, and it is judged on the manifest alone,
    // before a segment arrives.
    const std::uint64_t need = 4 * std::uint64_t{s.manifest.segment_budget} + existing + (448 / 10) * 11;
    auto with_budget = [&](std::uint64_t budget, std::uint64_t existing_bytes) {
        qn::TransferParser p({.compressed_cap = 1u << 30, .budget_check = true, .client_budget = budget,
                              .existing_replica_bytes = existing_bytes});
        return p.push(manifest_frame);
    };
    // The bound is inclusive: a budget equal to the need passes, one byte less fails.
    EXPECT_TRUE(with_budget(need, existing));
    EXPECT_EQ(with_budget(need - 1, existing).error().message(),
              fmt::format("baseline needs {} bytes (448 staged x1.10 + 1000 existing replica + 4 x {} segment "
                          "buffers) but the client budget is {} bytes",
                          need, s.manifest.segment_budget, need - 1));
    // A sum that would wrap past the largest u64 must not pass.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Adding 484 and four segment budgets to max - 100 passes the end of u64. The sum stops at max
    // instead, as the message shows, and the budget of max - 1 is one below it. A wrapped sum
    // would be small and pass.
    auto wrapped = with_budget(max - 1, max - 100);
    ASSERT_FALSE(wrapped);
    EXPECT_TRUE(wrapped.error().message().starts_with(fmt::format("baseline needs {} bytes", max)))
        << wrapped.error().message();
}

TEST(TransferParser, FinishErrors) {
    const TestStream s = two_segment_stream();
    {
        qn::TransferParser p(open_settings());
        EXPECT_EQ(std::move(p).finish().error().message(), "the transfer carried no manifest");
    }
    {
        qn::TransferParser p(open_settings());
        ASSERT_TRUE(p.push(std::span(s.bytes).first(s.segment_ends[0])));
        // Three bytes of the next frame are less than its 5 byte head, so not even the length is
        // known.
        ASSERT_TRUE(p.push(std::span(s.bytes).subspan(s.segment_ends[0], 3)));
        EXPECT_EQ(std::move(p).finish().error().message(), "the payload ended inside a frame");
    }
    {
        qn::TransferParser p(open_settings());
        // This cut falls on a frame's end, so no frame is left half read; the finish must still
        // refuse, because the manifest declares two segments.
        ASSERT_TRUE(p.push(std::span(s.bytes).first(s.segment_ends[0])));
        auto r = std::move(p).finish();
        ASSERT_FALSE(r); // one of two segments
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(TransferParser, StagingRefusalNamesTheSegment) {
    // The same digest coordinate twice in one volume.
    const TestStream s = make_stream({{digest_brick(1, 1, 0)}, {digest_brick(1, 2, 0)}});
    // The seeds differ, so the two digests have different hashes and only their coordinate
    // clashes. Segment 0 is accepted and the error names segment 1.
    qn::TransferParser p(open_settings());
    EXPECT_EQ(p.push(s.bytes).error().message(), "segment 1: invalid, duplicate or non-terrain baseline digest");
}


// Segments large enough that their bodies are decoded while they arrive: dense bricks of random
// cells (one to three varint bytes each), two segments of `per_segment` bricks in one volume.
// `tamper` may change segment 0's raw bytes before they are hashed, or its frame body after.
struct DenseStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> manifest_body;
    std::vector<quarn_core::Hash32> hashes;
    // The index of a brick here is also its x coordinate, which lets the tests find the slot to
    // compare.
    std::vector<std::vector<quarn_voxel::MaterialId>> cells; // per brick, in stream order
    std::vector<std::size_t> segment_ends;                    // transfer offset past each segment frame
};

// What dense_stream changes in its output. The hooks run at different stages: segment before
// encoding and raw before hashing, so the hash still matches and later checks are reached; body
// after hashing and compression, so it can break the hash or the zstd stream.
struct Tamper {
    std::function<void(qp::BaselineSegment&)> segment = {};
    std::function<void(std::vector<std::uint8_t>&)> raw = {};
    std::function<void(std::vector<std::uint8_t>&)> body = {};
    std::uint32_t budget = 24 * qp::kDenseBrickCost;
    std::uint32_t segments = 2;
    std::uint32_t at = 0; // the segment tampered with
    // Segments the manifest declares beyond those sent.
    std::uint32_t missing = 2;
};

constexpr std::uint32_t kPerSegment = 16;

DenseStream dense_stream(const Tamper& tamper = {}) {
    const std::uint32_t kSegments = tamper.segments;
    // The fixed seed makes two streams of the same shape carry the same cells. Tests rely on that
    // when they join the front of one tampered stream to the back of another.
    std::mt19937_64 rng(5);
    DenseStream out;
    // With the defaults the manifest declares four segments and two are sent, so finish refuses; a
    // test that needs a finished transfer sets missing to 0.
    const qp::BaselineManifest manifest{3, kSegments + tamper.missing, 1, kSegments * kPerSegment,
                                        kSegments * kPerSegment * qp::kDenseBrickCost, tamper.budget};
    out.manifest_body = body_of(manifest);
    out.bytes = frame(0, out.manifest_body);
    for (std::uint32_t i = 0; i < kSegments; ++i) {
        // Only the last segment's range closes the volume; the others leave it open for the next.
        // The first brick ordinal goes up by 16 a segment.
        qp::VolumeRange range{1, std::nullopt, i * kPerSegment, {}, i + 1 == kSegments};
        if (i == 0)
            range.header = qp::VolumeHeader{0, qp::VolumeOwner::terrain(), std::nullopt};
        for (std::uint32_t b = 0; b < kPerSegment; ++b) {
            std::vector<quarn_voxel::MaterialId> cells(qp::kDenseCells);
            for (auto& c : cells)
                c = static_cast<quarn_voxel::MaterialId>(rng());
            out.cells.push_back(cells);
            range.bricks.push_back({quarn_voxel::BrickCoord{i * kPerSegment + b, 0, 0}, 1, false,
                                    qp::BrickPayload{qp::BrickPayload::Dense{std::move(cells)}}});
        }
        qp::BaselineSegment segment{i, {std::move(range)}};
        if (i == tamper.at && tamper.segment)
            tamper.segment(segment);
        std::vector<std::uint8_t> raw = body_of(segment);
        if (i == tamper.at && tamper.raw)
            tamper.raw(raw);
        // The hash covers the raw bytes, not the compressed ones. The frame body is these 32 bytes
        // followed by the zstd stream.
        const auto hash = quarn_core::blake3(raw);
        out.hashes.push_back(hash);
        std::vector<std::uint8_t> body(hash.begin(), hash.end());
        quarn_core::zstd_compress_into(body, raw, 1);
        if (i == tamper.at && tamper.body)
            tamper.body(body);
        // Framed after the body hook, so the length in the head fits the altered body: a shortened
        // body is still a complete frame and fails in zstd, not as an unfinished frame.
        const auto f = frame(1, body);
        out.bytes.insert(out.bytes.end(), f.begin(), f.end());
        out.segment_ends.push_back(out.bytes.size());
    }
    return out;
}

// Pushes `bytes` in pieces of `piece` bytes; the first error, or nothing.
std::optional<std::string> push_in_pieces(qn::TransferParser& parser, std::span<const std::uint8_t> bytes,
                                          std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (auto pushed = parser.push(bytes.subspan(at, std::min(piece, bytes.size() - at))); !pushed)
            return pushed.error().message();
    return std::nullopt;
}

TEST(TransferParser, LargeSegmentsDecodedWhileArrivingMatchTheirCells) {
    const DenseStream s = dense_stream();
    ASSERT_GT(s.bytes.size(), 2u << 20); // each segment body well past the hand-over size
    std::vector<std::uint8_t> all = s.manifest_body;
    for (const auto& h : s.hashes)
        all.insert(all.end(), h.begin(), h.end());
    const quarn_core::Hash32 chained_hash = quarn_core::blake3(all);

    for (const std::size_t piece : {s.bytes.size(), std::size_t{65'537}, std::size_t{4'093}, std::size_t{1}}) {
        qn::TransferParser parser(open_settings());
        ASSERT_EQ(push_in_pieces(parser, s.bytes, piece), std::nullopt) << piece;
        // Four segments declared, two sent: the staged bricks are checked before the finish.
        const auto& volume = parser.staged().volumes.at(quarn_core::VolumeId{1});
        // A sample: 0, 7, 14, 21 and 28 of the 32 bricks, which takes in both segments, as the
        // second starts at 16.
        for (std::uint32_t b = 0; b < s.cells.size(); b += 7) {
            const quarn_voxel::BrickSlot* slot = volume.find_slot(quarn_voxel::BrickCoord{b, 0, 0});
            ASSERT_TRUE(slot && slot->brick()) << piece << " brick " << b;
            std::array<quarn_voxel::MaterialId, qp::kDenseCells> cells;
            slot->brick()->copy_cells(cells);
            EXPECT_TRUE(std::equal(cells.begin(), cells.end(), s.cells[b].begin())) << piece << " brick " << b;
        }
        EXPECT_EQ(parser.staged().staged_bricks, s.cells.size()) << piece;
        auto done = std::move(parser).finish();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "baseline incomplete: 2 of 4 segments arrived") << piece;
    }
    // The same stream declaring exactly its two segments finishes with the chained hash.
    DenseStream whole = s;
    auto manifest = qp::BaselineManifest::decode(whole.manifest_body);
    ASSERT_TRUE(manifest);
    // Nothing about the segments changes, only the manifest's count. The old manifest frame, 5
    // head bytes and the body, is cut off and the new one put in its place.
    manifest->segment_count = 2;
    const auto manifest_frame = frame(0, body_of(*manifest));
    whole.bytes.erase(whole.bytes.begin(), whole.bytes.begin() + 5 + static_cast<std::ptrdiff_t>(whole.manifest_body.size()));
    whole.bytes.insert(whole.bytes.begin(), manifest_frame.begin(), manifest_frame.end());
    std::vector<std::uint8_t> all2 = body_of(*manifest);
    for (const auto& h : s.hashes)
        all2.insert(all2.end(), h.begin(), h.end());
    qn::TransferParser parser(open_settings());
    ASSERT_EQ(push_in_pieces(parser, whole.bytes, 65'536), std::nullopt);
    auto done = std::move(parser).finish();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->chained_hash, quarn_core::blake3(all2));
    // The chain begins with the manifest body, so a changed count gives another hash even with the
    // same segments.
    EXPECT_NE(done->chained_hash, chained_hash);
    EXPECT_EQ(done->segments, 2u);
    EXPECT_EQ(done->staged.staged_bricks, 2 * kPerSegment);

    // The next transfer takes the frame buffer the finished one left, still holding its bytes.
    qn::TransferParser again(open_settings());
    ASSERT_EQ(push_in_pieces(again, whole.bytes, 4'093), std::nullopt);
    auto redone = std::move(again).finish();
    ASSERT_TRUE(redone) << redone.error().message();
    EXPECT_EQ(redone->chained_hash, done->chained_hash);
    EXPECT_EQ(redone->staged.staged_bricks, 2 * kPerSegment);
}

TEST(TransferParser, LargeSegmentErrorsAreTheWholeFramesErrorsInEveryCut) {
    struct Case {
        const char* name;
        Tamper tamper;
        std::string error; // empty: accepted
    };
    // A random 16 bit cell takes three varint bytes from 16384 up, three quarters of the values,
    // and two for nearly all the rest, hence the 2.75; 16 x 32768 x 2.75 is 1441792 raw bytes.
    // That is over the cap of 1365536 for a budget of 650000 but under 2065536 for 1000000, where
    // 16 bricks of 65600 make 1049600 and the decoded budget is what fails.
    const Case cases[] = {
        {"hash byte flipped", {.body = [](auto& body) { body[5] ^= 1; }}, "segment hash mismatch"},
        {"stream cut short", {.body = [](auto& body) { body.resize(body.size() - 9); }}, "zstd: incomplete zstd frame"},
        {"bytes after the stream", {.body = [](auto& body) { body.insert(body.end(), 8, 0xab); }},
         "zstd: Unknown frame descriptor"},
        {"two zstd frames",
         {.body =
              [](auto& body) {
                  const auto raw = quarn_core::zstd_decompress_bounded(std::span(body).subspan(32), 64u << 20);
                  ASSERT_TRUE(raw);
                  body.resize(32);
                  const std::size_t half = raw->size() / 2;
                  // Both halves are compressed on their own and appended one after the other.
                  // Together they still give the same raw bytes, so the hash kept in front matches
                  // and the segment is accepted.
                  quarn_core::zstd_compress_into(body, std::span(*raw).first(half), 1);
                  quarn_core::zstd_compress_into(body, std::span(*raw).subspan(half), 1);
              }},
         ""},
        {"the segment's last byte missing", {.raw = [](auto& raw) { raw.pop_back(); }}, "record body: Hit the end of buffer, expected more data"},
        {"a dense brick one cell short",
         {.segment =
              [](qp::BaselineSegment& segment) {
                  // Changed before hashing, so hash and zstd pass; the brick's cell count of 32768
                  // - 1 = 32767 is what gets refused.
                  auto& d = std::get<qp::BrickPayload::Dense>(segment.ranges[0].bricks[3].payload.value);
                  d.cells.resize(qp::kDenseCells - 1);
              }},
         "segment 0: dense brick with 32767 cells"},
        // 16 bricks of cells of 2.75 bytes on average exceed 2 x 650000 + 65536 raw bytes.
        {"over the raw cap", {.budget = 650'000}, "segment decompresses past its 1365536 byte raw cap"},
        {"over the decoded budget", {.budget = 1'000'000},
         "segment 0: decoded cost 1049600 exceeds the manifest budget 1000000"},
    };
    for (const auto& c : cases) {
        const DenseStream s = dense_stream(c.tamper);
        for (const std::size_t piece : {s.bytes.size(), std::size_t{65'539}, std::size_t{1'000}}) {
            qn::TransferParser parser(open_settings());
            // Only the pushes are judged. Finish would refuse even an accepted stream here,
            // because two declared segments are never sent.
            EXPECT_EQ(push_in_pieces(parser, s.bytes, piece).value_or(""), c.error) << c.name << ", piece " << piece;
        }
    }
}

TEST(TransferParser, DroppedOrFinishedInsideALargeSegment) {
    const DenseStream s = dense_stream();
    const std::size_t half = s.bytes.size() / 4; // inside the first segment's body
    {
        // No finish and no error: the parser is destroyed at the end of this block with a segment
        // half decoded, and that has to end without a hang or crash.
        qn::TransferParser parser(open_settings());
        ASSERT_EQ(push_in_pieces(parser, std::span(s.bytes).first(half), 65'536), std::nullopt);
    } // dropped while its body is being decoded
    qn::TransferParser parser(open_settings());
    ASSERT_EQ(push_in_pieces(parser, std::span(s.bytes).first(half), 1'000), std::nullopt);
    EXPECT_EQ(std::move(parser).finish().error().message(), "the payload ended inside a frame");
}

// Without a digest index, large segments decode on helper threads while later ones arrive.
qn::TransferParserSettings ahead_settings(std::uint64_t cap = 1u << 30) { return {.tick = 9, .compressed_cap = cap}; }

// Everything a finished parse hands over, the staged cells included.
void expect_same_finish(const qn::TransferFinish& a, const qn::TransferFinish& b, const DenseStream& s,
                        const std::string& where) {
    // The numbers are compared between the two parses, but the cells of b with the stream's
    // source, so a mistake common to both parses would still show.
    EXPECT_EQ(a.chained_hash, b.chained_hash) << where;
    EXPECT_EQ(a.decoded_cost, b.decoded_cost) << where;
    EXPECT_EQ(a.peak_segment_cost, b.peak_segment_cost) << where;
    EXPECT_EQ(a.peak_buffered, b.peak_buffered) << where;
    EXPECT_EQ(a.segments, b.segments) << where;
    EXPECT_EQ(a.staged.staged_bricks, s.cells.size()) << where;
    EXPECT_EQ(b.staged.staged_bricks, s.cells.size()) << where;
    EXPECT_EQ(b.staged.terrain_volume, quarn_core::VolumeId{1}) << where;
    EXPECT_FALSE(b.staged.open_volume) << where;
    const auto& volume = b.staged.volumes.at(quarn_core::VolumeId{1});
    for (std::uint32_t brick = 0; brick < s.cells.size(); ++brick) {
        const quarn_voxel::BrickSlot* slot = volume.find_slot(quarn_voxel::BrickCoord{brick, 0, 0});
        ASSERT_TRUE(slot && slot->brick()) << where << " brick " << brick;
        std::array<quarn_voxel::MaterialId, qp::kDenseCells> cells;
        slot->brick()->copy_cells(cells);
        ASSERT_TRUE(std::equal(cells.begin(), cells.end(), s.cells[brick].begin())) << where << " brick " << brick;
    }
}

TEST(TransferParser, SegmentsDecodedAheadGiveAOneByOneParsesResultEveryTime) {
    const DenseStream s = dense_stream({.segments = 5, .missing = 0});
    for (const std::size_t piece : {s.bytes.size(), std::size_t{65'537}, std::size_t{4'093}}) {
        qn::TransferParser reference(open_settings());
        ASSERT_EQ(push_in_pieces(reference, s.bytes, piece), std::nullopt);
        auto expected = std::move(reference).finish();
        ASSERT_TRUE(expected) << expected.error().message();
        // Twice ahead, then with a client budget that leaves no room for a segment decoded ahead.
        for (int run = 0; run < 3; ++run) {
            qn::TransferParserSettings settings = ahead_settings();
            if (run == 2) {
                const auto manifest = qp::BaselineManifest::decode(s.manifest_body);
                ASSERT_TRUE(manifest);
                settings.budget_check = true;
                settings.client_budget = qn::transfer_budget_need(manifest->declared_bytes, 0, manifest->segment_budget);
            }
            qn::TransferParser parser(settings);
            ASSERT_EQ(push_in_pieces(parser, s.bytes, piece), std::nullopt) << piece;
            auto done = std::move(parser).finish();
            ASSERT_TRUE(done) << done.error().message();
            expect_same_finish(*expected, *done, s, "piece " + std::to_string(piece) + " run " + std::to_string(run));
        }
    }
}

// Every failure of a later part while earlier ones are still decoding: the error of a one-by-one
// parse, which is the earliest part's.
TEST(TransferParser, TheEarliestPartsErrorWinsWhileSegmentsDecodeAhead) {
    // Byte 5 lies in the 32 byte hash at the front of the body, so the zstd stream stays whole and
    // only the comparison fails. The body's length is unchanged too, which keeps the segment ends
    // of these streams equal.
    const Tamper flip_hash{.body = [](auto& body) { body[5] ^= 1; }};
    const auto bad_at = [&](std::uint32_t at) {
        Tamper t = flip_hash;
        t.segments = 5;
        t.missing = 0;
        t.at = at;
        return dense_stream(t);
    };
    const DenseStream clean = dense_stream({.segments = 5, .missing = 0});
    const DenseStream bad0 = bad_at(0);
    const DenseStream bad1 = bad_at(1);
    const DenseStream bad4 = bad_at(4);
    const DenseStream bad3 = bad_at(3);
    // Segment 1 bad and segment 3 bad: spliced from the two streams, which differ only there.
    std::vector<std::uint8_t> both(bad1.bytes.begin(), bad1.bytes.begin() + static_cast<std::ptrdiff_t>(bad1.segment_ends[2]));
    // Segments 0 to 2 come from the first stream, 3 and 4 from the second. The cut at
    // segment_ends[2] fits both, as flipping a bit changes no length.
    both.insert(both.end(), bad3.bytes.begin() + static_cast<std::ptrdiff_t>(bad3.segment_ends[2]), bad3.bytes.end());
    // An assembly refusal in segment 2: the index of another.
    Tamper twice{.segment = [](qp::BaselineSegment& segment) { segment.segment_index = 7; }};
    // The index is changed before hashing, so segment 2 decodes with a matching hash and is
    // refused only when it is put in order.
    twice.segments = 5;
    twice.missing = 0;
    twice.at = 2;
    const DenseStream refused = dense_stream(twice);
    // A frame head above the limit right after a bad segment 1.
    std::vector<std::uint8_t> bad_head(bad1.bytes.begin(), bad1.bytes.begin() + static_cast<std::ptrdiff_t>(bad1.segment_ends[1]));
    // Kind 1 and a length of 0x7fffffff, low byte first. That is 2147483647, far above the limit
    // this manifest's budget allows.
    for (const std::uint8_t b : {std::uint8_t{1}, std::uint8_t{0xff}, std::uint8_t{0xff}, std::uint8_t{0xff}, std::uint8_t{0x7f}})
        bad_head.push_back(b);
    // A second manifest after a bad segment 2.
    const DenseStream bad2 = bad_at(2);
    std::vector<std::uint8_t> second_manifest(bad2.bytes.begin(),
                                              bad2.bytes.begin() + static_cast<std::ptrdiff_t>(bad2.segment_ends[2]));
    const auto manifest_frame = frame(0, bad2.manifest_body);
    second_manifest.insert(second_manifest.end(), manifest_frame.begin(), manifest_frame.end());

    struct Case {
        const char* name;
        // The spans point into the vectors above, which must therefore outlive the table.
        std::span<const std::uint8_t> bytes;
        std::uint64_t cap;
        std::string error; // from the pushes or, when they pass, the finish
    };
    // A cap of segment_ends[3] lets segments 0 to 3 through and is passed in segment 4, when a bad
    // segment 1 may still be decoding.
    const Case cases[] = {
        {"segment 0 bad", bad0.bytes, 1u << 30, "segment hash mismatch"},
        {"segment 4 bad, the last", bad4.bytes, 1u << 30, "segment hash mismatch"},
        {"segments 1 and 3 bad", both, 1u << 30, "segment hash mismatch"},
        {"segment 2 refused by the assembly", refused.bytes, 1u << 30,
         "segment 7: expected segment 2 (missing, duplicate or reordered)"},
        {"the cap passed after a bad segment 1", bad1.bytes, bad1.segment_ends[3], "segment hash mismatch"},
        {"the cap passed, nothing bad before", clean.bytes, clean.segment_ends[3],
         "the transfer exceeds its " + std::to_string(clean.segment_ends[3]) + " byte compressed cap"},
        {"a frame head over the limit after a bad segment 1", bad_head, 1u << 30, "segment hash mismatch"},
        {"a second manifest after a bad segment 2", second_manifest, 1u << 30, "segment hash mismatch"},
        {"the payload ends inside a frame after a bad segment 1",
         std::span(bad1.bytes).first(bad1.segment_ends[1] + 3), 1u << 30, "segment hash mismatch"},
        {"the payload ends inside a frame", std::span(clean.bytes).first(clean.segment_ends[3] + 3), 1u << 30,
         "the payload ended inside a frame"},
    };
    for (const Case& c : cases)
        for (const std::size_t piece : {c.bytes.size(), std::size_t{65'539}}) {
            // In one piece the cap is passed before any frame is read.
            if (piece > c.cap)
                continue;
            // A decode-ahead parser may notice a bad segment in a later push or only in finish,
            // depending on timing. Taking the first error from either makes the outcomes
            // comparable.
            const auto outcome = [&](qn::TransferParserSettings settings) -> std::string {
                qn::TransferParser parser(settings);
                if (auto failed = push_in_pieces(parser, c.bytes, piece))
                    return *failed;
                auto done = std::move(parser).finish();
                return done ? std::string() : done.error().message();
            };
            const std::string one_by_one = outcome(open_settings(c.cap));
            const std::string ahead = outcome(ahead_settings(c.cap));
            EXPECT_EQ(ahead, one_by_one) << c.name << ", piece " << piece;
            // Only the start is compared: the cap's message goes on with the number of bytes
            // received, which depends on the cut.
            EXPECT_EQ(ahead.substr(0, c.error.size()), c.error) << c.name << ", piece " << piece << ": " << ahead;
        }
}

// A caller's own check on later bytes waits for the segments still decoding.
TEST(TransferParser, SettleStagesTheSegmentsStillDecodingAndNamesTheirError) {
    Tamper bad{.body = [](auto& body) { body[5] ^= 1; }};
    bad.segments = 3;
    bad.at = 2;
    const DenseStream s = dense_stream(bad);
    qn::TransferParser parser(ahead_settings());
    ASSERT_EQ(push_in_pieces(parser, std::span(s.bytes).first(s.segment_ends[1]), 65'536), std::nullopt);
    // Segments 0 and 1 are good and went in first. The settle waits for them, so the 2 x 16 bricks
    // are certain to be staged; before it the count could be lower.
    ASSERT_TRUE(parser.settle());
    EXPECT_EQ(parser.staged().staged_bricks, 2 * kPerSegment);
    // Found by the push when the decode is quick, else by the settle.
    const auto pushed = push_in_pieces(parser, std::span(s.bytes).subspan(s.segment_ends[1]), s.bytes.size());
    EXPECT_EQ(pushed ? *pushed : parser.settle().error().message(), "segment hash mismatch");
    // The error stays: settling again repeats it, and the bad segment 2 adds nothing, leaving the
    // 32 bricks of the first two.
    EXPECT_EQ(parser.settle().error().message(), "segment hash mismatch");
    EXPECT_EQ(parser.staged().staged_bricks, 2 * kPerSegment);
    // Dropped with segments still decoding.
    qn::TransferParser dropped(ahead_settings());
    (void)push_in_pieces(dropped, s.bytes, s.bytes.size());
}

} // namespace
