/*
 * Tests the mover loop from its parts up to the running task. Tables first check the pure helpers
 * for scripted input, body poses, window edges and pacing. MoverLoop is then stepped through
 * iterate() with times the test makes up, so the number of due ticks does not depend on the
 * machine's speed. Last, run_mover_loop runs as a real task, ended by a shutdown watch and, in one
 * test, sending to the loopback server. Server progress is simulated by writing
 * `last_server_tick`, and the prediction mutex is held while the tests touch its state.
 */
#include <quarn_client/net/mover_loop.hpp>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

#include "fake_link.hpp"
#include "loopback_join.hpp"
#include "net_runtime.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

namespace {

// A leg holds the clock from its start up to but not including its end, and a later leg in the
// list wins over an earlier one. At 59 the second leg applies, at 60 the first one is back, and at
// 100 nothing holds, which gives the idle input. The leg from 70 to 70 is empty and is never
// picked.
TEST(MoverLoop, ScriptedInputPicksTheLastLegHoldingTheClock) {
    const std::vector<qn::MoveLeg> legs = {
        {0, 100, {1, 0, 0}, {1, 0, 0}, 0},
        {50, 60, {0, 0, 1}, {1, 0, 0}, 1},
        {70, 70, {0, 0, -1}, {1, 0, 0}, 0},
    };
    struct Case {
        std::uint64_t clock;
        qn::ScriptedInput want;
    };
    const qn::ScriptedInput idle{};
    const Case cases[] = {
        {0, {{1, 0, 0}, {1, 0, 0}, 0}},   {49, {{1, 0, 0}, {1, 0, 0}, 0}}, {50, {{0, 0, 1}, {1, 0, 0}, 1}},
        {59, {{0, 0, 1}, {1, 0, 0}, 1}},  {60, {{1, 0, 0}, {1, 0, 0}, 0}}, {70, {{1, 0, 0}, {1, 0, 0}, 0}},
        {100, idle},                      {5000, idle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::scripted_input(legs, c.clock), c.want) << c.clock;
    EXPECT_EQ(idle.view_dir, (std::array<float, 3>{0, 0, -1}));
    EXPECT_EQ(qn::scripted_input({}, 0), idle);
}

// The record's tick lies 25 ticks behind, 25 ahead or 3 behind the traced tick; moving at 6 m/s
// along x, the trace extrapolates by at most 10 ticks (1 m) either way. A body with a motion track
// is displayed where its track puts it.
TEST(MoverLoop, BodyPosesExtrapolateAtMostTenTicks) {
    struct Case {
        std::uint64_t record_tick;
        double x;
    };
    // At 60 ticks a second, 6 m/s is 0.1 m a tick. Record 100 is 25 ticks behind 125 but is moved
    // only 10, so x is 1 + 1 = 2; record 150 goes back 10, to 0; record 122 needs just 3 ticks,
    // giving 1.3.
    const Case cases[] = {{100, 2.0}, {150, 0.0}, {122, 1.3}};
    for (const Case& c : cases) {
        quarn_client::predict::BodyEntry entry;
        entry.entity = 9;
        entry.sample.tick = c.record_tick;
        entry.sample.position = {1, 2, 3};
        entry.sample.linear_velocity = {6, 0, 0};
        const auto poses = qn::extrapolated_body_poses(std::span(&entry, 1), 125, {}, 125.0);
        ASSERT_EQ(poses.size(), 1u);
        EXPECT_NEAR(poses[0].collision_pos_m[0], c.x, 1e-9) << c.record_tick;
        EXPECT_EQ(poses[0].collision_pos_m[1], 2.0);
        EXPECT_EQ(poses[0].displayed_pos_m, poses[0].collision_pos_m);
        EXPECT_EQ(poses[0].snapshot_tick, c.record_tick);
    }

    // The entry keeps its default position while the track holds {7, 8, 9}, so the two results
    // show their source: the collision pose comes from the entry and the displayed pose from the
    // track.
    quarn_client::predict::BodyEntry entry;
    entry.entity = 9;
    entry.sample.tick = 100;
    entry.sample.resting = 1;
    quarn_replica::MotionTrack track;
    quarn_replica::MotionSample held;
    held.tick = 100;
    held.position = {7, 8, 9};
    held.resting = 1;
    track.samples = {held};
    track.first = held;
    track.newest = held;
    // The track is found by entity, so this key has to match the entry's 9.
    const std::vector<std::pair<std::uint64_t, quarn_replica::MotionTrack>> tracks{{9, track}};
    const auto poses = qn::extrapolated_body_poses(std::span(&entry, 1), 125, tracks, 125.0);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].collision_pos_m, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(poses[0].displayed_pos_m, (std::array<double, 3>{7, 8, 9}));
}

TEST(MoverLoop, WindowEdgeRebuildDistances) {
    const quarn_client::predict::CellBox box{{-40, -20, -40}, {40, 20, 40}};
    struct Case {
        quarn_voxel::GlobalCell cell;
        bool near;
    };
    // The margin differs by axis. Vertically, 6 cells from the box's bound is still far and 5 is
    // near (20 - 14 and 20 - 15); along x and z, 10 is far and 9 is near (40 - 30 and 40 - 31).
    const Case cases[] = {
        {{0, -14, 0}, false}, {{0, -15, 0}, true},  {{0, 14, 0}, false}, {{0, 15, 0}, true},
        {{-30, 0, 0}, false}, {{-31, 0, 0}, true},  {{30, 0, 30}, false}, {{0, 0, 31}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::near_window_edge(box, c.cell), c.near) << c.cell.x << "," << c.cell.y << "," << c.cell.z;
    // With no window built there is no edge to be near.
    EXPECT_FALSE(qn::near_window_edge(std::nullopt, {0, 0, 0}));
}

TEST(MoverLoop, TimelinePacing) {
    quarn_client::predict::PredictionState state(false);
    EXPECT_EQ(qn::target_lead_ticks(state), 2.0);
    // The arguments are the current lead and the target. One tick too far ahead is tolerated, 5
    // ahead slows the timeline to 0.95 and 38 ahead halves it. Two behind speeds it up to 1.04,
    // and 22 behind gives no more than 1.05.
    EXPECT_EQ(qn::timeline_rate(40, 2), 0.5);
    EXPECT_EQ(qn::timeline_rate(3, 2), 1.0);
    EXPECT_DOUBLE_EQ(qn::timeline_rate(7, 2), 0.95);
    EXPECT_DOUBLE_EQ(qn::timeline_rate(0, 2), 1.04) << "behind: a little faster";
    EXPECT_DOUBLE_EQ(qn::timeline_rate(-20, 2), 1.05);
    state.smoothed_round_trip_s = 0.1;
    EXPECT_DOUBLE_EQ(qn::target_lead_ticks(state), 7.0);
    state.smoothed_round_trip_s = 1.0;
    // A round trip ten times longer raises the target only from 7 to 24 ticks, so the growth is
    // bounded.
    EXPECT_EQ(qn::target_lead_ticks(state), 24.0);
}

// Eight bricks around the origin, the lower four of material 1 and the upper four of 0. The
// floor's top is thus the plane y = 0, where create_predictor() stands the player. The inserts use
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
quarn_voxel::Volume mover_floor_volume() {
    quarn_voxel::Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = -1; z <= 0; ++z)
        for (std::int64_t y = -1; y <= 0; ++y)
            for (std::int64_t x = -1; x <= 0; ++x)
                EXPECT_TRUE(v.insert_brick({x, y, z}, Brick::uniform(y < 0 ? 1 : 0, Revision{1})));
    return v;
}

// Starts without a predictor, as a session does before its first own snapshot; tests that need
// frames call create_predictor() first.
struct MoverFixture {
    quarn_client_test::NetRuntime rt;
    quarn_client_test::FakeLink fake;
    std::shared_ptr<qn::SessionCounters> counters = std::make_shared<qn::SessionCounters>();
    std::shared_ptr<qn::SharedReplica> replica =
        std::make_shared<qn::SharedReplica>(quarn_replica::Replica::from_fixture(mover_floor_volume()));
    std::shared_ptr<qn::TerrainVolumeCache> cache = std::make_shared<qn::TerrainVolumeCache>();
    std::shared_ptr<qn::SessionPrediction> prediction;
    // The upper 32 bits are 3, and the player's entity is built from them: 3 with bit 48 set, as
    // the frame test spells out.
    static constexpr std::uint64_t kSession = 0x3'0000'0001ull;

