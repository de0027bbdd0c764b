#include <quarn_mesh/sample.hpp>

#include <array>
#include <bit>
#include <memory>

#include <quarn_core/expect.hpp>

#include "brick_read.hpp"
#include "mask_grid.hpp"

namespace quarn_mesh {

using detail::BrickRead;
using detail::Neighbourhood;

namespace {

// Border cells 32c - 1 and 32c + 32 (and the fine cells of coarse border cells) fit a signed
// 64-bit coordinate exactly when the brick is in range and not at either end of it.
bool border_fits(const BrickCoord& c) {
    const auto ok = [](std::int64_t v) { return v > -kBrickCoordLimit && v < kBrickCoordLimit - 1; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

// The brick offset (-1, 0, +1) and local coordinate of a cell offset -32..63 from a brick's
// first cell.
constexpr int brick_offset(int local) { return local < 0 ? -1 : local >= 32 ? 1 : 0; }

MeshCell cell_of(const BrickRead& read, std::uint32_t index) {
    switch (read.kind) {
    case BrickRead::Kind::Empty: return MeshCell::empty();
    case BrickRead::Kind::Unavailable: return MeshCell::unavailable(read.failed);
    default: {
        const MaterialId m = read.material(index);
        return m == 0 ? MeshCell::empty() : MeshCell::solid(m);
    }
    }
}

// Solid bits of the rows (along x) of the bricks a coarse cache reads, computed when first
// needed and kept for the rest of the build.
struct RowMaskCache {
    std::array<std::array<std::uint32_t, 1024>, 27> rows;
    std::array<std::array<std::uint64_t, 16>, 27> known;

    void reset() {
        for (auto& k : known)
            k.fill(0);
    }
    std::uint32_t row(const BrickRead& read, int brick, int y, int z) {
        const int r = y + 32 * z;
        std::uint64_t& word = known[static_cast<std::size_t>(brick)][static_cast<std::size_t>(r >> 6)];
        const std::uint64_t bit = std::uint64_t{1} << (r & 63);
        std::uint32_t& mask = rows[static_cast<std::size_t>(brick)][static_cast<std::size_t>(r)];
        if ((word & bit) == 0) {
            mask = read.row_mask(static_cast<std::uint32_t>(32 * r));
            word |= bit;
        }
        return mask;
    }
};

// The coarse-cell rule read cell by cell, in the same top-down order as coarse_cell below.
template <class Material>
MeshCell coarse_scan(const Material& material, std::uint32_t base, int s) {
    const int quarter = s * s * s / 4;
    int solid = 0;
    MaterialId top = 0;
    for (int dy = s - 1; dy >= 0; --dy)
        for (int dz = s - 1; dz >= 0; --dz)
            for (int dx = s - 1; dx >= 0; --dx) {
                const MaterialId m = material(base + static_cast<std::uint32_t>(dx + 32 * dy + 1024 * dz));
                if (m == 0)
                    continue;
                if (solid++ == 0)
                    top = m;
                if (solid >= quarter)
                    return MeshCell::solid(top);
            }
    return MeshCell::empty();
}

constexpr std::array<std::uint8_t, 256> kBitCount = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i & 1) + ((i >> 1) & 1) + ((i >> 2) & 1) +
                                                                   ((i >> 3) & 1) + ((i >> 4) & 1) + ((i >> 5) & 1) +
                                                                   ((i >> 6) & 1) + ((i >> 7) & 1));
    return t;
}();

// One coarse cell, all of whose fine cells lie in the brick `read` (index `brick` of the
// neighbourhood) from local (bx, by, bz). The rule is applied from the top: the first solid
// cell met going down y, then z, then x (each descending) is the top-most one and, among
// equally high ones, the last in ascending scan order; the count stops once a quarter is solid.
MeshCell coarse_cell(const BrickRead& read, int brick, int bx, int by, int bz, int s, RowMaskCache& masks) {
    switch (read.kind) {
    case BrickRead::Kind::Empty: return MeshCell::empty();
    case BrickRead::Kind::Unavailable: return MeshCell::unavailable(read.failed);
    case BrickRead::Kind::Uniform: return read.uniform == 0 ? MeshCell::empty() : MeshCell::solid(read.uniform);
    default: break;
    }
    if (s == 2) {
        // Eight cells: reading them costs less than their row masks.
        const auto base = static_cast<std::uint32_t>(bx + 32 * by + 1024 * bz);
        if (read.kind == BrickRead::Kind::Dense) {
            const MaterialId* cells = read.dense;
            return coarse_scan([cells](std::uint32_t i) { return cells[i]; }, base, s);
        }
        const quarn_voxel::BrickPalette* palette = read.palette;
        return coarse_scan([palette](std::uint32_t i) { return palette->entries[palette->indices[i]]; }, base, s);
    }
    const int quarter = s * s * s / 4;
    const std::uint32_t segment = (1u << s) - 1;
    int solid = 0;
    MaterialId top = 0;
    for (int dy = s - 1; dy >= 0; --dy) {
        for (int dz = s - 1; dz >= 0; --dz) {
            const std::uint32_t bits = (masks.row(read, brick, by + dy, bz + dz) >> bx) & segment;
            if (bits == 0)
                continue;
            if (solid == 0) {
                const int x = bx + 31 - std::countl_zero(bits);
                top = read.material(static_cast<std::uint32_t>(x + 32 * (by + dy) + 1024 * (bz + dz)));
            }
            solid += kBitCount[bits];
            if (solid >= quarter)
                return MeshCell::solid(top);
        }
    }
    return MeshCell::empty();
}

} // namespace

