/*
 * Writes manifests and QNVX assets into temporary folders, loads them with ContentManifest and
 * checks the hash, the decoded values, the validation rules and the exact error texts. Loading
 * reads, decodes and validates the manifest alone; the assets are opened later, by read_asset or
 * verify_assets, so the temporary folder must outlive the loaded manifest. The helpers at the top
 * build the text and bytes, mostly correct ones in which a test then breaks a single thing. Where
 * an input breaks several rules, the expected message fixes which check comes first.
 */
#include <brimlet/content_manifest.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <blake3.h>
#include <gtest/gtest.h>

#include <brimlet/bounded_file.hpp>

#include <sys/stat.h>
#include "qnvx_writer.hpp"

namespace fs = std::filesystem;
using brimlet::AssetId;
using brimlet::ContentManifest;
using brimlet::ManifestError;
using Hash = std::array<std::uint8_t, 32>;
using qnvx_test::Bytes;

namespace {

// Calls the BLAKE3 library directly, so expected digests do not come from the manifest code under
// test.
Hash b3(const Bytes& bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    Hash out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

// Owns a fresh folder for one test and deletes it with its contents at the end of the scope, also
// when an ASSERT returns early.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "brimlet-manifest-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given, so it needs a writable
        // string and not a literal.
        path = ::mkdtemp(tmpl.data());
        // Resolves links in the temporary path. Tests compare this path with the loaded manifest's
        // folder, and the two would differ where the system's temporary folder is itself a link.
        path = fs::canonical(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const Bytes& bytes) const {
        const fs::path p = path / name;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the caller loads them.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
    fs::path write_text(const std::string& name, const std::string& text) const {
        return write(name, Bytes(text.begin(), text.end()));
    }
};

Bytes valid_asset() { return qnvx_test::write(qnvx_test::File{1, 1, 0, qnvx_test::minimal_chunks(), true}); }

// Gives "(0, 0, ..., 0)" with a comma and a space between numbers and none at the end. The hash
// cases in the text table cut this string by character count, so the layout must not change.
std::string hash_text(const Hash& h) {
    std::string s = "(";
    for (std::size_t i = 0; i < h.size(); ++i) s += (i ? ", " : "") + std::to_string(h[i]);
    return s + ")";
}

// The id is written both as the map key and inside the record, so this type cannot express a
// mismatch of the two.
struct Entry {
    std::uint64_t id;
    std::string path;
    Hash hash;
    std::string name = "Asset";
};

// Writes the entries in the order given, not by id. Names and paths go in without escaping, so
// they must not contain quotes or backslashes.
std::string manifest_text(const std::vector<Entry>& entries, std::uint32_t game_version = 3) {
    std::string s = "ContentManifest(\n    format_version: 1,\n    game_content_version: " + std::to_string(game_version) +
                    ",\n    assets: {\n";
    for (const auto& e : entries) {
        const std::string id = "AssetId(" + std::to_string(e.id) + ")";
        s += "        " + id + ": AssetRecord(id: " + id + ", name: \"" + e.name + "\", format: Qnvox, path: \"" + e.path +
             "\", content_hash: " + hash_text(e.hash) + "),\n";
    }
    return s + "    },\n)\n";
}

// Folds success into the text "<ok>", so one string comparison covers both outcomes and a failed
// check prints the real message.
std::string error_of(const std::expected<brimlet::LoadedManifest, ManifestError>& r) {
    return r ? "<ok>" : r.error().message();
}

std::string load_text_error(const std::string& text) {
    TempDir dir;
    return error_of(ContentManifest::load(dir.write_text("content.ron", text)));
}

// Must stay above the constants that use it: objects in one source file are initialised in the
// order they are defined.
const std::string kZeroHash = hash_text(Hash{});

} // namespace

TEST(ManifestHash, EmptyManifestCoversFortyFiveBytes) {
    ContentManifest m;
    m.game_content_version = 0x01020304;
    qnvx_test::Out o;
    // The label has 33 bytes and the three 32-bit numbers 12, which makes 45. The four bytes of
    // 0x01020304 all differ, so a mistake in their order would change the digest.
    o.str("quarn.brimlet.content-manifest.v1").u32(1).u32(0x01020304).u32(0);
    ASSERT_EQ(o.b.size(), 45u);
    EXPECT_EQ(m.hash().value(), b3(o.b));
}

TEST(ManifestHash, RecordsInIdOrderWithNamesAsWritten) {
    ContentManifest m;
    m.game_content_version = 9;
    Hash h1{}, h2{};
    h1.fill(0xAA);
    h2[31] = 7;
    // Id 300 goes in before id 2, but the expected bytes below start with 2: the hash follows id
    // order, not insertion order. The blanks around the name must survive into the hash.
    m.assets[AssetId{300}] = brimlet::AssetRecord{AssetId{300}, "  Oak door ", brimlet::AssetFormat::Qnvox, "props/oak", h1};
    m.assets[AssetId{2}] = brimlet::AssetRecord{AssetId{2}, "Hare", brimlet::AssetFormat::Qnvox, "animals/hare.qnvx", h2};
    qnvx_test::Out o;
    o.str("quarn.brimlet.content-manifest.v1").u32(1).u32(9).u32(2);
    // Each string is preceded by its length in bytes, such as 17 for the path here, so text cannot
    // shift between name and path without changing the digest.
    o.u64(2).u8(1).u32(4).str("Hare").u32(17).str("animals/hare.qnvx").raw(h2);
    o.u64(300).u8(1).u32(11).str("  Oak door ").u32(9).str("props/oak").raw(h1);
    EXPECT_EQ(m.hash().value(), b3(o.b));
    // Hashing checks the format version itself and returns an error; it does not rely on an
    // earlier validate call.
    m.format_version = 2;
    EXPECT_EQ(m.hash().error().message(), "content manifest has unsupported format version 2");
}

TEST(ManifestLoad, LoadsVerifiesAndReadsAssets) {
    TempDir dir;
    const Bytes a = valid_asset();
    auto compressed_chunks = qnvx_test::minimal_chunks();
    compressed_chunks[0].codec = 1; // the admission check lets META be compressed
    compressed_chunks.push_back(qnvx_test::Chunk{"STRC", {1, 2, 3}});
    const Bytes b = qnvx_test::write(qnvx_test::File{1, 1, 0, compressed_chunks, true});
    dir.write("animals/hare.qnvx", a);
    dir.write("props/x.qnvx", b);
    // Lists id 7 before id 2 so that the check on the first map entry below proves the assets are
    // sorted by id.
    const auto path = dir.write_text("content.ron", manifest_text({{7, "animals/hare.qnvx", b3(a)}, {2, "props/x.qnvx", b3(b)}}));
    auto loaded = ContentManifest::load(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->folder(), dir.path);
    EXPECT_EQ(loaded->manifest().game_content_version, 3u);
    ASSERT_EQ(loaded->manifest().assets.size(), 2u);
    EXPECT_EQ(loaded->manifest().assets.begin()->first, AssetId{2});
    EXPECT_TRUE(loaded->verify_assets());
    EXPECT_TRUE(ContentManifest::verify_assets(*loaded));
    EXPECT_EQ(loaded->read_asset(AssetId{7}).value(), a);
    EXPECT_EQ(loaded->read_asset(AssetId{8}).error().message(), "asset AssetId(8) is absent from the content manifest");
}

TEST(ManifestLoad, BareFileNameResolvesAgainstTheCurrentFolder) {
    TempDir dir;
    const Bytes a = valid_asset();
    dir.write("a.qnvx", a);
    dir.write_text("content.ron", manifest_text({{1, "a.qnvx", b3(a)}}));
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process. It is set back before the first assertion,
    // because a failing ASSERT would leave the test with the process standing in a deleted folder.
    fs::current_path(dir.path);
    auto loaded = ContentManifest::load("content.ron");
    fs::current_path(before);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->folder(), dir.path);
    // Runs after the current folder has changed back, so it passes only if loading stored a full
    // folder path and not a relative one.
    EXPECT_TRUE(loaded->verify_assets());
}

