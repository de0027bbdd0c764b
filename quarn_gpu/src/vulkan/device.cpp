#include "core.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_gpu/map_tracker.hpp>

namespace quarn_gpu::vulkan {

DeviceCore::~DeviceCore() {
    if (device != VK_NULL_HANDLE)
        vkDestroyDevice(device, nullptr);
}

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

std::uint32_t DeviceCore::memory_type(std::uint32_t bits, VkMemoryPropertyFlags required,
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
    QUARN_EXPECT(fallback.has_value(), "the device offers memory for every object kind");
    return *fallback;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Objects

class VkBufferObject final : public Buffer {
public:
    VkBufferObject(std::shared_ptr<DeviceCore> core, const BufferDesc& desc) : Buffer(desc.label, desc.size, desc.usage), m_core(std::move(core)) {
        // Vulkan forbids empty buffers; the layer keeps a few bytes behind a zero-sized one.
        m_allocated = std::max<std::uint64_t>((desc.size + 3) & ~std::uint64_t{3}, 4);
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = m_allocated;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (has(desc.usage, BufferUsage::Index))
            info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        if (has(desc.usage, BufferUsage::Vertex))
            info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        if (has(desc.usage, BufferUsage::Uniform))
            info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        if (has(desc.usage, BufferUsage::Storage))
            info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        QUARN_EXPECT(vkCreateBuffer(m_core->device, &info, nullptr, &m_buffer) == VK_SUCCESS, "buffer creation succeeds");
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(m_core->device, m_buffer, &needs);
        bool mappable = has(desc.usage, BufferUsage::MapRead) || has(desc.usage, BufferUsage::MapWrite);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = needs.size;
        if (mappable) {
            VkMemoryPropertyFlags prefer = has(desc.usage, BufferUsage::MapRead) ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0;
            alloc.memoryTypeIndex = m_core->memory_type(
                needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, prefer);
        } else {
            alloc.memoryTypeIndex = m_core->memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
        QUARN_EXPECT(vkAllocateMemory(m_core->device, &alloc, nullptr, &m_memory) == VK_SUCCESS,
                     "buffer memory allocation succeeds");
        vkBindBufferMemory(m_core->device, m_buffer, m_memory, 0);
        if (mappable) {
            void* pointer = nullptr;
            QUARN_EXPECT(vkMapMemory(m_core->device, m_memory, 0, VK_WHOLE_SIZE, 0, &pointer) == VK_SUCCESS,
                         "host-visible memory maps");
            m_host = static_cast<std::byte*>(pointer);
            std::memset(m_host, 0, static_cast<std::size_t>(m_allocated));
        }
        m_core->name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(m_buffer), desc.label);
    }

    ~VkBufferObject() override {
        vkDestroyBuffer(m_core->device, m_buffer, nullptr);
        vkFreeMemory(m_core->device, m_memory, nullptr);
    }

    VkBuffer handle() const { return m_buffer; }
    bool host_mapped() const { return m_host != nullptr; }
    std::byte* mapped_bytes() { return m_host; }
    std::uint64_t allocated() const { return m_allocated; }

    SubmissionIndex last_use = 0;

protected:
    std::byte* host_bytes() override { return m_host; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    std::byte* m_host = nullptr;
    std::uint64_t m_allocated = 0;
};

VkFormat vk_format(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8UnormSrgb:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::Bgra8UnormSrgb:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::Rgba16Float:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TextureFormat::R32Float:
        return VK_FORMAT_R32_SFLOAT;
    case TextureFormat::Depth32Float:
        return VK_FORMAT_D32_SFLOAT;
    }
    return VK_FORMAT_R8G8B8A8_UNORM;
}

class VkTextureObject;

class VkViewObject final : public TextureView {
public:
    VkViewObject(std::shared_ptr<Texture> texture, std::shared_ptr<DeviceCore> core, VkImage image, VkFormat format,
                 VkImageAspectFlags aspect, std::uint32_t base, std::uint32_t count, bool array)
        : TextureView(std::move(texture), base, count, array), m_core(std::move(core)) {
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = image;
        info.viewType = array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        info.format = format;
        info.subresourceRange = {aspect, 0, 1, base, count};
        QUARN_EXPECT(vkCreateImageView(m_core->device, &info, nullptr, &m_view) == VK_SUCCESS, "image view creation succeeds");
    }
    ~VkViewObject() override { vkDestroyImageView(m_core->device, m_view, nullptr); }
    VkImageView handle() const { return m_view; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkImageView m_view = VK_NULL_HANDLE;
};

class VkTextureObject final : public Texture {
public:
    VkTextureObject(std::shared_ptr<DeviceCore> core, const TextureDesc& desc) : Texture(desc), m_core(std::move(core)) {
        QUARN_EXPECT(desc.width > 0 && desc.height > 0 && desc.array_layers > 0, "textures have a size");
        m_format = vk_format(desc.format);
        m_aspect = is_depth(desc.format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = m_format;
        info.extent = {desc.width, desc.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = desc.array_layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Copy usages always: new textures are cleared to zero by a transfer.
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (has(desc.usage, TextureUsage::TextureBinding))
            info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        if (has(desc.usage, TextureUsage::StorageBinding))
            info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        if (has(desc.usage, TextureUsage::RenderAttachment))
            info.usage |= is_depth(desc.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        QUARN_EXPECT(vkCreateImage(m_core->device, &info, nullptr, &m_image) == VK_SUCCESS, "image creation succeeds");
        VkMemoryRequirements needs;
        vkGetImageMemoryRequirements(m_core->device, m_image, &needs);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = needs.size;
        alloc.memoryTypeIndex = m_core->memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        QUARN_EXPECT(vkAllocateMemory(m_core->device, &alloc, nullptr, &m_memory) == VK_SUCCESS,
                     "image memory allocation succeeds");
        vkBindImageMemory(m_core->device, m_image, m_memory, 0);
        m_layouts.assign(desc.array_layers, VK_IMAGE_LAYOUT_UNDEFINED);
        m_core->name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(m_image), desc.label);
    }
    ~VkTextureObject() override {
        vkDestroyImage(m_core->device, m_image, nullptr);
        vkFreeMemory(m_core->device, m_memory, nullptr);
    }

    std::shared_ptr<TextureView> create_view(const TextureViewDesc& desc) override {
        std::uint32_t layers = desc_layers();
        QUARN_EXPECT(desc.base_layer < layers, "a view starts inside the texture");
        std::uint32_t count = desc.layer_count.value_or(layers - desc.base_layer);
        QUARN_EXPECT(count >= 1 && count <= layers - desc.base_layer, "a view's layers lie inside the texture");
        bool array = desc.array || (!desc.layer_count && layers > 1);
        return std::make_shared<VkViewObject>(shared_from_this(), m_core, m_image, m_format, m_aspect, desc.base_layer,
                                              count, array);
    }

    std::uint32_t desc_layers() const { return desc().array_layers; }
    VkImage handle() const { return m_image; }
    VkImageAspectFlags aspect() const { return m_aspect; }
    /// Current layout of each array layer, as recorded so far.
    std::vector<VkImageLayout> m_layouts;

private:
    std::shared_ptr<DeviceCore> m_core;
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags m_aspect = 0;
};

class VkQueryObject final : public QuerySet {
public:
    VkQueryObject(std::shared_ptr<DeviceCore> core, const QuerySetDesc& desc) : QuerySet(desc), m_core(std::move(core)) {
        QUARN_EXPECT(desc.count > 0, "query sets hold queries");
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = desc.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
        info.queryCount = desc.count;
        QUARN_EXPECT(vkCreateQueryPool(m_core->device, &info, nullptr, &m_pool) == VK_SUCCESS, "query pool creation succeeds");
        // Reset on the host so that a resolve of a query never written reads as unavailable.
        vkResetQueryPool(m_core->device, m_pool, 0, desc.count);
        m_core->name(VK_OBJECT_TYPE_QUERY_POOL, reinterpret_cast<std::uint64_t>(m_pool), desc.label);
    }
    ~VkQueryObject() override { vkDestroyQueryPool(m_core->device, m_pool, nullptr); }
    VkQueryPool handle() const { return m_pool; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkQueryPool m_pool = VK_NULL_HANDLE;
};

class VkShaderObject final : public ShaderModule {
public:
    VkShaderObject(std::shared_ptr<DeviceCore> core, std::string_view label, std::span<const std::uint32_t> spirv)
        : ShaderModule(std::string(label)), m_core(std::move(core)) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = spirv.size_bytes();
        info.pCode = spirv.data();
        QUARN_EXPECT(vkCreateShaderModule(m_core->device, &info, nullptr, &m_module) == VK_SUCCESS,
                     "shader module creation succeeds");
        m_core->name(VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(m_module), label);
    }
    ~VkShaderObject() override { vkDestroyShaderModule(m_core->device, m_module, nullptr); }
    VkShaderModule handle() const { return m_module; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkShaderModule m_module = VK_NULL_HANDLE;
};

VkDescriptorType descriptor_type(BindingType type) {
    return type == BindingType::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

VkShaderStageFlags stage_flags(ShaderStage stages) {
    VkShaderStageFlags flags = 0;
    if (has(stages, ShaderStage::Vertex))
        flags |= VK_SHADER_STAGE_VERTEX_BIT;
    if (has(stages, ShaderStage::Fragment))
        flags |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (has(stages, ShaderStage::Compute))
        flags |= VK_SHADER_STAGE_COMPUTE_BIT;
    return flags;
}

class VkBindGroupLayoutObject final : public BindGroupLayout {
public:
    VkBindGroupLayoutObject(std::shared_ptr<DeviceCore> core, const BindGroupLayoutDesc& desc)
        : BindGroupLayout(desc), m_core(std::move(core)) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (const auto& entry : desc.entries)
            bindings.push_back({entry.binding, descriptor_type(entry.type), 1, stage_flags(entry.visibility), nullptr});
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = static_cast<std::uint32_t>(bindings.size());
        info.pBindings = bindings.data();
        QUARN_EXPECT(vkCreateDescriptorSetLayout(m_core->device, &info, nullptr, &m_layout) == VK_SUCCESS,
                     "descriptor set layout creation succeeds");
        m_core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, reinterpret_cast<std::uint64_t>(m_layout), desc.label);
    }
    ~VkBindGroupLayoutObject() override { vkDestroyDescriptorSetLayout(m_core->device, m_layout, nullptr); }
    VkDescriptorSetLayout handle() const { return m_layout; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkDescriptorSetLayout m_layout = VK_NULL_HANDLE;
};

class VkPipelineLayoutObject final : public PipelineLayout {
public:
    VkPipelineLayoutObject(std::shared_ptr<DeviceCore> core, const PipelineLayoutDesc& desc)
        : PipelineLayout(desc), m_core(std::move(core)) {
        std::vector<VkDescriptorSetLayout> sets;
        for (const auto& group : desc.groups)
            sets.push_back(static_cast<VkBindGroupLayoutObject&>(*group).handle());
        VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        info.setLayoutCount = static_cast<std::uint32_t>(sets.size());
        info.pSetLayouts = sets.data();
        QUARN_EXPECT(vkCreatePipelineLayout(m_core->device, &info, nullptr, &m_layout) == VK_SUCCESS,
                     "pipeline layout creation succeeds");
        m_core->name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(m_layout), desc.label);
    }
    ~VkPipelineLayoutObject() override { vkDestroyPipelineLayout(m_core->device, m_layout, nullptr); }
    VkPipelineLayout handle() const { return m_layout; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
};

class VkComputePipelineObject final : public ComputePipeline {
public:
    VkComputePipelineObject(std::shared_ptr<DeviceCore> core, const ComputePipelineDesc& desc)
        : ComputePipeline(desc.label, desc.layout), m_core(std::move(core)) {
        QUARN_EXPECT(desc.layout != nullptr && desc.module != nullptr, "a compute pipeline has a layout and a module");
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = static_cast<VkShaderObject&>(*desc.module).handle();
        info.stage.pName = desc.entry_point.c_str();
        info.layout = static_cast<VkPipelineLayoutObject&>(*desc.layout).handle();
        QUARN_EXPECT(vkCreateComputePipelines(m_core->device, VK_NULL_HANDLE, 1, &info, nullptr, &m_pipeline) == VK_SUCCESS,
                     "compute pipeline creation succeeds");
        m_core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(m_pipeline), desc.label);
    }
    ~VkComputePipelineObject() override { vkDestroyPipeline(m_core->device, m_pipeline, nullptr); }
    VkPipeline handle() const { return m_pipeline; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
};

// Each group owns a pool sized for exactly its descriptors, so groups rebuilt every frame return
// their descriptors when the last submission that used them retires.
class VkBindGroupObject final : public BindGroup {
public:
    VkBindGroupObject(std::shared_ptr<DeviceCore> core, const BindGroupDesc& desc)
        : BindGroup(desc.label, desc.layout), m_core(std::move(core)) {
        QUARN_EXPECT(desc.layout != nullptr, "a bind group has a layout");
        const auto& entries = desc.layout->desc().entries;
        QUARN_EXPECT(desc.entries.size() == entries.size(), "a bind group binds every layout entry once");
        std::uint32_t uniform = 0, storage = 0;
        for (const auto& e : entries)
            (e.type == BindingType::Uniform ? uniform : storage) += 1;
        std::vector<VkDescriptorPoolSize> sizes;
        if (uniform > 0)
            sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uniform});
        if (storage > 0)
            sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage});
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool.maxSets = 1;
        pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
        pool.pPoolSizes = sizes.data();
        QUARN_EXPECT(vkCreateDescriptorPool(m_core->device, &pool, nullptr, &m_pool) == VK_SUCCESS,
                     "descriptor pool creation succeeds");
        VkDescriptorSetLayout layout = static_cast<VkBindGroupLayoutObject&>(*desc.layout).handle();
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = m_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &layout;
        QUARN_EXPECT(vkAllocateDescriptorSets(m_core->device, &alloc, &m_set) == VK_SUCCESS,
                     "descriptor set allocation succeeds");
        std::vector<VkDescriptorBufferInfo> infos(desc.entries.size());
        std::vector<VkWriteDescriptorSet> writes;
        for (std::size_t i = 0; i < desc.entries.size(); ++i) {
            const BufferBinding& b = desc.entries[i];
            auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&](const BindGroupLayoutEntry& e) { return e.binding == b.binding; });
            QUARN_EXPECT(entry != entries.end() && b.buffer != nullptr, "bound buffers match layout entries");
            BufferUsage needed = entry->type == BindingType::Uniform ? BufferUsage::Uniform : BufferUsage::Storage;
            QUARN_EXPECT(has(b.buffer->usage(), needed), "a bound buffer has the usage of its binding");
            QUARN_EXPECT(b.offset <= b.buffer->size(), "a binding starts inside its buffer");
            auto& buffer = static_cast<VkBufferObject&>(*b.buffer);
            infos[i] = {buffer.handle(), b.offset, b.size ? *b.size : VK_WHOLE_SIZE};
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = m_set;
            w.dstBinding = b.binding;
            w.descriptorCount = 1;
            w.descriptorType = descriptor_type(entry->type);
            w.pBufferInfo = &infos[i];
            writes.push_back(w);
            m_buffers.push_back(b.buffer);
        }
        vkUpdateDescriptorSets(m_core->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
        m_core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(m_set), desc.label);
    }
    ~VkBindGroupObject() override { vkDestroyDescriptorPool(m_core->device, m_pool, nullptr); }
    VkDescriptorSet handle() const { return m_set; }
    const std::vector<std::shared_ptr<Buffer>>& buffers() const { return m_buffers; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<Buffer>> m_buffers;
};

// ---------------------------------------------------------------------------------------------
// Command recording

struct ImageUse {
    VkTextureObject* texture;
    std::uint32_t base, count;
    VkImageLayout layout;
};

// Every command is preceded by one barrier that orders it after all earlier work and moves the
// layers it touches into the layout it needs; lavapipe forgives a missing one, other drivers do not.
void barrier(VkCommandBuffer cmd, std::span<const ImageUse> uses) {
    VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    memory.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    memory.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    std::vector<VkImageMemoryBarrier2> images;
    for (const ImageUse& use : uses) {
        for (std::uint32_t layer = use.base; layer < use.base + use.count; ++layer) {
            VkImageLayout& current = use.texture->m_layouts[layer];
            if (current == use.layout)
                continue;
            VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
            b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.oldLayout = current;
            b.newLayout = use.layout;
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = use.texture->handle();
            b.subresourceRange = {use.texture->aspect(), 0, 1, layer, 1};
            images.push_back(b);
            current = use.layout;
        }
    }
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &memory;
    info.imageMemoryBarrierCount = static_cast<std::uint32_t>(images.size());
    info.pImageMemoryBarriers = images.data();
    vkCmdPipelineBarrier2(cmd, &info);
}

// Makes all device writes visible to the host once the submission's fence has signalled.
void host_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    memory.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    memory.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &memory;
    vkCmdPipelineBarrier2(cmd, &info);
}

