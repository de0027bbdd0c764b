/*
 * Checks the separate pieces the item view is built from, without assets or files: the note's
 * text, tool and panel lookup by item id, laying a voxel model flat, assembling the fire pit and
 * its flames. Each function gets plain numbers or placeholder models, and its result is compared
 * with values worked out by hand. The pieces meet through item ids and through tint indices, where
 * flames count from a palette start that the caller supplies.
 */
#include <brimlet/pack_view/pack_view.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace bpv = brimlet::pack_view;
using quarn_client::HeldItemPanel;

TEST(PackPieces, NoteTextNamesTheBearing) {
    const std::string north = "The tower is to the north.\nThe compass always points north.";
    const auto bearing = [](const char* d) {
        return std::string("The tower is at ") + d +
               " degrees\nfrom the cabin.\nThe compass always points north.\nKeep the tower at " + d + " and walk.";
    };
    struct Case {
        std::optional<std::int32_t> heading;
        std::string text;
    };
    // Headings are in tenths of a degree, rounded to whole degrees and wrapped into 000 to 359. So
    // -50 is -5 and wraps to 355, 3599 rounds up to 360 and becomes 000, and 7325 is 732.5, which
    // wraps to 12.5 and gives 013. INT32_MIN means no heading, just like an absent value. Double
    // precision would turn the last case into 085, so the type used for the division is part of
    // the result.
    const Case cases[] = {
        {std::nullopt, north}, {INT32_MIN, north},       {450, bearing("045")},  {-50, bearing("355")},
        {3599, bearing("000")}, {0, bearing("000")},     {3594, bearing("359")}, {7200 + 125, bearing("013")},
        // In single precision INT32_MAX / 10 is 214748368, which wraps to 88.
        {INT32_MAX, bearing("088")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bpv::note_text(c.heading), c.text) << (c.heading ? *c.heading : -1);
}

TEST(PackPieces, ToolsAndPanelsById) {
    // The ids run from 0 to 11 to take in the values just outside the items, which must give no
    // tool, no panel and no instances.
    for (std::uint16_t id = 0; id <= 11; ++id) {
        const auto tool = bpv::tool_for_item(id);
        EXPECT_EQ(tool, id == 7 ? std::optional<std::uint16_t>(6)
                        : id == 8 ? std::optional<std::uint16_t>(7)
                                  : std::nullopt)
            << id;
        const auto panel = bpv::held_item_panel(id, 450);
        // This is the position of the alternative in the panel's variant, 0 being no panel, so
        // reordering the alternatives breaks the check.
        const std::size_t expected = id == 6 ? 1 : id == 9 ? 2 : id == 10 ? 3 : 0;
        EXPECT_EQ(panel.value.index(), expected) << id;
        EXPECT_EQ(bpv::world_item_instances(id, 100.0f, 1.0f, 7, 20).size(), id == 6 ? 13u : 0u) << id;
    }
    const auto note = bpv::held_item_panel(10, -50);
    EXPECT_EQ(std::get<HeldItemPanel::Note>(note.value).text, bpv::note_text(-50));
    EXPECT_TRUE(bpv::placeholder_model(0).empty());
    EXPECT_TRUE(bpv::placeholder_model(11).empty());
    // Id 2 lies within the range of items and still has no placeholder.
    EXPECT_TRUE(bpv::placeholder_model(2).empty());
    EXPECT_EQ(bpv::placeholder_model(7).size(), 3u);
}

TEST(PackPieces, LayFlatTurnsTheSmallestExtentUpright) {
    // A solid block of x × y × z cells as runs along x.
    const auto block = [](std::uint32_t x, int y, int z) {
        std::vector<bpv::ItemRun> runs;
        // The block starts away from the origin on all three axes, so the checks below also prove
        // that the model is centred in x and z and lowered to y = 0.
        for (int j = 0; j < y; ++j)
            for (int k = 0; k < z; ++k)
                runs.push_back({4, j - 3, k + 10, x, 3, std::nullopt});
        return runs;
    };
    const auto bounds = [](const std::vector<quarn_client::ItemVoxel>& voxels) {
        std::array<float, 3> lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
        for (const auto& v : voxels)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v.center[a] - v.size[a] / 2);
                hi[a] = std::max(hi[a], v.center[a] + v.size[a] / 2);
            }
        return std::pair{lo, hi};
    };
    struct Case {
        std::uint32_t x;
        int y, z;
        std::array<float, 3> extent; ///< cells after the turn
    };
    // The same block is given in three orientations and must end up 10 × 3 × 5 each time, with the
    // shortest side upright.
    const Case cases[] = {
        {3, 10, 5, {10, 3, 5}}, // x upright
        {10, 3, 5, {10, 3, 5}}, // already flat
        {10, 5, 3, {10, 3, 5}}, // z upright
    };
    for (const auto& c : cases) {
        const auto voxels = bpv::lay_flat(block(c.x, c.y, c.z), 0.0625f);
        const auto [lo, hi] = bounds(voxels);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(hi[a] - lo[a], 0.0625f * c.extent[a], 1e-5f) << c.x << "x" << c.y << "x" << c.z << " axis " << a;
        EXPECT_NEAR(lo[1], 0.0f, 1e-6f);
        EXPECT_NEAR(lo[0] + hi[0], 0.0f, 1e-5f);
        EXPECT_NEAR(lo[2] + hi[2], 0.0f, 1e-5f);
    }
    const auto upright = bpv::lay_flat(block(3, 10, 5), 1.0f);
    // The run's own box turns along with the block: 3 cells long in x before, 3 high after.
    EXPECT_EQ(upright[0].size, (std::array<float, 3>{1, 3, 1}));
    EXPECT_EQ(bpv::item_scale(9), 0.015625f);
    EXPECT_EQ(bpv::item_scale(10), 0.0375f);
    EXPECT_EQ(bpv::item_scale(1), 0.0625f);
}

