/*
 * Exercises the burning and placing of fires held in a WorldItems. tick_fires takes fuel from lit
 * records, twice as fast in a blizzard without shelter, and puts a fire in updates when its fuel
 * reaches zero. place checks a record, stores it under its id and lists it too. The updates list
 * is pending output with one entry per id that neither call empties, so the tests clear it
 * themselves between steps. One test also projects it onto the protocol message and back.
 */
#include <quarn_sim/world_items/world_items.hpp>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_protocol/wire.hpp>

#include "snow_test_terrain.hpp"

namespace quarn_sim {
namespace {

// One tick costs 1/60, about 0.0167 fuel, or 0.0333 at the doubled rate; the small fuel amounts
// below are to be read against these two numbers.
constexpr float kFiresDt = 1.0f / 60.0f;

// Air from cell y 0 to 63 over one brick column; the fire stands in cell (4, 8, 4).
quarn_voxel::Volume fires_open_terrain() { return snow_test::flat_terrain(1, 1, -1); }

// Lit by default (state 1). The cell follows from 1.1 / 0.25 = 4.4 and 2.05 / 0.25 = 8.2, rounded
// down to 4 and 8.
WorldItemRecord fires_fire(std::uint64_t id, float fuel, std::uint32_t state = 1) {
    WorldItemRecord record;
    record.fire_state = state;
    record.fuel = fuel;
    record.id = id;
    record.position = {1.1, 2.05, 1.1};
    record.item = 3;
    record.facing = 0.5f;
    return record;
}

WorldItems fires_with(std::initializer_list<WorldItemRecord> records) {
    WorldItems items;
    for (const auto& r : records)
        items.records.emplace(r.id, r);
    return items;
}

TEST(Fires, ShortFuelBurnsOutFasterInAnOpenBlizzard) {
    struct Case {
        bool blizzard;
        int ticks_to_burn_out;
    };
    // Fuel 0.02 is below 0.0333, so one exposed blizzard tick empties it; in calm weather about
    // 0.0033 remains after the first tick and the second clamps it to 0.
    const Case cases[] = {{true, 1}, {false, 2}};
    const auto terrain = fires_open_terrain();
    for (const Case& c : cases) {
        auto items = fires_with({fires_fire(7, 0.02f)});
        int ticks = 0;
        // The list stays empty while fuel is left, so its first entry marks the burn-out tick. The
        // limit of 5 keeps the loop finite if no entry ever comes.
        while (items.updates.empty() && ticks < 5) {
            items.tick_fires(kFiresDt, c.blizzard, terrain);
            ++ticks;
        }
        EXPECT_EQ(ticks, c.ticks_to_burn_out) << c.blizzard;
        ASSERT_EQ(items.updates.size(), 1u);
        EXPECT_EQ(items.updates[0].fuel, 0.0f);
        EXPECT_EQ(items.updates[0].fire_state, 1u) << "the state is left as it was";
        EXPECT_EQ(items.records.at(7), items.updates[0]);
    }
}

TEST(Fires, SolidWithinEightMetresAboveShelters) {
    struct Case {
        std::uint8_t cell_size_code;
        std::int64_t solid_offset; // 0: nothing above
        bool sheltered;
    };
    // 8 m is 32 cells of 0.25 m and 128 of 0.0625 m.
    const Case cases[] = {{0, 0, false}, {0, 1, true}, {0, 32, true}, {0, 33, false},
                          {1, 128, true}, {1, 129, false}};
    for (const Case& c : cases) {
        quarn_voxel::Volume terrain(snow_test::kTerrainId, std::nullopt, c.cell_size_code);
        // The stack of bricks must reach past the highest rock cell used, y 2 + 129 = 131, or that
        // cell would lie outside the loaded terrain.
        for (int by = 0; by < 6; ++by)
            (void)terrain.insert_brick({0, by, 0}, snow_test::layer_brick(-1, 3));
        const double cell = c.cell_size_code == 0 ? 0.25 : 0.0625;
        auto fire = fires_fire(1, 10.0f);
        // Scaling by the cell size keeps the fire in the centre of the same cell in both grids, so
        // offsets count cells: at 0.25 m, offset 32 puts rock at y 34 and still shelters, offset
        // 33 does not.
        fire.position = {4.5 * cell, 2.5 * cell, 4.5 * cell}; // cell (4, 2, 4)
        if (c.solid_offset > 0)
            snow_test::write_cells(terrain, {{4, 2 + c.solid_offset, 4}}, snow_test::kRock);
        auto items = fires_with({fire});
        items.tick_fires(kFiresDt, true, terrain);
        // The comparison is exact: 10 - 2 * dt in one subtraction, where taking dt off twice could
        // round differently.
        const float burnt = (c.sheltered ? 1.0f : 2.0f) * kFiresDt;
        EXPECT_EQ(items.records.at(1).fuel, 10.0f - burnt)
            << int(c.cell_size_code) << " offset " << c.solid_offset;
    }
}

TEST(Fires, BurntOutFireIsReportedOnceAndEntriesReplaceTheirId) {
    const auto terrain = fires_open_terrain();
    auto items = fires_with({fires_fire(9, 0.01f), fires_fire(4, 0.01f), fires_fire(5, 50.0f)});
    auto old_nine = fires_fire(9, 3.0f);
    auto other = fires_fire(2, 1.0f);
    // The list starts out filled: id 9 with outdated fuel and id 2, which has no record at all.
    // The tick must overwrite the first, leave the second and append 4; fire 5 still has fuel and
    // is not listed.
    items.updates = {old_nine, other};

    items.tick_fires(kFiresDt, false, terrain);
    ASSERT_EQ(items.updates.size(), 3u);
    EXPECT_EQ(items.updates[0], items.records.at(9)) << "replaced in place";
    EXPECT_EQ(items.updates[0].fuel, 0.0f);
    EXPECT_EQ(items.updates[1], other);
    EXPECT_EQ(items.updates[2], items.records.at(4)) << "appended";

    items.updates.clear();
    for (int i = 0; i < 10; ++i)
        items.tick_fires(kFiresDt, true, terrain);
    EXPECT_TRUE(items.updates.empty()) << "a lit fire with no fuel is skipped";
    // Repeated subtraction rather than 50 - 21 * dt, since each tick rounds to float and the
    // closed form could differ in the last bits.
    float expected = 50.0f - kFiresDt;
    for (int i = 0; i < 10; ++i)
        expected = expected - 2.0f * kFiresDt;
    EXPECT_EQ(items.records.at(5).fuel, expected) << "the other fire keeps burning";
}

TEST(Fires, UnlitFireNeverChanges) {
    const auto terrain = fires_open_terrain();
    // 0.001 is less than one tick's use, so a single tick that treated this fire as lit would
    // empty it and list it.
    const auto unlit = fires_fire(3, 0.001f, 0);
    auto items = fires_with({unlit});
    for (int i = 0; i < 5; ++i)
        items.tick_fires(kFiresDt, i % 2 == 0, terrain);
    EXPECT_EQ(items.records.at(3), unlit);
    EXPECT_TRUE(items.updates.empty());
}

TEST(Fires, StrangeLitStateIsAnInvariantFailure) {
    const auto terrain = fires_open_terrain();
    // State 2 is neither unlit nor lit. tick_fires throws on it even though the fire has fuel, and
    // the message text is compared in full.
    auto items = fires_with({fires_fire(3, 1.0f, 2)});
    try {
        items.tick_fires(kFiresDt, false, terrain);
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(), "lit fires have fuel");
    }
}

TEST(Fires, UpdateListIsInAscendingIdAndProjectsOntoTheWire) {
    const auto terrain = fires_open_terrain();
    WorldItems items;
    std::uint64_t state = 11;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        // The shift keeps ids below 2^56 and the set low bit keeps them from being 0. Even turns
        // get 0.01 fuel and burn out in the single tick, so 100 of the 200 are listed.
        const std::uint64_t id = (quarn_core::splitmix_next(state) >> 8) | 1;
        ids.push_back(id);
        items.records.emplace(id, fires_fire(id, i % 2 == 0 ? 0.01f : 100.0f));
    }
    auto unlit = fires_fire(1, 4.0f, 0);
    items.tick_fires(kFiresDt, true, terrain);
    ASSERT_EQ(items.updates.size(), 100u);
    EXPECT_TRUE(std::is_sorted(items.updates.begin(), items.updates.end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));

