// The movement step under the local world's rules: the model's worked cases, one table.

#include <quarn_physics/movement_step.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace {

using quarn_core::PlayerInput;
using quarn_physics::CharacterMove;
using quarn_physics::CharacterState;
using quarn_physics::ClimbContact;
using quarn_physics::WaterSample;

constexpr float kWorldDt = 1.0f / 60.0f;

// A floor at y = 0 and, when set, a ceiling `ceiling` metres above the feet's start: moves are
// cut at both. Counts its calls.
struct WorldRulesSweep {
    // Left empty in all but one case. It is compared with the size of the upward move, not with
    // the feet's height, so it acts as headroom measured from where the step starts.
    std::optional<double> ceiling;
    // world_rules_run reads this after the step, which works only because the step calls the
    // caller's own sweep; a copied sweep would leave it at 0.
    int calls = 0;
    CharacterMove operator()(const std::array<double, 3>& feet, const std::array<float, 3>& d) {
        ++calls;
        CharacterMove m{d, 0};
        if (ceiling && d[1] > 0.0f && static_cast<double>(d[1]) > *ceiling)
            m.translation[1] = static_cast<float>(*ceiling);
        // Landing exactly on the floor counts as grounded: feet at 0 with a zero move give 0 <= 0.
        // Feet at 0.01 with a move of -0.02 are cut to -0.01. A NaN in d[1] fails both
        // comparisons, so that move passes uncut and ungrounded.
        if (feet[1] + static_cast<double>(d[1]) <= 0.0) {
            m.translation[1] = static_cast<float>(-feet[1]);
            m.grounded = 1;
        }
        return m;
    }
};

CharacterState world_rules_ground(double y = 0.0) {
    CharacterState s;
    s.position = {0.0, y, 0.0};
    // Derived from the height, so a start at 1.0 or even 0.01 is airborne; the swimming and
    // climbing cases rely on that.
    s.grounded = y <= 0.0 ? 1 : 0;
    return s;
}

// Looking along -z: forward is -z, right is +x.
PlayerInput world_rules_input(float mx, float mz, std::uint8_t buttons = 0, float view_y = 0.0f) {
    // Only the first button byte is used: the cases set 1 for jump and 2 for sprint. The view is
    // not normalised; view_y = -1 gives (0, -1, -1), which looks 45 degrees down.
    return PlayerInput{{mx, 0.0f, mz}, {0.0f, view_y, -1.0f}, {buttons, 0, 0, 0}};
}

// `surface` is a world height, not a depth: with the feet at 1.0, a surface of 2.1 makes 1.1 m of
// water. The two flow values go to x and z.
WaterSample world_rules_water(double surface, std::array<float, 2> flow = {0, 0}) {
    WaterSample w;
    w.present = 1;
    w.surface_height = surface;
    w.flow = {flow[0], 0.0f, flow[1]};
    return w;
}

// The arguments of one step, defaulting to a player who stands at the origin without input, so
// that a case writes down only what it changes.
struct WorldRulesStep {
    CharacterState state = world_rules_ground();
    PlayerInput input = world_rules_input(0, 0);
    float dt = kWorldDt;
    WaterSample water;
    std::optional<ClimbContact> contact;
    std::optional<double> ceiling;
    quarn_physics::MovementRules rules = quarn_physics::kWorldRules;
};

CharacterState world_rules_run(const WorldRulesStep& s) {
    WorldRulesSweep sweep{s.ceiling};
    const CharacterState out =
        quarn_physics::player_movement_step(s.state, s.input, s.dt, s.water, s.contact, 1.0f, sweep, s.rules);
    // Checked for every case, those with dt 0 or NaN included: the step must sweep exactly once.
    EXPECT_EQ(sweep.calls, 1);
    return out;
}