class VulkanDevice;

class VkEncoder final : public CommandEncoder {
public:
    VkEncoder(VulkanDevice& device, VkCommandBuffer cmd, std::uint64_t sequence, std::string label)
        : m_device(device), m_cmd(cmd), m_sequence(sequence), m_label(std::move(label)) {}
    ~VkEncoder() override;

    void begin_render_pass(const RenderPassDesc& desc) override;
    void end_render_pass() override;
    void copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                std::uint32_t width, std::uint32_t height) override;
    void copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                               const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                               std::uint64_t size) override;
    void resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                           const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) override;
    void begin_compute_pass(const ComputePassDesc& desc) override;
    void end_compute_pass() override;
    void set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) override;
    void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) override;
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) override;

    VkBufferObject& use(const std::shared_ptr<Buffer>& buffer) {
        QUARN_EXPECT(buffer != nullptr, "commands name their buffers");
        m_keep.push_back(buffer);
        auto& object = static_cast<VkBufferObject&>(*buffer);
        m_buffers.push_back(&object);
        return object;
    }
    void keep(std::shared_ptr<void> object) { m_keep.push_back(std::move(object)); }

    VulkanDevice& m_device;
    VkCommandBuffer m_cmd;
    std::uint64_t m_sequence;
    std::string m_label;
    bool m_in_pass = false;
    bool m_in_compute = false;
    VkPipelineLayout m_compute_layout = VK_NULL_HANDLE;
    bool m_submitted = false;
    std::optional<PassTimestampWrites> m_pass_timestamps;
    std::vector<std::shared_ptr<void>> m_keep;
    std::vector<VkBufferObject*> m_buffers;
};

