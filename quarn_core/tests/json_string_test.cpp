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
    };
    for (const auto& c : cases) {
        std::string out;
        quarn_core::append_json_string(out, c.input);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace
