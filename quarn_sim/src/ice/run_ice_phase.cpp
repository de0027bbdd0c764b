/*
 * Runs one tick of ice: players can crack or break the ice they stand on, then one water tile is
 * considered for freezing in winter or thawing in other seasons. Terrain is not edited here;
 * changes go out as ReplaceIntents through in.submit, and the returned ids stay in IceState until
 * in.decided answers for them. Freezing is planned as waves, queued in state.batches and sent from
 * the front once the earlier ids are decided. Breaking needs only players and terrain, so it runs
 * even without a water frame.
 */
#include <quarn_sim/ice/ice.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_sim/terrain_colliders.hpp>

#include "cell_reader.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;

constexpr std::uint64_t kNearTileRefresh = 60;
constexpr std::uint64_t kWinter = 3;
// Limit of the downward scan in break_under_players. Thicker ice still has ice below the counted
// run and is left alone.
constexpr std::int64_t kMaxIceThickness = 8;

bool ice_like(const quarn_voxel::Volume& terrain, const IceSettings& s, const GlobalCell& cell,
              quarn_voxel::MaterialId* material = nullptr) {
    const auto sample = terrain.sample(cell);
    if (!sample || !sample->is_solid() ||
        (sample->material != s.ice_material && sample->material != s.cracked_material))
        return false;
    if (material)
        *material = sample->material;
    return true;
}

std::uint32_t ice_pair(const IceSettings& s) {
    // Ice id in the low half, cracked ice id in the high half, for boxes that should match either.
    return static_cast<std::uint32_t>(s.ice_material) | (static_cast<std::uint32_t>(s.cracked_material) << 16);
}

// fall_back means the model holds no water for the column, so the caller judges it by its span
// instead. With both flags false the column must not freeze.
struct ColumnDecision {
    bool freezes = false;
    bool fall_back = false;
    std::int64_t y0 = 0;
    std::int64_t layers = 1;
};

// Shallow water gets two layers; a depth equal to the threshold already gets one.
std::int64_t freeze_layers(double metres, const IceSettings& s) { return metres < s.thick_ice_depth ? 2 : 1; }

std::int64_t freeze_base(double floor, double water) {
    // First whole level at or above the surface: floor 10 with water 2.3 gives 13, with 2.0 gives
    // 12. The small subtraction stops rounding noise from lifting the ice by a cell.
    return static_cast<std::int64_t>(std::ceil(floor + water - 1e-9));
}

ColumnDecision model_decision(const quarn_fluid::columns::WaterColumns& model, std::int64_t wx, std::int64_t wz,
                              const IceSettings& s, double cell) {
    const auto segments = model.column_segments(wx, wz);
    const auto wet = std::find_if(segments.begin(), segments.end(), [](const auto& seg) { return seg.volume > 1e-6; });
    // Getting past this test also proves the list is not empty, which segments.back() relies on.
    if (wet == segments.end())
        return {false, true};
    // The shift floors, so model column -1 falls in region -1 and not in region 0.
    if (model.region_state(static_cast<std::int32_t>(wx >> 5), static_cast<std::int32_t>(wz >> 5)) != 0)
        return {};
    const auto& top = segments.back();
    const double metres = cell * top.water;
    if (!top.open_top || !(top.volume > 1e-6) || top.overflow > 0.0 || !(metres > 0.0) ||
        !(metres <= s.max_freeze_depth))
        return {};
    return {true, false, freeze_base(static_cast<double>(top.floor), top.water), freeze_layers(metres, s)};
}

bool ice_supported(const ReplaceIntent& intent, const quarn_voxel::Volume& terrain,
                   std::vector<GlobalCell>& scratch) {
    intent.cells_into(terrain, scratch);
    return std::any_of(scratch.begin(), scratch.end(), [&](const GlobalCell& c) { return touches_solid(terrain, c); });
}

