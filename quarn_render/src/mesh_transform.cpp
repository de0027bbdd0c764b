#include <quarn_render/mesh_transform.hpp>

#include <cmath>
#include <cstring>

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
    // Voxel meshes hold runs of vertices (a quad at least) with one face normal: the placed normal
    // of the previous vertex is reused while its source normal repeats, bit for bit the same.
    std::array<float, 3> last_source{};
    Vec3 last_placed = place_normal(last_source);
    for (const quarn_mesh::MeshVertex& v : source.vertices) {
        const auto& p = v.position;
        Vec3 position{m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
                      m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
                      m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
        // Compared as bits so that a NaN or a signed zero is placed afresh, as it would be alone.
        if (std::memcmp(&v.normal, &last_source, sizeof last_source) != 0) {
            last_source = v.normal;
            last_placed = place_normal(v.normal);
        }
        out.vertices.push_back(SceneVertex{position, last_placed, v.local_uv, v.ao, v.material});
    }
    out.indices = source.indices;
    return out;
}

} // namespace quarn_render
