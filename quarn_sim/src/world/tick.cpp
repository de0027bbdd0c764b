/*
 * Runs the world forward one tick and holds the operations that bend its clock: forcing weather or
 * season, and continuing after a replaced world. World::tick commits edits first, then passes the
 * changed bricks to water, vegetation and snow, takes the weather from the resulting clock, and
 * moves bodies and players last, before the ice. Later phases read what earlier ones left in the
 * world, so their order is part of the result. The small lookups at the top turn one water frame
 * into the query shapes these phases take.
 */
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/snow/snow_passes.hpp>
#include <quarn_sim/water/water_frame.hpp>
#include <quarn_sim/world/edit_bounds.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {

namespace {

constexpr float kTickDt = 1.0f / 60.0f;
// Widened from the float, not computed as 1.0 / 60.0 in double, so the double phases step by
// exactly the same time as the float ones.
constexpr double kTickDtWide = static_cast<double>(kTickDt);
// In ticks, so once a second.
constexpr std::uint64_t kExposureInterval = 60;

// The tick's guard moves these back in a destructor.
static_assert(std::is_nothrow_move_assignable_v<std::vector<CreatureDeath>>);

/// Runs `restore` when the scope ends, however it ends.
template <typename F>
class RestoreOnExit {
public:
    explicit RestoreOnExit(F restore) : m_restore(std::move(restore)) {}
    ~RestoreOnExit() { m_restore(); }
    // A copy would run `restore` a second time.
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;

private:
    F m_restore;
};

// Whole numbers keep a decimal point: 3 prints as 3.0, and 1e+20 is written out in full with one
// decimal. Fractions, infinities and NaN stay as the formatter gives them.
template <typename T>
std::string debug_number(T v) {
    std::string text = fmt::format("{}", v);
    if (std::isfinite(v) && v == std::trunc(v) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    else if (std::isfinite(v) && v == std::trunc(v) && text.find('e') != std::string::npos)
        text = fmt::format("{:.1f}", v);
    return text;
}

template <typename T>
std::string debug_list(const std::array<T, 3>& v) {
    return fmt::format("[{}, {}, {}]", debug_number(v[0]), debug_number(v[1]), debug_number(v[2]));
}

/// The players' surface lookup over one frame; nothing without a frame.
SurfaceLookup players_surface(const std::shared_ptr<const column_water::WaterFrame>& frame) {
    if (!frame)
        return {};
    // The query holds the frame itself beside the lookup made from it, so the frame lives as long
    // as the query does. Copies of the query share one lookup through the pointer.
    return [frame, lookup = std::make_shared<column_water::SurfaceLookup>(*frame)](
               double x, double y, double z) -> std::optional<WaterSurfacePoint> {
        const auto surface = surface_at(*lookup, x, y, z);
        if (!surface)
            return std::nullopt;
        return WaterSurfacePoint{surface->height, {surface->flow_x, surface->flow_z}};
    };
}

/// Buoyancy's heights over one frame, searched a column at a time; nothing without a frame.
WaterHeightQuery buoyancy_heights(const std::shared_ptr<const column_water::WaterFrame>& frame) {
    if (!frame)
        return water_height_query({});
    return [frame, lookup = std::make_shared<column_water::SurfaceLookup>(*frame)](
               std::span<const std::array<double, 3>> points, std::span<std::optional<double>> heights) {
        column_water::surface_heights(*lookup, points, heights);
    };
}

// Like players_surface, but gives only the height and drops the flow. An empty function stands for
// no frame.
SnowWaterLookup snow_surface(const std::shared_ptr<const column_water::WaterFrame>& frame) {
    if (!frame)
        return {};
    return [frame, lookup = std::make_shared<column_water::SurfaceLookup>(*frame)](
               double x, double y, double z) -> std::optional<double> {
        const auto surface = surface_at(*lookup, x, y, z);
        return surface ? std::optional<double>(surface->height) : std::nullopt;
    };
}

} // namespace

std::string TickError::message() const {
    struct Visitor {
        std::string operator()(const CommitError& e) const { return e.message(); }
        std::string operator()(const CounterExhausted&) const { return "tick counter exhausted"; }
        std::string operator()(const Water& e) const { return "authoritative water tick failed: " + e.error.message(); }
        std::string operator()(const Snow& e) const {
            return fmt::format("authoritative snow tick failed: {}", e.error.message());
        }
    };
    return std::visit(Visitor{}, value);
}

// Fills only what the pipeline knows; tick adds the water, buoyancy and physics time to the same
// report later.
TickReport TickReport::of_pipeline(PipelineReport pipeline) {
    TickReport report;
    report.committed = std::move(pipeline.commits);
    report.restaged = std::move(pipeline.restaged);
    report.rejected = std::move(pipeline.rejections);
    report.rechecked = std::move(pipeline.rechecked);
    report.contended = std::move(pipeline.newly_contended);
    report.brick_updates = std::move(pipeline.reloaded_bricks);
    report.pending = pipeline.pending_after;
    return report;
}

// Reads the revisions before and after each edit, so a brick named in only one of the lists is
// still found. Duplicates are kept: a brick in both lists appears twice, and again for each
// further edit that touches it.
std::vector<BrickCoord> TickReport::changed_terrain_bricks() const {
    std::vector<BrickCoord> bricks;
    for (const auto& [id, edit] : committed)
        for (const auto* list : {&edit.transaction.before, &edit.transaction.after})
            for (const quarn_protocol::BrickRevision& entry : *list)
                if (entry.volume == kTerrainVolumeId)
                    bricks.push_back(entry.brick);
    return bricks;
}

// The bricks the pipeline reloaded, as opposed to those a commit changed; water takes the two
// lists separately.
std::vector<BrickCoord> TickReport::terrain_brick_updates() const {
    std::vector<BrickCoord> bricks;
    for (const auto& [volume, brick] : brick_updates)
        if (volume == kTerrainVolumeId)
            bricks.push_back(brick);
    return bricks;
}

// Multiplies before dividing so that the rounding does not add up: ticks 1, 2 and 3 give 16, 33
// and 50 ms, and tick 60 gives exactly 1000. A product that would overflow is held at the maximum.
std::uint64_t tick_clock_ms(std::uint64_t tick) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = tick > kMax / 1000 ? kMax : tick * 1000;
    return product / 60;
}

