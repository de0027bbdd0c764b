// The frame's panel models: the pack's hover and in-hand mark, the book's absent cursor, the
// admin model's values and the export message's lifetime, and the panel slide.

#include <quarn_client/window/panel_models.hpp>

#include <gtest/gtest.h>

namespace quarn_client::window {
namespace {

// Gives the panels a catalogue with a single named item, 3, called flint. Other items have no
// name, and there are no icons or blueprints, so the text in a model can be predicted.
class PanelModelsCatalogue final : public ItemCatalogue {
public:
    std::optional<std::string_view> item_name(std::uint16_t item) const override {
        return item == 3 ? std::optional<std::string_view>("flint") : std::nullopt;
    }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 1; }
};

TEST(WindowPanelModels, PackHoverFollowsTheCursorAndMarksTheHeldItem) {
    PanelModelsCatalogue pack;
    const hud::Vec2 screen{1280, 720};
    // Item number first, then count: two of item 3 and one of item 4, filling cells 0 and 1.
    const hud::book::Inventory inventory = std::vector<quarn_protocol::InventoryStack>{{3, 2}, {4, 1}};
    hud::PackPanel panel;
    panel.open = true;
    panel.open_fraction = 1;
    const hud::PackGeometry g = hud::PackGeometry::at(screen, 1);
    const hud::Rect second = g.cell(1);
    // The centre of the second cell, half its size in from its corner, keeps the cursor clear of
    // the edges.
    const hud::Vec2 inside{second.min.x + second.size.x / 2, second.min.y + second.size.y / 2};

    // Hover and the in-hand mark are independent: the cursor lies on item 4 while item 3 is held.
    // The call returns the model and also writes the hover into the panel, so both are checked.
    auto model = pack_panel_model(panel, pack, screen, inside, inventory, 3);
    ASSERT_TRUE(model.has_value());
    ASSERT_EQ(model->cells.size(), 2u);
    EXPECT_EQ(model->cells[0].name, "flint (in hand)");
    // Item 4 has no name in the catalogue, so just the absence of the mark is checked.
    EXPECT_EQ(model->cells[1].name.find(" (in hand)"), std::string::npos);
    EXPECT_TRUE(panel.hover);
    EXPECT_EQ(panel.hovered_item, 4);

    (void)pack_panel_model(panel, pack, screen, std::nullopt, inventory, std::nullopt);
    // Without a cursor, the hover left by the call before must be cleared.
    EXPECT_FALSE(panel.hover);

    panel.open = false;
    panel.open_fraction = 0;
    EXPECT_FALSE(pack_panel_model(panel, pack, screen, inside, inventory, 3).has_value());
}

TEST(WindowPanelModels, BookWithoutACursorSeesItOutside) {
    PanelModelsCatalogue pack;
    hud::book::CraftingBook crafting;
    crafting.reset_for_open();
    crafting.open = true;
    crafting.cursor = {300, 300};
    const auto model = book_model(crafting, pack, {1280, 720}, std::nullopt, 0.5f, std::nullopt, false);
    // The absent cursor replaces the stale (300, 300) with a point outside the screen.
    EXPECT_EQ(crafting.cursor, (hud::Vec2{-1, -1}));
    EXPECT_EQ(crafting.open_fraction, 0.5f);
    EXPECT_TRUE(std::holds_alternative<hud::book::BookList>(model));

    crafting.close();
    crafting.open_fraction = 0;
    // Closed with an open fraction of 0 means hidden, even though a cursor is given.
    EXPECT_TRUE(std::holds_alternative<hud::book::BookHidden>(
        book_model(crafting, pack, {1280, 720}, hud::Vec2{10, 10}, 0.0f, std::nullopt, false)));
}

TEST(WindowPanelModels, AdminModelCarriesTheSettingsAndDropsAnOldExport) {
    InteractiveShared shared;
    hud::admin_menu::MenuSettings settings;
    settings.previews = {0.25f, 0.5f, 0, 1};
    settings.weather_muted = true;
    AdminPanelInputs in;
    // The inputs hold a pointer, so settings must outlive both model calls below.
    in.settings = &settings;
    in.feel = {0.4f, 0.2f};
    in.hammer_armed = true;
    in.suppress_lightning = true;
    in.request_outstanding = true;
    in.quality_name = "Medium";
    // A fixed time instead of the real clock lets the expiry be tested to the millisecond.
    const auto made = InteractiveClock::time_point{} + std::chrono::hours(1);
    in.export_status = std::pair{std::string("Report copied"), made};

    in.now = made + std::chrono::milliseconds(19'999);
    auto model = admin_panel_model(shared, in);
    EXPECT_EQ(model.export_status, std::optional<std::string>("Report copied"));
    EXPECT_EQ(model.preview, settings.previews);
    EXPECT_TRUE(model.weather_muted);
    EXPECT_TRUE(model.hammer_in_hand);
    EXPECT_TRUE(model.lightning_reduced);
    EXPECT_EQ(model.felt_cold, 0.4f);
    EXPECT_EQ(model.quality_name, "Medium");
    EXPECT_EQ(model.admin_status, std::optional<std::string>("Waiting for the server..."));
    // Nothing was put into shared, so this line and the next equal those made from no value.
    EXPECT_EQ(model.weather_line, hud::admin_menu::weather_line(std::nullopt));
    EXPECT_EQ(model.biome_sound_line, hud::admin_menu::biome_sound_line(std::nullopt));

    // At exactly 20 s the message is gone, while 1 ms earlier it was still there.
    in.now = made + std::chrono::seconds(20);
    EXPECT_FALSE(admin_panel_model(shared, in).export_status.has_value());
}

TEST(WindowPanelModels, PanelsSlideOverThreeTenthsOfASecond) {
    struct Row {
        float value;
        bool open;
        float dt;
        float expected;
    };
    // A full slide takes 0.3 s, so a step moves by dt / 0.3: 0.15 s gives 0.5. From 0.9, a step of
    // 0.1 s would reach 1.23 and is held at 1; a closed panel stays at 0.
    const Row rows[] = {{0, true, 0.15f, 0.5f}, {0.9f, true, 0.1f, 1}, {0.5f, false, 0.15f, 0}, {0, false, 0.1f, 0},
                        {0.4f, true, 0, 0.4f}};
    for (const Row& r : rows)
        EXPECT_NEAR(slide_panel(r.value, r.open, r.dt), r.expected, 1e-6f) << r.value << " " << r.dt;
}

TEST(WindowPanelModels, ButtonsFireOnAClickOrAfterTheirRepeat) {
    const auto t0 = InteractiveClock::time_point{} + std::chrono::seconds(5);
    // A click fires at once, even when the last firing was at this same instant.
    EXPECT_TRUE(button_fires(true, false, t0, t0, kHammerRepeat));
    EXPECT_TRUE(button_fires(false, true, std::nullopt, t0, kHammerRepeat));
    // The hammer's repeat is up between this check and the next: 139 ms is too soon, 140 ms is
    // enough.
    EXPECT_FALSE(button_fires(false, true, t0, t0 + std::chrono::milliseconds(139), kHammerRepeat));
    EXPECT_TRUE(button_fires(false, true, t0, t0 + std::chrono::milliseconds(140), kHammerRepeat));
    // Having no earlier firing is not enough by itself; the button must be clicked or held.
    EXPECT_FALSE(button_fires(false, false, std::nullopt, t0, kToolRepeat));
}

} // namespace
} // namespace quarn_client::window
