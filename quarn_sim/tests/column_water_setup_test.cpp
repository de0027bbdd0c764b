/*
 * Checks that a set-up is accepted or refused for the right reason, and that building from an
 * accepted one gives the expected first state. The validation table alters a base set-up and calls
 * validate alone. Later tests go through ColumnWater::setup, where parameters are adjusted, water
 * is placed, prewarm steps run and the first frame is published; they read the result under the
 * model lock or through ColumnWaterTestAccess. The thread count functions are covered too and need
 * no model, since they work on a text and a processor count passed in.
 */
#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;

// Each case changes a fresh base set-up, whose range is y 0 to 31, and gives the text it expects.
// When a set-up breaks several rules, the one checked first decides the text, so a new case should
// break a single rule unless the order of the checks is what it tests.
TEST(ColumnWaterSetup, ValidationTable) {
    struct Case {
        const char* name;
        std::function<void(ColumnWaterSetup&)> change;
        std::string error; // "" = passes
    };
    const std::string range = "height range must be a non-empty multiple of 32";
    const std::string outside = "source or sink outside the height range";
    const std::string discharge = "discharge must be finite and non-negative";
    const std::string gravity = "model gravity must be finite and positive";
    // The cfl limit is open at 0 and closed at 1. The ordinary and the catch-up substeps share one
    // limit and one text, tried at 256, which passes, and at 257.
    const std::string cfl = "model cfl must be above 0 and at most 1";
    const std::string substeps = "model substeps must be at most 256 per step";
    const std::string columns = "cell outside the column range of the water tiles";
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The returned function captures n by value because it runs after this outer call has ended.
    // Height 5 and discharge 1.0 are both allowed, so the number of springs is the one thing that
    // can fail.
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
            // The sinks take what the division by four leaves over, so the total is exactly n. For
            // 327681 cells a quarter is 81920, the three source lists take 245760 and the sinks
            // take 81921. A limit applied to one list at a time would let this case pass.
            s.sinks.assign(n - 3 * quarter, {0, 5, 0});
        };
    };
    // Both ends of a range must be multiples of 32 with the top above the bottom. The widest case
    // spans 4294967264 cells, which would wrap to -32 in signed 32-bit arithmetic and get the
    // wrong text, so the size needs a wider type. The bottom belongs to the range and the top does
    // not: y 0 passes and y 32 fails.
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
        {"only y is tested", [](ColumnWaterSetup& s) { s.sinks.push_back({1LL << 35, 3, -(1LL << 35)}); }, ""},
        {"outside wins over a bad discharge",
         [](ColumnWaterSetup& s) {
             // The spring is within the range but has a bad discharge, and the sink has a bad
             // height. The height error wins, so the heights of all the lists are checked before
             // the discharges.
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
        // A step of 1/60 s takes at most a full column of the height range (32 cells here).
        {"discharge 1e300", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, 1e300}); },
         "discharge must be at most 1920 cells a second"},
        {"discharge of a full column a step", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, 1920.0}); },
         ""},
        {"discharge just above", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 3, 0}, 1920.0001}); },
         "discharge must be at most 1920 cells a second"},
        {"discharge of a full coarse column a step",
         [](ColumnWaterSetup& s) {
             // A column of width 4 covers 4 * 4 = 16 cells, so a full one holds 16 * 32 = 512, and
             // sixty steps a second make 30720. With width 1 the same sum is 32 * 60 = 1920, the
             // limit named in the cases above.
             s.model_params.column_width = 4;
             s.springs.push_back({{0, 3, 0}, 30'720.0});
         },
         ""},
        {"65536 springs", springs(65'536), ""},
        {"65537 springs", springs(65'537), "too many discharge springs"},
        {"327680 exchange cells", exchange_cells(327'680), ""},
        {"327681 exchange cells", exchange_cells(327'681), "too many source and sink cells"},
        {"width 0", [](ColumnWaterSetup& s) { s.model_params.column_width = 0; }, ""},
        {"width 4", [](ColumnWaterSetup& s) { s.model_params.column_width = 4; }, ""},
        {"width 2", [](ColumnWaterSetup& s) { s.model_params.column_width = 2; }, "column width must be 1 or 4"},
        {"width 8", [](ColumnWaterSetup& s) { s.model_params.column_width = 8; }, "column width must be 1 or 4"},
        // Parameters no step can run with.
        {"gravity NaN", [](ColumnWaterSetup& s) { s.model_params.gravity = std::nanf(""); }, gravity},
        {"gravity negative", [](ColumnWaterSetup& s) { s.model_params.gravity = -39.24f; }, gravity},
        {"gravity 0", [](ColumnWaterSetup& s) { s.model_params.gravity = 0.0f; }, gravity},
        {"damping -50", [](ColumnWaterSetup& s) { s.model_params.damping = -50.0f; },
         "model damping must be finite and non-negative"},
        {"damping 0", [](ColumnWaterSetup& s) { s.model_params.damping = 0.0f; }, ""},
        {"cfl 0", [](ColumnWaterSetup& s) { s.model_params.cfl = 0.0f; }, cfl},
        {"cfl 1", [](ColumnWaterSetup& s) { s.model_params.cfl = 1.0f; }, ""},
        {"cfl 1.5", [](ColumnWaterSetup& s) { s.model_params.cfl = 1.5f; }, cfl},
        {"min wet depth infinite", [](ColumnWaterSetup& s) { s.model_params.min_wet_depth = kInf; },
         "model depth and flow thresholds must be finite and non-negative"},
        {"flow threshold negative", [](ColumnWaterSetup& s) { s.model_params.flow_threshold = -1.0f; },
         "model depth and flow thresholds must be finite and non-negative"},
        {"wake volume NaN", [](ColumnWaterSetup& s) { s.model_params.wake_pending_volume = std::nan(""); },
         "model sleep and wake volumes must be finite and non-negative"},
        {"tier distance NaN", [](ColumnWaterSetup& s) { s.model_params.tier4_distance = std::nanf(""); },
         "model tier distances must be finite"},
        {"tier distance off", [](ColumnWaterSetup& s) { s.model_params.tier2_distance = -1.0f; }, ""},
        {"settle tolerance negative", [](ColumnWaterSetup& s) { s.model_params.settle_drift_base = -0.1f; },
         "model settle and sleep tolerances must be finite and non-negative"},
        {"sleep tolerance infinite", [](ColumnWaterSetup& s) { s.model_params.sleep_tolerance_per_mean = kInf; },
         "model settle and sleep tolerances must be finite and non-negative"},
        {"256 substeps", [](ColumnWaterSetup& s) { s.model_params.max_substeps = 256; }, ""},
        {"a billion substeps", [](ColumnWaterSetup& s) { s.model_params.max_substeps = 1'000'000'000; }, substeps},
        {"257 catch-up substeps", [](ColumnWaterSetup& s) { s.model_params.catch_up_substeps = 257; }, substeps},
        {"17 cap passes", [](ColumnWaterSetup& s) { s.model_params.cap_relax_passes = 17; },
         "model cap relax passes must be at most 16"},
        {"prewarm infinite", [](ColumnWaterSetup& s) { s.prewarm_seconds = std::numeric_limits<double>::infinity(); },
         "prewarm seconds must be finite"},
        {"prewarm NaN", [](ColumnWaterSetup& s) { s.prewarm_seconds = std::nan(""); }, "prewarm seconds must be finite"},
        // Columns beyond what a tile key holds would alias onto other tiles.
        {"x at 2^37 + 5", [](ColumnWaterSetup& s) { s.initial_cells.push_back({(1LL << 37) + 5, 5, 5}); }, columns},
        {"x at the last column", [](ColumnWaterSetup& s) { s.initial_cells.push_back({(1LL << 36) - 1, 5, 5}); }, ""},
        {"x one past it", [](ColumnWaterSetup& s) { s.sources.push_back({1LL << 36, 5, 0}); }, columns},
        {"z at the first column", [](ColumnWaterSetup& s) { s.sinks.push_back({0, 5, -(1LL << 36)}); }, ""},
        {"z one before it", [](ColumnWaterSetup& s) { s.sinks.push_back({0, 5, -(1LL << 36) - 1}); }, columns},
        {"a spring far out", [](ColumnWaterSetup& s) { s.springs.push_back({{0, 5, 1LL << 40}, 1.0}); }, columns},
        {"an initial column far out",
         [](ColumnWaterSetup& s) { s.initial_columns.push_back({std::numeric_limits<std::int64_t>::min(), 0, 3, 5}); },
         columns},
        {"width 4 holds four times as far",
         [](ColumnWaterSetup& s) {
             // A tile is 32 columns wide and there are 2^31 tiles to each side, so with width 1
             // the last cell is 2^36 - 1. With width 4 a tile spans 128 cells and the last one is
             // 2^38 - 1. Beyond the limit a 32-bit tile number would wrap: x = 2^37 + 5 is 2^32
             // tiles out and would come back as tile 0, column 5.
             s.model_params.column_width = 4;
             s.gated_sources[2].push_back({(1LL << 38) - 1, 5, 0});
         },
         ""},
        {"initial level at the top of i64",
         [](ColumnWaterSetup& s) { s.initial_columns.push_back({1, 1, 3, std::numeric_limits<std::int64_t>::max()}); },
         "initial column ground or level out of range"},
        {"initial ground at the top of i64",
         [](ColumnWaterSetup& s) { s.initial_columns.push_back({1, 1, std::numeric_limits<std::int64_t>::max(), 5}); },
         "initial column ground or level out of range"},
        {"initial level at the bottom of i64",
         [](ColumnWaterSetup& s) { s.initial_columns.push_back({1, 1, 3, std::numeric_limits<std::int64_t>::min()}); },
         "initial column ground or level out of range"},
        {"initial level one above it",
         [](ColumnWaterSetup& s) { s.initial_columns.push_back({1, 1, 3, std::numeric_limits<std::int64_t>::min() + 1}); },
         ""},
        {"initial level one below", [](ColumnWaterSetup& s) {
             // As a level both extreme values of i64 are refused and their inner neighbours pass,
             // so one can still be added to or taken from an accepted level without overflow.
             s.initial_columns.push_back({1, 1, 3, std::numeric_limits<std::int64_t>::max() - 1});
         }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnWaterSetup s = water_fixtures::setup_over();
        c.change(s);
        // validate looks at the set-up alone, with no terrain and no model, so the table can use
        // far coordinates and a billion substeps without paying for them.
        const auto result = s.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
        } else {
            ASSERT_FALSE(result.has_value());
            // The payload is compared as a typed value and the displayed text separately, so a
            // wrong error type and a wrong prefix are told apart.
            EXPECT_EQ(result.error(), (ColumnWaterError{ColumnWaterError::SetupInvalid{c.error}}));
            EXPECT_EQ(result.error().message(), "column water setup is invalid: " + c.error);
        }
    }
}

TEST(ColumnWaterSetup, DefaultModelParametersAreRunnable) {
    // The values are pinned one by one because set-ups that name no parameters of their own run
    // with them. A tier distance of 0 and a sample count of 0 switch their features off.
    quarn_fluid::columns::WaterColumnsConfig c;
    EXPECT_EQ(c.max_substeps, 64u);
    EXPECT_EQ(c.column_width, 1u);
    EXPECT_EQ(c.calm_ticks_to_idle, 120u);
    EXPECT_EQ(c.tier2_distance, 0.0f) << "the level of detail is off";
    EXPECT_EQ(c.sleep_min_samples, 0u) << "regions do not sleep";
    EXPECT_FALSE(c.park_flat_tiles);
    // A height range is all that is added to the defaults. No springs, sources or initial water
    // are needed for a set-up to pass.
    ColumnWaterSetup s;
    s.bottom = 0;
    s.top = 32;
    s.model_params = c;
    EXPECT_TRUE(s.validate().has_value());
}

TEST(ColumnWaterSetup, ErrorDisplayPrefixes) {
    using E = ColumnWaterError;
    // The prefix comes from the error type alone and the payload follows it unchanged.
    const std::pair<E, std::string> cases[] = {
        {E{E::SetupInvalid{"x"}}, "column water setup is invalid: x"},
        {E{E::TerrainRefreshFailed{"x"}}, "column water terrain refresh failed: x"},
        {E{E::RestoreFailed{"x"}}, "column water restore failed: x"},
        {E{E::WorkerFailed{"x"}}, "column water worker failed: x"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(ColumnWaterThreads, CountFromTextAndParallelism) {
    struct Case {
        std::optional<std::string_view> env;
        std::optional<std::size_t> parallelism;
        std::size_t expected;
    };
    // A positive whole number is taken as it stands, with one leading plus allowed and no upper
    // limit, so 1000 gives 1000. Zero, a minus sign, blanks, letters, an empty text and a number
    // too large for the type count as if nothing were set. The fallback is half the processors,
    // rounded down and kept within 2 to 8: 5 gives 2, 6 gives 3, 1 gives 2 and 32 gives 8. An
    // unknown processor count gives 2.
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

TEST(ColumnWaterThreads, CountsAboveFourPerProcessorAreRefused) {
    struct Case {
        std::optional<std::string_view> env;
        std::optional<std::size_t> parallelism;
        std::optional<std::size_t> expected; // none: refused
    };
    // With 4 processors the limit is 16, so 16 passes and 17 is refused. An unknown processor
    // count is taken as 2, which lets 8 pass and refuses 9. The fallback stays within the limit
    // even on 1 processor, where 2 is below 4. The longest number here is 2^64 - 1, which still
    // fits 64 bits, so it is refused, while the longer one in the table above does not fit and
    // falls back to the default.
    const Case cases[] = {
        {"16", 4, 16}, {"17", 4, std::nullopt}, {"1000", 4, std::nullopt},
        {"18446744073709551615", 4, std::nullopt}, {"8", std::nullopt, 8}, {"9", std::nullopt, std::nullopt},
        {std::nullopt, 1, 2}, {"abc", 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env.value_or("(unset)")));
        const auto count = checked_water_thread_count(c.env, c.parallelism);
        if (c.expected) {
            ASSERT_TRUE(count.has_value()) << count.error().message();
            EXPECT_EQ(*count, *c.expected);
        } else {
            ASSERT_FALSE(count.has_value());
            EXPECT_TRUE(std::holds_alternative<ColumnWaterError::SetupInvalid>(count.error().value));
        }
    }
    // The text must carry the number as asked for, not a wrapped or shortened one, together with
    // the limit worked out from the processors, 4 * 4 = 16.
    EXPECT_EQ(checked_water_thread_count("18446744073709551615", 4).error().message(),
              "column water setup is invalid: water thread count 18446744073709551615 is above 16, 4 threads "
              "for each of 4 processors");
}

TEST(ColumnWaterSetup, ObserversWithoutAFinitePositionAreAbsent) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}};
    // The tiers are switched on here, so an observer wrongly counted in could change the tier
    // checked at the end. With the default distance of 0 that check would prove nothing.
    s.model_params.tier2_distance = 10.0f;
    s.model_params.tier4_distance = 20.0f;
    s.model_params.tier8_distance = 40.0f;
    auto water = ColumnWater::setup(volume, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    // One bad coordinate is enough to drop an observer: the first pair has a valid second value
    // and the other pair a valid first one.
    const std::pair<double, double> observers[] = {{std::nan(""), 4.0}, {1.0, std::numeric_limits<double>::infinity()}};
    water->set_observers(observers);
    ASSERT_TRUE(water->tick(volume, {}, {}, double(1.0f / 60.0f)).has_value());
    auto locked = water->try_lock_model();
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(locked->model->observer_columns().empty());
    // With no observer left the tile runs at tier 1, the full rate, rather than being treated as
    // infinitely far away.
    EXPECT_EQ(locked->model->lod_tier(0, 0), 1u);
}

TEST(ColumnWaterSetup, PrewarmStepsRoundToTheNearestStep) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    struct Case {
        double seconds;
        std::optional<std::uint64_t> steps; // none: no prewarm report
    };
    // 0.01 s is 0.6 of a step and rounds to 1, while 0.005 s is 0.3 of a step and rounds to 0.
    // That case still gives a report, with zero steps, whereas zero or negative seconds give no
    // report at all.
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
        // The reported time comes from the steps that ran, so a request of 0.01 s reports 1/60 s.
        EXPECT_DOUBLE_EQ(water->prewarm()->simulated_seconds, double(*c.steps) / 60.0);
        auto locked = water->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(locked->model->steps_taken(), *c.steps);
        // Prewarm steps count towards the source and sink rhythm.
        EXPECT_EQ(ColumnWaterTestAccess::shared(*water)->water.step_phase, *c.steps % 3);
    }
}

TEST(ColumnWaterSetup, BuildPlacesWaterAndPublishesTheFirstFrame) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}, {6, 4, 12}});
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}, {4, 11, 4}, {6, 12, 4}, {8, 8, 8}}; // the last one is rock
    s.initial_columns = {{9, 9, 3, 5}};                              // rock too
    // The build multiplies this count by three. 0x60000000 times 3 is 0x120000000, which a plain
    // 32-bit product would cut to 0x20000000, so the result must stop at the largest value
    // instead. The sample count below shows the ordinary case, 7 to 21.
    s.model_params.calm_ticks_to_idle = 0x60000000;
    s.model_params.sleep_min_samples = 7;
    s.spring_level = 9;
    auto water = ColumnWater::setup(volume, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    // One for the rock cell and one for the rock column, which counts once although it reaches
    // from 3 to 5. The other three cells find room and make up the initial volume.
    EXPECT_EQ(water->unplaced_initial(), 2u);
    EXPECT_DOUBLE_EQ(water->initial_volume_m3(), 3.0 / 64.0);
    // Level 9 is lowered to 3, the number of the last gated list.
    EXPECT_EQ(ColumnWaterTestAccess::shared(*water)->spring_level, 3);
    // The initial lists are emptied in the kept set-up once the water is placed, so they can't be
    // placed a second time from there.
    EXPECT_TRUE(ColumnWaterTestAccess::shared(*water)->setup.initial_cells.empty());
    EXPECT_TRUE(ColumnWaterTestAccess::shared(*water)->setup.initial_columns.empty());
    {
        auto locked = water->try_lock_model();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(locked->model->model_config().calm_ticks_to_idle, 0xFFFFFFFFu); // three times, saturated
        EXPECT_EQ(locked->model->model_config().sleep_min_samples, 21u);
        EXPECT_EQ(locked->column_width, 1u);
        EXPECT_EQ(locked->top, 32);
    }
    const auto frame = water->latest_frame();
    EXPECT_EQ(frame->sequence, 1u);
    ASSERT_EQ(frame->regions.size(), 1u);
    const auto& entry = *frame->regions.at({0, 0});
    ASSERT_TRUE(entry.spans.has_value());
    ASSERT_EQ(entry.spans->size(), 2u);
    // Spans follow the column number, 132 before 134. The first well holds two cells and gets 2 *
    // 128 = 256, the second holds one and gets 128.
    EXPECT_EQ((*entry.spans)[0], (WaterSpan{10, 32, 4 * 32 + 4, 256, 0}));
    EXPECT_EQ((*entry.spans)[1], (WaterSpan{12, 32, 4 * 32 + 6, 128, 0}));
    // The first frame names its tile as changed, so a reader that starts with nothing learns about
    // the water from this list.
    EXPECT_EQ(frame->changed, (std::vector<WaterTileKey>{WaterTileKey{0, 0}}));
    EXPECT_DOUBLE_EQ(frame->total_volume_m3, 3.0 / 64.0);
}

TEST(ColumnWaterSetup, ZeroWidthModelsOneColumnPerCell) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    // Width 0 passes validation and the build turns it into 1. The shared state and the model's
    // own configuration hold separate copies of the width, so both are checked.
    ColumnWaterSetup s = water_fixtures::setup_over(0);
    s.initial_cells = {{4, 10, 4}};
    auto water = ColumnWater::setup(volume, s);
    ASSERT_TRUE(water.has_value()) << water.error().message();
    EXPECT_EQ(ColumnWaterTestAccess::shared(*water)->column_width, 1u);
    EXPECT_EQ(water->try_lock_model()->model->model_config().column_width, 1u);
    EXPECT_EQ(water->latest_frame()->regions.size(), 1u);
}

} // namespace
