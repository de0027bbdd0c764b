/*
 * Checks the pack panel from its geometry through to what it draws. PackPanel::build turns an
 * inventory, a catalogue and the panel's open and hover state into a PackModel, or nothing when
 * closed; the fixture's draw lays that model out and records the images, texts, fills and clips.
 * hit_slot writes the hover state that build reads, so it has to be called first when a hovered
 * cell is wanted. Expected places come from PackGeometry or from figures worked out by hand.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/fake_catalogue.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/placed_widgets.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>

namespace {

using namespace quarn_client::window;
using hud::Rect;
using hud::Rgba;
using quarn_protocol::InventoryStack;

constexpr hud::Vec2 kPackScreen{1280, 720};
constexpr hud::TextureHandle kPackTarp{201}, kPackLogIcon{202};

// Stack i holds item i + 1 with a count of i + 1, so three entries are items 1, 2 and 3 with
// counts 1, 2 and 3. Zero entries give an inventory that is present but empty, which the panel
// treats differently from std::nullopt.
hud::book::Inventory pack_test_inventory(std::size_t entries) {
    std::vector<InventoryStack> stacks;
    for (std::size_t i = 0; i < entries; ++i)
        stacks.push_back({static_cast<std::uint16_t>(i + 1), static_cast<std::uint32_t>(i + 1)});
    return stacks;
}

struct PackFixture : ::testing::Test {
    hud::FakeCatalogue pack;
    hud::PackPanel panel;
    hud::ItemIcons icons;

    // Items 1 and 2 have names but just item 1 has an icon, so one small inventory covers a
    // complete cell, a missing texture and an unknown item. Setting both open and open_fraction
    // starts the panel fully open without stepping it.
    PackFixture() {
        pack.names = {{1, "Log"}, {2, "Plank"}};
        panel.open = true;
        panel.open_fraction = 1;
        icons.set(1, kPackLogIcon);
    }
    hud::UiRecorder draw(const hud::PackModel& model, hud::Vec2 screen = kPackScreen) {
        hud::UiLayout ui(screen);
        hud::pack_panel(ui, model, kPackTarp, icons, screen);
        hud::UiRecorder r;
        ui.emit(r);
        return r;
    }
};

void pack_expect_rect(const Rect& got, std::array<float, 4> want) {
    EXPECT_NEAR(got.min.x, want[0], 0.01f);
    EXPECT_NEAR(got.min.y, want[1], 0.01f);
    EXPECT_NEAR(got.size.x, want[2], 0.01f);
    EXPECT_NEAR(got.size.y, want[3], 0.01f);
}

// Expected figures worked out in double precision apart from the code.
TEST(PackPanelGeometry, PanelCellsAndIcons) {
    const auto g = hud::PackGeometry::at(kPackScreen, 1);
    // The height bounds the panel: 0.8 · 720 = 576 high and 576 · 1.4634 = 842.93 wide, less than
    // 0.66 · 1280 = 844.8. Centring gives x 218.54 and y 72. Cells are numbered along rows of
    // four, so cell 11 is column 3, row 2: 294.4 + 3 · 172.8 = 812.8 and 135.36 + 2 · 149.76 =
    // 434.88.
    pack_expect_rect(g.panel, {218.5366f, 72.0f, 842.9269f, 576.0f});
    pack_expect_rect(g.cell(0), {294.4000f, 135.36f, 172.8000f, 149.76f});
    pack_expect_rect(g.cell(11), {812.8000f, 434.88f, 172.8000f, 149.76f});
    pack_expect_rect(g.icon(0), {294.4f + (172.8f - 89.856f) / 2, 135.36f + 0.06f * 149.76f, 89.856f, 89.856f});
    // Twice as wide as tall: bound by the height, 0.8·H·1.4634147, not 0.66·W.
    pack_expect_rect(hud::PackGeometry::at({2000, 1000}, 1).panel, {414.6341f, 100.0f, 1170.7318f, 800.0f});
    // Half open: halfway between the resting top and the bottom edge.
    EXPECT_NEAR(hud::PackGeometry::at(kPackScreen, 0.5f).panel.min.y, (72.0f + 720.0f) / 2, 0.01f);
    // A height that is not a number must not spread into the width, which then falls back on the
    // window's width alone.
    EXPECT_FLOAT_EQ(hud::PackGeometry::at({1280, std::nanf("")}, 1).panel.size.x, 0.66f * 1280);
}

TEST(PackPanelGeometry, OpenFractionStep) {
    struct Case {
        float t;
        bool open;
        float dt;
        float want;
    };
    // The figures fit a full run of 0.3 s with dt held to 0..0.1: a dt of 5 moves no further than
    // 0.1 does, a third, and -1 moves nothing. 0.03 s moves 0.1, from 0.5 to 0.4 when closing, and
    // results stop at 0 and 1.
    for (const Case& c : {Case{0, true, 0.1f, 1 / 3.0f}, Case{0, true, 5, 1 / 3.0f}, Case{0.5f, false, 0.03f, 0.4f},
                          Case{0.95f, true, 0.1f, 1}, Case{0.05f, false, 0.1f, 0}, Case{0.2f, true, -1, 0.2f}})
        EXPECT_NEAR(hud::open_fraction_step(c.t, c.open, c.dt), c.want, 1e-6f) << c.t << " " << c.dt;
}

TEST_F(PackFixture, CellsAndLabelsFollowTheInventory) {
    struct Case {
        hud::book::Inventory inventory;
        std::size_t cells;
        std::optional<std::string> label;
    };
    // An empty inventory says so, while an absent one, std::nullopt, shows no label; stacks past
    // the twelfth become a number.
    const std::vector<Case> cases{{pack_test_inventory(12), 12, std::nullopt},
                                  {pack_test_inventory(13), 12, "+1 more"},
                                  {pack_test_inventory(0), 0, "Nothing in the pack"},
                                  {std::nullopt, 0, std::nullopt}};
    for (const Case& c : cases) {
        auto model = panel.build(pack, kPackScreen, c.inventory);
        ASSERT_TRUE(model.has_value());
        EXPECT_EQ(model->cells.size(), c.cells);
        EXPECT_EQ(model->label, c.label);
        const auto r = draw(*model);
        // The tarp always, and the hint; a label only when the model has one.
        EXPECT_EQ(r.images[0].texture, kPackTarp);
        EXPECT_EQ(r.texts.back().text, "Tab to pack up");
        // Counts the hint, the label if there is one, a name per cell and a count per cell save
        // the first, whose stack of one shows none: 12 cells give 1 + 12 + 11 = 24. Testing for
        // cells > 0 keeps 0 - 1 from wrapping round in the unsigned sum.
        EXPECT_EQ(r.texts.size(), 1 + (c.label ? 1 : 0) + c.cells + (c.cells > 0 ? c.cells - 1 : 0));
    }
    auto model = panel.build(pack, kPackScreen, pack_test_inventory(0));
    const auto r = draw(*model);
    auto label = std::find_if(r.texts.begin(), r.texts.end(), [](const auto& t) { return t.text == "Nothing in the pack"; });
    ASSERT_NE(label, r.texts.end());
    EXPECT_NEAR(label->rect.min.y, model->panel.min.y + 0.47f * model->panel.size.y, 1e-3f);

    panel.open = false;
    panel.open_fraction = 0;
    EXPECT_FALSE(panel.build(pack, kPackScreen, pack_test_inventory(3)).has_value());
}

TEST_F(PackFixture, CellNamesCountsAndPlaceholders) {
    auto model = panel.build(pack, kPackScreen, pack_test_inventory(3));
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->cells[0].name, "Log");
    EXPECT_EQ(model->cells[2].name, "Unknown item");
    // The 2 is an item id, not an index, so the cell at index 1 changes.
    hud::mark_in_hand(*model, 2);
    EXPECT_EQ(model->cells[1].name, "Plank (in hand)");
    EXPECT_EQ(model->cells[0].name, "Log");
    const auto r = draw(*model);
    // One count of one is not shown; ×2 and ×3 are.
    EXPECT_EQ(std::count_if(r.texts.begin(), r.texts.end(), [](const auto& t) { return t.text.starts_with("×"); }), 2);
    // Items 2 and 3 have no texture: a placeholder of 0.6 × the side at the icon's corner.
    const Rect icon = model->cells[1].icon_rect;
    auto box = std::find_if(r.fills.begin(), r.fills.end(), [&](const auto& f) { return f.rect.min == icon.min; });
    ASSERT_NE(box, r.fills.end());
    EXPECT_NEAR(box->rect.size.x, 0.6f * icon.size.x, 1e-3f);
    EXPECT_EQ(box->color, (Rgba{48, 34, 22, static_cast<std::uint8_t>(std::lround(0.35f * 255))}));
}

TEST_F(PackFixture, HoveredIconGrowsAboutItsCentreAndItsNameIsOpaque) {
    const auto inventory = pack_test_inventory(2);
    const auto g = hud::PackGeometry::at(kPackScreen, 1);
    // This has to run before build, which marks the hovered cell from what it stores. It stores
    // the item's id, so slot 0 gives hovered_item 1.
    panel.hit_slot(kPackScreen, {g.cell(0).min.x + 1, g.cell(0).min.y + 1}, inventory);
    ASSERT_TRUE(panel.hover);
    EXPECT_EQ(panel.hovered_item, 1);
    auto model = panel.build(pack, kPackScreen, inventory);
    EXPECT_TRUE(model->cells[0].hovered);
    EXPECT_FALSE(model->cells[1].hovered);
    const auto r = draw(*model);
    auto icon = std::find_if(r.images.begin(), r.images.end(), [](const auto& i) { return i.texture == kPackLogIcon; });
    ASSERT_NE(icon, r.images.end());
    const Rect plain = g.icon(0);
    // The icon grows from 89.86 to 100.64 px, so its edges must move out by about 5.39 for the
    // centre to stay put.
    EXPECT_NEAR(icon->rect.size.x, 1.12f * plain.size.x, 1e-3f);
    EXPECT_NEAR(icon->rect.min.x + icon->rect.size.x / 2, plain.min.x + plain.size.x / 2, 1e-3f);
    EXPECT_NEAR(icon->rect.min.y + icon->rect.size.y / 2, plain.min.y + plain.size.y / 2, 1e-3f);
    auto alpha_of = [&](std::string_view name) {
        auto t = std::find_if(r.texts.begin(), r.texts.end(), [&](const auto& x) { return x.text == name; });
        return t == r.texts.end() ? -1 : t->color.a;
    };
    EXPECT_EQ(alpha_of("Log"), 255);
    EXPECT_EQ(alpha_of("Plank"), 204);
}

TEST_F(PackFixture, HitSlotIsClearedFirstHalfOpenAndOnlyWhileOpen) {
    const auto inventory = pack_test_inventory(2);
    const auto g = hud::PackGeometry::at(kPackScreen, 1);
    const Rect c1 = g.cell(1);
    struct Case {
        hud::Vec2 cursor;
        bool open;
        bool hover;
    };
    for (const Case& c : {Case{c1.min, true, true}, Case{{c1.right(), c1.min.y}, true, false},
                          Case{{c1.min.x, c1.bottom()}, true, false}, Case{c1.min, false, false}}) {
        // Hover starts as true, so a false result shows that hit_slot clears it and does not
        // merely leave it alone. The right and bottom edges belong to the neighbouring cells,
        // which hold no stack here. The last case keeps open_fraction at 1, so the open flag alone
        // turns the hit off.
        panel.hover = true;
        panel.open = c.open;
        panel.hit_slot(kPackScreen, c.cursor, inventory);
        EXPECT_EQ(panel.hover, c.hover) << c.cursor.x << "," << c.cursor.y;
        if (c.hover) {
            EXPECT_EQ(panel.hovered_item, 2);
        }
    }
}

TEST_F(PackFixture, SlotCellsStartAtTheirFirstIndex) {
    // A 1000 × 500 panel: slots 410 × 130, icons of side 78.
    const Rect panel{{100, 50}, {1000, 500}};
    const std::vector<InventoryStack> slots{{2, 4}, {9, 1}};
    const auto cells = hud::pack_slot_cells(panel, 5, slots, pack, std::uint16_t{2});
    ASSERT_EQ(cells.size(), 2u);
    // Slot 5 is column 1, row 1; slot 6 column 2, row 1.
    pack_expect_rect(cells[0].cell, {100 + 90 + 205, 50 + 55 + 130, 205, 130});
    // The cell starts at x 395, y 235; centring the 78 px icon in 205 adds 63.5, and 0.06 of the
    // height adds 7.8.
    pack_expect_rect(cells[0].icon_rect, {100 + 90 + 205 + (205 - 78) * 0.5f, 50 + 55 + 130 + 0.06f * 130, 78, 78});
    pack_expect_rect(cells[1].cell, {100 + 90 + 410, 50 + 55 + 130, 205, 130});
    EXPECT_EQ(cells[0].name, "Plank");
    EXPECT_EQ(cells[0].count, 4u);
    EXPECT_TRUE(cells[0].hovered);
    EXPECT_EQ(cells[1].name, "Unknown item");
    EXPECT_FALSE(cells[1].hovered);
    EXPECT_FALSE(hud::pack_slot_cells(panel, 0, slots, pack, std::nullopt)[0].hovered);
}

} // namespace

namespace {

bool pack_overlap(const Rect& a, const Rect& b) {
    return a.min.x < b.right() && b.min.x < a.right() && a.min.y < b.bottom() && b.min.y < a.bottom();
}

// At the window's default size and at a small one every cell lies in the window and draws under
// a clip of its own rectangle, whatever starts in it; the cells do not overlap, so neither does
// what they show. At the default size the names fit; on the small window the name font's floor
// makes them outgrow their cells, and the clip keeps them off the neighbours.
TEST_F(PackFixture, CellsKeepTheirNamesInsideThemselves) {
    pack.names = {{1, "Log"}, {2, "Plank"}, {3, "Fire pit"}};
    for (const hud::Vec2 screen : {kPackScreen, hud::Vec2{320, 200}}) {
        SCOPED_TRACE(testing::Message() << screen.x << " x " << screen.y);
        auto model = panel.build(pack, screen, pack_test_inventory(12));
        ASSERT_TRUE(model.has_value());
        const auto r = draw(*model, screen);
        ASSERT_EQ(r.clips.size(), model->cells.size());
        bool outgrown = false;
        for (std::size_t c = 0; c < r.clips.size(); ++c) {
            const Rect& cell = model->cells[c].cell;
            SCOPED_TRACE(c);
            EXPECT_EQ(r.clips[c].rect, cell);
            EXPECT_GE(cell.min.x, 0.0f);
            EXPECT_GE(cell.min.y, 0.0f);
            EXPECT_LE(cell.right(), screen.x);
            EXPECT_LE(cell.bottom(), screen.y);
            // Neighbours share an edge, up to the rounding of the sums that place them.
            const Rect core{{cell.min.x + 1e-3f, cell.min.y + 1e-3f}, {cell.size.x - 2e-3f, cell.size.y - 2e-3f}};
            for (std::size_t k = c + 1; k < r.clips.size(); ++k)
                EXPECT_FALSE(pack_overlap(core, model->cells[k].cell)) << k;
            ASSERT_GT(r.clips[c].texts_end, r.clips[c].texts_begin);
            // texts_begin and texts_end are a half-open range into r.texts, the texts drawn under
            // this clip; the check above keeps the range from being empty.
            for (std::size_t i = r.clips[c].texts_begin; i < r.clips[c].texts_end; ++i) {
                const Rect& t = r.texts[i].rect;
                const bool inside =
                    t.min.x >= cell.min.x && t.right() <= cell.right() && t.min.y >= cell.min.y && t.bottom() <= cell.bottom();
                EXPECT_TRUE(pack_overlap(t, cell)) << r.texts[i].text;
                if (screen.x == kPackScreen.x) {
                    EXPECT_TRUE(inside) << r.texts[i].text;
                }
                outgrown = outgrown || !inside;
            }
        }
        // The small window has to outgrow at least once, or it would not exercise the clip. There
        // 0.66 · 320 = 211.2 bounds the panel's width, so a cell is about 43.3 wide.
        EXPECT_EQ(outgrown, screen.x != kPackScreen.x);
    }
}

} // namespace
