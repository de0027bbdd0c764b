// Passes run inline by the tick (no worker), so every case is exact.

#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <quarn_protocol/column_water_wire.hpp>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;
using water_fixtures::Well;

constexpr double kPassStep = 1.0 / 60.0;
// The f32 nearest to 1/60 is slightly above the f64 value, about 0.0166666675 against
// 0.0166666667, so one tick of this length completes one whole step. With a value below 1/60 the
// first tick could end without a step.
const double kPassTickDt = double(1.0f / 60.0f); // the world's f32 widened

// Builds the water under test from a set-up that is expected to be accepted. The error text is
// evaluated just when the check fails, so error() is not called on a success.
ColumnWater pass_driver(const quarn_voxel::Volume& volume, const ColumnWaterSetup& s) {
    auto water = ColumnWater::setup(volume, s);
    EXPECT_TRUE(water.has_value()) << water.error().message();
    return std::move(*water);
}

// The volume of the lowest segment of terrain column (x, z).
double pass_well_volume(ColumnWater& water, std::int64_t x, std::int64_t z) {
    // The lock lives in this local, so the model stays locked until the helper returns and the
    // next helper or tick finds it free again.
    auto locked = water.try_lock_model();
    EXPECT_TRUE(locked.has_value());
    const auto segments = locked->model->column_segments(x, z);
    // -1.0 marks a column without segments. A dry well still has a segment of volume 0.0, so a
    // test can tell the two apart.
    return segments.empty() ? -1.0 : segments.front().volume;
}

// Overwrites the volume of the lowest segment directly, so a test can start from an exact depth.
// It returns void because the ASSERT macros need that; a failed ASSERT leaves this helper but not
// the calling test.
void pass_set_well_volume(ColumnWater& water, std::int64_t x, std::int64_t z, double volume) {
    auto locked = water.try_lock_model();
    ASSERT_TRUE(locked.has_value());
    const auto range = locked->model->column_segment_range(x, z);
    ASSERT_TRUE(range.has_value());
    locked->model->set_segment_volume(range->first, volume);
    // The tile is fixed at (0, 0), so the helper suits columns with x and z from 0 to 31. For a
    // column elsewhere the wrong tile would be marked.
    locked->model->mark_tile_changed(WaterTileKey{0, 0});
}

TEST(ColumnWaterTick, BadDtFailsFirstAndChangesNothing) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    // The same brick goes into both change lists, so a tick that recorded its terrain changes
    // before checking dt would show up in pending_updates or frames_needed below.
    const quarn_voxel::BrickCoord changed[] = {{0, 0, 0}};
    const std::string positive = "column water setup is invalid: tick dt must be positive";
    const std::string bounded = "column water setup is invalid: tick dt must be at most 1 second";
    // Zero, negatives, NaN and both infinities get the first text, even +infinity, so finiteness
    // is judged before the upper bound. The bound is inclusive: nextafter(1.0, 2.0) is the first
    // double above 1 and is refused, while a dt of exactly 1.0 runs in the backlog test.
    const std::pair<double, std::string> cases[] = {
        {0.0, positive}, {-0.0, positive}, {-1.0, positive}, {std::nan(""), positive},
        {std::numeric_limits<double>::infinity(), positive}, {-std::numeric_limits<double>::infinity(), positive},
        {std::nextafter(1.0, 2.0), bounded}, {1e308, bounded},
    };
    for (const auto& [dt, message] : cases) {
        SCOPED_TRACE(dt);
        const auto result = water.tick(volume, changed, changed, dt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), message);
    }
    // Eight refused ticks in a row leave the clock, the queued terrain updates, the frame request
    // and the step count as they were after set-up.
    EXPECT_EQ(ColumnWaterTestAccess::shared(water)->clock.pending_seconds, 0.0);
    EXPECT_TRUE(ColumnWaterTestAccess::shared(water)->pending_updates.empty());
    EXPECT_FALSE(ColumnWaterTestAccess::shared(water)->water.frames_needed);
    EXPECT_EQ(water.try_lock_model()->model->steps_taken(), 0u);
    // The smallest positive subnormal is a valid dt.
    const auto tiny = water.tick(volume, {}, {}, std::numeric_limits<double>::denorm_min());
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->steps, 0u);
}

