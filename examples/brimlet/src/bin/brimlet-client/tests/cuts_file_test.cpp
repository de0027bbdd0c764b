/*
 * Checks how cut lists written as JSON become entries, and which exact error text comes back when
 * they can't. The `CutsJson` tests hand strings straight to `parse_cuts_json`, while the
 * `CutsFileTest` tests write real files and go through `read_cuts_file` or `load_cuts_file`, which
 * add checks on the path and a report on stderr. Error texts are compared word for word, so
 * rewording a message in the reader means changing the expectations here too.
 */
#include <brimlet_client/cuts_file.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <quarn_core/splitmix.hpp>

using namespace brimlet_client;

namespace {

// `error` is compared for equality with the stripped message, not searched for within it, so it
// has to hold the full wording.
struct ErrorCase {
    std::string json;
    std::string error; ///< the message without the position
};

std::string message_only(const std::string& error) {
    auto at = error.rfind(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

TEST(CutsJson, AcceptsObjectAndArrayForms) {
    auto one = parse_cuts_json(R"([{"tick": 120, "cell": [4, -2, 7], "radius": 2}])");
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].tick, 120u);
    EXPECT_EQ((*one)[0].cell, (std::array<std::int64_t, 3>{4, -2, 7}));
    EXPECT_EQ((*one)[0].radius, 2);
    EXPECT_EQ((*one)[0].target, CutTarget::Terrain);

    auto forms = parse_cuts_json(
        "[ {\"radius\": 2, \"target\": \"body\", \"cell\": [4,-2,7], \"tick\": 120},\n"
        "  [120, [4, -2, 7], 2, \"body\", 9],\n"
        "  {\"tick\": 1, \"cell\": [0,0,0], \"radius\": 0, \"target\": {\"body\": null}, \"entity\": null},\n"
        "  {\"t\\u0069ck\": 18446744073709551615, \"cell\": [-9, -0, 36028797018963967], \"radius\": 256,\n"
        "   \"comment\": {\"deep\": [[[{\"x\": [1, 2.5e3, \"s\", true, null]}]]]}, \"Tick\": -1},\n"
        "  [5, [1,2,3], 1, \"terrain\"]\n"
        "]\n\t ");
    ASSERT_TRUE(forms) << forms.error().message();
    ASSERT_EQ(forms->size(), 5u);
    EXPECT_EQ((*forms)[0].target, CutTarget::Body);
    EXPECT_EQ((*forms)[1].target, CutTarget::Body);
    EXPECT_EQ((*forms)[1].entity, 9u);
    EXPECT_EQ((*forms)[2].target, CutTarget::Body);
    // A null entity reads the same as one that was left out.
    EXPECT_FALSE((*forms)[2].entity);
    EXPECT_EQ((*forms)[3].tick, 18446744073709551615u);
    EXPECT_EQ((*forms)[3].cell[2], 36028797018963967LL);
    EXPECT_EQ((*forms)[4].tick, 5u);

    auto cuts = cuts_file_entries_to_cuts(*forms);
    ASSERT_EQ(cuts.size(), 5u);
    // The expected value is built from tick, cell, radius and target alone; the entity 9 of the
    // source entry is not among them.
    EXPECT_EQ(cuts[1], (CutSpec{120, {4, -2, 7}, 2, CutTarget::Body}));

    auto empty = parse_cuts_json("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(CutsJson, RefusesWithTheReaderMessages) {
    // The wording depends on how a number was read. 18446744073709551616 is 2^64, too big for u64,
    // so it turns into a floating point value and fails as a wrong type. 9223372036854775808 is
    // 2^63, which still fits u64, so it stays an integer and fails as a wrong value for i64. `1e2`
    // counts as floating point although it equals 100. Array length errors also differ: too few
    // elements give "invalid length", too many give "trailing characters".
    const ErrorCase cases[] = {
        {R"({})", "invalid type: map, expected a sequence"},
        {R"("x")", "invalid type: string \"x\", expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected struct CutFileEntry"},
        {R"([null])", "invalid type: null, expected struct CutFileEntry"},
        {R"([[1, [0,0,0]]])", "invalid length 2, expected struct CutFileEntry with 5 elements"},
        {R"([[]])", "invalid length 0, expected struct CutFileEntry with 5 elements"},
        {R"([[1, [0,0,0], 1, "body", 2, 3]])", "trailing characters"},
        {R"([{"cell": [0,0,0], "radius": 1}])", "missing field `tick`"},
        {R"([{"Tick": 1, "cell": [0,0,0], "radius": 1}])", "missing field `tick`"},
        {R"([{"tick": 1, "radius": 1}])", "missing field `cell`"},
        {R"([{"tick": 1, "cell": [0,0,0]}])", "missing field `radius`"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "radius": 2}])", "duplicate field `radius`"},
        {R"([{"tick": 1, "cell": [1, 2], "radius": 1}])", "invalid length 2, expected an array of length 3"},
        {R"([{"tick": 1, "cell": [1, 2, 3, 4], "radius": 1}])", "trailing characters"},
        {R"([{"tick": 1, "cell": 5, "radius": 1}])", "invalid type: integer `5`, expected an array of length 3"},
        {R"([{"tick": -1, "cell": [0,0,0], "radius": 1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"tick": 1.0, "cell": [0,0,0], "radius": 1}])", "invalid type: floating point `1.0`, expected u64"},
        {R"([{"tick": 1e2, "cell": [0,0,0], "radius": 1}])", "invalid type: floating point `100.0`, expected u64"},
        {R"([{"tick": 18446744073709551616, "cell": [0,0,0], "radius": 1}])",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"([{"tick": "5", "cell": [0,0,0], "radius": 1}])", "invalid type: string \"5\", expected u64"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 2.5}])", "invalid type: floating point `2.5`, expected i64"},
        {R"([{"tick": 1, "cell": [9223372036854775808,0,0], "radius": 1}])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "target": "Body"}])",
         "unknown variant `Body`, expected `terrain` or `body`"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "target": null}])", "expected value"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "target": 3}])", "expected value"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "target": {"body": 1}}])",
         "invalid type: integer `1`, expected unit"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "entity": -2}])", "invalid value: integer `-2`, expected u64"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1},])", "trailing comma"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 1,}])", "trailing comma"},
        {R"([] [])", "trailing characters"},
        {R"([{"tick": 1 "cell": [0,0,0], "radius": 1}])", "expected `,` or `}`"},
        {R"([{"tick" 1}])", "expected `:`"},
        {R"([{tick: 1}])", "key must be a string"},
        {R"([{"tick": 01, "cell": [0,0,0], "radius": 1}])", "invalid number"},
        {R"([{"x": "a\qb"}])", "invalid escape"},
        {"[", "EOF while parsing a list"},
        {"[{\"tick\": 1", "EOF while parsing an object"},
        {"[{\"ti", "EOF while parsing a string"},
        {"[{\"tick\":", "EOF while parsing a value"},
        // Values the scripted action could not carry are refused here as well.
        {R"([{"tick": 1, "cell": [0,0,0], "radius": 257}])", "invalid value: integer `257`, expected a radius of 0 to 256 cells"},
        {R"([{"tick": 1, "cell": [0,0,0], "radius": -1}])", "invalid value: integer `-1`, expected a radius of 0 to 256 cells"},
        {R"([{"tick": 1, "cell": [36028797018963968,0,0], "radius": 1}])",
         "invalid value: integer `36028797018963968`, expected a cell coordinate from -36028797018963968 to "
         "36028797018963967"},
    };
    for (const auto& c : cases) {
        auto r = parse_cuts_json(c.json);
        // Has to be an ASSERT, since the next lines call `error()`, which needs a failed result.
        // The first document wrongly accepted therefore ends the whole test.
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(message_only(r.error().message()), c.error) << c.json << " -> " << r.error().message();
        EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
}

