/*
 * Checks the routing of water over a square grid of integer heights in sixteenths of a cell,
 * indexed as z * n + x. priority_flood works inward from the outlets and yields a visiting order,
 * a receiver for each cell and filled heights; flow_accumulation and find_lakes build on that
 * result. breach_depressions cuts channels into the heights in place before a flood.
 * route_drainage joins these results into lakes, rivers, sources, waterfalls and catchments. The
 * grids are small enough to follow by hand, apart from two noisy ones that are checked through
 * general rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/noise.hpp>
#include <quarn_worldgen/hydrology.hpp>

namespace {

using namespace quarn_worldgen::hydrology;

// An n × n grid of land at `land` sixteenths whose first row is sea at 0.
struct HydroGrid {
    std::uint32_t n;
    std::vector<std::int32_t> heights;
    std::vector<std::uint8_t> outlets;

    // Row 0 is overwritten after the fill, so land passed in never reaches the sea row. The size
    // is widened before multiplying to keep the product from wrapping at 32 bits.
    HydroGrid(std::uint32_t side, std::int32_t land)
        : n(side), heights(std::size_t{side} * side, land), outlets(std::size_t{side} * side, 0) {
        for (std::uint32_t x = 0; x < side; ++x) {
            heights[x] = 0;
            outlets[x] = 1;
        }
    }
    std::int32_t& at(std::uint32_t x, std::uint32_t z) { return heights[std::size_t{z} * n + x]; }
};

// A rough noisy grid that slopes up from its sea row.
HydroGrid hydro_noise_grid(std::uint32_t n) {
    HydroGrid g(n, 0);
    // Starts at row 1 so that the sea stays at 0. The slope adds 8 per row, half a cell, and the
    // much stronger noise can leave hollows that the flood has to fill.
    for (std::uint32_t z = 1; z < n; ++z)
        for (std::uint32_t x = 0; x < n; ++x)
            g.at(x, z) = static_cast<std::int32_t>(
                z * 8 + 400 * quarn_worldgen::columns::fractal_noise(3, 0x77, 3, x / 9.0, z / 9.0));
    return g;
}

TEST(Hydrology, OneOutletRowDrainsEveryCell) {
    const HydroGrid g = hydro_noise_grid(48);
    const FloodResult flood = priority_flood(g.heights, g.n, g.outlets);
    const std::size_t count = g.heights.size();
    ASSERT_EQ(flood.order.size(), count);
    // The inverse of the order: position[c] tells when cell c was popped.
    std::vector<std::size_t> position(count);
    for (std::size_t i = 0; i < count; ++i)
        position[flood.order[i]] = i;
    for (std::uint32_t i = 0; i < g.n; ++i)
        EXPECT_EQ(flood.order[i], i); // the sea row first, in index order (all at 0)
    for (std::size_t c = 0; c < count; ++c) {
        const std::int32_t r = flood.receivers[c];
        ASSERT_GE(r, 0) << c;
        if (g.outlets[c] != 0) {
            // An outlet is its own receiver, which is where a walk downstream ends.
            EXPECT_EQ(r, static_cast<std::int32_t>(c));
            continue;
        }
        // A receiver is popped before the cells that drain to it. Following receivers therefore
        // cannot run in a circle, and walking the order backwards meets a cell before its
        // receiver.
        EXPECT_LT(position[static_cast<std::size_t>(r)], position[c]) << c;
        const std::int64_t dx = std::int64_t(c % g.n) - r % g.n;
        const std::int64_t dz = std::int64_t(c / g.n) - r / g.n;
        EXPECT_LE(std::max(std::abs(dx), std::abs(dz)), 1) << c;
        // Water must rise to the highest ground on its way out: a cell at 30 whose receiver is
        // filled to 50 is itself filled to 50.
        EXPECT_EQ(flood.filled[c], std::max(g.heights[c], flood.filled[static_cast<std::size_t>(r)])) << c;
    }
    const std::vector<std::uint32_t> acc = flow_accumulation(flood);
    std::uint64_t at_sea = 0;
    for (std::uint32_t x = 0; x < g.n; ++x)
        at_sea += acc[x];
    // Each cell adds one unit that ends in exactly one outlet, so the sea row collects 48 × 48 =
    // 2304.
    EXPECT_EQ(at_sea, count);
}

TEST(Hydrology, PlateauPopsInIndexOrder) {
    // A flat 4 × 4 grid draining to its one outlet, cell 5: ties leave in ascending index order.
    const std::vector<std::int32_t> heights(16, 7);
    std::vector<std::uint8_t> outlets(16, 0);
    outlets[5] = 1;
    const FloodResult flood = priority_flood(heights, 4, outlets);
    const std::vector<std::uint32_t> order = {5, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // A cell keeps the receiver that reached it first. Outlet 5 claims its eight neighbours; then
    // cell 2 is popped before 6 and claims 3 and 7, 6 claims 11, and 8 claims 12 and 13.
    const std::vector<std::int32_t> receivers = {5, 5, 5, 2, 5, 5, 5, 2, 5, 5, 5, 6, 8, 8, 9, 10};
    EXPECT_EQ(flood.order, order);
    EXPECT_EQ(flood.receivers, receivers);
    EXPECT_EQ(flood.filled, heights);
}

TEST(Hydrology, WideHeightRangeKeepsTheOrder) {
    // Heights far apart take the queue's fallback; the pops must agree with the bucketed queue.
    HydroGrid near = hydro_noise_grid(24);
    HydroGrid wide = near;
    // Multiplying by a positive number keeps both the ranking and the ties, so the pop order has
    // to stay the same.
    for (std::int32_t& h : wide.heights)
        h *= 4096;
    wide.heights[wide.heights.size() - 1] = 2000000000;
    // The last cell is set apart to match the wide grid's peak at the smaller scale: 488281 after
    // integer division, still far above the rest.
    near.heights[near.heights.size() - 1] = 2000000000 / 4096;
    EXPECT_EQ(priority_flood(near.heights, near.n, near.outlets).order,
              priority_flood(wide.heights, wide.n, wide.outlets).order);
}

TEST(Hydrology, LakeSizeAndDepthLimits) {
    // The limits under test are 4 cells and a depth of 16, one full cell. The values of 100000 put
    // rivers, sources and waterfalls out of reach on a grid of 64 cells.
    const DrainageParams params{100000, 4, 100, 16, 100000, 100000};
    struct Case {
        int cells; // of a 2 × 2 pit, the last ones left at land height
        std::int32_t depth;
        bool kept;
    };
    // The first case meets both limits exactly, the next two miss one of them by a single step,
    // and the last is well over the depth.
    const Case cases[] = {{4, 16, true}, {3, 16, false}, {4, 15, false}, {4, 40, true}};
    for (const Case& c : cases) {
        HydroGrid g(8, 1000);
        const std::uint32_t pit[4][2] = {{3, 3}, {4, 3}, {3, 4}, {4, 4}};
        std::vector<std::uint32_t> cells;
        for (int k = 0; k < c.cells; ++k) {
            g.at(pit[k][0], pit[k][1]) = 1000 - c.depth;
            cells.push_back(pit[k][1] * 8 + pit[k][0]);
        }
        std::ranges::sort(cells);
        const Drainage d = route_drainage(g.heights, g.n, g.outlets, params);
        ASSERT_EQ(d.lakes.size(), c.kept ? 1u : 0u) << c.cells << " " << c.depth;
        for (const std::uint32_t cell : cells) {
            EXPECT_EQ(d.lake_ids[cell], c.kept ? 0 : -1);
            // A kept lake retains its bed, 984 for a depth of 16, while a rejected hollow is
            // filled up to 1000. The surface reads 1000 either way.
            EXPECT_EQ(d.filled[cell], c.kept ? 1000 - c.depth : 1000);
            EXPECT_EQ(d.surface[cell], 1000);
        }
        if (c.kept) {
            EXPECT_EQ(d.lakes[0].cells, cells);
            EXPECT_EQ(d.lakes[0].level, 1000);
            EXPECT_EQ(d.lakes[0].depth, c.depth);
        }
        EXPECT_EQ(d.outlets, g.outlets);
        EXPECT_EQ(d.side, 8u);
    }
}

TEST(Hydrology, FindLakesReportsSpillAndDepth) {
    HydroGrid g(6, 500);
    g.at(2, 3) = 450;
    g.at(3, 3) = 480;
    const FloodResult flood = priority_flood(g.heights, g.n, g.outlets);
    const std::vector<Lake> lakes = find_lakes(g.heights, flood, g.outlets, g.n);
    ASSERT_EQ(lakes.size(), 1u);
    // The two touching cells form one lake, 3 × 6 + 2 = 20 and its neighbour 21. Depth counts from
    // the lowest bed: 500 − 450 = 50.
    EXPECT_EQ(lakes[0].cells, (std::vector<std::uint32_t>{20, 21}));
    EXPECT_EQ(lakes[0].level, 500);
    EXPECT_EQ(lakes[0].depth, 50);
    // Cell 20 is reached first, from the rim cell its receiver names.
    EXPECT_EQ(lakes[0].spill, static_cast<std::uint32_t>(flood.receivers[20]));
    // The spill cell may not stand above the lake's level of 500, or water could not leave over
    // it.
    EXPECT_LT(g.heights[lakes[0].spill], 501);
}

TEST(Hydrology, BreachedDepressionDrains) {
    HydroGrid g(10, 1000);
    for (std::uint32_t z = 4; z < 7; ++z)
        for (std::uint32_t x = 4; x < 7; ++x)
            g.at(x, z) = 900; // nine cells, over the limit of four
    g.at(1, 7) = 990;         // one small hollow stays
    std::vector<std::int32_t> unchanged = g.heights;
    // With 0 as the last argument nothing is carved, even though the nine-cell depression is over
    // the limit.
    breach_depressions(unchanged, g.n, g.outlets, 4, 0);
    EXPECT_EQ(unchanged, g.heights);

    // A fresh copy, because breaching edits the heights in place and the original is needed for
    // comparison.
    std::vector<std::int32_t> q = g.heights;
    breach_depressions(q, g.n, g.outlets, 4, 10);
    const FloodResult flood = priority_flood(q, g.n, g.outlets);
    const std::vector<Lake> lakes = find_lakes(q, flood, g.outlets, g.n);
    ASSERT_EQ(lakes.size(), 1u);
    // Cell 71 is the small hollow at (1, 7). With one cell it is within the limit of 4 and
    // survives, while the large depression now drains and is no lake any more.
    EXPECT_EQ(lakes[0].cells, (std::vector<std::uint32_t>{71}));
    // The channel runs at the depression's floor down to the sea; nothing was raised.
    for (std::size_t i = 0; i < q.size(); ++i)
        EXPECT_LE(q[i], g.heights[i]);
    std::size_t carved = 0;
    for (std::size_t i = 0; i < q.size(); ++i)
        carved += q[i] == 900 && g.heights[i] == 1000;
    // The depression starts in row 4 and the sea is row 0, so a channel has to cross at least rows
    // 1, 2 and 3.
    EXPECT_GE(carved, 3u);
}

TEST(Hydrology, SourceHeadThreshold) {
    // The threshold is inclusive: a head at 2688, which is 168 cells, counts as a source and one
    // sixteenth less does not.
    for (const auto& [head, sources] : {std::pair{2688, 1u}, std::pair{2687, 0u}}) {
        HydroGrid g(4, 0);
        for (std::uint32_t z = 1; z < 4; ++z)
            for (std::uint32_t x = 0; x < 4; ++x)
                g.at(x, z) = static_cast<std::int32_t>(100 * z + 10 * x);
        g.at(3, 3) = head;
        // With a river limit of 1, any land cell carries a river, so the height of the head alone
        // decides. The rest of the land reaches at most 320.
        const DrainageParams params{1, 1000, 1000, 1000, 2688, 100000};
        const Drainage d = route_drainage(g.heights, g.n, g.outlets, params);
        ASSERT_EQ(d.river_sources.size(), sources) << head;
        if (sources == 1) {
            EXPECT_EQ(d.river_sources[0], 15u);
            EXPECT_EQ(d.rivers[15], 1);
        }
    }
}

TEST(Hydrology, WaterfallDrop) {
    // A drop of 64, four cells, is just enough and 63 is not. The step of 10 from the middle row
    // to the sea never counts.
    for (const auto& [drop, falls] : {std::pair{64, 3u}, std::pair{63, 0u}, std::pair{200, 3u}}) {
        HydroGrid g(3, 10);
        for (std::uint32_t x = 0; x < 3; ++x)
            g.at(x, 2) = 10 + drop;
        const DrainageParams params{1, 1000, 1000, 1000, 0, 64};
        const Drainage d = route_drainage(g.heights, g.n, g.outlets, params);
        ASSERT_EQ(d.waterfalls.size(), falls) << drop;
        if (falls == 3) {
            // A waterfall is recorded at the cell above the drop, here the three cells of the last
            // row.
            EXPECT_EQ(d.waterfalls, (std::vector<std::uint32_t>{6, 7, 8}));
        }
        // The rivers are there with or without falls, so the case with a drop of 63 fails on the
        // drop and not for lack of a river.
        for (std::uint32_t c = 3; c < 9; ++c)
            EXPECT_EQ(d.rivers[c], 1) << c;
    }
}

TEST(Hydrology, RoutedValleysWithALake) {
    // Two valleys down to the sea row; the left one holds a four-cell pit below its head whose
    // outflow leaves through the rim cell 62, the right one starts at a spring cell 87 on a cliff.
    const std::int32_t rows[10][10] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {300, 200, 120, 200, 300, 300, 200, 120, 200, 300},
        {400, 300, 200, 300, 400, 400, 300, 200, 300, 400},
        {500, 400, 300, 400, 500, 500, 400, 300, 400, 500},
        {600, 500, 400, 500, 600, 600, 500, 400, 500, 600},
        {700, 600, 500, 600, 700, 700, 600, 500, 600, 700},
        {800, 700, 600, 700, 800, 800, 700, 600, 700, 800},
        {900, 800, 700, 540, 560, 800, 800, 700, 800, 900},
        {990, 900, 700, 560, 580, 900, 900, 880, 900, 990},
        {1000, 990, 900, 950, 990, 1000, 1000, 995, 1000, 1000},
    };
    HydroGrid g(10, 0);
    for (std::uint32_t z = 0; z < 10; ++z)
        for (std::uint32_t x = 0; x < 10; ++x)
            g.at(x, z) = rows[z][x];
    // A river needs 3 cells of water, a lake 4 cells and a depth of 40, a source a height of 880.
    // The fall limit of 101 leaves out the valleys' regular steps of 100.
    const DrainageParams params{3, 4, 20, 40, 880, 101};
    const Drainage d = route_drainage(g.heights, g.n, g.outlets, params);

    ASSERT_EQ(d.lakes.size(), 1u);
    // Level 600 is the height of rim cell 62, and the lowest bed is 540, hence the depth of 60.
    EXPECT_EQ(d.lakes[0], (Lake{{73, 74, 83, 84}, 600, 62, 60}));
    for (const std::uint32_t c : {73u, 74u, 83u, 84u}) {
        EXPECT_EQ(d.lake_ids[c], 0);
        EXPECT_EQ(d.filled[c], g.heights[c]); // a kept lake keeps its bed
        EXPECT_EQ(d.surface[c], 600);         // and its surface reads the level
        EXPECT_EQ(d.rivers[c], 0);
    }
    // Cell 87 at 880 just meets the source height. Cell 62 also begins a river but lies at 600, so
    // it is no source.
    EXPECT_EQ(d.river_sources, (std::vector<std::uint32_t>{87}));
    std::vector<std::uint32_t> rivers;
    for (std::uint32_t c = 0; c < 100; ++c)
        if (d.rivers[c] != 0)
            rivers.push_back(c);
    EXPECT_EQ(rivers, (std::vector<std::uint32_t>{12, 17, 22, 27, 32, 37, 42, 47, 52, 57, 62, 67, 77, 87}));
    // The lake's outflow heads its own stem; the spring heads the other.
    EXPECT_EQ(d.catchments, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{62, 42}, {87, 36}}));
    // Cells 12 and 17 fall 120 to the sea, and cell 87 falls from 880 to 700. The steps between
    // lose 100 or less.
    EXPECT_EQ(d.waterfalls, (std::vector<std::uint32_t>{12, 17, 87}));
    std::uint64_t at_sea = 0;
    for (std::uint32_t x = 0; x < 10; ++x)
        at_sea += d.accumulation[x];
    // A kept lake swallows nothing: the water of all 100 cells still arrives in the sea row.
    EXPECT_EQ(at_sea, 100u);
}

TEST(Hydrology, MainTributaryTieKeepsTheEarlierCell) {
    // River cell 21 has two river tributaries, 27 and 28, of equal accumulation: 27 stays its
    // main tributary, so 21 continues stem 27 and 28 heads a stem of its own.
    const std::vector<std::int32_t> heights = {
        0,  0,  0,   0,   0,   0,  126, 86, 96, 86, 116, 86, 126, 96, 96, 86, 96,  106,
        96, 66, 116, 96,  96,  126, 66, 126, 66, 76, 96,  116, 86, 56, 106, 66, 126, 106};
    std::vector<std::uint8_t> outlets(36, 0);
    std::fill(outlets.begin(), outlets.begin() + 6, 1);
    // A lake would need 100 cells on this grid of 36, so hollows are filled instead. That is how
    // cell 27 at 76 can drain to cell 21 at 96.
    const Drainage d = route_drainage(heights, 6, outlets, DrainageParams{2, 100, 100, 1000, 0, 1000});
    // These three checks confirm that the grid really produces the tie; without it the stems below
    // would prove nothing about tie-breaking.
    ASSERT_EQ(d.receivers[27], 21);
    ASSERT_EQ(d.receivers[28], 21);
    ASSERT_EQ(d.accumulation[27], d.accumulation[28]);
    // Stem 27 runs on through cell 21 and gathers 6 cells, while 28 ends where it joins and keeps
    // its 2.
    EXPECT_EQ(d.catchments, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                                {11, 2}, {16, 2}, {22, 2}, {24, 9}, {26, 4}, {27, 6}, {28, 2}}));
    EXPECT_TRUE(d.lakes.empty());
}

TEST(Hydrology, BrokenInputsStopTheThread) {
    const std::vector<std::int32_t> heights(16, 3);
    const std::vector<std::uint8_t> none(16, 0);
    try {
        (void)priority_flood(heights, 4, none);
        // Reached only if the call returns normally, which would mean that a grid without an
        // outlet was accepted.
        FAIL();
    } catch (const quarn_core::InvariantError& e) {
        EXPECT_STREQ(e.what(), "priority_flood needs at least one outlet");
    }
    const std::vector<std::uint8_t> short_mask(15, 1);
    EXPECT_THROW((void)priority_flood(heights, 4, short_mask), quarn_core::InvariantError);
    // The mask fits a side of 5 here, so the 16 heights are what fails to match the 25 cells.
    EXPECT_THROW((void)priority_flood(heights, 5, std::vector<std::uint8_t>(25, 1)), quarn_core::InvariantError);
}

TEST(Hydrology, QuantiseHeight) {
    // Heights are multiplied by 16 and rounded down: 1.03 gives 16.48 and so 16, and −0.01 gives
    // −0.16 and so −1, where cutting off the fraction would give 0. NaN turns into 0, and values
    // beyond 32 bits stop at the limits.
    EXPECT_EQ(quantise_height(128.0), 2048);
    EXPECT_EQ(quantise_height(1.03), 16);
    EXPECT_EQ(quantise_height(-0.01), -1);
    EXPECT_EQ(quantise_height(std::nan("")), 0);
    EXPECT_EQ(quantise_height(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(quantise_height(-1e12), std::numeric_limits<std::int32_t>::min());
}

} // namespace
