// Region bodies: the body table, engine bodies and their colliders.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "region_engine.hpp"

namespace quarn_physics {

namespace {

using Clock = std::chrono::steady_clock;

// The comparison is exact, with no tolerance, so the slightest engine motion counts as a change. A
// NaN anywhere makes the result false, even for a transform compared with itself.
bool same_transform(const btTransform& a, const btTransform& b) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!(a.getBasis()[r][c] == b.getBasis()[r][c]))
                return false;
    return a.getOrigin().x() == b.getOrigin().x() && a.getOrigin().y() == b.getOrigin().y() &&
           a.getOrigin().z() == b.getOrigin().z();
}

bool is_identity(const btTransform& t) { return same_transform(t, btTransform::getIdentity()); }

btVector3 vec(const std::array<float, 3>& v) { return btVector3(v[0], v[1], v[2]); }

// Written as negated equality so that a NaN component counts as a difference and the setter still
// runs.
bool differs(const btVector3& a, const std::array<float, 3>& b) {
    return !(a.x() == b[0]) || !(a.y() == b[1]) || !(a.z() == b[2]);
}

// Spreads id + 1 over Bullet's three int user indices: low 32 bits, high 32 bits, then the carry.
// Region 2, slot 0 has id 0x200000000, which stores 1, 2 and 0. The largest 64-bit id wraps to low
// == 0, and the third index records that carry as 1.
void set_user_data(btCollisionObject& o, BodyId id) {
    const std::uint64_t low = id + 1;
    o.setUserIndex(static_cast<int>(static_cast<std::uint32_t>(low)));
    o.setUserIndex2(static_cast<int>(static_cast<std::uint32_t>(low >> 32)));
    o.setUserIndex3(low == 0 ? 1 : 0);
}

// What apply_mass needs to define the engine frame: rotation to the principal axes and the centre
// of mass, both in the body frame, with the moments along those axes. The defaults describe an
// immovable body.
struct MassSetup {
    float mass = 0;
    btMatrix3x3 principal = btMatrix3x3::getIdentity();
    btVector3 moments{0, 0, 0};
    btVector3 com{0, 0, 0};
};

void diagonalise(const std::array<float, 9>& t, btMatrix3x3& rot, btVector3& moments) {
    // Column-major storage: row r of the matrix is (t[r], t[3 + r], t[6 + r]).
    btMatrix3x3 m(t[0], t[3], t[6], t[1], t[4], t[7], t[2], t[5], t[8]);
    // Jacobi rotations run until the off-diagonal terms are negligible or 20 steps have passed.
    // The columns of rot become the principal axes, and m is left with the moments on its
    // diagonal.
    m.diagonalize(rot, btScalar(0.00001), 20);
    // Rounding can leave a thin shape with a slightly negative moment. It is raised to 0, which
    // Bullet turns into a zero inverse, so torque does not spin the body about that axis.
    moments = btVector3(std::max(m[0][0], 0.0f), std::max(m[1][1], 0.0f), std::max(m[2][2], 0.0f));
}

// Chooses mass, centre of mass and inertia in order of priority: a fixed body gets no mass, then
// an override wins, then shape times density. With density 2 and volume 3 the mass is 6. A body
// with neither override nor shape ends up with FLT_MIN and zero moments.
MassSetup mass_setup(const RegionBody& entry, const ColliderShape* shape, EngineKind kind,
                     const std::array<float, 3>& offset) {
    MassSetup out;
    // For a fixed body the engine frame therefore sits at the collider's corner without rotation.
    // That makes the child transform in attach_shape the identity, so fixed bodies get the bare
    // shape with no compound around it.
    out.com = vec(offset);
    if (kind == EngineKind::Fixed)
        return out;
    std::array<float, 9> tensor{};
    if (entry.mass_override) {
        const MassOverride& o = *entry.mass_override;
        out.mass = std::max(o.mass, FLT_MIN);
        tensor = o.inertia;
        // Both centres are given in the shape's own coordinates, so the collider offset is added
        // to bring them into the body frame.
        out.com = vec(o.centre_of_mass) + vec(offset);
    } else if (shape) {
        // The products are formed in double and narrowed once at the end, so the float density
        // does not cost precision in the volume and inertia terms.
        const double d = entry.density;
        out.mass = static_cast<float>(d * shape->volume);
        for (int n = 0; n < 9; ++n)
            tensor[n] = static_cast<float>(d * shape->inertia[n]);
        out.com = vec(offset) + btVector3(static_cast<float>(shape->centroid[0]),
                                          static_cast<float>(shape->centroid[1]),
                                          static_cast<float>(shape->centroid[2]));
    }
    // A dynamic body keeps a finite inverse mass, as a zero mass override does.
    out.mass = std::max(out.mass, FLT_MIN);
    // Bullet takes inertia as three moments along the body's own axes, so the full tensor has to
    // be turned into a rotation plus a diagonal.
    diagonalise(tensor, out.principal, out.moments);
    return out;
}