// ---------------------------------------------------------------------------------------------
// The device and its queue

struct StagingChunk {
    std::shared_ptr<VkBufferObject> buffer;
    std::uint64_t used = 0;
};

struct InFlight {
    SubmissionIndex index;
    VkFence fence;
    std::vector<VkCommandBuffer> commands;
    std::vector<std::shared_ptr<void>> keep;
    std::vector<StagingChunk> staging;
};

constexpr std::uint64_t kStagingChunk = 4u << 20;

class VulkanDevice final : public Device {
public:
    VulkanDevice(std::shared_ptr<DeviceCore> core, AdapterInfo info, Limits limits, Features features, float period,
                 std::uint32_t bits)
        : m_core(std::move(core)), m_info(std::move(info)), m_limits(limits), m_features(features), m_period(period),
          m_bits(bits) {
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = m_core->family;
        QUARN_EXPECT(vkCreateCommandPool(m_core->device, &pool, nullptr, &m_pool) == VK_SUCCESS, "command pool creation succeeds");
    }

    ~VulkanDevice() override {
        vkDeviceWaitIdle(m_core->device);
        std::vector<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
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
        }
        for (auto& callback : dropped)
            callback();
        vkDestroyCommandPool(m_core->device, m_pool, nullptr);
    }

    const AdapterInfo& adapter_info() const override { return m_info; }
    Features features() const override { return m_features; }
    const Limits& limits() const override { return m_limits; }
    float timestamp_period() const override { return m_period; }
    std::uint32_t timestamp_valid_bits() const override { return m_bits; }
    std::uint64_t validation_errors() const override {
        return m_core->instance->validation_errors.load(std::memory_order_relaxed);
    }

    std::shared_ptr<Buffer> create_buffer(const BufferDesc& desc) override {
        auto buffer = std::make_shared<VkBufferObject>(m_core, desc);
        if (!buffer->host_mapped()) {
            std::lock_guard lock(m_mutex);
            VkCommandBuffer cmd = pending_locked();
            barrier(cmd, {});
            vkCmdFillBuffer(cmd, buffer->handle(), 0, VK_WHOLE_SIZE, 0);
            m_pending_keep.push_back(buffer);
            m_pending_buffers.push_back(buffer.get());
        }
        return buffer;
    }

    std::shared_ptr<Texture> create_texture(const TextureDesc& desc) override {
        auto texture = std::make_shared<VkTextureObject>(m_core, desc);
        std::lock_guard lock(m_mutex);
        VkCommandBuffer cmd = pending_locked();
        ImageUse all{texture.get(), 0, desc.array_layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
        barrier(cmd, std::span(&all, 1));
        VkImageSubresourceRange range{texture->aspect(), 0, 1, 0, desc.array_layers};
        if (is_depth(desc.format)) {
            VkClearDepthStencilValue zero{0.0f, 0};
            vkCmdClearDepthStencilImage(cmd, texture->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
        } else {
            VkClearColorValue zero{};
            vkCmdClearColorImage(cmd, texture->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
        }
        m_pending_keep.push_back(texture);
        return texture;
    }

    std::shared_ptr<QuerySet> create_query_set(const QuerySetDesc& desc) override {
        return std::make_shared<VkQueryObject>(m_core, desc);
    }

    std::unique_ptr<CommandEncoder> create_command_encoder(std::string_view label) override {
        VkCommandBuffer cmd = allocate_command_buffer();
        m_core->name(VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<std::uint64_t>(cmd), label);
        std::lock_guard lock(m_mutex);
        return std::make_unique<VkEncoder>(*this, cmd, ++m_encoder_sequence, std::string(label));
    }

    std::shared_ptr<ShaderModule> create_shader_module(std::string_view label,
                                                       std::span<const std::uint32_t> spirv) override {
        return std::make_shared<VkShaderObject>(m_core, label, spirv);
    }
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDesc& desc) override {
        return std::make_shared<VkBindGroupLayoutObject>(m_core, desc);
    }
    std::expected<std::shared_ptr<PipelineLayout>, LayoutLimitError>
    create_pipeline_layout(const PipelineLayoutDesc& desc) override {
        if (auto error = check_layout_limits(desc, m_limits))
            return std::unexpected(std::move(*error));
        return std::make_shared<VkPipelineLayoutObject>(m_core, desc);
    }
    std::shared_ptr<ComputePipeline> create_compute_pipeline(const ComputePipelineDesc& desc) override {
        return std::make_shared<VkComputePipelineObject>(m_core, desc);
    }
    std::shared_ptr<BindGroup> create_bind_group(const BindGroupDesc& desc) override {
        return std::make_shared<VkBindGroupObject>(m_core, desc);
    }

    void write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset, std::span<const std::byte> bytes) override {
        QUARN_EXPECT(buffer != nullptr, "a write names a buffer");
        QUARN_EXPECT(bytes.size() <= buffer->size() && offset <= buffer->size() - bytes.size(),
                     "a queue write lies inside its buffer");
        QUARN_EXPECT(offset % 4 == 0 && bytes.size() % 4 == 0, "queue writes are 4-byte aligned");
        if (bytes.empty())
            return;
        std::lock_guard lock(m_mutex);
        auto& target = static_cast<VkBufferObject&>(*buffer);
        StagingChunk& chunk = staging_locked(bytes.size());
        auto range = chunk.buffer->mapped_bytes();
        std::memcpy(range + chunk.used, bytes.data(), bytes.size());
        VkCommandBuffer cmd = pending_locked();
        barrier(cmd, {});
        VkBufferCopy copy{chunk.used, offset, bytes.size()};
        vkCmdCopyBuffer(cmd, chunk.buffer->handle(), target.handle(), 1, &copy);
        chunk.used = (chunk.used + bytes.size() + 255) & ~std::uint64_t{255};
        m_pending_keep.push_back(buffer);
        m_pending_buffers.push_back(&target);
    }

    SubmissionIndex submit(std::unique_ptr<CommandEncoder> encoder) override;

    void map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                   MapCallback callback) override {
        QUARN_EXPECT(buffer != nullptr, "a mapping names a buffer");
        std::optional<MapError> refusal;
        {
            std::lock_guard lock(m_mutex);
            refusal = MapTracker::refusal(*buffer, mode, offset, size);
            if (!refusal) {
                m_maps.request(buffer, mode, offset, size, std::move(callback),
                               static_cast<VkBufferObject&>(*buffer).last_use);
                return;
            }
        }
        callback(std::unexpected(*refusal));
    }

    void poll() override {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(m_mutex);
            retire_locked(false);
            ready = m_maps.complete(m_completed);
        }
        for (auto& callback : ready)
            callback();
    }

    std::expected<void, WaitError> wait() override {
        std::vector<std::function<void()>> ready;
        std::optional<WaitError> failure;
        {
            std::lock_guard lock(m_mutex);
            if (!m_in_flight.empty()) {
                std::vector<VkFence> fences;
                for (const auto& f : m_in_flight)
                    fences.push_back(f.fence);
                VkResult result = vkWaitForFences(m_core->device, static_cast<std::uint32_t>(fences.size()),
                                                  fences.data(), VK_TRUE, UINT64_MAX);
                if (result != VK_SUCCESS)
                    failure = WaitError{"vkWaitForFences: " + result_text(result)};
            }
            if (!failure)
                retire_locked(false);
            ready = m_maps.complete(m_completed);
        }
        for (auto& callback : ready)
            callback();
        if (failure)
            return std::unexpected(*failure);
        return {};
    }

    VkCommandBuffer allocate_command_buffer() {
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

    void free_command_buffer(VkCommandBuffer cmd) {
        std::lock_guard lock(m_pool_mutex);
        vkFreeCommandBuffers(m_core->device, m_pool, 1, &cmd);
    }

    const DeviceCore& core() const { return *m_core; }

private:
    VkCommandBuffer pending_locked() {
        if (m_pending == VK_NULL_HANDLE)
            m_pending = allocate_command_buffer();
        return m_pending;
    }

    StagingChunk& staging_locked(std::uint64_t bytes) {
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

    void retire_locked(bool everything) {
        while (!m_in_flight.empty()) {
            InFlight& front = m_in_flight.front();
            if (!everything && vkGetFenceStatus(m_core->device, front.fence) != VK_SUCCESS)
                break;
            m_completed = front.index;
            vkDestroyFence(m_core->device, front.fence, nullptr);
            for (VkCommandBuffer cmd : front.commands)
                free_command_buffer(cmd);
            for (auto& chunk : front.staging)
                if (chunk.buffer->allocated() == kStagingChunk && m_free_staging.size() < 4)
                    m_free_staging.push_back(std::move(chunk));
            m_in_flight.pop_front();
        }
    }

    friend class VkEncoder;

    std::shared_ptr<DeviceCore> m_core;
    AdapterInfo m_info;
    Limits m_limits;
    Features m_features;
    float m_period;
    std::uint32_t m_bits;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::mutex m_pool_mutex;

    std::mutex m_mutex;
    VkCommandBuffer m_pending = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> m_pending_keep;
    std::vector<VkBufferObject*> m_pending_buffers;
    std::vector<StagingChunk> m_staging;
    std::vector<StagingChunk> m_free_staging;
    std::deque<InFlight> m_in_flight;
    SubmissionIndex m_submitted = 0;
    SubmissionIndex m_completed = 0;
    std::uint64_t m_encoder_sequence = 0;
    std::uint64_t m_last_submitted_sequence = 0;
    MapTracker m_maps;
};

VkEncoder::~VkEncoder() {
    if (!m_submitted) {
        vkEndCommandBuffer(m_cmd);
        m_device.free_command_buffer(m_cmd);
    }
}

void VkEncoder::begin_render_pass(const RenderPassDesc& desc) {
    QUARN_EXPECT(!m_in_pass, "render passes do not nest");
    QUARN_EXPECT(!desc.colors.empty() || desc.depth, "a render pass has an attachment");
    std::vector<ImageUse> uses;
    std::uint32_t width = 0, height = 0;
    auto attach = [&](const std::shared_ptr<TextureView>& view, VkImageLayout layout) {
        QUARN_EXPECT(view != nullptr && view->layer_count() == 1, "attachments are single-layer views");
        auto* texture = static_cast<VkTextureObject*>(view->texture().get());
        uses.push_back(ImageUse{texture, view->base_layer(), 1, layout});
        width = texture->width();
        height = texture->height();
        keep(view);
    };
    for (const auto& color : desc.colors)
        attach(color.view, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkImageLayout depth_layout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    if (desc.depth) {
        depth_layout = desc.depth->read_only ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        attach(desc.depth->view, depth_layout);
    }
    if (desc.timestamps) {
        const auto& t = *desc.timestamps;
        QUARN_EXPECT(t.query_set != nullptr, "timestamp writes name a query set");
        auto pool = static_cast<VkQueryObject&>(*t.query_set).handle();
        keep(t.query_set);
        // Resets belong outside the pass.
        for (auto index : {t.beginning, t.end})
            if (index) {
                QUARN_EXPECT(*index < t.query_set->count(), "timestamp index inside the query set");
                vkCmdResetQueryPool(m_cmd, pool, *index, 1);
            }
    }
    barrier(m_cmd, uses);
    if (m_device.core().begin_label) {
        VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        label.pLabelName = desc.label.c_str();
        m_device.core().begin_label(m_cmd, &label);
    }
    if (desc.timestamps && desc.timestamps->beginning)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
                             static_cast<VkQueryObject&>(*desc.timestamps->query_set).handle(), *desc.timestamps->beginning);

    auto views = [](const std::shared_ptr<TextureView>& view) { return static_cast<VkViewObject&>(*view).handle(); };
    std::vector<VkRenderingAttachmentInfo> colors;
    for (const auto& color : desc.colors) {
        VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        info.imageView = views(color.view);
        info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        info.loadOp = color.load == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        info.storeOp = color.store == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        info.clearValue.color.float32[0] = static_cast<float>(color.clear.r);
        info.clearValue.color.float32[1] = static_cast<float>(color.clear.g);
        info.clearValue.color.float32[2] = static_cast<float>(color.clear.b);
        info.clearValue.color.float32[3] = static_cast<float>(color.clear.a);
        colors.push_back(info);
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (desc.depth) {
        depth.imageView = views(desc.depth->view);
        depth.imageLayout = depth_layout;
        depth.loadOp = desc.depth->load == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        depth.storeOp = desc.depth->store == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth.clearValue.depthStencil = {desc.depth->clear, 0};
    }
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {width, height}};
    info.layerCount = 1;
    info.colorAttachmentCount = static_cast<std::uint32_t>(colors.size());
    info.pColorAttachments = colors.data();
    info.pDepthAttachment = desc.depth ? &depth : nullptr;
    vkCmdBeginRendering(m_cmd, &info);
    // A negative-height viewport keeps clip space +Y up with depth 0..1, as the shaders expect;
    // with it, counter-clockwise triangles stay the front faces.
    VkViewport viewport{0.0f, static_cast<float>(height), static_cast<float>(width), -static_cast<float>(height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {width, height}};
    vkCmdSetViewport(m_cmd, 0, 1, &viewport);
    vkCmdSetScissor(m_cmd, 0, 1, &scissor);
    m_in_pass = true;
    m_pass_timestamps = desc.timestamps;
}

void VkEncoder::end_render_pass() {
    QUARN_EXPECT(m_in_pass, "a render pass is open");
    vkCmdEndRendering(m_cmd);
    if (m_pass_timestamps && m_pass_timestamps->end)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                             static_cast<VkQueryObject&>(*m_pass_timestamps->query_set).handle(), *m_pass_timestamps->end);
    if (m_device.core().end_label)
        m_device.core().end_label(m_cmd);
    m_in_pass = false;
    m_pass_timestamps.reset();
}

void VkEncoder::copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                       std::uint32_t width, std::uint32_t height) {
    QUARN_EXPECT(!m_in_pass, "copies happen outside render passes");
    QUARN_EXPECT(source.texture != nullptr, "a copy names its texture");
    auto& texture = static_cast<VkTextureObject&>(*source.texture);
    std::uint32_t texel = texel_size(texture.format());
    QUARN_EXPECT(destination.bytes_per_row % 256 == 0 && destination.bytes_per_row >= width * texel,
                 "copy rows are padded to 256 bytes");
    QUARN_EXPECT(source.layer < texture.desc_layers() && source.x + width <= texture.width() &&
                     source.y + height <= texture.height(),
                 "the copied region lies inside the texture");
    VkBufferObject& buffer = use(destination.buffer);
    std::uint64_t needed = height == 0 ? 0 : std::uint64_t{destination.bytes_per_row} * (height - 1) + std::uint64_t{width} * texel;
    QUARN_EXPECT(destination.offset + needed <= buffer.size(), "the copy fits its buffer");
    keep(source.texture);
    ImageUse read{&texture, source.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
    barrier(m_cmd, std::span(&read, 1));
    VkBufferImageCopy region{};
    region.bufferOffset = destination.offset;
    region.bufferRowLength = destination.bytes_per_row / texel;
    region.bufferImageHeight = std::max(destination.rows_per_image, height);
    region.imageSubresource = {texture.aspect(), 0, source.layer, 1};
    region.imageOffset = {static_cast<std::int32_t>(source.x), static_cast<std::int32_t>(source.y), 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(m_cmd, texture.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.handle(), 1, &region);
}

void VkEncoder::copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                                      const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                                      std::uint64_t size) {
    QUARN_EXPECT(!m_in_pass, "copies happen outside render passes");
    VkBufferObject& from = use(source);
    VkBufferObject& to = use(destination);
    QUARN_EXPECT(size <= from.size() && source_offset <= from.size() - size && size <= to.size() &&
                     destination_offset <= to.size() - size,
                 "buffer copies lie inside their buffers");
    if (size == 0)
        return;
    barrier(m_cmd, {});
    VkBufferCopy copy{source_offset, destination_offset, size};
    vkCmdCopyBuffer(m_cmd, from.handle(), to.handle(), 1, &copy);
}

void VkEncoder::resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                                  const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) {
    QUARN_EXPECT(!m_in_pass, "query resolves happen outside render passes");
    QUARN_EXPECT(set != nullptr && first <= set->count() && count <= set->count() - first, "resolved queries exist");
    VkBufferObject& to = use(destination);
    QUARN_EXPECT(destination_offset % 256 == 0 && destination_offset + 8ull * count <= to.size(),
                 "a resolve fits its buffer");
    keep(set);
    barrier(m_cmd, {});
    // No WAIT: a query not written since its reset is unavailable and leaves the destination as it
    // was, instead of blocking the queue forever.
    vkCmdCopyQueryPoolResults(m_cmd, static_cast<VkQueryObject&>(*set).handle(), first, count, to.handle(),
                              destination_offset, 8, VK_QUERY_RESULT_64_BIT);
}

