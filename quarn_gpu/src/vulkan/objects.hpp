#pragma once
// The Vulkan objects behind the layer's handles, and the layout tracking of command recording.
//
// Images rest in the general layout between command buffers: each command buffer moves the layers
// it touches into the layouts its commands need and back before it ends, so the order in which the
// queue's own transfers and the encoders are recorded never matters, only the order of submission.

#include "core.hpp"

#include <span>
#include <unordered_map>
#include <vector>

namespace quarn_gpu::vulkan {

inline constexpr VkImageLayout kRestingLayout = VK_IMAGE_LAYOUT_GENERAL;

VkFormat vk_format(TextureFormat format);
VkCompareOp vk_compare(CompareFunction function);
VkShaderStageFlags stage_flags(ShaderStage stages);

class VkBufferObject final : public Buffer {
public:
    /// A buffer the device could not back is left without handles and with failure() set.
    VkBufferObject(std::shared_ptr<DeviceCore> core, const BufferDesc& desc);
    ~VkBufferObject() override;

    const std::optional<AllocationError>& failure() const { return m_failure; }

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
    std::optional<AllocationError> m_failure;
};

class VkViewObject final : public TextureView {
public:
    VkViewObject(std::shared_ptr<Texture> texture, std::shared_ptr<DeviceCore> core, VkImage image, VkFormat format,
                 VkImageAspectFlags aspect, std::uint32_t base, std::uint32_t count, bool array, bool volume);
    ~VkViewObject() override;
    VkImageView handle() const { return m_view; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkImageView m_view = VK_NULL_HANDLE;
};

class VkTextureObject final : public Texture {
public:
    /// A texture the device could not create or back is left without handles and with failure() set.
    VkTextureObject(std::shared_ptr<DeviceCore> core, const TextureDesc& desc);
    /// A texture over an image someone else owns (a swapchain's), which it never destroys.
    VkTextureObject(std::shared_ptr<DeviceCore> core, const TextureDesc& desc, VkImage borrowed);
    ~VkTextureObject() override;

    std::shared_ptr<TextureView> create_view(const TextureViewDesc& desc) override;

    std::uint32_t desc_layers() const { return desc().array_layers; }
    VkImage handle() const { return m_image; }
    VkImageAspectFlags aspect() const { return m_aspect; }
    const std::optional<AllocationError>& failure() const { return m_failure; }

private:
    std::shared_ptr<DeviceCore> m_core;
    std::optional<AllocationError> m_failure;
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags m_aspect = 0;
    bool m_owned = true;
};

class VkSamplerObject final : public Sampler {
public:
    VkSamplerObject(std::shared_ptr<DeviceCore> core, const SamplerDesc& desc, bool anisotropy);
    ~VkSamplerObject() override;
    VkSampler handle() const { return m_sampler; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkSampler m_sampler = VK_NULL_HANDLE;
};

class VkQueryObject final : public QuerySet {
public:
    VkQueryObject(std::shared_ptr<DeviceCore> core, const QuerySetDesc& desc);
    ~VkQueryObject() override;
    VkQueryPool handle() const { return m_pool; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkQueryPool m_pool = VK_NULL_HANDLE;
};

class VkShaderObject final : public ShaderModule {
public:
    VkShaderObject(std::shared_ptr<DeviceCore> core, std::string_view label, std::span<const std::uint32_t> spirv);
    ~VkShaderObject() override;
    VkShaderModule handle() const { return m_module; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkShaderModule m_module = VK_NULL_HANDLE;
};

class VkBindGroupLayoutObject final : public BindGroupLayout {
public:
    VkBindGroupLayoutObject(std::shared_ptr<DeviceCore> core, const BindGroupLayoutDesc& desc);
    ~VkBindGroupLayoutObject() override;
    VkDescriptorSetLayout handle() const { return m_layout; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkDescriptorSetLayout m_layout = VK_NULL_HANDLE;
};

class VkPipelineLayoutObject final : public PipelineLayout {
public:
    VkPipelineLayoutObject(std::shared_ptr<DeviceCore> core, const PipelineLayoutDesc& desc);
    ~VkPipelineLayoutObject() override;
    VkPipelineLayout handle() const { return m_layout; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
};

class VkComputePipelineObject final : public ComputePipeline {
public:
    VkComputePipelineObject(std::shared_ptr<DeviceCore> core, const ComputePipelineDesc& desc);
    ~VkComputePipelineObject() override;
    VkPipeline handle() const { return m_pipeline; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
};

class VkRenderPipelineObject final : public RenderPipeline {
public:
    VkRenderPipelineObject(std::shared_ptr<DeviceCore> core, const RenderPipelineDesc& desc);
    ~VkRenderPipelineObject() override;
    VkPipeline handle() const { return m_pipeline; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
};

/// Pipeline stages and accesses of a use, or of several uses together.
struct SyncScope {
    VkPipelineStageFlags2 stages = 0;
    VkAccessFlags2 accesses = 0;

