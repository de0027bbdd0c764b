/*
 * Tests the client's predictor, which steps the player ahead of the server, keeps each step in a
 * history and replays the rest when a snapshot arrives. The fixture supplies a small course of
 * stone, air and one ladder column, and the physics built from it. Tests call step to fill the
 * history, then reconcile with a state for a given tick, and compare the outcome, the counters and
 * the surviving records. Two runs with equal inputs serve as server and client, and results are
 * compared for exact equality, as the replay must give the same floats. The final test runs the
 * movement step directly against recorded values.
 */
#include <quarn_client/predict/predictor.hpp>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace quarn_client::predict;
using quarn_voxel::Brick;
using quarn_voxel::Revision;

constexpr float kStepDt = 1.0f / 60.0f;
// The same id marks the column's cells in course() and is given to the predictor and the probe as
// a ladder material. It differs from the stone's 1, so the floor cannot be climbed.
constexpr quarn_voxel::MaterialId kLadder = 3;

// Stone below y = 0 over bricks x -1..2, y -1..1, z -1..1, and a ladder column at x 4..4.25,
// z 0..0.25 up to 3 m.
Volume course() {
    Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = -1; z <= 1; ++z)
        for (std::int64_t y = -1; y <= 1; ++y)
            for (std::int64_t x = -1; x <= 2; ++x) {
                Brick b = Brick::uniform(y < 0 ? 1 : 0, Revision{1});
                // Cells are 0.25 m wide: cell 16 starts at x = 4 and 12 cells reach up to 3 m. The
                // column stands on the stone at y = 0.
                if (x == 0 && y == 0 && z == 0)
                    for (std::uint8_t cy = 0; cy < 12; ++cy)
                        b.set_cell({16, cy, 0}, kLadder);
                EXPECT_TRUE(v.insert_brick({x, y, z}, b));
            }
    return v;
}

// The view points along -z, so a positive mz lowers z. In the button byte, 1 is jump and 2 is
// sprint, and 3 presses both.
PlayerInput walk(float mz, std::uint8_t buttons = 0, float mx = 0.0f) {
    return PlayerInput{{mx, 0.0f, mz}, {0.0f, 0.0f, -1.0f}, {buttons, 0, 0, 0}};
}

CharacterState at(double x, double y, double z, bool grounded = true) {
    CharacterState s;
    s.position = {x, y, z};
    s.grounded = grounded;
    return s;
}

// The members are built first and the constructor then makes the terrain body from the finished
// volume. Each test case makes its own fixture, so no physics state carries over.
struct PredictorFixture {
    Volume terrain = course();
    LocalPhysics physics{false};
    PredictorFixture() { physics.rebuild_terrain(terrain); }
    // The given state becomes the base and tick is its tick, so the first step is recorded as tick
    // + 1.
    Predictor predictor(const CharacterState& s, std::uint64_t tick) {
        return Predictor(s, tick, {kLadder}, kPlayerCapsule, std::nullopt);
    }
};

TEST(Predictor, HistoryKeepsTheNewest128) {
    PredictorFixture f;
    Predictor p = f.predictor(at(2, 0, 4), 1000);
    EXPECT_EQ(p.next_tick(), 1001u);
    for (std::uint64_t i = 0; i < 200; ++i)
        p.step(f.physics, f.terrain, walk(0), i + 1, kStepDt);
    ASSERT_EQ(p.history_size(), 128u);
    EXPECT_EQ(p.next_tick(), 1201u);
    // 200 steps take ticks 1001 to 1200. The oldest 72 fall out, so the records run from 1201 -
    // 128 = 1073 to 1200, with no gaps.
    for (std::size_t i = 0; i < 128; ++i)
        EXPECT_EQ(p.record(i).tick, p.next_tick() - 128 + i);
    // The oldest kept record is the 73rd step, as input numbers started at 1. The tick count below
    // still includes the dropped steps.
    EXPECT_EQ(p.record(0).input_seq, 73u);
    EXPECT_EQ(p.ticks(), 200u);
}

