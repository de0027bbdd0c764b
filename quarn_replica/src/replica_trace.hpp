#pragma once
// The debug trace of every topology transaction the replica is about to classify.

#include <span>
#include <string>
#include <vector>

#include <quarn_protocol/topology_transaction.hpp>

#include "quarn_replica/replica.hpp"

namespace quarn_replica {

/// One brick of a transaction's before list as the trace shows it: "{brick}@{revision}
/// local={state}", the state being "resident {revision}", "digest {digest}" or "absent".
std::string logical_brick_line(const Replica& replica, const quarn_protocol::BrickRevision& entry);

/// `logical_brick_line` of each entry, in order.
std::vector<std::string> logical_brick_lines(const Replica& replica,
                                             std::span<const quarn_protocol::BrickRevision> entries);

/// Emits "applying topology transaction" on the trace target; the caller checks the level.
void trace_transaction(const Replica& replica, const quarn_protocol::TopologyTransaction& transaction);

} // namespace quarn_replica
