// Region creation and the stepped pipeline.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionDispatch/btSimulationIslandManager.h>

#include "region_engine.hpp"

namespace quarn_physics {

namespace {

constexpr float kTwoPi = 6.2831855f;
/// 112 KiB of manifolds: below glibc's threshold for a block of its own mapping.
constexpr int kEnginePoolSize = 128;
constexpr float kDampingRatio = 10.0f;
constexpr float kFixedFrequency = 60.0f;
// The spring scale: big enough that Bullet's cfm is negligible beside any body's inverse mass.
constexpr float kSpringMass = 1e9f;

// Pair rules the spring mapping relies on: springs in series, dampers in parallel.
btScalar series_stiffness(const btCollisionObject* a, const btCollisionObject* b) {
    return btScalar(1) / (btScalar(1) / a->getContactStiffness() + btScalar(1) / b->getContactStiffness());
}
btScalar parallel_damping(const btCollisionObject* a, const btCollisionObject* b) {
    return a->getContactDamping() + b->getContactDamping();
}
btScalar max_restitution(const btCollisionObject* a, const btCollisionObject* b) {
    const btScalar ra = a->getRestitution(), rb = b->getRestitution();
    return ra < rb ? rb : ra;
}

void install_combine_rules() {
    static std::once_flag once;
    std::call_once(once, [] {
        gCalculateCombinedRestitutionCallback = &max_restitution;
        gCalculateCombinedContactStiffnessCallback = &series_stiffness;
        gCalculateCombinedContactDampingCallback = &parallel_damping;
    });
}

// Bullet joins bodies into one island, which sleeps only as a whole, whenever their broad-phase
// boxes overlap. In a pile of bodies the boxes overlap far beyond the contacts, so a few hundred
// bodies at rest made one island that one rocking body kept awake for good. The engine the
// region stands for joins bodies only through contacts: these islands do the same, so a body
// sleeps once every body it touches (and what they touch) is at rest, and touching a sleeping
// body still wakes it, as its contact joins the islands again in the step that makes it.
class ContactIslandManager final : public btSimulationIslandManager {
public:
    void updateActivationState(btCollisionWorld* world, btDispatcher* dispatcher) override {
        int index = 0;
        btCollisionObjectArray& objects = world->getCollisionObjectArray();
        for (int i = 0; i < objects.size(); ++i) {
            btCollisionObject* object = objects[i];
            if (!object->isStaticOrKinematicObject())
                object->setIslandTag(index++);
            object->setCompanionId(-1);
            object->setHitFraction(btScalar(1.));
        }
        initUnionFind(index);
        const int manifolds = dispatcher->getNumManifolds();
        for (int m = 0; m < manifolds; ++m) {
            const btPersistentManifold* manifold = dispatcher->getManifoldByIndexInternal(m);
            if (manifold->getNumContacts() == 0)
                continue;
            const btCollisionObject* a = manifold->getBody0();
            const btCollisionObject* b = manifold->getBody1();
            if (a != nullptr && b != nullptr && a->mergesSimulationIslands() && b->mergesSimulationIslands())
                getUnionFind().unite(a->getIslandTag(), b->getIslandTag());
        }
    }
};

// A collider without contact response (a player's terrain window, the terrain copied around the
// player for its movement) pushes nothing and is read only by shape casts, yet Bullet would
// still compute every contact of it with each awake body it overlaps, step after step, the
// whole compound against compound: a crowd by a pile of loose pieces paid for it many times.
class ResponseDispatcher final : public btCollisionDispatcher {
public:
    using btCollisionDispatcher::btCollisionDispatcher;
    bool needsCollision(const btCollisionObject* a, const btCollisionObject* b) override {
        return a->hasContactResponse() && b->hasContactResponse() && btCollisionDispatcher::needsCollision(a, b);
    }
};

/// Bullet's discrete world with islands joined by contacts, where a sleeping body costs a step
/// next to nothing: Bullet damps and predicts every dynamic body and refits every broad-phase
/// box each step, asleep or not, so a few thousand bodies at rest took milliseconds a step. A
/// sleeping body has no velocity and does not move, so its prediction and its box stay as they
/// were; whatever moves it (a pose, a velocity, an impulse, a new collider) wakes it first, and
/// the step refits the boxes of the bodies posed since the step before.
class RegionDynamicsWorld final : public btDiscreteDynamicsWorld {
public:
    RegionDynamicsWorld(btDispatcher* dispatcher, btBroadphaseInterface* broadphase, btConstraintSolver* solver,
                        btCollisionConfiguration* config)
        : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, config) {
        // The base made its own manager and frees whatever it holds at its end the same way.
        m_islandManager->~btSimulationIslandManager();
        btAlignedFree(m_islandManager);
        m_islandManager = new (btAlignedAlloc(sizeof(ContactIslandManager), 16)) ContactIslandManager();
        m_ownsIslandManager = true;
        setForceUpdateAllAabbs(false);
    }

protected:
    void predictUnconstraintMotion(btScalar timeStep) override {
        for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
            btRigidBody* body = m_nonStaticRigidBodies[i];
            if (body->isStaticOrKinematicObject() || !body->isActive())
                continue;
            body->applyDamping(timeStep);
            body->predictIntegratedTransform(timeStep, body->getInterpolationWorldTransform());
        }
    }
};

