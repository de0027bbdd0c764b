/*
 * Pins the bytes an input frame turns into and the steps that elapsed time turns into. The encoder
 * gives a bare record, and the datagram builder puts that same record behind eight bytes of prefix
 * if the total fits the given maximum. One small valid frame is the base for both frame tests: the
 * first checks its exact layout, the second changes one thing at a time to find where frames are
 * refused. The accumulator tests are independent of the frames and work in whole nanoseconds.
 */
#include <quarn_client/predict/input_frames.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quarn_client::predict::build_input_datagram;
using quarn_client::predict::encode_input_datagram;
using quarn_client::predict::StepAccumulator;
using quarn_protocol::FrameError;
using quarn_protocol::InputFrame;
using quarn_protocol::InputSample;

// Session, sequence and tick are below 128, so each takes one varint byte and the offsets checked
// below stay fixed. Movement already holds -1.0, the edge of the accepted axis range.
InputFrame small_frame() {
    InputFrame f;
    f.session_id = 5;
    f.entity = std::uint64_t{1} << 48;  // session 5 >> 32 is 0, bit 48 set
    f.seq = 7;
    f.tick = 99;
    f.movement = {0.5f, 0.0f, -1.0f};
    f.view_dir = {0.0f, 0.0f, -1.0f};
    f.buttons = 1;
    return f;
}

TEST(InputFrames, SizesOfTheSmallFrame) {
    const InputFrame f = small_frame();
    auto record = encode_input_datagram(f);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), 40u);
    // Header, then the varints, the entity's 7-byte varint of 2^48.
    const std::vector<std::uint8_t> head{0x1A, 0x00, 0x01, 0x00, 5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 7, 99};
    EXPECT_EQ(std::vector<std::uint8_t>(record->begin(), record->begin() + 14), head);
    EXPECT_EQ(record->back(), 0);  // recent count
    // The 14 leading bytes and six 4-byte floats (movement, then view) end at 14 + 24 = 38.
    EXPECT_EQ((*record)[38], 1);   // buttons

    std::vector<std::uint8_t> datagram;
    ASSERT_TRUE(build_input_datagram(f, 1100, datagram));
    ASSERT_EQ(datagram.size(), 48u);
    // These eight bytes hold the frame's sequence number, 7, low byte first; 8 + 40 gives the 48
    // above.
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 8),
              (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin() + 8, datagram.end()), *record);
    // The transport's maximum bounds it too; without datagrams (0) every frame is refused.
    EXPECT_TRUE(build_input_datagram(f, 48, datagram));
    EXPECT_FALSE(build_input_datagram(f, 47, datagram));
    const auto refused = build_input_datagram(f, 0, datagram);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FrameError::Kind::Limit);
}

TEST(InputFrames, Refusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        InputFrame frame;
        bool ok;
    };
    std::vector<Case> cases;
    cases.push_back({"axis 1.0", small_frame(), true});
    InputFrame over = small_frame();
    // The literal rounds to the next float above 1, so the limit is tested without any tolerance.
    over.movement[0] = 1.0000001f;
    cases.push_back({"axis 1.0000001", over, false});
    InputFrame not_finite = small_frame();
    not_finite.movement[2] = nan;
    cases.push_back({"NaN axis", not_finite, false});
    InputFrame view = small_frame();
    view.view_dir[1] = nan;
    cases.push_back({"NaN view", view, false});
    InputFrame three = small_frame();
    three.recent.assign(3, InputSample{6, 98, {}, {0, 0, -1}, 0});
    cases.push_back({"3 recent", three, true});
    InputFrame four = small_frame();
    four.recent.assign(4, InputSample{6, 98, {}, {0, 0, -1}, 0});
    cases.push_back({"4 recent", four, false});
    // Copied from the accepted three-sample frame, so only the NaN can cause the refusal.
    InputFrame recent_nan = three;
    recent_nan.recent[1].movement[0] = nan;
    cases.push_back({"NaN in recent", recent_nan, false});
    for (const Case& c : cases) {
        const auto r = encode_input_datagram(c.frame);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), FrameError::Kind::Invalid) << c.name;
        }
        // 1100 bytes leave ample room, so a refusal here comes from the frame's content, not its
        // size.
        std::vector<std::uint8_t> datagram;
        EXPECT_EQ(build_input_datagram(c.frame, 1100, datagram).has_value(), c.ok) << c.name;
    }
}

TEST(StepAccumulator, Advance) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        double rate;
        std::uint32_t steps;
        std::chrono::nanoseconds kept;
    };
    // A period is 16'666'668 ns. 100 ms holds five (83'333'340 ns) and keeps 16'666'660; eight
    // steps is the cap for one call, and hitting it with more due clears the remainder as well.
    // Rate scales the time first: 33'333'336 ns at 0.5 is exactly one period.
    const Case cases[] = {
        {100ms, 1.0, 5, 16'666'660ns},
        {100'000'008ns, 1.0, 6, 0ns},
        {200ms, 1.0, 8, 0ns},  // 11 due: the surplus is dropped
        {100ms, -1.0, 0, 0ns},
        {100ms, std::numeric_limits<double>::quiet_NaN(), 0, 0ns},
        {33'333'336ns, 0.5, 1, 0ns},
        {16'666'667ns, 1.0, 0, 16'666'667ns},
    };
    for (const Case& c : cases) {
        // A fresh accumulator for each case, since time kept from the previous one would shift the
        // count.
        StepAccumulator acc;
        EXPECT_EQ(acc.advance(c.elapsed, c.rate), c.steps) << c.elapsed.count() << " " << c.rate;
        EXPECT_EQ(acc.accumulated, c.kept) << c.elapsed.count() << " " << c.rate;
    }
    // One step per period at rate 1.0 over many calls.
    StepAccumulator acc;
    std::uint32_t total = 0;
    for (int i = 0; i < 600; ++i)
        total += acc.advance(16'666'668ns, 1.0);
    // Losing even one nanosecond per call would end at 599.
    EXPECT_EQ(total, 600u);
}

} // namespace