TEST(ManifestLoad, FileLimitAndEncoding) {
    TempDir dir;
    std::string text = manifest_text({});
    // Trailing blanks are legal, so padding reaches exactly 16777216 bytes while the text stays
    // valid. One more blank then crosses the limit.
    std::string at_limit = text + std::string(16'777'216 - text.size(), ' ');
    EXPECT_EQ(error_of(ContentManifest::load(dir.write_text("at.ron", at_limit))), "<ok>");
    EXPECT_EQ(error_of(ContentManifest::load(dir.write_text("over.ron", at_limit + " "))),
              "manifest is larger than the 16777216 byte limit");
    std::string bad = text;
    // The byte 0xFF can occur nowhere in UTF-8. Index 12 lies inside the leading type name, and
    // the message must report that very index.
    bad[12] = '\xff';
    EXPECT_EQ(error_of(ContentManifest::load(dir.write_text("bad.ron", bad))),
              "content manifest is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 12");
    // The two bytes begin a three-byte character that the end of the file cuts off. They follow
    // the two slashes, so the reported index is the text size plus 2; being inside a comment does
    // not excuse them.
    EXPECT_EQ(error_of(ContentManifest::load(dir.write_text("cut.ron", text + "//\xe2\x82"))),
              "content manifest is not valid UTF-8: incomplete utf-8 byte sequence from index " +
                  std::to_string(text.size() + 2));
    EXPECT_EQ(error_of(ContentManifest::load(dir.path / "missing.ron")),
              "content manifest I/O failed: No such file or directory");
}

