#include <quarn_gpu/pipeline.hpp>

#include <fmt/format.h>

namespace quarn_gpu {

std::optional<LayoutLimitError> check_layout_limits(const PipelineLayoutDesc& desc, const Limits& limits) {
    if (desc.groups.size() > limits.max_bind_groups)
        return LayoutLimitError{fmt::format("pipeline layout {} has {} bind groups, the device allows {}", desc.label,
                                            desc.groups.size(), limits.max_bind_groups)};
    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute}) {
        std::uint32_t storage = 0, uniform = 0;
        for (const auto& group : desc.groups) {
            if (group->desc().entries.size() > limits.max_bindings_per_bind_group)
                return LayoutLimitError{fmt::format("bind group layout {} has {} bindings, the device allows {}",
                                                    group->label(), group->desc().entries.size(),
                                                    limits.max_bindings_per_bind_group)};
            for (const auto& entry : group->desc().entries) {
                if (!has(entry.visibility, stage))
                    continue;
                if (entry.type == BindingType::Uniform)
                    ++uniform;
                else
                    ++storage;
            }
        }
        if (storage > limits.max_storage_buffers_per_shader_stage)
            return LayoutLimitError{fmt::format("pipeline layout {} has {} storage buffers in one stage, the device "
                                                "allows {}",
                                                desc.label, storage, limits.max_storage_buffers_per_shader_stage)};
        if (uniform > limits.max_uniform_buffers_per_shader_stage)
            return LayoutLimitError{fmt::format("pipeline layout {} has {} uniform buffers in one stage, the device "
                                                "allows {}",
                                                desc.label, uniform, limits.max_uniform_buffers_per_shader_stage)};
    }
    return std::nullopt;
}

} // namespace quarn_gpu
