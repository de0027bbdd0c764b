/*
 * Records resource creation, queue writes, submissions and presentations for one Vulkan queue and
 * tracks when the GPU has finished with them. Clears and writes collect in the command buffer
 * m_pending, which submit places ahead of the encoder's commands. A submission thread makes the
 * vkQueueSubmit2 and vkQueuePresentKHR calls, while m_in_flight holds fences, command buffers and
 * staging memory until retire_locked releases them in order. m_mutex guards this state, methods
 * ending in _locked expect it held, and mapping callbacks run after it is released. create_device
 * sets up the DeviceCore that the rest works on.
 */
#include "vulkan_device.hpp"

#include "encoder.hpp"

#include <algorithm>
#include <cstring>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

// The handle is null when vkCreateDevice refused. The instance reference is a member, so it is
// dropped after this body and the instance is still there while the device is destroyed.
DeviceCore::~DeviceCore() {
    if (device != VK_NULL_HANDLE)
        vkDestroyDevice(device, nullptr);
}

// Does nothing unless create_device found debug utils on the instance and loaded the function. The
// label is copied because a string_view need not end in a null character, which pObjectName
// requires.
void DeviceCore::name(VkObjectType type, std::uint64_t handle, std::string_view label) const {
    if (!set_object_name || label.empty())
        return;
    std::string text(label);
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = text.c_str();
    set_object_name(device, &info);
}

// Takes the first type with both property sets, or else the first with the required ones. With
// `bits` 0b1010, types 1 and 3 are looked at: if type 1 has just the required flags and type 3 the
// preferred ones too, the answer is 3; if neither has the preferred ones, it is 1.
std::optional<std::uint32_t> DeviceCore::find_memory_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                                          VkMemoryPropertyFlags preferred) const {
    std::optional<std::uint32_t> fallback;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if (!(bits & (1u << i)))
            continue;
        auto flags = memory.memoryTypes[i].propertyFlags;
        if ((flags & required) != required)
            continue;
        if ((flags & preferred) == preferred)
            return i;
        if (!fallback)
            fallback = i;
    }
    return fallback;
}

std::uint32_t DeviceCore::memory_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                      VkMemoryPropertyFlags preferred) const {
    auto type = find_memory_type(bits, required, preferred);
    QUARN_EXPECT(type.has_value(), "the device offers memory for every object kind");
    return *type;
}
VulkanDevice::VulkanDevice(std::shared_ptr<DeviceCore> core, AdapterInfo info, Limits limits, Features features,
                           float period, std::uint32_t bits)
    : m_core(std::move(core)), m_info(std::move(info)), m_limits(limits), m_features(features), m_period(period),
      m_bits(bits) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Command buffers may be submitted only to queues of their pool's family, so this has to be
    // the family the queue came from.
    pool.queueFamilyIndex = m_core->family;
    QUARN_EXPECT(vkCreateCommandPool(m_core->device, &pool, nullptr, &m_pool) == VK_SUCCESS, "command pool creation succeeds");
    // Asks the driver once per format and keeps the answers by enum value. The loop ends at
    // Depth32Float, so a format added after it in the enum would get no entry unless the bound
    // moves too.
    for (std::size_t f = 0; f <= static_cast<std::size_t>(TextureFormat::Depth32Float); ++f) {
        VkFormatProperties properties{};
        vkGetPhysicalDeviceFormatProperties(m_core->physical, vk_format(static_cast<TextureFormat>(f)), &properties);
        m_linear_filterable[f] = (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    }
    m_thread = std::make_unique<SubmissionThread>();
}

// Adds the driver's own queue thread where create_device found one: 1.5 s here and 0.5 s there
// give 2.0. If that thread's time can't be read it counts as 0, but without a reading for the
// submission thread there is no result.
std::optional<double> VulkanDevice::queue_thread_cpu_seconds() const {
    auto own = m_thread->cpu_seconds();
    if (!own || !m_core->driver_queue_thread)
        return own;
    return *own + process_thread_cpu_seconds(*m_core->driver_queue_thread).value_or(0.0);
}

// Tears down from the queue inwards: the submission thread, then the GPU's work, then the objects
// that work used, and the command pool last, since command buffers are freed into it until then.
// Commands still in m_pending were not submitted and are dropped, and mappings still waiting end
// with DeviceLost.
VulkanDevice::~VulkanDevice() {
    // Work still handed over reaches the queue first, so its fences signal and its objects can go.
    m_thread.reset();
    vkDeviceWaitIdle(m_core->device);
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        // With the thread gone, retiring must not ask it anything; passing true skips those
        // questions as well as the fence checks, which vkDeviceWaitIdle has made needless.
        retire_locked(true);
        dropped = m_maps.fail_all(MapError::DeviceLost);
        if (m_pending != VK_NULL_HANDLE) {
            vkEndCommandBuffer(m_pending);
            vkFreeCommandBuffers(m_core->device, m_pool, 1, &m_pending);
            m_pending = VK_NULL_HANDLE;
        }
        m_pending_keep.clear();
        m_staging.clear();
        m_free_staging.clear();
        for (auto& wait : m_surface_waits)
            if (wait.transition != VK_NULL_HANDLE)
                free_command_buffer(wait.transition);
        m_surface_waits.clear();
        // take_semaphore enters each semaphore it creates in this list, so one pass covers those
        // free, in flight or waiting, with none destroyed twice.
        for (VkSemaphore semaphore : m_all_semaphores)
            vkDestroySemaphore(m_core->device, semaphore, nullptr);
    }
    for (auto& callback : dropped)
        callback();
    vkDestroyCommandPool(m_core->device, m_pool, nullptr);
}

