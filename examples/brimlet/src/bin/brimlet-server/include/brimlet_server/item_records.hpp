#pragma once
// World items on the wire and the upkeep of the fires players light: a change of any size goes
// out as records within the record's limit, and a torch that burnt out goes after a while, so
// the world's torches stay bounded however often players come and light them.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include <quarn_protocol/world_item.hpp>
#include <quarn_sim/world_items/world_items.hpp>

namespace brimlet_server {

/// The first world item id of placed torches; the camp fire has its own below it.
inline constexpr std::uint64_t kFirstTorchId = 1000;
/// Torches in the world at once (lit or burnt out): one more is refused until one goes.
inline constexpr std::size_t kMaxTorches = 2048;
/// Ticks a burnt-out torch stays (a minute) before it is taken out of the world.
inline constexpr std::uint64_t kBurntTorchTicks = 3600;

/// `items` (changed or new) and `removed` (ids gone, none of them among `items`) as records of at
/// most kWorldItemUpdateMaxEntries entries each, in order: every entry in exactly one record.
/// None when both are empty.
std::vector<quarn_protocol::WorldItemUpdate> item_records(const std::vector<quarn_protocol::WorldItem>& items,
                                                          const std::vector<std::uint64_t>& removed);

/// The torches of the world that burnt out, and since when.
class BurntTorches {
public:
    /// The torches of `records` that have been burnt out for kBurntTorchTicks at `tick`, in
    /// ascending id; the caller takes them out. A torch is burnt out from the first sweep that
    /// finds it without fuel; one lit again, or gone, is forgotten.
    std::vector<std::uint64_t> sweep(const std::unordered_map<std::uint64_t, quarn_sim::WorldItemRecord>& records,
                                     std::uint64_t tick);
    void clear() { m_since.clear(); }

private:
    std::map<std::uint64_t, std::uint64_t> m_since;
};

/// The torches among `records`.
std::size_t torch_count(const std::unordered_map<std::uint64_t, quarn_sim::WorldItemRecord>& records);

} // namespace brimlet_server
