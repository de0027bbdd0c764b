// Publishing a model of one water column per 4 x 4 terrain cells.

#include <quarn_sim/water/column_water.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "column_water_test_access.hpp"
#include "water_test_terrain.hpp"

namespace {

using namespace quarn_sim::column_water;

ColumnWater coarse_driver(const quarn_voxel::Volume& volume, const ColumnWaterSetup& s) {
    auto water = ColumnWater::setup(volume, s);
    EXPECT_TRUE(water.has_value()) << water.error().message();
    return std::move(*water);
}

// Sets the water of the lowest segment of coarse column (x, z) (coarse column coordinates).
void coarse_set_volume(WaterState& state, std::int64_t x, std::int64_t z, double volume) {
    const auto range = state.model.column_segment_range(x, z);
    ASSERT_TRUE(range.has_value());
    ASSERT_LT(range->first, range->second);
    state.model.set_segment_volume(range->first, volume);
}

// The spans of a frame tile by local column.
std::map<std::uint16_t, WaterSpan> coarse_spans_by_column(const WaterFrame& frame, WaterTileKey tile) {
    std::map<std::uint16_t, WaterSpan> out;
    const auto found = frame.regions.find(tile);
    if (found == frame.regions.end())
        return out;
    for (const WaterSpan& s : *found->second->spans) {
        EXPECT_FALSE(out.contains(s.column)) << "one span per column here";
        out[s.column] = s;
    }
    return out;
}

TEST(ColumnWaterCoarse, CoarseColumnLandsInItsFineTile) {
    // Coarse column (9, 17) of coarse tile (1, 2): terrain cells x 164..167, z 324..327.
    const auto volume = water_fixtures::volume_of(4, 8, 7, 11, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return !(x >= 164 && x <= 167 && z >= 324 && z <= 327 && y >= 10);
    });
    ColumnWaterSetup s = water_fixtures::setup_over(4);
    s.sinks = {{165, 31, 325}}; // loads the tile
    ColumnWater water = coarse_driver(volume, s);
    auto& shared = *ColumnWaterTestAccess::shared(water);
    std::lock_guard lock(shared.water_lock);
    coarse_set_volume(shared.water, 32 + 9, 64 + 17, 1.5);
    const auto [frame, count] = publish_frame(shared, shared.water, *shared.report.latest, std::nullopt);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(frame->regions.size(), 1u);
    const auto& entry = *frame->regions.begin()->second;
    EXPECT_EQ(entry.tile, (WaterTileKey{5, 10}));
    EXPECT_EQ(entry.source, (WaterTileKey{1, 2}));
    ASSERT_TRUE(entry.spans.has_value());
    ASSERT_EQ(entry.spans->size(), 16u);
    std::size_t k = 0;
    for (std::uint16_t fz = 0; fz < 4; ++fz)
        for (std::uint16_t fx = 0; fx < 4; ++fx)
            EXPECT_EQ((*entry.spans)[k++], (WaterSpan{10, 32, std::uint16_t((4 + fz) * 32 + 4 + fx), 192, 0}));
}

// Coarse tile (0, 0), all rock but for three coarse columns:
//   A (1, 1), cells x 4..7, z 4..7: air from row 10; a rock ledge at row 13 in cell (5, 5);
//   B (2, 1), cells x 8..11, z 4..7: air from row 9 (cell (8, 5) from row 8); rock pillars in
//     cells (9, 4), (9, 6) and (10, 5) make the coarse column solid, so it stays dry, and leave
//     cell (9, 5) reachable only through (8, 5);
//   C (1, 2), cells x 4..7, z 8..11: air from row 10.
quarn_voxel::Volume coarse_scene_volume() {
    return water_fixtures::volume_of(0, 0, 3, 3, [](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (x >= 4 && x <= 7 && z >= 4 && z <= 7)
            return y < 10 || (x == 5 && z == 5 && y == 13);
        if (x >= 8 && x <= 11 && z >= 4 && z <= 7) {
            if ((x == 9 && (z == 4 || z == 6)) || (x == 10 && z == 5))
                return true;
            return y < (x == 8 && z == 5 ? 8 : 9);
        }
        if (x >= 4 && x <= 7 && z >= 8 && z <= 11)
            return y < 10;
        return true;
    });
}

// The scene at width 4, its tile loaded by a sink.
ColumnWater coarse_scene_driver(const quarn_voxel::Volume& volume, std::function<void(ColumnWaterSetup&)> change = {}) {
    ColumnWaterSetup s = water_fixtures::setup_over(4);
    s.sinks = {{5, 31, 5}};
    if (change)
        change(s);
    return coarse_driver(volume, s);
}

