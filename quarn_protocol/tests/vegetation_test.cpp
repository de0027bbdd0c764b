/*
 * Checks the rules for a single vegetation chunk and the joining of chunks into a keyframe. Small
 * helpers build chunks with repeatable payloads, and the tests push them into an assembler and
 * read its two-level result: an error, an empty value while chunks are still due, or the joined
 * bytes. The assembler keeps state from one push to the next, so the order of pushes within a test
 * matters. After a refused chunk in the middle of a keyframe, joining starts again only from a
 * chunk 0.
 */
#include <quarn_protocol/vegetation.hpp>

#include <string>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>

namespace quarn_protocol {
namespace {

// A record that passes gives no text, so one string in a table row can stand for either result.
std::string vegetation_outcome(const Validation& v) { return v ? std::string() : v.error().message(); }

// Bytes are i * 31 + salt modulo 256, so different salts differ at each offset: salt 2 starts 2,
// 33, 64 and salt 3 starts 3, 34, 65. Chunks joined in the wrong order would therefore show.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return out;
}

// The encoding keeps its default, which the tests rely on being an accepted one.
VegetationSnapshot chunk(std::uint64_t id, std::uint16_t index, std::uint16_t count,
                         const quarn_core::Hash32& hash, std::vector<std::uint8_t> payload) {
    VegetationSnapshot s;
    s.keyframe_id = id;
    s.chunk_index = index;
    s.chunk_count = count;
    s.keyframe_hash = hash;
    s.payload = std::move(payload);
    return s;
}

TEST(VegetationSnapshotValidate, Rules) {
    const std::string invalid = "record is internally inconsistent: invalid vegetation chunk";
    struct Case {
        std::uint16_t encoding, index, count;
        std::size_t payload;
        std::string error;
    };
    // A chunk before the last must hold exactly 49'152 bytes, the last one 1 to 49'152. The index
    // must be below the count, and 86 is the largest count. The refused rows break one of these or
    // carry encoding 2.
    const Case cases[] = {
        {1, 0, 1, 100, ""},
        {1, 0, 2, 49'152, ""},
        {1, 0, 2, 49'151, invalid}, // only the last chunk may be short
        {1, 1, 2, 1, ""},
        {1, 1, 2, 0, invalid},
        {1, 1, 2, 49'153, invalid},
        {1, 85, 86, 10, ""},
        {1, 0, 87, 49'152, invalid},
        {1, 0, 0, 10, invalid},
        {1, 2, 2, 10, invalid},
        {2, 0, 1, 10, invalid},
    };
    for (const Case& c : cases) {
        VegetationSnapshot s = chunk(1, c.index, c.count, {}, std::vector<std::uint8_t>(c.payload));
        s.encoding = c.encoding;
        EXPECT_EQ(vegetation_outcome(s.validate()), c.error) << c.encoding << " " << c.index << "/" << c.count << " " << c.payload;
    }
}

TEST(VegetationKeyframeAssembler, SingleChunkCompletesAtOnce) {
    const auto payload = pattern(100, 1);
    VegetationKeyframeAssembler a;
    auto out = a.push(chunk(7, 0, 1, quarn_core::blake3(payload), payload));
    ASSERT_TRUE(out);
    // The outer result separates failure from success; the inner optional is filled only when the
    // keyframe is complete.
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, payload);
    EXPECT_FALSE(a.in_progress());
    EXPECT_EQ(a.joined_bytes(), 0u);
}

TEST(VegetationKeyframeAssembler, JoinsInOrderAndChecksTheHash) {
    auto first = pattern(kVegetationChunkBytes, 2);
    auto second = pattern(500, 3);
    // The keyframe hash is of the joined bytes, computed here incrementally over the two parts.
    quarn_core::Blake3 h;
    h.update(first).update(second);
    const auto hash = h.finalize();

    VegetationKeyframeAssembler a;
    auto r0 = a.push(chunk(9, 0, 2, hash, first));
    ASSERT_TRUE(r0);
    EXPECT_FALSE(r0->has_value());
    auto r1 = a.push(chunk(9, 1, 2, hash, second));
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r1->has_value());
    ASSERT_EQ((*r1)->size(), first.size() + second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), (*r1)->begin()));

    // The same chunks with a wrong hash fail at the end and leave nothing behind.
    auto wrong = hash;
    // One flipped bit in the hash, with ids, order and sizes left right, so the checksum is the
    // only check that can fail. Chunk 0 is still accepted because the joined bytes can be hashed
    // only after the last chunk.
    wrong[0] ^= 1;
    ASSERT_TRUE(a.push(chunk(10, 0, 2, wrong, first)));
    auto bad = a.push(chunk(10, 1, 2, wrong, second));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "vegetation checksum");
    EXPECT_EQ(a.joined_bytes(), 0u);
}

