/*
 * Pins the list of boxes that cover_plant_visual appends for a ground plant, together with the
 * jitter and stalk helpers declared beside it. The tests that work by form number mostly go
 * through shape_of, which draws one plant into a fresh vector, so a result depends only on the
 * form, size, accent, season, hash and near or far flag passed in. Many checks address boxes by
 * index, which makes the order in which a form emits its stems, blades and tips part of what is
 * tested. Reordering boxes inside a form therefore breaks tests even when the drawn plant looks
 * the same.
 */
#include <quarn_ecology/cover/plant_shapes.hpp>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarn_ecology::cover::cover_plant_visual;
using quarn_ecology::cover::PlantCube;
using quarn_ecology::cover::plant_jitter;
using quarn_ecology::cover::plant_jitter9;
using quarn_ecology::cover::Stalk;

constexpr std::uint8_t kShapesSpring = 0;
constexpr std::uint8_t kShapesSummer = 1;
constexpr std::uint8_t kShapesAutumn = 2;
constexpr std::uint8_t kShapesWinter = 3;

// The literal 3 is the plant's main colour, which the form 24 test expects on the boxes outside
// the heads. The default accent is nonzero and the default season is spring, so flowers and tips
// appear unless a test turns them off.
std::vector<PlantCube> shape_of(std::uint8_t form, bool far, std::uint8_t season = kShapesSpring,
                                std::uint8_t accent = 5, std::uint64_t hash = 0x1234'5678'9abc'def0ull,
                                float size = 0.5f) {
    std::vector<PlantCube> out;
    cover_plant_visual(form, size, 3, accent, season, hash, {10.0f, 2.0f, -4.0f}, far, out);
    return out;
}

TEST(PlantShapes, BoxCountsOfEveryFormNearAndFar) {
    struct Case {
        std::uint8_t form;
        std::size_t near, far;
    };
    // Spring with an accent: every optional part shows.
    const Case cases[] = {
        {0, 7, 3},   {7, 14, 6},  {8, 30, 20},  {9, 7, 3},   {10, 14, 6}, {11, 30, 20}, {12, 6, 3},
        {13, 45, 45}, {14, 10, 4}, {15, 15, 9},  {16, 10, 6}, {17, 4, 4},  {18, 12, 6},  {19, 6, 3},
        {20, 9, 4},  {21, 14, 6}, {22, 16, 9},  {23, 18, 7}, {24, 16, 6}, {25, 7, 3},   {255, 7, 3},
    };
    for (const Case& c : cases) {
        for (const bool far : {false, true}) {
            // Two calls with one hash must agree box for box, while a second hash may move boxes
            // but must not change how many there are.
            const auto one = shape_of(c.form, far, kShapesSpring, 5, 11);
            const auto same = shape_of(c.form, far, kShapesSpring, 5, 11);
            const auto other = shape_of(c.form, far, kShapesSpring, 5, 0xdead'beef'0042ull);
            const std::size_t want = far ? c.far : c.near;
            EXPECT_EQ(one.size(), want) << "form " << int(c.form) << " far " << far;
            EXPECT_EQ(other.size(), want) << "form " << int(c.form) << " far " << far;
            EXPECT_EQ(one, same) << "form " << int(c.form);
            // The spokes of forms 8, 11 and 13 do not depend on the hash.
            if (c.form != 8 && c.form != 11 && c.form != 13) {
                EXPECT_NE(one, other) << "form " << int(c.form);
            }
        }
    }
}

TEST(PlantShapes, AppendsWithoutTouchingWhatIsThere) {
    // Three filler boxes stand in front, so form 13's 45 near boxes must bring the total to 48.
    // The size is asserted first because the comparison after it reads the first three elements.
    std::vector<PlantCube> out(3, PlantCube{{1, 2, 3}, {4, 5, 6}, 0.5f, 0.25f, 9});
    const std::vector<PlantCube> before = out;
    cover_plant_visual(13, 0.5f, 3, 5, kShapesSpring, 1, {0, 0, 0}, false, out);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
}

TEST(PlantShapes, UnlistedFormsDrawThePlainTuft) {
    for (const bool far : {false, true}) {
        const auto tuft = shape_of(0, far);
        for (const std::uint8_t form : {1, 2, 3, 4, 5, 6, 9, 25, 26, 100, 255})
            EXPECT_EQ(shape_of(form, far), tuft) << "form " << int(form) << " far " << far;
        // Forms 7 and 10 are tufts too, with their own tips: the blades of 10 match form 0's.
        const auto form10 = shape_of(10, far);
        // Form 10 emits a blade and then its tip, so blade k sits at index 2k. With 7 near blades
        // the last one compared is box 12 of 14.
        for (std::size_t k = 0; k < tuft.size(); ++k)
            EXPECT_EQ(form10[2 * k], tuft[k]) << k;
    }
}

