#pragma once
// The world's items (fire pits and the like) with their fires, and the list of changed items that
// the world's readers of items take.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include <quarn_protocol/world_item.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// One item of the world.
struct WorldItemRecord {
    /// 0 not lit, 1 lit (the fuel is then meaningful).
    std::uint32_t fire_state = 0;
    /// Seconds of burning left.
    float fuel = 0.0f;
    std::uint64_t id = 0;
    /// Metres.
    std::array<double, 3> position{};
    /// Item kind of the content's catalogue.
    std::uint16_t item = 0;
    float facing = 0.0f;

    friend bool operator==(const WorldItemRecord&, const WorldItemRecord&) = default;
};

/// The wire form of an item: its fuel is carried while it is lit.
quarn_protocol::WorldItem to_wire(const WorldItemRecord& record);

/// Why an item was not placed.
enum class PlaceItemError : std::uint8_t {
    /// Position, facing or fuel is not finite, or the fuel is negative.
    NotFinite,
    /// A fire state other than 0 and 1, or a lit fire without fuel.
    BadFire,
};
std::string message(PlaceItemError error);

struct WorldItems {
    /// Keyed by the record's id.
    std::unordered_map<std::uint64_t, WorldItemRecord> records;
    /// Changed records, at most one per id, in the order they first changed.
    std::vector<WorldItemRecord> updates;

    /// Burns `dt` seconds of fuel of every lit fire, twice as fast in a blizzard unless a solid
    /// cell lies within 8 m above it. A fire whose fuel runs out keeps its state with fuel 0 and is
    /// listed in `updates` once. Items are taken in ascending id, so the list does not depend on the
    /// map's hashing. Invariant failure "lit fires have fuel" for a fire state other than 0 and 1.
    void tick_fires(float dt, bool blizzard, const quarn_voxel::Volume& terrain);
    /// Adds `record`, or replaces the record of its id, and lists it in `updates` (once per id).
    /// Errors: a non-finite position, facing or fuel, a negative fuel, a fire state other than 0
    /// and 1 or a lit one without fuel; nothing changes then.
    std::expected<void, PlaceItemError> place(const WorldItemRecord& record);
    /// Takes the record of `id` out (and out of `updates`); false when there is none.
    bool remove(std::uint64_t id);
};

} // namespace quarn_sim
