// The controller's rules, step by step: cast along the remaining translation, stop short of the
// surface by the offset, try to step up, else slide along the surface or stop on walls, and
// finally snap down to the ground the character started on.

#include "character_controller.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_physics {

namespace {

const btVector3 kUp(0, 1, 0);
constexpr int kMaxIterations = 20;
// Ground within this distance below the capsule counts as stood on.
constexpr float kGroundPrediction = kCharacterOffset + 0.05f;

float angle_with_up(const btVector3& n) {
    const float c = std::clamp(n.dot(kUp) / std::max(n.length(), 1e-12f), -1.0f, 1.0f);
    return std::acos(c);
}

btVector3 vertical(const btVector3& v) { return kUp * v.dot(kUp); }
btVector3 horizontal(const btVector3& v) { return v - vertical(v); }

// Removes the part of `t` that goes into the surface, nudging it off the surface.
btVector3 subtract_hit(const btVector3& t, const btVector3& n) {
    const float into = std::max(-t.dot(n), 0.0f);
    return t + n * (into + kNormalNudgeFactor);
}

class Controller {
public:
    Controller(const RegionEngine& engine, const CapsuleFrame& frame, const ColliderFilter& filter)
        : m_caster(engine, frame.half_height, frame.radius), m_start(frame.centre), m_filter(filter) {}

    CharacterMove move(const btVector3& desired, std::vector<CharacterCollision>* collisions) {
        btVector3 moved(0, 0, 0);
        btVector3 remaining = desired;
        const bool grounded_at_start = grounded(m_start);
        bool on_ground = grounded_at_start;
        for (int iter = 0; iter < kMaxIterations; ++iter) {
            const float dist = remaining.length();
            if (!(dist > 1e-5f))
                break;
            const btVector3 dir = remaining / dist;
            const auto hit = m_caster.cast(m_start + moved, dir, dist + kCharacterOffset, m_filter);
            if (!hit) {
                moved += remaining;
                remaining.setZero();
                on_ground = grounded(m_start + moved);
                break;
            }
            // Stop short of the surface so that the offset is kept along its normal.
            const float approach = -hit->normal.dot(dir);
            const float allowed = std::clamp(hit->distance - kCharacterOffset / approach, 0.0f, dist);
            moved += dir * allowed;
            remaining -= dir * allowed;
            if (collisions)
                collisions->push_back({hit->object, m_start + moved, remaining, hit->normal});
            if (!step_up(*hit, moved, remaining))
                remaining = slide(hit->normal, remaining);
            on_ground = grounded(m_start + moved);
        }
        if (grounded_at_start && moved.dot(kUp) < -1e-5f && snap(moved))
            on_ground = true;
        return {{moved.x(), moved.y(), moved.z()}, static_cast<std::uint8_t>(on_ground ? 1 : 0)};
    }

private:
    bool grounded(const btVector3& centre) const {
        const auto hit = m_caster.cast(centre, -kUp, kGroundPrediction, m_filter);
        return hit && angle_with_up(hit->normal) < kMaxSlopeClimbAngle;
    }

    // Walls stop the horizontal part; gentle slopes keep the character from sliding down.
    btVector3 slide(const btVector3& n, const btVector3& remaining) const {
        const btVector3 along = subtract_hit(remaining, n);
        const float angle = angle_with_up(n);
        const bool climbing = along.dot(kUp) >= 0 && n.dot(kUp) > 0;
        if (climbing && angle >= kMaxSlopeClimbAngle)
            return vertical(remaining);
        if (!climbing && angle <= kMinSlopeSlideAngle)
            return horizontal(remaining);
        return along;
    }

    bool step_up(const CastHit& hit, btVector3& moved, btVector3& remaining) const {
        // Only walls are stepped over, and never dynamic bodies; walkable surfaces are slid on.
        if (is_dynamic(hit.object) || angle_with_up(hit.normal) < kMaxSlopeClimbAngle)
            return false;
        const btVector3 flat = horizontal(remaining);
        const float flat_len = flat.length();
        if (!(flat_len > 1e-5f))
            return false;
        const btVector3 dir = flat / flat_len;
        ColliderFilter filter = m_filter;
        filter.exclude_dynamic = true;
        const float max_height = kAutostepMaxHeight + kCharacterOffset;
        const btVector3 at = m_start + moved;
        if (m_caster.cast(at, kUp, max_height, filter))
            return false;  // no head room
        const btVector3 raised = at + kUp * max_height;
        if (m_caster.cast(raised, dir, kAutostepMinWidth, filter))
            return false;  // no room on the step
        const btVector3 ahead = raised + dir * kAutostepMinWidth;
        const auto down = m_caster.cast(ahead, -kUp, max_height, filter);
        if (down) {
            const btVector3 after = subtract_hit(horizontal(remaining), down->normal) +
                                    subtract_hit(vertical(remaining), down->normal);
            if (after.dot(kUp) >= 0 && angle_with_up(down->normal) > kMaxSlopeClimbAngle)
                return false;  // the step leads onto a ramp too steep
        }
        const float step = max_height - (down ? down->distance : max_height) + kCharacterOffset;
        if (!(step > kCharacterOffset))
            return false;  // nothing to step onto
        remaining -= kUp * std::clamp(remaining.dot(kUp), 0.0f, step);
        const btVector3 nudge = dir * std::clamp(dir.dot(remaining), 0.0f, kAutostepMinWidth);
        remaining -= nudge;
        moved += kUp * step + nudge;
        return true;
    }

    bool snap(btVector3& moved) const {
        const auto hit = m_caster.cast(m_start + moved, -kUp, kSnapToGround + kCharacterOffset, m_filter);
        if (!hit)
            return false;
        moved -= kUp * std::max(hit->distance - kCharacterOffset, 0.0f);
        return true;
    }

    ShapeCaster m_caster;
    btVector3 m_start;
    const ColliderFilter& m_filter;
};

float clamp_dimension(float v) { return std::isnan(v) ? 0.001f : std::max(v, 0.001f); }

} // namespace

CapsuleFrame capsule_frame(const CharacterCapsule& capsule, const std::array<double, 3>& feet) {
    const float lift = capsule.half_height + capsule.radius;
    return {clamp_dimension(capsule.half_height), clamp_dimension(capsule.radius),
            btVector3(static_cast<float>(feet[0]), static_cast<float>(feet[1]) + lift, static_cast<float>(feet[2]))};
}

CharacterMove controller_move(const RegionEngine& engine, const CapsuleFrame& frame, const std::array<float, 3>& desired,
                              const ColliderFilter& filter, std::vector<CharacterCollision>* collisions) {
    Controller controller(engine, frame, filter);
    return controller.move(btVector3(desired[0], desired[1], desired[2]), collisions);
}

} // namespace quarn_physics
