#pragma once
// The vertex buffer layouts of the scene pipelines.
//
//   mesh (SceneVertex), 40 bytes per vertex: 0 float32x3 at 0 (position), 1 float32x3 at 12 (normal),
//     2 float32x2 at 24 (local_uv), 3 float32 at 32 (ao), 4 uint32 at 36 (material)
//   unit cube vertex, 32 bytes per vertex: 0 float32x3 at 0, 1 float32x3 at 12, 2 float32x2 at 24
//   CubeInstance, 48 bytes per instance: 3 float32x3 at 0 (offset), 4 uint32 at 12 (material),
//     5 float32x3 at 16 (size), 6 float32x4 at 32 (rotation)

#include <quarn_gpu/pipeline.hpp>

namespace quarn_render {

quarn_gpu::VertexBufferLayout mesh_vertex_layout();
quarn_gpu::VertexBufferLayout unit_cube_vertex_layout();
quarn_gpu::VertexBufferLayout cube_instance_layout();

} // namespace quarn_render
