// The worker thread and its pool. Every wait here is bounded, so a broken hand-off fails instead
// of hanging.

#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <quarn_core/expect.hpp>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;
using namespace std::chrono_literals;

const double kThreadsTickDt = double(1.0f / 60.0f);

// Sets QUARN_WATER_THREADS for one test.
class ThreadsEnv {
public:
    explicit ThreadsEnv(const char* value) { ::setenv("QUARN_WATER_THREADS", value, 1); }
    ~ThreadsEnv() { ::unsetenv("QUARN_WATER_THREADS"); }
};

// Threads of this process whose OS name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

ColumnWater threads_driver(const quarn_voxel::Volume& volume, const ColumnWaterSetup& s) {
    auto water = ColumnWater::setup(volume, s);
    EXPECT_TRUE(water.has_value()) << water.error().message();
    return std::move(*water);
}

ColumnWaterSetup threads_well_setup() {
    ColumnWaterSetup s = water_fixtures::setup_over();
    s.initial_cells = {{4, 10, 4}};
    return s;
}

// Waits until the worker has taken every whole step and finished its pass.
void wait_for_worker(ColumnWater& water) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto& shared = *ColumnWaterTestAccess::shared(water);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not finish its pass";
        bool taken = false;
        {
            std::lock_guard clock(shared.clock_lock);
            taken = shared.clock.pending_seconds + 1e-9 < 1.0 / 60.0 && !shared.clock.terrain_dirty;
        }
        if (taken && water.try_lock_model())
            return;
        std::this_thread::sleep_for(100us);
    }
}

// Polls until `count` threads have an OS name starting with `prefix` (names are set by the
// threads themselves).
bool wait_for_threads(const std::string& prefix, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (threads_named(prefix) != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ticks with a negligible dt until a tick fails.
ColumnWaterError wait_for_failure(ColumnWater& water, const quarn_voxel::Volume& volume) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto report = water.tick(volume, {}, {}, 1e-12);
        if (!report)
            return report.error();
        std::this_thread::sleep_for(200us);
    }
    ADD_FAILURE() << "the failed pass was not reported";
    return {};
}

TEST(ColumnWaterWorker, StartsOneThreadAndItsPoolOnce) {
    const ThreadsEnv env("3");
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWater water = threads_driver(volume, threads_well_setup());
    const int before_worker = threads_named("quarn-column-wa");
    const int before_pool = threads_named("quarn-water-");
    ASSERT_TRUE(water.start_workers().has_value());
    ASSERT_TRUE(water.start_workers().has_value());
    EXPECT_TRUE(water.has_worker());
    EXPECT_TRUE(wait_for_threads("quarn-column-wa", before_worker + 1));
    EXPECT_TRUE(wait_for_threads("quarn-water-", before_pool + 3));
    ASSERT_TRUE(water.tick(volume, {}, {}, kThreadsTickDt).has_value());
    wait_for_worker(water);
    EXPECT_EQ(water.try_lock_model()->model->steps_taken(), 1u);
    water.shutdown();
    water.shutdown();
    EXPECT_FALSE(water.has_worker());
    EXPECT_EQ(threads_named("quarn-column-wa") - before_worker, 0);
    EXPECT_EQ(threads_named("quarn-water-") - before_pool, 0);
    // After shutdown the tick steps inline again.
    const auto report = water.tick(volume, {}, {}, kThreadsTickDt);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(water.try_lock_model()->model->steps_taken(), 2u);
}

TEST(ColumnWaterWorker, ShutdownWithoutWorkerDoesNothing) {
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWater water = threads_driver(volume, threads_well_setup());
    water.shutdown();
    water.shutdown();
    EXPECT_FALSE(water.has_worker());
    EXPECT_TRUE(water.tick(volume, {}, {}, kThreadsTickDt).has_value());
}