TEST(Predictor, ReconcileComparisons) {
    struct Case {
        const char* name;
        double dx;           // authoritative x minus the record's
        std::int64_t tick;   // offset from the snapshot tick of the newest record
        bool matched;
        std::uint64_t corrections;
        std::uint64_t idle_corrections;
        std::uint64_t replayed;
    };
    const Case cases[] = {
        {"exact", 0.0, 0, true, 0, 0, 0},
        {"0.0001 m is no correction", 0.0001, 0, true, 0, 0, 0},
        {"idle 0.5 m", 0.5, 0, true, 1, 1, 0},
        {"older tick", 0.0, 3, true, 0, 0, 3},
        {"too old", 0.0, 20, false, 0, 0, 10},
        {"ahead of the prediction", 0.0, -2, false, 0, 0, 0},  // a negative lead, not 2^64 - 2
    };
    for (const Case& c : cases) {
        PredictorFixture f;
        Predictor p = f.predictor(at(0, 0, 4), 10);
        for (int i = 0; i < 10; ++i)
            p.step(f.physics, f.terrain, walk(0), i + 1, kStepDt);
        // The ten steps took ticks 11 to 20, so the offset counts back from 20: 3 gives tick 17,
        // 20 gives tick 0, before any record, and -2 gives tick 22, which was not predicted yet.
        const std::uint64_t t = static_cast<std::uint64_t>(20 - c.tick);
        // Starts from the oldest record, which serves the snapshot that is too old. The loop
        // replaces it with the record of the same tick, or with the newest one when the snapshot
        // is ahead.
        CharacterState a = p.record(0).state;
        for (std::size_t i = 0; i < p.history_size(); ++i)
            if (p.record(i).tick == t || (c.tick < 0 && i + 1 == p.history_size()))
                a = p.record(i).state;
        a.position[0] += c.dx;
        const ReconcileOutcome out = p.reconcile(f.physics, f.terrain, a, 9, t, {});
        EXPECT_EQ(out.comparison.has_value(), c.matched) << c.name;
        if (out.comparison) {
            // Exact equality works because the player stands at x = 0, where adding dx loses no
            // bits.
            EXPECT_EQ(out.comparison->error_m, c.dx) << c.name;
            EXPECT_TRUE(out.comparison->idle) << c.name;
            // Inputs 1 to 10 went with ticks 11 to 20, so the input number is the tick less 10.
            EXPECT_EQ(out.comparison->seq, t - 10) << c.name;
        }
        EXPECT_EQ(p.corrections(), c.corrections) << c.name;
        EXPECT_EQ(p.idle_corrections(), c.idle_corrections) << c.name;
        // Records newer than the snapshot are replayed: 18, 19 and 20 for tick 17, all ten for
        // tick 0 and none for tick 22.
        EXPECT_EQ(out.records_replayed, c.replayed) << c.name;
        EXPECT_EQ(out.history_len_before, 10u) << c.name;
        EXPECT_EQ(out.prediction_tick_lead_before, c.tick) << c.name;
        // The snapshot's tick sets the new count, even with no match. Tick 17 with 3 replays gives
        // 21 again, tick 0 with 10 gives 11, and tick 22 with none gives 23.
        EXPECT_EQ(p.next_tick(), t + 1 + c.replayed) << c.name;
        EXPECT_EQ(p.unmatched(), c.matched ? 0u : 1u) << c.name;
        EXPECT_EQ(p.last_acked_input(), 9u) << c.name;
        // With nothing to replay, the predicted state is the snapshot's own, and the largest
        // displacement is the offset put in above.
        if (c.replayed == 0) {
            EXPECT_EQ(p.state().position, a.position) << c.name;
            EXPECT_EQ(p.summary().max_reconcile_displacement_m, c.dx) << c.name;
        }
    }
}

TEST(Predictor, HoverCheck) {
    struct Case {
        double below;
        bool hovered;
    };
    // The client's player stands on the floor while the snapshot has it in the air and falling. A
    // gap of 0.5 m counts as hovering and 0.3 m does not.
    for (const Case c : {Case{0.5, true}, Case{0.3, false}}) {
        PredictorFixture f;
        Predictor p = f.predictor(at(0, 0, 4), 0);
        p.step(f.physics, f.terrain, walk(0), 1, kStepDt);
        ASSERT_TRUE(p.state().grounded);
        CharacterState a = at(0, p.state().position[1] - c.below, 4, false);
        a.velocity[1] = -2.0f;
        // Tick 100 is far ahead of the single predicted tick, so the check has to work without a
        // record of the same tick.
        p.reconcile(f.physics, f.terrain, a, 1, 100, {});
        EXPECT_EQ(p.hovered(), c.hovered) << c.below;
        EXPECT_TRUE(p.summary().hovered_after_floor_removal == c.hovered);
    }
}

