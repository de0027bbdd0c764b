/*
 * Checks the text of each listed render error, the row padding of captures, the making of headless
 * devices and the path from a cleared target back to bytes in memory. The first tests need no GPU:
 * they format errors directly or drive read-back through a fake device with injected failures. The
 * fixture tests need a real Vulkan adapter and are skipped without one. Every device they make
 * successfully goes into a shared list, which the teardown uses to wait for idle and to check the
 * validation counters. Environment variables steer device creation, so they have to be set before
 * the call that makes a device and removed afterwards.
 */
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/lighting.hpp>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_render {
namespace {

using namespace quarn_gpu;

TEST(RenderError, Texts) {
    using namespace render_error;
    struct Case {
        RenderError error;
        std::string text;
    };
    // The extreme numbers are deliberate inputs: 18446744073709551615 and 4294967295 are the
    // largest 64-bit and 32-bit unsigned values, so a message that formatted them as signed or
    // narrowed them would not match.
    const Case cases[] = {
        {{NoAdapter{}}, "no compatible GPU adapter is available"},
        {{DeviceRequest{{DeviceRequestError::Limit{{"x", 2, 1, UnmetLimit::Bound::Maximum}}}}},
         "GPU device request failed: limit x of 2 exceeds the adapter's 1"},
        {{GpuWork{{AllocationError::BufferRefused{"quarn-mesh-vertices", 64}}}},
         "GPU work failed: buffer quarn-mesh-vertices of 64 B: refused by the recording device"},
        {{GpuWait{{WaitError::Fence{VK_ERROR_DEVICE_LOST}}}},
         "waiting for GPU work failed: vkWaitForFences: VK_ERROR_DEVICE_LOST"},
        {{MeshBudget{18446744073709551615ull, 268435456}}, "mesh upload of 18446744073709551615 B exceeds the 268435456 B budget"},
        {{MeshIndex{4294967295u, 3}}, "mesh index 4294967295 is out of range for 3 vertices"},
        {{ReadbackMapping{}}, "readback buffer mapping failed"},
        {{WriteImage{"shots/a.png", "No such file or directory"}}, "writing shots/a.png: No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.message(), c.text);
}

TEST(CaptureTargets, RowPadding) {
    struct Case {
        std::uint32_t width, padded;
    };
    // A row takes 4 bytes per pixel, rounded up to a multiple of 256. Width 64 gives exactly 256
    // and stays, 65 gives 260 and becomes 512, 1000 gives 4000 and becomes 4096, and 1280 gives
    // 5120, already 20 times 256.
    for (Case c : {Case{1, 256}, Case{64, 256}, Case{65, 512}, Case{1000, 4096}, Case{1280, 5120}})
        EXPECT_EQ(padded_bytes_per_row(c.width), c.padded) << c.width;
}

TEST(CaptureTargets, WaitFailureAndHeldMappingAreErrors) {
    auto fake = std::make_shared<testsupport::FakeDevice>();
    HeadlessGpu gpu{fake->adapter_info(), fake, false};
    auto targets = CaptureTargets::create(*fake, 2, 2);
    // The injected error makes the wait inside read_pixels fail, and it has to come back as a
    // returned error with the fence's text.
    fake->next_wait_error = WaitError{WaitError::Fence{VK_ERROR_DEVICE_LOST}};
    auto failed = targets.read_pixels(gpu);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "waiting for GPU work failed: vkWaitForFences: VK_ERROR_DEVICE_LOST");
    // The mapping is still pending from that call: the next read-back is refused at once.
    fake->wait_finishes_maps = false;
    auto refused = targets.read_pixels(gpu);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "readback buffer mapping failed");
}

class HeadlessGpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Validation has to be requested before the instance is created, because Vulkan layers are
        // chosen at instance creation.
        quarn_gpu::testsupport::request_validation_layers();
        ::unsetenv(kDisableTimestampsVariable);
        auto instance = create_vulkan_instance();
        // The short circuit leaves m_adapter null when there is no instance. A skip here still
        // runs TearDown, which then finds no devices to check.
        if (!instance || !(m_adapter = (*instance)->request_adapter()))
            GTEST_SKIP() << "no Vulkan device on this machine";
        m_instance = *instance;
    }
    void TearDown() override {
        ::unsetenv(kDisableTimestampsVariable);
        // Waiting first lets submitted work finish, so the counters read next cover it too.
        for (const auto& device : m_devices) {
            EXPECT_TRUE(device->wait());
            EXPECT_EQ(device->validation_errors(), 0u);
            EXPECT_EQ(device->validation_warnings(), 0u);
        }
    }
    // Makes a new device on every call and records it in m_devices, so a test gets the teardown
    // checks without doing anything itself.
    HeadlessGpu gpu() {
        auto made = headless_device();
        EXPECT_TRUE(made) << made.error().message();
        m_devices.push_back(made->device);
        return *made;
    }

    // Members are destroyed in reverse order, so the fixture drops its devices first, then the
    // adapter, then the instance. Keep the instance declared first.
    std::shared_ptr<Instance> m_instance;
    std::shared_ptr<Adapter> m_adapter;
    std::vector<std::shared_ptr<Device>> m_devices;
};

