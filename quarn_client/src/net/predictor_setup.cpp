/*
 * Builds one player's prediction session: fresh shared state gets the player's id as its entity,
 * then moves into the session with the given start time.
 */
#include <quarn_client/net/predictor_setup.hpp>

namespace quarn_client::net {

std::shared_ptr<SessionPrediction> new_predictor(std::uint64_t player_id, bool client_authoritative,
                                                 SessionPrediction::Clock::time_point now) {
    auto shared = std::make_shared<predict::SharedPrediction>(client_authoritative);
    shared->state.entity = player_id;
    return std::make_shared<SessionPrediction>(std::move(shared), now);
}

} // namespace quarn_client::net