// An allocation failure comes back as an error before anything is recorded. A buffer the host
// can't map gets a zero fill in the pending commands, which reaches the GPU with the next
// submission; a host-mapped one needs no commands here.
std::expected<std::shared_ptr<Buffer>, AllocationError> VulkanDevice::try_create_buffer(const BufferDesc& desc) {
    auto buffer = std::make_shared<VkBufferObject>(m_core, desc);
    if (buffer->failure())
        return std::unexpected(*buffer->failure());
    if (!buffer->host_mapped()) {
        std::lock_guard lock(m_mutex);
        VkCommandBuffer cmd = pending_locked();
        m_pending_sync.created(buffer.get());
        // Vulkan counts a fill as a transfer, which tools place in the copy stage.
        const BufferUse fill{buffer.get(), {VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                                            VK_ACCESS_2_TRANSFER_WRITE_BIT}};
        m_pending_sync.use(cmd, std::span(&fill, 1), {});
        vkCmdFillBuffer(cmd, buffer->handle(), 0, VK_WHOLE_SIZE, 0);
        // The pending commands name the buffer by handle, so this reference keeps it alive even if
        // the caller drops its own before the next submission. It also keeps the raw pointer in
        // m_pending_buffers valid.
        m_pending_keep.push_back(buffer);
        m_pending_buffers.push_back(buffer.get());
    }
    return std::shared_ptr<Buffer>(std::move(buffer));
}

