/*
 * Stores placed items by id and burns down the fuel of lit ones. Beside the records runs a list of
 * updates, in which the methods here keep one entry per id at most: placing an item or burning it
 * out replaces or appends its entry, and removal drops it. A fire that merely loses fuel does not
 * enter the list. Placing refuses fire states above 1, which tick_fires later depends on.
 */
#include <quarn_sim/world_items/world_items.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_sim/terrain_colliders.hpp>

#include "../ice/cell_reader.hpp"

namespace quarn_sim {
namespace {

// Searches the item's column from the cell above it. An item at height 1.1 with 0.5 cells sits in
// row 2, so 16 cells give the bounds 3 and 18.
bool sheltered(ice_detail::CellReader& terrain, const WorldItemRecord& record, double cell, std::int64_t cells) {
    const std::int64_t x = ice_detail::floor_cell(record.position[0] / cell);
    const std::int64_t y = ice_detail::floor_cell(record.position[1] / cell);
    const std::int64_t z = ice_detail::floor_cell(record.position[2] / cell);
    constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
    if (y == kTop)
        return false;
    // The upper bound is clamped because y + cells could overflow near the top of the range.
    return terrain.any_solid_in_column(x, y + 1, y > kTop - cells ? kTop : y + cells, z);
}

} // namespace

quarn_protocol::WorldItem to_wire(const WorldItemRecord& record) {
    quarn_protocol::WorldItem wire;
    wire.id = record.id;
    wire.item = record.item;
    wire.position = record.position;
    wire.facing = record.facing;
    // An unlit record may still hold fuel, which is left out of the message.
    if (record.fire_state == 1)
        wire.fuel = record.fuel;
    return wire;
}

std::string message(PlaceItemError error) {
    switch (error) {
    case PlaceItemError::NotFinite: return "item position, facing or fuel is not a finite amount";
    case PlaceItemError::BadFire: return "item fire state is neither out nor lit with fuel";
    }
    return "item fire state is neither out nor lit with fuel";
}

std::expected<void, PlaceItemError> WorldItems::place(const WorldItemRecord& record) {
    const bool finite = std::all_of(record.position.begin(), record.position.end(),
                                    [](double v) { return std::isfinite(v); }) &&
                        std::isfinite(record.facing) && std::isfinite(record.fuel) && record.fuel >= 0.0f;
    if (!finite)
        return std::unexpected(PlaceItemError::NotFinite);
    // tick_fires holds a lit fire to have fuel; an unlit one may keep what it had.
    if (record.fire_state > 1 || (record.fire_state == 1 && !(record.fuel > 0.0f)))
        return std::unexpected(PlaceItemError::BadFire);
    records[record.id] = record;
    auto it = std::find_if(updates.begin(), updates.end(), [&](const auto& u) { return u.id == record.id; });
    if (it != updates.end())
        *it = record;
    else
        updates.push_back(record);
    return {};
}

void WorldItems::tick_fires(float dt, bool blizzard, const quarn_voxel::Volume& terrain) {
    const double cell = cell_size_of(terrain);
    // Rounded up so the search spans at least 8.0: cells of 0.5 give 16, cells of 3.0 give 3.
    const auto cells_above = static_cast<std::int64_t>(std::ceil(8.0 / cell));
    // Only the burnt-out records reach a result whose order matters; gathering them and sorting by
    // id gives the list an ascending walk would, without sorting every lit fire each tick.
    std::vector<const WorldItemRecord*> noted;
    ice_detail::CellReader reader(terrain);
    for (auto& [id, record] : records) {
        // Burning out leaves fire_state at 1 with no fuel, so the fuel test keeps a dead fire from
        // being noted again each tick.
        if (record.fire_state == 0 || !(record.fuel > 0.0f))
            continue;
        float g = 1.0f;
        // The column is searched only in a blizzard. An unsheltered fire then burns double: a dt
        // of 0.5 takes 1.0 fuel.
        if (blizzard && !sheltered(reader, record, cell, cells_above))
            g = 2.0f;
        QUARN_EXPECT(record.fire_state == 1, "lit fires have fuel");
        record.fuel = record.fuel - g * dt;
        // NaN fails the comparison and an infinite result fails isfinite, so both end as 0.
        if (!(record.fuel > 0.0f) || !std::isfinite(record.fuel)) {
            record.fuel = 0.0f;
            // The pointer stays valid because nothing is added to or erased from records before it
            // is used.
            noted.push_back(&record);
        }
    }
    std::sort(noted.begin(), noted.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    for (const WorldItemRecord* record : noted) {
        auto it = std::find_if(updates.begin(), updates.end(), [&](const auto& u) { return u.id == record->id; });
        if (it != updates.end())
            *it = *record;
        else
            updates.push_back(*record);
    }
}

bool WorldItems::remove(std::uint64_t id) {
    if (records.erase(id) == 0)
        return false;
    std::erase_if(updates, [&](const WorldItemRecord& u) { return u.id == id; });
    return true;
}

} // namespace quarn_sim
