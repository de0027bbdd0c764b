#include <quarn_mesh/mesh.hpp>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)

// Shuffle control picking, for each position axis, the lane of (u, v, plane, 0) that holds it.
template <int D>
constexpr int position_lanes() {
    constexpr FaceGeometry g = kFaceGeometry[D];
    int lane[4] = {3, 3, 3, 3};
    lane[g.u_axis] = 0;
    lane[g.v_axis] = 1;
    lane[g.normal_axis] = 2;
    return _MM_SHUFFLE(lane[3], lane[2], lane[1], lane[0]);
}

// The first 32 bytes of one vertex from its (u, v) in lanes 0-1 of `uv`, (u s, v s) in lanes 0-1
// of `scaled` and the scaled plane in lane 0 of `plane`.
template <int D>
inline void write_vertex(std::uint8_t* out, __m128 uv, __m128 scaled, __m128 plane) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    // Lane 0 is replaced with the third position component.
    const __m128 normal_tail = _mm_setr_ps(0.0f, static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                           static_cast<float>(g.normal[2]));
    // (u s, v s, plane s, 0) reordered into (x, y, z, 0).
    const __m128 local = _mm_movelh_ps(scaled, plane);
    const __m128 position = _mm_shuffle_ps(local, local, position_lanes<D>());
    _mm_storeu_ps(reinterpret_cast<float*>(out), _mm_movelh_ps(uv, position));
    _mm_storeu_ps(reinterpret_cast<float*>(out + 16), _mm_move_ss(normal_tail, _mm_movehl_ps(position, position)));
}

// Writes the four vertices of one quad with three stores each (16 + 16 + 8 bytes) instead of
// ten scalar ones: vertex writing is the largest part of meshing a brick and stores are its
// bottleneck. Every lane is computed with the same single float operations as the scalar form,
// so the bytes are identical.
template <int D>
void emit(const FaceQuad& q, float s, MeshVertex* vertex) {
    const float u0 = static_cast<float>(q.u), u1 = static_cast<float>(q.u + q.du);
    const float v0 = static_cast<float>(q.v), v1 = static_cast<float>(q.v + q.dv);
    const __m128 uv = _mm_setr_ps(u0, v0, u1, v1);
    const __m128 scaled = _mm_mul_ps(uv, _mm_set1_ps(s));
    const __m128 plane = _mm_set_ss(static_cast<float>(q.plane) * s);
    // Corner j takes (u0 | u1, v0 | v1) as lanes (0 | 2, 1 | 3) of `uv`: 0 (0, 1), 1 (2, 1),
    // 2 (2, 3), 3 (0, 3). Written out per corner so that no corner table goes through memory.
    auto* out = reinterpret_cast<std::uint8_t*>(vertex);
    write_vertex<D>(out, uv, scaled, plane);
    write_vertex<D>(out + 40, _mm_shuffle_ps(uv, uv, _MM_SHUFFLE(3, 3, 1, 2)),
                    _mm_shuffle_ps(scaled, scaled, _MM_SHUFFLE(3, 3, 1, 2)), plane);
    write_vertex<D>(out + 80, _mm_movehl_ps(uv, uv), _mm_movehl_ps(scaled, scaled), plane);
    write_vertex<D>(out + 120, _mm_shuffle_ps(uv, uv, _MM_SHUFFLE(3, 3, 3, 0)),
                    _mm_shuffle_ps(scaled, scaled, _MM_SHUFFLE(3, 3, 3, 0)), plane);
    // The four (material, occlusion factor) tails at once: the factor is computed lane-wise with
    // the same clamp, division, product and sum as occlusion_factor, so each lane matches it.
    std::uint32_t packed_ao;
    std::memcpy(&packed_ao, q.ao.data(), 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i clamped = _mm_min_epu8(_mm_cvtsi32_si128(static_cast<int>(packed_ao)), _mm_set1_epi8(3));
    const __m128 corner_ao = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(clamped, zero), zero));
    const __m128 factor =
        _mm_add_ps(_mm_mul_ps(_mm_div_ps(corner_ao, _mm_set1_ps(3.0f)), _mm_set1_ps(0.65f)), _mm_set1_ps(0.35f));
    const __m128 material = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(q.material)));
    const __m128 tails01 = _mm_unpacklo_ps(material, factor);
    const __m128 tails23 = _mm_unpackhi_ps(material, factor);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 32), tails01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 72), tails01);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 112), tails23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 152), tails23);
}

#else

template <int D>
void emit(const FaceQuad& q, float s, MeshVertex* vertex) {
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
                               occlusion_factor(q.ao[j]));
    }
}

#endif

} // namespace

void quads_to_mesh_into(std::span<const FaceQuad> quads, double scale, MeshData& mesh) {
    mesh.vertices.resize(quads.size() * 4);
    mesh.indices.resize(quads.size() * 6);
    const float s = static_cast<float>(scale);
    MeshVertex* vertex = mesh.vertices.data();
    std::uint32_t* index = mesh.indices.data();
    std::uint32_t base = 0;
    for (const FaceQuad& q : quads) {
        switch (q.face) {
        case FaceDir::NegX: emit<0>(q, s, vertex); break;
        case FaceDir::PosX: emit<1>(q, s, vertex); break;
        case FaceDir::NegY: emit<2>(q, s, vertex); break;
        case FaceDir::PosY: emit<3>(q, s, vertex); break;
        case FaceDir::NegZ: emit<4>(q, s, vertex); break;
        case FaceDir::PosZ: emit<5>(q, s, vertex); break;
        }
        vertex += 4;
#if defined(__SSE2__)
        // The six indices as one 16-byte and one 8-byte store.
        const __m128i b = _mm_set1_epi32(static_cast<int>(base));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(index), _mm_add_epi32(b, _mm_setr_epi32(0, 1, 2, 0)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(index + 4), _mm_add_epi32(b, _mm_setr_epi32(2, 3, 0, 0)));
#else
        index[0] = base;
        index[1] = base + 1;
        index[2] = base + 2;
        index[3] = base;
        index[4] = base + 2;
        index[5] = base + 3;
#endif
        index += 6;
        base += 4;
    }
}

} // namespace quarn_mesh