TEST(Predictor, ReplayAfterACorrectionReproducesTheServer) {
    // The client believed its player exhausted, so it predicted a walk where the server's player
    // sprinted. Everything stays within the first terrain window of both runs.
    std::vector<PlayerInput> inputs;
    // 40 sprinting steps at half stick, a jump at step 45 and a short strafe from 50 to 59. The
    // jump and the strafe come after the snapshot, so the replay has to repeat them. All 90 steps
    // fit in the history of 128.
    for (int i = 0; i < 90; ++i)
        inputs.push_back(walk(i < 40 ? 0.5f : 0.0f, i < 40 ? 2 : (i == 45 ? 1 : 0), i >= 50 && i < 60 ? 0.3f : 0.0f));
    PredictorFixture server;
    Predictor truth = server.predictor(at(1, 0, 6), 500);
    std::vector<CharacterState> states;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        states.push_back(truth.step(server.physics, server.terrain, inputs[i], i + 1, kStepDt));

    PredictorFixture client;
    CharacterState tired = at(1, 0, 6);
    // Exhaustion blocks sprint until endurance has recovered, so this client walks at first on
    // inputs for which the server's player sprints.
    tired.endurance = 0.0f;
    tired.exhausted = 1;
    Predictor p = client.predictor(tired, 500);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        p.step(client.physics, client.terrain, inputs[i], i + 1, kStepDt);
    // The two runs must end apart, or the equality after the correction would prove nothing.
    ASSERT_NE(p.state().position, states.back().position);
    const std::array<double, 3> before = p.state().position;
    // The snapshot of tick 530 (the 30th step) carries the server's state of that step.
    const ReconcileOutcome out = p.reconcile(client.physics, client.terrain, states[29], 30, 530, {});
    ASSERT_TRUE(out.comparison);
    // At half stick, sprint and walk differ by 0.5 * (5.8 - 4.0) = 0.9 m/s. Over 30 steps, half a
    // second, that is about 0.45 m.
    EXPECT_GT(out.comparison->error_m, 0.2);
    EXPECT_EQ(p.corrections(), 1u);
    // Ticks 501 to 530 are settled by the snapshot and dropped; 531 to 590 are stepped again from
    // the server's state.
    EXPECT_EQ(out.records_removed, 30u);
    EXPECT_EQ(out.records_replayed, 60u);
    // Equal to the last bit: the replay starts from the server's state and uses the stored inputs,
    // so there is no rounding difference to allow for. Endurance must match too, since it decides
    // later sprints.
    EXPECT_EQ(p.state().position, states.back().position);
    EXPECT_EQ(p.state().velocity, states.back().velocity);
    EXPECT_EQ(p.state().endurance, states.back().endurance);
    // The replay rewrites the stored states as well. Record 0 is now tick 531, the server's 31st
    // step, hence states[30 + i].
    for (std::size_t i = 0; i < p.history_size(); ++i)
        EXPECT_EQ(p.record(i).state.position, states[30 + i].position) << i;
    // The offset is the new predicted position less the one shown before the correction.
    EXPECT_EQ(p.offset()[2], p.state().position[2] - before[2]);
    EXPECT_EQ(p.summary().reconcile_displacements_over_1cm, 1u);

    // Reset goes back to the base and empties the history.
    p.reset();
    EXPECT_EQ(p.history_size(), 0u);
    // The base is the last snapshot, not the state the predictor was built with.
    EXPECT_EQ(p.state().position, states[29].position);
}

