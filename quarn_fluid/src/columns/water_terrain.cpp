#include <quarn_fluid/columns/water_terrain.hpp>

#include <array>
#include <cstring>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_fluid::columns {

using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::BrickPalette;
using quarn_voxel::BrickStorageKind;
using quarn_voxel::kAir;
using quarn_voxel::kBrickCells;
using quarn_voxel::MaterialId;

namespace {

constexpr std::size_t kEdge = 32;

// The loaded brick at `coord`; none when it is absent, failed or outside the bounds.
std::optional<Brick> loaded_brick(const quarn_voxel::Volume& volume, BrickCoord coord) {
    auto brick = volume.brick(coord);
    if (!brick || !brick->has_value())
        return std::nullopt;
    return std::move(**brick);
}

// Per palette index: 1 when its material is solid. Offset mode reads index + base (16-bit wrap).
std::array<std::uint8_t, 256> palette_solid_table(const BrickPalette& palette) {
    std::array<std::uint8_t, 256> solid{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        MaterialId material = kAir;
        if (palette.offset_mode != 0)
            material = static_cast<MaterialId>(palette.base + i);
        else if (i < palette.length)
            material = palette.entries[i];
        solid[i] = material != kAir ? 1 : 0;
    }
    return solid;
}

// Calls row(cz, cy, cells) for each of the brick's 1024 rows of 32 cells along x, with a row
// writer that receives per-cell solid bytes. Uniform bricks are handled by the callers.
template <class RowFn>
void for_each_solid_row(const Brick& brick, RowFn&& row) {
    std::array<std::uint8_t, kEdge> bytes{};
    if (const auto* dense = brick.dense_cells()) {
        for (std::size_t r = 0; r < kEdge * kEdge; ++r) {
            const MaterialId* cells = dense->data() + r * kEdge;
            for (std::size_t x = 0; x < kEdge; ++x)
                bytes[x] = cells[x] != kAir ? 1 : 0;
            row(r >> 5, r & 31, bytes);
        }
    } else if (const BrickPalette* palette = brick.palette()) {
        const auto solid = palette_solid_table(*palette);
        for (std::size_t r = 0; r < kEdge * kEdge; ++r) {
            const std::uint8_t* indices = palette->indices.data() + r * kEdge;
            for (std::size_t x = 0; x < kEdge; ++x)
                bytes[x] = solid[indices[x]];
            row(r >> 5, r & 31, bytes);
        }
    }
}

} // namespace

VolumeTerrain::VolumeTerrain(std::shared_ptr<const quarn_voxel::Volume> snapshot, std::int32_t bottom, std::int32_t top)
    : m_volume(std::move(snapshot)), m_bottom(bottom), m_top(top) {
    QUARN_EXPECT(((bottom | top) & 31) == 0, "VolumeTerrain range must be brick aligned");
    QUARN_EXPECT(bottom <= top, "VolumeTerrain range is not inverted");
    QUARN_EXPECT(m_volume != nullptr, "VolumeTerrain has a volume");
}

std::optional<TileSolidMask> VolumeTerrain::tile_columns(std::int32_t tile_x, std::int32_t tile_z) const {
    const std::size_t height = std::size_t(std::int64_t{m_top} - m_bottom);
    TileSolidMask mask(height * kTileColumns);
    for (std::int64_t by = m_bottom / 32; by < m_top / 32; ++by) {
        const auto brick = loaded_brick(*m_volume, BrickCoord{tile_x, by, tile_z});
        if (!brick)
            return std::nullopt;
        const std::size_t row0 = std::size_t(by * 32 - m_bottom);
        // Within one z slab the brick's 32 rows of 32 cells land on 1024 consecutive bytes.
        if (const auto material = brick->uniform_material()) {
            const std::uint8_t value = *material != kAir ? 1 : 0;
            for (std::size_t cz = 0; cz < kEdge; ++cz)
                std::memset(mask.data() + (cz * height + row0) * kEdge, value, kEdge * kEdge);
            continue;
        }
        for_each_solid_row(*brick, [&](std::size_t cz, std::size_t cy, const std::array<std::uint8_t, kEdge>& bytes) {
            std::memcpy(mask.data() + (cz * height + row0 + cy) * kEdge, bytes.data(), kEdge);
        });
    }
    return mask;
}