// Without a collider the body joins with group 0 and mask 0: it is still simulated but pairs with
// nothing. Set b.collider, the mass and the collision flags before calling, because Bullet picks
// the default filter from whether the object is static or kinematic at this moment.
void add_to_world(RegionEngine& e, EngineBody& b) {
    if (b.collider)
        e.world->addRigidBody(b.rb.get());
    else
        e.world->addRigidBody(b.rb.get(), 0, 0);
}

// Puts `shape` (or nothing) on the body in its engine frame; the body is out of the world.
void attach_shape(RegionEngine& e, EngineBody& b, const ColliderShape* shape, const std::array<float, 3>& offset) {
    // The rigid body may point at the old compound until setCollisionShape runs below, which is
    // why it must be out of the world here.
    b.wrapper.reset();
    if (!shape) {
        b.rb->setCollisionShape(&e.empty_shape);
        return;
    }
    // The shape's place as seen from the engine frame. With an unrotated frame, offset (1, 0, 0)
    // and centre of mass (1.5, 0, 0), the child sits at (-0.5, 0, 0). b.local must already be up
    // to date, so apply_mass comes first.
    const btTransform child = b.local.inverse() * btTransform(btQuaternion::getIdentity(), vec(offset));
    if (is_identity(child)) {
        // Bullet holds a raw pointer here and in the compound below. The shared_ptr in the
        // EngineCollider keeps the shape alive, so the body must leave the world or change shape
        // before that collider record goes.
        b.rb->setCollisionShape(const_cast<btCollisionShape*>(shape->shape));
        return;
    }
    b.wrapper = std::make_unique<btCompoundShape>(false, 1);
    b.wrapper->addChildShape(child, const_cast<btCollisionShape*>(shape->shape));
    b.rb->setCollisionShape(b.wrapper.get());
}

// Changing b.local moves the engine frame within the body, so callers follow with attach_shape and
// place. A body already in the world also has its pose read beforehand, since pose_of relies on
// the old frame.
void apply_mass(EngineBody& b, const MassSetup& m) {
    b.local = btTransform(m.principal, m.com);
    if (b.kind == EngineKind::Dynamic) {
        b.rb->setMassProps(m.mass, m.moments);
    } else {
        // Zero mass makes Bullet flag the object as static, which add_to_world and the waking code
        // depend on.
        b.rb->setMassProps(0, btVector3(0, 0, 0));
    }
    b.rb->updateInertiaTensor();
}

// Moves the body to a body-frame pose and brings the copies of its transform into line: world,
// interpolation and, if present, the motion state, from which Bullet reads kinematic bodies.
void place(EngineBody& b, const Pose& pose) {
    const btTransform tr = engine_transform(pose, b.local);
    b.rb->setWorldTransform(tr);
    b.rb->setInterpolationWorldTransform(tr);
    if (b.motion)
        b.motion->setWorldTransform(tr);
    // Caching the pose with its engine transform lets pose_of return exactly the values written,
    // without rounding from a trip through the engine frame, until the engine moves the body.
    b.pose = pose;
    b.pose_engine = tr;
}

// Continuous detection starts once a step's motion exceeds half the shape's smallest extent, and
// sweeps a sphere of that radius. A shape 0.5 thick gives 0.25 for both.
void configure_ccd(EngineBody& b, const ColliderShape* shape) {
    if (!b.ccd || !shape)
        return;
    const float r = 0.5f * shape->min_extent;
    b.rb->setCcdMotionThreshold(r);
    b.rb->setCcdSweptSphereRadius(r);
}

struct Created {
    EngineHandle body;
    EngineHandle collider;
};