    quarn_protocol::WorldItemUpdate update;
    for (const auto& record : items.updates)
        update.items.push_back(to_wire(record));
    // The extra item has id 1 and comes last, after larger ids, and validate still accepts the
    // message: ascending order is a property of the updates list, not a demand of the wire.
    update.items.push_back(to_wire(unlit));
    EXPECT_TRUE(update.validate().has_value());
    EXPECT_EQ(update.items.front().fuel, std::optional<float>(0.0f));
    EXPECT_EQ(update.items.back().fuel, std::nullopt) << "an unlit item carries no fuel";
    EXPECT_EQ(update.items.back().position, unlit.position);
    const auto bytes = quarn_protocol::encode_record(update, quarn_protocol::kControlRecordCap, "world items");
    ASSERT_TRUE(bytes.has_value());
    const auto decoded = quarn_protocol::decode_record<quarn_protocol::WorldItemUpdate>(
        *bytes, quarn_protocol::kControlRecordCap);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, update);
}

TEST(Fires, APlacedItemIsListedOnceAndARefusedOneChangesNothing) {
    WorldItems items;
    ASSERT_TRUE(items.place(fires_fire(3, 60.0f)));
    ASSERT_TRUE(items.place(fires_fire(4, 0.0f, 0)));
    // Placing id 3 again replaces its record and its update entry where it stands, so the list
    // stays 3, 4 and carries the later fuel of 30.
    ASSERT_TRUE(items.place(fires_fire(3, 30.0f)));
    ASSERT_EQ(items.updates.size(), 2u) << "one entry per id, in the order they first changed";
    EXPECT_EQ(items.updates[0].id, 3u);
    EXPECT_EQ(items.updates[0].fuel, 30.0f);
    EXPECT_EQ(items.records.at(3).fuel, 30.0f);

    struct Case {
        WorldItemRecord record;
        PlaceItemError error;
    };
    auto nan_position = fires_fire(9, 5.0f);
    nan_position.position[1] = std::numeric_limits<double>::quiet_NaN();
    auto infinite_fuel = fires_fire(9, std::numeric_limits<float>::infinity());
    // Negative fuel is reported as NotFinite too, even for an unlit item. BadFire covers a lit
    // fire without fuel and state 2; zero fuel is fine when unlit, as id 4 shows.
    const Case cases[] = {{nan_position, PlaceItemError::NotFinite},
                          {infinite_fuel, PlaceItemError::NotFinite},
                          {fires_fire(9, -1.0f, 0), PlaceItemError::NotFinite},
                          {fires_fire(9, 0.0f, 1), PlaceItemError::BadFire},
                          {fires_fire(9, 5.0f, 2), PlaceItemError::BadFire}};
    for (const Case& c : cases) {
        const auto placed = items.place(c.record);
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error(), c.error);
        EXPECT_FALSE(message(c.error).empty());
    }
    EXPECT_EQ(items.records.size(), 2u);
    EXPECT_EQ(items.updates.size(), 2u);

    // A placed fire burns like any other.
    const auto terrain = fires_open_terrain();
    items.updates.clear();
    ASSERT_TRUE(items.place(fires_fire(5, 0.01f)));
    // Placing has already listed id 5; without this clear the size check would pass even if the
    // burn-out were not reported.
    items.updates.clear();
    items.tick_fires(kFiresDt, false, terrain);
    ASSERT_EQ(items.updates.size(), 1u);
    EXPECT_EQ(items.updates[0].id, 5u);
}

} // namespace
} // namespace quarn_sim
