#pragma once
// The small physics world in which the client predicts its own player: one region holding the
// terrain around the player as one fixed body, the character-following terrain window, and
// copies of the replicated detached bodies. Touched only under the prediction state's lock.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <quarn_replica/replica_motion.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::predict {

using quarn_physics::BodyId;
using quarn_physics::CharacterMove;
using quarn_physics::CharacterState;
using quarn_physics::OccupancyGrid;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
using quarn_voxel::Volume;

/// The player capsule: half height 0.6 m, radius 0.3 m, mass 80 kg.
using CapsuleShape = quarn_physics::CharacterCapsule;
inline constexpr CapsuleShape kPlayerCapsule{0.6f, 0.3f, 80.0f};

/// Window half sizes in cells and the whole-volume cell limit.
inline constexpr std::int64_t kWindowHalfXZ = 24;
inline constexpr std::int64_t kWindowBelow = 16;
inline constexpr std::int64_t kWindowAbove = 24;
inline constexpr std::uint32_t kWindowDims[3] = {49, 41, 49};
inline constexpr std::uint64_t kWholeVolumeCellLimit = 0x800000;
/// Parked bodies sit just below -40 m; those at z >= just below 20 m are the high ones.
inline constexpr double kParkedBelowY = -40.00000190734863;
inline constexpr double kParkedHighZ = 19.999999046325684;

/// The settings of the prediction's region.
quarn_physics::PhysicsRegionSettings prediction_region_settings();

/// One replicated body handed to the body sync.
struct BodyEntry {
    std::uint64_t entity = 0;
    /// Empty in a stripped entry.
    std::optional<Volume> volume;
    std::uint64_t revision = 0;
    quarn_replica::MotionSample sample;
};

/// The entries without their volume copies, in the same order.
std::vector<BodyEntry> strip_body_entries(std::span<const BodyEntry> entries);

struct LocalBody {
    OccupancyGrid grid;
    BodyId body = 0;
    std::uint64_t revision = 0;
    std::array<float, 4> rotation{0, 0, 0, 1};
    std::array<float, 3> translation{};
    bool resumed = false;
    /// 0 parked low, 1 parked high, 2 ordinary.
    std::uint8_t kind = 2;
};

struct BodyMassProperties {
    double mass = 0;
    std::array<double, 3> centre_of_mass{};
    /// About the centre of mass, column by column.
    std::array<double, 9> inertia{};
};

/// Mass at 2000 kg/m³, centre of mass (0 without mass) and inertia of a grid's solid cells.
BodyMassProperties body_mass_properties(const OccupancyGrid& grid, double cell_size);

/// The inclusive cell box of a windowed rebuild.
struct CellBox {
    GlobalCell min, max;
    friend bool operator==(const CellBox&, const CellBox&) = default;
};

class LocalPhysics {
public:
    explicit LocalPhysics(bool simulate_bodies);

    /// Puts the terrain (a window around the centre when the volume is large) into the region.
    void rebuild_terrain(const Volume& volume);
    /// Whether the terrain bricks cover where the character can reach within t seconds; bricks past
    /// the bounds of the volume last rebuilt from do not exist, so they count as covered.
    bool covers_reach(const CharacterState& state, const CapsuleShape& capsule, float t) const;
    /// The character's move through the terrain window and the bodies.
    CharacterMove sweep_character(const Volume& volume, const CapsuleShape& capsule,
                                  const std::array<double, 3>& position, const std::array<float, 3>& desired,
                                  float dt);
    /// Mirrors the replicated bodies, extrapolated to `time_ticks` when asked.
    void sync_bodies(std::span<const BodyEntry> entries, bool extrapolate, double time_ticks);
    /// Resumes the first suspended parked body of `kind` (0 or 1) at `height`.
    void drop_parked_body(std::uint8_t kind, float height, float restitution);

    void set_centre(std::optional<std::array<double, 3>> centre) { m_centre = centre; }
    const std::optional<std::array<double, 3>>& centre() const { return m_centre; }
    const std::optional<BodyId>& terrain_body() const { return m_terrain_body; }
    const std::optional<CellBox>& window_box() const { return m_window_box; }
    const std::set<BrickCoord>& bricks() const { return m_bricks; }
    const std::map<std::uint64_t, LocalBody>& bodies() const { return m_bodies; }
    quarn_physics::PhysicsRegion& region() { return m_region; }
    const quarn_physics::PhysicsRegion& region() const { return m_region; }
    std::uint64_t terrain_generation() const { return m_terrain_generation; }
    std::uint64_t window_ok() const { return m_window_ok; }
    std::uint64_t window_rebuilt() const { return m_window_rebuilt; }
    std::uint64_t window_failed() const { return m_window_failed; }
    std::uint64_t steps() const { return m_steps; }
    /// Counts one region step of the prediction thread (saturating).
    void count_step();
    bool terrain_pending() const { return m_terrain_pending; }
    bool simulate_bodies() const { return m_simulate_bodies; }

private:
    void remove_entry(std::uint64_t entity);

    std::optional<BodyId> m_terrain_body;
    std::optional<std::array<double, 3>> m_centre;
    quarn_physics::PhysicsRegion m_region;
    quarn_physics::TerrainWindow m_window;
    std::optional<CellBox> m_window_box;
    std::map<std::uint64_t, LocalBody> m_bodies;
    std::set<BrickCoord> m_bricks;
    std::optional<quarn_voxel::VolumeBounds> m_bounds;
    std::uint64_t m_terrain_generation = 0;
    std::uint64_t m_window_ok = 0;
    std::uint64_t m_window_rebuilt = 0;
    std::uint64_t m_window_failed = 0;
    std::uint64_t m_steps = 0;
    bool m_terrain_pending = false;
    bool m_simulate_bodies = false;
    // Reused by the body sync so a replay allocates nothing for bodies that stay.
    std::vector<std::uint64_t> m_gone;
};

} // namespace quarn_client::predict