// Builds a body and its collider, links them and puts them in the world with no rotation. The
// order matters: mass fixes the engine frame, the shape is attached relative to it, then the pose
// is placed through it. The caller stores the returned handles in the table entry.
Created create_engine_body(RegionEngine& e, const RegionBody& entry, BodyId id,
                           const std::shared_ptr<const ColliderShape>& shape, const std::array<float, 3>& offset,
                           const std::array<float, 3>& translation, const std::array<float, 3>& velocity,
                           std::uint8_t type) {
    EngineBody b;
    b.kind = type == kBodyFixed ? EngineKind::Fixed : EngineKind::Dynamic;
    b.ccd = type == kBodyDynamicCcd;
    b.id = id;
    // Bullet is given the region's shared empty shape as a placeholder, and zero mass, until
    // apply_mass and attach_shape fill in the real values.
    b.rb = std::make_unique<btRigidBody>(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, &e.empty_shape));
    btRigidBody& rb = *b.rb;
    rb.setFriction(0.5f);
    rb.setRestitution(0.0f);
    rb.setDamping(0, 0);
    rb.setContactStiffnessAndDamping(contact_stiffness(b.kind), contact_damping());
    set_user_data(rb, id);
    apply_mass(b, mass_setup(entry, shape.get(), b.kind, offset));
    attach_shape(e, b, shape.get(), offset);
    // A placeholder that makes add_to_world use the normal collision filter. The real handle is
    // known only after the collider is inserted below, since the collider needs its parent's
    // handle first.
    b.collider = EngineHandle{};
    place(b, Pose{translation, {0, 0, 0, 1}});
    b.next = b.pose;
    if (b.kind == EngineKind::Dynamic)
        rb.setLinearVelocity(vec(velocity));
    configure_ccd(b, shape.get());
    add_to_world(e, b);

    // The move leaves the btRigidBody at the same address because it is held by unique_ptr, so the
    // pointer given to the world stays valid.
    const EngineHandle body = e.bodies.insert(std::move(b));
    EngineCollider c;
    c.shape = shape;
    c.parent = body;
    c.position = offset;
    c.user_data = quarn_core::u128{id} + 1;
    const EngineHandle collider = e.colliders.insert(std::move(c));
    // Looked up again through the arena because b has been moved from.
    e.bodies.get(body)->collider = collider;
    return {body, collider};
}

// A sleeping body left on a collider that goes or changes shape would hang where it lay: every
// dynamic body touching it wakes, as the islands would join it with a moving one. A collider
// without contact response holds nothing up (a player's terrain window, rebuilt as the player
// walks), so its changes leave the bodies it overlaps asleep.
void wake_touching(RegionEngine& e, const btCollisionObject* object) {
    if (!object->hasContactResponse())
        return;
    const int manifolds = e.dispatcher->getNumManifolds();
    for (int m = 0; m < manifolds; ++m) {
        btPersistentManifold* manifold = e.dispatcher->getManifoldByIndexInternal(m);
        // Bullet keeps a manifold for pairs whose boxes overlap even when the shapes do not touch.
        if (manifold->getNumContacts() == 0)
            continue;
        const btCollisionObject* other = manifold->getBody0() == object   ? manifold->getBody1()
                                         : manifold->getBody1() == object ? manifold->getBody0()
                                                                          : nullptr;
        if (other != nullptr && !other->isStaticOrKinematicObject())
            const_cast<btCollisionObject*>(other)->activate(true);
    }
}

// Whether a contact still rests on `grid`, the new shape of a fixed collider placed at
// `offset` in `frame`: the cell just inside the collider at the contact point is solid.
bool rests_on(const btTransform& frame, const OccupancyGrid& grid, const std::array<float, 3>& offset, float cell,
              const btVector3& point, const btVector3& into) {
    // The contact lies on the border between two cells, so the point is pushed a quarter cell
    // inwards to select the one beneath. With cell 1 and zero offset, a contact at height 1 on a
    // top face moves to 0.75 and falls in cell 0, not in cell 1 above it.
    const btVector3 local = frame.invXform(point + into * (0.25f * cell));
    std::array<std::uint32_t, 3> at{};
    for (std::size_t a = 0; a < 3; ++a) {
        const float c = std::floor((local[static_cast<int>(a)] - offset[a]) / cell);
        // The first test is negated so that a NaN coordinate is rejected too. Both tests run
        // before the cast, because converting a negative or too large float to an unsigned integer
        // is undefined.
        if (!(c >= 0.0f) || c >= static_cast<float>(grid.dims[a]))
            return false;
        at[a] = static_cast<std::uint32_t>(c);
    }
    return grid.solid[grid.index(at[0], at[1], at[2])] != 0;
}

