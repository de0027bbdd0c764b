#pragma once
// The players of the local world: their record, the contacts and queries their movement reads,
// and the world's wording of the shared movement step (its sweep goes through the physics region
// with the colliders the players phase excludes).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>

#include <quarn_core/player_input.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_physics/movement_step.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_sim/world/edit_bounds.hpp>

namespace quarn_sim {

class SnowState;

using quarn_physics::CharacterCapsule;
using quarn_physics::CharacterState;
using quarn_physics::ClimbContact;
using quarn_physics::WaterSample;

/// One player of the world.
struct WorldPlayer {
    /// Equal to the player's key in the world's players map.
    std::uint64_t id = 0;
    /// Raised each time the world moves the player outside the normal step.
    std::uint64_t corrections = 0;
    CharacterState motor;
    /// What an unusable step result is replaced by; its position is the spawn point.
    CharacterState saved_motor;
    CharacterCapsule capsule{0.6f, 0.3f, 80.0f};
    quarn_core::PlayerInput input;
    /// Ticks since the input was last fresh, saturating.
    std::uint32_t input_age = 0;
    /// Set when a new input is stored; the players phase clears it.
    std::uint8_t input_fresh = 0;
    /// 0..1, 1 comfortable.
    float warmth = 1.0f;
    /// 0..1.
    float wetness = 0.0f;
    /// The fraction of a damage point carried between exposure steps.
    float cold_damage = 0.0f;
    std::uint32_t deaths = 0;
    /// 0..100.
    std::uint16_t health = 100;
};

/// A player standing at `spawn` with the default capsule, its saved state the same.
WorldPlayer player_at(const std::array<double, 3>& spawn);

struct PlayerContacts {
    WaterSample water;
    std::optional<ClimbContact> climb;
};

/// The window bookkeeping of the players phase.
struct PlayerWindowCounters {
    /// Sweeps against a usable window.
    std::uint64_t window_sweeps = 0;
    /// Of those, sweeps right after the window was rebuilt.
    std::uint64_t window_rebuilds = 0;
    /// Sweeps against the terrain's own colliders because no window was usable.
    std::uint64_t terrain_fallbacks = 0;
    friend bool operator==(const PlayerWindowCounters&, const PlayerWindowCounters&) = default;
};

/// The water surface a lookup finds at a point: height (metres) and flow x, z (m/s).
struct WaterSurfacePoint {
    double height = 0;
    std::array<float, 2> flow{};
};

/// Where the water surface is at (x, y, z); none where no wet span holds the point.
using SurfaceLookup = std::function<std::optional<WaterSurfacePoint>(double, double, double)>;
using WaterSampleQuery = std::function<WaterSample(double, double, double)>;
/// The surface heights at many points (x, y, z) in one call, heights[n] for points[n] (none where
/// no wet span holds the point): a body's samples share one call and mostly share columns.
using WaterHeightQuery =
    std::function<void(std::span<const std::array<double, 3>> points, std::span<std::optional<double>> heights)>;
using WaterFlowQuery = std::function<std::optional<std::array<float, 2>>(double, double, double)>;
using GripQuery = std::function<float(const quarn_voxel::Volume&, const std::array<double, 3>&)>;

/// The three water queries over one lookup; an empty lookup (no water frame) finds nothing.
WaterSampleQuery water_sample_query(SurfaceLookup surface);
WaterHeightQuery water_height_query(SurfaceLookup surface);
WaterFlowQuery water_flow_query(SurfaceLookup surface);
/// The ground grip under a point from the snow word of its ground cell: 1.0 without ground, snow
/// state or snow there. `snow` must outlive the query; null means no snow anywhere.
GripQuery ground_grip_query(const SnowState* snow, bool blizzard);
/// The snow word of the cohort covering ground cell `cell` (0 when none covers it).
std::uint16_t snow_word_at(const SnowState& snow, const quarn_voxel::GlobalCell& cell);

/// The climbable column beside the player's capsule and the water at its feet + 0.05 m.
PlayerContacts probe_player_contacts(const WorldPlayer& player, const WaterSampleQuery& water,
                                     const quarn_voxel::Volume& terrain, const quarn_voxel::MaterialTable& materials);
/// As above with the climbable ids already collected.
PlayerContacts probe_player_contacts(const WorldPlayer& player, const WaterSampleQuery& water,
                                     const quarn_voxel::Volume& terrain,
                                     std::span<const quarn_voxel::MaterialId> climbable);

/// What one world step sweeps through.
struct SweepContext {
    std::array<double, 3> origin{};
    quarn_physics::PhysicsRegion& region;
    CharacterCapsule capsule;
    float dt = 0;
    const std::unordered_set<quarn_physics::BodyId>& excluded_set;
    std::span<const quarn_physics::BodyId> excluded_list;
};

/// The shared movement step under the world's rules, swept through the region from the feet
/// relative to the physics origin. Invariant failure: "player stayed inside the owning physics
/// frame" when the position cannot be expressed relative to the origin.
CharacterState step_character(const CharacterState& motor, const quarn_core::PlayerInput& input, float dt,
                              const PlayerContacts& contacts, float grip, const SweepContext& sweep);

} // namespace quarn_sim
