#pragma once
// Ice on the world's water: still shallow water open to the sky freezes in winter, ice lying on
// water thaws in the other seasons, and ice under a standing player may crack and then break. The
// phase changes the terrain only through replace intents that the caller submits as the world's
// own, at a slow pace. It runs on the world's tick thread; the water model is read only under a
// lock taken without waiting.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_fluid/columns/water_columns.hpp>
#include <quarn_sim/ice/freeze_plan.hpp>
#include <quarn_sim/intent/replace_intent.hpp>
#include <quarn_sim/water/column_water.hpp>
#include <quarn_sim/water/water_frame.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

using quarn_fluid::columns::WaterTileKey;

struct IceSettings {
    /// Metres; deeper water does not freeze.
    double max_freeze_depth = 0.5;
    /// Metres; shallower water freezes two cells thick, other water one.
    double thick_ice_depth = 0.2;
    /// Seconds a tile's water must stay unchanged before it freezes.
    double freeze_delay = 10.0;
    /// Metres; no column within this horizontal distance of a player freezes.
    double player_clearance = 2.0;
    /// Per second, on ice one and two cells thick.
    double crack_rate_thin = 0.0;
    double crack_rate_thick = 0.0;
    /// Per second, on cracked ice.
    double break_rate = 0.0;
    /// Multiplies the rates while the player runs.
    double running_factor = 1.0;
    /// Cells; the low 7 bits are used.
    std::int64_t crack_radius = 1;
    std::int64_t break_radius = 1;
    quarn_voxel::MaterialId ice_material = 0;
    quarn_voxel::MaterialId cracked_material = 0;
};

/// The freeze delay in ticks of 1/60 s taken as f32, truncated: 599 for 10 s; negative or NaN
/// gives 0, too large u64::MAX.
std::uint64_t freeze_delay_ticks(const IceSettings& settings);

struct StillWater {
    /// The tile's published record when first seen; compared by identity.
    std::shared_ptr<const column_water::RegionSpans> spans;
    std::uint64_t since = 0;
};

struct IceState {
    IceSettings settings;
    /// Tick of the last near-tile selection.
    std::optional<std::uint64_t> last_selection;
    /// Water tiles near players, in key order.
    std::vector<WaterTileKey> near_tiles;
    /// Freeze waves waiting to be submitted, oldest first.
    std::deque<std::vector<ReplaceIntent>> batches;
    /// Wave and thaw requests submitted and not yet decided.
    std::vector<std::uint64_t> pending_requests;
    std::unordered_map<WaterTileKey, StillWater, quarn_fluid::columns::WaterTileKeyHash> still_water;
    /// The last crack or break request under each player.
    std::unordered_map<std::uint64_t, std::uint64_t> player_requests;
    std::uint64_t near_cursor = 0;
    /// Earliest tick of the next wave or thaw submission.
    std::uint64_t next_batch_tick = 0;
    /// The tile the sweep over all water tiles visited last.
    std::optional<WaterTileKey> sweep_key;
    /// A tile whose freeze could not run, tried first on the next winter tick.
    std::optional<WaterTileKey> held_tile;
};

struct IceBreakSample {
    std::uint64_t seed = 0;
    std::uint64_t tick = 0;
    std::uint64_t player = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    /// Cells of ice under the foot, 1 to 8.
    std::uint32_t thickness = 1;
    bool on_cracked = false;
    bool moving = false;
};

/// The seeded draw in [0, 1) of a sample: the same seed, tick, player and cell give the same value.
double ice_break_draw(const IceBreakSample& sample);
/// Whether the ice gives way this tick: 1 - exp(dt x rate x sign) above the draw, strictly.
bool ice_break_chance(const IceSettings& settings, const IceBreakSample& sample, float dt);

/// Extents high - low + 1 per axis held to 1..255, packed with axis order[k] in byte k. An axis
/// index of 3 or more is an invariant failure.
std::uint32_t ice_box_extents(const std::array<std::size_t, 3>& order, const std::array<std::int64_t, 3>& high,
                              const std::array<std::int64_t, 3>& low);

/// What the freeze reads of the water setup.
struct IceWaterSetup {
    /// Terrain cells per water column side; 1 or less means one cell.
    std::uint32_t column_width = 1;
    /// The top of the water height range, exclusive.
    std::int32_t top = 0;
};

/// The waves that freeze one tile's still water (empty when no column freezes). With a model the
/// decision is made per water column from its segments; an awake region never freezes.
std::vector<std::vector<ReplaceIntent>> freeze_wet_spans(const quarn_voxel::Volume& terrain,
                                                         const IceWaterSetup& water,
                                                         const quarn_fluid::columns::WaterColumns* model,
                                                         const IceSettings& settings,
                                                         const column_water::RegionSpans& tile,
                                                         std::span<const std::array<double, 3>> players);

/// One player as the ice reads it.
struct IcePlayer {
    std::uint64_t id = 0;
    /// Metres.
    std::array<double, 3> feet{};
    bool standing = false;
    /// The two motion values of the player's input.
    float move_x = 0.0f;
    float move_z = 0.0f;
    /// Bit 1: running.
    std::uint32_t flags = 0;
    /// Non-zero keeps the player from running (exhausted).
    std::uint8_t second_flags = 0;
};

struct IcePhaseInputs {
    std::uint64_t tick = 0;
    std::uint64_t seed = 0;
    float dt = 1.0f / 60.0f;
    /// The season is (offset + clock / max(length, 1)) mod 4; 3 is winter.
    std::uint64_t clock = 0;
    std::uint64_t season_length = 1;
    std::uint64_t season_offset = 0;
    /// In key order.
    std::span<const IcePlayer> players;
    const quarn_voxel::Volume* terrain = nullptr;
    std::shared_ptr<const column_water::WaterFrame> frame;
    IceWaterSetup water_setup;
    /// Locked without waiting when the column width is 2 or more.
    column_water::ColumnWater* water = nullptr;
    /// True when the request's outcome is known (no longer accepted and waiting).
    std::function<bool(std::uint64_t)> decided;
    /// Submits a request; its id when the queue took it.
    std::function<std::optional<std::uint64_t>(const ReplaceIntent&)> submit;
};

/// Ticks between wave and thaw submissions.
inline constexpr std::uint64_t kIceActionSpacing = 120;

/// One tick of the ice: breaking under players, then, with a water frame, one wave, one tile's
/// freeze watch or thaw.
void run_ice_phase(IceState& state, const IcePhaseInputs& inputs);

} // namespace quarn_sim
