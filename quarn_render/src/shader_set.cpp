/*
 * Creates one shader module per named entry point and hands out stage descriptions by that name.
 */
#include <quarn_render/shader_set.hpp>

#include <quarn_core/expect.hpp>

namespace quarn_render {

quarn_gpu::ShaderStageDesc ShaderSet::stage(std::string_view entry_point) const {
    auto it = entries.find(entry_point);
    QUARN_EXPECT(it != entries.end(), "a pipeline names an entry point its shader set has");
    // The name only picks the module; the function started inside it is "main" for each of them.
    return {it->second, "main"};
}

ShaderSet create_shader_set(quarn_gpu::Device& device, std::string label,
                            std::initializer_list<std::pair<const char*, std::span<const std::uint32_t>>> entry_points) {
    // The label is moved from here, so the modules below take theirs from set.label.
    ShaderSet set{std::move(label), {}};
    for (const auto& [name, spirv] : entry_points)
        set.entries.emplace(name, device.create_shader_module(set.label, spirv));
    return set;
}

} // namespace quarn_render
