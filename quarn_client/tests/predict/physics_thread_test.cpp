/*
 * Drives the physics loop by hand: tests pass made-up instants to run_once and check the outcome,
 * the sleep it asks for, the next deadline and what it publishes. ThreadFixture builds the state
 * the loop shares with its surroundings: a shutdown flag, the InteractiveShared exchange for input
 * and poses, and the locked prediction state with terrain and an optional predictor. Tests set
 * that state up before the first run_once and read it back without locking, as nothing else is
 * running. The death tests check how the guard ends the process, and the last test runs the real
 * thread, where the mutex and the stop flag matter.
 */
#include <quarn_client/predict/physics_thread.hpp>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <quarn_core/expect.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace quarn_client::predict;
using Outcome = PhysicsLoop::Outcome;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

// Two bricks along each axis around the origin: material 1 below y = 0 and material 0 above. The
// upper bricks are inserted too, so the space where a player stands belongs to the volume.
Volume thread_floor_volume() {
    Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = -1; z <= 0; ++z)
        for (std::int64_t y = -1; y <= 0; ++y)
            for (std::int64_t x = -1; x <= 0; ++x)
                EXPECT_TRUE(v.insert_brick({x, y, z}, Brick::uniform(y < 0 ? 1 : 0, Revision{1})));
    return v;
}

// The smallest body: one cell of material 2 in a corner of a single brick. The id only names the
// volume; the entity number is set separately in the BodyEntry.
Volume small_body(std::uint64_t id) {
    Volume v(quarn_core::VolumeId{id});
    Brick b;
    b.set_cell({0, 0, 0}, 2);
    EXPECT_TRUE(v.insert_brick({0, 0, 0}, b));
    return v;
}

struct ThreadFixture {
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<InteractiveShared> shared = std::make_shared<InteractiveShared>();
    std::shared_ptr<SharedPrediction> prediction;

    // With terrain false the state keeps no terrain volume and the physics gets no terrain body,
    // which is the case where the loop reports Waiting.
    explicit ThreadFixture(bool simulate = false, bool terrain = true)
        : prediction(std::make_shared<SharedPrediction>(simulate)) {
        if (terrain) {
            prediction->state.terrain = thread_floor_volume();
            // The physics is built from the stored volume, so the volume has to be in place first
            // and both describe the same floor.
            prediction->state.physics.rebuild_terrain(*prediction->state.terrain);
        }
    }
    PhysicsThreadHandles handles() const { return {shutdown, shared, prediction}; }
    void add_predictor(std::array<double, 3> at) {
        CharacterState s;
        s.position = at;
        // The predictor starts at tick 10 with no ladder materials, so climbing plays no part in
        // these tests.
        prediction->state.predictor.emplace(s, 10, std::vector<quarn_voxel::MaterialId>{}, kPlayerCapsule,
                                            std::nullopt);
    }
};

// Iterations at a fixed instant until the loop would sleep.
int run_until_sleep(PhysicsLoop& loop, Clock::time_point now) {
    // Counts the iterations before the first Sleep. The limit of 100 ends the helper when the loop
    // keeps returning another outcome, such as Stop, so a broken schedule shows as a wrong count
    // and not as a hang.
    int n = 0;
    while (loop.run_once(now).outcome != Outcome::Sleep && n < 100)
        ++n;
    return n;
}

TEST(PhysicsThread, StallsCatchUpOrRestartTheSchedule) {
    struct Case {
        std::chrono::nanoseconds stall;
        int steps;
        std::chrono::nanoseconds deadline_after;  // from the instant of the catch-up
    };
    const Case cases[] = {
        // 100 ms late: deadlines P..6P are all due, the 7th lies 8 ns ahead.
        {100ms, 6, 8ns},
        // 133,333,344 ns (8 periods) exactly is not beyond the threshold: the deadlines P..9P
        // are all due, the last one exactly now.
        {kRestartThreshold, 9, kPhysicsPeriod},
        // Beyond 8 periods the schedule restarts from now: one step, the next a period ahead.
        {kRestartThreshold + 1ns, 1, kPhysicsPeriod},
        {200ms, 1, kPhysicsPeriod},
    };
    for (const Case& c : cases) {
        ThreadFixture f;
        const Clock::time_point t0{};
        PhysicsLoop loop(f.handles(), t0);
        // The first iteration is due at the very instant the loop was built with, which puts the
        // next deadline one period after t0. The stall is then measured from that deadline.
        ASSERT_EQ(loop.run_once(t0).outcome, Outcome::Stepped);
        EXPECT_EQ(loop.deadline(), t0 + kPhysicsPeriod);
        const Clock::time_point now = t0 + kPhysicsPeriod + c.stall;
        EXPECT_EQ(run_until_sleep(loop, now), c.steps) << c.stall.count();
        // Shows whether the old schedule was kept. After a catch-up the deadline stays on the grid
        // of t0: for 100 ms it is 7P, and 6P is 100,000,008 ns, hence 8 ns ahead. After a restart
        // it is one full period from now.
        EXPECT_EQ(loop.deadline() - now, c.deadline_after) << c.stall.count();
    }
}

