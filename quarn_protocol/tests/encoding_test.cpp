/*
 * Checks the body encoding byte by byte: varints, floats, text and lists written by BodyWriter and
 * read by BodyReader. Expected bytes are mostly spelled out, so a change of the wire format fails
 * here even if writer and reader still agree with each other. Both classes record an error in
 * themselves instead of throwing, so tests run their calls and then look at ok or error. Further
 * tests cover size counting, short buffers and the limit on memory reserved for lists.
 */
#include <quarn_protocol/encoding.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes through a size pass and a real pass; both must agree.
Bytes write(const std::function<void(BodyWriter&)>& fn) {
    // The size pass only counts. The second writer then gets a buffer of exactly that size, so a
    // count that is too low shows up as an overflow and one that is too high as a size mismatch.
    BodyWriter counter = BodyWriter::size_pass();
    // The function runs twice and must produce the same calls both times.
    fn(counter);
    EXPECT_TRUE(counter.ok());
    Bytes out(counter.size());
    BodyWriter w(out);
    fn(w);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.size(), out.size());
    return out;
}

struct IntCase {
    const char* name;
    std::function<void(BodyWriter&)> encode;
    Bytes bytes;
};

TEST(BodyEncoding, IntegerVectors) {
    // Varints carry seven bits per byte, lowest first, with the high bit set while more follow:
    // 128 is 80 01. Signed values are zigzag-mapped first, so -1, 1 and -2 become 1, 2 and 3, and
    // -32768 becomes 65535. The largest u128 fills 18 bytes with 126 bits and leaves two bits for
    // a final 03. Floats are raw little-endian bytes, and a text length counts bytes, not
    // characters, so "hé" has length 3.
    const std::vector<IntCase> cases = {
        {"u64 0", [](BodyWriter& w) { w.u64(0); }, {0x00}},
        {"u64 127", [](BodyWriter& w) { w.u64(127); }, {0x7f}},
        {"u64 128", [](BodyWriter& w) { w.u64(128); }, {0x80, 0x01}},
        {"u64 2^63", [](BodyWriter& w) { w.u64(std::uint64_t{1} << 63); },
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"u64 max", [](BodyWriter& w) { w.u64(UINT64_MAX); },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"u16 65535", [](BodyWriter& w) { w.u16(65535); }, {0xff, 0xff, 0x03}},
        {"u32 max", [](BodyWriter& w) { w.u32(UINT32_MAX); }, {0xff, 0xff, 0xff, 0xff, 0x0f}},
        {"i64 -1", [](BodyWriter& w) { w.i64(-1); }, {0x01}},
        {"i64 1", [](BodyWriter& w) { w.i64(1); }, {0x02}},
        {"i64 -2", [](BodyWriter& w) { w.i64(-2); }, {0x03}},
        {"i64 min", [](BodyWriter& w) { w.i64(INT64_MIN); },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"i16 -32768", [](BodyWriter& w) { w.i16(-32768); }, {0xff, 0xff, 0x03}},
        {"i32 -1", [](BodyWriter& w) { w.i32(-1); }, {0x01}},
        {"u128 max", [](BodyWriter& w) { w.u128(~quarn_core::u128{0}); },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0x03}},
        {"f32 1.0", [](BodyWriter& w) { w.f32(1.0f); }, {0x00, 0x00, 0x80, 0x3f}},
        {"f64 -2.0", [](BodyWriter& w) { w.f64(-2.0); }, {0, 0, 0, 0, 0, 0, 0x00, 0xc0}},
        {"bool", [](BodyWriter& w) { w.boolean(true); w.boolean(false); }, {0x01, 0x00}},
        {"empty list", [](BodyWriter& w) { w.count(0); }, {0x00}},
        {"text", [](BodyWriter& w) { w.text("hé"); }, {0x03, 'h', 0xc3, 0xa9}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write(c.encode), c.bytes) << c.name;
}

TEST(BodyEncoding, IntegerDecodeRoundTrip) {
    // The values lie back to back: three bytes for the u16, one for the i64, three for the i16,
    // two for a padded zero and five for the u32.
    const Bytes bytes = {0xff, 0xff, 0x03, 0x01, 0xff, 0xff, 0x03, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f};
    BodyReader r(bytes);
    EXPECT_EQ(r.u16(), 65535);
    EXPECT_EQ(r.i64(), -1);
    EXPECT_EQ(r.i16(), -32768);
    EXPECT_EQ(r.u64(), 0u);  // a longer form that respects the bounds is accepted
    EXPECT_EQ(r.u32(), UINT32_MAX);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    Bytes u128_max(18, 0xff);
    u128_max.push_back(0x03);
    BodyReader r128(u128_max);
    EXPECT_TRUE(r128.u128() == ~quarn_core::u128{0});
    EXPECT_TRUE(r128.ok());
}

