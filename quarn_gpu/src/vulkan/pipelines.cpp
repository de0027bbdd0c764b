/*
 * Builds Vulkan descriptor layouts, pipelines and bind groups from the layer's descriptions, and
 * records the barriers that order commands. A bind group layout fixes the descriptor types, a
 * pipeline layout collects such layouts, and pipelines and bind groups are then made against them.
 * Creating a bind group also works out the stages, accesses and image layout of each resource it
 * binds, in the form SyncTracker::use takes. The tracker compares such uses with what the command
 * buffer has already done and records at most one barrier command for them; restore() then puts
 * moved layers back and forgets everything but the writes.
 */
#include "objects.hpp"

#include <algorithm>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

namespace {

// Layout creation, pool sizing and descriptor writes all take the type from here, so the three
// agree for a given entry. Both storage kinds share one descriptor type; that one of them is
// read-only shows up only in the accesses binding_scope() gives.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& entry) {
    switch (entry.type) {
    case BindingType::Uniform:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingType::Storage:
    case BindingType::ReadOnlyStorage:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingType::Texture:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingType::Sampler:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingType::StorageTexture:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingType::TexelBuffer:
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    }
    // Reached only by a value that has no case above.
    return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// The result fixes both the component count and the numeric class the shader input sees: Uint32x2
// reads two unsigned 32-bit integers, with no conversion to float.
VkFormat vertex_format(VertexFormat format) {
    switch (format) {
    case VertexFormat::Float32:
        return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float32x2:
        return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float32x3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float32x4:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Uint32:
        return VK_FORMAT_R32_UINT;
    case VertexFormat::Uint32x2:
        return VK_FORMAT_R32G32_UINT;
    case VertexFormat::Uint32x4:
        return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::Sint32:
        return VK_FORMAT_R32_SINT;
    }
    return VK_FORMAT_R32_SFLOAT;
}

// None of these factors reads the blend constant, which is why the pipeline can leave its blend
// constants at zero.
VkBlendFactor blend_factor(BlendFactor factor) {
    switch (factor) {
    case BlendFactor::Zero:
        return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One:
        return VK_BLEND_FACTOR_ONE;
    case BlendFactor::SrcAlpha:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DstAlpha:
        return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    }
    return VK_BLEND_FACTOR_ONE;
}

// Subtract gives source minus destination and ReverseSubtract destination minus source, each after
// its factor is applied. Vulkan ignores the factors for Min and Max.
VkBlendOp blend_op(BlendOperation op) {
    switch (op) {
    case BlendOperation::Add:
        return VK_BLEND_OP_ADD;
    case BlendOperation::Subtract:
        return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min:
        return VK_BLEND_OP_MIN;
    case BlendOperation::Max:
        return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

VkPrimitiveTopology topology(PrimitiveTopology t) {
    switch (t) {
    case PrimitiveTopology::TriangleList:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveTopology::TriangleStrip:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case PrimitiveTopology::LineList:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::LineStrip:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveTopology::PointList:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    }
    return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

} // namespace

// Translates the set bit by bit, so Vertex with Fragment gives both Vulkan bits and an empty set
// gives 0, a binding that no stage can see. shader_stages() does the same for the wider flags that
// barriers use.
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

// Each entry becomes a binding of exactly one descriptor, never an array. VkBindGroupObject relies
// on this when it counts one pool descriptor per entry.
VkBindGroupLayoutObject::VkBindGroupLayoutObject(std::shared_ptr<DeviceCore> core, const BindGroupLayoutDesc& desc)
    : BindGroupLayout(desc), m_core(std::move(core)) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& entry : desc.entries)
        bindings.push_back({entry.binding, descriptor_type(entry), 1, stage_flags(entry.visibility), nullptr});
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    QUARN_EXPECT(vkCreateDescriptorSetLayout(m_core->device, &info, nullptr, &m_layout) == VK_SUCCESS,
                 "descriptor set layout creation succeeds");
    m_core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, reinterpret_cast<std::uint64_t>(m_layout), desc.label);
}

