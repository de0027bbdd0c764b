/*
 * Checks the cover field codec by encoding made-up columns, decoding the result and comparing it
 * with direct column queries or with runs written by hand. A field has one cell per 16 by 16
 * columns and four planes, stored one after another: class, moisture, temperature and water. Each
 * plane is a series of (count, value) byte pairs, and a run does not cross into the next plane.
 * The last test covers the lookup of disturbed columns, which shares no state with the codec.
 */
#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/cover/disturbed_cover_map.hpp>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "ecology_fixtures.hpp"

namespace {

using quarn_ecology::cover::CoverError;
using quarn_ecology::cover::CoverField;
using quarn_ecology::cover::decode_cover_field;
using quarn_ecology::cover::encode_cover_field;
using quarn_ecology::cover::EncodedCoverField;
using Bytes = std::vector<std::uint8_t>;

// Runs written out by hand: each pair is (count, value).
Bytes cover_codec_runs(std::initializer_list<std::pair<int, int>> runs) {
    Bytes out;
    for (const auto& [n, v] : runs) {
        // Both ints are narrowed to a byte, so callers keep them within 0 to 255; a count of 256
        // would turn into 0.
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// A map whose columns vary so that every plane gets runs of several lengths.
quarn_worldgen::columns::ArenaColumns cover_codec_varied_columns(std::uint32_t side) {
    auto c = quarn_ecology::test::flat_columns(side);
    for (std::uint32_t z = 0; z < side; ++z)
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::size_t i = std::size_t{z} * side + x;
            // The remainder keeps the class within 0 to 12, since the decoder refuses 13. Steps of
            // 40 and 70 columns do not line up with the 16-column cells, so run lengths differ.
            c.classes[i] = static_cast<std::uint8_t>((x / 40 + z / 70) % 13);
            // Cells side by side are 48 apart here, which is 6 after the shift by 3, so this plane
            // gets short runs.
            c.moisture[i] = static_cast<std::uint8_t>((x * 3 + z) & 0xFF);
            // Constant along x, so a run covers at least a whole row of cells.
            c.temperatures[i] = static_cast<std::uint8_t>(z * 255 / side);
            c.heights[i] = static_cast<std::uint16_t>(100 + (x % 50));
            // The smallest map, side 128, stays without water entries. On larger maps the heights
            // of 100 to 149 put some columns above level 140 and some below it.
            c.water_levels[i] = x > 300 && z > 200 ? 140 : 0;
        }
    return c;
}

TEST(CoverCodec, EncodeDecodeEncodeReproducesPlanesAndBytes) {
    // 128 divides evenly into 8 cells. 520 and 521 both round up to 33, but only 520 has its last
    // centre, 16 * 32 + 8 = 520, outside the map, where it is clamped to 519.
    for (const std::uint32_t side : {128u, 520u, 521u}) {
        auto columns = cover_codec_varied_columns(side);
        // An odd side runs without a water plane: the sea level rule decides.
        if (side % 2 == 1)
            columns.water_levels = {};
        const auto encoded = encode_cover_field(columns);
        EXPECT_EQ(encoded.side, (side + 15) >> 4);
        const auto decoded = decode_cover_field(encoded);
        ASSERT_TRUE(decoded.has_value());
        // Plane values straight from the column queries at the clamped centre columns.
        const std::int64_t m = side - 1;
        for (std::uint64_t cz = 0; cz < decoded->side; ++cz)
            for (std::uint64_t cx = 0; cx < decoded->side; ++cx) {
                const auto x0 = std::min<std::int64_t>(16 * cx + 8, m);
                const auto z0 = std::min<std::int64_t>(16 * cz + 8, m);
                const std::size_t i = cz * decoded->side + cx;
                ASSERT_EQ(decoded->terrain_class[i], static_cast<std::uint8_t>(columns.class_at(x0, z0)));
                ASSERT_EQ(decoded->moisture[i], columns.moisture_at(x0, z0) >> 3);
                // Clamping to 62 either way keeps t + 64 within 2 to 126, so the halved code lies
                // between 1 and 63 and truncation never meets a negative number.
                const double t = std::round(std::clamp(columns.temperature_at(x0, z0), -62.0, 62.0));
                ASSERT_EQ(decoded->temperature[i], (static_cast<int>(t) + 64) / 2);
                // The highest code of the wet probes wins and 0 is kept for dry: level 140 gives
                // 140 / 2 + 1 = 71. Probes clamped onto the same edge column do no harm to a
                // maximum.
                int water = 0;
                for (const std::int64_t dz : {-5, 0, 5})
                    for (const std::int64_t dx : {-5, 0, 5}) {
                        const auto px = std::clamp<std::int64_t>(x0 + dx, 0, m);
                        const auto pz = std::clamp<std::int64_t>(z0 + dz, 0, m);
                        if (columns.is_submerged(px, pz))
                            water = std::max(water, columns.water_level_at(px, pz) / 2 + 1);
                    }
                ASSERT_EQ(decoded->water[i], water);
            }
        // Run-length coding the decoded planes again gives the same bytes.
        Bytes again;
        for (const auto* plane : {&decoded->terrain_class, &decoded->moisture, &decoded->temperature, &decoded->water})
            for (std::size_t i = 0; i < plane->size();) {
                std::size_t n = 1;
                // The bound is tested before the element is read, and the cap of 255 lets the
                // count fit in one byte.
                while (n < 255 && i + n < plane->size() && (*plane)[i + n] == (*plane)[i])
                    ++n;
                again.push_back(static_cast<std::uint8_t>(n));
                again.push_back((*plane)[i]);
                i += n;
            }
        EXPECT_EQ(again, encoded.bytes);
        EXPECT_EQ(encode_cover_field(columns), encoded);
    }
}

TEST(CoverCodec, RunsAreMaximalAndCappedAt255) {
    // Side 8 (arena 128): each plane is 64 bytes of one value.
    const auto encoded = encode_cover_field(quarn_ecology::test::flat_columns(128, 3, 128, 160));
    // moisture 128 >> 3 = 16; 160 / 3.1875 - 30 = 20.196 -> 20 -> (20 + 64) / 2 = 42.
    EXPECT_EQ(encoded.bytes, cover_codec_runs({{64, 3}, {64, 16}, {64, 42}, {64, 0}}));
    // Arena 4096: side 256; a plane of 65,536 equal bytes is 257 runs of 255 and one of 1.
    const auto large = encode_cover_field(quarn_ecology::test::flat_columns(4096, 1, 0, 96));
    EXPECT_EQ(large.side, 256u);
    std::size_t at = 0;
    // Class 1, moisture 0, temperature 32 and no water. Byte 96 gives 96 / 3.1875 - 30 = 0.118,
    // rounded to 0, and (0 + 64) / 2 = 32.
    const std::uint8_t values[] = {1, 0, 32, 0};
    for (const auto value : values) {
        for (int r = 0; r < 257; ++r) {
            ASSERT_EQ(large.bytes[at], 255);
            ASSERT_EQ(large.bytes[at + 1], value);
            at += 2;
        }
        ASSERT_EQ(large.bytes[at], 1);
        ASSERT_EQ(large.bytes[at + 1], value);
        at += 2;
    }
    // Nothing may follow the fourth plane: 4 planes of 258 runs of 2 bytes make 2064 bytes.
    EXPECT_EQ(at, large.bytes.size());
}

TEST(CoverCodec, SixHundredEqualBytesEncodeAsThreeRuns) {
    // Arena 400: side 25, 625 cells; rows 0..23 (600 cells) class 7, the last row class 8.
    auto columns = quarn_ecology::test::flat_columns(400, 7, 0, 96);
    // Cell row 24 is sampled at z = 16 * 24 + 8 = 392 and row 23 at 376, so changing z from 384 on
    // alters the last row alone.
    for (std::size_t z = 384; z < 400; ++z)
        for (std::size_t x = 0; x < 400; ++x)
            columns.classes[z * 400 + x] = 8;
    const auto encoded = encode_cover_field(columns);
    ASSERT_EQ(encoded.side, 25u);
    // Four runs of two bytes cover the class plane: 255 + 255 + 90 = 600 cells of class 7, then 25
    // of class 8.
    const Bytes head(encoded.bytes.begin(), encoded.bytes.begin() + 8);
    EXPECT_EQ(head, cover_codec_runs({{255, 7}, {255, 7}, {90, 7}, {25, 8}}));
}

TEST(CoverCodec, DecodeReadsRunsAcrossTheirLimits) {
    // 600 equal bytes of a 25 x 24 plane are not a square; use side 25 (625 cells): 600 + 25.
    const auto f = decode_cover_field({25, [] {
                                           auto b = cover_codec_runs({{255, 7}, {255, 7}, {90, 7}, {25, 8}});
                                           for (int p = 0; p < 3; ++p) {
                                               // 255 + 255 + 115 = 625 fills one plane exactly; the
                                               // loop adds the three planes after the class plane.
                                               auto more = cover_codec_runs({{255, 0}, {255, 0}, {115, 0}});
                                               b.insert(b.end(), more.begin(), more.end());
                                           }
                                           return b;
                                       }()});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::count(f->terrain_class.begin(), f->terrain_class.end(), 7), 600);
    // Index 600 is the first cell of row 24, so the change of value falls right after the third
    // run.
    EXPECT_EQ(f->terrain_class[600], 8);
}

// The table fixes which error wins when several apply. The size limits come first, then faults in
// the runs, then bytes left over, and class values are judged last, after the whole body has been
// read.
TEST(CoverCodec, DecodeRefusalsInTheirOrder) {
    // Side 2 has 4 cells a plane, so one run of 4 fills each, and the values 1 to 4 tell the
    // planes apart.
    const Bytes ok2 = cover_codec_runs({{4, 1}, {4, 2}, {4, 3}, {4, 4}});  // side 2
    auto with = [](Bytes b, std::initializer_list<std::uint8_t> extra) {
        b.insert(b.end(), extra);
        return b;
    };
    struct Case {
        const char* name;
        EncodedCoverField field;
        std::optional<CoverError> error;
    };
    // In the 2 MiB case the bytes form runs of one cell, so side 1 is complete after 8 bytes and
    // the rest is left over. In the case of the run past its plane, 3 + 2 = 5 cells exceed the 4
    // of the first plane.
    const Case cases[] = {
        {"well formed", {2, ok2}, std::nullopt},
        {"side 512", {512, cover_codec_runs({})}, CoverError::Truncated},
        {"side 513", {513, {}}, CoverError::Limits},
        {"2 MiB passes the size test", {1, Bytes(2'097'152, 1)}, CoverError::TrailingBytes},
        {"2 MiB + 1", {1, Bytes(2'097'153, 1)}, CoverError::Limits},
        {"zero count", {2, cover_codec_runs({{0, 1}, {4, 1}, {4, 2}, {4, 3}, {4, 4}})}, CoverError::Run},
        {"run past the plane though the next plane would take it",
         {2, cover_codec_runs({{3, 1}, {2, 1}, {3, 2}, {4, 3}, {4, 4}})},
         CoverError::Run},
        {"one byte left mid-plane", {2, with(cover_codec_runs({{4, 1}, {4, 2}, {4, 3}, {3, 4}}), {1})},
         CoverError::Truncated},
        {"ends mid-plane", {2, cover_codec_runs({{4, 1}, {4, 2}})}, CoverError::Truncated},
        {"one byte after", {2, with(ok2, {9})}, CoverError::TrailingBytes},
        {"class 13", {2, cover_codec_runs({{3, 1}, {1, 13}, {4, 2}, {4, 3}, {4, 4}})}, CoverError::Biome},
        {"class 13 in a bad field is the run's fault", {2, cover_codec_runs({{4, 13}, {0, 2}})}, CoverError::Run},
        {"class 13 before trailing bytes", {2, with(cover_codec_runs({{4, 13}, {4, 2}, {4, 3}, {4, 4}}), {1})},
         CoverError::TrailingBytes},
        {"side 0 empty", {0, {}}, std::nullopt},
        {"side 0 with a byte", {0, {1}}, CoverError::TrailingBytes},
    };
    for (const auto& c : cases) {
        const auto r = decode_cover_field(c.field);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << to_string(r.error());
        } else {
            EXPECT_TRUE(r.has_value()) << c.name;
        }
    }
    // A field of side 0 is a valid result with empty planes, not an error.
    const auto empty = decode_cover_field({0, {}});
    EXPECT_EQ(empty->side, 0u);
    EXPECT_TRUE(empty->terrain_class.empty());
    const auto two = decode_cover_field({2, ok2});
    EXPECT_EQ(two->water, (Bytes{4, 4, 4, 4}));
}

