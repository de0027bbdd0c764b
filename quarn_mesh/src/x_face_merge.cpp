// The X faces of a grid on the fast path, found in one pass over the face rows and merged from
// per-plane face lists sorted into emission order.

#include "mask_grid.hpp"
#include "grid_passes.hpp"
#include "grid_tables.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

namespace quarn_mesh::detail {

#if QUARN_MESH_HAS_FAST

namespace {

// Bits 0-3: bit fx of four rows, moved to their sign bits.
QUARN_MESH_FAST inline unsigned column_of(__m256i rows, __m128i to_sign) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sll_epi64(rows, to_sign))));
}

// PortableIsa::x_block from three loads of four rows each: rows (y - 1 .. y + 1) of layers
// z - 1 and z, and (y - 2 .. y + 1) of layer z + 1.
QUARN_MESH_FAST inline unsigned x_block_of(__m256i before, __m256i level, __m256i after, int fx) {
    const __m128i to_sign = _mm_cvtsi32_si128(63 - fx);
    return (column_of(before, to_sign) & 7) | (column_of(level, to_sign) & 7) << 3 |
           (column_of(after, to_sign) >> 1) << 6;
}

// A step of a bitonic sorting network over eight lanes: lane t meets lane t ^ kJ and keeps the
// larger value where bit t of kTakeMax is set.
template <int kJ, int kTakeMax>
QUARN_MESH_FAST inline __m256i exchange(__m256i v) {
    __m256i partner;
    if constexpr (kJ == 1)
        partner = _mm256_shuffle_epi32(v, 0xb1);
    else if constexpr (kJ == 2)
        partner = _mm256_shuffle_epi32(v, 0x4e);
    else
        partner = _mm256_permute4x64_epi64(v, 0x4e);
    return _mm256_blend_epi32(_mm256_min_epu32(v, partner), _mm256_max_epu32(v, partner), kTakeMax);
}

// Lanes t (t + 8 in the second of two registers) that keep the larger value at step (k, j) of
// an ascending bitonic sort.
constexpr int take_max(int k, int j, int base) {
    int mask = 0;
    for (int t = 0; t < 8; ++t)
        mask |= static_cast<int>(((t & j) != 0) != (((base + t) & k) != 0)) << t;
    return mask;
}

// The steps j = 4, 2, 1 (those below k) of stage k, on the lanes from kBase on.
template <int kK, int kBase>
QUARN_MESH_FAST inline __m256i bitonic_stage(__m256i v) {
    if constexpr (kK > 4)
        v = exchange<4, take_max(kK, 4, kBase)>(v);
    if constexpr (kK > 2)
        v = exchange<2, take_max(kK, 2, kBase)>(v);
    return exchange<1, take_max(kK, 1, kBase)>(v);
}

// Eight lanes sorted, ascending where kBase & 8 is clear and descending where it is set.
template <int kBase>
QUARN_MESH_FAST inline __m256i bitonic_sort8(__m256i v) {
    return bitonic_stage<8, kBase>(bitonic_stage<4, kBase>(bitonic_stage<2, kBase>(v)));
}

// Eight values from `at`, lanes at or past `count` (which may be below 0) read as the largest.
QUARN_MESH_FAST inline __m256i load_padded(const std::uint32_t* at, int count) {
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_or_si256(_mm256_maskload_epi32(reinterpret_cast<const int*>(at), keep),
                           _mm256_xor_si256(keep, _mm256_set1_epi32(-1)));
}

// Sorts `count` <= 16 values below 2^32 - 1 in place (and writes the largest value after them,
// up to 8 or 16): a bitonic network, cheaper on a handful than comparing them one by one.
QUARN_MESH_FAST inline void sort_up_to_16(std::uint32_t* values, int count) {
    auto* const at = reinterpret_cast<__m256i*>(values);
    if (count <= 8) {
        _mm256_storeu_si256(at, bitonic_sort8<0>(load_padded(values, count)));
        return;
    }
    const __m256i a = bitonic_sort8<0>(_mm256_loadu_si256(at));
    const __m256i b = bitonic_sort8<8>(load_padded(values + 8, count - 8));
    // An ascending and a descending eight: their lane minima are the low eight, in bitonic order.
    _mm256_storeu_si256(at, bitonic_stage<16, 0>(_mm256_min_epu32(a, b)));
    _mm256_storeu_si256(at + 1, bitonic_stage<16, 8>(_mm256_max_epu32(a, b)));
}

