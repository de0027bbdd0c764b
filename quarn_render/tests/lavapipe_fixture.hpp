#pragma once
// The Vulkan device of the renderer's GPU tests: validation layers on, the test skipped where the
// machine has no Vulkan adapter (a device that cannot be made on one that has is a failure), and
// every test ending with the device idle and without a validation error.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/testsupport/validation.hpp>
#include <quarn_gpu/vulkan.hpp>
#include <quarn_render/headless_device.hpp>

namespace quarn_render::testing {

class LavapipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn_gpu::testsupport::request_validation_layers();
        auto instance = quarn_gpu::create_vulkan_instance();
        if (!instance || !(*instance)->request_adapter())
            GTEST_SKIP() << "no Vulkan device on this machine";
        auto made = headless_device();
        ASSERT_TRUE(made) << made.error().message();
        m_gpu = *made;
        m_device = m_gpu->device;
    }
    void TearDown() override {
        if (m_device) {
            EXPECT_TRUE(m_device->wait());
            EXPECT_EQ(m_device->validation_errors(), 0u);
            EXPECT_EQ(m_device->validation_warnings(), 0u);
        }
    }

    const HeadlessGpu& gpu() const { return *m_gpu; }

    std::optional<HeadlessGpu> m_gpu;
    std::shared_ptr<quarn_gpu::Device> m_device;
};

} // namespace quarn_render::testing