TEST(CutsJson, PositionsCountLinesAndBytes) {
    EXPECT_EQ(parse_cuts_json("").error().message(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse_cuts_json("\xEF\xBB\xBF[]").error().message(), "expected value at line 1 column 1");
    EXPECT_EQ(parse_cuts_json(R"([{"tick": 1.0, "cell": [0,0,0], "radius": 1}])").error().message(),
              "invalid type: floating point `1.0`, expected u64 at line 1 column 13");
    EXPECT_EQ(parse_cuts_json("[\n  [1, [0,0,0], 2],\n  [1, [0,0], 2]\n]").error().message(),
              "invalid length 2, expected an array of length 3 at line 3 column 11");
    EXPECT_EQ(parse_cuts_json("[]\nx").error().message(), "trailing characters at line 2 column 1");
}

// A reader that called itself once per bracket would need 200000 nested calls here and could
// exhaust the stack, so unknown values must be skipped with a loop or an explicit stack.
TEST(CutsJson, SkipsDeepUnknownValuesWithoutRecursion) {
    const std::size_t depth = 200000;
    std::string deep = R"([{"tick": 1, "cell": [0,0,0], "radius": 1, "junk": )";
    deep += std::string(depth, '[') + std::string(depth, ']') + "}]";
    auto ok = parse_cuts_json(deep);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 1u);
    std::string unclosed = R"([{"junk": )" + std::string(depth, '{');
    EXPECT_FALSE(parse_cuts_json(unclosed));
}