TEST(PhysicsThread, PublishedRateCountsStepsBacklogAndGivenUpPeriods) {
    ThreadFixture f;
    f.add_predictor({-3, 0.5, -3});
    // A pose must already have been published before the loop publishes its own, and the rate is
    // read from the pose. Starting t0 one second later keeps the seeded time apart from the
    // loop's.
    f.shared->update_pose([](PredictedPlayer& player) { player.published_at = Clock::time_point{}; });
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    PhysicsLoop loop(f.handles(), t0);
    ASSERT_EQ(loop.run_once(t0).outcome, Outcome::Stepped);
    // 100 ms late: six periods due at once, caught up one step a pass.
    const Clock::time_point late = t0 + kPhysicsPeriod + 100ms;
    ASSERT_EQ(run_until_sleep(loop, late), 6);
    quarn_client::PredictionRate rate = f.shared->latest_pose()->rate;
    // One step at t0 and six in the catch-up. The backlog is the number of periods due at once,
    // and none was given up because 100 ms is below the restart threshold.
    EXPECT_EQ(rate.steps, 7u);
    EXPECT_EQ(rate.backlog_max, 6u);
    EXPECT_EQ(rate.dropped, 0u);
    const double span_ms = std::chrono::duration<double, std::milli>(late - t0).count();
    // The span runs from the first step's instant to the last one's. All six late steps share the
    // instant late, so they add steps but no time between them.
    EXPECT_DOUBLE_EQ(rate.span_ms, span_ms);
    // 200 ms more: twelve periods due, past the restart threshold; eleven are given up.
    ASSERT_EQ(run_until_sleep(loop, late + 200ms), 1);
    rate = f.shared->latest_pose()->rate;
    // The next deadline was 7P, which is 199,999,992 ns before this instant. That holds 11 whole
    // periods, so with the deadline itself 12 are due; the restart steps once and drops the other
    // 11.
    EXPECT_EQ(rate.steps, 8u);
    EXPECT_EQ(rate.backlog_max, 12u);
    EXPECT_EQ(rate.dropped, 11u);
}

TEST(PhysicsThread, SleepsInSlicesAndStops) {
    ThreadFixture f;
    const Clock::time_point t0{};
    PhysicsLoop loop(f.handles(), t0);
    loop.run_once(t0);
    // About 11.7 ms remain, but a sleep is cut to 1 ms so that a stop request is noticed soon.
    // Below 1 ms the sleep is exactly the time left, down to a single nanosecond.
    EXPECT_EQ(loop.run_once(t0 + 5ms).sleep, 1ms);
    EXPECT_EQ(loop.run_once(t0 + kPhysicsPeriod - 300us).sleep, 300us);
    EXPECT_EQ(loop.run_once(t0 + kPhysicsPeriod - 1ns).sleep, 1ns);
    *f.shutdown = true;
    // A step is due at this instant, yet the result is Stop: the flag wins over a due step.
    EXPECT_EQ(loop.run_once(t0 + kPhysicsPeriod).outcome, Outcome::Stop);
    // The window's stop flag alone ends it too.
    ThreadFixture closed;
    PhysicsLoop closing(closed.handles(), t0);
    closing.run_once(t0);
    closed.shared->set_stop();
    EXPECT_EQ(closing.run_once(t0 + kPhysicsPeriod).outcome, Outcome::Stop);

    // Without a terrain body it only waits out its periods.
    ThreadFixture empty(false, false);
    PhysicsLoop waiting(empty.handles(), t0);
    EXPECT_EQ(waiting.run_once(t0).outcome, Outcome::Waiting);
    // The deadline moves on although nothing was stepped. Otherwise the same period would stay due
    // and the loop would spin instead of sleeping.
    EXPECT_EQ(waiting.deadline(), t0 + kPhysicsPeriod);
    EXPECT_FALSE(empty.shared->body_snapshots());
}

