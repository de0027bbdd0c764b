/*
 * Builds QNVX files in memory with the writer helpers, parses them and checks either the decoded
 * asset or the exact error text. Small builders start from a minimal or full chunk list, change
 * one thing and write the file, and two tables of labelled builders drive the parameterised tests
 * for refused and accepted input. Because the texts are compared exactly, the tables also fix the
 * order in which the parser reports faults, so moving a check can break rows that seem unrelated
 * to it.
 */
#include <quarn_asset/asset.hpp>

#include <functional>
#include <string>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "qnvx_writer.hpp"

namespace qa = quarn_asset;
using namespace qnvx_test;

namespace {

// Success is turned into a text as well, so a file that wrongly parses shows up as an ordinary
// mismatch in the fault table. The text has no "invalid QNVX asset: " prefix; only message() adds
// that.
std::string parse_error(const Bytes& bytes) {
    auto r = qa::Asset::parse(bytes);
    if (r) return "<parsed>";
    return r.error().text();
}

// Leaves the writer's default of appending a HASH in place. Cases that need a missing or wrong
// HASH build a File themselves and switch append_hash off.
Bytes file_of(std::vector<Chunk> chunks, std::uint16_t minor = 1) {
    File f;
    f.minor = minor;
    f.chunks = std::move(chunks);
    return write(f);
}

// The minimal asset with one edit applied to its chunk list before the HASH is computed.
Bytes edited(const std::function<void(std::vector<Chunk>&)>& edit) {
    // The edits in the tables rely on the positions in this list: 0 is META, 1 is MTRL and 2, the
    // last, is VOXL. Changing the minimal list would silently redirect them.
    auto chunks = minimal_chunks();
    edit(chunks);
    return file_of(std::move(chunks));
}

Bytes with_meta(const std::function<void(Meta&)>& edit, std::uint16_t minor = 1) {
    Meta m;
    edit(m);
    auto chunks = minimal_chunks();
    // Replaces the whole META payload with one written from a default Meta plus the edit, so the
    // other chunks stay valid and the edited field is the only thing that can fail.
    chunks[0].payload = meta(m);
    return file_of(std::move(chunks), minor);
}

std::vector<Chunk> full_chunks() {
    // The values are chosen so that a mix-up shows: the pivot has a negative component, a tag has
    // an empty value, and one run starts at negative x. The first two runs meet at x = 4, which is
    // legal only because their tints differ. The fourth run goes back to x = 0, y = 0, which is
    // legal because it belongs to part 2.
    Meta m;
    m.name = "hare";
    m.cell_size_code = 1;
    m.pivot = {-128, 256, 7};
    m.tags = {{"a", ""}, {"b.c", "x"}, {"d_e-1", "long value"}};
    return {
        Chunk{"META", meta(m)},
        Chunk{"MTRL", mtrl({"fur", "nose"}), 1},
        Chunk{"PALT", palt({{10, 20, 30}, {200, 100, 0}})},
        Chunk{"PART", part({PartRec{}, PartRec{2, 1, "head", {512, 0, -256}, {0, 0, 23170, 23170}, {2048, 1024, 512}},
                            PartRec{3, 1, "tail"}}),
              1},
        Chunk{"VOXL", voxl({Run{1, 0, 0, 0, 4, 1, 0}, Run{1, 4, 0, 0, 2, 1, 1}, Run{1, -3, 1, 0, 1, 2, 2},
                            Run{2, 0, 0, 0, 1, 2, 0}}),
              1},
        Chunk{"ANIM", anim({ClipRec{"walk", 40, 1, {TrackRec{2, {Key{0, 1, std::array<std::int32_t, 3>{0, 0, 0}},
                                                                 Key{20, 0, {}, {}, {}, std::uint8_t(0)}}}},
                                    {{5, "step"}}}})},
    };
}

} // namespace

// The file holds no PART, PALT or ANIM chunk, so the parser has to supply the single root part
// with a default transform and leave tints and clips empty.
TEST(AssetParse, MinimalAssetGetsDefaults) {
    const auto chunks = minimal_chunks();
    auto asset = qa::Asset::parse(file_of(chunks));
    ASSERT_TRUE(asset) << asset.error().message();
    EXPECT_EQ(asset->name, "crate");
    EXPECT_TRUE(asset->tints_srgb.empty());
    ASSERT_EQ(asset->parts.size(), 1u);
    EXPECT_EQ(asset->parts[0].id, 1u);
    EXPECT_EQ(asset->parts[0].parent_id, 0u);
    EXPECT_EQ(asset->parts[0].name, "root");
    EXPECT_EQ(asset->parts[0].rest, qa::Transform{});
    EXPECT_TRUE(asset->clips.empty());
    // The expected digest is computed by the test helper from the chunk list, independently of the
    // value the parser stores.
    EXPECT_EQ(asset->content_hash, digest(chunks));
}

