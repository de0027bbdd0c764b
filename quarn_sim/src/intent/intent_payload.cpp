/*
 * Turns an intent into an edit plan and checks whether a door has room to swing. resolve_payload
 * picks the planner by kind and gives back a plan or an EditError without applying anything to the
 * volume, which it takes as const. check_door_swing_clear is a separate test that compares the
 * door's region with player boxes and with the spheres from body_bounding_sphere, and reports a
 * CommitError on the first overlap.
 */
#include <quarn_sim/intent/intent_payload.hpp>

#include "../rotation.hpp"

#include <quarn_core/expect.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_sim {
namespace {

using rotation::cross;
using rotation::rotate;

// 2^63, the first size that no longer fits the signed 64-bit fields of DoorSpec.
constexpr std::uint64_t kDoorSizeLimit = std::uint64_t{1} << 63;
// The clearance region uses quarter-metre cells whatever the terrain's own cell size.
constexpr double kClearanceCell = 0.25;

std::expected<quarn_voxel::EditPlan, EditError> ball_plan(const quarn_voxel::Volume& volume, const Brush& brush,
                                                          quarn_voxel::MaterialId material) {
    // Carving and filling share this path; a carve is a fill with air.
    auto plan = quarn_voxel::EditPlan::fill_ball(volume.id(), brush.ball(), material);
    if (!plan)
        return std::unexpected(EditError{EditError::DryRun{plan.error()}});
    return std::move(*plan);
}

std::expected<quarn_voxel::EditPlan, EditError> door_plan(const quarn_voxel::Volume& volume, const Brush& anchor,
                                                          const DoorDescription& door) {
    // The anchor only locates the door through its centre cell; its radius plays no part here.
    const auto panel = quarn_voxel::query::door_panel_at(volume, anchor.centre_cell(), door.spec());
    if (!panel)
        return std::unexpected(EditError{EditError::Door{"missing hinge"}});
    auto plan = quarn_voxel::query::door_swing(*panel, volume);
    if (!plan)
        return std::unexpected(EditError{EditError::Door{quarn_voxel::query::to_string(plan.error())}});
    return std::move(*plan);
}

} // namespace

quarn_voxel::query::DoorSpec DoorDescription::spec() const {
    QUARN_EXPECT(width < kDoorSizeLimit && height < kDoorSizeLimit, "door width and height are below 2^63 cells");
    return {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), hinge_a, hinge_b, panel};
}

std::expected<quarn_voxel::EditPlan, EditError> resolve_payload(const IntentPayload& payload, const Brush& anchor,
                                                                const quarn_voxel::Volume& volume) {
    // The kind selects the branch and the body must hold the matching type. A mismatch is treated
    // as a broken invariant, not as an EditError.
    switch (payload.kind) {
    case kIntentCarve:
        return ball_plan(volume, anchor, quarn_voxel::kAir);
    case kIntentFill:
        return ball_plan(volume, anchor, payload.material);
    case kIntentDoor: {
        const auto* door = std::get_if<DoorDescription>(&payload.body);
        QUARN_EXPECT(door != nullptr, "door intent carries a door description");
        return door_plan(volume, anchor, *door);
    }
    case kIntentReplace: {
        const auto* replace = std::get_if<ReplaceIntent>(&payload.body);
        QUARN_EXPECT(replace != nullptr, "replace intent carries a replace description");
        return replace->edit_plan(volume);
    }
    default:
        break;
    }
    quarn_core::invariant_failed("intent kind is carve, fill, door or replace");
}

BoundingSphere body_bounding_sphere(const BodyRecord& body) {
    const double s = body.volume.cell_size_code() != 0 ? 0.0625 : 0.25;
    const std::array<double, 3> min{static_cast<double>(body.cell_bounds.min.x),
                                    static_cast<double>(body.cell_bounds.min.y),
                                    static_cast<double>(body.cell_bounds.min.z)};
    const std::array<double, 3> max{static_cast<double>(body.cell_bounds.max.x),
                                    static_cast<double>(body.cell_bounds.max.y),
                                    static_cast<double>(body.cell_bounds.max.z)};
    std::array<double, 3> local{};
    double squares = 0;
    for (int a = 0; a < 3; ++a) {
        // Bounds are inclusive cell indices, hence the extra half cell: 0 to 3 has its centre at 2
        // cells, or 0.5 metres with 0.25 cells.
        local[a] = ((min[a] + max[a]) / 2 + 0.5) * s;
        // Half the inclusive extent: 0 to 3 gives 2. The lower limit of 0.5 keeps inverted bounds
        // from giving a negative half size.
        const double half = std::max((max[a] - min[a]) / 2 + 0.5, 0.5);
        squares += half * half;
    }
    // Only the centre needs turning, because a sphere's radius is the same in any rotation.
    const std::array<double, 3> turned = rotate(body.rotation, local);
    return {{turned[0] + body.position[0], turned[1] + body.position[1], turned[2] + body.position[2]},
            s * std::sqrt(squares)};
}

std::expected<void, CommitError> check_door_swing_clear(const quarn_voxel::query::DoorPanel& door,
                                                        std::span<const DoorClearancePlayer> players,
                                                        const std::map<quarn_core::EntityId, BodyRecord>& bodies) {
    const std::int64_t width = door.spec.width;
    const std::int64_t height = door.spec.height;
    // This also keeps lo at or below hi on each axis, which std::clamp requires further down.
    QUARN_EXPECT(width >= 0 && height >= 0, "door swing region has its minimum below its maximum");
    const auto hx = static_cast<double>(door.hinge.x);
    const auto hy = static_cast<double>(door.hinge.y);
    const auto hz = static_cast<double>(door.hinge.z);
    // With the hinge at (10, 4, 20), width 4 and height 8, the region runs from (2.25, 1, 4.75) to
    // (3.5, 3, 6).
    const std::array<double, 3> lo{(hx - 1) * kClearanceCell, hy * kClearanceCell, (hz - 1) * kClearanceCell};
    const std::array<double, 3> hi{(hx + static_cast<double>(width)) * kClearanceCell,
                                   (hy + static_cast<double>(height)) * kClearanceCell,
                                   (hz + static_cast<double>(width)) * kClearanceCell};
    const CommitError occupied{CommitError::DoorSwingOccupied{}};
    for (const DoorClearancePlayer& player : players) {
        const double r = player.radius;
        // Full height from the feet up: half length 0.5 and radius 0.3 give 1.6.
        const double top = 2 * (static_cast<double>(player.half_length) + r);
        const auto& p = player.feet;
        // The player is tested as an upright box. Strict comparisons let a player who only touches
        // a face of the region pass.
        if (lo[0] < p[0] + r && p[0] - r < hi[0] && lo[2] < p[2] + r && p[2] - r < hi[2] && lo[1] < p[1] + top &&
            p[1] < hi[1])
            return std::unexpected(occupied);
    }
    for (const auto& [id, body] : bodies) {
        const BoundingSphere sphere = body_bounding_sphere(body);
        double squares = 0;
        for (int a = 0; a < 3; ++a) {
            // Distance from the sphere's centre to the nearest point of the region, 0 on an axis
            // where the centre lies inside.
            const double d = sphere.centre[a] - std::clamp(sphere.centre[a], lo[a], hi[a]);
            squares += d * d;
        }
        // Squared values avoid a root. The sphere encloses the body's bounds, so a body can block
        // the door although its own cells stay outside the region.
        if (squares < sphere.radius * sphere.radius)
            return std::unexpected(occupied);
    }
    return {};
}

} // namespace quarn_sim
