#pragma once
// Failures of world generation.

#include <cstdint>
#include <string>
#include <variant>

#include <quarn_voxel/volume_error.hpp>

namespace quarn_worldgen::columns {

/// A failure of `generate`. Only the first three variants are raised today; the others keep
/// their place and texts for the world start-up that formats them.
struct WorldgenError {
    /// "arena size {size} cells must be a multiple of 32 in 128..=4096"
    struct ArenaSize {
        std::uint32_t size = 0;
        friend constexpr bool operator==(const ArenaSize&, const ArenaSize&) = default;
    };
    /// "world height {bricks} bricks must be in 1..=16"
    struct WorldHeight {
        std::uint64_t bricks = 0;
        friend constexpr bool operator==(const WorldHeight&, const WorldHeight&) = default;
    };
    /// "palette maps a terrain role to the air material"
    struct PaletteAir {
        friend constexpr bool operator==(const PaletteAir&, const PaletteAir&) = default;
    };
    /// "water covers {count} {unit}, over the {budget} budget; nothing was truncated"
    struct WaterBudget {
        std::uint64_t count = 0;
        std::string unit;
        std::uint64_t budget = 0;
        friend bool operator==(const WaterBudget&, const WaterBudget&) = default;
    };
    /// "no valid dry spawn with headroom was found"
    struct NoDrySpawn {
        friend constexpr bool operator==(const NoDrySpawn&, const NoDrySpawn&) = default;
    };
    /// "volume rejected a generated brick: " and the volume's text.
    struct Volume {
        quarn_voxel::VolumeError error;
        friend bool operator==(const Volume&, const Volume&) = default;
    };

    std::variant<ArenaSize, WorldHeight, PaletteAir, WaterBudget, NoDrySpawn, Volume> value;

    std::string message() const;
    friend bool operator==(const WorldgenError&, const WorldgenError&) = default;
};

inline std::string to_string(const WorldgenError& error) { return error.message(); }

} // namespace quarn_worldgen::columns