    MoverFixture() {
        auto shared = std::make_shared<quarn_client::predict::SharedPrediction>(false);
        shared->state.entity = qn::player_entity_for(kSession);
        prediction = std::make_shared<qn::SessionPrediction>(shared, Clock::now());
        prediction->trace.emplace();
    }
    // The first authoritative snapshot of the player, at tick 10 standing on the floor.
    void create_predictor() {
        std::lock_guard lock(prediction->shared->mutex);
        quarn_client::predict::CharacterState s;
        s.position = {-3.0, 0.0, -3.0};
        s.grounded = 1;
        auto& state = prediction->shared->state;
        // The predictor and `first_snapshot` are set together to the same tick, the state the
        // datagram reader leaves after the player's first snapshot.
        state.predictor.emplace(s, 10, std::vector<quarn_voxel::MaterialId>{}, state.capsule, std::nullopt);
        state.first_snapshot = 10;
    }
    // Leaves `shutdown` at its default; tests that stop the loop from outside set it, and the
    // loopback test also replaces the link and session.
    qn::MoverLoopInputs inputs(std::vector<qn::MoveLeg> moves) {
        qn::MoverLoopInputs in;
        in.moves = std::move(moves);
        in.prediction = prediction;
        in.counters = counters;
        in.replica = replica;
        in.motion_slot = cache;
        in.link = fake.link;
        in.session_id = kSession;
        return in;
    }
};

TEST(MoverLoop, NoFrameBeforeThePredictorExists) {
    MoverFixture f;
    const auto t0 = Clock::now();
    qn::MoverLoop loop(f.inputs({{0, 100, {1, 0, 0}, {1, 0, 0}, 0}}), t0);
    auto it = f.rt.run(loop.iterate(t0 + 20ms));
    EXPECT_FALSE(it.ended);
    EXPECT_FALSE(it.frame);
    std::lock_guard lock(f.prediction->shared->mutex);
    EXPECT_TRUE(f.prediction->terrain_stamp) << "the terrain is built as soon as a snapshot exists";
    EXPECT_TRUE(f.prediction->shared->state.physics.terrain_body());
}

TEST(MoverLoop, FramesCarryTheSequenceTheLegAndTheRecentInputs) {
    MoverFixture f;
    f.create_predictor();
    // Matches the predictor's tick, so the lead starts at zero and five steps stay well below the
    // cap.
    f.counters->last_server_tick = 10;
    const auto t0 = Clock::now();
    qn::MoverLoop loop(f.inputs({{0, 1000, {1, 0, 0}, {1, 0, 0}, 0}}), t0);
    std::vector<qp::InputFrame> frames;
    for (int i = 1; i <= 5; ++i) {
        // 17 ms is slightly more than a tick of 1/60 s. Five iterations make 85 ms, or 5.1 ticks,
        // so one step is due in each and no second one builds up.
        auto it = f.rt.run(loop.iterate(t0 + i * 17ms));
        ASSERT_TRUE(it.frame) << i;
        frames.push_back(*it.frame);
        EXPECT_EQ(it.steps, 1u) << i;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& fr = frames[i];
        EXPECT_EQ(fr.seq, i + 1);
        EXPECT_EQ(fr.session_id, MoverFixture::kSession);
        EXPECT_EQ(fr.entity, (MoverFixture::kSession >> 32) | (1ull << 48));
        EXPECT_EQ(fr.movement, (std::array<float, 3>{1, 0, 0}));
        EXPECT_EQ(fr.view_dir, (std::array<float, 3>{1, 0, 0}));
        // A frame repeats up to three earlier inputs. The first carries none; the fifth (i = 4)
        // carries sequences 4, 3 and 2.
        ASSERT_EQ(fr.recent.size(), std::min<std::size_t>(i, 3));
        for (std::size_t k = 0; k < fr.recent.size(); ++k)
            EXPECT_EQ(fr.recent[k].seq, i - k) << "newest first";
    }
    EXPECT_EQ(frames[1].tick, frames[0].tick + 1) << "each frame names the tick about to be stepped";
    std::lock_guard lock(f.prediction->shared->mutex);
    const auto& state = f.prediction->shared->state;
    EXPECT_EQ(state.sent_input, 5u);
    const auto& p = state.predictor->state().position;
    // Adding 3.0 takes away the starting point of -3, leaving the distance walked.
    EXPECT_GT(std::hypot(p[0] + 3.0, p[2] + 3.0), 0.001) << p[0] << " " << p[2];
    EXPECT_EQ(f.prediction->trace->ticks.size(), 5u);
    // The same leg held throughout, so the input changed once, at the start.
    EXPECT_EQ(f.prediction->trace->input_changes.size(), 1u);
}

TEST(MoverLoop, StepsTheLeadForbidsAreLost) {
    MoverFixture f;
    f.create_predictor();
    // Predictor at tick 11; a server at tick 0 allows ceil(2) + 12 = 14 ticks of lead.
    f.counters->last_server_tick = 0;
    const auto t0 = Clock::now();
    qn::MoverLoop loop(f.inputs({{0, 1000, {0, 0, 1}, {1, 0, 0}, 0}}), t0);
    // 16,666,668 ns is just over 1/60 s, so a multiple of it is never short of that many whole
    // ticks.
    auto first = f.rt.run(loop.iterate(t0 + 8 * 16'666'668ns));
    EXPECT_EQ(first.steps, 4u) << "8 are due; a lead of 10 leaves room for 4";
    auto second = f.rt.run(loop.iterate(t0 + 8 * 16'666'668ns + 3 * 16'666'668ns));
    EXPECT_EQ(second.steps, 0u) << "the lead is at its cap";
    f.counters->last_server_tick = 20;
    // Only one tick has passed since the second call, and the server's move to 20 lifts the cap.
    // Had the 4 steps lost in the first call and the 3 in the second been kept, 8 would be due
    // here.
    auto third = f.rt.run(loop.iterate(t0 + 8 * 16'666'668ns + 4 * 16'666'668ns));
    EXPECT_EQ(third.steps, 1u) << "the forbidden steps were not kept";
}

TEST(MoverLoop, ScriptedRunEnds360TicksAfterTheLastLeg) {
    MoverFixture f;
    f.create_predictor();
    const auto t0 = Clock::now();
    qn::MoverLoop loop(f.inputs({{0, 20, {1, 0, 0}, {1, 0, 0}, 0}}), t0);
    std::uint64_t tick = 10;
    bool ended = false;
    int iterations = 0;
    // The 100 iterations cover only 1.7 s, about 102 ticks, so elapsed time alone could not take
    // the scripted clock past 380. It gets there because the server tick rises by 20 an iteration;
    // the limit of 100 keeps a loop that never ends from hanging the test.
    for (; iterations < 100 && !ended; ++iterations) {
        f.counters->last_server_tick = tick;
        auto it = f.rt.run(loop.iterate(t0 + iterations * 17ms));
        ended = it.ended;
        if (ended) {
            EXPECT_TRUE(it.frame) << "the last iteration still sends its frame";
        }
        tick += 20;
    }
    ASSERT_TRUE(ended);
    EXPECT_GT(loop.scripted_clock(), 380u);
    // The clock used by the ending iteration is the first above 20 + 360.
    EXPECT_LE(loop.scripted_clock(), 420u);
}

TEST(MoverLoop, ShutdownEndsTheLoop) {
    MoverFixture f;
    f.create_predictor();
    auto [tx, rx] = quarn_net::async::make_watch(false);
    auto in = f.inputs({});
    in.shutdown = rx;
    auto done = f.rt.spawn(qn::run_mover_loop(std::move(in)));
    std::this_thread::sleep_for(50ms);
    // Shows the loop still running before the watch turns true, so the end that follows is the
    // shutdown's doing.
    EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
    tx.send(true);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(MoverLoop, DatagramsReachTheServerAboutEvery16Ms) {
    quarn_client_test::LoopbackJoin join;
    MoverFixture f;
    f.create_predictor();
    {
        std::lock_guard lock(f.prediction->shared->mutex);
        // The fixture chose the entity for kSession. It has to be the joined session's player
        // before the loop starts, to agree with the session id passed in below.
        f.prediction->shared->state.entity = qn::player_entity_for(join.connection->session_id());
    }
    f.counters->last_server_tick = 10;
    auto [tx, rx] = quarn_net::async::make_watch(false);
    auto in = f.inputs({{0, 1000, {1, 0, 0}, {1, 0, 0}, 0}});
    auto [ctx, crx] = qn::make_control_channel();
    // Replaces the fake link with one over the real connection, so the frames go out as datagrams.
    in.link = std::make_shared<qn::SessionLink>(join.connection, std::move(crx));
    in.session_id = join.connection->session_id();
    in.shutdown = rx;
    // Timed from before the loop starts: a receipt the test thread takes late only lengthens
    // the span, where timed from the first receipt it shortened it.
    const auto started = Clock::now();
    auto done = join.rt.spawn(qn::run_mover_loop(std::move(in)));
    std::vector<std::pair<std::uint64_t, Clock::time_point>> got;
    while (got.size() < 6) {
        auto d = join.peer->next_datagram(2s);
        ASSERT_TRUE(d);
        ASSERT_GE(d->size(), 8u);
        std::uint64_t seq = 0;
        // Reads the sequence from byte 7 down to byte 0, since the lowest byte is sent first: 2
        // followed by seven zeros gives 2.
        for (int i = 7; i >= 0; --i)
            seq = (seq << 8) | (*d)[i];
        got.emplace_back(seq, Clock::now());
    }
    // Stops the loop and waits for it before checking, so the task does not outlive the objects it
    // uses.
    tx.send(true);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].first, i + 1);
    // Six frames take at least five sleeps of 16 ms.
    EXPECT_GE(got.back().second - started, 5 * 16ms - 8ms);
}

} // namespace
