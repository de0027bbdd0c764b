/*
 * Checks the scheduler that turns wolves around a listener into sound calls, frame by frame.
 * CreatureRig holds the scheduler's state, a rule table and a hand-set clock, and its frame()
 * hands them to schedule_creature_calls, which updates the per-creature timers and the random
 * state in place. A call therefore needs at least two frames: the first records a creature's state
 * in silence, and a later one changes the state or reaches the due time. Random draws are checked
 * by replaying SplitMix64 from the same seed, so the number of draws is part of the tested
 * behaviour.
 */
#include <quarn_client/audio/creature_sounds.hpp>

#include <cmath>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_core/splitmix.hpp>

namespace {

using namespace quarn_client::audio;
using namespace std::chrono_literals;
namespace audio = quarn_client::audio;

/// The example's wolf rules with short names for paths.
std::vector<audio::CreatureSoundRule> creature_wolf_rules() {
    using P = std::vector<std::filesystem::path>;
    using R = std::optional<std::pair<float, float>>;
    // The columns are kind, state, sounds, chorus sounds, repeat interval in seconds, range in
    // metres, gain and chance. R{} means no repeat, so such a rule calls only when a creature
    // enters its state. Equal bounds such as {3, 3} give a fixed delay, which lets the tests
    // expect an exact instant.
    return {
        {"wolf", 24, P{"howl"}, P{"chorus", "chorus-sanctuary"}, R{}, 320.0f, 0.9f, 1.0f},
        {"wolf", 25, P{"growl"}, P{}, R{}, 25.0f, 0.8f, 1.0f},
        {"wolf", 21, P{"bite"}, P{}, R{}, 15.0f, 0.9f, 1.0f},
        {"wolf", 26, P{"bark", "bark-pack"}, P{}, R{}, 60.0f, 0.7f, 0.5f},
        {"wolf", 0, P{"yips"}, P{}, R{{20.0f, 60.0f}}, 30.0f, 0.5f, 0.1f},
        {"wolf", 1, P{"steps"}, P{}, R{{3.0f, 3.0f}}, 10.0f, 0.35f, 1.0f},
        {"wolf", 20, P{"steps"}, P{}, R{{3.0f, 3.0f}}, 10.0f, 0.25f, 1.0f},
    };
}

HeardCreature creature_wolf(std::uint64_t id, std::uint8_t state, double x, double z = 0.0) {
    return HeardCreature{"wolf", id, {x, 0.0, z}, state};
}

struct CreatureRig {
    CreatureCallState state{{}, 0x1234, {}, {}};
    std::vector<audio::CreatureSoundRule> rules = creature_wolf_rules();
    CallClock::time_point now{};
    // The listener stands at the origin. The heading is the horizontal direction that pans right:
    // with {1, 0}, a wolf on +x gets pan 1 and one on -x gets -1.
    std::vector<CreatureCall> frame(const std::vector<HeardCreature>& creatures, std::array<double, 2> heading = {1, 0}) {
        return schedule_creature_calls(state, rules, now, {0.0, 0.0, 0.0}, heading, creatures);
    }
};

TEST(CreatureCalls, FirstSeenInAStateIsSilentThenDueAfterItsDelay) {
    CreatureRig rig;
    EXPECT_TRUE(rig.frame({creature_wolf(1, 1, 2.0), creature_wolf(2, 0, 2.0), creature_wolf(3, 24, 2.0)}).empty());
    EXPECT_EQ(rig.state.timers.at(1).next, rig.now + 3s);
    ASSERT_TRUE(rig.state.timers.at(2).next);
    EXPECT_GE(*rig.state.timers.at(2).next, rig.now + 20s);
    EXPECT_LT(*rig.state.timers.at(2).next, rig.now + 60s);
    EXPECT_FALSE(rig.state.timers.at(3).next) << "a rule without a repeat waits for the next entry";
    rig.now += 3s - 1ns;
    EXPECT_TRUE(rig.frame({creature_wolf(1, 1, 2.0), creature_wolf(3, 24, 2.0)}).empty());
    rig.now += 1ns;
    const auto calls = rig.frame({creature_wolf(1, 1, 2.0), creature_wolf(3, 24, 2.0)});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sound, "steps");
    // The wolf is 2 m away and the steps carry 10 m, so the falloff is (1 - 2/10)² = 0.64, and
    // times the rule's gain 0.35 that makes 0.224.
    EXPECT_FLOAT_EQ(calls[0].gain, 0.8f * 0.8f * 0.35f);
    EXPECT_FLOAT_EQ(calls[0].pan, 1.0f);
    EXPECT_EQ(rig.state.timers.at(1).next, rig.now + 3s) << "rescheduled when due";
}