MeshCell sample_volume(const Volume& volume, const GlobalCell& cell) {
    const auto sample = volume.sample(cell);
    if (!sample)
        return MeshCell::empty();
    if (sample->is_unavailable())
        return MeshCell::unavailable(sample->failed);
    if (sample->is_empty())
        return MeshCell::empty();
    return MeshCell::solid(sample->material);
}

std::optional<BrickSampleCache> BrickSampleCache::build(const Volume& volume, const BrickCoord& brick) {
    if (!brick_in_range(brick) || !border_fits(brick))
        return std::nullopt;
    BrickSampleCache cache;
    cache.m_origin = {brick.x * 32, brick.y * 32, brick.z * 32};
    cache.m_cells.resize(static_cast<std::size_t>(kEdge * kEdge * kEdge));
    const Neighbourhood around(volume, brick);
    std::size_t at = 0;
    for (int z = -1; z <= 32; ++z)
        for (int y = -1; y <= 32; ++y)
            for (int x = -1; x <= 32; ++x) {
                const BrickRead& read = around.at(brick_offset(x), brick_offset(y), brick_offset(z));
                cache.m_cells[at++] =
                    cell_of(read, static_cast<std::uint32_t>((x & 31) + 32 * (y & 31) + 1024 * (z & 31)));
            }
    return cache;
}

MeshCell BrickSampleCache::lookup(const GlobalCell& cell) const {
    const std::int64_t x = cell.x - m_origin.x + 1, y = cell.y - m_origin.y + 1, z = cell.z - m_origin.z + 1;
    if (x < 0 || y < 0 || z < 0 || x >= kEdge || y >= kEdge || z >= kEdge)
        return MeshCell::not_cached();
    return m_cells[static_cast<std::size_t>(x + kEdge * (y + kEdge * z))];
}

std::optional<CoarseSampleCache> CoarseSampleCache::build(const Volume& volume, const BrickCoord& brick, int stride) {
    QUARN_EXPECT(stride == 2 || stride == 4 || stride == 8, "coarse stride must be 2, 4 or 8");
    if (!brick_in_range(brick) || !border_fits(brick))
        return std::nullopt;
    CoarseSampleCache cache;
    cache.m_stride = stride;
    cache.m_n = 32 / stride;
    cache.m_origin = {brick.x * 32 / stride, brick.y * 32 / stride, brick.z * 32 / stride};
    const int n = cache.m_n;
    const int e = n + 2;
    cache.m_cells.resize(static_cast<std::size_t>(e * e * e));
    const Neighbourhood around(volume, brick);
    // About 110 KiB of row masks: kept per thread, since fresh pages cost more than the build.
    thread_local std::unique_ptr<RowMaskCache> masks = std::make_unique<RowMaskCache>();
    masks->reset();
    std::size_t at = 0;
    // A stride divides 32, so every coarse cell lies inside one brick.
    for (int z = -1; z <= n; ++z)
        for (int y = -1; y <= n; ++y)
            for (int x = -1; x <= n; ++x) {
                const int fx = x * stride, fy = y * stride, fz = z * stride;
                const int b = (brick_offset(fx) + 1) + 3 * (brick_offset(fy) + 1) + 9 * (brick_offset(fz) + 1);
                cache.m_cells[at++] = coarse_cell(around.bricks[b], b, fx & 31, fy & 31, fz & 31, stride, *masks);
            }
    return cache;
}

