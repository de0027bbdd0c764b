#include "mask_grid.hpp"
#include "grid_tables.hpp"
#include "grid_passes.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

namespace quarn_mesh::detail {

namespace {

std::atomic<bool> g_portable_only{false};

bool cpu_has_fast_path() {
#if QUARN_MESH_HAS_FAST
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

} // namespace

bool fast_path_enabled() {
    // QUARN_MESH_PORTABLE in the environment keeps a whole process on the portable path.
    static const bool available = cpu_has_fast_path() && std::getenv("QUARN_MESH_PORTABLE") == nullptr;
    return available && !g_portable_only.load(std::memory_order_relaxed);
}

void force_portable_path(bool portable) { g_portable_only.store(portable, std::memory_order_relaxed); }

// Layers are per material: reorders the quads from `first` on by (material, v, u), given that
// they are in (v, u) order, through `scratch` (room for a plane's quads). Planes hold few
// materials, so one pass per material is cheap.
void order_by_material(std::vector<FaceQuad>& out, std::size_t first, FaceQuad* scratch) {
    const std::size_t count = out.size() - first;
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), scratch);
    FaceQuad* at = out.data() + first;
    std::uint32_t next = 0x10000;
    for (std::size_t i = 0; i < count; ++i)
        next = std::min<std::uint32_t>(next, scratch[i].material);
    // Each pass places one material and finds the least one above it.
    while (next < 0x10000) {
        const std::uint32_t material = next;
        next = 0x10000;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t m = scratch[i].material;
            if (m == material)
                *at++ = scratch[i];
            else if (m > material)
                next = std::min(next, m);
        }
    }
}

namespace {

// A direction's steps in the key buffer along its plane, u and v. The Y and Z faces whose v is x
// file their keys by owning cell (x + 32 y + 1024 z), so that a row's faces land side by side as
// the scatter finds them and a plane's keys still lie in 64 cache lines for the merge. The others
// file them by [plane][v][u]: by cell, an X face plane's keys would spread over a thousand lines.
constexpr int axis_step(int axis) { return axis == 0 ? 1 : axis == 1 ? 32 : 1024; }
template <int D>
struct KeySteps {
    static constexpr bool kByCell = D == 3 || D == 4;
    static constexpr int plane = kByCell ? axis_step(kFaceGeometry[D].normal_axis) : 1024;
    static constexpr int u = kByCell ? axis_step(kFaceGeometry[D].u_axis) : 1;
    static constexpr int v = kByCell ? axis_step(kFaceGeometry[D].v_axis) : 32;
};

constexpr std::uint32_t run_mask(int u, int du) {
    return (du >= 32 ? ~0u : ((1u << du) - 1u)) << u;
}

} // namespace

MeshCell MaskGrid::cell(int x, int y, int z) const {
    const int r = row(y, z);
    if ((solid[r] >> (x + 1)) & 1) {
        const bool inside = x >= 0 && x < n && y >= 0 && y < n && z >= 0 && z < n;
        return MeshCell::solid(inside ? material_at(static_cast<std::uint32_t>(x + 32 * y + 1024 * z)) : 0);
    }
    if ((unavailable[r] >> (x + 1)) & 1)
        return MeshCell::unavailable(false);
    return MeshCell::empty();
}

void MaskGrid::apply_clip(std::uint8_t mask) {
    const std::uint64_t low = 1;
    const std::uint64_t high = std::uint64_t{1} << (n + 1);
    for (int r = 0; r < kGridRows; ++r) {
        std::uint64_t keep = ~std::uint64_t{0};
        if (mask & kClipNegX)
            keep &= ~low;
        if (mask & kClipPosX)
            keep &= ~high;
        solid[static_cast<std::size_t>(r)] &= keep;
        unavailable[static_cast<std::size_t>(r)] &= keep;
    }
    const auto clear_row = [&](int y, int z) {
        solid[static_cast<std::size_t>(row(y, z))] = 0;
        unavailable[static_cast<std::size_t>(row(y, z))] = 0;
    };
    for (int i = -1; i <= n; ++i) {
        if (mask & kClipNegY)
            clear_row(-1, i);
        if (mask & kClipPosY)
            clear_row(n, i);
        if (mask & kClipNegZ)
            clear_row(i, -1);
        if (mask & kClipPosZ)
            clear_row(i, n);
    }
}

