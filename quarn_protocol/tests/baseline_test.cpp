/*
 * Tests the baseline stream from raw bytes to a finished assembly, then the whole-world blob and
 * the records that announce and carry a transfer. In the stream, BaselineFrame::take() cuts frames
 * from a receive buffer, the manifest must be decoded first because its budget limits what
 * follows, decode_baseline_segment() checks one segment by itself, and BaselineAssembly checks the
 * order and totals across segments. Many tests compare exact error texts and break more than one
 * rule at a time, so the order of the checks is part of what they hold fixed.
 */
#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/baseline_world.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <malloc.h>

#include <gtest/gtest.h>

#include <quarn_core/zstd.hpp>

#include "segment_samples.hpp"

namespace {

using namespace quarn_protocol;
using namespace quarn_protocol::test;
using quarn_voxel::BrickCoord;

// Builds a frame by hand: a kind byte, a four-byte length with the low byte first, then the body.
// A body of 4097 bytes gets the length 01 10 00 00.
std::vector<std::uint8_t> frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> f{kind};
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(BaselineStream, AVolumeSplitOverTwoSegmentsAssemblesAndChains) {
    // Volume 1 is left open here with two bricks, so its second range must carry no header and
    // start at ordinal 2. Only that later range closes it.
    VolumeRange first{1, VolumeHeader{0, VolumeOwner::terrain(), BrickBounds{{-4, -4, -4}, {4, 4, 4}}}, 0,
                      {uniform_brick(0, 1), dense_brick(1)}, false};
    VolumeRange second{1, std::nullopt, 2, {uniform_brick(2, 3)}, true};
    VolumeRange body_volume{9, VolumeHeader{1, VolumeOwner::of_entity(44), std::nullopt}, 0,
                            {{BrickCoord{0, 0, 0}, 2, false, BrickPayload{BrickPayload::Digest{{}, 12}}}}, true};
    const BaselineSegment s0{0, {first}};
    const BaselineSegment s1{1, {second, body_volume}};
    // The arguments are segments, volumes, bricks and decoded cost. The cost covers the four
    // bricks in stream order: uniform, dense, uniform and digest.
    const auto manifest = manifest_for(2, 2, 4, 64 + kDenseBrickCost + 64 + kDigestBrickCost);
    const auto manifest_body = body_of(manifest);

    // segment_body() fills these in as it builds the bodies, which gives the test a value to
    // compare the decoded hashes with.
    quarn_core::Hash32 h0, h1;
    std::vector<std::uint8_t> stream = frame(0, manifest_body);
    for (auto& f : {frame(1, segment_body(s0, &h0)), frame(1, segment_body(s1, &h1))})
        stream.insert(stream.end(), f.begin(), f.end());

    // Feed the stream in uneven pieces, as bulk parts would deliver it.
    BaselineReceiveBuffer buffer;
    std::optional<BaselineManifest> accepted;
    std::optional<BaselineAssembly> assembly;
    std::vector<quarn_core::Hash32> hashes;
    std::vector<std::uint8_t> raw_manifest;
    // 777 bytes rarely end on a frame boundary, so heads and bodies are cut in two. The last piece
    // is shortened to what remains.
    for (std::size_t pos = 0; pos < stream.size(); pos += 777) {
        buffer.append(std::span(stream).subspan(pos, std::min<std::size_t>(777, stream.size() - pos)));
        // One piece may complete several frames, so frames are taken until none is whole. An empty
        // result means more bytes are needed and isn't an error.
        while (true) {
            // Before a manifest is accepted only the small manifest limit is known; after that the
            // limit for segment frames comes from the manifest's budget.
            auto taken = BaselineFrame::take(buffer, accepted ? accepted->segment_frame_limit() : kManifestFrameLimit);
            ASSERT_TRUE(taken.has_value()) << taken.error().message();
            if (!*taken)
                break;
            if ((*taken)->kind == 0) {
                auto m = BaselineManifest::decode((*taken)->body);
                ASSERT_TRUE(m.has_value()) << m.error().message();
                accepted = *m;
                // The assembly needs the manifest's totals to start with. Segments further down
                // use both optionals unchecked, which works because the manifest is the first
                // frame in this stream.
                assembly.emplace(*m);
                // Keeps the body as received, because the chain hash is taken over those bytes and
                // not over the decoded manifest.
                raw_manifest = (*taken)->body;
                continue;
            }
            auto seg = decode_baseline_segment((*taken)->body, *accepted);
            ASSERT_TRUE(seg.has_value()) << seg.error().message();
            ASSERT_TRUE(assembly->push_segment(seg->segment).has_value());
            hashes.push_back(seg->hash);
        }
    }
    EXPECT_TRUE(buffer.empty());
    ASSERT_TRUE(assembly->finish().has_value());
    EXPECT_EQ(hashes, (std::vector{h0, h1}));

    // The chain is one hash over the manifest body followed by the segment hashes in stream order,
    // so a changed manifest or swapped segments would give another value.
    std::vector<std::uint8_t> chained = manifest_body;
    chained.insert(chained.end(), h0.begin(), h0.end());
    chained.insert(chained.end(), h1.begin(), h1.end());
    EXPECT_EQ(baseline_chain_hash(raw_manifest, hashes), quarn_core::blake3(chained));
}

// The manifest fields in each row are schema, segments, volumes, bricks, declared bytes and
// segment budget. Limits are tested on both sides where a row pair allows it: 65599 is refused as
// a budget and 65600 accepted.
TEST(BaselineStream, ManifestChecksInOrder) {
    struct Case {
        BaselineManifest manifest;
        const char* message; // nullptr: accepted
    };
    // The last two rows test declared bytes against the segments: three segments of 65600 can hold
    // 196800 bytes, and one byte more is refused. The ceiling row uses the largest segment count
    // and budget, so that this product isn't what fails.
    const Case cases[] = {
        {{4, 1, 1, 1, 0, kMinSegmentBudget}, "manifest: unsupported segment schema"},
        {{2, 0, 1, 1, 0, kMinSegmentBudget}, "manifest: segment count out of range"},
        {{2, 16'385, 1, 1, 0, kMinSegmentBudget}, "manifest: segment count out of range"},
        {{3, 1, 0, 1, 0, kMinSegmentBudget}, "manifest: volume count out of range"},
        {{3, 1, 1, 1, 0, 65'599}, "manifest: segment budget out of range"},
        {{3, 1, 1, 1, 0, 65'600}, nullptr},
        {{3, 1, 1, 1, 0, kMaxSegmentBudget + 1}, "manifest: segment budget out of range"},
        {{3, 16'384, 1, 1, kDeclaredBytesCeiling + 1, kMaxSegmentBudget}, "manifest: total decoded bytes over the ceiling"},
        {{3, 1, 2, 1, 0, 65'600}, "manifest: fewer bricks than volumes"},
        {{3, 3, 1, 1, 3 * 65'600, 65'600}, nullptr},
        {{3, 3, 1, 1, 3 * 65'600 + 1, 65'600}, "manifest: declared bytes exceed segment_count x budget"},
    };
    for (const auto& c : cases) {
        auto m = BaselineManifest::decode(body_of(c.manifest));
        if (c.message == nullptr) {
            EXPECT_TRUE(m.has_value()) << m.error().message();
        } else {
            ASSERT_FALSE(m.has_value()) << c.message;
            EXPECT_EQ(m.error().message(), c.message);
        }
    }
    // Ends after the schema and the segment count, so reading the next field runs out of input.
    // The reader's error must come back wrapped as a manifest error, still comparable by value.
    const std::vector<std::uint8_t> truncated{3, 1};
    EXPECT_TRUE(BaselineManifest::decode(truncated).error().is<BaselineStreamError::Manifest>());
    EXPECT_EQ(BaselineManifest::decode(truncated).error(), BaselineStreamError::manifest(DecodeError::EndOfInput));
    EXPECT_EQ(BaselineStreamError::manifest(DecodeError::EndOfInput).message(),
              "manifest: Hit the end of buffer, expected more data");
}

// A frame is judged from its five-byte head alone, so an oversized or unknown frame is refused
// before its body has to be buffered.
TEST(BaselineStream, FrameHeadIsCheckedBeforeTheBodyArrives) {
    BaselineReceiveBuffer head(std::vector<std::uint8_t>{0, 0x01, 0x10, 0, 0}); // manifest of 4097 bytes
    auto big = BaselineFrame::take(head, kManifestFrameLimit);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(), "frame body of 4097 bytes exceeds the 4096 byte limit");

    BaselineReceiveBuffer kind2(std::vector<std::uint8_t>{2, 0, 0, 0, 0});
    EXPECT_EQ(BaselineFrame::take(kind2, 4096).error().message(), "unknown frame kind 2");

    // The head promises three bytes and two are there. Taking a frame now must consume nothing, or
    // the byte appended below could no longer complete it.
    BaselineReceiveBuffer partial(std::vector<std::uint8_t>{1, 3, 0, 0, 0, 9, 9});
    auto none = BaselineFrame::take(partial, 4096);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    partial.append(std::vector<std::uint8_t>{9, 5});
    auto whole = BaselineFrame::take(partial, 4096);
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    EXPECT_EQ((*whole)->body, (std::vector<std::uint8_t>{9, 9, 9}));
    // Only the completed frame is consumed; the extra byte 5 stays unread as the start of whatever
    // comes next.
    EXPECT_EQ(std::vector<std::uint8_t>(partial.unread().begin(), partial.unread().end()), (std::vector<std::uint8_t>{5}));
}

TEST(BaselineStream, TakingManySmallFramesCostsLinearTime) {
    // 131,072 frames of 16 bytes: moving the rest down after each one would copy about 180 GB.
    constexpr std::size_t kFrames = 131'072;
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < kFrames; ++i) {
        // The body repeats the low byte of the index, so a frame read from the wrong offset
        // differs from its neighbours' contents.
        const std::vector<std::uint8_t> body(16, static_cast<std::uint8_t>(i));
        const auto f = frame(1, body);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    BaselineReceiveBuffer buffer(stream);
    // These two bytes are less than a full head, so they check that the loop stops at the right
    // place and that the remainder survives many takes.
    buffer.append(std::vector<std::uint8_t>{1, 16}); // the head of one more frame
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        auto taken = BaselineFrame::take(buffer, 4096);
        ASSERT_TRUE(taken.has_value() && taken->has_value()) << i;
        ASSERT_EQ((*taken)->body, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))) << i;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A loose bound that a slow machine should meet; it is there to catch quadratic copying, not
    // small changes in speed.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(buffer.size(), 2u);
    auto none = BaselineFrame::take(buffer, 4096);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// Goes through the ways a single segment can fail, in roughly the order in which decoding meets
// them: hash length, compressed data, hash value, brick contents, and cost.
TEST(BaselineStream, SegmentDecodeErrors) {
    const auto manifest = manifest_for(4, 1, 4, 4 * 64);
    EXPECT_EQ(decode_baseline_segment(std::vector<std::uint8_t>(31, 0), manifest).error().message(),
              "segment frame is shorter than its hash");

    auto body = segment_body({0, {{1, VolumeHeader{}, 0, {uniform_brick(0, 1)}, true}}});
    // The body starts with the 32-byte hash, so this flips one bit of the hash and leaves the
    // compressed data intact.
    body[0] ^= 1;
    EXPECT_EQ(decode_baseline_segment(body, manifest).error().message(), "segment hash mismatch");

    // 32 bytes stand as the hash and the other eight are no zstd frame. Decompression fails before
    // there is anything to hash.
    auto garbage = std::vector<std::uint8_t>(40, 0x11);
    EXPECT_TRUE(decode_baseline_segment(garbage, manifest).error().is<BaselineStreamError::Zstd>());

    BaselineSegment digest{0, {{1, VolumeHeader{}, 0, {{BrickCoord{}, 1, false, BrickPayload{BrickPayload::Digest{}}}}, true}}};
    auto schema2 = manifest;
    // The same digest brick is refused under schema 2 even though its default values are in range.
    schema2.segment_schema = 2;
    EXPECT_EQ(decode_baseline_segment(segment_body(digest), schema2).error().message(),
              "manifest: invalid or unnegotiated terrain digest");
    // Under the manifest's own schema the digest is allowed, but it claims one solid cell more
    // than the 32768 in a brick. The text is the same as for the wrong schema.
    std::get<BrickPayload::Digest>(digest.ranges[0].bricks[0].payload.value).solid_cells = 32'769;
    EXPECT_EQ(decode_baseline_segment(segment_body(digest), manifest).error().message(),
              "manifest: invalid or unnegotiated terrain digest");

    // The message names the index stored in the segment, 2, and not its place in a stream, since
    // decoding sees one segment at a time.
    BaselineSegment short_dense{2, {{1, VolumeHeader{}, 0, {dense_brick(0, 100)}, true}}};
    EXPECT_EQ(decode_baseline_segment(segment_body(short_dense), manifest).error().message(),
              "segment 2: dense brick with 100 cells");

    // Three dense bricks cost 65600 each, 196800 together, while this manifest's budget has room
    // for two.
    BaselineSegment heavy{0, {{1, VolumeHeader{}, 0, {dense_brick(0), dense_brick(1), dense_brick(2)}, true}}};
    EXPECT_EQ(decode_baseline_segment(segment_body(heavy), manifest).error().message(),
              "segment 0: decoded cost 196800 exceeds the manifest budget 131200");

    // A segment that inflates past 2 x budget + 65536 bytes is cut off at the cap.
    BaselineSegment huge{0, {{1, VolumeHeader{}, 0, {}, true}}};
    for (int i = 0; i < 10; ++i)
        huge.ranges[0].bricks.push_back(dense_brick(i));
    // The budget is 131200, so the cap is 2 x 131200 + 65536 = 327936. The cap is hit during
    // decompression, which is why the cost error of the previous case doesn't appear.
    EXPECT_EQ(decode_baseline_segment(segment_body(huge), manifest).error().message(),
              "segment decompresses past its 327936 byte raw cap");
}

TEST(BaselineStream, LargeSegmentsDecodeAsTheyWereWritten) {
    // The manifest declares one brick and one byte, yet a segment of 70 bricks decodes. Only the
    // budget limits decoding here; the declared totals are for BaselineAssembly to check.
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    const BaselineSegment segment = large_segment(70);
    quarn_core::Hash32 hash;
    auto decoded = decode_baseline_segment(segment_body(segment, &hash), manifest);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->hash, hash);
    EXPECT_EQ(decoded->segment, segment);

    // A brick kept past its segment keeps its cells.
    BrickPayload kept = decoded->segment.ranges[0].bricks[2].payload;
    // Frees the first result and decodes again, so that released memory is likely to be used anew.
    // A kept brick that merely pointed into the old segment would then show other cells.
    decoded.value() = {};
    auto again = decode_baseline_segment(segment_body(large_segment(70)), manifest);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(kept, segment.ranges[0].bricks[2].payload);

    // Writing through a decoded brick changes that brick only.
    for (const std::size_t written : {0, 2, 4}) {
        auto& cells = std::get<BrickPayload::Dense>(again->segment.ranges[0].bricks[written].payload.value).cells;
        // Changes the last cell, then compares the brick six places on with the untouched
        // original, both as a payload and cell by cell. Storage shared between the two would carry
        // the 77 across.
        cells[kDenseCells - 1] = 77;
        EXPECT_EQ(cells[kDenseCells - 1], 77);
        EXPECT_EQ(again->segment.ranges[0].bricks[written + 6].payload, segment.ranges[0].bricks[written + 6].payload);
        EXPECT_EQ(std::get<BrickPayload::Dense>(again->segment.ranges[0].bricks[written + 6].payload.value).cells,
                  std::get<BrickPayload::Dense>(segment.ranges[0].bricks[written + 6].payload.value).cells);
    }
    // Confirms that the writes did land in the decoded segment, as the comparisons above would
    // also hold if they had been lost.
    EXPECT_NE(again->segment, segment);
}

// Dense cells of one, two and three varint bytes in every mix, big enough for the helper thread.
TEST(BaselineStream, WideCellsOfEveryLengthDecodeExactly) {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    using Pattern = quarn_voxel::MaterialId (*)(std::size_t);
    // The patterns mix the varint lengths in different ways: scattered, all three bytes, strictly
    // alternating, the exact edges, and long one-byte runs broken every 64 cells by a two-byte
    // value.
    const Pattern patterns[] = {
        [](std::size_t i) { return static_cast<quarn_voxel::MaterialId>((i * 2654435761u) >> 7); },  // mixed
        [](std::size_t) { return quarn_voxel::MaterialId{65535}; },                                  // three bytes
        [](std::size_t i) { return quarn_voxel::MaterialId(i % 2 ? 16384 : 5); },                    // three, one
        [](std::size_t i) {
            // A varint grows from one byte to two between 127 and 128, and from two to three
            // between 16383 and 16384. Seven entries don't divide a power of two, so the edges
            // fall at changing positions within a block.
            constexpr quarn_voxel::MaterialId kEdges[] = {0, 127, 128, 16383, 16384, 65535, 1};
            return kEdges[i % 7];
        },
        [](std::size_t i) { return quarn_voxel::MaterialId(i % 64 == 63 ? 200 : 9); },  // long one-byte runs
    };
    BaselineSegment segment{0, {VolumeRange{1, VolumeHeader{0, VolumeOwner::terrain(), std::nullopt}, 0, {}, true}}};
    // Four copies of five patterns give 20 dense bricks. Each copy starts its patterns one cell
    // later, so the same lengths fall on other offsets.
    for (int copy = 0; copy < 4; ++copy)
        for (const Pattern pattern : patterns) {
            BrickPayload::Dense d;
            d.cells.resize(kDenseCells);
            for (std::size_t i = 0; i < kDenseCells; ++i)
                d.cells[i] = pattern(i + static_cast<std::size_t>(copy));
            // The number of bricks so far serves as the x coordinate, which keeps them distinct
            // and in rising order.
            const auto x = static_cast<std::int64_t>(segment.ranges[0].bricks.size());
            segment.ranges[0].bricks.push_back({BrickCoord{x, 0, 0}, 1, false, BrickPayload{std::move(d)}});
        }
    auto decoded = decode_baseline_segment(segment_body(segment), manifest);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->segment, segment);
}

// Damages single cells in an otherwise valid body and expects the plain reader's error or value,
// so a faster path for long cell lists can't behave differently.
TEST(BaselineStream, BadWideCellsFailAsTheReaderSays) {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    BaselineSegment segment{0, {VolumeRange{1, VolumeHeader{0, VolumeOwner::terrain(), std::nullopt}, 0, {}, true}}};
    for (std::int64_t x = 0; x < 20; ++x) {
        BrickPayload::Dense d;
        d.cells.resize(kDenseCells, 65535);  // every cell FF FF 03
        segment.ranges[0].bricks.push_back({BrickCoord{x, 0, 0}, 1, false, BrickPayload{std::move(d)}});
    }
    const auto raw = body_of(segment);
    // Where each brick's cells start: runs of FF FF 03 of a brick's length.
    std::vector<std::size_t> starts;
    // Finds the cell lists by their contents, so the test needn't know how many bytes stand in
    // front of each. The loop condition keeps the inner reads within the body, as a full list must
    // still fit.
    for (std::size_t i = 0; i + 3 * kDenseCells <= raw.size();) {
        std::size_t n = 0;
        while (n < kDenseCells && raw[i + 3 * n] == 0xff && raw[i + 3 * n + 1] == 0xff && raw[i + 3 * n + 2] == 0x03)
            ++n;
        // A full run is a brick, and the search skips past it; otherwise it moves on by one byte,
        // since the next list may start at any offset.
        if (n == kDenseCells) {
            starts.push_back(i);
            i += 3 * kDenseCells;
        } else {
            ++i;
        }
    }
    // One start per brick confirms the search before the offsets are used to damage anything.
    ASSERT_EQ(starts.size(), 20u);
    // The third byte of a cell of brick 17 (its first, one inside, its last): above the top two
    // bits, or not ending the cell.
    for (const std::size_t cell : {std::size_t{0}, std::size_t{1001}, std::size_t{kDenseCells - 1}}) {
        const std::size_t at = starts[17] + 3 * cell + 2;
        // A third byte of 04 adds 4 x 16384 = 65536, which no longer fits in 16 bits. 83 has the
        // continuation bit set, so the cell wouldn't end within three bytes.
        for (const std::uint8_t third : {std::uint8_t{0x04}, std::uint8_t{0x83}}) {
            auto bad = raw;
            bad[at] = third;
            // The true asks for a hash that matches the damaged bytes; otherwise the hash mismatch
            // would be reported and the bad cell never named.
            EXPECT_EQ(decode_baseline_segment(framed_raw(bad, true), manifest).error().message(),
                      "record body: " + std::string(to_string(DecodeError::BadVarint)))
                << cell << " " << int{third};
        }
    }
    // Padded encodings are the reader's values too: 80 80 00 is 0 and 81 80 00 is 1.
    auto padded = raw;
    const std::uint8_t zero[] = {0x80, 0x80, 0x00};
    const std::uint8_t one[] = {0x81, 0x80, 0x00};
    // The padded forms are as long as the FF FF 03 they replace, so the cells behind them keep
    // their offsets.
    std::copy(std::begin(zero), std::end(zero), padded.begin() + static_cast<std::ptrdiff_t>(starts[3] + 3 * 500));
    std::copy(std::begin(one), std::end(one), padded.begin() + static_cast<std::ptrdiff_t>(starts[3] + 3 * 7232));
    auto decoded = decode_baseline_segment(framed_raw(padded, true), manifest);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto& brick3 = std::get<BrickPayload::Dense>(decoded->segment.ranges[0].bricks[3].payload.value).cells;
    EXPECT_EQ(brick3[500], 0);
    EXPECT_EQ(brick3[7232], 1);
    // The neighbouring cells show that a padded cell used exactly three bytes and didn't shift the
    // rest.
    EXPECT_EQ(brick3[7233], 65535);
    EXPECT_EQ(brick3[501], 65535);
}

// Over large segments the decoder must still report failures in the order used for small ones:
// decompression first, then the hash, then the body.
TEST(BaselineStream, LargeSegmentErrorsKeepTheirOrder) {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    BaselineSegment segment = large_segment(70);
    auto raw = body_of(segment);

    // The last byte is the closing flag: 2 is no bool. The body error shows only under the right hash.
    raw.back() = 2;
    EXPECT_EQ(decode_baseline_segment(framed_raw(raw, true), manifest).error().message(),
              "record body: " + std::string(to_string(DecodeError::BadBool)));
    EXPECT_EQ(decode_baseline_segment(framed_raw(raw, false), manifest).error().message(), "segment hash mismatch");
    // With the body valid again the wrong hash must still be refused, so the mismatch doesn't
    // depend on a body error.
    raw.back() = 1;
    EXPECT_EQ(decode_baseline_segment(framed_raw(raw, false), manifest).error().message(), "segment hash mismatch");

    // A stream cut short is a zstd error, whatever the decoded prefix held.
    auto cut = framed_raw(raw, true);
    // Removes the tail of the compressed data only. The hash in front is right for the full body,
    // but the incomplete stream is reported before any hash is compared.
    cut.resize(cut.size() - 100);
    EXPECT_TRUE(decode_baseline_segment(cut, manifest).error().is<BaselineStreamError::Zstd>());

    // A long dense list in the middle is a valid body and fails the cell-count walk.
    std::get<BrickPayload::Dense>(segment.ranges[0].bricks[40].payload.value).cells.resize(40'000, 1);
    // 40000 cells read without trouble, so the failure comes from the later check against 32768.
    // The 5 is the index that large_segment() gives its segment.
    EXPECT_EQ(decode_baseline_segment(segment_body(segment), manifest).error().message(),
              "segment 5: dense brick with 40000 cells");

    // Two frames back to back decode as one stream of both bodies' bytes.
    const auto first = body_of(large_segment(40));
    auto two = framed_raw(first, true);
    std::vector<std::uint8_t> joined = first;
    joined.push_back(0); // trailing byte after the body, in a second frame
    const auto joined_hash = quarn_core::blake3(joined);
    // The stored hash has to cover the output of both zstd frames, so the one made for the first
    // body alone is overwritten in place.
    std::copy(joined_hash.begin(), joined_hash.end(), two.begin());
    // Appends a second frame holding the single zero byte. The result equals the first segment,
    // which shows that a byte left over after the body is tolerated as long as the hash covers it.
    quarn_core::zstd_compress_into(two, std::vector<std::uint8_t>{0}, 3);
    auto both = decode_baseline_segment(two, manifest);
    ASSERT_TRUE(both.has_value()) << both.error().message();
    EXPECT_EQ(both->segment, large_segment(40));
}

TEST(BaselineStream, CountsPastWhatTheBudgetHoldsAreRefusedWhileDecoding) {
    // Every brick costs at least 64 and every valid range holds one: a budget of B admits B / 64
    // ranges and B / 64 bricks in all.
    const auto ranges_of = [](std::size_t ranges, std::size_t bricks_each) {
        // Ranges made here have no header and start at ordinal 0, which the assembly would refuse.
        // That doesn't matter, as these segments are only decoded.
        BaselineSegment s{3, {}};
        for (std::size_t i = 0; i < ranges; ++i) {
            VolumeRange range{i + 1, std::nullopt, 0, {}, true};
            for (std::size_t b = 0; b < bricks_each; ++b)
                range.bricks.push_back(uniform_brick(static_cast<std::int64_t>(b), 1));
            s.ranges.push_back(std::move(range));
        }
        return s;
    };
    // Segment 3 of `n` empty ranges of volume 1, five bytes each, assembled by hand.
    const auto empty_ranges_raw = [](std::uint32_t n) {
        std::vector<std::uint8_t> raw{3};
        // Writes the count as a varint, seven bits at a time from the low end, with the high bit
        // set while more follow. 524289 becomes 81 80 20.
        for (std::uint32_t v = n; ; v >>= 7) {
            raw.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80)
                break;
        }
        // The five bytes are volume 1, no header, ordinal 0, no bricks, and the closing flag.
        for (std::uint32_t i = 0; i < n; ++i)
            raw.insert(raw.end(), {1, 0, 0, 0, 1});
        return raw;
    };
    const std::string refused = "segment 3: more ranges or bricks than the manifest budget 65600 allows";
    // A budget of 65600 allows 65600 / 64 = 1025 entries, so 1025 passes and 1026 fails. Two
    // ranges of 513 bricks also make 1026, which shows that bricks are counted over the whole
    // segment. For the largest budget the limit is 524288, and the last case has one range more.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> raw;
        std::uint32_t budget;
        std::string error; // empty: decodes
    } cases[] = {
        {"as many empty ranges as the budget holds bricks", body_of(ranges_of(1025, 0)), kMinSegmentBudget, ""},
        {"one empty range more", body_of(ranges_of(1026, 0)), kMinSegmentBudget, refused},
        {"bricks that fill the budget", body_of(ranges_of(1, 1025)), kMinSegmentBudget, ""},
        {"one brick more", body_of(ranges_of(1, 1026)), kMinSegmentBudget, refused},
        {"one brick more over two ranges", body_of(ranges_of(2, 513)), kMinSegmentBudget, refused},
        // Over 1 MiB raw: decoded behind the decompression.
        {"a large segment of empty ranges", empty_ranges_raw(524'289), kMaxSegmentBudget,
         "segment 3: more ranges or bricks than the manifest budget 33554432 allows"},
    };
    for (const Case& c : cases) {
        BaselineManifest manifest = manifest_for(4, 1, 1, 1);
        manifest.segment_budget = c.budget;
        auto decoded = decode_baseline_segment(framed_raw(c.raw, true), manifest);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().message();
            // Encoding the result again must give the input bytes, so nothing was dropped or
            // capped without an error.
            EXPECT_EQ(body_of(decoded->segment), c.raw) << c.what;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.what;
            EXPECT_EQ(decoded.error().message(), c.error) << c.what;
            // The hash still comes first.
            EXPECT_EQ(decode_baseline_segment(framed_raw(c.raw, false), manifest).error().message(),
                      "segment hash mismatch")
                << c.what;
        }
    }
}

// Each case breaks one rule about how segments follow one another, and the error must name the
// segment and, where there is one, the volume.
TEST(BaselineStream, AssemblyRulesNameTheSegment) {
    const auto terrain = VolumeHeader{0, VolumeOwner::terrain(), std::nullopt};
    const auto entity = VolumeHeader{0, VolumeOwner::of_entity(5), std::nullopt};
    struct Case {
        std::vector<BaselineSegment> segments;
        const char* message;
    };
    // Cases with two segments need the first to be accepted, as it leaves volume 3 open for the
    // second to continue wrongly: with a repeated header, or at ordinal 2 when one brick has
    // arrived and 1 is due.
    const Case cases[] = {
        {{{1, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "segment 1: expected segment 0 (missing, duplicate or reordered)"},
        {{{0, {}}}, "segment 0: empty segment"},
        {{{0, {{3, terrain, 0, {}, true}}}}, "segment 0: volume 3 run has no bricks"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1)}, false}, {4, entity, 0, {uniform_brick(0, 1)}, true}}}},
         "segment 0: volume 3 was not closed before volume 4"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1)}, false}}}, {1, {{3, terrain, 1, {uniform_brick(1, 1)}, true}}}},
         "segment 1: volume 3 repeats its header"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1)}, false}}}, {1, {{3, std::nullopt, 2, {uniform_brick(1, 1)}, true}}}},
         "segment 1: volume 3 range starts at ordinal 2 but 1 was expected (gap, overlap or reorder)"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1)}, true}, {3, entity, 0, {uniform_brick(0, 1)}, true}}}},
         "segment 0: volume 3 is duplicated or out of order"},
        {{{0, {{3, std::nullopt, 0, {uniform_brick(0, 1)}, true}}}}, "segment 0: volume 3 has no header in its first range"},
        {{{0, {{3, terrain, 1, {uniform_brick(0, 1)}, true}}}}, "segment 0: volume 3 does not start at ordinal 0"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1)}, true}, {4, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "segment 0: a second terrain volume"},
        {{{0, {{3, terrain, 0, {uniform_brick(0, 1), uniform_brick(1, 1), uniform_brick(2, 1)}, true}}}},
         "segment 0: more data than the manifest declared"},
    };
    for (const auto& c : cases) {
        // The manifest declares four segments but only two volumes, two bricks and 128 bytes. The
        // segment count therefore never gets in the way, while a third brick exceeds the rest.
        BaselineAssembly assembly(manifest_for(4, 2, 2, 2 * 64));
        std::optional<BaselineStreamError> error;
        for (const auto& s : c.segments) {
            auto r = assembly.push_segment(s);
            if (!r) {
                error = r.error();
                // Stops at the first refusal, so a case can't pass on an error that a later
                // segment caused.
                break;
            }
        }
        ASSERT_TRUE(error.has_value()) << c.message;
        EXPECT_EQ(error->message(), c.message);
    }

    // Uses up the one declared segment first. The second has the right index and a valid volume,
    // and is refused for its number alone.
    BaselineAssembly over(manifest_for(1, 1, 1, 64));
    ASSERT_TRUE(over.push_segment({0, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}).has_value());
    EXPECT_EQ(over.push_segment({1, {{2, entity, 0, {uniform_brick(0, 1)}, true}}}).error().message(),
              "segment 1: more segments than the manifest declared");
}

