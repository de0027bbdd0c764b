/*
 * Tests the decoder of the vegetation visual frame against bytes put together by hand. Small
 * encoding helpers write values, species and organisms in wire order, and a frame description with
 * valid defaults joins them, so that a test can change one part and encode the rest as usual. The
 * tests then compare the decoded result, or the refusal text, with what they expect. Two kinds of
 * refusal are kept apart: faults in the bytes themselves, such as an early end or a bad varint,
 * and values that decode but exceed a limit.
 */
#include <quarn_ecology/living/vegetation_visual.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quarn_ecology::living;
namespace cover = quarn_ecology::cover;
using Bytes = std::vector<std::uint8_t>;

// An encoder written from the frame's byte table, independent of the protocol's writer.
struct Enc {
    Bytes out;
    // Each writer returns the encoder itself, so a record can be written as one chain in wire
    // order.
    Enc& byte(std::uint8_t b) {
        out.push_back(b);
        return *this;
    }
    // Writes a varint: seven bits at a time, lowest first, with the high bit set on every byte but
    // the last. 1,000 becomes 0xE8 0x07.
    Enc& uv(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // Zigzag maps small values of either sign to small varints: 40 becomes 80, or 0x50, and -3
    // becomes 5. The right shift copies the sign bit, giving all ones for negatives.
    Enc& iv(std::int64_t v) { return uv((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
    Enc& cell(std::int64_t x, std::int64_t y, std::int64_t z) { return iv(x).iv(y).iv(z); }
    Enc& raw(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
};

// Only the fields that a limit test varies; the encoder below writes the others as constants. The
// defaults are also what the full decoding test expects, so changing one means changing that test.
struct SpeciesSpec {
    std::uint16_t id = 1, height = 8, crown = 3;
    std::uint8_t tree = 1, colour = 4, accent = 5;
};

// Writes one species in wire order. Fields written by byte take exactly one byte, those written by
// uv are varints, and mixing them up would shift everything after them. The four soils have no
// count in front because their number is fixed.
void species(Enc& e, const SpeciesSpec& s) {
    e.uv(s.id).byte(s.tree).uv(0x1fff);
    for (std::uint64_t soil : {2, 3, 4, 5})
        e.uv(soil);
    e.byte(10).byte(200).byte(0).byte(0);   // value and water ranges
    e.uv(7).byte(1).byte(2);                // wood, trunk width, form
    e.uv(s.height).uv(s.crown).uv(6);       // height, crown, spacing
    e.byte(0);                              // evergreen
    e.byte(s.colour).byte(1).byte(2).byte(3).byte(s.accent);
    e.uv(1000).uv(60000);
}

struct CoverSpec {
    std::uint16_t id = 900;
    std::uint8_t form = 6, density = 3;
    std::int8_t temp_min = -10, temp_max = 30;
};

void cover_species(Enc& e, const CoverSpec& s) {
    e.uv(s.id).uv(0x00ff);
    for (std::uint64_t soil : {2, 0, 0, 0})
        e.uv(soil);
    e.byte(0).byte(31);
    // Temperatures go out as one raw two's complement byte, not as zigzag: -10 becomes 0xF6.
    e.byte(static_cast<std::uint8_t>(s.temp_min)).byte(static_cast<std::uint8_t>(s.temp_max));
    e.byte(s.form).uv(4);
    e.byte(1).byte(2).byte(3).byte(4).byte(5);  // season colours, accent
    e.byte(1).byte(s.density).byte(0).byte(9);  // evergreen, density, water range
}

// Writes id, species 1, the root, the value 1,000, the cell count and then the cells. The cells
// climb from y 100, so the first equals the root; with a count of 0 the root stands alone.
void organism(Enc& e, std::uint64_t id, std::size_t cells, std::int64_t x = 40) {
    e.uv(id).uv(1).cell(x, 100, -3).uv(1000).uv(cells);
    for (std::size_t i = 0; i < cells; ++i)
        e.cell(x, 100 + static_cast<std::int64_t>(i), -3);
}

// The parts of a frame a test varies; the rest is fixed.
struct Frame {
    std::uint64_t schema = 10;
    std::uint64_t season = 2;
    std::vector<SpeciesSpec> species{SpeciesSpec{}};
    // A function instead of a list, because it writes the count as well. Tests can therefore
    // encode thousands of organisms or a record that the helper above cannot express.
    std::function<void(Enc&)> organisms = [](Enc& e) {
        e.uv(1);
        organism(e, 7, 1);
    };
    std::vector<CoverSpec> cover{CoverSpec{}};
    std::uint64_t side = 2;
    Bytes cover_bytes{4, 3, 4, 12, 4, 40, 4, 0};
    std::size_t disturbed = 1;

    // Joins the parts in wire order: schema, clock, season and seed, then species, organisms,
    // cover species, cover field and disturbed columns. Each list has its count in front, taken
    // from the actual size.
    Bytes encode() const {
        Enc e;
        e.uv(schema).uv(123456).uv(season).uv(0xdeadbeef);
        e.uv(species.size());
        // The member list named species hides the free function of the same name, which is why the
        // call needs the leading colons.
        for (const auto& s : species)
            ::species(e, s);
        organisms(e);
        e.uv(cover.size());
        for (const auto& c : cover)
            cover_species(e, c);
        e.uv(side).uv(cover_bytes.size()).raw(cover_bytes);
        e.uv(disturbed);
        // Spreads the entries over distinct columns: x wraps at 4,096 and z then goes up by one,
        // so entry 4,097 is column (1, 1).
        for (std::size_t i = 0; i < disturbed; ++i)
            e.uv(i % 4096).uv(i / 4096).uv(70000);
        return e.out;
    }
};

// Reduces a decode to one string, the error text or "ok", so that a table can compare passes and
// refusals alike.
std::string refusal(const Bytes& bytes) {
    auto v = decode_vegetation_visual(bytes);
    return v ? std::string("ok") : v.error().message();
}

TEST(VegetationVisual, DecodesEveryFieldOfAHandEncodedFrame) {
    auto v = decode_vegetation_visual(Frame{}.encode());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->schema, 10u);
    EXPECT_EQ(v->clock_ms, 123456u);
    EXPECT_EQ(v->season, SeasonOfYear::Autumn);
    EXPECT_EQ(v->seed, 0xdeadbeefu);

    // Water range and evergreen are not set here: the frame sends zeros for them, and the
    // comparison relies on the defaults being the same.
    Species s;
    s.id = 1;
    s.tree = true;
    s.biome_mask = 0x1fff;
    s.soil = {2, 3, 4, 5};
    s.value_min = 10;
    s.value_max = 200;
    s.wood = 7;
    s.trunk_width = 1;
    s.form = 2;
    s.height = 8;
    s.crown = 3;
    s.spacing = 6;
    s.season_colours = {4, 1, 2, 3};
    s.accent = 5;
    s.grow_interval_ms = 1000;
    s.seed_interval_ms = 60000;
    EXPECT_EQ(v->species, std::vector<Species>{s});

    ASSERT_EQ(v->plant_count(), 1u);
    EXPECT_EQ(v->organisms[0], (OrganismVisual{7, 1, {40, 100, -3}, 1000, {{40, 100, -3}}}));

    // The lower ends of the value and water ranges stay at their defaults, since the frame carries
    // 0 for both.
    cover::CoverSpecies c;
    c.id = 900;
    c.biome_mask = 0xff;
    c.soil = {2, 0, 0, 0};
    c.value_max = 31;
    c.temp_min = -10;
    c.temp_max = 30;
    c.form = 6;
    c.height = 4;
    c.season_colours = {1, 2, 3, 4};
    c.accent = 5;
    c.evergreen = true;
    c.density = 3;
    c.water_max = 9;
    EXPECT_EQ(v->cover_species, std::vector<cover::CoverSpecies>{c});
    EXPECT_EQ(v->cover_field, (cover::EncodedCoverField{2, {4, 3, 4, 12, 4, 40, 4, 0}}));
    EXPECT_EQ(v->disturbed, (std::vector<cover::DisturbedCover>{{0, 0, 70000}}));
}

TEST(VegetationVisual, SmallestFrameIsTenBytesAndTrailingBytesAreIgnored) {
    // Ten one-byte values: schema 10, clock, season, seed, the species, organism and cover species
    // counts, the cover side, its byte count and the disturbed count. That this equals a default
    // object also fixes the default schema at 10.
    Bytes smallest{0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto v = decode_vegetation_visual(smallest);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, VegetationVisual{});
    smallest.insert(smallest.end(), {0xff, 0xff, 0x07});
    auto padded = decode_vegetation_visual(smallest);
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, VegetationVisual{});
    // Each of the ten bytes is needed.
    smallest.resize(9);
    EXPECT_EQ(refusal(smallest), "Hit the end of buffer, expected more data");
}

TEST(VegetationVisual, OrganismWorkedExampleIsThirteenBytes) {
    // In order: id 7, species 1, x 40 as 0x50, y 100 as 0xC8 0x01, z -3 as 0x05, 1,000 as 0xE8
    // 0x07, one cell, and then the same three coordinates again.
    const Bytes organism_bytes{0x07, 0x01, 0x50, 0xC8, 0x01, 0x05, 0xE8, 0x07, 0x01, 0x50, 0xC8, 0x01, 0x05};
    Bytes frame{0x0A, 0, 0, 0, 0, 0x01};
    frame.insert(frame.end(), organism_bytes.begin(), organism_bytes.end());
    // The four zeros are the cover species count, the cover side, its byte count and the disturbed
    // count, without which the frame would end too early.
    frame.insert(frame.end(), {0, 0, 0, 0});
    auto v = decode_vegetation_visual(frame);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->organisms.size(), 1u);
    EXPECT_EQ(v->organisms[0], (OrganismVisual{7, 1, {40, 100, -3}, 1000, {{40, 100, -3}}}));
}

TEST(VegetationVisual, ByteLimitIsFourMebibytesAndRefusesUnread) {
    Bytes frame = Frame{}.encode();
    // The limit is on the size of the input, not on the part the frame uses: padding up to it
    // passes, and one more byte is refused.
    frame.resize(kVisualByteLimit, 0xff);  // trailing bytes up to the limit
    EXPECT_EQ(refusal(frame), "ok");
    frame.push_back(0);
    EXPECT_EQ(refusal(frame), "visual byte limit");
    // Refused without being read: even a garbage frame of that size gives the limit text.
    Bytes garbage(kVisualByteLimit + 1, 0xff);
    EXPECT_EQ(refusal(garbage), "visual byte limit");
}

TEST(VegetationVisual, DecodingFaultsGiveTheRecordDecodersText) {
    const std::string end = "Hit the end of buffer, expected more data";
    const std::string varint = "Found a varint that did not terminate within its width";
    const std::string boolean = "Found a bool that wasn't 0 or 1";
    const std::string value = "A value broke a rule of its type while deserializing";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    Bytes truncated = Frame{}.encode();
    // The frame ends with the age 70,000, which takes three bytes, so the cut falls exactly
    // between two values.
    truncated.resize(truncated.size() - 3);
    // The tree byte follows the schema, clock, season, seed, species count and species id.
    Enc head;
    head.uv(10).uv(123456).uv(2).uv(0xdeadbeef).uv(1).uv(1);
    const std::size_t tree_at = head.out.size();
    Bytes bad_tree = Frame{}.encode();
    // Guards the computed position: if the prefix above no longer matches the encoder, the test
    // stops here instead of corrupting some other byte.
    ASSERT_EQ(bad_tree[tree_at], 1u);
    bad_tree[tree_at] = 2;
    // A varint may not carry more bits than its type. A u16 takes 7 + 7 + 2 bits, so its third
    // byte ends at 3; a u64 has one bit left for its tenth byte. The season fails at a fifth byte
    // of 0x10, which goes past 32 bits. The overlong list claims 128 species, still within the
    // limit, so it is the missing input that gives the error.
    std::vector<Case> cases{
        {"u16 third byte above 3", {0xFF, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, varint},
        {"u64 tenth byte above 1", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, varint},
        {"season 4", {0x0A, 0, 4, 0, 0, 0, 0, 0, 0, 0}, value},
        {"season varint past its width", {0x0A, 0, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0, 0, 0, 0, 0, 0}, varint},
        {"input ends inside the frame", truncated, end},
        {"tree byte 2", bad_tree, boolean},
        {"list longer than the input", {0x0A, 0, 0, 0, 0x80, 0x01}, end},
        {"cover bytes longer than the input", {0x0A, 0, 0, 0, 0, 0, 0, 1, 0x40, 1, 2}, end},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.bytes), c.text) << c.name;
}

TEST(VegetationVisual, U16OfThreeBytesReachesItsLargestValue) {
    // 127 + 127 * 128 + 3 * 16,384 = 65,535. The refusal text is the one for limits, which shows
    // that the varint itself was read without a fault.
    auto v = decode_vegetation_visual(Bytes{0xFF, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(v);  // decodes to schema 65535, refused by validation rather than the decoder
    EXPECT_EQ(v.error().message(), "visual schema/limits");
    // A non-minimal form is accepted.
    EXPECT_EQ(refusal(Bytes{0x8A, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "ok");
}

std::function<void(Enc&)> organisms_with(std::size_t count, std::size_t cells, std::int64_t x = 40) {
    // Captures by value, because the returned function runs later, when the frame is encoded and
    // the arguments are gone.
    return [=](Enc& e) {
        e.uv(count);
        for (std::size_t i = 0; i < count; ++i)
            organism(e, i + 1, cells, x);
    };
}

TEST(VegetationVisual, EachLimitHoldsAtItsBoundary) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> change;
        bool ok;
    };
    // The copies all carry the same id. This works because the decoder accepts repeated ids, so
    // the count alone decides the outcome.
    auto species_n = [](std::size_t n) { return [n](Frame& f) { f.species.assign(n, SpeciesSpec{}); }; };
    auto cover_n = [](std::size_t n) { return [n](Frame& f) { f.cover.assign(n, CoverSpec{}); }; };
    auto species_with = [](auto edit) {
        return [edit](Frame& f) {
            SpeciesSpec s;
            edit(s);
            f.species = {s};
        };
    };
    auto cover_with = [](auto edit) {
        return [edit](Frame& f) {
            CoverSpec s;
            edit(s);
            f.cover = {s};
        };
    };
    // Limits are tested in pairs, the last value that passes and the first that fails. The
    // inverted temperatures 5 and -5 would look ordered as unsigned bytes, 5 and 251, so that case
    // needs a signed comparison. Even the largest frame, a little over 2 MiB, stays below the byte
    // limit, so a refusal here comes from the field under test.
    const std::vector<Case> cases{
        {"schema 9", [](Frame& f) { f.schema = 9; }, false},
        {"128 species", species_n(128), true},
        {"129 species", species_n(129), false},
        {"64 cover species", cover_n(64), true},
        {"65 cover species", cover_n(65), false},
        {"invalid cover species", cover_with([](CoverSpec& s) { s.form = 7; }), false},
        {"cover species without density", cover_with([](CoverSpec& s) { s.density = 0; }), false},
        {"cover temperatures inverted as signed bytes", cover_with([](CoverSpec& s) { s.temp_min = 5, s.temp_max = -5; }), false},
        {"cover side 512", [](Frame& f) { f.side = 512; }, true},
        {"cover side 513", [](Frame& f) { f.side = 513; }, false},
        {"cover bytes 2 MiB", [](Frame& f) { f.cover_bytes.assign(2'097'152, 1); }, true},
        {"cover bytes 2 MiB + 1", [](Frame& f) { f.cover_bytes.assign(2'097'153, 1); }, false},
        {"side 0 without bytes", [](Frame& f) { f.side = 0, f.cover_bytes.clear(); }, true},
        {"65536 disturbed", [](Frame& f) { f.disturbed = 65'536; }, true},
        {"65537 disturbed", [](Frame& f) { f.disturbed = 65'537; }, false},
        {"57344 organisms", [&](Frame& f) { f.organisms = organisms_with(57'344, 0); }, true},
        {"57345 organisms", [&](Frame& f) { f.organisms = organisms_with(57'345, 0); }, false},
        {"32 cells", [&](Frame& f) { f.organisms = organisms_with(1, 32); }, true},
        {"33 cells", [&](Frame& f) { f.organisms = organisms_with(1, 33); }, false},
        {"x = 1,000,000", [&](Frame& f) { f.organisms = organisms_with(1, 1, 1'000'000); }, true},
        {"x = 1,000,001", [&](Frame& f) { f.organisms = organisms_with(1, 1, 1'000'001); }, false},
        {"x = -1,000,000", [&](Frame& f) { f.organisms = organisms_with(1, 1, -1'000'000); }, true},
        {"x = -1,000,001", [&](Frame& f) { f.organisms = organisms_with(1, 1, -1'000'001); }, false},
        {"root only beyond the bound",
         [](Frame& f) {
             // With no cells, the root's y is the only coordinate out of bounds, so this case
             // fails only if roots are checked on their own.
             f.organisms = [](Enc& e) { e.uv(1).uv(7).uv(1).cell(3, -1'000'001, 3).uv(1000).uv(0); };
         },
         false},
        {"cell only beyond the bound",
         [](Frame& f) {
             // Here the root is in bounds and the single cell is not, which covers the check on
             // cells separately.
             f.organisms = [](Enc& e) { e.uv(1).uv(7).uv(1).cell(3, 3, 3).uv(1000).uv(1).cell(3, 3, 1'000'001); };
         },
         false},
        {"height 64", species_with([](SpeciesSpec& s) { s.height = 64; }), true},
        {"height 65", species_with([](SpeciesSpec& s) { s.height = 65; }), false},
        {"height 0", species_with([](SpeciesSpec& s) { s.height = 0; }), true},
        {"crown 20", species_with([](SpeciesSpec& s) { s.crown = 20; }), true},
        {"crown 21", species_with([](SpeciesSpec& s) { s.crown = 21; }), false},
        {"season colour 31", species_with([](SpeciesSpec& s) { s.colour = 31; }), true},
        {"season colour 32", species_with([](SpeciesSpec& s) { s.colour = 32; }), false},
        {"accent 31", species_with([](SpeciesSpec& s) { s.accent = 31; }), true},
        {"accent 32", species_with([](SpeciesSpec& s) { s.accent = 32; }), false},
        {"repeated species ids", [](Frame& f) { f.species.assign(2, SpeciesSpec{}); }, true},
    };
    for (const auto& c : cases) {
        // Starts again from the valid defaults, so that one change per case accounts for the
        // result.
        Frame f;
        c.change(f);
        EXPECT_EQ(refusal(f.encode()), c.ok ? "ok" : "visual schema/limits") << c.name;
    }
}

TEST(VegetationVisual, ACountAboveItsLimitIsRefusedBeforeItsElementsAreRead) {
    // Each frame ends right after the count: at the limit the decoder goes on to read elements
    // and meets the end of the input; one past it the frame is refused without reading any.
    const std::string end = "Hit the end of buffer, expected more data";
    auto head = [] {
        Enc e;
        e.uv(10).uv(0).uv(0).uv(0);
        return e;
    };
    struct Case {
        const char* name;
        std::function<Bytes(std::uint64_t)> frame;
        std::uint64_t limit;
    };
    // Zero counts stand in for the lists ahead of the one under test, so that nothing follows the
    // count being tried. The cells case needs one organism written up to its cell count.
    const std::vector<Case> cases{
        {"species", [&](std::uint64_t n) { return head().uv(n).out; }, 128},
        {"organisms", [&](std::uint64_t n) { return head().uv(0).uv(n).out; }, 57'344},
        {"cells of an organism",
         [&](std::uint64_t n) { return head().uv(0).uv(1).uv(7).uv(1).cell(40, 100, -3).uv(1000).uv(n).out; }, 32},
        {"cover species", [&](std::uint64_t n) { return head().uv(0).uv(0).uv(n).out; }, 64},
        {"cover bytes", [&](std::uint64_t n) { return head().uv(0).uv(0).uv(0).uv(2).uv(n).out; }, 2'097'152},
        {"disturbed", [&](std::uint64_t n) { return head().uv(0).uv(0).uv(0).uv(0).uv(0).uv(n).out; }, 65'536},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.frame(c.limit)), end) << c.name;
        EXPECT_EQ(refusal(c.frame(c.limit + 1)), "visual schema/limits") << c.name;
        // The largest 64-bit count is still a well-formed varint of ten bytes, so its refusal
        // comes from the limit and not from the varint reader.
        EXPECT_EQ(refusal(c.frame(~std::uint64_t{0})), "visual schema/limits") << c.name;
    }
}

} // namespace