// Finds the faces of direction D row by row and files them by (plane, v, u) with their key.
template <int D, class Isa>
void GridMesher::scatter(const MaskGrid& g, FaceCounts& counts) {
    with_materials(g, [&](const auto& material) { scatter_with<D, Isa>(g, material, counts); });
}

template <int D, class Isa, class Material>
void GridMesher::scatter_with(const MaskGrid& g, const Material& material, FaceCounts& total) {
    // Counted locally: stores through a reference could alias the grid's rows.
    FaceCounts counts;
    const int n = g.n;
    const std::uint64_t interior = ((std::uint64_t{1} << n) - 1) << 1;
    constexpr int kStep = D == 2 || D == 3 ? 1 : kGridEdge;  // row step of the Y and Z normals
    // Directions whose keys run along z (u = z) visit the rows y by y, so that the keys written
    // for one y stay within 4 KiB; z by z they spread over 64 KiB and left the first-level cache.
    constexpr bool kByY = D == 0 || D == 3;
    const std::array<std::uint32_t, 32>& outer_rows = kByY ? m_face_rows_by_y : m_face_rows;
    for (int outer = 0; outer < n; ++outer) {
        for (std::uint32_t rows = outer_rows[static_cast<std::size_t>(outer)]; rows != 0; rows &= rows - 1) {
            const int inner = std::countr_zero(rows);
            const int y = kByY ? outer : inner;
            const int z = kByY ? inner : outer;
            const int r = MaskGrid::row(y, z);
            const std::uint64_t s = g.solid[static_cast<std::size_t>(r)] & interior;
            std::uint64_t nb;
            std::uint64_t nu;
            int front = r;  // the row in front of the faces
            if constexpr (D == 0) {
                nb = g.solid[static_cast<std::size_t>(r)] << 1;
                nu = g.unavailable[static_cast<std::size_t>(r)] << 1;
            } else if constexpr (D == 1) {
                nb = g.solid[static_cast<std::size_t>(r)] >> 1;
                nu = g.unavailable[static_cast<std::size_t>(r)] >> 1;
            } else {
                front = D % 2 == 0 ? r - kStep : r + kStep;
                nb = g.solid[static_cast<std::size_t>(front)];
                nu = g.unavailable[static_cast<std::size_t>(front)];
            }
            std::uint64_t f = s & ~nb;
            if (f == 0)
                continue;
            if constexpr (Isa::kPopcount) {
                counts.exposed += static_cast<std::uint64_t>(std::popcount(f));
                counts.unavailable += static_cast<std::uint64_t>(std::popcount(f & nu));
            } else {
                for (std::uint64_t hidden = f & nu; hidden != 0; hidden &= hidden - 1)
                    ++counts.unavailable;
            }
            const auto row_start = static_cast<std::uint32_t>(32 * y + 1024 * z);
            if constexpr (D == 2 || D == 5) {
                // u is x: the face bits are the row mask as they are.
                const int plane = D == 2 ? y : z;
                const int v = D == 2 ? z : y;
                m_rows[static_cast<std::size_t>(plane * 32 + v)] = static_cast<std::uint32_t>(f >> 1);
                m_plane_rows[static_cast<std::size_t>(plane)] |= 1u << v;
            }
            if constexpr (D == 3 || D == 4) {
                // The plane is this row's y or z and v is x: the face bits are the plane's rows.
                m_plane_rows[static_cast<std::size_t>(D == 3 ? y : z)] |= static_cast<std::uint32_t>(f >> 1);
            }
            while (f != 0) {
                const int bit = std::countr_zero(f);
                f &= f - 1;
                if constexpr (!Isa::kPopcount)
                    ++counts.exposed;
                const int x = bit - 1;
                unsigned block;
                if constexpr (D <= 1) {
                    block = Isa::x_block(&g.solid[static_cast<std::size_t>(r)], (D == 0 ? x - 1 : x + 1) + 1);
                } else {
                    constexpr int kAcross = D <= 3 ? kGridEdge : 1;  // the other in-plane row axis
                    block = static_cast<unsigned>((g.solid[static_cast<std::size_t>(front - kAcross)] >> x) & 7) |
                            static_cast<unsigned>((g.solid[static_cast<std::size_t>(front)] >> x) & 7) << 3 |
                            static_cast<unsigned>((g.solid[static_cast<std::size_t>(front + kAcross)] >> x) & 7) << 6;
                }
                const std::uint32_t key =
                    std::uint32_t{material(row_start + static_cast<std::uint32_t>(x))} << 8 | kAo.packed[static_cast<std::size_t>(D)][block];
                int plane, u, v;
                if constexpr (D == 0) { plane = x; u = z; v = y; }
                else if constexpr (D == 1) { plane = x; u = y; v = z; }
                else if constexpr (D == 2) { plane = y; u = x; v = z; }
                else if constexpr (D == 3) { plane = y; u = z; v = x; }
                else if constexpr (D == 4) { plane = z; u = y; v = x; }
                else { plane = z; u = x; v = y; }
                const int row_index = plane * 32 + v;
                m_keys[static_cast<std::size_t>(plane * KeySteps<D>::plane + u * KeySteps<D>::u + v * KeySteps<D>::v)] = key;
                if constexpr (D != 2 && D != 5)
                    m_rows[static_cast<std::size_t>(row_index)] |= 1u << u;
                if constexpr (D <= 1)
                    m_plane_rows[static_cast<std::size_t>(plane)] |= 1u << v;
            }
        }
    }
    total.exposed += counts.exposed;
    total.unavailable += counts.unavailable;
}