    SyncScope& operator|=(const SyncScope& other) {
        stages |= other.stages;
        accesses |= other.accesses;
        return *this;
    }
    bool writes() const;
    /// The same stages with only the write accesses.
    SyncScope written() const;
};

/// A buffer with the stages and accesses a command needs.
struct BufferUse {
    VkBufferObject* buffer;
    SyncScope scope;
};

/// Layers of a texture in the layout, and with the stages and accesses, a command needs.
struct ImageUse {
    VkTextureObject* texture;
    std::uint32_t base, count;
    VkImageLayout layout;
    SyncScope scope;
};

/// Everything a buffer's or a texture's usage lets commands do to it, the clear at creation
/// included: what an earlier submission may have left to order against.
SyncScope usage_scope(BufferUsage usage);
SyncScope usage_scope(const TextureDesc& desc);
/// The stages and access of a binding of a bind group layout entry.
SyncScope binding_scope(const BindGroupLayoutEntry& entry);

// Each group owns a pool sized for exactly its descriptors, so groups rebuilt every frame return
// their descriptors when the last submission that used them retires.
class VkBindGroupObject final : public BindGroup {
public:
    VkBindGroupObject(std::shared_ptr<DeviceCore> core, const BindGroupDesc& desc);
    ~VkBindGroupObject() override;
    VkDescriptorSet handle() const { return m_set; }
    const std::vector<std::shared_ptr<Buffer>>& buffers() const { return m_buffers; }
    /// Its buffers with the stages and accesses of their bindings.
    const std::vector<BufferUse>& buffer_uses() const { return m_buffer_uses; }
    /// The layers its texture bindings read or write, in the layouts the descriptors name.
    const std::vector<ImageUse>& images() const { return m_images; }

private:
    std::shared_ptr<DeviceCore> m_core;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    std::vector<VkBufferView> m_views;
    std::vector<std::shared_ptr<Buffer>> m_buffers;
    std::vector<std::shared_ptr<void>> m_keep;
    std::vector<BufferUse> m_buffer_uses;
    std::vector<ImageUse> m_images;
};

/// What one command buffer has done to each buffer and texture layer it touched, and the layouts
/// of the layers it moved out of the resting layout, so that each command waits only for the
/// earlier commands that touched what it uses, at the stages that did. A resource's first use in a
/// command buffer waits for whatever its usage lets earlier submissions have done to it.
class SyncTracker {
public:
    /// Records the one barrier, if any is needed, that orders a command with these uses after the
    /// commands recorded before it. A layer used twice is used in one layout.
    void use(VkCommandBuffer cmd, std::span<const BufferUse> buffers, std::span<const ImageUse> images);
    /// Moves every touched layer back to the resting layout.
    void restore(VkCommandBuffer cmd);
    /// Every write recorded through the tracker.
    const SyncScope& writes() const { return m_writes; }
    /// A buffer made in this command buffer: nothing earlier touched it.
    void created(VkBufferObject* buffer) { m_buffers[buffer] = State{}; }

    // Since the last dependency that reached them: the writes, the stages and accesses those writes
    // are visible to, and the stages that have read.
    struct State {
        SyncScope writes;
        SyncScope visible;
        VkPipelineStageFlags2 reads = 0;
    };

private:
    struct Layer {
        State state;
        VkImageLayout layout;
    };
    State& buffer_state(VkBufferObject* buffer);
    Layer& layer_state(VkTextureObject* texture, std::uint32_t layer);

    std::unordered_map<VkBufferObject*, State> m_buffers;
    std::unordered_map<VkTextureObject*, std::vector<Layer>> m_layers;
    SyncScope m_writes;
};

/// A barrier that moves layers from a known layout into another for the queue's own transfers:
/// after `from` and before `to`.
void transition(VkCommandBuffer cmd, VkTextureObject& texture, std::uint32_t base, std::uint32_t count,
                VkImageLayout from_layout, VkImageLayout to_layout, const SyncScope& from, const SyncScope& to);
/// Makes the device writes of `written` visible to the host once the submission's fence has signalled.
void host_barrier(VkCommandBuffer cmd, const SyncScope& written);

} // namespace quarn_gpu::vulkan
