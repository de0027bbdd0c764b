/*
 * Starts worlds from the showcase setup, changes a few fields per test, and checks what
 * World::start leaves behind: recorded spans, brick labels, weather, counters, threads and error
 * texts. The helpers at the top gather spans on a separate thread, read this process's thread
 * names, and supply a water setup that the start accepts. The queue tests mostly skip the world
 * and look at IntentQueue as created, while the last tests submit intents to a started world. The
 * thread checks see the whole process, so they hold only while no other world with water workers
 * is alive.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>

#include "world_showcase_fixture.hpp"
#include "world_test_support.hpp"
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fx = showcase_fixture;

/// The span names this thread recorded while `body` ran, on a fresh thread so that the list
/// holds nothing else.
template <typename Body>
std::vector<std::string> world_start_spans_of(Body&& body) {
    // The worker fills this list through a reference capture. The join below must come before the
    // return, since it alone orders those writes before the caller's reads.
    std::vector<std::string> names;
    std::thread worker([&] {
        body();
        // The samples belong to the calling thread, so they are read on the worker after the body
        // and not on the test's own thread. Copying the names into strings keeps them usable once
        // the worker has ended.
        for (const auto& sample : prof::thread_samples())
            names.emplace_back(sample.name);
    });
    worker.join();
    return names;
}

/// Names of this process's threads.
std::vector<std::string> world_start_thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    // Where /proc cannot be opened the list stays empty, which the caller reads as no water
    // thread.
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        // readdir also returns "." and "..", which are not thread ids.
        if (entry->d_name[0] == '.')
            continue;
        // A thread can end between the listing and this open. The read then fails, the name stays
        // empty, and it matches neither prefix searched for below.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool world_start_any_water_thread() {
    return std::ranges::any_of(world_start_thread_names(), [](const std::string& name) {
        // Linux keeps at most 15 characters of a thread name, and "quarn-column-wa" is exactly 15
        // long, so a longer name shows up in comm cut to this form.
        return name.starts_with("quarn-column-wa") || name.starts_with("quarn-water-");
    });
}

column_water::ColumnWaterSetup world_start_water_setup() {
    column_water::ColumnWaterSetup water;
    water.bottom = 0;
    water.top = 96;
    water.initial_cells.push_back({2, 6, 2});
    return water;
}

TEST(WorldStart, ShowcaseConfigurationRunsOnlyItsStagesAndLabelsEveryBrick) {
    std::optional<World> world;
    const auto spans = world_start_spans_of([&] {
        // The start runs on the worker so that its spans land in that thread's samples. The world
        // is moved out to the optional because it must outlive the thread.
        auto started = World::start(fx::showcase_setup());
        // A failed ASSERT returns from this lambda only, not from the test, which is why the world
        // is asserted again after the spans are collected.
        ASSERT_TRUE(started) << started.error().message();
        world.emplace(std::move(*started));
    });
    ASSERT_TRUE(world);
    // Comparing the whole list also fails on a span from a stage that this setup does not ask for,
    // on a missing span, and on a changed order.
    EXPECT_EQ(spans, (std::vector<std::string>{"startup.world_and_collision", "startup.local_labels_and_hashes"}));

    const auto& weather = world->weather();
    EXPECT_EQ(weather.clock_source, quarn_protocol::WeatherClockSource::Ticks);
    EXPECT_EQ(weather.season_length_ms, 900000u);
    EXPECT_EQ(weather.clock_ms, 0u);
    EXPECT_EQ(weather, quarn_protocol::WeatherState::initial(
                           0, 1, {0, 900000, 0, quarn_protocol::WeatherClockSource::Ticks}));

    // Labels are keyed by volume and brick. Only the terrain's keys are kept, then sorted, so the
    // comparison does not depend on the order of the entries.
    std::vector<BrickCoord> labelled;
    for (const auto& [key, entry] : world->intents().labels()->entries())
        if (key.first == kTerrainVolumeId)
            labelled.push_back(key.second);
    std::ranges::sort(labelled);
    std::vector<BrickCoord> resident;
    // The terrain is 2 by 3 by 2 bricks, so 12 coordinates from {0, 0, 0} to {1, 2, 1} must be
    // labelled, with none missing and none extra.
    for (std::int64_t x = 0; x < 2; ++x)
        for (std::int64_t y = 0; y < 3; ++y)
            for (std::int64_t z = 0; z < 2; ++z)
                resident.push_back({x, y, z});
    std::ranges::sort(resident);
    EXPECT_EQ(labelled, resident);

    EXPECT_EQ(world->tick_count(), 0u);
    EXPECT_EQ(world->day_length(), 72000u);
    EXPECT_EQ(world->day_offset(), 0u);
    // Journal sequences begin at 1: the first commit takes 1 and the next takes 2.
    EXPECT_EQ(world->next_journal_seq(), 1u);
    EXPECT_EQ(WorldTestAccess::system_requests(*world), 0u);
    EXPECT_EQ(world->intents().capacity(), 256u);
    EXPECT_EQ(world->intents().stale_limit(), 3u);
    EXPECT_FALSE(world->water());
    EXPECT_FALSE(world->vegetation());
    EXPECT_FALSE(world->ice());
    EXPECT_TRUE(world->items().records.empty());
    EXPECT_TRUE(WorldTestAccess::pending_deaths(*world).empty());
    EXPECT_EQ(world->origin(), (std::array<double, 3>{0, 0, 0}));
    ASSERT_TRUE(world->terrain_bricks());
}

TEST(WorldStart, LabelWorkersAreHalfTheParallelismAndAtLeastOne) {
    // The count is parallelism divided by two, rounded down, with a floor of one. So 17 gives 8
    // and 3 gives 1, while 0, 1 and an unknown parallelism all end at the floor.
    const struct {
        std::optional<std::size_t> parallelism;
        std::uint64_t workers;
    } cases[] = {{1, 1}, {std::nullopt, 1}, {0, 1}, {2, 1}, {3, 1}, {8, 4}, {17, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(startup_label_workers(c.parallelism), c.workers)
            << (c.parallelism ? std::to_string(*c.parallelism) : "unknown");
}

TEST(WorldStart, FailuresCarryTheirStageText) {
    WorldSetup bad_water = fx::showcase_setup();
    bad_water.column_water = world_start_water_setup();
    // The bottom is 0 as well, so the water has no height left and the setup is invalid.
    bad_water.column_water->top = 0;
    const auto water = World::start(std::move(bad_water));
    ASSERT_FALSE(water);
    ASSERT_TRUE(water.error().is<WorldError::Water>());
    // The world keeps the water's own error; its text follows the stage's.
    const column_water::ColumnWaterError& cause = std::get<WorldError::Water>(water.error().value).error;
    EXPECT_TRUE(std::holds_alternative<column_water::ColumnWaterError::SetupInvalid>(cause.value));
    // The expected text is built from the cause's own message, so this pins the stage's prefix and
    // the joining of the two, not the water's wording.
    EXPECT_EQ(water.error().message(), "authoritative water initialization failed: " + cause.message());

    WorldSetup bad_plants = fx::showcase_setup();
    bad_plants.vegetation.emplace();
    bad_plants.vegetation->schema = 0;
    const auto plants = World::start(std::move(bad_plants));
    ASSERT_FALSE(plants);
    ASSERT_TRUE(plants.error().is<WorldError::Vegetation>());
    // The error can hold one of two types, so the comparison fixes the alternative as well as the
    // value.
    EXPECT_EQ(std::get<WorldError::Vegetation>(plants.error().value).error,
              (std::variant<quarn_ecology::living::VegetationStateError, quarn_worldgen::columns::WorldgenError>{
                  quarn_ecology::living::VegetationStateError::Limits}));
    EXPECT_EQ(plants.error().message(), "vegetation initialization: invalid vegetation schema/limits");
}

TEST(WorldStart, WaterThreadsStartOnlyWithWaterAndGoWithAFailedStart) {
    // A precondition for the rest of the test: a water thread already running here would make the
    // later checks meaningless.
    ASSERT_FALSE(world_start_any_water_thread());
    {
        WorldSetup setup = fx::showcase_setup();
        // Asking for workers without any water must start none.
        setup.start_water_workers = true;
        auto world = World::start(std::move(setup));
        ASSERT_TRUE(world) << world.error().message();
        EXPECT_FALSE(world_start_any_water_thread());
    }
    {
        // The block ends the world's life before the next check, so its workers have to be gone by
        // the time its destruction returns.
        WorldSetup setup = fx::showcase_setup();
        setup.start_water_workers = true;
        setup.column_water = world_start_water_setup();
        auto world = World::start(std::move(setup));
        ASSERT_TRUE(world) << world.error().message();
        ASSERT_TRUE(world->water());
        EXPECT_TRUE(world->water()->has_worker());
        EXPECT_TRUE(world_start_any_water_thread());
    }
    EXPECT_FALSE(world_start_any_water_thread());

    WorldSetup failing = fx::showcase_setup();
    failing.start_water_workers = true;
    failing.column_water = world_start_water_setup();
    // The water is the same setup that just started a thread; only the vegetation is broken.
    // Whatever the start had begun must be undone before it returns the error.
    failing.vegetation.emplace();
    failing.vegetation->schema = 0;
    const auto world = World::start(std::move(failing));
    ASSERT_FALSE(world);
    EXPECT_TRUE(world.error().is<WorldError::Vegetation>());
    EXPECT_FALSE(world_start_any_water_thread());
}

TEST(WorldStart, ShortWeatherIsTheWeatherAtTickZero) {
    WorldSetup setup = fx::showcase_setup();
    setup.short_weather = true;
    setup.seed = 77;
    const auto world = World::start(std::move(setup));
    ASSERT_TRUE(world) << world.error().message();
    const quarn_protocol::WeatherClock clock{0, 900000, 0, quarn_protocol::WeatherClockSource::Ticks};
    const auto first = quarn_protocol::WeatherState::initial(77, 1, clock);
    // The expected weather is worked out at tick 0 with the short flag set, keeping the epoch and
    // revision of the initial state.
    EXPECT_EQ(world->weather(), quarn_protocol::WeatherState::at(true, 77, first.epoch, 0, clock, first.revision));
    // Without this the test would also pass if the short flag changed nothing.
    EXPECT_NE(world->weather(), first);
    EXPECT_TRUE(world->short_weather());
}

TEST(WorldStartQueue, BudgetZeroServesAsOneAndOthersStay) {
    // A budget of 0 is raised to 1 and the others are stored unchanged. 4000000000 is above
    // 2147483647, so a detour through a signed 32-bit value would show.
    const struct {
        std::uint32_t budget;
        std::uint32_t stored;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}, {4000000000u, 4000000000u}};
    for (const auto& c : cases)
        EXPECT_EQ(IntentQueue::create(256, c.budget).stale_limit(), c.stored) << c.budget;
}

TEST(WorldStartQueue, ANewQueueIsEmptyWithTheClassLimits) {
    const IntentQueue queue = IntentQueue::create(256, 3);
    EXPECT_TRUE(queue_state(queue).pending.empty());
    EXPECT_TRUE(queue.outcomes().empty());
    EXPECT_TRUE(queue_state(queue).committed.empty());
    EXPECT_EQ(queue.retention_limit(), 65536u);
    ASSERT_TRUE(queue.labels());
    EXPECT_TRUE(queue.labels()->entries().empty());
    // Both label stores are empty, so the inequality is about identity: two queues must not share
    // one store.
    EXPECT_NE(queue.labels(), IntentQueue::create(256, 3).labels());
    const std::array<quarn_jobs::ClassLimits, 5> expected{{
        {0x4000000, 256, 8, 256},
        {0x2000000, 512, 16, 512},
        {0x4000000, 256, 8, 256},
        {0x2000000, 256, 8, 256},
        {0x8000000, 1024, 8, 1024},
    }};
    EXPECT_EQ(queue_state(queue).scheduler.limits(), expected);
}

TEST(WorldStartQueue, CapacityZeroRefusesEverySubmission) {
    WorldSetup setup = fx::showcase_setup();
    setup.intent_capacity = 0;
    auto world = World::start(std::move(setup));
    ASSERT_TRUE(world) << world.error().message();
    IntentRequest request;
    request.id = quarn_core::RequestId{1};
    request.payload.kind = kIntentFill;
    request.payload.material = fx::kDirt;
    // Positions count 256 units to a cell, so 2 * 256 + 128 = 640 is the middle of cell 2.
    request.anchor = *Brush::create({2 * 256 + 128, 6 * 256 + 128, 2 * 256 + 128}, 0);
    const auto outcome = world->submit_intent(request);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<SubmitError::QueueFull>(outcome.error().value));
    // A refused request leaves no outcome behind.
    EXPECT_TRUE(world->intents().outcomes().empty());
}

} // namespace
} // namespace quarn_sim

namespace quarn_sim {
namespace {

TEST(WorldStartSubmit, ASuspendedTargetBodyIsWokenBeforeItIsQueued) {
    auto world = World::start(showcase_fixture::showcase_setup(), 1);
    ASSERT_TRUE(world) << world.error().message();
    // The body is entity 40 but its volume is 30. The different numbers let the test see that the
    // queued intent names the volume found through the entity.
    const auto entity = *quarn_core::EntityId::create(40);
    quarn_voxel::Volume volume(quarn_core::VolumeId{30});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(showcase_fixture::kDirt,
                                                                            quarn_voxel::Revision{1})));
    BodyRecord record = test_support::body_record(std::move(volume), entity, BodyId{0});
    record.position = {4.0, 20.0, 4.0};
    record.suspended = 1;
    WorldTestAccess::insert_body(*world, std::move(record));

    IntentRequest request;
    request.id = quarn_core::RequestId{9};
    request.target_body = 40;
    request.anchor = *Brush::create({128, 128, 128}, 0);
    const auto outcome = world->submit_intent(request);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<IntentOutcome::Accepted>(outcome->value));
    // No tick has run yet, so the submission itself must have cleared the flag.
    EXPECT_EQ(world->bodies().at(entity).suspended, 0);
    ASSERT_EQ(world->intents().pending_count(), 1u);
    EXPECT_EQ(queue_state(world->intents()).pending.front().volume, quarn_core::VolumeId{30});

    request.id = quarn_core::RequestId{10};
    // No body has entity 41, so the lookup fails and nothing can be targeted.
    request.target_body = 41;
    const auto missing = world->submit_intent(request);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<SubmitError::NoSuchBody>(missing.error().value));
}

} // namespace
} // namespace quarn_sim
