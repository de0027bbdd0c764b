#pragma once
// A brick: 32x32x32 cells of one material each, the unit of storage, revision and digesting.
//
// Bricks are immutable values shared by reference count: copying one copies three handles
// (storage, cache) and two small fields. Only Brick::set_cell changes a brick, and it copies a
// shared cell array first. Uniform bricks allocate nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/cow_ptr.hpp>

namespace quarn_voxel {

enum class BrickStorageKind : std::uint8_t { Uniform, Dense, Palette };

/// The cells of a dense brick in linear cell order.
using DenseCells = std::array<MaterialId, kBrickCells>;

/// Storage bytes of a dense and of a palette brick, as storage statistics count them.
inline constexpr std::uint64_t kDenseStorageBytes = 65536;
inline constexpr std::uint64_t kPaletteStorageBytes = 33280;

/// At most 256 materials and one byte per cell. Immutable once built.
///
/// Offset mode (offset_mode 1): entries are base, base + 1, ..., base + length - 1, so a cell's
/// material is base + indices[i]. First-seen mode: entries in order of first appearance in linear
/// cell order. In both, a cell's material is entries[indices[i]].
struct BrickPalette {
    std::array<MaterialId, 256> entries;
    std::uint64_t length;
    std::array<std::uint8_t, kBrickCells> indices;
    std::uint8_t offset_mode;
    MaterialId base;

    MaterialId material(std::uint32_t index) const { return entries[indices[index]]; }

    /// Packs exactly 32768 cells: offset mode when largest - smallest < 256, else first-seen mode;
    /// nullptr when the cells hold more than 256 distinct materials.
    static std::shared_ptr<const BrickPalette> build(std::span<const MaterialId> cells);
};

/// The answer of sampling one cell.
struct CellSample {
    enum class Kind : std::uint8_t { Unavailable, Empty, Solid };
    Kind kind = Kind::Unavailable;
    /// Unavailable only: a brick slot exists but its data failed to load.
    bool failed = false;
    /// Empty only: the brick's modified_air flag.
    bool modified_air = false;
    /// Solid only.
    MaterialId material = kAir;

    static constexpr CellSample unavailable(bool failed) { return {Kind::Unavailable, failed, false, kAir}; }
    static constexpr CellSample empty(bool modified_air) { return {Kind::Empty, false, modified_air, kAir}; }
    static constexpr CellSample solid(MaterialId material) { return {Kind::Solid, false, false, material}; }

    bool is_unavailable() const { return kind == Kind::Unavailable; }
    bool is_empty() const { return kind == Kind::Empty; }
    bool is_solid() const { return kind == Kind::Solid; }
    friend constexpr bool operator==(const CellSample&, const CellSample&) = default;
};

/// "Unavailable { failed: true }", "Empty { modified_air: false }", "Solid { material: 3 }".
std::string to_string(const CellSample& sample);

class BrickCache;

class Brick {
public:
    /// A uniform air brick, revision 0, modified_air 0.
    Brick() = default;

    static Brick uniform(MaterialId material, Revision revision) { return uniform_with_flag(material, revision, false); }
    static Brick uniform_with_flag(MaterialId material, Revision revision, bool modified_air);

    /// Builds from exactly 32768 cells in linear order: uniform when all cells are equal, else a
    /// palette when allowed and one fits, else dense. Any other length is a broken invariant.
    static Brick from_cells(std::span<const MaterialId> cells, Revision revision, bool modified_air,
                            bool allow_palette);
    /// from_cells with palettes allowed: the form for stored or generated cell arrays.
    static Brick from_cells_paletted(std::span<const MaterialId> cells, Revision revision, bool modified_air) {
        return from_cells(cells, revision, modified_air, true);
    }
    /// from_cells_paletted over the cells of `cells`, keeping that array as the brick's own
    /// storage when the brick stays dense (no copy). The caller hands over the only reference.
    static Brick from_cells_adopting(std::shared_ptr<DenseCells> cells, Revision revision, bool modified_air);
    /// Like from_cells_paletted, but shares `existing`'s storage when the cells equal its cells
    /// (and its cache too when the flag is the same).
    static Brick from_cells_reusing(std::span<const MaterialId> cells, Revision revision, bool modified_air,
                                    const Brick& existing);

    /// Never Unavailable.
    CellSample sample(BrickLocalCell cell) const;
    MaterialId material(BrickLocalCell cell) const { return material_at_index(cell.index()); }
    /// The material at linear index 0..32767; another index is a broken invariant.
    MaterialId material_at_index(std::uint32_t index) const;

    /// Writes one cell; true when it changed. A changed brick becomes dense with a fresh cache;
    /// a shared cell array is copied first.
    bool set_cell(BrickLocalCell cell, MaterialId material) { return set_cell_at_index(cell.index(), material); }
    bool set_cell_at_index(std::uint32_t index, MaterialId material);
    /// One write of set_cells.
    struct IndexWrite {
        std::uint32_t index;
        MaterialId material;
    };
    /// set_cell_at_index for each write in order; the number of writes that changed a cell.
    std::uint32_t set_cells(std::span<const IndexWrite> writes);

    /// Re-packs a dense brick: uniform when all cells are equal, else a palette when one fits.
    /// Uniform and palette bricks stay as they are.
    void repack();

    /// Number of non-air cells (computed once per content).
    std::uint32_t solid_cells() const;
    /// The storage-independent content hash (computed once per content).
    BrickHash content_hash() const;
    /// (revision, content hash, solid cells, modified-air-only).
    BrickDigest digest() const;

    /// All 32768 cells in linear order.
    std::vector<MaterialId> to_dense() const;
    /// Writes all 32768 cells into `out` without allocating.
    void copy_cells(std::span<MaterialId, kBrickCells> out) const;
    /// True when every cell is air.
    bool is_all_air() const { return solid_cells() == 0; }
    /// True when modified_air is set and every cell is air.
    bool is_modified_air_only() const { return m_modified_air && is_all_air(); }
    /// True when every cell holds the same material (whatever the storage).
    bool is_all_equal() const;

    Revision revision() const { return m_revision; }
    void set_revision(Revision revision) { m_revision = revision; }
    bool modified_air() const { return m_modified_air; }
    /// Changing the flag gives the brick a fresh cache (the content hash covers it).
    void set_modified_air(bool modified_air);

    BrickStorageKind storage_kind() const { return m_kind; }
    /// The material of a uniform brick.
    std::optional<MaterialId> uniform_material() const;
    const DenseCells* dense_cells() const { return m_kind == BrickStorageKind::Dense ? m_dense.get() : nullptr; }
    const BrickPalette* palette() const { return m_kind == BrickStorageKind::Palette ? m_palette.get() : nullptr; }
    /// Holders of this brick's dense array or palette; 0 for a uniform brick.
    long storage_use_count() const;
    bool shares_storage_with(const Brick& other) const;
    bool shares_cache_with(const Brick& other) const { return m_cache && m_cache == other.m_cache; }

private:
    void fresh_cache();
    /// The cache after fresh_cache, which no other brick shares.
    BrickCache& own_cache();
    /// The solid cell count when it is known without a pass over the cells.
    std::optional<std::uint32_t> known_solid_cells() const;

    BrickStorageKind m_kind = BrickStorageKind::Uniform;
    std::uint8_t m_modified_air = 0;
    MaterialId m_uniform = kAir;
    Revision m_revision;
    CowPtr<DenseCells> m_dense;
    std::shared_ptr<const BrickPalette> m_palette;
    // Null for uniform bricks: their values cost less to recompute than a cache allocation.
    CowPtr<BrickCache> m_cache;
};

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::CellSample);
