/*
 * Asks a pack view about item ids and compares its names, PNG icons, models, tools, held-item
 * panels, blueprints and flame parts with fixed expectations. Each test creates its own view; the
 * last one goes through the client's base interface and also joins the view's tints to the game
 * palette. In the note test the view and the test share one ScenarioHud, so an event given to the
 * HUD changes the text the view returns afterwards.
 */
#include <brimlet/pack_view/brimlet_pack_view.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

#include <gtest/gtest.h>
#include <png.h>

#include <brimlet/game.hpp>

namespace {

namespace bpv = brimlet::pack_view;

TEST(BrimletPackView, AnswersForEveryId) {
    const auto view = bpv::BrimletPackView::create();
    // Indexed by item id. The null entries 0 and 11 lie just outside the named range 1 to 10 and
    // must give no name.
    const char* names[] = {nullptr, "Log", "Plank", "Stone", "Stone block", "Stick", "Fire pit",
                           "Shovel", "Axe", "Compass", "Note", nullptr};
    for (std::uint16_t id = 0; id <= 11; ++id) {
        const auto name = view->item_name(id);
        EXPECT_EQ(name.has_value(), names[id] != nullptr) << id;
        if (name) {
            EXPECT_EQ(*name, names[id]);
        }
        const auto icon = view->item_icon(id);
        EXPECT_EQ(icon.has_value(), id >= 1 && id <= 6) << id;
        if (icon) {
            png_image image{};
            // libpng's simplified reader refuses an image whose version is not set; the other
            // fields must start at zero.
            image.version = PNG_IMAGE_VERSION;
            // Reads only the PNG header, which is enough for size and format, so no pixel buffer
            // is needed.
            ASSERT_TRUE(png_image_begin_read_from_memory(&image, icon->data(), icon->size())) << id;
            EXPECT_EQ(image.width, 160u);
            EXPECT_EQ(image.height, 160u);
            EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
            // Releases what the begin call allocated. Normally finishing the read does that, but
            // the pixels are never read here.
            png_image_free(&image);
        }
        // Icons and models do not cover the same ids: 2 and 4 have an icon but no model, 7 to 10 a
        // model but no icon.
        const bool modelled = id == 1 || id == 3 || (id >= 5 && id <= 10);
        EXPECT_EQ(!view->item_model(id).empty(), modelled) << id;
        EXPECT_EQ(view->item_model(id).size(), view->item_voxels(id).size()) << id;
        EXPECT_EQ(view->tool_for_item(id), bpv::tool_for_item(id));
        std::vector<quarn_client::ModelPart> flames;
        view->world_item_instances(id, 50.0f, 1.0f, 3, flames);
        EXPECT_EQ(flames.size(), id == 6 ? 13u : 0u) << id;
    }
    // Guards against one picture being served for several ids, which the size and format checks
    // above would not notice.
    const auto log = *view->item_icon(1);
    const auto plank = *view->item_icon(2);
    EXPECT_FALSE(std::equal(log.begin(), log.end(), plank.begin(), plank.end()));
    EXPECT_EQ(view->catalog_version(), 2u);
    // By part count the fire pit equals six stones and three sticks, so a change to either of
    // those models changes this sum too.
    EXPECT_EQ(view->item_model(6).size(), 6 * view->item_model(3).size() + 3 * view->item_model(5).size());
    EXPECT_TRUE(view->models().fallbacks.empty());
}

TEST(BrimletPackView, FlamesUseTheTintsAfterTheItems) {
    const auto view = bpv::BrimletPackView::create();
    const auto tints = view->material_colours();
    const auto flame = view->models().flame_palette;
    // The flame palette value is the index of the first flame tint, and exactly seven tints run
    // from there to the end of the list.
    ASSERT_EQ(tints.size(), flame + 7u);
    EXPECT_EQ(tints[flame], (quarn_client::MaterialColour{200, 255, 244, 190}));
    std::vector<quarn_client::ModelPart> parts;
    view->world_item_instances(6, 600.0f, 0.5f, 42, parts);
    ASSERT_EQ(parts.size(), 13u);
    EXPECT_EQ(parts[0].palette, 1);
    EXPECT_EQ(parts[0].palette_material, flame);
    // This is the material id of the first flame tint checked above, so the part and the tint must
    // change together.
    EXPECT_EQ(parts[0].fixed_material, 200u);
    EXPECT_NEAR(parts[0].size[0], 0.2f, 1e-6f);
}

TEST(BrimletPackView, BlueprintSlots) {
    const auto view = bpv::BrimletPackView::create();
    const auto b = view->blueprints();
    ASSERT_EQ(b.size(), 4u);
    struct Case {
        std::uint16_t recipe, item;
        std::uint32_t count;
        quarn_client::BlueprintView side;
        std::size_t slots;
    };
    const Case cases[] = {{1, 2, 4, quarn_client::BlueprintView::Side, 1},
                          {2, 4, 1, quarn_client::BlueprintView::Side, 4},
                          {3, 5, 6, quarn_client::BlueprintView::Overhead, 1},
                          {4, 6, 1, quarn_client::BlueprintView::Overhead, 12}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b[i].recipe_id, cases[i].recipe);
        EXPECT_EQ(b[i].output.item, cases[i].item);
        EXPECT_EQ(b[i].output.count, cases[i].count);
        EXPECT_EQ(b[i].view, cases[i].side);
        EXPECT_EQ(b[i].slots.size(), cases[i].slots);
    }
    // Inner ring: sticks half a step round, radius 0.1.
    const auto& stick = b[3].slots[6];
    EXPECT_EQ(stick.item, 5);
    // The angle is 0.5 / 6 of a turn, or 30 degrees, which puts the first stick at about (0.587,
    // 0.55). The tolerance allows for rounding in the trigonometry.
    EXPECT_NEAR(stick.at[0], 0.5f + 0.1f * std::cos(0.5f / 6.0f * 6.2831853f), 1e-5f);
    EXPECT_NEAR(stick.at[1], 0.5f + 0.1f * std::sin(0.5f / 6.0f * 6.2831853f), 1e-5f);
    EXPECT_EQ(b[1].slots[2].at, (std::array<float, 2>{0.39f, 0.44f}));
}

