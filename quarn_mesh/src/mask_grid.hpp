#pragma once
// The per-brick sample grid as bit rows, and the mesher that works on it.
//
// A region of n^3 cells (n = 32 / stride) plus its one-cell border is held as rows of bits along
// x: solid and unavailable masks for every (z, y) from -1 to n, bit x + 1 for cell x. Materials
// are kept only for the region's own cells, the only ones that own faces. Every question the
// mesher asks about a region stays within that border, so the grid answers all of them.

#include <array>
#include <cstdint>
#include <vector>

#include <quarn_mesh/greedy.hpp>
#include <quarn_mesh/mesh.hpp>
#include <quarn_mesh/mesh_cell.hpp>
#include <quarn_mesh/sample.hpp>

#include "brick_read.hpp"
#include "fast_path.hpp"

namespace quarn_mesh::detail {

inline constexpr int kGridEdge = 34;
inline constexpr int kGridRows = kGridEdge * kGridEdge;
/// Keys per plane of the X faces on the fast path: 32 x 32 and an empty row.
inline constexpr int kXPlaneKeys = 33 * 32;
/// X faces listed per plane, and room for them: the list's end takes the faces past them.
inline constexpr std::uint32_t kXListed = 16;
inline constexpr std::uint32_t kXListStride = kXListed + 1;

struct MaskGrid {
    /// Region cells per axis: 32, 16, 8 or 4.
    int n = 32;
    /// The region's first cell, in region units.
    GlobalCell origin;
    /// Row (z + 1) * 34 + (y + 1), bit x + 1.
    std::array<std::uint64_t, kGridRows> solid;
    std::array<std::uint64_t, kGridRows> unavailable;
    /// Region cells only, x + 32 y + 1024 z; meaningful where solid.
    std::array<MaterialId, 32 * 32 * 32> material;
    /// When set, materials are read from this brick's storage instead of `material`: cell by
    /// cell at stride 1, by the coarse rule at a coarser `material_stride`.
    bool materials_from_brick = false;
    int material_stride = 1;
    BrickRead material_brick;
    /// At coarse strides, the solid bits of the brick's fine rows (y + 32 z, bit x), read once
    /// by the fill and again by the material rule.
    std::array<std::uint32_t, 32 * 32> brick_rows;

    MaterialId material_at(std::uint32_t index) const {
        if (!materials_from_brick)
            return material[index];
        if (material_stride == 1)
            return material_brick.material(index);
        return material_brick.coarse_material(material_stride, static_cast<int>(index & 31),
                                              static_cast<int>((index >> 5) & 31), static_cast<int>(index >> 10),
                                              [this](std::uint32_t start) { return brick_rows[start >> 5]; });
    }

    static constexpr int row(int y, int z) { return (z + 1) * kGridEdge + (y + 1); }

