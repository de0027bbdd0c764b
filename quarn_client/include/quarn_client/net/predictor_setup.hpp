#pragma once
// The session's prediction block as it starts.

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

} // namespace quarn_client::net
