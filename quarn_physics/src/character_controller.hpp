#pragma once
// The movement rules of the kinematic character controller, on the shape queries of ShapeCaster.

#include <vector>

#include <quarn_physics/character.hpp>

#include "shape_caster.hpp"

namespace quarn_physics {

/// A contact the controller met on its way.
struct CharacterCollision {
    const btCollisionObject* object = nullptr;
    /// The capsule centre at the contact.
    btVector3 character_centre{0, 0, 0};
    /// The translation still to go at the contact.
    btVector3 remaining{0, 0, 0};
    /// Out of the obstacle.
    btVector3 normal{0, 0, 0};
};

/// The query capsule of a character: clamped dimensions and its centre above the feet.
struct CapsuleFrame {
    float half_height;
    float radius;
    btVector3 centre;
};
CapsuleFrame capsule_frame(const CharacterCapsule& capsule, const std::array<double, 3>& feet);

/// One controller move; collisions are appended when asked for.
CharacterMove controller_move(const RegionEngine& engine, const CapsuleFrame& frame, const std::array<float, 3>& desired,
                              const ColliderFilter& filter, std::vector<CharacterCollision>* collisions);

} // namespace quarn_physics