TEST(CreatureCalls, TheDelayFloorAndItsConversion) {
    CreatureCallState state{{}, 7, {}, {}};
    const CallClock::time_point t{};
    audio::CreatureSoundRule rule{"wolf", 0, {"a"}, {}, std::pair{0.0f, 0.0f}, 10.0f, 1.0f, 1.0f};
    EXPECT_EQ(next_call_time(state, rule, t), t + 50ms);
    rule.repeat = std::pair{-5.0f, -1.0f};
    EXPECT_EQ(next_call_time(state, rule, t), t + 50ms);
    rule.repeat = std::pair{std::numeric_limits<float>::quiet_NaN(), 1.0f};
    EXPECT_EQ(next_call_time(state, rule, t), t + 50ms);
    // A delay of 1e30 s does not fit the clock's integer ticks, so the result saturates at the
    // latest time point instead of being converted.
    rule.repeat = std::pair{1e30f, 1e30f};
    EXPECT_EQ(next_call_time(state, rule, t), CallClock::time_point::max()) << "no overflow";
    const auto before = state.rng;
    rule.repeat.reset();
    EXPECT_FALSE(next_call_time(state, rule, t));
    EXPECT_EQ(state.rng, before) << "no draw without a repeat";
}

TEST(CreatureCalls, AChorusNeedsAnotherWolfAlreadyInTheStateWithinFortyMetres) {
    struct Case {
        const char* name;
        double other_x;
        std::uint8_t other_before;
        bool chorus;
    };
    const Case cases[] = {
        {"another wolf howling 30 m away", 30.0, 24, true},
        {"40 m away", 40.0, 24, false},
        {"it started howling this frame", 30.0, 0, false},
    };
    for (const auto& c : cases) {
        CreatureRig rig;
        // This frame fills the timers. The chorus check looks at the state the other wolf had
        // before the current frame, so in the third case two wolves that start howling together
        // both howl plainly.
        rig.frame({creature_wolf(1, 0, 5.0), creature_wolf(2, c.other_before, 5.0 + c.other_x)});
        const auto calls = rig.frame({creature_wolf(1, 24, 5.0), creature_wolf(2, 24, 5.0 + c.other_x)});
        ASSERT_GE(calls.size(), 1u) << c.name;
        // The chorus has two variants and the draw may pick either, so the test only asks whether
        // the plain howl was left.
        const bool chorus = calls[0].sound != "howl";
        EXPECT_EQ(chorus, c.chorus) << c.name << ": " << calls[0].sound;
    }
}

TEST(CreatureCalls, ChanceDrawsTheSixCallCapAndTheRandomOrder) {
    constexpr std::uint64_t kSeed = 0xC0FFEE;
    CreatureRig rig;
    std::vector<HeardCreature> before, after;
    for (std::uint64_t id = 1; id <= 6; ++id) {
        before.push_back(creature_wolf(id, 0, 1.0));
        after.push_back(creature_wolf(id, 26, 1.0));
    }
    rig.frame(before);
    // Reseeded after the first frame, because first sight in state 0 already draws a delay for
    // each wolf and would shift the sequence replayed below.
    rig.state.rng = kSeed;
    const auto calls = rig.frame(after);
    // The barks have no repeat: one chance draw each, and a variant draw after each hit.
    std::uint64_t s = kSeed;
    std::size_t heard = 0, draws = 0;
    for (int i = 0; i < 6; ++i) {
        ++draws;
        // The shift keeps the top 24 bits, which a float holds exactly, and the scale puts them in
        // [0, 1). A bark has chance 0.5, so a value below 0.5 is a hit.
        if (static_cast<float>(quarn_core::splitmix_next(s) >> 40) * 0x1p-24f < 0.5f) {
            quarn_core::splitmix_next(s);
            ++heard;
            ++draws;
        }
    }
    EXPECT_EQ(calls.size(), heard);
    EXPECT_GT(heard, 0u);
    EXPECT_LT(heard, 6u);
    // Each SplitMix64 step adds the same gamma to the state, so the final state tells how many
    // draws were made.
    EXPECT_EQ(rig.state.rng, kSeed + draws * quarn_core::kSplitMixGamma);
    for (const auto& [id, timer] : rig.state.timers)
        EXPECT_EQ(timer.state, 26) << "rescheduled either way";

    // Eight wolves falling into step: six calls of three draws each, then two reschedules of one.
    CreatureRig capped;
    before.clear();
    after.clear();
    for (std::uint64_t id = 1; id <= 8; ++id) {
        before.push_back(creature_wolf(id, 24, 1.0));
        after.push_back(creature_wolf(id, 1, 1.0));
    }
    capped.frame(before);
    capped.state.rng = kSeed;
    EXPECT_EQ(capped.frame(after).size(), kMaxCreatureCalls);
    EXPECT_EQ(capped.state.rng, kSeed + 20 * quarn_core::kSplitMixGamma);
    // Wolf 8 gets no call because of the cap, yet its timer moves on by the usual 3 s, so it does
    // not call in the very next frame.
    EXPECT_EQ(capped.state.timers.at(8).next, capped.now + 3s);
}

