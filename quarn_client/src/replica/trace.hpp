#pragma once
// The debug trace of every topology transaction the replica is about to classify.

#include <quarn_protocol/topology_transaction.hpp>

#include "quarn_client/replica.hpp"

namespace quarn_client {

/// Emits "applying topology transaction" on the trace target; the caller checks the level.
void trace_transaction(const Replica& replica, const quarn_protocol::TopologyTransaction& transaction);

} // namespace quarn_client