TEST(VegetationKeyframeAssembler, GapsRepeatsAndStrangersResetUntilTheNextChunkZero) {
    const std::string inconsistent = "inconsistent vegetation keyframe";
    const auto full = pattern(kVegetationChunkBytes, 4);
    const quarn_core::Hash32 hash{};
    VegetationKeyframeAssembler a;

    // A chunk 1 with nothing in progress.
    auto orphan = a.push(chunk(1, 1, 3, hash, full));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), inconsistent);

    // Chunks 0, 2: the gap fails, and so does the late chunk 1.
    ASSERT_TRUE(a.push(chunk(1, 0, 3, hash, full)));
    // Index 2 of 3 is the last chunk, so its 10 bytes are valid by themselves and the refusal
    // comes from the skipped index.
    auto gap = a.push(chunk(1, 2, 3, hash, pattern(10, 5)));
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().message(), inconsistent);
    EXPECT_EQ(a.joined_bytes(), 0u);
    // Chunk 1 would have been the next one due before the gap; it fails because the gap dropped
    // chunk 0.
    auto late = a.push(chunk(1, 1, 3, hash, full));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), inconsistent);

    // Differences in id, hash or count of a keyframe in progress.
    quarn_core::Hash32 other_hash{};
    other_hash[5] = 1;
    // Each of these passes validation alone and differs from the keyframe in progress in one
    // respect: id, hash, count, or a skipped index.
    const VegetationSnapshot strangers[] = {
        chunk(2, 1, 3, hash, full),
        chunk(1, 1, 3, other_hash, full),
        chunk(1, 1, 4, hash, full),
        chunk(1, 2, 3, hash, pattern(3, 1)),
    };
    for (const VegetationSnapshot& s : strangers) {
        // Chunk 0 goes in again for each stranger, since the refusal before it emptied the
        // assembler.
        ASSERT_TRUE(a.push(chunk(1, 0, 3, hash, full)));
        auto r = a.push(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), inconsistent);
        EXPECT_FALSE(a.in_progress());
    }

    // A repeated chunk 1.
    ASSERT_TRUE(a.push(chunk(1, 0, 3, hash, full)));
    ASSERT_TRUE(a.push(chunk(1, 1, 3, hash, full)));
    auto repeat = a.push(chunk(1, 1, 3, hash, full));
    ASSERT_FALSE(repeat);
    EXPECT_EQ(repeat.error().message(), inconsistent);

    // A new chunk 0 drops a keyframe in progress.
    ASSERT_TRUE(a.push(chunk(1, 0, 3, hash, full)));
    const auto small = pattern(20, 6);
    auto restart = a.push(chunk(3, 0, 1, quarn_core::blake3(small), small));
    ASSERT_TRUE(restart);
    // Exactly the 20 new bytes come out, so nothing of the dropped keyframe is mixed in.
    ASSERT_TRUE(restart->has_value());
    EXPECT_EQ(**restart, small);

    // An invalid chunk is refused with the validation text.
    auto invalid = a.push(chunk(4, 0, 2, hash, pattern(49'151, 0)));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "record is internally inconsistent: invalid vegetation chunk");
}

TEST(VegetationKeyframeAssembler, FourMebibyteLimitOnTheLastOfEightySixFullChunks) {
    const auto full = pattern(kVegetationChunkBytes, 7);
    const quarn_core::Hash32 hash{};
    VegetationKeyframeAssembler a;
    for (std::uint16_t i = 0; i < 85; ++i) {
        auto r = a.push(chunk(5, i, 86, hash, full));
        ASSERT_TRUE(r) << i;
        ASSERT_FALSE(r->has_value());
    }
    // 85 full chunks make 4'177'920 bytes, which leaves 16'384 below the 4 MiB limit. A further
    // full chunk goes over it by 32'768, although 86 chunks is an allowed count.
    EXPECT_EQ(a.joined_bytes(), 85u * 49'152u);
    auto last = a.push(chunk(5, 85, 86, hash, full));
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message(), "vegetation keyframe byte limit");
    EXPECT_LE(a.joined_bytes(), kVegetationKeyframeLimit);

    // A last chunk that just fits: 85 × 49152 + 16384 = 4 MiB exactly.
    std::vector<std::uint8_t> joined;
    VegetationKeyframeAssembler b;
    for (std::uint16_t i = 0; i < 85; ++i)
        joined.insert(joined.end(), full.begin(), full.end());
    const auto tail = pattern(16'384, 8);
    joined.insert(joined.end(), tail.begin(), tail.end());
    const auto exact_hash = quarn_core::blake3(joined);
    for (std::uint16_t i = 0; i < 85; ++i)
        ASSERT_TRUE(b.push(chunk(6, i, 86, exact_hash, full)));
    auto done = b.push(chunk(6, 85, 86, exact_hash, tail));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ((*done)->size(), kVegetationKeyframeLimit);
}

} // namespace
} // namespace quarn_protocol
