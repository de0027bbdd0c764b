/*
 * Sets how far the predicted timeline should run ahead and at what rate, and logs reconciles. The
 * round trip yields a target lead, the distance from it yields a rate, and the trace recorder
 * stores both beside the position correction.
 */
#include <quarn_client/net/session_prediction.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/time.hpp>

namespace quarn_client::net {

// Round trip in 60 Hz ticks plus one: 0.1 s gives 7. With no estimate the 1.0 is raised to the
// floor of 2.
double target_lead_ticks(const predict::PredictionState& state) {
    const double t = state.smoothed_round_trip_s ? *state.smoothed_round_trip_s * 60.0 + 1.0 : 1.0;
    return std::clamp(t, 2.0, 24.0);
}

double timeline_rate(double lead, double target) {
    const double excess = lead - target;
    // Tested before the proportional part, which could slow by no more than 5%: an excess of 2
    // gives 0.96, and 3 already gives 0.95.
    if (excess > 12.0)
        return 0.5;
    if (std::abs(excess) <= 1.0)
        return 1.0;
    return 1.0 - std::clamp(0.02 * excess, -0.05, 0.05);
}

void record_reconcile_trace(SessionPrediction& prediction, const predict::PredictionState& state,
                            const predict::ReconcileOutcome& outcome, const predict::CharacterState& authoritative,
                            std::uint64_t acked_input, SessionPrediction::Clock::time_point now) {
    if (!prediction.trace || prediction.trace->reconciles.size() >= MovementTrace::kMaxReconciles)
        return;
    ReconcileTraceRecord r;
    r.wall_ms = quarn_core::whole_ms(now - prediction.created);
    r.server_tick = outcome.tick;
    r.acked_input = acked_input;
    r.lead_ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(outcome.prediction_tick_lead_after, 0));
    r.target_lead_ticks = target_lead_ticks(state);
    r.timeline_rate = state.lead ? timeline_rate(static_cast<double>(*state.lead), r.target_lead_ticks) : 1.0;
    r.grounded = authoritative.grounded != 0;
    r.authoritative_pos_m = authoritative.position;
    r.authoritative_vel_m_s = authoritative.velocity;
    r.predicted_before_pos_m = outcome.old_state.position;
    r.predicted_after_pos_m = outcome.new_state.position;
    const auto& a = r.predicted_after_pos_m;
    const auto& b = r.predicted_before_pos_m;
    r.shift_m = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    const double mx = prediction.last_movement[0];
    const double mz = prediction.last_movement[2];
    const double h = std::hypot(mx, mz);
    // Horizontal part of the correction projected on the last movement, negative when it pulled
    // back against it. Near-zero input has no direction and would divide by zero, so it records 0.
    r.shift_along_input_m = h > 1e-6 ? ((a[0] - b[0]) * mx + (a[2] - b[2]) * mz) / h : 0.0;
    r.current_movement = prediction.last_movement;
    prediction.trace->reconciles.push_back(r);
}

} // namespace quarn_client::net