// A fixed collider that changes shape (a terrain brick dug or filled) wakes only the sleeping
// bodies that it no longer holds where they touch it: at a spawn dug all day, waking every body
// on the brick at each dig kept every resting piece there awake for good. A sleeping body and
// a fixed one keep no contacts between them, so the contacts are found afresh against the old
// shape, before it goes.
void wake_unheld(RegionEngine& e, btCollisionObject* object, const OccupancyGrid& grid,
                 const std::array<float, 3>& offset, float cell) {
    if (!object->hasContactResponse())
        return;
    struct Near : btBroadphaseAabbCallback {
        std::vector<btCollisionObject*> found;
        bool process(const btBroadphaseProxy* proxy) override {
            auto* other = static_cast<btCollisionObject*>(proxy->m_clientObject);
            // Bodies already awake need no test, as they will react to the new shape on their own.
            if (!other->isStaticOrKinematicObject() && !other->isActive())
                found.push_back(other);
            return true;
        }
    } near;
    btVector3 lo, hi;
    object->getCollisionShape()->getAabb(object->getWorldTransform(), lo, hi);
    // One cell of slack catches bodies resting against the surface whose boxes do not quite
    // overlap the collider's.
    const btVector3 margin(cell, cell, cell);
    e.world->getBroadphase()->aabbTest(lo - margin, hi + margin, near);
    struct Held : btCollisionWorld::ContactResultCallback {
        const btCollisionObject* fixed;
        const OccupancyGrid* grid;
        std::array<float, 3> offset;
        float cell;
        // Starts true, so a nearby body with no contact at all stays asleep. A single unsupported
        // contact turns it false for good, even if the others still hold.
        bool held = true;
        btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* first, int, int,
                                 const btCollisionObjectWrapper*, int, int) override {
            // The normal points from the second object towards the first.
            const btTransform& frame = fixed->getWorldTransform();
            // Bullet decides which object comes first, so the contact point on the fixed object
            // and the sign of the normal are chosen by that order. The direction passed on leads
            // into the fixed collider either way.
            if (held)
                held = first->getCollisionObject() == fixed
                           ? rests_on(frame, *grid, offset, cell, cp.getPositionWorldOnA(), cp.m_normalWorldOnB)
                           : rests_on(frame, *grid, offset, cell, cp.getPositionWorldOnB(), -cp.m_normalWorldOnB);
            return 0;
        }
    };
    for (btCollisionObject* other : near.found) {
        Held held;
        held.fixed = object;
        held.grid = &grid;
        held.offset = offset;
        held.cell = cell;
        // A resting body may hover slightly above the surface, so contacts separated by up to a
        // fifth of a cell are counted too.
        held.m_closestDistanceThreshold = 0.2f * cell;
        e.world->contactPairTest(object, other, held);
        if (!held.held)
            other->activate(true);
    }
}

// Does nothing when the handle is stale, which lets remove_body run on a suspended body.
// Neighbours are woken while their manifolds exist, and the body leaves the world before its
// collider and shape are released.
void destroy_engine_body(RegionEngine& e, const RegionBody& entry) {
    EngineBody* b = e.bodies.get(entry.body_handle);
    if (!b)
        return;
    wake_touching(e, b->rb.get());
    e.world->removeRigidBody(b->rb.get());
    if (b->collider)
        e.colliders.remove(*b->collider);
    e.bodies.remove(entry.body_handle);
}

// Contacts are still detected but push nothing. The flag lives on the rigid body, while the groups
// live on the collider record, so a replaced collider needs this call again.
void clear_solver_groups(EngineBody& b, EngineCollider& c) {
    c.solver_groups = {0, 0};
    c.contact_response = 0;
    b.rb->setCollisionFlags(b.rb->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
}

} // namespace

// An id holds the region in its upper 32 bits and the table slot in its lower 32: region 3, slot 5
// is 3 * 2^32 + 5. The reference points into a vector, so adding a body can invalidate it.
RegionBody& RegionEngine::entry(BodyId id) {
    const auto region = static_cast<std::uint32_t>(id >> 32);
    if (region != region_id) [[unlikely]]
        quarn_core::invariant_failed(fmt::format(
            "body id belongs to another physics region (body region {}, region {})", region, region_id));
    const std::uint64_t slot = id & 0xFFFFFFFFu;
    if (slot >= table.size()) [[unlikely]]
        quarn_core::invariant_failed(
            fmt::format("body slot {} is out of range of a body table of {} entries", slot, table.size()));
    return table[slot];
}

// Suspending or removing a body makes its handle stale, so callers must rule out those states
// first.
EngineBody& RegionEngine::live(const RegionBody& e) {
    EngineBody* b = bodies.get(e.body_handle);
    QUARN_EXPECT(b != nullptr, "the body is not live in the engine");
    return *b;
}

EngineCollider& RegionEngine::live_collider(const RegionBody& e) {
    EngineCollider* c = colliders.get(e.collider_handle);
    QUARN_EXPECT(c != nullptr, "the body has no collider in the engine");
    return *c;
}

