#include <quarn_physics/movement_step.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using quarn_core::PlayerInput;
using quarn_physics::CharacterMove;
using quarn_physics::CharacterState;
using quarn_physics::ClimbContact;
using quarn_physics::WaterSample;

constexpr float kDt = 1.0f / 60.0f;

// A flat floor at y = 0: a move never ends below it, and ends grounded on it. Counts calls.
struct FloorSweep {
    int calls = 0;
    std::array<float, 3> last_desired{};
    CharacterMove operator()(const std::array<double, 3>& feet, const std::array<float, 3>& d) {
        ++calls;
        last_desired = d;
        CharacterMove m;
        m.translation = d;
        const double y = feet[1] + static_cast<double>(d[1]);
        if (y <= 0.0) {
            m.translation[1] = static_cast<float>(-feet[1]);
            m.grounded = 1;
        }
        return m;
    }
};

CharacterState standing(double y = 0.0) {
    CharacterState s;
    s.position = {0.0, y, 0.0};
    s.grounded = y <= 0.0;
    s.endurance = 1.0f;
    return s;
}

// Looking along -z: forward is -z, right is +x.
PlayerInput input(float mx, float mz, std::uint8_t buttons = 0, float view_y = 0.0f) {
    return PlayerInput{{mx, 0.0f, mz}, {0.0f, view_y, -1.0f}, {buttons, 0, 0, 0}};
}

WaterSample water_at(double surface) {
    WaterSample w;
    w.present = 1;
    w.surface_height = surface;
    return w;
}

CharacterState step(const CharacterState& s, const PlayerInput& in, float dt = kDt, const WaterSample& water = {},
                    std::optional<ClimbContact> contact = std::nullopt, float grip = 1.0f,
                    const quarn_physics::MovementRules& rules = quarn_physics::kPredictionRules) {
    FloorSweep sweep;
    CharacterState out = quarn_physics::player_movement_step(s, in, dt, water, contact, grip, sweep, rules);
    EXPECT_EQ(sweep.calls, 1);
    return out;
}

TEST(MovementStep, WalkSprintAndGrip) {
    struct Case {
        const char* name;
        std::uint8_t buttons;
        float grip;
        float speed;
    };
    const Case cases[] = {
        {"walk", 0, 1.0f, 4.0f},
        {"sprint", 2, 1.0f, 5.8f},
        {"grip halves", 0, 0.5f, 2.0f},
        {"grip floor", 0, 0.0f, 4.0f * 0.1f},
        {"non-finite grip", 0, std::numeric_limits<float>::infinity(), 4.0f},
    };
    for (const Case& c : cases) {
        const CharacterState s = step(standing(), input(0, 1, c.buttons), kDt, {}, std::nullopt, c.grip);
        EXPECT_FLOAT_EQ(s.velocity[2], -c.speed) << c.name;
        EXPECT_NEAR(s.velocity[0], 0.0f, 1e-6f) << c.name;
        EXPECT_EQ(s.velocity[1], 0.0f) << c.name;  // landed on the floor
        EXPECT_EQ(s.position[2], static_cast<double>(-c.speed * kDt)) << c.name;
        EXPECT_TRUE(s.grounded) << c.name;
    }
    // A diagonal of (1, 1) is scaled to unit length; (0.5, 0.5) is not.
    EXPECT_NEAR(step(standing(), input(1, 1)).velocity[0], 4.0f / std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(step(standing(), input(0.5f, 0.5f)).velocity[0], 2.0f, 1e-5f);
}

// The unit vectors a view gives: forward (sin yaw, 0, -cos yaw) and right (cos yaw, 0, sin yaw).
TEST(MovementStep, WishFollowsTheViewAtEveryYaw) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float h = std::sqrt(0.5f);
    struct Case {
        const char* name;
        std::array<float, 3> view;
        std::array<float, 3> forward, right;
    };
    const Case cases[] = {
        {"along -z", {0, 0, -1}, {0, 0, -1}, {1, 0, 0}},
        {"along +x", {1, 0, 0}, {1, 0, 0}, {0, 0, 1}},
        {"along +z", {0, 0, 1}, {0, 0, 1}, {-1, 0, 0}},
        {"along -x", {-3, 0, 0}, {-1, 0, 0}, {0, 0, -1}},
        {"half-way to +x", {1, 0, -1}, {h, 0, -h}, {h, 0, h}},
        {"pitched, along +x", {0.6f, -0.8f, 0}, {1, 0, 0}, {0, 0, 1}},
        {"straight down", {0, -1, 0}, {0, 0, -1}, {1, 0, 0}},
        {"a NaN view axis", {nan, 0, 1}, {0, 0, -1}, {1, 0, 0}},
        {"an infinite view axis", {1, 0, inf}, {0, 0, -1}, {1, 0, 0}},
    };
    struct Move {
        float mx, mz;
        float along_forward, along_right;
    };
    const Move moves[] = {
        {0, 1, 4, 0},
        {1, 0, 0, 4},
        {-1, -1, -4 * h, -4 * h},  // scaled to unit length
        {0.5f, -0.5f, -2, 2},
        {nan, 1, 4, 0},            // a NaN axis is 0
        {3, -inf, 0, 4},           // clamped to 1, an infinite axis is 0
    };
    for (const Case& c : cases)
        for (const Move& m : moves) {
            SCOPED_TRACE(::testing::Message() << c.name << " move " << m.mx << "," << m.mz);
            const PlayerInput in{{m.mx, 0, m.mz}, c.view, {0, 0, 0, 0}};
            const CharacterState s = step(standing(), in);
            for (int a : {0, 2})
                EXPECT_NEAR(s.velocity[a], m.along_forward * c.forward[a] + m.along_right * c.right[a], 2e-6f) << a;
            EXPECT_NEAR(s.position[0], static_cast<double>(s.velocity[0] * kDt), 1e-9);
            EXPECT_NEAR(s.position[2], static_cast<double>(s.velocity[2] * kDt), 1e-9);
        }
}