TEST(AssetParse, FullAssetDecodesEveryChunk) {
    const auto chunks = full_chunks();
    auto asset = qa::Asset::parse(file_of(chunks));
    ASSERT_TRUE(asset) << asset.error().message();
    EXPECT_EQ(asset->uuid[0], 1);
    EXPECT_EQ(asset->cell_size_code, 1);
    EXPECT_EQ(asset->pivot_subcells, (std::array<std::int32_t, 3>{-128, 256, 7}));
    EXPECT_EQ(asset->tags.size(), 3u);
    EXPECT_EQ(asset->tags.at("d_e-1"), "long value");
    EXPECT_EQ(asset->tags.at("a"), "");
    EXPECT_EQ(asset->material_keys, (std::vector<std::string>{"fur", "nose"}));
    EXPECT_EQ(asset->tints_srgb[1], (std::array<std::uint8_t, 3>{200, 100, 0}));
    ASSERT_EQ(asset->parts.size(), 3u);
    const auto& head = asset->parts[1];
    EXPECT_EQ(head.name, "head");
    // Stored translations are in 1/256 units: 512 becomes 2 and -256 becomes -1.
    EXPECT_EQ(head.rest.translation, (std::array<float, 3>{2.0f, 0.0f, -1.0f}));
    // Stored scales are in 1/1024 units: 2048, 1024 and 512 become 2, 1 and 0.5.
    EXPECT_EQ(head.rest.scale, (std::array<float, 3>{2.0f, 1.0f, 0.5f}));
    // Plain division gives 23170 / 32767, about 0.707114, which is some 7e-6 away from the
    // expected value. The 1e-6 tolerance therefore holds only if the parser also normalises the
    // quaternion.
    EXPECT_NEAR(head.rest.rotation[2], 0.70710678f, 1e-6f);
    EXPECT_NEAR(head.rest.rotation[3], 0.70710678f, 1e-6f);
    ASSERT_EQ(asset->runs.size(), 4u);
    EXPECT_EQ(asset->runs[2], (qa::VoxelRun{1, {-3, 1, 0}, 1, 2, 2}));
    ASSERT_EQ(asset->clips.size(), 1u);
    const auto& clip = asset->clips[0];
    EXPECT_EQ(clip.loop_mode, qa::LoopMode::Loop);
    ASSERT_EQ(clip.tracks.size(), 1u);
    EXPECT_EQ(clip.tracks[0].keys[0].interpolation, qa::Interpolation::Linear);
    // Compares with an optional holding false, so a key that lost its visibility field would fail
    // here, as would one that decoded to true.
    EXPECT_EQ(clip.tracks[0].keys[1].visibility, std::optional<bool>(false));
    EXPECT_EQ(clip.events[0].name, "step");
    EXPECT_EQ(asset->content_hash, digest(chunks));
}

// The digest covers decoded content, so the same chunks stored raw, at zstd level 1 and at level
// 19 must agree on it.
TEST(AssetParse, RecompressingAChunkKeepsTheDigest) {
    auto raw = full_chunks();
    // Some chunks of the full asset are compressed by default, so the codec has to be cleared on
    // all of them.
    for (auto& c : raw) c.codec = 0;
    auto light = full_chunks();
    auto heavy = full_chunks();
    // Starts at 1 because META must stay raw; compressing it would make the parser refuse the
    // file.
    for (std::size_t i = 1; i < heavy.size(); ++i) {
        light[i].codec = 1;
        light[i].level = 1;
        heavy[i].codec = 1;
        heavy[i].level = 19;
    }
    auto a = qa::Asset::parse(file_of(raw));
    auto b = qa::Asset::parse(file_of(light));
    auto c = qa::Asset::parse(file_of(heavy));
    ASSERT_TRUE(a && b && c);
    // Guards the test itself: if both files were byte-identical, equal digests would prove nothing
    // about recompression.
    EXPECT_NE(file_of(raw), file_of(light));
    EXPECT_EQ(a->content_hash, b->content_hash);
    EXPECT_EQ(*a, *c);
}

TEST(AssetParse, DisplayFormCarriesThePrefix) {
    // Four bytes are just enough to read the magic, so the fault is a wrong magic and not a
    // truncated payload.
    auto r = qa::Asset::parse(Bytes{'A', 'B', 'C', 'D'});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qa::AssetError::Rule>());
    EXPECT_EQ(r.error().message(), "invalid QNVX asset: magic is missing");
}

// Parses a mapping of exactly 256 MiB and one a byte longer. The first must get past the size
// check and fail on its zero magic, the second must fail on size, which pins the limit from both
// sides.
TEST(AssetParse, FileSizeLimitIsInclusive) {
    // Untouched anonymous pages read as zeros without being materialised.
    const std::size_t limit = 268'435'456;
    void* map = mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* p = static_cast<const std::uint8_t*>(map);
    auto at = qa::Asset::parse(std::span(p, limit));
    auto over = qa::Asset::parse(std::span(p, limit + 1));
    // Unmapped before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the mapping behind.
    munmap(map, limit + 1);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().text(), "magic is missing");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "file exceeds 256 MiB");
}

TEST(AssetParse, DecodedTotalBudgetIsCheckedBeforeDecoding) {
    // A run of zeros compresses to very little, so the three large chunks cost the file almost
    // nothing although each declares 128 MiB.
    const Bytes zeros(134'217'728, 0);
    const Chunk big{"MTRL", {}, 1, 1, 0, std::nullopt, 134'217'728, zstd(zeros, 1)};
    File f;
    f.append_hash = false;
    f.chunks = {Chunk{"META", meta()}, big, big, big};
    // This single byte tips the balance: 1 + 4 × 134,217,728 is 536,870,913, one more than 512
    // MiB.
    f.chunks[0].payload.resize(1); // 1 + 3 × 128 MiB so far
    // This frame declares a full 128 MiB but carries nothing: only the budget can refuse it.
    f.chunks.push_back(Chunk{"VOXL", {}, 1, 3, 0, 0, 134'217'728, Bytes{}});
    EXPECT_EQ(parse_error(write(f)), "decoded chunks exceed 512 MiB");
}

// One refused file. The builder is stored as a function, so the bytes are made only when the case
// runs. The label becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
struct FaultCase {
    const char* label;
    std::function<Bytes()> build;
    std::string message;
    // Set when the text ends in the zstd library's own wording, so only the start is compared.
    bool prefix = false;
};

// GoogleTest finds this by argument type when it prints a parameter; without it, it would fall
// back to dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class AssetFaults : public ::testing::TestWithParam<FaultCase> {};

// Several files in the table carry more than one fault, and the expected text says which must be
// reported.
TEST_P(AssetFaults, FirstFaultWins) {
    const auto& c = GetParam();
    const std::string got = parse_error(c.build());
    // substr clamps its length, so an error shorter than the expected prefix simply compares
    // unequal.
    if (c.prefix) EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
    else EXPECT_EQ(got, c.message);
}

