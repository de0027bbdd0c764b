/*
 * Turns the layer's buffer, texture, view, sampler, query and shader descriptions into Vulkan
 * objects whose lifetimes follow the C++ wrappers. Each constructor fills a create info from the
 * description and makes its handle through the shared DeviceCore; each destructor gives back what
 * its object owns. Buffers and textures also need memory, and when the driver refuses them they
 * store an AllocationError in m_failure, which AllocationError::message turns into text. Views,
 * samplers, query pools and shader modules check creation with QUARN_EXPECT instead. Every wrapper
 * holds a shared_ptr to the DeviceCore, so the device handle is still reachable when its
 * destructor runs.
 */
#include "objects.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

// The switch has no default, so compilers that check enum switches can report a format added
// without a mapping here.
VkFormat vk_format(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8UnormSrgb:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::Bgra8Unorm:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::Bgra8UnormSrgb:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::Rgba16Float:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TextureFormat::R32Float:
        return VK_FORMAT_R32_SFLOAT;
    case TextureFormat::Rgba32Float:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TextureFormat::R32Uint:
        return VK_FORMAT_R32_UINT;
    case TextureFormat::Rg32Uint:
        return VK_FORMAT_R32G32_UINT;
    case TextureFormat::Depth32Float:
        return VK_FORMAT_D32_SFLOAT;
    }
    // Reached only for a value that matches none of the cases above.
    return VK_FORMAT_R8G8B8A8_UNORM;
}

VkCompareOp vk_compare(CompareFunction function) {
    switch (function) {
    case CompareFunction::Never:
        return VK_COMPARE_OP_NEVER;
    case CompareFunction::Less:
        return VK_COMPARE_OP_LESS;
    case CompareFunction::Equal:
        return VK_COMPARE_OP_EQUAL;
    case CompareFunction::LessEqual:
        return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::Greater:
        return VK_COMPARE_OP_GREATER;
    case CompareFunction::NotEqual:
        return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::GreaterEqual:
        return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::Always:
        return VK_COMPARE_OP_ALWAYS;
    }
    // An unmatched value falls back to a comparison that passes every time, not one that rejects
    // everything.
    return VK_COMPARE_OP_ALWAYS;
}