TEST(CoverCodec, TextsOfTheDecoderRefusals) {
    EXPECT_EQ(to_string(CoverError::Truncated), "cover field truncated");
    EXPECT_EQ(to_string(CoverError::Run), "cover field run");
    EXPECT_EQ(to_string(CoverError::TrailingBytes), "cover field trailing bytes");
    EXPECT_EQ(to_string(CoverError::Biome), "cover field biome");
}

TEST(CoverCodec, WaterCodeFromTheNineProbes) {
    struct Case {
        const char* name;
        std::int64_t dx, dz;  // the one wet probe column relative to the centre (56, 56)
        std::uint16_t level;
        std::uint8_t code;
    };
    // 129 / 2 + 1 = 65. Level 600 would give 301, which is held at 255. Offset 3 lies between the
    // probes at -5, 0 and 5, so its water goes unseen.
    const Case cases[] = {
        {"dry", 0, 0, 0, 0},          {"centre 129", 0, 0, 129, 65}, {"corner probe 129", 5, 5, 129, 65},
        {"level 600", -5, 0, 600, 255}, {"not a probe", 3, 0, 400, 0},
    };
    for (const auto& c : cases) {
        auto columns = quarn_ecology::test::flat_columns(128, 3, 0, 96, 100);
        // The offsets are added as signed numbers and converted afterwards, so -5 moves back from
        // column 56 as meant.
        if (c.level != 0)
            columns.water_levels[static_cast<std::size_t>((56 + c.dz) * 128 + 56 + c.dx)] = c.level;
        const auto f = decode_cover_field(encode_cover_field(columns));
        ASSERT_TRUE(f.has_value());
        // Column 56 is the centre of cell 3, as 16 * 3 + 8 = 56, and the field has 8 cells a side.
        // Columns 49 and 63 below lie in the same cell and must read the same code.
        EXPECT_EQ(f->water[3 * 8 + 3], c.code) << c.name;
        EXPECT_EQ(f->water_at(3 * 16 + 1, 3 * 16 + 15), c.code) << c.name;
        // A column just outside the map reads as dry; the corner cell nearest to it is dry in
        // these cases too.
        EXPECT_EQ(f->water_at(-1, -1), 0) << c.name;
    }
}