// Greedy rectangles per plane; consumes (zeroes) the row masks.
//
// Quads are constructed in place and the append is inlined: built as a temporary, each quad was
// stored field by field and reloaded sixteen bytes at a time by the out-of-line append, which
// missed store forwarding on every quad and made the append cost as much as the merge.
template <int D, class Isa>
QUARN_MESH_FLATTEN void GridMesher::merge(const MaskGrid& g, std::vector<FaceQuad>& out) {
    const FaceGeometry& geo = kFaceGeometry[D];
    const std::int64_t origin[3] = {g.origin.x, g.origin.y, g.origin.z};
    const int n = g.n;
    for (int plane = 0; plane < n; ++plane) {
        std::uint32_t present = m_plane_rows[static_cast<std::size_t>(plane)];
        if (present == 0)
            continue;
        m_plane_rows[static_cast<std::size_t>(plane)] = 0;
        const std::size_t first = out.size();
        std::uint32_t* rows = &m_rows[static_cast<std::size_t>(plane * 32)];
        using Step = KeySteps<D>;
        const std::uint32_t* keys = &m_keys[static_cast<std::size_t>(plane * Step::plane)];
        // Every material bit some quad of the plane has, and those all of them have: equal
        // when the plane has one material.
        std::uint32_t any_material = 0;
        std::uint32_t all_materials = ~0u;
        // The quads' plane, and the origin of their u and v.
        const std::int64_t at_plane = origin[geo.normal_axis] + plane + geo.plane_offset;
        const std::int64_t at_u = origin[geo.u_axis];
        const std::int64_t at_v = origin[geo.v_axis];
        while (present != 0) {
            const int v = std::countr_zero(present);
            present &= present - 1;
            // Held in a register while the row is taken: growing a quad only ever covers the
            // rows after it, and stores there kept this row's mask from staying in one.
            std::uint32_t bits = rows[v];
            rows[v] = 0;
            while (bits != 0) {
                // Widened so that shifting past the last cell (u + du = 32) reads a zero bit,
                // which ends the run without a separate bound test.
                const std::uint64_t row_bits = bits;
                const int u = std::countr_zero(row_bits);
                const std::uint32_t* row_keys = keys + v * Step::v;
                const std::uint32_t w = row_keys[u * Step::u];
                int du = 1;
                while (((row_bits >> (u + du)) & 1) && row_keys[(u + du) * Step::u] == w)
                    ++du;
                const std::uint32_t run = run_mask(u, du);
                // Rows are covered as they are taken: a separate pass over them afterwards
                // mispredicted at its end as often as the growth itself.
                bits &= ~run;
                int dv = 1;
                if (du == 1) {
                    // Single columns are the common case: one key per row to compare.
                    const std::uint32_t* next = row_keys + u * Step::u;
                    while (v + dv < n && (rows[v + dv] & run) != 0 && next[dv * Step::v] == w) {
                        rows[v + dv] &= ~run;
                        ++dv;
                    }
                } else {
                    while (v + dv < n && (rows[v + dv] & run) == run) {
                        const std::uint32_t* next = keys + (v + dv) * Step::v + u * Step::u;
                        int k = 0;
                        while (k < du && next[k * Step::u] == w)
                            ++k;
                        if (k < du)
                            break;
                        rows[v + dv] &= ~run;
                        ++dv;
                    }
                }
                append_quad<D>(out, at_plane, at_u + u, at_v + v, du, dv, Isa::spread_ao(w), static_cast<MaterialId>(w >> 8),
                               any_material, all_materials);
            }
        }
        if (any_material != all_materials)
            order_by_material(out, first, m_plane_quads.data());
    }
}