VkBufferObject::VkBufferObject(std::shared_ptr<DeviceCore> core, const BufferDesc& desc)
    : Buffer(desc.label, desc.size, desc.usage), m_core(std::move(core)) {
    // Vulkan forbids empty buffers; the layer keeps a few bytes behind a zero-sized one.
    m_allocated = std::max<std::uint64_t>((desc.size + 3) & ~std::uint64_t{3}, 4);
    // Vulkan is given the rounded size, while the Buffer base and the error reports keep
    // desc.size. Rounding goes up to a multiple of 4: 5 becomes (5 + 3) & ~3 = 8, 8 stays 8, and 0
    // is lifted to 4.
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = m_allocated;
    // Both copy directions are enabled whatever desc.usage says. MapRead and MapWrite add no
    // Vulkan usage bit; they only steer the choice of memory below.
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (has(desc.usage, BufferUsage::Index))
        info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (has(desc.usage, BufferUsage::Vertex))
        info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (has(desc.usage, BufferUsage::Uniform))
        info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (has(desc.usage, BufferUsage::Storage))
        info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (has(desc.usage, BufferUsage::TexelBuffer))
        info.usage |= VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    // With exclusive sharing, use from a second queue family needs an ownership transfer to keep
    // the contents.
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // A refusal records why and leaves the object without the handles it could not make.
    using Call = AllocationError::Call;
    // Failures are recorded rather than thrown, so the constructor returns normally and a caller
    // has to look at m_failure before using the buffer. Handles already made stay in the members
    // for the destructor to release.
    const auto driver_refused = [&](Call call, VkResult result) {
        m_failure = AllocationError{AllocationError::BufferDriver{desc.label, desc.size, call, result}};
    };
    if (VkResult result = vkCreateBuffer(m_core->device, &info, nullptr, &m_buffer); result != VK_SUCCESS) {
        // The handle is reset because the destructor passes it to vkDestroyBuffer, which ignores a
        // null handle but not a stale one.
        m_buffer = VK_NULL_HANDLE;
        driver_refused(Call::CreateBuffer, result);
        return;
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(m_core->device, m_buffer, &needs);
    // Either map flag is enough to put the buffer in host-visible memory and keep it mapped.
    bool mappable = has(desc.usage, BufferUsage::MapRead) || has(desc.usage, BufferUsage::MapWrite);
    std::optional<std::uint32_t> type;
    if (mappable) {
        // Reading uncached memory from the CPU is slow, so buffers mapped for reading ask for
        // cached memory as a preference. Visible and coherent are passed separately; coherence is
        // what lets host writes, such as the memset below, go without an explicit flush.
        VkMemoryPropertyFlags prefer = has(desc.usage, BufferUsage::MapRead) ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0;
        type = m_core->find_memory_type(needs.memoryTypeBits,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, prefer);
    } else {
        type = m_core->find_memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
    if (!type) {
        // The buffer handle exists by now and m_memory does not; the destructor copes with that
        // mix.
        m_failure = AllocationError{AllocationError::BufferNoMemoryType{desc.label, desc.size}};
        return;
    }
    // Past the largest allocation or its heap the request is invalid, not merely refused.
    const VkMemoryHeap& heap = m_core->memory.memoryHeaps[m_core->memory.memoryTypes[*type].heapIndex];
    // The tighter limit wins: a 4 GiB allocation limit on a 256 MiB heap gives 256 MiB.
    const std::uint64_t largest = std::min<std::uint64_t>(m_core->max_allocation, heap.size);
    // The test uses needs.size, which may include driver padding, but the report carries
    // desc.size. A message can therefore show a buffer size that is not itself above the stated
    // limit.
    if (needs.size > largest) {
        m_failure = AllocationError{AllocationError::BufferOverLargest{desc.label, desc.size, largest}};
        return;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = *type;
    if (VkResult result = vkAllocateMemory(m_core->device, &alloc, nullptr, &m_memory); result != VK_SUCCESS) {
        m_memory = VK_NULL_HANDLE;
        driver_refused(Call::AllocateMemory, result);
        return;
    }
    vkBindBufferMemory(m_core->device, m_buffer, m_memory, 0);
    if (mappable) {
        void* pointer = nullptr;
        if (VkResult result = vkMapMemory(m_core->device, m_memory, 0, VK_WHOLE_SIZE, 0, &pointer); result != VK_SUCCESS) {
            // m_host is left unassigned on this path, although the buffer and its memory were
            // created and bound.
            driver_refused(Call::MapMemory, result);
            return;
        }
        // The mapping lasts as long as the memory: nothing here unmaps it, and vkFreeMemory ends
        // it implicitly.
        m_host = static_cast<std::byte*>(pointer);
        // Fresh device memory has undefined contents, so mappable buffers are zeroed by the host
        // here. Other buffers get no clear in this constructor.
        std::memset(m_host, 0, static_cast<std::size_t>(m_allocated));
    }
    m_core->name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(m_buffer), desc.label);
}

// Works for a partly built buffer too, since destroying or freeing a null handle does nothing.
VkBufferObject::~VkBufferObject() {
    vkDestroyBuffer(m_core->device, m_buffer, nullptr);
    vkFreeMemory(m_core->device, m_memory, nullptr);
}

VkViewObject::VkViewObject(std::shared_ptr<Texture> texture, std::shared_ptr<DeviceCore> core, VkImage image,
                           VkFormat format, VkImageAspectFlags aspect, std::uint32_t base, std::uint32_t count, bool array,
                           bool volume)
    : TextureView(std::move(texture), base, count, array), m_core(std::move(core)) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    // Volume is tested before array, so a 3D texture gets a 3D view whatever the array flag says.
    // An array view of a single layer is still a 2D_ARRAY view, as its type must match what the
    // shader declares.
    info.viewType = volume ? VK_IMAGE_VIEW_TYPE_3D : array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    // Mip level 0 and one level, matching the single mip level that textures are created with.
    info.subresourceRange = {aspect, 0, 1, base, count};
    // The creation call is the macro's argument, so m_view is filled only when QUARN_EXPECT
    // evaluates its condition. The sampler, query pool and shader module constructors depend on
    // the same thing.
    QUARN_EXPECT(vkCreateImageView(m_core->device, &info, nullptr, &m_view) == VK_SUCCESS, "image view creation succeeds");
}

VkViewObject::~VkViewObject() { vkDestroyImageView(m_core->device, m_view, nullptr); }

VkTextureObject::VkTextureObject(std::shared_ptr<DeviceCore> core, const TextureDesc& desc)
    : Texture(desc), m_core(std::move(core)) {
    bool volume = desc.dimension == TextureDimension::D3;
    QUARN_EXPECT(desc.width > 0 && desc.height > 0 && desc.array_layers > 0 && desc.depth > 0, "textures have a size");
    QUARN_EXPECT(volume ? desc.array_layers == 1 && !is_depth(desc.format) : desc.depth == 1,
                 "3D textures have one layer and colour texels, 2D textures one slice");
    m_format = vk_format(desc.format);
    // Views reuse this aspect and m_format, so both are settled before any view can be made.
    m_aspect = is_depth(desc.format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    info.format = m_format;
    info.extent = {desc.width, desc.height, desc.depth};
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
    // The first use has to transition the image out of the undefined layout.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // A refused texture holds no handles, so the device's clear never reaches it.
    using Call = AllocationError::Call;
    // Unlike the buffer constructor, this releases what was made so far and nulls both handles, so
    // the destructor later has nothing left to free. The third extent in the report is depth for a
    // volume and the layer count otherwise: a 64x64 texture with 6 layers reports 64x64x6.
    const auto refuse = [&](Call call, VkResult result) {
        if (m_memory != VK_NULL_HANDLE)
            vkFreeMemory(m_core->device, m_memory, nullptr);
        if (m_image != VK_NULL_HANDLE)
            vkDestroyImage(m_core->device, m_image, nullptr);
        m_memory = VK_NULL_HANDLE;
        m_image = VK_NULL_HANDLE;
        m_failure = AllocationError{AllocationError::TextureDriver{
            desc.label, desc.width, desc.height, volume ? desc.depth : desc.array_layers, call, result}};
    };
    if (VkResult result = vkCreateImage(m_core->device, &info, nullptr, &m_image); result != VK_SUCCESS) {
        // Cleared first, because refuse destroys any image handle that is not null.
        m_image = VK_NULL_HANDLE;
        refuse(Call::CreateImage, result);
        return;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(m_core->device, m_image, &needs);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = m_core->memory_type(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (VkResult result = vkAllocateMemory(m_core->device, &alloc, nullptr, &m_memory); result != VK_SUCCESS) {
        m_memory = VK_NULL_HANDLE;
        refuse(Call::AllocateMemory, result);
        return;
    }
    if (VkResult result = vkBindImageMemory(m_core->device, m_image, m_memory, 0); result != VK_SUCCESS) {
        // Both handles are live here, so refuse frees the memory and destroys the image.
        refuse(Call::BindImageMemory, result);
        return;
    }
    m_core->name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(m_image), desc.label);
}

// Wraps an image that someone else owns and must keep alive while this object and its views use
// it. No memory is attached, and the aspect is fixed to colour without consulting the format, so
// depth images do not belong here.
VkTextureObject::VkTextureObject(std::shared_ptr<DeviceCore> core, const TextureDesc& desc, VkImage borrowed)
    : Texture(desc), m_core(std::move(core)), m_image(borrowed), m_owned(false) {
    m_format = vk_format(desc.format);
    m_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
}

VkTextureObject::~VkTextureObject() {
    if (!m_owned)
        return;
    vkDestroyImage(m_core->device, m_image, nullptr);
    vkFreeMemory(m_core->device, m_memory, nullptr);
}

// Uses shared_from_this, so the texture must already be managed by a shared_ptr. With 6 layers,
// base_layer 2 and no layer_count, count is 6 - 2 = 4 and the view is an array.
std::shared_ptr<TextureView> VkTextureObject::create_view(const TextureViewDesc& desc) {
    std::uint32_t layers = desc_layers();
    QUARN_EXPECT(desc.base_layer < layers, "a view starts inside the texture");
    std::uint32_t count = desc.layer_count.value_or(layers - desc.base_layer);
    // The earlier check on base_layer keeps this subtraction from wrapping below zero.
    QUARN_EXPECT(count >= 1 && count <= layers - desc.base_layer, "a view's layers lie inside the texture");
    bool volume = dimension() == TextureDimension::D3;
    // Leaving out layer_count on a layered 2D texture implies an array view even when one layer
    // remains, as with base_layer 5 of 6. An explicit layer_count of 1 gives a plain 2D view
    // unless desc.array is set.
    bool array = !volume && (desc.array || (!desc.layer_count && layers > 1));
    QUARN_EXPECT(array || count == 1, "a 2D view shows one layer");
    return std::make_shared<VkViewObject>(shared_from_this(), m_core, m_image, m_format, m_aspect, desc.base_layer, count,
                                          array, volume);
}

VkSamplerObject::VkSamplerObject(std::shared_ptr<DeviceCore> core, const SamplerDesc& desc, bool anisotropy)
    : Sampler(desc), m_core(std::move(core)) {
    auto address = [](AddressMode mode) {
        switch (mode) {
        case AddressMode::ClampToEdge:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        case AddressMode::Repeat:
            return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case AddressMode::MirrorRepeat:
            return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        }
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    auto filter = [](FilterMode mode) { return mode == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; };
    // Vulkan requires maxLod to be no smaller than minLod.
    QUARN_EXPECT(desc.max_anisotropy >= 1 && desc.lod_min_clamp <= desc.lod_max_clamp, "sampler settings are ordered");
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter(desc.mag_filter);
    info.minFilter = filter(desc.min_filter);
    info.mipmapMode = desc.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address(desc.address_u);
    info.addressModeV = address(desc.address_v);
    info.addressModeW = address(desc.address_w);
    info.minLod = desc.lod_min_clamp;
    info.maxLod = desc.lod_max_clamp;
    // Both the caller's flag and a maximum above 1 are needed. With the flag off, a maximum of 16
    // is still written below but Vulkan ignores it.
    info.anisotropyEnable = anisotropy && desc.max_anisotropy > 1 ? VK_TRUE : VK_FALSE;
    info.maxAnisotropy = static_cast<float>(desc.max_anisotropy);
    info.compareEnable = desc.compare ? VK_TRUE : VK_FALSE;
    // Ignored by Vulkan while compareEnable is false, so the fallback only keeps the field a valid
    // value.
    info.compareOp = desc.compare ? vk_compare(*desc.compare) : VK_COMPARE_OP_ALWAYS;
    // Has no effect with these address modes, as none of them clamps to the border.
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    QUARN_EXPECT(vkCreateSampler(m_core->device, &info, nullptr, &m_sampler) == VK_SUCCESS, "sampler creation succeeds");
    m_core->name(VK_OBJECT_TYPE_SAMPLER, reinterpret_cast<std::uint64_t>(m_sampler), desc.label);
}

VkSamplerObject::~VkSamplerObject() { vkDestroySampler(m_core->device, m_sampler, nullptr); }

VkQueryObject::VkQueryObject(std::shared_ptr<DeviceCore> core, const QuerySetDesc& desc)
    : QuerySet(desc), m_core(std::move(core)) {
    QUARN_EXPECT(desc.count > 0, "query sets hold queries");
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    // Any type other than Timestamp becomes an occlusion pool.
    info.queryType = desc.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
    info.queryCount = desc.count;
    QUARN_EXPECT(vkCreateQueryPool(m_core->device, &info, nullptr, &m_pool) == VK_SUCCESS, "query pool creation succeeds");
    // Reset on the host so that a resolve of a query never written reads as unavailable.
    vkResetQueryPool(m_core->device, m_pool, 0, desc.count);
    m_core->name(VK_OBJECT_TYPE_QUERY_POOL, reinterpret_cast<std::uint64_t>(m_pool), desc.label);
}

VkQueryObject::~VkQueryObject() { vkDestroyQueryPool(m_core->device, m_pool, nullptr); }

VkShaderObject::VkShaderObject(std::shared_ptr<DeviceCore> core, std::string_view label, std::span<const std::uint32_t> spirv)
    : ShaderModule(std::string(label)), m_core(std::move(core)) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, not words: 5 words of SPIR-V give 20. The words are only
    // read during the creation call, so the caller's span need not outlive the constructor.
    info.codeSize = spirv.size_bytes();
    info.pCode = spirv.data();
    QUARN_EXPECT(vkCreateShaderModule(m_core->device, &info, nullptr, &m_module) == VK_SUCCESS,
                 "shader module creation succeeds");
    m_core->name(VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(m_module), label);
}

VkShaderObject::~VkShaderObject() { vkDestroyShaderModule(m_core->device, m_module, nullptr); }

} // namespace quarn_gpu::vulkan

namespace quarn_gpu {

// Dispatches on the alternative held in value. Text needs an overload for each alternative, so
// adding one without a matching operator() fails to compile here.
std::string AllocationError::message() const {
    struct Text {
        std::string operator()(const BufferDriver& e) const {
            return fmt::format("buffer {} of {} B: {}: {}", e.label, e.size, call_name(e.call),
                               vulkan::result_text(static_cast<VkResult>(e.result)));
        }
        std::string operator()(const BufferNoMemoryType& e) const {
            return fmt::format("buffer {} of {} B: no memory type holds it", e.label, e.size);
        }
        // Prints the requested size beside the limit computed in the buffer constructor.
        std::string operator()(const BufferOverLargest& e) const {
            return fmt::format("buffer {} of {} B: exceeds the device's largest allocation of {} B", e.label, e.size,
                               e.largest);
        }
        std::string operator()(const BufferRefused& e) const {
            return fmt::format("buffer {} of {} B: refused by the recording device", e.label, e.size);
        }
        std::string operator()(const TextureDriver& e) const {
            return fmt::format("texture {} of {}x{}x{}: {}: {}", e.label, e.width, e.height, e.layers, call_name(e.call),
                               vulkan::result_text(static_cast<VkResult>(e.result)));
        }
        std::string operator()(const TextureRefused& e) const {
            return fmt::format("texture {} of {} texels: refused by the recording device", e.label, e.texels);
        }
        // Returns views of string literals, which stay valid for the whole program.
        static std::string_view call_name(Call call) {
            switch (call) {
            case Call::CreateBuffer:
                return "vkCreateBuffer";
            case Call::CreateImage:
                return "vkCreateImage";
            case Call::AllocateMemory:
                return "vkAllocateMemory";
            case Call::BindImageMemory:
                return "vkBindImageMemory";
            case Call::MapMemory:
                return "vkMapMemory";
            }
            return "a Vulkan call";
        }
    };
    return std::visit(Text{}, value);
}

} // namespace quarn_gpu
