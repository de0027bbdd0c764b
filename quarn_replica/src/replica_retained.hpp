#pragma once
// The retained digests of one volume out of a map of them.

#include "quarn_replica/replica.hpp"

namespace quarn_replica {

/// The volume's entry, or one shared empty set.
const RetainedDigests& digests_in(const RetainedMap& retained, VolumeId volume);

} // namespace quarn_replica