namespace {

struct TextCase {
    const char* label;
    std::string text;
    std::string error; ///< "" when it loads; otherwise a part of the decoding message
};

// Wraps the fields without adding anything, so a case can leave out, repeat or reorder them.
std::string record(const std::string& fields) { return "AssetRecord(" + fields + ")"; }
// Has no trailing comma, so cases can append a further field or place one in front.
const std::string kFields = "id: AssetId(4), name: \"N\", format: Qnvox, path: \"a/b\", content_hash: " + kZeroHash;

// The extra text lands directly before the assets field, so it has to end with its own comma.
std::string wrap(const std::string& assets, const std::string& extra = "") {
    return "ContentManifest(format_version: 1, game_content_version: 1, " + extra + "assets: {" + assets + "})";
}

// A depth of 3 gives "[[[]]]".
std::string nested_list(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The hash cases edit the text of 32 zeros: hash_31 drops the last ", 0)" and closes the bracket
// again, hash_33 strips both brackets and adds one more zero, and hash_byte_256 puts "(256" in
// place of the leading "(0". When several fields are missing, as in missing_first_in_order, the
// error names `id`. Unknown fields are skipped, but they still count towards nesting: 127 lists
// inside the manifest load and 128 do not.
const TextCase kTexts[] = {
    {"full_form", wrap("AssetId(4): " + record(kFields) + ","), ""},
    {"bare_records_and_ids",
     "(format_version: 1, game_content_version: 1, assets: {(4): (id: (4), name: \"N\", format: Qnvox, path: \"a/b\", "
     "content_hash: " + kZeroHash + ",),},)",
     ""},
    {"any_field_order_and_comments",
     "// leading comment\n/* block /* nested */ comment */ ContentManifest(\n assets: {}, // trailing\n"
     " game_content_version: /* inline */ 5, format_version: 1)\n// done\n",
     ""},
    {"unknown_fields_skipped",
     wrap("AssetId(4): " + record("extra: [1, \"two\", (x: 3)], " + kFields + ", other: Some(Foo(a: {\"k\": 'c'}))"),
          "comment: \"skip me\", list: [1.5, -2, 3e4, true, None, r#\"raw\"#], "),
     ""},
    {"hex_integers", "ContentManifest(format_version: 0x1, game_content_version: 1_000, assets: {})", ""},
    {"nesting_at_limit", wrap("", "deep: " + nested_list(127) + ", "), ""},
    {"nesting_over_limit", wrap("", "deep: " + nested_list(128) + ", "), "nesting limit"},
    {"missing_content_hash",
     wrap("AssetId(4): " + record("id: AssetId(4), name: \"N\", format: Qnvox, path: \"a/b\"")),
     "missing field `content_hash`"},
    {"missing_first_in_order", wrap("AssetId(4): " + record("content_hash: " + kZeroHash)), "missing field `id`"},
    {"missing_assets", "ContentManifest(format_version: 1, game_content_version: 1)", "missing field `assets`"},
    {"duplicate_field", wrap("AssetId(4): " + record(kFields + ", name: \"M\"")), "duplicate field `name`"},
    {"format_lower_case", wrap("AssetId(4): " + record("id: AssetId(4), name: \"N\", format: qnvox, path: \"a/b\", content_hash: " + kZeroHash)),
     "unknown variant `qnvox`"},
    {"hash_31", wrap("AssetId(4): " + record("id: AssetId(4), name: \"N\", format: Qnvox, path: \"a\", content_hash: " +
                                             kZeroHash.substr(0, kZeroHash.size() - 4) + ")")),
     "expected 32 hash bytes, found 31"},
    {"hash_33", wrap("AssetId(4): " + record("id: AssetId(4), name: \"N\", format: Qnvox, path: \"a\", content_hash: (" +
                                             kZeroHash.substr(1, kZeroHash.size() - 2) + ", 0)")),
     "expected `)` after 32 hash bytes"},
    {"hash_byte_256", wrap("AssetId(4): " + record("id: AssetId(4), name: \"N\", format: Qnvox, path: \"a\", content_hash: (256" +
                                                   kZeroHash.substr(2))),
     "integer out of range"},
    {"u32_out_of_range", "ContentManifest(format_version: 1, game_content_version: 4294967296, assets: {})",
     "integer out of range"},
    {"wrong_type_name", "Manifest(format_version: 1, game_content_version: 1, assets: {})",
     "expected `ContentManifest` but found `Manifest`"},
    {"wrong_id_type_name", wrap("Id(4): " + record(kFields)), "expected `AssetId` but found `Id`"},
    {"bare_integer_id", wrap("4: " + record(kFields)), "expected `(`"},
    {"junk_after_manifest", wrap("") + " x", "unexpected characters after the manifest"},
    {"unterminated_string", wrap("AssetId(4): " + record("name: \"N")), "unterminated string"},
    {"unterminated_comment", wrap("") + " /* open", "unterminated block comment"},
};

// GoogleTest finds this function by the argument's type and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class ManifestText : public ::testing::TestWithParam<TextCase> {};

} // namespace

TEST_P(ManifestText, Decodes) {
    const auto& c = GetParam();
    const std::string got = load_text_error(c.text);
    if (c.error.empty()) {
        EXPECT_EQ(got, "<ok>");
    } else {
        // The prefix must stand at the very start, while the specific part may come anywhere after
        // it. The cases therefore need not spell out the position that a decoding message carries.
        EXPECT_EQ(got.rfind("content manifest decoding failed: ", 0), 0u) << got;
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
}

// The label becomes part of the test's name, so labels must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ManifestText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ManifestTextValues, EscapesAndLaterDuplicateKeysWin) {
    TempDir dir;
    const std::string first = "AssetId(2): " + record("id: AssetId(2), name: \"first\", format: Qnvox, path: \"a\", content_hash: " + kZeroHash);
    const std::string second = "AssetId(2): " + record("id: AssetId(2), name: \"Oak \\\"door\\\"\\t\\u{e9}\\u00e9\\\\\", "
                                                       "format: Qnvox, path: \"b/c\", content_hash: " + kZeroHash);
    auto loaded = ContentManifest::load(dir.write_text("m.ron", wrap(first + ", " + second)));
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The repeated key is no error: one record is left, and the checks below show that it is the
    // second one.
    ASSERT_EQ(loaded->manifest().assets.size(), 1u);
    const auto& r = loaded->manifest().assets.at(AssetId{2});
    EXPECT_EQ(r.name, "Oak \"door\"\t\xc3\xa9\xc3\xa9\\");
    EXPECT_EQ(r.path, "b/c");
}

TEST(ManifestValidate, RulesInOrder) {
    auto rec = [](std::uint64_t id, std::string name, std::string path) {
        return brimlet::AssetRecord{AssetId{id}, std::move(name), brimlet::AssetFormat::Qnvox, std::move(path), {}};
    };
    // Uses each record's own id as its key, so key and id agree and a repeated id overwrites the
    // earlier record. The mismatch test below has to insert its record by hand.
    auto manifest_of = [](std::vector<brimlet::AssetRecord> records, std::uint32_t fv = 1, std::uint32_t gv = 1) {
        ContentManifest m{fv, gv, {}};
        for (auto& r : records) m.assets[r.id] = r;
        return m;
    };
    auto error = [](const ContentManifest& m) { auto r = m.validate(); return r ? std::string("<ok>") : r.error().message(); };

    // Both versions are wrong here, and the format version must be the one reported.
    EXPECT_EQ(error(manifest_of({}, 2, 0)), "content manifest has unsupported format version 2");
    EXPECT_EQ(error(manifest_of({}, 1, 0)), "game content version and asset IDs must be nonzero");
    EXPECT_EQ(error(manifest_of({})), "<ok>");
    ContentManifest many = manifest_of({});
    // 4096 assets are still allowed; the limit is inclusive, and the next insertion breaks it.
    for (std::uint64_t i = 1; i <= 4096; ++i) many.assets[AssetId{i}] = rec(i, "n", "p");
    EXPECT_EQ(error(many), "<ok>");
    many.assets[AssetId{4097}] = rec(4097, "n", "p");
    EXPECT_EQ(error(many), "content manifest has too many assets");
    ContentManifest mismatch = manifest_of({});
    mismatch.assets[AssetId{3}] = rec(4, "n", "p");
    EXPECT_EQ(error(mismatch), "asset map key AssetId(3) does not match record ID AssetId(4)");
    // An id of zero is reported as an invalid record, not with the message for a zero game content
    // version.
    EXPECT_EQ(error(manifest_of({rec(0, "n", "p")})), "asset AssetId(0) has an invalid name or path");

    // Limits count bytes, not characters: 254 letters plus this character make 256 bytes and pass,
    // 255 plus it make 257 and fail although they are only 256 characters.
    const std::string e_acute = "\xc3\xa9"; // two bytes
    // A name needs at least one character that is not white space, Unicode blanks included, but
    // blanks around a word are kept. Paths must be relative, use single forward slashes and have
    // no empty, "." or ".." part; a backslash or colon is refused anywhere. Up to 1024 bytes pass.
    struct Case {
        std::string name, path;
        bool ok;
    } cases[] = {
        {"   ", "a", false},
        {"\t\xe3\x80\x80\xc2\xa0", "a", false}, // tab, U+3000, U+00A0
        {"  word  ", "a", true},
        {std::string(256, 'n'), "a", true},
        {std::string(257, 'n'), "a", false},
        {std::string(254, 'n') + e_acute, "a", true},
        {std::string(255, 'n') + e_acute, "a", false},
        {"n", "a/b", true},
        {"n", "a/b.c", true},
        {"n", "", false},
        {"n", "/a", false},
        {"n", "a/", false},
        {"n", "a//b", false},
        {"n", "./a", false},
        {"n", "a/./b", false},
        {"n", "a/../b", false},
        {"n", "..", false},
        {"n", "a\\b", false},
        {"n", "c:a", false},
        {"n", std::string(1024, 'p'), true},
        {"n", std::string(1025, 'p'), false},
    };
    // Each case is tried on the record alone, and each refused one also inside a manifest, so that
    // the manifest's check cannot drift from the record's.
    for (const auto& c : cases) {
        EXPECT_EQ(rec(5, c.name, c.path).validate().has_value(), c.ok) << "[" << c.name << "] [" << c.path << "]";
        if (!c.ok) {
            EXPECT_EQ(error(manifest_of({rec(5, c.name, c.path)})), "asset AssetId(5) has an invalid name or path");
        }
    }
}

namespace {

// One listed asset (id 5) whose file holds `bytes`; its manifest hash is the file's.
std::string read_error(const Bytes& bytes, std::optional<Hash> listed = std::nullopt) {
    TempDir dir;
    dir.write("a.qnvx", bytes);
    // Lists the true digest of the bytes unless the caller gives another. A damaged asset thus
    // fails for its damage and not for a digest mismatch.
    auto loaded = ContentManifest::load(dir.write_text("m.ron", manifest_text({{5, "a.qnvx", listed.value_or(b3(bytes))}})));
    // The "load: " prefix marks a failure in the manifest itself, so it can never pass for the
    // asset error a case expects.
    if (!loaded) return "load: " + loaded.error().message();
    auto r = loaded->read_asset(AssetId{5});
    return r ? "<ok>" : r.error().message();
}

// The edit is applied before the file is written, so the appended hash covers the edited chunks
// and only the intended fault remains. Cases that damage the finished bytes work on valid_asset
// instead.
Bytes asset_with(const std::function<void(qnvx_test::File&)>& edit) {
    qnvx_test::File f{1, 1, 0, qnvx_test::minimal_chunks(), true};
    edit(f);
    return qnvx_test::write(f);
}

// The two feature arguments are bit masks: 1 sets bit 0, 2 sets bit 1 and 32 sets bit 5. The new
// META payload replaces the first chunk, and an empty LAYR chunk can be added at the end.
Bytes meta_with(std::uint64_t required, std::uint64_t optional, std::uint16_t minor = 1, bool layr = false) {
    return asset_with([&](qnvx_test::File& f) {
        qnvx_test::Meta m;
        m.required = required;
        m.optional = optional;
        f.minor = minor;
        f.chunks[0].payload = qnvx_test::meta(m);
        if (layr) f.chunks.push_back(qnvx_test::Chunk{"LAYR", {}});
    });
}

// The asset id in these three texts has to match the id that read_error lists.
const std::string kMalformed = "asset AssetId(5) has malformed QNVX chunks or integrity data";
const std::string kHeader = "asset AssetId(5) has an invalid or unsupported QNVX header";
const std::string kUnpreservable = "asset AssetId(5) uses QNVX features this static runtime importer cannot preserve";

} // namespace

TEST(AssetAdmission, ChecksInOrder) {
    // Holds functions and not bytes, so an asset is built only when its row is reached. Compare
    // neighbouring rows to see the rules: a LAYR chunk with format minor 0 is malformed, with
    // minor 1 it needs optional bit 0, and that bit without the chunk is refused too.
    struct Case {
        const char* label;
        std::function<Bytes()> bytes;
        std::string error;
    } cases[] = {
        {"valid", [] { return valid_asset(); }, "<ok>"},
        {"eleven_bytes", [] { return Bytes{'Q', 'N', 'V', 'X', 1, 0, 1, 0, 0, 0, 0}; }, kHeader},
        {"magic", [] { auto b = valid_asset(); b[0] = 'X'; return b; }, kHeader},
        {"major_2", [] { return asset_with([](auto& f) { f.major = 2; }); }, kHeader},
        {"flags_before_header_rest", [] { return asset_with([](auto& f) { f.flags = 1; }); }, kMalformed},
        {"reserved", [] { return asset_with([](auto& f) { f.chunks[1].reserved = 1; }); }, kMalformed},
        {"truncated_frame", [] { auto b = valid_asset(); b.resize(b.size() - 40); return b; }, kMalformed},
        {"stray_bytes", [] { auto b = valid_asset(); b.push_back(0); return b; }, kMalformed},
        {"raw_lengths_differ", [] { return asset_with([](auto& f) { f.chunks[1].raw_len = 99; }); }, kMalformed},
        {"zstd_corrupt", [] { return asset_with([](auto& f) { f.chunks[1].codec = 1; f.chunks[1].stored = Bytes{1, 2, 3}; }); }, kMalformed},
        {"zstd_short", [] { return asset_with([](auto& f) { f.chunks[1].codec = 1; f.chunks[1].raw_len = 50; }); }, kMalformed},
        {"codec_2", [] { return asset_with([](auto& f) { f.chunks[1].codec = 2; }); }, kMalformed},
        {"sixty_five_chunks", [] {
             return asset_with([](auto& f) {
                 for (const char* n : {"PART", "PALT", "ANIM", "STRC"}) f.chunks.push_back(qnvx_test::Chunk{n, {}});
                 for (int i = 0; i < 58; ++i) f.chunks.push_back(qnvx_test::Chunk{"ANIM", {}});
             });
         }, kMalformed},
        {"unknown_chunk", [] { return asset_with([](auto& f) { f.chunks.push_back(qnvx_test::Chunk{"XTRA", {}}); }); }, kMalformed},
        {"repeated_chunk", [] { return asset_with([](auto& f) { f.chunks.push_back(f.chunks[1]); }); }, kMalformed},
        {"meta_not_first", [] { return asset_with([](auto& f) { std::swap(f.chunks[0], f.chunks[1]); }); }, kMalformed},
        {"no_mtrl", [] { return asset_with([](auto& f) { f.chunks.erase(f.chunks.begin() + 1); }); }, kMalformed},
        {"hash_not_last", [] {
             auto b = valid_asset();
             qnvx_test::Out o;
             // Adds an empty ANIM frame of 4 + 1 + 3 + 4 + 4 = 16 bytes behind the finished file,
             // so the frame itself is well formed and only its place after the hash is wrong.
             o.raw(b).str("ANIM").u8(0).u24(0).u32(0).u32(0);
             return o.b;
         }, kMalformed},
        {"hash_compressed", [] {
             return asset_with([](auto& f) {
                 // Takes the correct hash chunk and changes only its codec. Automatic appending is
                 // turned off below, or the file would end with two hash chunks.
                 auto h = qnvx_test::hash_chunk(f.chunks);
                 h.codec = 1;
                 f.chunks.push_back(h);
                 f.append_hash = false;
             });
         }, kMalformed},
        {"digest_wrong", [] {
             return asset_with([](auto& f) {
                 // The digest has the right length of 32 bytes but the wrong contents, so the
                 // length cannot be the cause of the refusal.
                 f.chunks.push_back(qnvx_test::Chunk{"HASH", Bytes(32, 1)});
                 f.append_hash = false;
             });
         }, kMalformed},
        {"no_hash", [] { return asset_with([](auto& f) { f.append_hash = false; }); }, kMalformed},
        {"layr_minor_0", [] { return meta_with(0, 1, 0, true); }, kMalformed},
        {"layr_without_bit", [] { return meta_with(0, 0, 1, true); }, kUnpreservable},
        {"layr_with_bit", [] { return meta_with(0, 1, 1, true); }, "<ok>"},
        {"layers_bit_without_layr", [] { return meta_with(0, 1); }, kUnpreservable},
        {"required_bit_0", [] { return meta_with(1, 0); }, "<ok>"},
        {"required_bit_1", [] { return meta_with(2, 0); }, kUnpreservable},
        {"optional_bit_5", [] { return meta_with(0, 32); }, kUnpreservable},
        {"meta_too_short", [] { return asset_with([](auto& f) { f.chunks[0].payload.resize(40); }); }, kMalformed},
        {"meta_name_not_utf8", [] {
             return asset_with([](auto& f) {
                 qnvx_test::Meta m;
                 // The reported index 2 counts from the start of the name, after "ab", and not
                 // from the start of the payload or the file.
                 m.name = "ab\xff";
                 f.chunks[0].payload = qnvx_test::meta(m);
             });
         }, "content manifest is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"unchecked_meta_values", [] {
             return asset_with([](auto& f) {
                 qnvx_test::Meta m;
                 // The admission check does not look at these values: an empty uuid, axis 9 and a
                 // payload cut short at the end are all let through. Code that needs them has to
                 // check them itself.
                 m.uuid = {};
                 m.axis = 9;
                 f.chunks[0].payload = qnvx_test::meta(m);
                 f.chunks[0].payload.resize(f.chunks[0].payload.size() - 2); // no tag count
             });
         }, "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes()), c.error) << c.label;
    // A sound asset listed under an all-zero digest reaches the digest comparison and must fail
    // there.
    EXPECT_EQ(read_error(valid_asset(), Hash{}), "asset AssetId(5) does not match its manifest BLAKE3 digest");
}

TEST(AssetFiles, SizeLimitIsInclusive) {
    TempDir dir;
    // resize_file works only on files that exist, so each is first created with one byte.
    for (const char* name : {"at.qnvx", "over.qnvx"}) std::ofstream(dir.path / name).put('\0');
    fs::resize_file(dir.path / "at.qnvx", 268'435'456); // sparse: zeros, so the header check fails next
    fs::resize_file(dir.path / "over.qnvx", 268'435'457);
    auto loaded = ContentManifest::load(dir.write_text("m.ron", manifest_text({{5, "at.qnvx", Hash{}}, {6, "over.qnvx", Hash{}}})));
    ASSERT_TRUE(loaded);
    // Getting the header error shows that a file of exactly the limit passed the size check. The
    // listed digest is wrong as well, so the header is judged before the digest.
    EXPECT_EQ(loaded->read_asset(AssetId{5}).error().message(), kHeader);
    EXPECT_EQ(loaded->read_asset(AssetId{6}).error().message(), "asset AssetId(6) is larger than the 268435456 byte limit");
}

TEST(AssetFiles, OnlyRegularFilesAreOpened) {
    // A FIFO would block an ordinary open for ever; a folder or a device is no file to read.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path / "pipe.ron").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir.path / "pipe.qnvx").c_str(), 0600), 0);
    fs::create_directories(dir.path / "folder.qnvx");
    const std::string refused = "content manifest I/O failed: not a regular file";
    EXPECT_EQ(error_of(ContentManifest::load(dir.path / "pipe.ron")), refused);
    EXPECT_EQ(error_of(ContentManifest::load(dir.path / "folder.qnvx")), refused);
    // This device never runs out of bytes, so it has to be refused by its kind and not by reading
    // up to the limit.
    EXPECT_EQ(error_of(ContentManifest::load("/dev/zero")), refused);
    // Loads although both entries are unreadable, because loading does not open the assets. The
    // refusal comes with read_asset.
    auto loaded = ContentManifest::load(
        dir.write_text("m.ron", manifest_text({{1, "pipe.qnvx", Hash{}}, {2, "folder.qnvx", Hash{}}})));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->read_asset(AssetId{1}).error().message(),
              "content manifest I/O failed: asset AssetId(1) at pipe.qnvx: not a regular file");
    EXPECT_EQ(loaded->read_asset(AssetId{2}).error().message(),
              "content manifest I/O failed: asset AssetId(2) at folder.qnvx: not a regular file");
    // Calls the real-path variant directly so that it is held to the same rule even where
    // read_asset takes another route.
    const auto by_real_path = brimlet::read_file_beneath_by_real_path(dir.path, "pipe.qnvx", 1024);
    ASSERT_FALSE(by_real_path.has_value());
    EXPECT_EQ(by_real_path.error().detail, "not a regular file");
}

TEST(AssetFiles, PathsStayInsideTheManifestFolder) {
    TempDir outside;
    TempDir dir;
    const Bytes a = valid_asset();
    outside.write("secret/a.qnvx", a);
    dir.write("inside/a.qnvx", a);
    fs::create_directory_symlink(outside.path / "secret", dir.path / "escape");
    // A relative link is resolved from the folder that holds it, so this leads to inside/a.qnvx
    // and stays within the manifest folder.
    fs::create_symlink("../inside/a.qnvx", dir.path / "inside" / "relative_link.qnvx");
    fs::create_directories(dir.path / "links");
    // An absolute target is accepted as long as it ends up inside the folder; the place reached
    // decides, not the form of the link.
    fs::create_symlink(dir.path / "inside" / "a.qnvx", dir.path / "links" / "absolute_inside.qnvx");
    // Climbs from links past the manifest folder to their common parent and down into the other
    // temporary folder. This works because both folders are made side by side in the same place.
    fs::create_symlink("../../" + outside.path.filename().string() + "/secret/a.qnvx", dir.path / "links" / "up.qnvx");
    auto loaded = ContentManifest::load(dir.write_text("m.ron", manifest_text({
                                                                    {1, "escape/a.qnvx", b3(a)},
                                                                    {2, "inside/relative_link.qnvx", b3(a)},
                                                                    {3, "links/absolute_inside.qnvx", b3(a)},
                                                                    {4, "links/up.qnvx", b3(a)},
                                                                    {5, "inside/missing.qnvx", b3(a)},
                                                                })));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->read_asset(AssetId{1}).error().message(), "asset path escapes the manifest directory: escape/a.qnvx");
    EXPECT_TRUE(loaded->read_asset(AssetId{2}));
    EXPECT_TRUE(loaded->read_asset(AssetId{3}));
    EXPECT_EQ(loaded->read_asset(AssetId{4}).error().message(), "asset path escapes the manifest directory: links/up.qnvx");
    // A missing file names the asset and its path as written.
    EXPECT_EQ(loaded->read_asset(AssetId{5}).error().message(),
              "content manifest I/O failed: asset AssetId(5) at inside/missing.qnvx: No such file or directory");
    // Verification goes by ascending id and ends at the first failure, so the bad link of id 1
    // hides those of ids 4 and 5.
    EXPECT_EQ(loaded->verify_assets().error().message(), "asset path escapes the manifest directory: escape/a.qnvx");
}