// Yields 0 when the clock is behind the stored tick, where the unsigned difference would wrap to a
// huge age.
std::uint64_t ticks_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void break_under_players(IceState& state, const IcePhaseInputs& in, double cell) {
    const IceSettings& s = state.settings;
    std::erase_if(state.player_requests, [&](const auto& entry) {
        return std::none_of(in.players.begin(), in.players.end(),
                            [&](const IcePlayer& p) { return p.id == entry.first; });
    });
    for (const IcePlayer& player : in.players) {
        // A player has one open request at a time. Until it is decided no new draw is made, or the
        // same change could be submitted again every tick.
        if (auto it = state.player_requests.find(player.id); it != state.player_requests.end()) {
            if (!in.decided(it->second))
                continue;
            state.player_requests.erase(it);
        }
        if (!player.standing)
            continue;
        // Feet resting on ice sit on a cell boundary, so the probe goes 0.05 down: height 12.0
        // with 0.25 cells gives 47.8, cell 47, and not the cell above the ice.
        const GlobalCell foot{ice_detail::floor_cell(player.feet[0] / cell),
                              ice_detail::floor_cell((player.feet[1] - 0.05) / cell),
                              ice_detail::floor_cell(player.feet[2] / cell)};
        quarn_voxel::MaterialId material = 0;
        if (!ice_like(*in.terrain, s, foot, &material))
            continue;
        std::int64_t thickness = 0;
        while (thickness < kMaxIceThickness && ice_like(*in.terrain, s, {foot.x, foot.y - thickness, foot.z}))
            ++thickness;
        // Ice gives way only when the cell under the counted run is empty, so ice lying on ground
        // holds.
        if (!cell_is_empty(*in.terrain, {foot.x, foot.y - thickness, foot.z}))
            continue;
        const bool on_cracked = material == s.cracked_material;
        const bool moving = (player.move_x != 0.0f || player.move_z != 0.0f) && (player.flags & 2u) != 0 &&
                            player.second_flags == 0;
        const IceBreakSample sample{in.seed, in.tick, player.id, foot.x, foot.y, foot.z,
                                    static_cast<std::uint32_t>(thickness), on_cracked, moving};
        if (!ice_break_chance(s, sample, in.dt))
            continue;
        ReplaceIntent intent;
        if (!on_cracked) {
            // The mask keeps r at 127 or less, so the side 2r + 1 fits its byte of the packed
            // size: r = 2 gives side 5 and 0x050105.
            const std::int64_t r = s.crack_radius & 0x7f;
            const auto side = static_cast<std::uint32_t>(2 * r + 1);
            // Multiplying by 0x10001 puts the ice id in both halves, so cracked ice is not among
            // the materials to match.
            intent = ReplaceIntent::new_box({foot.x - r, foot.y, foot.z - r}, side | (1u << 8) | (side << 16),
                                            static_cast<std::uint32_t>(s.ice_material) * 0x10001u, s.cracked_material);
        } else {
            const std::int64_t r = s.break_radius & 0x7f;
            // The box is at least two cells high even where the ice is one thick: with the foot at
            // y 47 it covers 46 and 47.
            const std::int64_t k = std::max<std::int64_t>(thickness, 2);
            const auto side = static_cast<std::uint32_t>(2 * r + 1);
            intent = ReplaceIntent::new_box({foot.x - r, foot.y - k + 1, foot.z - r},
                                            side | (static_cast<std::uint32_t>(k) << 8) | (side << 16), ice_pair(s),
                                            quarn_voxel::kAir);
        }
        // A refused submit leaves no entry, so the player can be drawn again on the next tick.
        if (const auto id = in.submit(intent))
            state.player_requests[player.id] = *id;
    }
}