TEST(MovementWorldRules, WorkedCases) {
    // Share of the gap to a target speed closed in one step at a rate of 8 per second: 1 -
    // exp(-0.1333) = 0.1248. The swimmer 1.1 m deep is thus expected at -2.5 * 0.15 * 0.1248 =
    // -0.047 m/s, sinking towards a depth of 1.25.
    const double a = 1.0 - std::exp(-8.0 * kWorldDt);
    // A smoothstep over the depth, full at 1.1 m: t = 0.4545 gives sm = 0.432. With it the input's
    // factor mw falls to 0.870 and the flow's factor fw rises to 0.259.
    const double t = 0.5 / 1.1, sm = t * t * (3.0 - 2.0 * t);
    const double mw = 1.0 - 0.3 * sm, fw = 0.6 * sm;
    const ClimbContact ahead_low{{0.0f, -1.0f}, 0.2};
    // Together with ahead_low this brackets the height a climb needs to start: 0.31 m is enough,
    // 0.2 m is not.
    const ClimbContact ahead_high{{0.0f, -1.0f}, 0.31};
    struct Case {
        const char* name;
        std::function<void(WorldRulesStep&)> setup;
        std::function<void(const CharacterState&)> check;
    };
    const Case cases[] = {
        {"dt 0 with a jump", [](WorldRulesStep& s) { s.dt = 0.0f; s.input = world_rules_input(0, 0, 1); },
         [](const CharacterState& o) {
             // With dt 0 gravity takes nothing off, so the full jump speed compares exactly while
             // the feet have not moved yet.
             EXPECT_EQ(o.velocity[1], 5.7f);
             EXPECT_EQ(o.position, world_rules_ground().position);
             EXPECT_EQ(o.endurance, 1.0f);
         }},
        {"jump held from the step before",
         [](WorldRulesStep& s) { s.state.jump_held = 1; s.input = world_rules_input(0, 0, 1); },
         [](const CharacterState& o) { EXPECT_EQ(o.velocity[1], 0.0f); }},
        {"exhausted sprinter walks and recovers at 0.05/s",
         [](WorldRulesStep& s) { s.state.exhausted = 1; s.state.endurance = 0.1f; s.input = world_rules_input(0, 1, 2); },
         [](const CharacterState& o) {
             EXPECT_FLOAT_EQ(o.velocity[2], -4.0f);
             EXPECT_FLOAT_EQ(o.endurance, 0.1f + 0.05f * kWorldDt);
         }},
        {"standing recovers at 0.1/s", [](WorldRulesStep& s) { s.state.endurance = 0.5f; },
         [](const CharacterState& o) { EXPECT_FLOAT_EQ(o.endurance, 0.5f + 0.1f * kWorldDt); }},
        {"wading 0.5 m deep in a flow",
         [](WorldRulesStep& s) { s.input = world_rules_input(1, 0); s.water = world_rules_water(0.5, {0.0f, 2.0f}); },
         [&](const CharacterState& o) {
             // Pins the formulas above to plain numbers before they are used as expectations.
             EXPECT_NEAR(mw, 0.870, 5e-4);
             EXPECT_NEAR(fw, 0.259, 5e-4);
             EXPECT_NEAR(o.velocity[0], mw * 4.0, 1e-5);
             // There is no input along z, so this speed is the flow's alone: 0.259 * 2 = 0.518
             // m/s.
             EXPECT_NEAR(o.velocity[2], fw * 2.0, 1e-5);
         }},
        {"1.1 m deep swims",
         [](WorldRulesStep& s) { s.state = world_rules_ground(1.0); s.water = world_rules_water(2.1); },
         [&](const CharacterState& o) { EXPECT_NEAR(o.velocity[1], -2.5 * (1.25 - 1.1) * a, 1e-5); }},
        {"1.0999 m deep wades",
         [](WorldRulesStep& s) { s.state = world_rules_ground(1.0); s.water = world_rules_water(2.0999); },
         [](const CharacterState& o) { EXPECT_EQ(o.velocity[1], -16.0f * kWorldDt); }},
        {"a dive looking down",
         [](WorldRulesStep& s) {
             s.state = world_rules_ground(1.0);
             s.input = world_rules_input(0, 1, 0, -1.0f);
             s.water = world_rules_water(3.0);
         },
         [&](const CharacterState& o) { EXPECT_NEAR(o.velocity[1], -3.2 * a, 1e-5); }},
        {"a ceiling 0.05 m up stops the rise",
         [](WorldRulesStep& s) { s.input = world_rules_input(0, 0, 1); s.ceiling = 0.05; },
         [](const CharacterState& o) { EXPECT_EQ(o.velocity[1], 0.0f); }},
        {"climb top 0.31 m above starts",
         [&](WorldRulesStep& s) { s.input = world_rules_input(0, 1); s.contact = ahead_high; },
         [](const CharacterState& o) {
             EXPECT_TRUE(o.climbing);
             EXPECT_EQ(o.velocity[1], 2.4f);
         }},
        {"climb top 0.2 m above does not",
         [&](WorldRulesStep& s) { s.input = world_rules_input(0, 1); s.contact = ahead_low; },
         [](const CharacterState& o) { EXPECT_FALSE(o.climbing); }},
        {"a climber backing onto the ground stops",
         [&](WorldRulesStep& s) {
             // Airborne by 0.01 m, so the downward move crosses y = 0 and the sweep reports
             // ground. The contact's top is 3 m up, which keeps the top of the climb out of this
             // case.
             s.state = world_rules_ground(0.01);
             s.state.climbing = 1;
             s.input = world_rules_input(0, -1);
             s.contact = ClimbContact{{0.0f, -1.0f}, 3.0};
         },
         [](const CharacterState& o) {
             EXPECT_FALSE(o.climbing);
             EXPECT_EQ(o.velocity, (std::array<float, 3>{0, 0, 0}));
         }},
        {"movement (1, 0, 1) is scaled to unit length", [](WorldRulesStep& s) { s.input = world_rules_input(1, 1); },
         [](const CharacterState& o) { EXPECT_NEAR(o.velocity[0], 4.0f / std::sqrt(2.0f), 1e-5f); }},
        {"movement (0.5, 0, 0.5) is not", [](WorldRulesStep& s) { s.input = world_rules_input(0.5f, 0.5f); },
         [](const CharacterState& o) { EXPECT_NEAR(o.velocity[0], 2.0f, 1e-5f); }},
        {"a NaN dt reaches the velocities",
         [](WorldRulesStep& s) { s.dt = std::numeric_limits<float>::quiet_NaN(); s.input = world_rules_input(0, 0, 1); },
         [](const CharacterState& o) { EXPECT_TRUE(std::isnan(o.velocity[1])); }},
        {"prediction takes a NaN dt as 0",
         [](WorldRulesStep& s) {
             // The same NaN as in the case before; under kPredictionRules the expected results are
             // those of dt 0.
             s.dt = std::numeric_limits<float>::quiet_NaN();
             s.input = world_rules_input(0, 0, 1);
             s.rules = quarn_physics::kPredictionRules;
         },
         [](const CharacterState& o) {
             EXPECT_EQ(o.velocity[1], 5.7f);
             EXPECT_EQ(o.position, world_rules_ground().position);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew per case, so no state carries over from one row of the table to the next.
        WorldRulesStep step;
        c.setup(step);
        c.check(world_rules_run(step));
    }
}

} // namespace