// The shared m_core keeps the device core alive until this call has run; the other destructors
// here depend on the same thing.
VkBindGroupLayoutObject::~VkBindGroupLayoutObject() { vkDestroyDescriptorSetLayout(m_core->device, m_layout, nullptr); }

VkPipelineLayoutObject::VkPipelineLayoutObject(std::shared_ptr<DeviceCore> core, const PipelineLayoutDesc& desc)
    : PipelineLayout(desc), m_core(std::move(core)) {
    std::vector<VkDescriptorSetLayout> sets;
    // A group's position in the list becomes its descriptor set number: the third group is set 2
    // in the shaders. The downcast is unchecked, so the group must have been made by this backend,
    // as must the objects cast in the pipeline and bind group constructors.
    for (const auto& group : desc.groups)
        sets.push_back(static_cast<VkBindGroupLayoutObject&>(*group).handle());
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = static_cast<std::uint32_t>(sets.size());
    info.pSetLayouts = sets.data();
    QUARN_EXPECT(vkCreatePipelineLayout(m_core->device, &info, nullptr, &m_layout) == VK_SUCCESS,
                 "pipeline layout creation succeeds");
    m_core->name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(m_layout), desc.label);
}

VkPipelineLayoutObject::~VkPipelineLayoutObject() { vkDestroyPipelineLayout(m_core->device, m_layout, nullptr); }

// The base class is initialised from desc.layout before the body checks it. A compute pipeline has
// a single stage, so the stage is written straight into the create info.
VkComputePipelineObject::VkComputePipelineObject(std::shared_ptr<DeviceCore> core, const ComputePipelineDesc& desc)
    : ComputePipeline(desc.label, desc.layout), m_core(std::move(core)) {
    QUARN_EXPECT(desc.layout != nullptr && desc.module != nullptr, "a compute pipeline has a layout and a module");
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = static_cast<VkShaderObject&>(*desc.module).handle();
    // Borrowed from the description, which has to stay alive until the pipeline has been created.
    info.stage.pName = desc.entry_point.c_str();
    info.layout = static_cast<VkPipelineLayoutObject&>(*desc.layout).handle();
    QUARN_EXPECT(vkCreateComputePipelines(m_core->device, VK_NULL_HANDLE, 1, &info, nullptr, &m_pipeline) == VK_SUCCESS,
                 "compute pipeline creation succeeds");
    m_core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(m_pipeline), desc.label);
}

VkComputePipelineObject::~VkComputePipelineObject() { vkDestroyPipeline(m_core->device, m_pipeline, nullptr); }

