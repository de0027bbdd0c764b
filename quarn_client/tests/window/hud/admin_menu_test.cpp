/*
 * Checks that clicks collected in an AdminMenuActions record turn into the right work. The record
 * is read in two ways: steps() lists what has to be done in a fixed order, and apply_menu_settings
 * changes the local volumes, mutes, sound choice and previews. Steps for local settings name only
 * a group, so the new values come from the second call. The remaining tests cover the text lines
 * that the menu shows.
 */
#include <quarn_client/window/hud/admin_menu.hpp>

#include <gtest/gtest.h>

namespace menu = quarn_client::window::hud::admin_menu;
using quarn_protocol::AdminCommand;

TEST(AdminMenuTest, UntouchedRecordGivesNoSteps) {
    const menu::AdminMenuActions actions;
    EXPECT_TRUE(actions.steps().empty());
    menu::MenuSettings settings;
    // A value other than the default, so that an accidental reset by an untouched record would be
    // noticed.
    settings.previews = {0.5F, 0, 0, 0};
    const auto before = settings;
    menu::apply_menu_settings(actions, settings, 3);
    EXPECT_EQ(settings.previews, before.previews);
    EXPECT_EQ(settings.nature_volume, before.nature_volume);
    EXPECT_EQ(settings.chosen_bed, before.chosen_bed);
}

TEST(AdminMenuTest, StepsFollowTheFixedOrder) {
    // The fields are set in a different order from the expected list, so the result cannot simply
    // follow the order of the clicks. Nineteen choices are made and each one gives exactly one
    // step.
    menu::AdminMenuActions a;
    a.close_menu = a.toggle_lightning = a.toggle_ground_snow = a.toggle_effects = a.toggle_weather_audio = true;
    a.copy_report = a.recentre = a.next_quality = a.toggle_bounce = a.toggle_skylight = true;
    a.toggle_hammer = a.toggle_flight = a.reset_world = true;
    a.season = quarn_ecology::living::SeasonOfYear::Winter;
    a.weather = menu::WeatherChoice{3, 2};
    // False is a real choice here and must still send a command; only an unset gate gives no step.
    a.dam_gate = false;
    a.spring_level = 2;
    // A volume change appears as the Volumes group, without its amount. In the same way the
    // weather audio switch appears as Sounds and the preview step as Previews.
    a.footsteps_volume_delta = -0.1F;
    a.step_preview(1, +1);
    const std::vector<menu::MenuStep> expected{
        {menu::MenuSwitch::Flight},
        {menu::MenuSwitch::Hammer},
        {menu::MenuSwitch::Skylight},
        {menu::MenuSwitch::Bounce},
        {menu::MenuSwitch::NextQuality},
        {menu::MenuSwitch::Recentre},
        {menu::MenuSwitch::CopyReport},
        {AdminCommand{AdminCommand::ResetWorld{}}},
        {AdminCommand{AdminCommand::SetSpringLevel{2}}},
        {AdminCommand{AdminCommand::SetDamGate{false}}},
        {AdminCommand{AdminCommand::SetWeather{quarn_protocol::WeatherKind::Snow, quarn_protocol::SnowIntensity::Heavy}}},
        {AdminCommand{AdminCommand::SetSeason{3}}},
        {menu::MenuSettingGroup::Sounds},
        {menu::MenuSettingGroup::Volumes},
        {menu::MenuSwitch::Effects},
        {menu::MenuSwitch::GroundSnow},
        {menu::MenuSettingGroup::Previews},
        {menu::MenuSwitch::Lightning},
        {menu::MenuSwitch::CloseMenu},
    };
    EXPECT_EQ(a.steps(), expected);
}

TEST(AdminMenuTest, WeatherChoices) {
    struct Case {
        menu::WeatherChoice choice;
        AdminCommand::SetWeather command;
    };
    using quarn_protocol::SnowIntensity;
    using quarn_protocol::WeatherKind;
    // A choice is a pair of numbers: kind 3 with intensity 2 is heavy snow. The two special
    // constants become empty optionals, so automatic weather sends a command with neither a kind
    // nor an intensity.
    const Case cases[] = {
        {{menu::kAutomaticWeather, menu::kNoSnowIntensity}, {std::nullopt, std::nullopt}},
        {{3, 2}, {WeatherKind::Snow, SnowIntensity::Heavy}},
        {{2, menu::kNoSnowIntensity}, {WeatherKind::Storm, std::nullopt}},
        {{5, menu::kNoSnowIntensity}, {WeatherKind::Blizzard, std::nullopt}},
    };
    for (const auto& c : cases) {
        menu::AdminMenuActions a;
        a.weather = c.choice;
        EXPECT_EQ(a.steps(), std::vector<menu::MenuStep>{{AdminCommand{c.command}}});
    }
}

