/*
 * Pins the CPU side of a water field: which points lie inside a cell's column of water, how a cell
 * becomes a texel of four floats, and which sizes and rectangles are refused. The tests write
 * straight into the field's planes at the position index gives, then ask contains or pack_rect
 * about the same cells. The packed fourth float is checked on its own through pack_agitation_flow
 * and again as part of a texel. Refusals arrive as InvariantError.
 */
#include <quarn_render/water_field.hpp>

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>

namespace quarn_render {
namespace {

TEST(WaterField, NewFieldHoldsNoWaterAndPacksTheEmptyTexel) {
    auto field = WaterField::create({-4.0f, 8.0f}, 0.25f, 4);
    ASSERT_EQ(field.top.size(), 16u);
    // Four cells of 0.25 span x from −4 to −3, so −3.1 falls in the last column and −3.0 is
    // already outside the field.
    for (float x : {-4.0f, -3.1f, -3.0f})
        for (float y : {-1e9f, 0.0f, 1e9f})
            EXPECT_FALSE(field.contains(x, y, 8.5f));
    auto texels = field.pack_rect(0, 0, 4, 4);
    ASSERT_EQ(texels.size(), 16u);
    for (const auto& t : texels) {
        EXPECT_EQ(t[0], -1e9f);
        EXPECT_EQ(t[1], -1e9f);
        EXPECT_EQ(t[2], -1e9f);
        EXPECT_EQ(t[3], 8421376.0f);  // 256 × 128 + 65536 × 128
    }
}

TEST(WaterField, RefusesSizesThatAreNotPositive) {
    struct Case {
        float cell_size;
        std::uint32_t side;
    };
    // NaN needs its own case because it compares false with everything: a test for cell_size <= 0
    // would let it through.
    for (Case c : {Case{0.0f, 4}, Case{-1.0f, 4}, Case{std::nanf(""), 4}, Case{0.25f, 0}}) {
        try {
            (void)WaterField::create({0, 0}, c.cell_size, c.side);
            ADD_FAILURE() << c.cell_size << " " << c.side;
        } catch (const quarn_core::InvariantError& error) {
            EXPECT_STREQ(error.what(), "water field needs a positive size");
        }
    }
}

TEST(WaterField, ContainsTheColumnFromBottomUpToButExcludingTop) {
    auto field = WaterField::create({10.0f, 20.0f}, 0.5f, 8);
    std::size_t i = field.index(2, 3);  // x in [11, 11.5), z in [21.5, 22)
    field.top[i] = 4.0f;
    field.bottom[i] = 1.0f;
    struct Case {
        float x, y, z;
        bool inside;
    };
    const Case cases[] = {
        {11.25f, 1.0f, 21.75f, true},   // exactly the bottom
        {11.25f, 3.999f, 21.75f, true},
        {11.25f, 4.0f, 21.75f, false},  // exactly the top
        {11.25f, 0.999f, 21.75f, false},
        {11.0f, 2.0f, 21.5f, true},     // cell's low corner
        {11.5f, 2.0f, 21.75f, false},   // next column
        {9.9f, 2.0f, 21.75f, false},    // left of the origin
        {11.25f, 2.0f, 19.9f, false},   // below the origin
        {14.0f, 2.0f, 21.75f, false},   // past the last column
        {std::nanf(""), 2.0f, 20.1f, false},  // NaN goes to column 0, which is dry
        {1e30f, 2.0f, 21.75f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(field.contains(c.x, c.y, c.z), c.inside) << c.x << " " << c.y << " " << c.z;
    // A NaN x lands in column 0; give that column water to see it.
    std::size_t j = field.index(0, 0);
    field.top[j] = 3.0f;
    field.bottom[j] = 0.0f;
    EXPECT_TRUE(field.contains(std::nanf(""), 2.0f, 20.1f));
    // A top at the CPU's floor is no water, whatever the bottom.
    field.top[j] = -5e8f;
    // The point at −5.5e8 lies between this bottom and top, so the interval test alone would call
    // it inside; the floor on the top has to decide first.
    field.bottom[j] = -6e8f;
    EXPECT_FALSE(field.contains(10.1f, -5.5e8f, 20.1f));
}

TEST(WaterField, PacksAgitationAndFlowIntoOneExactFloat) {
    struct Case {
        float agitation;
        std::int8_t fx, fz;
        std::uint32_t packed;
    };
    // Agitation takes the low byte and each flow component a byte biased by 128, so 16 becomes 144
    // and −16 becomes 112. The word stays below 2^24, the range in which a float holds every
    // integer exactly.
    const Case cases[] = {
        {0.0f, 0, 0, 256 * 128 + 65536 * 128},
        {1.0f, 16, -16, 255 + 256 * 144 + 65536 * 112},
        {1.7f, 0, 0, 255 + 256 * 128 + 65536 * 128},
        {-0.3f, 0, 0, 256 * 128 + 65536 * 128},
        {std::nanf(""), 0, 0, 256 * 128 + 65536 * 128},
        {0.5f, 0, 0, 128 + 256 * 128 + 65536 * 128},  // 127.5 rounds away from zero
        {0.0f, -128, -128, 256 * 1 + 65536 * 1},       // −128 packs like −127
        {0.0f, -127, 127, 256 * 1 + 65536 * 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack_agitation_flow(c.agitation, c.fx, c.fz), c.packed) << c.agitation;

    // The shader's decode of 255 + 144 × 256 + 112 × 65536: full agitation, flow (+1, −1) m/s.
    std::uint32_t u = 255 + 144 * 256 + 112 * 65536;
    EXPECT_EQ(u & 255u, 255u);
    EXPECT_EQ(static_cast<int>((u >> 8) & 255u) - 128, 16);
    EXPECT_EQ(static_cast<int>((u >> 16) & 255u) - 128, -16);
}

TEST(WaterField, PackRectWalksRowsThenColumnsOfTheRectangle) {
    auto field = WaterField::create({0, 0}, 1.0f, 4);
    for (std::uint32_t cz = 0; cz < 4; ++cz)
        for (std::uint32_t cx = 0; cx < 4; ++cx) {
            auto i = field.index(cx, cz);
            // The top spells out its own row and column, so swapped axes show up: the rectangle at
            // column 1, row 2 has to begin with 21, not 12.
            field.top[i] = static_cast<float>(10 * cz + cx);
            field.bottom[i] = -1.0f;
            field.smoothed[i] = 0.5f;
            field.agitation[i] = 1.0f;
            field.flow[i] = {16, -16};
        }
    auto texels = field.pack_rect(1, 2, 3, 2);
    ASSERT_EQ(texels.size(), 6u);
    const float tops[] = {21, 22, 23, 31, 32, 33};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(texels[k][0], tops[k]);
        EXPECT_EQ(texels[k][1], -1.0f);
        EXPECT_EQ(texels[k][2], 0.5f);
        EXPECT_EQ(texels[k][3], 7377151.0f);  // 255 + 144 × 256 + 112 × 65536
    }
    // An empty rectangle may start one past the last cell; it gives no texels and does not throw.
    EXPECT_TRUE(field.pack_rect(4, 4, 0, 0).empty());
    EXPECT_THROW((void)field.pack_rect(2, 0, 3, 1), quarn_core::InvariantError);
    EXPECT_THROW((void)field.pack_rect(0, 1, 1, 4), quarn_core::InvariantError);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain check of x + width against
    // the side.
    EXPECT_THROW((void)field.pack_rect(0xFFFFFFFFu, 0, 2, 1), quarn_core::InvariantError);
}

} // namespace
} // namespace quarn_render