// The rows follow the order in which finish() looks: segments, an open volume, closed volumes,
// bricks, decoded bytes, terrain.
TEST(BaselineStream, FinishNamesTheFirstMissingTotal) {
    const auto terrain = VolumeHeader{0, VolumeOwner::terrain(), std::nullopt};
    const auto entity = VolumeHeader{0, VolumeOwner::of_entity(5), std::nullopt};
    struct Case {
        BaselineManifest manifest;
        std::vector<BaselineSegment> segments;
        const char* message;
    };
    // Some rows miss later totals as well. The third lacks a volume, a brick and 64 bytes but
    // reports the volume; the fourth lacks a brick and 64 bytes but reports the brick. Reordering
    // the checks would change these texts.
    const Case cases[] = {
        {manifest_for(2, 1, 1, 64), {{0, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "baseline incomplete: 1 of 2 segments arrived"},
        {manifest_for(1, 1, 2, 128), {{0, {{1, terrain, 0, {uniform_brick(0, 1)}, false}}}},
         "baseline incomplete: volume 1 was left open"},
        {manifest_for(1, 2, 2, 128), {{0, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "baseline incomplete: 1 of 2 volumes closed"},
        {manifest_for(1, 1, 2, 128), {{0, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "baseline incomplete: 1 of 2 bricks arrived"},
        {manifest_for(1, 1, 1, 128), {{0, {{1, terrain, 0, {uniform_brick(0, 1)}, true}}}},
         "baseline incomplete: 64 of 128 decoded bytes arrived"},
        {manifest_for(1, 1, 1, 64), {{0, {{1, entity, 0, {uniform_brick(0, 1)}, true}}}},
         "baseline incomplete: no terrain volume"},
    };
    for (const auto& c : cases) {
        BaselineAssembly assembly(c.manifest);
        // The pushes must succeed, because a shortfall isn't an error until finish() is called.
        for (const auto& s : c.segments)
            ASSERT_TRUE(assembly.push_segment(s).has_value()) << c.message;
        auto r = assembly.finish();
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Both sides must derive the same identifier from the text alone, so any change to a text, even
// its version number, makes a different capability. The radius is written into it in decimal.
TEST(BaselineStream, CapabilityIdentifiersHashTheirTexts) {
    EXPECT_EQ(streamed_capability(), quarn_core::blake3("quarn.baseline.capability.streamed.v3"));
    EXPECT_EQ(regional_capability(16), quarn_core::blake3("quarn.baseline.capability.regional.v4.radius.16"));
    EXPECT_EQ(regional_capability(4), quarn_core::blake3("quarn.baseline.capability.regional.v4.radius.4"));
    EXPECT_EQ(regional_deferred_capability(1),
              quarn_core::blake3("quarn.baseline.capability.regional.deferred.v5.radius.1"));
}

// A valid world for the other tests to break: ids in rising order, terrain and entity owners, with
// and without bounds, and both uniform and dense bricks, three in total.
BaselineWorld small_world() {
    BaselineWorld w;
    w.tick = 99;
    w.volumes.push_back({1, 0, VolumeOwner::terrain(), BrickBounds{{0, 0, 0}, {3, 3, 3}}, {uniform_brick(0, 4), dense_brick(1)}});
    w.volumes.push_back({5, 2, VolumeOwner::of_entity(77), std::nullopt, {uniform_brick(0, 2)}});
    return w;
}

TEST(BaselineWorldBlob, RoundTripsThroughCompression) {
    const auto world = small_world();
    const auto compressed = quarn_core::zstd_compress(world.encode(), 0);
    auto decoded = decode_baseline_world(compressed);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, world);
    EXPECT_EQ(decoded->brick_count(), 3u);

    // A single volume can also travel as its own blob, and encode_blob() and its decoder must
    // agree in the same way.
    auto blob = decode_split_baseline_blob(world.volumes[1].encode_blob());
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, world.volumes[1]);
}

// Changes a valid world, encodes it and expects the decoder to refuse it. Encoding doesn't apply
// these rules, which is what lets the broken worlds reach the decoder.
TEST(BaselineWorldBlob, ChecksFirstFailureWins) {
    struct Case {
        std::function<void(BaselineWorld&)> change;
        const char* message;
    };
    // The first row also removes all volumes, so its text shows that the schema is checked before
    // anything about the contents. The digest brick fails while the body is being read, hence the
    // different prefix.
    const Case cases[] = {
        {[](BaselineWorld& w) { w.schema = 25; w.volumes.clear(); }, "baseline world schema 25 is not supported"},
        {[](BaselineWorld& w) { w.volumes[1].volume_id = 1; }, "baseline volumes are not sorted / unique by id"},
        {[](BaselineWorld& w) { w.volumes[1].bricks.clear(); }, "baseline volume 5 has no bricks"},
        {[](BaselineWorld& w) { w.volumes[0].bricks[1] = dense_brick(1, 32'767); },
         "dense brick carries 32767 cells, expected 32768"},
        {[](BaselineWorld& w) { w.volumes[1].bricks[0].payload = BrickPayload{BrickPayload::Digest{}}; },
         "record body: digest requires regional segments"},
    };
    for (const auto& c : cases) {
        auto w = small_world();
        c.change(w);
        auto r = decode_baseline_world(quarn_core::zstd_compress(w.encode(), 0));
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A first volume with id 0 cannot even be encoded: the id is non-zero by its type.
    auto zero = small_world();
    zero.volumes[0].volume_id = 0;
    // A size pass runs the same encoding and only measures, which is enough to see that the zero
    // id is refused.
    BodyWriter size = BodyWriter::size_pass();
    zero.encode_body(size);
    EXPECT_FALSE(size.ok());
}

TEST(BaselineWorldBlob, CapsAtTheCapAndOneOver) {
    // Incompressible filler sized to land exactly on the blob cap.
    std::vector<std::uint8_t> filler(40'000);
    // A fixed generator gives the same bytes in every run. Using bits 16 to 23 avoids its low
    // bits, which repeat after short periods and would compress.
    std::uint32_t x = 1;
    for (auto& b : filler) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const auto big = quarn_core::zstd_compress(filler, 0);
    // Both spans below reach into this buffer, so it must be longer than the larger of them.
    ASSERT_GT(big.size(), kBlobCompressedCap + 1);
    const std::span<const std::uint8_t> at_cap(big.data(), kBlobCompressedCap);
    const std::span<const std::uint8_t> over_cap(big.data(), kBlobCompressedCap + 1);
    EXPECT_EQ(decode_split_baseline_blob(over_cap).error().message(),
              "split baseline blob is 28673 compressed bytes; the cap is 28672");
    EXPECT_TRUE(decode_split_baseline_blob(at_cap).error().is<BaselineError::Zstd>())
        << "at the cap the blob is decompressed (and found truncated)";

    // Zeros compress to very little, so this input passes the compressed cap and fails on its
    // decompressed size of 268435457, which is the number in the message.
    const std::vector<std::uint8_t> zeros(kWorldDecompressedCap + 1, 0);
    EXPECT_EQ(decode_baseline_world(quarn_core::zstd_compress(zeros, 1)).error().message(),
              "split baseline blob is 268435457 compressed bytes; the cap is 268435456");
}

// The second argument caps the decompressed size. The exact size must pass and one byte less must
// fail, with both numbers kept in the error.
TEST(BaselineWorldBlob, DecodesWithinAGivenCapAndRefusesOneByteOver) {
    const auto world = small_world();
    const auto encoded = world.encode();
    const auto compressed = quarn_core::zstd_compress(encoded, 0);
    auto at_cap = decode_baseline_world(compressed, encoded.size());
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message();
    EXPECT_EQ(*at_cap, world);
    EXPECT_EQ(decode_baseline_world(compressed, encoded.size() - 1).error(),
              (BaselineError{BaselineError::BlobTooLarge{encoded.size(), encoded.size() - 1}}));
}

// Adds the bytes handed out from the heap and those in separately mapped blocks. Large allocations
// may be served by mapping, so either number alone could miss them.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(BaselineWorldBlob, ARefusedLongDenseListLeavesNoMemoryWithTheThread) {
    // 16 Mi one-byte cells: 16 MiB decompressed, 32 MiB as cells, a few KB compressed.
    BaselineWorld world = small_world();
    BrickPayload::Dense long_list;
    long_list.cells = DenseCellList(std::vector<quarn_voxel::MaterialId>(std::size_t{1} << 24, 1));
    world.volumes[0].bricks[0].payload = BrickPayload{std::move(long_list)};
    const auto compressed = quarn_core::zstd_compress(world.encode(), 1);
    // Releases the source cells before the first measurement; otherwise their later release could
    // hide memory kept by the decoder.
    world = {};

    const std::size_t before = heap_in_use();
    auto r = decode_baseline_world(compressed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dense brick carries 16777216 cells, expected 32768");
    // The 4 MiB of slack absorbs small allocations and the error itself, yet is far below the 32
    // MiB that the refused cell list would hold.
    EXPECT_LT(heap_in_use(), before + (4u << 20));
}

// Work starts at 408 for a world with one uniform brick. A dense brick adds 160 for itself and
// four units for each of its 32768 cells, 131072 in all.
TEST(BaselineWorldBlob, WorkEstimate) {
    BaselineWorld one;
    one.volumes.push_back({1, 0, VolumeOwner::terrain(), std::nullopt, {uniform_brick(0, 1)}});
    EXPECT_EQ(*baseline_world_work(one, 1 << 20), 408u);
    one.volumes[0].bricks.push_back(dense_brick(1));
    EXPECT_EQ(*baseline_world_work(one, 1 << 20), 408u + 160u + 131'072u);
    // One unit below the total must be refused, so a total equal to the budget is the last that
    // passes.
    EXPECT_EQ(baseline_world_work(one, 408 + 160 + 131'071).error().kind, WorldWorkError::Kind::OverBudget);
    // The 10 extra bytes add 20 units, so they are counted twice.
    EXPECT_EQ(*baseline_world_work_with_extra(one, 10, 1 << 20), 408u + 160u + 131'072u + 20u);
    // Five cells are refused for their count, although the budget has ample room for them.
    one.volumes[0].bricks.push_back(dense_brick(2, 5));
    EXPECT_EQ(baseline_world_work(one, 1 << 20).error().message(), "dense brick has an invalid cell count");
}

TEST(BaselineRecords, BeginValidation) {
    BaselineBegin b;
    b.world_version = 2;
    // One byte above 64 MiB. The limit applies to world version 2, and the same total passes once
    // the version is 3.
    b.total_bytes = 67'108'865;
    auto r = b.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecordValidationError::encoded_bytes("BaselineBegin.total_bytes", 67'108'865, 67'108'864));
    b.world_version = 3;
    EXPECT_TRUE(b.validate().has_value());

    // Equal corners make a valid region, and 8192 regions are the most allowed.
    b.regions.assign(8'192, BaselineRegion{1, {1, 2, 3}, {1, 2, 3}, 0});
    EXPECT_TRUE(b.validate().has_value());
    b.regions.push_back(b.regions.back());
    EXPECT_EQ(b.validate().error(), RecordValidationError::count("BaselineBegin.regions", 8'193, 8'192));
    // Only the second axis is reversed, 2 against 1, so the corners must be compared axis by axis.
    b.regions.assign(1, BaselineRegion{1, {1, 2, 3}, {1, 1, 3}, 0});
    EXPECT_EQ(b.validate().error(), RecordValidationError::inconsistent("baseline region min exceeds max"));
    // Removes the reversed region so that the part count is the only thing wrong.
    b.regions.clear();
    b.part_count = 4'097;
    EXPECT_EQ(b.validate().error(), RecordValidationError::count("BaselineBegin.part_count", 4'097, 4'096));
}

TEST(BaselineRecords, PartFramesOnBulkStreams) {
    BaselinePart p;
    p.transfer_id = 3;
    EXPECT_EQ(p.validate().error(), RecordValidationError::inconsistent("baseline part is empty"));
    // Fills the part to its limit, so the round trip also shows that the frame limit leaves room
    // for the largest payload and its other fields.
    p.payload.assign(kBaselinePartPayloadLimit, 0xaa);
    p.payload_hash = quarn_core::blake3(p.payload);
    auto frame = encode_record(p, kBaselinePartFrameLimit);
    ASSERT_TRUE(frame.has_value());
    auto decoded = decode_baseline_part_frame(*frame);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, p);

    // One byte over the frame limit of 1048637. The zeros are no valid record, so getting the size
    // error shows that the length is checked before the contents.
    std::vector<std::uint8_t> oversized(1'048'638, 0);
    EXPECT_EQ(decode_baseline_part_frame(oversized).error().value,
              (FrameError{FrameError::FrameTooLarge{1'048'638, 1'048'637}}).value);
    // The stored hash no longer fits the longer payload, but validate() reports the size.
    p.payload.push_back(1);
    EXPECT_EQ(p.validate().error(),
              RecordValidationError::encoded_bytes("BaselinePart.payload", 1'048'577, 1'048'576));

    // The end record has no frame function of its own in this test; it goes through the general
    // record encoder and decoder with a 65536 byte limit.
    const BaselineEnd end{7, quarn_core::blake3("x"), 11};
    auto end_frame = encode_record(end, 65'536);
    ASSERT_TRUE(end_frame.has_value());
    EXPECT_EQ(*decode_record<BaselineEnd>(*end_frame, 65'536), end);
}

} // namespace
