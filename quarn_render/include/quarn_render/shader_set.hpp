#pragma once
// A labelled shader module with several entry points. A SPIR-V module built from GLSL carries one
// entry point, "main", so each entry point of the set is a module of its own under the set's label.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <quarn_gpu/device.hpp>

namespace quarn_render {

struct ShaderSet {
    std::string label;
    std::map<std::string, std::shared_ptr<quarn_gpu::ShaderModule>, std::less<>> entries;

    /// The stage of one entry point (a missing entry point is a bug).
    quarn_gpu::ShaderStageDesc stage(std::string_view entry_point) const;
};

/// Creates one module per entry point, each labelled with the set's label.
ShaderSet create_shader_set(quarn_gpu::Device& device, std::string label,
                            std::initializer_list<std::pair<const char*, std::span<const std::uint32_t>>> entry_points);

} // namespace quarn_render
