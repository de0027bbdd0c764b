#pragma once
// What an intent asks of one volume (carve, fill, door or replace), how staging turns it into an
// edit plan, and the clearance a door turn needs before it is published.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <variant>

#include <quarn_core/ids.hpp>
#include <quarn_sim/body_record.hpp>
#include <quarn_sim/intent/brush.hpp>
#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/intent/replace_intent.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/query.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

inline constexpr std::uint16_t kIntentCarve = 0;
inline constexpr std::uint16_t kIntentFill = 1;
inline constexpr std::uint16_t kIntentDoor = 2;
inline constexpr std::uint16_t kIntentReplace = 3;

/// A door hinged at the anchor cell: `hinge_a` marks its first state, `hinge_b` its second.
struct DoorDescription {
    /// Cells from the hinge along the panel.
    std::uint64_t width = 0;
    /// Cells from the hinge cell upward.
    std::uint64_t height = 0;
    quarn_voxel::MaterialId hinge_a = 0;
    quarn_voxel::MaterialId hinge_b = 0;
    quarn_voxel::MaterialId panel = 0;

    /// The door kind the terrain queries take. A width or height of 2^63 or more is an invariant
    /// failure.
    quarn_voxel::query::DoorSpec spec() const;
    friend constexpr bool operator==(const DoorDescription&, const DoorDescription&) = default;
};

struct IntentPayload {
    /// kIntentCarve .. kIntentReplace.
    std::uint16_t kind = kIntentCarve;
    /// The fill material; ignored by the other kinds.
    quarn_voxel::MaterialId material = 0;
    /// A door description for doors, a replace intent for replaces, nothing otherwise.
    std::variant<std::monostate, DoorDescription, ReplaceIntent> body;

    friend bool operator==(const IntentPayload&, const IntentPayload&) = default;
};

/// The plan of `payload` against `volume` (the staging copy of the target); the anchor's radius
/// is the brush radius of carves and fills, its centre cell the hinge of a door. Errors:
/// DryRun(TooLarge) for a ball too large to list, Door("missing hinge") when the hinge cell holds
/// neither hinge material, Door with the swing's refusal text.
std::expected<quarn_voxel::EditPlan, EditError> resolve_payload(const IntentPayload& payload, const Brush& anchor,
                                                                const quarn_voxel::Volume& volume);

/// A player as the door clearance sees it: feet position in metres and its capsule.
struct DoorClearancePlayer {
    std::array<double, 3> feet{};
    float radius = 0;
    float half_length = 0;
};

/// World metres.
struct BoundingSphere {
    std::array<double, 3> centre{};
    double radius = 0;
    friend constexpr bool operator==(const BoundingSphere&, const BoundingSphere&) = default;
};

/// The sphere around the body's solid cells, rotated and placed by its pose.
BoundingSphere body_bounding_sphere(const BodyRecord& body);

/// Success when no player (in the order given, the world's key order) and no body overlaps the
/// region the door sweeps; else DoorSwingOccupied.
std::expected<void, CommitError> check_door_swing_clear(const quarn_voxel::query::DoorPanel& door,
                                                        std::span<const DoorClearancePlayer> players,
                                                        const std::map<quarn_core::EntityId, BodyRecord>& bodies);

} // namespace quarn_sim