using Quat = std::array<float, 4>;

Quat mul(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

std::array<float, 3> to_rotation_vector(const Quat& q) {
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    if (n < 1e-8f)
        return {0, 0, 0};
    const float angle = 2.0f * std::atan2(n, q[3]);
    return {q[0] / n * angle, q[1] / n * angle, q[2] / n * angle};
}

Quat from_rotation_vector(const std::array<float, 3>& r) {
    const float n2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (n2 == 0.0f)
        return {0, 0, 0, 1};
    const float n = std::sqrt(n2);
    const float s = std::sin(n / 2.0f);
    return {r[0] / n * s, r[1] / n * s, r[2] / n * s, std::cos(n / 2.0f)};
}

} // namespace

std::array<float, 4> interpolate_rotation(const std::array<float, 4>& start, const std::array<float, 4>& target,
                                          float t) {
    const Quat inv = {-start[0], -start[1], -start[2], start[3]};
    std::array<float, 3> r = to_rotation_vector(mul(inv, target));
    r = {r[0] * t, r[1] * t, r[2] * t};
    return from_rotation_vector(to_rotation_vector(mul(start, from_rotation_vector(r))));
}

btTransform engine_transform(const Pose& pose, const btTransform& local) {
    const btTransform body(btQuaternion(pose.q[0], pose.q[1], pose.q[2], pose.q[3]),
                           btVector3(pose.t[0], pose.t[1], pose.t[2]));
    return body * local;
}

PhysicsRegion PhysicsRegion::create(const PhysicsRegionSettings& settings) { return with_region_id(settings, 0); }

