/*
 * Turns the pieces that an edit cuts loose from a volume into bodies of their own. The child
 * volume is copied from the edited candidate while the piece's cells are still in it, then
 * measured for mass and collider and given the parent's motion at its own centre. The split
 * impulse needs the masses of all the siblings, so it is applied once every child is built. Motion
 * stays in double precision until the snapshots and the spawn narrow it to float. Snapshots have
 * to be taken first, because making a spawn consumes the child.
 */
#include <quarn_sim/body/child_body.hpp>

#include "../rotation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/motion_pose.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_voxel/brick.hpp>

namespace quarn_sim {
namespace {

using rotation::cross;
using rotation::rotate;

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

// Stands in for a rotation that cannot be packed: the vector part is zero and the scalar part
// holds the largest i16.
constexpr quarn_core::PackedRotation kIdentityPacked{0, 0, 0, 32767};

// Both edges are powers of two, so they are exact in float as well as double, and to_child_spawn
// can use float literals for the same sizes.
double cell_edge(bool fine) { return fine ? 0.0625 : 0.25; }

// The centre is measured from the corner of the grid's first cell, not from the volume's origin;
// build_child_body adds the grid's offset. The inertia is taken about that centre.
struct MassFold {
    double mass = 0;
    std::array<double, 3> centre{};
    quarn_physics::Tensor3 inertia{};
};

// Folds the grid twice, because the inertia needs the centre that the first pass yields. A coarse
// cell has a volume of 0.25³ = 0.015625, a fine one 0.0625³, about 0.000244.
MassFold fold_mass(const quarn_physics::OccupancyGrid& grid, bool fine, const quarn_voxel::MaterialTable& table) {
    const double s = cell_edge(fine);
    const double volume = s * s * s;
    MassFold fold;
    std::array<double, 3> moment{};
    grid.material_mass_moment(table, volume, s, fold.mass, moment);
    // A grid without mass keeps its centre at zero; dividing would give NaN and spread it into the
    // inertia and the child's velocity.
    if (fold.mass > 0)
        fold.centre = {moment[0] / fold.mass, moment[1] / fold.mass, moment[2] / fold.mass};
    grid.material_inertia(table, volume, s, fold.centre, fold.inertia);
    return fold;
}

// Values that are finite as doubles may not fit in a float, so finiteness has to be checked on the
// result, as to_child_spawn does.
template <std::size_t N>
std::array<float, N> to_f32(const std::array<double, N>& v) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<float>(v[i]);
    return out;
}

template <std::size_t N>
bool all_finite(const std::array<float, N>& v) {
    for (const float x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

// A rotation that the packer refuses becomes the identity, so a snapshot can be built for every
// body.
quarn_core::PackedRotation pack_or_identity(const std::array<float, 4>& q) {
    return quarn_core::pack_rotation_i16x4(q[0], q[1], q[2], q[3]).value_or(kIdentityPacked);
}

quarn_protocol::MotionSnapshot snapshot(const std::array<double, 3>& position, const std::array<float, 4>& rotation,
                                        const std::array<float, 3>& linear, const std::array<float, 3>& angular,
                                        std::uint64_t next_revision, std::uint64_t entity, std::uint8_t flag,
                                        std::uint64_t tick, quarn_core::JournalSeq seq) {
    quarn_protocol::MotionSnapshot record;
    record.pose.translation = position;
    record.pose.rotation = pack_or_identity(rotation);
    record.server_tick = tick;
    record.stamp = seq.value;
    record.acked = 0;
    // The volume holds the revision it will give next, so the last one given is one less: 8 is
    // reported as 7. Zero stays zero instead of wrapping to the largest value.
    record.revision = next_revision == 0 ? 0 : next_revision - 1;
    record.entity = entity;
    record.linear_velocity = linear;
    record.angular_velocity = angular;
    record.endurance = 1.0f;
    record.grounded = flag != 0;
    record.exhausted = false;
    return record;
}

} // namespace

// The child keeps the parent's cell coordinates instead of starting again at zero, which is why it
// can later take over the parent's translation and rotation unchanged. Every cell of the piece
// must be solid in `candidate`; the rest of the child's brick box is air.
quarn_voxel::Volume build_child_volume(const quarn_voxel::Volume& candidate,
                                       const quarn_structure::SplitPiece& component, quarn_core::VolumeId child) {
    std::optional<BrickCoord> lo;
    std::optional<BrickCoord> hi;
    for (const quarn_structure::SplitRun& run : component.runs) {
        if (run.x_first > run.x_last)
            continue;
        // A run varies only in x, so the bricks of its two ends bound all the bricks between them.
        const BrickCoord a = GlobalCell{run.x_first, run.y, run.z}.split().brick;
        const BrickCoord b = GlobalCell{run.x_last, run.y, run.z}.split().brick;
        if (!lo) {
            lo = a;
            hi = b;
        }
        lo = BrickCoord{std::min(lo->x, a.x), std::min(lo->y, a.y), std::min(lo->z, a.z)};
        hi = BrickCoord{std::max(hi->x, b.x), std::max(hi->y, b.y), std::max(hi->z, b.z)};
    }
    // A piece with no runs, or with empty runs only, has no bounds and stops here.
    QUARN_EXPECT(lo.has_value(), "min <= max by construction");
    quarn_voxel::Volume volume(child, quarn_voxel::VolumeBounds{*lo, *hi}, candidate.cell_size_code());
    // Both ends of the box are inclusive. Each brick is inserted as air first, so that the fill
    // below finds a brick for every cell it writes.
    for (std::int64_t z = lo->z; z <= hi->z; ++z)
        for (std::int64_t y = lo->y; y <= hi->y; ++y)
            for (std::int64_t x = lo->x; x <= hi->x; ++x)
                QUARN_EXPECT(volume.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(quarn_voxel::kAir,
                                                                                        quarn_voxel::Revision{1})),
                             "brick is within the bounds we just set");
    quarn_voxel::EditPlan fill(child);
    fill.writes.reserve(component.cells);
    for (const quarn_structure::SplitRun& run : component.runs) {
        // One brick lookup per stretch of the run inside one brick.
        std::optional<BrickCoord> current;
        const quarn_voxel::Brick* brick = nullptr;
        for (std::int64_t x = run.x_first; x <= run.x_last; ++x) {
            const GlobalCell cell{x, run.y, run.z};
            const quarn_voxel::SplitCell split = cell.split();
            // `current` starts empty and so differs from any brick, which makes the first cell of
            // each run do a lookup.
            if (current != split.brick) {
                current = split.brick;
                // The slot is looked up only inside the candidate's bounds; a candidate without
                // bounds is asked for every brick.
                const bool inside = !candidate.bounds() || candidate.bounds()->contains(split.brick);
                const quarn_voxel::BrickSlot* slot = inside ? candidate.find_slot(split.brick) : nullptr;
                brick = slot != nullptr ? slot->brick() : nullptr;
            }
            const quarn_voxel::MaterialId material = brick != nullptr ? brick->material(split.local) : quarn_voxel::kAir;
            // A brick that is absent or not loaded also counts as air here, so it fails like an
            // empty cell. The cell is sampled again only to word the failure.
            if (material == quarn_voxel::kAir) {
                const auto sample = candidate.sample(cell);
                QUARN_EXPECT(false, fmt::format("split member cell {} is not solid in the parent: {}",
                                                quarn_voxel::to_string(cell),
                                                sample ? quarn_voxel::to_string(*sample) : sample.error().message()));
            }
            fill.push(cell, material);
        }
    }
    QUARN_EXPECT(volume.apply_edit_plan(fill).has_value(), "child fill is in bounds");
    return volume;
}

// Order matters: the volume gives the occupancy grid, the grid gives mass and collider, and the
// centre of mass gives the velocity. A grid that cannot be extracted or has no exact collider is
// returned as an error.
std::expected<ChildBody, CommitError> build_child_body(const quarn_voxel::Volume& candidate,
                                                       const quarn_structure::SplitPiece& component,
                                                       quarn_core::VolumeId child, quarn_core::EntityId entity,
                                                       const ParentMotion& parent,
                                                       const quarn_voxel::MaterialTable& materials) {
    quarn_voxel::Volume volume = build_child_volume(candidate, component, child);
    // The child's solid cells are exactly the component's, so the runs give the tight box that a
    // search of every cell of the child's bricks would find.
    std::optional<std::pair<GlobalCell, GlobalCell>> box;
    for (const quarn_structure::SplitRun& run : component.runs) {
        if (run.x_first > run.x_last)
            continue;
        if (!box)
            box.emplace(GlobalCell{run.x_first, run.y, run.z}, GlobalCell{run.x_last, run.y, run.z});
        auto& [lo, hi] = *box;
        // Grows the box by each run, both corners inclusive. Runs x 3..5 at y 2 and x 1..4 at y 3,
        // in one z layer, give x 1..5 and y 2..3.
        lo = GlobalCell{std::min(lo.x, run.x_first), std::min(lo.y, run.y), std::min(lo.z, run.z)};
        hi = GlobalCell{std::max(hi.x, run.x_last), std::max(hi.y, run.y), std::max(hi.z, run.z)};
    }
    QUARN_EXPECT(box.has_value(), "a split component always has a solid cell");
    auto extracted = quarn_physics::OccupancyGrid::extract(volume, box->first, box->second);
    if (!extracted)
        return std::unexpected(CommitError{CommitError::Occupancy{extracted.error()}});
    quarn_physics::OccupancyGrid grid = std::move(*extracted);
    const bool fine = candidate.cell_size_code() != 0;
    const MassFold fold = fold_mass(grid, fine, materials);
    auto collider = World::plan_body_collider(grid);
    if (!collider)
        return std::unexpected(CommitError{CommitError::NoExactCollider{collider.error()}});

    const double s = cell_edge(fine);
    // The centre of mass in the parent's unrotated frame. A fine grid starting at cell 32 with its
    // centre 0.5 further along lies at 32 × 0.0625 + 0.5 = 2.5.
    const std::array<double, 3> local{static_cast<double>(grid.origin.x) * s + fold.centre[0],
                                      static_cast<double>(grid.origin.y) * s + fold.centre[1],
                                      static_cast<double>(grid.origin.z) * s + fold.centre[2]};
    const std::array<double, 3> turned = rotate(parent.rotation, local);
    const std::array<double, 3> centre{parent.translation[0] + turned[0], parent.translation[1] + turned[1],
                                       parent.translation[2] + turned[2]};
    // A point of a spinning body moves at the body's velocity plus spin × arm, the arm running
    // from the parent's reference point. A spin of (0, 0, 2) with an arm of (3, 0, 0) adds (0, 6,
    // 0), so a piece far from the centre flies off faster.
    const std::array<double, 3> arm{centre[0] - parent.reference[0], centre[1] - parent.reference[1],
                                    centre[2] - parent.reference[2]};
    const std::array<double, 3> spin = cross(parent.angular_velocity, arm);

    // Read before the grid is moved into the result below. The upper corner is inclusive, hence
    // the -1: origin 4 with 3 cells ends at 6.
    const GlobalCell min = grid.origin;
    const GlobalCell max{min.x + grid.dims[0] - 1, min.y + grid.dims[1] - 1, min.z + grid.dims[2] - 1};
    return ChildBody{.volume = std::move(volume),
                     .entity = entity,
                     .volume_id = child,
                     .grid = std::move(grid),
                     .cell_bounds = {min, max},
                     .collider = std::move(*collider),
                     .mass = fold.mass,
                     .centre_of_mass = fold.centre,
                     .inertia = fold.inertia,
                     .mass_f32 = static_cast<float>(fold.mass),
                     .centre_of_mass_f32 = to_f32(fold.centre),
                     .inertia_f32 = to_f32(fold.inertia),
                     .translation = parent.translation,
                     .rotation = parent.rotation,
                     .linear_velocity = {parent.linear_velocity[0] + spin[0], parent.linear_velocity[1] + spin[1],
                                         parent.linear_velocity[2] + spin[2]},
                     .angular_velocity = parent.angular_velocity,
                     .fine = fine,
                     .cells = component.cells};
}

// Gives all children the same change of velocity, so they do not drift apart through it, and their
// momenta together gain the impulse's magnitude. Masses 2 and 6, magnitude 16 and direction (0, 3,
// 4) give a scale of 16 / 8 / 5 = 0.4 and a change of (0, 1.2, 1.6), whose length is 2.
void apply_split_impulse(std::span<ChildBody> children, const std::optional<SplitImpulse>& impulse) {
    if (!impulse || children.empty())
        return;
    double total = 0;
    for (const ChildBody& child : children)
        total += child.mass;
    const auto& d = impulse->direction;
    const double length_sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // Written as negated comparisons so that NaN is turned away together with zero, before either
    // value is divided by.
    if (!(total > 0) || !(length_sq > 0))
        return;
    const double scale = impulse->magnitude / total / std::sqrt(length_sq);
    for (ChildBody& child : children)
        for (int axis = 0; axis < 3; ++axis)
            child.linear_velocity[axis] += scale * d[axis];
}

// Uses the same fold as the children, so a parent that survives a split is weighed by the same
// rule as its pieces.
BodyMassProperties body_mass_properties_for_commit(const quarn_physics::OccupancyGrid& grid, bool fine,
                                                   const PipelineView& world) {
    const MassFold fold = fold_mass(grid, fine, world.materials());
    return {static_cast<float>(fold.mass), to_f32(fold.centre), to_f32(fold.inertia)};
}

// The parent's record comes first, then the children's in order. The parent gets one only if it is
// a body that keeps a collider and is still known to the world. Its pose and velocity come from
// the live body, its revision from the candidate.
std::vector<quarn_protocol::MotionSnapshot> build_motion_snapshots(
    const PipelineView& world, bool target_is_terrain, bool target_lost_collider,
    std::optional<quarn_core::EntityId> target,
    std::uint64_t candidate_next_revision, std::span<const ChildBody> children, std::uint64_t tick,
    quarn_core::JournalSeq seq) {
    std::vector<quarn_protocol::MotionSnapshot> records;
    records.reserve(children.size() + 1);
    if (!target_is_terrain && target && !target_lost_collider) {
        if (const BodyRecord* body = world.body(*target)) {
            records.push_back(snapshot(body->position, to_f32(body->rotation), to_f32(body->linear_velocity),
                                       to_f32(body->angular_velocity), candidate_next_revision, target->value(), body->fenced,
                                       tick, seq));
        }
    }
    for (const ChildBody& child : children)
        records.push_back(snapshot(child.translation, to_f32(child.rotation), to_f32(child.linear_velocity),
                                   to_f32(child.angular_velocity), child.volume.next_revision(), child.entity.value(),
                                   0, tick, seq));
    return records;
}

// Consumes the child and expresses its position relative to `origin`. The difference is formed
// from the double positions, since narrowing each one first would lose precision far from zero.
std::expected<ChildSpawn, CommitError> to_child_spawn(ChildBody child, const std::array<double, 3>& origin) {
    const auto unrepresentable = [] {
        return std::unexpected(CommitError{WorldError{WorldError::OriginUnrepresentable{}}});
    };
    const auto position = quarn_physics::displacement_between(origin, child.translation);
    if (!position || !all_finite(*position))
        return unrepresentable();
    const std::array<float, 4> rotation = to_f32(child.rotation);
    const std::array<float, 3> linear = to_f32(child.linear_velocity);
    const std::array<float, 3> angular = to_f32(child.angular_velocity);
    // A NaN or infinity is refused here, before it can enter a spawn.
    if (!all_finite(rotation) || !all_finite(linear) || !all_finite(angular))
        return unrepresentable();
    const float cell_size = child.fine ? 0.0625f : 0.25f;
    // The float copies were made above because the child is moved from in this expression.
    return ChildSpawn{std::move(child), cell_size, rotation, *position, linear, angular};
}

} // namespace quarn_sim
