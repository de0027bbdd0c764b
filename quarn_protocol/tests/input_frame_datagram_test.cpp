/*
 * Holds the input frame datagram encoder and decoder to the generic record codec by running the
 * same data through both and comparing bytes, values and errors. frame_with supplies valid frames,
 * which the tests then alter. Accepted frames, frames the encoder must refuse and byte strings the
 * decoder must refuse each have a test. Output buffers start with a marker byte and decode targets
 * with old content, so appending, partial output after a refusal or left-over samples show up as a
 * mismatch.
 */
#include <quarn_protocol/input_records.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Sample i gets seq 997 + i and tick 987 + i, so three samples lead up to the frame's own 1000 and
// 990. The result is valid for up to three samples; asking for four gives a frame that the codecs
// refuse.
InputFrame frame_with(std::size_t recent) {
    InputFrame f;
    f.session_id = 300;
    f.entity = 7;
    f.seq = 1000;
    f.tick = 990;
    f.movement = {0.5f, -1.0f, 0.0f};
    f.view_dir = {0.0f, 5.0f, -1.0f};
    f.buttons = kButtonJump | kButtonSprint;
    for (std::size_t i = 0; i < recent; ++i)
        f.recent.push_back({f.seq - 3 + i, f.tick - 3 + i, {1.0f, 0.0f, -0.25f}, {0.0f, 0.0f, -1.0f}, 0});
    return f;
}

// The datagram encoder and the reusing decoder are fast paths: they must give exactly what the
// generic record encoder and decoder give, bytes and errors alike.
TEST(InputFrameDatagram, RoundTripsLikeTheGenericCodecIntoAReusedFrame) {
    InputFrame big = frame_with(3);
    // All-ones integers take the longest varints, ten bytes for 64 bits and five for 32, which
    // moves the later fields furthest.
    big.session_id = big.entity = big.seq = big.tick = UINT64_MAX;
    big.buttons = UINT32_MAX;
    for (auto& s : big.recent)
        s.seq = s.tick = UINT64_MAX;
    InputFrame into = frame_with(3); // stale samples must not survive a shorter frame
    for (const InputFrame& f : {frame_with(0), frame_with(1), frame_with(3), big}) {
        auto generic = encode_record(f, kDatagramCap, kDatagramName);
        ASSERT_TRUE(generic);
        // The marker must be gone afterwards: equality with the generic bytes fails if the encoder
        // appends to what the buffer held.
        Bytes out{0xee};
        ASSERT_TRUE(encode_input_frame_datagram(f, out));
        EXPECT_EQ(out, *generic);
        ASSERT_TRUE(decode_input_frame_datagram(out, into));
        EXPECT_EQ(into, f);
    }
    // Header 1A 00 01 00, then session 300 as AC 02 and entity 7.
    Bytes out;
    ASSERT_TRUE(encode_input_frame_datagram(frame_with(0), out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0x1a, 0x00, 0x01, 0x00, 0xac, 0x02, 0x07}));
}

TEST(InputFrameDatagram, RefusesWhatTheGenericEncoderRefusesAndKeepsTheBuffer) {
    // Every float lane of the frame and of a middle sample, bad in each way the rules know.
    std::vector<std::function<void(InputFrame&, float)>> lanes;
    for (int i = 0; i < 3; ++i) {
        lanes.push_back([i](InputFrame& f, float x) { f.movement[i] = x; });
        lanes.push_back([i](InputFrame& f, float x) { f.view_dir[i] = x; });
        lanes.push_back([i](InputFrame& f, float x) { f.recent[1].movement[i] = x; });
        lanes.push_back([i](InputFrame& f, float x) { f.recent[1].view_dir[i] = x; });
    }
    std::vector<InputFrame> cases;
    // Twelve lanes times three values give 36 cases, each with a single bad float in an otherwise
    // valid frame.
    for (const auto& set : lanes)
        for (float x : {kNotANumber, -kInfinity, 1.0000001f}) {
            InputFrame f = frame_with(3);
            set(f, x);
            cases.push_back(f);
        }
    cases.push_back(frame_with(4));
    InputFrame zero_entity = frame_with(1);
    zero_entity.entity = 0;
    cases.push_back(zero_entity);
    std::size_t refused = 0;
    for (const InputFrame& f : cases) {
        auto generic = encode_record(f, kDatagramCap, kDatagramName);
        Bytes out{0xee};
        auto fast = encode_input_frame_datagram(f, out);
        ASSERT_EQ(fast.has_value(), generic.has_value());
        if (generic)
            continue;
        ++refused;
        EXPECT_EQ(fast.error(), generic.error()) << generic.error().message();
        // A refused frame leaves the caller's buffer as it was, marker included.
        EXPECT_EQ(out, Bytes{0xee});
    }
    // 1.0000001 in a view direction is valid; everything else is refused.
    EXPECT_EQ(refused, cases.size() - 6);
}

TEST(InputFrameDatagram, DecodeErrorsMatchTheGenericDecoder) {
    auto valid = encode_record(frame_with(3), kDatagramCap, kDatagramName);
    ASSERT_TRUE(valid);
    std::vector<Bytes> inputs;
    for (std::size_t n = 0; n < valid->size(); ++n) // every truncation, header included
        inputs.emplace_back(valid->begin(), valid->begin() + static_cast<std::ptrdiff_t>(n));
    Bytes trailing = *valid;
    trailing.push_back(0);
    inputs.push_back(trailing);
    Bytes tag = *valid;
    // Byte 2 is the low byte of the tag, which is 1 for an input frame, so the header now names
    // another kind.
    tag[2] = 5;
    inputs.push_back(tag);
    Bytes zero_entity = *valid;
    zero_entity[6] = 0; // after the header and the two session bytes
    inputs.push_back(zero_entity);
    inputs.push_back(Bytes(kDatagramCap + 1, 0));
    InputFrame nan_view = frame_with(3);
    nan_view.recent[2].view_dir[0] = kNotANumber;
    InputFrame four = frame_with(4);
    for (const InputFrame& f : {nan_view, four}) {
        // The encoders refuse these two frames, so the bytes are made by hand: a size pass counts
        // the body, then the real pass fills a buffer of exactly that size behind the four header
        // bytes.
        BodyWriter size = BodyWriter::size_pass();
        f.encode_body(size);
        Bytes bytes(4 + size.size());
        auto header = record_header(WireTag::InputFrame);
        std::copy(header.begin(), header.end(), bytes.begin());
        BodyWriter w(std::span<std::uint8_t>(bytes.data() + 4, size.size()));
        f.encode_body(w);
        inputs.push_back(bytes);
    }
    // One target serves all the inputs, so an error must not depend on what an earlier decode left
    // in it.
    InputFrame into = frame_with(2);
    for (const Bytes& in : inputs) {
        auto generic = decode_record<InputFrame>(in, kDatagramCap);
        auto fast = decode_input_frame_datagram(in, into);
        ASSERT_FALSE(generic) << in.size();
        ASSERT_FALSE(fast) << in.size();
        EXPECT_EQ(fast.error(), generic.error()) << generic.error().message();
    }
}

} // namespace
} // namespace quarn_protocol