TEST(AssetFiles, UncheckedPathsAreRefusedBeforeAnyOpen) {
    TempDir dir;
    for (const char* path : {"../m.ron", "/etc/hostname", "a/../../b", ""}) {
        // Builds the manifest in memory, because a loaded one would already have been refused for
        // such paths. This shows that read_asset confines paths on its own.
        ContentManifest m{1, 1, {}};
        m.assets[AssetId{9}] = brimlet::AssetRecord{AssetId{9}, "n", brimlet::AssetFormat::Qnvox, path, {}};
        const brimlet::LoadedManifest loaded(m, dir.path);
        EXPECT_EQ(loaded.read_asset(AssetId{9}).error().message(),
                  std::string("asset path escapes the manifest directory: ") + path);
    }
}

TEST(AssetFiles, RealPathCheckConfinesWithoutOpenat2) {
    TempDir outside;
    TempDir dir;
    outside.write("secret/a.qnvx", Bytes{1, 2, 3});
    dir.write("inside/a.qnvx", Bytes{4, 5});
    fs::create_directory_symlink(outside.path / "secret", dir.path / "escape");
    // A link to a folder within the root, in contrast to the one above that leads out. It must
    // stay usable.
    fs::create_directory_symlink(dir.path / "inside", dir.path / "again");
    EXPECT_EQ(brimlet::read_file_beneath_by_real_path(dir.path, "escape/a.qnvx", 100).error().fault,
              brimlet::FileFault::Escapes);
    EXPECT_EQ(brimlet::read_file_beneath_by_real_path(dir.path, "again/a.qnvx", 100).value(), (Bytes{4, 5}));
    // The file has two bytes and the limit is one, so the size is refused and not silently cut.
    EXPECT_EQ(brimlet::read_file_beneath_by_real_path(dir.path, "inside/a.qnvx", 1).error().fault,
              brimlet::FileFault::TooLarge);
    EXPECT_EQ(brimlet::read_file_beneath_by_real_path(dir.path, "inside/none", 100).error().fault, brimlet::FileFault::Io);
}