// Varints followed by more bytes, as inside a long body: every length of every width, with
// bytes after them that carry the continuation bit, so no read may take a byte past its end.
TEST(BodyEncoding, VarintsInsideLongBodies) {
    // For every bit length this takes the lowest value, the highest and one with alternating lower
    // bits; for three bits these are 4, 7 and 5.
    std::vector<std::uint64_t> values;
    for (unsigned bits = 0; bits <= 64; ++bits) {
        // Zero bits needs its own branch, because bits - 1 would wrap to a huge shift count.
        const std::uint64_t top = bits == 0 ? 0 : std::uint64_t{1} << (bits - 1);
        values.push_back(top);
        // With top at 0, top - 1 would wrap to all ones and yield the largest u64 instead of zero.
        values.push_back(top == 0 ? 0 : top | (top - 1));
        values.push_back(top | (0x5555555555555555u & (top - 1)));
    }
    const Bytes tail(12, 0xff);
    // Writes `v` through `put`, appends the tail and reads it back through `get`.
    const auto round_trip = [&tail](auto v, auto put, auto get) {
        // Member pointers let one lambda serve all three widths. The casts at the calls choose the
        // type of v, which must match the method pair.
        Bytes body = write([&](BodyWriter& w) { (w.*put)(v); });
        body.insert(body.end(), tail.begin(), tail.end());
        BodyReader r(body);
        EXPECT_EQ((r.*get)(), v) << v;
        // If the reader took even one tail byte, fewer than twelve would remain.
        EXPECT_EQ(r.remaining(), tail.size()) << v;
    };
    for (const std::uint64_t v : values) {
        round_trip(v, &BodyWriter::u64, &BodyReader::u64);
        // The casts keep only the low bits, so large values repeat smaller patterns here: 2^40
        // becomes 0 as a u32.
        round_trip(static_cast<std::uint32_t>(v), &BodyWriter::u32, &BodyReader::u32);
        round_trip(static_cast<std::uint16_t>(v), &BodyWriter::u16, &BodyReader::u16);
    }
    // Longer forms within the bounds are accepted here too.
    const Bytes long_zero = {0x80, 0x80, 0x80, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff};
    BodyReader r(long_zero);
    // Five bytes is the longest form a u32 may take; the four bytes after it stay unread.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.remaining(), 4u);
}

struct ErrorCase {
    const char* name;
    Bytes bytes;
    std::function<void(BodyReader&)> read;
    DecodeError error;
};

