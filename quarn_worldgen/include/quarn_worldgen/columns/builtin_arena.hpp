#pragma once
// The built-in arena: rolling meadow, a ridged highland along the rows of small z, dunes toward
// large x and z, and a lake basin with a channel near the corner of small x and large z. Every
// column is closed-form noise, so rows are filled in parallel bands.

#include <array>
#include <cstdint>
#include <span>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns {

/// A point in column coordinates.
struct ArenaPoint {
    double x = 0.0;
    double z = 0.0;
    friend constexpr bool operator==(const ArenaPoint&, const ArenaPoint&) = default;
};

inline constexpr std::size_t kChannelPoints = 25;

/// Everything the column formula reads besides the column: computed once before the fill and
/// shared read-only by the band workers.
struct BuiltinArenaContext {
    std::uint64_t side = 0;
    std::uint64_t seed = 0;
    /// The lake centre, where the channel starts.
    ArenaPoint lake_centre;
    std::array<ArenaPoint, kChannelPoints> channel{};
    /// The channel's bounding box grown by the channel's reach of 11 columns: outside it the
    /// channel does not deepen the floor.
    ArenaPoint channel_reach_min;
    ArenaPoint channel_reach_max;
    /// Octave keys of the noise fields, in the order of the formula's fields.
    std::array<std::array<std::uint64_t, 4>, 12> keys{};

    static BuiltinArenaContext create(std::uint64_t side, std::uint64_t seed);
};

/// What the column formula yields for one column position.
struct BuiltinColumn {
    double height = 0.0;
    double lake = 0.0;  ///< wLake, 0..=1
    double dunes = 0.0; ///< wDune, 0..=1
    double ridge = 0.0; ///< wRidge, 0..=1
};

/// The column formula at position (x, z) in column coordinates (a column's centre is its index
/// + 0.5). Pure and thread-safe.
BuiltinColumn builtin_column(const BuiltinArenaContext& context, double x, double z);

/// The column formula for the columns x_begin, x_begin + 1, ... of row z at their centres, one
/// result per entry of `out`; the same values as `builtin_column`.
void builtin_row(const BuiltinArenaContext& context, std::uint64_t z, std::uint64_t x_begin,
                 std::span<BuiltinColumn> out);

/// The class of a column from its weights: `Swamp` above 0.3 lake weight, else `Desert` above 0.5
/// dune weight, else `Alpine` above 0.5 highland weight, else `Meadow`.
TerrainClass builtin_class(const BuiltinColumn& column);

/// The moisture byte of each class the built-in arena uses.
std::uint8_t builtin_moisture(TerrainClass c);

/// The built-in arena of a validated request, filled by min(parallelism, 16) band workers
/// (0 counts as 1). Cannot fail; the result is the same for every parallelism.
ArenaColumns generate_builtin_arena(const ArenaSpec& spec, std::uint32_t parallelism);

} // namespace quarn_worldgen::columns
