// The interface pass's GPU timer: three read-back slots, polls that never wait, and its bracket in
// the window frame.

#include <quarn_client/window/render/gpu_timer.hpp>

#include <cstring>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

#include "render_fixture.hpp"

namespace {

using namespace quarn_client::window;
using quarn_gpu::Features;
using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeTimestamp;

void gpu_timer_put_ticks(GpuTimer& timer, std::uint32_t slot, std::uint64_t start, std::uint64_t end) {
    auto& bytes = FakeDevice::contents(*timer.readback_buffer(slot));
    ASSERT_EQ(bytes.size(), 16u);
    std::memcpy(bytes.data(), &start, 8);
    std::memcpy(bytes.data() + 8, &end, 8);
}

TEST(GpuTimer, SlotsFillThenFreeAsReadBacksComplete) {
    FakeDevice device(Features::TimestampQuery | Features::TimestampQueryInsideEncoders);
    GpuTimer timer(device, 2.0f);
    EXPECT_EQ(timer.query_set()->desc().label, "quarn-hud-timestamps");
    EXPECT_EQ(timer.query_set()->count(), 2u);
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(timer.poll(), (GpuTimerPoll{slot, std::nullopt}));
        timer.begin_readback(device, slot);
    }
    // All three waiting: no free slot, nothing read, however often it is asked.
    device.poll();
    EXPECT_EQ(timer.poll(), (GpuTimerPoll{std::nullopt, std::nullopt}));
    EXPECT_FALSE(timer.last_reading_ms().has_value());

    // Slots 0 and 2 finish in the same poll: the later one is the reading.
    gpu_timer_put_ticks(timer, 0, 1000, 501'000);
    gpu_timer_put_ticks(timer, 1, 0, 0);
    gpu_timer_put_ticks(timer, 2, 2000, 1'002'000);
    device.finish_maps(true);
    device.poll();
    const GpuTimerPoll both = timer.poll();
    EXPECT_EQ(both.free_slot, 0u);
    ASSERT_TRUE(both.new_reading_ms.has_value());
    EXPECT_FLOAT_EQ(*both.new_reading_ms, 2.0f);  // 1,000,000 ticks of 2 ns
    EXPECT_FLOAT_EQ(*timer.last_reading_ms(), 2.0f);
    // Unmapped again: the slot can be read back once more.
    for (std::uint32_t slot = 0; slot < 3; ++slot)
        EXPECT_EQ(timer.readback_buffer(slot)->map_state(), quarn_gpu::MapState::Unmapped);
}

TEST(GpuTimer, BackwardsTicksAndFailedMappings) {
    FakeDevice device(Features::TimestampQuery | Features::TimestampQueryInsideEncoders);
    GpuTimer timer(device, 1.0f);
    timer.begin_readback(device, 0);
    gpu_timer_put_ticks(timer, 0, 5000, 4000);
    device.finish_maps(true);
    device.poll();
    EXPECT_EQ(timer.poll(), (GpuTimerPoll{0u, 0.0f}));

    timer.begin_readback(device, 1);
    device.finish_maps(false);
    device.poll();
    EXPECT_EQ(timer.poll(), (GpuTimerPoll{0u, std::nullopt}));
    EXPECT_EQ(timer.last_reading_ms(), 0.0f);
}

TEST(GpuTimer, FrameBracketSkipsWhileEverySlotWaits) {
    quarn_client::window::render_test::RenderFixture f;
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(quarn_client::window::WindowRendererTestAccess::gpu_timer(*r).has_value());
    f.device().set_query_values(*quarn_client::window::WindowRendererTestAccess::gpu_timer(*r)->query_set(), {100, 2100});
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(f.frame(*r).gpu_ms.has_value());
    EXPECT_EQ(f.device().recorded<FakeTimestamp>().size(), 6u);
    f.frame(*r);  // every slot waits: no timestamps
    EXPECT_EQ(f.device().recorded<FakeTimestamp>().size(), 6u);
    f.device().finish_maps(true);
    f.frame(*r);  // its closing poll runs the callbacks
    const FrameTimings measured = f.frame(*r);
    ASSERT_TRUE(measured.gpu_ms.has_value());
    EXPECT_FLOAT_EQ(*measured.gpu_ms, 2000.0f / 1'000'000.0f);
    EXPECT_EQ(f.device().recorded<FakeTimestamp>().size(), 8u);
}

} // namespace
