#include <quarn_replica/column_surface.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_core/f32_math.hpp>

namespace quarn_replica {
namespace {

using std::chrono::milliseconds;
using Instant = ColumnSurfaces::Instant;

const Instant kSurfaceT0 = Instant{} + std::chrono::hours(1);
constexpr float kDry = quarn_render::kNoWaterHeight;

/// A span of `depth_m` (rounded to 1/512 m) over a floor at `floor_cells`.
WaterColumnEntry span(std::uint16_t column, std::int32_t floor_cells, double depth_m, std::uint16_t flow = 0) {
    return {column, floor_cells, static_cast<std::uint16_t>(std::lround(depth_m * 4.0 * 128.0)), flow};
}

TEST(ColumnSurfaces, SliceUpdateKeepsTheHighestSpanOfTheSliceOnly) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    const std::vector<WaterColumnEntry> entries = {
        span(130, 8, 0.5, 0x0102), // surface 2.5
        span(130, 4, 1.5, 0x0304), // surface 2.5 too: the first stays
        span(131, 0, 0.25),        // surface 0.25
        span(131, 4, 0.25, 0x0505),// surface 1.25: higher, wins
        span(132, 4, 0.0),         // no water
        span(5, 4, 1.0),           // outside slice 1
    };
    surfaces.apply_update(0, 0, 1, entries, kSurfaceT0);
    surfaces.apply_update(0, 0, 8, entries, kSurfaceT0); // ignored
    const SurfaceTile& tile = surfaces.tiles().at(WaterTileKey{0, 0});
    EXPECT_EQ(tile.target[130], 2.5f);
    EXPECT_EQ(tile.floor[130], 2.0f);
    EXPECT_EQ(tile.flow[130], 0x0102);
    EXPECT_EQ(tile.target[131], 1.25f);
    EXPECT_EQ(tile.flow[131], 0x0505);
    EXPECT_EQ(tile.target[132], kDry);
    EXPECT_EQ(tile.target[5], kDry);
    EXPECT_TRUE(tile.dirty);

    // The query copy matches the tile after every update.
    {
        std::shared_lock guard(surfaces.shared()->lock);
        const SurfaceColumns& copy = surfaces.shared()->tiles.at(WaterTileKey{0, 0});
        EXPECT_EQ(copy.target, tile.target);
        EXPECT_EQ(copy.floor, tile.floor);
        EXPECT_EQ(copy.flow, tile.flow);
    }

    // An empty list clears a slice of a known tile and does nothing for an unknown one.
    surfaces.apply_update(0, 0, 1, {}, kSurfaceT0 + milliseconds(50));
    EXPECT_EQ(surfaces.tiles().at(WaterTileKey{0, 0}).target[130], kDry);
    surfaces.apply_update(3, 3, 0, {}, kSurfaceT0);
    EXPECT_FALSE(surfaces.tiles().contains(WaterTileKey{3, 3}));
}

TEST(ColumnSurfaces, LevelChangesSetTheDisplayedSurfaceAndAgitation) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    // Wet for the first time: shown at once; agitated only past 0.3 m of depth.
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 0.25), span(1, 0, 0.5)}, kSurfaceT0);
    const SurfaceTile& tile = surfaces.tiles().at(WaterTileKey{0, 0});
    EXPECT_EQ(tile.displayed[0], 0.25f);
    EXPECT_EQ(tile.agitation[0], 0.0f);
    EXPECT_EQ(tile.agitation[1], 0.35f);

    // A 0.3 m rise within 1 s (depths come in 1/512 m): agitation (0.3 − 0.15) / 0.75 = 0.2;
    // the displayed surface eases later.
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 0.55), span(1, 0, 0.5)}, kSurfaceT0 + milliseconds(1000));
    EXPECT_NEAR(tile.agitation[0], 0.2f, 3e-3f);
    EXPECT_EQ(tile.displayed[0], 0.25f);

    // 0.03 m within 20 ms counts as 0.1 s: 0.3 m/s, agitation 0.2 (not 1.5 m/s, saturated).
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 0.55), span(1, 0, 0.53)}, kSurfaceT0 + milliseconds(1020));
    EXPECT_EQ(tile.agitation[1], 0.35f); // the larger of the earlier 0.35 and about 0.2
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 0.58), span(1, 0, 0.53)}, kSurfaceT0 + milliseconds(1040));
    EXPECT_NEAR(tile.agitation[0], 0.2f, 3e-3f);

    // Drying is immediate.
    surfaces.apply_update(0, 0, 0, std::vector{span(1, 0, 0.53)}, kSurfaceT0 + milliseconds(2000));
    EXPECT_EQ(tile.displayed[0], kDry);
    EXPECT_EQ(tile.agitation[0], 0.0f);
}

