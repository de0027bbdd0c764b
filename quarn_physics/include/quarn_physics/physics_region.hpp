#pragma once
// A physics region: one self-contained rigid-body world on Bullet, plus the table of the bodies
// the program put into it. A region belongs to one thread (the prediction thread or the local
// world's tick) and has no lock.
//
// Engine mapping (the behaviour is described in another engine's terms; Bullet 3.24 in use):
// - step: n substeps of stepSimulation(dt / n, 0, dt / n); kinematic bodies (CF_KINEMATIC_OBJECT)
//   get their interpolated pose through their motion state before each substep. The rotation
//   path goes through rotation vectors, so a start-to-target quaternion with a negative scalar
//   part turns the long way (Bullet's slerp would take the short one).
// - body frame: Bullet puts a body's origin at its centre of mass on its principal axes. Each
//   body keeps that engine frame as an offset (principal rotation, centre of mass) in the body
//   frame of the API, and its shape sits as the shifted, rotated child of a compound. Every pose
//   the API takes and returns is in the body frame; the last one written is kept, so reading
//   back a pose that was set gives the same bits.
// - contact springs: Bullet's error reduction is global, so each body carries contact stiffness
//   k and damping c (CF_HAS_CONTACT_STIFFNESS_DAMPING) and the solver turns them into
//   erp = h k / (h k + c). Pairs combine as springs in series, k = 1 / (1/k0 + 1/k1), and
//   dampers in parallel, c = c0 + c1. Dynamic bodies carry k = M w^2, c = M zeta w with
//   w = 2 pi 60 Hz and zeta = 10; fixed and kinematic bodies carry an infinite k and the same c.
//   A dynamic-fixed pair then has k / c = w / (2 zeta), erp = h w / (h w + 2 zeta) at 60 Hz, and a
//   dynamic-dynamic pair k / c = (w / 2) / (2 zeta), the same at 30 Hz. M = 1e9 kg keeps Bullet's
//   cfm, 1 / (h (h k + c)), far below the inverse mass of any body the program builds.
// - continuous collision: per body (type code 1) by motion threshold and swept sphere of half
//   the thinnest box; off for the whole region with disable_ccd (dispatch m_useContinuous).
//   Bullet clips a fast body at its first time of impact once per step (the one substep asked
//   for); its allowed CCD penetration takes the 0.005 distance. Bullet has no minimum CCD time
//   step (1/6000 s): a body is clipped at any impact time, however early.
// - left out: the two further iteration counts, the further 0.05 contact distance with its
//   switch and the second switch (Bullet has no such settings); the penetration-correction
//   velocity caps (3 and 400 per second), which Bullet's split-impulse correction has no cap
//   for; the contact prediction distance is Bullet's contact breaking threshold (0.02), by which
//   broad-phase boxes are widened in full rather than by half.
// - warm start 1.0 is the solver's warm-starting factor; iterations its iteration count.
// - contact response off is CF_NO_CONTACT_RESPONSE; restitution combines as the maximum
//   (Bullet's restitution callback), friction 0.5 as Bullet's default product.
// - impulses: the applied impulses of every manifold point, summed per pair of bodies (a
//   compound pair has several manifolds).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <quarn_physics/grid_collider.hpp>
#include <quarn_physics/occupancy_grid.hpp>

namespace quarn_physics {

/// (region id << 32) | slot; slots are handed out in order and never reused.
using BodyId = std::uint64_t;

/// An engine handle: arena index and generation.
struct EngineHandle {
    std::uint32_t index = 0xFFFFFFFF;
    std::uint32_t generation = 0xFFFFFFFF;
    friend bool operator==(const EngineHandle&, const EngineHandle&) = default;
};

struct PhysicsRegionSettings {
    /// 0 is taken as 1.
    std::size_t solver_iterations = 4;
    /// Substeps per step, 1..=64.
    std::uint64_t solver_substeps = 1;
    std::array<float, 3> gravity = {0.0f, -9.81f, 0.0f};
    /// One region step, seconds.
    float dt = 1.0f / 60.0f;
    bool disable_ccd = false;
};

struct StepReport {
    /// Time inside the engine's steps, summed over the substeps.
    std::chrono::nanoseconds engine_time{0};
    /// The step counter after this step.
    std::uint64_t step = 0;
    std::uint64_t substeps = 0;
    /// Pairs, counted once per substep, whose total impulse was positive and finite.
    std::uint64_t contact_pairs = 0;
    float impulse_sum = 0.0f;
};

/// Explicit mass properties: mass (kg), centre of mass in the grid frame, inertia tensor about the
/// centre of mass (column by column).
struct MassOverride {
    float mass = 0;
    std::array<float, 3> centre_of_mass{};
    std::array<float, 9> inertia{};
    friend bool operator==(const MassOverride&, const MassOverride&) = default;
};

/// Body type codes.
inline constexpr std::uint8_t kBodyDynamic = 0;
inline constexpr std::uint8_t kBodyDynamicCcd = 1;
inline constexpr std::uint8_t kBodyFixed = 2;

/// One entry of the body table.
struct RegionBody {
    std::optional<MassOverride> mass_override;
    EngineHandle body_handle;
    /// Stale after the collider is detached.
    EngineHandle collider_handle;
    float cell_size = 0;
    float density = 0;
    /// The grid's minimum corner in the body frame.
    std::array<float, 3> collider_offset{};
    float restitution = 0;
    std::uint8_t removed = 0;
    std::uint8_t suspended = 0;
    std::uint8_t contact_response_off = 0;
    ColliderMode collider_mode = 0;
};

/// A body whose collider is already built.
struct PreparedBodyDesc {
    std::optional<MassOverride> mass_override;
    float cell_size = 0.25f;
    float density = 1.0f;
    std::array<float, 3> translation{};
    std::array<float, 3> linear_velocity{};
    std::uint8_t body_type = kBodyDynamic;
    ColliderMode collider_mode = kColliderVoxel;
};

/// A body whose collider the region builds from its grid.
struct RegionBodyDesc : PreparedBodyDesc {
    OccupancyGrid grid;
};

struct BodyState {
    std::array<float, 3> translation{};
    /// Unit quaternion x, y, z, w.
    std::array<float, 4> rotation = {0, 0, 0, 1};
    std::array<float, 3> linear_velocity{};
    std::array<float, 3> angular_velocity{};
    float mass = 0;
    std::uint8_t sleeping = 0;
};

struct BodyMassSummary {
    float mass = 0;
    /// Grid frame.
    std::array<float, 3> centre_of_mass{};
    std::array<float, 3> principal_inertia{};
};

struct CharacterCapsule;
struct CharacterMove;
struct RegionEngine;

class PhysicsRegion {
public:
    /// A region with region id 0.
    static PhysicsRegion create(const PhysicsRegionSettings& settings);
    /// solver_substeps outside 1..=64 is a broken invariant.
    static PhysicsRegion with_region_id(const PhysicsRegionSettings& settings, std::uint32_t region_id);

    PhysicsRegion(PhysicsRegion&&) noexcept;
    PhysicsRegion& operator=(PhysicsRegion&&) noexcept;
    ~PhysicsRegion();

    /// One step in solver_substeps substeps.
    StepReport step();
    /// The bodies whose state the last step may have changed: the dynamic bodies awake at its
    /// start or its end (a body that fell asleep in it among them) and those posed or given a
    /// collider since the step before. A body asleep through the whole step is not listed.
    std::span<const BodyId> stepped_bodies() const;

    std::uint32_t region_id() const;
    std::uint64_t step_counter() const;
    std::uint64_t solver_substeps() const;
    std::size_t solver_iterations() const;
    /// The engine's current time step (dt / n during a step, dt otherwise).
    float engine_time_step() const;
    /// Entries of the body table.
    std::size_t body_table_length() const;
    /// Bodies in the engine (live bodies).
    std::size_t engine_body_count() const;
    /// The table entry; a foreign id or a slot never handed out is a broken invariant.
    const RegionBody& body(BodyId id) const;

    BodyId add_body(RegionBodyDesc desc);
    BodyId insert_body(const PreparedBodyDesc& desc, const GridCollider& collider);
    void remove_body(BodyId id);
    void suspend_body(BodyId id);
    void resume_body(BodyId id, const OccupancyGrid& grid, const std::array<float, 3>& translation,
                     const std::array<float, 4>& rotation, const std::array<float, 3>& linear_velocity,
                     const std::array<float, 3>& angular_velocity);
    void detach_body_collider(BodyId id);
    /// The build and swap time; zero for a removed body. `counted`, when not empty, holds the
    /// grid's greedy boxes in merged-box mode, which the shape then takes instead of counting again.
    std::chrono::nanoseconds replace_body_collider(BodyId id, const OccupancyGrid& grid, ColliderMode mode,
                                                   std::span<const merge::MergedBox> counted = {});
    /// Brings the broad-phase entries of changed colliders up to date.
    void flush_collider_changes();
    void set_body_pose(BodyId id, const std::array<float, 3>& translation, const std::array<float, 4>& rotation);
    void set_body_velocity(BodyId id, const std::array<float, 3>& linear, const std::array<float, 3>& angular);
    void set_body_restitution(BodyId id, float restitution);
    void set_body_mass_properties(BodyId id, const MassOverride& mass);
    void disable_contact_response(BodyId id);
    void apply_impulse_at_point(BodyId id, const std::array<float, 3>& impulse, const std::array<float, 3>& point);
    BodyState body_state(BodyId id) const;
    BodyMassSummary body_mass_summary(BodyId id) const;
    std::array<float, 3> body_collider_offset(BodyId id) const;
    ColliderMode body_collider_mode(BodyId id) const;
    /// True while the body is in the engine with a collider (not removed, suspended or detached).
    bool body_has_collider(BodyId id) const;

    /// The kinematic character controller (see character.hpp).
    CharacterMove move_character(const CharacterCapsule& capsule, const std::array<double, 3>& feet,
                                 const std::array<float, 3>& desired, float dt) const;
    CharacterMove move_character_excluding(const CharacterCapsule& capsule, const std::array<double, 3>& feet,
                                           const std::array<float, 3>& desired, float dt,
                                           std::span<const BodyId> excluded) const;

    /// The engine behind the region, for the fence, the controller and tests.
    RegionEngine& engine() { return *m_engine; }
    const RegionEngine& engine() const { return *m_engine; }

private:
    explicit PhysicsRegion(std::unique_ptr<RegionEngine> engine);
    std::unique_ptr<RegionEngine> m_engine;
};

} // namespace quarn_physics
