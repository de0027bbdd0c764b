#pragma once
// The mesher's view of one cell (solid with a material, empty, unavailable), cell boxes, clip
// boxes and the rule that reduces a cube of fine cells to one coarse cell.

#include <cstdint>

#include <quarn_voxel/cell.hpp>

namespace quarn_mesh {

using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

/// One sampled cell as a u32: bits 0-7 kind, bits 8-15 the failed flag of an unavailable cell,
/// bits 16-31 the material of a solid cell. Other bits are zero.
struct MeshCell {
    enum class Kind : std::uint8_t { Solid = 0, Empty = 1, Unavailable = 2, NotCached = 3 };

    std::uint32_t bits = 1;

    static constexpr MeshCell solid(MaterialId material) { return {std::uint32_t{material} << 16}; }
    static constexpr MeshCell empty() { return {1}; }
    /// `failed`: the cell's brick exists but its data failed to load; else there is no brick.
    static constexpr MeshCell unavailable(bool failed) { return {2u | (failed ? 1u : 0u) << 8}; }
    /// Only inside caches: ask the next source.
    static constexpr MeshCell not_cached() { return {3}; }

    constexpr Kind kind() const { return static_cast<Kind>(bits & 0xff); }
    constexpr bool is_solid() const { return kind() == Kind::Solid; }
    constexpr bool is_empty() const { return kind() == Kind::Empty; }
    constexpr bool is_unavailable() const { return kind() == Kind::Unavailable; }
    constexpr MaterialId material() const { return static_cast<MaterialId>(bits >> 16); }
    constexpr bool failed() const { return ((bits >> 8) & 0xff) != 0; }

    friend constexpr bool operator==(MeshCell, MeshCell) = default;
};

/// An inclusive box of cell coordinates.
struct CellBox {
    GlobalCell min;
    GlobalCell max;

    constexpr bool contains(const GlobalCell& p) const {
        return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
    }
    friend constexpr bool operator==(const CellBox&, const CellBox&) = default;
};

/// Clip mask bits: each makes the cells beyond one side of the box empty.
inline constexpr std::uint8_t kClipNegX = 1;
inline constexpr std::uint8_t kClipPosX = 2;
inline constexpr std::uint8_t kClipNegY = 4;
inline constexpr std::uint8_t kClipPosY = 8;
inline constexpr std::uint8_t kClipNegZ = 16;
inline constexpr std::uint8_t kClipPosZ = 32;

/// A box whose masked sides hide everything beyond them, so that faces close seams between
/// bricks meshed at different levels of detail.
struct ClipBox {
    CellBox box;
    std::uint8_t mask = 0;

    constexpr bool clips(const GlobalCell& p) const {
        return ((mask & kClipNegX) && p.x < box.min.x) || ((mask & kClipPosX) && p.x > box.max.x) ||
               ((mask & kClipNegY) && p.y < box.min.y) || ((mask & kClipPosY) && p.y > box.max.y) ||
               ((mask & kClipNegZ) && p.z < box.min.z) || ((mask & kClipPosZ) && p.z > box.max.z);
    }
};

/// Reduces the s^3 fine cells of one coarse cell, fed in scan order (z offset outermost, then y,
/// then x). Any unavailable fine cell makes the coarse cell unavailable (failed flag of the last
/// one); otherwise it is solid when at least a quarter of the fine cells are, with the material
/// of the top-most solid fine cell (the last in scan order among equally high ones).
class CoarseCellRule {
public:
    void add_air() {}
    void add_solid(MaterialId material, int y_offset) {
        ++m_solid;
        if (m_top_y < 0 || y_offset >= m_top_y) {
            m_top_y = y_offset;
            m_material = material;
        }
    }
    void add_unavailable(bool failed) {
        m_unavailable = true;
        m_failed = failed;
    }
    /// The coarse cell for stride `stride` (2, 4 or 8).
    MeshCell result(int stride) const {
        if (m_unavailable)
            return MeshCell::unavailable(m_failed);
        const int fine = stride * stride * stride;
        if (m_solid > 0 && 4 * m_solid >= fine)
            return MeshCell::solid(m_material);
        return MeshCell::empty();
    }

private:
    int m_solid = 0;
    int m_top_y = -1;
    MaterialId m_material = 0;
    bool m_unavailable = false;
    bool m_failed = false;
};

} // namespace quarn_mesh
