// The cue choices against hand-computed values: the random pick, positioned sounds, fires, ice,
// pick-ups and the body's cues.

#include <quarn_client/audio/cues.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_client::audio {
namespace {

using namespace std::chrono_literals;

// The parameters run gain, range, speed, while SoundCue is filled as gain, speed, range. A range
// of 0 makes a cue that is not positioned.
SoundCue cues_rule(std::vector<std::filesystem::path> sounds, float gain = 1.0f, float range = 0.0f,
                   float speed = 1.0f) {
    return SoundCue{std::move(sounds), gain, speed, range};
}

// An empty fuel stands for an item that reports none, which differs from a fire with fuel 0, one
// that has burnt out.
quarn_protocol::WorldItem cues_fire(std::uint64_t id, std::optional<float> fuel, std::array<double, 3> at = {}) {
    quarn_protocol::WorldItem item;
    item.id = id;
    item.item = 6;
    item.position = at;
    item.fuel = fuel;
    return item;
}

constexpr std::array<double, 3> kCuesOrigin{0, 0, 0};
// Facing −z, so +x is to the right.
constexpr std::array<double, 2> kCuesRight{1, 0};

TEST(CueRandom, DrawsTheTopBitsOfSplitMix) {
    // The first SplitMix64 output of state 0 is 0xE220A8397B1DCDAF: u = 0xE220A8 / 2^24.
    CueRandom r{0};
    EXPECT_FLOAT_EQ(r.fraction(), static_cast<float>(0xE220A8) / 16777216.0f);
    CueRandom picks{0};
    EXPECT_EQ(picks.pick(3), 2u);  // floor(0.883 × 3)
    CueRandom empty{0}, full{0};
    // An empty list yields no index, but the draw still happens. Later picks from the same
    // generator therefore do not depend on whether a rule had any sounds.
    EXPECT_FALSE(empty.pick(0).has_value());
    (void)full.pick(5);
    EXPECT_EQ(empty.state, full.state) << "an empty rule still advances the state";
}

TEST(ChooseCueSound, PanAndGainByDistance) {
    const SoundCue rule = cues_rule({"a.ogg"}, 0.8f, 18.0f, 1.25f);
    struct Case {
        std::array<double, 3> source;
        std::optional<float> pan;  // none: nothing plays
        float gain;
    };
    // The falloff at 10 m of an 18 m range: (1 - 10/18)² × 0.8, about 0.158. The cases left, right
    // and ahead share it, so there only the pan differs.
    const float ten = (8.0f / 18.0f) * (8.0f / 18.0f) * 0.8f;
    // Below half a metre or so the pan is dropped, as the 0.4 m case shows. The range itself is
    // excluded, so a source at exactly 18 m is silent, and a source that is infinite or NaN is
    // silent too.
    const std::vector<Case> cases = {
        {{0.4, 0, 0}, 0.0f, (1 - 0.4f / 18) * (1 - 0.4f / 18) * 0.8f},
        {{10, 0, 0}, 1.0f, ten},
        {{-10, 0, 0}, -1.0f, ten},
        {{0, 0, -10}, 0.0f, ten},
        {{18, 0, 0}, std::nullopt, 0},
        {{std::numeric_limits<double>::infinity(), 0, 0}, std::nullopt, 0},
        {{std::nan(""), 0, 0}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        CueRandom r{7};
        const auto shot = choose_cue_sound(rule, r, kCuesOrigin, kCuesRight, c.source);
        ASSERT_EQ(shot.has_value(), c.pan.has_value()) << c.source[0] << "," << c.source[2];
        if (!shot)
            continue;
        EXPECT_FLOAT_EQ(shot->pan, *c.pan) << c.source[0];
        EXPECT_NEAR(shot->gain, c.gain, 1e-6) << c.source[0];
        EXPECT_EQ(shot->speed, 1.25f);
        EXPECT_EQ(shot->path, "a.ogg");
    }
    // Not positioned: centred at the clamped gain, wherever the source is.
    CueRandom r{7};
    // The range defaults to 0 here, so neither the 500 m nor the direction counts, and the gain of
    // 3 is cut to 1.
    const auto centred = choose_cue_sound(cues_rule({"b.ogg"}, 3.0f), r, kCuesOrigin, kCuesRight,
                                          std::array<double, 3>{500, 0, 0});
    ASSERT_TRUE(centred.has_value());
    EXPECT_EQ(centred->pan, 0.0f);
    EXPECT_EQ(centred->gain, 1.0f);
}

SoundCueTable cues_fire_catalogue() {
    SoundCueTable c;
    // The crackle is a continuous level and the other three are one-shots. Each has its own file
    // name, so a returned path tells which cue fired.
    c.fire_crackle = cues_rule({"crackle.ogg"}, 0.5f, 18.0f);
    c.fire_ignite = cues_rule({"ignite.ogg"}, 1.0f, 30.0f);
    c.fire_flare = cues_rule({"flare.ogg"}, 1.0f, 30.0f);
    c.fire_out = cues_rule({"out.ogg"}, 1.0f, 30.0f);
    return c;
}

std::vector<std::filesystem::path> cues_paths(const std::vector<CueOneShot>& shots) {
    std::vector<std::filesystem::path> out;
    for (const auto& s : shots)
        out.push_back(s.path);
    return out;
}

TEST(FireCues, FirstSightIsSilentThenIgniteFlareAndOut) {
    const SoundCueTable catalogue = cues_fire_catalogue();
    FireCueState state;
    CueRandom r{1};
    using Paths = std::vector<std::filesystem::path>;
    const std::array<double, 3> at{9, 0, 0};
    // Feeds one frame with a single fire at a fixed spot. The state is shared by the calls, so
    // each result depends on the fuel passed in the call before and the order of the steps below
    // matters.
    const auto step = [&](std::optional<float> fuel) {
        const std::vector<quarn_protocol::WorldItem> items{cues_fire(4, fuel, at)};
        return fire_cues(state, catalogue, r, kCuesOrigin, kCuesRight, items);
    };
    const auto first = step(10.0f);
    EXPECT_TRUE(first.one_shots.empty()) << "a fire burning when first seen";
    EXPECT_FLOAT_EQ(first.crackle, 0.5f * 0.25f);  // (1 − 9/18)² × 0.5
    EXPECT_EQ(cues_paths(step(14.9f).one_shots), Paths{}) << "+4.9 fuel";
    // Fuel is compared with the previous frame: 14.9 to 19.9 is a rise of 5 and flares, while 10
    // to 14.9 stayed just under that.
    EXPECT_EQ(cues_paths(step(19.9f).one_shots), Paths{"flare.ogg"}) << "+5 fuel";
    EXPECT_EQ(cues_paths(step(0.0f).one_shots), Paths{"out.ogg"});
    // The fire was already out in the frame before. Without fuel there is no crackle, though the
    // item is still present.
    EXPECT_EQ(step(0.0f).crackle, 0.0f);
    // Rising from 0 counts as lighting the fire, not as a flare, even with only 3 units of fuel.
    EXPECT_EQ(cues_paths(step(3.0f).one_shots), Paths{"ignite.ogg"});
    // Gone from the items: forgotten, so its return is a first sight again.
    (void)fire_cues(state, catalogue, r, kCuesOrigin, kCuesRight, {});
    EXPECT_TRUE(state.seen.empty());
    // The same item comes back without a fuel value after being forgotten, and this first sight is
    // silent as well.
    EXPECT_TRUE(step(std::nullopt).one_shots.empty());
}

TEST(IceEventCues, OneOfEachKindAtTheNearestCell) {
    SoundCueTable c;
    // Material 223 is ice and 224 is cracked ice. A change from 223 to 224 is a crack, and a
    // change from either of them to 0 is a break.
    c.ice_materials = {223, 224};
    c.cracked_ice = 224;
    c.ice_crack = cues_rule({"crack.ogg"}, 1.0f, 60.0f);
    c.ice_break_through = cues_rule({"break.ogg"}, 1.0f, 60.0f);
    CueRandom r{3};
    // At the height and depth of the cell centres, so the pans are whole.
    const std::array<double, 3> kIceListener{0, 0.125, 0.125};
    // Cells at 0.25 m: cell 40 is 10.125 m away on +x, cell −9 is 2.125 m away on −x.
    const std::vector<CellChange> both{{{40, 0, 0}, 223, 0}, {{-9, 0, 0}, 223, 224}};
    const auto mixed = ice_event_cues(c, r, kIceListener, kCuesRight, both);
    // The crack comes first in the result although its change is second in the list: the order
    // goes by kind, not by input.
    ASSERT_EQ(mixed.one_shots.size(), 2u);
    EXPECT_EQ(mixed.one_shots[0].path, "crack.ogg");
    EXPECT_EQ(mixed.one_shots[1].path, "break.ogg");
    EXPECT_TRUE(mixed.ice_break);

    const std::vector<CellChange> removals{{{40, 0, 0}, 223, 0}, {{-9, 0, 0}, 224, 0}, {{50, 0, 0}, 1, 0}};
    const auto two = ice_event_cues(c, r, kIceListener, kCuesRight, removals);
    // Two ice cells vanish but only one break sounds. The third change removes material 1, which
    // is not in the ice list.
    ASSERT_EQ(two.one_shots.size(), 1u);
    EXPECT_FLOAT_EQ(two.one_shots[0].pan, -1.0f) << "the nearer removal, on the left";

    // Equal distances: the earlier change wins (+x, so pan +1).
    const std::vector<CellChange> tie{{{8, 0, 0}, 223, 0}, {{-9, 0, 0}, 223, 0}};
    // Cell 8 has its centre at 8.5 × 0.25 = 2.125 m and cell -9 at -8.5 × 0.25 = -2.125 m, so the
    // distances match exactly.
    EXPECT_FLOAT_EQ(ice_event_cues(c, r, kIceListener, kCuesRight, tie).one_shots.at(0).pan, 1.0f);

    // Without ice materials the crack material is not a cue.
    SoundCueTable no_ice = c;
    no_ice.ice_materials.clear();
    const std::vector<CellChange> crack{{{1, 0, 0}, 0, 224}};
    EXPECT_TRUE(ice_event_cues(no_ice, r, kIceListener, kCuesRight, crack).one_shots.empty());
}

TEST(PickupSound, RulesInOrderOnTheLowerCasedText) {
    SoundCueTable c;
    // Each rule pairs keywords with a cue, and the first match wins. A rule with no keywords
    // matches any text, so it has to stand last or it would hide the rules behind it.
    c.pickups = {{{"stone"}, cues_rule({"stone.ogg"})}, {{}, cues_rule({"any.ogg"})}};
    ASSERT_NE(pickup_sound(c, "E  Pick up Flint Stone"), nullptr);
    EXPECT_EQ(pickup_sound(c, "E  Pick up Flint Stone")->variants[0], "stone.ogg");
    EXPECT_EQ(pickup_sound(c, "E  Pick up Stick")->variants[0], "any.ogg");
    c.pickups.pop_back();
    // Once the catch-all is gone no rule fits, and the result is null, which a caller has to
    // expect.
    EXPECT_EQ(pickup_sound(c, "E  Pick up Stick"), nullptr);
    c.pickups.push_back({{"plank", ""}, cues_rule({"empty-key.ogg"})});
    EXPECT_EQ(pickup_sound(c, "E  Pick up Stick")->variants[0], "empty-key.ogg") << "an empty keyword matches";
}

TEST(ToolHitCue, TheFirstCueOfTheToolWhoseMaterialsHoldTheHitOne) {
    SoundCueTable c;
    // The columns are materials, cue and tool. An empty material list accepts any material for its
    // tool, so tool 6 falls through to dirt only after snow and stones have failed. Material 1 is
    // listed for tool 6 alone, hence tool 7 on 1 finds nothing.
    c.tool_cues = {{{217}, cues_rule({"snow.ogg"}), 6},
                   {{1, 215}, cues_rule({"stones.ogg"}), 6},
                   {{}, cues_rule({"dirt.ogg"}), 6},
                   {{3, 124}, cues_rule({"chop.ogg"}), 7}};
    struct Case {
        std::uint16_t tool;
        std::uint16_t material;
        const char* sound;  // null: no rule
    };
    for (const auto& k : {Case{6, 217, "snow.ogg"}, Case{6, 215, "stones.ogg"}, Case{6, 2, "dirt.ogg"},
                          Case{6, 0, "dirt.ogg"}, Case{7, 124, "chop.ogg"}, Case{7, 1, nullptr},
                          Case{9, 3, nullptr}}) {
        const SoundCue* rule = tool_hit_cue(c, k.tool, k.material);
        ASSERT_EQ(rule != nullptr, k.sound != nullptr) << k.tool << " on " << k.material;
        if (rule) {
            EXPECT_EQ(rule->variants.at(0), k.sound) << k.tool << " on " << k.material;
        }
    }
}

TEST(SwimStroke, RisingAndSinkingPastTheirSpeeds) {
    SoundCueTable c;
    c.swim_rise = cues_rule({"rise.ogg"});
    c.swim_sink = cues_rule({"sink.ogg"});
    struct Case {
        float vy;
        const char* sound;  // null: no stroke
        std::chrono::milliseconds next;
    };
    // Both limits are exclusive: exactly 0.4 m/s up or 1.5 m/s down makes no stroke. NaN fails
    // both comparisons. The time returned is the wait until the next stroke, which is shorter when
    // sinking.
    for (const auto& k : {Case{0.41f, "rise.ogg", 3000ms}, Case{0.4f, nullptr, {}}, Case{0.0f, nullptr, {}},
                          Case{-1.5f, nullptr, {}}, Case{-1.51f, "sink.ogg", 1100ms},
                          Case{std::nanf(""), nullptr, {}}}) {
        const auto stroke = swim_stroke(c, k.vy);
        ASSERT_EQ(stroke.has_value(), k.sound != nullptr) << k.vy;
        if (!stroke)
            continue;
        EXPECT_EQ(stroke->cue->variants.at(0), k.sound) << k.vy;
        EXPECT_EQ(stroke->next, k.next) << k.vy;
    }
}

// The cue worker starts for a table with a fire-ignite or a hurt recording, or any tool cue.
TEST(SoundCueTable, HasCueSoundsWithAnIgniteOrAHurtRecordingOrAToolCue) {
    EXPECT_FALSE(has_cue_sounds({}));
    SoundCueTable others;
    others.ui_click.variants = {"click.ogg"};
    others.door_open.variants = {"door.ogg"};
    // Recordings for clicks and doors alone do not count.
    EXPECT_FALSE(has_cue_sounds(others));
    SoundCueTable ignite, hurt, tool;
    ignite.fire_ignite.variants = {"ignite.ogg"};
    hurt.hurt.variants = {"hurt.ogg"};
    tool.tool_cues.push_back({{}, {}, 3});
    EXPECT_TRUE(has_cue_sounds(ignite));
    EXPECT_TRUE(has_cue_sounds(hurt));
    EXPECT_TRUE(has_cue_sounds(tool)) << "a tool cue even without recordings";
}

// The default warmth of 200 lies above the level where shivering starts, so the health cases see
// no shiver.
quarn_protocol::PlayerHealth cues_health(std::uint16_t health, std::uint16_t max = 100, std::uint8_t warmth = 200) {
    return {health, max, warmth, 0};
}

TEST(BodyCues, HurtDeathFallHeartbeatAndShiver) {
    const InteractiveClock::time_point t0{std::chrono::hours(1)};
    struct Case {
        std::uint16_t from, to;
        std::vector<BodyOneShot> shots;
    };
    // The outcome depends on the jump between two frames. A fall of 4 % is ignored and one of 10 %
    // hurts. A leap from 10 to 100 is taken as a death followed by a return at full health, while
    // a gain from 40 to 60 is ordinary healing.
    const std::vector<Case> cases = {
        {100, 96, {}},
        {100, 90, {BodyOneShot::Hurt}},
        {10, 100, {BodyOneShot::DeathFall}},
        {40, 60, {}},
    };
    for (const auto& c : cases) {
        BodyCueState state;
        (void)body_cues(state, cues_health(c.from), t0);
        EXPECT_EQ(body_cues(state, cues_health(c.to), t0 + 100ms).one_shots, c.shots) << c.from << " → " << c.to;
    }
    // Two falls of 10 % within a second: one hurt; after 1.2 s another.
    BodyCueState state;
    (void)body_cues(state, cues_health(100), t0);
    EXPECT_EQ(body_cues(state, cues_health(90), t0 + 100ms).one_shots.size(), 1u);
    // This fall comes 800 ms after the last hurt and is swallowed; the next one, 1200 ms after it,
    // sounds again.
    EXPECT_TRUE(body_cues(state, cues_health(80), t0 + 900ms).one_shots.empty());
    EXPECT_EQ(body_cues(state, cues_health(70), t0 + 1300ms).one_shots.size(), 1u);
    // Absent or without a maximum: nothing, the state kept.
    EXPECT_TRUE(body_cues(state, std::nullopt, t0).one_shots.empty());
    EXPECT_TRUE(body_cues(state, cues_health(5, 0), t0).one_shots.empty());
    // The sample with health 5 and maximum 0 was not stored, so the next valid frame is still
    // compared with 70.
    EXPECT_EQ(state.previous->health, 70);

    struct Beat {
        std::uint16_t health;
        std::optional<Heartbeat> beat;
    };
    // The beat sets in below half health, and its gain is 0.3 + 0.7 × (1 - health/50) for a
    // maximum of 100. Health 40 gives 0.44, 20 gives 0.72 and 0 gives 1. At 40 the beat is slow
    // and at 20 it is fast.
    for (const auto& b : std::vector<Beat>{{50, std::nullopt}, {40, Heartbeat{false, 0.3f + 0.7f * 0.2f}},
                                           {20, Heartbeat{true, 0.3f + 0.7f * 0.6f}}, {0, Heartbeat{true, 1.0f}}}) {
        BodyCueState s;
        const auto cues = body_cues(s, cues_health(b.health), t0);
        ASSERT_EQ(cues.heartbeat.has_value(), b.beat.has_value()) << b.health;
        if (b.beat) {
            EXPECT_EQ(cues.heartbeat->fast, b.beat->fast) << b.health;
            EXPECT_NEAR(cues.heartbeat->gain, b.beat->gain, 1e-6) << b.health;
        }
    }
    // Shivering does not fade in from nothing: it starts at half strength at warmth 65 and reaches
    // full strength at 0.
    for (const auto& [warmth, shiver] : std::vector<std::pair<std::uint8_t, float>>{{66, 0}, {65, 0.5f}, {0, 1}}) {
        BodyCueState s;
        EXPECT_FLOAT_EQ(body_cues(s, cues_health(100, 100, warmth), t0).shiver, shiver) << int(warmth);
    }
}

} // namespace
} // namespace quarn_client::audio