// Clears the new texture to zero and leaves it in kRestingLayout, the layout that later writes,
// acquisitions and presentations start from or return to. Starting from UNDEFINED with an empty
// source scope is enough, because a new image has no contents to keep and no earlier use to wait
// for.
std::expected<std::shared_ptr<Texture>, AllocationError> VulkanDevice::try_create_texture(const TextureDesc& desc) {
    auto texture = std::make_shared<VkTextureObject>(m_core, desc);
    if (texture->failure())
        return std::unexpected(*texture->failure());
    std::lock_guard lock(m_mutex);
    VkCommandBuffer cmd = pending_locked();
    const SyncScope clear{VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    transition(cmd, *texture, 0, desc.array_layers, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {},
               clear);
    VkImageSubresourceRange range{texture->aspect(), 0, 1, 0, desc.array_layers};
    if (is_depth(desc.format)) {
        VkClearDepthStencilValue zero{0.0f, 0};
        vkCmdClearDepthStencilImage(cmd, texture->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    } else {
        VkClearColorValue zero{};
        vkCmdClearColorImage(cmd, texture->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    }
    // Later commands wait for what the usage allows, which includes this clear.
    transition(cmd, *texture, 0, desc.array_layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRestingLayout, clear,
               usage_scope(desc));
    m_pending_keep.push_back(texture);
    return std::shared_ptr<Texture>(std::move(texture));
}

std::shared_ptr<Sampler> VulkanDevice::create_sampler(const SamplerDesc& desc) {
    return std::make_shared<VkSamplerObject>(m_core, desc, m_core->anisotropy);
}

std::shared_ptr<QuerySet> VulkanDevice::create_query_set(const QuerySetDesc& desc) {
    return std::make_shared<VkQueryObject>(m_core, desc);
}

// The sequence number is drawn at creation, and submit insists that the numbers rise. Encoders may
// therefore be created side by side but have to be submitted in the same order; one that is
// dropped unsubmitted just leaves a gap.
std::unique_ptr<CommandEncoder> VulkanDevice::create_command_encoder(std::string_view label) {
    VkCommandBuffer cmd = allocate_command_buffer();
    m_core->name(VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<std::uint64_t>(cmd), label);
    std::lock_guard lock(m_mutex);
    return std::make_unique<VkEncoder>(*this, cmd, ++m_encoder_sequence, std::string(label));
}

std::shared_ptr<ShaderModule> VulkanDevice::create_shader_module(std::string_view label,
                                                                 std::span<const std::uint32_t> spirv) {
    return std::make_shared<VkShaderObject>(m_core, label, spirv);
}

std::shared_ptr<BindGroupLayout> VulkanDevice::create_bind_group_layout(const BindGroupLayoutDesc& desc) {
    return std::make_shared<VkBindGroupLayoutObject>(m_core, desc);
}

// A layout over the device's limits is an error the caller can handle, found before any Vulkan
// object is made.
std::expected<std::shared_ptr<PipelineLayout>, LayoutLimitError>
VulkanDevice::create_pipeline_layout(const PipelineLayoutDesc& desc) {
    if (auto error = check_layout_limits(desc, m_limits))
        return std::unexpected(std::move(*error));
    return std::make_shared<VkPipelineLayoutObject>(m_core, desc);
}

std::shared_ptr<ComputePipeline> VulkanDevice::create_compute_pipeline(const ComputePipelineDesc& desc) {
    return std::make_shared<VkComputePipelineObject>(m_core, desc);
}

std::shared_ptr<RenderPipeline> VulkanDevice::create_render_pipeline(const RenderPipelineDesc& desc) {
    return std::make_shared<VkRenderPipelineObject>(m_core, desc);
}

// Unlike a layout over its limits, a bind group that fails its check is treated as a broken
// invariant and not as an error to return. The check needs this device's answer on which formats
// can be filtered linearly.
std::shared_ptr<BindGroup> VulkanDevice::create_bind_group(const BindGroupDesc& desc) {
    auto refusal = check_bind_group(desc, [this](TextureFormat f) { return linear_filterable(f); });
    if (refusal)
        quarn_core::invariant_failed(*refusal);
    return std::make_shared<VkBindGroupObject>(m_core, desc);
}

// Copies the bytes into staging memory at once, so the caller may reuse its own as soon as this
// returns. The GPU copy is recorded in m_pending and runs ahead of the next submitted encoder,
// even one that was created before the write.
void VulkanDevice::write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                                std::span<const std::byte> bytes) {
    QUARN_EXPECT(buffer != nullptr, "a write names a buffer");
    // Checked without adding offset and size, which could wrap. In a buffer of 256 bytes, 16 bytes
    // at 240 pass and 16 at 244 do not.
    QUARN_EXPECT(bytes.size() <= buffer->size() && offset <= buffer->size() - bytes.size(),
                 "a queue write lies inside its buffer");
    QUARN_EXPECT(offset % 4 == 0 && bytes.size() % 4 == 0, "queue writes are 4-byte aligned");
    if (bytes.empty())
        return;
    std::lock_guard lock(m_mutex);
    auto& target = static_cast<VkBufferObject&>(*buffer);
    StagingChunk& chunk = staging_locked(bytes.size());
    std::memcpy(chunk.buffer->mapped_bytes() + chunk.used, bytes.data(), bytes.size());
    VkCommandBuffer cmd = pending_locked();
    const BufferUse uses[] = {{chunk.buffer.get(), {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT}},
                              {&target, {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT}}};
    m_pending_sync.use(cmd, uses, {});
    VkBufferCopy copy{chunk.used, offset, bytes.size()};
    vkCmdCopyBuffer(cmd, chunk.buffer->handle(), target.handle(), 1, &copy);
    // Moves to the next multiple of 256: 100 bytes written at 0 leave `used` at 256. That also
    // keeps the start of a later texture copy on a multiple of its texel size, as Vulkan asks,
    // since texel sizes here are 4, 8 or 16.
    chunk.used = (chunk.used + bytes.size() + 255) & ~std::uint64_t{255};
    m_pending_keep.push_back(buffer);
    m_pending_buffers.push_back(&target);
}

void VulkanDevice::write_texture(const TextureCopyDestination& destination, std::span<const std::byte> texels,
                                 std::uint32_t width, std::uint32_t height) {
    write_texture_filled(destination, width, height, texels.size(),
                         [&](std::span<std::byte> staged) { std::memcpy(staged.data(), texels.data(), texels.size()); });
}

// Lets the caller produce texels straight in staging memory, without a buffer of its own. Rows
// have no padding, so a 4 by 2 area of Rgba8Unorm takes exactly 32 bytes. `fill` runs with m_mutex
// held and should just write its span, not call back into the device; for an empty write it isn't
// called.
void VulkanDevice::write_texture_filled(const TextureCopyDestination& destination, std::uint32_t width,
                                        std::uint32_t height, std::size_t bytes,
                                        const std::function<void(std::span<std::byte>)>& fill) {
    QUARN_EXPECT(destination.texture != nullptr, "a write names a texture");
    auto& texture = static_cast<VkTextureObject&>(*destination.texture);
    bool volume = texture.dimension() == TextureDimension::D3;
    std::uint32_t layers = volume ? texture.depth() : texture.desc_layers();
    QUARN_EXPECT(destination.layer < layers && width <= texture.width() && height <= texture.height() &&
                     destination.x <= texture.width() - width && destination.y <= texture.height() - height,
                 "a texture write lies inside its texture");
    std::uint64_t texel = texel_size(texture.format());
    QUARN_EXPECT(bytes == texel * width * height, "a texture write holds its rows tightly packed");
    if (bytes == 0)
        return;
    std::lock_guard lock(m_mutex);
    StagingChunk& chunk = staging_locked(bytes);
    fill(std::span<std::byte>(chunk.buffer->mapped_bytes() + chunk.used, bytes));
    VkCommandBuffer cmd = pending_locked();
    // For a 3D texture destination.layer is a depth slice: it goes into the z offset, and the
    // array layer is 0, the single one a 3D image has. For other textures it is the array layer,
    // and just that layer changes layout.
    std::uint32_t layer = volume ? 0 : destination.layer;
    const SyncScope copy{VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    transition(cmd, texture, layer, 1, kRestingLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, usage_scope(texture.desc()),
               copy);
    VkBufferImageCopy region{};
    region.bufferOffset = chunk.used;
    region.imageSubresource = {texture.aspect(), 0, layer, 1};
    region.imageOffset = {static_cast<std::int32_t>(destination.x), static_cast<std::int32_t>(destination.y),
                          volume ? static_cast<std::int32_t>(destination.layer) : 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, chunk.buffer->handle(), texture.handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    transition(cmd, texture, layer, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRestingLayout, copy,
               usage_scope(texture.desc()));
    chunk.used = (chunk.used + bytes + 255) & ~std::uint64_t{255};
    m_pending_keep.push_back(destination.texture);
}

// The refusal is worked out here first, so that the tracker has no reason to call the callback
// while the lock is held. The callback is moved away only when the request is accepted, so it is
// still whole for the call at the end.
void VulkanDevice::map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset,
                             std::uint64_t size, MapCallback callback) {
    QUARN_EXPECT(buffer != nullptr, "a mapping names a buffer");
    std::optional<MapError> refusal;
    {
        std::lock_guard lock(m_mutex);
        refusal = MapTracker::refusal(*buffer, mode, offset, size);
        if (!refusal) {
            // The mapping becomes ready once the submission recorded in last_use has completed,
            // and is then delivered by poll or by one of the waits.
            m_maps.request(buffer, mode, offset, size, std::move(callback), static_cast<VkBufferObject&>(*buffer).last_use);
            return;
        }
    }
    callback(std::unexpected(*refusal));
}

// Doesn't block. Callbacks run after the lock is released, so they may call back into the device,
// for instance to map another buffer.
void VulkanDevice::poll() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(m_mutex);
        retire_locked(false);
        ready = complete_maps_locked();
    }
    for (auto& callback : ready)
        callback();
}

std::vector<std::function<void()>> VulkanDevice::complete_maps_locked() {
    // After a failure the awaited submissions may never have run: no mapping shows their bytes.
    if (m_thread->failed_at() != 0)
        return m_maps.fail_all(MapError::DeviceLost);
    return m_maps.complete(m_completed);
}

std::expected<void, WaitError> VulkanDevice::wait() { return wait_through(std::nullopt); }

// Waits in two stages, first for the submission thread to have made the queue calls, then for
// their fences. Without an index it covers everything in flight. The lock is held throughout, so
// other methods that need it block meanwhile. Mapping callbacks run even when the wait failed, and
// before the error is returned.
std::expected<void, WaitError> VulkanDevice::wait_through(std::optional<SubmissionIndex> index) {
    std::vector<std::function<void()>> ready;
    std::optional<WaitError> failure;
    {
        std::lock_guard lock(m_mutex);
        QUARN_EXPECT(!index || *index <= m_submitted, "a wait names a submission made");
        QueueTicket through = 0;
        // Entries stand in ticket order, so the last match is the highest ticket. A presentation's
        // commands carry the index of the submission before them: with indices 4, 5, 5 and 6 in
        // flight, waiting for 5 goes through the second 5.
        for (const auto& f : m_in_flight)
            if (!index || f.index <= *index)
                through = f.ticket;
        // The submission thread needs no lock of the device's, so it goes on while this one is held.
        m_thread->wait(through);
        const QueueTicket failed_at = m_thread->failed_at();
        std::vector<VkFence> fences;
        // Work at or after the failed ticket has a fence that will not signal, and with no timeout
        // the wait on it would not return. If ticket 7 failed, fences of tickets up to 6 are still
        // waited for.
        for (const auto& f : m_in_flight)
            if ((!index || f.index <= *index) && (failed_at == 0 || f.ticket < failed_at))
                fences.push_back(f.fence);
        if (!fences.empty()) {
            VkResult result = vkWaitForFences(m_core->device, static_cast<std::uint32_t>(fences.size()), fences.data(),
                                              VK_TRUE, UINT64_MAX);
            if (result != VK_SUCCESS)
                failure = WaitError{WaitError::Fence{result}};
        }
        // A failed queue stays failed: every wait from then on reports it.
        if (failed_at != 0 && !failure) {
            auto queue = m_thread->failure();
            QUARN_EXPECT(queue.has_value(), "a queue that failed at a ticket keeps its failure");
            failure = WaitError{WaitError::Queue{std::move(*queue)}};
        }
        retire_locked(false);
        ready = complete_maps_locked();
    }
    for (auto& callback : ready)
        callback();
    if (failure)
        return std::unexpected(*failure);
    return {};
}

// Returns a command buffer already in the recording state, good for one submission. It takes
// m_pool_mutex itself and may be called with m_mutex held, as pending_locked does; taking the two
// in the opposite order could deadlock.
VkCommandBuffer VulkanDevice::allocate_command_buffer() {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = m_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    {
        std::lock_guard lock(m_pool_mutex);
        QUARN_EXPECT(vkAllocateCommandBuffers(m_core->device, &alloc, &cmd) == VK_SUCCESS,
                     "command buffer allocation succeeds");
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    return cmd;
}

void VulkanDevice::free_command_buffer(VkCommandBuffer cmd) {
    std::lock_guard lock(m_pool_mutex);
    vkFreeCommandBuffers(m_core->device, m_pool, 1, &cmd);
}

VkCommandBuffer VulkanDevice::pending_locked() {
    if (m_pending == VK_NULL_HANDLE)
        m_pending = allocate_command_buffer();
    return m_pending;
}

// Returns a chunk with room for `bytes` at its `used` offset. The caller has to move `used` on
// itself, and the reference holds only until m_staging next changes. Just the last chunk is tried,
// then a large enough free one, then a new one. A request above kStagingChunk gets a chunk of its
// own size rounded up to 256, so 300 bytes over a multiple of 256 become 512.
StagingChunk& VulkanDevice::staging_locked(std::uint64_t bytes) {
    if (m_staging.empty() || m_staging.back().used + bytes > m_staging.back().buffer->allocated()) {
        std::uint64_t size = std::max(kStagingChunk, (bytes + 255) & ~std::uint64_t{255});
        auto reuse = std::find_if(m_free_staging.begin(), m_free_staging.end(),
                                  [&](const StagingChunk& c) { return c.buffer->allocated() >= size; });
        if (reuse != m_free_staging.end()) {
            StagingChunk chunk = std::move(*reuse);
            m_free_staging.erase(reuse);
            chunk.used = 0;
            m_staging.push_back(std::move(chunk));
        } else {
            BufferDesc desc{"quarn-gpu-staging", size, BufferUsage::MapWrite | BufferUsage::CopySrc};
            m_staging.push_back(StagingChunk{std::make_shared<VkBufferObject>(m_core, desc), 0});
        }
    }
    return m_staging.back();
}

// Releases finished work from the front and stops at the first entry still running, so m_completed
// moves up in order. `everything` skips the checks and is right only once the queue is idle,
// because it destroys fences and frees command buffers without asking. After a queue failure,
// entries from the failed ticket on are released although their fences are not signalled.
void VulkanDevice::retire_locked(bool everything) {
    const QueueTicket failed_at = everything ? 0 : m_thread->failed_at();
    while (!m_in_flight.empty()) {
        InFlight& front = m_in_flight.front();
        if (!everything) {
            // Until the thread has dealt with this ticket, the fence may not have reached the
            // queue, and the thread may still be about to use it.
            if (!m_thread->done(front.ticket))
                break;
            // A dropped submission's fence never signals; a lost device's report the loss.
            const VkResult status = vkGetFenceStatus(m_core->device, front.fence);
            if (status == VK_NOT_READY && (failed_at == 0 || front.ticket < failed_at))
                break;
        }
        m_completed = front.index;
        vkDestroyFence(m_core->device, front.fence, nullptr);
        for (VkCommandBuffer cmd : front.commands)
            free_command_buffer(cmd);
        // Up to four chunks of the standard size are kept for staging_locked to reuse. Larger ones
        // are let go, so a single big upload doesn't hold its memory for good.
        for (auto& chunk : front.staging)
            if (chunk.buffer->allocated() == kStagingChunk && m_free_staging.size() < 4)
                m_free_staging.push_back(std::move(chunk));
        // The fence shows that the waits on these semaphores are over, so take_semaphore may hand
        // them out again.
        m_free_semaphores.insert(m_free_semaphores.end(), front.semaphores.begin(), front.semaphores.end());
        m_in_flight.pop_front();
    }
}

// Builds one queue submission out of three parts in a fixed order: the transitions of acquired
// surface images, the pending clears and writes, then the encoder's commands. Later parts rely on
// earlier ones, since an encoder may read what was written or draw to an image just acquired. The
// index returned is what wait_for accepts and what mappings wait on.
SubmissionIndex VulkanDevice::submit(std::unique_ptr<CommandEncoder> encoder) {
    QUARN_EXPECT(encoder != nullptr, "a submission has an encoder");
    auto& enc = static_cast<VkEncoder&>(*encoder);
    QUARN_EXPECT(!enc.m_in_pass && !enc.m_in_compute, "passes end before submission");
    enc.finish();
    vkEndCommandBuffer(enc.m_cmd);
    enc.m_submitted = true;

    std::lock_guard lock(m_mutex);
    QUARN_EXPECT(enc.m_sequence > m_last_submitted_sequence, "encoders are submitted in the order they were created");
    m_last_submitted_sequence = enc.m_sequence;
    InFlight flight;
    flight.index = ++m_submitted;
    std::vector<VkCommandBufferSubmitInfo> commands;
    std::vector<VkSemaphoreSubmitInfo> waits;
    take_surface_waits_locked(flight, waits, commands);
    if (m_pending != VK_NULL_HANDLE) {
        // The encoder's first use of anything waits for all its usage allows, these transfers included.
        m_pending_sync = SyncTracker{};
        vkEndCommandBuffer(m_pending);
        commands.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, m_pending, 0});
        flight.commands.push_back(m_pending);
        m_pending = VK_NULL_HANDLE;
        // These buffers are touched by the pending commands even if the encoder doesn't use them,
        // so a later mapping has to wait for this submission too.
        for (VkBufferObject* buffer : m_pending_buffers)
            buffer->last_use = flight.index;
        m_pending_buffers.clear();
        flight.keep = std::move(m_pending_keep);
        m_pending_keep.clear();
        flight.staging = std::move(m_staging);
        m_staging.clear();
    }
    commands.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, enc.m_cmd, 0});
    flight.commands.push_back(enc.m_cmd);
    for (VkBufferObject* buffer : enc.m_buffers) {
        // Host and GPU must not use the same buffer at once. A Pending mapping is refused as well,
        // because it could turn Mapped while this submission is still running.
        QUARN_EXPECT(buffer->map_state() == MapState::Unmapped, "a buffer is unmapped when a submission uses it");
        buffer->last_use = flight.index;
    }
    for (auto& object : enc.m_keep)
        flight.keep.push_back(std::move(object));
    enc.m_keep.clear();
    {
        // Adds up by label, so two passes of the same name in one encoder, or in different
        // submissions, share one running total.
        std::lock_guard draws_lock(m_draws_mutex);
        for (const PassDraws& d : enc.m_draws) {
            const auto same =
                std::find_if(m_draws.begin(), m_draws.end(), [&](const PassDraws& o) { return o.label == d.label; });
            if (same == m_draws.end()) {
                m_draws.push_back(d);
                continue;
            }
            same->passes += d.passes;
            same->draws += d.draws;
            same->triangles += d.triangles;
        }
    }

    queue_submit_locked(std::move(flight), waits, commands, {});
    retire_locked(false);
    return m_submitted;
}