TEST(ColumnWaterTick, StepsPerPassAndTheBacklog) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    struct Case {
        double dt;
        std::uint32_t steps;
        double dropped;
    };
    // dt 0.05 holds three steps of 1/60 s and they all run. dt 0.2 holds twelve, but a pass stops
    // at six: 0.1 s is simulated and the other 0.1 s is reported as dropped. dt 1.0 likewise
    // simulates 0.1 s and drops 0.9 s. dt 0.01 is shorter than a step, so it waits and nothing is
    // dropped.
    const Case cases[] = {{kPassTickDt, 1, 0.0}, {0.05, 3, 0.0}, {0.2, 6, 0.1}, {0.01, 0, 0.0}, {1.0, 6, 0.9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        ColumnWaterSetup s = water_fixtures::setup_over();
        s.initial_cells = {{4, 10, 4}};
        ColumnWater water = pass_driver(volume, s);
        const auto report = water.tick(volume, {}, {}, c.dt);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->steps, c.steps);
        EXPECT_EQ(report->stepped, c.steps != 0);
        EXPECT_EQ(report->last_step.has_value(), c.steps != 0);
        EXPECT_NEAR(report->dropped_seconds, c.dropped, 1e-9);
        // Simulated time follows the steps that ran, not the dt asked for: dt 0.2 and dt 1.0 both
        // give 0.1 s.
        EXPECT_NEAR(ColumnWaterTestAccess::shared(water)->water.simulated_seconds, c.steps * kPassStep, 1e-12);
        // Taken reports are reset; the dropped time stays.
        const auto next = water.tick(volume, {}, {}, 1e-6);
        // The extra microsecond is too little to complete a step in any of the five cases, so zero
        // steps here prove that dropped time is not caught up later.
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->steps, 0u);
        EXPECT_FALSE(next->last_step.has_value());
        EXPECT_NEAR(next->dropped_seconds, c.dropped, 1e-9);
    }
}

// Frames normally come out when the step phase returns to 0, once in three steps. The test holds
// the phase at 1 and then uses passes of 1 ms, too short to complete a step, so a new frame can
// come from the terrain change alone.
TEST(ColumnWaterTick, TerrainChangeAlonePublishesWithoutStepping) {
    auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    ASSERT_TRUE(water.tick(volume, {}, {}, kPassTickDt).has_value()); // phase 1: no frame
    pass_set_well_volume(water, 4, 4, 2.0);
    // Without a terrain change a pass in phase 1 does not publish.
    ASSERT_TRUE(water.tick(volume, {}, {}, 1e-3).has_value());
    // The new volume waits in the model: its tile is marked, but neither a step nor a terrain
    // change has asked for a frame.
    EXPECT_EQ(water.latest_frame()->sequence, 1u);
    EXPECT_FALSE(ColumnWaterTestAccess::shared(water)->water.frames_needed);

    // Deepen the well by two cells; only the second list names the brick.
    volume = water_fixtures::wells_volume({{4, 4, 8}});
    const quarn_voxel::BrickCoord named[] = {{0, 0, 0}, {0, 5, 0}}; // the second lies above the range
    const auto report = water.tick(volume, {}, named, 1e-3);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->steps, 0u);
    EXPECT_TRUE(ColumnWaterTestAccess::shared(water)->water.frames_needed);
    // The model counts volume in cells. A cell is 0.25 m on a side and holds 1/64 cubic metre, so
    // the two cells make 2/64.
    EXPECT_DOUBLE_EQ(report->total_volume_m3, 2.0 / 64.0);
    const auto frame = water.latest_frame();
    EXPECT_EQ(frame->sequence, 2u);
    EXPECT_EQ(report->frame_sequence, 2u);
    EXPECT_EQ(report->regions_published, 1u);
    // The water went down to the new floor.
    const auto& spans = *frame->regions.at({0, 0})->spans;
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].floor, 8);
    // Depth is coded in 1/128 of a cell, so 2.0 cells give 256. The volume is the same as before
    // although the floor moved from 10 to 8.
    EXPECT_EQ(spans[0].depth, 256);
    EXPECT_EQ(report->changed_columns, 0u) << "the second list does not reload";

    // A commit's brick reloads the tile: one column changed its segments, and every pass now
    // publishes.
    volume = water_fixtures::wells_volume({{4, 4, 6}});
    const quarn_voxel::BrickCoord committed[] = {{0, 0, 0}};
    const auto reloaded = water.tick(volume, committed, {}, 1e-3);
    ASSERT_TRUE(reloaded.has_value());
    // Deepening the well from 8 to 6 changes the segments of that one column. Its water still fits
    // there, so none is relocated.
    EXPECT_EQ(reloaded->changed_columns, 1u);
    EXPECT_EQ(reloaded->relocated_volume_m3, 0.0);
    EXPECT_GT(reloaded->terrain_refresh_time.count(), 0);
    const auto taken = water.tick(volume, {}, {}, 1e-3);
    ASSERT_TRUE(taken.has_value());
    // The refresh figures were taken by the previous report, so a pass without terrain changes
    // starts again from zero.
    EXPECT_EQ(taken->changed_columns, 0u);
    EXPECT_EQ(taken->terrain_refresh_time.count(), 0);
}

TEST(ColumnWaterTick, DepthCodes) {
    // The code is the depth times 128, rounded to the nearest whole number with halves going up,
    // and held within 0 to 65535. So 0.003 gives 0.384 and code 0, 0.004 gives 0.512 and code 1,
    // 1/256 gives exactly 0.5 and code 1, and 511.99 gives 65534.72 and code 65535. A negative
    // depth or NaN becomes 0 and reads as dry.
    const std::pair<double, std::uint16_t> cases[] = {
        {0.003, 0}, {0.004, 1}, {3.0, 384}, {1.0 / 256.0, 1}, {511.99, 65'535}, {1e9, 65'535},
        {-1.0, 0},  {std::nan(""), 0},     {0.0234375, 3},
    };
    for (const auto& [water, code] : cases) {
        SCOPED_TRACE(water);
        EXPECT_EQ(depth_code(water), code);
    }
}

TEST(ColumnWaterTick, SpanDepthIsCappedAtItsHeight) {
    // A span of height 3 (a closed pocket: rock above) holding volume 5 shows depth code 384; a
    // volume of 0.003 shows nothing, 0.004 shows code 1.
    const auto volume = water_fixtures::volume_of(0, 0, 0, 0, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        // true means rock. The column at x = 4 is open from y 10 to 12 with rock above, while
        // those at x = 6 and x = 8 are open from y 10 to the top of the range.
        if (z == 4 && (x == 4 || x == 6 || x == 8))
            return x == 4 ? !(y >= 10 && y < 13) : y < 10;
        return true;
    });
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}, {6, 10, 4}, {8, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    pass_set_well_volume(water, 4, 4, 5.0);
    pass_set_well_volume(water, 6, 4, 0.003);
    pass_set_well_volume(water, 8, 4, 0.004);
    auto& shared = *ColumnWaterTestAccess::shared(water);
    // region_output is called directly here and works on shared.water, so the test holds
    // water_lock itself, from after the last helper call to its end.
    std::lock_guard lock(shared.water_lock);
    const auto [hash, output] = region_output(shared, shared.water, {0, 0}, std::nullopt);
    EXPECT_EQ(hash, 0u);
    ASSERT_TRUE(output.has_value());
    ASSERT_EQ(output->size(), 1u);
    const RegionSpans& r = (*output)[0];
    EXPECT_EQ(r.tile, (WaterTileKey{0, 0}));
    EXPECT_EQ(r.source, (WaterTileKey{0, 0}));
    ASSERT_TRUE(r.spans.has_value());
    // Three wells hold water but two spans come out: the 0.003 at x = 6 rounds to code 0 and is
    // left out.
    ASSERT_EQ(r.spans->size(), 2u);
    // The fields are floor, top, column, depth code and flow, and the column is z * 32 + x within
    // the tile. Five cells of water are capped at the three cells of the pocket, so the code is 3
    // * 128 = 384 and not 640.
    EXPECT_EQ((*r.spans)[0], (WaterSpan{10, 13, 4 * 32 + 4, 384, 0}));
    EXPECT_EQ((*r.spans)[1], (WaterSpan{10, 32, 4 * 32 + 8, 1, 0}));
}