TEST(CutsJson, MutatedDocumentsNeverBreakTheReader) {
    const std::string base =
        R"([{"tick": 120, "cell": [4, -2, 7], "radius": 2, "target": {"body": null}, "x": [1.5e3, "a\u00e9"]},)"
        R"( [1, [0, 0, 0], 3, "terrain", null]])";
    const char alphabet[] = "[]{}\",:-+.eE0123456789 \nnulltruefalse\\u";
    // The fixed starting state makes each run produce the same 5000 documents, so a failure can be
    // reproduced.
    std::uint64_t state = quarn_core::kSplitMixGamma;
    auto next = [&] { return quarn_core::splitmix_next(state); };
    for (int round = 0; round < 5000; ++round) {
        std::string doc = base;
        int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            // `at` may equal the size, which is a valid place to insert but not to erase or
            // replace, hence the checks in those two cases. The size is read anew for each edit
            // because earlier edits change it.
            std::size_t at = next() % (doc.size() + 1);
            // Subtracting 1 keeps the terminating null of the literal out of the draw.
            char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3) {
            case 0: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 1: if (at < doc.size()) doc.erase(at, 1); break;
            default: if (at < doc.size()) doc[at] = c; break;
            }
        }
        auto r = parse_cuts_json(doc);
        // Either outcome is accepted, since an edit such as an extra space can leave the document
        // valid. A refusal must still carry a position.
        if (!r) {
            EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << doc;
        }
    }
}

// Gives each test its own directory, named after the test, and removes it with its contents
// afterwards, even when an ASSERT ended the test early.
class CutsFileTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("brimlet-cuts-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned. Binary mode keeps the bytes unchanged.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(CutsFileTest, ReadErrors) {
    EXPECT_EQ(read_cuts_file(dir / "missing.json").error().message(), "No such file or directory");
    // The length 6 is passed explicitly because the data contains null bytes, and a plain C string
    // would end at the first one. The byte 0xFF cannot occur in UTF-8.
    EXPECT_EQ(read_cuts_file(write("utf16.json", std::string("\xFF\xFE[\0]\0", 6))).error().message(),
              "stream did not contain valid UTF-8");
    EXPECT_EQ(read_cuts_file(write("empty.json", "")).error().message(), "EOF while parsing a value at line 1 column 0");
    // Endless, blocking or huge inputs are refused before they are read.
    EXPECT_EQ(read_cuts_file("/dev/zero").error().message(), "not a regular file");
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a reader
    // that opened it that way before checking its type would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(read_cuts_file(dir / "pipe.json").error().message(), "not a regular file");
    EXPECT_EQ(read_cuts_file(dir).error().message(), "not a regular file");
    const auto huge = write("huge.json", "[");
    // One byte over the limit is the smallest size that must be refused. The lone "[" would give a
    // parse error if the size were not checked first.
    std::filesystem::resize_file(huge, kCutsFileByteLimit + 1); // sparse
    EXPECT_EQ(read_cuts_file(huge).error().message(), "file is larger than 67108864 bytes");
    auto ok = read_cuts_file(write("ok.json", R"([{"tick": 5, "cell": [1,2,3], "radius": 1}, [7, [0,0,0], 0]])"));
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].tick, 5u);
    EXPECT_EQ((*ok)[1].tick, 7u);
}

TEST_F(CutsFileTest, LoadFailureYieldsNoCuts) {
    // Capture must start before the load and is ended before the first check, so that the text can
    // be compared below.
    testing::internal::CaptureStderr();
    auto cuts = load_cuts_file(write("bad.json", "[1.5]"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cuts.empty());
    // The report names the path and then repeats the parser's message with its position: in
    // `[1.5]` the number ends at column 4.
    EXPECT_EQ(err, "brimlet-client: --cuts-file " + (dir / "bad.json").string() +
                       ": invalid type: floating point `1.5`, expected struct CutFileEntry at line 1 column 4\n");
}

} // namespace
