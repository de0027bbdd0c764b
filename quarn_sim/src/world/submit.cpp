/*
 * Hands intents to the pipeline, stamped with its current time, and numbers the world's own
 * requests.
 */
#include <quarn_sim/world/world.hpp>

#include <utility>

#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {

std::expected<IntentOutcome, SubmitError> World::submit_intent(IntentRequest request) {
    // Refused before a body is woken for it.
    if (auto refused = caller_id_refusal(request.id))
        return std::unexpected(std::move(*refused));
    // Target 0 names no body, so nothing is looked up or woken.
    if (request.target_body != 0) {
        if (const auto entity = EntityId::create(request.target_body)) {
            const auto body = m_bodies.find(*entity);
            if (body != m_bodies.end() && body->second.suspended)
                wake_body(*entity);
        }
    }
    return m_pipeline.submit(std::move(request), *this, m_pipeline.now());
}

// Skips the caller id check and the waking that submit_intent does first.
std::expected<IntentOutcome, SubmitError> World::submit_own_intent(IntentRequest request) {
    return m_pipeline.submit_own(std::move(request), *this, m_pipeline.now());
}

quarn_core::RequestId World::next_system_request() {
    // The set bit marks the id; the counter below it gives successive calls different ids.
    const quarn_core::RequestId id{m_system_requests | kSystemRequestBit};
    ++m_system_requests;
    return id;
}

} // namespace quarn_sim
