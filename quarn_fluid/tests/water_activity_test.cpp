/*
 * Checks when regions of a flat or sloping pond stop being simulated and when they start again. A
 * calm region goes idle after enough ticks, while one with steady flows is sampled over a window
 * and falls asleep with its mean flows recorded. Flow on a border link, a head inside the region
 * or gathered pending volume brings them back. The tests write volumes, flows and region fields
 * straight into the model's lists, run step or a single query, then read the same lists and the
 * step report.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "allocation_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::flat_pond;
using allocation_fixtures::only_segment;
using allocation_fixtures::x_link;

constexpr double kActivityDt = 1.0 / 60.0;

// Sampling after three steps with tolerances so wide that every sampled window settles.
WaterColumnsConfig activity_sleepy_config(std::uint32_t samples) {
    WaterColumnsConfig c = fluid_fixtures::config();
    // A million ticks keeps the calm count out of play, so a region that stops being awake under
    // this configuration has fallen asleep and has not merely gone idle.
    c.calm_ticks_to_idle = 1000000;
    c.sleep_min_samples = samples;
    c.sleep_volume_tolerance = 1e9;
    c.settle_drift_base = 1e9f;
    c.settle_net_flow_tolerance = 1e9f;
    // Each border record's tolerance is built from these three: 0.01 plus 0.1 times the absolute
    // mean flow plus 2 times the standard deviation of the samples.
    c.sleep_tolerance_base = 0.01f;
    c.sleep_tolerance_per_mean = 0.1f;
    c.sleep_tolerance_per_deviation = 2.0f;
    return c;
}

// Two tiles with water sloping down along x, so every step moves water.
WaterColumns activity_slope(WaterColumnsConfig cfg) {
    WaterColumns model = flat_pond(2, 1.0, cfg);
    // Replaces the pond's even volume in both tiles: 6.0 at x = 0 down to 0.96 at x = 63, so every
    // column stays wet and neighbours differ by 0.08.
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 64; ++x)
            lists(model).volumes[only_segment(model, x, z)] = 6.0 - double(x) * 0.08;
    return model;
}

TEST(WaterActivity, CalmRegionsGoIdleAfterTheirCalmTicks) {
    struct Case {
        std::uint8_t tier;
        int steps;
    };
    // Four calm ticks to idle; a region of tier k is looked at every k-th step and counts k.
    const Case cases[] = {{1, 4}, {2, 3}, {4, 1}};
    // The step count starts at 0, when every tier runs. Tier 1 counts 1, 2, 3, 4 in four steps;
    // tier 2 counts 2, skips a step and reaches 4 in its third; tier 4 counts 4 at once.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.calm_ticks_to_idle = 4;
        cfg.tier2_distance = 100.0f;
        cfg.tier4_distance = 200.0f;
        cfg.tier8_distance = 300.0f;
        WaterColumns model = flat_pond(1, 1.0, cfg);
        // Indexed by tier: 150 columns lies between the tier 2 and tier 4 distances, 250 between
        // those of tiers 4 and 8. Slots 0 and 3 only fill the gaps.
        const double away[] = {0.0, 0.0, 150.0, 0.0, 250.0};
        lists(model).observers = {{16.0 + away[c.tier], 16.0}};
        int steps = 0;
        std::uint64_t gone = 0;
        // The bound of 10 steps ends the loop if the region never goes idle, and the step count
        // below then fails.
        while (lists(model).regions[0].awake && steps < 10) {
            gone += model.step(kActivityDt).regions_gone_idle;
            ++steps;
        }
        EXPECT_EQ(steps, c.steps) << int(c.tier);
        EXPECT_EQ(gone, 1u);
        // The tier 2 case has missed its second step, so the zero shows that missed time does not
        // outlive going idle.
        EXPECT_EQ(lists(model).regions[0].skipped_time, 0.0f);
        EXPECT_TRUE(lists(model).lists_dirty);
    }
}

TEST(WaterActivity, AFlowAtTheThresholdRestartsTheCalmCount) {
    WaterColumnsConfig cfg = fluid_fixtures::config();
    cfg.calm_ticks_to_idle = 4;
    WaterColumns model = flat_pond(1, 1.0, cfg);
    for (int i = 0; i < 3; ++i)
        model.step(kActivityDt);
    ASSERT_EQ(lists(model).regions[0].calm_ticks, 3u);
    // The count stands one short of the limit of 4, so another calm step would send the region
    // idle. This flow makes the same step zero the count instead.
    lists(model).flows[x_link(model, 4, 4)] = 1.0f;
    model.step(kActivityDt);
    EXPECT_EQ(lists(model).regions[0].calm_ticks, 0u);
    EXPECT_TRUE(lists(model).regions[0].awake);
}

TEST(WaterActivity, IdleRegionsWakeOnBorderFlowOrAnInternalHead) {
    struct Case {
        float border_flow;
        double head;
        bool wakes;
    };
    const Case cases[] = {{0.0f, 0.0, false}, {0.5f, 0.0, true}, {0.0f, 0.6, true}, {0.0f, 0.5, false}};
    // The head has to be above 0.5: with 0.6 column 33 holds 1.4 against 2.0 and the region wakes,
    // with exactly 0.5 it stays idle.
    for (const Case& c : cases) {
        WaterColumns model = flat_pond(2, 2.0);
        lists(model).regions[1].awake = false;
        // Column 32 stands on the border; its neighbour 33 inside the idle tile lies lower.
        lists(model).volumes[only_segment(model, 33, 5)] = 2.0 - c.head;
        lists(model).flows[x_link(model, 31, 5)] = c.border_flow;
        EXPECT_EQ(model.drives_internal_flow(only_segment(model, 32, 5), 1), c.head > 0.5);
        // The head lies between columns 32 and 33, both in tile 1. Column 31 in tile 0 stands
        // level with column 32, so for region 0 the answer is no in every case.
        EXPECT_FALSE(model.drives_internal_flow(only_segment(model, 32, 5), 0));
        const WaterStepReport report = model.step(kActivityDt);
        EXPECT_EQ(lists(model).regions[1].awake, c.wakes) << c.border_flow << " " << c.head;
        EXPECT_EQ(report.regions_woken, c.wakes ? 1u : 0u);
    }
}

TEST(WaterActivity, DrivesInternalFlowNeedsAWettedOpening) {
    struct Case {
        double high, low;
        bool drives;
    };
    // Column (7, 7) in a pond; floors at 4 and a minimum wet depth of 1/64: the higher side must wet
    // the opening.
    const Case cases[] = {{0.7, 0.0, true}, {0.01, 0.0, false}, {3.0, 2.45, true}, {3.0, 2.5, false}, {0.0, 0.7, true}};
    // The head counts in either direction but must exceed 0.5: 3.0 over 2.45 drives and 3.0 over
    // 2.5 does not, while an empty column beside water 0.7 deep drives too. Water 0.01 deep also
    // stays under the wet depth of 1/64, about 0.0156.
    for (const Case& c : cases) {
        WaterColumns model = flat_pond(1, c.low);
        lists(model).volumes[only_segment(model, 7, 7)] = c.high;
        EXPECT_EQ(model.drives_internal_flow(only_segment(model, 7, 7), 0), c.drives) << c.high << " " << c.low;
    }
}

TEST(WaterActivity, SteadyRegionsFallAsleepWithTheirMeanFlows) {
    WaterColumns model = activity_slope(activity_sleepy_config(3));
    // Sampling does not change the flows: a twin that never samples shows the sampled values.
    WaterColumns twin = activity_slope(activity_sleepy_config(0));
    const std::uint32_t inside = x_link(model, 10, 3);
    const std::uint32_t border = x_link(model, 31, 3);
    // Kept in float and added up in step order, because the means and the tolerance below are
    // compared for exact equality; sums in double could differ in the last bit.
    float sum_inside = 0.0f, sum_border = 0.0f, squares_border = 0.0f;
    WaterStepReport report;
    for (int i = 0; i < 3; ++i) {
        report = model.step(kActivityDt);
        twin.step(kActivityDt);
        sum_inside += lists(twin).flows[inside];
        sum_border += lists(twin).flows[border];
        squares_border += lists(twin).flows[border] * lists(twin).flows[border];
        if (i < 2) {
            EXPECT_EQ(lists(model).regions[0].sample_count, std::uint32_t(i + 1));
            EXPECT_EQ(report.regions_put_to_sleep, 0u);
        }
    }
    // The third sample completes the window for both regions in the same step. Everything checked
    // below exists only after that, hence the assert.
    ASSERT_EQ(report.regions_put_to_sleep, 2u);
    EXPECT_EQ(report.asleep_region_count, 2u);
    EXPECT_TRUE(lists(model).regions[0].asleep);
    EXPECT_FALSE(lists(model).regions[0].awake);
    EXPECT_TRUE(lists(model).lists_dirty);
    EXPECT_EQ(lists(model).regions[0].volume_snapshot.size(), kTileColumns);
    EXPECT_TRUE(lists(model).regions[0].flow_sums.empty());
    // Falling asleep treats the two kinds of link differently: a link inside the region takes its
    // mean flow over the window, while a border link keeps its last flow and has its mean stored
    // in the boundary record.
    EXPECT_EQ(lists(model).flows[inside], sum_inside / 3.0f);
    EXPECT_EQ(lists(model).flows[border], lists(twin).flows[border]);
    const auto& boundary = lists(model).regions[0].boundary;
    // One record for each of the 32 rows along the edge between the tiles. Both regions keep their
    // own set for the same links, as the check on region 1 shows.
    ASSERT_EQ(boundary.size(), 32u);
    EXPECT_TRUE(std::is_sorted(boundary.begin(), boundary.end(),
                               [](const BoundaryFlow& a, const BoundaryFlow& b) { return a.link < b.link; }));
    const auto record = std::find_if(boundary.begin(), boundary.end(), [&](const BoundaryFlow& b) { return b.link == border; });
    ASSERT_NE(record, boundary.end());
    const float mean = sum_border / 3.0f;
    EXPECT_GT(mean, 0.0f);
    EXPECT_EQ(record->mean_flow, mean);
    // The variance is the mean of the squares less the square of the mean. Rounding can push it
    // just below zero for a steady flow, and the square root would then give NaN, hence the clamp.
    EXPECT_EQ(record->tolerance,
              std::fabs(mean) * 0.1f + 0.01f + std::sqrt(std::max(squares_border / 3.0f - mean * mean, 0.0f)) * 2.0f);
    EXPECT_EQ(lists(model).regions[1].boundary.size(), 32u);
    // Asleep, the pair keeps its water still: the next step has nothing to simulate.
    EXPECT_EQ(model.step(kActivityDt).active_link_count, 0u);
}

// A sample count of 0 turns sampling off altogether: no sample is counted and no snapshot taken,
// though ten steps would fill a window of three several times over.
TEST(WaterActivity, WithoutSamplesNobodySleeps) {
    WaterColumns model = activity_slope(activity_sleepy_config(0));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(model.step(kActivityDt).regions_put_to_sleep, 0u);
    EXPECT_FALSE(lists(model).regions[0].asleep);
    EXPECT_EQ(lists(model).regions[0].sample_count, 0u);
    EXPECT_TRUE(lists(model).regions[0].volume_snapshot.empty());
}

TEST(WaterActivity, AsleepRegionsWakeOutsideTheirRecords) {
    struct Case {
        float border_flow;
        bool recorded;
        double pending;
        bool wakes;
    };
    const Case cases[] = {
        {0.1f, true, 0.0, false},  {2.0f, true, 0.0, true},   {-2.0f, true, 0.0, true},
        {0.0f, false, 0.0, true},  {0.0f, true, 0.7, true},   {0.0f, true, -0.7, true},
        {0.0f, true, 0.5, false},
    };
    // The records hold a mean of 0 and a tolerance of 0.5, so a flow of 0.1 is within them and 2.0
    // either way is not. A border link without a record wakes the region even at zero flow.
    // Pending volume wakes it at 0.7 of either sign, not at 0.5.
    for (const Case& c : cases) {
        WaterColumns model = flat_pond(2, 2.0);
        WaterRegion& asleep = lists(model).regions[1];
        asleep.awake = false;
        asleep.asleep = true;
        asleep.pending_volume = c.pending;
        const std::uint32_t watched = x_link(model, 31, 9);
        // The other 31 border links have a record in every case, so only the link in row 9 can
        // differ from one case to the next.
        for (std::int64_t z = 0; z < 32; ++z) {
            const std::uint32_t l = x_link(model, 31, z);
            if (c.recorded || l != watched)
                asleep.boundary.push_back({l, 0.0f, 0.5f});
        }
        lists(model).flows[watched] = c.border_flow;
        const WaterStepReport report = model.step(kActivityDt);
        EXPECT_EQ(lists(model).regions[1].awake, c.wakes) << c.border_flow << " " << c.recorded << " " << c.pending;
        EXPECT_EQ(lists(model).regions[1].asleep, !c.wakes);
        EXPECT_EQ(report.regions_woken, c.wakes ? 1u : 0u);
    }
}

TEST(WaterActivity, SettleTest) {
    struct Case {
        float sampled_time;
        double drift;
        float flow;
        bool settles;
    };
    // One segment (region of one column) with one link out of it to a second region.
    const Case cases[] = {
        {1.0f, 0.0, 0.0f, true},     {0.0f, 0.0, 0.0f, false},   {1.0f, 0.3, 0.0f, false},
        {1.0f, 0.1, 0.0f, false},    {1.0f, 0.1, 0.2f, false},   {1.0f, 0.05, 0.0f, true},
    };
    // A window with no sampled time does not settle even without drift. Over one second a drift of
    // 0.3 is past the volume tolerance of 0.2, 0.1 is within that but above the drift base of
    // 0.06, and 0.05 is below both.
    for (const Case& c : cases) {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.sleep_volume_tolerance = 0.2;
        cfg.settle_drift_base = 0.06f;
        cfg.settle_net_flow_tolerance = 0.1f;
        WaterColumns model = flat_pond(2, 1.0, cfg);
        WaterRegion& r = lists(model).regions[0];
        r.volume_snapshot.assign(r.segment_end - r.segment_start, 1.0);
        r.volume_snapshot[5] += c.drift;
        // Links, flow sums and square sums run in parallel, one entry per link. The sums are those
        // of four equal samples, so dividing by the sample count gives back the case's flow.
        r.links = {x_link(model, 31, 0)};
        r.flow_sums = {c.flow * 4.0f};
        r.flow_square_sums = {c.flow * c.flow * 4.0f};
        r.sample_count = 4;
        r.sampled_time = c.sampled_time;
        const auto means = model.settle_test(0);
        EXPECT_EQ(means.has_value(), c.settles) << c.sampled_time << " " << c.drift << " " << c.flow;
        if (means) {
            EXPECT_EQ(*means, std::vector<float>{c.flow});
        }
    }
}

TEST(WaterActivity, AVolumeDriftRestartsTheWindow) {
    WaterColumnsConfig cfg = activity_sleepy_config(3);
    cfg.sleep_volume_tolerance = 0.2;
    WaterColumns model = activity_slope(cfg);
    model.step(kActivityDt);
    model.step(kActivityDt);
    // Shifts the remembered volume instead of the water: the segment now seems to have lost about
    // 5.0 against a tolerance of 0.2, and the total volume is untouched.
    lists(model).regions[0].volume_snapshot[40] += 5.0;
    model.step(kActivityDt);
    // Each region is judged on its own window, so region 1 sleeps at its third sample while region
    // 0 throws its window away. The step after that takes a new snapshot and counts from 1.
    EXPECT_FALSE(lists(model).regions[0].asleep);
    EXPECT_TRUE(lists(model).regions[1].asleep);
    EXPECT_TRUE(lists(model).regions[0].volume_snapshot.empty());
    model.step(kActivityDt);
    EXPECT_EQ(lists(model).regions[0].sample_count, 1u);
    EXPECT_EQ(lists(model).regions[0].volume_snapshot.size(), kTileColumns);
}

} // namespace
