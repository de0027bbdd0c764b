#pragma once
// What the served world's two halves (replication and the game) share.

#include <cstdint>
#include <string>

#include <quarn_protocol/action_records.hpp>

namespace brimlet_server {

/// A world tick, seconds.
inline constexpr float kTickDt = 1.0f / 60.0f;

/// The answer to a refused or rejected action, its reason cut to what the record carries.
inline quarn_protocol::ActionStatus rejected_status(std::uint64_t request_id, std::string reason) {
    quarn_protocol::ActionStatus s;
    s.request_id = request_id;
    if (reason.size() > quarn_protocol::ActionOutcome::kMaxReasonBytes)
        reason.resize(quarn_protocol::ActionOutcome::kMaxReasonBytes);
    s.outcome.value = quarn_protocol::ActionOutcome::Rejected{std::move(reason)};
    return s;
}

} // namespace brimlet_server