// Creates the fence, hands the call to the submission thread and files the flight under its
// ticket. The lambda copies the three lists because it may run after the caller's own are gone.
// Pushing and filing under the same lock keeps m_in_flight in ticket order, which wait_through and
// retire_locked depend on. If the call fails, the error goes back to the thread, not to the caller
// of submit.
void VulkanDevice::queue_submit_locked(InFlight flight, std::span<const VkSemaphoreSubmitInfo> waits,
                                       std::span<const VkCommandBufferSubmitInfo> commands,
                                       std::span<const VkSemaphoreSubmitInfo> signals) {
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    QUARN_EXPECT(vkCreateFence(m_core->device, &fence_info, nullptr, &flight.fence) == VK_SUCCESS, "fence creation succeeds");
    flight.ticket = m_thread->push(
        [queue = m_core->queue, fence = flight.fence, waits = std::vector(waits.begin(), waits.end()),
         commands = std::vector(commands.begin(), commands.end()),
         signals = std::vector(signals.begin(), signals.end())]() -> std::expected<void, QueueError> {
            VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
            submit.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size());
            submit.pWaitSemaphoreInfos = waits.data();
            submit.commandBufferInfoCount = static_cast<std::uint32_t>(commands.size());
            submit.pCommandBufferInfos = commands.data();
            submit.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signals.size());
            submit.pSignalSemaphoreInfos = signals.data();
            if (VkResult result = vkQueueSubmit2(queue, 1, &submit, fence); result != VK_SUCCESS)
                return std::unexpected(QueueError{QueueError::Submit{result}});
            return {};
        });
    m_in_flight.push_back(std::move(flight));
}