TEST(BodyEncoding, DecodeErrors) {
    // The last byte of a full-length varint may hold only the bits that still fit: at most 1 for
    // u64, 15 for u32, and 3 for u16 and u128. Anything above, or a further continuation bit, is
    // BadVarint, while input that merely stops is EndOfInput. Several cases are repeated with
    // bytes after the varint, so the result must not depend on how much input follows. The bad
    // texts are a broken continuation byte, a surrogate and an overlong zero.
    const std::vector<ErrorCase> cases = {
        {"u64 tenth byte 2", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
         [](BodyReader& r) { r.u64(); }, DecodeError::BadVarint},
        {"u64 tenth byte continues", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81},
         [](BodyReader& r) { r.u64(); }, DecodeError::BadVarint},
        {"u16 FF FF 04", {0xff, 0xff, 0x04}, [](BodyReader& r) { r.u16(); }, DecodeError::BadVarint},
        {"u32 fifth byte 16", {0xff, 0xff, 0xff, 0xff, 0x10}, [](BodyReader& r) { r.u32(); },
         DecodeError::BadVarint},
        {"u128 nineteenth byte 4", [] { Bytes b(18, 0x80); b.push_back(4); return b; }(),
         [](BodyReader& r) { r.u128(); }, DecodeError::BadVarint},
        {"u16 FF FF 04 in a long body", {0xff, 0xff, 0x04, 0, 0, 0, 0, 0, 0}, [](BodyReader& r) { r.u16(); },
         DecodeError::BadVarint},
        {"u16 fourth byte in a long body", {0x80, 0x80, 0x80, 0x00, 0, 0, 0, 0}, [](BodyReader& r) { r.u16(); },
         DecodeError::BadVarint},
        {"u32 fifth byte 16 in a long body", {0xff, 0xff, 0xff, 0xff, 0x10, 0, 0, 0},
         [](BodyReader& r) { r.u32(); }, DecodeError::BadVarint},
        {"u32 sixth byte in a long body", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0},
         [](BodyReader& r) { r.u32(); }, DecodeError::BadVarint},
        {"u64 tenth byte 2 in a long body", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0, 0},
         [](BodyReader& r) { r.u64(); }, DecodeError::BadVarint},
        {"u64 nine bytes then the end", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
         [](BodyReader& r) { r.u64(); }, DecodeError::EndOfInput},
        {"varint cut short", {0x80}, [](BodyReader& r) { r.u64(); }, DecodeError::EndOfInput},
        {"empty u8", {}, [](BodyReader& r) { r.u8(); }, DecodeError::EndOfInput},
        {"f32 cut short", {0, 0, 0}, [](BodyReader& r) { r.f32(); }, DecodeError::EndOfInput},
        {"f64 cut short", {0, 0, 0, 0, 0, 0, 0}, [](BodyReader& r) { r.f64(); }, DecodeError::EndOfInput},
        {"bool 2", {0x02}, [](BodyReader& r) { r.boolean(); }, DecodeError::BadBool},
        {"option 2", {0x02}, [](BodyReader& r) { r.option_tag(); }, DecodeError::BadOption},
        {"text short", {0x05, 'a', 'b', 'c', 'd'}, [](BodyReader& r) { r.text(); }, DecodeError::EndOfInput},
        {"text C3 28", {0x02, 0xc3, 0x28}, [](BodyReader& r) { r.text(); }, DecodeError::BadUtf8},
        {"text surrogate", {0x03, 0xed, 0xa0, 0x80}, [](BodyReader& r) { r.text(); }, DecodeError::BadUtf8},
        {"text overlong", {0x02, 0xc0, 0x80}, [](BodyReader& r) { r.text(); }, DecodeError::BadUtf8},
        {"bytes short", {0x03, 1, 2}, [](BodyReader& r) { r.byte_string(); }, DecodeError::EndOfInput},
        {"array short", {1, 2, 3}, [](BodyReader& r) { r.array<4>(); }, DecodeError::EndOfInput},
        {"nonzero 0", {0x00}, [](BodyReader& r) { r.nonzero_u64(); }, DecodeError::InvalidValue},
        {"variant past last", {0x03}, [](BodyReader& r) { r.variant(3); }, DecodeError::InvalidValue},
        {"first error sticks", {0x02}, [](BodyReader& r) { r.boolean(); r.u64(); r.nonzero_u64(); },
         DecodeError::BadBool},
    };
    for (const auto& c : cases) {
        BodyReader r(c.bytes);
        c.read(r);
        // The optional has to be checked by an ASSERT, since the next line dereferences it.
        ASSERT_TRUE(r.error().has_value()) << c.name;
        EXPECT_EQ(*r.error(), c.error) << c.name;
    }
}

TEST(BodyEncoding, ErrorTexts) {
    EXPECT_EQ(to_string(DecodeError::EndOfInput), "Hit the end of buffer, expected more data");
    EXPECT_EQ(to_string(DecodeError::BadBool), "Found a bool that wasn't 0 or 1");
    EXPECT_EQ(to_string(DecodeError::BadOption), "Found an Option discriminant that wasn't 0 or 1");
    EXPECT_EQ(to_string(DecodeError::BadUtf8), "Tried to parse invalid utf-8");
    EXPECT_EQ(to_string(DecodeError::OutputBufferFull), "The serialize buffer is full");
    EXPECT_EQ(to_string(DecodeError::SequenceLengthUnknown), "The length of a sequence must be known");
    EXPECT_EQ(to_string(DecodeError::BadChar), "Found an invalid unicode char");
    EXPECT_EQ(to_string(DecodeError::BadEncoding), "The original data was not well encoded");
    EXPECT_EQ(to_string(DecodeError::BadChecksum), "Bad CRC while deserializing");
    // Runs over every value below kDecodeErrorCount, including those not compared above, so an
    // error without a text fails here.
    for (std::size_t i = 0; i < kDecodeErrorCount; ++i)
        EXPECT_FALSE(to_string(static_cast<DecodeError>(i)).empty());
}

TEST(BodyEncoding, HugeDeclaredListReservesNothing) {
    // 2^40 elements declared in a 10-byte body.
    Bytes body = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 1, 2, 3, 4};
    BodyReader r(body);
    std::vector<std::uint16_t> out;
    // After the six-byte count, four bytes are left. Even at one byte per element they cannot hold
    // 2^40 entries, so the list is refused before memory is taken.
    r.list(out, [](BodyReader& rr) { return rr.u16(); });
    EXPECT_EQ(r.error(), DecodeError::EndOfInput);
    EXPECT_TRUE(out.empty());
    // A capacity of zero also shows that not a single element was appended before the error.
    EXPECT_EQ(out.capacity(), 0u);
}

