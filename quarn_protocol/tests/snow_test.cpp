/*
 * Checks how a snow surface frame is laid out in bytes and which frames validation accepts. One
 * valid frame feeds the layout test, which compares the encoder's output with hand-written bytes
 * and decodes those bytes back. The rule test takes the same frame, applies one change per case
 * and compares the exact error text, so its values sit close to the limits on purpose. The last
 * test builds its own surfaces and footprints to reach both list limits at once.
 */
#include <quarn_protocol/snow.hpp>

#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "expected_bytes.hpp"

namespace quarn_protocol {
namespace {

// Tile (2, -1): columns x 32..47, z -16..-1. Surface A covers the column bits 0..127 (z rows
// -16..-9), surface B the bits 128..255; one footprint stands on A at column (35, -16).
SnowSurfaceFrame base_frame() {
    SnowSurfaceFrame f;
    f.epoch = 4;
    f.tick = 50'000;
    f.snapshot_sequence = 9;
    f.tile_x = 2;
    f.tile_z = -1;
    f.y = 12;
    SnowSurface a;
    a.key[15] = 1;
    a.y = 12;
    a.cohort_start = 77;
    a.surface_id = 1;
    // One bit per column of the tile, 64 to a word: the first two words are bits 0..127. Surface B
    // fills the other two, so the masks share no bit.
    a.face_mask = {~0ULL, ~0ULL, 0, 0};
    a.depth = 132;
    // The copy carries over y, cohort_start and depth, so a footprint can move from A to B by
    // changing only its column and key. Key byte 15 goes from 1 to 2, which keeps the surfaces in
    // ascending key order.
    SnowSurface b = a;
    b.key[15] = 2;
    b.surface_id = 2;
    b.face_mask = {0, 0, ~0ULL, ~0ULL};
    f.surfaces = {a, b};
    SnowFootprint p;
    p.id = 1;
    p.surface_key = a.key;
    p.surface_start = 77;
    p.x = 35;
    p.y = 12;
    p.z = -16;
    // The highest value that passes; the cases below reject 250.
    p.fine_x = 249;
    p.fine_z = 0;
    p.foot = 1;
    // Tick 32'000, exactly 18'000 before the frame's: the oldest footprint that passes. One tick
    // less is the "18001 ticks old" case.
    p.tick = 50'000 - 18'000;
    p.mark = 1;
    f.footprints = {p};
    return f;
}

// The frame's body assembled by hand: unsigned fields as LEB128 varints, signed ones zigzagged,
// keys, the foot and the mark raw, each mask word a varint, lists counted.
TEST(SnowSurfaceFrameLayout, BodyBytesAssembledByHand) {
    const SnowSurfaceFrame frame = base_frame();
    // A mask word of all ones: nine groups of seven bits carry 63 bits with the continuation bit
    // set, and the last byte holds bit 63.
    const std::initializer_list<std::uint8_t> ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    const auto key = [](std::uint8_t last) {
        std::array<std::uint8_t, 16> k{};
        k[15] = last;
        return k;
    };
    testing::Bytes b;
    // Tick 50'000 becomes 0xD0 0x86 0x03. The signed tile_x 2, tile_z -1 and y 12 zigzag to 4, 1
    // and 24.
    b.bytes({26, 4, 0, 0xD0, 0x86, 0x03, 9, 4, 1, 24, 2}); // schema .. y, two surfaces
    b.raw(key(1)).bytes({24, 77, 1}).bytes(ones).bytes(ones).bytes({0, 0, 0x84, 0x01});
    b.raw(key(2)).bytes({24, 77, 2, 0, 0}).bytes(ones).bytes(ones).bytes({0x84, 0x01});
    // The signed x 35, y 12 and z -16 zigzag to 70, 24 and 31. The unsigned fine_x 249 needs two
    // bytes, 0xF9 0x01, and tick 32'000 needs three, 0x80 0xFA 0x01.
    b.bytes({1, 1}).raw(key(1)).bytes({77, 70, 24, 31, 0xF9, 0x01, 0, 0, 1, 0x80, 0xFA, 0x01, 1}); // one footprint

    // The size pass runs the same encode_body to measure the body, so the buffer has its exact
    // length before the real write.
    BodyWriter size = BodyWriter::size_pass();
    frame.encode_body(size);
    std::vector<std::uint8_t> body(size.size());
    BodyWriter w(body);
    frame.encode_body(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(body, b.v);
    // Decoding starts from the hand-written bytes, so the reader is checked against the layout and
    // not only against the encoder.
    BodyReader r(b.v);
    const auto decoded = SnowSurfaceFrame::decode_body(r);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, frame);
}

struct Case {
    const char* name;
    std::function<void(SnowSurfaceFrame&)> change;
    std::string error; // empty: valid
};

// Where a change breaks several rules, the expected text is that of the rule checked first. The
// "schema" case also zeroes the epoch, yet must report the schema.
TEST(SnowSurfaceFrameValidate, RulesInOrder) {
    const std::string bounds = "record is internally inconsistent: invalid snow surface bounds";
    const std::string footprint = "record is internally inconsistent: invalid snow footprint";
    const std::string outside = "record is internally inconsistent: footprint outside snow tile";
    const Case cases[] = {
        {"base", [](SnowSurfaceFrame&) {}, ""},
        {"schema", [](SnowSurfaceFrame& f) { f.schema = 25; f.epoch = 0; },
         "record is internally inconsistent: unsupported snow schema"},
        {"sequence 0", [](SnowSurfaceFrame& f) { f.snapshot_sequence = 0; },
         "record is internally inconsistent: snow epoch and snapshot sequence must be nonzero"},
        {"epoch 0", [](SnowSurfaceFrame& f) { f.epoch = 0; },
         "record is internally inconsistent: snow epoch and snapshot sequence must be nonzero"},
        {"257 surfaces", [](SnowSurfaceFrame& f) { f.surfaces.resize(257); },
         "field SnowSurfaceFrame.surfaces is out of range: more than 256 cohorts"},
        {"65 footprints", [](SnowSurfaceFrame& f) { f.footprints.resize(65); },
         "field SnowSurfaceFrame.footprints is out of range: more than 64 footprints"},
        {"depth 32768", [](SnowSurfaceFrame& f) { f.surfaces[1].depth = 32'768; }, ""},
        {"depth 32769", [](SnowSurfaceFrame& f) { f.surfaces[1].depth = 32'769; }, bounds},
        {"empty mask", [](SnowSurfaceFrame& f) { f.surfaces[1].face_mask = {}; }, bounds},
        {"other y", [](SnowSurfaceFrame& f) { f.surfaces[1].y = 13; }, bounds},
        {"surface id 0", [](SnowSurfaceFrame& f) { f.surfaces[0].surface_id = 0; }, bounds},
        {"equal keys", [](SnowSurfaceFrame& f) { f.surfaces[1].key = f.surfaces[0].key; },
         "record is internally inconsistent: snow surfaces must have sorted unique IDs"},
        {"descending keys", [](SnowSurfaceFrame& f) { f.surfaces[1].key = {}; },
         "record is internally inconsistent: snow surfaces must have sorted unique IDs"},
        {"first byte most significant",
         [](SnowSurfaceFrame& f) {
             // Keys compare from byte 0: 00..FF sorts before 01..00, although its last byte is
             // larger.
             f.surfaces[0].key = {};
             f.surfaces[0].key[15] = 0xFF;
             f.surfaces[1].key = {};
             f.surfaces[1].key[0] = 1;
             // The footprint still names the old key of surface A, which no surface has any more,
             // so it would fail the frame.
             f.footprints.clear();
         },
         ""},
        {"shared bit 0", [](SnowSurfaceFrame& f) { f.surfaces[1].face_mask[0] = 1; },
         "record is internally inconsistent: snow cohort face masks must be disjoint"},
        {"x at tile end", [](SnowSurfaceFrame& f) { f.footprints[0].x = 16 * 2 + 16; }, outside},
        {"x at last column", [](SnowSurfaceFrame& f) { f.footprints[0].x = 16 * 2 + 15; }, ""},
        {"z in next tile", [](SnowSurfaceFrame& f) { f.footprints[0].z = 0; }, outside},
        {"no surfaces", [](SnowSurfaceFrame& f) { f.surfaces.clear(); }, footprint},
        {"depth 131", [](SnowSurfaceFrame& f) { f.surfaces[0].depth = 131; }, footprint},
        {"18001 ticks old", [](SnowSurfaceFrame& f) { f.footprints[0].tick -= 1; }, footprint},
        {"after the frame", [](SnowSurfaceFrame& f) { f.footprints[0].tick = f.tick + 1; }, footprint},
        {"same tick", [](SnowSurfaceFrame& f) { f.footprints[0].tick = f.tick; }, ""},
        {"id 0", [](SnowSurfaceFrame& f) { f.footprints[0].id = 0; }, footprint},
        {"same id twice", [](SnowSurfaceFrame& f) { f.footprints.push_back(f.footprints[0]); }, footprint},
        {"fine_x 250", [](SnowSurfaceFrame& f) { f.footprints[0].fine_x = 250; }, footprint},
        {"fine_z 250", [](SnowSurfaceFrame& f) { f.footprints[0].fine_z = 250; }, footprint},
        {"foot 2", [](SnowSurfaceFrame& f) { f.footprints[0].foot = 2; }, footprint},
        {"mark 0", [](SnowSurfaceFrame& f) { f.footprints[0].mark = 0; }, footprint},
        {"wrong cohort start", [](SnowSurfaceFrame& f) { f.footprints[0].surface_start = 78; }, footprint},
        {"wrong y", [](SnowSurfaceFrame& f) { f.footprints[0].y = 13; }, footprint},
        {"column not on the surface", [](SnowSurfaceFrame& f) { f.footprints[0].z = -1; }, footprint},
        {"other surface's column",
         [](SnowSurfaceFrame& f) {
             // Row z -1 lies in B's half of the mask. The footprint's start, 77, still matches
             // because B has the same cohort_start.
             f.footprints[0].z = -1;
             f.footprints[0].surface_key = f.surfaces[1].key;
         },
         ""},
    };
    for (const Case& c : cases) {
        // A fresh frame for each case, so changes don't add up.
        SnowSurfaceFrame f = base_frame();
        c.change(f);
        const auto v = f.validate();
        if (c.error.empty())
            EXPECT_TRUE(v) << c.name << ": " << v.error().message();
        else
            EXPECT_EQ(v ? std::string("valid") : v.error().message(), c.error) << c.name;
    }
}

// 256 surfaces and 64 footprints, the largest counts allowed. The tile has 16 x 16 columns, so 256
// disjoint, non-empty masks leave one column per surface.
TEST(SnowSurfaceFrameValidate, CountLimitsPassAtTheirEdge) {
    SnowSurfaceFrame f = base_frame();
    f.footprints.clear();
    f.surfaces.clear();
    for (unsigned bit = 0; bit < 256; ++bit) {
        SnowSurface s;
        // Byte 0 is the most significant, so counting up in it gives sorted, unique keys.
        s.key[0] = static_cast<std::uint8_t>(bit);
        s.y = f.y;
        s.surface_id = bit + 1;
        // The high part of the number picks the word and the low six bits the place in it: bit 130
        // is word 2, bit 2.
        s.face_mask[bit >> 6] = std::uint64_t{1} << (bit & 63);
        s.depth = 200;
        f.surfaces.push_back(s);
    }
    // Incremented before use, so the ids run from 1 to 64; zero and repeated ids are rejected.
    std::uint64_t id = 0;
    for (int i = 0; i < 64; ++i) {
        SnowFootprint p;
        p.id = ++id;
        // Sixteen footprints to a row, over four rows: i = 17 gives x 33, z -15. Each has its own
        // column inside the tile.
        p.x = 32 + i % 16;
        p.z = -16 + i / 16;
        p.y = f.y;
        // Surface number n owns only column bit n, so the bit is also the index of the surface
        // under the footprint.
        p.surface_key = f.surfaces[snow_column_bit(p.x, p.z)].key;
        p.tick = f.tick;
        p.mark = 3;
        f.footprints.push_back(p);
    }
    const auto v = f.validate();
    EXPECT_TRUE(v) << v.error().message();
}

} // namespace
} // namespace quarn_protocol
