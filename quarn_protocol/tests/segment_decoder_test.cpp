#include <quarn_protocol/baseline.hpp>

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_core/zstd.hpp>

#include "segment_samples.hpp"

// The segment decodes that hand work to a helper thread (bodies from 1 MiB raw). These suites
// also run under ThreadSanitizer.

namespace {

using namespace quarn_protocol;
using namespace quarn_protocol::test;

BaselineManifest large_manifest() {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    return manifest;
}

// What the whole-body decode of `body` must say, from the zstd library and the hash alone: the
// library's error on the stream, else a hash mismatch (the corrupted bytes decompress to other
// bytes).
std::string expected_failure(std::span<const std::uint8_t> body, const BaselineManifest& manifest) {
    auto raw = quarn_core::zstd_decompress_bounded(body.subspan(32), manifest.segment_raw_cap());
    if (!raw)
        return "zstd: " + raw.error().reason();
    if (!std::equal(body.begin(), body.begin() + 32, quarn_core::blake3(*raw).begin()))
        return "segment hash mismatch";
    return "";
}

// Dense segments of a few MiB with a few bytes of their zstd stream corrupted, late enough that
// the helper behind the decompression is decoding when it fails: the whole-body decode that then
// names the error decompresses into the same buffer, which the helper must have let go of.
TEST(SegmentDecoderHelper, CorruptLargeSegmentsFailAsTheStreamSays) {
    const BaselineManifest manifest = large_manifest();
    BaselineSegmentDecoder decoder;
    int zstd_failures = 0;
    for (const std::size_t bricks : {std::size_t{40}, std::size_t{110}}) {
        const auto good = segment_body(large_segment(bricks));
        for (const double at : {0.55, 0.8, 0.95}) {
            auto body = good;
            const auto pos = 32 + static_cast<std::size_t>(at * static_cast<double>(body.size() - 32));
            for (std::size_t i = 0; i < 3; ++i)
                body[pos + 7 * i] ^= static_cast<std::uint8_t>(0x5a + i);
            const std::string expected = expected_failure(body, manifest);
            ASSERT_NE(expected, "") << bricks << " bricks, at " << at;
            zstd_failures += expected.starts_with("zstd: ");
            for (int round = 0; round < 2; ++round) {
                auto whole = decode_baseline_segment(body, manifest);
                ASSERT_FALSE(whole.has_value()) << bricks << " bricks, at " << at;
                EXPECT_EQ(whole.error().message(), expected) << bricks << " bricks, at " << at;
            }
            decoder.begin(body, manifest);
            decoder.arrived(body.size());
            auto arriving = decoder.finish();
            ASSERT_FALSE(arriving.has_value());
            EXPECT_EQ(arriving.error().message(), expected) << bricks << " bricks, at " << at;
        }
    }
    EXPECT_GE(zstd_failures, 4); // most corruptions stop the decompression part way
}

// A frame that declares one byte fewer than it holds. zstd names its fault by the room it is
// given: exactly the declared size gives "Destination buffer is too small", more gives "Data
// corruption detected". The room must not depend on the pooled buffer an earlier, larger
// segment left behind.
TEST(SegmentDecoderHelper, TheSameCorruptBodyGivesTheSameTextWhateverWasDecodedBefore) {
    const BaselineManifest manifest = large_manifest();
    const auto raw = body_of(large_segment(40));
    auto body = framed_raw(raw, true);
    // zstd_compress writes a single-segment header with a 4-byte content size after the magic and
    // the descriptor byte.
    ASSERT_EQ(body[32 + 4], 0xa0);
    const auto declared = static_cast<std::uint32_t>(raw.size() - 1);
    for (int i = 0; i < 4; ++i)
        body[32 + 5 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
    ASSERT_EQ(quarn_core::zstd_frame_content_size(std::span(body).subspan(32)), declared);
    const std::string expected = "zstd: Destination buffer is too small";

    const auto decoded_texts = [&](BaselineSegmentDecoder& decoder) {
        std::vector<std::string> texts;
        texts.push_back(decode_baseline_segment(body, manifest).error().message());
        decoder.begin(body, manifest);
        decoder.arrived(body.size());
        texts.push_back(decoder.finish().error().message());
        return texts;
    };
    BaselineSegmentDecoder fresh;
    EXPECT_EQ(decoded_texts(fresh), std::vector<std::string>(2, expected));

    // 8 MiB decoded first, by each path, leaves large buffers in the pool.
    const auto large = segment_body(large_segment(250));
    BaselineSegmentDecoder used;
    {
        auto whole = decode_baseline_segment(large, manifest);
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        ASSERT_GE(body_of(whole->segment).size(), 8u << 20);
        used.begin(large, manifest);
        used.arrived(large.size());
        ASSERT_TRUE(used.finish().has_value());
    }
    EXPECT_EQ(decoded_texts(used), std::vector<std::string>(2, expected));
    EXPECT_EQ(decoded_texts(fresh), std::vector<std::string>(2, expected));
}

// Many large segments decoded at once on more threads than there are cores, so the helpers
// behind them are often late or never run and the decoding threads take over at every step: each
// result is still the plain decode's, errors in their order included.
TEST(SegmentDecoderHelper, LargeSegmentsTakenOverFromLateHelpersDecodeAlike) {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    const BaselineSegment segment = large_segment(40);
    auto bad_end = body_of(segment);
    bad_end.back() = 2; // the closing flag: no bool
    BaselineSegment long_list = segment;
    std::get<BrickPayload::Dense>(long_list.ranges[0].bricks[30].payload.value).cells.resize(40'000, 1);
    struct Case {
        std::vector<std::uint8_t> body;
        std::string error; // empty: decodes to `segment`
    };
    const std::vector<Case> cases = {
        {segment_body(segment), ""},
        {framed_raw(bad_end, true), "record body: " + std::string(to_string(DecodeError::BadBool))},
        {framed_raw(bad_end, false), "segment hash mismatch"},
        {segment_body(long_list), "segment 5: dense brick with 40000 cells"},
    };
    const unsigned threads = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::string> failures(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t c = 0; c < cases.size(); ++c) {
                    const Case& k = cases[(c + t) % cases.size()];
                    auto decoded = decode_baseline_segment(k.body, manifest);
                    const std::string got = decoded ? "" : decoded.error().message();
                    if (got != k.error)
                        failures[t] = "case " + std::to_string((c + t) % cases.size()) + ": " + got;
                    else if (decoded && decoded->segment != segment)
                        failures[t] = "case " + std::to_string((c + t) % cases.size()) + ": another segment";
                }
        });
    for (auto& thread : pool)
        thread.join();
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Bodies fed to the decoder while they arrive give exactly what the whole body decodes to, and a
// body dropped half way leaves the decoder ready for the next.
TEST(SegmentDecoderHelper, SegmentBodiesDecodedWhileArrivingEqualWholeDecodes) {
    BaselineManifest manifest = manifest_for(1, 1, 1, 1);
    manifest.segment_budget = kMaxSegmentBudget;
    const auto raw = body_of(large_segment(70));
    auto bad_bool = raw;
    bad_bool.back() = 2;
    auto cut = framed_raw(raw, true);
    cut.resize(cut.size() - 100);
    BaselineSegment long_list = large_segment(70);
    std::get<BrickPayload::Dense>(long_list.ranges[0].bricks[40].payload.value).cells.resize(40'000, 1);
    auto two = framed_raw(std::span(raw).first(raw.size() / 2), true);
    quarn_core::zstd_compress_into(two, std::span(raw).subspan(raw.size() / 2), 3);
    const auto two_hash = quarn_core::blake3(raw);
    std::copy(two_hash.begin(), two_hash.end(), two.begin());
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bodies = {
        {"whole", framed_raw(raw, true)},           {"bad bool", framed_raw(bad_bool, true)},
        {"wrong hash", framed_raw(bad_bool, false)}, {"cut short", cut},
        {"long dense list", segment_body(long_list)}, {"two frames", two},
    };
    BaselineSegmentDecoder decoder;
    for (const auto& [name, body] : bodies) {
        const auto whole = decode_baseline_segment(body, manifest);
        for (const std::size_t piece : {std::size_t{65'537}, std::size_t{999}}) {
            // The storage is written as the bytes arrive, as a receiver does.
            std::vector<std::uint8_t> storage(body.size());
            decoder.begin(storage, manifest);
            for (std::size_t at = 0; at < body.size(); at += piece) {
                const std::size_t n = std::min(piece, body.size() - at);
                std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), n, storage.begin() + static_cast<std::ptrdiff_t>(at));
                decoder.arrived(at + n);
            }
            auto streamed = decoder.finish();
            ASSERT_EQ(streamed.has_value(), whole.has_value()) << name << ", piece " << piece;
            if (whole) {
                EXPECT_EQ(streamed->hash, whole->hash) << name;
                EXPECT_EQ(streamed->segment, whole->segment) << name;
            } else {
                EXPECT_EQ(streamed.error().message(), whole.error().message()) << name << ", piece " << piece;
            }
        }
    }
    // Dropped with a third arrived, then the next body decodes; a decoder destroyed mid-body stops.
    std::vector<std::uint8_t> storage = framed_raw(raw, true);
    decoder.begin(storage, manifest);
    decoder.arrived(storage.size() / 3);
    decoder.abandon();
    EXPECT_FALSE(decoder.active());
    decoder.begin(storage, manifest);
    decoder.arrived(storage.size());
    auto next = decoder.finish();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->segment, large_segment(70));
    {
        BaselineSegmentDecoder dropped;
        dropped.begin(storage, manifest);
        dropped.arrived(storage.size() / 2);
    }
}

} // namespace