// The extent along u and v of the X quad whose first face, at `u`, has key `w` and lies at
// `cell` of keys kU apart along u and kV along v; zeroes the faces it covers.
template <int kU, int kV>
inline std::pair<int, int> grow_x_quad(std::uint32_t* cell, std::uint32_t w, int u) {
    *cell = 0;
    int du = 1;
    while (u + du < 32 && cell[kU * du] == w) {
        cell[kU * du] = 0;
        ++du;
    }
    int dv = 1;
    if (du == 1) {
        while (cell[kV * dv] == w) {
            cell[kV * dv] = 0;
            ++dv;
        }
        return {du, dv};
    }
    for (;; ++dv) {
        std::uint32_t* const next = cell + kV * dv;
        int k = 0;
        while (k < du && next[kU * k] == w)
            ++k;
        if (k < du)
            return {du, dv};
        for (k = 0; k < du; ++k)
            next[kU * k] = 0;
    }
}

} // namespace

// The greedy merge of one X direction, plane by plane; returns the number of faces. Quads of
// different materials never meet, so taking a plane's faces in (material, v, u) order finds
// the same quads as taking them in (v, u) order, and finds them in the order they are emitted.
// A plane holds a handful of faces: sorted, its list gives that order. Sorting a full one
// would cost more than reordering its quads, so those are taken in (v, u) order from row masks
// instead. Consumes (zeroes) the keys.
template <int D>
QUARN_MESH_FAST QUARN_MESH_FLATTEN std::uint64_t GridMesher::merge_x(const MaskGrid& g, const std::uint32_t* counts,
                                                                     std::vector<FaceQuad>& out) {
    constexpr std::uint32_t kSorted = kXListed;
    // Keys along u and v, as the scatter files them.
    constexpr int kU = D == 0 ? 33 : 1;
    constexpr int kV = D == 0 ? 1 : 32;
    const FaceGeometry& geo = kFaceGeometry[D];
    const std::int64_t origin[3] = {g.origin.x, g.origin.y, g.origin.z};
    const std::int64_t at_u = origin[geo.u_axis];
    const std::int64_t at_v = origin[geo.v_axis];
    std::uint32_t* const keys = m_x_keys.data() + D * 32 * kXPlaneKeys;
    std::uint64_t total = 0;
    // All planes sorted before any is merged: the sorts do not wait on each other.
    for (int plane = 0; plane < g.n; ++plane) {
        std::uint32_t* const faces = m_x_faces.data() + (32 * D + plane) * kXListStride;
        const std::uint32_t count = counts[plane];
        total += count;
        if (count > 1 && count <= kSorted)
            sort_up_to_16(faces, static_cast<int>(count));
    }
    for (int plane = 0; plane < g.n; ++plane) {
        const std::uint32_t* const faces = m_x_faces.data() + (32 * D + plane) * kXListStride;
        const std::uint32_t count = counts[plane];
        if (count == 0)
            continue;
        std::uint32_t* const plane_keys = keys + kXPlaneKeys * plane;
        const std::int64_t at_plane = origin[0] + plane + geo.plane_offset;
        if (count <= kSorted) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t e = faces[i];
                const int u = static_cast<int>(e & 31);
                const int v = static_cast<int>((e >> 5) & 31);
                std::uint32_t* const cell = plane_keys + kU * u + kV * v;
                const std::uint32_t w = *cell;
                // Zero where an earlier quad covered the face.
                if (w == 0)
                    continue;
                const auto [du, dv] = grow_x_quad<kU, kV>(cell, w, u);
                out.emplace_back(at_plane, at_u + u, at_v + v, std::int64_t{du},
                                 std::int64_t{dv}, FastIsa::spread_ao(w), static_cast<MaterialId>(w >> 8),
                                 static_cast<FaceDir>(D));
            }
            continue;
        }
        // Listed only in part: the faces are the plane's nonzero keys, 32 per row of z.
        std::uint32_t rows[32] = {};
        std::uint32_t present = 0;
        for (int z = 0; z < 32; ++z) {
            const std::uint32_t* const at = plane_keys + (D == 0 ? 33 : 32) * z;
            std::uint32_t filled = 0;
            for (int i = 0; i < 4; ++i) {
                const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8 * i));
                const auto empty = static_cast<std::uint32_t>(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_setzero_si256()))));
                filled |= (~empty & 0xffu) << (8 * i);
            }
            if constexpr (D == 1) {
                // v is z and u is y: the row as it is.
                rows[z] = filled;
                present |= static_cast<std::uint32_t>(filled != 0) << z;
            } else {
                present |= filled;
                for (; filled != 0; filled &= filled - 1)
                    rows[std::countr_zero(filled)] |= 1u << z;
            }
        }
        const std::size_t first = out.size();
        std::uint32_t any_material = 0;
        std::uint32_t all_materials = ~0u;
        for (; present != 0; present &= present - 1) {
            const int v = std::countr_zero(present);
            for (std::uint32_t bits = rows[v]; bits != 0; bits &= bits - 1) {
                const int u = std::countr_zero(bits);
                std::uint32_t* const cell = plane_keys + kU * u + kV * v;
                const std::uint32_t w = *cell;
                if (w == 0)
                    continue;
                const auto [du, dv] = grow_x_quad<kU, kV>(cell, w, u);
                append_quad<D>(out, at_plane, at_u + u, at_v + v, du, dv, FastIsa::spread_ao(w), static_cast<MaterialId>(w >> 8),
                               any_material, all_materials);
            }
        }
        if (any_material != all_materials)
            order_by_material(out, first, m_plane_quads.data());
    }
    return total;
}