TEST(Predictor, SummaryOfAnIdleRun) {
    PredictorFixture f;
    Predictor p = f.predictor(at(0, 0, 4), 0);
    const PredictionSummary empty = p.summary();
    // With no steps and no snapshots, the ratio and the mean are 0 and not the result of a
    // division by zero.
    EXPECT_EQ(empty.ground_contact_ratio, 0.0);
    EXPECT_EQ(empty.mean_reconcile_displacement_m, 0.0);
    EXPECT_TRUE(empty.held_button_release_ok);  // the base stands still on the ground
    p.step(f.physics, f.terrain, walk(0), 1, kStepDt);
    p.step(f.physics, f.terrain, walk(1), 2, kStepDt);
    const PredictionSummary s = p.summary();
    EXPECT_EQ(s.ticks, 2u);
    EXPECT_EQ(s.ground_contact_ratio, 1.0);
    EXPECT_EQ(s.final_predicted_pos_m, p.state().position);
    // No snapshot arrived, so the authoritative position is still the starting one.
    EXPECT_EQ(s.final_authoritative_pos_m, (std::array<double, 3>{0, 0, 4}));
    // One walking step is 4 / 60 = 0.067 m, just above the bound; the idle step adds no distance.
    EXPECT_GT(s.max_distance_from_start_m, 0.06);
}

TEST(Predictor, StepsReturnAfterASnapshotFarBeyondTheTerrain) {
    // A finite but huge coordinate passes decoding. The predictor takes it as it is and steps the
    // player there as in empty space: the ladder probe and the terrain window must not walk cell
    // ranges that end at the i64 limits, as the prediction lock is held meanwhile.
    auto run_from_snapshot_at = [](double x) {
        PredictorFixture f;
        Predictor p = f.predictor(at(0, 0, 4), 10);
        for (std::uint64_t i = 0; i < 3; ++i)
            p.step(f.physics, f.terrain, walk(0), i + 1, kStepDt);
        const CharacterState a = at(x, 0, 0.5, false);
        const ReconcileOutcome out = p.reconcile(f.physics, f.terrain, a, 1, 11, {});
        // The snapshot is for the first of three steps, so two are replayed. Four more steps bring
        // the history to 6 records and the next tick to 18.
        EXPECT_EQ(out.records_replayed, 2u) << x;
        // The error is the distance itself, not an overflowed square.
        EXPECT_TRUE(out.comparison.has_value()) << x;
        if (out.comparison) {
            EXPECT_TRUE(std::isfinite(out.comparison->error_m)) << x;
            // The 10 m leave room for the starting point. Squaring 1e300 would overflow to
            // infinity, which the finiteness check above would catch.
            EXPECT_GE(out.comparison->error_m, std::fabs(x) - 10) << x;
        }
        EXPECT_TRUE(std::isfinite(p.max_horizontal_error())) << x;
        EXPECT_EQ(p.base().position, a.position) << x;
        // The state after the replay comes first, then four further steps, so each run gives five
        // states to compare.
        std::vector<CharacterState> states{out.new_state};
        for (std::uint64_t i = 0; i < 4; ++i)
            states.push_back(p.step(f.physics, f.terrain, walk(0), 4 + i, kStepDt));
        EXPECT_EQ(p.history_size(), 6u) << x;
        EXPECT_EQ(p.next_tick(), 18u) << x;
        return states;
    };
    // Open air beside the course.
    const std::vector<CharacterState> open_air = run_from_snapshot_at(1000);
    for (std::size_t i = 1; i < open_air.size(); ++i)
        ASSERT_LT(open_air[i].position[1], open_air[i - 1].position[1]) << i;  // a fall
    // 1e300 is beyond the i64 range even in metres. 2.5e18 m still fits, but in cells of 0.25 m it
    // is 1e19, past the limit of about 9.22e18.
    for (const double x : {1e300, -1e300, 2.5e18}) {
        const std::vector<CharacterState> remote = run_from_snapshot_at(x);
        ASSERT_EQ(remote.size(), open_air.size());
        for (std::size_t i = 0; i < remote.size(); ++i) {
            // With no input x and z must stay exactly where the snapshot put them, while y falls
            // as in the run at 1000 m.
            EXPECT_EQ(remote[i].position, (std::array<double, 3>{x, open_air[i].position[1], 0.5})) << x << " " << i;
            EXPECT_EQ(remote[i].velocity, open_air[i].velocity) << x << " " << i;
            EXPECT_FALSE(remote[i].grounded) << x << " " << i;
            EXPECT_FALSE(remote[i].climbing) << x << " " << i;
        }
    }
}