// Recomputes the cached pose when the engine transform has changed, by undoing b.local. With a
// centre of mass at (0.5, 0, 0) and no rotation, an engine origin of (2.5, 0, 0) gives a body at
// (2, 0, 0).
const Pose& RegionEngine::pose_of(EngineBody& b) const {
    const btTransform& now = b.rb->getWorldTransform();
    if (!same_transform(now, b.pose_engine)) {
        const btTransform body = now * b.local.inverse();
        const btQuaternion q = body.getRotation();
        b.pose = {{body.getOrigin().x(), body.getOrigin().y(), body.getOrigin().z()}, {q.x(), q.y(), q.z(), q.w()}};
        b.pose_engine = now;
    }
    return b.pose;
}

void RegionEngine::write_pose(EngineBody& b, const Pose& pose) { place(b, pose); }

const RegionBody& PhysicsRegion::body(BodyId id) const { return m_engine->entry(id); }

namespace {

BodyId insert_common(RegionEngine& e, const PreparedBodyDesc& desc, const std::shared_ptr<const ColliderShape>& shape,
                     const std::array<float, 3>& offset) {
    QUARN_EXPECT(e.table.size() < (std::uint64_t{1} << 32), "a region holds at most 2^32 body slots");
    // The slot is the table size before the push below, so nothing may be added to the table
    // between here and there.
    const BodyId id = (std::uint64_t{e.region_id} << 32) | e.table.size();
    RegionBody entry;
    entry.mass_override = desc.mass_override;
    entry.cell_size = desc.cell_size;
    entry.density = desc.density;
    entry.collider_offset = offset;
    entry.collider_mode = desc.collider_mode;
    const Created made =
        create_engine_body(e, entry, id, shape, offset, desc.translation, desc.linear_velocity, desc.body_type);
    entry.body_handle = made.body;
    entry.collider_handle = made.collider;
    e.changed.push_back(made.collider);
    // Pushed last, once both handles are filled in, because the table stores a copy.
    e.table.push_back(entry);
    return id;
}

} // namespace

BodyId PhysicsRegion::add_body(RegionBodyDesc desc) {
    const GridCollider built = desc.grid.collider_shape(desc.cell_size, desc.collider_mode);
    const std::array<float, 3> offset = desc.grid.min_corner(desc.cell_size);
    const BodyId id = insert_common(*m_engine, desc, built.collider, offset);
    desc.grid = OccupancyGrid{};
    return id;
}

// Takes a collider built beforehand, along with its position, so no shape is built during the
// call.
BodyId PhysicsRegion::insert_body(const PreparedBodyDesc& desc, const GridCollider& collider) {
    return insert_common(*m_engine, desc, collider.collider, collider.position);
}

void PhysicsRegion::remove_body(BodyId id) {
    RegionBody& entry = m_engine->entry(id);
    if (entry.removed)
        return;
    // The table entry stays and keeps its slot, so ids of later bodies do not shift.
    entry.removed = 1;
    destroy_engine_body(*m_engine, entry);
}

// Drops the engine body but keeps the entry's density, mass override, restitution and contact
// setting. Pose and velocity are not saved; resume_body takes them from its caller.
void PhysicsRegion::suspend_body(BodyId id) {
    RegionBody& entry = m_engine->entry(id);
    if (entry.removed || entry.suspended)
        return;
    entry.suspended = 1;
    destroy_engine_body(*m_engine, entry);
}

void PhysicsRegion::resume_body(BodyId id, const OccupancyGrid& grid, const std::array<float, 3>& translation,
                                const std::array<float, 4>& rotation, const std::array<float, 3>& linear_velocity,
                                const std::array<float, 3>& angular_velocity) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed || !entry.suspended)
        return;
    const GridCollider built = grid.collider_shape(entry.cell_size, entry.collider_mode);
    const std::array<float, 3> offset = grid.min_corner(entry.cell_size);
    const Created made =
        create_engine_body(e, entry, id, built.collider, offset, translation, linear_velocity, kBodyDynamic);
    // The handles from before the suspension are stale, and the setters below find the body
    // through these new ones.
    entry.body_handle = made.body;
    entry.collider_handle = made.collider;
    entry.collider_offset = offset;
    // Must be cleared before set_body_restitution, which for a suspended body stores the value and
    // returns without touching the collider.
    entry.suspended = 0;
    e.changed.push_back(made.collider);
    if (entry.contact_response_off)
        clear_solver_groups(e.live(entry), e.live_collider(entry));
    // The new body was created unrotated, so its rotation is applied here, and the angular
    // velocity on the next line.
    set_body_pose(id, translation, rotation);
    set_body_velocity(id, linear_velocity, angular_velocity);
    set_body_restitution(id, entry.restitution);
}