TEST(ColumnWaterTick, OutletCutsShallowExcessOfDeepOpenSegments) {
    // The surface of a well is its floor plus its volume. Around level 20 an excess of 0.3 is cut
    // but one of 0.6 is left. The well with floor 17 also reaches 20.3 and is left because it is
    // too shallow, and the last one ends at 19.5, under the level.
    const auto volume = water_fixtures::wells_volume({{2, 2, 15}, {4, 2, 15}, {6, 2, 17}, {8, 2, 15}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.outlet_level = 20.0;
    s.initial_cells = {{2, 15, 2}, {4, 15, 2}, {6, 17, 2}, {8, 15, 2}};
    ColumnWater water = pass_driver(volume, s);
    pass_set_well_volume(water, 2, 2, 5.3); // surface 20.3: cut to 20
    pass_set_well_volume(water, 4, 2, 5.6); // surface 20.6: left
    pass_set_well_volume(water, 6, 2, 3.3); // floor 17 is not below 16: left
    pass_set_well_volume(water, 8, 2, 4.5); // below the level: left
    // The volumes were written from outside the model's own steps, so the regions are woken to
    // make the coming step work on them. The outlet acts in that single step and does not wait for
    // the third one as sources and sinks do.
    water.try_lock_model()->model->wake_all();
    ASSERT_TRUE(water.tick(volume, {}, {}, kPassTickDt).has_value());
    EXPECT_DOUBLE_EQ(pass_well_volume(water, 2, 2), 5.0);
    EXPECT_DOUBLE_EQ(pass_well_volume(water, 4, 2), 5.6);
    EXPECT_DOUBLE_EQ(pass_well_volume(water, 6, 2), 3.3);
    EXPECT_DOUBLE_EQ(pass_well_volume(water, 8, 2), 4.5);
    // Counted in cells: 5.3 - 5.0 from the first well and nothing from the other three.
    EXPECT_NEAR(ColumnWaterTestAccess::shared(water)->water.removed_volume, 0.3, 1e-12);
}

TEST(ColumnWaterTick, SpringLevelSelectsOneGatedList) {
    const auto volume = water_fixtures::wells_volume({{2, 2, 10}, {4, 2, 10}, {6, 2, 10}, {8, 2, 10}, {10, 2, 10}});
    struct Case {
        std::uint8_t level;
        std::array<bool, 4> filled; // sources, gated 1, gated 2, gated 3
    };
    // The plain sources run at each level tried. The level picks one gated list and does not
    // include the lower ones, so level 2 fills the well at x = 6 but not the one at x = 4. Level 7
    // is above the last list and acts as 3.
    const Case cases[] = {{0, {true, false, false, false}},
                          {2, {true, false, true, false}},
                          {7, {true, false, false, true}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.level));
        ColumnWaterSetup s = water_fixtures::setup_over();
        s.sources = {{2, 10, 2}};
        s.gated_sources = {{{{4, 10, 2}}, {{6, 10, 2}}, {{8, 10, 2}}}};
        s.sinks = {{10, 10, 2}};
        // The sink's well starts with one cell, so that there is something to remove and the
        // removed volume comes to exactly 1/64 cubic metre.
        s.initial_cells = {{10, 10, 2}};
        s.spring_level = c.level;
        ColumnWater water = pass_driver(volume, s);
        ASSERT_TRUE(water.tick(volume, {}, {}, 2 * kPassStep).has_value());
        EXPECT_EQ(pass_well_volume(water, 2, 2), 0.0) << "no exchange before the third step";
        // This is the third step. Sources fill, sinks empty and the phase returns to 0 in the same
        // pass, so the latest frame already carries the new totals.
        ASSERT_TRUE(water.tick(volume, {}, {}, kPassTickDt).has_value());
        const std::int64_t xs[] = {2, 4, 6, 8};
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(pass_well_volume(water, xs[k], 2), c.filled[k] ? 1.0 : 0.0) << "well " << k;
        EXPECT_EQ(pass_well_volume(water, 10, 2), 0.0);
        const auto frame = water.latest_frame();
        const double filled = double(std::count(c.filled.begin(), c.filled.end(), true));
        EXPECT_DOUBLE_EQ(frame->added_volume_m3, filled / 64.0);
        EXPECT_DOUBLE_EQ(frame->removed_volume_m3, 1.0 / 64.0);
    }
}

TEST(ColumnWaterTick, SpringsAddNothingWhileTheirRegionIsSkipped) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.model_params.tier2_distance = 1.0f;
    s.model_params.tier4_distance = 2.0f;
    s.model_params.tier8_distance = 3.0f;
    s.springs = {{{4, 10, 4}, 6.0}};
    s.initial_cells = {{4, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    water.try_lock_model()->model->wake_all();
    // The observer is far beyond the tier 8 distance of 3, which slows the region to one step in
    // eight. With no observer at all the region would run at tier 1 and nothing would be skipped.
    const std::pair<double, double> far[] = {{1000.0, 1000.0}};
    water.set_observers(far);
    int unskipped = 0;
    for (int i = 0; i < 16; ++i) {
        const auto report = water.tick(volume, {}, {}, kPassTickDt);
        ASSERT_TRUE(report.has_value());
        ASSERT_TRUE(report->last_step.has_value());
        // Each tick of this length runs one step, so last_step describes exactly that step and no
        // skipped one is missed in the count.
        unskipped += report->last_step->skipped_regions == 0 ? 1 : 0;
    }
    EXPECT_EQ(unskipped, 2); // tier 8: one step in eight
    // A spring of 6 cells a second gives 0.1 cell a step. Two working steps out of sixteen add 0.2
    // cell, so the skipped steps are not made up for afterwards.
    EXPECT_DOUBLE_EQ(ColumnWaterTestAccess::shared(water)->water.added_volume, unskipped * 6.0 * kPassStep);
}

TEST(ColumnWaterTick, EvaporationRunsEvery600Steps) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.evaporation_rate = 0.01;
    s.evaporation_level = 0.0;
    s.initial_cells = {{4, 10, 4}, {4, 11, 4}};
    ColumnWater water = pass_driver(volume, s);
    for (int pass = 0; pass < 99; ++pass)
        ASSERT_TRUE(water.tick(volume, {}, {}, 0.1).has_value()); // 6 steps each
    // 99 passes of six steps make 594 steps, six short of the interval, so nothing may have
    // evaporated yet.
    EXPECT_EQ(ColumnWaterTestAccess::shared(water)->water.removed_volume, 0.0);
    ASSERT_TRUE(water.tick(volume, {}, {}, 0.1).has_value());
    // rate x 10 s from the one open segment above the level.
    EXPECT_NEAR(ColumnWaterTestAccess::shared(water)->water.removed_volume, 0.1, 1e-12);
    // The two stacked initial cells make 2.0 in one column. 600 steps are 10 s, and 0.01 a second
    // takes 0.1 from it.
    EXPECT_NEAR(pass_well_volume(water, 4, 4), 1.9, 1e-12);
    EXPECT_EQ(ColumnWaterTestAccess::shared(water)->water.evaporation_timer, 0.0);
}

TEST(ColumnWaterTick, SequenceStaysOneWhileFramesAreEmpty) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.sources = {{4, 10, 4}};
    s.initial_cells = {{4, 40, 4}}; // above the range: unplaced; the source loads the tile
    ColumnWater water = pass_driver(volume, s);
    EXPECT_EQ(water.unplaced_initial(), 1u);
    auto frame = water.latest_frame();
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_TRUE(frame->regions.empty());
    // Three steps: the frame publishes (phase 0); the source has filled the well.
    ASSERT_TRUE(water.tick(volume, {}, {}, 3 * kPassStep).has_value());
    const auto first_wet = water.latest_frame();
    EXPECT_NE(first_wet, frame);
    // The sequence does not rise because the frame being replaced was empty, so the first frame
    // with water still goes out as number 1.
    EXPECT_EQ(first_wet->sequence, 1u);
    EXPECT_EQ(first_wet->regions.size(), 1u);
    // An unchanged well publishes nothing.
    ASSERT_TRUE(water.tick(volume, {}, {}, 3 * kPassStep).has_value());
    // Compared by pointer: the phase came round to 0 again, but no new frame object was made.
    EXPECT_EQ(water.latest_frame(), first_wet);
    // A change gives sequence 2, sharing nothing but content.
    pass_set_well_volume(water, 4, 4, 2.5);
    const auto report = water.tick(volume, {}, {}, 3 * kPassStep);
    ASSERT_TRUE(report.has_value());
    // A frame with water is already out, so this change does raise the sequence.
    EXPECT_EQ(report->frame_sequence, 2u);
    EXPECT_EQ(water.latest_frame()->sequence, 2u);
}