TEST_F(HeadlessGpuTest, AnyBackEndButVulkanFindsNoAdapter) {
    struct Case {
        const char* value;  ///< null: the variable is absent
        bool found;
    };
    // Only an absent variable or the exact lower-case word finds an adapter. Case, surrounding
    // white space and a trailing newline all count as differences, and an empty value is not the
    // same as an absent one.
    const Case cases[] = {{nullptr, true}, {"vulkan", true}, {"Vulkan", false}, {"VULKAN", false}, {" vulkan", false},
                          {"vulkan\n", false}, {"", false}, {"dx12", false}, {"metal", false}};
    for (const Case& c : cases) {
        if (c.value)
            ::setenv(kBackendVariable, c.value, 1);
        else
            ::unsetenv(kBackendVariable);
        // The variable matters only during this call. It is removed before the assertions, because
        // a failing ASSERT leaves the test at once and would otherwise pass the value on to later
        // tests.
        auto made = headless_device();
        ::unsetenv(kBackendVariable);
        // The quotes make blanks and the empty value visible in a failure message, and the null
        // case must not reach the std::string constructor.
        const std::string shown = c.value ? std::string("'") + c.value + "'" : "(absent)";
        ASSERT_EQ(made.has_value(), c.found) << shown;
        if (made)
            m_devices.push_back(made->device);
        else
            EXPECT_EQ(made.error().message(), "no compatible GPU adapter is available") << shown;
    }
}

TEST_F(HeadlessGpuTest, TimestampsFollowTheVariableByPresence) {
    bool offered = has(m_adapter->features(), Features::TimestampQuery);
    EXPECT_EQ(gpu().timestamps, offered);
    // Values that read like "off" still disable timestamps, since only the variable's presence
    // counts. The last value stays set when the loop ends, and TearDown removes it.
    for (const char* value : {"0", "false", ""}) {
        ::setenv(kDisableTimestampsVariable, value, 1);
        auto g = gpu();
        EXPECT_FALSE(g.timestamps) << '"' << value << '"';
        // The feature must be missing from the device itself as well as from the reported flag.
        EXPECT_FALSE(has(g.device->features(), Features::TimestampQuery));
    }
}

TEST_F(HeadlessGpuTest, DeviceMeetsTheBaselineOrIsRefused) {
    auto g = gpu();
    EXPECT_FALSE(g.adapter.name.empty());
    EXPECT_EQ(g.adapter.backend, Backend::Vulkan);
    Limits too_much = headless_limits();
    // One more than this adapter's own maximum is refused on any machine, whatever its limits are.
    too_much.max_texture_dimension_2d = m_adapter->limits().max_texture_dimension_2d + 1;
    auto refused = request_headless_device(*m_adapter, "quarn-render-headless", too_much);
    ASSERT_FALSE(refused);
    // Only the start of the message is compared, because the numbers after it depend on the
    // adapter.
    EXPECT_TRUE(refused.error().message().starts_with("GPU device request failed: limit max_texture_dimension_2d of "))
        << refused.error().message();
}

