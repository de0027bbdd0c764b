#pragma once
// The camera-local occupancy cache the light cache traces against, filled from the rebuild
// worker's copy of the terrain, and the decision whether a new one is worth sending: re-centred
// only when the viewer leaves a box around the last centre, rebuilt only when the terrain or the
// centre changed, sent only when it differs, small differences held back for a while.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_render/occupancy_cache.hpp>
#include <quarn_client/window/bridge/terrain_view.hpp>

namespace quarn_client::window {

/// Differing cells a deferrable step may hold back.
inline constexpr std::uint64_t kOccupancyDeferCells = 128;
/// A cache is held back only this long after the last one sent.
inline constexpr std::chrono::seconds kOccupancyDeferWindow{4};

/// The worker's occupancy state across requests.
struct OccupancyState {
    std::optional<std::array<double, 3>> centre;
    std::optional<quarn_render::OccupancyCache> last_sent;
    InteractiveClock::time_point last_send;
    /// Valid once `completed` is set.
    std::uint64_t built_stamp = 0;
    bool completed = false;
};

struct OccupancyStep {
    std::optional<quarn_render::OccupancyCache> cache;
    std::chrono::nanoseconds duration{0};
    OccupancyStats stats;
    bool deferred = false;
};

/// The re-centre distance R in metres by lighting quality: off 8, low 16, medium 12, high 8.
double occupancy_recentre_distance(std::uint8_t quality);

/// True when `viewer` lies within R of `centre`: horizontally by hypot, vertically by |dy|.
bool within_recentre_box(const std::array<double, 3>& centre, const std::array<double, 3>& viewer, double r);

/// The cache around `centre` (origin on the 0.5 m grid, computed in f32): resident bricks' solid
/// cells by material, later writes winning; missing bricks as unknown unless `unknown_as_open`.
std::pair<quarn_render::OccupancyCache, OccupancyStats> fill_occupancy_cache(const Volume& volume,
                                                                             const std::array<double, 3>& centre,
                                                                             bool unknown_as_open);

/// Re-centres if needed, fills, and decides: send, send nothing, or defer (at most 128 differing
/// cells while `may_defer`).
OccupancyStep update_occupancy_cache(const Volume& volume, const std::array<double, 3>& viewer,
                                     OccupancyState& state, bool unknown_as_open, bool may_defer, double r);

/// The worker's whole occupancy step for one request: the skip rule first, then the update, then
/// the state's send instant, built stamp and completed flag.
OccupancyStep run_occupancy_step(const Volume& volume, const std::array<double, 3>& viewer, OccupancyState& state,
                                 bool no_edited_bricks, std::uint64_t change_stamp, std::uint8_t quality,
                                 bool unknown_as_open, InteractiveClock::time_point now);

} // namespace quarn_client::window
