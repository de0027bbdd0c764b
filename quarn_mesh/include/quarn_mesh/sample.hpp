#pragma once
// Sampling cells for the mesher: every cell reduced to solid (with its material), empty or
// unavailable, optionally clipped to a box, read through a cache built once per brick.

#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_voxel/volume.hpp>

#include <quarn_mesh/mesh_cell.hpp>

namespace quarn_mesh {

using quarn_voxel::BrickCoord;
using quarn_voxel::Volume;

/// Brick coordinates whose cells fit a signed 64-bit cell coordinate: -2^58 <= c < 2^58.
inline constexpr std::int64_t kBrickCoordLimit = std::int64_t{1} << 58;

constexpr bool brick_in_range(const BrickCoord& c) {
    const auto ok = [](std::int64_t v) { return v >= -kBrickCoordLimit && v < kBrickCoordLimit; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

/// Bricks the builders mesh: in range and, on the upper side, one brick short of the end, whose
/// last cells' far face planes (32c + 32) would not fit a signed 64-bit coordinate.
constexpr bool brick_meshable(const BrickCoord& c) {
    const auto ok = [](std::int64_t v) { return v >= -kBrickCoordLimit && v < kBrickCoordLimit - 1; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

/// The answer of Volume::sample as the mesher sees it: cells outside the bounds are empty.
MeshCell sample_volume(const Volume& volume, const GlobalCell& cell);

/// The cells of one brick and its one-cell border at full resolution, 34^3 entries, entry
/// (x - ox + 1) + 34 (y - oy + 1) + 34^2 (z - oz + 1) with origin o = 32 x the brick.
class BrickSampleCache {
public:
    static constexpr int kEdge = 34;

    /// None when the brick lies outside -2^58 <= c < 2^58 or its border cells would overflow.
    static std::optional<BrickSampleCache> build(const Volume& volume, const BrickCoord& brick);

    const GlobalCell& origin() const { return m_origin; }
    /// The cached cell, or not-cached outside origin - 1 .. origin + 32.
    MeshCell lookup(const GlobalCell& cell) const;

private:
    GlobalCell m_origin;
    std::vector<MeshCell> m_cells;
};

/// Coarse cells of one brick for a level-of-detail stride s of 2, 4 or 8: n = 32 / s cells per
/// axis plus a one-cell border, (n + 2)^3 entries, origin 32 x the brick / s. Coarse cell c
/// stands for fine cells s c .. s c + s - 1 on each axis.
class CoarseSampleCache {
public:
    /// None when the brick lies outside -2^58 <= c < 2^58 or its border cells would overflow.
    /// Any other stride than 2, 4 or 8 is an invariant failure.
    static std::optional<CoarseSampleCache> build(const Volume& volume, const BrickCoord& brick, int stride);

    const GlobalCell& origin() const { return m_origin; }
    int cells_per_axis() const { return m_n; }
    int stride() const { return m_stride; }
    /// The cached cell; not-cached outside origin - 1 .. origin + n.
    MeshCell lookup(const GlobalCell& cell) const;
    /// Entry at local coordinates -1 .. n.
    MeshCell at(int x, int y, int z) const {
        const int e = m_n + 2;
        return m_cells[static_cast<std::size_t>((x + 1) + e * ((y + 1) + e * (z + 1)))];
    }

private:
    GlobalCell m_origin;
    int m_n = 0;
    int m_stride = 0;
    std::vector<MeshCell> m_cells;
};

/// Reads cells for the mesher: clip first, then the coarse cache (authoritative: nothing beyond
/// it is read), then the brick cache, then the volume.
class MeshSampler {
public:
    explicit MeshSampler(const Volume& volume) : m_volume(&volume) {}

    MeshSampler& clip(const ClipBox& clip) {
        m_clip = clip;
        return *this;
    }
    MeshSampler& brick_cache(const BrickSampleCache* cache) {
        m_brick = cache;
        return *this;
    }
    MeshSampler& coarse_cache(const CoarseSampleCache* cache) {
        m_coarse = cache;
        return *this;
    }

    /// The cell at `cell`, in fine cells, or in coarse cells when a coarse cache is set.
    MeshCell sample(const GlobalCell& cell) const;

private:
    const Volume* m_volume;
    std::optional<ClipBox> m_clip;
    const BrickSampleCache* m_brick = nullptr;
    const CoarseSampleCache* m_coarse = nullptr;
};

} // namespace quarn_mesh