TEST(ColumnWaterTick, EmptyPublicationsKeepSequenceOne) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    // The set-up has a sink but no water and no source, so there is nothing to show in a frame.
    s.sinks = {{4, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    const auto first = water.latest_frame();
    ASSERT_TRUE(water.tick(volume, {}, {}, 3 * kPassStep).has_value());
    const auto second = water.latest_frame();
    EXPECT_NE(second, first) << "an empty frame publishes while the sequence is 1";
    EXPECT_EQ(second->sequence, 1u);
    EXPECT_TRUE(second->changed.empty());
}

TEST(ColumnWaterTick, DriedTilesLeaveAndUnchangedTilesStayOut) {
    // Wells in tiles (0, 0) and (1, 0).
    const auto volume = water_fixtures::volume_of(0, 0, 1, 0, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        // A tile is 32 columns wide, so x = 36 is local column 4 of tile (1, 0). The two wells are
        // alike and differ in their tile alone.
        return !((x == 4 || x == 36) && z == 4 && y >= 10);
    });
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}, {36, 10, 4}};
    ColumnWater water = pass_driver(volume, s);
    auto& shared = *ColumnWaterTestAccess::shared(water);
    const auto first = water.latest_frame();
    ASSERT_EQ(first->regions.size(), 2u);
    const auto kept_entry = first->regions.at({1, 0});

    // The test edits the model and calls publish_frame without a tick around it, so it has to hold
    // the lock itself. The tiles to compare are passed by hand, which is why no tile is marked as
    // changed.
    std::lock_guard lock(shared.water_lock);
    const auto range = shared.water.model.column_segment_range(4, 4);
    ASSERT_TRUE(range.has_value());
    shared.water.model.set_segment_volume(range->first, 0.0);
    const auto [frame, count] = publish_frame(shared, shared.water, *first, std::vector<WaterTileKey>{{0, 0}, {1, 0}});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(count, 1u);
    // The dried tile is named in changed although its entry is gone from regions, so a reader can
    // tell that it must drop what it held for that tile.
    EXPECT_EQ(frame->changed, (std::vector<WaterTileKey>{WaterTileKey{0, 0}}));
    EXPECT_FALSE(frame->regions.contains({0, 0}));
    EXPECT_EQ(frame->regions.at({1, 0}), kept_entry) << "an unchanged tile keeps its shared entry";
    EXPECT_EQ(frame->sequence, 2u);
    // The earlier frame is untouched.
    EXPECT_EQ(first->regions.size(), 2u);
}

