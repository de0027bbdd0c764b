// The Y and +Z faces of a full-resolution grid on the fast path, merged from bit masks rather
// than from face keys.

#include "mask_grid.hpp"

#include <algorithm>
#include <bit>

#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

#include "grid_tables.hpp"

namespace quarn_mesh::detail {

bool GridMesher::bits_apply(const MaskGrid& g) {
    if (g.n != 32)
        return false;
    return !g.materials_from_brick || (g.material_stride == 1 && g.material_brick.has_cells());
}

#if QUARN_MESH_HAS_FAST

namespace {

// A 32 x 32 bit transpose: bit c of in[r] becomes bit r of out[c]. Byte k of every row is
// gathered into one vector, whose byte sign bits then give eight output rows, one per shift.
QUARN_MESH_FAST __m256i grouped_rows(const std::uint32_t* in) {
    const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                           9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), group);
}

QUARN_MESH_FAST void transpose32(const std::uint32_t* in, std::uint32_t* out) {
    // Dword k of each lane: byte k of four rows.
    const __m256i a0 = grouped_rows(in), a1 = grouped_rows(in + 8), a2 = grouped_rows(in + 16), a3 = grouped_rows(in + 24);
    const __m256i t0 = _mm256_unpacklo_epi32(a0, a1), t1 = _mm256_unpackhi_epi32(a0, a1);
    const __m256i t2 = _mm256_unpacklo_epi32(a2, a3), t3 = _mm256_unpackhi_epi32(a2, a3);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bytes[4] = {_mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(t0, t2), order),
                              _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(t0, t2), order),
                              _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(t1, t3), order),
                              _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(t1, t3), order)};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        __m256i b = bytes[k];
#pragma GCC unroll 8
        for (int bit = 7; bit >= 0; --bit) {
            out[8 * k + bit] = static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
            b = _mm256_add_epi8(b, b);
        }
    }
}

// Zeroes 32 rows in four vector stores: as a fill or an initialiser, the compiler made it a
// string store, whose start-up cost more than the stores and slowed every plane.
QUARN_MESH_FAST inline void clear_rows(std::uint32_t* rows) {
    const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int i = 0; i < 32; i += 8)
        _mm256_store_si256(reinterpret_cast<__m256i*>(rows + i), zero);
}

// Material equality of whole rows of 32 cells: `along_x` bit x says cells i + x and i + x + 1
// hold one material, `across` bit x says cells i + x and j + x do.
struct ByteMaterials {
    // Palette indices: a palette's entries are distinct, so equal indices are equal materials.
    const std::uint8_t* indices;
    const MaterialId* entries;
    MaterialId at(std::uint32_t i) const { return entries[indices[i]]; }
    QUARN_MESH_FAST std::uint32_t along_x(std::uint32_t i) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + i));
        const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 1);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, next))) & 0x7fffffffu;
    }
    QUARN_MESH_FAST std::uint32_t across(std::uint32_t i, std::uint32_t j) const {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + i)),
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + j)))));
    }
};

struct WordMaterials {
    const MaterialId* cells;
    MaterialId at(std::uint32_t i) const { return cells[i]; }
    QUARN_MESH_FAST static std::uint32_t mask(__m256i low, __m256i high) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xd8)));
    }
    QUARN_MESH_FAST __m256i load(std::uint32_t i) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + i));
    }
    QUARN_MESH_FAST std::uint32_t along_x(std::uint32_t i) const {
        const __m256i a = load(i), b = load(i + 16);
        const __m256i next_a = _mm256_alignr_epi8(_mm256_permute2x128_si256(a, b, 0x21), a, 2);
        const __m256i next_b = _mm256_alignr_epi8(_mm256_permute2x128_si256(b, b, 0x81), b, 2);
        return mask(_mm256_cmpeq_epi16(a, next_a), _mm256_cmpeq_epi16(b, next_b)) & 0x7fffffffu;
    }
    QUARN_MESH_FAST std::uint32_t across(std::uint32_t i, std::uint32_t j) const {
        return mask(_mm256_cmpeq_epi16(load(i), load(j)), _mm256_cmpeq_epi16(load(i + 16), load(j + 16)));
    }
};

