/*
 * Tests how footprints are pressed into snow, worn away and dropped. The tests build a SnowState
 * by running one tick whose rate equals the wanted depth and then opening cohorts, which start at
 * the accumulated total. Marks are added through snow_footprint_pass, which finds the cell and
 * checks height, brick revision and water, or directly through press_footprint, where the test
 * supplies cell and revision. Later calls to tick_rate and update_cohort take marks away by wear,
 * age, melt or a changed surface.
 */
#include <quarn_sim/snow/snow_passes.hpp>

#include <gtest/gtest.h>

#include "snow_test_terrain.hpp"

namespace quarn_sim {
namespace {

constexpr std::int64_t kStepsFullSnow = 143'166;
constexpr SnowColumnMask kStepsAllColumns{~0ull, ~0ull, ~0ull, ~0ull};
// The top of ground cell y 10 lies at 11 × 0.25 = 2.75 m, the height the steps below are measured
// against.
constexpr SnowKey kStepsGround{0, 0, 10};

// A state whose only cohort, on the ground of flat_terrain(1, 1, 10), holds `depth` from tick 1.
SnowState steps_state(std::int64_t depth, std::uint64_t revision = 3) {
    SnowState snow;
    // One tick at rate `depth` makes the total equal `depth`, so it has to run before open_cohort
    // takes that total. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(snow.tick_rate(depth, 1));
    snow.open_cohort(kStepsGround, revision, kStepsAllColumns);
    return snow;
}

Footprint steps_at(double x, double y, double z) {
    return Footprint{7, x, y, z, 1, 1200, 1};
}

TEST(SnowFootprints, PassPressesOnlyFeetOnASnowySurface) {
    struct Case {
        const char* name;
        double y;
        std::uint64_t cohort_revision;
        std::optional<double> water_above_base;
        bool remove_brick;
        bool pressed;
    };
    // Neighbouring rows enclose each limit: 4 cm above the top still presses and 5 cm does not, 1
    // cm below does not, and water is tolerated at 2 cm but not at 3 cm. The terrain's bricks have
    // revision 3, so a cohort made with 4 no longer matches.
    const Case cases[] = {
        {"on the top", 2.75, 3, {}, false, true},
        {"0.04 above", 2.79, 3, {}, false, true},
        {"0.05 above", 2.80, 3, {}, false, false},
        {"just below the top", 2.74, 3, {}, false, false},
        {"brick changed since the scan", 2.75, 4, {}, false, false},
        {"water 2 cm above the base", 2.75, 3, 0.02, false, true},
        {"water 3 cm above the base", 2.75, 3, 0.03, false, false},
        {"brick not loaded", 2.75, 3, {}, true, false},
    };
    for (const Case& c : cases) {
        quarn_voxel::Volume terrain = snow_test::flat_terrain(1, 1, 10);
        if (c.remove_brick)
            terrain.remove_brick({0, 0, 0});
        SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth), c.cohort_revision);
        SnowWaterLookup water;
        if (c.water_above_base)
            water = [&c](double, double, double) { return std::optional<double>{2.75 + *c.water_above_base}; };
        const std::vector<Footprint> steps{steps_at(1.1, c.y, 2.3)};
        EXPECT_EQ(snow_footprint_pass(snow, terrain, steps, 5, water), c.pressed ? 1u : 0u) << c.name;
        EXPECT_EQ(snow.mark_count(), c.pressed ? 1u : 0u) << c.name;
    }
}

TEST(SnowFootprints, MarkRecordsTheStep) {
    quarn_voxel::Volume terrain = snow_test::flat_terrain(1, 1, 10);
    SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth));
    const std::vector<Footprint> steps{steps_at(1.1, 2.75, 2.3)};
    ASSERT_EQ(snow_footprint_pass(snow, terrain, steps, 5, {}), 1u);
    // 1.1 m lies in cell 4, which starts at 1.0 m, and 2.3 m in cell 9, which starts at 2.25 m.
    // The offsets are therefore 100 and 50 mm, packed with x in the low 16 bits. A new mark has
    // the full depth of 255.
    const FootprintMark expected{{0, 0, 10, 1}, 1, 3, 5, 4, 10, 9, 100u | 50u << 16, 1200, 1, 255};
    EXPECT_EQ(snow.marks().at(kStepsGround), std::vector<FootprintMark>{expected});
    // Zero means a mark that is tracked but has no snowfall on it yet; for a dropped mark wear()
    // holds no value.
    EXPECT_EQ(snow.wear(1), 0u);
    EXPECT_TRUE(snow.changed_keys().contains(kStepsGround));
}

