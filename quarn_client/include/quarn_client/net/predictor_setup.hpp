#pragma once
// The session's prediction block as it starts, and the guard the prediction thread holds for its
// whole life.

#include <cstdint>
#include <memory>

#include <quarn_client/net/session_prediction.hpp>

namespace quarn_client::net {

/// The prediction block of a session: a fresh local physics world (bodies simulated locally only
/// when the client is authoritative), the player's entity id, the player capsule, nothing known
/// yet, no predictor until the first authoritative snapshot, the movement trace off, created now.
std::shared_ptr<SessionPrediction> new_predictor(std::uint64_t player_id, bool client_authoritative,
                                                 SessionPrediction::Clock::time_point now =
                                                     SessionPrediction::Clock::now());

/// Held by the prediction thread: when the thread unwinds through it because of an exception, it
/// writes "quarn-client-physics panicked; exiting" and ends the process at once with code 101;
/// a normal end does nothing.
class PhysicsPanicGuard {
public:
    PhysicsPanicGuard();
    ~PhysicsPanicGuard();
    PhysicsPanicGuard(const PhysicsPanicGuard&) = delete;
    PhysicsPanicGuard& operator=(const PhysicsPanicGuard&) = delete;

private:
    int m_uncaught_at_start;
};

} // namespace quarn_client::net
