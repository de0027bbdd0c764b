#pragma once
// The character sweep: a controller move that also pushes the dynamic bodies the character walks
// into (contact impulses, a cap on their speed along the walking direction, and a push that
// carries a body just ahead at the character's horizontal speed).

#include <span>
#include <unordered_set>

#include <quarn_physics/character.hpp>

namespace quarn_physics::character_sweep {

/// Colliders of bodies in `excluded_set` or `excluded_list` are neither met nor pushed; the ids
/// are not checked, only compared with collider user data.
CharacterMove sweep(PhysicsRegion& region, const CharacterCapsule& capsule, const std::array<double, 3>& feet,
                    const std::array<float, 3>& desired, float dt, const std::unordered_set<BodyId>& excluded_set,
                    std::span<const BodyId> excluded_list);
/// sweep with a set built from `excluded` and an empty list.
CharacterMove sweep_excluding(PhysicsRegion& region, const CharacterCapsule& capsule,
                              const std::array<double, 3>& feet, const std::array<float, 3>& desired, float dt,
                              std::span<const BodyId> excluded);

} // namespace quarn_physics::character_sweep
