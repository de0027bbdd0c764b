/*
 * Checks the JSON writer's output character by character, and its floating-point text by reading
 * it back. A table pairs build functions with the exact text expected, line breaks and indents
 * included, and one test walks it. The table's entries go through one_member, so they compare a
 * complete object, closing brace included. The second test covers an object without members and
 * the two append functions on a bare string.
 */
#include <quarn_client/net/summary_json.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;

namespace {

// Writes one member into a top-level object and returns the whole text.
template <class F>
std::string one_member(F&& write) {
    // The text is whole only after json_close_object, so the close comes before the return. With 0
    // as the writer's second argument, members stand two spaces in and the closing brace at the
    // margin.
    std::string out;
    qn::JsonObjectWriter o(out, 0);
    write(o);
    qn::json_close_object(o);
    return out;
}

struct FormCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    std::string (*build)();
    const char* expected;
};

const FormCase kForms[] = {
    {"empty list on the key's line",
     [] { return one_member([](auto& o) { qn::json_field_progression_responses(o, "p", {}); }); },
     "{\n  \"p\": []\n}"},
    {"f32 one tenth",
     [] { return one_member([](auto& o) { qn::json_field_f32(o, "v", 0.1f); }); },
     "{\n  \"v\": 0.1\n}"},
    {"f64 shortest",
     [] { return one_member([](auto& o) { qn::json_field_f64(o, "v", 0.30000000000000004); }); },
     "{\n  \"v\": 0.30000000000000004\n}"},
    {"NaN is null",
     [] { return one_member([](auto& o) { qn::json_field_f64(o, "v", std::nan("")); }); },
     "{\n  \"v\": null\n}"},
    {"vec3 with an infinite y over five lines",
     [] {
         return one_member([](auto& o) {
             // JSON has no infinity, so y becomes null and the list keeps its three places. A
             // whole number loses its fraction: -2.0 is written as -2.
             qn::json_field_vec3(o, "p", {1.5, std::numeric_limits<double>::infinity(), -2.0});
         });
     },
     "{\n  \"p\": [\n    1.5,\n    null,\n    -2\n  ]\n}"},
    {"largest u64",
     [] {
         return one_member([](auto& o) {
             // 2^64 - 1 has no exact double; a writer going through one would print a different
             // number.
             qn::json_field_u64(o, "n", std::numeric_limits<std::uint64_t>::max());
         });
     },
     "{\n  \"n\": 18446744073709551615\n}"},
    {"refusal as an object over three lines",
     [] {
         return one_member([](auto& o) {
             qn::json_field_outcome(
                 o, "outcome",
                 qp::ProgressionOutcome{qp::ProgressionOutcome::Rejected{
                     qp::ProgressionRejection::UnknownRecipe}});
         });
     },
     "{\n  \"outcome\": {\n    \"Rejected\": \"UnknownRecipe\"\n  }\n}"},
    {"crafted as bare text",
     [] {
         return one_member([](auto& o) {
             qn::json_field_outcome(o, "outcome",
                                    qp::ProgressionOutcome{qp::ProgressionOutcome::Crafted{}});
         });
     },
     "{\n  \"outcome\": \"Crafted\"\n}"},
    {"two inventory stacks, four lines each",
     [] {
         return one_member([](auto& o) {
             qn::json_field_inventory(o, "inventory", {{3, 10}, {7, 1}});
         });
     },
     "{\n  \"inventory\": [\n    {\n      \"item_id\": 3,\n      \"count\": 10\n    },\n"
     "    {\n      \"item_id\": 7,\n      \"count\": 1\n    }\n  ]\n}"},
    {"admin message escaped on one line",
     [] {
         return one_member([](auto& o) {
             qp::AdminStatus s;
             s.request_id = 2;
             s.accepted = false;
             s.message = "say \"no\"\nnow";
             qn::json_field_admin_statuses(o, "a", {s});
         });
     },
     "{\n  \"a\": [\n    {\n      \"request_id\": 2,\n      \"accepted\": false,\n"
     "      \"message\": \"say \\\"no\\\"\\nnow\"\n    }\n  ]\n}"},
    {"text list",
     [] { return one_member([](auto& o) { qn::json_field_text_list(o, "r", {"a", "b"}); }); },
     "{\n  \"r\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
};

TEST(SummaryJson, ValueForms) {
    for (const auto& c : kForms)
        EXPECT_EQ(c.build(), c.expected) << c.name;
}

TEST(SummaryJson, EmptyObjectAndFloatsReadBack) {
    std::string out;
    qn::JsonObjectWriter o(out, 0);
    qn::json_close_object(o);
    EXPECT_EQ(out, "{}");

    for (float f : {1e-38f, 3.4028235e38f, 0.1f, 1.0f / 3.0f, -7.25f}) {
        std::string s;
        // The f32 form needs its own shortest digits: 0.1f widened to a double is
        // 0.10000000149011612. The list takes in 1e-38f, below the smallest normal float, and the
        // largest float.
        qn::json_append_f32(s, f);
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
    }
    for (double d : {5e-324, 1.7976931348623157e308, 0.1, 1.0 / 3.0}) {
        std::string s;
        // 5e-324 is the smallest positive double and 1.7976931348623157e308 the largest. Equality
        // is exact, so text rounded to too few digits would fail.
        qn::json_append_f64(s, d);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    }
}

} // namespace
