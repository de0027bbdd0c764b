#pragma once
// The session's prediction block as its network tasks share it: the prediction state behind its one
// lock (also stepped by the prediction thread), and beside it, guarded by the same lock, what only
// the session's tasks keep: the movement trace, the terrain stamp the local physics was built
// from, the recent inputs and the last input movement.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <quarn_client/net/run_report.hpp>
#include <quarn_client/predict/physics_thread.hpp>
#include <quarn_protocol/input_records.hpp>

namespace quarn_client::net {

struct SessionPrediction {
    using Clock = std::chrono::steady_clock;

    SessionPrediction(std::shared_ptr<predict::SharedPrediction> shared, Clock::time_point created)
        : shared(std::move(shared)), created(created) {}

    std::shared_ptr<predict::SharedPrediction> shared;
    /// The origin of every `wall_ms` of the movement trace.
    Clock::time_point created;

    // Guarded by shared->mutex.
    std::optional<MovementTrace> trace;
    /// The replica change stamp the local physics' terrain was last built from.
    std::optional<std::uint64_t> terrain_stamp;
    std::array<float, 3> last_movement{};
    /// The newest inputs sent, newest first, at most three.
    std::deque<quarn_protocol::InputSample> recent;
};

/// The local player's entity id for a session id: its slot (upper 32 bits) with bit 48 set.
constexpr std::uint64_t player_entity_for(std::uint64_t session_id) { return (session_id >> 32) | (1ull << 48); }

/// clamp(rtt × 60 + 1, 2, 24) with a smoothed round trip, else 2.
double target_lead_ticks(const predict::PredictionState& state);
/// The pacing rate for a lead of `lead` ticks against `target`: 0.5 when the excess is above 12,
/// 1.0 within ±1, else 1 − clamp(0.02 × excess, −0.05, 0.05).
double timeline_rate(double lead, double target);

/// Appends one reconcile record to the trace (caller holds the prediction lock); nothing when the
/// trace is off or full.
void record_reconcile_trace(SessionPrediction& prediction, const predict::PredictionState& state,
                            const predict::ReconcileOutcome& outcome, const predict::CharacterState& authoritative,
                            std::uint64_t acked_input, SessionPrediction::Clock::time_point now);

} // namespace quarn_client::net
