/*
 * Runs physics in fixed periods on a thread of its own. A pass that is due steps the predicted
 * player and the bodies under the prediction mutex, then publishes poses through the shared state
 * once that mutex is released. The deadline moves on by one period per pass, so a loop that is
 * late runs back to back until it has caught up. A shutdown flag or stop request ends the loop,
 * while an exception ends the whole process.
 */
#include <quarn_client/predict/physics_thread.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <quarn_core/numeric.hpp>
#include <quarn_core/thread.hpp>

namespace quarn_client::predict {
namespace {

std::array<double, 3> widen(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

} // namespace

// Resumed bodies take their pose from the physics region, the others from the pose stored in their
// entry. The end hint only saves time when entity ids arrive in rising order; the map comes out
// the same either way.
std::map<std::uint64_t, BodySnapshot> physics_body_pose_list(const LocalPhysics& physics) {
    std::map<std::uint64_t, BodySnapshot> poses;
    for (const auto& [entity, body] : physics.bodies()) {
        if (body.resumed) {
            const quarn_physics::BodyState s = physics.region().body_state(body.body);
            poses.emplace_hint(poses.end(), entity, BodySnapshot{s.rotation, widen(s.translation)});
        } else {
            poses.emplace_hint(poses.end(), entity, BodySnapshot{body.rotation, widen(body.translation)});
        }
    }
    return poses;
}

PhysicsLoop::PhysicsLoop(PhysicsThreadHandles handles, Clock::time_point start)
    : m_handles(std::move(handles)), m_deadline(start) {}

PhysicsLoop::Iteration PhysicsLoop::run_once(Clock::time_point now) {
    if (m_handles.shutdown && m_handles.shutdown->load())
        return {Outcome::Stop};
    InteractiveShared& shared = *m_handles.shared;
    if (shared.stop_requested())
        return {Outcome::Stop};
    // The cap brings a long wait back to the stop checks above.
    if (now < m_deadline)
        return {Outcome::Sleep, std::min<std::chrono::nanoseconds>(m_deadline - now, kMaxPhysicsSleep)};
    // Periods due now, this one included; a stall past the threshold gives up all but one.
    const auto due = static_cast<std::uint64_t>((now - m_deadline) / kPhysicsPeriod) + 1;
    std::uint64_t given_up = 0;
    // Being 2.5 periods late makes due 3. Past the threshold, 2 of them are given up and the
    // schedule restarts at now; otherwise the deadline stays in the past and the next passes run
    // without sleeping.
    if (now - m_deadline > kRestartThreshold) {
        m_deadline = now;
        given_up = due - 1;
    }
    // Moved on before the terrain check, so a pass that ends in Waiting still uses up its period
    // and the loop does not spin once it has caught up.
    m_deadline += kPhysicsPeriod;

    std::optional<CharacterState> predicted;
    std::map<std::uint64_t, BodySnapshot> current;
    {
        std::lock_guard lock(m_handles.prediction->mutex);
        PredictionState& ps = m_handles.prediction->state;
        LocalPhysics& physics = ps.physics;
        if (!physics.terrain_body())
            return {Outcome::Waiting};
        if (ps.predictor && ps.terrain) {
            const auto& p = ps.predictor->state().position;
            // Four cells per unit, rounded down so that negatives land in the right cell: -0.1
            // gives floor(-0.4) = -1, where truncation would give 0. The player is stepped only
            // when physics holds the brick around this cell, since a sweep without it would miss
            // that ground.
            const GlobalCell cell{quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * p[0])),
                                  quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * p[1])),
                                  quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * p[2]))};
            if (physics.bricks().contains(cell.split().brick)) {
                const PlayerInput input = shared.input();
                predicted = ps.predictor->step(physics, *ps.terrain, input, ps.sent_input, kPhysicsDt);
            }
        }
        if (physics.simulate_bodies()) {
            // The count is read before count_step raises it, so a count of 0 drops both bodies, as
            // does each later multiple of 300.
            if (physics.steps() % 300 == 0)
                physics.drop_parked_body(0, 7.0f, 0.15f);
            if (physics.steps() % 60 == 0)
                physics.drop_parked_body(1, 10.5f, 0.45f);
            physics.region().step();
            physics.count_step();
            current = physics_body_pose_list(physics);
        }
    }
    if (predicted) {
        // One step runs per pass; the passes that follow catch up with the rest of the backlog.
        m_rate.count(1, 1, given_up, now);
        m_rate.backlog_max = std::max(m_rate.backlog_max, due);
        shared.update_pose([&](PredictedPlayer& player) {
            // The mover loop publishes first; until then the record stays empty.
            if (player.published_at) {
                player.state = *predicted;
                player.rate = m_rate;
                player.published_at = now;
            }
        });
    }
    // Without body simulation current is empty, and so is what gets published for it. It is not
    // moved here because the next line still needs it as the following pass's previous poses.
    shared.publish_body_snapshots(BodySnapshotPair{std::move(m_previous), current, now, kPhysicsPeriod});
    m_previous = std::move(current);
    return {Outcome::Stepped, std::chrono::nanoseconds(0), predicted.has_value()};
}

// std::_Exit skips exit handlers and static destructors and need not flush streams, hence the
// explicit fflush before it.
void run_physics_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        std::fputs("quarn-client-physics panicked; exiting\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

void physics_thread_main(PhysicsThreadHandles handles) {
    run_physics_guarded([&] {
        PhysicsLoop loop(std::move(handles), Clock::now());
        for (;;) {
            const PhysicsLoop::Iteration it = loop.run_once(Clock::now());
            if (it.outcome == PhysicsLoop::Outcome::Stop)
                break;
            if (it.outcome == PhysicsLoop::Outcome::Sleep)
                std::this_thread::sleep_for(it.sleep);
        }
    });
}

std::thread spawn_physics_thread(PhysicsThreadHandles handles) {
    return quarn_core::spawn_named("quarn-client-physics",
                                   [handles = std::move(handles)]() mutable { physics_thread_main(std::move(handles)); });
}

} // namespace quarn_client::predict
