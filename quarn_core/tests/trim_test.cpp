#include <quarn_core/trim.hpp>

#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

struct TrimCase {
    std::string_view text;
    std::string_view blanks;
    std::string_view ascii;
    std::string_view unicode;
};

// Each rule against the same inputs, so a rule that drifts into another's shows at once.
TEST(Trim, EachRuleKeepsItsOwnSetOfSpaces) {
    const TrimCase cases[] = {
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {" a b\t", "a b", "a b", "a b"},
        {"\n7\r", "\n7\r", "7", "7"},
        {"\v\f7 ", "\v\f7", "7", "7"},
        // U+00A0 and U+3000 around, U+2003 inside.
        {"\xC2\xA0x\xE2\x80\x83y\xE3\x80\x80", "\xC2\xA0x\xE2\x80\x83y\xE3\x80\x80",
         "\xC2\xA0x\xE2\x80\x83y\xE3\x80\x80", "x\xE2\x80\x83y"},
        // U+0085 and U+205F, the edges of the two- and three-byte sets, with ASCII mixed in.
        {" \xC2\x85\t\xE2\x81\x9F z \xE2\x80\x8A\xE1\x9A\x80", "\xC2\x85\t\xE2\x81\x9F z \xE2\x80\x8A\xE1\x9A\x80",
         "\xC2\x85\t\xE2\x81\x9F z \xE2\x80\x8A\xE1\x9A\x80", "z"},
        // U+200B (zero width space) and U+FEFF are not white space.
        {"\xE2\x80\x8Bq\xEF\xBB\xBF", "\xE2\x80\x8Bq\xEF\xBB\xBF", "\xE2\x80\x8Bq\xEF\xBB\xBF",
         "\xE2\x80\x8Bq\xEF\xBB\xBF"},
        // Overlong forms of a tab and a space, a lone continuation byte and a cut U+3000 stay.
        {"\xC0\x89q\xE0\x80\xA0", "\xC0\x89q\xE0\x80\xA0", "\xC0\x89q\xE0\x80\xA0", "\xC0\x89q\xE0\x80\xA0"},
        {"\x85q \xE3\x80", "\x85q \xE3\x80", "\x85q \xE3\x80", "\x85q \xE3\x80"},
        {"\xE3\x80\x80", "\xE3\x80\x80", "\xE3\x80\x80", ""},
        {"a\0"sv, "a\0"sv, "a\0"sv, "a\0"sv},
    };
    for (const TrimCase& c : cases) {
        EXPECT_EQ(quarn_core::trim_blanks(c.text), c.blanks) << c.text;
        EXPECT_EQ(quarn_core::trim_ascii_space(c.text), c.ascii) << c.text;
        EXPECT_EQ(quarn_core::trim_white_space(c.text), c.unicode) << c.text;
    }
}

} // namespace