// A walk up to the ladder, a climb and a step over its top, a sprint and a jump, then a swim
// with a leap out of the water, through the real sweep. The server computes the same floats,
// so any change of these bits is a change of the movement model.
std::vector<CharacterState> recorded_trajectory() {
    Volume terrain = course();
    LocalPhysics physics(false);
    physics.rebuild_terrain(terrain);
    const std::vector<quarn_voxel::MaterialId> ladders{kLadder};
    // x = 4.125 is the middle of the ladder column, so walking straight along -z meets it.
    CharacterState s = at(4.125, 0, 3);
    std::vector<CharacterState> out;
    for (int i = 0; i < 600; ++i) {
        PlayerInput in = walk(1.0f);
        // The sprint carries a slight strafe, and step 230 adds the jump to it. At 450 the jump
        // button is held for 20 steps, but a jump needs a fresh press, so the hold counts once.
        if (i >= 200 && i < 260)
            in = walk(1.0f, i == 230 ? 3 : 2, 0.3f);
        if (i >= 450 && i < 470)
            in = walk(0.5f, 1);
        // Water and ladder contact are both taken from the position before the step. Beyond z = -3
        // the surface lies at 1.6 m, with a flow along x and z.
        std::optional<quarn_replica::WaterSample> water;
        if (s.position[2] < -3.0)
            water = quarn_replica::WaterSample{1.6, 0.5f, -0.25f};
        const auto contact = quarn_physics::ladder_probe(terrain, ladders, kPlayerCapsule, s.position);
        s = player_movement_step(s, in, kStepDt, water, contact, 1.0f, SweepContext{physics, terrain, kPlayerCapsule, kStepDt});
        out.push_back(s);
    }
    return out;
}

TEST(Predictor, RecordedTrajectoryIsPinnedBitForBit) {
    const std::vector<CharacterState> states = recorded_trajectory();
    bool climbed = false, swam = false, jumped = false;
    for (const CharacterState& s : states) {
        climbed = climbed || s.climbing;
        // Swimming starts at a depth of 1.1 m, so the feet must be at or below about y = 0.5
        // there.
        swam = swam || (s.position[2] < -3.0 && 1.6 - s.position[1] >= 1.1);
        // A jump sets 5.7 m/s and one step of gravity leaves about 5.43. Climbing at 2.4 m/s stays
        // well below the bound.
        jumped = jumped || s.velocity[1] > 5.0f;
    }
    EXPECT_TRUE(climbed);
    EXPECT_TRUE(swam);
    EXPECT_TRUE(jumped);
    // Prints the rows for the pins file on request. The %a format writes hexadecimal floats, which
    // keep every bit when they are read back.
    if (std::getenv("QUARN_PRINT_TRAJECTORY"))
        for (std::size_t i = 99; i < states.size(); i += 100)
            std::printf("{%a, %a, %a, %a, %a, %a},\n", states[i].position[0], states[i].position[1],
                        states[i].position[2], static_cast<double>(states[i].velocity[0]),
                        static_cast<double>(states[i].velocity[1]), static_cast<double>(states[i].velocity[2]));
    // Each row holds a position and then a velocity, in the order printed above. The floats were
    // widened to double, which is exact.
    const double pinned[][6] = {
#include "trajectory_pins.inc"
    };
    for (std::size_t k = 0; k < std::size(pinned); ++k) {
        // Rows stand for every hundredth state: 99, 199 and so on up to 599, the last of the 600
        // steps, which makes six rows.
        const CharacterState& s = states[99 + 100 * k];
        EXPECT_EQ(s.position[0], pinned[k][0]) << k;
        EXPECT_EQ(s.position[1], pinned[k][1]) << k;
        EXPECT_EQ(s.position[2], pinned[k][2]) << k;
        EXPECT_EQ(static_cast<double>(s.velocity[0]), pinned[k][3]) << k;
        EXPECT_EQ(static_cast<double>(s.velocity[1]), pinned[k][4]) << k;
        EXPECT_EQ(static_cast<double>(s.velocity[2]), pinned[k][5]) << k;
    }
    EXPECT_EQ(std::size(pinned), 6u);
}

} // namespace