TEST(PlantShapes, SeasonGatesOfFlowersBerriesHeadsAndTips) {
    struct Case {
        std::uint8_t form, season, accent;
        std::size_t count;
    };
    // The missing boxes show what each gate removes. Form 22 loses 4 flower boxes (16 to 12) and
    // form 23 loses 5 (18 to 13) out of season or with accent 0. The tips of form 10 depend on the
    // season alone: they stay in spring with accent 0 and go in autumn with accent 5. Forms 7 and
    // 24 keep their full count even in winter.
    const Case cases[] = {
        {22, kShapesSpring, 5, 16}, {22, kShapesSummer, 5, 16}, {22, kShapesAutumn, 5, 12}, {22, kShapesSpring, 0, 12},
        {23, kShapesSummer, 5, 18}, {23, kShapesWinter, 5, 13}, {23, kShapesSpring, 0, 13},
        {10, kShapesSpring, 0, 14}, {10, kShapesSummer, 5, 14}, {10, kShapesAutumn, 5, 7},  {10, kShapesWinter, 5, 7},
        {7, kShapesWinter, 0, 14},  {7, kShapesAutumn, 5, 14},  {24, kShapesWinter, 5, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape_of(c.form, false, c.season, c.accent).size(), c.count)
            << "form " << int(c.form) << " season " << int(c.season) << " accent " << int(c.accent);

    // Form 24's head boxes (the last four of each eight-box stem) take the accent only in bloom.
    struct Head {
        std::uint8_t season, accent, colour;
    };
    // Bloom needs both spring or summer and a nonzero accent; otherwise the heads fall back to
    // colour 7.
    const Head heads[] = {{kShapesSpring, 5, 5}, {kShapesSummer, 9, 9}, {kShapesAutumn, 5, 7},
                          {kShapesWinter, 5, 7}, {kShapesSpring, 0, 7}};
    for (const Head& h : heads) {
        const auto reed = shape_of(24, false, h.season, h.accent);
        ASSERT_EQ(reed.size(), 16u);
        for (std::size_t i = 0; i < reed.size(); ++i)
            EXPECT_EQ(reed[i].colour, i % 8 >= 4 ? h.colour : 3) << "box " << i << " season " << int(h.season);
    }
}

// With size 0 only the lower limits on height are left, so no box may collapse to nothing. The
// form 12 stem comes out at 0.8 * 0.04 = 0.032, and its petals must reach at least 0.02.
TEST(PlantShapes, MinimumSizesHoldAtSizeZero) {
    const auto petals = shape_of(12, false, kShapesSpring, 5, 77, 0.0f);
    EXPECT_FLOAT_EQ(petals[0].size[1], 0.8f * 0.04f);  // the stem
    for (std::size_t i = 1; i < petals.size(); ++i)
        EXPECT_GE(petals[i].size[1], 0.5f * 0.04f);

    const auto stems = shape_of(18, false, kShapesSpring, 5, 77, 0.0f);
    // Only the even boxes are held to this limit of 0.03, hence the step of two.
    for (std::size_t i = 0; i < stems.size(); i += 2)
        EXPECT_GE(stems[i].size[1], 0.6f * 0.05f) << i;

    for (const bool far : {false, true})
        for (const PlantCube& blade : shape_of(0, far, kShapesSpring, 5, 77, 0.0f))
            EXPECT_EQ(blade.size[1], 0.025f);
}

// The blades come first, at index j + 2, and share one yaw, so the fan opens in a single plane.
// Tilts run from -0.68 to 0.68 in steps of 0.34, and the sixth box lies a quarter turn across
// them.
TEST(PlantShapes, FarFanLeansItsFiveBladesAcrossTwoStepsEachWay) {
    const auto fan = shape_of(16, true);
    ASSERT_EQ(fan.size(), 6u);
    for (int j = -2; j <= 2; ++j) {
        const PlantCube& blade = fan[static_cast<std::size_t>(j + 2)];
        EXPECT_FLOAT_EQ(blade.tilt, static_cast<float>(j) * 1.7f / 5.0f) << j;
        EXPECT_EQ(blade.yaw, fan[0].yaw);
        EXPECT_EQ(blade.size[0], 0.035f);
    }
    EXPECT_EQ(fan[5].colour, 5);  // the cross bar in the accent
    EXPECT_FLOAT_EQ(fan[5].yaw, fan[0].yaw + 1.5707964f);
}

// Bounds alone would pass if yaw were stuck at zero, so the largest value over 200 hashes must
// also come close to the top of its range.
TEST(PlantShapes, YawRangesOfTheTuftAndTheTenRadianForms) {
    float tuft_max = 0.0f, wide_max = 0.0f;
    for (std::uint64_t h = 0; h < 200; ++h) {
        for (const PlantCube& blade : shape_of(0, false, kShapesSpring, 5, h)) {
            EXPECT_GE(blade.yaw, 0.0f);
            EXPECT_LE(blade.yaw, 6.27f);
            tuft_max = std::max(tuft_max, blade.yaw);
        }
        for (const PlantCube& box : shape_of(22, false, kShapesSpring, 5, h)) {
            EXPECT_GE(box.yaw, 0.0f);
            EXPECT_LT(box.yaw, 10.0f);
            wide_max = std::max(wide_max, box.yaw);
        }
    }
    EXPECT_GT(tuft_max, 6.2f);
    EXPECT_GT(wide_max, 9.5f);  // past a full turn
}

TEST(PlantShapes, NineSpokedRosetteWorkedThrough) {
    // Form 13 at size 1 from (1, 2, 3): spoke i stands 0.3 + 0.23 (i mod 3) tall, its arm 0.4 long.
    std::vector<PlantCube> out;
    cover_plant_visual(13, 1.0f, 4, 0, kShapesAutumn, 99, {1.0f, 2.0f, 3.0f}, false, out);
    ASSERT_EQ(out.size(), 45u);
    // Nine spokes of five boxes make 45, so spoke 1 starts at index 5. Its height is 0.3 + 0.23 =
    // 0.53, and the centre sits half of that above the base.
    const PlantCube& stem1 = out[5];
    EXPECT_FLOAT_EQ(stem1.size[1], 0.53f);
    EXPECT_FLOAT_EQ(stem1.centre[1], 2.0f + 0.265f);
    EXPECT_EQ(stem1.colour, 7);
    const float theta = 6.2831855f / 9.0f;
    const PlantCube& arm1 = out[6];
    EXPECT_NEAR(arm1.centre[0], 1.0f + 0.2f * std::cos(theta), 1e-6f);
    EXPECT_NEAR(arm1.centre[2], 3.0f + 0.2f * std::sin(theta), 1e-6f);
    // A positive yaw turns +x towards -z, so an arm pointing at angle theta towards +z needs the
    // negative angle.
    EXPECT_FLOAT_EQ(arm1.yaw, -theta);
    // The last box of spoke 1 sits at the arm's far end, 0.4 out, where the arm's own centre is
    // only 0.2 out.
    const PlantCube& outer_leaf = out[9];
    EXPECT_NEAR(outer_leaf.centre[0], 1.0f + 0.4f * std::cos(theta), 1e-6f);
    EXPECT_EQ(outer_leaf.colour, 4);
    EXPECT_EQ(outer_leaf.size, (std::array<float, 3>{0.1f, 0.04f, 0.12f}));
}

TEST(PlantShapes, JittersSpreadTheirHashOverTheWidth) {
    struct Case {
        std::uint64_t g;
        float j, j9;
    };
    // The result is ((g mod 101) / 101 - 0.5) times the width, so it reaches -0.5 but stops just
    // short of +0.5. The second helper drops the low nine bits first: 50 becomes 0 there, while 77
    // shifted up by nine gives 77 again, against a remainder of 34 for the plain one.
    const Case cases[] = {
        {0, -0.5f, -0.5f},
        {50, 50.0f / 101.0f - 0.5f, -0.5f},
        {101, -0.5f, -0.5f},
        {100, 100.0f / 101.0f - 0.5f, -0.5f},
        {std::uint64_t{77} << 9, static_cast<float>((77ull << 9) % 101) / 101.0f - 0.5f, 77.0f / 101.0f - 0.5f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(plant_jitter(c.g, 2.0f), c.j * 2.0f) << c.g;
        EXPECT_FLOAT_EQ(plant_jitter9(c.g, 2.0f), c.j9 * 2.0f) << c.g;
    }
}

TEST(PlantShapes, StalkLeansFromItsBaseWithItsLowEdgeOnTheBase) {
    struct Case {
        float yaw, tilt;
    };
    const Case cases[] = {{0.0f, 0.0f}, {0.0f, 0.5f}, {1.5707964f, 0.5f}, {2.5f, 0.3f}, {-1.0f, 1.2f}};
    for (const Case& c : cases) {
        const Stalk s{{1.0f, 2.0f, 3.0f}, 1.5f, 0.2f, 0.1f, c.yaw, c.tilt};
        const PlantCube box = s.cube(6);
        EXPECT_EQ(box.size, (std::array<float, 3>{0.2f, 1.5f, 0.1f}));
        EXPECT_EQ(box.colour, 6);
        // The box's own axes after tilt about z, then yaw about y.
        const double st = std::sin(c.tilt), ct = std::cos(c.tilt), sy = std::sin(c.yaw), cy = std::cos(c.yaw);
        // Tilt first sends the upright axis to (-st, ct, 0); yaw then spreads the x part over x
        // and z. The side axis goes through the same two turns.
        const std::array<double, 3> up{-st * cy, ct, st * sy};
        const std::array<double, 3> side{ct * cy, st, -ct * sy};
        // The lower edge of the bottom face lies at the base point's height.
        EXPECT_NEAR(box.centre[1] - 0.75 * up[1] - 0.1 * side[1], 2.0, 1e-6);
        // The tip is the base moved the stalk's length along its axis.
        const auto tip = s.tip();
        // The tip is measured from the base point and not from the box centre, which is raised to
        // keep the low edge at base height. At tilt 0.5 the tip is 1.5 * 0.878 = 1.316 above the
        // base.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(tip[i], s.base[i] + 1.5 * up[i], 1e-6) << i;
    }
}

} // namespace
