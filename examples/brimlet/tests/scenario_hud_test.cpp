/*
 * Sends a fixed series of events to a single HUD object and checks, after each, the stored heading
 * and the notice returned. The heading carries over from step to step, so the order of the steps
 * matters and each expected value depends on those before it.
 */
#include <brimlet/scenario.hpp>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

// One event and its expected outcome. With neither an objective nor a banner title set, no notice
// is expected; the banner's other fields are read only when its title is set.
struct ScenarioStep {
    std::uint32_t value;
    std::uint16_t kind;
    std::int32_t cell_after;
    std::optional<std::string> objective;
    std::optional<std::string> banner_title;
    std::optional<std::string> banner_subtitle;
    std::optional<float> banner_seconds;
};

TEST(ScenarioHud, EventsInOrder) {
    brimlet::scenario::ScenarioHud hud;
    EXPECT_EQ(hud.heading_tenths.load(), INT32_MIN);
    EXPECT_EQ(hud.heading(), std::nullopt);
    const std::string objective = "Reach the beacon tower to the north";
    // Only kind 1 writes the heading; the other kinds leave 1800 in place, whether they return a
    // banner or nothing. The last two values exceed the signed range and are stored with the same
    // bits: 4294967295 becomes -1 and 2147483648 becomes INT32_MIN.
    const ScenarioStep steps[] = {
        {0, 0, INT32_MIN, {}, {}, {}, {}},
        {900, 1, 900, objective, {}, {}, {}},
        {1800, 1, 1800, objective, {}, {}, {}},
        {77, 0, 1800, {}, {}, {}, {}},
        {77, 4, 1800, {}, {}, {}, {}},
        {5, 65535, 1800, {}, {}, {}, {}},
        {123, 2, 1800, {}, "You died", "You wake in the cabin. Its supplies are back.", 6.0f},
        {0, 3, 1800, {}, "The beacon is reached", "Your party made the crossing. You win!", 20.0f},
        {4294967295u, 1, -1, objective, {}, {}, {}},
        {2147483648u, 1, INT32_MIN, objective, {}, {}, {}},
    };
    for (const auto& s : steps) {
        const auto notice = hud.notice_for_event(s.value, s.kind);
        const auto where = "value " + std::to_string(s.value) + " kind " + std::to_string(s.kind);
        EXPECT_EQ(hud.heading_tenths.load(), s.cell_after) << where;
        if (!s.objective && !s.banner_title) {
            EXPECT_FALSE(notice.has_value()) << where;
            continue;
        }
        ASSERT_TRUE(notice.has_value()) << where;
        if (s.objective) {
            const auto* o = std::get_if<quarn_client::HudNotice::Objective>(&notice->value);
            ASSERT_NE(o, nullptr) << where;
            EXPECT_EQ(o->text, *s.objective);
        } else {
            const auto* b = std::get_if<quarn_client::HudBanner>(&notice->value);
            ASSERT_NE(b, nullptr) << where;
            EXPECT_EQ(b->title, *s.banner_title);
            EXPECT_EQ(b->subtitle, *s.banner_subtitle);
            EXPECT_EQ(b->duration, s.banner_seconds);
        }
    }
    // The last step stored INT32_MIN, which is also the mark for no heading, so the HUD reports
    // none although an event has just set it. A later ordinary value brings it back.
    EXPECT_EQ(hud.heading(), std::nullopt);
    hud.notice_for_event(450, 1);
    EXPECT_EQ(hud.heading(), 450);
    EXPECT_EQ(hud.debug(), "ScenarioHud { heading_tenths: 450 }");
}

} // namespace