void GridMesher::find_face_rows(const MaskGrid& g) {
    // Most rows of a brick are buried or empty: finding the rows with any exposed face once lets
    // the six direction passes skip the rest instead of testing every row six times.
    const int n = g.n;
    const std::uint64_t interior = ((std::uint64_t{1} << n) - 1) << 1;
    const std::uint64_t* solid = g.solid.data();
    m_face_rows_by_y.fill(0);
    for (int z = 0; z < n; ++z) {
        std::uint32_t rows = 0;
        int y = 0;
#if defined(__SSE2__)
        // Two rows per step; n is even, so no row is left over.
        const __m128i inner = _mm_set1_epi64x(static_cast<long long>(interior));
        const __m128i zero = _mm_setzero_si128();
        for (; y + 1 < n; y += 2) {
            const std::uint64_t* at = solid + MaskGrid::row(y, z);
            const auto load = [](const std::uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
            const __m128i row = load(at);
            const __m128i covered =
                _mm_and_si128(_mm_and_si128(_mm_and_si128(_mm_slli_epi64(row, 1), _mm_srli_epi64(row, 1)),
                                            _mm_and_si128(load(at - 1), load(at + 1))),
                              _mm_and_si128(load(at - kGridEdge), load(at + kGridEdge)));
            const __m128i open = _mm_andnot_si128(covered, _mm_and_si128(row, inner));
            // A byte of the mask per byte of the rows: set where that byte is zero.
            const auto zero_bytes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(open, zero)));
            rows |= static_cast<std::uint32_t>((zero_bytes & 0xff) != 0xff) << y;
            rows |= static_cast<std::uint32_t>((zero_bytes >> 8) != 0xff) << (y + 1);
        }
#endif
        for (; y < n; ++y) {
            const auto r = static_cast<std::size_t>(MaskGrid::row(y, z));
            const std::uint64_t row = solid[r];
            const std::uint64_t covered = (row << 1) & (row >> 1) & solid[r - 1] & solid[r + 1] &
                                          solid[r - kGridEdge] & solid[r + kGridEdge];
            rows |= static_cast<std::uint32_t>((row & interior & ~covered) != 0) << y;
        }
        m_face_rows[static_cast<std::size_t>(z)] = rows;
        for (; rows != 0; rows &= rows - 1)
            m_face_rows_by_y[static_cast<std::size_t>(std::countr_zero(rows))] |= 1u << z;
    }
}

#if QUARN_MESH_HAS_FAST

// find_face_rows four rows at a time.
QUARN_MESH_FAST void GridMesher::find_face_rows_fast(const MaskGrid& g) {
    const int n = g.n;
    const std::uint64_t interior = ((std::uint64_t{1} << n) - 1) << 1;
    const std::uint64_t* solid = g.solid.data();
    const __m256i inner = _mm256_set1_epi64x(static_cast<long long>(interior));
    const __m256i zero = _mm256_setzero_si256();
    m_face_rows_by_y.fill(0);
    for (int z = 0; z < n; ++z) {
        std::uint32_t rows = 0;
        // n is a multiple of four: no row is left over.
        for (int y = 0; y < n; y += 4) {
            const auto* at = reinterpret_cast<const __m256i*>(solid + MaskGrid::row(y, z));
            const __m256i row = _mm256_loadu_si256(at);
            const __m256i beside = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + MaskGrid::row(y - 1, z))),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + MaskGrid::row(y + 1, z))));
            const __m256i across = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + MaskGrid::row(y, z - 1))),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(solid + MaskGrid::row(y, z + 1))));
            const __m256i covered = _mm256_and_si256(
                _mm256_and_si256(_mm256_and_si256(_mm256_slli_epi64(row, 1), _mm256_srli_epi64(row, 1)), beside), across);
            const __m256i open = _mm256_andnot_si256(covered, _mm256_and_si256(row, inner));
            const auto closed = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(open, zero))));
            rows |= (~closed & 0xfu) << y;
        }
        m_face_rows[static_cast<std::size_t>(z)] = rows;
        for (; rows != 0; rows &= rows - 1)
            m_face_rows_by_y[static_cast<std::size_t>(std::countr_zero(rows))] |= 1u << z;
    }
}

#endif