std::string debug_vector(const std::array<double, 3>& v) { return debug_list(v); }
std::string debug_vector(const std::array<float, 3>& v) { return debug_list(v); }

std::expected<TickReport, TickError> World::tick() {
    namespace names = prof::names;
    // Tested before anything changes. An error from a later phase is different: the tick number is
    // already raised and the earlier phases have taken effect.
    if (m_tick == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(TickError{TickError::CounterExhausted{}});
    // Raised first, so every phase below sees the new number; a fresh world's first tick is 1.
    ++m_tick;
    TickReport report;
    {
        prof::Span span(names::kTickPipeline);
        // The world reserves no bulk transfer ids.
        TickTransferIds transfers;
        // Edits land before any simulation phase, so water, vegetation, snow and physics all work
        // on the terrain as committed this tick.
        report = TickReport::of_pipeline(m_pipeline.schedule(*this, m_tick, transfers));
    }
    {
        // The list is taken out of the world because the call below gets the whole world as well.
        // The guard puts back what is then in the list, even if the call throws.
        std::vector<CreatureDeath> deaths = std::move(m_pending_deaths);
        m_pending_deaths.clear();
        const RestoreOnExit restore([&]() noexcept { m_pending_deaths = std::move(deaths); });
        process_creature_deaths(*this, deaths);
    }
    // Collected once, for both the water step and the snow refresh.
    const std::vector<BrickCoord> changed_bricks = report.changed_terrain_bricks();
    {
        prof::Span span(names::kTickWater);
        if (m_water) {
            std::vector<std::pair<double, double>> observers;
            observers.reserve(m_players.size());
            for (const auto& [key, player] : m_players)
                observers.emplace_back(player.motor.position[0], player.motor.position[2]);
            // Set anew each tick from the players' x and z, before the water steps; with no
            // players the list is empty.
            m_water->set_observers(observers);
            auto water = m_water->tick(m_terrain.volume, changed_bricks, report.terrain_brick_updates(), kTickDtWide);
            if (!water)
                return std::unexpected(TickError{TickError::Water{std::move(water.error())}});
            report.water = std::move(*water);
        }
    }
    {
        prof::Span span(names::kTickVegetation);
        // Must precede the weather, which takes its clock and season from the vegetation state.
        if (auto grown = vegetation_phase(report.committed, report.rejected); !grown)
            return std::unexpected(std::move(grown.error()));
    }
    {
        prof::Span span(names::kTickWeather);
        // Without vegetation the time follows the tick number, while season length and offset
        // carry over from the last weather; this is how a forced season survives.
        quarn_protocol::WeatherClock clock{tick_clock_ms(m_tick), m_weather.season_length_ms, m_weather.season_offset,
                                           quarn_protocol::WeatherClockSource::Ticks};
        if (m_vegetation) {
            const auto& plants = m_vegetation->state;
            clock = {plants.clock_ms, plants.season_length_ms, static_cast<std::uint8_t>(plants.season_offset),
                     quarn_protocol::WeatherClockSource::Season};
        }
        m_weather = quarn_protocol::WeatherState::at(m_short_weather, m_seed, m_weather.epoch, m_tick, clock,
                                                     m_weather.revision);
        // The state above is computed anew each tick, so a forced kind has to be applied again
        // each time.
        if (m_forced_weather)
            m_weather.force_kind(m_forced_weather->kind, m_forced_weather->snow_index);
    }
    // Read after the forcing, so a forced blizzard also acts on the fires here and the players'
    // grip below.
    const bool blizzard = m_weather.kind == quarn_protocol::WeatherKind::Blizzard;
    m_items.tick_fires(kTickDt, blizzard, m_terrain.volume);
    {
        prof::Span span(names::kTickSnow);
        if (auto snow = m_snow.tick(m_weather, m_tick); !snow)
            return std::unexpected(TickError{TickError::Snow{snow.error()}});
    }
    {
        prof::Span span(names::kTickSnowRefresh);
        snow_refresh_phase(changed_bricks, m_water ? snow_surface(m_water->latest_frame()) : SnowWaterLookup{});
    }
    // One frame serves both buoyancy and the players, so they see the same water surface within a
    // tick.
    const auto frame = m_water ? m_water->latest_frame() : nullptr;
    if (m_water) {
        // Comes before the physics step, so that this tick's motion can take it in.
        report.buoyancy = apply_buoyancy(buoyancy_heights(frame), water_flow_query(players_surface(frame)), kTickDtWide);
    }
    {
        prof::Span span(names::kTickPhysics);
        // The measured time covers the region step and the copying of body motion back into the
        // records.
        const auto start = std::chrono::steady_clock::now();
        step_physics();
        report.physics_time = std::chrono::steady_clock::now() - start;
    }
    // Follows the step, so it judges bodies by the positions they have just reached.
    remove_fallen_bodies();
    {
        prof::Span span(names::kTickPlayers);
        // With nobody in the world the whole block is skipped, including footprints and exposure.
        if (!m_players.empty()) {
            const WaterSampleQuery water = water_sample_query(players_surface(frame));
            std::vector<EditBox> edit_boxes;
            // Edits that touch only other volumes give no box for the terrain and are left out.
            for (const auto& [id, edit] : report.committed)
                if (auto box = edit_bounds_in_volume(edit.transaction, kTerrainVolumeId, terrain_cell_size()))
                    edit_boxes.push_back(*box);
            step_players(kTickDt, edit_boxes, water, ground_grip_query(&m_snow, blizzard));
            prune_footstep_trackers();
            collect_footprints(m_tick);
            if (m_terrain.volume.cell_size_code() == 0) {
                std::vector<Footprint> steps = std::move(m_footprints);
                // A moved-from vector has no promised content; clearing it makes it certainly
                // empty.
                m_footprints.clear();
                snow_footprint_pass(m_snow, m_terrain.volume, steps, m_tick, snow_surface(frame));
            }
            // Read anew each tick, so that the lines can be switched on and off in a running
            // world; a lookup in the environment costs less than the players' step.
            if (std::getenv("QUARN_DEBUG_PLAYER") != nullptr) {
                // Through the process's console, so a server whose output is not read still ticks.
                for (const auto& [key, player] : m_players)
                    quarn_core::log::console(fmt::format("DBGPLAYER tick={} pos={} grounded={} vel={}", m_tick,
                                                         debug_vector(player.motor.position),
                                                         player.motor.grounded != 0 ? "true" : "false",
                                                         debug_vector(player.motor.velocity)));
            }
            // True on ticks 60, 120, 180 and so on, so the list of fires is built only when the
            // exposure step needs it.
            if (m_tick % kExposureInterval == 0) {
                std::vector<FireSource> fires;
                for (const auto& [id, item] : m_items.records)
                    fires.push_back(FireSource{item.fire_state, item.fuel, item.position});
                exposure_step(exposure_inputs(m_tick, DayClock{m_day_length, m_day_offset}, m_weather), water, fires);
            }
        }
    }
    ice_phase();
    return report;
}

// The stored kind holds for every later tick until this is called with none, which hands the
// weather back to its own course.
void World::force_weather(std::optional<quarn_protocol::WeatherKind> kind, std::uint8_t snow_index) {
    if (kind)
        m_forced_weather = ForcedWeather{*kind, snow_index};
    else
        m_forced_weather.reset();
    // Told at once, so the next snapshot carries it even before the next tick.
    m_weather.force_kind(kind, snow_index);
    // The tick passes the revision on to the next state, so this raise is not lost when the
    // weather is recomputed.
    ++m_weather.revision;
}

void World::continue_after(const World& replaced) {
    QUARN_EXPECT(m_tick == 0, "a world continues another before its first tick");
    // Leaves room for at least one tick: a replaced world at the maximum minus 2 puts this one at
    // the maximum minus 1, and its first tick still succeeds.
    QUARN_EXPECT(replaced.m_tick < std::numeric_limits<std::uint64_t>::max() - 1,
                 "the replaced world leaves tick numbers to go on with");
    // One past the replaced world's last tick: nothing of the fresh world shares a tick with
    // what the replaced one sent.
    m_tick = replaced.m_tick + 1;
    // Ends above the replaced world's epoch: a fresh epoch of 1 against a replaced 4 gives 5. At
    // the maximum it stays there instead of wrapping to 0.
    m_weather.epoch = std::max(m_weather.epoch, quarn_core::saturating_add(replaced.m_weather.epoch, std::uint64_t{1}));
    m_weather.tick = m_tick;
    // Each counter takes the higher of the two worlds, so new ids collide neither with those this
    // world gave out while starting nor with the replaced world's.
    IdCounters ids = m_ids;
    ids.next_entity_id = std::max(ids.next_entity_id, replaced.m_ids.next_entity_id);
    ids.next_volume_id = std::max(ids.next_volume_id, replaced.m_ids.next_volume_id);
    ids.next_transaction_id = std::max(ids.next_transaction_id, replaced.m_ids.next_transaction_id);
    ids.next_journal_seq = std::max(ids.next_journal_seq, replaced.m_ids.next_journal_seq);
    advance_ids(ids);
    m_pipeline.raise_commit_counter(replaced.m_pipeline.commit_counter());
    // A calm history up to now, so the first tick adds one tick of snowfall, not all skipped.
    QUARN_EXPECT(m_snow.tick_rate(0, m_tick).has_value(), "an empty snow history takes a calm stretch");
}

// Turns the year by changing the offset only; the clock itself is not moved, so the place within
// the season stays.
void World::force_season(std::uint8_t season) {
    QUARN_EXPECT(season <= 3, "a season is 0..=3");
    // The season of a clock is (time / length + offset) mod 4: the offset that makes it `season`.
    const auto offset_for = [&](std::uint64_t time_ms, std::uint64_t length_ms) {
        // With 2000000 ms passed and seasons of 900000 ms, `passed` is 2; asking for season 1
        // gives (1 + 4 - 2) % 4 = 3, and (2 + 3) % 4 is 1 again. The added 4 keeps the unsigned
        // subtraction from wrapping, and a length of 0 counts as 1 to avoid dividing by zero.
        const std::uint64_t passed = time_ms / std::max<std::uint64_t>(length_ms, 1) % 4;
        return static_cast<std::uint8_t>((season + 4 - passed) % 4);
    };
    // The vegetation owns the offset when there is one: the tick copies it into the weather, so a
    // change made to the weather alone would be overwritten. The weather's copy is set here too,
    // so it shows before the next tick.
    if (m_vegetation) {
        auto& plants = m_vegetation->state;
        plants.season_offset =
            static_cast<quarn_ecology::living::SeasonOfYear>(offset_for(plants.clock_ms, plants.season_length_ms));
        m_weather.season_offset = static_cast<std::uint8_t>(plants.season_offset);
    } else {
        m_weather.season_offset = offset_for(m_weather.clock_ms, m_weather.season_length_ms);
    }
    ++m_weather.revision;
}

} // namespace quarn_sim