TEST(ColumnWaterWorker, FailedPassFailsEveryLaterTick) {
    const ThreadsEnv env("2");
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    struct Case {
        const char* name;
        std::function<void()> hook;
        std::string message;
    };
    const Case cases[] = {
        {"a broken invariant", [] { QUARN_EXPECT(false, "test hook breaks the model"); },
         "column water worker failed: test hook breaks the model"},
        {"any other failure", [] { throw std::runtime_error("not text of ours"); },
         "column water worker failed: column water worker panicked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnWater water = threads_driver(volume, threads_well_setup());
        ColumnWaterTestAccess::pass_hook(*ColumnWaterTestAccess::shared(water)) = c.hook;
        ASSERT_TRUE(water.start_workers().has_value());
        // The pass may fail before this tick reads the report.
        const auto first = water.tick(volume, {}, {}, kThreadsTickDt);
        const ColumnWaterError error = first ? wait_for_failure(water, volume) : first.error();
        EXPECT_TRUE(std::holds_alternative<ColumnWaterError::WorkerFailed>(error.value));
        EXPECT_EQ(error.message(), c.message);
        for (int i = 0; i < 3; ++i) {
            const auto again = water.tick(volume, {}, {}, kThreadsTickDt);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().message(), c.message);
        }
        // The lock the failed pass held stays usable.
        EXPECT_TRUE(water.try_lock_model().has_value());
        water.shutdown();
    }
}

TEST(ColumnWaterWorker, TickNeverWaitsForARunningPass) {
    const ThreadsEnv env("2");
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWater water = threads_driver(volume, threads_well_setup());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    ColumnWaterTestAccess::pass_hook(*ColumnWaterTestAccess::shared(water)) = [&entered, released, first] {
        if (first->exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_TRUE(water.start_workers().has_value());
    ASSERT_TRUE(water.tick(volume, {}, {}, kThreadsTickDt).has_value());
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    // The pass holds the model: the tick, the readers and the observers go on.
    EXPECT_FALSE(water.try_lock_model().has_value());
    for (int i = 0; i < 5; ++i) {
        const auto report = water.tick(volume, {}, {}, kThreadsTickDt);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->steps, 0u);
    }
    EXPECT_EQ(water.latest_frame()->sequence, 1u);
    const std::pair<double, double> observer[] = {{1.0, 2.0}};
    water.set_observers(observer);
    release.set_value();
    wait_for_worker(water);
    // Six ticks of time, at most six steps in the held pass.
    EXPECT_EQ(water.try_lock_model()->model->steps_taken(), 6u);
    water.shutdown();
}

TEST(ColumnWaterWorker, ThreadedModelEqualsInlineModelBitwise) {
    const ThreadsEnv env("4");
    const auto volume = water_fixtures::pond_and_stream_volume();
    const auto s = water_fixtures::pond_and_stream_setup();
    ColumnWater inline_water = threads_driver(volume, s);
    ColumnWater threaded = threads_driver(volume, s);
    ASSERT_TRUE(threaded.start_workers().has_value());
    for (int tick = 0; tick < 60; ++tick) {
        const double dt = tick % 10 == 0 ? 3 * kThreadsTickDt : kThreadsTickDt;
        ASSERT_TRUE(inline_water.tick(volume, {}, {}, dt).has_value());
        ASSERT_TRUE(threaded.tick(volume, {}, {}, dt).has_value());
        wait_for_worker(threaded);
    }
    threaded.shutdown();
    auto a = inline_water.try_lock_model();
    auto b = threaded.try_lock_model();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->model->steps_taken(), 72u);
    EXPECT_EQ(b->model->steps_taken(), a->model->steps_taken());
    EXPECT_TRUE(std::ranges::equal(b->model->segment_volumes(), a->model->segment_volumes()));
    EXPECT_TRUE(std::ranges::equal(b->model->link_flows(), a->model->link_flows()));
    EXPECT_TRUE(std::ranges::equal(b->model->segment_list(), a->model->segment_list()));
    EXPECT_EQ(b->model->unplaced_water(), a->model->unplaced_water());
    EXPECT_EQ(ColumnWaterTestAccess::shared(threaded)->water.added_volume, ColumnWaterTestAccess::shared(inline_water)->water.added_volume);
    const auto fa = inline_water.latest_frame(), fb = threaded.latest_frame();
    EXPECT_EQ(fb->sequence, fa->sequence);
    ASSERT_EQ(fb->regions.size(), fa->regions.size());
    for (const auto& [tile, entry] : fa->regions)
        EXPECT_EQ(*fb->regions.at(tile), *entry);
    EXPECT_GT(fa->regions.size(), 1u) << "the stream carries water into the second tile";
}