TEST_F(HeadlessGpuTest, CaptureSizesAndReadBackLengths) {
    auto g = gpu();
    struct Case {
        std::uint32_t width, height, out_width, out_height, padded;
        std::uint64_t buffer;
    };
    // A zero size becomes 1 by 1. The buffer holds the padded row times the height: 512 × 2 = 1024
    // and 5120 × 800 = 4096000.
    const Case cases[] = {
        {0, 0, 1, 1, 256, 256},
        {65, 2, 65, 2, 512, 1024},
        {1000, 1, 1000, 1, 4096, 4096},
        {1280, 800, 1280, 800, 5120, 4096000},
    };
    for (const auto& c : cases) {
        auto targets = CaptureTargets::create(*g.device, c.width, c.height);
        EXPECT_EQ(targets.width, c.out_width);
        EXPECT_EQ(targets.height, c.out_height);
        EXPECT_EQ(targets.padded_bytes_per_row, c.padded);
        EXPECT_EQ(targets.readback->size(), c.buffer);
        EXPECT_EQ(targets.color->format(), TextureFormat::Rgba8UnormSrgb);
        EXPECT_EQ(targets.hdr->format(), TextureFormat::Rgba16Float);
        EXPECT_EQ(targets.depth_view->texture()->format(), TextureFormat::Depth32Float);
        // Without a copy the new buffer reads as zeros.
        auto pixels = targets.read_pixels(g);
        ASSERT_TRUE(pixels) << pixels.error().message();
        // The result is tightly packed: 65 by 2 gives 520 bytes although the buffer holds 1024.
        EXPECT_EQ(pixels->size(), std::size_t{c.out_width} * c.out_height * 4);
        EXPECT_TRUE(std::all_of(pixels->begin(), pixels->end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST_F(HeadlessGpuTest, ClearedTargetReadsBackPixelExactAfterAFailedReadBack) {
    auto g = gpu();
    // Width 65 makes each row 260 bytes of pixels in a 512-byte stride, so the comparison below
    // also proves that the padding is dropped.
    auto targets = CaptureTargets::create(*g.device, 65, 3);
    // Linear values whose sRGB encodings are exactly the bytes 64, 128 and 200.
    Color clear{srgb_byte_to_linear(64), srgb_byte_to_linear(128), srgb_byte_to_linear(200), 1.0};
    auto encoder = g.device->create_command_encoder("quarn-test-capture");
    RenderPassDesc pass;
    pass.label = "quarn-test-clear-pass";
    pass.colors.push_back({targets.color_view, LoadOp::Clear, clear, StoreOp::Store});
    pass.depth = DepthAttachment{targets.depth_view, LoadOp::Clear, 1.0f, StoreOp::Store, false};
    encoder->begin_render_pass(pass);
    encoder->end_render_pass();
    // The copy is recorded after the pass has ended, as Vulkan allows no image-to-buffer copy
    // inside a render pass.
    targets.copy_to_readback(*encoder);
    g.device->submit(std::move(encoder));

    // Someone else holds the buffer mapped: the read-back fails without blocking on the mapping.
    bool held = false;
    // Mapping 256 of the buffer's 1536 bytes is enough to make a read-back fail. The callback
    // writes to a local by reference, so the wait below must come before that local goes away.
    g.device->map_async(targets.readback, MapMode::Read, 0, 256, [&](auto outcome) { held = outcome.has_value(); });
    ASSERT_TRUE(g.device->wait());
    ASSERT_TRUE(held);
    auto refused = targets.read_pixels(g);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "readback buffer mapping failed");
    targets.readback->unmap();

    for (int round = 0; round < 2; ++round) {  // the same set reads again after an unmap
        auto pixels = targets.read_pixels(g);
        ASSERT_TRUE(pixels) << pixels.error().message();
        ASSERT_EQ(pixels->size(), 65u * 3 * 4);
        for (std::size_t i = 0; i < pixels->size(); i += 4) {
            ASSERT_EQ((*pixels)[i], 64) << i;
            ASSERT_EQ((*pixels)[i + 1], 128) << i;
            ASSERT_EQ((*pixels)[i + 2], 200) << i;
            // Alpha is not sRGB encoded, so 1.0 becomes 255 directly.
            ASSERT_EQ((*pixels)[i + 3], 255) << i;
        }
    }
}

} // namespace
} // namespace quarn_render