void VkEncoder::begin_compute_pass(const ComputePassDesc& desc) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "passes do not nest");
    if (desc.timestamps) {
        const auto& t = *desc.timestamps;
        QUARN_EXPECT(t.query_set != nullptr, "timestamp writes name a query set");
        keep(t.query_set);
        for (auto index : {t.beginning, t.end})
            if (index) {
                QUARN_EXPECT(*index < t.query_set->count(), "timestamp index inside the query set");
                vkCmdResetQueryPool(m_cmd, static_cast<VkQueryObject&>(*t.query_set).handle(), *index, 1);
            }
    }
    if (m_device.core().begin_label) {
        VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        label.pLabelName = desc.label.c_str();
        m_device.core().begin_label(m_cmd, &label);
    }
    if (desc.timestamps && desc.timestamps->beginning)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
                             static_cast<VkQueryObject&>(*desc.timestamps->query_set).handle(), *desc.timestamps->beginning);
    m_in_compute = true;
    m_compute_layout = VK_NULL_HANDLE;
    m_pass_timestamps = desc.timestamps;
}

void VkEncoder::end_compute_pass() {
    QUARN_EXPECT(m_in_compute, "a compute pass is open");
    if (m_pass_timestamps && m_pass_timestamps->end)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                             static_cast<VkQueryObject&>(*m_pass_timestamps->query_set).handle(), *m_pass_timestamps->end);
    if (m_device.core().end_label)
        m_device.core().end_label(m_cmd);
    m_in_compute = false;
    m_pass_timestamps.reset();
}

