/*
 * Records the exact state of chosen bodies in a region and later tells whether any of it has
 * changed. Capturing stamps the fence with the region's token, step counter, table length and
 * engine body count, next to one entry per body. Checking compares those four stamps first, then
 * takes every entry again and compares it field by field with the recorded one. Both directions
 * read a body through the same snapshot function, so an untouched body gives equal values without
 * any tolerance.
 */
#include <quarn_physics/body_fence.hpp>

#include <algorithm>

#include "region_engine.hpp"

namespace quarn_physics {

namespace {

// Exact compares: a NaN never equals anything, so a body with a NaN never holds.
bool eq(float a, float b) { return a == b; }
// Numeric rather than bitwise: 0.0 and -0.0 count as equal, so a sign change on a zero component
// goes unnoticed.
template <std::size_t N>
bool eq(const std::array<float, N>& a, const std::array<float, N>& b) {
    for (std::size_t n = 0; n < N; ++n)
        if (!(a[n] == b[n]))
            return false;
    return true;
}

bool eq(const std::optional<MassOverride>& a, const std::optional<MassOverride>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || (eq(a->mass, b->mass) && eq(a->centre_of_mass, b->centre_of_mass) && eq(a->inertia, b->inertia));
}

// Empty when the id belongs to another region, its slot was never handed out, or the entry's
// handle finds no body in the engine.
std::optional<BodyFenceEntry> snapshot(const RegionEngine& e, BodyId id) {
    // The upper half of the id is the region and the lower half the slot: 0x0000000200000005 is
    // slot 5 of region 2, refused when that table has only 5 entries.
    if ((id >> 32) != e.region_id || (id & 0xFFFFFFFFu) >= e.table.size())
        return std::nullopt;
    const RegionBody& entry = e.table[id & 0xFFFFFFFFu];
    // The cast only gets past the non-const lookup; nothing is written through the pointer.
    EngineBody* b = const_cast<RegionEngine&>(e).bodies.get(entry.body_handle);
    if (!b)
        return std::nullopt;
    BodyFenceEntry out;
    out.id = id;
    out.body_handle = entry.body_handle;
    out.collider_handle = entry.collider_handle;
    out.removed = entry.removed;
    out.suspended = entry.suspended;
    out.contact_response_off = entry.contact_response_off;
    out.collider_mode = entry.collider_mode;
    out.density = entry.density;
    out.mass_override = entry.mass_override;
    out.kind = static_cast<std::uint8_t>(b->kind);
    const Pose& pose = e.pose_of(*b);
    out.rotation = pose.q;
    out.translation = pose.t;
    const btVector3& v = b->rb->getLinearVelocity();
    const btVector3& w = b->rb->getAngularVelocity();
    out.linear_velocity = {v.x(), v.y(), v.z()};
    out.angular_velocity = {w.x(), w.y(), w.z()};
    // Bullet stores the inverse mass, 0 for a body that forces cannot move. That case is recorded
    // as mass 0 instead of dividing by zero; an inverse of 0.25 gives 4.
    const float inv = b->rb->getInvMass();
    out.mass = inv == 0 ? 0.0f : 1.0f / inv;
    const btVector3& com = b->local.getOrigin();
    out.centre_of_mass = {com.x(), com.y(), com.z()};
    // A detached collider leaves a stale handle in the table, so the lookup fails and the collider
    // part stays empty while the handle itself is still recorded.
    if (const EngineCollider* c = e.colliders.get(entry.collider_handle)) {
        BodyFenceCollider fc;
        fc.handle = entry.collider_handle;
        fc.shape = c->shape;
        fc.position = c->position;
        fc.collision_groups = c->collision_groups;
        fc.solver_groups = c->solver_groups;
        fc.flags = static_cast<std::uint32_t>(b->rb->getCollisionFlags());
        fc.friction = b->rb->getFriction();
        fc.restitution = b->rb->getRestitution();
        fc.restitution_max = c->restitution_max;
        out.collider = fc;
    }
    return out;
}

bool same_entry(const BodyFenceEntry& a, const BodyFenceEntry& b) {
    if (a.id != b.id || !(a.body_handle == b.body_handle) || !(a.collider_handle == b.collider_handle) ||
        a.removed != b.removed || a.suspended != b.suspended || a.contact_response_off != b.contact_response_off ||
        a.collider_mode != b.collider_mode || !eq(a.density, b.density) || !eq(a.mass_override, b.mass_override))
        return false;
    if (a.kind != b.kind || !eq(a.rotation, b.rotation) || !eq(a.translation, b.translation) ||
        !eq(a.linear_velocity, b.linear_velocity) || !eq(a.angular_velocity, b.angular_velocity) ||
        !eq(a.mass, b.mass) || !eq(a.centre_of_mass, b.centre_of_mass))
        return false;
    // Presence has to match before either side is dereferenced; two entries without a collider are
    // equal at this point.
    if (a.collider.has_value() != b.collider.has_value())
        return false;
    if (!a.collider)
        return true;
    const BodyFenceCollider& x = *a.collider;
    const BodyFenceCollider& y = *b.collider;
    return x.handle == y.handle && x.shape == y.shape && eq(x.position, y.position) &&
           x.collision_groups == y.collision_groups && x.solver_groups == y.solver_groups && x.flags == y.flags &&
           eq(x.friction, y.friction) && eq(x.restitution, y.restitution) && x.restitution_max == y.restitution_max;
}

} // namespace

// All or nothing: a repeated id or one body without a snapshot fails the whole capture. An empty
// list succeeds and gives a fence that watches only the region's stamps.
std::expected<BodyFence, BodyFenceError> BodyFence::capture(const PhysicsRegion& region, std::span<const BodyId> ids) {
    const RegionEngine& e = region.engine();
    // Sorted, a repeat sits beside its twin: n log n where a search of the ids before each one
    // was quadratic in a long list.
    std::vector<BodyId> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return std::unexpected(BodyFenceError{});
    BodyFence fence;
    fence.entries.reserve(ids.size());
    // Walks the caller's list, not the sorted copy, so entries keep the order of the ids given.
    for (std::size_t n = 0; n < ids.size(); ++n) {
        auto entry = snapshot(e, ids[n]);
        if (!entry)
            return std::unexpected(BodyFenceError{});
        fence.entries.push_back(std::move(*entry));
    }
    // Slots are never reused, so the table length catches what the body count misses: one body
    // removed and another added leaves the count at 10 but takes the table from 12 to 13.
    fence.identity = e.token;
    fence.step_counter = e.step_counter;
    fence.table_length = e.table.size();
    fence.engine_body_count = e.bodies.size();
    return fence;
}

// Changes to a body outside the captured list show only if they move one of the four stamps.
bool BodyFence::holds(const PhysicsRegion& region) const {
    const RegionEngine& e = region.engine();
    if (identity != e.token || step_counter != e.step_counter || table_length != e.table.size() ||
        engine_body_count != e.bodies.size())
        return false;
    for (const BodyFenceEntry& recorded : entries) {
        auto now = snapshot(e, recorded.id);
        if (!now || !same_entry(recorded, *now))
            return false;
    }
    return true;
}

} // namespace quarn_physics
