/*
 * Checks that stepping a water model gives the same bits whatever the number of threads, and that
 * a failure inside a pooled pass reaches the caller as an exception. A reference run made without
 * a pool is compared with runs inside pools of one to eight threads, all starting from copies of
 * one random model. Each run ends in a snapshot of volumes, flows, caps, queue and step lengths.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <quarn_jobs/parallel_pool.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

// Everything the substeps write, as bytes, so that equal means bitwise equal.
struct ThreadsModelState {
    std::vector<double> volumes;
    std::vector<float> flows, caps, levels;
    std::vector<double> pending;
    std::vector<std::uint32_t> queue;
    std::vector<float> steps;

    bool operator==(const ThreadsModelState& o) const {
        auto same = [](const auto& a, const auto& b) {
            // Sizes are compared first, so memcmp stays within both lists; by bytes, 0.0 and -0.0
            // count as different.
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
        };
        return same(volumes, o.volumes) && same(flows, o.flows) && same(caps, o.caps) && same(levels, o.levels) &&
               same(pending, o.pending) && queue == o.queue && same(steps, o.steps);
    }
};

// Takes the model by value, so each run starts from the caller's unchanged state.
ThreadsModelState threads_run(WaterColumns model) {
    ThreadsModelState out;
    for (int step = 0; step < 3; ++step) {
        model.prepare_substeps();
        float remaining = 1.0f / 60.0f;
        // substep returns the time it used, so a step ends when the 1/60 is spent or after four
        // substeps.
        for (int sub = 0; sub < 4 && remaining > 0.0f; ++sub) {
            const float h = model.substep(remaining);
            out.steps.push_back(h);
            remaining -= h;
        }
    }
    out.volumes = lists(model).volumes;
    out.flows = lists(model).flows;
    out.caps = lists(model).surface_caps;
    out.levels = lists(model).surface_levels;
    for (const WaterRegion& r : lists(model).regions)
        out.pending.push_back(r.pending_volume);
    out.queue = lists(model).work.cap_relax_queue;
    // The wet depth rides along in steps, so it is compared bit for bit too.
    out.steps.push_back(lists(model).max_wet_depth);
    return out;
}

TEST(WaterColumnsThreads, AnyThreadCountGivesBitwiseEqualModels) {
    for (const bool sleepy : {false, true}) {
        SCOPED_TRACE(sleepy ? "with asleep regions" : "all awake");
        const WaterColumns model = fluid_fixtures::random_model(sleepy ? 7 : 11, 3, 3, 32, sleepy);
        // Several chunks per pass, a queue of caps and, when sleepy, border pairs.
        ASSERT_GT(lists(model).work.active_links.size(), 3u * 2048u);
        ASSERT_EQ(lists(model).work.boundary_pairs.empty(), !sleepy);
        const ThreadsModelState serial = threads_run(model);
        // With an empty queue, comparing the queues would prove nothing.
        ASSERT_FALSE(serial.queue.empty());
        for (const std::size_t threads : {1u, 2u, 4u, 8u}) {
            auto pool = quarn_jobs::ParallelPool::create(threads, "fluid-test-");
            const ThreadsModelState pooled = pool->install([&] { return threads_run(model); });
            EXPECT_TRUE(pooled == serial) << threads << " threads";
            // A model stepped from outside the pool's threads runs serially and agrees too.
            EXPECT_TRUE(threads_run(model) == serial);
        }
    }
}

TEST(WaterColumnsThreads, BrokenInvariantInAPooledPassReachesTheCaller) {
    WaterColumns model = fluid_fixtures::random_model(3, 2, 2, 32, false);
    // Valid indices end at links.size() - 1, so this entry points one past the last link.
    lists(model).work.active_links.push_back(static_cast<std::uint32_t>(lists(model).links.size()));
    auto pool = quarn_jobs::ParallelPool::create(4, "fluid-test-");
    EXPECT_THROW(pool->install([&] { return model.prepare_substeps(); }), quarn_core::InvariantError);
}

} // namespace