// Moves the acquired images' semaphores and transitions into the submission being built. It has to
// come before other commands are added, so that the transitions run first. The semaphores go with
// the flight because they can't be reused until its fence shows the wait is over.
void VulkanDevice::take_surface_waits_locked(InFlight& flight, std::vector<VkSemaphoreSubmitInfo>& waits,
                                             std::vector<VkCommandBufferSubmitInfo>& commands) {
    for (auto& wait : m_surface_waits) {
        // The transitions wait for every stage, so whatever the commands after them do to the
        // image is ordered after its release.
        waits.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, wait.semaphore, 0,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
        if (wait.transition != VK_NULL_HANDLE) {
            commands.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, wait.transition, 0});
            flight.commands.push_back(wait.transition);
        }
        flight.semaphores.push_back(wait.semaphore);
        flight.keep.push_back(std::move(wait.keep));
    }
    m_surface_waits.clear();
}

// Retires finished work only when the free list is empty, then creates a semaphore if that freed
// none. Their number thus settles at the most that were in use at one time.
VkSemaphore VulkanDevice::take_semaphore() {
    std::lock_guard lock(m_mutex);
    if (m_free_semaphores.empty()) {
        retire_locked(false);
    }
    if (!m_free_semaphores.empty()) {
        VkSemaphore semaphore = m_free_semaphores.back();
        m_free_semaphores.pop_back();
        return semaphore;
    }
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    QUARN_EXPECT(vkCreateSemaphore(m_core->device, &info, nullptr, &semaphore) == VK_SUCCESS,
                 "semaphore creation succeeds");
    m_all_semaphores.push_back(semaphore);
    return semaphore;
}

