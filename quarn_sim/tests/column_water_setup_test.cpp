#include <quarn_sim/column_water.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;

TEST(ColumnWaterSetup, ValidationTable) {
    struct Case {
        const char* name;
        std::function<void(ColumnWaterSetup&)> change;
        std::string error; // "" = passes
    };
    const std::string range = "height range must be a non-empty multiple of 32";
    const std::string outside = "source or sink outside the height range";
    const std::string discharge = "discharge must be finite and non-negative";
    const auto springs = [](std::size_t n) {
        return [n](ColumnWaterSetup& s) { s.springs.assign(n, DischargeSpring{{0, 5, 0}, 1.0}); };
    };
    const auto exchange_cells = [](std::size_t n) {
        return [n](ColumnWaterSetup& s) {
            // Spread over the four kinds of list: every one counts.
            const std::size_t quarter = n / 4;
            s.sources.assign(quarter, {0, 5, 0});
            s.gated_sources[0].assign(quarter, {0, 5, 0});
            s.gated_sources[2].assign(quarter, {0, 5, 0});
            s.sinks.assign(n - 3 * quarter, {0, 5, 0});
        };
    };
    const Case cases[] = {
        {"the base set-up", [](ColumnWaterSetup&) {}, ""},
        {"range 0..0", [](ColumnWaterSetup& s) { s.top = 0; }, range},
        {"range 16..64", [](ColumnWaterSetup& s) { s.bottom = 16; s.top = 64; }, range},
        {"range upside down", [](ColumnWaterSetup& s) { s.bottom = 64; s.top = 32; }, range},
        {"range of 65536 cells", [](ColumnWaterSetup& s) { s.bottom = -32'768; s.top = 32'768; }, ""},
        {"range of 65568 cells", [](ColumnWaterSetup& s) { s.bottom = -32'768; s.top = 32'800; },
         "height range must be at most 65536 cells"},
        {"range of 2^32 cells",
         [](ColumnWaterSetup& s) { s.bottom = std::numeric_limits<std::int32_t>::min(); s.top = 2'147'483'616; },
         "height range must be at most 65536 cells"},
        {"a spring at y = top", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 32, 0}, 1.0}); }, outside},
        {"a spring at y = bottom", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 0, 0}, 1.0}); }, ""},
        {"a source below the range", [](ColumnWaterSetup& s) { s.sources.push_back({0, -1, 0}); }, outside},
        {"a gated source above", [](ColumnWaterSetup& s) { s.gated_sources[1].push_back({0, 40, 0}); }, outside},
        {"a sink above", [](ColumnWaterSetup& s) { s.sinks.push_back({0, 1LL << 40, 0}); }, outside},
        {"only y is tested", [](ColumnWaterSetup& s) { s.sinks.push_back({1LL << 50, 3, -(1LL << 50)}); }, ""},
        {"outside wins over a bad discharge",
         [](ColumnWaterSetup& s) {
             s.springs.push_back({{0, 3, 0}, -1.0});
             s.sinks.push_back({0, 99, 0});
         },
         outside},
        {"discharge -0.0", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, -0.0}); }, ""},
        {"discharge -1e-300", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, -1e-300}); }, discharge},
        {"discharge NaN", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, std::nan("")}); }, discharge},
        {"discharge infinite",
         [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, std::numeric_limits<double>::infinity()}); },
         discharge},
        {"65536 springs", springs(65'536), ""},
        {"65537 springs", springs(65'537), "too many discharge springs"},
        {"327680 exchange cells", exchange_cells(327'680), ""},
        {"327681 exchange cells", exchange_cells(327'681), "too many source and sink cells"},
        {"width 0", [](ColumnWaterSetup& s) { s.model_params.column_width = 0; }, ""},
        {"width 4", [](ColumnWaterSetup& s) { s.model_params.column_width = 4; }, ""},
        {"width 2", [](ColumnWaterSetup& s) { s.model_params.column_width = 2; }, "column width must be 1 or 4"},
        {"width 8", [](ColumnWaterSetup& s) { s.model_params.column_width = 8; }, "column width must be 1 or 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnWaterSetup s = water_fixtures::setup_over();
        c.change(s);
        const auto result = s.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ColumnWaterError::Kind::SetupInvalid);
            EXPECT_EQ(result.error().message(), "column water setup is invalid: " + c.error);
        }
    }
}

TEST(ColumnWaterSetup, ErrorDisplayPrefixes) {
    using Kind = ColumnWaterError::Kind;
    const std::pair<Kind, std::string> cases[] = {
        {Kind::SetupInvalid, "column water setup is invalid: x"},
        {Kind::TerrainRefreshFailed, "column water terrain refresh failed: x"},
        {Kind::RestoreFailed, "column water restore failed: x"},
        {Kind::WorkerFailed, "column water worker failed: x"},
    };
    for (const auto& [kind, text] : cases)
        EXPECT_EQ((ColumnWaterError{kind, "x"}.message()), text);
}

TEST(ColumnWaterThreads, CountFromTextAndParallelism) {
    struct Case {
        std::optional<std::string_view> env;
        std::optional<std::size_t> parallelism;
        std::size_t expected;
    };
    const Case cases[] = {
        {"12", 4, 12},        {"+6", 4, 6},         {"0", 4, 2},       {"-3", 4, 2},
        {" 4", 4, 2},         {"4 ", 4, 2},         {"+", 4, 2},       {"abc", 4, 2},
        {"", 4, 2},           {"++4", 4, 2},        {"1000", 4, 1000}, {"99999999999999999999", 4, 2},
        {std::nullopt, 4, 2}, {std::nullopt, 6, 3}, {std::nullopt, 16, 8}, {std::nullopt, 32, 8},
        {std::nullopt, 1, 2}, {std::nullopt, 5, 2}, {std::nullopt, std::nullopt, 2}, {"abc", 12, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env.value_or("(unset)")) + " / " +
                     (c.parallelism ? std::to_string(*c.parallelism) : std::string("unknown")));
        EXPECT_EQ(water_thread_count(c.env, c.parallelism), c.expected);
    }
}

TEST(ColumnWaterSetup, PrewarmStepsRoundToTheNearestStep) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    struct Case {
        double seconds;
        std::optional<std::uint64_t> steps; // none: no prewarm report
    };
    const Case cases[] = {{0.01, 1}, {0.005, 0}, {0.5, 30}, {0.0, std::nullopt}, {-1.0, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ColumnWaterSetup s = water_fixtures::setup_over();
        s.initial_cells.push_back({4, 10, 4});
        s.prewarm_seconds = c.seconds;
        auto water = ColumnWater::setup(volume, s);
        ASSERT_TRUE(water.has_value()) << water.error().message();
        if (!c.steps) {
            EXPECT_FALSE(water->prewarm().has_value());
            continue;
        }
        ASSERT_TRUE(water->prewarm().has_value());
        EXPECT_EQ(water->prewarm()->steps, *c.steps);
        EXPECT_DOUBLE_EQ(water->prewarm()->simulated_seconds, double(*c.steps) / 60.0);
        auto locked = water->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(locked->model->step_count, *c.steps);
        // Prewarm steps count towards the source and sink rhythm.
        EXPECT_EQ(water->shared()->water.step_phase, *c.steps % 3);
    }
}

TEST(ColumnWaterSetup, BuildPlacesWaterAndPublishesTheFirstFrame) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}, {6, 4, 12}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}, {4, 11, 4}, {6, 12, 4}, {8, 8, 8}}; // the last one is rock
    s.initial_columns = {{9, 9, 3, 5}};                              // rock too
    s.model_params.calm_ticks_to_idle = 0x60000000;
    s.model_params.sleep_min_samples = 7;
    s.spring_level = 9;
    auto water = ColumnWater::setup(volume, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    EXPECT_EQ(water->unplaced_initial(), 2u);
    EXPECT_DOUBLE_EQ(water->initial_volume_m3(), 3.0 / 64.0);
    EXPECT_EQ(water->shared()->spring_level, 3);
    EXPECT_TRUE(water->shared()->setup.initial_cells.empty());
    EXPECT_TRUE(water->shared()->setup.initial_columns.empty());
    {
        auto locked = water->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(locked->model->config.calm_ticks_to_idle, 0xFFFFFFFFu); // three times, saturated
        EXPECT_EQ(locked->model->config.sleep_min_samples, 21u);
        EXPECT_EQ(locked->column_width, 1u);
        EXPECT_EQ(locked->top, 32);
    }
    const auto frame = water->latest_frame();
    EXPECT_EQ(frame->sequence, 1u);
    ASSERT_EQ(frame->regions.size(), 1u);
    const auto& entry = *frame->regions.at({0, 0});
    ASSERT_TRUE(entry.spans.has_value());
    ASSERT_EQ(entry.spans->size(), 2u);
    EXPECT_EQ((*entry.spans)[0], (WaterSpan{10, 32, 4 * 32 + 4, 256, 0}));
    EXPECT_EQ((*entry.spans)[1], (WaterSpan{12, 32, 4 * 32 + 6, 128, 0}));
    EXPECT_EQ(frame->changed, (std::vector<WaterTileKey>{WaterTileKey{0, 0}}));
    EXPECT_DOUBLE_EQ(frame->total_volume_m3, 3.0 / 64.0);
}

TEST(ColumnWaterSetup, ZeroWidthModelsOneColumnPerCell) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over(0);
    s.initial_cells = {{4, 10, 4}};
    auto water = ColumnWater::setup(volume, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    EXPECT_EQ(water->shared()->column_width, 1u);
    EXPECT_EQ(water->try_lock_model()->model->config.column_width, 1u);
    EXPECT_EQ(water->latest_frame()->regions.size(), 1u);
}

} // namespace
