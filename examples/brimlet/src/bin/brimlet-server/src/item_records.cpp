/*
 * Packs changes to world items into records of limited size, and finds the torches that have been
 * without fuel long enough to be removed. The packing keeps no state, but the sweep remembers the
 * tick at which it first saw each torch burnt out. It therefore has to be called again and again,
 * with ticks that do not go backwards.
 */
#include <brimlet_server/item_records.hpp>

#include <algorithm>

namespace brimlet_server {

namespace qp = quarn_protocol;

std::vector<qp::WorldItemUpdate> item_records(const std::vector<qp::WorldItem>& items,
                                              const std::vector<std::uint64_t>& removed) {
    // A client applies a record's upserts, then its removals; with no id in both lists the
    // records may split them anywhere and apply in any order.
    std::vector<qp::WorldItemUpdate> out;
    std::size_t item = 0, gone = 0;
    // With a limit of 100, 70 items and 50 removals give one record of 70 and 30, then one of 0
    // and 20. Two empty lists give no record.
    while (item < items.size() || gone < removed.size()) {
        qp::WorldItemUpdate& update = out.emplace_back();
        const std::size_t take_items = std::min(items.size() - item, qp::kWorldItemUpdateMaxEntries);
        update.items.assign(items.begin() + static_cast<std::ptrdiff_t>(item),
                            items.begin() + static_cast<std::ptrdiff_t>(item + take_items));
        item += take_items;
        const std::size_t take_removed = std::min(removed.size() - gone, qp::kWorldItemUpdateMaxEntries - take_items);
        update.removed.assign(removed.begin() + static_cast<std::ptrdiff_t>(gone),
                              removed.begin() + static_cast<std::ptrdiff_t>(gone + take_removed));
        gone += take_removed;
    }
    return out;
}

std::vector<std::uint64_t> BurntTorches::sweep(
    const std::unordered_map<std::uint64_t, quarn_sim::WorldItemRecord>& records, std::uint64_t tick) {
    // A torch that is gone or has fuel again is forgotten, so its wait starts anew if it burns out
    // later.
    std::erase_if(m_since, [&](const auto& entry) {
        const auto found = records.find(entry.first);
        return found == records.end() || found->second.fuel > 0.0f;
    });
    std::vector<std::uint64_t> out;
    for (const auto& [id, record] : records) {
        if (id < kFirstTorchId || record.fuel > 0.0f)
            continue;
        // An id already known keeps its first tick, so repeated sweeps do not restart the wait.
        const std::uint64_t since = m_since.try_emplace(id, tick).first->second;
        if (tick - since >= kBurntTorchTicks)
            out.push_back(id);
    }
    for (const std::uint64_t id : out)
        m_since.erase(id);
    // The map has no fixed order; sorting makes the result the same for the same torches.
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t torch_count(const std::unordered_map<std::uint64_t, quarn_sim::WorldItemRecord>& records) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const auto& entry) { return entry.first >= kFirstTorchId; }));
}

} // namespace brimlet_server