TEST(SnowFootprints, CohortNeedsEnoughSnow) {
    for (const std::uint64_t depth : {kFootprintMinDepth - 1, kFootprintMinDepth}) {
        SnowState snow = steps_state(static_cast<std::int64_t>(depth));
        EXPECT_EQ(snow.press_footprint(steps_at(1.1, 2.75, 2.3), 4, 10, 9, 3, 2), depth >= kFootprintMinDepth)
            << depth;
    }
}

TEST(SnowFootprints, OffsetsAreMillimetresFromTheCellCorner) {
    struct Case {
        double x;
        std::int32_t cell_x;
        std::uint16_t offset_x;
    };
    // Cells are 250 mm wide and offsets are clamped to 0..249: 1.3 with cell 4 would give 300, and
    // 0.9 would give −100. Cell −1 starts at −0.25, so −0.1 gives 150.
    const Case cases[] = {{1.0, 4, 0}, {1.1, 4, 100}, {1.2494, 4, 249}, {1.3, 4, 249}, {0.9, 4, 0}, {-0.1, -1, 150}};
    for (const Case& c : cases) {
        SnowState snow;
        ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(kFootprintMinDepth), 1));
        const SnowKey key{c.cell_x >> 4, 0, 10};
        snow.open_cohort(key, 3, kStepsAllColumns);
        ASSERT_TRUE(snow.press_footprint(steps_at(c.x, 2.75, 0.0), c.cell_x, 10, 0, 3, 2)) << c.x;
        EXPECT_EQ(snow.marks().at(key).front().offset_x(), c.offset_x) << c.x;
        EXPECT_EQ(snow.marks().at(key).front().offset_z(), 0u) << c.x;
    }
}

TEST(SnowFootprints, CapsDropTheOldestMarks) {
    SnowState snow;
    ASSERT_TRUE(snow.tick_rate(static_cast<std::int64_t>(kFootprintMinDepth), 1));
    for (std::int32_t tile = 0; tile < 65; ++tile)
        snow.open_cohort({tile, 0, 10}, 3, kStepsAllColumns);
    // One press more than the 64 a surface keeps, so sequence 1 goes and 2 to 65 stay.
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(snow.press_footprint(steps_at(0.1, 2.75, 0.1), 0, 10, 0, 3, 2));
    const std::vector<FootprintMark>& first = snow.marks().at({0, 0, 10});
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front().sequence, 2u);
    EXPECT_EQ(first.back().sequence, 65u);
    EXPECT_FALSE(snow.wear(1));

    // 63 tiles of 64 marks add 4032 to the first 64, which reaches the total cap of 4096 without
    // dropping a mark.
    for (std::int32_t tile = 1; tile < 64; ++tile)
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(snow.press_footprint(steps_at(0.1, 2.75, 0.1), tile * 16, 10, 0, 3, 2));
    ASSERT_EQ(snow.mark_count(), 4096u);
    // Tile 64 is still empty, so only the total cap applies. It drops the oldest mark of all
    // surfaces, sequence 2 on tile 0.
    ASSERT_TRUE(snow.press_footprint(steps_at(0.1, 2.75, 0.1), 64 * 16, 10, 0, 3, 2));
    EXPECT_EQ(snow.mark_count(), 4096u);
    EXPECT_EQ(snow.marks().at({0, 0, 10}).front().sequence, 3u);
    EXPECT_EQ(snow.marks().at({64, 0, 10}).size(), 1u);
}

