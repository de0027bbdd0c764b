/*
 * Runs the surface helpers against tables of inputs and expected results, then takes a fake
 * surface through its acquire and present cycle. The helpers work on plain values, so their tests
 * need no device. The fake test builds instance, surface, adapter and device in that order, and
 * its result depends on the order of calls, since each acquire is judged by what was configured,
 * scripted or still held before it.
 */
#include <quarn_gpu/surface.hpp>

#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_gpu {
namespace {

TEST(SurfaceChoices, ImageCountIsTheLatencyPlusOneAboveTheMinimum) {
    struct Case {
        std::uint32_t minimum, maximum, latency, images;
    };
    // A maximum of 0 sets no upper limit: with minimum 2 and latency 4 the count is 4 + 1 = 5,
    // while a maximum of 3 cuts the same request to 3. A minimum of 3 wins over latency 1, which
    // would give only 2.
    const Case cases[] = {
        {2, 0, 1, 2}, {2, 0, 2, 3}, {3, 0, 1, 3}, {3, 0, 2, 3}, {2, 0, 4, 5}, {2, 3, 4, 3},
    };
    for (const Case& c : cases) {
        SurfaceCapabilities caps;
        caps.min_image_count = c.minimum;
        caps.max_image_count = c.maximum;
        EXPECT_EQ(swapchain_image_count(caps, c.latency), c.images)
            << "minimum " << c.minimum << ", maximum " << c.maximum << ", latency " << c.latency;
    }
}

TEST(SurfaceChoices, TheFirstSrgbFormatElseTheFirstFormat) {
    using F = TextureFormat;
    struct Case {
        std::vector<F> formats;
        std::optional<F> chosen;
    };
    // List order decides between two sRGB formats, so Rgba8UnormSrgb at index 2 beats
    // Bgra8UnormSrgb at index 3. An empty list gives no format.
    const Case cases[] = {
        {{F::Bgra8UnormSrgb, F::Bgra8Unorm}, F::Bgra8UnormSrgb},
        {{F::Bgra8Unorm, F::Rgba8Unorm, F::Rgba8UnormSrgb, F::Bgra8UnormSrgb}, F::Rgba8UnormSrgb},
        {{F::Rgba16Float, F::Bgra8Unorm}, F::Rgba16Float},
        {{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preferred_surface_format(c.formats), c.chosen);
}

TEST(SurfaceChoices, PresentModeNames) {
    EXPECT_EQ(name(PresentMode::Immediate), "Immediate");
    EXPECT_EQ(name(PresentMode::Mailbox), "Mailbox");
    EXPECT_EQ(name(PresentMode::Fifo), "Fifo");
    EXPECT_EQ(name(PresentMode::FifoRelaxed), "FifoRelaxed");
}

TEST(FakeSurface, ScriptedOutcomesComeInTurnAndOnlyImagesArePresented) {
    testsupport::FakeInstance instance;
    auto surface = instance.create_surface({});
    ASSERT_TRUE(surface);
    auto adapter = instance.request_adapter(**surface);
    ASSERT_NE(adapter, nullptr);
    auto device = adapter->request_device("quarn-test-device", Features::None, adapter->limits());
    ASSERT_TRUE(device);
    EXPECT_EQ((*surface)->acquire({}).status, AcquireStatus::Validation);  // not configured yet

    SurfaceConfiguration config;
    config.width = 64;
    config.height = 32;
    ASSERT_TRUE((*surface)->configure(*device, config));
    // The next two acquires use up both entries, so the acquire after the second configure finds
    // no script and succeeds.
    instance.surface->outcomes = {AcquireStatus::Timeout, AcquireStatus::Suboptimal};
    EXPECT_EQ((*surface)->acquire({}).status, AcquireStatus::Timeout);
    auto suboptimal = (*surface)->acquire({});
    ASSERT_EQ(suboptimal.status, AcquireStatus::Suboptimal);
    EXPECT_EQ((*surface)->acquire({}).status, AcquireStatus::Validation);  // the image is still held
    ASSERT_TRUE((*surface)->configure(*device, config));                  // gives it back
    auto image = (*surface)->acquire({});
    ASSERT_EQ(image.status, AcquireStatus::Success);
    EXPECT_EQ(image.texture->width(), 64u);
    (*surface)->present();
    auto& fake = static_cast<testsupport::FakeDevice&>(**device);
    auto presents = fake.recorded<testsupport::FakePresent>();
    // The suboptimal image went back through configure and was not presented, so one present is
    // recorded against two configures.
    ASSERT_EQ(presents.size(), 1u);
    EXPECT_EQ(presents[0].width, 64u);
    EXPECT_EQ(fake.recorded<testsupport::FakeConfigure>().size(), 2u);
}

} // namespace
} // namespace quarn_gpu