// Fills one create info from many local structs and vectors. Vulkan reads them through pointers
// during the final call, so each must stay in scope, and each vector must have stopped growing
// before its data() is taken.
VkRenderPipelineObject::VkRenderPipelineObject(std::shared_ptr<DeviceCore> core, const RenderPipelineDesc& desc)
    : RenderPipeline(desc), m_core(std::move(core)) {
    QUARN_EXPECT(desc.layout != nullptr && desc.vertex.shader.module != nullptr &&
                     (!desc.fragment || desc.fragment->shader.module != nullptr),
                 "a render pipeline has a layout and its stages' modules");
    // The fragment stage is optional: with depth state alone the pipeline has one shader stage and
    // no colour targets.
    QUARN_EXPECT(desc.fragment || desc.depth_stencil, "a render pipeline writes colour or depth");
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    VkPipelineShaderStageCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    vertex.stage = VK_SHADER_STAGE_VERTEX_BIT;
    vertex.module = static_cast<VkShaderObject&>(*desc.vertex.shader.module).handle();
    vertex.pName = desc.vertex.shader.entry_point.c_str();
    stages.push_back(vertex);
    if (desc.fragment) {
        VkPipelineShaderStageCreateInfo fragment{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        fragment.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        fragment.module = static_cast<VkShaderObject&>(*desc.fragment->shader.module).handle();
        fragment.pName = desc.fragment->shader.entry_point.c_str();
        stages.push_back(fragment);
    }

    std::vector<VkVertexInputBindingDescription> buffers;
    std::vector<VkVertexInputAttributeDescription> attributes;
    // The index in the list is the Vulkan binding number, so the second layout is read from the
    // vertex buffer bound at slot 1. Attributes of all slots go into one list and find their
    // buffer through the slot stored with them.
    for (std::uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
        const VertexBufferLayout& layout = desc.vertex.buffers[slot];
        buffers.push_back({slot, layout.stride,
                           layout.step == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const VertexAttribute& a : layout.attributes) {
            // An attribute may end exactly at the stride: a 12-byte Float32x3 at offset 12 needs a
            // stride of at least 24, and a stride of 20 fails.
            QUARN_EXPECT(a.offset + vertex_format_size(a.format) <= layout.stride, "vertex attributes lie inside the stride");
            attributes.push_back({a.location, slot, vertex_format(a.format), a.offset});
        }
    }
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(buffers.size());
    input.pVertexBindingDescriptions = buffers.data();
    input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    input.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Primitive restart stays off, so no index value cuts a strip in two.
    assembly.topology = topology(desc.primitive.topology);

    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are given here. The rectangles are dynamic state and must be set on the
    // command buffer before drawing, which lets one pipeline serve targets of different sizes.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = desc.primitive.cull == CullMode::Back    ? VK_CULL_MODE_BACK_BIT
                      : desc.primitive.cull == CullMode::Front ? VK_CULL_MODE_FRONT_BIT
                                                               : VK_CULL_MODE_NONE;
    // Render passes flip the viewport, which keeps counter-clockwise clip-space triangles the
    // counter-clockwise ones in Vulkan's sense.
    raster.frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Vulkan requires a width of exactly 1 unless the wide lines feature is enabled; the zero left
    // by initialisation would be invalid.
    raster.lineWidth = 1.0f;
    // A clamp alone does not switch the bias on: with a constant and slope of 0 there is nothing
    // to clamp, and the feature check below is skipped too.
    if (desc.depth_stencil &&
        (desc.depth_stencil->bias_constant != 0 || desc.depth_stencil->bias_slope_scale != 0.0f)) {
        raster.depthBiasEnable = VK_TRUE;
        raster.depthBiasConstantFactor = static_cast<float>(desc.depth_stencil->bias_constant);
        raster.depthBiasSlopeFactor = desc.depth_stencil->bias_slope_scale;
        // A clamp of 0 means no clamping in Vulkan, so it is accepted on every device; any other
        // value needs the device feature.
        QUARN_EXPECT(desc.depth_stencil->bias_clamp == 0.0f || m_core->depth_bias_clamp,
                     "a depth bias clamp is used only where the device offers it");
        raster.depthBiasClamp = desc.depth_stencil->bias_clamp;
    }

    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // One sample per pixel, so the pipeline fits only single-sampled attachments.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    if (desc.depth_stencil) {
        // The test is on even when a caller only wants depth written, because Vulkan writes no
        // depth while the test is disabled. Without depth state the struct stays zeroed and
        // neither happens. Stencil testing is off in both cases.
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = desc.depth_stencil->depth_write ? VK_TRUE : VK_FALSE;
        depth.depthCompareOp = vk_compare(desc.depth_stencil->compare);
    }

    // These two lists grow together: entry i of each describes colour attachment i, and Vulkan
    // needs the blend and format counts to match.
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> color_formats;
    if (desc.fragment)
        for (const ColorTargetState& target : desc.fragment->targets) {
            // Zeroed, so a target without a blend state overwrites the attachment with the
            // shader's output.
            VkPipelineColorBlendAttachmentState b{};
            if (target.blend) {
                b.blendEnable = VK_TRUE;
                b.srcColorBlendFactor = blend_factor(target.blend->color.src);
                b.dstColorBlendFactor = blend_factor(target.blend->color.dst);
                b.colorBlendOp = blend_op(target.blend->color.operation);
                b.srcAlphaBlendFactor = blend_factor(target.blend->alpha.src);
                b.dstAlphaBlendFactor = blend_factor(target.blend->alpha.dst);
                b.alphaBlendOp = blend_op(target.blend->alpha.operation);
            }
            // Cast without translation, so the layer's mask has to use Vulkan's bits: red 1, green
            // 2, blue 4, alpha 8. A mask of 7 writes colour and leaves alpha as it was.
            b.colorWriteMask = static_cast<VkColorComponentFlags>(target.write_mask);
            blends.push_back(b);
            color_formats.push_back(vk_format(target.format));
        }
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = static_cast<std::uint32_t>(blends.size());
    blend.pAttachments = blends.data();

    VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    // The pipeline is built for dynamic rendering and has no render pass object. The attachment
    // formats named here must match those of the rendering it is used in; an undefined depth
    // format means no depth attachment.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    rendering.pColorAttachmentFormats = color_formats.data();
    rendering.depthAttachmentFormat = desc.depth_stencil ? vk_format(desc.depth_stencil->format) : VK_FORMAT_UNDEFINED;

    // The second member is pNext, which is how the attachment formats reach pipeline creation.
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = static_cast<std::uint32_t>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = static_cast<VkPipelineLayoutObject&>(*desc.layout).handle();
    // No pipeline cache is passed, so each construction asks the driver for the pipeline afresh.
    QUARN_EXPECT(vkCreateGraphicsPipelines(m_core->device, VK_NULL_HANDLE, 1, &info, nullptr, &m_pipeline) == VK_SUCCESS,
                 "render pipeline creation succeeds");
    m_core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(m_pipeline), desc.label);
}