struct OneMaterial {
    MaterialId only;
    MaterialId at(std::uint32_t) const { return only; }
    std::uint32_t along_x(std::uint32_t) const { return 0x7fffffffu; }
    std::uint32_t across(std::uint32_t, std::uint32_t) const { return ~0u; }
};

// The occlusion of a row's faces as bit planes, one lane per corner: the count of solid cells
// among the corner's two sides and its corner cell (a corner whose two sides are solid counts
// three, as its value is 0 whatever the corner cell), in a low and a high plane. Equal counts
// are equal occlusion values, so the planes compare faces without forming their values.
struct AoPlanes {
    __m256i low;
    __m256i high;
};

// Lanes: the corners (-u, -v), (+u, -v), (+u, +v), (-u, +v) of the faces of row `front`, whose
// neighbours along one of u and v lie in the rows `before` and `after` (u when `kRowsAlongU`)
// and along the other in the bits.
template <bool kRowsAlongU>
QUARN_MESH_FAST inline AoPlanes ao_planes(const std::uint64_t* before, const std::uint64_t* front, const std::uint64_t* after) {
    // Corner lanes whose row neighbour is `after`, and whose bit neighbour is the next bit.
    constexpr int kAfter = kRowsAlongU ? 0x3c : 0xf0;
    const __m256i up = kRowsAlongU ? _mm256_setr_epi64x(1, 1, 0, 0) : _mm256_setr_epi64x(1, 0, 0, 1);
    const __m256i down = kRowsAlongU ? _mm256_setr_epi64x(0, 0, 1, 1) : _mm256_setr_epi64x(0, 1, 1, 0);
    const __m256i side = _mm256_blend_epi32(_mm256_set1_epi64x(static_cast<long long>(*before)),
                                            _mm256_set1_epi64x(static_cast<long long>(*after)), kAfter);
    const __m256i row = _mm256_set1_epi64x(static_cast<long long>(*front));
    const __m256i beside = _mm256_srlv_epi64(_mm256_sllv_epi64(row, up), down);
    const __m256i corner = _mm256_srlv_epi64(_mm256_sllv_epi64(side, up), down);
    // The count is symmetric in the two sides, so which of them lies in the rows does not matter.
    const __m256i both = _mm256_and_si256(side, beside);
    return {_mm256_xor_si256(_mm256_xor_si256(side, beside), _mm256_or_si256(corner, both)),
            _mm256_or_si256(both, _mm256_and_si256(corner, _mm256_or_si256(side, beside)))};
}

// The faces whose planes differ, from per-lane differences.
QUARN_MESH_FAST inline std::uint64_t any_lane(__m256i d) {
    const __m128i half = _mm_or_si128(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(half, _mm_unpackhi_epi64(half, half))));
}

QUARN_MESH_FAST inline std::uint64_t plane_difference(const AoPlanes& a, const AoPlanes& b) {
    return any_lane(_mm256_or_si256(_mm256_xor_si256(a.low, b.low), _mm256_xor_si256(a.high, b.high)));
}

// Bit x + 1 set where the faces at x and x + 1 differ.
QUARN_MESH_FAST inline std::uint64_t plane_difference_along_bits(const AoPlanes& a) {
    return any_lane(_mm256_or_si256(_mm256_xor_si256(a.low, _mm256_srli_epi64(a.low, 1)),
                                    _mm256_xor_si256(a.high, _mm256_srli_epi64(a.high, 1))));
}

} // namespace

template <int D>
QUARN_MESH_FAST void GridMesher::direction_bits(const MaskGrid& g, std::vector<FaceQuad>& out, FaceCounts& counts) {
    if (!g.materials_from_brick) {
        direction_bits_with<D>(g, WordMaterials{g.material.data()}, out, counts);
        return;
    }
    const BrickRead& read = g.material_brick;
    switch (read.kind) {
    case BrickRead::Kind::Dense: direction_bits_with<D>(g, WordMaterials{read.dense}, out, counts); return;
    case BrickRead::Kind::Palette:
        direction_bits_with<D>(g, ByteMaterials{read.palette->indices.data(), read.palette->entries.data()}, out, counts);
        return;
    default: direction_bits_with<D>(g, OneMaterial{read.uniform}, out, counts); return;
    }
}