TEST(ColumnWaterCoarse, InterpolationFitAndSpill) {
    const auto volume = coarse_scene_volume();
    struct Case {
        const char* name;
        double c_volume; // C's surface is 10 + this
        // Depth codes of A's cells with fz = 2 and fz = 3 (fz = 0, 1 always see S0 = 11.5).
        std::uint16_t row2, row3;
    };
    const Case cases[] = {
        {"equal neighbour surface", 1.5, 192, 192},
        {"a neighbour a cell higher is ignored", 2.5, 192, 192},
        {"a neighbour half a cell higher", 2.0, 200, 216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnWater water = coarse_scene_driver(volume);
        auto& shared = *ColumnWaterTestAccess::shared(water);
        std::lock_guard lock(shared.water_lock);
        coarse_set_volume(shared.water, 1, 1, 1.5);
        coarse_set_volume(shared.water, 1, 2, c.c_volume);
        const auto [frame, count] = publish_frame(shared, shared.water, *shared.report.latest, std::nullopt);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->changed, (std::vector<WaterTileKey>{WaterTileKey{0, 0}}));
        const auto spans = coarse_spans_by_column(*frame, {0, 0});
        // A: every terrain-cell column wet; the ledge cell keeps the air span that holds the surface.
        for (std::uint16_t z = 4; z <= 7; ++z)
            for (std::uint16_t x = 4; x <= 7; ++x) {
                SCOPED_TRACE(testing::Message() << "cell " << x << ", " << z);
                const auto found = spans.find(std::uint16_t(z * 32 + x));
                ASSERT_NE(found, spans.end());
                const std::uint16_t expected = z == 6 ? c.row2 : z == 7 ? c.row3 : 192;
                EXPECT_EQ(found->second.depth, expected);
                EXPECT_EQ(found->second.floor, 10);
                EXPECT_EQ(found->second.top, x == 5 && z == 5 ? 13 : 32);
            }
        // B: water spills in at depth 11.5 - 9 over the cells whose air starts one row below A's
        // floor; the cell from row 8, the pillars and the cell behind them get none.
        for (std::uint16_t z = 4; z <= 7; ++z)
            for (std::uint16_t x = 8; x <= 11; ++x) {
                SCOPED_TRACE(testing::Message() << "cell " << x << ", " << z);
                const auto found = spans.find(std::uint16_t(z * 32 + x));
                const bool pillar = (x == 9 && (z == 4 || z == 6)) || (x == 10 && z == 5);
                if ((x == 8 && z == 5) || (x == 9 && z == 5) || pillar) {
                    EXPECT_EQ(found, spans.end());
                    continue;
                }
                ASSERT_NE(found, spans.end());
                EXPECT_EQ(found->second, (WaterSpan{9, 32, std::uint16_t(z * 32 + x), 320, 0}));
            }
    }
}

TEST(ColumnWaterCoarse, UnchangedContentIsSkippedUntilItChanges) {
    const auto volume = coarse_scene_volume();
    ColumnWater water = coarse_scene_driver(volume);
    auto& shared = *ColumnWaterTestAccess::shared(water);
    std::lock_guard lock(shared.water_lock);
    coarse_set_volume(shared.water, 1, 1, 1.5);
    auto [first, first_count] = publish_frame(shared, shared.water, *shared.report.latest, std::nullopt);
    ASSERT_NE(first, nullptr);
    const std::uint64_t hash = shared.water.content_hashes.at({0, 0});

    const auto [same, same_count] = publish_frame(shared, shared.water, *first, std::vector<WaterTileKey>{{0, 0}});
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(same_count, 0u);
    EXPECT_EQ(shared.water.content_hashes.at({0, 0}), hash);

    coarse_set_volume(shared.water, 1, 1, 1.75);
    const auto [next, next_count] = publish_frame(shared, shared.water, *first, std::vector<WaterTileKey>{{0, 0}});
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->changed, (std::vector<WaterTileKey>{WaterTileKey{0, 0}}));
    EXPECT_NE(shared.water.content_hashes.at({0, 0}), hash);
    EXPECT_EQ(coarse_spans_by_column(*next, {0, 0}).at(4 * 32 + 4).depth, 224);
}

TEST(ColumnWaterCoarse, FarTilesWaitForTheirTier) {
    const auto volume = coarse_scene_volume();
    ColumnWater water = coarse_scene_driver(volume, [](ColumnWaterSetup& s) {
        s.model_params.tier2_distance = 1.0f;
        s.model_params.tier4_distance = 2.0f;
        s.model_params.tier8_distance = 1e9f;
    });
    auto& shared = *ColumnWaterTestAccess::shared(water);
    std::lock_guard lock(shared.water_lock);
    WaterState& state = shared.water;
    const std::pair<double, double> observer[] = {{1000.0, 0.0}};
    state.model.set_observers(observer);
    ASSERT_EQ(state.model.lod_tier(0, 0), 4u);
    state.publication_count = 5;
    const WaterTileKey tile{0, 0};
    EXPECT_TRUE(defer_by_detail(state, std::span(&tile, 1)).empty()); // n = 6
    EXPECT_EQ(state.deferred, std::set<WaterTileKey>{tile});
    EXPECT_TRUE(defer_by_detail(state, {}).empty()); // n = 7
    EXPECT_EQ(defer_by_detail(state, {}), std::vector<WaterTileKey>{tile}); // n = 8
    EXPECT_TRUE(state.deferred.empty());
    // Listed twice, published once.
    state.model.set_observers({});
    const WaterTileKey twice[] = {tile, tile};
    EXPECT_EQ(defer_by_detail(state, twice), std::vector<WaterTileKey>{tile});
}

} // namespace
