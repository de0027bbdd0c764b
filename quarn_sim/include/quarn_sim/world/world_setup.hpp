#pragma once
// What World::start takes, and the living-vegetation layer it installs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

#include <quarn_core/ids.hpp>
#include <quarn_sim/cover_scan.hpp>
#include <quarn_sim/terrain_colliders.hpp>
#include <quarn_sim/water/column_water.hpp>

namespace quarn_sim {

/// A world's configuration; taken by value by World::start.
struct WorldSetup {
    TerrainSetup terrain;
    std::optional<column_water::ColumnWaterSetup> column_water;
    std::optional<quarn_ecology::living::VegetationState> vegetation;
    /// Most intents that may wait in the pipeline.
    std::uint64_t intent_capacity = 0;
    std::uint64_t seed = 0;
    /// Stale commit attempts at one target that make it contended (the queue's stale limit); 0
    /// serves as 1. It does not bound the intents taken per tick: the staging job class's running
    /// limit does.
    std::uint32_t intent_stale_limit = 0;
    /// One whole-terrain collider body instead of one per brick.
    bool whole_terrain_collider = false;
    /// Starts the column water threads at start-up; nothing without column water.
    bool start_water_workers = false;
    /// Selects the short weather cycle in every weather computation.
    bool short_weather = false;
};

/// The installed living-vegetation layer with the arena generated for it at start-up.
struct VegetationInstall {
    std::optional<std::uint64_t> last_growth_submit;
    quarn_ecology::living::VegetationState state;
    quarn_worldgen::columns::ArenaColumns columns;
    /// Column ranges around committed edits still to examine, oldest first.
    std::deque<CoverScan> cover_scan;
    /// Growth requests submitted and not yet listed as committed or rejected; at most 4.
    std::map<quarn_core::RequestId, quarn_ecology::living::GrowthRequest> growth_in_flight;
};

/// The small local world of the ecology showcase: `terrain`, no column water, no vegetation, at
/// most 256 pending intents, stale limit 3, seed 0, per-brick colliders, every flag clear.
WorldSetup showcase_world_setup(TerrainSetup terrain);

/// Structure labelling workers at start-up: half the machine's parallelism, at least 1; 1 when
/// the parallelism is unknown (none or 0).
std::uint64_t startup_label_workers(std::optional<std::size_t> parallelism);

/// The weather clock a world starts with: the vegetation's season clock from elapsed 0, else the
/// tick clock with seasons of 900000 ms.
quarn_protocol::WeatherClock startup_weather_clock(const quarn_ecology::living::VegetationState* vegetation);

} // namespace quarn_sim
