#include <quarn_mesh/mesh.hpp>

#include <algorithm>

namespace quarn_mesh {

float occlusion_factor(std::uint8_t ao) {
    const float clamped = static_cast<float>(std::min<std::uint8_t>(ao, 3));
    return clamped / 3.0f * 0.65f + 0.35f;
}

MeshData quads_to_mesh(std::span<const FaceQuad> quads, double scale) {
    MeshData mesh;
    quads_to_mesh_into(quads, scale, mesh);
    return mesh;
}

void quads_to_mesh_into(std::span<const FaceQuad> quads, double scale, MeshData& mesh) {
    mesh.vertices.resize(quads.size() * 4);
    mesh.indices.resize(quads.size() * 6);
    const float s = static_cast<float>(scale);
    std::array<float, 4> ao_of{};
    for (std::uint8_t a = 0; a < 4; ++a)
        ao_of[a] = occlusion_factor(a);
    MeshVertex* vertex = mesh.vertices.data();
    std::uint32_t* index = mesh.indices.data();
    std::uint32_t base = 0;
    for (const FaceQuad& q : quads) {
        const FaceGeometry& g = geometry(q.face);
        const std::array<float, 3> normal = {static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                             static_cast<float>(g.normal[2])};
        const std::int64_t cu[4] = {q.u, q.u + q.du, q.u + q.du, q.u};
        const std::int64_t cv[4] = {q.v, q.v, q.v + q.dv, q.v + q.dv};
        const float plane = static_cast<float>(q.plane) * s;
        for (int j = 0; j < 4; ++j, ++vertex) {
            const float fu = static_cast<float>(cu[j]);
            const float fv = static_cast<float>(cv[j]);
            float position[3];
            position[g.normal_axis] = plane;
            position[g.u_axis] = fu * s;
            position[g.v_axis] = fv * s;
            vertex->local_uv = {fu, fv};
            vertex->position = {position[0], position[1], position[2]};
            vertex->normal = normal;
            vertex->material = q.material;
            vertex->ao = q.ao[j] < 4 ? ao_of[q.ao[j]] : ao_of[3];
        }
        index[0] = base;
        index[1] = base + 1;
        index[2] = base + 2;
        index[3] = base;
        index[4] = base + 2;
        index[5] = base + 3;
        index += 6;
        base += 4;
    }
}

} // namespace quarn_mesh