// Leaves the body in the world with its mass and motion but nothing to collide with. It has to
// leave and rejoin because the collision filter is chosen when it is added.
void PhysicsRegion::detach_body_collider(BodyId id) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed)
        return;
    EngineBody* b = e.bodies.get(entry.body_handle);
    if (!b || !b->collider || !e.colliders.get(*b->collider))
        return;
    wake_touching(e, b->rb.get());
    e.world->removeRigidBody(b->rb.get());
    attach_shape(e, *b, nullptr, entry.collider_offset);
    e.removed.push_back(*b->collider);
    e.colliders.remove(*b->collider);
    // Cleared before add_to_world, which would otherwise give the body the normal collision
    // filter.
    b->collider.reset();
    add_to_world(e, *b);
    if (b->kind != EngineKind::Fixed)
        b->rb->activate(true);
}

std::chrono::nanoseconds PhysicsRegion::replace_body_collider(BodyId id, const OccupancyGrid& grid,
                                                              ColliderMode mode,
                                                              std::span<const merge::MergedBox> counted) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed)
        return std::chrono::nanoseconds{0};
    QUARN_EXPECT(!entry.suspended, "a suspended body has no collider to replace");
    const Clock::time_point start = Clock::now();
    EngineBody& b = e.live(entry);
    // A copy, taken while b.local still describes the old engine frame. It is put back after the
    // new shape has moved that frame, so the body stays where it was.
    const Pose pose = e.pose_of(b);
    // Both ways of waking need the old shape or its manifolds, so they come before the body leaves
    // the world.
    if (b.kind == EngineKind::Fixed)
        wake_unheld(e, b.rb.get(), grid, grid.min_corner(entry.cell_size), entry.cell_size);
    else
        wake_touching(e, b.rb.get());
    e.world->removeRigidBody(b.rb.get());
    std::optional<EngineHandle> old = b.collider;
    if (old)
        e.colliders.remove(*old);

    // Boxes already merged by the caller are used only in merged mode and when there are some;
    // otherwise the grid builds the shape itself.
    const GridCollider built = mode == kColliderMergedBoxes && !counted.empty()
                                   ? grid.merged_boxes_collider(entry.cell_size, counted)
                                   : grid.collider_shape(entry.cell_size, mode);
    const std::array<float, 3> offset = grid.min_corner(entry.cell_size);
    // An override keeps its mass and engine frame; otherwise the new shape gives them.
    if (!entry.mass_override)
        apply_mass(b, mass_setup(entry, built.collider.get(), b.kind, offset));
    attach_shape(e, b, built.collider.get(), offset);
    place(b, pose);
    configure_ccd(b, built.collider.get());
    EngineCollider c;
    c.shape = built.collider;
    c.position = offset;
    // Carries the same id + 1 as the rigid body's user indices; 128 bits leave room for the carry.
    c.user_data = quarn_core::u128{id} + 1;
    c.restitution = entry.restitution;
    c.restitution_max = 1;
    b.rb->setRestitution(entry.restitution);
    EngineHandle body_handle = entry.body_handle;
    c.parent = body_handle;
    const EngineHandle handle = e.colliders.insert(std::move(c));
    // The reference b is still valid because the insertion went into the collider arena, not the
    // body arena. Setting the handle before add_to_world also makes a body that had been detached
    // collide again.
    b.collider = handle;
    if (entry.contact_response_off)
        clear_solver_groups(b, *e.colliders.get(handle));
    add_to_world(e, b);
    if (b.kind != EngineKind::Fixed)
        b.rb->activate(true);
    // The time covers waking, building and swapping the shape, but not the bookkeeping that
    // follows.
    const auto elapsed = Clock::now() - start;

    entry.collider_handle = handle;
    entry.collider_mode = mode;
    entry.collider_offset = offset;
    if (old)
        e.removed.push_back(*old);
    e.changed.push_back(handle);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

// Refreshes the broadphase boxes of changed colliders, so queries can see their new places.
// Handles that went stale since they were listed are skipped, and a handle listed twice just has
// its box updated twice.
void PhysicsRegion::flush_collider_changes() {
    RegionEngine& e = *m_engine;
    if (e.changed.empty() && e.removed.empty())
        return;
    for (const EngineHandle& h : e.changed)
        if (const EngineCollider* c = e.colliders.get(h))
            if (EngineBody* b = e.bodies.get(c->parent))
                e.world->updateSingleAabb(b->rb.get());
    e.changed.clear();
    e.removed.clear();
}

