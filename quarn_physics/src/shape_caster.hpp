#pragma once
// The shape queries the character controller runs against a region: capsule sweeps, bounding-box
// queries and closest points, all on Bullet, with the exclusion rules as one filter.

#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "region_engine.hpp"

namespace quarn_physics {

/// Which colliders a query may meet.
struct ColliderFilter {
    /// Excluded engine objects (the colliders of excluded bodies).
    std::span<const btCollisionObject* const> excluded_objects;
    /// Excluded by user data (BodyId + 1); user data 0 is never excluded.
    const std::unordered_set<BodyId>* excluded_set = nullptr;
    std::span<const BodyId> excluded_list;
    /// When set, only this object passes.
    const btCollisionObject* only = nullptr;
    bool exclude_dynamic = false;

    bool keep(const btCollisionObject* object) const;
};

/// The BodyId that a collider's user data names; none for user data 0.
std::optional<BodyId> body_of(const btCollisionObject* object);
bool is_dynamic(const btCollisionObject* object);

struct CastHit {
    const btCollisionObject* object = nullptr;
    /// Distance travelled along the cast direction before the contact.
    float distance = 0;
    /// Out of the obstacle, towards the capsule.
    btVector3 normal{0, 0, 0};
};

struct ContactPoint {
    /// Out of the capsule, towards the object.
    btVector3 normal{0, 0, 0};
    btVector3 point_on_object{0, 0, 0};
    float distance = 0;
};

class ShapeCaster {
public:
    ShapeCaster(const RegionEngine& engine, float half_height, float radius);

    /// The first surface the capsule meets moving from `centre` along the unit `dir` by at most
    /// `distance`; surfaces it moves along or away from are not met.
    std::optional<CastHit> cast(const btVector3& centre, const btVector3& dir, float distance,
                                const ColliderFilter& filter) const;
    /// The capsule's bounding box at `centre`.
    void bounds(const btVector3& centre, btVector3& min, btVector3& max) const;
    /// Objects whose broad-phase boxes meet [min, max], in query order.
    void objects_in_box(const btVector3& min, const btVector3& max, std::vector<const btCollisionObject*>& out) const;
    /// Closest points of the capsule at `centre` and `object` within `threshold`.
    void contacts(const btVector3& centre, const btCollisionObject* object, float threshold,
                  std::vector<ContactPoint>& out) const;

private:
    const RegionEngine& m_engine;
    btCapsuleShape m_capsule;
};

} // namespace quarn_physics
