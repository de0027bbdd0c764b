// The physics phase: one region step and the bodies' motion copied back into their records.

#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_sim {

namespace {

/// The smallest squared length a quaternion may have and still be normalised.
constexpr double kQuaternionMinLength2 = 2.220446049250313e-16;

std::array<double, 4> normalised_or_identity(const std::array<float, 4>& q) {
    const std::array<double, 4> d{q[0], q[1], q[2], q[3]};
    const double length2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3];
    if (!std::isfinite(length2) || !(length2 > kQuaternionMinLength2))
        return {0, 0, 0, 1};
    const double length = std::sqrt(length2);
    return {d[0] / length, d[1] / length, d[2] / length, d[3] / length};
}

} // namespace

void World::step_physics() {
    m_region.step();
    if (m_body_entities.size() != m_bodies.size()) {
        m_body_entities.clear();
        for (const auto& [entity, body] : m_bodies)
            m_body_entities.insert_or_assign(body.body, entity);
    }
    // Only the bodies the step may have changed: a body asleep through it has the record it had,
    // and reading thousands of resting bodies back each tick cost more than the step itself.
    m_stepped_bodies.clear();
    for (const BodyId id : m_region.stepped_bodies()) {
        const auto indexed = m_body_entities.find(id);
        if (indexed == m_body_entities.end())
            continue;
        const auto found = m_bodies.find(indexed->second);
        if (found == m_bodies.end() || found->second.body != id || found->second.suspended)
            continue;
        BodyRecord& body = found->second;
        m_stepped_bodies.push_back(found->first);
        const quarn_physics::BodyState state = m_region.body_state(body.body);
        body.position = quarn_physics::offset_position(m_origin, state.translation);
        body.rotation = normalised_or_identity(state.rotation);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            body.linear_velocity[axis] = state.linear_velocity[axis];
            body.angular_velocity[axis] = state.angular_velocity[axis];
        }
        body.sleeping = state.sleeping;
    }
    std::sort(m_stepped_bodies.begin(), m_stepped_bodies.end());
}

} // namespace quarn_sim
