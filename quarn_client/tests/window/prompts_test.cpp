/*
 * Checks how the window picks the nearest visible world item, turns an item or a door into a
 * prompt, and words its tool and weather lines. The helpers build a one-brick volume and place
 * items at known distances from one fixed eye, so results can be worked out by hand. The item
 * search is tested on bare volumes, then through a replica, then through the shared handle, whose
 * lock is tried and never waited for. The remaining tests feed plain values to the text and tool
 * helpers.
 */
#include <quarn_client/window/prompts.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/fake_catalogue.hpp>

namespace qw = quarn_client::window;
namespace qv = quarn_voxel;
using quarn_protocol::WorldItem;

namespace {

constexpr quarn_core::VolumeId kPromptsTerrain{1};

// One air brick (cells 0..31, 0..8 m) with the given solid cells.
qv::Volume prompts_volume(std::vector<qv::CellWrite> cells, std::uint8_t cell_size_code = 0) {
    // The brick has 32 cells a side whatever their size: 8 m with code 0 (cells of 0.25 m), but 2
    // m with code 1 (6.25 cm), so a fine-cell test must keep eye and item below 2 m.
    qv::Volume volume(kPromptsTerrain, std::nullopt, cell_size_code);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    qv::EditPlan plan(kPromptsTerrain);
    for (const auto& c : cells)
        plan.push(c);
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a function
    // that returns a volume.
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    return volume;
}

// An empty fuel makes an ordinary item; a number, even 0, makes the prompt treat it as a fire.
WorldItem prompts_item(std::uint64_t id, std::array<double, 3> at, std::optional<float> fuel = std::nullopt,
                       std::uint16_t kind = 7) {
    WorldItem item;
    item.id = id;
    item.item = kind;
    item.position = at;
    item.fuel = fuel;
    return item;
}

std::unordered_map<std::uint64_t, WorldItem> prompts_items(std::initializer_list<WorldItem> list) {
    std::unordered_map<std::uint64_t, WorldItem> out;
    for (const auto& item : list)
        out.emplace(item.id, item);
    return out;
}

// The eye stands at (1.125, 1.1, 1.125) m; an item's target lies 0.1 m above its position.
constexpr std::array<double, 3> kPromptsEye{1.125, 1.1, 1.125};

// With y at 1.0 m the target is level with the eye at 1.1 m, so its distance is simply the metres
// passed.
std::array<double, 3> ahead(double metres) { return {1.125, 1.0, 1.125 + metres}; }

} // namespace

// The range is exclusive: with a range of 3.0 an item at 3.0 m is missed and one at 2.9 m is
// found. An eye that is not finite, or a range of zero or infinity, gives no item even with one in
// plain sight.
TEST(WindowPrompts, NearestVisibleWorldItemByDistanceAndSight) {
    const auto open = prompts_volume({});
    // A wall cell at z 2.5..2.75 m in front of the eye.
    const auto walled = prompts_volume({{{4, 4, 10}, 1}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        const qv::Volume* volume;
        std::array<double, 3> eye;
        double range;
        std::array<double, 3> item;
        bool found;
    } cases[] = {
        {"2.9 m ahead", &open, kPromptsEye, 3.0, ahead(2.9), true},
        {"3.0 m ahead", &open, kPromptsEye, 3.0, ahead(3.0), false},
        {"behind a wall", &walled, kPromptsEye, 3.0, ahead(2.9), false},
        {"in front of the wall", &walled, kPromptsEye, 3.0, ahead(1.0), true},
        {"eye not finite", &open, {nan, 1.1, 1.1}, 3.0, ahead(1.0), false},
        {"range zero", &open, kPromptsEye, 0.0, ahead(1.0), false},
        {"range infinite", &open, kPromptsEye, std::numeric_limits<double>::infinity(), ahead(1.0), false},
    };
    for (const Case& c : cases) {
        const auto got = qw::nearest_visible_world_item(*c.volume, c.eye, c.range, prompts_items({prompts_item(1, c.item)}));
        EXPECT_EQ(got.has_value(), c.found) << c.what;
    }
}

TEST(WindowPrompts, ItemWithinFiveCentimetresNeedsNoRay) {
    // The eye sits inside a solid cell: every ray starts inside, so only the no-ray rule finds it.
    const auto solid = prompts_volume({{{4, 4, 4}, 1}});
    const auto near = prompts_items({prompts_item(1, {1.125, 1.03, 1.125})});
    EXPECT_TRUE(qw::nearest_visible_world_item(solid, kPromptsEye, 3.0, near).has_value());
    // The target (1.125, 1.16, 1.2) is about 9.6 cm from the eye, so it needs a ray, and that ray
    // starts in the solid cell.
    const auto farther = prompts_items({prompts_item(1, {1.125, 1.06, 1.2})});
    EXPECT_FALSE(qw::nearest_visible_world_item(solid, kPromptsEye, 3.0, farther).has_value());
}

TEST(WindowPrompts, FineCellsScaleTheRay) {
    // Cell (18, 17, 20) lies on the ray in cells of 6.25 cm; in cells of 0.25 m it is 4.5 m to the side.
    const auto fine = prompts_volume({{{18, 17, 20}, 1}}, 1);
    // The ray runs along z from 1.125 to 1.5 m. In fine cells the solid one covers z 1.25..1.3125
    // on that line and blocks it; in coarse cells the same indices begin at z 5.0, far past the
    // item.
    const auto items = prompts_items({prompts_item(1, {1.125, 1.0, 1.5})});
    EXPECT_FALSE(qw::nearest_visible_world_item(fine, kPromptsEye, 3.0, items).has_value());
    const auto coarse = prompts_volume({{{18, 17, 20}, 1}}, 0);
    EXPECT_TRUE(qw::nearest_visible_world_item(coarse, kPromptsEye, 3.0, items).has_value());
}

TEST(WindowPrompts, EqualDistancesGoToTheLowestIdAsOnTheServer) {
    const auto open = prompts_volume({});
    // All three are 1 m from the eye, along +z, +x and -z. The map yields them in no fixed order,
    // so a search that kept the first one met would give an answer that depends on hashing.
    const auto items = prompts_items({prompts_item(3, {1.125, 1.0, 2.125}), prompts_item(2, {2.125, 1.0, 1.125}),
                                      prompts_item(4, {1.125, 1.0, 0.125})});
    const auto got = qw::nearest_visible_world_item(open, kPromptsEye, 3.0, items);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, 2u);
}

