/*
 * Updates a character's stored state and computes controller moves through a region without
 * changing either the character or the region's bodies. Positions are doubles while translations
 * are floats, so the helpers widen before adding and subtract before narrowing. Both move
 * functions build a capsule frame from the feet and differ only in the collision filter they hand
 * to controller_move. The result is a translation, which advance can add to the position.
 */
#include <quarn_physics/character.hpp>

#include <algorithm>
#include <cmath>

#include "character_controller.hpp"

namespace quarn_physics {

void CharacterState::advance(const std::array<float, 3>& t) {
    for (int a = 0; a < 3; ++a)
        position[a] += static_cast<double>(t[a]);
}

// Sprinting takes precedence over swimming, and swimming at rest recovers at the full 0.1 rate.
// The two thresholds form a hysteresis: exhausted is set at 0 and clears only from 0.3, which at
// rest takes 0.3 / 0.1 = 3 units of dt.
bool CharacterState::update_endurance(float dt, bool sprinting, bool swimming, bool moving) {
    float rate;
    if (sprinting)
        rate = -0.074f;
    else if (swimming && moving)
        rate = -0.02f;
    else if (moving)
        rate = 0.05f;
    else
        rate = 0.1f;
    endurance = std::clamp(endurance + rate * dt, 0.0f, 1.0f);
    if (endurance <= 0.0f) {
        exhausted = 1;
        return true;
    }
    if (endurance >= 0.3f && exhausted) {
        exhausted = 0;
        return false;
    }
    return true;
}

bool CharacterState::is_finite() const {
    for (double p : position)
        if (!std::isfinite(p))
            return false;
    for (float v : velocity)
        if (!std::isfinite(v))
            return false;
    return std::isfinite(endurance);
}

std::optional<std::array<float, 3>> displacement_between(const std::array<double, 3>& first,
                                                         const std::array<double, 3>& second) {
    std::array<float, 3> out{};
    for (int a = 0; a < 3; ++a) {
        // Subtracting in double keeps small steps far from the origin: near 1,000,000 adjacent
        // floats lie 0.0625 apart, so a step of 0.01 would vanish.
        const double d = second[a] - first[a];
        if (!std::isfinite(d))
            return std::nullopt;
        out[a] = static_cast<float>(d);
        // A finite double such as 1e39 exceeds the float range, so the narrowed value needs its
        // own check.
        if (!std::isfinite(out[a]))
            return std::nullopt;
    }
    return out;
}

std::array<double, 3> offset_position(const std::array<double, 3>& p, const std::array<float, 3>& o) {
    return {p[0] + static_cast<double>(o[0]), p[1] + static_cast<double>(o[1]), p[2] + static_cast<double>(o[2])};
}

CharacterMove PhysicsRegion::move_character(const CharacterCapsule& capsule, const std::array<double, 3>& feet,
                                            const std::array<float, 3>& desired, float) const {
    const ColliderFilter filter;
    return controller_move(*m_engine, capsule_frame(capsule, feet), desired, filter, nullptr);
}

CharacterMove PhysicsRegion::move_character_excluding(const CharacterCapsule& capsule,
                                                      const std::array<double, 3>& feet,
                                                      const std::array<float, 3>& desired, float dt,
                                                      std::span<const BodyId> excluded) const {
    std::vector<const btCollisionObject*> objects;
    for (BodyId id : excluded) {
        const RegionBody& entry = m_engine->entry(id);
        if (entry.removed || entry.suspended)
            continue;
        const EngineBody* b = m_engine->bodies.get(entry.body_handle);
        // Only bodies whose handle and collider both still resolve have an engine object to leave
        // out.
        if (b && b->collider && m_engine->colliders.get(*b->collider))
            objects.push_back(b->rb.get());
    }
    if (objects.empty())
        return move_character(capsule, feet, desired, dt);
    ColliderFilter filter;
    filter.excluded_objects = objects;
    return controller_move(*m_engine, capsule_frame(capsule, feet), desired, filter, nullptr);
}

} // namespace quarn_physics
