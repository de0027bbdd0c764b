// The sweep: a controller move that keeps its contacts, then pushes the dynamic bodies it met
// and carries a body just ahead along at the character's horizontal speed.

#include <quarn_physics/character_sweep.hpp>

#include <algorithm>
#include <cmath>

#include "character_controller.hpp"

namespace quarn_physics::character_sweep {

namespace {

constexpr float kImpulsePrediction = kCharacterOffset + 0.05f;

// A zero dt gives 0 instead of infinity, so the blocked translation then adds no velocity to the
// impulses.
float inverse(float dt) { return dt == 0.0f ? 0.0f : 1.0f / dt; }

// Keeps an object when it belongs to an existing dynamic body that is not excluded.
bool pushable(const PhysicsRegion& region, const btCollisionObject* object, const ColliderFilter& exclusions) {
    const std::optional<BodyId> id = body_of(object);
    if (!id || !is_dynamic(object) || !exclusions.keep(object))
        return false;
    // The upper 32 bits of an id name the region and the lower 32 the slot, so 0x200000005 is slot
    // 5 of region 2. Both are checked before the lookup below, which must not be given an id of
    // another region or a slot past the table.
    if ((*id >> 32) != region.region_id() || (*id & 0xFFFFFFFFu) >= region.body_table_length())
        return false;
    const RegionBody& entry = region.body(*id);
    return !entry.removed && !entry.suspended;
}

void store_velocity(btRigidBody& rb, const btVector3& v) {
    if (rb.isStaticOrKinematicObject())
        return;
    const btVector3& old = rb.getLinearVelocity();
    // An unchanged velocity returns before activate, so a sleeping body is not woken for nothing.
    if (old.x() == v.x() && old.y() == v.y() && old.z() == v.z())
        return;
    rb.setLinearVelocity(v);
    rb.activate(true);
}

btRigidBody* rigid(const btCollisionObject* o) { return btRigidBody::upcast(const_cast<btCollisionObject*>(o)); }

// Where the collider's own frame (the grid's minimum corner) lies in the region: the engine
// object sits at the body's centre of mass, which is not the collider's translation.
btVector3 collider_origin(const PhysicsRegion& region, const btCollisionObject* object) {
    const RegionEngine& engine = region.engine();
    // The id is dereferenced unchecked, so callers must have passed the object through pushable
    // first.
    const RegionBody& entry = region.body(*body_of(object));
    const EngineBody* b = engine.bodies.get(entry.body_handle);
    const std::array<float, 3>& p = entry.collider_offset;
    // The object's world pose is the body pose times the local one, so multiplying by the inverse
    // of the local pose recovers the body pose, in which collider_offset is expressed.
    const btTransform body_pose = object->getWorldTransform() * b->local.inverse();
    return body_pose * btVector3(p[0], p[1], p[2]);
}

// Contact impulses of the character on the one body behind `object`.
void apply_contact_impulses(const ShapeCaster& caster, const std::vector<CharacterCollision>& collisions,
                            const btCollisionObject* object, float character_mass, float dt,
                            std::vector<ContactPoint>& points) {
    btRigidBody* rb = rigid(object);
    for (const CharacterCollision& c : collisions) {
        // The stored normal points out of the obstacle; this one points into it.
        const btVector3 n = -c.normal;
        // The blocked translation along the normal becomes a velocity: 0.1 left to go with a dt of
        // 0.05 gives 2.
        const btVector3 transfer = n * c.remaining.dot(n) * inverse(dt);
        points.clear();
        caster.contacts(c.character_centre, object, kImpulsePrediction, points);
        for (const ContactPoint& p : points) {
            if (!(p.distance <= kImpulsePrediction))
                continue;
            const float inv = rb->getInvMass();
            const float body_mass = inv == 0 ? 0.0f : 1.0f / inv;
            const btVector3 rel = p.point_on_object - rb->getCenterOfMassPosition();
            // The body's velocity is read again for each contact point, so an impulse already
            // applied lowers the next one. A point that already moves away fast enough gives a
            // negative delta and gets nothing.
            const float delta = (transfer - rb->getVelocityInLocalPoint(rel)).dot(p.normal);
            // This is the reduced mass of the pair: 80 against 20 gives 1600 / 100 = 16. A body
            // with zero inverse mass counts as mass 0 here, which makes the ratio and so the
            // impulse zero.
            const float ratio = body_mass * character_mass / (body_mass + character_mass);
            const float size = std::max(delta, 0.0f) * ratio;
            if (size > 0 && std::isfinite(size)) {
                rb->applyImpulse(p.normal * size, rel);
                rb->activate(true);
            }
        }
    }
}

} // namespace

// The move is settled before any velocity changes, so the returned translation does not depend on
// the pushes made here. Bodies met on the way are pushed first, then those near the final position
// are carried, which lets the second pass see the velocities left by the first.
CharacterMove sweep(PhysicsRegion& region, const CharacterCapsule& capsule, const std::array<double, 3>& feet,
                    const std::array<float, 3>& desired, float dt, const std::unordered_set<BodyId>& excluded_set,
                    std::span<const BodyId> excluded_list) {
    const RegionEngine& engine = region.engine();
    const CapsuleFrame frame = capsule_frame(capsule, feet);
    ColliderFilter exclusions;
    if (!excluded_set.empty() || !excluded_list.empty()) {
        exclusions.excluded_set = &excluded_set;
        exclusions.excluded_list = excluded_list;
    }
    std::vector<CharacterCollision> collisions;
    const CharacterMove move = controller_move(engine, frame, desired, exclusions, &collisions);
    const ShapeCaster caster(engine, frame.half_height, frame.radius);

    std::vector<const btCollisionObject*> push;
    std::vector<const btCollisionObject*> found;
    for (const CharacterCollision& c : collisions) {
        btVector3 min, max;
        caster.bounds(c.character_centre, min, max);
        found.clear();
        // The widened box only gathers candidates; the contact query in apply_contact_impulses
        // decides which are really touched.
        caster.objects_in_box(min - btVector3(0.5f, 0.5f, 0.5f), max + btVector3(0.5f, 0.5f, 0.5f), found);
        for (const btCollisionObject* o : found)
            if (pushable(region, o, exclusions) && std::find(push.begin(), push.end(), o) == push.end())
                push.push_back(o);
    }

    const float vx = desired[0] / dt, vz = desired[2] / dt;
    const btVector3 v(vx, 0, vz);
    const float speed = std::sqrt(vx * vx + vz * vz);
    // At zero speed this direction is NaN, so it is used only behind the speed checks below.
    const btVector3 d(vx / speed, 0, vz / speed);
    const float character_mass = std::max(capsule.mass, kSmallestNormal);
    std::vector<ContactPoint> points;
    for (const btCollisionObject* o : push) {
        btRigidBody* rb = rigid(o);
        const float along = rb->getLinearVelocity().dot(v) / std::max(speed, kSmallestNormal);
        // The cap is taken before the impulses. With speed 4, a body moving at 1 may reach 4 and
        // no more, while one already moving at 5 may keep its 5.
        float cap = std::max(speed, along);
        if (std::isnan(speed) || std::isnan(along))
            cap = speed;
        apply_contact_impulses(caster, collisions, o, character_mass, dt, points);
        // The impulses above apply even to a character without horizontal speed, for example one
        // landing on a body. The negated comparison also skips a NaN speed.
        if (!(speed > 0.001f))
            continue;
        const btVector3 vel = rb->getLinearVelocity();
        const float m = vel.dot(d);
        // Only the excess along the walking direction is removed; sideways and vertical velocity
        // stay. A body driven to 6 under a cap of 4 loses 2.
        if (m > cap)
            store_velocity(*rb, vel - d * (m - cap));
    }

    if (speed > 0.1f) {
        const btVector3 centre = frame.centre + btVector3(move.translation[0], move.translation[1], move.translation[2]);
        btVector3 min, max;
        caster.bounds(centre, min, max);
        found.clear();
        caster.objects_in_box(min - btVector3(0.05f, 0.05f, 0.05f), max + btVector3(0.05f, 0.05f, 0.05f), found);
        for (const btCollisionObject* o : found) {
            if (!pushable(region, o, exclusions))
                continue;
            // The velocity v has no vertical part, so height plays no role in whether the collider
            // counts as ahead.
            if (!((collider_origin(region, o) - centre).dot(v) / speed > 0))
                continue;
            points.clear();
            caster.contacts(centre, o, 0.05f, points);
            // Starting at infinity makes an object without contact points fail the distance check.
            float closest = INFINITY;
            for (const ContactPoint& p : points)
                closest = std::min(closest, p.distance);
            if (!(closest <= 0.05f))
                continue;
            btRigidBody* rb = rigid(o);
            const btVector3 vel = rb->getLinearVelocity();
            const float m = vel.dot(d);
            // Carrying only ever speeds a body up: at speed 4 a body moving at 1 gains 3, and one
            // moving at 5 is left alone.
            if (speed > m)
                store_velocity(*rb, vel + d * (speed - m));
        }
    }
    return move;
}

CharacterMove sweep_excluding(PhysicsRegion& region, const CharacterCapsule& capsule,
                              const std::array<double, 3>& feet, const std::array<float, 3>& desired, float dt,
                              std::span<const BodyId> excluded) {
    const std::unordered_set<BodyId> set(excluded.begin(), excluded.end());
    return sweep(region, capsule, feet, desired, dt, set, {});
}

} // namespace quarn_physics::character_sweep