VkRenderPipelineObject::~VkRenderPipelineObject() { vkDestroyPipeline(m_core->device, m_pipeline, nullptr); }

// Makes a pool and a set, gathers one descriptor write per bound resource, and applies them all in
// a single update. Along the way it stores the scopes the tracker needs and shared references to
// the resources.
VkBindGroupObject::VkBindGroupObject(std::shared_ptr<DeviceCore> core, const BindGroupDesc& desc)
    : BindGroup(desc.label, desc.layout), m_core(std::move(core)) {
    const auto& entries = desc.layout->desc().entries;
    std::vector<VkDescriptorPoolSize> sizes;
    for (const auto& e : entries) {
        VkDescriptorType type = descriptor_type(e);
        // Grouped by descriptor type and not by binding type: one Uniform, one Storage and one
        // ReadOnlyStorage entry give one uniform descriptor and two storage descriptors.
        auto size = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.type == type; });
        if (size == sizes.end())
            sizes.push_back({type, 1});
        else
            ++size->descriptorCount;
    }
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The pool serves this one set, which is never freed by itself; destroying the pool releases
    // it.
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
    // Returns a copy of the layout entry. The binding must exist in the layout, since the search
    // result is dereferenced as it comes.
    auto entry_of = [&](std::uint32_t binding) {
        return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.binding == binding; });
    };
    // Sized in full before any write is added, because the writes point at the elements and a
    // growing vector would move them.
    std::vector<VkDescriptorBufferInfo> buffer_infos(desc.entries.size());
    std::vector<VkDescriptorImageInfo> image_infos(desc.textures.size() + desc.samplers.size());
    std::vector<VkWriteDescriptorSet> writes;
    // The reference is good only until the next write is added, as the vector may then reallocate.
    // Callers therefore set the info pointer in the same statement.
    auto write = [&](std::uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
        VkWriteDescriptorSet& w = writes.emplace_back(VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
        w.dstSet = m_set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        return w;
    };
    for (std::size_t i = 0; i < desc.entries.size(); ++i) {
        const BufferBinding& b = desc.entries[i];
        auto& buffer = static_cast<VkBufferObject&>(*b.buffer);
        // Without a size the binding runs from the offset to the end of the buffer.
        buffer_infos[i] = {buffer.handle(), b.offset, b.size ? *b.size : VK_WHOLE_SIZE};
        write(b.binding, descriptor_type(entry_of(b.binding))).pBufferInfo = &buffer_infos[i];
        // Shares ownership of the buffer, which also keeps the raw pointer in the matching
        // BufferUse valid for the group's lifetime.
        m_buffers.push_back(b.buffer);
        m_buffer_uses.push_back(BufferUse{&buffer, binding_scope(entry_of(b.binding))});
    }
    // Runs on through the sampler loop below: with two textures and one sampler, the textures take
    // infos 0 and 1 and the sampler takes 2.
    std::size_t image = 0;
    for (const TextureBinding& t : desc.textures) {
        // The lookup returns a temporary copy, whose life this reference extends to the end of the
        // iteration.
        const auto& entry = entry_of(t.binding);
        auto* texture = static_cast<VkTextureObject*>(t.view->texture().get());
        // The descriptor and the ImageUse get the same layout, so the tracker moves the layers to
        // precisely what the descriptor promises. Storage textures use the general layout, which
        // is also the resting one, so they need no move from rest.
        VkImageLayout layout = entry.type == BindingType::StorageTexture ? VK_IMAGE_LAYOUT_GENERAL
                               : is_depth(texture->format())             ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL
                                                                         : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        image_infos[image] = {VK_NULL_HANDLE, static_cast<VkViewObject&>(*t.view).handle(), layout};
        write(t.binding, descriptor_type(entry)).pImageInfo = &image_infos[image++];
        m_images.push_back(ImageUse{texture, t.view->base_layer(), t.view->layer_count(), layout, binding_scope(entry)});
        m_keep.push_back(t.view);
    }
    // Also sized up front, since the descriptor writes point into it. The member list m_views
    // grows in the loop and serves only the destructor.
    std::vector<VkBufferView> views(desc.texel_buffers.size());
    for (std::size_t i = 0; i < desc.texel_buffers.size(); ++i) {
        const TexelBufferBinding& b = desc.texel_buffers[i];
        auto& buffer = static_cast<VkBufferObject&>(*b.buffer);
        VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
        info.buffer = buffer.handle();
        info.format = vk_format(b.format);
        info.offset = b.offset;
        // The open-ended range is worked out here: a 1024-byte buffer with offset 256 gives 768
        // bytes.
        info.range = b.size ? *b.size : b.buffer->size() - b.offset;
        QUARN_EXPECT(vkCreateBufferView(m_core->device, &info, nullptr, &views[i]) == VK_SUCCESS,
                     "buffer view creation succeeds");
        m_views.push_back(views[i]);
        write(b.binding, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER).pTexelBufferView = &views[i];
        m_buffers.push_back(b.buffer);
        m_buffer_uses.push_back(BufferUse{&buffer, binding_scope(entry_of(b.binding))});
    }
    for (const SamplerBinding& s : desc.samplers) {
        // A sampler descriptor reads only the sampler handle, so the view and layout stay empty.
        // Samplers hold no memory to order, hence no use is recorded for them.
        image_infos[image] = {static_cast<VkSamplerObject&>(*s.sampler).handle(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        write(s.binding, VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &image_infos[image++];
        m_keep.push_back(s.sampler);
    }
    vkUpdateDescriptorSets(m_core->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    m_core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(m_set), desc.label);
}

// The pool goes first and takes the set with it, so no descriptor still names a buffer view when
// the views are destroyed. The shared references are released after this body.
VkBindGroupObject::~VkBindGroupObject() {
    vkDestroyDescriptorPool(m_core->device, m_pool, nullptr);
    for (VkBufferView view : m_views)
        vkDestroyBufferView(m_core->device, view, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Layouts and barriers

namespace {

// The tracker's definition of a write. An access missing from this mask counts as a read in
// writes() and is dropped by written().
constexpr VkAccessFlags2 kWriteAccesses = VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                                          VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                          VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                          VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_HOST_WRITE_BIT |
                                          VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 kShaderStages =
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 kDepthStages =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
// Creation clears and every copy.
constexpr SyncScope kTransferWrite{VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                                   VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT};

VkPipelineStageFlags2 shader_stages(ShaderStage stages) {
    VkPipelineStageFlags2 flags = 0;
    if (has(stages, ShaderStage::Vertex))
        flags |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    if (has(stages, ShaderStage::Fragment))
        flags |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    if (has(stages, ShaderStage::Compute))
        flags |= VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    return flags;
}

// Covers a single array layer and mip level 0 only. The ignored queue families mean that ownership
// does not move between queues.
VkImageMemoryBarrier2 image_barrier(VkTextureObject& texture, std::uint32_t layer, VkImageLayout from_layout,
                                    VkImageLayout to_layout, const SyncScope& from, const SyncScope& to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = from.stages;
    b.srcAccessMask = from.accesses;
    b.dstStageMask = to.stages;
    b.dstAccessMask = to.accesses;
    b.oldLayout = from_layout;
    b.newLayout = to_layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = texture.handle();
    b.subresourceRange = {texture.aspect(), 0, 1, layer, 1};
    return b;
}

void emit(VkCommandBuffer cmd, const SyncScope& from, const SyncScope& to, std::span<const VkImageMemoryBarrier2> images) {
    // Empty source stages mean there is no memory dependency: only the image barriers are
    // recorded, `to` has no effect, and with no images either the command buffer is left
    // untouched.
    if (from.stages == 0 && images.empty())
        return;
    VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    memory.srcStageMask = from.stages;
    memory.srcAccessMask = from.accesses;
    memory.dstStageMask = to.stages;
    memory.dstAccessMask = to.accesses;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = from.stages != 0 ? 1 : 0;
    info.pMemoryBarriers = &memory;
    info.imageMemoryBarrierCount = static_cast<std::uint32_t>(images.size());
    info.pImageMemoryBarriers = images.data();
    vkCmdPipelineBarrier2(cmd, &info);
}

// What a first use in a command buffer waits for: the writes the usage allows, visible to nothing
// yet, and reads at every stage it allows.
SyncTracker::State unknown_past(const SyncScope& usage) {
    // written() keeps all stages and drops only the read accesses. For a buffer with only Uniform
    // usage that leaves transfer write as the access, but the transfer and all three shader
    // stages, so even a first read finds a write to wait for.
    return SyncTracker::State{usage.written(), {}, usage.stages};
}

// Adds to `from` and `to` the dependency `use` needs after `state`, if any, and moves the state
// past the use.
void order(SyncTracker::State& state, const SyncScope& use, SyncScope& from, SyncScope& to) {
    // Say compute has written a buffer. A vertex read adds compute to `from` and vertex to `to`,
    // and becomes visible; the same read again adds nothing. A following compute write then waits
    // for the first write and for the vertex stage that read it.
    const bool write = use.writes();
    const bool unseen = (use.stages & ~state.visible.stages) != 0 || (use.accesses & ~state.visible.accesses) != 0;
    if (state.writes.stages != 0 && (write || unseen)) {
        from |= state.writes;  // read or write after write
        to |= use;
        state.visible |= use;
    }
    if (write && state.reads != 0) {
        from.stages |= state.reads;  // write after read: execution order is enough
        to.stages |= use.stages;
    }
    // A write makes the older history irrelevant, since it already waits for all of it and later
    // commands need wait only for this write. Reads accumulate, because a later write has to wait
    // for every one of them.
    if (write)
        state = SyncTracker::State{use.written(), {}, 0};
    else
        state.reads |= use.stages;
}

} // namespace

bool SyncScope::writes() const { return (accesses & kWriteAccesses) != 0; }

// The stages are kept even when no write access remains, so callers that collect writes test
// writes() first.
SyncScope SyncScope::written() const { return {stages, accesses & kWriteAccesses}; }

// Starts from the transfer scope whatever the usage says, then adds each permitted use. A vertex
// buffer thus gets the transfer stages plus vertex attribute input.
SyncScope usage_scope(BufferUsage usage) {
    SyncScope scope = kTransferWrite;
    if (has(usage, BufferUsage::Index))
        scope |= {VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT, VK_ACCESS_2_INDEX_READ_BIT};
    if (has(usage, BufferUsage::Vertex))
        scope |= {VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT, VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT};
    if (has(usage, BufferUsage::Uniform))
        scope |= {kShaderStages, VK_ACCESS_2_UNIFORM_READ_BIT};
    if (has(usage, BufferUsage::Storage))
        scope |= {kShaderStages, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT};
    if (has(usage, BufferUsage::TexelBuffer))
        scope |= {kShaderStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    return scope;
}

SyncScope usage_scope(const TextureDesc& desc) {
    SyncScope scope = kTransferWrite;
    if (has(desc.usage, TextureUsage::TextureBinding))
        scope |= {kShaderStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    if (has(desc.usage, TextureUsage::StorageBinding))
        scope |= {kShaderStages, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT};
    // Attachment accesses depend on the format: depth is touched in the early and late fragment
    // tests, colour in the attachment output stage.
    if (has(desc.usage, TextureUsage::RenderAttachment))
        scope |= is_depth(desc.format) ? SyncScope{kDepthStages, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                                                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT}
                                       : SyncScope{VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    return scope;
}

// Narrower than usage_scope(): only the stages that see the binding and the access its type
// permits. A Storage binding counts as a write even if the shader only reads it.
SyncScope binding_scope(const BindGroupLayoutEntry& entry) {
    const VkPipelineStageFlags2 stages = shader_stages(entry.visibility);
    switch (entry.type) {
    case BindingType::Uniform:
        return {stages, VK_ACCESS_2_UNIFORM_READ_BIT};
    case BindingType::ReadOnlyStorage:
        return {stages, VK_ACCESS_2_SHADER_STORAGE_READ_BIT};
    case BindingType::Storage:
    case BindingType::StorageTexture:
        return {stages, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT};
    case BindingType::Texture:
    case BindingType::TexelBuffer:
        return {stages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    case BindingType::Sampler:
        return {};
    }
    return {};
}

SyncTracker::State& SyncTracker::buffer_state(VkBufferObject* buffer) {
    // Only a buffer's first touch fills in the assumed past. One registered through created() is
    // already present with an empty state, so its first use waits for nothing.
    auto [it, added] = m_buffers.try_emplace(buffer);
    if (added)
        it->second = unknown_past(usage_scope(buffer->usage()));
    return it->second;
}

SyncTracker::Layer& SyncTracker::layer_state(VkTextureObject* texture, std::uint32_t layer) {
    auto& layers = m_layers[texture];
    // Touching one layer sets up all layers of the texture, each with its own state and the
    // resting layout. The index must be below the texture's layer count.
    if (layers.empty())
        layers.assign(texture->desc_layers(), Layer{unknown_past(usage_scope(texture->desc())), kRestingLayout});
    return layers[layer];
}

void SyncTracker::use(VkCommandBuffer cmd, std::span<const BufferUse> buffers, std::span<const ImageUse> images) {
    // A resource named twice is used once, with both scopes.
    std::vector<BufferUse> merged_buffers;
    // Without merging, the second mention would look like a later command. A buffer bound both as
    // Uniform and as Storage would then be made to wait for its own write.
    for (const BufferUse& use : buffers) {
        auto same = std::find_if(merged_buffers.begin(), merged_buffers.end(),
                                 [&](const BufferUse& u) { return u.buffer == use.buffer; });
        if (same == merged_buffers.end())
            merged_buffers.push_back(use);
        else
            same->scope |= use.scope;
    }
    // Ranges are split into single layers because they can overlap in part: layers 0 to 3 and 2 to
    // 5 become six entries, with the scopes of layers 2 and 3 combined.
    struct LayerUse {
        VkTextureObject* texture;
        std::uint32_t layer;
        VkImageLayout layout;
        SyncScope scope;
    };
    std::vector<LayerUse> merged_layers;
    for (const ImageUse& use : images)
        for (std::uint32_t layer = use.base; layer < use.base + use.count; ++layer) {
            auto same = std::find_if(merged_layers.begin(), merged_layers.end(), [&](const LayerUse& u) {
                return u.texture == use.texture && u.layer == layer;
            });
            if (same == merged_layers.end()) {
                merged_layers.push_back({use.texture, layer, use.layout, use.scope});
                continue;
            }
            // One command cannot use a layer in two layouts.
            QUARN_EXPECT(same->layout == use.layout, "a command uses each texture layer in one layout");
            same->scope |= use.scope;
        }

    // Dependencies without a layout change are pooled into this one pair for all resources. Each
    // layout change needs an image barrier of its own.
    SyncScope from, to;
    std::vector<VkImageMemoryBarrier2> transitions;
    for (const BufferUse& use : merged_buffers) {
        order(buffer_state(use.buffer), use.scope, from, to);
        if (use.scope.writes())
            m_writes |= use.scope.written();
    }
    for (const LayerUse& use : merged_layers) {
        Layer& layer = layer_state(use.texture, use.layer);
        if (use.scope.writes())
            m_writes |= use.scope.written();
        // Already in the right layout: the layer is ordered just like a buffer, through the shared
        // memory barrier.
        if (layer.layout == use.layout) {
            order(layer.state, use.scope, from, to);
            continue;
        }
        // A layout change writes the layer: it waits for every earlier read and write, and is
        // seen by the use that asked for it.
        const SyncScope earlier{layer.state.writes.stages | layer.state.reads, layer.state.writes.accesses};
        // Built before the tracked layout is overwritten, as it needs the old one as its source.
        transitions.push_back(image_barrier(*use.texture, use.layer, layer.layout, use.layout, earlier, use.scope));
        layer.layout = use.layout;
        // For a reading use the layout change itself stands as the last write, at the reader's
        // stages and with no access left to flush. If fragment shaders sample the layer first and
        // compute samples it next, compute waits for the fragment stage, while another fragment
        // read needs nothing.
        layer.state = use.scope.writes() ? State{use.scope.written(), {}, 0}
                                         : State{{use.scope.stages, 0}, use.scope, use.scope.stages};
    }
    emit(cmd, from, to, transitions);
}

// Dereferences each tracked texture, and the tracker owns none of them, so callers must keep them
// alive until this has run. Layers already at rest get no barrier.
void SyncTracker::restore(VkCommandBuffer cmd) {
    std::vector<VkImageMemoryBarrier2> back;
    for (auto& [texture, layers] : m_layers)
        for (std::uint32_t layer = 0; layer < layers.size(); ++layer)
            if (layers[layer].layout != kRestingLayout) {
                const State& state = layers[layer].state;
                // Handed to later submissions, whose first use waits for the usage's stages.
                back.push_back(image_barrier(*texture, layer, layers[layer].layout, kRestingLayout,
                                             {state.writes.stages | state.reads, state.writes.accesses},
                                             usage_scope(texture->desc())));
            }
    // With both scopes empty only the image barriers are recorded, or nothing if no layer had
    // moved.
    emit(cmd, {}, {}, back);
    // The next use starts again from the assumed past and the resting layout. The collected writes
    // are not cleared and can still be read through writes().
    m_layers.clear();
    m_buffers.clear();
}

// Bypasses the tracker and updates none of its state, so the caller must know the layers' true
// current layout. A count of 0 records nothing.
void transition(VkCommandBuffer cmd, VkTextureObject& texture, std::uint32_t base, std::uint32_t count,
                VkImageLayout from_layout, VkImageLayout to_layout, const SyncScope& from, const SyncScope& to) {
    std::vector<VkImageMemoryBarrier2> images;
    for (std::uint32_t layer = base; layer < base + count; ++layer)
        images.push_back(image_barrier(texture, layer, from_layout, to_layout, from, to));
    emit(cmd, {}, {}, images);
}

void host_barrier(VkCommandBuffer cmd, const SyncScope& written) {
    // If nothing was written the source stages are empty and no barrier is recorded.
    emit(cmd, written, {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}, {});
}

} // namespace quarn_gpu::vulkan
