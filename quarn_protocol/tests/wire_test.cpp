// GCC 12 reports a false maybe-uninitialized inside vector growth of variants holding vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_frames.hpp"

namespace quarn_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::frame_of;

TEST(WireTag, NamesAndGaps) {
    EXPECT_EQ(wire_tag_name(WireTag::InputFrame), "InputFrame");
    EXPECT_EQ(wire_tag_name(WireTag::AdminRequest), "AdminRequest");
    EXPECT_EQ(wire_tag_name(WireTag::GameEvent), "GameEvent");
    for (std::uint16_t gap : {0, 15, 18, 32, 65535})
        EXPECT_FALSE(wire_tag_from_u16(gap).has_value()) << gap;
    // Tags run from 1 to 31, and without the gaps 15 and 18 that leaves 29. A newly assigned tag
    // must change this number and, if it fills a gap, the list above.
    int assigned = 0;
    for (std::uint16_t t = 1; t <= 31; ++t)
        if (auto tag = wire_tag_from_u16(t)) {
            ++assigned;
            EXPECT_FALSE(wire_tag_name(*tag).empty());
        }
    EXPECT_EQ(assigned, 29);
}

TEST(WireHeader, FirstBytesOfRecords) {
    InputFrame frame;
    auto input = encode_record(frame, kDatagramCap, kDatagramName);
    ASSERT_TRUE(input);
    // Both header fields take two bytes, low byte first: schema 26 is 1a 00 and tag 1 is 01 00.
    EXPECT_EQ(Bytes(input->begin(), input->begin() + 4), (Bytes{0x1a, 0x00, 0x01, 0x00}));

    ActionRequest action;
    auto a = encode_control_record(action);
    ASSERT_TRUE(a);
    EXPECT_EQ(Bytes(a->begin(), a->begin() + 4), (Bytes{0x1a, 0x00, 0x02, 0x00}));

    TopologyTransaction tx;
    // One operation is needed because a transaction without operations does not pass validation.
    tx.ops.push_back(TopologyOp{TopologyOp::SplitChild{}});
    auto t = encode_control_record(tx);
    ASSERT_TRUE(t);
    EXPECT_EQ(Bytes(t->begin(), t->begin() + 4), (Bytes{0x1a, 0x00, 0x04, 0x00}));
}

struct FrameCase {
    const char* name;
    Bytes frame;
    std::string message;
};

// A frame with several faults reports the first in this order: length, schema, tag, body, trailing
// bytes. The third row has both a wrong schema and a wrong tag, and the schema is the one named.
TEST(FrameChecks, ErrorsInHeaderOrder) {
    const Bytes probe_body = {0x07, 0x00};
    const std::vector<FrameCase> cases = {
        {"three bytes", {0x1a, 0x00, 0x16}, "frame is 3 bytes; need at least 4 for a header"},
        {"schema 27", {0x1b, 0x00, 0x16, 0x00, 0x07, 0x00}, "schema version 27 does not match expected 26"},
        {"schema checked before tag", {0x1b, 0x00, 0x05, 0x00}, "schema version 27 does not match expected 26"},
        {"other kind", frame_of(WireTag::DurableThrough, {0x07}),
         "wire tag 11 does not match expected ControlProbe (22)"},
        {"empty body", frame_of(WireTag::ControlProbe, {}),
         "body did not decode: Hit the end of buffer, expected more data"},
        {"bad bool", frame_of(WireTag::ControlProbe, {0x07, 0x02}),
         "body did not decode: Found a bool that wasn't 0 or 1"},
        {"one trailing byte", frame_of(WireTag::ControlProbe, {0x07, 0x00, 0x00}),
         "trailing 1 bytes after the record body"},
    };
    for (const auto& c : cases) {
        auto r = decode_record<ControlProbe>(c.frame, kControlRecordCap);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // The same body under the right header decodes, which shows that the refusals above come from
    // the damage done in each row.
    auto ok = decode_record<ControlProbe>(frame_of(WireTag::ControlProbe, probe_body), kControlRecordCap);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->probe_id, 7u);
}