// The pond and stream with a block of rock standing in the pond at x0..x0+3 (rows 4..9, z 8..11)
// and the stream bed raised to row 7 at x0 + 32: each tick of the test moves both.
quarn_voxel::Volume threads_moving_blocks(std::int64_t x0) {
    return water_fixtures::volume_of(0, 0, 1, 0, [x0](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (x >= x0 && x < x0 + 4 && z >= 8 && z < 12 && y < 10)
            return true;
        if (x == x0 + 32 && z > 12 && z < 19 && y < 7)
            return true;
        return water_fixtures::pond_and_stream_rock(x, y, z);
    });
}

TEST(ColumnWaterWorker, TerrainChangesWaitingForAHeldPassStayBoundedAndKeepTheirWater) {
    const ThreadsEnv env("2");
    std::vector<quarn_voxel::Volume> terrains;
    for (std::int64_t x0 = 2; x0 < 26; ++x0)
        terrains.push_back(threads_moving_blocks(x0));
    ColumnWaterSetup s = water_fixtures::pond_and_stream_setup();
    s.springs.clear();
    const quarn_voxel::BrickCoord changed[] = {{0, 0, 0}, {1, 0, 0}};
    // The same ticks inline, each change applied in turn: where the folded changes must end.
    ColumnWater one_by_one = threads_driver(terrains.front(), s);
    ColumnWater water = threads_driver(terrains.front(), s);
    const double before = water.try_lock_model()->model->total_volume_cells();
    ASSERT_GT(before, 1000.0);

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    ColumnWaterTestAccess::pass_hook(*ColumnWaterTestAccess::shared(water)) = [&entered, released, first] {
        if (first->exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_TRUE(water.start_workers().has_value());
    ASSERT_TRUE(water.tick(terrains[0], changed, {}, kThreadsTickDt).has_value());
    ASSERT_TRUE(one_by_one.tick(terrains[0], changed, {}, kThreadsTickDt).has_value());
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    std::size_t most_waiting = 0;
    for (std::size_t t = 1; t < terrains.size(); ++t) {
        ASSERT_TRUE(water.tick(terrains[t], changed, {}, kThreadsTickDt).has_value());
        ASSERT_TRUE(one_by_one.tick(terrains[t], changed, {}, kThreadsTickDt).has_value());
        std::lock_guard pending(ColumnWaterTestAccess::shared(water)->pending_lock);
        most_waiting = std::max(most_waiting, ColumnWaterTestAccess::shared(water)->pending_updates.size());
    }
    EXPECT_EQ(most_waiting, kMaxWaitingTerrainUpdates);
    release.set_value();
    wait_for_worker(water);
    {
        std::lock_guard pending(ColumnWaterTestAccess::shared(water)->pending_lock);
        EXPECT_TRUE(ColumnWaterTestAccess::shared(water)->pending_updates.empty());
    }
    const auto shutdown_start = std::chrono::steady_clock::now();
    water.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown_start, 2s);

    const auto folded = water.try_lock_model();
    const auto reference = one_by_one.try_lock_model();
    ASSERT_TRUE(folded && reference);
    // The newest terrain over every changed tile, and every cell of water still there.
    EXPECT_TRUE(std::ranges::equal(folded->model->segment_list(), reference->model->segment_list()));
    EXPECT_NEAR(folded->model->total_volume_cells(), before, before * 1e-12);
    EXPECT_NEAR(reference->model->total_volume_cells(), before, before * 1e-12);
}

// The pond with a wall of rock across it at x = 15, as high as the pond's rim.
quarn_voxel::Volume fold_walled_pond() {
    return water_fixtures::volume_of(0, 0, 1, 0, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return (x == 15 && y < 12) || water_fixtures::pond_and_stream_rock(x, y, z);
    });
}

