// Validators applied to assets built by code, and the reader's byte-level helpers.
#include <quarn_asset/byte_reader.hpp>
#include <quarn_core/utf8.hpp>
#include <quarn_asset/validate.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace qa = quarn_asset;

namespace {

// Builds the smallest hierarchy with siblings, root 1 followed by 2 and 3 in ascending order,
// which passes validation as it stands. The hierarchy cases damage one field of it, and the
// animation cases use it as the set of known parts, so a track may name 2 but not 7.
std::vector<qa::Part> three_parts() {
    return {qa::Part::default_root(), qa::Part{2, 1, "leg", {}, 0}, qa::Part{3, 1, "arm", {}, 0}};
}

// Folds success and failure into one string, so a table row can expect either "<ok>" or the exact
// error text, and a failed comparison prints the message that came instead.
std::string hierarchy_error(std::vector<qa::Part> parts) {
    auto r = qa::validate_part_hierarchy(parts);
    return r ? "<ok>" : r.error().text();
}

// Checks the clips against three_parts(), so only part IDs 1, 2 and 3 count as known here.
std::string animation_error(std::vector<qa::Clip> clips) {
    auto r = qa::validate_animation(clips, three_parts());
    return r ? "<ok>" : r.error().text();
}

// Sets a zero translation because a key without any field is itself an error, as the bare
// Keyframe{} case shows. Cases built on this helper can then fail only for the rule they break.
qa::Keyframe key(std::uint32_t tick) {
    qa::Keyframe k;
    k.tick = tick;
    k.translation = std::array<std::int32_t, 3>{};
    return k;
}

} // namespace

// Each row breaks a rule and pins the exact message. Some rows pin the order of checks too: 1,025
// copies of the root also repeat ID 1, yet the count is what must be reported. The three parent
// rows differ in kind: parent 0 on a part that is not the root, a parent that exists but comes
// later, and parents in place with IDs 3 then 2 out of order.
TEST(PartHierarchy, RulesOfCodeBuiltParts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        // A function instead of a finished vector, so the parts are built when the loop reaches
        // the row, and a row can start from three_parts() and change one field.
        std::function<std::vector<qa::Part>()> parts;
        std::string message;
    } cases[] = {
        {[] { return std::vector<qa::Part>(1025, qa::Part::default_root()); }, "part count exceeds 1,024"},
        {[] { return std::vector<qa::Part>{}; }, "part hierarchy must begin with root part 1"},
        {[] { return std::vector<qa::Part>{qa::Part{2, 0, "root", {}, 0}}; }, "part hierarchy must begin with root part 1"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{1, 1, "a", {}, 0}}; },
         "part IDs must be nonzero and unique"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{2, 1, "", {}, 0}}; },
         "name must contain 1..=255 UTF-8 bytes"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{2, 1, "a", {}, 0}, qa::Part{3, 1, "a", {}, 0}}; },
         "part sibling names must be unique"},
        {[=] {
             auto p = three_parts();
             // One NaN in a single component must be enough to reject the whole rest transform.
             p[1].rest.translation[0] = nan;
             return p;
         },
         "part rest transform is invalid"},
        {[] {
             auto p = three_parts();
             p[2].rest.scale[1] = 0.0f;
             return p;
         },
         "part rest transform is invalid"},
        {[] {
             auto p = three_parts();
             // A quaternion of length 0.99 is already outside the accepted tolerance, so rest
             // rotations must be close to unit length.
             p[2].rest.rotation = {0, 0, 0, 0.99f};
             return p;
         },
         "part rest transform is invalid"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{2, 0, "a", {}, 0}}; },
         "part parent must precede child"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{2, 3, "a", {}, 0}, qa::Part{3, 1, "b", {}, 0}}; },
         "part parent must precede child"},
        {[] { return std::vector<qa::Part>{qa::Part::default_root(), qa::Part{3, 1, "a", {}, 0}, qa::Part{2, 1, "b", {}, 0}}; },
         "PART records are not canonical parent-before-child, ascending part_id"},
        {[] { return three_parts(); }, "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(hierarchy_error(c.parts()), c.message);
}

