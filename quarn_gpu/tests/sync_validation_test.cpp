// The GPU tests count validation errors with synchronization validation on: this checks that the
// layers they request really report a missing barrier, so that a clean count means something.
// Raw Vulkan on purpose: the layer's own encoders never leave a hazard to report.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <quarn_gpu/testsupport/validation.hpp>

namespace {

// Filled by the messenger callback through its user pointer, and emptied at the start of each case
// so that counts don't carry over.
struct GpuSyncMessages {
    std::vector<std::string> ids;
};

VKAPI_ATTR VkBool32 VKAPI_CALL gpu_sync_collect(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // The id name may be null, and building a std::string from null is undefined, so such a
    // message is kept as an empty id, which hazards() doesn't count.
    static_cast<GpuSyncMessages*>(user)->ids.emplace_back(data->pMessageIdName ? data->pMessageIdName : "");
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

// A global barrier from and to the same stages and accesses.
void gpu_sync_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 stages, VkAccessFlags2 accesses) {
    VkMemoryBarrier2 memory{};
    memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // With the transfer write on both sides, earlier writes are made available and ordered before
    // later ones, which is what two writes in a row need.
    memory.srcStageMask = memory.dstStageMask = stages;
    memory.srcAccessMask = memory.dstAccessMask = accesses;
    VkDependencyInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &memory;
    vkCmdPipelineBarrier2(cmd, &info);
}

// An instance, device and host-visible transfer buffer, with every layer message collected.
class GpuSyncValidation : public ::testing::Test {
protected:
    // Leaves m_cmd in the recording state for the test body. A skip or failed assertion returns
    // from here at once; GoogleTest then leaves out the body but still runs TearDown, which has to
    // cope with a half-built fixture.
    void SetUp() override {
        // Has to come before vkCreateInstance, because layers are loaded when the instance is
        // created, and the create info below names none itself.
        if (!quarn_gpu::testsupport::request_validation_layers())
            GTEST_SKIP() << "no validation layer";
        const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = &extension;
        if (vkCreateInstance(&info, nullptr, &m_instance) != VK_SUCCESS)
            GTEST_SKIP() << "no Vulkan instance with debug messages";
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger.pfnUserCallback = gpu_sync_collect;
        messenger.pUserData = &m_messages;
        // The loader doesn't export extension functions for direct linking, so this one is looked
        // up through the instance.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(m_instance, "vkCreateDebugUtilsMessengerEXT"));
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(m_instance, &messenger, nullptr, &m_messenger), VK_SUCCESS);

        std::uint32_t count = 0;
        // The first call only gets the count, and the second fills a vector of that size.
        vkEnumeratePhysicalDevices(m_instance, &count, nullptr);
        if (count == 0)
            GTEST_SKIP() << "no Vulkan device";
        std::vector<VkPhysicalDevice> physicals(count);
        vkEnumeratePhysicalDevices(m_instance, &count, physicals.data());
        m_physical = physicals[0];
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = 0;
        // A queue is requested for device creation alone: the fixture records commands but never
        // submits them.
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkPhysicalDeviceVulkan13Features features13{};
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        // vkCmdPipelineBarrier2 is core in Vulkan 1.3, yet it may be called only if this feature
        // was enabled on the device.
        features13.synchronization2 = VK_TRUE;
        VkDeviceCreateInfo device{};
        device.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device.pNext = &features13;
        device.queueCreateInfoCount = 1;
        device.pQueueCreateInfos = &queue;
        ASSERT_EQ(vkCreateDevice(m_physical, &device, nullptr, &m_device), VK_SUCCESS);

        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer.size = 256;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        ASSERT_EQ(vkCreateBuffer(m_device, &buffer, nullptr, &m_buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(m_device, m_buffer, &needs);
        VkMemoryAllocateInfo memory{};
        memory.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        memory.allocationSize = needs.size;
        // Picks the lowest memory type the buffer allows: bits 0b1100 fail at index 0 and 1 and
        // stop at 2. The loop ends because Vulkan sets at least one bit. No property flags are
        // looked at, and nothing here maps the memory.
        while ((needs.memoryTypeBits & (1u << memory.memoryTypeIndex)) == 0)
            ++memory.memoryTypeIndex;
        ASSERT_EQ(vkAllocateMemory(m_device, &memory, nullptr, &m_memory), VK_SUCCESS);
        // The fills recorded by the test need a buffer that is already bound to memory.
        ASSERT_EQ(vkBindBufferMemory(m_device, m_buffer, m_memory, 0), VK_SUCCESS);

        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        ASSERT_EQ(vkCreateCommandPool(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = m_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &m_cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        ASSERT_EQ(vkBeginCommandBuffer(m_cmd, &begin), VK_SUCCESS);
    }

    // Undoes SetUp from the last object to the first, also after an early return. Handles not
    // reached are still null, which the vkDestroy and vkFree calls accept, so only the device,
    // messenger and instance need a check.
    void TearDown() override {
        if (m_cmd != VK_NULL_HANDLE)
            vkEndCommandBuffer(m_cmd);
        if (m_device != VK_NULL_HANDLE) {
            // Destroying the pool also frees m_cmd, so the command buffer has no call of its own.
            vkDestroyCommandPool(m_device, m_pool, nullptr);
            vkDestroyBuffer(m_device, m_buffer, nullptr);
            vkFreeMemory(m_device, m_memory, nullptr);
            vkDestroyDevice(m_device, nullptr);
        }
        if (m_messenger != VK_NULL_HANDLE) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(m_instance, "vkDestroyDebugUtilsMessengerEXT"));
            // The messenger belongs to the instance and must go before it.
            destroy(m_instance, m_messenger, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE)
            vkDestroyInstance(m_instance, nullptr);
    }

    // Counts by id prefix, so that SYNC-HAZARD-WRITE-AFTER-WRITE is counted while other warnings
    // and errors collected by the messenger don't change the result.
    std::size_t hazards() const {
        std::size_t n = 0;
        for (const auto& id : m_messages.ids)
            n += id.starts_with("SYNC-HAZARD") ? 1 : 0;
        return n;
    }

    // The messenger holds the address of this member, which stays valid because TearDown destroys
    // the messenger before the fixture's members go.
    GpuSyncMessages m_messages;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;
    VkPhysicalDevice m_physical = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cmd = VK_NULL_HANDLE;
};

// Two transfer writes of one buffer: a hazard without a dependency between them, none with a
// barrier that names only the transfer stages and their write.
TEST_F(GpuSyncValidation, ReportsAWriteAfterWriteOnlyWithoutABarrier) {
    struct Case {
        const char* name;
        bool barrier;
        std::size_t hazards;
    };
    // Both cases record into the same command buffer, so the barrier closing each pass matters:
    // without it the first fill of the second case would conflict with the last fill of the first,
    // giving 1 hazard where 0 is expected.
    for (const Case& c : {Case{"no barrier", false, 1}, Case{"transfer barrier", true, 0}}) {
        SCOPED_TRACE(c.name);
        m_messages.ids.clear();
        vkCmdFillBuffer(m_cmd, m_buffer, 0, 256, 1u);
        if (c.barrier)
            gpu_sync_barrier(m_cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // Writes the same 256 bytes as the fill above. The layer checks the hazard while this
        // command is recorded, so the count can be read right after it with no submission.
        vkCmdFillBuffer(m_cmd, m_buffer, 0, 256, 2u);
        EXPECT_EQ(hazards(), c.hazards);
        // The next case starts after everything this one recorded.
        gpu_sync_barrier(m_cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT);
    }
}

} // namespace
