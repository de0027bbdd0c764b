/*
 * Runs upright capsule sweeps, closest-point tests and box lookups on a region's Bullet world and
 * returns plain structs. One capsule shape, sized in the constructor, is placed with identity
 * rotation at whatever centre a call passes. Small callback structs collect Bullet's results
 * through references to the caller's filter or output vector, so they live for one query. The
 * ColliderFilter is applied during sweeps alone; box lookups and contact tests report objects
 * unfiltered.
 */
#include "shape_caster.hpp"

#include <algorithm>

namespace quarn_physics {

namespace {

// Contacts at or beyond this cosine between normal and direction are surfaces the capsule moves
// along or away from.
constexpr float kApproach = -1e-4f;

struct SweepCallback : btCollisionWorld::ClosestConvexResultCallback {
    SweepCallback(const btVector3& from, const btVector3& to, const btVector3& dir, const ColliderFilter& filter)
        : ClosestConvexResultCallback(from, to), m_dir(dir), m_filter(filter) {}

    // Runs before the narrow phase, so a filtered object cannot hide one behind it.
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return ClosestConvexResultCallback::needsCollision(proxy) &&
               m_filter.keep(static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }

    // Returning the current fraction without calling the base keeps the best hit so far, so a
    // floor the capsule slides along does not mask a wall ahead. With dir (1, 0, 0), a floor
    // normal (0, 1, 0) gives 0 and is dropped, while a wall normal (-1, 0, 0) gives -1 and is
    // kept.
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world) override {
        const btVector3 n = normal_in_world
                                ? result.m_hitNormalLocal
                                : result.m_hitCollisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        if (n.dot(m_dir) >= kApproach)
            return m_closestHitFraction;
        return ClosestConvexResultCallback::addSingleResult(result, normal_in_world);
    }

    btVector3 m_dir;
    const ColliderFilter& m_filter;
};

struct BoxCallback : btBroadphaseAabbCallback {
    explicit BoxCallback(std::vector<const btCollisionObject*>& out) : m_out(out) {}
    bool process(const btBroadphaseProxy* proxy) override {
        m_out.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
        return true;
    }
    std::vector<const btCollisionObject*>& m_out;
};

struct PointCallback : btCollisionWorld::ContactResultCallback {
    PointCallback(const btCollisionObject* capsule, std::vector<ContactPoint>& out) : m_capsule(capsule), m_out(out) {}
    // Bullet may pass the capsule as either side of the pair; both branches leave the normal
    // pointing from the capsule to the object.
    btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        ContactPoint p;
        // The normal on B points from B to A.
        if (a->getCollisionObject() == m_capsule) {
            p.normal = -cp.m_normalWorldOnB;
            p.point_on_object = cp.getPositionWorldOnB();
        } else {
            p.normal = cp.m_normalWorldOnB;
            p.point_on_object = cp.getPositionWorldOnA();
        }
        // Negative when the shapes overlap.
        p.distance = cp.getDistance();
        m_out.push_back(p);
        return 0;
    }
    const btCollisionObject* m_capsule;
    std::vector<ContactPoint>& m_out;
};

} // namespace

std::optional<BodyId> body_of(const btCollisionObject* object) {
    // The stored value is id + 1, split into two 32-bit halves: indices 6 and 0 give id 5. The
    // casts through uint32 stop a negative index from sign-extending into the other half.
    const auto low = static_cast<std::uint64_t>(static_cast<std::uint32_t>(object->getUserIndex())) |
                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(object->getUserIndex2())) << 32;
    // The third index tells an unset value from an id whose + 1 wrapped to 0; for the latter, low
    // - 1 wraps back to the largest id.
    if (low == 0 && object->getUserIndex3() == 0)
        return std::nullopt;
    return low - 1;
}

bool is_dynamic(const btCollisionObject* object) {
    const btRigidBody* rb = btRigidBody::upcast(object);
    return rb && !rb->isStaticOrKinematicObject();
}

// A set `only` overrides the exclusions: the object passes even if the lists name it.
bool ColliderFilter::keep(const btCollisionObject* object) const {
    if (only)
        return object == only;
    if (exclude_dynamic && is_dynamic(object))
        return false;
    if (std::find(excluded_objects.begin(), excluded_objects.end(), object) != excluded_objects.end())
        return false;
    if (excluded_set || !excluded_list.empty()) {
        const std::optional<BodyId> id = body_of(object);
        if (!id)
            return true;
        if (excluded_set && excluded_set->contains(*id))
            return false;
        if (std::find(excluded_list.begin(), excluded_list.end(), *id) != excluded_list.end())
            return false;
    }
    return true;
}

// Bullet takes the full height of the cylinder between the cap centres: half_height 0.5 and radius
// 0.3 give 1.0, and 1.6 from tip to tip.
ShapeCaster::ShapeCaster(const RegionEngine& engine, float half_height, float radius)
    : m_engine(engine), m_capsule(radius, 2.0f * half_height) {}

std::optional<CastHit> ShapeCaster::cast(const btVector3& centre, const btVector3& dir, float distance,
                                         const ColliderFilter& filter) const {
    // Written as a negation so that NaN is refused along with zero and negative distances.
    if (!(distance > 0))
        return std::nullopt;
    const btVector3 to = centre + dir * distance;
    SweepCallback cb(centre, to, dir, filter);
    m_engine.world->convexSweepTest(&m_capsule, btTransform(btQuaternion::getIdentity(), centre),
                                    btTransform(btQuaternion::getIdentity(), to), cb, 0);
    if (!cb.hasHit())
        return std::nullopt;
    // The fraction is of the whole sweep: 0.25 of a distance of 2 is 0.5. This holds only for a
    // unit dir.
    return CastHit{cb.m_hitCollisionObject, cb.m_closestHitFraction * distance, cb.m_hitNormalWorld};
}

void ShapeCaster::bounds(const btVector3& centre, btVector3& min, btVector3& max) const {
    m_capsule.getAabb(btTransform(btQuaternion::getIdentity(), centre), min, max);
}

void ShapeCaster::objects_in_box(const btVector3& min, const btVector3& max,
                                 std::vector<const btCollisionObject*>& out) const {
    BoxCallback cb(out);
    // Appends to `out` without clearing it.
    m_engine.broadphase->aabbTest(min, max, cb);
}

void ShapeCaster::contacts(const btVector3& centre, const btCollisionObject* object, float threshold,
                           std::vector<ContactPoint>& out) const {
    // A temporary object, not added to the world; its address is how PointCallback recognises the
    // capsule's side.
    btCollisionObject capsule;
    capsule.setCollisionShape(const_cast<btCapsuleShape*>(&m_capsule));
    capsule.setWorldTransform(btTransform(btQuaternion::getIdentity(), centre));
    PointCallback cb(&capsule, out);
    // Lets pairs that are still apart, up to the threshold, report points too.
    cb.m_closestDistanceThreshold = threshold;
    m_engine.world->contactPairTest(&capsule, const_cast<btCollisionObject*>(object), cb);
}

} // namespace quarn_physics