// Rows follow the same pattern as the part table. The event rows together fix the order: (5,a)
// twice fails, so the order is strict, and (6,a) before (5,b) fails because the tick is compared
// before the name.
TEST(Animation, RulesOfCodeBuiltClips) {
    struct Case {
        std::function<std::vector<qa::Clip>()> clips;
        std::string message;
    } cases[] = {
        {[] {
             std::vector<qa::Clip> clips(257);
             // Gives the 257 clips distinct names, c0 to c256, so duplicate names cannot be the
             // cause of the failure.
             for (std::size_t i = 0; i < clips.size(); ++i) clips[i].name = "c" + std::to_string(i);
             return clips;
         },
         "clip count exceeds 256"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, qa::LoopMode::Once, std::vector<qa::Track>(1025), {}}}; },
         "track count exceeds 1,024"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"", 4, qa::LoopMode::Once, {}, {}}}; },
         "name must contain 1..=255 UTF-8 bytes"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {}, {}}, qa::Clip{"a", 4, {}, {}, {}}}; },
         "clip names are duplicated"},
        {[] {
             qa::Track t{2, {}};
             // Ticks 0 to 65,535 ascend and stay below the duration of 70,000, so the 65,536 keys
             // break the count limit and no ordering rule.
             for (std::uint32_t i = 0; i < 65536; ++i) t.keys.push_back(key(i));
             return std::vector<qa::Clip>{qa::Clip{"a", 70000, {}, {t}, {}}};
         },
         "key count exceeds 65,535"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{7, {key(0)}}}, {}}}; },
         "animation track references unknown part"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {key(0)}}, qa::Track{2, {key(0)}}}, {}}}; },
         "animation tracks must be sorted by unique part ID"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {key(3), key(2)}}}, {}}}; },
         "animation keys must be strictly ordered within clip duration"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {qa::Keyframe{}}}}, {}}}; },
         "animation key has no fields"},
        {[] {
             auto k = key(0);
             // The key from key() carries a translation only, so asking for spherical
             // interpolation leaves it without the rotation that this mode needs.
             k.interpolation = qa::Interpolation::Spherical;
             return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {k}}}, {}}};
         },
         "spherical interpolation key lacks rotation"},
        {[] {
             auto k = key(0);
             // The length of this quaternion is 100, tiny beside the int16 maximum of 32,767.
             k.rotation = std::array<std::int16_t, 4>{0, 0, 0, 100};
             return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {k}}}, {}}};
         },
         "animation quaternion is not normalized"},
        {[] {
             auto k = key(0);
             // One zero among three components suffices for the error.
             k.scale = std::array<std::uint16_t, 3>{0, 1, 1};
             return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {qa::Track{2, {k}}}, {}}};
         },
         "animation scale component is zero"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {}, std::vector<qa::AnimationEvent>(65536)}}; },
         "event count exceeds 65,535"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {}, {qa::AnimationEvent{5, "x"}}}}; },
         "event tick exceeds clip duration"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 4, {}, {}, {qa::AnimationEvent{1, ""}}}}; },
         "name must contain 1..=255 UTF-8 bytes"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 9, {}, {}, {qa::AnimationEvent{5, "a"}, qa::AnimationEvent{5, "a"}}}}; },
         "events must be sorted by (tick,name)"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 9, {}, {}, {qa::AnimationEvent{6, "a"}, qa::AnimationEvent{5, "b"}}}}; },
         "events must be sorted by (tick,name)"},
        {[] { return std::vector<qa::Clip>{qa::Clip{"a", 9, {}, {qa::Track{2, {key(9)}}}, {qa::AnimationEvent{5, "a"}, qa::AnimationEvent{6, "a"}}}}; },
         "<ok>"},
    };
    // The closing "<ok>" row holds the boundaries: a key at tick 9 of a clip lasting 9 is allowed,
    // so the end is inclusive, and the event name "a" may return at another tick.
    for (const auto& c : cases) EXPECT_EQ(animation_error(c.clips()), c.message);
}

