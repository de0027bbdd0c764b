#include <quarn_render/mesh_transform.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quarn_render {

SceneMesh transform_mesh(const quarn_mesh::MeshData& source, const Mat4& m) {
    const Vec3 a{m[0], m[1], m[2]}, b{m[4], m[5], m[6]}, c{m[8], m[9], m[10]};
    const float det = dot(cross(a, b), c);
    // Columns of the inverse transpose; a singular placement yields infinities or NaNs here, which
    // the per-vertex length check turns into zero normals.
    Vec3 n0 = cross(b, c), n1 = cross(c, a), n2 = cross(a, b);
    for (int i = 0; i < 3; ++i) {
        n0[i] /= det;
        n1[i] /= det;
        n2[i] /= det;
    }
    const auto place_normal = [&](const std::array<float, 3>& q) {
        Vec3 normal{n0[0] * q[0] + n1[0] * q[1] + n2[0] * q[2], n0[1] * q[0] + n1[1] * q[1] + n2[1] * q[2],
                    n0[2] * q[0] + n1[2] * q[1] + n2[2] * q[2]};
        float r = 1.0f / std::sqrt(dot(normal, normal));
        if (std::isfinite(r) && r > 0)
            return Vec3{normal[0] * r, normal[1] * r, normal[2] * r};
        return Vec3{0, 0, 0};
    };
    SceneMesh out;
    out.vertices.reserve(source.vertices.size());
    // The placement in locals: read through `m`, every vertex store could have changed it, so
    // each vertex read all twelve values again.
    const float m0 = m[0], m1 = m[1], m2 = m[2], m4 = m[4], m5 = m[5], m6 = m[6];
    const float m8 = m[8], m9 = m[9], m10 = m[10], m12 = m[12], m13 = m[13], m14 = m[14];
    // Voxel meshes hold runs of vertices (a quad at least) with one face normal: the placed normal
    // of the previous vertex is reused while its source normal repeats, bit for bit the same.
    using Bits = std::array<std::uint32_t, 3>;
    Bits last_source{};
    Vec3 last_placed = place_normal(std::bit_cast<std::array<float, 3>>(last_source));
    for (const quarn_mesh::MeshVertex& v : source.vertices) {
        const auto& p = v.position;
        const Vec3 position{m0 * p[0] + m4 * p[1] + m8 * p[2] + m12, m1 * p[0] + m5 * p[1] + m9 * p[2] + m13,
                            m2 * p[0] + m6 * p[1] + m10 * p[2] + m14};
        // Compared as bits so that a NaN or a signed zero is placed afresh, as it would be alone.
        if (const Bits normal = std::bit_cast<Bits>(v.normal); normal != last_source) {
            last_source = normal;
            last_placed = place_normal(v.normal);
        }
        out.vertices.push_back(SceneVertex{position, last_placed, v.local_uv, v.ao, v.material});
    }
    out.indices = source.indices;
    return out;
}

} // namespace quarn_render