// Per group of 4 cells along x of one brick row: 1 when any of them is solid. Cell (x, y, z) of
// the brick is group x / 4 of row (z, y); the groups of row r are out[r * 8 .. r * 8 + 7].
void solid_groups(const Brick& brick, std::array<std::uint8_t, kBrickCells / 4>& out) {
    if (const auto* dense = brick.dense_cells()) {
        // Four 16-bit cells make one 64-bit word: a group is solid when its word is not 0.
        const MaterialId* cells = dense->data();
        for (std::size_t g = 0; g < out.size(); ++g) {
            std::uint64_t word;
            std::memcpy(&word, cells + 4 * g, sizeof word);
            out[g] = word != 0 ? 1 : 0;
        }
        return;
    }
    const BrickPalette* palette = brick.palette();
    if (palette == nullptr)
        return;
    const auto solid = palette_solid_table(*palette);
    const std::uint8_t* indices = palette->indices.data();
    std::uint32_t air_indices = 0, air_index = 0;
    for (std::uint32_t i = 0; i < 256; ++i)
        if (solid[i] == 0) {
            ++air_indices;
            air_index = i;
        }
    if (air_indices == 0) {
        out.fill(1);
    } else if (air_indices == 1) {
        // Only one index is air: a group is all air exactly when its four bytes all hold it.
        const std::uint32_t all_air = air_index * 0x01010101u;
        for (std::size_t g = 0; g < out.size(); ++g) {
            std::uint32_t word;
            std::memcpy(&word, indices + 4 * g, sizeof word);
            out[g] = word != all_air ? 1 : 0;
        }
    } else {
        for (std::size_t g = 0; g < out.size(); ++g)
            out[g] = solid[indices[4 * g]] | solid[indices[4 * g + 1]] | solid[indices[4 * g + 2]] |
                     solid[indices[4 * g + 3]];
    }
}

std::optional<TileSolidMask> CoarseVolumeTerrain::tile_columns(std::int32_t tile_x, std::int32_t tile_z) const {
    const auto [bottom, top] = m_fine.height_range();
    const std::size_t height = std::size_t(std::int64_t{top} - bottom);
    TileSolidMask mask(height * kTileColumns, 0);
    const quarn_voxel::Volume& volume = *m_fine.volume();
    std::array<std::uint8_t, kBrickCells / 4> groups;
    for (std::int64_t oz = 0; oz < 4; ++oz) {
        for (std::int64_t ox = 0; ox < 4; ++ox) {
            for (std::int64_t by = bottom / 32; by < top / 32; ++by) {
                const auto brick =
                    loaded_brick(volume, BrickCoord{std::int64_t{tile_x} * 4 + ox, by, std::int64_t{tile_z} * 4 + oz});
                if (!brick)
                    return std::nullopt;
                const auto material = brick->uniform_material();
                if (material && *material == kAir)
                    continue;
                const std::size_t row0 = std::size_t(by * 32 - bottom);
                // Brick cell (cx, cy, cz) is coarse column (8 ox + cx / 4, 8 oz + cz / 4).
                std::uint8_t* corner = mask.data() + (std::size_t(8 * oz) * height + row0) * kEdge + std::size_t(8 * ox);
                if (material) {
                    for (std::size_t cz = 0; cz < kEdge; cz += 4)
                        for (std::size_t cy = 0; cy < kEdge; ++cy)
                            std::memset(corner + ((cz / 4) * height + cy) * kEdge, 1, 8);
                    continue;
                }
                solid_groups(*brick, groups);
                for (std::size_t cz = 0; cz < kEdge; ++cz)
                    for (std::size_t cy = 0; cy < kEdge; ++cy) {
                        std::uint8_t* row = corner + ((cz / 4) * height + cy) * kEdge;
                        const std::uint8_t* group = groups.data() + (cz * kEdge + cy) * 8;
                        for (std::size_t g = 0; g < 8; ++g)
                            row[g] |= group[g];
                    }
            }
        }
    }
    return mask;
}

WaterTerrainPair build_water_terrain(const quarn_voxel::Volume& volume, const WaterTerrainSetup& setup) {
    auto snapshot = std::make_shared<const quarn_voxel::Volume>(volume);
    if (setup.column_width <= 1)
        return {std::make_shared<VolumeTerrain>(snapshot, setup.bottom, setup.top), nullptr};
    return {std::make_shared<CoarseVolumeTerrain>(VolumeTerrain(snapshot, setup.bottom, setup.top)),
            std::make_shared<VolumeTerrain>(snapshot, setup.bottom, setup.top)};
}

std::vector<WaterTileKey> changed_brick_tiles(std::span<const BrickCoord> bricks, const WaterTerrainSetup& setup) {
    const std::int64_t width = std::max<std::int64_t>(setup.column_width, 1);
    const std::int64_t low = setup.bottom / 32;
    const std::int64_t high = setup.top / 32;
    std::vector<WaterTileKey> tiles;
    for (const BrickCoord& brick : bricks) {
        if (brick.y < low || brick.y >= high)
            continue;
        tiles.push_back({static_cast<std::int32_t>(quarn_core::floor_div(brick.x, width)),
                         static_cast<std::int32_t>(quarn_core::floor_div(brick.z, width))});
    }
    return tiles;
}

} // namespace quarn_fluid::columns