namespace {

// Only the 12 header bytes: magic, two 16-bit versions and 32-bit flags. Cases append a
// hand-written frame to it when the writer's own frames would be too well formed.
Bytes header(std::uint16_t major, std::uint16_t minor, std::uint32_t flags) {
    return Out{}.str("QNVX").u16(major).u16(minor).u32(flags).b;
}

Bytes append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Chunk> with_part(std::vector<PartRec> parts) {
    auto chunks = minimal_chunks();
    // Position 2 lies between MTRL and VOXL, as the canonical order demands. VOXL therefore stays
    // last, and callers can still reach it through back().
    chunks.insert(chunks.begin() + 2, Chunk{"PART", part(parts)});
    return chunks;
}

Bytes parts_file(std::vector<PartRec> parts) { return file_of(with_part(std::move(parts))); }

// Two materials are present, so slots 1 and 2 are valid and 3 is the first unknown one. With tints
// at 0 no PALT chunk is written at all, so tint slot 1 is already out of range.
Bytes runs_file(std::vector<Run> runs, std::size_t tints = 0) {
    auto chunks = minimal_chunks();
    chunks[1].payload = mtrl({"a", "b"});
    if (tints) chunks.insert(chunks.begin() + 2, Chunk{"PALT", palt(std::vector<std::array<std::uint8_t, 3>>(tints))});
    chunks.back().payload = voxl(runs);
    return file_of(std::move(chunks));
}

// Runs of one material on rows of their own, past the size at which the digest is taken beside
// the contents; the last run names `material` (1 is the only slot).
std::vector<Chunk> large_runs_chunks(std::uint16_t material) {
    std::vector<Run> runs(50'000);
    // A z of its own keeps every run strictly after the one before it, so the sort and overlap
    // rules cannot fail and the last run's material decides the outcome.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].z = std::int32_t(i);
    runs.back().material = material;
    auto chunks = minimal_chunks();
    chunks.back().payload = voxl(runs);
    return chunks;
}

// Parts 2 and 3 exist so that tracks can name them; a track on part 9 is the unknown one. ANIM
// goes after VOXL, its canonical place.
Bytes anim_file(std::vector<ClipRec> clips) {
    auto chunks = with_part({PartRec{}, PartRec{2, 1, "leg"}, PartRec{3, 1, "arm"}});
    chunks.push_back(Chunk{"ANIM", anim(clips)});
    return file_of(std::move(chunks));
}

// Takes the payload as raw bytes, for counts that promise more than the payload holds or exceed a
// limit. There is no PART chunk here, so these files must fail while ANIM is being read, before
// tracks are matched to parts.
Bytes anim_raw(Bytes payload) {
    auto chunks = minimal_chunks();
    chunks.push_back(Chunk{"ANIM", std::move(payload)});
    return file_of(std::move(chunks));
}

// The track is on part 2, which exists in anim_file. With the default duration of 40, a key at
// tick 40 is the last legal one and 41 is refused.
ClipRec clip_with_keys(std::vector<Key> keys, std::uint32_t duration = 40) {
    return ClipRec{"walk", duration, 0, {TrackRec{2, std::move(keys)}}, {}};
}

using T3 = std::array<std::int32_t, 3>;
using Q4 = std::array<std::int16_t, 4>;
using S3 = std::array<std::uint16_t, 3>;

Bytes tags_file(std::vector<std::pair<std::string, std::string>> tags) {
    // Capturing by reference is sound because with_meta runs the edit before it returns, and
    // moving the tags out is fine because it runs it once.
    return with_meta([&](Meta& m) { m.tags = std::move(tags); });
}

// Rows are grouped by the stage that reports them, from the header to the animation rules. Many
// sit one step past a limit, such as 1,025 parts or 257 clips. Others carry two faults to fix
// their order: in tag_value_read_first the key "A" is illegal too, but the value's bad UTF-8 is
// reported because the value is read before the key is judged. PART rows expect the reader's own
// texts in capitals, which differ from those of validate_part_hierarchy.
const FaultCase kFaults[] = {
    // header
    {"empty", [] { return Bytes{}; }, "truncated payload"},
    {"three_bytes", [] { return Bytes{'Q', 'N', 'V'}; }, "truncated payload"},
    {"bad_magic", [] { return Bytes{'Q', 'N', 'V', 'Y'}; }, "magic is missing"},
    {"major_0", [] { return header(0, 1, 0); }, "major version 0 is unsupported"},
    {"major_2", [] { return header(2, 1, 0); }, "major version 2 is unsupported"},
    {"flags", [] { return header(1, 1, 4); }, "header flags must be zero"},
    {"header_cut_in_flags", [] { return Bytes{'Q', 'N', 'V', 'X', 1, 0, 0, 0, 0}; }, "truncated payload"},
    // frames
    {"hash_zstd_before_payload",
     [] { return append(header(1, 1, 0), Out{}.str("HASH").u8(1).u24(0).u32(100).u32(32).b); },
     "META and HASH chunks must use the raw codec"},
    {"meta_zstd", [] { return edited([](auto& c) { c[0].codec = 1; }); }, "META and HASH chunks must use the raw codec"},
    {"reserved", [] { return edited([](auto& c) { c[1].reserved = 0x000100; }); }, "chunk reserved bytes are nonzero"},
    {"chunk_over_128_mib", [] { return append(header(1, 1, 0), Out{}.str("MTRL").u8(0).u24(0).u32(0).u32(134'217'729).b); },
     "decoded chunk exceeds 128 MiB"},
    {"payload_truncated", [] { return append(header(1, 1, 0), Out{}.str("META").u8(0).u24(0).u32(10).u32(10).u8(1).b); },
     "truncated payload"},
    {"bad_codec_truncated", [] { return append(header(1, 1, 0), Out{}.str("MTRL").u8(7).u24(0).u32(10).u32(10).b); },
     "truncated payload"},
    {"bad_codec", [] { return edited([](auto& c) { c[1].codec = 2; }); }, "unsupported codec 2"},
    {"raw_lengths_differ", [] { return edited([](auto& c) { c[1].raw_len = c[1].payload.size() + 1; }); },
     "raw chunk stored/raw lengths differ"},
    {"zstd_short",
     [] {
         // The compressed stream is sound and decodes fully; only the header's length is wrong, by
         // 5 bytes, so the length comparison reports it.
         return edited([](auto& c) {
             c[1].codec = 1;
             c[1].raw_len = c[1].payload.size() + 5;
         });
     },
     "decoded chunk length differs from header"},
    {"zstd_long",
     [] {
         // The header declares fewer bytes than the stream holds, so the decoder itself fails
         // before any lengths can be compared.
         return edited([](auto& c) {
             c[1].codec = 1;
             c[1].raw_len = 3;
         });
     },
     "zstd decode failed: ", true},
    {"zstd_garbage",
     [] {
         // Sets the stored bytes directly instead of letting the writer compress the payload;
         // these eight are not a zstd frame.
         return edited([](auto& c) {
             c[1].codec = 1;
             c[1].stored = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
         });
     },
     "zstd decode failed: ", true},
    {"sixty_five_chunks",
     [] {
         File f;
         f.chunks = minimal_chunks();
         // Three minimal chunks and 61 extras make 64, so the HASH is one too many. The repeated
         // ZZZZ chunks also break the extension order, but the count is refused first.
         for (int i = 0; i < 61; ++i) f.chunks.push_back(Chunk{"ZZZZ", {}});
         return write(f); // the 65th frame is the HASH
     },
     "more than 64 chunks"},
    {"stray_tail", [] { return append(file_of(minimal_chunks()), Bytes{0, 0}); }, "truncated payload"},
    // presence
    {"three_chunks", [] { return file_of({Chunk{"META", meta()}, Chunk{"MTRL", mtrl({"a"})}}); },
     "META must be first and required chunks must be present"},
    {"meta_not_first", [] { return edited([](auto& c) { std::swap(c[0], c[1]); }); },
     "META must be first and required chunks must be present"},
    {"no_hash",
     [] {
         // ANIM brings the file to four frames. With only three the presence rule would answer
         // first, as the three_chunks row shows.
         File f;
         f.chunks = minimal_chunks();
         f.chunks.push_back(Chunk{"ANIM", anim({})});
         f.append_hash = false;
         return write(f);
     },
     "one final 32-byte HASH is required"},
    {"short_hash",
     [] {
         // The hand-made HASH is last, where it belongs, but one byte short.
         File f;
         f.chunks = minimal_chunks();
         f.chunks.push_back(Chunk{"HASH", Bytes(31, 0)});
         f.append_hash = false;
         return write(f);
     },
     "one final 32-byte HASH is required"},
    // order
    {"palt_before_mtrl", [] { return edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"PALT", palt({})}); }); },
     "chunks are not in canonical FourCC order"},
    {"extension_before_anim",
     [] {
         // Extensions come after all known chunks, so the known ANIM may not follow XTRA.
         return edited([](auto& c) {
             c.push_back(Chunk{"XTRA", {}});
             c.push_back(Chunk{"ANIM", anim({})});
         });
     },
     "chunks are not in canonical FourCC order"},
    {"extensions_descending",
     [] {
         return edited([](auto& c) {
             c.push_back(Chunk{"XTRB", {}});
             c.push_back(Chunk{"XTRA", {}});
         });
     },
     "extension chunks are not bytewise sorted"},
    {"extensions_equal",
     [] {
         // Equal tags are refused too, since the extension order is strict. Repeated known chunks
         // are treated differently and reach the duplicate check.
         return edited([](auto& c) {
             c.push_back(Chunk{"XTRA", {}});
             c.push_back(Chunk{"XTRA", {}});
         });
     },
     "extension chunks are not bytewise sorted"},
    {"order_before_digest",
     [] {
         // The file has a misplaced PALT and a HASH of filler bytes that does not match. The order
         // text must win, so chunk order is checked before the digest is compared.
         File f;
         f.chunks = minimal_chunks();
         f.chunks.insert(f.chunks.begin() + 1, Chunk{"PALT", palt({})});
         f.chunks.push_back(Chunk{"HASH", Bytes(32, 0xEE)});
         f.append_hash = false;
         return write(f);
     },
     "chunks are not in canonical FourCC order"},
    // digest
    {"payload_byte_changed",
     [] {
         auto bytes = file_of(minimal_chunks());
         // The offset skips 12 bytes of file header and 16 of frame header to reach payload byte
         // 20. Flipping a bit after writing leaves the HASH as it was, so the two no longer agree.
         bytes[12 + 16 + 20] ^= 1; // inside the META pivot
         return bytes;
     },
     "HASH mismatch"},
    {"large_run_fault", [] { return file_of(large_runs_chunks(2)); }, "voxel run references unknown material slot"},
    {"large_digest_wins_over_run_fault",
     [] {
         // Both the last run and the digest are wrong. Even when the digest is taken beside the
         // contents, its mismatch must be the reported fault.
         auto bytes = file_of(large_runs_chunks(2));
         bytes.back() ^= 1; // inside the HASH
         return bytes;
     },
     "HASH mismatch"},
    // dispatch
    {"extensions_ascending",
     [] {
         // The two extensions are in legal order, so the file gets as far as dispatch, which
         // refuses the first unknown tag it meets.
         return edited([](auto& c) {
             c.push_back(Chunk{"XTRA", {}});
             c.push_back(Chunk{"XTRB", {}});
         });
     },
     "unknown chunk XTRA"},
    {"extension_invalid_utf8",
     [] { return edited([](auto& c) { c.push_back(Chunk{std::string("\xff" "ABC"), {}}); }); },
     "unknown chunk \xEF\xBF\xBD" "ABC"},
    {"duplicate_mtrl", [] { return edited([](auto& c) { c.insert(c.begin() + 1, c[1]); }); }, "duplicate chunk MTRL"},
    {"strc", [] { return edited([](auto& c) { c.push_back(Chunk{"STRC", {}}); }); },
     "STRC is unsupported by this animated consumer"},
    {"layr", [] { return edited([](auto& c) { c.push_back(Chunk{"LAYR", {}}); }); },
     "LAYR is unsupported by this animated consumer"},
    {"inner_hash", [] { return edited([](auto& c) { c.push_back(Chunk{"HASH", Bytes(32, 0)}); }); }, "unknown chunk HASH"},
    {"payload_error_wins_over_later_chunk",
     [] {
         // Payloads are read as their chunks are dispatched, so the unsorted MTRL keys are
         // reported before the unsupported STRC behind them is reached.
         return edited([](auto& c) {
             c[1].payload = mtrl({"b", "a"});
             c.push_back(Chunk{"STRC", {}});
         });
     },
     "material keys must be nonempty, unique and bytewise sorted"},
    // required payloads
    {"no_mtrl", [] { return file_of({Chunk{"META", meta()}, Chunk{"PALT", palt({})}, Chunk{"VOXL", voxl({})}}); },
     "MTRL is missing"},
    {"no_voxl", [] { return file_of({Chunk{"META", meta()}, Chunk{"MTRL", mtrl({"a"})}, Chunk{"PALT", palt({})}}); },
     "VOXL is missing"},
    // features
    {"required_bit_1", [] { return with_meta([](Meta& m) { m.required = 2; }); }, "unknown required feature bit"},
    {"optional_bit_1", [] { return with_meta([](Meta& m) { m.optional = 2; }); }, "unknown optional feature bit"},
    {"layers_feature", [] { return with_meta([](Meta& m) { m.optional = 1; }); },
     "LAYR feature is unsupported by this animated consumer"},
    {"profiles_minor_0", [] { return with_meta([](Meta& m) { m.required = 1; }, 0); },
     "structural profiles require QNVX minor version 1"},
    {"profiles_no_slots", [] { return with_meta([](Meta& m) { m.required = 1; }); },
     "STRUCTURAL_PROFILES feature bit disagrees with PART data"},
    {"slot_with_profiles",
     [] {
         // The feature bit and the part's slot agree here, so the disagreement rule passes and the
         // missing support for the profiles is what gets reported.
         auto chunks = with_part({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32767}, {1024, 1024, 1024}, 1}});
         Meta m;
         m.required = 1;
         chunks[0].payload = meta(m);
         return file_of(std::move(chunks));
     },
     "PART structural profiles require unsupported STRC"},
    {"slot_without_profiles",
     [] { return parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32767}, {1024, 1024, 1024}, 1}}); },
     "STRUCTURAL_PROFILES feature bit disagrees with PART data"},
    // META
    {"meta_15_bytes", [] { return edited([](auto& c) { c[0].payload.resize(15); }); }, "truncated payload"},
    {"meta_uuid_zero", [] { return with_meta([](Meta& m) { m.uuid = {}; }); }, "META UUID is zero"},
    {"meta_cell_size", [] { return with_meta([](Meta& m) { m.cell_size_code = 2; }); }, "unsupported cell-size code"},
    {"meta_axis", [] { return with_meta([](Meta& m) { m.axis = 1; }); }, "axis convention is unsupported"},
    {"meta_empty_name", [] { return with_meta([](Meta& m) { m.name = ""; }); }, "name must contain 1..=255 UTF-8 bytes"},
    {"meta_long_name", [] { return with_meta([](Meta& m) { m.name = std::string(256, 'n'); }); },
     "name must contain 1..=255 UTF-8 bytes"},
    {"meta_name_utf8", [] { return with_meta([](Meta& m) { m.name = "\xc3"; }); }, "invalid UTF-8"},
    {"tag_upper", [] { return tags_file({{"A", ""}}); }, "META tags invalid or noncanonical"},
    {"tag_space", [] { return tags_file({{"a b", ""}}); }, "META tags invalid or noncanonical"},
    {"tag_empty", [] { return tags_file({{"", "v"}}); }, "META tags invalid or noncanonical"},
    {"tag_repeated", [] { return tags_file({{"a", ""}, {"a", ""}}); }, "META tags invalid or noncanonical"},
    {"tag_descending", [] { return tags_file({{"b", ""}, {"a", ""}}); }, "META tags invalid or noncanonical"},
    {"tag_value_read_first", [] { return tags_file({{"A", "\xff"}}); }, "invalid UTF-8"},
    {"tag_count_over_payload",
     [] {
         return edited([](auto& c) {
             // Cuts the two-byte tag count off the end of META and writes a count of 1,000
             // followed by only 100 bytes. The count must be refused against the bytes left,
             // before any tag is read.
             c[0].payload.resize(c[0].payload.size() - 2);
             Out o;
             o.b = c[0].payload;
             o.u16(1000).raw(Bytes(100, 0));
             c[0].payload = o.b;
         });
     },
     "META tags count exceeds remaining payload"},
    {"meta_trailing", [] { return edited([](auto& c) { c[0].payload.push_back(0); }); }, "trailing bytes in chunk"},
    // MTRL and PALT
    {"mtrl_4097", [] { return edited([](auto& c) { c[1].payload = Out{}.u16(4097).b; }); }, "too many materials"},
    {"mtrl_count_over_payload", [] { return edited([](auto& c) { c[1].payload = Out{}.u16(3).text8("a").b; }); },
     "MTRL entries count exceeds remaining payload"},
    {"mtrl_empty_key", [] { return edited([](auto& c) { c[1].payload = mtrl({"", "abc"}); }); },
     "material keys must be nonempty, unique and bytewise sorted"},
    {"mtrl_count_0", [] { return edited([](auto& c) { c[1].payload = mtrl({}); }); },
     "voxel run references unknown material slot"},
    {"palt_4097", [] { return edited([](auto& c) { c.insert(c.begin() + 2, Chunk{"PALT", Out{}.u16(4097).b}); }); },
     "too many palette entries"},
    {"palt_count_over_payload",
     [] { return edited([](auto& c) { c.insert(c.begin() + 2, Chunk{"PALT", Out{}.u16(2).u8(1).u8(2).u8(3).b}); }); },
     "PALT entries count exceeds remaining payload"},
    {"tint_without_palt", [] { return runs_file({Run{1, 0, 0, 0, 1, 1, 1}}); }, "voxel run references unknown tint slot"},
    {"tint_7_of_6", [] { return runs_file({Run{1, 0, 0, 0, 1, 1, 7}}, 6); }, "voxel run references unknown tint slot"},
    // PART
    {"part_count_0", [] { return parts_file({}); }, "PART count must be 1..=1024"},
    {"part_count_1025", [] { return edited([](auto& c) { c.insert(c.begin() + 2, Chunk{"PART", Out{}.u16(1025).b}); }); },
     "PART count must be 1..=1024"},
    {"part_count_over_payload",
     [] { return edited([](auto& c) { c.insert(c.begin() + 2, Chunk{"PART", Out{}.u16(2).raw(Bytes(40, 0)).b}); }); },
     "PART records count exceeds remaining payload"},
    {"part_empty_name", [] { return parts_file({PartRec{1, 0, ""}, PartRec{2, 1, "abc"}}); }, "name must contain 1..=255 UTF-8 bytes"},
    {"part_id_zero", [] { return parts_file({PartRec{}, PartRec{0, 1, "a"}}); }, "PART IDs must be nonzero and unique"},
    {"part_id_repeated", [] { return parts_file({PartRec{}, PartRec{1, 1, "a"}}); }, "PART IDs must be nonzero and unique"},
    {"part_parent_self", [] { return parts_file({PartRec{}, PartRec{2, 2, "a"}}); }, "PART parent must precede child"},
    {"part_parent_later", [] { return parts_file({PartRec{}, PartRec{2, 3, "a"}, PartRec{3, 1, "b"}}); },
     "PART parent must precede child"},
    {"part_root_2", [] { return parts_file({PartRec{2, 0, "root"}}); }, "only first root part 1 may have parent 0"},
    {"part_second_root", [] { return parts_file({PartRec{}, PartRec{2, 0, "b"}}); },
     "only first root part 1 may have parent 0"},
    {"part_scale_zero", [] { return parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32767}, {1024, 0, 1024}}}); },
     "PART scale component is zero"},
    {"part_quaternion_32700", [] { return parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32700}}}); },
     "PART quaternion is not normalized"},
    {"part_quaternion_zero", [] { return parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 0}}}); },
     "PART quaternion is not normalized"},
    {"part_sibling_names", [] { return parts_file({PartRec{}, PartRec{2, 1, "a"}, PartRec{3, 1, "a"}}); },
     "PART sibling names must be unique"},
    {"part_order_1_3_2", [] { return parts_file({PartRec{}, PartRec{3, 1, "a"}, PartRec{2, 1, "b"}}); },
     "PART records are not canonical parent-before-child, ascending part_id"},
    {"part_order_1_2_4_3",
     [] { return parts_file({PartRec{}, PartRec{2, 1, "a"}, PartRec{4, 2, "b"}, PartRec{3, 1, "c"}}); },
     "PART records are not canonical parent-before-child, ascending part_id"},
    {"part_trailing", [] { return edited([](auto& c) { c.insert(c.begin() + 2, Chunk{"PART", append(part({PartRec{}}), {0})}); }); },
     "trailing bytes in chunk"},
    // VOXL
    {"voxl_encoding", [] { return edited([](auto& c) { c[2].payload[0] = 1; }); }, "unsupported VOXL encoding"},
    {"voxl_too_many", [] { return edited([](auto& c) { c[2].payload = Out{}.u8(0).u32(16'000'001).b; }); },
     "too many voxel runs"},
    {"voxl_count_over_payload", [] { return edited([](auto& c) { c[2].payload = Out{}.u8(0).u32(2).raw(Bytes(47, 0)).b; }); },
     "VOXL runs count exceeds remaining payload"},
    {"run_zero_length", [] { return runs_file({Run{1, 0, 0, 0, 0}}); }, "zero-length voxel run"},
    {"run_unknown_part", [] { return runs_file({Run{2}}); }, "voxel run references unknown part"},
    {"run_material_0", [] { return runs_file({Run{1, 0, 0, 0, 1, 0}}); }, "voxel run references unknown material slot"},
    {"run_material_3", [] { return runs_file({Run{1, 0, 0, 0, 1, 3}}); }, "voxel run references unknown material slot"},
    {"run_endpoint", [] { return runs_file({Run{1, 2'147'483'647, 0, 0, 2}}); }, "voxel run endpoint exceeds i32"},
    {"runs_part_unsorted", [] {
         // Both parts exist, so stepping back from part 2 to part 1 is the only fault.
         auto chunks = with_part({PartRec{}, PartRec{2, 1, "a"}});
         chunks.back().payload = voxl({Run{2}, Run{1}});
         return file_of(std::move(chunks));
     },
     "voxel runs are not strictly sorted"},
    {"runs_zyx_unsorted", [] { return runs_file({Run{1, 0, 0, 1}, Run{1, 5, 5, 0}}); }, "voxel runs are not strictly sorted"},
    {"runs_same_start", [] { return runs_file({Run{1, 0, 0, 0, 1, 1}, Run{1, 0, 0, 0, 1, 2}}); },
     "voxel runs are not strictly sorted"},
    {"runs_touch", [] { return runs_file({Run{1, 0, 0, 0, 4, 1}, Run{1, 4, 0, 0, 4, 1}}); },
     "compatible voxel runs overlap or touch"},
    {"runs_overlap", [] { return runs_file({Run{1, 0, 0, 0, 5, 1, 0}, Run{1, 4, 0, 0, 4, 1, 1}}, 1); }, "voxel runs overlap"},
    {"runs_expanded_total", [] {
         std::vector<Run> runs;
         // Sixteen runs of 4,000,000 reach exactly 64,000,000, which is still allowed; the single
         // voxel added after them goes over.
         for (int i = 0; i < 16; ++i) runs.push_back(Run{1, 0, i, 0, 4'000'000, 1});
         runs.push_back(Run{1, 0, 16, 0, 1, 1});
         return runs_file(runs);
     },
     "expanded voxel count exceeds 64,000,000"},
    // run rules are reported after later payloads and the feature masks, before the clip rules
    {"run_fault_after_later_payload",
     [] {
         // The zero-length run is met first, but a run fault is held back while the remaining
         // chunks are read, so the clip count of 257 is reported instead.
         return edited([](auto& c) {
             c[2].payload = voxl({Run{1, 0, 0, 0, 0}});
             c.push_back(Chunk{"ANIM", Out{}.u16(257).b});
         });
     },
     "too many clips"},
    {"run_fault_after_features",
     [] {
         // The unknown feature bit outranks the zero-length run although the run belongs to a
         // payload that has already been read.
         auto chunks = minimal_chunks();
         Meta m;
         m.required = 2;
         chunks[0].payload = meta(m);
         chunks[2].payload = voxl({Run{1, 0, 0, 0, 0}});
         return file_of(std::move(chunks));
     },
     "unknown required feature bit"},
    {"run_fault_before_clip_rules",
     [] {
         // The second run names part 3 and the track names part 9, and neither exists. The run's
         // text must come first.
         auto chunks = with_part({PartRec{}, PartRec{2, 1, "leg"}});
         chunks.back().payload = voxl({Run{1, 0, 0, 0, 1, 1}, Run{3}});
         chunks.push_back(Chunk{"ANIM", anim({ClipRec{"a", 4, 0, {TrackRec{9, {Key{0, 0, T3{}}}}}}})});
         return file_of(std::move(chunks));
     },
     "voxel run references unknown part"},
    {"run_fault_in_a_later_block",
     [] {
         // The last run repeats the row and start of the 5,000th, so the fault comes only after
         // 5,000 good runs and is found only if checking continues through the whole list with the
         // previous run at hand.
         std::vector<Run> runs;
         for (int i = 0; i < 5000; ++i) runs.push_back(Run{1, 0, i, 0, 1, 1});
         runs.push_back(Run{1, 0, 4999, 0, 1, 1});
         return runs_file(runs);
     },
     "voxel runs are not strictly sorted"},
    // ANIM
    {"anim_257", [] { return anim_raw(Out{}.u16(257).b); }, "too many clips"},
    {"anim_clips_over_payload", [] { return anim_raw(Out{}.u16(2).raw(Bytes(21, 0)).b); },
     "ANIM clips count exceeds remaining payload"},
    {"clip_empty_name", [] { return anim_file({ClipRec{""}, ClipRec{"abcd"}}); }, "name must contain 1..=255 UTF-8 bytes"},
    {"clip_duplicate_name", [] { return anim_file({ClipRec{"a"}, ClipRec{"a"}}); }, "clip names are duplicated"},
    {"clip_loop_3", [] { return anim_file({ClipRec{"a", 4, 3}}); }, "unknown clip loop mode 3"},
    {"clip_1025_tracks", [] { return anim_raw(Out{}.u16(1).text8("a").u32(4).u8(0).u16(1025).raw(Bytes(2, 0)).b); }, "too many tracks in clip"},
    {"clip_tracks_over_payload", [] { return anim_raw(Out{}.u16(1).text8("a").u32(4).u8(0).u16(2).raw(Bytes(11, 0)).b); },
     "ANIM tracks count exceeds remaining payload"},
    {"track_keys_over_payload",
     [] { return anim_raw(Out{}.u16(1).text8("a").u32(4).u8(0).u16(1).u32(1).u16(2).raw(Bytes(13, 0)).b); },
     "ANIM keys count exceeds remaining payload"},
    {"clip_events_over_payload",
     [] { return anim_raw(Out{}.u16(1).text8("a").u32(4).u8(0).u16(0).u16(3).raw(Bytes(17, 0)).b); },
     "ANIM events count exceeds remaining payload"},
    {"key_interpolation_3", [] { return anim_file({clip_with_keys({Key{0, 3, T3{}}})}); }, "unknown interpolation 3"},
    {"key_mask_0", [] { return anim_file({clip_with_keys({Key{0, 0, {}, {}, {}, {}, std::uint8_t(0)}})}); },
     "invalid animation field mask"},
    {"key_mask_16", [] { return anim_file({clip_with_keys({Key{0, 0, T3{}, {}, {}, {}, std::uint8_t(16)}})}); },
     "invalid animation field mask"},
    {"key_quaternion", [] { return anim_file({clip_with_keys({Key{0, 0, {}, Q4{0, 0, 0, 32000}}})}); },
     "animation quaternion is not normalized"},
    {"key_scale_zero", [] { return anim_file({clip_with_keys({Key{0, 0, {}, {}, S3{1024, 1024, 0}}})}); },
     "animation scale component is zero"},
    {"key_visibility_2", [] { return anim_file({clip_with_keys({Key{0, 0, {}, {}, {}, std::uint8_t(2)}})}); },
     "visibility must be 0 or 1"},
    {"key_past_duration", [] { return anim_file({clip_with_keys({Key{41, 0, T3{}}})}); },
     "animation keys must be strictly ordered within clip duration"},
    {"keys_same_tick", [] { return anim_file({clip_with_keys({Key{5, 0, T3{}}, Key{5, 0, T3{}}})}); },
     "animation keys must be strictly ordered within clip duration"},
    {"key_spherical_translation", [] { return anim_file({clip_with_keys({Key{0, 2, T3{}}})}); },
     "spherical interpolation key lacks rotation"},
    {"track_unknown_part", [] { return anim_file({ClipRec{"a", 4, 0, {TrackRec{9, {Key{0, 0, T3{}}}}}}}); },
     "animation track references unknown part"},
    {"tracks_unsorted",
     [] { return anim_file({ClipRec{"a", 4, 0, {TrackRec{3, {Key{0, 0, T3{}}}}, TrackRec{2, {Key{0, 0, T3{}}}}}}}); },
     "animation tracks must be sorted by unique part ID"},
    {"event_past_duration", [] { return anim_file({ClipRec{"a", 4, 0, {}, {{5, "x"}}}}); }, "event tick exceeds clip duration"},
    {"event_empty_name", [] { return anim_file({ClipRec{"a", 4, 0, {}, {{1, ""}, {6, "ab"}}}}); }, "name must contain 1..=255 UTF-8 bytes"},
    {"events_b_a", [] { return anim_file({ClipRec{"a", 9, 0, {}, {{5, "b"}, {5, "a"}}}}); }, "events must be sorted by (tick,name)"},
    {"anim_trailing", [] { return anim_raw(append(anim({}), {0})); }, "trailing bytes in chunk"},
};

// GoogleTest appends this to the test name, giving for example
// Table/AssetFaults.FirstFaultWins/bad_magic, so a single row can be picked with a filter.
std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.label; }

} // namespace

INSTANTIATE_TEST_SUITE_P(Table, AssetFaults, ::testing::ValuesIn(kFaults), case_name);

// The accepted counterpart of FaultCase: no text is needed, since parsing must simply succeed. The
// same naming rules apply to the label.
struct AcceptCase {
    const char* label;
    std::function<Bytes()> build;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.label; }

class AssetAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AssetAccepts, Parses) {
    auto r = qa::Asset::parse(GetParam().build());
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().message();
}

namespace {
// Many rows are the legal neighbour of a refused one. A quaternion of 32710 has length 32710 /
// 32767, about 0.9983, within the 0.002 tolerance, while 32700 gives about 0.9980, just outside
// it. Tint 6 of 6 pairs with 7 of 6, the run ending at the i32 limit with one a voxel longer, and
// the key at tick 40 with one at 41. Minor version 7 passes, so newer minor versions are not
// refused as such.
const AcceptCase kAccepts[] = {
    {"minor_0", [] { return file_of(minimal_chunks(), 0); }},
    {"minor_7", [] { return file_of(minimal_chunks(), 7); }},
    {"mtrl_zstd", [] { return edited([](auto& c) { c[1].codec = 1; }); }},
    {"empty_tag_values", [] { return tags_file({{"a", ""}, {"b.c", ""}, {"d_e-1", ""}}); }},
    {"tint_6_of_6", [] { return runs_file({Run{1, 0, 0, 0, 1, 1, 6}}, 6); }},
    {"quaternion_32710", [] { return parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32710}}}); }},
    {"parts_1_2_3_4", [] { return parts_file({PartRec{}, PartRec{2, 1, "a"}, PartRec{3, 1, "b"}, PartRec{4, 2, "c"}}); }},
    {"runs_other_tint_touch", [] { return runs_file({Run{1, 0, 0, 0, 4, 1, 0}, Run{1, 4, 0, 0, 4, 1, 1}}, 1); }},
    {"run_at_i32_end", [] { return runs_file({Run{1, 2'147'483'647, 0, 0, 1}}); }},
    {"key_at_duration", [] { return anim_file({clip_with_keys({Key{40, 0, T3{}}})}); }},
    {"events_a_b", [] { return anim_file({ClipRec{"a", 9, 0, {}, {{5, "a"}, {5, "b"}}}}); }},
    {"empty_anim", [] { return edited([](auto& c) { c.push_back(Chunk{"ANIM", anim({})}); }); }},
};
std::string accept_name(const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.label; }
} // namespace

INSTANTIATE_TEST_SUITE_P(Table, AssetAccepts, ::testing::ValuesIn(kAccepts), accept_name);

// The sound counterpart of large_run_fault: the same 50,000 runs with a valid material. The digest
// must equal the helper's even at the size where it is taken beside the contents.
TEST(AssetParse, LargeAssetKeepsItsDigest) {
    const auto chunks = large_runs_chunks(1);
    auto asset = qa::Asset::parse(file_of(chunks));
    ASSERT_TRUE(asset) << asset.error().message();
    EXPECT_EQ(asset->runs.size(), 50'000u);
    EXPECT_EQ(asset->content_hash, digest(chunks));
}

// A stored 32710 is within tolerance but not exactly unit length. The exact comparison with 1
// shows that the parser divides by the actual length and does not keep 0.9983.
TEST(AssetParse, QuaternionWithinToleranceIsStoredNormalised) {
    auto r = qa::Asset::parse(parts_file({PartRec{1, 0, "root", {0, 0, 0}, {0, 0, 0, 32710}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parts[0].rest.rotation, (std::array<float, 4>{0, 0, 0, 1}));
}

// Calls the order check directly with MTRL given twice in a row. It must pass, which leaves the
// repeat to be refused later as a duplicate chunk, the text the duplicate_mtrl row expects.
TEST(AssetOrder, RepeatedKnownChunkIsNotAnOrderFault) {
    std::vector<qa::RawChunk> chunks{{{'M', 'E', 'T', 'A'}, {}}, {{'M', 'T', 'R', 'L'}, {}}, {{'M', 'T', 'R', 'L'}, {}},
                                     {{'V', 'O', 'X', 'L'}, {}}, {{'H', 'A', 'S', 'H'}, {}}};
    EXPECT_TRUE(qa::check_chunk_order(chunks));
}