void submit_front_wave(IceState& state, const IcePhaseInputs& in) {
    // The caller must have checked that batches is not empty. The wave leaves the queue here and
    // only refused intents return to it.
    std::vector<ReplaceIntent> wave = std::move(state.batches.front());
    state.batches.pop_front();
    std::vector<ReplaceIntent> leftovers;
    std::vector<GlobalCell> scratch;
    for (const ReplaceIntent& intent : wave) {
        // An intent without support now never gains it: the one meant to support it was
        // rejected, and waiting for it would stop freezing for good.
        if (!ice_supported(intent, *in.terrain, scratch))
            continue;
        // Every intent of a wave rests on solid ground or on ice of an earlier wave, so the whole
        // wave goes at once; one the queue refuses waits at the front.
        if (const auto id = in.submit(intent)) {
            state.pending_requests.push_back(*id);
            // Only an accepted intent starts the spacing; a wave refused as a whole may be retried
            // on the next tick.
            state.next_batch_tick = in.tick + kIceActionSpacing;
        } else {
            leftovers.push_back(intent);
        }
    }
    // Leftovers keep their order and go back to the front, so a later wave cannot overtake the ice
    // it rests on.
    if (!leftovers.empty())
        state.batches.push_front(std::move(leftovers));
}

void select_near_tiles(IceState& state, const IcePhaseInputs& in, double cell) {
    // Between rebuilds the list may name tiles that have left the frame; run_ice_phase catches
    // this by looking the key up again.
    if (state.last_selection && ticks_since(in.tick, *state.last_selection) < kNearTileRefresh)
        return;
    state.last_selection = in.tick;
    state.near_cursor = 0;
    state.near_tiles.clear();
    // A tile is 32 cells wide, which is 8 metres with 0.25 cells and 2 metres with 0.0625 cells.
    const double side = cell == 0.25 ? 8.0 : 2.0;
    for (const auto& [key, spans] : in.frame->regions) {
        const double cx = (key.x + 0.5) * side;
        const double cz = (key.z + 0.5) * side;
        const bool near = std::any_of(in.players.begin(), in.players.end(), [&](const IcePlayer& p) {
            // Horizontal distance to the tile's centre: an 8 metre tile is near within 72 metres.
            return std::hypot(p.feet[0] - cx, p.feet[2] - cz) < side + 64.0;
        });
        if (near)
            state.near_tiles.push_back(key);
    }
}

std::optional<WaterTileKey> tile_of_the_tick(IceState& state, const IcePhaseInputs& in, bool winter) {
    // The held tile is taken out in any season, so one left over from winter loses its priority.
    const auto held = std::exchange(state.held_tile, std::nullopt);
    if (winter && held)
        return held;
    // Even ticks go round the tiles near players and odd ticks sweep the whole frame, so distant
    // tiles still get a turn.
    if (in.tick % 2 == 0 && !state.near_tiles.empty()) {
        const WaterTileKey key = state.near_tiles[state.near_cursor % state.near_tiles.size()];
        ++state.near_cursor;
        return key;
    }
    const auto& regions = in.frame->regions;
    if (regions.empty())
        return std::nullopt;
    // upper_bound goes on from the last key even if that region has vanished since, and the sweep
    // wraps at the end.
    auto it = state.sweep_key ? regions.upper_bound(*state.sweep_key) : regions.begin();
    if (it == regions.end())
        it = regions.begin();
    state.sweep_key = it->first;
    return it->first;
}

std::vector<std::array<double, 3>> player_positions(const IcePhaseInputs& in) {
    std::vector<std::array<double, 3>> out;
    out.reserve(in.players.size());
    for (const IcePlayer& p : in.players)
        out.push_back(p.feet);
    return out;
}

// The waves of the tile, or none when the water model is busy.
std::optional<std::vector<std::vector<ReplaceIntent>>> freeze_tile(const IceState& state, const IcePhaseInputs& in,
                                                                   const column_water::RegionSpans& tile) {
    const auto positions = player_positions(in);
    if (in.water_setup.column_width >= 2 && in.water) {
        // The lock is only tried, so a busy model does not stall the tick. It must stay held while
        // freeze_wet_spans reads the model.
        auto locked = in.water->try_lock_model();
        if (!locked)
            return std::nullopt;
        return freeze_wet_spans(*in.terrain, in.water_setup, locked->model, state.settings, tile, positions);
    }
    return freeze_wet_spans(*in.terrain, in.water_setup, nullptr, state.settings, tile, positions);
}