TEST(BodyEncoding, ReserveBound) {
    Bytes body(2'000'000, 0);
    BodyReader r(body);
    // The bytes left would allow 1500000 elements, but the reservation stops at 1 MiB: 1048576 / 2
    // is 524288.
    EXPECT_EQ(r.reserve_for(1'500'000, 2), 524'288u);
    EXPECT_EQ(r.reserve_for(10, 2), 10u);
    // One element more than there are bytes left cannot be real, so nothing is reserved.
    EXPECT_EQ(r.reserve_for(2'000'001, 1), 0u);
}

TEST(BodyEncoding, SizePass) {
    BodyWriter w = BodyWriter::size_pass();
    w.count(0);
    EXPECT_EQ(w.size(), 1u);
    BodyWriter t = BodyWriter::size_pass();
    t.text(std::string(200, 'a'));
    // 200 is above 127, so the length takes two bytes in front of the 200 characters.
    EXPECT_EQ(t.size(), 202u);
    const std::uint64_t bounds[] = {1ull << 7, 1ull << 14, 1ull << 21, 1ull << 28, 1ull << 35,
                                    1ull << 42, 1ull << 49, 1ull << 56, 1ull << 63};
    // Each bound is the first value that needs one more byte: 127 takes one and 128 takes two, up
    // to 2^63, which takes ten.
    for (std::size_t i = 0; i < std::size(bounds); ++i) {
        EXPECT_EQ(varint::size_u64(bounds[i] - 1), i + 1);
        EXPECT_EQ(varint::size_u64(bounds[i]), i + 2);
    }
}

TEST(BodyEncoding, WriterRefusesOverflowAndZeroIds) {
    Bytes small(2);
    BodyWriter w(small);
    // 2^20 needs three varint bytes and the buffer has two.
    w.u64(1u << 20);
    EXPECT_EQ(w.error(), DecodeError::OutputBufferFull);
    BodyWriter z = BodyWriter::size_pass();
    // The zero id is refused during the size pass too, before any buffer exists.
    z.nonzero_u64(0);
    EXPECT_EQ(z.error(), DecodeError::EncodeFieldRule);
}

// The bulk writer of u16 lists against u16 value by value: every length of a run of one-byte
// values (so a run ends at every offset of the sixteen-value blocks) followed by each value at a
// varint boundary, also with room for only part of the output.
TEST(BodyEncoding, U16ListsWriteTheBytesOfEachValue) {
    // These are the smallest and largest u16 values of each encoded length: one byte up to 127,
    // two up to 16383, three above.
    const std::uint16_t tails[] = {0, 127, 128, 16383, 16384, 65535};
    for (std::size_t run = 0; run <= 40; ++run)
        for (const std::uint16_t tail : tails)
            for (const std::size_t after : {0, 1, 17}) {
                std::vector<std::uint16_t> values(run, 5);
                values.push_back(tail);
                // The values after the tail are mostly one byte long, but 7 * 37 % 130 is 129 and
                // 14 * 37 % 130 is 128, so the longest run also has two-byte values between short
                // ones.
                for (std::size_t n = 0; n < after; ++n)
                    values.push_back(static_cast<std::uint16_t>(n * 37 % 130));
                const auto plain = [&](BodyWriter& w) {
                    for (const std::uint16_t v : values)
                        w.u16(v);
                };
                const Bytes expected = write(plain);
                EXPECT_EQ(write([&](BodyWriter& w) { w.u16s(values); }), expected)
                    << "run " << run << ", tail " << tail << ", after " << after;
                // The smallest list encodes to one byte, so both rooms are then 0 and the empty
                // buffer is covered as well.
                for (const std::size_t room : {expected.size() - 1, expected.size() / 2}) {
                    Bytes a(room), b(room);
                    BodyWriter wa(a), wb(b);
                    plain(wa);
                    wb.u16s(values);
                    // On overflow the bulk writer must stop where the plain one does, with the
                    // same error, size and partial bytes. A block written only in part would show
                    // up in the comparison of the buffers.
                    EXPECT_EQ(wb.error(), wa.error());
                    EXPECT_EQ(wb.size(), wa.size());
                    EXPECT_EQ(b, a) << "run " << run << ", tail " << tail << ", room " << room;
                }
            }
}

TEST(BodyEncoding, FloatsKeepEveryPattern) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f};
    for (float v : values) {
        Bytes b = write([v](BodyWriter& w) { w.f32(v); });
        BodyReader r(b);
        float back = r.f32();
        // Bytes are compared because == would fail for NaN, which is unequal to itself, and would
        // miss a lost sign, since -0.0 equals 0.0.
        EXPECT_EQ(std::memcmp(&back, &v, 4), 0);
    }
}

} // namespace
} // namespace quarn_protocol