void PhysicsRegion::set_body_pose(BodyId id, const std::array<float, 3>& translation,
                                  const std::array<float, 4>& rotation) {
    RegionEngine& e = *m_engine;
    const RegionBody& entry = e.entry(id);
    EngineBody& b = e.live(entry);
    Pose pose = e.pose_of(b);
    const bool kinematic = b.kind == EngineKind::KinematicPosition;
    // A kinematic body already at the requested place may still have a pending target elsewhere.
    // That counts as a move, so the target is pulled back as well.
    const bool move = !(pose.t == translation) || (kinematic && !(b.next.t == translation));
    const bool turn = !(pose.q == rotation) || (kinematic && !(b.next.q == rotation));
    if (move) {
        pose.t = translation;
        b.next.t = translation;
    }
    if (turn) {
        pose.q = rotation;
        b.next.q = rotation;
    }
    // Writing the pose a body already has neither disturbs the cached transform nor wakes it.
    if (move || turn) {
        place(b, pose);
        if (b.kind != EngineKind::Fixed)
            b.rb->activate(true);
    }
    if (b.collider)
        e.changed.push_back(*b.collider);
}

// Ignores fixed and kinematic bodies. Unchanged values are skipped, so repeating a sleeping body's
// velocity does not wake it.
void PhysicsRegion::set_body_velocity(BodyId id, const std::array<float, 3>& linear,
                                      const std::array<float, 3>& angular) {
    RegionEngine& e = *m_engine;
    EngineBody& b = e.live(e.entry(id));
    if (b.kind != EngineKind::Dynamic)
        return;
    if (differs(b.rb->getLinearVelocity(), linear)) {
        b.rb->setLinearVelocity(vec(linear));
        b.rb->activate(true);
    }
    if (differs(b.rb->getAngularVelocity(), angular)) {
        b.rb->setAngularVelocity(vec(angular));
        b.rb->activate(true);
    }
}

void PhysicsRegion::set_body_restitution(BodyId id, float restitution) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed)
        return;
    // Limits the value to 0 to 1, so 1.5 becomes 1, while a NaN is passed through. It is stored in
    // the entry even when suspended, for resume_body to apply.
    entry.restitution = std::isnan(restitution) ? restitution : std::clamp(restitution, 0.0f, 1.0f);
    if (entry.suspended)
        return;
    EngineBody& b = e.live(entry);
    EngineCollider& c = e.live_collider(entry);
    c.restitution = entry.restitution;
    c.restitution_max = 1;
    b.rb->setRestitution(entry.restitution);
}

void PhysicsRegion::set_body_mass_properties(BodyId id, const MassOverride& mass) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed)
        return;
    entry.mass_override = mass;
    EngineBody& b = e.live(entry);
    const Pose pose = e.pose_of(b);
    const EngineCollider* c = b.collider ? e.colliders.get(*b.collider) : nullptr;
    e.world->removeRigidBody(b.rb.get());
    // No shape is passed because the override just stored takes precedence over it.
    apply_mass(b, mass_setup(entry, nullptr, b.kind, entry.collider_offset));
    // The collider keeps its place in the body, but the engine frame has moved, so its transform
    // relative to that frame is worked out again.
    attach_shape(e, b, c ? c->shape.get() : nullptr, entry.collider_offset);
    place(b, pose);
    add_to_world(e, b);
    if (b.kind != EngineKind::Fixed)
        b.rb->activate(true);
}

void PhysicsRegion::disable_contact_response(BodyId id) {
    RegionEngine& e = *m_engine;
    RegionBody& entry = e.entry(id);
    if (entry.removed)
        return;
    // Recorded first, so that a suspended body gets the setting in resume_body and a new collider
    // gets it in replace_body_collider.
    entry.contact_response_off = 1;
    EngineBody* b = e.bodies.get(entry.body_handle);
    EngineCollider* c = e.colliders.get(entry.collider_handle);
    if (b && c && (c->solver_groups[0] != 0 || c->solver_groups[1] != 0))
        clear_solver_groups(*b, *c);
}

void PhysicsRegion::apply_impulse_at_point(BodyId id, const std::array<float, 3>& impulse,
                                           const std::array<float, 3>& point) {
    RegionEngine& e = *m_engine;
    EngineBody& b = e.live(e.entry(id));
    // Bullet expects the arm from the centre of mass. With the centre at (1, 0, 0) and the point
    // at (1, 2, 0) the arm is (0, 2, 0), so a push along x also turns the body about z.
    b.rb->applyImpulse(vec(impulse), vec(point) - b.rb->getCenterOfMassPosition());
    b.rb->activate(true);
}

