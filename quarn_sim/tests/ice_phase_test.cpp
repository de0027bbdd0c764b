/*
 * Covers the ice phase of a simulation tick, from choosing wet spans to freeze up to queuing
 * terrain edits. freeze_wet_spans is tested alone first; then IcePhaseRig calls run_ice_phase tick
 * by tick with a fake edit queue, while IceState carries the still-water timers, the sweep
 * position and the waiting batches from one tick to the next. Submitted edits do not reach the
 * terrain here: tests decide them and write cells by hand, which also lets them play a rejection.
 * Winter ticks freeze still tiles after a delay, spring ticks thaw, and a standing player cracks
 * and breaks the ice underfoot.
 */
#include <quarn_sim/ice/ice.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "column_water_test_access.hpp"
#include "snow_test_terrain.hpp"
#include "water_test_terrain.hpp"

namespace quarn_sim {
namespace {

using column_water::RegionSpans;
using column_water::WaterFrame;
using column_water::WaterSpan;
using quarn_voxel::GlobalCell;

constexpr quarn_voxel::MaterialId kPhaseIce = 9;
constexpr quarn_voxel::MaterialId kPhaseCracked = 10;
// Seasons are handed over as clock values; with the rig's season length of 1 the clock number is
// itself the season index.
constexpr std::uint64_t kPhaseSpring = 0;
constexpr std::uint64_t kPhaseWinter = 3;

// Rock in cells y 0..6 over 2 x 2 brick columns with a basin x, z 2..11, floor 4, banks up to 6.
quarn_voxel::Volume ice_phase_basin() {
    // Digging y 4 to 6 out of rock that ends at y 6 leaves banks as high as the upper ice layer,
    // so the ice has solid at its sides and gains no shore cells. The 10 x 10 columns then map
    // straight onto cell counts.
    auto volume = snow_test::flat_terrain(2, 2, 6);
    std::vector<GlobalCell> basin;
    for (std::int64_t x = 2; x <= 11; ++x)
        for (std::int64_t z = 2; z <= 11; ++z)
            for (std::int64_t y = 4; y <= 6; ++y)
                basin.push_back({x, y, z});
    snow_test::write_cells(volume, basin, quarn_voxel::kAir);
    return volume;
}

// The basin's water as published: floor 4, open up to `top`, `depth` in 1/128 cell.
std::shared_ptr<const RegionSpans> ice_phase_pond_spans(std::int32_t top = 64, std::uint16_t depth = 52) {
    // Each call makes a new record, even for equal arguments, and the phase treats a new record as
    // changed water. The column is packed as z * 32 + x, so (2, 2) becomes 66.
    auto record = std::make_shared<RegionSpans>();
    record->tile = {0, 0};
    record->source = {0, 0};
    std::vector<WaterSpan> spans;
    for (std::uint16_t z = 2; z <= 11; ++z)
        for (std::uint16_t x = 2; x <= 11; ++x)
            spans.push_back({4, top, static_cast<std::uint16_t>(z * 32 + x), depth, 0});
    record->spans = spans;
    return record;
}

IceSettings ice_phase_settings() {
    IceSettings s;
    s.max_freeze_depth = 0.5;
    s.thick_ice_depth = 0.2;
    // At 60 ticks a second, 10 s is 600 ticks, the span the delay tests work with.
    s.freeze_delay = 10.0;
    s.player_clearance = 1.0;
    s.ice_material = kPhaseIce;
    s.cracked_material = kPhaseCracked;
    return s;
}

std::size_t ice_phase_cells(const std::vector<std::vector<ReplaceIntent>>& waves, const quarn_voxel::Volume& v) {
    std::size_t n = 0;
    for (const auto& wave : waves)
        for (const auto& intent : wave)
            n += intent.cells(v).size();
    return n;
}

TEST(IceFreezeSpans, ShallowOpenPondFreezesByDepth) {
    // 52/128 - 0.5/128 of a 0.25 m cell: 0.1006 m of water; the ice starts at ceil(4.402) = 5.
    struct Case {
        const char* what;
        double thick_ice_depth, max_freeze_depth;
        std::int32_t top;
        std::size_t cells;
    };
    // Water 0.1006 m deep is thinner than 0.2 and gets ice at y 5 and 6, 2 x 100 cells; with the
    // threshold at 0.05 just y 5 freezes. A depth limit of 0.1 is already exceeded. In the last
    // case the open space ends at 40, below the setup's 64, which counts as a roof.
    const Case cases[] = {
        {"two layers under the thin depth", 0.2, 0.5, 64, 200},
        {"one layer over it", 0.05, 0.5, 64, 100},
        {"deeper than the freeze depth", 0.2, 0.1, 64, 0},
        {"under a roof", 0.2, 0.5, 40, 0},
    };
    const auto volume = ice_phase_basin();
    for (const Case& c : cases) {
        auto s = ice_phase_settings();
        s.thick_ice_depth = c.thick_ice_depth;
        s.max_freeze_depth = c.max_freeze_depth;
        const auto waves = freeze_wet_spans(volume, {1, 64}, nullptr, s, *ice_phase_pond_spans(c.top), {});
        EXPECT_EQ(ice_phase_cells(waves, volume), c.cells) << c.what;
        for (const auto& wave : waves)
            for (const auto& intent : wave)
                for (const auto& cell : intent.cells(volume))
                    EXPECT_TRUE(cell.y == 5 || cell.y == 6) << c.what;
    }
}

TEST(IceFreezeSpans, PlayerWithinTheClearanceKeepsWaterLiquid) {
    const auto volume = ice_phase_basin();
    auto s = ice_phase_settings();
    // 0.05 is less than the pond's 0.1006 m, so the ice is one layer thick and y 5 is the layer to
    // look at.
    s.thick_ice_depth = 0.05;
    s.player_clearance = 0.6;
    // Centre of column (6, 6) is (1.625, 1.625): columns 4..8 lie within 0.6 m along x.
    const std::array<double, 3> player{1.625, 1.5, 1.625};
    const auto waves = freeze_wet_spans(volume, {1, 64}, nullptr, s, *ice_phase_pond_spans(), {&player, 1});
    std::vector<GlobalCell> frozen;
    for (const auto& wave : waves)
        for (const auto& intent : wave)
            for (const auto& cell : intent.cells(volume))
                frozen.push_back(cell);
    EXPECT_FALSE(frozen.empty());
    for (const auto& c : frozen) {
        // Distance runs from the player to the column centre in x and z, without height. Column 8
        // has its centre at 8.5 * 0.25 = 2.125 m and stays liquid; column 9, at 2.375 m, freezes.
        const double dx = (c.x + 0.5) * 0.25 - player[0];
        const double dz = (c.z + 0.5) * 0.25 - player[2];
        EXPECT_GE(std::hypot(dx, dz), 0.6) << c.x << " " << c.z;
    }
    EXPECT_EQ(std::count(frozen.begin(), frozen.end(), GlobalCell{8, 5, 6}), 0) << "0.5 m away";
    EXPECT_EQ(std::count(frozen.begin(), frozen.end(), GlobalCell{9, 5, 6}), 1) << "0.75 m away";
}

TEST(IceFreezeSpans, AwakeWaterDoesNotFreeze) {
    const auto volume = water_fixtures::pond_and_stream_volume();
    auto water = column_water::ColumnWater::setup(volume, water_fixtures::pond_and_stream_setup());
    ASSERT_TRUE(water.has_value());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(water->tick(volume, {}, {}, 1.0 / 60.0).has_value());
    const auto frame = water->latest_frame();
    const auto tile = frame->regions.find({0, 0});
    ASSERT_NE(tile, frame->regions.end());
    auto s = ice_phase_settings();
    // A limit of 100 rules out depth as the reason for an empty result.
    s.max_freeze_depth = 100.0;
    const IceWaterSetup setup{1, 32};
    // Without a model the same spans do freeze, so the empty result further down must come from
    // the region's state, 1, which is awake.
    EXPECT_FALSE(freeze_wet_spans(volume, setup, nullptr, s, *tile->second, {}).empty())
        << "the spans alone would freeze";
    auto locked = water->try_lock_model();
    ASSERT_TRUE(locked.has_value());
    ASSERT_EQ(locked->model->region_state(0, 0), 1);
    EXPECT_TRUE(freeze_wet_spans(volume, setup, locked->model, s, *tile->second, {}).empty());
}

// Runs the phase tick by tick with a fake queue: submissions get ids from 1 and stay undecided
// until the test decides them.
struct IcePhaseRig {
    quarn_voxel::Volume terrain = ice_phase_basin();
    IceState state;
    std::vector<IcePlayer> players;
    // Tests swap span records in this frame between ticks, and resetting the pointer leaves the
    // phase without water to freeze or thaw.
    std::shared_ptr<WaterFrame> frame = std::make_shared<WaterFrame>();
    IceWaterSetup water_setup{1, 64};
    column_water::ColumnWater* water = nullptr;
    // An id not found here counts as decided, so clearing the list decides everything at once,
    // without telling the phase whether an edit was applied.
    std::vector<std::uint64_t> undecided;
    std::vector<ReplaceIntent> submitted;
    bool refuse = false;
    /// Submissions beyond this many are refused.
    std::size_t accept_limit = SIZE_MAX;
    std::uint64_t season = kPhaseWinter;

