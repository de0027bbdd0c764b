/*
 * Drives the body cue functions with fixed health records and checks the numbers they return. A
 * record takes two paths: warmth and wetness become a target that a feel state eases towards over
 * time, while health is merged into the cue inputs at once. Feel and inputs together then give the
 * icon levels and the screen grade.
 */
#include <quarn_client/window/body_cues.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;
using quarn_client::window::hud::CueKind;

namespace {

qw::BodyHealth body_cues_health(std::uint16_t health, std::uint16_t max, std::uint8_t warmth = 255,
                                std::uint8_t wetness = 0) {
    return {true, health, max, warmth, wetness};
}

} // namespace

TEST(WindowBodyCues, FullHealthIsNeutral) {
    qw::BodyFeel feel;
    const auto health = body_cues_health(100, 100);
    // The feel starts at 0 and the target for full warmth and no wetness is 0 too, so a
    // half-second step must leave it exactly there.
    qw::smooth_body_feel(feel, qw::body_feel_target(health), 0.5F);
    const auto inputs = qw::injury_cue_input({}, health);
    for (const auto& [kind, level] : qw::body_cue_levels(feel, inputs))
        EXPECT_EQ(level, 0.0F) << static_cast<int>(kind);
    EXPECT_EQ(qw::body_screen_grade(feel, inputs, 3.7F), qw::ScreenGrade{});
}

TEST(WindowBodyCues, HalfHealth) {
    const auto inputs = qw::injury_cue_input({}, body_cues_health(50, 100));
    // Injury grows linearly from 0 at full health to 1 at 20 %: (1 - 0.5) / 0.8 = 0.625. That is
    // below the 0.7 at which an icon starts, so the level stays 0 while saturation and heartbeat
    // already respond.
    EXPECT_FLOAT_EQ(inputs.injury, 0.625F);
    EXPECT_EQ(qw::body_cue_levels({}, inputs)[0], std::pair(CueKind::Injury, 0.0F));
    EXPECT_FLOAT_EQ(qw::body_screen_grade({}, inputs, 0).saturation, 0.53125F);
    EXPECT_FLOAT_EQ(qw::heartbeat_rate(inputs.injury), 66.75F);
    // 20 % health is a full injury input; a missing or empty record adds nothing to the preview.
    EXPECT_FLOAT_EQ(qw::injury_cue_input({}, body_cues_health(20, 100)).injury, 1.0F);
    EXPECT_FLOAT_EQ(qw::injury_cue_input({0.3F}, body_cues_health(0, 0)).injury, 0.3F);
    EXPECT_FLOAT_EQ(qw::injury_cue_input({0.3F}, {}).injury, 0.3F);
}

TEST(WindowBodyCues, ColdIconCrossesAfterAboutOnePointTwoSeconds) {
    qw::BodyFeel feel;
    const auto frozen = qw::body_feel_target(body_cues_health(100, 100, 0));
    float seconds = 0;
    // Full cold eases in as 1 - exp(-t), which reaches the 0.7 icon threshold at t = ln(1 / 0.3),
    // about 1.204 s. The 10 s bound ends the loop if the icon never shows.
    while (qw::body_cue_levels(feel, {})[4].second == 0.0F && seconds < 10) {
        qw::smooth_body_feel(feel, frozen, 1.0F / 60);
        seconds += 1.0F / 60;
    }
    EXPECT_NEAR(seconds, 1.2F, 0.05F);
    EXPECT_EQ(qw::body_cue_levels(feel, {})[4].first, CueKind::Cold);
    // A long gap counts as one second; without a record the feel eases back towards 0.
    qw::BodyFeel gap;
    qw::smooth_body_feel(gap, frozen, 30);
    EXPECT_FLOAT_EQ(gap.cold, 1.0F - std::exp(-1.0F));
    qw::smooth_body_feel(gap, qw::body_feel_target({}), 1);
    EXPECT_LT(gap.cold, 1.0F - std::exp(-1.0F));
    EXPECT_GT(gap.cold, 0.0F);
}

TEST(WindowBodyCues, PreviewLevels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float preview;
        // The level is (preview - 0.7) / 0.1 with a floor of 0.05 once the threshold is met, so
        // 0.75 gives 0.5. Values above 0.8 clamp to 1 and NaN reads as 0.
        float level;
    } cases[] = {{0.69F, 0}, {0.7F, 0.05F}, {0.75F, 0.5F}, {0.8F, 1}, {2.0F, 1}, {nan, 0}};
    for (const Case& c : cases) {
        const auto levels = qw::body_cue_levels({}, {0, c.preview, 0, 0});
        EXPECT_EQ(levels[1].first, CueKind::Thirst);
        EXPECT_NEAR(levels[1].second, c.level, 1e-5F) << c.preview;
    }
}

TEST(WindowBodyCues, GradeOfColdWetAndInjury) {
    // Worked out by hand: C 1, W 1, E 0.5, I 1 at t 0 (phase 0, beat 1, pulse 0.6).
    const auto g = qw::body_screen_grade({1, 1}, {1, 0, 0.5F, 0}, 0);
    EXPECT_FLOAT_EQ(g.saturation, 0.1F);
    EXPECT_FLOAT_EQ(g.tint[0], 0.865F);
    EXPECT_FLOAT_EQ(g.tint[1], 0.94F);
    EXPECT_FLOAT_EQ(g.tint[2], 0.98F);
    // Strengths 0.15, 0.275 and 0.6 combine as one minus the product of what each leaves, about
    // 0.7535. The colour is their weighted mean, in which only the 0.6 pulse carries red.
    EXPECT_NEAR(g.vignette_strength, 1 - 0.85 * 0.725 * 0.4, 1e-6);
    EXPECT_NEAR(g.vignette_color[0], 0.22 * 0.6 / (0.6 + 0.275 + 0.15), 1e-6);
    EXPECT_FLOAT_EQ(g.edge_blur, 0.4F);
    EXPECT_FLOAT_EQ(g.frost, 0.75F);
    // At phase 0.6 of the 78 bpm beat the pulse is back near 0.35 I and alone reddens the edge.
    const auto calm = qw::body_screen_grade({0, 0}, {1, 0, 0, 0}, 0.6F * 60 / 78);
    EXPECT_NEAR(calm.vignette_strength, 0.35, 0.01);
    EXPECT_FLOAT_EQ(calm.vignette_color[0], 0.22F);
}
