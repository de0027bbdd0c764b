/*
 * Pins down the grammar of the client's option values by feeding texts to the parsers and
 * comparing either the parsed value or the exact error message. The craft, move and cut tests
 * share one pattern: a table of rows, each with an expected value or, when that is empty, an
 * expected message, run through one loop. Number parsing is tested separately, since the float
 * parser accepts infinities and NaN that the move and view-distance parsers then refuse. The rows
 * also fix which complaint wins when a text could be refused for several reasons.
 */
#include <brimlet_client/option_values.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace brimlet_client;

namespace {

// The error is compared only when value is empty; rows that succeed leave it blank.
struct CraftCase {
    std::string text;
    std::optional<CraftSpec> value;
    std::string error;
};

TEST(ParseCraft, Table) {
    // The text is split at the first colon, so "7:1:2" has the batch "1:2" and fails as a batch,
    // not as a shape. Leading zeros stay decimal: "007:010" is 7 and 10, not octal 8. The largest
    // values are 2^16 - 1 and 2^32 - 1, and one more is refused rather than wrapped. Zero is a
    // valid number and is refused by a message of its own.
    const CraftCase cases[] = {
        {"7:1", CraftSpec{7, 1}, ""},
        {"+7:+1", CraftSpec{7, 1}, ""},
        {"65535:4294967295", CraftSpec{65535, 4294967295u}, ""},
        {"007:010", CraftSpec{7, 10}, ""},
        {"7", std::nullopt, "expected RECIPE_ID:BATCH_COUNT"},
        {"", std::nullopt, "expected RECIPE_ID:BATCH_COUNT"},
        {":5", std::nullopt, "invalid recipe ID"},
        {"-7:1", std::nullopt, "invalid recipe ID"},
        {"65536:1", std::nullopt, "invalid recipe ID"},
        {"+:1", std::nullopt, "invalid recipe ID"},
        {" 7:1", std::nullopt, "invalid recipe ID"},
        {"0x7:1", std::nullopt, "invalid recipe ID"},
        {"7:", std::nullopt, "invalid craft batch"},
        {"7:1:2", std::nullopt, "invalid craft batch"},
        {"7:-1", std::nullopt, "invalid craft batch"},
        {"7:4294967296", std::nullopt, "invalid craft batch"},
        {"0:3", std::nullopt, "recipe ID and batch count must be nonzero"},
        {"7:0", std::nullopt, "recipe ID and batch count must be nonzero"},
    };
    for (const auto& c : cases) {
        auto r = parse_craft(c.text);
        if (c.value) {
            // ASSERT and not EXPECT, because the value is dereferenced next; a failure here also
            // ends the remaining rows.
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

struct MoveCase {
    std::string text;
    std::optional<MoveSpec> value;
    std::string error;
};

TEST(ParseMove, Table) {
    // Unlike a craft, a move needs exactly four fields, so a fifth is a shape error. The ticks
    // need not ascend: 20:10 is accepted. Each axis has to be finite after rounding to float, so
    // 1e39, above the largest float of about 3.4e38, is refused like a written infinity.
    const MoveCase cases[] = {
        {"10:20:1,0,0:1", MoveSpec{10, 20, {1, 0, 0}, 1}, ""},
        {"10:+20:1,0,0:0", MoveSpec{10, 20, {1, 0, 0}, 0}, ""},
        {"20:10:2.5,-3,1e1:0", MoveSpec{20, 10, {2.5f, -3.0f, 10.0f}, 0}, ""},
        {"0:1:.5,5.,-0.25:4294967295", MoveSpec{0, 1, {0.5f, 5.0f, -0.25f}, 4294967295u}, ""},
        {"10:20:1,0,0", std::nullopt, "expected FROM:TO:MX,MY,MZ:BUTTONS"},
        {"10:20:1,0,0:1:2", std::nullopt, "expected FROM:TO:MX,MY,MZ:BUTTONS"},
        {"10:20:1,x,0:0", std::nullopt, "bad movement axis"},
        {"10:20:1,,0:0", std::nullopt, "bad movement axis"},
        {"10:20:1,.,0:0", std::nullopt, "bad movement axis"},
        {"10:20:0x1,0,0:0", std::nullopt, "bad movement axis"},
        {"10:20:1, 0,0:0", std::nullopt, "bad movement axis"},
        // Non-finite axes would poison the predicted position: refused.
        {"10:20:nan,0,0:0", std::nullopt, "bad movement axis"},
        {"10:20:1,inf,0:0", std::nullopt, "bad movement axis"},
        {"10:20:1,0,-Infinity:0", std::nullopt, "bad movement axis"},
        {"10:20:1,0,1e39:0", std::nullopt, "bad movement axis"},
        {"10:20:1,0:0", std::nullopt, "movement must be MX,MY,MZ"},
        {"10:20:1,0,0,0:0", std::nullopt, "movement must be MX,MY,MZ"},
        {"-1:20:1,0,0:0", std::nullopt, "bad from tick"},
        {"10:x:1,0,0:0", std::nullopt, "bad to tick"},
        {"10:20:1,0,0: 1", std::nullopt, "bad buttons"},
        {"10:20:1,0,0:4294967296", std::nullopt, "bad buttons"},
    };
    for (const auto& c : cases) {
        auto r = parse_move(c.text);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

TEST(ParseFloat, RoundsToNearestFloatAndKeepsGrammarStrict) {
    EXPECT_EQ(parse_float32("0.1"), 0.1f);
    // 16777217 is 2^24 + 1, which no float can hold; it lies halfway between two floats and goes
    // to the even one, 16777216.
    EXPECT_EQ(parse_float32("+16777217"), 16777216.0f);
    EXPECT_EQ(parse_float32("6.4e1"), 64.0f);
    EXPECT_EQ(parse_float32("1E-2"), 0.01f);
    // Infinity and NaN parse here in any case of letters, and an overflowing 1e39 becomes infinity
    // instead of failing. Callers that need a finite value have to check it themselves.
    EXPECT_TRUE(std::isinf(*parse_float32("INF")));
    EXPECT_TRUE(std::isnan(*parse_float32("NaN")));
    EXPECT_TRUE(std::isinf(*parse_float32("1e39")));
    // The whole text has to be a number: spaces, suffixes, hexadecimal and half-written exponents
    // are refused, not cut off at the last good character.
    for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", "0x10", "1.5f", " 1", "1 ", "nan(1)", "in"})
        EXPECT_FALSE(parse_float32(bad).has_value()) << bad;
}

struct CutCase {
    std::string text;
    std::optional<CutSpec> value;
    std::string error;
};

TEST(ParseCut, Table) {
    // Without a fourth field the target is terrain, but an empty fourth field is an unknown
    // target, not the default. Cells run from -2^55 to 2^55 - 1: the upper one gives (2^55 - 1) *
    // 256 + 128 = 2^63 - 128, which fits in 64 signed bits, while 2^55 * 256 does not. 2^63 fails
    // earlier, as no 64-bit number at all, and so has the other message. A radius of -1 is read as
    // a number and fails on its range.
    const CutCase cases[] = {
        {"100:0,-4,12:3", CutSpec{100, {0, -4, 12}, 3, CutTarget::Terrain}, ""},
        {"100:0,-4,12:3:body", CutSpec{100, {0, -4, 12}, 3, CutTarget::Body}, ""},
        {"100:0,-4,12:3:terrain", CutSpec{100, {0, -4, 12}, 3, CutTarget::Terrain}, ""},
        {"+1:+1,-0,+2:256", CutSpec{1, {1, 0, 2}, 256, CutTarget::Terrain}, ""},
        {"0:36028797018963967,-36028797018963968,0:0",
         CutSpec{0, {36028797018963967LL, -36028797018963968LL, 0}, 0, CutTarget::Terrain}, ""},
        {"100:0,-4,12:3:Body", std::nullopt, "unknown cut target `Body` (want `body`)"},
        {"100:0,-4,12:3:", std::nullopt, "unknown cut target `` (want `body`)"},
        {"100:0,-4:3", std::nullopt, "cell must be X,Y,Z"},
        {"100:0,-4,12,1:3", std::nullopt, "cell must be X,Y,Z"},
        {"100:0,-4,x:3", std::nullopt, "bad cell coord"},
        {"100:0,-4,9223372036854775808:3", std::nullopt, "bad cell coord"},
        {"100:0,-4,12", std::nullopt, "expected TICK:X,Y,Z:RADIUS[:body]"},
        {"100:0,-4,12:3:body:1", std::nullopt, "expected TICK:X,Y,Z:RADIUS[:body]"},
        {"100:0,-4,12:r", std::nullopt, "bad radius"},
        {"-1:0,0,0:1", std::nullopt, "bad tick"},
        // The action anchor (cell * 256 + 128) and the fixed-point radius must fit.
        {"1:36028797018963968,0,0:1", std::nullopt, "cell coord out of range"},
        {"1:0,-36028797018963969,0:1", std::nullopt, "cell coord out of range"},
        {"1:0,0,0:257", std::nullopt, "radius must be 0 to 256 cells"},
        {"1:0,0,0:-1", std::nullopt, "radius must be 0 to 256 cells"},
    };
    for (const auto& c : cases) {
        auto r = parse_cut(c.text);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

TEST(ParseViewDistance, Table) {
    // Both ends of the range, 16 and 120, are included. NaN and the infinities are numbers to the
    // parser, so they get the range message, not the "not a number" one.
    EXPECT_EQ(parse_view_distance("16")->metres, 16.0f);
    EXPECT_EQ(parse_view_distance("120")->metres, 120.0f);
    EXPECT_EQ(parse_view_distance("6.4e1")->metres, 64.0f);
    for (const char* out : {"15.99", "120.01", "nan", "inf", "-inf", "-16"})
        EXPECT_EQ(parse_view_distance(out).error().message(), "view distance must be 16 to 120 metres") << out;
    EXPECT_EQ(parse_view_distance("abc").error().message(), "`abc` is not a number of metres");
    EXPECT_EQ(parse_view_distance(" 64").error().message(), "` 64` is not a number of metres");
}

TEST(ScriptTool, NamesAreExact) {
    EXPECT_EQ(script_tool_from_name("dig"), ScriptTool::Dig);
    EXPECT_EQ(script_tool_from_name("place-stone"), ScriptTool::PlaceStone);
    // The number itself is fixed, not just the name, since build_scripted_cuts puts it in the
    // action's tool field.
    EXPECT_EQ(static_cast<int>(*script_tool_from_name("place-wood")), 2);
    EXPECT_EQ(script_tool_from_name("place-dirt"), ScriptTool::PlaceDirt);
    EXPECT_FALSE(script_tool_from_name("Dig"));
    EXPECT_FALSE(script_tool_from_name("place_wood"));
}

} // namespace