TEST(ColumnSurfaces, AnimateEasesAtMostQuarterSecondStepsAndSkipsQuickRepeats) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    surfaces.recentre(128.0, 0.0, 128.0); // origin at column 0
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 0.25)}, kSurfaceT0);
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 1.25)}, kSurfaceT0 + milliseconds(500));
    const SurfaceTile& tile = surfaces.tiles().at(WaterTileKey{0, 0});
    const float agitation = tile.agitation[0];
    ASSERT_EQ(agitation, 1.0f);

    // A gap of 5 s counts as 0.25 s.
    const auto rects = surfaces.animate(5.0);
    const float k = 1.0f - std::exp(-0.25f / 0.15f);
    EXPECT_NEAR(tile.displayed[0], 0.25f + 1.0f * k, 1e-6f);
    EXPECT_NEAR(tile.agitation[0], std::exp(-0.25f / 0.7f), 1e-6f);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0], (ChangedRect{0, 0, 34, 34})); // the tile and 2 cells, clipped at the edge
    EXPECT_EQ(surfaces.field().top[0], tile.displayed[0]);

    const float shown = tile.displayed[0];
    EXPECT_TRUE(surfaces.animate(5.01).empty());
    EXPECT_EQ(tile.displayed[0], shown);

    // Within 0.0015 m the surface snaps to the target; decayed agitation ends the motion.
    for (int i = 1; i <= 200; ++i)
        surfaces.animate(5.0 + 0.25 * i);
    EXPECT_EQ(tile.displayed[0], 1.25f);
    EXPECT_EQ(tile.agitation[0], 0.0f);
    EXPECT_FALSE(tile.dirty);
}

// Column by column over whole tiles of wet, dry, settling and agitated columns, every step
// eases, snaps and decays as the rules say, and the field takes each shown column with its floor,
// agitation and both flow bytes, and the dry ones as dry.
TEST(ColumnSurfaces, EveryColumnOfATileAnimatesAndReachesTheFieldByTheRules) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    surfaces.recentre(128.0, 0.0, 128.0);  // origin at column 0: tile (1, 1) is field cells 32..63
    const auto slice_of = [](std::uint8_t s, int level) {
        std::vector<WaterColumnEntry> entries;
        for (std::uint16_t c = 128 * s; c < 128 * (s + 1); ++c) {
            if ((c * 7 + level) % 11 == 0)
                continue;  // dry
            const auto depth = static_cast<std::uint16_t>(1 + (c * 13 + 40 * level) % 300);
            const auto flow = static_cast<std::uint16_t>((c * 37) & 0xFFFF);
            entries.push_back({c, static_cast<std::int32_t>(c % 5) - 2, depth, flow});
        }
        return entries;
    };
    for (int level = 0; level < 2; ++level)
        for (std::uint8_t s = 0; s < 8; ++s)
            surfaces.apply_update(1, 1, s, slice_of(s, level), kSurfaceT0 + milliseconds(300 * level));
    const SurfaceTile& tile = surfaces.tiles().at(WaterTileKey{1, 1});
    double now = 1.0;
    for (int step = 0; step < 24; ++step) {
        const SurfaceTile before = tile;
        const double dt = step % 3 == 0 ? 0.25 : 0.05;
        now += dt;
        surfaces.animate(now);
        const float k = 1.0f - quarn_core::f32::exp(-static_cast<float>(dt) / 0.15f);
        const float decay = quarn_core::f32::exp(-static_cast<float>(dt) / 0.7f);
        const auto wet = [](float h) { return h > quarn_render::kWaterHeightFloor; };
        for (std::size_t c = 0; c < kTileColumns; ++c) {
            float shown = before.displayed[c];
            if (wet(before.target[c]) && wet(shown))
                shown = std::fabs(before.target[c] - shown) > 0.0015f ? shown + (before.target[c] - shown) * k
                                                                       : before.target[c];
            const float agitation = before.agitation[c] > 0.002f ? before.agitation[c] * decay : 0.0f;
            ASSERT_EQ(tile.displayed[c], shown) << "step " << step << " column " << c;
            ASSERT_EQ(tile.agitation[c], agitation) << "step " << step << " column " << c;
            const std::size_t cell = surfaces.field().index(32 + static_cast<std::uint32_t>(c % 32),
                                                            32 + static_cast<std::uint32_t>(c / 32));
            const quarn_render::WaterField& f = surfaces.field();
            if (wet(shown)) {
                ASSERT_EQ(f.top[cell], shown) << c;
                ASSERT_EQ(f.bottom[cell], tile.floor[c]) << c;
                ASSERT_EQ(f.agitation[cell], agitation) << c;
                ASSERT_EQ(f.flow[cell][0], static_cast<std::int8_t>(tile.flow[c] & 0xFF)) << c;
                ASSERT_EQ(f.flow[cell][1], static_cast<std::int8_t>(tile.flow[c] >> 8)) << c;
            } else {
                ASSERT_EQ(f.top[cell], kDry) << c;
                ASSERT_EQ(f.bottom[cell], kDry) << c;
                ASSERT_EQ(f.agitation[cell], 0.0f) << c;
                ASSERT_EQ(f.flow[cell], (std::array<std::int8_t, 2>{0, 0})) << c;
            }
        }
    }
}