// The faces of a Y or Z direction plane by plane. The face bits, occlusion planes and key
// equalities are worked out on the grid's rows (bits along x); where the merge's u is not x
// (+Y, -Z) they are then turned so that rows run along v with bits along u. A quad's run is
// then a count of trailing ones and each row it grows into is one mask test; material and
// occlusion are read only where a quad starts.
template <int D, class Materials>
QUARN_MESH_FAST QUARN_MESH_FLATTEN void GridMesher::direction_bits_with(const MaskGrid& g, const Materials& source,
                                                                        std::vector<FaceQuad>& out, FaceCounts& total) {
    static_assert(D >= 2);
    // A copy the compiler can keep in registers: the quads' byte fields may alias the caller's.
    const Materials materials = source;
    // Planes are y (Y faces) or z (Z faces); the grid rows of a plane run along the other one.
    constexpr bool kPlaneIsY = D <= 3;
    constexpr int kRowStep = kPlaneIsY ? kGridEdge : 1;  // grid rows from one row of the plane to the next
    constexpr std::uint32_t kCellStep = kPlaneIsY ? 1024 : 32;  // the same in cells
    constexpr int kFront = D == 2 ? -1 : D == 3 ? 1 : D == 4 ? -kGridEdge : kGridEdge;
    // Whether u is x (the bits): then the grid's rows are the merge's rows as they are.
    constexpr bool kUIsX = D == 2 || D == 5;
    const FaceGeometry& geo = kFaceGeometry[D];
    const std::uint64_t interior = std::uint64_t{0xffffffff} << 1;
    const std::uint64_t* solid = g.solid.data();
    std::uint64_t exposed = 0, unavailable = 0;
    // Grid orientation, row k of the plane: faces; key equal to the face in row k + 1; key equal
    // to the face at x + 1. Rows without faces hold stale values there, which every use masks by
    // the faces of both cells. The face rows end in an empty row 32, which stops every quad's
    // growth without a bound test.
    alignas(32) std::uint32_t faces[33];
    faces[32] = 0;
    alignas(32) std::uint32_t along_rows[32];
    alignas(32) std::uint32_t along_x[32];
    // Merge orientation where u is not x: row x, bits along u.
    alignas(32) std::uint32_t turned_faces[33];
    turned_faces[32] = 0;
    alignas(32) std::uint32_t turned_rows[32];
    alignas(32) std::uint32_t turned_x[32];
    clear_rows(along_rows);
    clear_rows(along_x);
    const std::int64_t origin[3] = {g.origin.x, g.origin.y, g.origin.z};
    const std::int64_t at_u = origin[geo.u_axis];
    const std::int64_t at_v = origin[geo.v_axis];
    for (int plane = 0; plane < 32; ++plane) {
        std::uint32_t candidates =
            kPlaneIsY ? m_face_rows_by_y[static_cast<std::size_t>(plane)] : m_face_rows[static_cast<std::size_t>(plane)];
        if (candidates == 0)
            continue;
        clear_rows(faces);
        std::uint32_t plane_or = 0;
        std::uint32_t rows_with_faces = 0;
        AoPlanes previous{_mm256_setzero_si256(), _mm256_setzero_si256()};
        std::uint64_t previous_faces = 0;
        int previous_k = -2;
        for (; candidates != 0; candidates &= candidates - 1) {
            const int k = std::countr_zero(candidates);
            const int r = kPlaneIsY ? MaskGrid::row(plane, k) : MaskGrid::row(k, plane);
            const std::uint64_t* front = solid + r + kFront;
            const std::uint64_t f = solid[r] & interior & ~*front;
            if (f == 0)
                continue;
            exposed += static_cast<std::uint64_t>(std::popcount(f));
            unavailable += static_cast<std::uint64_t>(std::popcount(f & g.unavailable[static_cast<std::size_t>(r + kFront)]));
            // The in-plane neighbours off the bits lie in the rows before and after.
            constexpr int kAcross = kPlaneIsY ? kGridEdge : 1;
            const AoPlanes planes = ao_planes<!kUIsX>(front - kAcross, front, front + kAcross);
            const auto index = kPlaneIsY ? static_cast<std::uint32_t>(32 * plane + 1024 * k)
                                         : static_cast<std::uint32_t>(32 * k + 1024 * plane);
            along_x[k] = static_cast<std::uint32_t>((~plane_difference_along_bits(planes) & f & (f >> 1)) >> 1) &
                         materials.along_x(index);
            if (previous_k == k - 1)
                along_rows[k - 1] =
                    static_cast<std::uint32_t>((~plane_difference(previous, planes) & f & previous_faces) >> 1) &
                    materials.across(index - kCellStep, index);
            faces[k] = static_cast<std::uint32_t>(f >> 1);
            plane_or |= faces[k];
            rows_with_faces |= 1u << k;
            previous = planes;
            previous_faces = f;
            previous_k = k;
        }
        if (plane_or == 0)
            continue;
        std::uint32_t* rows = faces;
        const std::uint32_t* eq_u = along_x;
        const std::uint32_t* eq_v = along_rows;
        std::uint32_t present = rows_with_faces;
        if constexpr (!kUIsX) {
            transpose32(faces, turned_faces);
            transpose32(along_rows, turned_rows);
            transpose32(along_x, turned_x);
            rows = turned_faces;
            eq_u = turned_rows;
            eq_v = turned_x;
            present = plane_or;
        }

        // The quads are appended in place: built in a plane scratch first, each was copied once
        // more, by loads that straddled its field stores still in flight.
        const std::size_t first = out.size();
        std::uint32_t any_material = 0;
        std::uint32_t all_materials = ~0u;
        const std::int64_t at_plane = origin[geo.normal_axis] + plane + geo.plane_offset;
        // The front row and the cell index of the plane's row 0; rows step by kRowStep and
        // kCellStep from there.
        const std::uint64_t* front_rows = solid + (kPlaneIsY ? MaskGrid::row(plane, 0) : MaskGrid::row(0, plane)) + kFront;
        const auto first_cell = static_cast<std::uint32_t>(kPlaneIsY ? 32 * plane : 1024 * plane);
        for (; present != 0; present &= present - 1) {
            const int v = std::countr_zero(present);
            std::uint32_t bits = rows[v];
            const std::uint32_t links = eq_u[v];
            while (bits != 0) {
                const int u = std::countr_zero(bits);
                // A face links to the next along u when their keys match and the next is free:
                // the run ends below the first face that does not link.
                const std::uint32_t end = ~((links & (bits >> 1)) >> u);
                const int du = std::countr_zero(end) + 1;
                const std::uint32_t run = _blsmsk_u32(end) << u;
                bits &= ~run;
                int dv = 1;
                while ((rows[v + dv] & eq_v[v + dv - 1] & run) == run) {
                    rows[v + dv] &= ~run;
                    ++dv;
                }
                const unsigned x = static_cast<unsigned>(kUIsX ? u : v);
                const unsigned k = static_cast<unsigned>(kUIsX ? v : u);
                const std::uint64_t* front = front_rows + k * kRowStep;
                constexpr int kAcross = D <= 3 ? kGridEdge : 1;
                const unsigned block = static_cast<unsigned>((front[-kAcross] >> x) & 7) |
                                       static_cast<unsigned>((front[0] >> x) & 7) << 3 |
                                       static_cast<unsigned>((front[kAcross] >> x) & 7) << 6;
                append_quad<D>(out, at_plane, at_u + u, at_v + v, du, dv, spread_ao_fast(kAo.packed[D][block]),
                               materials.at(first_cell + x + k * kCellStep), any_material, all_materials);
            }
        }
        if (any_material != all_materials)
            order_by_material(out, first, m_plane_quads.data());
    }
    total.exposed += exposed;
    total.unavailable += unavailable;
}

template void GridMesher::direction_bits<2>(const MaskGrid&, std::vector<FaceQuad>&, FaceCounts&);
template void GridMesher::direction_bits<3>(const MaskGrid&, std::vector<FaceQuad>&, FaceCounts&);
template void GridMesher::direction_bits<5>(const MaskGrid&, std::vector<FaceQuad>&, FaceCounts&);

#endif

} // namespace quarn_mesh::detail