// A wall that comes and goes while the worker is behind: the worker folds the four waiting updates
// into the newest terrain over all their tiles. It ends on the terrain the updates one by one end
// on, segment for segment, with the same water in all, and every tile no update touched holds the
// same water column by column. (Inside the changed tiles the water may stand elsewhere.)
TEST(ColumnWaterWorker, AFoldEndsOnTheSameTerrainTotalAndUntouchedColumns) {
    const quarn_voxel::Volume open = water_fixtures::pond_and_stream_volume();
    const quarn_voxel::Volume walled = fold_walled_pond();
    ColumnWaterSetup s = water_fixtures::pond_and_stream_setup();
    s.springs.clear();
    // Water standing in the stream's bed too, in the brick no update touches.
    for (std::int64_t x = 40; x <= 50; ++x)
        for (std::int64_t z = 13; z <= 18; ++z)
            s.initial_columns.push_back({x, z, 6, 8});
    ColumnWater one_by_one = threads_driver(open, s);
    ColumnWater folded = threads_driver(open, s);
    const double before = one_by_one.try_lock_model()->model->total_volume_cells();
    const quarn_voxel::BrickCoord changed[] = {{0, 0, 0}};
    // Too short a time for any step: only the terrain updates run.
    constexpr double kNoStep = 1e-9;
    const quarn_voxel::Volume* terrains[] = {&walled, &open, &walled, &open};
    for (const quarn_voxel::Volume* terrain : terrains)
        ASSERT_TRUE(one_by_one.tick(*terrain, changed, {}, kNoStep).has_value());
    {
        ColumnWaterShared& shared = *ColumnWaterTestAccess::shared(folded);
        const quarn_fluid::columns::WaterTerrainSetup terrain_setup{s.bottom, s.top, shared.column_width};
        const auto tiles = quarn_fluid::columns::changed_brick_tiles(changed, terrain_setup);
        std::lock_guard pending(shared.pending_lock);
        for (const quarn_voxel::Volume* terrain : terrains)
            shared.pending_updates.push_back(
                {tiles, {}, quarn_fluid::columns::build_water_terrain(*terrain, terrain_setup)});
        ASSERT_EQ(shared.pending_updates.size(), kMaxWaitingTerrainUpdates);
    }
    ASSERT_TRUE(folded.tick(open, {}, {}, kNoStep).has_value());

    const auto a = one_by_one.try_lock_model();
    const auto b = folded.try_lock_model();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->model->steps_taken(), 0u);
    ASSERT_EQ(b->model->steps_taken(), 0u);
    // The same terrain, segment for segment, and the same water in all.
    EXPECT_TRUE(std::ranges::equal(b->model->segment_list(), a->model->segment_list()));
    EXPECT_NEAR(a->model->total_volume_cells(), before, before * 1e-12);
    EXPECT_NEAR(b->model->total_volume_cells(), before, before * 1e-12);
    // Column by column, the stream's tile, which no update touched.
    const auto columns = [](const LockedModel& m, std::int32_t tile_x) {
        std::map<std::pair<std::uint16_t, std::int32_t>, double> water;
        for (const auto& d : m.model->tile_span_details(tile_x, 0, 1e-9))
            water[{d.column, d.floor}] += d.volume;
        return water;
    };
    EXPECT_EQ(columns(*b, 1), columns(*a, 1));
    EXPECT_FALSE(columns(*b, 1).empty()) << "the stream holds water";
}

// Water beyond any number is a failed pass, reported on every later tick, never a tick that went
// well. The set-up refuses such a spring; here it is put in behind the validation's back.
TEST(ColumnWaterWorker, ANonFiniteTotalFailsThePass) {
    const ThreadsEnv env("2");
    const auto volume = water_fixtures::wells_volume({{4, 4, 10}});
    ColumnWaterSetup s = threads_well_setup();
    s.springs.push_back({{4, 20, 4}, 1.0});
    ColumnWater water = threads_driver(volume, s);
    ColumnWaterTestAccess::shared(water)->setup.springs.front().discharge = std::numeric_limits<double>::max();
    ASSERT_TRUE(water.start_workers().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<ColumnWaterError> error;
    while (!error && std::chrono::steady_clock::now() < deadline) {
        if (auto report = water.tick(volume, {}, {}, kThreadsTickDt); !report)
            error = report.error();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(error) << "the non-finite water was not reported";
    EXPECT_EQ(error->message(), "column water worker failed: column water totals are finite");
    water.shutdown();
}

} // namespace