TEST(PhysicsThread, PredictsInsideTheRegionAndPublishesAfterTheMoverLoop) {
    struct Case {
        std::array<double, 3> at;
        bool published_before;
        bool predicted;
        bool published;
    };
    const Case cases[] = {
        {{-3, 0.5, -3}, false, true, false},  // the mover loop has not published yet
        {{-3, 0.5, -3}, true, true, true},
        {{30, 0.5, -3}, true, false, false},  // a brick the region does not cover
    };
    for (const Case& c : cases) {
        ThreadFixture f;
        f.add_predictor(c.at);
        // The number of the last sent input, which the loop must store with the step it predicts.
        // The value 42 cannot be mistaken for a default or a counter.
        f.prediction->state.sent_input = 42;
        f.shared->set_input(PlayerInput{{0, 0, 1}, {0, 0, -1}, {}});
        const Clock::time_point t0 = Clock::time_point{} + 1s;
        // Seeds a pose stamped with the clock's epoch. As t0 is a second later, a stamp equal to
        // t0 can come only from the loop.
        if (c.published_before)
            f.shared->update_pose([](PredictedPlayer& player) { player.published_at = Clock::time_point{}; });
        PhysicsLoop loop(f.handles(), t0);
        const PhysicsLoop::Iteration it = loop.run_once(t0);
        EXPECT_EQ(it.outcome, Outcome::Stepped);
        EXPECT_EQ(it.predicted, c.predicted);
        const Predictor& p = *f.prediction->state.predictor;
        // Outside the region the iteration still counts as Stepped, but the predictor is left
        // alone and its history stays empty.
        EXPECT_EQ(p.history_size(), c.predicted ? 1u : 0u);
        if (c.predicted) {
            EXPECT_EQ(p.record(0).input_seq, 42u);
            EXPECT_EQ(p.record(0).input.movement[2], 1.0f);
            EXPECT_EQ(p.record(0).dt, kPhysicsDt);
        }
        const auto pose = f.shared->latest_pose();
        // In the first case there may be no pose at all, so the pointer is tested before its time
        // is compared.
        EXPECT_EQ(pose && pose->published_at == t0, c.published);
        if (c.published) {
            EXPECT_EQ(pose->state.position, p.state().position);
        }
        // The body-pose record is published every scheduled iteration.
        ASSERT_TRUE(f.shared->body_snapshots());
        EXPECT_EQ(f.shared->body_snapshots()->published_at, t0);
        EXPECT_EQ(f.shared->body_snapshots()->interval, kPhysicsPeriod);
    }
}

TEST(PhysicsThread, SimulatedBodiesDropAndPublish) {
    ThreadFixture f(true);
    std::vector<BodyEntry> entries(2);
    entries[0].entity = 3;
    entries[0].volume = small_body(3);
    entries[0].sample.position = {0, -45, 25};  // parked high
    entries[1].entity = 4;
    entries[1].volume = small_body(4);
    entries[1].sample.position = {0, -45, 0};  // parked low
    f.prediction->state.physics.sync_bodies(entries, false, 0.0);
    // Both bodies lie parked at y = -45 after the sync and are not simulated yet. The first
    // iteration has to resume them.
    ASSERT_FALSE(f.prediction->state.physics.bodies().at(3).resumed);

    const Clock::time_point t0{};
    PhysicsLoop loop(f.handles(), t0);
    loop.run_once(t0);
    const LocalPhysics& physics = f.prediction->state.physics;
    EXPECT_EQ(physics.steps(), 1u);
    EXPECT_TRUE(physics.bodies().at(3).resumed);
    EXPECT_TRUE(physics.bodies().at(4).resumed);
    ASSERT_TRUE(f.shared->body_snapshots());
    // A copy, because the next iteration publishes a new pair and this one is needed for the
    // comparison below.
    const BodySnapshotPair first = *f.shared->body_snapshots();
    ASSERT_EQ(first.current.size(), 2u);
    // Nothing was published before the first iteration, so there is no earlier pose list to blend
    // from.
    EXPECT_TRUE(first.previous.empty());
    EXPECT_LT(first.current.at(3).position[1], 10.5);  // dropped from 10.5 m and falling
    // One period of falling from rest covers far less than 0.1 m, so the two bounds prove a drop
    // from 10.5 m followed by a single step.
    EXPECT_GT(first.current.at(3).position[1], 10.4);
    EXPECT_EQ(f.prediction->state.physics.region().step_counter(), 1u);

    loop.run_once(t0 + kPhysicsPeriod);
    const BodySnapshotPair second = *f.shared->body_snapshots();
    // Each publication hands its current list on as the previous one, so a reader gets two
    // consecutive steps.
    EXPECT_EQ(second.previous, first.current);
    EXPECT_LT(second.current.at(3).position[1], first.current.at(3).position[1]);
}

