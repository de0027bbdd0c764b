/*
 * Checks pipeline layouts and bind groups against the device's limits and the layout's entries,
 * and words the refusals for the reader. The layout check counts bindings stage by stage and
 * returns a structured error, whose text is built only when message() is called; the bind group
 * check returns its text directly. Both stop at the first mismatch, so the order of the tests
 * decides which one is reported, and an empty optional means that nothing was found. No state is
 * kept between calls: what the device can filter comes in as a callback.
 */
#include <quarn_gpu/device.hpp>
#include <quarn_gpu/pipeline.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace quarn_gpu {

// Picks the text by the alternative held in the variant. std::visit needs an overload for each
// alternative, so adding one without its text here fails to compile.
std::string LayoutLimitError::message() const {
    struct Text {
        std::string operator()(const BindGroups& e) const {
            return fmt::format("pipeline layout {} has {} bind groups, the device allows {}", e.layout, e.groups,
                               e.allowed);
        }
        std::string operator()(const Bindings& e) const {
            return fmt::format("bind group layout {} has {} bindings, the device allows {}", e.group, e.bindings,
                               e.allowed);
        }
        std::string operator()(const PerStage& e) const {
            return fmt::format("pipeline layout {} has {} {} in one stage, the device allows {}", e.layout, e.used,
                               kind_name(e.kind), e.allowed);
        }
        static std::string_view kind_name(StageBindings kind) {
            switch (kind) {
            case StageBindings::StorageBuffers:
                return "storage buffers";
            case StageBindings::UniformBuffers:
                return "uniform buffers";
            case StageBindings::SampledTextures:
                return "sampled textures";
            case StageBindings::Samplers:
                return "samplers";
            case StageBindings::StorageTextures:
                return "storage textures";
            }
            // Reached only by a value that no case names; the sentence still reads properly with
            // this general word.
            return "bindings";
        }
    };
    return std::visit(Text{}, value);
}

// Tests the number of groups first, then makes one pass per stage over all groups. The size of
// each group is tested inside that pass, so the vertex pass has already covered all groups before
// any per-stage count is judged. A value equal to its limit passes. The group pointers are
// dereferenced untested and must not be null.
std::optional<LayoutLimitError> check_layout_limits(const PipelineLayoutDesc& desc, const Limits& limits) {
    if (desc.groups.size() > limits.max_bind_groups)
        return LayoutLimitError{LayoutLimitError::BindGroups{desc.label, desc.groups.size(), limits.max_bind_groups}};
    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute}) {
        // Reset for each stage but summed over all groups, since the limits apply to one stage of
        // the whole layout. With 5 storage buffers visible to the fragment stage in one group and
        // 4 in another, used is 9, and a limit of 8 gives a PerStage error although neither group
        // exceeds it alone.
        std::uint32_t storage = 0, uniform = 0, textures = 0, samplers = 0, storage_textures = 0;
        for (const auto& group : desc.groups) {
            if (group->desc().entries.size() > limits.max_bindings_per_bind_group)
                return LayoutLimitError{LayoutLimitError::Bindings{group->label(), group->desc().entries.size(),
                                                                   limits.max_bindings_per_bind_group}};
            for (const auto& entry : group->desc().entries) {
                // An entry visible to several stages is counted once in the pass of each of them.
                if (!has(entry.visibility, stage))
                    continue;
                switch (entry.type) {
                case BindingType::Uniform:
                    ++uniform;
                    break;
                case BindingType::Storage:
                // Read-only and writable storage buffers draw on the same limit.
                case BindingType::ReadOnlyStorage:
                    ++storage;
                    break;
                case BindingType::Texture:
                case BindingType::TexelBuffer:  // Vulkan counts uniform texel buffers as sampled images
                    ++textures;
                    break;
                case BindingType::Sampler:
                    ++samplers;
                    break;
                case BindingType::StorageTexture:
                    ++storage_textures;
                    break;
                }
            }
        }
        using Kind = LayoutLimitError::StageBindings;
        struct Count {
            std::uint32_t used, allowed;
            Kind kind;
        };
        // When several kinds are over their limits in one stage, the earliest in this list is the
        // one reported.
        for (const Count& c : {Count{storage, limits.max_storage_buffers_per_shader_stage, Kind::StorageBuffers},
                               Count{uniform, limits.max_uniform_buffers_per_shader_stage, Kind::UniformBuffers},
                               Count{textures, limits.max_sampled_textures_per_shader_stage, Kind::SampledTextures},
                               Count{samplers, limits.max_samplers_per_shader_stage, Kind::Samplers},
                               Count{storage_textures, limits.max_storage_textures_per_shader_stage,
                                     Kind::StorageTextures}})
            if (c.used > c.allowed)
                return LayoutLimitError{LayoutLimitError::PerStage{desc.label, c.kind, c.used, c.allowed}};
    }
    return std::nullopt;
}