void VkEncoder::set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) {
    QUARN_EXPECT(m_in_compute && pipeline != nullptr, "a compute pipeline is set inside a compute pass");
    keep(pipeline);
    m_compute_layout = static_cast<VkPipelineLayoutObject&>(*pipeline->layout()).handle();
    vkCmdBindPipeline(m_cmd, VK_PIPELINE_BIND_POINT_COMPUTE, static_cast<VkComputePipelineObject&>(*pipeline).handle());
}

void VkEncoder::set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) {
    QUARN_EXPECT(m_in_compute && m_compute_layout != VK_NULL_HANDLE && group != nullptr,
                 "bind groups follow the pipeline inside a compute pass");
    keep(group);
    for (const auto& buffer : static_cast<VkBindGroupObject&>(*group).buffers())
        use(buffer);
    VkDescriptorSet set = static_cast<VkBindGroupObject&>(*group).handle();
    vkCmdBindDescriptorSets(m_cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_compute_layout, index, 1, &set, 0, nullptr);
}

void VkEncoder::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    QUARN_EXPECT(m_in_compute && m_compute_layout != VK_NULL_HANDLE, "dispatches follow a pipeline");
    // Orders this dispatch after every earlier write, queue writes and other dispatches alike.
    barrier(m_cmd, {});
    vkCmdDispatch(m_cmd, x, y, z);
}