TEST(MovementStep, FlowAndItsClamps) {
    // Wading 0.5 m deep: t = 0.5 / 1.1, smooth step sm = t^2 (3 - 2t), move weight 1 - 0.3 sm,
    // flow weight 0.6 sm (about 0.870 and 0.259).
    const double t = 0.5 / 1.1;
    const double sm = t * t * (3 - 2 * t);
    const double mw = 1 - 0.3 * sm, fw = 0.6 * sm;
    EXPECT_NEAR(mw, 0.870, 0.001);
    EXPECT_NEAR(fw, 0.259, 0.001);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::array<float, 2> flow;     // x, z
        std::array<float, 2> applied;  // after the clamp
    };
    const Case cases[] = {
        {"plain", {2, -1}, {2, -1}},
        {"clamped to 8", {20, -9}, {8, -8}},
        {"not finite", {nan, inf}, {0, 0}},
        {"one of them", {-inf, 3}, {0, 3}},
    };
    // Facing +x, walking forward: the wish is (1, 0).
    const PlayerInput forward_x{{0, 0, 1}, {1, 0, 0}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaterSample w = water_at(0.5);
        w.flow = {c.flow[0], 123.0f, c.flow[1]};  // flow[1] is not a flow axis
        const CharacterState wade = step(standing(), forward_x, kDt, w);
        EXPECT_NEAR(wade.velocity[0], mw * 4 + fw * c.applied[0], 1e-5);
        EXPECT_NEAR(wade.velocity[2], fw * c.applied[1], 1e-5);

        // Swimming: the horizontal target is 3.2 wish + flow, reached at 1 - e^(-8 dt) a step.
        CharacterState swimmer = standing(1.0);
        swimmer.grounded = 0;
        WaterSample deep = w;
        deep.surface_height = 3.0;
        const CharacterState swim = step(swimmer, forward_x, kDt, deep);
        const double a = 1 - std::exp(-8.0 * kDt);
        EXPECT_NEAR(swim.velocity[0], (3.2 + c.applied[0]) * a, 1e-5);
        EXPECT_NEAR(swim.velocity[2], c.applied[1] * a, 1e-5);

        // In the air the walker keeps its horizontal velocity: no flow either.
        CharacterState airborne = standing(0.5);
        airborne.grounded = 0;
        airborne.velocity = {1, 0, -2};
        const CharacterState fall = step(airborne, forward_x, kDt, w);
        EXPECT_EQ(fall.velocity[0], 1.0f);
        EXPECT_EQ(fall.velocity[2], -2.0f);
    }
    // Without a sample (present 0) the flow fields count for nothing.
    WaterSample absent;
    absent.flow = {5, 0, 5};
    const CharacterState dry = step(standing(), forward_x, kDt, absent);
    EXPECT_FLOAT_EQ(dry.velocity[0], 4.0f);
    EXPECT_NEAR(dry.velocity[2], 0.0f, 1e-6f);
}

