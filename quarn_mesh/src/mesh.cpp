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

namespace {

template <int D>
void emit(const FaceQuad& q, float s, const std::array<float, 4>& ao_of, MeshVertex* vertex) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    constexpr std::array<float, 3> normal = {static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                             static_cast<float>(g.normal[2])};
    const float u0 = static_cast<float>(q.u), u1 = static_cast<float>(q.u + q.du);
    const float v0 = static_cast<float>(q.v), v1 = static_cast<float>(q.v + q.dv);
    const float fu[4] = {u0, u1, u1, u0};
    const float fv[4] = {v0, v0, v1, v1};
    const float plane = static_cast<float>(q.plane) * s;
    for (int j = 0; j < 4; ++j) {
        float position[3];
        position[g.normal_axis] = plane;
        position[g.u_axis] = fu[j] * s;
        position[g.v_axis] = fv[j] * s;
        vertex[j] = MeshVertex({fu[j], fv[j]}, {position[0], position[1], position[2]}, normal, q.material,
                               ao_of[q.ao[j] < 4 ? q.ao[j] : 3]);
    }
}

} // namespace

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
        switch (q.face) {
        case FaceDir::NegX: emit<0>(q, s, ao_of, vertex); break;
        case FaceDir::PosX: emit<1>(q, s, ao_of, vertex); break;
        case FaceDir::NegY: emit<2>(q, s, ao_of, vertex); break;
        case FaceDir::PosY: emit<3>(q, s, ao_of, vertex); break;
        case FaceDir::NegZ: emit<4>(q, s, ao_of, vertex); break;
        case FaceDir::PosZ: emit<5>(q, s, ao_of, vertex); break;
        }
        vertex += 4;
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