TEST(CreatureCalls, DistancePanAndGain) {
    struct Case {
        const char* name;
        std::array<double, 3> at;
        // Empty when no call is expected. The gain follows 0.8 × (1 - d/25)²: at 10 m that is 0.8
        // × 0.36 = 0.288, and at 25 m the growl is already out of range.
        std::optional<std::pair<float, float>> gain_pan;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"0.4 m: no pan", {0.0, 0.4, 0.0}, std::pair{0.8f * (1 - 0.4f / 25) * (1 - 0.4f / 25), 0.0f}},
        {"at the range", {25.0, 0.0, 0.0}, std::nullopt},
        {"half the range", {0.0, 0.0, 12.5}, std::pair{0.8f * 0.25f, 0.0f}},
        {"left", {-10.0, 0.0, 0.0}, std::pair{0.8f * 0.36f, -1.0f}},
        {"not finite", {nan, 0.0, 0.0}, std::nullopt},
    };
    for (const auto& c : cases) {
        CreatureRig rig;
        HeardCreature wolf{"wolf", 1, c.at, 0};
        rig.frame({wolf});
        // Entering state 25 is what triggers the growl; its chance is 1, so only the distance can
        // silence it.
        wolf.state = 25;
        const auto calls = rig.frame({wolf});
        ASSERT_EQ(calls.size(), c.gain_pan ? 1u : 0u) << c.name;
        if (c.gain_pan) {
            EXPECT_NEAR(calls[0].gain, c.gain_pan->first, 1e-6f) << c.name;
            EXPECT_FLOAT_EQ(calls[0].pan, c.gain_pan->second) << c.name;
        }
    }
}

TEST(CreatureCalls, ALeavingCreatureLosesItsTimerAndIsNewOnReturn) {
    CreatureRig rig;
    // The clock stands still in this test and wolf 2 waits at least 20 s for its yips, so a call
    // can only come from wolf 1.
    rig.frame({creature_wolf(1, 0, 1.0), creature_wolf(2, 0, 1.0)});
    rig.frame({creature_wolf(2, 0, 1.0)});
    EXPECT_FALSE(rig.state.timers.contains(1));
    EXPECT_TRUE(rig.frame({creature_wolf(1, 25, 1.0), creature_wolf(2, 0, 1.0)}).empty()) << "new: no call";
    EXPECT_EQ(rig.state.timers.at(1).state, 25);
    // A creature without a rule keeps a timer without an instant.
    rig.frame({creature_wolf(1, 99, 1.0), creature_wolf(2, 0, 1.0)});
    EXPECT_FALSE(rig.state.timers.at(1).next);
    EXPECT_EQ(rig.state.timers.at(1).state, 99);
    EXPECT_EQ(rig.frame({creature_wolf(1, 25, 1.0), creature_wolf(2, 0, 1.0)}).size(), 1u) << "entered the growl";
}

TEST(CreatureCalls, TheProcessSeed) {
    // The seed is fixed for the life of a process, and since xor with a constant is reversible,
    // different process ids give different seeds.
    EXPECT_EQ(CreatureCallState::for_this_process().rng,
              static_cast<std::uint64_t>(::getpid()) ^ 0x9E3779B97F4A7C15ULL);
}

} // namespace