PhysicsRegion PhysicsRegion::with_region_id(const PhysicsRegionSettings& settings, std::uint32_t region_id) {
    QUARN_EXPECT(settings.solver_substeps >= 1 && settings.solver_substeps <= 64,
                 "solver_substeps must be in 1..=64");
    install_combine_rules();
    auto e = std::make_unique<RegionEngine>();
    // The engine's default pools of 4,096 contact manifolds and 4,096 collision algorithms are
    // 4.4 MB written through at every region's creation (milliseconds of page faults, each time
    // when freed memory goes back to the kernel). The dispatcher takes more from the heap once a
    // pool is spent, so the size changes no result.
    btDefaultCollisionConstructionInfo pools;
    pools.m_defaultMaxPersistentManifoldPoolSize = kEnginePoolSize;
    pools.m_defaultMaxCollisionAlgorithmPoolSize = kEnginePoolSize;
    e->config = std::make_unique<btDefaultCollisionConfiguration>(pools);
    e->dispatcher = std::make_unique<ResponseDispatcher>(e->config.get());
    e->broadphase = std::make_unique<btDbvtBroadphase>();
    e->solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    e->world = std::make_unique<RegionDynamicsWorld>(e->dispatcher.get(), e->broadphase.get(), e->solver.get(),
                                                         e->config.get());
    e->token = std::make_shared<const int>(0);
    e->region_id = region_id;
    e->substeps = settings.solver_substeps;
    e->iterations = std::max<std::size_t>(settings.solver_iterations, 1);
    e->dt = settings.dt;
    e->time_step = settings.dt;
    e->gravity = settings.gravity;

    btDiscreteDynamicsWorld& w = *e->world;
    w.setGravity(btVector3(settings.gravity[0], settings.gravity[1], settings.gravity[2]));
    btContactSolverInfo& info = w.getSolverInfo();
    info.m_numIterations = static_cast<int>(std::min<std::size_t>(e->iterations, 1 << 30));
    info.m_warmstartingFactor = 1.0f;
    btDispatcherInfo& dispatch = w.getDispatchInfo();
    dispatch.m_useContinuous = !settings.disable_ccd;
    dispatch.m_allowedCcdPenetration = 0.005f;
    return PhysicsRegion(std::move(e));
}

PhysicsRegion::PhysicsRegion(std::unique_ptr<RegionEngine> engine) : m_engine(std::move(engine)) {}
PhysicsRegion::PhysicsRegion(PhysicsRegion&&) noexcept = default;
PhysicsRegion& PhysicsRegion::operator=(PhysicsRegion&&) noexcept = default;

PhysicsRegion::~PhysicsRegion() {
    if (!m_engine)
        return;
    for (std::uint32_t n = 0; n < m_engine->bodies.capacity(); ++n)
        if (EngineBody* b = m_engine->bodies.at(n))
            m_engine->world->removeRigidBody(b->rb.get());
}

std::uint32_t PhysicsRegion::region_id() const { return m_engine->region_id; }
std::uint64_t PhysicsRegion::step_counter() const { return m_engine->step_counter; }
std::uint64_t PhysicsRegion::solver_substeps() const { return m_engine->substeps; }
std::size_t PhysicsRegion::solver_iterations() const {
    return static_cast<std::size_t>(m_engine->world->getSolverInfo().m_numIterations);
}
float PhysicsRegion::engine_time_step() const { return m_engine->time_step; }
std::size_t PhysicsRegion::body_table_length() const { return m_engine->table.size(); }
std::size_t PhysicsRegion::engine_body_count() const { return m_engine->bodies.size(); }

float contact_stiffness(EngineKind kind) {
    const float w = kTwoPi * kFixedFrequency;
    return kind == EngineKind::Dynamic ? kSpringMass * w * w : BT_LARGE_FLOAT;
}

float contact_damping() { return kSpringMass * kDampingRatio * kTwoPi * kFixedFrequency; }

namespace {

void list_stepped(RegionEngine& e, EngineBody& b) {
    if (b.stepped)
        return;
    b.stepped = true;
    e.stepped.push_back(b.id);
}

} // namespace

