/*
 * Checks how a saved column water state is turned back into a working model. The terrain and the
 * state built here fit each other, floor by floor, so a change to one needs the matching change to
 * the other. Restoring directly gives an idle model with the saved counters, while a set-up that
 * carries a saved state also wakes the regions, and the next ticks continue the saved sequence. A
 * state that does not fit the terrain is refused with an error naming the place.
 */
#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;

// 1.0 in fixed point with 32 fraction bits, the form used for the saved volumes, the simulated
// time and the evaporation rate. 3 * kRestoreOne / 2 stands for 1.5.
constexpr std::uint64_t kRestoreOne = std::uint64_t{1} << 32;

// Wells at (4, 4) floor 10 and (6, 4) floor 12 in tile (0, 0).
quarn_voxel::Volume restore_terrain() { return water_fixtures::wells_volume({{4, 4, 10}, {6, 4, 12}}); }

quarn_protocol::ColumnWaterState restore_state() {
    quarn_protocol::ColumnWaterState s;
    s.version = 26;
    s.sequence = 5;
    s.rate = 2;
    s.column_width = 1;
    s.height_min = 0;
    s.height_max = 32;
    // A span is its volume, its floor and its column within the tile. The floors 10 and 12 must
    // equal those of the two wells.
    s.regions = {{0, 0, {{3 * kRestoreOne / 2, 10, 4 * 32 + 4}, {kRestoreOne / 4, 12, 4 * 32 + 6}}}};
    // The discharge has 16 fraction bits, not 32: 98304 / 65536 = 1.5 cells a second.
    s.springs = {{{4, 10, 4}, 98'304}};
    s.sources = {{6, 12, 4}};
    s.outlet_level = 25;
    s.simulated_seconds = 7 * kRestoreOne;
    s.added_volume = 3 * kRestoreOne;
    s.removed_volume = kRestoreOne / 2;
    s.unplaced_volume = 5 * kRestoreOne / 2;
    // The integer division drops a fraction, so the rate comes back just under 0.01 and is
    // compared with a tolerance.
    s.evaporation_rate = kRestoreOne / 100;
    s.evaporation_level = 4;
    return s;
}

TEST(ColumnWaterRestore, FailuresNameTheFirstOffender) {
    struct Case {
        const char* name;
        std::function<void(quarn_protocol::ColumnWaterState&)> change;
        bool setup_invalid;
        std::string message;
    };
    const std::string canonical = "column water restore failed: invalid canonical column water state: ";
    // Width 3 fails the state's own check, while width 2 passes it and fails the set-up check,
    // hence the other error type. Floor 11 lies inside the open segment from 10 but must match its
    // floor exactly, and column 1000 is x 8, z 31, which is rock. Of two absent regions the first
    // in the list, (0, -2), is named. A lone sink at x = -5 needs its tile (-1, 0) too.
    const Case cases[] = {
        {"version 25", [](auto& s) { s.version = 25; }, false, canonical + "version"},
        {"sequence 0", [](auto& s) { s.sequence = 0; }, false, canonical + "sequence or rate"},
        {"width 3", [](auto& s) { s.column_width = 3; }, false, canonical + "column width"},
        {"width 2", [](auto& s) { s.column_width = 2; }, true,
         "column water setup is invalid: column width must be 1 or 4"},
        {"a floor inside the segment but not its floor",
         [](auto& s) { s.regions[0].spans[0].floor = 11; }, false,
         "column water restore failed: saved span at region (0, 0) column 132 y 11 has no terrain span"},
        {"a span in rock", [](auto& s) { s.regions[0].spans[1].column = 1000; }, false,
         "column water restore failed: saved span at region (0, 0) column 1000 y 12 has no terrain span"},
        {"the second region not resident",
         [](auto& s) { s.regions.push_back({1, 0, {{kRestoreOne, 3, 0}}}); }, false,
         "column water restore failed: saved region (1, 0) is not resident in the recovered terrain"},
        {"a region at (3, -2)",
         [](auto& s) { s.regions.insert(s.regions.begin(), {0, -2, {{kRestoreOne, 3, 0}}}); s.regions.push_back({3, -2, {{kRestoreOne, 3, 0}}}); },
         false,
         "column water restore failed: saved region (0, -2) is not resident in the recovered terrain"},
        {"a source in missing terrain", [](auto& s) { s.sinks.push_back({-5, 10, 3}); }, false,
         "column water restore failed: saved region (-1, 0) is not resident in the recovered terrain"},
    };
    const auto terrain = restore_terrain();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = restore_state();
        c.change(state);
        ColumnWaterSetup s = water_fixtures::setup_over();
        s.saved_state = state;
        const auto result = ColumnWater::setup(terrain, s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::holds_alternative<ColumnWaterError::SetupInvalid>(result.error().value), c.setup_invalid);
        EXPECT_EQ(std::holds_alternative<ColumnWaterError::RestoreFailed>(result.error().value), !c.setup_invalid);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(ColumnWaterRestore, RestoredModelIsIdleAndKeepsTheSavedCounters) {
    const auto terrain = restore_terrain();
    auto params = water_fixtures::params();
    params.calm_ticks_to_idle = 40;
    auto restored = ColumnWater::restore(terrain, restore_state(), params);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    const ColumnWaterShared& shared = *ColumnWaterTestAccess::shared(*restored);
    EXPECT_EQ(shared.spring_level, 2);
    ASSERT_EQ(shared.setup.springs.size(), 1u);
    EXPECT_EQ(shared.setup.springs[0].discharge, 1.5);
    EXPECT_EQ(shared.setup.outlet_level, 25.0);
    EXPECT_EQ(shared.setup.evaporation_level, 4.0);
    EXPECT_NEAR(shared.setup.evaporation_rate, 0.01, 1e-9);
    EXPECT_EQ(shared.setup.model_params.calm_ticks_to_idle, 40u) << "the kept set-up is not multiplied";
    EXPECT_EQ(shared.water.simulated_seconds, 7.0);
    EXPECT_EQ(shared.water.added_volume, 3.0);
    EXPECT_EQ(shared.water.removed_volume, 0.5);
    EXPECT_EQ(shared.water.sequence, 5u);
    {
        auto locked = restored->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        const WaterColumns& model = *locked->model;
        EXPECT_EQ(model.unplaced_water(), 2.5);
        EXPECT_FALSE(model.has_changed_tiles());
        // Without this check the loop below would pass on a model with no regions.
        ASSERT_NE(model.region_count(), 0u);
        for (const auto& region : model.region_list()) {
            EXPECT_FALSE(region.awake);
            EXPECT_FALSE(region.asleep);
            // The model's idle threshold is three times the 40 in the parameters. Restored regions
            // start with that count already reached, so they are idle at once.
            EXPECT_EQ(region.calm_ticks, 120u);
        }
        EXPECT_EQ(model.column_segments(4, 4).front().volume, 1.5);
        EXPECT_EQ(model.column_segments(6, 4).front().volume, 0.25);
    }
    const auto frame = restored->latest_frame();
    EXPECT_EQ(frame->sequence, 5u);
    EXPECT_EQ(frame->simulated_seconds, 7.0);
    EXPECT_EQ(frame->added_volume_m3, 3.0 / 64.0);
    const auto& spans = *frame->regions.at({0, 0})->spans;
    ASSERT_EQ(spans.size(), 2u);
    // Volume 1.5 gives code 1.5 * 128 = 192, and 0.25 gives 32 in the second span.
    EXPECT_EQ(spans[0], (WaterSpan{10, 32, 4 * 32 + 4, 192, 0}));
    EXPECT_EQ(spans[1], (WaterSpan{12, 32, 4 * 32 + 6, 32, 0}));
}

TEST(ColumnWaterRestore, SetupWakesTheRestoredModelAndContinuesTheSequence) {
    const auto terrain = restore_terrain();
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.saved_state = restore_state();
    s.prewarm_seconds = 5.0; // not run on this path
    // This cell belongs to the well that is restored with 1.5, so a placed cell would show in the
    // volume checked below.
    s.initial_cells = {{4, 20, 4}};
    auto water = ColumnWater::setup(terrain, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    EXPECT_FALSE(water->prewarm().has_value());
    {
        auto locked = water->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        // Waking leaves out the regions without terrain, so they are expected to stay as restored.
        for (const auto& region : locked->model->region_list())
            EXPECT_EQ(region.awake, !region.terrain_missing);
        EXPECT_EQ(locked->model->column_segments(4, 4).front().volume, 1.5) << "no initial water is placed";
    }
    EXPECT_EQ(water->latest_frame()->sequence, 5u);
    // Three steps: the spring and the source add water, and the frame that shows it is number 6.
    const auto report = water->tick(terrain, {}, {}, 0.05);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->frame_sequence, 6u);
}

} // namespace
