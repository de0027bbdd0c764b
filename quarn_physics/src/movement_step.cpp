/*
 * Advances a character by one time step. Input, water, grip and an optional climb contact become a
 * velocity, a single sweep turns that velocity times dt into the translation obtained, and a copy
 * of the old state takes the result. Climbing is settled first and returns early; otherwise the
 * depth picks swimming or walking, which share the final sweep. Tests on the previous step's jump,
 * ground and exhaustion flags read the untouched `before`, since the copy changes along the way.
 */
#include <quarn_physics/movement_step.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_physics {

namespace {

namespace f32 = quarn_core::f32;

// NaN passes through, as the server's clamp does.
float clamp_f(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

// Infinite or NaN flow counts as still water; clamp_f alone would let NaN through into the
// velocity.
float flow_component(float v) { return std::isfinite(v) ? clamp_f(v, -kFlowLimit, kFlowLimit) : 0.0f; }

// The vertical speed after a sweep: blocked while rising, stopped on landing.
float vertical_after_sweep(float vy, float dt, const CharacterMove& move) {
    const float wanted = vy * dt;
    if (wanted > 0.0f) {
        if (move.translation[1] < wanted - 0.0001f)
            return 0.0f;
    } else if (wanted <= 0.0f) {
        // With dt 0 a rising speed also lands here, as wanted is 0; the test on vy keeps that jump
        // alive.
        if (move.grounded && vy <= 0.0f)
            return 0.0f;
    }
    return vy;
}

CharacterMove sweep_velocity(CharacterSweepRef sweep, const CharacterState& s, const std::array<float, 3>& v,
                             float dt) {
    return sweep(s.position, {v[0] * dt, v[1] * dt, v[2] * dt});
}

} // namespace

CharacterState player_movement_step(const CharacterState& before, const quarn_core::PlayerInput& raw, float dt,
                                    const WaterSample& water, const std::optional<ClimbContact>& contact, float grip,
                                    CharacterSweepRef sweep, const MovementRules& rules) {
    const quarn_core::PlayerInput input = quarn_core::PlayerInput::create(raw.movement, raw.view, raw.buttons);
    // NaN fails every comparison, so it needs its own test; unless the rules turn it into 0 it
    // runs on through the step.
    if (std::isnan(dt)) {
        if (rules.nan_dt_as_zero)
            dt = 0.0f;
    } else if (dt < 0.0f) {
        dt = 0.0f;
    }
    const float yaw = input.yaw();
    const float s = f32::sin(yaw);
    const float c = f32::cos(yaw);
    const float depth = water.depth_at(before.position[1]);
    const float mx = input.movement[0];
    const float mz = input.movement[2];
    const bool jump = (input.buttons[0] & 1u) != 0;
    const bool sprint_pressed = (input.buttons[0] & 2u) != 0;

    CharacterState st = before;

    bool climb = false;
    if (contact) {
        const float dx = contact->direction[0];
        const float dz = contact->direction[1];
        // Forward is (s, -c) in x and z, so this is the dot product with the contact direction:
        // for a unit direction, 1 is looking straight along it and 0.5 is 60 degrees off.
        const float facing = s * dx - c * dz;
        if (st.climbing) {
            if (mz > 0.0f && facing < 0.0f) {
                st.climbing = 0;
                st.velocity[1] = 0.0f;
            } else {
                climb = true;
            }
        } else if (facing >= 0.5f && contact->top > st.position[1] + kClimbStartHeight &&
                   (mz > 0.0f || (mz < 0.0f && !st.grounded))) {
            climb = true;
        }
    } else if (st.climbing) {
        // Contact is gone: the climb's vertical speed is dropped before the walking or swimming
        // code below picks the velocity up.
        st.climbing = 0;
        st.velocity[1] = 0.0f;
    }

    if (climb) {
        const float dx = contact->direction[0];
        const float dz = contact->direction[1];
        st.update_endurance(dt, false, false, mx != 0.0f || mz != 0.0f || jump);
        if (mz > 0.0f && st.position[1] >= contact->top + kClimbOverHeight) {
            const std::array<float, 3> v{kClimbOverSpeed * dx, 0.0f, kClimbOverSpeed * dz};
            const CharacterMove move = sweep_velocity(sweep, st, v, dt);
            st.advance(move.translation);
            st.velocity = v;
            st.grounded = move.grounded;
            st.jump_held = jump;
            st.climbing = 0;
            return st;
        }
        const float w = jump ? kClimbRelease : (mz > 0.0f ? kClimbUp : (mz < 0.0f ? kClimbDown : 0.0f));
        // Takes the part of the right vector (c, s) that lies across the contact direction.
        // Dividing by its length makes the sideways speed independent of the view angle; looking
        // side-on leaves almost no length, hence the guard.
        const float k = c * dx + s * dz;
        const float tx = c - k * dx;
        const float tz = s - k * dz;
        const float len = f32::sqrt(tx * tx + tz * tz);
        float side_x = 0.0f, side_z = 0.0f;
        if (len > 0.000001f) {
            const float scale = kClimbSideways * mx / len;
            side_x = tx * scale;
            side_z = tz * scale;
        }
        const CharacterMove move = sweep_velocity(sweep, st, {side_x, w, side_z}, dt);
        st.advance(move.translation);
        st.grounded = move.grounded;
        st.jump_held = jump;
        if (w < 0.0f && move.grounded) {
            st.velocity = {0.0f, 0.0f, 0.0f};
            st.climbing = 0;
        } else {
            // A sweep that fell short or overshot vertically stores no climb speed.
            const float wy = std::fabs(w * dt - move.translation[1]) > 0.0001f ? 0.0f : w;
            st.velocity = {side_x, wy, side_z};
            st.climbing = 1;
        }
        return st;
    }

    // Walking, wading and swimming.
    float wish_x = mx * c + mz * s;
    float wish_z = mx * s - mz * c;
    const float wish_len2 = wish_x * wish_x + wish_z * wish_z;
    const bool moving = wish_len2 > 0.0f;
    const float wish_len = f32::sqrt(wish_len2);
    // Only longer wishes are shortened: (1, 1) becomes about (0.71, 0.71), while a half push stays
    // at half speed.
    if (wish_len > 1.0f) {
        wish_x = wish_x / wish_len;
        wish_z = wish_z / wish_len;
    }
    float flow_x = 0.0f, flow_z = 0.0f;
    if (water.present) {
        flow_x = flow_component(water.flow[0]);
        flow_z = flow_component(water.flow[2]);
    }

    std::array<float, 3> v = st.velocity;
    if (depth >= kSwimDepth) {
        st.update_endurance(dt, false, true, moving);
        float vy;
        if (v[1] > 3.5f) {
            vy = v[1] - kGravity * dt;
        } else {
            // Pulls towards the float depth: 0.2 too shallow gives -0.5, 1 too deep gives 2.5, cut
            // to 1.5.
            const float b = clamp_f(-2.5f * (kFloatDepth - depth), -1.5f, 1.5f);
            float u = b;
            const bool dive = rules.dive_needs_wish ? (mz != 0.0f && (wish_x != 0.0f || wish_z != 0.0f)) : mz != 0.0f;
            if (dive) {
                const float sw = mz * clamp_f(input.view[1], -1.0f, 1.0f) * kSwimSpeed;
                if (sw < 0.0f)
                    u = sw;
                else
                    u = depth > kFloatDepth ? quarn_core::nan_max(sw, b) : b;
            }
            const float hx = kSwimSpeed * wish_x + flow_x;
            const float hz = kSwimSpeed * wish_z + flow_z;
            // A leap needs a fresh press, so holding jump merely raises the target speed below.
            if (jump && depth <= kLeapDepth && !before.jump_held) {
                v[0] = v[0] + (hx - v[0]) * 0.5f;
                v[2] = v[2] + (hz - v[2]) * 0.5f;
                vy = kLeapSpeed;
            } else {
                if (jump)
                    u = quarn_core::nan_max(u, 3.0f);
                // Exponential approach: two half steps close the same share of the gap as one
                // whole step.
                const float a = 1.0f - f32::exp(-kSwimResponse * dt);
                v[0] = v[0] + (hx - v[0]) * a;
                v[2] = v[2] + (hz - v[2]) * a;
                vy = v[1] + (u - v[1]) * a;
            }
        }
        v[1] = clamp_f(vy, -kVerticalSpeedLimit, kVerticalSpeedLimit);
    } else {
        float speed_scale = 1.0f, flow_scale = 0.0f;
        if (depth > 0.0f) {
            // Smooth ramp: at half the swim depth h is 0.5, giving 0.85 of the speed and 0.3 of
            // the flow.
            const float t = std::min(1.0f, depth / kSwimDepth);
            const float h = t * t * (3.0f - 2.0f * t);
            speed_scale = 1.0f - 0.3f * h;
            flow_scale = 0.6f * h;
        }
        const bool sprint = sprint_pressed && !before.exhausted;
        st.update_endurance(dt, sprint && before.grounded && moving, false, moving);
        const float factor = std::isfinite(grip) ? clamp_f(grip, 0.1f, 1.0f) : 1.0f;
        const float speed = (sprint ? kSprintSpeed : kWalkSpeed) * factor;
        float vy = v[1];
        // Airborne characters keep their horizontal velocity; on the ground it is replaced
        // outright.
        if (before.grounded) {
            v[0] = speed * speed_scale * wish_x + flow_scale * flow_x;
            v[2] = speed * speed_scale * wish_z + flow_scale * flow_z;
            if (jump && !before.jump_held)
                vy = kJumpSpeed;
        }
        // Gravity applies on the ground too; vertical_after_sweep then clears the downward speed
        // if the sweep reports ground.
        v[1] = clamp_f(vy - kGravity * dt, -kVerticalSpeedLimit, kVerticalSpeedLimit);
    }

    const CharacterMove move = sweep_velocity(sweep, st, v, dt);
    v[1] = vertical_after_sweep(v[1], dt, move);
    st.advance(move.translation);
    st.velocity = v;
    st.grounded = move.grounded;
    st.jump_held = jump;
    return st;
}

} // namespace quarn_physics
