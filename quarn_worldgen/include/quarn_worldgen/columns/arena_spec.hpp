#pragma once
// The arena request.

#include <array>
#include <cstddef>
#include <cstdint>

#include <quarn_voxel/cell.hpp>
#include <quarn_worldgen/columns/generator_kind.hpp>

namespace quarn_worldgen::columns {

/// Terrain roles of the palette, one material each.
inline constexpr std::size_t kTerrainRoleCount = 13;
using TerrainPalette = std::array<quarn_voxel::MaterialId, kTerrainRoleCount>;

/// Smallest and largest arena edge in cells, and the world height limit in bricks.
inline constexpr std::uint32_t kMinArenaSize = 128;
inline constexpr std::uint32_t kMaxArenaSize = 4096;
inline constexpr std::uint64_t kMaxHeightBricks = 16;

/// An arena request: what `generate` builds a column map from.
struct ArenaSpec {
    /// Seed of every pseudo-random choice of the generator.
    std::uint64_t seed = 0;
    /// World height in bricks of 32 cells, 1..=16.
    std::uint64_t height_bricks = 0;
    /// Edge length of the square arena in cells (and columns), 128..=4096, a multiple of 32.
    std::uint32_t size = 0;
    /// One material per terrain role; none may be air. Only validated: no generator reads it.
    TerrainPalette palette{};
    GeneratorKind kind = GeneratorKind::BuiltInArena;

    /// A request of 12 bricks height for the built-in arena and 16 for the other kinds.
    static ArenaSpec create(GeneratorKind kind, std::uint64_t seed, std::uint32_t size, const TerrainPalette& palette) {
        return ArenaSpec{
            .seed = seed,
            .height_bricks = kind == GeneratorKind::BuiltInArena ? 12u : 16u,
            .size = size,
            .palette = palette,
            .kind = kind,
        };
    }

    friend constexpr bool operator==(const ArenaSpec&, const ArenaSpec&) = default;
};

} // namespace quarn_worldgen::columns
