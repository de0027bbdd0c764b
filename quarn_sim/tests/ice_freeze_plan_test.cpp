/*
 * Tests how plan_freeze_waves turns water columns into batches of ice edits. A FreezeSpan gives x,
 * z, the lowest y and a layer count; empty cells in these spans, plus neighbouring shore cells
 * within the rectangle, are packed into boxes, boxes into ReplaceIntents, and intents into waves.
 * Each wave hangs on terrain or on ice of earlier waves, so the order must be kept when they are
 * submitted. Planning leaves the volume as it is, and the tests count the cells each intent would
 * alter against that unchanged terrain.
 */
#include <quarn_sim/ice/freeze_plan.hpp>

#include <gtest/gtest.h>

#include "snow_test_terrain.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;
using Waves = std::vector<std::vector<ReplaceIntent>>;

constexpr quarn_voxel::MaterialId kFreezeIce = 9;

// Rock in cells y 0..3 over 2 x 2 brick columns (cells 0..63 in x and z), air up to y 63.
quarn_voxel::Volume freeze_floor() { return snow_test::flat_terrain(2, 2, 3); }

// intent.cells lists what would change in the given volume, not the full extent of the boxes.
// Nothing is deduplicated here, so intents that overlap would show as too high a count.
std::vector<GlobalCell> freeze_changed_cells(const Waves& waves, const quarn_voxel::Volume& volume) {
    std::vector<GlobalCell> out;
    for (const auto& wave : waves)
        for (const auto& intent : wave) {
            const auto cells = intent.cells(volume);
            out.insert(out.end(), cells.begin(), cells.end());
        }
    return out;
}

std::size_t freeze_intent_count(const Waves& waves) {
    std::size_t n = 0;
    for (const auto& wave : waves)
        n += wave.size();
    return n;
}

TEST(FreezePlan, NothingFreezesWithoutEmptyCellsConnectedToSolid) {
    struct Case {
        const char* what;
        std::vector<FreezeSpan> spans;
        std::vector<GlobalCell> rock;
    };
    // Spans read x, z, bottom y, layers, while rock cells read x, y, z. In the last case the
    // candidate is at y 20 and the rock at y 18, so the air cell at y 19, which is in no span,
    // breaks the link.
    const Case cases[] = {
        {"span inside the rock", {{5, 5, 1, 2}}, {}},
        {"span outside the loaded bricks", {{200, 5, 4, 2}}, {}},
        {"isolated empty cell", {{5, 5, 20, 1}}, {}},
        {"solid reached only through a cell that is no candidate", {{5, 5, 20, 1}}, {{5, 18, 5}}},
    };
    for (const Case& c : cases) {
        auto volume = freeze_floor();
        snow_test::write_cells(volume, c.rock, snow_test::kRock);
        const auto waves = plan_freeze_waves(volume, c.spans, {0, 0, 63, 63}, kFreezeIce);
        EXPECT_TRUE(waves.empty()) << c.what;
    }
}

TEST(FreezePlan, ShoreCellsNeedRoomInTheRectangleAndGroundBelow) {
    struct Case {
        const char* what;
        std::vector<FreezeSpan> spans;
        ColumnRect rect;
        std::vector<GlobalCell> dug;
        std::size_t frozen;
    };
    // The rectangle is lowest x and z, then highest x and z, both inclusive. One wet cell at (5,
    // 4, 5) with its four side neighbours makes 5; a rectangle starting at x 5 cuts off (4, 4, 5),
    // and digging (6, 3, 5) takes the ground from (6, 4, 5). Two layers give 2 wet cells plus 4
    // shore cells at y 4, so 6.
    const Case cases[] = {
        {"four shore cells", {{5, 5, 4, 1}}, {0, 0, 63, 63}, {}, 5},
        {"shore outside the rectangle", {{5, 5, 4, 1}}, {5, 0, 63, 63}, {}, 4},
        {"no ground below the shore cell", {{5, 5, 4, 1}}, {0, 0, 63, 63}, {{6, 3, 5}}, 4},
        {"shore only at the lowest layer", {{5, 5, 4, 2}}, {0, 0, 63, 63}, {}, 6},
        // (6, 5) holds its own span one higher, which touches nothing, and gives (5, 5) no shore.
        {"a span column is no shore", {{5, 5, 4, 1}, {6, 5, 5, 1}}, {0, 0, 63, 63}, {}, 4},
    };
    for (const Case& c : cases) {
        auto volume = freeze_floor();
        snow_test::write_cells(volume, c.dug, quarn_voxel::kAir);
        const auto waves = plan_freeze_waves(volume, c.spans, c.rect, kFreezeIce);
        EXPECT_EQ(freeze_changed_cells(waves, volume).size(), c.frozen) << c.what;
    }
}