    IcePhaseRig() {
        state.settings = ice_phase_settings();
        frame->regions[{0, 0}] = ice_phase_pond_spans();
    }

    // Inputs are rebuilt from the rig's fields for each tick; what has to survive between ticks
    // sits in state.
    void tick(std::uint64_t t) {
        IcePhaseInputs in;
        in.tick = t;
        in.seed = 5;
        in.clock = season;
        in.season_length = 1;
        in.players = players;
        in.terrain = &terrain;
        in.frame = frame;
        in.water_setup = water_setup;
        in.water = water;
        in.decided = [this](std::uint64_t id) {
            return std::find(undecided.begin(), undecided.end(), id) == undecided.end();
        };
        // The id is the list length after the push, hence 1 for the first edit. Returning nullopt
        // means the queue took nothing, and neither list changes.
        in.submit = [this](const ReplaceIntent& intent) -> std::optional<std::uint64_t> {
            if (refuse || submitted.size() >= accept_limit)
                return std::nullopt;
            submitted.push_back(intent);
            undecided.push_back(submitted.size());
            return submitted.size();
        };
        run_ice_phase(state, in);
    }
    void decide_all() { undecided.clear(); }
};

TEST(IcePhase, StillTileFreezesAfterTheDelayWithNoWaveQueued) {
    IcePhaseRig rig;
    for (std::uint64_t t = 1; t <= 599; ++t)
        rig.tick(t);
    EXPECT_TRUE(rig.state.batches.empty());
    rig.tick(600);
    ASSERT_FALSE(rig.state.batches.empty()) << "599 ticks after it was first seen";
    // The wave planned in tick 600 leaves in tick 601, which puts the next batch at 601 + 120 =
    // 721.
    rig.tick(601);
    EXPECT_EQ(rig.submitted.size(), 1u);
    EXPECT_EQ(rig.submitted[0].to, kPhaseIce);
    EXPECT_EQ(rig.state.next_batch_tick, 721u);
    rig.decide_all();
    for (std::uint64_t t = 602; t < 721; ++t)
        rig.tick(t);
    EXPECT_EQ(rig.submitted.size(), 1u) << "120 ticks apart";

    IcePhaseRig queued;
    queued.refuse = true;
    // A wave that the queue keeps refusing. It adjoins the bank at x 1, so it is not lost for want
    // of support, and while it waits the tile is not planned, though 700 ticks exceed the delay.
    queued.state.batches.push_back({ReplaceIntent::new_box({2, 5, 2}, 0x010101, 0, kPhaseIce)});
    for (std::uint64_t t = 1; t <= 700; ++t)
        queued.tick(t);
    EXPECT_EQ(queued.state.batches.size(), 1u) << "no freeze while a wave waits";
}

TEST(IcePhase, ChangingSpanListsRestartTheDelay) {
    IcePhaseRig rig;
    for (std::uint64_t t = 1; t <= 2000; ++t) {
        // A swap every 300 ticks restarts the count before it can reach 600. The last one comes at
        // tick 1800, so 200 ticks have passed by tick 2000.
        if (t % 300 == 0)
            rig.frame->regions[{0, 0}] = ice_phase_pond_spans(); // equal content, a new record
        rig.tick(t);
    }
    EXPECT_TRUE(rig.state.batches.empty());
    EXPECT_TRUE(rig.submitted.empty());
    EXPECT_EQ(rig.state.still_water.at({0, 0}).since, 1800u);
    rig.season = kPhaseSpring;
    rig.tick(2001);
    EXPECT_TRUE(rig.state.still_water.empty()) << "outside winter the watch is cleared";
}

TEST(IcePhase, EvenTicksServeNearTilesOddTicksSweep) {
    IcePhaseRig rig;
    rig.frame->regions.clear();
    // Tiles are 32 cells or 8 m wide, so the player at x 4, z 4 stands in tile (0, 0), while tile
    // 10 starts at 80 m and does not count as near.
    for (std::int32_t x : {0, 10, 20})
        rig.frame->regions[{x, 0}] = ice_phase_pond_spans();
    rig.players.push_back({1, {4.0, 2.0, 4.0}});
    std::vector<std::optional<WaterTileKey>> sweep;
    for (std::uint64_t t = 1; t <= 7; ++t) {
        rig.tick(t);
        sweep.push_back(rig.state.sweep_key);
    }
    ASSERT_EQ(rig.state.near_tiles, (std::vector<WaterTileKey>{{0, 0}}));
    EXPECT_EQ(rig.state.near_cursor, 3u);
    // Odd ticks move the sweep through 0, 10 and 20 and wrap to 0 at tick 7. Ticks 2, 4 and 6
    // leave it in place and advance near_cursor instead, hence 3.
    const std::vector<std::optional<WaterTileKey>> expected{
        WaterTileKey{0, 0}, WaterTileKey{0, 0}, WaterTileKey{10, 0}, WaterTileKey{10, 0},
        WaterTileKey{20, 0}, WaterTileKey{20, 0}, WaterTileKey{0, 0}};
    EXPECT_EQ(sweep, expected);
    // The tick of the first sight is kept: later visits to (0, 0), by the sweep or as a near tile,
    // find the same record and leave it at 1.
    EXPECT_EQ(rig.state.still_water.at({0, 0}).since, 1u);
    EXPECT_EQ(rig.state.still_water.at({10, 0}).since, 3u);
    EXPECT_EQ(rig.state.still_water.at({20, 0}).since, 5u);
}

TEST(IcePhase, BusyWaterModelMakesTheRetryTile) {
    const auto volume = water_fixtures::wells_volume({{5, 5, 10}});
    auto setup = water_fixtures::setup_over(4);
    setup.sinks = {{5, 31, 5}};
    auto water = column_water::ColumnWater::setup(volume, setup);
    ASSERT_TRUE(water.has_value());
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard lock(quarn_sim::column_water::ColumnWaterTestAccess::shared(*water)->water_lock);
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    // The lock must really be held before the first tick; otherwise whether the model is busy
    // would depend on thread scheduling.
    while (!held)
        std::this_thread::yield();

    IcePhaseRig rig;
    // With no delay a tile is due the second time it is visited with the same record.
    rig.state.settings.freeze_delay = 0.0;
    rig.water = &*water;
    rig.water_setup = {4, 64};
    rig.frame->regions[{3, 0}] = ice_phase_pond_spans();
    rig.tick(1); // sweep: (0, 0) watched
    rig.tick(2); // sweep: (3, 0) watched
    rig.tick(3); // sweep: (0, 0) due, the model is busy
    // Checks between here and the join have to be EXPECT: an ASSERT would return while holder is
    // still joinable, and destroying a joinable thread ends the program.
    EXPECT_EQ(rig.state.held_tile, (std::optional<WaterTileKey>{WaterTileKey{0, 0}}));
    rig.tick(5);
    EXPECT_EQ(rig.state.held_tile, (std::optional<WaterTileKey>{WaterTileKey{0, 0}})) << "tried again";
    EXPECT_EQ(rig.state.sweep_key, (std::optional<WaterTileKey>{WaterTileKey{0, 0}})) << "ahead of the sweep";
    release = true;
    holder.join();
    rig.tick(7);
    EXPECT_FALSE(rig.state.held_tile.has_value());
    EXPECT_FALSE(rig.state.batches.empty()) << "the freeze ran with the model";

    IcePhaseRig spring;
    // In spring the held tile is dropped, and the sweep moves on from (0, 0) to (3, 0) instead of
    // serving it first.
    spring.state.held_tile = WaterTileKey{0, 0};
    spring.season = kPhaseSpring;
    spring.frame->regions[{3, 0}] = ice_phase_pond_spans();
    spring.state.sweep_key = WaterTileKey{0, 0};
    spring.tick(1);
    EXPECT_FALSE(spring.state.held_tile.has_value());
    EXPECT_EQ(spring.state.sweep_key, (std::optional<WaterTileKey>{WaterTileKey{3, 0}})) << "forgotten";
}

TEST(IcePhase, SpringThawsOneBoxPerActionSpacing) {
    IcePhaseRig rig;
    rig.season = kPhaseSpring;
    // The open space now ends at y 5, where the ice layer begins.
    rig.frame->regions[{0, 0}] = ice_phase_pond_spans(5);
    std::vector<GlobalCell> ice;
    for (std::int64_t x = 2; x <= 11; ++x)
        for (std::int64_t z = 2; z <= 11; ++z)
            ice.push_back({x, 5, z});
    snow_test::write_cells(rig.terrain, ice, kPhaseIce);
    snow_test::write_cells(rig.terrain, {{3, 6, 3}}, kPhaseCracked);
    // Deciding every tick keeps a pending edit from holding up the next, so the 120-tick spacing
    // alone sets the pace. The ice is never taken out of the terrain, so there is something to
    // thaw each time.
    for (std::uint64_t t = 1; t <= 300; ++t) {
        rig.tick(t);
        rig.decide_all();
    }
    ASSERT_EQ(rig.submitted.size(), 3u) << "ticks 1, 121 and 241";
    const ReplaceIntent& thaw = rig.submitted[0];
    // Base 1 and size 12 cover x and z 1 to 12, one column beyond the ice on each side; height 2
    // takes in the cracked cell at y 6. Bank rock inside the box stays, as it is neither source
    // material.
    EXPECT_EQ(thaw.base, (GlobalCell{1, 5, 1}));
    EXPECT_EQ(thaw.boxes[0], (ReplaceBox{0, 0, 0, 12, 2, 12}));
    EXPECT_EQ(thaw.from_a, kPhaseIce);
    EXPECT_EQ(thaw.from_b, kPhaseCracked);
    EXPECT_EQ(thaw.to, quarn_voxel::kAir);
}

TEST(IcePhase, IceUnderAStandingPlayerCracksThenBreaks) {
    IcePhaseRig rig;
    // Without a frame no water is frozen or thawed, so the submissions counted here come from the
    // player.
    rig.frame.reset();
    // Rates this high make a single tick enough to crack or to break.
    rig.state.settings.crack_rate_thin = 1e12;
    rig.state.settings.break_rate = 1e12;
    rig.state.settings.crack_radius = 2;
    rig.state.settings.break_radius = 1 | 0x80;
    snow_test::write_cells(rig.terrain, {{6, 6, 6}}, kPhaseIce);
    // Feet at cell (6, 7, 6): the cell under them is (6, 6, 6), over the basin's air.
    rig.players.push_back({4, {6.5 * 0.25, 7 * 0.25, 6.5 * 0.25}, true});
    rig.tick(1);
    ASSERT_EQ(rig.submitted.size(), 1u);
    // Radius 2 around column 6 gives columns 4 to 8, a side of 2 * 2 + 1 = 5. Both sources are
    // plain ice, so cells already cracked are left as they are.
    EXPECT_EQ(rig.submitted[0].base, (GlobalCell{4, 6, 4}));
    EXPECT_EQ(rig.submitted[0].boxes[0], (ReplaceBox{0, 0, 0, 5, 1, 5}));
    EXPECT_EQ(rig.submitted[0].from_a, kPhaseIce);
    EXPECT_EQ(rig.submitted[0].from_b, kPhaseIce);
    EXPECT_EQ(rig.submitted[0].to, kPhaseCracked);
    rig.tick(2);
    EXPECT_EQ(rig.submitted.size(), 1u) << "the pending crack blocks the player";

    rig.decide_all();
    // The fake queue applies nothing, so the test writes the crack itself; the phase chooses
    // between cracking and breaking by the material it finds under the feet.
    snow_test::write_cells(rig.terrain, {{6, 6, 6}}, kPhaseCracked);
    rig.tick(3);
    ASSERT_EQ(rig.submitted.size(), 2u);
    // Columns 5 to 7 are one to each side of the player, and y 5 to 6 reaches one cell below the
    // single layer of ice.
    EXPECT_EQ(rig.submitted[1].base, (GlobalCell{5, 5, 5})) << "a hole two cells deep";
    EXPECT_EQ(rig.submitted[1].boxes[0], (ReplaceBox{0, 0, 0, 3, 2, 3}));
    EXPECT_EQ(rig.submitted[1].to, quarn_voxel::kAir);

    rig.decide_all();
    snow_test::write_cells(rig.terrain, {{6, 5, 6}, {6, 4, 6}}, kPhaseCracked);
    // The ice now reaches down to y 4, so the floor cell is dug out to keep it hanging over air.
    // The hole then runs from y 4 to 6, three cells.
    snow_test::write_cells(rig.terrain, {{6, 3, 6}}, quarn_voxel::kAir);
    rig.tick(4);
    ASSERT_EQ(rig.submitted.size(), 3u);
    EXPECT_EQ(rig.submitted[2].base, (GlobalCell{5, 4, 5})) << "as deep as the ice";
    EXPECT_EQ(rig.submitted[2].boxes[0], (ReplaceBox{0, 0, 0, 3, 3, 3}));

    rig.decide_all();
    // The cracked ice is still there and nothing is pending; the standing flag is the one change.
    rig.players[0].standing = false;
    rig.tick(5);
    EXPECT_EQ(rig.submitted.size(), 3u) << "only a standing player";
}

TEST(IcePhase, WholeWaveGoesAtOnceAndRefusedIntentsWaitAtTheFront) {
    IcePhaseRig rig;
    // A delay this long keeps the pond from adding waves of its own, so the batches are just the
    // ones pushed here.
    rig.state.settings.freeze_delay = 1e9;
    std::vector<ReplaceIntent> wave;
    for (std::int64_t i : {2, 5, 8})
        wave.push_back(ReplaceIntent::new_box({i, 4, i}, 0x010101, 0, kPhaseIce)); // on the basin floor
    rig.state.batches.push_back(wave);
    rig.state.batches.push_back({ReplaceIntent::new_box({3, 4, 3}, 0x010101, 0, kPhaseIce)});
    rig.accept_limit = 1;
    rig.tick(1);
    ASSERT_EQ(rig.submitted.size(), 1u);
    // The accepted intent has left the first wave; the other two stay at the front in their order,
    // ahead of the second wave, for the batch tick at 1 + 120 = 121.
    ASSERT_EQ(rig.state.batches.size(), 2u);
    EXPECT_EQ(rig.state.batches.front(), (std::vector<ReplaceIntent>{wave[1], wave[2]}));
    rig.accept_limit = SIZE_MAX;
    rig.decide_all();
    for (std::uint64_t t = 2; t < 121; ++t)
        rig.tick(t);
    EXPECT_EQ(rig.submitted.size(), 1u);
    rig.tick(121);
    ASSERT_EQ(rig.submitted.size(), 3u) << "the rest of the wave in one tick";
    EXPECT_EQ(rig.submitted[1], wave[1]);
    EXPECT_EQ(rig.submitted[2], wave[2]);
    EXPECT_EQ(rig.state.batches.size(), 1u) << "the next wave waits for these";
    // One tick later is too early for another batch, and the two edits are still undecided.
    rig.tick(122);
    EXPECT_EQ(rig.submitted.size(), 3u);
}

TEST(IcePhase, WavesWithoutSupportAfterARejectionAreDropped) {
    IcePhaseRig rig;
    rig.state.settings.freeze_delay = 1e9;
    snow_test::write_cells(rig.terrain, {{9, 20, 10}}, snow_test::kRock);
    std::vector<FreezeSpan> ring;
    for (std::int64_t x = 10; x <= 14; ++x)
        for (std::int64_t z = 10; z <= 14; ++z)
            if (x == 10 || x == 14 || z == 10 || z == 14)
                ring.push_back({x, z, 20, 1});
    // Three waves, each hanging on the ice of the one before; just the first touches the rock.
    // Their order in batches has to match the plan.
    for (auto& wave : plan_freeze_waves(rig.terrain, ring, {10, 10, 14, 14}, kPhaseIce))
        rig.state.batches.push_back(std::move(wave));
    ASSERT_EQ(rig.state.batches.size(), 3u);
    // The first wave is decided but its ice never appears, so the second and third have nothing to
    // hang on. They are dropped without being submitted; left in place, they would keep the tile
    // from being planned.
    for (std::uint64_t t = 1; t <= 500; ++t) {
        rig.tick(t);
        rig.decide_all(); // rejected: the terrain never changes
    }
    EXPECT_EQ(rig.submitted.size(), 1u);
    EXPECT_TRUE(rig.state.batches.empty()) << "the unsupported waves are gone";
    // Planning needs an empty batch list, which the drop has provided. The pond's record has not
    // changed during the loop, so without a delay it is due at once.
    rig.state.settings.freeze_delay = 0.0;
    rig.tick(501);
    EXPECT_FALSE(rig.state.batches.empty()) << "freezing goes on";
}

} // namespace
} // namespace quarn_sim