void thaw_tile(IceState& state, const IcePhaseInputs& in, const column_water::RegionSpans& tile) {
    // Thawing shares the open ids and the spacing with freezing, so it waits until earlier changes
    // are decided.
    if (!state.pending_requests.empty() || in.tick < state.next_batch_tick || !tile.spans || tile.spans->empty())
        return;
    const std::int64_t x0 = static_cast<std::int64_t>(tile.tile.x) * 32;
    const std::int64_t z0 = static_cast<std::int64_t>(tile.tile.z) * 32;
    std::optional<std::array<std::int64_t, 3>> lo;
    std::array<std::int64_t, 3> hi{};
    for (const auto& span : *tile.spans) {
        // A column number holds x in its low five bits and z above them: 37 is x 5, z 1.
        const std::int64_t x = x0 + (span.column & 31);
        const std::int64_t z = z0 + (span.column >> 5);
        for (std::int64_t y = span.top; y < static_cast<std::int64_t>(span.top) + 3; ++y) {
            if (!ice_like(*in.terrain, state.settings, {x, y, z}))
                continue;
            if (!lo) {
                lo = std::array<std::int64_t, 3>{x, y, z};
                hi = *lo;
            }
            const std::array<std::int64_t, 3> c{x, y, z};
            for (int a = 0; a < 3; ++a) {
                (*lo)[a] = std::min((*lo)[a], c[a]);
                hi[a] = std::max(hi[a], c[a]);
            }
        }
    }
    if (!lo)
        return;
    // Widened by one cell sideways but clamped to the tile, so the box never reaches into a
    // neighbouring tile.
    const std::array<std::int64_t, 3> low{std::max((*lo)[0] - 1, x0), (*lo)[1], std::max((*lo)[2] - 1, z0)};
    const std::array<std::int64_t, 3> high{std::min(hi[0] + 1, x0 + 31), hi[1], std::min(hi[2] + 1, z0 + 31)};
    const auto intent = ReplaceIntent::new_box({low[0], low[1], low[2]}, ice_box_extents({0, 1, 2}, high, low),
                                               ice_pair(state.settings), quarn_voxel::kAir);
    if (const auto id = in.submit(intent)) {
        state.pending_requests.push_back(*id);
        state.next_batch_tick = in.tick + kIceActionSpacing;
    }
}

} // namespace