TEST(PackPieces, FirePitAssembly) {
    const auto pit = bpv::assemble_fire_pit(bpv::placeholder_model(3), bpv::placeholder_model(5));
    ASSERT_EQ(pit.size(), 9u);
    // Boxes 0 to 5 are the stones and 6 to 8 the sticks. Stones 0 and 3 lie opposite each other
    // across the centre.
    EXPECT_NEAR(pit[0].center[0], 0.34f, 1e-6f);
    EXPECT_NEAR(pit[3].center[0], -0.34f, 1e-6f);
    EXPECT_NEAR(pit[6].center[2], -0.06f, 1e-6f);
    EXPECT_NEAR(pit[7].center[2], 0.06f, 1e-6f);
    // The third stick lies across, a stick's height up.
    EXPECT_EQ(pit[8].size, (std::array<float, 3>{0.04f, 0.04f, 0.5f}));
    // The two lower sticks are 0.04 high, so the centre of the one on top is at 0.04 + 0.02 =
    // 0.06.
    EXPECT_NEAR(pit[8].center[1], 0.06f, 1e-6f);
}

TEST(PackPieces, FlamesScaleWithFuelUpToAPoint) {
    const std::uint16_t palette = 20;
    const auto low = bpv::fire_pit_flames(60.0f, 2.5f, 99, palette);
    const auto full = bpv::fire_pit_flames(600.0f, 2.5f, 99, palette);
    const auto more = bpv::fire_pit_flames(6000.0f, 2.5f, 99, palette);
    ASSERT_EQ(full.size(), 13u);
    // Growth has stopped by 600 units of fuel, so ten times as much must give identical boxes.
    EXPECT_EQ(full, more);
    EXPECT_LT(low[0].size[0], full[0].size[0]);
    EXPECT_NEAR(full[0].size[0], 0.2f, 1e-6f);
    EXPECT_NEAR(low[0].size[0], 0.2f * 0.64f, 1e-6f);
    // An empty or negative fuel level gives no flames at all, not small ones.
    EXPECT_TRUE(bpv::world_item_instances(6, 0.0f, 2.5f, 99, palette).empty());
    EXPECT_TRUE(bpv::world_item_instances(6, -1.0f, 2.5f, 99, palette).empty());
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Tints are the palette start plus one of seven colour indices, 0 to 6. The last three
        // boxes use material 1 in place of 200, and box 11 takes colour 6, whose own material is 1
        // as well.
        ASSERT_TRUE(full[i].tint.has_value());
        EXPECT_GE(*full[i].tint, palette);
        EXPECT_LE(*full[i].tint, palette + 6);
        EXPECT_EQ(full[i].material, i >= 10 ? 1u : 200u) << i;
    }
    EXPECT_EQ(*full[0].tint, palette);
    EXPECT_EQ(*full[7].tint, palette + 4);
    EXPECT_EQ(*full[11].tint, palette + 6);
    // The seed shifts the phases of each pit.
    EXPECT_NE(bpv::fire_pit_flames(600.0f, 2.5f, 1, palette)[7].center, full[7].center);
    // The order of this list is fixed by the indices above: moving a colour would recolour the
    // boxes that refer to it.
    ASSERT_EQ(bpv::flame_colours().size(), 7u);
    EXPECT_EQ(bpv::flame_colours()[6], (quarn_client::MaterialColour{1, 105, 103, 100}));
}

} // namespace