TEST(MovementStep, SwimmingClampsPitchAndVerticalSpeed) {
    const double a = 1 - std::exp(-8.0 * kDt);
    struct Case {
        const char* name;
        float view_y;
        float mz;
        float vy_before;
        double expected_vy;
    };
    const Case cases[] = {
        // Buoyancy at 2 m deep: clamp(2.5 (2 - 1.25), -1.5, 1.5) = 1.5.
        {"idle floats up at most 1.5", 0, 0, 0, 1.5 * a},
        {"pitch below -1 is -1", -5, 1, 0, -3.2 * a},
        {"pitch above 1 is 1: max(3.2, buoyancy)", 5, 1, 0, 3.2 * a},
        {"backwards looking up dives", 1, -1, 0, -3.2 * a},
        {"a NaN pitch leaves buoyancy", std::numeric_limits<float>::quiet_NaN(), 1, 0, 1.5 * a},
        {"leaving the water upwards: gravity, then the 55 clamp", 0, 0, 60, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CharacterState s = standing(1.0);
        s.grounded = 0;
        s.velocity[1] = c.vy_before;
        const PlayerInput in{{0, 0, c.mz}, {1, c.view_y, 0}, {0, 0, 0, 0}};
        const CharacterState out = step(s, in, kDt, water_at(3.0));
        EXPECT_NEAR(out.velocity[1], c.expected_vy, 1e-5);
    }
}

TEST(MovementStep, ClimbFollowsTheViewAtEveryYaw) {
    struct Case {
        const char* name;
        std::array<float, 3> view;
        std::array<float, 2> towards;  // the column, as the probe gives it
        std::array<float, 2> right;    // the view's right along the wall
    };
    const Case cases[] = {
        {"facing +x", {1, 0, 0}, {1, 0}, {0, 1}},
        {"facing +z", {0, 0, 1}, {0, 1}, {-1, 0}},
        {"facing -x", {-1, 0, 0}, {-1, 0}, {0, -1}},
        // Looking half-way between +x and -z at a column along +x: right is (cos, sin) of the
        // yaw without its part towards the column, i.e. +z.
        {"facing a column at 45 degrees", {1, 0, -1}, {1, 0}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClimbContact column{c.towards, 3.0};
        const PlayerInput up{{0, 0, 1}, c.view, {0, 0, 0, 0}};
        const CharacterState start = step(standing(), up, kDt, {}, column);
        EXPECT_TRUE(start.climbing);
        EXPECT_EQ(start.velocity[1], 2.4f);

        CharacterState climber = standing(1.0);
        climber.grounded = 0;
        climber.climbing = 1;
        const PlayerInput strafe{{1, 0, 0}, c.view, {0, 0, 0, 0}};
        const CharacterState side = step(climber, strafe, kDt, {}, column);
        EXPECT_TRUE(side.climbing);
        EXPECT_NEAR(side.velocity[0], 1.5f * c.right[0], 1e-6f);
        EXPECT_NEAR(side.velocity[2], 1.5f * c.right[1], 1e-6f);
        EXPECT_EQ(side.velocity[1], 0.0f);

        // Over the top the step moves into the column at 4 m/s.
        CharacterState top = climber;
        top.position[1] = 3.0 + static_cast<double>(0.15f);
        const CharacterState over = step(top, up, kDt, {}, column);
        EXPECT_FALSE(over.climbing);
        EXPECT_EQ(over.velocity, (std::array<float, 3>{4 * c.towards[0], 0, 4 * c.towards[1]}));
    }
}

TEST(MovementStep, ExhaustionStopsSprintUntilRecovered) {
    CharacterState s = standing();
    s.endurance = 0.001f;
    s = step(s, input(0, 1, 2));
    EXPECT_EQ(s.endurance, 0.0f);
    EXPECT_TRUE(s.exhausted);
    EXPECT_FLOAT_EQ(s.velocity[2], -5.8f);  // the step that exhausts still sprints
    s = step(s, input(0, 1, 2));
    EXPECT_FLOAT_EQ(s.velocity[2], -4.0f);
    EXPECT_FLOAT_EQ(s.endurance, 0.05f * kDt);  // recovers while moving
    s.endurance = 0.2999f;
    s = step(s, input(0, 0, 2));  // idle: +0.1/s reaches 0.3
    EXPECT_FALSE(s.exhausted);
}

TEST(MovementStep, JumpIsEdgeTriggered) {
    struct Case {
        std::uint8_t jump_held;
        float dt;
        float vy;
    };
    const Case cases[] = {
        {0, 0.0f, 5.7f},           // dt 0: no movement, the jump still sets the speed
        {1, 0.0f, 0.0f},           // held from the step before: no new jump
        {0, kDt, 5.7f - 16.0f * kDt},
    };
    for (const Case& c : cases) {
        CharacterState s = standing();
        s.jump_held = c.jump_held;
        const CharacterState out = step(s, input(0, 0, 1), c.dt);
        EXPECT_EQ(out.velocity[1], c.vy) << int(c.jump_held) << " " << c.dt;
        EXPECT_TRUE(out.jump_held);
        if (c.dt == 0.0f) {
            EXPECT_EQ(out.position, s.position);
        }
    }
}

TEST(MovementStep, ClimbStartHeightAndFacing) {
    struct Case {
        double top;
        std::array<float, 2> direction;
        bool climbs;
    };
    const std::array<float, 2> ahead{0.0f, -1.0f};
    const std::array<float, 2> half{0.8660254f, -0.5f};  // facing exactly 0.5
    const Case cases[] = {
        {0.31, ahead, true},
        {0.3, ahead, false},  // 0.3 is not above 0 + 0.3f widened
        {0.31, half, true},
        {0.31, {0.8660254f, -0.4999f}, false},
        {0.31, {0.0f, 1.0f}, false},  // behind
    };
    for (const Case& c : cases) {
        const CharacterState s = step(standing(), input(0, 1), kDt, {}, ClimbContact{c.direction, c.top});
        EXPECT_EQ(bool(s.climbing), c.climbs) << c.top << " " << c.direction[1];
        if (c.climbs) {
            EXPECT_EQ(s.velocity[1], 2.4f);
            EXPECT_EQ(s.position[1], static_cast<double>(2.4f * kDt));
        }
    }
    // Backing away in the air also starts a climb (downwards); on the ground it does not.
    EXPECT_TRUE(step(standing(1.0), input(0, -1), kDt, {}, ClimbContact{ahead, 2.0}).climbing);
    EXPECT_FALSE(step(standing(), input(0, -1), kDt, {}, ClimbContact{ahead, 2.0}).climbing);
}

TEST(MovementStep, ClimbOverDownAndRelease) {
    const std::array<float, 2> ahead{0.0f, -1.0f};
    CharacterState climber = standing(2.0);
    climber.climbing = 1;
    climber.grounded = 0;

    // At the top + 0.15 (widened) the next forward step moves into the wall at 4 m/s.
    CharacterState over = climber;
    over.position[1] = 1.85 + static_cast<double>(0.15f);
    const CharacterState a = step(over, input(0, 1), kDt, {}, ClimbContact{ahead, 1.85});
    EXPECT_FALSE(a.climbing);
    EXPECT_EQ(a.velocity, (std::array<float, 3>{0.0f, 0.0f, -4.0f}));
    // Just below it keeps climbing.
    over.position[1] = 1.85 + 0.149;
    EXPECT_TRUE(step(over, input(0, 1), kDt, {}, ClimbContact{ahead, 1.85}).climbing);

    // Down onto the floor: stopped, no longer climbing.
    CharacterState low = climber;
    low.position[1] = 0.01;
    const CharacterState b = step(low, input(0, -1), kDt, {}, ClimbContact{ahead, 3.0});
    EXPECT_FALSE(b.climbing);
    EXPECT_EQ(b.velocity, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));

    // Jump held on the wall slides down at 8 m/s; strafing moves along the wall at 1.5 m/s.
    const CharacterState c = step(climber, input(1, 0, 1), kDt, {}, ClimbContact{ahead, 3.0});
    EXPECT_TRUE(c.climbing);
    EXPECT_EQ(c.velocity[1], -8.0f);
    EXPECT_FLOAT_EQ(c.velocity[0], 1.5f);
    // Turning away (forward press, facing < 0) lets go: normal mode with vy reset then gravity.
    const CharacterState d = step(climber, input(0, 1), kDt, {}, ClimbContact{{0.0f, 1.0f}, 3.0});
    EXPECT_FALSE(d.climbing);
    EXPECT_EQ(d.velocity[1], -16.0f * kDt);
    // Losing the contact lets go too.
    EXPECT_FALSE(step(climber, input(0, 1)).climbing);
}

TEST(MovementStep, WadingSwimmingAndLeaps) {
    // Wading at 1.0 m: t = 1/1.1, speed scale 1 - 0.3 t^2 (3 - 2t).
    const float t = 1.0f / 1.1f;
    const float scale = 1.0f - 0.3f * (t * t * (3.0f - 2.0f * t));
    const CharacterState wade = step(standing(), input(0, 1), kDt, water_at(1.0));
    EXPECT_FLOAT_EQ(wade.velocity[2], -4.0f * scale);
    EXPECT_NEAR(scale, 1.0 - 0.3 * 1300.0 / 1331.0, 1e-6);

    // At 1.1 m it swims: idle, shallower than the float depth it sinks, slowed by the response.
    CharacterState under = standing(1.0);
    under.grounded = 0;
    const CharacterState swim = step(under, input(0, 0), kDt, water_at(2.1));
    const float a = 1.0f - std::exp(-8.0f * kDt);
    EXPECT_NEAR(swim.velocity[1], (-2.5f * (1.25f - 1.1f)) * a, 1e-6f);

    struct Leap {
        double depth;
        std::uint8_t jump_held;
        bool leaps;
    };
    const Leap leaps[] = {{1.5, 0, true}, {1.55, 0, true}, {1.6, 0, false}, {1.5, 1, false}};
    for (const Leap& l : leaps) {
        CharacterState s = standing(1.0);
        s.grounded = 0;
        s.jump_held = l.jump_held;
        const CharacterState out = step(s, input(0, 0, 1), kDt, water_at(1.0 + l.depth));
        if (l.leaps) {
            EXPECT_EQ(out.velocity[1], 7.5f) << l.depth;
        } else {
            EXPECT_NEAR(out.velocity[1], 3.0f * a, 1e-6f) << l.depth;  // swims up towards at least 3
        }
    }
    // Rising from a leap, gravity acts.
    CharacterState rising = standing(1.0);
    rising.grounded = 0;
    rising.velocity[1] = 7.5f;
    EXPECT_EQ(step(rising, input(0, 0), kDt, water_at(3.0)).velocity[1], 7.5f - 16.0f * kDt);
    // Diving: looking down with forward pressed targets -3.2 m/s.
    CharacterState diver = standing(1.0);
    diver.grounded = 0;
    const CharacterState dive = step(diver, input(0, 1, 0, -1.0f), kDt, water_at(3.0));
    EXPECT_NEAR(dive.velocity[1], -3.2f * a, 1e-6f);
}

TEST(MovementStep, VerticalSpeedLimitAndCeiling) {
    CharacterState falling = standing(100.0);
    falling.grounded = 0;
    falling.velocity[1] = -60.0f;
    EXPECT_EQ(step(falling, input(0, 0)).velocity[1], -55.0f);

    // Rising into a ceiling: blocked more than 0.0001 m short, vy becomes 0.
    CharacterState jumper = standing(1.0);
    jumper.grounded = 0;
    jumper.velocity[1] = 5.0f;
    auto ceiling = [](const std::array<double, 3>&, const std::array<float, 3>& d) {
        return CharacterMove{{d[0], d[1] * 0.5f, d[2]}, 0};
    };
    const CharacterState hit =
        quarn_physics::player_movement_step(jumper, input(0, 0), kDt, {}, std::nullopt, 1.0f, ceiling,
                                            quarn_physics::kPredictionRules);
    EXPECT_EQ(hit.velocity[1], 0.0f);
}

TEST(MovementStep, RulesOfTheTwoCallersDifferOnANanDt) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const CharacterState predicted = step(standing(), input(0, 1, 1), nan);
    EXPECT_EQ(predicted.position, standing().position);
    EXPECT_EQ(predicted.velocity[1], 5.7f);
    const CharacterState world =
        step(standing(), input(0, 1, 1), nan, {}, std::nullopt, 1.0f, quarn_physics::kWorldRules);
    EXPECT_TRUE(std::isnan(world.velocity[1]));
    // A negative dt is 0 for both.
    EXPECT_EQ(step(standing(), input(0, 1), -1.0f, {}, std::nullopt, 1.0f, quarn_physics::kWorldRules).position,
              standing().position);
}

} // namespace