// An item's label floats 0.2 m above its position. A door's label sits at the middle of its panel:
// 3 cells of 0.25 m from x 1.0 give 1.0 + 3/8, 2 cells up give 1.0 + 2/8, and cell 8 in z has its
// centre at 2.125. With both present the item's prompt wins.
TEST(WindowPrompts, PromptTextsAndAnchors) {
    quarn_client::window::hud::FakeCatalogue names;
    names.names[7] = "flint";
    // A closed door hinged at cell (4, 4, 8): panel 3 wide and 2 high along +x.
    const qv::query::DoorSpec door{3, 2, 10, 11, 12};
    std::vector<qv::CellWrite> door_cells{{{4, 4, 8}, 10}, {{5, 4, 8}, 12}, {{6, 4, 8}, 12},
                                          {{4, 5, 8}, 12}, {{5, 5, 8}, 12}, {{6, 5, 8}, 12}};
    struct Case {
        const char* what;
        std::vector<WorldItem> items;
        const quarn_client::ItemCatalogue* pack;
        bool with_door;
        std::optional<qw::InteractionPrompt> want;
    } cases[] = {
        {"burning fire", {prompts_item(1, ahead(0.5), 2.0F)}, &names, false,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Add fuel"}},
        {"cold fire", {prompts_item(1, ahead(0.5), 0.0F)}, &names, false,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Add fuel and relight"}},
        {"named item", {prompts_item(1, ahead(0.5))}, &names, false,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Pick up flint"}},
        {"no pack view", {prompts_item(1, ahead(0.5))}, nullptr, false,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Pick up item"}},
        {"no name", {prompts_item(1, ahead(0.5), std::nullopt, 9)}, &names, false,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Pick up item"}},
        {"door and item", {prompts_item(1, ahead(0.5))}, &names, true,
         qw::InteractionPrompt{{1.125, 1.2, 1.625}, "E  Pick up flint"}},
        {"door alone", {}, &names, true, qw::InteractionPrompt{{1.0 + 3.0 / 8, 1.0 + 2.0 / 8, 2.125}, "E  Open"}},
        {"nothing", {}, &names, false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto replica = quarn_replica::Replica::from_fixture(prompts_volume(door_cells));
        quarn_protocol::WorldItemUpdate update;
        update.items = c.items;
        replica.apply_world_items(update);
        // The door's cells are in the volume in every case. Without a spec they are not taken for
        // a door, so the last case expects no prompt although the panel stands there.
        const auto spec = c.with_door ? std::optional(door) : std::nullopt;
        const auto got = qw::interaction_prompt(replica, c.pack, spec, {1.5, 1.1, 1.125});
        // The string_view makes this compare characters; two plain pointers would compare
        // addresses.
        if (c.what == std::string_view("door alone")) {
            EXPECT_EQ(got, c.want) << c.what;
            continue;
        }
        const auto at_item = qw::interaction_prompt(replica, c.pack, spec, kPromptsEye);
        EXPECT_EQ(at_item, c.want) << c.what;
    }
}

TEST(WindowPrompts, BusyOrMissingReplicaGivesNoPromptWithoutWaiting) {
    quarn_client::InteractiveShared shared;
    EXPECT_FALSE(qw::try_lock_replica(shared).has_value());
    EXPECT_EQ(qw::interaction_prompt(shared, nullptr, std::nullopt, kPromptsEye), std::nullopt);

    auto replica = quarn_replica::Replica::from_fixture(prompts_volume({}));
    quarn_protocol::WorldItemUpdate update;
    update.items = {prompts_item(1, ahead(0.5))};
    replica.apply_world_items(update);
    auto handle = std::make_shared<quarn_client::net::SharedReplica>(std::move(replica));
    ASSERT_TRUE(shared.replica().set(handle));
    EXPECT_EQ(qw::interaction_prompt(shared, nullptr, std::nullopt, kPromptsEye)->text, "E  Pick up item");

    // Held by another thread: none, and the call returns while the lock is still held.
    std::unique_lock held(handle->mutex);
    // Starts as true, so a false afterwards shows that the thread ran the call and stored its
    // answer.
    bool got = true;
    // Asked from a second thread because trying a standard mutex that the same thread already owns
    // is undefined behaviour.
    std::thread other([&] { got = qw::interaction_prompt(shared, nullptr, std::nullopt, kPromptsEye).has_value(); });
    // Joined before the unlock, so a call that waited for the lock would hang here.
    other.join();
    EXPECT_FALSE(got);
    held.unlock();
    EXPECT_TRUE(qw::try_lock_replica(shared).has_value());
}

// Mouse capture is decided first: without it the hint replaces hammer and aim alike. With the
// hammer, the aimed cell's number indexes the material names, so 1 reads stone and 9, past the
// end, reads a question mark. The flag is true only when a captured hammer has a cell in reach.
TEST(WindowPrompts, ToolStatusLineTexts) {
    const std::vector<std::string> materials{"air", "stone"};
    struct Case {
        bool captured;
        bool hammer;
        std::optional<qw::AimedCell> aimed;
        qw::ToolStatusLine want;
    } cases[] = {
        {false, true, qw::AimedCell{1}, {"click to capture the mouse, then click to break", false}},
        {true, true, qw::AimedCell{1}, {"hammer r2  stone", true}},
        {true, true, qw::AimedCell{9}, {"hammer r2  ?", true}},
        {true, true, std::nullopt, {"hammer r2  out of reach", false}},
        {true, false, std::nullopt, {"empty hands", false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qw::tool_status_line(c.captured, 2, c.hammer, c.aimed, materials, "empty hands"), c.want)
            << c.want.text;
}

namespace {

// A pack that knows one tool and nothing else, so the test below depends on tool_for_item alone.
class PromptsTools final : public quarn_client::PackView {
public:
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const quarn_client::Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 1; }
    std::string debug() const override { return "PromptsTools"; }
    std::span<const quarn_client::ModelPart> item_model(std::uint16_t) const override { return {}; }
    void world_item_instances(std::uint16_t, float, float, std::uint64_t,
                              std::vector<quarn_client::ModelPart>&) const override {}
    quarn_client::HeldItemPanel held_item_panel(std::uint16_t) const override { return {}; }
    std::vector<quarn_client::MaterialColour> material_colours() const override { return {}; }
    // Item 4 is the axe, tool code 3.
    std::optional<std::uint16_t> tool_for_item(std::uint16_t item) const override {
        return item == 4 ? std::optional<std::uint16_t>(3) : std::nullopt;
    }
};

} // namespace

TEST(WindowPrompts, HeldItemTool) {
    const PromptsTools tools;
    EXPECT_EQ(qw::held_item_tool(&tools, 4), (qw::HeldItemTool{4, true, 3}));
    // An item without a tool and a missing pack both give false and 0, and the item's number is
    // kept.
    EXPECT_EQ(qw::held_item_tool(&tools, 5), (qw::HeldItemTool{5, false, 0}));
    EXPECT_EQ(qw::held_item_tool(nullptr, 4), (qw::HeldItemTool{4, false, 0}));
}

TEST(WindowPrompts, WeatherLineFromTheServersState) {
    using quarn_protocol::WeatherKind;
    namespace am = quarn_client::window::hud::admin_menu;
    EXPECT_EQ(am::weather_line(qw::weather_line_state(std::nullopt)), "Weather: waiting for server");
    quarn_protocol::WeatherState weather;
    weather.kind = WeatherKind::Rain;
    weather.temperature = -1250;
    weather.season_length_ms = 1000;
    weather.clock_ms = 2500; // the third season after the start
    weather.season_offset = 1;
    // 2500 / 1000 is 2 whole seasons, and the offset of 1 makes 3: winter, counting from spring as
    // 0. The temperature is in hundredths of a degree.
    EXPECT_EQ(am::weather_line(qw::weather_line_state(weather)), "Weather: Rain (auto) | Winter | -12.5 C");
    weather.forced_kind = WeatherKind::Rain;
    weather.season_length_ms = 0; // counts as 1: 2500 seasons on, + 1
    // 2501 mod 4 is 1, summer. A forced kind reads as forced even when it equals the current kind.
    EXPECT_EQ(am::weather_line(qw::weather_line_state(weather)), "Weather: Rain (forced) | Summer | -12.5 C");
    weather.kind = WeatherKind::Snow;
    weather.precipitation = 65535;
    EXPECT_EQ(qw::weather_kind_label(weather), "Snow (heavy)");
    // Precipitation is still 65535 here, yet high wind gets no strength word.
    weather.kind = WeatherKind::HighWind;
    EXPECT_EQ(qw::weather_kind_label(weather), "High wind");
}