namespace {

// Decides by exclusion: a new integer format counts as float until it is named here.
bool is_float_format(TextureFormat format) {
    return !is_depth(format) && format != TextureFormat::R32Uint && format != TextureFormat::Rg32Uint;
}

// Formats every Vulkan device can read as uniform texel buffers, and the sample type each is read as.
std::optional<TextureSampleType> texel_buffer_sample_type(TextureFormat format) {
    switch (format) {
    case TextureFormat::R32Uint:
    case TextureFormat::Rg32Uint:
        return TextureSampleType::Uint;
    case TextureFormat::R32Float:
    case TextureFormat::Rgba32Float:
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Rgba16Float:
        return TextureSampleType::Float;
    default:
        // Formats left out, such as the sRGB and depth ones, give no sample type, which the
        // caller's comparison then treats as a mismatch.
        return std::nullopt;
    }
}

} // namespace

// Returns the text of the first mismatch. The total must equal the number of layout entries, each
// bound number must exist in the layout, and none may repeat; together these leave no entry
// unbound, provided the layout's own numbers are unique. The callback tells whether the device
// filters a format linearly.
std::optional<std::string> check_bind_group(const BindGroupDesc& desc,
                                            const std::function<bool(TextureFormat)>& linear_filterable) {
    if (desc.layout == nullptr)
        return fmt::format("bind group {} has no layout", desc.label);
    const auto& entries = desc.layout->desc().entries;
    const std::size_t bound = desc.entries.size() + desc.textures.size() + desc.samplers.size() + desc.texel_buffers.size();
    if (bound != entries.size())
        return fmt::format("bind group {} binds {} resources for {} layout entries", desc.label, bound, entries.size());
    // Shared by the four loops below, so a number used once for a buffer and again for a sampler
    // is caught as well as a repeat within one list.
    std::vector<std::uint32_t> seen;
    auto entry_of = [&](std::uint32_t binding) -> const BindGroupLayoutEntry* {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.binding == binding; });
        return it == entries.end() ? nullptr : &*it;
    };
    // Records the number as a side effect, so it must be called once per resource; a second call
    // for the same one would report a duplicate.
    auto first_use = [&](std::uint32_t binding) {
        if (std::find(seen.begin(), seen.end(), binding) != seen.end())
            return false;
        seen.push_back(binding);
        return true;
    };
    for (const BufferBinding& b : desc.entries) {
        const auto* entry = entry_of(b.binding);
        // The null tests come first because the later operands read the entry. Buffer types are
        // recognised by excluding the others, so a new non-buffer binding type has to be added to
        // this list.
        if (entry == nullptr || b.buffer == nullptr || !first_use(b.binding) || entry->type == BindingType::Texture ||
            entry->type == BindingType::Sampler || entry->type == BindingType::StorageTexture ||
            entry->type == BindingType::TexelBuffer)
            return fmt::format("bind group {}: binding {} is not a buffer binding of its layout", desc.label, b.binding);
        BufferUsage needed = entry->type == BindingType::Uniform ? BufferUsage::Uniform : BufferUsage::Storage;
        if (!has(b.buffer->usage(), needed))
            return fmt::format("bind group {}: buffer {} at binding {} lacks the usage of its binding", desc.label,
                               b.buffer->label(), b.binding);
        // The offset is compared first so that the unsigned subtraction cannot wrap. For a buffer
        // of 256 bytes and an offset of 192, a size of 64 passes and 65 is refused.
        if (b.offset > b.buffer->size() || (b.size && *b.size > b.buffer->size() - b.offset))
            return fmt::format("bind group {}: binding {} lies outside buffer {}", desc.label, b.binding, b.buffer->label());
    }
    for (const TexelBufferBinding& b : desc.texel_buffers) {
        const auto* entry = entry_of(b.binding);
        if (entry == nullptr || b.buffer == nullptr || !first_use(b.binding) || entry->type != BindingType::TexelBuffer)
            return fmt::format("bind group {}: binding {} is not a texel-buffer binding of its layout", desc.label,
                               b.binding);
        if (!has(b.buffer->usage(), BufferUsage::TexelBuffer))
            return fmt::format("bind group {}: buffer {} at binding {} lacks the texel-buffer usage", desc.label,
                               b.buffer->label(), b.binding);
        // An empty optional equals no sample type, so this one comparison also refuses formats
        // that cannot be texel buffers. The match is exact: an entry declared UnfilterableFloat
        // does not accept a Float format.
        if (texel_buffer_sample_type(b.format) != entry->sample_type)
            return fmt::format("bind group {}: texels of {} ({}) do not fit binding {}", desc.label, b.buffer->label(),
                               name(b.format), b.binding);
        const std::uint64_t texel = texel_size(b.format);
        if (b.offset > b.buffer->size() || (b.size && *b.size > b.buffer->size() - b.offset))
            return fmt::format("bind group {}: binding {} lies outside buffer {}", desc.label, b.binding, b.buffer->label());
        // Without a size the binding runs to the end of the buffer; the bounds test above keeps
        // this subtraction from wrapping.
        const std::uint64_t size = b.size ? *b.size : b.buffer->size() - b.offset;
        // Zero needs its own test because it divides evenly by any texel size; it arises when the
        // offset equals the buffer size and no size is given. With 16-byte Rgba32Float texels,
        // offset 32 and size 40 are refused, as 40 leaves a remainder of 8.
        if (b.offset % texel != 0 || size % texel != 0 || size == 0)
            return fmt::format("bind group {}: binding {} is not a whole number of {} texels of buffer {}", desc.label,
                               b.binding, name(b.format), b.buffer->label());
    }
    // Gathered over all samplers and used only after the texture loop, when the views are known to
    // be non-null. The group does not say which sampler reads which texture, so one such sampler
    // affects all depth textures in it.
    bool linear_compare = false;
    for (const SamplerBinding& s : desc.samplers) {
        const auto* entry = entry_of(s.binding);
        if (entry == nullptr || s.sampler == nullptr || !first_use(s.binding) || entry->type != BindingType::Sampler)
            return fmt::format("bind group {}: binding {} is not a sampler binding of its layout", desc.label, s.binding);
        bool compare = s.sampler->desc().compare.has_value();
        if (compare != (entry->sampler_type == SamplerBindingType::Comparison))
            return fmt::format("bind group {}: sampler {} at binding {} {} a comparison sampler", desc.label,
                               s.sampler->label(), s.binding, compare ? "is" : "is not");
        // Only this direction is refused: a sampler that does not filter is accepted where the
        // layout allows filtering.
        if (entry->sampler_type == SamplerBindingType::NonFiltering && s.sampler->filtering())
            return fmt::format("bind group {}: sampler {} at binding {} filters", desc.label, s.sampler->label(), s.binding);
        linear_compare = linear_compare || (compare && s.sampler->filtering());
    }
    for (const TextureBinding& t : desc.textures) {
        const auto* entry = entry_of(t.binding);
        if (entry == nullptr || t.view == nullptr || !first_use(t.binding) ||
            (entry->type != BindingType::Texture && entry->type != BindingType::StorageTexture))
            return fmt::format("bind group {}: binding {} is not a texture binding of its layout", desc.label, t.binding);
        const Texture& texture = *t.view->texture();
        TextureFormat format = texture.format();
        if (view_dimension(*t.view) != entry->view_dimension)
            return fmt::format("bind group {}: view of {} at binding {} has another dimension", desc.label,
                               texture.label(), t.binding);
        if (entry->type == BindingType::StorageTexture) {
            if (!has(texture.desc().usage, TextureUsage::StorageBinding) || format != entry->storage_format)
                return fmt::format("bind group {}: texture {} at binding {} is not a {} storage texture", desc.label,
                                   texture.label(), t.binding, name(entry->storage_format));
            // Storage textures need the exact format of the layout and are not sampled, so the
            // usage and sample type tests below do not apply to them.
            continue;
        }
        if (!has(texture.desc().usage, TextureUsage::TextureBinding))
            return fmt::format("bind group {}: texture {} at binding {} lacks the texture binding usage", desc.label,
                               texture.label(), t.binding);
        bool fits = false;
        switch (entry->sample_type) {
        case TextureSampleType::Float:
            // Float promises that the shader may filter, so the device must support it for this
            // format. A format that fails only the callback can still be bound to an
            // UnfilterableFloat entry.
            fits = is_float_format(format) && linear_filterable(format);
            break;
        case TextureSampleType::UnfilterableFloat:
            fits = is_float_format(format);
            break;
        case TextureSampleType::Depth:
            fits = is_depth(format);
            break;
        case TextureSampleType::Uint:
            // Narrower than for texel buffers, where Rg32Uint is accepted too.
            fits = format == TextureFormat::R32Uint;
            break;
        case TextureSampleType::Sint:
            // TextureFormat has no signed integer format, so nothing can fit such an entry.
            fits = false;
            break;
        }
        if (!fits)
            return fmt::format("bind group {}: texture {} ({}) does not fit binding {}", desc.label, texture.label(),
                               name(format), t.binding);
    }
    // A linear comparison filter needs depth formats the device filters linearly.
    if (linear_compare)
        for (const TextureBinding& t : desc.textures)
            if (is_depth(t.view->texture()->format()) && !linear_filterable(t.view->texture()->format()))
                return fmt::format("bind group {}: the device cannot filter {} ({}) linearly for its comparison sampler",
                                   desc.label, t.view->texture()->label(), name(t.view->texture()->format()));
    return std::nullopt;
}

// Bytes of one attribute: four per component without padding, so Float32x3 takes 3 * 4 = 12, not
// 16.
std::uint32_t vertex_format_size(VertexFormat format) {
    switch (format) {
    case VertexFormat::Float32:
    case VertexFormat::Uint32:
    case VertexFormat::Sint32:
        return 4;
    case VertexFormat::Float32x2:
    case VertexFormat::Uint32x2:
        return 8;
    case VertexFormat::Float32x3:
        return 12;
    case VertexFormat::Float32x4:
    case VertexFormat::Uint32x4:
        return 16;
    }
    return 4;
}

} // namespace quarn_gpu