TEST(AssetFiles, VerificationStopsAtTheLowestBrokenId) {
    TempDir dir;
    const Bytes a = valid_asset();
    dir.write("good.qnvx", a);
    dir.write("bad.qnvx", Bytes{1, 2, 3});
    // Written in the order 1, 5, 2. The two broken entries share a file, so only the id in the
    // message tells which came first, and it must be 2.
    auto loaded = ContentManifest::load(dir.write_text(
        "m.ron", manifest_text({{1, "good.qnvx", b3(a)}, {5, "bad.qnvx", Hash{}}, {2, "bad.qnvx", Hash{}}})));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->verify_assets().error().message(), "asset AssetId(2) has an invalid or unsupported QNVX header");
}

TEST(ManifestErrorText, EveryVariant) {
    using E = ManifestError;
    const AssetId id{7};
    // Builds each error value directly, without files, so texts that are hard to provoke, such as
    // a permission failure, are covered as well. For a decoding error, 1 and 2 are joined with
    // colons in front of the message.
    const std::pair<ManifestError, std::string> cases[] = {
        {E{E::Io{"Permission denied"}}, "content manifest I/O failed: Permission denied"},
        {E{E::AssetIo{id, "props/door", "Permission denied"}},
         "content manifest I/O failed: asset AssetId(7) at props/door: Permission denied"},
        {E{E::Decode{{1, 2, "oops"}}}, "content manifest decoding failed: 1:2: oops"},
        {E{E::Utf8{"incomplete utf-8 byte sequence from index 3"}},
         "content manifest is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
        {E{E::UnsupportedFormatVersion{2}}, "content manifest has unsupported format version 2"},
        {E{E::ZeroGameContentVersion{}}, "game content version and asset IDs must be nonzero"},
        {E{E::TooManyAssets{}}, "content manifest has too many assets"},
        {E{E::AssetKeyMismatch{AssetId{3}, AssetId{4}}}, "asset map key AssetId(3) does not match record ID AssetId(4)"},
        {E{E::InvalidAssetRecord{id}}, "asset AssetId(7) has an invalid name or path"},
        {E{E::AssetPathEscapes{"a/b"}}, "asset path escapes the manifest directory: a/b"},
        {E{E::AssetTooLarge{id}}, "asset AssetId(7) is larger than the 268435456 byte limit"},
        {E{E::InvalidAssetHeader{id}}, "asset AssetId(7) has an invalid or unsupported QNVX header"},
        {E{E::MalformedAsset{id}}, "asset AssetId(7) has malformed QNVX chunks or integrity data"},
        {E{E::UnpreservableAsset{id}},
         "asset AssetId(7) uses QNVX features this static runtime importer cannot preserve"},
        {E{E::AssetDigestMismatch{id}}, "asset AssetId(7) does not match its manifest BLAKE3 digest"},
        {E{E::AssetAbsent{id}}, "asset AssetId(7) is absent from the content manifest"},
        {E{E::ManifestTooLarge{}}, "manifest is larger than the 16777216 byte limit"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}