MeshCell CoarseSampleCache::lookup(const GlobalCell& cell) const {
    const std::int64_t x = cell.x - m_origin.x, y = cell.y - m_origin.y, z = cell.z - m_origin.z;
    if (x < -1 || y < -1 || z < -1 || x > m_n || y > m_n || z > m_n)
        return MeshCell::not_cached();
    return at(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
}

MeshCell MeshSampler::sample(const GlobalCell& cell) const {
    if (m_clip && m_clip->clips(cell))
        return MeshCell::empty();
    if (m_coarse) {
        const MeshCell c = m_coarse->lookup(cell);
        return c.kind() == MeshCell::Kind::NotCached ? MeshCell::empty() : c;
    }
    if (m_brick) {
        const MeshCell c = m_brick->lookup(cell);
        if (c.kind() != MeshCell::Kind::NotCached)
            return c;
    }
    return sample_volume(*m_volume, cell);
}

namespace detail {

void fill_fine_grid(const Volume& volume, const BrickCoord& c, MaskGrid& grid) {
    fill_fine_grid(Neighbourhood(volume, c), c, grid);
}

void fill_fine_grid(const Neighbourhood& around, const BrickCoord& c, MaskGrid& grid) {
    grid.reset(32, GlobalCell{c.x * 32, c.y * 32, c.z * 32});
    for (int dz = -1; dz <= 1; ++dz) {
        const int z0 = dz < 0 ? -1 : dz > 0 ? 32 : 0;
        const int z1 = dz < 0 ? -1 : dz > 0 ? 32 : 31;
        for (int dy = -1; dy <= 1; ++dy) {
            const int y0 = dy < 0 ? -1 : dy > 0 ? 32 : 0;
            const int y1 = dy < 0 ? -1 : dy > 0 ? 32 : 31;
            for (int dx = -1; dx <= 1; ++dx) {
                const BrickRead& read = around.at(dx, dy, dz);
                if (read.kind == BrickRead::Kind::Empty)
                    continue;
                // Grid bits this brick supplies in each of its rows: x 0..31 (bits 1..32),
                // x = -1 (bit 0) or x = 32 (bit 33).
                const std::uint64_t bits = dx == 0 ? std::uint64_t{0xffffffff} << 1 : dx < 0 ? 1 : std::uint64_t{1} << 33;
                if (read.kind == BrickRead::Kind::Unavailable) {
                    for (int z = z0; z <= z1; ++z)
                        for (int y = y0; y <= y1; ++y)
                            grid.unavailable[static_cast<std::size_t>(MaskGrid::row(y, z))] |= bits;
                    continue;
                }
                if (read.kind == BrickRead::Kind::Uniform) {
                    if (read.uniform != 0)
                        for (int z = z0; z <= z1; ++z)
                            for (int y = y0; y <= y1; ++y)
                                grid.solid[static_cast<std::size_t>(MaskGrid::row(y, z))] |= bits;
                    continue;
                }
                // The storage kind is fixed per brick: choose the reader once, not per row.
                // Rows step by one grid row and 32 brick cells along y; the side bricks give one
                // cell per row, added without a branch since solid and air alternate unpredictably.
                const auto rows = [&](const auto& row_mask, const auto& solid) {
                    const std::uint32_t column = dx < 0 ? 31u : 0u;
                    for (int z = z0; z <= z1; ++z) {
                        std::uint64_t* row = &grid.solid[static_cast<std::size_t>(MaskGrid::row(y0, z))];
                        auto start = static_cast<std::uint32_t>(32 * (y0 & 31) + 1024 * (z & 31));
                        if (dx == 0) {
                            for (int y = y0; y <= y1; ++y, ++row, start += 32)
                                *row |= std::uint64_t{row_mask(start)} << 1;
                        } else {
                            for (int y = y0; y <= y1; ++y, ++row, start += 32)
                                *row |= bits & (std::uint64_t{0} - std::uint64_t{solid(start + column)});
                        }
                    }
                };
                if (read.kind == BrickRead::Kind::Dense) {
                    const MaterialId* cells = read.dense;
                    rows([cells](std::uint32_t i) { return BrickRead::dense_row(cells + i); },
                         [cells](std::uint32_t i) { return cells[i] != 0; });
                } else if (read.air_index < 0) {
                    rows([](std::uint32_t) { return ~0u; }, [](std::uint32_t) { return true; });
                } else {
                    const std::uint8_t* indices = read.palette->indices.data();
                    const auto air = static_cast<std::uint8_t>(read.air_index);
                    rows([indices, air](std::uint32_t i) { return BrickRead::byte_row(indices + i, air); },
                         [indices, air](std::uint32_t i) { return indices[i] != air; });
                }
            }
        }
    }
    grid.materials_from_brick = true;
    grid.material_brick = around.centre();
}

void fill_coarse_grid(const CoarseSampleCache& cache, MaskGrid& grid) {
    const int n = cache.cells_per_axis();
    grid.reset(n, cache.origin());
    for (int z = -1; z <= n; ++z) {
        for (int y = -1; y <= n; ++y) {
            std::uint64_t solid = 0;
            std::uint64_t unavailable = 0;
            const bool inner_row = y >= 0 && y < n && z >= 0 && z < n;
            for (int x = -1; x <= n; ++x) {
                const MeshCell c = cache.at(x, y, z);
                const std::uint64_t bit = std::uint64_t{1} << (x + 1);
                if (c.is_solid()) {
                    solid |= bit;
                    if (inner_row && x >= 0 && x < n)
                        grid.material[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = c.material();
                } else if (c.is_unavailable()) {
                    unavailable |= bit;
                }
            }
            grid.solid[static_cast<std::size_t>(MaskGrid::row(y, z))] = solid;
            grid.unavailable[static_cast<std::size_t>(MaskGrid::row(y, z))] = unavailable;
        }
    }
}

} // namespace detail

} // namespace quarn_mesh
