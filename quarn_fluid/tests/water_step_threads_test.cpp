/*
 * Steps the same pond 600 times, first outside the pools created here and then inside pools of 1,
 * 2, 4 and 8 threads, and requires every recorded result to match. The model is passed by value,
 * so each run starts from one state and leaves the original untouched. Before the comparison, the
 * serial run's reports must show the intended kinds of work and its volume totals must stay near
 * the starting volume; otherwise equal results could come from runs in which little happened.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <quarn_jobs/parallel_pool.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

// Everything on: level of detail around an observer, catch-up, idling and sleeping.
WaterColumnsConfig step_threads_config() {
    WaterColumnsConfig c = fluid_fixtures::config();
    c.calm_ticks_to_idle = 60;
    c.flow_threshold = 0.05f;
    c.tier2_distance = 48.0f;
    c.tier4_distance = 96.0f;
    c.tier8_distance = 160.0f;
    c.catch_up_substeps = 8;
    c.sleep_min_samples = 30;
    c.settle_drift_base = 0.01f;
    c.settle_drift_per_throughput = 0.05f;
    c.settle_net_flow_tolerance = 0.05f;
    c.sleep_tolerance_base = 0.02f;
    c.sleep_tolerance_per_mean = 0.1f;
    c.sleep_tolerance_per_deviation = 3.0f;
    return c;
}

struct StepThreadsRun {
    std::vector<double> volumes;
    std::vector<float> flows;
    std::vector<WaterStepReport> reports;
    std::vector<double> totals;
    std::vector<std::uint8_t> flags;

    // memcmp compares the bits of the floating-point values, so even 0.0 against -0.0 is a
    // difference, and a rounding change from another order of summation fails the test.
    bool operator==(const StepThreadsRun& o) const {
        const auto same = [](const auto& a, const auto& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
        };
        return same(volumes, o.volumes) && same(flows, o.flows) && reports == o.reports && same(totals, o.totals) &&
               flags == o.flags;
    }
};

StepThreadsRun step_threads_run(WaterColumns model) {
    StepThreadsRun out;
    // Ten simulated seconds, in which the observer's x goes from 0 to 119.8. Totals are taken
    // after steps 0, 50 and so on to 550, and once more after the loop: 13 in all.
    for (int i = 0; i < 600; ++i) {
        // The observer walks across the pond, so tiers change and far regions catch up.
        lists(model).observers = {{double(i) * 0.2, 64.0}};
        out.reports.push_back(model.step(1.0 / 60.0));
        if (i % 50 == 0)
            out.totals.push_back(model.total_volume_cells());
    }
    out.volumes = lists(model).volumes;
    out.flows = lists(model).flows;
    // Bit 0 is awake, bit 1 asleep, bit 2 skipped, and the tier starts at bit 3: an awake, skipped
    // region of tier 2 gives 1 + 4 + 16 = 21.
    for (const WaterRegion& r : lists(model).regions)
        out.flags.push_back(std::uint8_t(r.awake | (r.asleep << 1) | (r.skipped << 2)) | std::uint8_t(r.tier << 3));
    out.totals.push_back(model.total_volume_cells());
    return out;
}

TEST(WaterStepThreads, APondWithAStreamStepsBitwiseEqualOnAnyPool) {
    WaterColumns model = fluid_fixtures::stream_pond(4, 4, step_threads_config());
    // The far row starts idle, for the stream to wake.
    for (WaterRegion& r : lists(model).regions)
        r.awake = r.tile.z != 3;
    const double start = model.total_volume_cells();
    const StepThreadsRun serial = step_threads_run(model);
    // The run exercises what it is meant to: several scan chunks, skipped steps, catch-up, idling.
    std::uint64_t skipped = 0, catch_up = 0, idle = 0, woken = 0;
    for (const WaterStepReport& r : serial.reports) {
        skipped += r.skipped_regions;
        catch_up += r.catch_up_regions;
        idle += r.regions_gone_idle;
        woken += r.regions_woken;
    }
    EXPECT_GT(serial.reports.front().active_link_count, 16384u);
    EXPECT_GT(skipped, 0u);
    EXPECT_GT(catch_up, 0u);
    EXPECT_GT(woken + idle, 0u);
    for (const double total : serial.totals)
        EXPECT_NEAR(total, start, 1e-9 * start);
    for (const std::size_t threads : {1u, 2u, 4u, 8u}) {
        auto pool = quarn_jobs::ParallelPool::create(threads, "fluid-step-");
        EXPECT_TRUE(pool->install([&] { return step_threads_run(model); }) == serial) << threads << " threads";
    }
}

} // namespace
