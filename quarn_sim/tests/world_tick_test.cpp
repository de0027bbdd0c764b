/*
 * Tests one world tick from outside: a world is started from the showcase setup, brought into a
 * chosen state, ticked, and then judged by its report, counters, terrain and players. They pin the
 * order of the phases, the path of an edit from submission to commit, and what remains when a step
 * fails. Others check the weather clock, fire, exposure, footprints and the debug line against
 * worked numbers. A tick raises the counter first, so tests that need a given tick number set the
 * count to one less. Where phases are observed, the tick and the reading of its samples share one
 * thread.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>

#include "column_water_test_access.hpp"
#include "intent_queue_test_access.hpp"
#include "water_test_terrain.hpp"
#include "world_showcase_fixture.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fx = showcase_fixture;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns a World.
World tick_showcase_world() {
    auto world = World::start(fx::showcase_setup(), 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

/// A player standing on the grass of column (x, z), 0.25 m cells.
WorldPlayer tick_standing_player(std::int64_t x, std::int64_t z) {
    // ground_top gives the top solid cell, and its upper face is one cell higher: a top cell of 11
    // puts the feet at 12 × 0.25 = 3.0 m. The half cell added to x and z centres the player, so
    // column 8 becomes 2.125 m.
    const double top = static_cast<double>(fx::ground_top(x, z) + 1) * 0.25;
    return player_at({(static_cast<double>(x) + 0.5) * 0.25, top, (static_cast<double>(z) + 0.5) * 0.25});
}

TEST(WorldTick, TheFirstTickIsOneAndAWorldWithoutWaterReportsNoWater) {
    World world = tick_showcase_world();
    const auto report = world.tick();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(world.tick_count(), 1u);
    EXPECT_FALSE(report->buoyancy);
    EXPECT_FALSE(report->water);
    EXPECT_EQ(report->pending, 0u);
}

TEST(WorldTick, SpansComeInTheirFixedOrder) {
    // The same list is expected with and without a player, so tick.players has to be recorded even
    // when there is nobody to move.
    for (const bool with_player : {false, true}) {
        SCOPED_TRACE(with_player);
        World world = tick_showcase_world();
        if (with_player) {
            ASSERT_TRUE(world.add_player(1, tick_standing_player(8, 8)));
        }
        std::vector<std::string> names;
        // The samples are read inside the worker because they belong to the thread that ran the
        // tick. An ASSERT in here leaves only the lambda; the names then stay empty and the
        // comparison below fails as well.
        std::thread worker([&] {
            ASSERT_TRUE(world.tick());
            for (const auto& sample : prof::thread_samples())
                if (sample.name.starts_with("tick."))
                    names.emplace_back(sample.name);
        });
        // The join has to come before names is read, as the worker writes to it without a lock.
        worker.join();
        // The whole list is compared, so a missing phase, a swapped pair or an additional span
        // beginning with tick. fails the test.
        EXPECT_EQ(names, (std::vector<std::string>{"tick.pipeline", "tick.water", "tick.vegetation", "tick.weather", "tick.snow",
                                                   "tick.snow_refresh", "tick.physics", "tick.players"}));
    }
}

TEST(WorldTick, ASubmittedOneCellEditIsCommittedByTheNextTick) {
    const std::int64_t top = fx::ground_top(40, 50);
    // The fill goes into the air cell just above the ground and the carve into the top solid cell,
    // so both edits really change their cell.
    const struct {
        const char* name;
        std::uint16_t kind;
        quarn_voxel::GlobalCell cell;
        quarn_voxel::CellSample after;
    } cases[] = {
        {"fill", kIntentFill, {40, top + 1, 50}, quarn_voxel::CellSample::solid(fx::kDirt)},
        {"carve", kIntentCarve, {40, top, 50}, quarn_voxel::CellSample::empty(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case lets both expect request 1, tick 1 and the same counter
        // values.
        World world = tick_showcase_world();
        const auto accepted = world.submit_intent(fx::one_cell_edit(1, c.kind, c.cell));
        ASSERT_TRUE(accepted);
        // Submission answers only that the request was accepted. The stored outcome turns into
        // Committed once the tick below has run.
        EXPECT_EQ(*accepted, IntentOutcome{IntentOutcome::Accepted{}});
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->committed.size(), 1u);
        EXPECT_EQ(report->committed[0].first, quarn_core::RequestId{1});
        // The commit carries number 1, so the tick count has been raised before the pipeline
        // commits.
        EXPECT_EQ(report->committed[0].second.tick, 1u);
        EXPECT_TRUE(report->rejected.empty());
        EXPECT_EQ(report->pending, 0u);
        const auto outcome = world.intents().outcome(quarn_core::RequestId{1});
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<IntentOutcome::Committed>(outcome->value));
        EXPECT_EQ(world.terrain().volume.sample(c.cell), c.after);
        // One commit raised both counters from 1 and took the journal's first sequence.
        EXPECT_EQ(world.commit_counter(), 2u);
        EXPECT_EQ(world.next_journal_seq(), 2u);
        ASSERT_EQ(world.journal().entries().size(), 1u);
        EXPECT_EQ(world.journal().entries()[0].journal_seq, quarn_core::JournalSeq{1});
        const BrickCoord brick{1, 0, 1};
        // The brick appears twice because the one edit lists it both before and after the change,
        // and the report does not remove duplicates.
        EXPECT_EQ(report->changed_terrain_bricks(), (std::vector<BrickCoord>{brick, brick}));
        // A second tick shows that the request has left the queue and is not applied again.
        const auto next = world.tick();
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->committed.empty());
    }
}

TEST(WorldTick, OnlyTerrainEntriesCountAsChangedBricks) {
    constexpr quarn_core::VolumeId kBody{5};
    const auto entry = [](quarn_core::VolumeId volume, BrickCoord brick) {
        return quarn_protocol::BrickRevision{volume, brick, quarn_voxel::Revision{3}};
    };
    // The report is filled by hand, without a world, so that terrain and body entries can be mixed
    // freely.
    TickReport report;
    CommittedEdit first;
    // For an edit the before entries come ahead of the after entries. This one yields (1,0,0) and
    // then (1,0,-1), while its two body entries are dropped.
    first.transaction.before = {entry(kTerrainVolumeId, {1, 0, 0}), entry(kBody, {2, 2, 2})};
    first.transaction.after = {entry(kBody, {3, 3, 3}), entry(kTerrainVolumeId, {1, 0, -1})};
    CommittedEdit second;
    second.transaction.after = {entry(kTerrainVolumeId, {0, 0, 0})};
    CommittedEdit body_only;
    body_only.transaction.before = {entry(kBody, {0, 0, 0})};
    report.committed.emplace_back(quarn_core::RequestId{1}, std::move(first));
    // Placed between the two terrain edits, this one adds nothing and must not disturb the order
    // of the others.
    report.committed.emplace_back(quarn_core::RequestId{2}, std::move(body_only));
    report.committed.emplace_back(quarn_core::RequestId{3}, std::move(second));
    // The brick updates are a list of their own: (5,5,5) shows up in terrain_brick_updates and not
    // among the changed bricks.
    report.brick_updates = {{kBody, {4, 4, 4}}, {kTerrainVolumeId, {5, 5, 5}}};
    EXPECT_EQ(report.changed_terrain_bricks(), (std::vector<BrickCoord>{{1, 0, 0}, {1, 0, -1}, {0, 0, 0}}));
    EXPECT_EQ(report.terrain_brick_updates(), (std::vector<BrickCoord>{{5, 5, 5}}));
}

TEST(WorldTick, AFailedWaterStepKeepsTheTicksCommittedEdit) {
    WorldSetup setup = fx::showcase_setup();
    // The showcase setup has no water, so it is added here; otherwise there would be no water step
    // to fail.
    setup.column_water = water_fixtures::setup_over(1);
    auto started = World::start(std::move(setup), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = *started;
    // What a failed pass of the water's worker leaves behind; every later tick reports it.
    {
        column_water::ColumnWaterShared& shared = *column_water::ColumnWaterTestAccess::shared(*WorldTestAccess::water(world));
        // The report is shared with the water's worker, so it is written under its lock. The block
        // ends before the tick so that the lock is free again when the tick needs the report.
        std::unique_lock report(shared.report_lock);
        shared.report.worker_error = "test pass broke";
    }
    const quarn_voxel::GlobalCell cell{8, fx::ground_top(8, 8) + 1, 8};
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(1, kIntentFill, cell)));

    const auto failed = world.tick();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<TickError::Water>(failed.error().value));
    // The text has three layers: the tick's prefix, the water error's prefix and the worker's own
    // words.
    EXPECT_EQ(failed.error().message(), "authoritative water tick failed: column water worker failed: test pass broke");
    // The failed tick still counts. Its number is not given back, and the edit committed earlier
    // in the same tick stays in the terrain with its outcome.
    EXPECT_EQ(world.tick_count(), 1u);
    const auto outcome = world.intents().outcome(quarn_core::RequestId{1});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<IntentOutcome::Committed>(outcome->value));
    EXPECT_EQ(world.terrain().volume.sample(cell), quarn_voxel::CellSample::solid(fx::kDirt));

    // The water still fails, but the next tick runs whole up to the water step again.
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(2, kIntentCarve, cell)));
    // The carve hits the cell that was just filled, so finding it empty proves that the pipeline
    // ran again although the first tick had failed.
    EXPECT_FALSE(world.tick());
    EXPECT_EQ(world.tick_count(), 2u);
    EXPECT_EQ(world.terrain().volume.sample(cell), quarn_voxel::CellSample::empty(true));
}

TEST(WorldTick, AThrowingIntentBesideAGoodOneIsRejectedAndTheTickGoesOn) {
    World world = tick_showcase_world();
    ASSERT_TRUE(world.add_player(1, tick_standing_player(30, 30)));
    // The hook throws for request 2 alone, so request 1 goes through the same tick undisturbed.
    IntentQueueTestAccess::staging_hook(WorldTestAccess::intents(world)) = [](const StagingRequest& request) {
        if (request.request.value == 2)
            throw std::runtime_error("staging broke");
    };
    const quarn_voxel::GlobalCell good{40, fx::ground_top(40, 50), 50};
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(1, kIntentCarve, good)));
    ASSERT_TRUE(world.submit_intent(fx::one_cell_edit(2, kIntentCarve, {44, fx::ground_top(44, 50), 50})));
    std::vector<std::string> names;
    // The optional gives the worker a place to put the result, as there is no report to start
    // with. The check after the join therefore tests two levels, that a result is there and that
    // it is not an error.
    std::optional<std::expected<TickReport, TickError>> ticked;
    std::thread worker([&] {
        ticked = world.tick();
        for (const auto& sample : prof::thread_samples())
            if (sample.name.starts_with("tick."))
                names.emplace_back(sample.name);
    });
    worker.join();
    ASSERT_TRUE(ticked && *ticked) << (*ticked).error().message();
    const TickReport& report = **ticked;
    ASSERT_EQ(report.committed.size(), 1u);
    EXPECT_EQ(report.committed[0].first, quarn_core::RequestId{1});
    // The exception's text is kept behind the prefix staging failed, so the submitter can see the
    // cause.
    EXPECT_EQ(report.rejected, (std::vector<std::pair<quarn_core::RequestId, std::string>>{
                                   {quarn_core::RequestId{2}, "staging failed: staging broke"}}));
    EXPECT_EQ(world.terrain().volume.sample(good), quarn_voxel::CellSample::empty(true));
    // Only the carve reaches the journal; the rejected request leaves no entry.
    EXPECT_EQ(world.journal().entries().size(), 1u);
    // The players and every other phase after the pipeline learnt of the carve.
    EXPECT_EQ(names, (std::vector<std::string>{"tick.pipeline", "tick.water", "tick.vegetation", "tick.weather",
                                               "tick.snow", "tick.snow_refresh", "tick.physics", "tick.players"}));
    // Two entries for one carve: its brick before and its brick after.
    EXPECT_EQ(report.changed_terrain_bricks().size(), 2u);
}

TEST(WorldTick, ABlizzardBurnsAnOpenFireTwiceAsFast) {
    // Seed 0's short cycle blows a blizzard at tick 60; the long cycle is clear at tick 1.
    const struct {
        bool short_weather;
        std::uint64_t tick;
        bool blizzard;
        float burnt;
    } cases[] = {{true, 60, true, 2.0f / 60.0f}, {false, 1, false, 1.0f / 60.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        WorldSetup setup = fx::showcase_setup();
        setup.short_weather = c.short_weather;
        auto world = World::start(std::move(setup), 1);
        ASSERT_TRUE(world);
        // The fuel is far above what one tick burns, so the fire cannot run out and cut the
        // measured amount short.
        WorldTestAccess::items(*world).records[1] = WorldItemRecord{.fire_state = 1, .fuel = 10.0f, .id = 1, .position = {5.0, 3.0, 5.0}};
        // One less than the wanted number, since the tick raises the count before it works: 59
        // leads to tick 60.
        WorldTestAccess::set_tick_count(*world, c.tick - 1);
        ASSERT_TRUE(world->tick());
        ASSERT_EQ(world->weather().kind == quarn_protocol::WeatherKind::Blizzard, c.blizzard);
        // One tick burns 1/60, about 0.0167, in clear weather and 2/60, about 0.0333, in a
        // blizzard. The tolerance is far smaller than that gap but leaves room for float rounding
        // near 10.
        EXPECT_NEAR(10.0f - world->items().records.at(1).fuel, c.burnt, 1e-5f);
    }
}

TEST(WorldTick, TheLastTickNumberFailsAndChangesNothing) {
    World world = tick_showcase_world();
    WorldTestAccess::set_tick_count(world, std::numeric_limits<std::uint64_t>::max());
    // The weather is kept for comparison because it changes with the tick number. Finding it
    // unchanged shows that the counter is checked before the weather moves on.
    const auto weather = world.weather();
    const auto report = world.tick();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "tick counter exhausted");
    EXPECT_EQ(world.tick_count(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(world.weather(), weather);
}

TEST(WorldTick, TheWeatherFollowsTheTickClock) {
    const struct {
        bool short_weather;
        std::uint64_t seed;
        std::uint64_t start;
    } cases[] = {{false, 0, 0}, {true, 5, 0}, {false, 9, 107999}, {true, 3, 1234567}};
    for (const auto& c : cases) {
        WorldSetup setup = fx::showcase_setup();
        setup.short_weather = c.short_weather;
        setup.seed = c.seed;
        auto world = World::start(std::move(setup), 1);
        ASSERT_TRUE(world);
        WorldTestAccess::set_tick_count(*world, c.start);
        // Epoch and revision are taken from the state before the tick, as the new weather is
        // computed from them.
        const auto before = world->weather();
        ASSERT_TRUE(world->tick());
        const std::uint64_t tick = c.start + 1;
        // The clock is derived from the tick number, not from real time, at 60 ticks a second in
        // whole milliseconds. The case that starts at 107999 reaches tick 108000, which is 1800000
        // ms.
        const quarn_protocol::WeatherClock clock{tick * 1000 / 60, 900000, 0,
                                                 quarn_protocol::WeatherClockSource::Ticks};
        EXPECT_EQ(world->weather(), quarn_protocol::WeatherState::at(c.short_weather, c.seed, before.epoch, tick,
                                                                     clock, before.revision))
            << c.start;
    }
    // The product with 1000 does not fit here. The result shows that it stops at the largest value
    // instead of wrapping, and is divided by 60 after that.
    EXPECT_EQ(tick_clock_ms(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max() / 60);
    // 61000 / 60 is 1016.67, and the fraction is dropped.
    EXPECT_EQ(tick_clock_ms(61), 1016u);
}

TEST(WorldTick, ExposureRunsEverySixtiethTickOnlyWithPlayers) {
    World world = tick_showcase_world();
    ASSERT_TRUE(world.add_player(3, tick_standing_player(8, 8)));
    // 121 ticks cover two exposure ticks, 60 and 120, and the tick after the second.
    for (std::uint64_t n = 1; n <= 121; ++n) {
        // Both values are set again before each tick, so a change seen afterwards comes from that
        // tick alone. 0.5 and 0.25 are exact in a float, which makes the plain comparison below
        // reliable.
        WorldTestAccess::players(world).at(3).warmth = 0.5f;
        WorldTestAccess::players(world).at(3).cold_damage = 0.25f;
        ASSERT_TRUE(world.tick());
        const WorldPlayer& player = world.players().at(3);
        const bool touched = player.warmth != 0.5f || player.cold_damage != 0.25f;
        EXPECT_EQ(touched, n % 60 == 0) << n;
    }
}

TEST(WorldTick, OnlyCoarseTerrainTakesTheTicksFootprints) {
    for (const std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int(code));
        WorldSetup setup = fx::showcase_setup();
        // The code is set on the volume before the world starts, so the world is built with this
        // cell size from the beginning.
        setup.terrain.volume.set_cell_size_code(code);
        auto world = World::start(std::move(setup), 1);
        ASSERT_TRUE(world) << world.error().message();
        const double cell = code == 0 ? 0.25 : 0.0625;
        // The height scales with the cell size, so the player stands on the same column in both
        // worlds. With a top cell of 11 that is 3.0 m for coarse cells and 0.75 m for fine ones.
        const double top = static_cast<double>(fx::ground_top(8, 8) + 1) * cell;
        ASSERT_TRUE(world->add_player(1, player_at({8.5 * cell, top, 8.5 * cell})));
        const quarn_core::PlayerInput walk{{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}};
        int steps = 0;
        for (int n = 0; n < 90; ++n) {
            ASSERT_TRUE(world->set_player_input(1, walk));
            ASSERT_TRUE(world->tick());
            // A restart also stamps the tick, but with nothing walked and the left foot next.
            const auto tracker = WorldTestAccess::footstep_trackers(*world).find(1);
            const bool stepped = tracker != WorldTestAccess::footstep_trackers(*world).end() &&
                                 tracker->second.last_step == world->tick_count() &&
                                 (tracker->second.walked != 0.0 || tracker->second.foot != 0);
            steps += stepped;
            // Coarse terrain presses the footprints into the snow within the tick; fine terrain
            // has no snow and leaves the tick's footprints listed.
            EXPECT_EQ(world->footprints().size(), code == 0 || !stepped ? 0u : 1u) << n;
        }
        // Without steps the check inside the loop would expect an empty list throughout and prove
        // nothing, so more than one step is required.
        EXPECT_GT(steps, 1);
    }
}

TEST(WorldTick, TheDebugLineFormsItsNumbers) {
    // A whole number keeps one decimal, so 1.0 is not shortened to 1.
    EXPECT_EQ(debug_vector(std::array<double, 3>{1.0, 2.5, -3.25}), "[1.0, 2.5, -3.25]");
    // Minus zero keeps its sign, and a large value is written out in full without an exponent.
    EXPECT_EQ(debug_vector(std::array<double, 3>{0.1, -0.0, 1e20}), "[0.1, -0.0, 100000000000000000000.0]");
    // Floats are formed at their own precision: 0.1f stays 0.1 and does not show the digits it
    // would gain as a double.
    EXPECT_EQ(debug_vector(std::array<float, 3>{0.1f, 0.0f, -9.81f}), "[0.1, 0.0, -9.81]");
}

// The variable is read anew every tick: set after the start to an empty value, it prints the
// next tick's line; unset again, the lines stop.
TEST(WorldTick, TheDebugVariableIsReadEveryTickAndAnEmptyValuePrints) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Whatever the runner has buffered would otherwise be flushed by the child into the pipe.
    std::fflush(stdout);
    // A child process runs the ticks, so changes to the environment and to standard output do not
    // reach the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        unsetenv("QUARN_DEBUG_PLAYER");
        World world = tick_showcase_world();
        WorldPlayer player = player_at({2.0, 3.0, 4.0});
        player.motor.velocity = {0.5f, -1.0f, 0.0f};
        (void)world.add_player(7, player);
        // The three ticks below are numbers 41, 42 and 43, and the variable is set only for 42.
        WorldTestAccess::set_tick_count(world, 40);
        (void)world.tick();
        // Output to a pipe is buffered, and _Exit does not flush it, so it has to be flushed by
        // hand.
        std::fflush(stdout);
        setenv("QUARN_DEBUG_PLAYER", "", 1);
        (void)world.tick();
        std::fflush(stdout);
        unsetenv("QUARN_DEBUG_PLAYER");
        (void)world.tick();
        std::fflush(stdout);
        // Ends the child without returning into the test runner, which would otherwise go on and
        // report results a second time.
        std::_Exit(0);
    }
    // The parent has to close its own write end. While any copy is open, read never reports the
    // end and the loop below would wait forever.
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe has been read to its end. The other way round, a child blocked on
    // a full pipe and a waiting parent could hold each other up.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // An ASSERT, because out.back() below needs a non-empty string. That the text begins with tick
    // 42 also shows that tick 41 printed nothing.
    ASSERT_TRUE(out.starts_with("DBGPLAYER tick=42 pos=[")) << out;
    EXPECT_NE(out.find(" grounded="), std::string::npos) << out;
    EXPECT_NE(out.find(" vel=["), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    // A single line break means that tick 43 was silent too, after the variable was removed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

} // namespace
TEST(WorldTick, ErrorTextsWrapTheTypedCause) {
    using W = column_water::ColumnWaterError;
    // Each expected text is the tick's own prefix followed by the message of the wrapped cause.
    // The counter and snow errors carry no data, so their texts are fixed.
    const std::pair<TickError, std::string> cases[] = {
        {{TickError::CounterExhausted{}}, "tick counter exhausted"},
        {{TickError::Water{W{W::SetupInvalid{"tick dt must be positive"}}}},
         "authoritative water tick failed: column water setup is invalid: tick dt must be positive"},
        {{TickError::Water{W{W::WorkerFailed{"column water worker panicked"}}}},
         "authoritative water tick failed: column water worker failed: column water worker panicked"},
        {{TickError::Snow{}}, "authoritative snow tick failed: snow climate history reached its explicit 4096 segment bound"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

} // namespace quarn_sim