TEST(BrimletPackView, NoteReadsTheSharedHeading) {
    const auto view = bpv::BrimletPackView::create();
    // Fetches the panel anew on each call, so later calls see HUD changes. If item 10 had another
    // kind of panel, std::get would throw and fail the test.
    const auto note = [&] { return std::get<quarn_client::HeldItemPanel::Note>(view->held_item_panel(10).value).text; };
    EXPECT_EQ(note(), bpv::note_text(std::nullopt));
    auto hud = std::make_shared<brimlet::scenario::ScenarioHud>();
    view->with_scenario(hud);
    // A HUD that has had no event yet must read the same as no HUD at all.
    EXPECT_EQ(note(), bpv::note_text(std::nullopt));
    hud->notice_for_event(450, 1);
    EXPECT_EQ(note(), bpv::note_text(450));
    // The heading is held in tenths, so 450 is 45 and appears in the note padded to three digits,
    // while the debug text keeps the raw 450.
    EXPECT_NE(note().find("045"), std::string::npos);
    EXPECT_NE(view->debug().find("heading_tenths: 450"), std::string::npos);
    EXPECT_EQ(view->held_item_panel(9).value.index(), 2u);
}

} // namespace

namespace {

// The window only holds a quarn_client::PackView; every in-hand answer must reach it.
TEST(BrimletPackView, InHandAnswersThroughTheClientInterface) {
    const std::shared_ptr<const quarn_client::PackView> view = bpv::BrimletPackView::create();
    struct Case {
        std::uint16_t item;
        std::optional<std::uint16_t> tool;
        std::size_t panel; // None, FirePit, Compass, Note
    };
    // Tool ids differ from item ids: item 7 gives tool 6 and item 8 gives tool 7. Id 65535, the
    // largest possible, checks that a far-off id gets the empty answer.
    const Case cases[] = {{0, {}, 0}, {1, {}, 0}, {4, {}, 0}, {5, {}, 0},  {6, {}, 1},     {7, 6, 0},
                          {8, 7, 0},  {9, {}, 2}, {10, {}, 3}, {11, {}, 0}, {65535, {}, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(view->tool_for_item(c.item), c.tool) << c.item;
        EXPECT_EQ(view->held_item_panel(c.item).value.index(), c.panel) << c.item;
    }
    EXPECT_EQ(std::get<quarn_client::HeldItemPanel::Note>(view->held_item_panel(10).value).text,
              "The tower is to the north.\nThe compass always points north.");
    const auto tints = view->material_colours();
    EXPECT_EQ(tints, bpv::BrimletPackView::create()->models().tints);
    // The client appends one material per tint after the palette's, so every tint must name a
    // palette material, never a gap between ids.
    const auto palette = brimlet::game::brimlet_palette();
    // Makes a table indexed directly by material id, with default entries in the gaps. It relies
    // on the last palette entry having the highest id; the extra one makes room for that id
    // itself.
    std::vector<quarn_voxel::MaterialDef> by_id(palette.entries().back().id + 1u);
    for (const auto& m : palette.entries())
        by_id[m.id] = m;
    for (const auto& t : tints)
        EXPECT_NE(palette.get(t.material), nullptr) << t.material;
    // Extends the table in place and returns the index where the added materials begin, hence the
    // sum below.
    const auto base = quarn_client::append_tint_materials(by_id, tints);
    EXPECT_EQ(by_id.size(), base + tints.size());
    // rfind with position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(view->debug().rfind("BrimletPackView {", 0), 0u);
}

} // namespace
