#pragma once
// The world's maps and counters as they are, for tests that set up a state no operation of the
// world reaches: an index entry without its record, a record without its index entry, counters
// at 0.

#include <map>

#include <quarn_sim/world/world.hpp>

namespace quarn_sim {

struct WorldTestAccess {
    static std::map<EntityId, BodyRecord>& bodies(World& world) { return world.m_bodies; }
    static std::map<VolumeId, EntityId>& volume_index(World& world) { return world.m_volume_index; }
    static IdCounters& ids(World& world) { return world.m_ids; }
};

} // namespace quarn_sim
