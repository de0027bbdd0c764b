/*
 * Drives whole steps of small ponds and checks the stages of a step against the report and the
 * model's lists. A step picks a tier for each region from the nearest observer, skips far regions
 * off their phase and adds up their missed time. It builds work lists of links and segments, cuts
 * the time into substeps, and replays missed time in regions that are near again. Parked tiles
 * beside awake regions come back on the way. The tests set the step count, observers and missed
 * times by hand, so each stage can be met in one or a few steps.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::flat_pond;
using allocation_fixtures::only_segment;
using allocation_fixtures::x_link;

constexpr double kStepDt = 1.0 / 60.0;

// Level of detail on: tier 2 from 100 columns, tier 4 from 200, tier 8 from 300; regions never
// go idle on their own.
WaterColumnsConfig step_lod_config() {
    WaterColumnsConfig c = fluid_fixtures::config();
    c.calm_ticks_to_idle = 1000000;
    c.tier2_distance = 100.0f;
    c.tier4_distance = 200.0f;
    c.tier8_distance = 300.0f;
    return c;
}

TEST(WaterStep, TiersFromTheNearestObserver) {
    struct Case {
        float tier2;
        std::vector<std::pair<double, double>> observers;
        std::uint8_t tier;
    };
    // Tile (0, 0) has its centre at column (16, 16).
    const Case cases[] = {
        {100.0f, {}, 1},
        {0.0f, {{1000.0, 16.0}}, 1},
        {-5.0f, {{1000.0, 16.0}}, 1},
        {100.0f, {{16.0, 116.0}}, 2},
        {100.0f, {{16.0 + 200.0, 16.0}}, 4},
        {100.0f, {{16.0 + 299.0, 16.0}}, 4},
        {100.0f, {{16.0, 16.0 - 300.0}}, 8},
        {100.0f, {{16.0 + 300.0, 16.0}, {20.0, 20.0}}, 1},
    };
    // A distance equal to a limit already belongs to the farther tier: 100 gives 2, 200 gives 4,
    // 299 still 4, and 300 gives 8. With two observers the one at (20, 20) is nearest and keeps
    // tier 1.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = step_lod_config();
        // The limits of 200 and 300 stay in place, so an observer 984 columns away would mean tier
        // 8; a tier 2 distance of zero or less turns all tiers off.
        cfg.tier2_distance = c.tier2;
        WaterColumns model = flat_pond(1, 1.0, cfg);
        lists(model).observers = c.observers;
        model.step(kStepDt);
        EXPECT_EQ(lists(model).regions[0].tier, c.tier) << c.tier2 << " " << c.observers.size();
        EXPECT_FALSE(lists(model).regions[0].skipped);  // step count 0 runs every tier
        EXPECT_EQ(lists(model).regions[0].skipped_time, 0.0f);
    }
}

TEST(WaterStep, FarRegionsRunOnTheirPhaseAndCountTheMissedTime) {
    WaterColumns model = flat_pond(1, 1.0, step_lod_config());
    lists(model).observers = {{16.0 + 400.0, 16.0}};
    lists(model).step_count = 8;
    float missed = 0.0f;
    for (std::uint64_t count = 8; count <= 16; ++count) {
        const WaterStepReport report = model.step(kStepDt);
        // At 400 columns the region has tier 8 and runs at counts 8 and 16. The seven steps
        // between are skipped and add up to about 0.117 s.
        const bool skipped = count != 8 && count != 16;
        EXPECT_EQ(lists(model).regions[0].skipped, skipped) << count;
        EXPECT_EQ(report.skipped_regions, skipped ? 1u : 0u);
        // A skipped region still counts as awake; it only has no segments or links in this step's
        // work.
        EXPECT_EQ(report.awake_regions, 1u);
        if (skipped)
            missed = std::min(missed + float(kStepDt), 1800.0f);
        // Running on its phase does not clear the missed time: at count 16 the sum of the seven
        // skipped steps is still there. It is added in float here as well, so the values match
        // exactly.
        EXPECT_EQ(lists(model).regions[0].skipped_time, missed) << count;
        // A skipped region has no work: the short report.
        EXPECT_EQ(report.active_segment_count, skipped ? 0u : kTileColumns);
    }
    // The loop leaves the step count at 17, a skipped step. Adding 1/60 s would give about
    // 1800.007, and the missed time is held at 1800.
    lists(model).regions[0].skipped_time = 1799.99f;
    model.step(kStepDt);
    EXPECT_EQ(lists(model).regions[0].skipped_time, 1800.0f);
}

TEST(WaterStep, SubstepsUntilTheTimeOrTheLimitIsUsed) {
    struct Case {
        float gravity;
        std::uint32_t max_substeps;
        double dt;
        std::uint32_t substeps;
        float leftover;
    };
    // Water 0.2 deep: the substep bound is 0.35 / sqrt(g x 0.25 x 1.25), 0.1 s at the default
    // gravity and 0.01 s at 3920.
    const Case cases[] = {
        {39.24f, 64, kStepDt, 1, 0.0f},
        {3920.0f, 1, kStepDt, 1, float(kStepDt) - 0.01f},
        {3920.0f, 64, kStepDt, 2, 0.0f},
        {3920.0f, 0, kStepDt, 0, float(kStepDt)},
        {39.24f, 64, 1e-10, 0, 1e-10f},
    };
    // With a bound of 0.01 s, a step of 0.0167 s takes two substeps, or one with 0.0067 s left
    // when the limit is 1. A limit of 0 leaves the whole step over, and 1e-10 s is too short for
    // any substep.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.gravity = c.gravity;
        cfg.max_substeps = c.max_substeps;
        WaterColumns model = flat_pond(1, 0.2, cfg);
        const WaterStepReport report = model.step(c.dt);
        EXPECT_EQ(report.substeps, c.substeps) << c.gravity << " " << c.max_substeps;
        EXPECT_NEAR(report.leftover_time, c.leftover, 1e-6f);
        EXPECT_GE(report.leftover_time, 0.0f);
        // The report counts the active segments and awake regions even in the cases where no
        // substep runs.
        EXPECT_EQ(report.active_segment_count, kTileColumns);
        EXPECT_EQ(report.awake_regions, 1u);
    }
}

TEST(WaterStep, QuietModelGivesTheShortReportAfterOneRebuild) {
    WaterColumns model = flat_pond(3, 1.0);
    lists(model).regions[0].awake = false;
    lists(model).regions[1].awake = false;
    lists(model).regions[2].awake = false;
    lists(model).regions[2].asleep = true;
    // A spring into the asleep region: far beyond the wake volume, but no rule runs this step.
    lists(model).regions[2].pending_volume = 50.0;
    lists(model).changed_tiles.clear();
    // Taken after the spring is set, so the total covers the 50.0 of pending volume; that is why
    // it can stay the same when a wake later moves it into the segments.
    const double total = model.total_volume_cells();
    const WaterStepReport report = model.step(kStepDt);
    // The short report leaves its counts at their defaults, even though region 2 is asleep.
    EXPECT_EQ(report, WaterStepReport{});
    EXPECT_FALSE(lists(model).lists_dirty);
    EXPECT_TRUE(lists(model).work.active_links.empty());
    EXPECT_TRUE(lists(model).regions[2].asleep);
    EXPECT_EQ(lists(model).regions[2].pending_volume, 50.0);
    EXPECT_EQ(model.total_volume_cells(), total);
    EXPECT_TRUE(lists(model).changed_tiles.empty());
    // The step count goes on through quiet steps too; the phases of the far tiers depend on it.
    EXPECT_EQ(lists(model).step_count, 1u);
    // The frozen segments are those of the asleep region.
    EXPECT_EQ(lists(model).work.frozen_ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                       {lists(model).regions[2].segment_start, lists(model).regions[2].segment_end}}));
    // Another wake brings the gathered water into the region's segments.
    EXPECT_TRUE(model.wake_region(2));
    EXPECT_EQ(lists(model).regions[2].pending_volume, 0.0);
    EXPECT_EQ(model.total_volume_cells(), total);
    EXPECT_GT(model.step(kStepDt).active_segment_count, 0u);
}

TEST(WaterStep, WorkListsTakeEachLinkOnceAndHoldSkippedNeighbours) {
    // Tile 0 near (tier 1), tile 1 at tier 2 and skipped at odd step counts, tile 2 idle.
    WaterColumns model = flat_pond(3, 1.0, step_lod_config());
    // The observer stands at x = -34: 50 columns from the centre of tile 0 and 82 from that of
    // tile 1, so a limit of 60 puts tile 0 in tier 1 and tile 1 in tier 2.
    lists(model).observers = {{16.0 - 50.0, 16.0}};
    lists(model).config.tier2_distance = 60.0f;
    lists(model).regions[2].awake = false;
    lists(model).step_count = 1;
    const std::uint32_t held = x_link(model, 31, 3);
    const std::uint32_t into_idle = x_link(model, 63, 3);
    lists(model).flows[held] = 0.5f;
    const std::uint32_t far_segment = only_segment(model, 32, 3);
    const double far_volume = lists(model).volumes[far_segment];
    const WaterStepReport report = model.step(kStepDt);
    ASSERT_TRUE(lists(model).regions[1].skipped);
    EXPECT_EQ(report.skipped_regions, 1u);
    EXPECT_EQ(lists(model).flows[held], 0.5f);
    EXPECT_EQ(lists(model).volumes[far_segment], far_volume);
    // A link between a running and a skipped region stays out of the work. Its flow and the water
    // beyond it are held until both sides can move together.
    EXPECT_EQ(lists(model).work.link_active[held], 0u);
    // Region 0's own links only: 31 x 32 + 32 x 31 of them.
    EXPECT_EQ(report.active_link_count, 2u * 31u * 32u);
    EXPECT_EQ(report.active_segment_count, kTileColumns);
    EXPECT_EQ(lists(model).work.touched_regions, (std::vector<std::uint32_t>{0}));
    // At the next (even) step tile 1 runs and its links into the idle tile 2 with it; every link
    // stands once in the list.
    model.step(kStepDt);
    EXPECT_EQ(lists(model).work.link_active[held], 1u);
    EXPECT_EQ(lists(model).work.link_active[into_idle], 1u);
    std::vector<std::uint32_t> sorted = lists(model).work.active_links;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Twice 1984 links inside tiles 0 and 1, and 32 on each of the two borders, 4032 in all. Both
    // running regions reach the border between them, so without the check for duplicates its links
    // would count twice.
    EXPECT_EQ(lists(model).work.active_links.size(), 2u * (2u * 31u * 32u) + 2u * 32u);
    // Region 2 is idle and has no work of its own, but the active border links can change its
    // water, so it counts as touched.
    EXPECT_EQ(lists(model).work.touched_regions, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(WaterStep, CatchUpReplaysMissedTimeInSlicesOfFourSeconds) {
    struct Case {
        float missed;
        std::uint32_t substeps;
        std::vector<float> after;
    };
    // Water 0.2 deep gives substeps of 0.1 s, so 40 cover 4 s.
    const Case cases[] = {
        {10.0f, 1000, {6.0f, 2.0f, 0.0f}},
        {0.2f, 1000, {0.2f, 0.2f}},
        {10.0f, 10, {9.0f, 8.0f}},
    };
    // Missed time of 10 s goes down by 4 s a step to 6, 2 and 0. With a limit of 10 substeps only
    // about 1 s is replayed, giving 9 and 8. A missed time of 0.2 s is left alone and not counted
    // as a catch-up.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = step_lod_config();
        cfg.catch_up_substeps = c.substeps;
        WaterColumns model = flat_pond(1, 0.2, cfg);
        lists(model).observers = {{16.0, 16.0}};
        lists(model).regions[0].skipped_time = c.missed;
        for (const float expected : c.after) {
            const WaterStepReport report = model.step(kStepDt);
            // The bound is a little under 0.1 s, about 0.09995, so ten substeps fall short of 1 s
            // by 0.0005. The tolerance leaves room for two such steps.
            EXPECT_NEAR(lists(model).regions[0].skipped_time, expected, 2e-3f) << c.missed << " " << c.substeps;
            EXPECT_EQ(report.catch_up_regions, c.missed > 0.2f ? 1u : 0u);
            EXPECT_FALSE(lists(model).catch_up_region.has_value());
            EXPECT_TRUE(lists(model).lists_dirty);
        }
    }
}

TEST(WaterStep, CatchUpTakesTheFourLargestWithTiesByRegion) {
    WaterColumnsConfig cfg = step_lod_config();
    cfg.catch_up_substeps = 1;
    WaterColumns model = flat_pond(5, 0.2, cfg);
    lists(model).observers = {{80.0, 16.0}};
    // Puts all five tiles in tier 1, so each of them could catch up and only the limit of four
    // leaves one out.
    lists(model).config.tier2_distance = 1e6f;
    const float missed[] = {2.0f, 3.0f, 2.0f, 5.0f, 2.0f};
    for (std::uint32_t r = 0; r < 5; ++r)
        lists(model).regions[r].skipped_time = missed[r];
    const WaterStepReport report = model.step(kStepDt);
    EXPECT_EQ(report.catch_up_regions, 4u);
    // Region 3 with 5 s and region 1 with 3 s come first; regions 0, 2 and 4 tie at 2 s and the
    // lower numbers win. The single substep allowed takes about 0.1 s off each.
    for (std::uint32_t r = 0; r < 4; ++r)
        EXPECT_LT(lists(model).regions[r].skipped_time, missed[r]) << r;
    EXPECT_EQ(lists(model).regions[4].skipped_time, 2.0f);
}

TEST(WaterStep, ParkedTileBesideTwoAwakeRegionsComesBackOnce) {
    auto terrain = std::make_shared<allocation_fixtures::MaskTerrain>(0, 16);
    for (std::int32_t x = 0; x < 3; ++x)
        terrain->masks[{x, 0}] = fluid_fixtures::flat_mask(16, 4);
    // Only the outer tiles become resident. Tile 1 has terrain but is entered as parked below,
    // with an awake region on either side.
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}, {2, 0}});
    ParkedTile tile;
    tile.columns.assign(kTileColumns, ParkedColumn{4, 12});
    tile.level = 5;
    // Floor 4 and level 5 make two wet cells in each column. This must agree with the level, and
    // the model's parked volume with the tile, or the total would change when the tile returns.
    tile.volume = 2.0 * kTileColumns;
    lists(model).parked[{1, 0}] = tile;
    lists(model).parked_volume = tile.volume;
    for (WaterRegion& r : lists(model).regions) {
        r.awake = true;
        r.expanded = true;
    }
    lists(model).lists_dirty = true;
    const double total = model.total_volume_cells();
    model.step(kStepDt);
    EXPECT_TRUE(lists(model).parked.empty());
    // Both neighbours ask for the tile, and a second return would show here as a fourth region and
    // in the total as its water counted twice.
    ASSERT_EQ(lists(model).regions.size(), 3u);
    EXPECT_TRUE(lists(model).tiles.contains({1, 0}));
    EXPECT_EQ(lists(model).parked_volume, 0.0);
    EXPECT_NEAR(model.total_volume_cells(), total, 1e-9 * total);
    allocation_fixtures::expect_invariants(model);
}

} // namespace
