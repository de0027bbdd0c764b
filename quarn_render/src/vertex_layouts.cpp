/*
 * Describes vertex buffers by stride, step mode and attributes, each a format, byte offset and
 * shader location.
 */
#include <quarn_render/vertex_layouts.hpp>

namespace quarn_render {

using namespace quarn_gpu;

VertexBufferLayout mesh_vertex_layout() {
    return {40,
            VertexStepMode::Vertex,
            {{VertexFormat::Float32x3, 0, 0},
             {VertexFormat::Float32x3, 12, 1},
             {VertexFormat::Float32x2, 24, 2},
             {VertexFormat::Float32, 32, 3},
             {VertexFormat::Uint32, 36, 4}}};
}

VertexBufferLayout unit_cube_vertex_layout() {
    return {32,
            VertexStepMode::Vertex,
            {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x3, 12, 1}, {VertexFormat::Float32x2, 24, 2}}};
}

// Locations start at 3, after the unit cube's 0 to 2, so both buffers can feed one pipeline. Bytes
// 28 to 31 belong to no attribute.
VertexBufferLayout cube_instance_layout() {
    return {48,
            VertexStepMode::Instance,
            {{VertexFormat::Float32x3, 0, 3},
             {VertexFormat::Uint32, 12, 4},
             {VertexFormat::Float32x3, 16, 5},
             {VertexFormat::Float32x4, 32, 6}}};
}

} // namespace quarn_render