// For a semaphore that did not go into a submission. Nothing may still signal it or wait on it,
// since take_semaphore can hand it out again at once.
void VulkanDevice::return_semaphore(VkSemaphore semaphore) {
    std::lock_guard lock(m_mutex);
    m_free_semaphores.push_back(semaphore);
}

// Records the image's move to kRestingLayout but submits nothing. The semaphore and the transition
// go out with the next submit or present, or flush_surface_waits uses up the semaphore alone if
// the image is given up.
void VulkanDevice::surface_acquired(VkSemaphore semaphore, const std::shared_ptr<VkTextureObject>& texture) {
    VkCommandBuffer cmd = allocate_command_buffer();
    // The previous contents are not kept: every frame draws the whole image.
    transition(cmd, *texture, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED, kRestingLayout,
               {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0}, usage_scope(texture->desc()));
    vkEndCommandBuffer(cmd);
    std::lock_guard lock(m_mutex);
    m_surface_waits.push_back(SurfaceWait{semaphore, cmd, texture});
}

// Hands over two jobs: a submission that moves the image to the present layout and signals
// `rendered`, then the presentation that waits for it. Acquired images not yet taken by a
// submission join the first job, so an image nobody drew to still has its wait and transition. The
// ticket returned is the presentation's, not that of the submission before it.
QueueTicket VulkanDevice::present(VkSwapchainKHR swapchain, std::uint32_t image, VkTextureObject& texture,
                                  VkSemaphore rendered, std::shared_ptr<std::mutex> swapchain_lock) {
    VkCommandBuffer cmd = allocate_command_buffer();
    SyncScope before = usage_scope(texture.desc());
    // Adds copies out of the image to what its usage covers, so that the layout change waits for
    // them as well.
    before |= {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
    transition(cmd, texture, 0, 1, kRestingLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, before,
               {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
    vkEndCommandBuffer(cmd);

    std::lock_guard lock(m_mutex);
    InFlight flight;
    // Not a submission of the caller's: it completes with the last one.
    flight.index = m_submitted;
    std::vector<VkCommandBufferSubmitInfo> commands;
    std::vector<VkSemaphoreSubmitInfo> waits;
    take_surface_waits_locked(flight, waits, commands);
    commands.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cmd, 0});
    flight.commands.push_back(cmd);
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, rendered, 0,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    queue_submit_locked(std::move(flight), waits, commands, std::span(&signal, 1));
    // Its own job, after the submission's: a refused presentation leaves that submission's fence to signal.
    const QueueTicket ticket = m_thread->push(
        [queue = m_core->queue, swapchain, image, rendered,
         swapchain_lock = std::move(swapchain_lock)]() -> std::expected<void, QueueError> {
            VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
            info.waitSemaphoreCount = 1;
            info.pWaitSemaphores = &rendered;
            info.swapchainCount = 1;
            info.pSwapchains = &swapchain;
            info.pImageIndices = &image;
            VkResult presented;
            {
                // Vulkan wants the swapchain kept from use by other threads during this call,
                // which runs on the submission thread. The shared pointer keeps the mutex alive
                // until then.
                std::lock_guard held(*swapchain_lock);
                presented = vkQueuePresentKHR(queue, &info);
            }
            switch (presented) {
            case VK_SUCCESS:
            case VK_SUBOPTIMAL_KHR:
            case VK_ERROR_OUT_OF_DATE_KHR:
            case VK_ERROR_SURFACE_LOST_KHR:
                // The swapchain's state shows at the next acquisition, which the caller handles.
                return {};
            // Other results, a lost device among them, fail the queue, and later waits report
            // them.
            default:
                return std::unexpected(QueueError{QueueError::Present{presented}});
            }
        });
    retire_locked(false);
    return ticket;
}

void VulkanDevice::flush_surface_waits() {
    std::lock_guard lock(m_mutex);
    flush_surface_waits_locked();
}

// Submits just the waits, with no commands. Each semaphore was handed to an acquisition and has to
// be waited on before it can be used again; this wait does that, and retire_locked then returns it
// to the free list. The transitions were not submitted, so they can be freed at once.
void VulkanDevice::flush_surface_waits_locked() {
    if (m_surface_waits.empty())
        return;
    InFlight flight;
    flight.index = m_submitted;
    std::vector<VkSemaphoreSubmitInfo> waits;
    for (auto& wait : m_surface_waits) {
        waits.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, wait.semaphore, 0,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
        // The image is given up, so its transition never runs.
        if (wait.transition != VK_NULL_HANDLE)
            free_command_buffer(wait.transition);
        flight.semaphores.push_back(wait.semaphore);
    }
    m_surface_waits.clear();
    queue_submit_locked(std::move(flight), waits, {}, {});
}

// Goes beyond wait by idling the queue itself, so presentations handed over earlier have been
// passed to it as well. That is what allows retiring everything without looking at fences. It
// returns no error; mappings still pending after a queue failure get DeviceLost.
void VulkanDevice::wait_idle() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(m_mutex);
        // With everything handed over done and the lock keeping new work out, the queue is this thread's.
        m_thread->wait(m_thread->last());
        vkQueueWaitIdle(m_core->queue);
        retire_locked(true);
        ready = complete_maps_locked();
    }
    for (auto& callback : ready)
        callback();
}