// The validator gets bare counts, not the material and tint lists. The run uses material 3 and
// tint 2, which pass with counts 3 and 2, so a slot equal to its count is still valid. Lowering
// either count by one gives the error for that slot.
TEST(VoxelRuns, MaterialAndTintCountsComeFromTheCaller) {
    const std::vector<qa::Part> parts{qa::Part::default_root()};
    const std::vector<qa::VoxelRun> runs{qa::VoxelRun{1, {0, 0, 0}, 2, 3, 2}};
    EXPECT_TRUE(qa::validate_voxel_runs(runs, parts, 3, 2));
    EXPECT_EQ(qa::validate_voxel_runs(runs, parts, 2, 2).error().text(), "voxel run references unknown material slot");
    EXPECT_EQ(qa::validate_voxel_runs(runs, parts, 3, 1).error().text(), "voxel run references unknown tint slot");
}

// The steps share one reader and depend on its position, so their order matters. Reading the text
// consumes the length byte 2 and "hi", which leaves the three bytes ff 01 02 for the checks that
// follow.
TEST(ByteReader, FailuresAndCounts) {
    const std::uint8_t bytes[] = {2, 'h', 'i', 0xff, 0x01, 0x02};
    qa::ByteReader r(bytes);
    EXPECT_EQ(r.read_text_u8().value(), "hi");
    // Two times two asks for 4 bytes while 3 remain. The next check asks for one times three,
    // which fits exactly.
    EXPECT_EQ(r.check_count("X", 2, 2).error().text(), "X count exceeds remaining payload");
    EXPECT_TRUE(r.check_count("X", 1, 3));
    // Neither check_count() nor finish() moves the position: the 24-bit read after them still
    // finds the same three bytes.
    EXPECT_EQ(r.finish().error().text(), "trailing bytes in chunk");
    // Little-endian: ff, then 01 shifted by 8 and 02 shifted by 16, make 0x0201ff. This empties
    // the reader, so the next read is truncated.
    EXPECT_EQ(r.read_u24().value(), 0x0201ffu);
    EXPECT_EQ(r.read_u8().error().text(), "truncated payload");
    // The length byte is satisfied by the one byte after it, so the failure comes from the UTF-8
    // check and not from truncation.
    const std::uint8_t bad[] = {1, 0xc0};
    qa::ByteReader b(bad);
    EXPECT_EQ(b.read_text_u8().error().text(), "invalid UTF-8");
}

// An empty message means valid text. "Incomplete" is for input that ends inside a sequence that
// could still have become valid; "invalid" gives the number of bytes accepted before the one that
// broke it. So e2 82 followed by x reports 2 bytes, while ed a0 reports 1, since a0 may not follow
// ed. Indexes count bytes, not characters.
TEST(Utf8, FaultsReportLengthAndIndex) {
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"abc", ""},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", ""},
        {"abcdefghijkl\xff", "invalid utf-8 sequence of 1 bytes from index 12"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"0123456789\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
    };
    for (const auto& c : cases) {
        auto f = quarn_core::check_utf8(c.bytes);
        // Streams the input as well, so a failure shows which row it belongs to.
        EXPECT_EQ(f ? f->message() : "", c.message) << c.bytes;
    }
    // Each faulty sequence becomes one U+FFFD, however many bytes it had: ff gives one, the pair
    // e2 82 cut off by B gives one, and the unfinished c3 at the end gives one.
    const std::uint8_t lossy[] = {0xff, 'A', 0xe2, 0x82, 'B', 0xc3};
    // The literal is split before A and B because both are hex digits, and a \x escape takes in as
    // many hex digits as follow it.
    EXPECT_EQ(quarn_core::utf8_lossy(lossy), "\xEF\xBF\xBD" "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}