StepReport PhysicsRegion::step() {
    RegionEngine& e = *m_engine;
    e.stepped.clear();
    // Bullet refits only the boxes of awake bodies: those posed or given a collider since the
    // last step are refitted here, fixed and sleeping ones too.
    for (const EngineHandle& h : e.changed)
        if (const EngineCollider* c = e.colliders.get(h))
            if (EngineBody* b = e.bodies.get(c->parent)) {
                e.world->updateSingleAabb(b->rb.get());
                list_stepped(e, *b);
            }
    e.changed.clear();
    e.removed.clear();
    const std::uint64_t n = e.substeps;

    e.kinematic.clear();
    for (std::uint32_t i = 0; i < e.bodies.capacity(); ++i) {
        EngineBody* b = e.bodies.at(i);
        if (!b)
            continue;
        if (b->kind == EngineKind::Dynamic && b->rb->isActive())
            list_stepped(e, *b);
        if (b->kind != EngineKind::KinematicPosition)
            continue;
        list_stepped(e, *b);
        const Pose& current = e.pose_of(*b);
        if (!same(current, b->next))
            e.kinematic.push_back({{i, 0}, current, b->next});
    }
    // Arena generations are not needed inside one step: nothing is removed meanwhile.
    e.time_step = e.dt / static_cast<float>(n);
    StepReport report;
    report.substeps = n;
    for (std::uint64_t i = 1; i <= n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n);
        for (const RegionEngine::Kinematic& k : e.kinematic) {
            EngineBody& b = *e.bodies.at(k.body.index);
            Pose p = k.target;
            if (i != n) {
                for (int a = 0; a < 3; ++a)
                    p.t[a] = (k.target.t[a] - k.start.t[a]) * t + k.start.t[a];
                p.q = interpolate_rotation(k.start.q, k.target.q, t);
            }
            const btTransform tr = engine_transform(p, b.local);
            b.motion->setWorldTransform(tr);
            b.pose = p;
            b.pose_engine = tr;
            b.rb->activate(true);
        }
        const auto start = std::chrono::steady_clock::now();
        e.world->stepSimulation(e.time_step, 0, e.time_step);
        report.engine_time += std::chrono::steady_clock::now() - start;

        e.pairs.clear();
        const int manifolds = e.dispatcher->getNumManifolds();
        for (int m = 0; m < manifolds; ++m) {
            const btPersistentManifold* pm = e.dispatcher->getManifoldByIndexInternal(m);
            // A pair at rest (both asleep or fixed) was not solved in this substep: its points
            // keep the impulses of the last solve, which are not this step's.
            if (!pm->getBody0()->isActive() && !pm->getBody1()->isActive())
                continue;
            const int contacts = pm->getNumContacts();
            float sum = 0;
            for (int c = 0; c < contacts; ++c)
                sum += pm->getContactPoint(c).getAppliedImpulse();
            auto key = [](const btCollisionObject* o) {
                return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(o->getUserIndex2())) << 32) |
                       static_cast<std::uint32_t>(o->getUserIndex());
            };
            std::uint64_t a = key(pm->getBody0()), b = key(pm->getBody1());
            if (b < a)
                std::swap(a, b);
            e.pairs.push_back({a, b, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(contacts), sum});
        }
        std::sort(e.pairs.begin(), e.pairs.end(), [](const auto& x, const auto& y) {
            if (x.a != y.a)
                return x.a < y.a;
            if (x.b != y.b)
                return x.b < y.b;
            return x.order < y.order;
        });
        for (std::size_t p = 0; p < e.pairs.size();) {
            std::size_t q = p;
            float total = 0;
            std::uint32_t contacts = 0;
            for (; q < e.pairs.size() && e.pairs[q].a == e.pairs[p].a && e.pairs[q].b == e.pairs[p].b; ++q) {
                total += e.pairs[q].impulse;
                contacts += e.pairs[q].contacts;
            }
            if (contacts > 0 && total > 0 && std::isfinite(total)) {
                report.impulse_sum += total;
                ++report.contact_pairs;
            }
            p = q;
        }
        if (e.substep_observer)
            e.substep_observer(i);
    }
    for (std::uint32_t i = 0; i < e.bodies.capacity(); ++i)
        if (EngineBody* b = e.bodies.at(i); b && b->kind == EngineKind::Dynamic && b->rb->isActive())
            list_stepped(e, *b);
    for (const BodyId id : e.stepped)
        if (EngineBody* b = e.bodies.get(e.entry(id).body_handle))
            b->stepped = false;
    e.time_step = e.dt;
    ++e.step_counter;
    report.step = e.step_counter;
    return report;
}

std::span<const BodyId> PhysicsRegion::stepped_bodies() const { return m_engine->stepped; }

} // namespace quarn_physics