void GridMesher::greedy(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts) {
#if QUARN_MESH_HAS_FAST
    if (fast_path_enabled()) {
        greedy_fast(grid, out, counts);
        return;
    }
#endif
    greedy_portable(grid, out, counts);
}

// One direction at a time: flattened together, the six directions' loops shared one register
// allocation and spilled in the hottest ones.
template <int D>
QUARN_MESH_FAST QUARN_MESH_FLATTEN void GridMesher::direction_fast(const MaskGrid& grid, std::vector<FaceQuad>& out,
                                                                   FaceCounts& counts) {
    scatter<D, FastIsa>(grid, counts);
    merge<D, FastIsa>(grid, out);
}

#if QUARN_MESH_HAS_FAST

QUARN_MESH_FAST void GridMesher::greedy_fast(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts) {
    find_face_rows_fast(grid);
    x_faces_fast(grid, out, counts);
    if (bits_apply(grid)) {
        direction_bits<2>(grid, out, counts);
        direction_bits<3>(grid, out, counts);
        // The -Z faces stay on the face keys: their planes hold a few quads each, and turning the
        // masks of a plane costs more than it saves.
        direction_fast<4>(grid, out, counts);
        direction_bits<5>(grid, out, counts);
        return;
    }
    direction_fast<2>(grid, out, counts);
    direction_fast<3>(grid, out, counts);
    direction_fast<4>(grid, out, counts);
    direction_fast<5>(grid, out, counts);
}

#endif

void GridMesher::greedy_portable(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts) {
    find_face_rows(grid);
    scatter<0, PortableIsa>(grid, counts);
    merge<0, PortableIsa>(grid, out);
    scatter<1, PortableIsa>(grid, counts);
    merge<1, PortableIsa>(grid, out);
    scatter<2, PortableIsa>(grid, counts);
    merge<2, PortableIsa>(grid, out);
    scatter<3, PortableIsa>(grid, counts);
    merge<3, PortableIsa>(grid, out);
    scatter<4, PortableIsa>(grid, counts);
    merge<4, PortableIsa>(grid, out);
    scatter<5, PortableIsa>(grid, counts);
    merge<5, PortableIsa>(grid, out);
}

namespace {

// Records are constructed in place, as the merge's quads are.
template <int D>
QUARN_MESH_FLATTEN void collect(const MaskGrid& g, std::uint32_t* rows, std::uint32_t* plane_rows,
                                const std::uint32_t* keys, std::vector<FaceRecord>& out) {
    const FaceGeometry& geo = kFaceGeometry[D];
    const std::int64_t origin[3] = {g.origin.x, g.origin.y, g.origin.z};
    for (int plane = 0; plane < g.n; ++plane) {
        if (plane_rows[plane] == 0)
            continue;
        plane_rows[plane] = 0;
        for (int v = 0; v < g.n; ++v) {
            std::uint32_t bits = rows[plane * 32 + v];
            rows[plane * 32 + v] = 0;
            while (bits != 0) {
                const int u = std::countr_zero(bits);
                bits &= bits - 1;
                const std::uint32_t w = keys[plane * KeySteps<D>::plane + v * KeySteps<D>::v + u * KeySteps<D>::u];
                out.emplace_back(origin[geo.normal_axis] + plane + geo.plane_offset, origin[geo.v_axis] + v,
                                 origin[geo.u_axis] + u, static_cast<MaterialId>(w >> 8), static_cast<std::uint8_t>(D),
                                 static_cast<std::uint8_t>(w));
            }
        }
    }
}

} // namespace

void GridMesher::faces(const MaskGrid& grid, std::vector<FaceRecord>& out, FaceCounts& counts) {
    find_face_rows(grid);
    scatter<0, PortableIsa>(grid, counts);
    collect<0>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
    scatter<1, PortableIsa>(grid, counts);
    collect<1>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
    scatter<2, PortableIsa>(grid, counts);
    collect<2>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
    scatter<3, PortableIsa>(grid, counts);
    collect<3>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
    scatter<4, PortableIsa>(grid, counts);
    collect<4>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
    scatter<5, PortableIsa>(grid, counts);
    collect<5>(grid, m_rows.data(), m_plane_rows.data(), m_keys.data(), out);
}

GridMesher& GridMesher::for_this_thread() {
    // Allocated once per thread: the key buffer is 128 KiB and fresh pages are costly.
    thread_local std::unique_ptr<GridMesher> mesher = std::make_unique<GridMesher>();
    return *mesher;
}

} // namespace quarn_mesh::detail