// A suspended body is where its entry put it; once the region simulates it, where the region has it.
TEST(PhysicsThread, BodyPoseListReadsTheRegionOnlyForSimulatedBodies) {
    ThreadFixture f(true);
    std::vector<BodyEntry> entries(1);
    entries[0].entity = 3;
    entries[0].volume = small_body(3);
    entries[0].sample.position = {0, -45, 25};  // parked high
    LocalPhysics& physics = f.prediction->state.physics;
    physics.sync_bodies(entries, false, 0.0);

    const auto parked = physics_body_pose_list(physics);
    ASSERT_EQ(parked.size(), 1u);
    const auto& stored = physics.bodies().at(3);
    EXPECT_EQ(parked.at(3).position, (std::array<double, 3>{stored.translation[0], stored.translation[1],
                                                            stored.translation[2]}));
    EXPECT_EQ(parked.at(3).rotation, stored.rotation);

    physics.drop_parked_body(1, 10.5f, 0.45f);
    // Stepping the region by hand moves the body away from its drop point, so a list still built
    // from the stored entry would differ from the region's state.
    physics.region().step();
    const auto dropped = physics_body_pose_list(physics);
    const auto state = physics.region().body_state(physics.bodies().at(3).body);
    EXPECT_EQ(dropped.at(3).position,
              (std::array<double, 3>{state.translation[0], state.translation[1], state.translation[2]}));
    EXPECT_GT(dropped.at(3).position[1], 10.0);
}

TEST(PhysicsThreadDeathTest, AnInvariantFailureExits101) {
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The exit code and the message on stderr must both match.
    EXPECT_EXIT(run_physics_guarded([] { quarn_core::invariant_failed("selected body exists"); }),
                ::testing::ExitedWithCode(101), "quarn-client-physics panicked; exiting");
}

// The exception leaves the body on a thread of its own, with nothing above the guard to catch it,
// while another thread keeps the process busy: the guard alone ends the process.
TEST(PhysicsThreadDeathTest, AnExceptionEscapingTheThreadEndsTheProcessWith101) {
    // If the guard let the process live, the join would return and exit(0) would give the wrong
    // code. The detached sleeper must not delay the exit.
    EXPECT_EXIT(
        {
            std::thread healthy([] { std::this_thread::sleep_for(5s); });
            healthy.detach();
            std::thread([] { run_physics_guarded([] { throw std::runtime_error("broken invariant"); }); }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(101), "quarn-client-physics panicked; exiting");
}

TEST(PhysicsThread, ClosingTheWindowEndsTheThread) {
    ThreadFixture f;
    f.add_predictor({-3, 0.5, -3});
    f.shared->update_pose([](PredictedPlayer& player) { player.published_at = Clock::now(); });
    // From here to the join no fatal assertion may return early: destroying a std::thread that is
    // still joinable calls std::terminate.
    std::thread thread = spawn_physics_thread(f.handles());
    // Wait for a few published steps, then close the window.
    const auto give_up = Clock::now() + 5s;
    for (;;) {
        {
            // The tick count is shared with the running thread and is read under its mutex. The
            // inner scope releases the lock before the sleep, so the thread can step in between.
            std::lock_guard lock(f.prediction->mutex);
            if (f.prediction->state.predictor->ticks() >= 3 || Clock::now() > give_up)
                break;
        }
        std::this_thread::sleep_for(1ms);
    }
    f.shared->set_stop();
    // The join comes before the lock is taken again, so a thread still waiting for the mutex can
    // finish its iteration. After a timeout the final check fails on the tick count.
    thread.join();
    std::lock_guard lock(f.prediction->mutex);
    EXPECT_GE(f.prediction->state.predictor->ticks(), 3u);
}

} // namespace
