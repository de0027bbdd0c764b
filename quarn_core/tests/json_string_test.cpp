#include <quarn_core/json_string.hpp>

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesExactlyTheRecordCharacterSet) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"/ \x7f \xc3\xa9", "\"/ \x7f \xc3\xa9\""},
        // Invalid UTF-8: each maximal invalid subsequence becomes one U+FFFD.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},           // overlong "/"
        {"\xed\xa0\x80!", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""}, // surrogate
        {"\xe2\x82\n", "\"\xef\xbf\xbd\\n\""},               // cut sequence, then a control
        {"ok\xf0\x9f\x98", "\"ok\xef\xbf\xbd\""},               // input ends inside a sequence
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // past U+10FFFF
    };
    for (const auto& c : cases) {
        std::string out;
        quarn_core::append_json_string(out, c.input);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace
