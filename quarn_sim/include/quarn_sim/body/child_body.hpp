#pragma once
// Detached parts as free bodies: the child volume of one cut-loose component, its mass and
// motion inherited from the parent, the shared separation impulse, the motion records of the
// bodies a commit touched, and the physics-ready form of a child. Runs on the tick thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_sim/body_record.hpp>
#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/terrain_colliders.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_structure/split_piece.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// The parent's pose and motion that a child inherits; a terrain parent is at rest at the origin.
struct ParentMotion {
    std::array<double, 3> translation{};
    /// Quaternion x, y, z, w, normalised.
    std::array<double, 4> rotation = {0, 0, 0, 1};
    std::array<double, 3> linear_velocity{};
    std::array<double, 3> angular_velocity{};
    /// The point the angular velocity turns about.
    std::array<double, 3> reference{};
};

struct ChildBody {
    quarn_voxel::Volume volume;
    quarn_core::EntityId entity;
    quarn_core::VolumeId volume_id;
    quarn_physics::OccupancyGrid grid;
    /// The grid's cells: min is its origin.
    CellBounds cell_bounds;
    BodyColliderPlan collider;
    double mass = 0;
    /// Grid frame, metres.
    std::array<double, 3> centre_of_mass{};
    quarn_physics::Tensor3 inertia{};
    float mass_f32 = 0;
    std::array<float, 3> centre_of_mass_f32{};
    std::array<float, 9> inertia_f32{};
    std::array<double, 3> translation{};
    std::array<double, 4> rotation = {0, 0, 0, 1};
    std::array<double, 3> linear_velocity{};
    std::array<double, 3> angular_velocity{};
    bool fine = false;
    std::uint64_t cells = 0;
};

/// Mass, centre of mass (grid frame) and inertia row by row, as the physics region takes them.
struct BodyMassProperties {
    float mass = 0;
    std::array<float, 3> centre_of_mass{};
    std::array<float, 9> inertia{};
    friend constexpr bool operator==(const BodyMassProperties&, const BodyMassProperties&) = default;
};

/// A child ready for the physics region; positions relative to the region's origin.
struct ChildSpawn {
    ChildBody body;
    float cell_size = 0.25f;
    std::array<float, 4> rotation{};
    std::array<float, 3> position{};
    std::array<float, 3> linear_velocity{};
    std::array<float, 3> angular_velocity{};
};

/// A bounded volume over the brick box of the component's cells, pre-filled with uniform air
/// bricks of revision 1, holding exactly the component's cells with their materials in
/// `candidate`. A component cell that is not solid in `candidate` is a broken invariant.
quarn_voxel::Volume build_child_volume(const quarn_voxel::Volume& candidate,
                                       const quarn_structure::SplitPiece& component, quarn_core::VolumeId child);

/// The child of one component: volume, occupancy, mass, collider and the motion inherited from
/// `parent`. Errors: Occupancy, NoExactCollider.
std::expected<ChildBody, CommitError> build_child_body(const quarn_voxel::Volume& candidate,
                                                       const quarn_structure::SplitPiece& component,
                                                       quarn_core::VolumeId child, quarn_core::EntityId entity,
                                                       const ParentMotion& parent,
                                                       const quarn_voxel::MaterialTable& materials);

/// Adds (magnitude / total mass) x the unit direction to every child's linear velocity; nothing
/// without an impulse, children, total mass or direction.
void apply_split_impulse(std::span<ChildBody> children, const std::optional<SplitImpulse>& impulse);

/// The mass properties of a body target's remaining occupancy, with the world's material table.
BodyMassProperties body_mass_properties_for_commit(const quarn_physics::OccupancyGrid& grid, bool fine,
                                                   const PipelineView& world);

/// One record for a body target that kept solid cells and is still in the body map, then one per
/// child in order.
std::vector<quarn_protocol::MotionSnapshot> build_motion_snapshots(
    const PipelineView& world, bool target_is_terrain, bool target_lost_collider,
    std::optional<quarn_core::EntityId> target,
    std::uint64_t candidate_next_revision, std::span<const ChildBody> children, std::uint64_t tick,
    quarn_core::JournalSeq seq);

/// The physics-ready form of `child`. Errors: WorldCollider(OriginUnrepresentable) when a value
/// is not finite after the conversion to f32.
std::expected<ChildSpawn, CommitError> to_child_spawn(ChildBody child, const std::array<double, 3>& origin);

} // namespace quarn_sim