std::expected<void, WaitError> VulkanDevice::wait_for(SubmissionIndex index) { return wait_through(index); }

// Checks the features the back end can't do without, creates the device with one queue, and fills
// a DeviceCore before VulkanDevice is built on it, as that constructor already uses the handle,
// the family and the physical device. Failure at either step returns an error and leaves no device
// behind.
std::expected<std::shared_ptr<Device>, DeviceRequestError>
create_device(std::shared_ptr<InstanceCore> instance, VkPhysicalDevice physical, std::uint32_t family,
              const AdapterInfo& info, const Limits& limits, std::string_view label, Features features,
              float timestamp_period, std::uint32_t timestamp_bits) {
    VkPhysicalDeviceVulkan13Features has13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features has12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &has13};
    VkPhysicalDeviceFeatures2 offered{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &has12};
    vkGetPhysicalDeviceFeatures2(physical, &offered);
    if (!has13.dynamicRendering || !has13.synchronization2 || !has12.hostQueryReset || !has12.separateDepthStencilLayouts)
        return std::unexpected(DeviceRequestError{DeviceRequestError::MissingCoreFeatures{}});

    VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    want13.dynamicRendering = VK_TRUE;
    want13.synchronization2 = VK_TRUE;
    // Copied from what the driver offers, since asking for a feature it lacks would make
    // vkCreateDevice fail. The same goes for the optional features below.
    want13.maintenance4 = has13.maintenance4;
    // Shaders written against zero-initialised workgroup memory get it where the driver offers it.
    want13.shaderZeroInitializeWorkgroupMemory = has13.shaderZeroInitializeWorkgroupMemory;
    VkPhysicalDeviceVulkan12Features want12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &want13};
    want12.hostQueryReset = VK_TRUE;
    // Depth attachments and sampled depth use the depth-only layouts.
    want12.separateDepthStencilLayouts = VK_TRUE;
    VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &want12};
    want.features.independentBlend = offered.features.independentBlend;
    want.features.depthClamp = offered.features.depthClamp;
    want.features.samplerAnisotropy = offered.features.samplerAnisotropy;
    want.features.depthBiasClamp = offered.features.depthBiasClamp;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // The features travel in the pNext chain through `want`, so pEnabledFeatures stays null;
    // Vulkan doesn't allow both.
    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &want};
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queue;
    // Swapchains wherever the driver has them, so that any device can present to a surface.
    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &extension_count, extensions.data());
    // Needs surface support on the instance as well as the extension on the device. This reads
    // `instance` and so has to stay ahead of the move into the core below.
    bool swapchain = instance->surfaces && std::any_of(extensions.begin(), extensions.end(), [](const auto& e) {
        return std::string_view(e.extensionName) == VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    });
    const char* swapchain_name = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (swapchain) {
        create.enabledExtensionCount = 1;
        create.ppEnabledExtensionNames = &swapchain_name;
    }

    auto core = std::make_shared<DeviceCore>();
    core->instance = std::move(instance);
    core->physical = physical;
    core->family = family;
    // Taken right before vkCreateDevice, so that the comparison below can tell the threads that
    // appeared during it.
    const std::vector<ProcessThread> threads_before = process_threads();
    VkResult result = vkCreateDevice(physical, &create, nullptr, &core->device);
    if (result != VK_SUCCESS) {
        // Keeps the core's destructor from destroying a device that was not created.
        core->device = VK_NULL_HANDLE;
        return std::unexpected(DeviceRequestError{DeviceRequestError::Driver{result}});
    }
    // A software driver (lavapipe) starts its queue thread first among the threads of a new device,
    // without a name of its own; its rasterizer threads follow, named ("llvmpipe-0"), and so are
    // this project's. The queue's CPU time is read from the first new thread that still carries this
    // thread's name, so a named thread started meanwhile elsewhere in the process is never taken.
    core->driver_queue_thread = first_unnamed_new_thread(threads_before, process_threads(), calling_thread_name());
    vkGetDeviceQueue(core->device, family, 0, &core->queue);
    vkGetPhysicalDeviceMemoryProperties(physical, &core->memory);
    VkPhysicalDeviceVulkan11Properties properties11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &properties11};
    vkGetPhysicalDeviceProperties2(physical, &properties);
    core->max_allocation = properties11.maxMemoryAllocationSize;
    // Without debug utils the three pointers stay null, and naming an object does nothing.
    if (core->instance->debug_utils) {
        core->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetDeviceProcAddr(core->device, "vkSetDebugUtilsObjectNameEXT"));
        core->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
            vkGetDeviceProcAddr(core->device, "vkCmdBeginDebugUtilsLabelEXT"));
        core->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
            vkGetDeviceProcAddr(core->device, "vkCmdEndDebugUtilsLabelEXT"));
    }
    core->swapchain = swapchain;
    core->depth_bias_clamp = want.features.depthBiasClamp == VK_TRUE;
    core->anisotropy = want.features.samplerAnisotropy == VK_TRUE;
    core->name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device), label);
    std::shared_ptr<Device> device =
        std::make_shared<VulkanDevice>(core, info, limits, features, timestamp_period, timestamp_bits);
    return device;
}

} // namespace quarn_gpu::vulkan

namespace quarn_gpu {

// The error is either a refused presentation or a refused submission, so what isn't Present is
// read as Submit.
std::string QueueError::message() const {
    if (const auto* present = std::get_if<Present>(&value))
        return "vkQueuePresentKHR: " + vulkan::result_text(static_cast<VkResult>(present->result));
    return "vkQueueSubmit2: " + vulkan::result_text(static_cast<VkResult>(std::get<Submit>(value).result));
}

// A queue failure reports the call that first failed, through QueueError, and not the wait that
// came upon it.
std::string WaitError::message() const {
    if (const auto* queue = std::get_if<Queue>(&value))
        return queue->error.message();
    return "vkWaitForFences: " + vulkan::result_text(static_cast<VkResult>(std::get<Fence>(value).result));
}

} // namespace quarn_gpu