TEST(FrameChecks, InputFrameGivenMotionSnapshot) {
    MotionSnapshot s;
    s.pose.rotation = {0, 0, 0, 32767};
    auto frame = encode_record(s, kDatagramCap, kDatagramName);
    ASSERT_TRUE(frame);
    auto r = decode_record<InputFrame>(*frame, kDatagramCap);
    ASSERT_FALSE(r);
    // The mismatch holds the expected tag number, the one found and the expected kind, from which
    // the text takes its name.
    EXPECT_EQ(r.error(), (FrameError{FrameError::TagMismatch{1, 5, WireTag::InputFrame}}));
    EXPECT_EQ(r.error().message(), "wire tag 5 does not match expected InputFrame (1)");
}

TEST(FrameChecks, CapEqualPassesOneMoreFails) {
    // A catalogue chunk whose payload makes the frame exactly the cap.
    CatalogueChunk c;
    c.payload.assign(1000, 0xab);
    auto frame = encode_control_record(c);
    ASSERT_TRUE(frame);
    // The cap counts the whole frame with its 4 header bytes, and a frame of exactly that size is
    // allowed.
    const std::uint64_t n = frame->size();
    EXPECT_TRUE(decode_record<CatalogueChunk>(*frame, n));
    auto over = decode_record<CatalogueChunk>(*frame, n - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), fmt::format("frame is {} bytes; channel limit is {}", n, n - 1));
    // Too large wins over every later check.
    Bytes big = frame_of(WireTag::CatalogueChunk, Bytes(70000, 0xff));
    // 70'000 body bytes and 4 of header give 70'004. The body of ff bytes is never looked at,
    // since the size is checked first.
    EXPECT_EQ(decode_control_record(big).error(), (FrameError{FrameError::FrameTooLarge{70004, 65536}}));

    EXPECT_TRUE(encode_record(c, n));
    // The last argument is the name that the error text uses for the thing encoded.
    auto refused = encode_record(c, n - 1, "control record");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("encoded control record is {} bytes; limit is {}", n, n - 1));
}

TEST(ControlDispatch, FrameOfExactlyTheCap) {
    // A vegetation-free way to reach 65536 bytes: an admin status is capped, a catalogue chunk
    // payload too, so use a topology transaction padded with an inline blob and brushes.
    TopologyTransaction tx;
    tx.ops.push_back(TopologyOp{TopologyOp::SourcePatch{quarn_core::VolumeId{1}, Bytes(MAX_SPLIT_BASELINE_BLOB, 1)}});
    tx.ops.push_back(TopologyOp{TopologyOp::SourcePatch{quarn_core::VolumeId{1}, Bytes(MAX_SPLIT_BASELINE_BLOB, 2)}});
    // Reads the transaction by reference, so each call sees the bytes added since the last one.
    // The 4 is the header.
    auto size = [&] { return *encoded_body_size(tx) + 4; };
    // Grow a third blob until the frame is exactly 65536.
    tx.ops.push_back(TopologyOp{TopologyOp::SourcePatch{quarn_core::VolumeId{1}, Bytes(1, 3)}});
    // This reference points into the last operation; pushing another operation could move it and
    // leave the reference dangling.
    auto& blob = std::get<TopologyOp::SourcePatch>(tx.ops.back().value).blob;
    while (size() < kControlRecordCap)
        blob.push_back(3);
    // The loop would also stop beyond the cap. Only an exact hit makes the next byte the first one
    // too many.
    ASSERT_EQ(size(), kControlRecordCap);
    auto frame = encode_control_record(tx);
    ASSERT_TRUE(frame);
    auto back = decode_control_record(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<TopologyTransaction>(*back), tx);

    blob.push_back(3);
    auto refused = encode_control_record(tx);
    ASSERT_FALSE(refused);
    // The encoder reports a limit error here, whereas the decoder calls a frame over the cap too
    // large.
    EXPECT_EQ(refused.error(), (FrameError{LimitError::encoded_bytes("control record", 65537, 65536)}));
    EXPECT_EQ(refused.error().message(), "encoded control record is 65537 bytes; limit is 65536");
}

