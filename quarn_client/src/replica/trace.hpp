#pragma once
// The debug trace of every topology transaction the replica is about to classify.

#include <string>

#include <quarn_protocol/topology_transaction.hpp>

#include "quarn_client/replica.hpp"

namespace quarn_client {

/// One brick of a transaction's before list as the trace shows it: "{brick}@{revision}
/// local={state}", the state being "resident {revision}", "digest {digest}" or "absent".
std::string logical_brick_line(const Replica& replica, const quarn_protocol::BrickRevision& entry);

/// Emits "applying topology transaction" on the trace target; the caller checks the level.
void trace_transaction(const Replica& replica, const quarn_protocol::TopologyTransaction& transaction);

} // namespace quarn_client