// Picks the columns to freeze and leaves their ordering to plan_freeze_waves. A null model means
// that each column is judged by its span alone.
std::vector<std::vector<ReplaceIntent>> freeze_wet_spans(const quarn_voxel::Volume& terrain,
                                                         const IceWaterSetup& water,
                                                         const quarn_fluid::columns::WaterColumns* model,
                                                         const IceSettings& settings,
                                                         const column_water::RegionSpans& tile,
                                                         std::span<const std::array<double, 3>> players) {
    if (!tile.spans)
        return {};
    const double cell = cell_size_of(terrain);
    const std::int64_t width = std::max<std::int64_t>(water.column_width, 1);
    const std::int64_t x0 = static_cast<std::int64_t>(tile.tile.x) * 32;
    const std::int64_t z0 = static_cast<std::int64_t>(tile.tile.z) * 32;
    std::map<std::pair<std::int64_t, std::int64_t>, ColumnDecision> decisions;
    std::vector<FreezeSpan> freezing;
    const auto& spans = *tile.spans;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // Only the last span of a column is judged, which relies on spans of one column lying next
        // to each other.
        if (i + 1 < spans.size() && spans[i + 1].column == spans[i].column)
            continue;
        const auto& span = spans[i];
        const std::int64_t x = x0 + (span.column & 31);
        const std::int64_t z = z0 + (span.column >> 5);
        ColumnDecision decision{false, true};
        if (model) {
            // Several terrain columns can share a model column, so its decision is cached.
            // Dividing as doubles and flooring keeps negatives right: x -1 at width 4 gives column
            // -1.
            const std::pair<std::int64_t, std::int64_t> key{ice_detail::floor_cell(static_cast<double>(x) / width),
                                                            ice_detail::floor_cell(static_cast<double>(z) / width)};
            auto it = decisions.find(key);
            if (it == decisions.end())
                it = decisions.emplace(key, model_decision(*model, key.first, key.second, settings, cell)).first;
            decision = it->second;
        }
        if (decision.fall_back) {
            // Depth counts 128ths of a cell, less half a step: 256 gives 1.996 cells, so with
            // floor 10 the ice starts at 12. Depth 0 turns negative and fails the test below.
            const double depth = (static_cast<double>(span.depth) - 0.5) / 128.0;
            const double metres = cell * depth;
            decision = {};
            if (span.top >= water.top && metres > 0.0 && metres <= settings.max_freeze_depth)
                decision = {true, false, freeze_base(span.floor, depth), freeze_layers(metres, settings)};
        }
        if (!decision.freezes)
            continue;
        const double cx = (static_cast<double>(x) + 0.5) * cell;
        const double cz = (static_cast<double>(z) + 0.5) * cell;
        // Height is ignored, so a player far above or below the column still keeps it from
        // freezing.
        const bool crowded = std::any_of(players.begin(), players.end(), [&](const auto& p) {
            return std::hypot(p[0] - cx, p[2] - cz) < settings.player_clearance;
        });
        if (!crowded)
            freezing.push_back({x, z, decision.y0, decision.layers});
    }
    if (freezing.empty())
        return {};
    return plan_freeze_waves(terrain, freezing, {x0, z0, x0 + 31, z0 + 31}, settings.ice_material);
}

void run_ice_phase(IceState& state, const IcePhaseInputs& in) {
    QUARN_EXPECT(in.terrain && in.decided && in.submit, "the ice phase has its terrain, lookup and submit");
    const double cell = cell_size_of(*in.terrain);
    break_under_players(state, in, cell);
    if (!in.frame)
        return;
    // Clearing decided ids first lets the next wave leave on this same tick. It is held back while
    // any id is open, because its ice may rest on cells not yet changed.
    std::erase_if(state.pending_requests, [&](std::uint64_t id) { return in.decided(id); });
    if (state.pending_requests.empty() && in.tick >= state.next_batch_tick && !state.batches.empty())
        submit_front_wave(state, in);

    // A season length of 0 counts as 1 to avoid dividing by zero. Offset 1, length 1000 and clock
    // 2500 give (1 + 2) % 4 = 3, which is winter.
    const std::uint64_t season = (in.season_offset + in.clock / std::max<std::uint64_t>(in.season_length, 1)) % 4;
    const bool winter = season == kWinter;
    // Forgetting the watched tiles makes the next winter wait out the full delay again.
    if (!winter)
        state.still_water.clear();
    select_near_tiles(state, in, cell);
    const auto key = tile_of_the_tick(state, in, winter);
    if (!key)
        return;
    const auto found = in.frame->regions.find(*key);
    if (found == in.frame->regions.end() || !found->second || !found->second->spans)
        return;
    const auto& record = found->second;
    if (!winter) {
        thaw_tile(state, in, *record);
        return;
    }
    const auto watch = state.still_water.find(*key);
    // The delay runs from the tick this same record was first seen; a different record starts it
    // over.
    if (watch == state.still_water.end() || watch->second.spans != record) {
        state.still_water[*key] = {record, in.tick};
        return;
    }
    if (ticks_since(in.tick, watch->second.since) < freeze_delay_ticks(state.settings) || !state.batches.empty())
        return;
    auto waves = freeze_tile(state, in, *record);
    if (!waves) {
        // The water model was busy, so the tile keeps its turn for the next tick instead of
        // waiting for the rotation to come back to it.
        state.held_tile = *key;
        return;
    }
    for (auto& wave : *waves)
        state.batches.push_back(std::move(wave));
}

} // namespace quarn_sim