SubmissionIndex VulkanDevice::submit(std::unique_ptr<CommandEncoder> encoder) {
    QUARN_EXPECT(encoder != nullptr, "a submission has an encoder");
    auto& enc = static_cast<VkEncoder&>(*encoder);
    QUARN_EXPECT(!enc.m_in_pass && !enc.m_in_compute, "passes end before submission");
    host_barrier(enc.m_cmd);
    vkEndCommandBuffer(enc.m_cmd);
    enc.m_submitted = true;

    std::lock_guard lock(m_mutex);
    QUARN_EXPECT(enc.m_sequence > m_last_submitted_sequence, "encoders are submitted in the order they were created");
    m_last_submitted_sequence = enc.m_sequence;
    InFlight flight;
    flight.index = ++m_submitted;
    std::vector<VkCommandBufferSubmitInfo> commands;
    if (m_pending != VK_NULL_HANDLE) {
        barrier(m_pending, {});
        vkEndCommandBuffer(m_pending);
        commands.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, m_pending, 0});
        flight.commands.push_back(m_pending);
        m_pending = VK_NULL_HANDLE;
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
        QUARN_EXPECT(buffer->map_state() == MapState::Unmapped, "a buffer is unmapped when a submission uses it");
        buffer->last_use = flight.index;
    }
    for (auto& object : enc.m_keep)
        flight.keep.push_back(std::move(object));
    enc.m_keep.clear();

    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    QUARN_EXPECT(vkCreateFence(m_core->device, &fence_info, nullptr, &flight.fence) == VK_SUCCESS, "fence creation succeeds");
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = static_cast<std::uint32_t>(commands.size());
    submit.pCommandBufferInfos = commands.data();
    VkResult result = vkQueueSubmit2(m_core->queue, 1, &submit, flight.fence);
    QUARN_EXPECT(result == VK_SUCCESS || result == VK_ERROR_DEVICE_LOST, "queue submission succeeds");
    m_in_flight.push_back(std::move(flight));
    retire_locked(false);
    return m_submitted;
}

} // namespace

