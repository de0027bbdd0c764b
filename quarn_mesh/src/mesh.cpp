#include <quarn_mesh/mesh.hpp>

#include <algorithm>

namespace quarn_mesh {

float occlusion_factor(std::uint8_t ao) {
    const float clamped = static_cast<float>(std::min<std::uint8_t>(ao, 3));
    return clamped / 3.0f * 0.65f + 0.35f;
}

MeshData quads_to_mesh(std::span<const FaceQuad> quads, double scale) {
    MeshData mesh;
    mesh.vertices.reserve(quads.size() * 4);
    mesh.indices.reserve(quads.size() * 6);
    const float s = static_cast<float>(scale);
    for (const FaceQuad& q : quads) {
        const FaceGeometry& g = geometry(q.face);
        const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
        const std::array<float, 3> normal = {static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                             static_cast<float>(g.normal[2])};
        const std::int64_t cu[4] = {q.u, q.u + q.du, q.u + q.du, q.u};
        const std::int64_t cv[4] = {q.v, q.v, q.v + q.dv, q.v + q.dv};
        for (int j = 0; j < 4; ++j) {
            std::int64_t cell[3];
            cell[g.normal_axis] = q.plane;
            cell[g.u_axis] = cu[j];
            cell[g.v_axis] = cv[j];
            MeshVertex vertex;
            vertex.local_uv = {static_cast<float>(cu[j]), static_cast<float>(cv[j])};
            vertex.position = {static_cast<float>(cell[0]) * s, static_cast<float>(cell[1]) * s,
                               static_cast<float>(cell[2]) * s};
            vertex.normal = normal;
            vertex.material = q.material;
            vertex.ao = occlusion_factor(q.ao[j]);
            mesh.vertices.push_back(vertex);
        }
        for (std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u})
            mesh.indices.push_back(base + k);
    }
    return mesh;
}

} // namespace quarn_mesh
