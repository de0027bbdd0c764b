#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <quarn_core/expect.hpp>

#include "fluid_fixtures.hpp"

namespace {

using namespace quarn_fluid::columns;

constexpr float kFlowStep = 1.0f / 60.0f;

TEST(LinkFlow, SubstepLengthFollowsTheDeepestOpening) {
    struct Case {
        std::uint32_t width;
        float max_wet, remaining, h;
    };
    const Case cases[] = {
        {1, 0.25f, 1.0f, 0.099949017f},
        {1, 16.0f, 1.0f, 0.012493627f},
        {1, 16.0f, kFlowStep, 0.012493627f},
        {1, 0.25f, kFlowStep, kFlowStep},   // below the bound: exactly the remaining time
        {4, 0.25f, 1.0f, 4.0f * 0.099949017f},  // four times longer
        {4, 16.0f, 1.0f, 4.0f * 0.012493627f},
    };
    for (const Case& c : cases) {
        WaterColumns model = fluid_fixtures::segments_model({{0, 4, true}}, {1.0}, fluid_fixtures::config(c.width));
        fluid_fixtures::activate_all(model);
        lists(model).max_wet_depth = c.max_wet;
        EXPECT_FLOAT_EQ(model.substep(c.remaining), c.h) << c.width << " " << c.max_wet << " " << c.remaining;
    }
    // A 1/60 s step at wet depth 16 takes the bound, then the rest; no link keeps the depth at 0.25.
    WaterColumns model = fluid_fixtures::segments_model({{0, 4, true}}, {1.0});
    fluid_fixtures::activate_all(model);
    lists(model).max_wet_depth = 16.0f;
    const float first = model.substep(kFlowStep);
    EXPECT_EQ(first, 0.012493627f);
    EXPECT_EQ(lists(model).max_wet_depth, 0.25f);
    EXPECT_EQ(model.substep(kFlowStep - first), kFlowStep - first);
    EXPECT_EQ(model.substep(std::numeric_limits<float>::quiet_NaN()), 0.099949017f);
}

TEST(LinkFlow, FlowAcrossAnOpening) {
    struct Case {
        const char* name;
        double volume_a, volume_b;
        float prior, flow;
    };
    const Case cases[] = {
        {"levels 3 and 1 across 0..4", 3.0, 1.0, 0.0f, 3.7932003f},
        {"levels 1 and 3: towards a", 1.0, 3.0, 0.0f, -3.7932003f},
        {"wetted below the least depth stops at once", 0.01, 0.0, 5.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaterColumns model = fluid_fixtures::segments_model({{0, 8, true}, {0, 8, true}}, {c.volume_a, c.volume_b});
        fluid_fixtures::set_links(model, {{0, 1, 0, 4, 0, 0, 0}});
        fluid_fixtures::activate_all(model);
        lists(model).flows[0] = c.prior;
        ASSERT_EQ(model.prepare_substeps(), std::fmax(0.25f, float(std::max(c.volume_a, c.volume_b))));
        EXPECT_EQ(model.substep(kFlowStep), kFlowStep);
        EXPECT_FLOAT_EQ(lists(model).flows[0], c.flow);
        // What leaves a arrives in b.
        EXPECT_NEAR(lists(model).volumes[0] + lists(model).volumes[1], c.volume_a + c.volume_b, 1e-12);
        EXPECT_NEAR(lists(model).volumes[0], c.volume_a - double(lists(model).flows[0]) * double(kFlowStep), 1e-12);
    }
}

TEST(LinkFlow, OutflowLimiter) {
    // a (0) sends over links 0 and 1 to b and c and receives from d over link 2. b, c and d hold
    // 0.1; with a at 0.1 too every level is equal and, without damping, the flows reach the
    // limiter unchanged.
    struct Case {
        double volume;
        double scale;
        float out_flow;
    };
    for (const Case& c : {Case{0.1, 0.25, 3.0f}, Case{0.0, 0.0, 0.0f}}) {
        WaterColumnsConfig cfg = fluid_fixtures::config();
        cfg.damping = 0.0f;
        WaterColumns model = fluid_fixtures::segments_model({{0, 8, true}, {0, 8, true}, {0, 8, true}, {0, 8, true}},
                                                            {c.volume, 0.1, 0.1, 0.1}, cfg);
        fluid_fixtures::set_links(model, {{0, 1, 0, 8, 0, 0, 0}, {0, 2, 0, 8, 0, 0, 1}, {3, 0, 0, 8, 0, 0, 0}});
        fluid_fixtures::activate_all(model);
        // 2 x 12 x 1/60 s = 0.4 column-cells out of a; 0.6 x 1/60 s into it.
        lists(model).flows = {12.0f, 12.0f, 0.6f};
        model.prepare_substeps();
        model.substep(kFlowStep);
        EXPECT_NEAR(lists(model).outflow_scales[0], c.scale, 1e-6);
        EXPECT_NEAR(lists(model).flows[0], c.out_flow, 1e-5);
        EXPECT_EQ(lists(model).flows[0], lists(model).flows[1]);
        // The flow into a is d's outflow: a's own scale never touches it.
        EXPECT_NEAR(lists(model).flows[2], 0.6f, 0.01f);
        EXPECT_EQ(lists(model).outflow_scales[3], 1.0);
        EXPECT_GE(lists(model).volumes[0], 0.0);
        EXPECT_NEAR(lists(model).volumes[0], std::max(0.0, c.volume + (0.6 - 2.0 * c.out_flow) / 60.0), 2e-4);
    }
}

TEST(LinkFlow, FrozenSegmentKeepsItsVolumeAndItsRegionCollectsTheBorder) {
    WaterColumns model = fluid_fixtures::segments_model({{0, 8, true}, {0, 8, true}}, {4.0, 1.0});
    lists(model).regions.push_back(lists(model).regions[0]);
    lists(model).regions[0].segment_end = 1;
    lists(model).regions[1].segment_start = 1;
    lists(model).regions[1].tile = {1, 0};
    lists(model).regions[1].awake = false;
    lists(model).regions[1].asleep = true;
    lists(model).regions[1].pending_volume = 0.5;
    fluid_fixtures::set_links(model, {{0, 1, 0, 8, 0, 1, 0}});
    fluid_fixtures::activate_all(model);
    lists(model).work.segment_frozen[1] = 1;
    lists(model).work.boundary_pairs = {{1, 1}};
    model.prepare_substeps();
    for (int i = 0; i < 20; ++i)
        model.substep(kFlowStep);
    EXPECT_EQ(lists(model).volumes[1], 1.0);
    EXPECT_LT(lists(model).volumes[0], 4.0);
    EXPECT_NEAR(lists(model).volumes[0] + lists(model).regions[1].pending_volume, 4.5, 1e-12);
}

TEST(LinkFlow, SurfaceLevelOfClosedSegments) {
    struct Case {
        bool open;
        double volume;
        float cap, level;
    };
    // Segment 0..4; its top cell holds volume - 3.
    const Case cases[] = {
        {false, 3.5, 6.0f, 4.5f},   // half full, cap 2 above the top: 1 higher
        {false, 3.5, 4.0f, 3.5f},   // cap at the top
        {false, 3.5, 2.0f, 3.5f},   // cap below the top
        {false, 4.0, 6.0f, 6.0f},   // full: the whole excess
        {false, 2.5, 9.0f, 2.5f},   // top cell dry
        {true, 3.5, 6.0f, 3.5f},    // open segments have no cap
        {false, 6.0, 5.0f, 7.0f},   // above its height, base rises further
    };
    for (const Case& c : cases) {
        WaterColumns model = fluid_fixtures::segments_model({{0, 4, c.open}}, {c.volume});
        lists(model).surface_caps[0] = c.cap;
        EXPECT_EQ(model.surface_level(0), c.level) << c.volume << " cap " << c.cap;
    }
}

TEST(LinkFlow, CapRelaxation) {
    // s (0) closed 0..4 with a wet top cell; n (1) its neighbour.
    struct Case {
        const char* name;
        bool linked, neighbour_open;
        double neighbour_volume;
        float neighbour_cap, cap;
    };
    const Case cases[] = {
        {"no links: its own top", false, true, 0.0, 0.0f, 4.0f},
        {"open neighbour above the top", true, true, 7.0, 0.0f, 7.0f},
        {"open neighbour below the top", true, true, 1.0, 0.0f, 4.0f},
        {"closed wet neighbour: its cap", true, false, 3.5, 5.5f, 5.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaterColumns model = fluid_fixtures::segments_model({{0, 4, false}, {0, 4, c.neighbour_open}}, {3.5, c.neighbour_volume});
        if (c.linked)
            fluid_fixtures::set_links(model, {{0, 1, 0, 4, 0, 0, 0}});
        lists(model).surface_caps = {10.0f, c.neighbour_cap};
        // Only s is active; n keeps its cap.
        lists(model).work.active_segments = {0};
        model.prepare_substeps();
        ASSERT_EQ(lists(model).work.cap_relax_queue, std::vector<std::uint32_t>{0});
        model.substep(kFlowStep);
        EXPECT_EQ(lists(model).surface_caps[0], c.cap);
        EXPECT_EQ(lists(model).surface_caps[1], c.neighbour_cap);
    }
}

TEST(LinkFlow, EveryRelaxationPassGivesRelaxedSurfaceCaps) {
    // One, two and three passes over a random model: each queued cap becomes relaxed_surface_cap of
    // the caps of the pass before, and every active segment's level is read from the final caps,
    // bit for bit.
    for (const std::uint32_t passes : {1u, 2u, 3u}) {
        SCOPED_TRACE(passes);
        WaterColumns model = fluid_fixtures::random_model(19, 2, 2, 32, false);
        lists(model).config.cap_relax_passes = passes;
        model.prepare_substeps();
        ASSERT_GT(lists(model).work.cap_relax_queue.size(), 100u);
        WaterColumns reference = model;
        for (std::uint32_t pass = 0; pass < passes; ++pass) {
            std::vector<float> caps;
            for (const std::uint32_t s : lists(reference).work.cap_relax_queue)
                caps.push_back(reference.relaxed_surface_cap(s));
            for (std::size_t i = 0; i < caps.size(); ++i)
                lists(reference).surface_caps[lists(reference).work.cap_relax_queue[i]] = caps[i];
        }
        model.substep(kFlowStep);
        std::size_t differing = 0;
        for (std::size_t s = 0; s < lists(model).surface_caps.size(); ++s)
            differing += std::bit_cast<std::uint32_t>(lists(model).surface_caps[s]) !=
                         std::bit_cast<std::uint32_t>(lists(reference).surface_caps[s]);
        EXPECT_EQ(differing, 0u);
        std::size_t differing_levels = 0;
        for (const std::uint32_t s : lists(model).work.active_segments)
            differing_levels += std::bit_cast<std::uint32_t>(lists(model).surface_levels[s]) !=
                                std::bit_cast<std::uint32_t>(reference.surface_level(s));
        EXPECT_EQ(differing_levels, 0u);
    }
}

TEST(LinkFlow, BrokenIndicesStopTheStep) {
    WaterColumns model = fluid_fixtures::segments_model({{0, 8, true}, {0, 8, true}}, {1.0, 1.0});
    fluid_fixtures::set_links(model, {{0, 1, 0, 4, 0, 0, 0}});
    fluid_fixtures::activate_all(model);
    lists(model).links[0].top = -1;
    EXPECT_THROW(model.prepare_substeps(), quarn_core::InvariantError);
    lists(model).links[0].top = 4;
    lists(model).work.active_segments.push_back(2);
    EXPECT_THROW(model.prepare_substeps(), quarn_core::InvariantError);
}

} // namespace