TEST(ColumnWaterSurface, LookupTable) {
    WaterFrame frame;
    // Tile (0, 0), column (3, 2): a dry-looking span (code 2) over a wet one (code 3), then a deep
    // span; column (4, 2): flow (1, -0.5) m/s.
    const std::uint16_t c = 2 * 32 + 3;
    // Both speeds are whole sixteenths, 16/16 and -8/16, so they survive the packing unchanged and
    // can be compared exactly.
    const std::uint16_t flow = quarn_protocol::pack_i8x2_sixteenths(1.0f, -0.5f);
    frame.regions[{0, 0}] = std::make_shared<const RegionSpans>(RegionSpans{
        {0, 0},
        std::vector<WaterSpan>{{4, 8, c, 2, 0}, {10, 14, c, 3, 0}, {20, 30, c, 256, 0}, {4, 30, c + 1, 128, flow}},
        {0, 0}});
    struct Case {
        const char* name;
        double x, y, z;
        std::optional<WaterSurface> expected;
    };
    const double cx = (3 + 0.5) * 0.25, cz = (2 + 0.5) * 0.25;
    // The surface is (floor + code / 128) * 0.25 m. A point is matched by its place between floor
    // and top, even when it is above the water: cell height 11 hits the span from 10 to 14, whose
    // surface is near 10.02. A point 0.1 m under a floor still hits, one 0.2 m under does not, and
    // the top itself is outside the span.
    const Case cases[] = {
        {"code 2 is dry", cx, 5 * 0.25, cz, std::nullopt},
        {"code 3 is wet", cx, 11 * 0.25, cz, WaterSurface{(10 + 3.0 / 128.0) * 0.25, 0.0f, 0.0f}},
        {"0.1 m below the floor", cx, (20 - 0.4) / 4.0, cz, WaterSurface{(20 + 2.0) * 0.25, 0.0f, 0.0f}},
        {"0.2 m below the floor", cx, (20 - 0.8) / 4.0, cz, std::nullopt},
        {"at the top", cx, 30 * 0.25, cz, std::nullopt},
        {"flow", cx + 0.25, 5 * 0.25, cz, WaterSurface{5 * 0.25, 1.0f, -0.5f}},
        {"a column without spans", cx + 0.5, 5 * 0.25, cz, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SurfaceLookup lookup(frame);
        EXPECT_EQ(surface_at(lookup, k.x, k.y, k.z), k.expected);
    }
    // All at once, in and out of runs of one column, with an absent tile between them: each point
    // answers as it does alone.
    std::vector<std::array<double, 3>> points;
    std::vector<std::optional<double>> expected;
    // The order repeats columns, goes back to earlier ones and mixes hits with misses, so an
    // answer kept over from the previous point would show. After case 3 a point at x = -1.0 falls
    // in tile (-1, 0), which this frame does not have.
    for (const std::size_t n : {0, 1, 1, 2, 3, 5, 4, 6, 0, 5, 5, 1}) {
        const Case& k = cases[n];
        points.push_back({k.x, k.y, k.z});
        expected.push_back(k.expected ? std::optional<double>(k.expected->height) : std::nullopt);
        if (n == 3) {
            points.push_back({-1.0, k.y, k.z});
            expected.push_back(std::nullopt);
        }
    }
    SurfaceLookup lookup(frame);
    // Prefilled with -1.0, which is neither a height in the table nor nullopt, so a slot that the
    // call left unwritten makes the comparison fail.
    std::vector<std::optional<double>> heights(points.size(), -1.0);
    surface_heights(lookup, points, heights);
    EXPECT_EQ(heights, expected);
    EXPECT_EQ(lookup.cached_tile(), (WaterTileKey{0, 0}));
}

TEST(ColumnWaterSurface, AbsentTileKeepsTheCache) {
    WaterFrame frame;
    // One span at local column 31 of row 0, with floor 0 and code 128: one cell of water, so the
    // surface is at 0.25 m.
    frame.regions[{-1, 0}] = std::make_shared<const RegionSpans>(
        RegionSpans{{-1, 0}, std::vector<WaterSpan>{{0, 8, 31, 128, 0}}, {-1, 0}});
    SurfaceLookup lookup(frame);
    EXPECT_FALSE(lookup.cached_tile().has_value());
    // Column (-1, 0) lies in tile (-1, 0), local column 31.
    const auto hit = surface_at(lookup, -0.1, 0.5, 0.1);
    // x = -0.1 m is -0.4 cells, which must round down to cell -1. Rounding towards zero would land
    // in tile (0, 0) and miss.
    ASSERT_TRUE(hit.has_value());
    EXPECT_DOUBLE_EQ(hit->height, 0.25);
    EXPECT_EQ(lookup.cached_tile(), (WaterTileKey{-1, 0}));
    EXPECT_FALSE(surface_at(lookup, 0.1, 0.5, 0.1).has_value()); // tile (0, 0) is absent
    // A miss on an absent tile leaves the cached tile in place, so crossing a gap does not lose
    // it.
    EXPECT_EQ(lookup.cached_tile(), (WaterTileKey{-1, 0}));
    // NaN and far coordinates land in some tile without failing.
    EXPECT_FALSE(surface_at(lookup, std::nan(""), 0.5, 1e300).has_value());
    EXPECT_EQ(lookup.cached_tile(), (WaterTileKey{-1, 0}));
}

} // namespace
