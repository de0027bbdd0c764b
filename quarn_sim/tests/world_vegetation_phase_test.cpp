/*
 * Runs whole worlds with a plant layer through their ticks and checks how the layer meets the rest
 * of the world. A tick advances the living clock; about once a second the layer makes a pass that
 * can turn a growth cell into a fill request, which is held in growth_in_flight under its request
 * id until the next tick answers it. Committed terrain edits take another path: their columns go
 * through cover_scan into the state's disturbed list. The tests build a small flat world, plant
 * into it, and read or set the layer's state through WorldTestAccess between ticks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "../../quarn_ecology/tests/ecology_fixtures.hpp"
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace eco = quarn_ecology::test;
using quarn_ecology::living::GrowthRequest;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

constexpr MaterialId kPlantStone = 1;
// A growth request's id is this base plus eight times the tick number plus the cell's position in
// the step's output, so a tick owns eight consecutive ids. The ids the tests choose themselves (5,
// 7, 1000 and up) lie far below it.
constexpr std::uint64_t kPlantIdBase = 0x4800000000000000;
/// Soil fills y 0..9 of the 128 x 128 columns; roots stand at y 10.
constexpr std::int64_t kPlantGroundTop = eco::kGround - 1;

quarn_voxel::MaterialTable plant_materials() {
    return quarn_voxel::test_palette::palette({{.id = kPlantStone, .name = "stone", .density_kg_m3 = 1500},
                                            {.id = eco::kSoil, .name = "soil", .density_kg_m3 = 1500},
                                            {.id = eco::kWood, .name = "wood", .density_kg_m3 = 1500}});
}

// Flat soil over 4 x 4 brick columns, a soil pillar at column (50, 50) from the ground up to
// `pillar_top` when it is above the ground; the ecology's flat column map and small state.
World plant_world(std::int64_t pillar_top = kPlantGroundTop) {
    quarn_voxel::Volume volume = eco::flat_volume(4, 4, eco::kGround, eco::kSoil);
    // With the default pillar_top of 9 the loop starts at 10 and does not run, which leaves the
    // ground flat. A pillar_top of 20 adds the eleven cells from y 10 to y 20.
    for (std::int64_t y = eco::kGround; y <= pillar_top; ++y)
        eco::write_cell(volume, {50, y, 50}, eco::kSoil);
    WorldSetup setup{.terrain = TerrainSetup{std::move(volume), plant_materials(),
                                             quarn_physics::PhysicsRegionSettings{},
                                             CellBounds{{0, 0, 0}, {127, 63, 127}}, 0},
                     .column_water = std::nullopt,
                     .vegetation = eco::vegetation_state(),
                     .intent_capacity = 64,
                     .seed = 0,
                     .intent_stale_limit = 8,
                     .whole_terrain_collider = true,
                     .start_water_workers = false,
                     .short_weather = false};
    // The setup is moved in, volume included, so it cannot be used after this call. The check
    // below is an EXPECT because the ASSERT macros return without a value and this function
    // returns a World.
    auto world = World::start(std::move(setup), 1);
    EXPECT_TRUE(world) << world.error().message();
    // The flat map lets every site take the fixture's species.
    WorldTestAccess::vegetation(*world)->columns = eco::flat_columns(128);
    return std::move(*world);
}

// The root goes at y 10, the first air cell above the soil. Planting reads the layer's own column
// map, so the flat map set by plant_world must already be in place. A failed ASSERT leaves this
// helper but not the test that called it.
void plant_tree(World& world, std::int64_t x, std::int64_t z) {
    auto& install = *WorldTestAccess::vegetation(world);
    ASSERT_TRUE(install.state.plant(install.columns, world.terrain().volume, 1, {x, eco::kGround, z}));
}

/// Ticks until the layer has a growth request in flight or `limit` ticks have passed.
void plant_tick_until_request(World& world, std::uint64_t limit) {
    // The size before the first tick is the reference, so entries a test put in by hand do not
    // count as a new request. The loop stops right after the tick that changes the size, while the
    // new request is still pending.
    const std::size_t before = world.vegetation()->growth_in_flight.size();
    for (std::uint64_t n = 0; n < limit && world.vegetation()->growth_in_flight.size() == before; ++n)
        ASSERT_TRUE(world.tick());
}

// A const world reads its organisms' lost cells and cannot mark one.
template <class W>
concept ReadsLostFromConst = requires(const W& w) { (*w.vegetation()->state.organisms.at(0).lost)[0] == 1; };
// The constness of the world has to reach through the dereference of `lost`: a plain pointer
// member of a const object would still allow this write. Being a template, the requirement yields
// false for an ill-formed assignment instead of failing to compile.
template <class W>
concept WritesLostFromConst = requires(const W& w) { (*w.vegetation()->state.organisms.at(0).lost)[0] = 1; };
// This assertion gives the next one its meaning. If the path to `lost` stopped compiling for some
// other reason, the write concept would be false too and would prove nothing about constness.
static_assert(ReadsLostFromConst<World>);
static_assert(!WritesLostFromConst<World>);

TEST(WorldVegetationPhase, TheLivingStepLasts16MsEveryThirdTick) {
    World world = plant_world();
    std::vector<std::uint64_t> steps;
    std::uint64_t last = 0;
    for (int n = 0; n < 7; ++n) {
        ASSERT_TRUE(world.tick());
        const auto& state = world.vegetation()->state;
        // Living time is the sum of the two fields, so the measured step does not depend on when
        // pending time moves over to the clock.
        const std::uint64_t now = state.clock_ms + state.pending_ms;
        steps.push_back(now - last);
        last = now;
    }
    // Three ticks add 16 + 17 + 17 = 50 ms, so 60 ticks make exactly one second with whole
    // milliseconds and no drift. The running totals 16, 33, 50, 66 are n * 50 / 3 rounded down.
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{16, 17, 17, 16, 17, 17, 16}));
}

TEST(WorldVegetationPhase, AGrowthCellBecomesTheWorldsFillRequest) {
    World world = plant_world();
    plant_tree(world, 60, 60);
    // 120 ticks are two seconds of living time, enough for a pass that comes once a second.
    plant_tick_until_request(world, 120);
    const auto& install = *world.vegetation();
    ASSERT_EQ(install.growth_in_flight.size(), 1u);
    const std::uint64_t tick = world.tick_count();
    const auto& [id, cell] = *install.growth_in_flight.begin();
    // The helper stopped right after the submitting tick, so tick_count() is still the number that
    // went into the id. Nothing is added to tick * 8 because the cell was first in the step's
    // output.
    EXPECT_EQ(id.value, kPlantIdBase + tick * 8);
    EXPECT_EQ(install.last_growth_submit, tick);
    EXPECT_EQ(cell.organism, 1u);
    ASSERT_EQ(world.intents().pending_count(), 1u);
    const IntentRequest& request = queue_state(world.intents()).pending.front().request;
    EXPECT_EQ(request.id, id);
    EXPECT_EQ(request.payload.kind, kIntentFill);
    EXPECT_EQ(request.payload.material, eco::kWood);
    EXPECT_EQ(request.request_word_a, 0x10000000002u);
    EXPECT_EQ(request.target_body, 0u);
    EXPECT_FALSE(request.impulse);
    // Anchors count 256 units to a cell, and adding 128 gives the middle: cell coordinate 60
    // becomes 60 * 256 + 128 = 15488. With radius 0 the brush is that point.
    EXPECT_EQ(request.anchor.centre(),
              (std::array<std::int64_t, 3>{cell.cell.x * 256 + 128, cell.cell.y * 256 + 128, cell.cell.z * 256 + 128}));
    EXPECT_EQ(request.anchor.radius(), 0);
}

TEST(WorldVegetationPhase, RequestsWaitForTheSpacingAndTheFourInFlight) {
    const struct {
        const char* name;
        int trees;
        /// Entries in flight before the first pass, never answered: for organism 1 when
        /// `first_waits`, else for organisms 100, 101, ...
        int in_flight;
        bool first_waits;
        /// The position in the step's output of the one request made, if any.
        std::optional<std::uint64_t> requested;
    } cases[] = {
        {"two cells in a tick: the first only", 2, 0, false, 0},
        {"a waiting organism is skipped", 2, 1, true, 1},
        {"four in flight block", 1, 4, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world = plant_world();
        for (int t = 0; t < c.trees; ++t)
            plant_tree(world, 40 + 20 * t, 60);
        // This is a reference to the live map, so the entries placed here hold back the layer's
        // own requests, and the requests it adds later show up in the loop below.
        auto& flight = WorldTestAccess::vegetation(world)->growth_in_flight;
        for (int f = 0; f < c.in_flight; ++f) {
            GrowthRequest fake;
            fake.organism = c.first_waits ? 1 : 100 + static_cast<std::uint64_t>(f);
            flight.emplace(quarn_core::RequestId{1000 + static_cast<std::uint64_t>(f)}, fake);
        }
        // The layer passes once a second; 400 ticks lie well beyond the spacing.
        plant_tick_until_request(world, 400);
        std::vector<std::uint64_t> positions;
        // The hand-made entries have ids from 1000 and are passed over. For the layer's ids the
        // remainder by 8 drops the tick and leaves the position: in the second case organism 1 is
        // waiting, so the cell at position 1 is the one sent.
        for (const auto& [id, cell] : flight)
            if (id.value >= kPlantIdBase)
                positions.push_back((id.value - kPlantIdBase) % 8);
        EXPECT_EQ(positions, c.requested ? std::vector<std::uint64_t>{*c.requested} : std::vector<std::uint64_t>{});
        EXPECT_EQ(world.intents().pending_count(), positions.size());
        EXPECT_EQ(flight.size(), static_cast<std::size_t>(c.in_flight) + positions.size());
    }
}

TEST(WorldVegetationPhase, GrowthIdsBeyondTheirRangeExhaustTheCounter) {
    // The last tick that fits gives 0x16FFFFFFFFFFFFFF * 8 + 0x4800000000000000 =
    // 0xFFFFFFFFFFFFFFF8, which leaves room for positions 0 to 7. One tick later the sum reaches
    // 2^64. At 2^61 the product alone wraps to 0, so a test of the final sum for wrapping would
    // miss it.
    const struct {
        std::uint64_t tick;
        bool fails;
    } cases[] = {
        {0x16FFFFFFFFFFFFFF, false}, // the largest whose ids fit
        {0x1700000000000000, true},
        {std::uint64_t{1} << 61, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        World world = plant_world();
        plant_tree(world, 60, 60);
        // The first pass falls in the tick numbered `c.tick`.
        ASSERT_TRUE(world.tick());
        // The next step adds at least 16 ms, and 990 + 16 = 1006 passes the full second, so the
        // growth pass falls in the very next tick.
        WorldTestAccess::vegetation(world)->state.pending_ms = 990;
        WorldTestAccess::set_tick_count(world, c.tick - 1);
        const auto report = world.tick();
        ASSERT_EQ(!report, c.fails);
        ASSERT_TRUE(world.vegetation()) << "the layer stays installed";
        if (c.fails) {
            EXPECT_EQ(report.error().message(), "tick counter exhausted");
            EXPECT_TRUE(world.vegetation()->growth_in_flight.empty());
        } else {
            ASSERT_EQ(world.vegetation()->growth_in_flight.size(), 1u);
            EXPECT_EQ(world.vegetation()->growth_in_flight.begin()->first.value, 0xFFFFFFFFFFFFFFF8u);
        }
    }
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> plant_disturbed(const World& world) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& d : world.vegetation()->state.disturbed)
        out.emplace_back(d.x, d.z);
    return out;
}

/// A replace of one box of soil by stone, committed as the world's own request.
ReplaceIntent plant_recolour(const GlobalCell& base, std::uint32_t x, std::uint32_t z) {
    // The box size is packed by bytes: x in the low byte, a height of 1 in the second, z from bit
    // 16. A 100 by 100 box gives 0x640164. The factor 0x10001 puts the soil material in both the
    // low and the high 16 bits.
    return ReplaceIntent::new_box(base, x | (1u << 8) | (z << 16), eco::kSoil * 0x10001u, kPlantStone);
}

IntentRequest plant_carve(const GlobalCell& cell, std::uint64_t id) {
    return IntentRequest{.impulse = std::nullopt,
                         .payload = IntentPayload{kIntentCarve, 0, std::monostate{}},
                         .request_word_a = kShowcaseRequestWord,
                         .id = quarn_core::RequestId{id},
                         .target_body = 0,
                         .anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 0)};
}

TEST(WorldVegetationPhase, CommittedEditsDisturbTheCoverNearTheirHeights) {
    using Columns = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    Columns around;
    // Nine columns, x outermost and z innermost. The comparison with the disturbed list is by
    // position, so this order matters.
    for (std::uint16_t x = 49; x <= 51; ++x)
        for (std::uint16_t z = 49; z <= 51; ++z)
            around.emplace_back(x, z);
    // Each case sets either recolour or carve. Ground at y 9 is disturbed by an edit whose top is
    // 6 but not by one whose top is 5. Downwards the reach is 10: a carve box starting at 19 still
    // touches the flat ground around the pillar, while one starting at 20 touches the pillar's own
    // column alone.
    const struct {
        const char* name;
        std::int64_t pillar_top;
        std::optional<GlobalCell> recolour;
        std::optional<GlobalCell> carve;
        Columns disturbed;
    } cases[] = {
        {"a one-cell edit on the ground: its column", kPlantGroundTop, GlobalCell{50, kPlantGroundTop, 50},
         std::nullopt, {{50, 50}}},
        {"ground 3 above the edit's top", kPlantGroundTop, GlobalCell{50, kPlantGroundTop - 3, 50}, std::nullopt,
         {{50, 50}}},
        {"ground 4 above it", kPlantGroundTop, GlobalCell{50, kPlantGroundTop - 4, 50}, std::nullopt, {}},
        // The carve's box reaches a cell around the pillar's top: from 19 (20) to 21 (22).
        {"ground 10 below the edit's bottom", 20, std::nullopt, GlobalCell{50, 20, 50}, around},
        {"ground 11 below it", 21, std::nullopt, GlobalCell{50, 21, 50}, {{50, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world = plant_world(c.pillar_top);
        if (c.recolour) {
            ASSERT_TRUE(WorldTestAccess::submit_system_intent(world, plant_recolour(*c.recolour, 1, 1)).submitted);
        } else {
            ASSERT_TRUE(world.submit_intent(plant_carve(*c.carve, 7)));
        }
        ASSERT_TRUE(world.tick());
        ASSERT_EQ(world.intents().pending_count(), 0u) << "committed in the tick";
        EXPECT_EQ(plant_disturbed(world), c.disturbed);
        EXPECT_TRUE(world.vegetation()->cover_scan.empty());
    }
}

TEST(WorldVegetationPhase, AHundredByHundredEditTakesTwoTicksOfScanning) {
    World world = plant_world();
    ASSERT_TRUE(WorldTestAccess::submit_system_intent(world, plant_recolour({10, kPlantGroundTop, 10}, 100, 100)).submitted);
    std::vector<std::size_t> disturbed;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(world.tick());
        disturbed.push_back(world.vegetation()->state.disturbed.size());
    }
    // The edit covers 10000 columns. The first tick scans 6000 of them, the second the remaining
    // 4000, and the third shows that nothing is added once the scan is done.
    EXPECT_EQ(disturbed, (std::vector<std::size_t>{6000, 10000, 10000}));
    EXPECT_TRUE(world.vegetation()->cover_scan.empty());
}

TEST(WorldVegetationPhase, CommittedAndRejectedAnswersClearTheirEntries) {
    World world = plant_world();
    plant_tree(world, 60, 60);
    plant_tick_until_request(world, 120);
    ASSERT_EQ(world.vegetation()->growth_in_flight.size(), 1u);
    // Copied, not referenced: the commit in the next tick erases the map entry, and the cell is
    // still needed to sample the volume.
    const GrowthRequest cell = world.vegetation()->growth_in_flight.begin()->second;
    ASSERT_TRUE(world.tick());
    EXPECT_TRUE(world.vegetation()->growth_in_flight.empty()) << "committed";
    EXPECT_EQ(world.terrain().volume.sample(cell.cell)->material, eco::kWood);
    EXPECT_EQ(world.vegetation()->state.organisms.front().grown, 1) << "the organism checked its cell";
    EXPECT_TRUE(world.vegetation()->cover_scan.empty()) << "a growth commit scans no cover";

    // A door without its hinge is rejected in the tick that stages it.
    GrowthRequest waiting;
    // No organism 77 was planted. The entry is tied to the door by request id 5 alone, which shows
    // that a rejected answer clears its entry by id.
    waiting.organism = 77;
    WorldTestAccess::vegetation(world)->growth_in_flight.emplace(quarn_core::RequestId{5}, waiting);
    IntentRequest door = plant_carve({30, 30, 30}, 5);
    door.payload = IntentPayload{kIntentDoor, 0, DoorDescription{1, 1, kPlantStone, kPlantStone, kPlantStone}};
    ASSERT_TRUE(world.submit_intent(door));
    ASSERT_TRUE(world.tick());
    const auto outcome = world.intents().outcome(quarn_core::RequestId{5});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<IntentOutcome::Rejected>(outcome->value));
    EXPECT_TRUE(world.vegetation()->growth_in_flight.empty()) << "rejected";
}

} // namespace
} // namespace quarn_sim
