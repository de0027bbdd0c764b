#pragma once
// The served arena: a natural column map filled into terrain bricks with the example's
// materials, the standing water of its lakes and rivers, the living vegetation planted on it, and
// the spawn point on dry ground.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <quarn_ecology/living/species.hpp>
#include <quarn_sim/ice/ice.hpp>
#include <quarn_sim/world/world_setup.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

namespace brimlet_server {

/// Columns per edge that the server ticks at 60 Hz on this machine with four players.
inline constexpr std::uint32_t kDefaultSide = 256;
/// Simulated minutes of one season; winter, with its ice, comes after the autumn the world starts in.
inline constexpr std::uint64_t kSeasonMs = 5 * 60 * 1000;

/// A day of twenty minutes, the World's own: the sun crosses the sky at a pace a player can build
/// by, and a night comes every quarter of an hour or so.
inline constexpr std::uint32_t kDefaultDaySeconds = 20 * 60;
/// The days a client can be told: its sun reads the join reply's day in milliseconds, which the
/// record bounds to 3,600..=5,184,000.
inline constexpr std::uint32_t kShortestDaySeconds = 4;
inline constexpr std::uint32_t kLongestDaySeconds = 5184;

struct ArenaOptions {
    std::uint64_t seed = 1;
    std::uint32_t side = kDefaultSide;
    /// The season the world starts in; the next one comes after kSeasonMs.
    quarn_ecology::living::SeasonOfYear season = quarn_ecology::living::SeasonOfYear::Autumn;
    /// The winter climate: snow and blizzards in five-minute spells all year, instead of the
    /// seasonal climate's half-hour spells.
    bool snowy = false;
    /// The day's length, kShortestDaySeconds..=kLongestDaySeconds. The world starts an eighth
    /// into it, in the morning.
    std::uint32_t day_seconds = kDefaultDaySeconds;
};

/// Why no arena was built.
struct ArenaError {
    /// The generator refused the request (its text: a side outside 128..=4096 or not a multiple of 32).
    struct Generator {
        std::string text;
        friend bool operator==(const Generator&, const Generator&) = default;
    };
    /// No column of the arena is dry ground.
    struct NoDryGround {
        friend bool operator==(const NoDryGround&, const NoDryGround&) = default;
    };
    std::variant<Generator, NoDryGround> value;

    /// "arena generation failed: " and the generator's text, or "arena generation failed: no dry
    /// ground to spawn on".
    std::string message() const;
    friend bool operator==(const ArenaError&, const ArenaError&) = default;
};

struct Arena {
    /// The map the terrain was filled from; the world generates the same one for its vegetation.
    quarn_worldgen::columns::ArenaColumns columns;
    /// Terrain, column water (workers on), vegetation, seed; ready for World::start.
    quarn_sim::WorldSetup setup;
    /// Feet of a fresh player, metres: the middle of the top of `spawn_ground`.
    std::array<double, 3> spawn{};
    /// The solid cell players spawn on.
    quarn_voxel::GlobalCell spawn_ground{};
    /// Organisms planted before the start.
    std::uint64_t planted = 0;
};

/// Generates the natural arena of `options`. Errors: the generator's refusal of the side (outside
/// 128..=4096 or not a multiple of 32), and an arena without dry ground to spawn on.
std::expected<Arena, ArenaError> build_arena(const ArenaOptions& options);

/// The material of terrain cell row `y` of a column whose surface height is `height` cells in
/// terrain class `terrain_class`: bedrock at the floor, stone, a subsoil band, a top cell.
quarn_voxel::MaterialId column_material(std::uint8_t terrain_class, std::int64_t height, std::int64_t y);

/// The ice the world lays on still water in winter: the palette's ice and cracked ice.
quarn_sim::IceSettings ice_settings();

} // namespace brimlet_server