// Removed and suspended bodies give a default state instead of failing. The linear velocity of a
// dynamic body is that of its centre of mass, while the translation is that of the body origin.
BodyState PhysicsRegion::body_state(BodyId id) const {
    RegionEngine& e = *m_engine;
    const RegionBody& entry = e.entry(id);
    if (entry.removed || entry.suspended)
        return BodyState{};
    EngineBody& b = e.live(entry);
    const Pose& pose = e.pose_of(b);
    BodyState s;
    s.translation = pose.t;
    s.rotation = pose.q;
    const btVector3& v = b.rb->getLinearVelocity();
    const btVector3& w = b.rb->getAngularVelocity();
    s.linear_velocity = {v.x(), v.y(), v.z()};
    s.angular_velocity = {w.x(), w.y(), w.z()};
    const float inv = b.rb->getInvMass();
    // An override is reported as given, even if the engine uses FLT_MIN in its place. Otherwise
    // the mass comes from the inverse: 0.25 gives 4, and 0 means immovable and gives 0.
    s.mass = entry.mass_override ? entry.mass_override->mass : (inv == 0 ? 0.0f : 1.0f / inv);
    s.sleeping = b.rb->getActivationState() == ISLAND_SLEEPING ? 1 : 0;
    return s;
}

// The moments are worked out again from the tensor, not read from the engine. The centre of mass
// is in the shape's coordinates, without the collider offset that mass_setup adds.
BodyMassSummary PhysicsRegion::body_mass_summary(BodyId id) const {
    RegionEngine& e = *m_engine;
    const RegionBody& entry = e.entry(id);
    const EngineBody& b = e.live(entry);
    BodyMassSummary out;
    btMatrix3x3 rot;
    btVector3 moments;
    if (entry.mass_override) {
        out.mass = entry.mass_override->mass;
        out.centre_of_mass = entry.mass_override->centre_of_mass;
        diagonalise(entry.mass_override->inertia, rot, moments);
    } else {
        const EngineCollider& c = e.live_collider(entry);
        const float inv = b.rb->getInvMass();
        out.mass = inv == 0 ? 0.0f : 1.0f / inv;
        out.centre_of_mass = {static_cast<float>(c.shape->centroid[0]), static_cast<float>(c.shape->centroid[1]),
                              static_cast<float>(c.shape->centroid[2])};
        std::array<float, 9> t{};
        for (int n = 0; n < 9; ++n)
            t[n] = static_cast<float>(static_cast<double>(entry.density) * c.shape->inertia[n]);
        diagonalise(t, rot, moments);
    }
    out.principal_inertia = {moments.x(), moments.y(), moments.z()};
    return out;
}

std::array<float, 3> PhysicsRegion::body_collider_offset(BodyId id) const {
    return m_engine->entry(id).collider_offset;
}

ColliderMode PhysicsRegion::body_collider_mode(BodyId id) const { return m_engine->entry(id).collider_mode; }

bool PhysicsRegion::body_has_collider(BodyId id) const {
    const RegionEngine& e = *m_engine;
    const RegionBody& entry = e.entry(id);
    if (entry.removed || entry.suspended)
        return false;
    const EngineBody* b = e.bodies.get(entry.body_handle);
    return b && b->collider && e.colliders.get(*b->collider);
}

void make_kinematic(PhysicsRegion& region, BodyId id) {
    RegionEngine& e = region.engine();
    EngineBody& b = e.live(e.entry(id));
    // Taken out first because the collision filter depends on the static and kinematic flags,
    // which change below.
    e.world->removeRigidBody(b.rb.get());
    b.kind = EngineKind::KinematicPosition;
    b.rb->setMassProps(0, btVector3(0, 0, 0));
    b.rb->setCollisionFlags(b.rb->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    b.rb->setActivationState(DISABLE_DEACTIVATION);
    b.rb->setContactStiffnessAndDamping(contact_stiffness(b.kind), contact_damping());
    // Starts from the current transform because setMotionState copies the motion state's transform
    // into the body; another value would make it jump.
    b.motion = std::make_unique<btDefaultMotionState>(b.rb->getWorldTransform());
    b.rb->setMotionState(b.motion.get());
    // With the target equal to the present pose, the body stays put until set_kinematic_target
    // gives it another.
    b.next = e.pose_of(b);
    add_to_world(e, b);
}

void set_kinematic_target(PhysicsRegion& region, BodyId id, const Pose& target) {
    RegionEngine& e = region.engine();
    EngineBody& b = e.live(e.entry(id));
    QUARN_EXPECT(b.kind == EngineKind::KinematicPosition, "a kinematic target needs a kinematic body");
    // Only the target is stored here; the body itself is moved by the step.
    b.next = target;
}

} // namespace quarn_physics