TEST(ControlDispatch, TagsItRefuses) {
    EXPECT_EQ(decode_control_record(Bytes{0x1a, 0x00, 0x02}).error(), (FrameError{FrameError::FrameTooShort{3}}));
    // Tags 1 and 5 are real kinds, InputFrame and MotionSnapshot, but not control records. The
    // others are not assigned.
    for (std::uint16_t tag : {0, 1, 5, 15, 18, 32, 400}) {
        // The schema is not looked at for such a frame.
        Bytes frame = {0x00, 0x00, static_cast<std::uint8_t>(tag & 0xff), static_cast<std::uint8_t>(tag >> 8)};
        auto r = decode_control_record(frame);
        ASSERT_FALSE(r) << tag;
        ASSERT_EQ(r.error().kind(), FrameError::Kind::TagMismatch) << tag;
        EXPECT_EQ(std::get<FrameError::TagMismatch>(r.error().value).found, tag);
    }
    for (std::uint16_t tag = 0; tag < 40; ++tag) {
        // The listed ranges hold 3 + 9 + 2 + 13 = 27 tags, the same number as the alternatives of
        // `ControlRecord`.
        bool expected = tag == 2 || tag == 3 || tag == 4 || (tag >= 6 && tag <= 14) || tag == 16 || tag == 17 ||
                        (tag >= 19 && tag <= 31);
        EXPECT_EQ(is_control_tag(tag), expected) << tag;
    }
}

TEST(ControlDispatch, TwentySevenKinds) {
    // The 29 assigned tags less the two that are not control records. The positions checked next
    // also catch an alternative inserted in the middle.
    EXPECT_EQ(std::variant_size_v<ControlRecord>, 27u);
    // Order of the alternatives, not of the tags.
    EXPECT_EQ((std::variant_alternative_t<12, ControlRecord>::kTag), WireTag::VegetationSnapshot);
    EXPECT_EQ((std::variant_alternative_t<26, ControlRecord>::kTag), WireTag::GameEvent);
}

TEST(ControlDispatch, SchemaMismatchFromKindDecoder) {
    ActionStatus s;
    auto frame = encode_control_record(s);
    ASSERT_TRUE(frame);
    (*frame)[0] = 0x1b;
    // For a control tag, the decoder of that kind checks the schema, so 27 is now reported. A
    // frame with a refused tag never gets that far.
    auto r = decode_control_record(*frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (FrameError{FrameError::SchemaMismatch{26, 27}}));
}

TEST(ErrorTexts, ValidationAndLimitForms) {
    using E = RecordValidationError;
    struct Case {
        RecordValidationError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {E::count("InputFrame.recent", 4, 3), "InputFrame.recent count is 4; limit is 3"},
        {E::encoded_bytes("AdminStatus.message", 513, 512), "encoded AdminStatus.message is 513 bytes; limit is 512"},
        {E::not_finite("ActionRequest.aim_dir"), "field ActionRequest.aim_dir is not finite"},
        {E::out_of_range("ActionRequest.aim_dir", "direction must be non-zero"),
         "field ActionRequest.aim_dir is out of range: direction must be non-zero"},
        {E::unknown_material(9), "material id 9 is not defined by the manifest"},
        {E::inconsistent("transaction has no operations"),
         "record is internally inconsistent: transaction has no operations"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        // Wrapping the error in a `FrameError` must not add to or change its text.
        EXPECT_EQ((FrameError{FrameError::Invalid{c.error}}).message(), c.text);
    }
    EXPECT_EQ((FrameError{LimitError::encoded_bytes("datagram", 1101, 1100)}).message(),
              "encoded datagram is 1101 bytes; limit is 1100");
}

} // namespace
} // namespace quarn_protocol
