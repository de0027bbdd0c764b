#pragma once

#include <quarn_mesh/mesh.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/scene_vertex.hpp>

namespace quarn_render {

/// The mesh placed by an affine matrix (column-major; no division by w): positions moved, normals
/// by the inverse transpose and renormalised ((0, 0, 0) when that fails), the rest and the index
/// list copied.
SceneMesh transform_mesh(const quarn_mesh::MeshData& source, const Mat4& matrix);

} // namespace quarn_render