TEST(CoverCodec, TemperatureCodesAndDescriptorOfAFlatField) {
    struct Case {
        std::uint8_t byte;
        std::uint8_t code;
    };
    // byte / 3.1875 - 30, rounded, clamped to -62..=62, then (t + 64) / 2 with truncation.
    const Case cases[] = {{0, 17}, {96, 32}, {93, 31}, {255, 57}, {100, 32}, {89, 31}};
    for (const auto& c : cases) {
        const auto f = decode_cover_field(encode_cover_field(quarn_ecology::test::flat_columns(128, 0, 0, c.byte)));
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->temperature[0], c.code) << int(c.byte);
    }
    const auto f = decode_cover_field(encode_cover_field(quarn_ecology::test::flat_columns(128, 0, 0, 96)));
    EXPECT_EQ(f->sample(5, 5), 0x0000'0400u);  // code 32, moisture 0: bytes 0, 4, 0, 0
    EXPECT_EQ(f->sample(1 << 20, -(1 << 20)), 0x0000'0400u);
}

TEST(DisturbedCoverMap, HoldsTheListsColumnsAndAges) {
    using quarn_ecology::cover::DisturbedCover;
    using quarn_ecology::cover::DisturbedCoverMap;
    // 65535 is the top of the u16 range, and the column with age 0 is one disturbed at this very
    // moment.
    const DisturbedCover list[] = {{3, 4, 100}, {3, 5, 0}, {65535, 0, 179999}};
    const auto map = DisturbedCoverMap::build(list);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.contains(3, 4));
    EXPECT_TRUE(map.contains(65535, 0));
    // The columns are the other way round here, so a key that mixed up x and z would be caught.
    EXPECT_FALSE(map.contains(4, 3));
    EXPECT_FALSE(map.contains(-3, 4));
    EXPECT_EQ(map.age_ms(3, 4), 100u);
    EXPECT_EQ(map.age_ms(65535, 0), 179999u);
    // An unlisted column has no age at all, which must stay distinct from a listed age of 0.
    EXPECT_EQ(map.age_ms(0, 0), std::nullopt);
    const auto none = DisturbedCoverMap::build({});
    EXPECT_FALSE(none.contains(3, 4));
}

} // namespace