// Both X directions in one pass over the face rows: a row's faces of both share its loads and
// the 3 x 3 block of rows around it, from which each face's occlusion is a column.
template <class Material>
QUARN_MESH_FAST QUARN_MESH_FLATTEN void GridMesher::x_faces_with(const MaskGrid& g, const Material& material,
                                                                 std::vector<FaceQuad>& out, FaceCounts& total) {
    constexpr std::uint32_t kPresent = 1u << 31;
    const int n = g.n;
    const std::uint64_t interior = ((std::uint64_t{1} << n) - 1) << 1;
    const std::uint64_t* solid = g.solid.data();
    const std::uint64_t* unavailable = g.unavailable.data();
    std::uint32_t* const neg_keys = m_x_keys.data();
    std::uint32_t* const pos_keys = neg_keys + 32 * kXPlaneKeys;
    // Faces per plane. Only a plane's first kXListed faces are listed (the others overwrite
    // the entry after them): a plane with more is merged from its keys.
    std::uint32_t counts[2][32] = {};
    std::uint32_t* const neg_faces = m_x_faces.data();
    std::uint32_t* const pos_faces = neg_faces + 32 * kXListStride;
    std::uint64_t hidden = 0;
    for (int z = 0; z < n; ++z) {
        for (std::uint32_t rows = m_face_rows[static_cast<std::size_t>(z)]; rows != 0; rows &= rows - 1) {
            const int y = std::countr_zero(rows);
            const int r = MaskGrid::row(y, z);
            const std::uint64_t s = solid[r];
            std::uint64_t neg = s & interior & ~(s << 1);
            std::uint64_t pos = s & interior & ~(s >> 1);
            if ((neg | pos) == 0)
                continue;
            // Unavailable cells are rare: most rows have none.
            if (const std::uint64_t u = unavailable[r]; u != 0)
                hidden += static_cast<std::uint64_t>(std::popcount(neg & (u << 1)) + std::popcount(pos & (u >> 1)));
            // Rows (y - 1 .. y + 1) of layers z - 1 and z, and (y - 2 .. y + 1) of layer z + 1, so
            // that no load passes the grid's last row.
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + r - kGridEdge - 1));
            const __m256i level = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + r - 1));
            const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + r + kGridEdge - 2));
            const auto row_start = static_cast<std::uint32_t>(32 * y + 1024 * z);
            // Listed as v << 5 | u; the keys of both run along y within a layer z, which keeps
            // the stores of one layer together.
            const auto neg_at = static_cast<std::uint32_t>(32 * y + z);
            const auto pos_at = static_cast<std::uint32_t>(32 * z + y);
            std::uint32_t* const neg_row = neg_keys + 33 * z + y;
            std::uint32_t* const pos_row = pos_keys + 32 * z + y;
            for (; neg != 0; neg &= neg - 1) {
                const int x = std::countr_zero(neg) - 1;
                const std::uint32_t m = material(row_start + static_cast<std::uint32_t>(x));
                neg_row[kXPlaneKeys * x] = kPresent | m << 8 | kAo.packed[0][x_block_of(before, level, after, x)];
                neg_faces[kXListStride * x + std::min(counts[0][x], kXListed)] = m << 10 | neg_at;
                ++counts[0][x];
            }
            for (; pos != 0; pos &= pos - 1) {
                const int x = std::countr_zero(pos) - 1;
                const std::uint32_t m = material(row_start + static_cast<std::uint32_t>(x));
                pos_row[kXPlaneKeys * x] = kPresent | m << 8 | kAo.packed[1][x_block_of(before, level, after, x + 2)];
                pos_faces[kXListStride * x + std::min(counts[1][x], kXListed)] = m << 10 | pos_at;
                ++counts[1][x];
            }
        }
    }
    total.unavailable += hidden;
    total.exposed += merge_x<0>(g, counts[0], out);
    total.exposed += merge_x<1>(g, counts[1], out);
}

QUARN_MESH_FAST void GridMesher::x_faces_fast(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts) {
    with_materials(grid, [&](const auto& material) { x_faces_with(grid, material, out, counts); });
}

#endif

} // namespace quarn_mesh::detail