TEST(AdminMenuTest, SettingsAreClampedAndPreviewsCleared) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*click)(menu::AdminMenuActions&);
        menu::MenuSettings before;
        float nature;
        float footsteps;
        std::array<float, 4> previews;
    };
    auto settings = [](float nature, float footsteps, std::array<float, 4> previews) {
        menu::MenuSettings s;
        s.nature_volume = nature;
        s.footsteps_volume = footsteps;
        s.previews = previews;
        return s;
    };
    // Volumes and previews stay within 0 and 1. Steps at 0.05 minus 0.1 stops at 0. A preview
    // click is worth 0.25 and clicks add up before the limit: 0.9 + 0.5 ends at 1.0, and 0.1 -
    // 0.25 ends at 0. Clearing wins over a step made in the same record, whatever the order of the
    // two.
    const Case cases[] = {
        {"+ Nature at 1.0", [](menu::AdminMenuActions& a) { a.nature_volume_delta = 0.1F; },
         settings(1.0F, 0.5F, {}), 1.0F, 0.5F, {}},
        {"- Steps at 0.05", [](menu::AdminMenuActions& a) { a.footsteps_volume_delta = -0.1F; },
         settings(0.2F, 0.05F, {}), 0.2F, 0.0F, {}},
        {"injury +", [](menu::AdminMenuActions& a) { a.step_preview(0, +1); }, settings(0.2F, 0.5F, {}), 0.2F, 0.5F,
         {0.25F, 0, 0, 0}},
        {"injury + + at 0.9", [](menu::AdminMenuActions& a) {
             a.step_preview(0, +1);
             a.step_preview(0, +1);
         },
         settings(0.2F, 0.5F, {0.9F, 0, 0, 0}), 0.2F, 0.5F, {1.0F, 0, 0, 0}},
        {"thirst - at 0.1", [](menu::AdminMenuActions& a) { a.step_preview(1, -1); },
         settings(0.2F, 0.5F, {0, 0.1F, 0, 0}), 0.2F, 0.5F, {}},
        {"clear with a step",
         [](menu::AdminMenuActions& a) {
             a.step_preview(2, +1);
             a.clear_previews = true;
         },
         settings(0.2F, 0.5F, {0.5F, 0.5F, 0.5F, 0.5F}), 0.2F, 0.5F, {}},
    };
    for (const auto& c : cases) {
        menu::AdminMenuActions a;
        c.click(a);
        // The table is const, so each case works on its own copy.
        auto s = c.before;
        menu::apply_menu_settings(a, s, 0);
        EXPECT_FLOAT_EQ(s.nature_volume, c.nature) << c.name;
        EXPECT_FLOAT_EQ(s.footsteps_volume, c.footsteps) << c.name;
        EXPECT_EQ(s.previews, c.previews) << c.name;
    }
}

TEST(AdminMenuTest, SoundChoicesAndMutes) {
    menu::AdminMenuActions next;
    next.next_biome_sound = true;
    menu::MenuSettings s;
    // With no sounds to choose from, the choice stays empty instead of becoming an index into
    // nothing.
    menu::apply_menu_settings(next, s, 0);
    EXPECT_EQ(s.chosen_bed, std::nullopt);
    // From no choice the first click selects sound 0, and after the last of three it wraps back to
    // 0.
    const std::optional<std::size_t> sequence[] = {0, 1, 2, 0};
    for (auto expected : sequence) {
        menu::apply_menu_settings(next, s, 3);
        EXPECT_EQ(s.chosen_bed, expected);
    }
    // Continues with the settings left by the loop, so there is a chosen sound for follow_biome to
    // clear. Both mutes start off, and one toggle turns them on.
    menu::AdminMenuActions follow;
    follow.follow_biome = true;
    follow.toggle_nature_mute = true;
    follow.toggle_weather_audio = true;
    menu::apply_menu_settings(follow, s, 3);
    EXPECT_EQ(s.chosen_bed, std::nullopt);
    EXPECT_TRUE(s.nature_muted);
    EXPECT_TRUE(s.weather_muted);
}

TEST(AdminMenuTest, TextLines) {
    using quarn_ecology::living::SeasonOfYear;
    using quarn_protocol::SnowIntensity;
    using quarn_protocol::WeatherKind;
    struct Case {
        std::optional<menu::WeatherLineState> state;
        std::string line;
    };
    // The intensity is shown for snow only: high wind carries Medium, but its line leaves it out.
    // Temperatures have one decimal even when whole, and an empty state stands for the time before
    // the server has answered.
    const Case cases[] = {
        {std::nullopt, "Weather: waiting for server"},
        {menu::WeatherLineState{WeatherKind::Snow, SnowIntensity::Light, true, SeasonOfYear::Winter, -4.3F},
         "Weather: Snow (light) (forced) | Winter | -4.3 C"},
        {menu::WeatherLineState{WeatherKind::HighWind, SnowIntensity::Medium, false, SeasonOfYear::Autumn, 12.0F},
         "Weather: High wind (auto) | Autumn | 12.0 C"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(menu::weather_line(c.state), c.line);
    EXPECT_EQ(menu::snow_line(120, 35, 4), "Nearby snow: 120 faces | up to 35 mm | 4 tracks");
    EXPECT_EQ(menu::biome_sound_line(std::nullopt), "Follow local biome");
    EXPECT_EQ(menu::biome_sound_line("Pine forest"), "Pine forest");
}