std::expected<std::shared_ptr<Device>, DeviceRequestError>
create_device(std::shared_ptr<InstanceCore> instance, VkPhysicalDevice physical, std::uint32_t family,
              const AdapterInfo& info, const Limits& limits, std::string_view label, Features features,
              float timestamp_period, std::uint32_t timestamp_bits) {
    VkPhysicalDeviceVulkan13Features has13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features has12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &has13};
    VkPhysicalDeviceFeatures2 offered{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &has12};
    vkGetPhysicalDeviceFeatures2(physical, &offered);
    if (!has13.dynamicRendering || !has13.synchronization2 || !has12.hostQueryReset)
        return std::unexpected(DeviceRequestError{"the adapter lacks dynamic rendering, synchronization2 or host query reset"});

    VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    want13.dynamicRendering = VK_TRUE;
    want13.synchronization2 = VK_TRUE;
    want13.maintenance4 = has13.maintenance4;
    // Shaders written against zero-initialised workgroup memory get it where the driver offers it.
    want13.shaderZeroInitializeWorkgroupMemory = has13.shaderZeroInitializeWorkgroupMemory;
    VkPhysicalDeviceVulkan12Features want12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &want13};
    want12.hostQueryReset = VK_TRUE;
    VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &want12};
    want.features.independentBlend = offered.features.independentBlend;
    want.features.depthClamp = offered.features.depthClamp;
    want.features.samplerAnisotropy = offered.features.samplerAnisotropy;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &want};
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queue;

    auto core = std::make_shared<DeviceCore>();
    core->instance = std::move(instance);
    core->physical = physical;
    core->family = family;
    VkResult result = vkCreateDevice(physical, &create, nullptr, &core->device);
    if (result != VK_SUCCESS) {
        core->device = VK_NULL_HANDLE;
        return std::unexpected(DeviceRequestError{"vkCreateDevice: " + result_text(result)});
    }
    vkGetDeviceQueue(core->device, family, 0, &core->queue);
    vkGetPhysicalDeviceMemoryProperties(physical, &core->memory);
    if (core->instance->debug_utils) {
        core->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetDeviceProcAddr(core->device, "vkSetDebugUtilsObjectNameEXT"));
        core->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
            vkGetDeviceProcAddr(core->device, "vkCmdBeginDebugUtilsLabelEXT"));
        core->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
            vkGetDeviceProcAddr(core->device, "vkCmdEndDebugUtilsLabelEXT"));
    }
    core->name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device), label);
    std::shared_ptr<Device> device =
        std::make_shared<VulkanDevice>(core, info, limits, features, timestamp_period, timestamp_bits);
    return device;
}

} // namespace quarn_gpu::vulkan