TEST(SnowFootprints, FullSnowfallFillsAMarkInAbout15300Ticks) {
    SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth));
    ASSERT_TRUE(snow.press_footprint(steps_at(1.1, 2.75, 2.3), 4, 10, 9, 3, 1));
    const auto depth = [&] { return snow.marks().at(kStepsGround).front().depth; };
    std::vector<std::pair<std::uint64_t, int>> seen;
    // Snow of the pressing tick does not count, so the wear at tick n is (n − 1) × 143,166. At
    // 15,300 that is 2,190,296,634, or 254 whole steps, which leaves a depth of 1.
    for (std::uint64_t tick = 2; tick <= 15'301; ++tick) {
        ASSERT_TRUE(snow.tick_rate(kStepsFullSnow, tick));
        if (tick == 2) {
            EXPECT_EQ(snow.wear(1), static_cast<std::uint64_t>(kStepsFullSnow));
        }
        if (tick == 60 || tick == 61 || tick == 121 || tick == 15'300)
            seen.emplace_back(tick, depth());
    }
    // One step per 60 ticks (60 × 143,166 just passes 8,589,934).
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, int>>{{60, 255}, {61, 254}, {121, 253}, {15'300, 1}}));
    // The 255th step at tick 15,301 takes the mark, long before its expiry at 18,002.
    EXPECT_EQ(snow.mark_count(), 0u);
    EXPECT_FALSE(snow.wear(1));
}

TEST(SnowFootprints, MarksExpireAfter18000Ticks) {
    SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth));
    // A zero rate brings neither wear nor melt, so only age can remove the mark: it survives at
    // age 18,000 and goes at 18,001.
    ASSERT_TRUE(snow.tick_rate(0, 1000));
    ASSERT_TRUE(snow.press_footprint(steps_at(1.1, 2.75, 2.3), 4, 10, 9, 3, 1000));
    ASSERT_TRUE(snow.tick_rate(0, 19'000));
    EXPECT_EQ(snow.mark_count(), 1u);
    ASSERT_TRUE(snow.tick_rate(0, 19'001));
    EXPECT_EQ(snow.mark_count(), 0u);
    EXPECT_TRUE(snow.marks().empty());
}

TEST(SnowFootprints, MeltingTakesMarksOffThinSnow) {
    // 60,818 of melt brings the minimum depth to one step, 8,589,934.
    SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth));
    ASSERT_TRUE(snow.press_footprint(steps_at(1.1, 2.75, 2.3), 4, 10, 9, 3, 1));
    ASSERT_TRUE(snow.tick_rate(-60'818, 2));
    EXPECT_EQ(snow.cohorts_of(kStepsGround)->front().depth, kFootprintStep);
    EXPECT_EQ(snow.mark_count(), 1u);
    // The depth was exactly one step, which still carries a mark; one unit less does not.
    ASSERT_TRUE(snow.tick_rate(-1, 3));
    EXPECT_EQ(snow.mark_count(), 0u);
}

TEST(SnowFootprints, RescanKeepsOnlyMarksOnTheirCohort) {
    SnowState snow = steps_state(static_cast<std::int64_t>(kFootprintMinDepth));
    ASSERT_TRUE(snow.press_footprint(steps_at(1.1, 2.75, 2.3), 4, 10, 9, 3, 1));
    ASSERT_TRUE(snow.press_footprint(steps_at(0.1, 2.75, 0.1), 0, 10, 0, 3, 1));
    // Column (4, 9) leaves the cohort; column (0, 0) stays.
    SnowColumnMask without = kStepsAllColumns;
    // Columns are numbered z × 16 + x, so (4, 9) is 148: word 148 >> 6 = 2, bit 148 & 63 = 20.
    without[(9 * 16 + 4) >> 6] &= ~(std::uint64_t{1} << ((9 * 16 + 4) & 63));
    snow.update_cohort(kStepsGround, 3, without, 1, 1);
    ASSERT_EQ(snow.mark_count(), 1u);
    EXPECT_EQ(snow.marks().at(kStepsGround).front().sequence, 2u);
    // A new revision of the brick leaves no mark.
    snow.update_cohort(kStepsGround, 4, without, 1, 1);
    // The mask is the one from the call before, so the revision alone removes the last mark.
    EXPECT_EQ(snow.mark_count(), 0u);
}

} // namespace
} // namespace quarn_sim