TEST(ColumnSurfaces, HeightAtFindsTheColumnAndAcceptsPointsJustBelowTheFloor) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    // Column (−1, 0) is tile (−1, 0), local (31, 0): index 31, slice 0. Floor 2 m, surface 3 m.
    surfaces.apply_update(-1, 0, 0, std::vector{span(31, 8, 1.0, 0xFE10)}, kSurfaceT0);
    struct Case {
        double x, y, z;
        bool found;
    };
    const Case cases[] = {
        {-0.01, 2.5, 0.1, true}, {-0.01, 100.0, 0.1, true}, // no upper limit
        {-0.01, 1.9, 0.1, true},  {-0.01, 1.8, 0.1, false},  // 0.1 m and 0.2 m below the floor
        {0.01, 2.5, 0.1, false},  {-0.26, 2.5, 0.1, false},
    };
    for (const Case& c : cases) {
        const auto sample = surfaces.height_at_locked(c.x, c.y, c.z);
        ASSERT_EQ(sample.has_value(), c.found) << c.x << " " << c.y;
        if (sample) {
            EXPECT_EQ(sample->height, 3.0);
            EXPECT_EQ(sample->flow_x, 1.0f);     // 0x10 sixteenths
            EXPECT_EQ(sample->flow_z, -0.125f);  // 0xFE
        }
    }
    EXPECT_TRUE(WaterQuery(surfaces.shared()).sample(-0.01, 2.5, 0.1));
}

TEST(ColumnSurfaces, RecentreMovesTheWindowByWholeTilesNearItsEdge) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    EXPECT_TRUE(surfaces.recentre(128.0, 0.0, 128.0));
    EXPECT_EQ(surfaces.window_origin(), (std::array<std::int64_t, 2>{0, 0}));
    EXPECT_TRUE(surfaces.take_field_replaced());
    EXPECT_FALSE(surfaces.recentre(150.0, 0.0, 150.0)); // column 600: 600 and 424 from the edges
    EXPECT_FALSE(surfaces.take_field_replaced());
    EXPECT_TRUE(surfaces.recentre(250.0, 0.0, 150.0));  // column 1000
    EXPECT_EQ((*surfaces.window_origin())[0], 480);
    EXPECT_EQ(surfaces.field().origin[0], 120.0f);
    EXPECT_TRUE(surfaces.recentre(-0.1, 0.0, std::nan("")));
    EXPECT_EQ(surfaces.window_origin(), (std::array<std::int64_t, 2>{-544, -512}));
}

// A viewer at an infinite coordinate saturates the window's origin: tiles far from it are not in
// the window, and placing them must not overflow.
TEST(ColumnSurfaces, ASaturatedWindowHoldsNoTile) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const double at : {-inf, inf}) {
        auto surfaces = ColumnSurfaces::create(kSurfaceT0);
        surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 1.0)}, kSurfaceT0);
        surfaces.apply_update(-7, 3, 0, std::vector{span(5, 0, 1.0)}, kSurfaceT0);
        EXPECT_TRUE(surfaces.recentre(at, 0.0, at));
        surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 2.0)}, kSurfaceT0 + milliseconds(100));
        surfaces.animate(1.0);
        const auto& field = surfaces.field();
        EXPECT_TRUE(std::all_of(field.top.begin(), field.top.end(), [](float h) { return h == kDry; })) << at;
        EXPECT_TRUE(std::all_of(field.smoothed.begin(), field.smoothed.end(), [](float h) { return h == kDry; })) << at;
    }
}