TEST(FreezePlan, BoxOverSolidCellsIsMixedAndSupportedAtOnce) {
    auto volume = freeze_floor();
    snow_test::write_cells(volume, {{6, 4, 5}}, snow_test::kRock);
    std::vector<FreezeSpan> spans;
    for (std::int64_t x = 4; x <= 8; ++x)
        spans.push_back({x, 5, 4, 1});
    // The rectangle hugs the row, so no shore cells join in and the box stays 5 x 1 x 1.
    const auto waves = plan_freeze_waves(volume, spans, {4, 5, 8, 5}, kFreezeIce);
    ASSERT_EQ(waves.size(), 1u);
    ASSERT_EQ(waves[0].size(), 1u);
    const ReplaceIntent& intent = waves[0][0];
    EXPECT_EQ(intent.base, (GlobalCell{4, 4, 5}));
    ASSERT_EQ(intent.count, 1u);
    EXPECT_EQ(intent.boxes[0], (ReplaceBox{0, 0, 0, 5, 1, 1})) << "the rock cell is covered";
    EXPECT_EQ(intent.cells(volume).size(), 4u) << "the rock cell is not changed";
    // Both source materials are air, which is what lets a box cover the rock cell without changing
    // it.
    EXPECT_EQ(intent.from_a, 0);
    EXPECT_EQ(intent.from_b, 0);
    EXPECT_EQ(intent.to, kFreezeIce);

    // Both boxes float in open air at y 30 with no ice placed before them, so the mixed flag is
    // what separates supported from deferred.
    FreezeBox floating;
    floating.cells = {{30, 30, 30}};
    floating.mixed = 1;
    FreezeBox loose;
    loose.cells = {{40, 30, 30}};
    const auto split = split_supported({floating, loose}, {}, volume);
    EXPECT_EQ(split.supported.size(), 1u) << "a mixed box needs no neighbour";
    ASSERT_EQ(split.deferred.size(), 1u);
    EXPECT_EQ(split.deferred[0].cells[0], (GlobalCell{40, 30, 30}));
}

TEST(FreezePlan, FortyCellsAlongXBecomeTwoBoxesOfOneIntent) {
    const auto volume = freeze_floor();
    std::vector<FreezeSpan> spans;
    for (std::int64_t x = 0; x < 40; ++x)
        spans.push_back({x, 0, 4, 1});
    // A run of 40 splits after 32 cells, leaving a box of 8 at offset 32; both fit in one intent,
    // with offsets counted from its base.
    const auto waves = plan_freeze_waves(volume, spans, {0, 0, 39, 0}, kFreezeIce);
    ASSERT_EQ(waves.size(), 1u);
    ASSERT_EQ(waves[0].size(), 1u);
    const ReplaceIntent& intent = waves[0][0];
    ASSERT_EQ(intent.count, 2u);
    EXPECT_EQ(intent.base, (GlobalCell{0, 4, 0}));
    EXPECT_EQ(intent.boxes[0], (ReplaceBox{0, 0, 0, 32, 1, 1}));
    EXPECT_EQ(intent.boxes[1], (ReplaceBox{32, 0, 0, 8, 1, 1}));
    EXPECT_EQ(intent.cells(volume).size(), 40u);
}

TEST(FreezePlan, NinthBoxStartsANewIntent) {
    auto volume = freeze_floor();
    // Rows x 0..3 at even z 0..16 over trenches at odd z, so that no shore joins them.
    std::vector<GlobalCell> trench;
    // A shore cell needs ground at y 3. Removing it at odd z leaves nine rows with a gap between
    // neighbours, so they cannot merge into one box.
    for (std::int64_t z = 1; z < 17; z += 2)
        for (std::int64_t x = 0; x < 4; ++x)
            trench.push_back({x, 3, z});
    snow_test::write_cells(volume, trench, quarn_voxel::kAir);
    std::vector<FreezeSpan> spans;
    for (std::int64_t z = 0; z <= 16; z += 2)
        for (std::int64_t x = 0; x < 4; ++x)
            spans.push_back({x, z, 4, 1});
    const auto waves = plan_freeze_waves(volume, spans, {0, 0, 3, 16}, kFreezeIce);
    ASSERT_EQ(waves.size(), 1u);
    ASSERT_EQ(waves[0].size(), 2u);
    // Eight boxes fill the first intent, the last at offset 14; the ninth row starts another with
    // its own base at z 16. They share a wave because every row rests on rock.
    EXPECT_EQ(waves[0][0].count, 8u);
    EXPECT_EQ(waves[0][0].boxes[7], (ReplaceBox{0, 0, 14, 4, 1, 1}));
    EXPECT_EQ(waves[0][1].count, 1u);
    EXPECT_EQ(waves[0][1].base, (GlobalCell{0, 4, 16}));
}

