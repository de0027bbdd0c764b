/*
 * Builds a World from a WorldSetup. World::start makes the terrain and its collision first, then
 * adds the pipeline, weather, water, structure labels and vegetation to that same object, and a
 * stage that fails ends the start with a WorldError. The order matters: the labels are warmed
 * through the pipeline's queue, and a short-weather world recomputes its weather only after
 * vegetation has settled the season clock.
 */
#include <quarn_sim/world/world.hpp>

#include <thread>
#include <utility>

#include <quarn_structure/shared_labels.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/generate.hpp>

#include <quarn_sim/prof.hpp>

namespace quarn_sim {

namespace {

// Fifteen minutes a season, used when no vegetation brings its own season length.
constexpr std::uint64_t kTickClockSeasonMs = 900000;

// Only 1 and 2 choose a generator of their own; every other byte, such as 0 or 7, gives the
// built-in arena instead of an error.
quarn_worldgen::columns::GeneratorKind generator_kind_of(std::uint8_t byte) {
    using quarn_worldgen::columns::GeneratorKind;
    if (byte == 1)
        return GeneratorKind::Natural;
    if (byte == 2)
        return GeneratorKind::Gallery;
    return GeneratorKind::BuiltInArena;
}

/// The thirteen terrain roles take materials 1..13 in role order.
quarn_worldgen::columns::TerrainPalette role_palette() {
    quarn_worldgen::columns::TerrainPalette palette{};
    for (std::size_t role = 0; role < palette.size(); ++role)
        palette[role] = static_cast<quarn_voxel::MaterialId>(role + 1);
    return palette;
}

// A failed check and a failed generation both end the start-up as a failed vegetation initialization.
std::expected<VegetationInstall, WorldError> install_vegetation(quarn_ecology::living::VegetationState state) {
    // Checked first, so that the spec below is built only from a state that passed.
    if (auto checked = state.check(); !checked)
        return std::unexpected(WorldError{WorldError::Vegetation{checked.error()}});
    const auto spec = quarn_worldgen::columns::ArenaSpec::create(generator_kind_of(state.generator), state.seed,
                                                                 state.arena_size, role_palette());
    auto columns = quarn_worldgen::columns::generate(spec);
    if (!columns)
        return std::unexpected(WorldError{WorldError::Vegetation{std::move(columns.error())}});
    // Must come before the return, which moves both the state and the columns into the install.
    state.refresh_cover_field(*columns);
    return VegetationInstall{std::nullopt, std::move(state), std::move(*columns), {}, {}};
}

} // namespace

// Water and vegetation stay empty, so World::start skips both stages and the seasons run on the
// tick clock.
WorldSetup showcase_world_setup(TerrainSetup terrain) {
    return WorldSetup{.terrain = std::move(terrain),
                      .column_water = std::nullopt,
                      .vegetation = std::nullopt,
                      .intent_capacity = 256,
                      .seed = 0,
                      .intent_stale_limit = 3,
                      .whole_terrain_collider = false,
                      .start_water_workers = false,
                      .short_weather = false};
}

// Half the processors, but never fewer than one worker: an unknown count, 0, 1, 2 and 3 all give
// 1, and 8 gives 4.
std::uint64_t startup_label_workers(std::optional<std::size_t> parallelism) {
    if (!parallelism || *parallelism < 2)
        return 1;
    return *parallelism / 2;
}

// A null pointer means a world without vegetation. The clock starts at 0 in both cases, whatever
// time the vegetation state carries.
quarn_protocol::WeatherClock startup_weather_clock(const quarn_ecology::living::VegetationState* vegetation) {
    if (vegetation)
        return {0, vegetation->season_length_ms, static_cast<std::uint8_t>(vegetation->season_offset),
                quarn_protocol::WeatherClockSource::Season};
    return {0, kTickClockSeasonMs, 0, quarn_protocol::WeatherClockSource::Ticks};
}

// Also runs when start fails after the water was set up, so workers already started are shut down
// with the half-built world.
World::~World() {
    if (m_water)
        m_water->shutdown();
}

std::expected<World, WorldError> World::start(WorldSetup setup) {
    // The standard library answers 0 when it cannot tell the count; that is passed on as no value,
    // which gives one label worker.
    const unsigned processors = std::thread::hardware_concurrency();
    return start(std::move(setup),
                 startup_label_workers(processors == 0 ? std::nullopt : std::optional<std::size_t>(processors)));
}

std::expected<World, WorldError> World::start(WorldSetup setup, std::uint64_t label_workers) {
    namespace names = prof::names;
    std::optional<World> built;
    {
        prof::Span span(names::kStartupWorldAndCollision);
        auto core = build_world_and_collision(std::move(setup.terrain), setup.whole_terrain_collider, {0.0, 0.0, 0.0});
        if (!core)
            return std::unexpected(std::move(core.error()));
        built.emplace(std::move(*core));
    }
    World& world = *built;
    // Set before the labels are warmed below: they belong to this queue, and replacing the
    // pipeline later would drop them.
    world.m_pipeline = EditPipeline(IntentQueue::create(setup.intent_capacity, setup.intent_stale_limit));
    // The first state always uses the long cycle; a short-weather world recomputes it below.
    world.m_weather = quarn_protocol::WeatherState::initial(setup.seed, 1,
                                                            startup_weather_clock(setup.vegetation ? &*setup.vegetation
                                                                                                   : nullptr));
    world.m_seed = setup.seed;
    world.m_short_weather = setup.short_weather;

    if (setup.column_water) {
        prof::Span span(names::kStartupColumnWater);
        auto water = column_water::ColumnWater::setup(world.m_terrain.volume, *setup.column_water);
        if (!water)
            return std::unexpected(WorldError{WorldError::Water{std::move(water.error())}});
        world.m_water.emplace(std::move(*water));
        if (setup.start_water_workers)
            if (auto started = world.m_water->start_workers(); !started)
                return std::unexpected(WorldError{WorldError::Water{std::move(started.error())}});
    }
    {
        prof::Span span(names::kStartupLocalLabelsAndHashes);
        // Runs whether or not there is water, on the terrain just built and before any tick can
        // edit it.
        quarn_structure::warm_label_volume(*world.m_pipeline.queue().labels(), world.m_terrain.volume, label_workers);
    }
    if (setup.vegetation) {
        prof::Span span(names::kStartupVegetationInstall);
        // Moves the state out of the setup, so the weather clock above had to read it earlier.
        auto install = install_vegetation(std::move(*setup.vegetation));
        if (!install)
            return std::unexpected(std::move(install.error()));
        if (world.m_weather.clock_ms == 0 && world.m_tick == 0) {
            world.m_weather.clock_source = quarn_protocol::WeatherClockSource::Season;
            world.m_weather.season_length_ms = install->state.season_length_ms;
            world.m_weather.season_offset = static_cast<std::uint8_t>(install->state.season_offset);
        }
        world.m_vegetation.emplace(std::move(*install));
    }
    // Done last, so that the clock read here already has the vegetation's season; epoch and
    // revision carry over unchanged.
    if (world.m_short_weather) {
        const quarn_protocol::WeatherState& now = world.m_weather;
        const quarn_protocol::WeatherClock clock{now.clock_ms, now.season_length_ms, now.season_offset,
                                                 now.clock_source};
        world.m_weather =
            quarn_protocol::WeatherState::at(true, world.m_seed, now.epoch, 0, clock, now.revision);
    }
    // `world` is a reference into `built`, so without the explicit move this would ask for a copy.
    return std::move(world);
}

// Only queued here; the next tick handles it right after the pipeline has run.
void World::add_creature_death(CreatureDeath death) { m_pending_deaths.push_back(std::move(death)); }

} // namespace quarn_sim
