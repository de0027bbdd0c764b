// The frame's diagnostic lines print their times with fixed digits after the point, whatever the
// magnitude: a run 20 s in must not print "t=2e+04".

#include <quarn_client/window/app/frame_lines.hpp>

#include <gtest/gtest.h>

namespace quarn_client::window::app {
namespace {

TEST(FrameLines, TimesKeepTheirDigitsAfterThePoint) {
    EXPECT_EQ(frame_csv_line(20345.12, 512.347f, 3.26f, 0.5f, 7), "quarn-frame-csv: 20345.1,512.35,3.26,0.50,7\n");
    EXPECT_EQ(frame_trace_line(20345.12, {512.3f, 498.3f, 3.26f, 0.5f, 12.0f}),
              "quarn-frame-trace: t=20345.1 handler 512.3 ms = render 498.3 (acquire 3.3, submit 0.5, present 12.0) + "
              "other 14.0\n");
    EXPECT_EQ(frame_work_line(20345.12, 48, 1234.56f), "quarn-frame-work: t=20345.1 terrain upload 48 chunks 1234.6 ms\n");
}

// "other" leaves out only the waits for the surface image and for presentation; the submission
// is the frame's own.
TEST(FrameLines, OtherIsTheHandlerLessAcquireAndPresent) {
    struct Case {
        float handler, acquire, present, other;
    };
    for (const Case& c : {Case{10.0f, 2.0f, 4.0f, 4.0f}, Case{16.5f, 0.25f, 12.0f, 4.25f}, Case{3.0f, 2.0f, 1.5f, 0.0f},
                          Case{0.0f, 0.0f, 0.0f, 0.0f}})
        EXPECT_FLOAT_EQ(frame_other_ms(c.handler, c.acquire, c.present), c.other) << c.handler;
}

} // namespace
} // namespace quarn_client::window::app
