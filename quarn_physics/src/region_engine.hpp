#pragma once
// The engine behind a PhysicsRegion: the Bullet world, the arenas of engine bodies and colliders
// (index plus generation, so a stale handle never finds a newer object) and the body table.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include <quarn_core/expect.hpp>
#include <quarn_physics/physics_region.hpp>

#include "engine_shape.hpp"

namespace quarn_physics {

struct Pose {
    std::array<float, 3> t{};
    std::array<float, 4> q = {0, 0, 0, 1};
    friend bool operator==(const Pose&, const Pose&) = default;
};

/// Bit-for-bit equality (a NaN never equals anything, as with ==).
inline bool same(const Pose& a, const Pose& b) { return a == b; }

template <typename T>
class Arena {
public:
    EngineHandle insert(T value) {
        std::uint32_t index;
        if (!m_free.empty()) {
            index = m_free.back();
            m_free.pop_back();
        } else {
            index = static_cast<std::uint32_t>(m_slots.size());
            m_slots.push_back({});
        }
        Slot& slot = m_slots[index];
        slot.value.emplace(std::move(value));
        ++m_live;
        return {index, slot.generation};
    }
    T* get(EngineHandle h) {
        if (h.index >= m_slots.size() || m_slots[h.index].generation != h.generation || !m_slots[h.index].value)
            return nullptr;
        return &*m_slots[h.index].value;
    }
    const T* get(EngineHandle h) const { return const_cast<Arena*>(this)->get(h); }
    void remove(EngineHandle h) {
        if (!get(h))
            return;
        Slot& slot = m_slots[h.index];
        slot.value.reset();
        ++slot.generation;
        m_free.push_back(h.index);
        --m_live;
    }
    std::size_t size() const { return m_live; }
    std::size_t capacity() const { return m_slots.size(); }
    /// The value at an index, whatever its generation; nullptr when free.
    T* at(std::uint32_t index) { return m_slots[index].value ? &*m_slots[index].value : nullptr; }

private:
    struct Slot {
        std::optional<T> value;
        std::uint32_t generation = 0;
    };
    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_free;
    std::size_t m_live = 0;
};

enum class EngineKind : std::uint8_t { Dynamic, Fixed, KinematicPosition };

struct EngineBody {
    std::unique_ptr<btRigidBody> rb;
    /// The compound that shifts the shape into the engine frame; null when no shift is needed.
    std::unique_ptr<btCompoundShape> wrapper;
    std::unique_ptr<btDefaultMotionState> motion;
    EngineKind kind = EngineKind::Dynamic;
    bool ccd = false;
    /// The engine frame (principal axes at the centre of mass) in the body frame.
    btTransform local = btTransform::getIdentity();
    /// The last body-frame pose and the engine transform it belongs to.
    Pose pose;
    btTransform pose_engine = btTransform::getIdentity();
    /// The next kinematic pose (body frame).
    Pose next;
    std::optional<EngineHandle> collider;
    BodyId id = 0;
    /// Listed in the region's stepped bodies of the step under way.
    bool stepped = false;
};

struct EngineCollider {
    std::shared_ptr<const ColliderShape> shape;
    EngineHandle parent;
    /// The shape's corner in the body frame.
    std::array<float, 3> position{};
    std::array<std::uint32_t, 2> collision_groups = {0xFFFFFFFF, 0xFFFFFFFF};
    std::array<std::uint32_t, 2> solver_groups = {0xFFFFFFFF, 0xFFFFFFFF};
    std::uint8_t contact_response = 1;
    float friction = 0.5f;
    float restitution = 0.0f;
    /// 0 the engine's default combine rule, 1 the larger value.
    std::uint8_t restitution_max = 0;
    quarn_core::u128 user_data = 0;
};

struct RegionEngine {
    std::unique_ptr<btDefaultCollisionConfiguration> config;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btDbvtBroadphase> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    btEmptyShape empty_shape;

    std::shared_ptr<const int> token;
    std::uint32_t region_id = 0;
    std::uint64_t substeps = 1;
    std::uint64_t step_counter = 0;
    std::size_t iterations = 1;
    float dt = 0;
    float time_step = 0;
    std::array<float, 3> gravity{};

    std::vector<RegionBody> table;
    Arena<EngineBody> bodies;
    Arena<EngineCollider> colliders;
    std::vector<EngineHandle> changed;
    std::vector<EngineHandle> removed;
    /// The bodies the last step may have changed (PhysicsRegion::stepped_bodies).
    std::vector<BodyId> stepped;

    // Reused by every step.
    struct Kinematic {
        EngineHandle body;
        Pose start, target;
    };
    std::vector<Kinematic> kinematic;
    struct PairImpulse {
        std::uint64_t a, b;
        std::uint32_t order;
        std::uint32_t contacts;
        float impulse;
    };
    std::vector<PairImpulse> pairs;

    /// Test hook, called after every substep with its number (1-based).
    std::function<void(std::uint64_t)> substep_observer;

    RegionBody& entry(BodyId id);
    const RegionBody& entry(BodyId id) const { return const_cast<RegionEngine*>(this)->entry(id); }
    EngineBody& live(const RegionBody& entry);
    const EngineBody& live(const RegionBody& entry) const { return const_cast<RegionEngine*>(this)->live(entry); }
    EngineCollider& live_collider(const RegionBody& entry);

    /// The body-frame pose of an engine body, refreshed when the engine moved it.
    const Pose& pose_of(EngineBody& body) const;
    void write_pose(EngineBody& body, const Pose& pose);
};

/// Contact stiffness and damping per body (see the spring mapping in physics_region.hpp).
float contact_stiffness(EngineKind kind);
float contact_damping();

/// The engine transform of a body-frame pose.
btTransform engine_transform(const Pose& pose, const btTransform& local);

// Test seams: no operation of the region makes a kinematic body; the step still moves them.
void make_kinematic(PhysicsRegion& region, BodyId id);
void set_kinematic_target(PhysicsRegion& region, BodyId id, const Pose& target);

/// The interpolated rotation of a kinematic path at t (rotation vectors, no shorter-arc choice).
std::array<float, 4> interpolate_rotation(const std::array<float, 4>& start, const std::array<float, 4>& target,
                                          float t);

} // namespace quarn_physics