TEST(FreezePlan, RingHangingFromOneEndFreezesInWavesThatTouchTheLast) {
    auto volume = freeze_floor();
    snow_test::write_cells(volume, {{9, 20, 10}}, snow_test::kRock);
    std::vector<FreezeSpan> spans;
    // The rim of a 5 x 5 square has 16 cells, and just one of them, (10, 20, 10), touches the rock
    // at (9, 20, 10).
    for (std::int64_t x = 10; x <= 14; ++x)
        for (std::int64_t z = 10; z <= 14; ++z)
            if (x == 10 || x == 14 || z == 10 || z == 14)
                spans.push_back({x, z, 20, 1});
    const auto waves = plan_freeze_waves(volume, spans, {10, 10, 14, 14}, kFreezeIce);
    ASSERT_EQ(waves.size(), 3u);
    FreezeCellSet placed;
    // The side holding (10, 20, 10) goes first with 5 cells. Then come the two arms growing from
    // that side, 4 cells each, and last the 3 cells between their ends: 5 + 8 + 3 = 16.
    const std::size_t expected_cells[] = {5, 8, 3};
    for (std::size_t w = 0; w < waves.size(); ++w) {
        std::vector<GlobalCell> cells = freeze_changed_cells({waves[w]}, volume);
        EXPECT_EQ(cells.size(), expected_cells[w]) << w;
        bool touches = false;
        // Looking along x and z is enough, the ring being flat at y 20. Earlier ice is looked up
        // in placed because the volume itself never receives it.
        for (const auto& c : cells)
            for (const GlobalCell n : {GlobalCell{c.x + 1, c.y, c.z}, GlobalCell{c.x - 1, c.y, c.z},
                                       GlobalCell{c.x, c.y, c.z + 1}, GlobalCell{c.x, c.y, c.z - 1}})
                touches = touches || placed.contains(n) || cell_is_solid(volume, n);
        EXPECT_TRUE(touches) << "wave " << w << " touches the earlier ice";
        placed.insert(cells.begin(), cells.end());
    }
    EXPECT_EQ(placed.size(), 16u);
}

// A pond over one 32 x 32 tile: two layers deep for x < 16, one for x >= 16, with a rock island.
quarn_voxel::Volume freeze_pond(std::vector<FreezeSpan>& spans) {
    // The spans are appended for exactly this terrain, so the two belong together. The island
    // fills y 4 to 7 and thus pierces both water layers; its columns get no span.
    auto volume = freeze_floor();
    std::vector<GlobalCell> island;
    for (std::int64_t x = 12; x < 16; ++x)
        for (std::int64_t z = 12; z < 16; ++z)
            for (std::int64_t y = 4; y < 8; ++y)
                island.push_back({x, y, z});
    snow_test::write_cells(volume, island, snow_test::kRock);
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t x = 0; x < 32; ++x)
            if (!(x >= 12 && x < 16 && z >= 12 && z < 16))
                spans.push_back({x, z, 4, x < 16 ? 2 : 1});
    return volume;
}

TEST(FreezePlan, PondWithAnIslandPacksIntoFewIntents) {
    std::vector<FreezeSpan> spans;
    const auto volume = freeze_pond(spans);
    const auto waves = plan_freeze_waves(volume, spans, {0, 0, 31, 31}, kFreezeIce);
    ASSERT_EQ(waves.size(), 1u);
    ASSERT_EQ(freeze_intent_count(waves), 1u);
    EXPECT_EQ(waves[0][0].count, 2u);
    EXPECT_EQ(waves[0][0].boxes[0], (ReplaceBox{0, 0, 0, 32, 1, 32}));
    EXPECT_EQ(waves[0][0].boxes[1], (ReplaceBox{0, 1, 0, 16, 1, 32}));
    // 32 x 32 cells at y 4 plus 16 x 32 at y 5, less the island's 16 columns in two layers: 1024 +
    // 512 - 32 = 1504.
    EXPECT_EQ(freeze_changed_cells(waves, volume).size(), 32u * 32u + 16u * 32u - 32u);
    (void)waves[0][0].bounding_brush();
}

} // namespace
} // namespace quarn_sim