TEST(ColumnSurfaces, FieldSmoothingAveragesNearbyWaterOnly) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    surfaces.recentre(128.0, 0.0, 128.0);
    // Columns (10, 4) and (11, 4) at 1 m and 2 m (floor 0).
    surfaces.apply_update(0, 0, 1, std::vector{span(4 * 32 + 10, 0, 1.0), span(4 * 32 + 11, 0, 2.0)}, kSurfaceT0);
    surfaces.animate(1.0);
    const auto& field = surfaces.field();
    const auto at = [&](std::size_t x, std::size_t z) { return field.smoothed[z * 1024 + x]; };
    EXPECT_FLOAT_EQ(at(10, 4), (6.0f * 1.0f + 4.0f * 2.0f) / 10.0f);
    EXPECT_FLOAT_EQ(at(11, 4), (4.0f * 1.0f + 6.0f * 2.0f) / 10.0f);
    EXPECT_FLOAT_EQ(at(8, 4), 1.0f);               // dry, two cells from water
    EXPECT_FLOAT_EQ(at(9, 6), (4.0f * 1.0f + 1.0f * 2.0f) / 5.0f);
    EXPECT_EQ(at(7, 4), kDry);                      // three cells away
    EXPECT_EQ(field.top[4 * 1024 + 11], 2.0f);
    EXPECT_EQ(field.bottom[4 * 1024 + 11], 0.0f);

    // Removing an unknown tile changes nothing; removing the tile dries its rectangle.
    surfaces.remove_tile(9, 9);
    EXPECT_EQ(at(10, 4), 1.4f);
    surfaces.remove_tile(0, 0);
    EXPECT_EQ(field.top[4 * 1024 + 11], kDry);
    EXPECT_EQ(at(10, 4), kDry);
    EXPECT_FALSE(surfaces.height_at_locked(2.75, 1.0, 1.0));
}

// Neighbouring tiles that move in the same step, whatever order they are brought into the field,
// leave the field a rebuild of the whole window gives: their copies and then the smoothing of
// their shared borders from both sides. The second level moves half the columns so the tiles
// are still easing when the field is compared.
TEST(ColumnSurfaces, NeighbouringTilesMovingTogetherLeaveTheFieldARebuildGives) {
    const auto feed = [](ColumnSurfaces& surfaces) {
        for (int level = 0; level < 2; ++level)
            for (std::int32_t tz = 3; tz < 7; ++tz)
                for (std::int32_t tx = 2; tx < 7; ++tx)
                    for (std::uint8_t s = 0; s < 8; ++s) {
                        std::vector<WaterColumnEntry> entries;
                        for (std::uint16_t c = 128 * s; c < 128 * (s + 1); ++c) {
                            const int n = c + 7 * tx + 13 * tz;
                            if (n % 9 == 0 || ((tx + tz) % 5 == 0 && c % 32 < 3))
                                continue;  // dry columns, and dry edges between some tiles
                            const double depth = 0.1 + 0.01 * (n % 37) + 0.2 * level * (c % 2);
                            entries.push_back(span(c, n % 4, depth, static_cast<std::uint16_t>(n * 31)));
                        }
                        surfaces.apply_update(tx, tz, s, entries, kSurfaceT0 + milliseconds(200 * level));
                    }
    };
    // In the window while the tiles move, and a window made only after they moved.
    auto moving = ColumnSurfaces::create(kSurfaceT0);
    moving.recentre(128.0, 0.0, 128.0);
    feed(moving);
    const auto rects = moving.animate(1.0);
    EXPECT_EQ(rects.size(), 20u);
    auto rebuilt = ColumnSurfaces::create(kSurfaceT0);
    feed(rebuilt);
    (void)rebuilt.animate(1.0);
    ASSERT_TRUE(rebuilt.recentre(128.0, 0.0, 128.0));

    const quarn_render::WaterField& a = moving.field();
    const quarn_render::WaterField& b = rebuilt.field();
    std::size_t wet = 0;
    for (std::size_t i = 0; i < a.top.size(); ++i) {
        ASSERT_EQ(a.top[i], b.top[i]) << i;
        ASSERT_EQ(a.bottom[i], b.bottom[i]) << i;
        ASSERT_EQ(a.smoothed[i], b.smoothed[i]) << i;
        ASSERT_EQ(a.agitation[i], b.agitation[i]) << i;
        ASSERT_EQ(a.flow[i], b.flow[i]) << i;
        wet += a.top[i] != kDry ? 1 : 0;
    }
    EXPECT_GT(wet, 15000u);
}

TEST(ColumnSurfaces, ClearKeepsTheWindowAndMarksTheFieldReplaced) {
    auto surfaces = ColumnSurfaces::create(kSurfaceT0);
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 1.0)}, kSurfaceT0);
    EXPECT_FALSE(surfaces.clear()); // no window yet
    EXPECT_FALSE(surfaces.take_field_replaced());
    surfaces.recentre(128.0, 0.0, 128.0);
    surfaces.take_field_replaced();
    surfaces.apply_update(0, 0, 0, std::vector{span(0, 0, 1.0)}, kSurfaceT0);
    surfaces.animate(1.0);
    EXPECT_TRUE(surfaces.clear());
    EXPECT_TRUE(surfaces.take_field_replaced());
    EXPECT_TRUE(surfaces.window_origin());
    EXPECT_TRUE(surfaces.tiles().empty());
    EXPECT_EQ(surfaces.field().top[0], kDry);
    EXPECT_FALSE(surfaces.height_at_locked(0.1, 0.5, 0.1));
}

} // namespace
} // namespace quarn_replica