    /// Every cell empty.
    void reset(int cells_per_axis, GlobalCell first_cell) {
        n = cells_per_axis;
        origin = first_cell;
        materials_from_brick = false;
        material_stride = 1;
        solid.fill(0);
        unavailable.fill(0);
    }
    /// Sets one cell at local coordinates -1..n.
    void set(int x, int y, int z, MeshCell cell) {
        const std::uint64_t bit = std::uint64_t{1} << (x + 1);
        const int r = row(y, z);
        solid[r] &= ~bit;
        unavailable[r] &= ~bit;
        if (cell.is_solid()) {
            solid[r] |= bit;
            if (x >= 0 && x < n && y >= 0 && y < n && z >= 0 && z < n)
                material[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = cell.material();
        } else if (cell.is_unavailable()) {
            unavailable[r] |= bit;
        }
    }
    bool solid_at(int x, int y, int z) const { return (solid[row(y, z)] >> (x + 1)) & 1; }
    /// The cell at local coordinates -1..n; the failed flag is not kept.
    MeshCell cell(int x, int y, int z) const;
    /// Empties the border layers beyond the masked sides.
    void apply_clip(std::uint8_t mask);
};

/// Fills the grid with brick `c` and its border at full resolution, reading each of the 27
/// bricks once. Same answers as sampling the volume cell by cell.
void fill_fine_grid(const Volume& volume, const BrickCoord& c, MaskGrid& grid);
/// The same from the brick's neighbourhood, already looked up.
void fill_fine_grid(const Neighbourhood& around, const BrickCoord& c, MaskGrid& grid);
/// Fills the grid with the coarse cells of brick `c` at stride 2, 4 or 8 and its border, the
/// same cells as its coarse cache holds.
void fill_coarse_grid(const Neighbourhood& around, const BrickCoord& c, int stride, MaskGrid& grid);

/// Meshes mask grids with scratch buffers that live as long as the mesher.
class GridMesher {
public:
    /// Appends the region's greedy quads in (face, plane, material, v, u) order.
    void greedy(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    /// Appends the region's exposed faces, unmerged and unsorted.
    void faces(const MaskGrid& grid, std::vector<FaceRecord>& out, FaceCounts& counts);

    /// The calling thread's mesher.
    static GridMesher& for_this_thread();

private:
    void greedy_portable(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    QUARN_MESH_FAST void greedy_fast(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    template <int D>
    QUARN_MESH_FAST void direction_fast(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    void find_face_rows(const MaskGrid& grid);
    QUARN_MESH_FAST void find_face_rows_fast(const MaskGrid& grid);
    template <int D, class Isa>
    void scatter(const MaskGrid& grid, FaceCounts& counts);
    template <int D, class Isa, class Material>
    void scatter_with(const MaskGrid& grid, const Material& material, FaceCounts& counts);
    template <int D, class Isa>
    void merge(const MaskGrid& grid, std::vector<FaceQuad>& out);
    // Both X directions on the fast path: found in one pass over the face rows, then merged.
    QUARN_MESH_FAST void x_faces_fast(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    template <class Material>
    QUARN_MESH_FAST void x_faces_with(const MaskGrid& grid, const Material& material, std::vector<FaceQuad>& out,
                                      FaceCounts& counts);
    template <int D>
    QUARN_MESH_FAST std::uint64_t merge_x(const MaskGrid& grid, const std::uint32_t* counts,
                                          std::vector<FaceQuad>& out);
    // The Y and Z faces of a full-resolution grid, merged from bit masks: whether it applies,
    // and the pass of one direction, for one material source.
    static bool bits_apply(const MaskGrid& grid);
    template <int D>
    QUARN_MESH_FAST void direction_bits(const MaskGrid& grid, std::vector<FaceQuad>& out, FaceCounts& counts);
    template <int D, class Materials>
    QUARN_MESH_FAST void direction_bits_with(const MaskGrid& grid, const Materials& materials,
                                             std::vector<FaceQuad>& out, FaceCounts& counts);

    // Face keys (material << 8 | packed occlusion) per face (laid out per direction, see
    // KeySteps), and per [plane][v] the bits u present. The row masks are all zero between uses; keys are read only where set.
    std::array<std::uint32_t, 32 * 32 * 32> m_keys;
    std::array<std::uint32_t, 32 * 32> m_rows{};
    // Per plane, bit v set when row v may hold faces; zero between uses like the rows.
    std::array<std::uint32_t, 32> m_plane_rows{};
    // Scratch for reordering one plane's quads (at most 32 x 32) by material.
    std::array<FaceQuad, 32 * 32> m_plane_quads;
    // The X faces on the fast path, per direction (-X, +X) and plane x: the keys with a present
    // bit by [z][y], y running to an empty 33rd key (-X, where v is y) or z to an empty 33rd row
    // (+X, where v is z), so that a quad's growth stops at the plane's end without a bound
    // test, zero between uses; and the plane's first faces listed as material << 10 | v << 5 | u,
    // which sorted is the order their quads are emitted in.
    std::array<std::uint32_t, 2 * 32 * kXPlaneKeys> m_x_keys{};
    std::array<std::uint32_t, 2 * 32 * kXListStride> m_x_faces;
    // Per z, bit y set when row (y, z) has an exposed face in some direction.
    std::array<std::uint32_t, 32> m_face_rows{};
    // The same per y, bit z.
    std::array<std::uint32_t, 32> m_face_rows_by_y{};
};

} // namespace quarn_mesh::detail
