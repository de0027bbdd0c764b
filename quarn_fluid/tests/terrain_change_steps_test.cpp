// Steps after terrain changes next to moving water: every kind of change renumbers segments and
// links while the step's work lists hold the old numbers, and the water must come through whole.

#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quarn_core/splitmix.hpp>

#include "fluid_fixtures.hpp"

namespace terrain_change_steps {
namespace {

using namespace quarn_fluid::columns;
using fluid_fixtures::MaskTerrain;

constexpr double kStepDt = 1.0 / 60.0;

// A stream over three tiles in x, every region kept awake; with `sleepy` steady regions fall
// asleep, so their segments are frozen when the terrain changes.
struct Stream {
    WaterColumns model;
    std::shared_ptr<MaskTerrain> terrain;
    double total = 0.0;
};

Stream flowing_stream(bool sleepy = false) {
    WaterColumnsConfig c = fluid_fixtures::config();
    c.calm_ticks_to_idle = 1u << 30;
    if (sleepy) {
        c.sleep_min_samples = 8;
        c.sleep_volume_tolerance = 2.0;
        c.settle_drift_base = 1.0f;
        c.settle_drift_per_throughput = 1.0f;
        c.settle_net_flow_tolerance = 4.0f;
        c.sleep_tolerance_base = 1.0f;
    }
    Stream s{fluid_fixtures::stream_pond(3, 1, c), nullptr, 0.0};
    s.terrain = std::const_pointer_cast<MaskTerrain>(std::dynamic_pointer_cast<const MaskTerrain>(lists(s.model).terrain));
    for (int i = 0; i < 40; ++i)
        s.model.step(kStepDt);
    s.total = s.model.total_volume_cells();
    return s;
}

// The largest absolute flow of the model: the water is moving when the change comes.
float largest_flow(const WaterColumns& model) {
    float largest = 0.0f;
    for (const float f : lists(model).flows)
        largest = std::max(largest, std::fabs(f));
    return largest;
}

using CellRule = std::function<bool(int x, int y, int z, bool solid)>;

// Rewrites the tile's mask cell by cell and tells the model.
void edit_tile(Stream& s, WaterTileKey tile, const CellRule& rule) {
    TileSolidMask& mask = s.terrain->masks.at(tile);
    const int h = s.terrain->height();
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 32; ++x) {
                std::uint8_t& cell = mask[(std::size_t(z) * std::size_t(h) + std::size_t(y)) * 32 + std::size_t(x)];
                cell = rule(x, y, z, cell != 0) ? 1 : 0;
            }
    s.model.terrain_changed(std::vector<WaterTileKey>{tile});
}

// Steps n times; the water stays what it was at every step.
void step_conserving(Stream& s, int n) {
    for (int i = 0; i < n; ++i) {
        ASSERT_NO_THROW(s.model.step(kStepDt)) << "step " << i;
        ASSERT_NEAR(s.model.total_volume_cells(), s.total, 1e-9 * s.total) << "step " << i;
    }
}

TEST(TerrainChangeSteps, EveryKindOfChangeNextToMovingWater) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> change;
    };
    const WaterTileKey middle{1, 0}, source{0, 0};
    const Case cases[] = {
        {"wall across the flowing channel",
         [&](Stream& s) { edit_tile(s, middle, [](int x, int, int, bool solid) { return solid || x == 8; }); }},
        {"tile loses its terrain and gets it back",
         [&](Stream& s) {
             const TileSolidMask kept = s.terrain->masks.at(middle);
             s.terrain->masks.erase(middle);
             s.model.terrain_changed(std::vector<WaterTileKey>{middle});
             step_conserving(s, 10);
             s.terrain->masks[middle] = kept;
             s.model.terrain_changed(std::vector<WaterTileKey>{middle});
         }},
        {"segments split under water, then merge again",
         [&](Stream& s) {
             edit_tile(s, source, [](int, int y, int, bool solid) { return solid || y == 18; });
             step_conserving(s, 10);
             edit_tile(s, source, [](int, int y, int, bool solid) { return solid && y != 18; });
         }},
        {"ice over moving water breaks",
         [&](Stream& s) {
             // A layer two cells thick just above the stream's bed; it freezes, then gives way.
             edit_tile(s, middle, [](int, int y, int, bool solid) { return solid || y == 12 || y == 13; });
             step_conserving(s, 10);
             edit_tile(s, middle, [](int, int y, int, bool solid) { return solid && y != 12 && y != 13; });
         }},
        {"wall removed where it stood",
         [&](Stream& s) {
             edit_tile(s, middle, [](int x, int, int, bool solid) { return solid || x == 8; });
             step_conserving(s, 10);
             edit_tile(s, middle, [](int x, int y, int, bool solid) { return x == 8 ? y < 10 : solid; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s = flowing_stream();
        ASSERT_GT(largest_flow(s.model), 0.1f);
        c.change(s);
        step_conserving(s, 20);
    }
}

// Random boxes of rock dug or filled while the water runs, now and then a tile without terrain
// for a while: a few hundred steps, the water total checked at each.
TEST(TerrainChangeSteps, RandomEditsWhileTheWaterRuns) {
    std::uint64_t asleep_steps = 0;
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Every other seed lets regions sleep and edits seldom enough for them to fall asleep.
        const bool sleepy = seed % 2 == 0;
        Stream s = flowing_stream(sleepy);
        std::uint64_t rng = seed;
        const auto below = [&](std::uint64_t n) { return int(quarn_core::splitmix_next(rng) % n); };
        std::optional<std::pair<WaterTileKey, TileSolidMask>> missing;
        for (int step = 0; step < 300; ++step) {
            const int roll = below(sleepy ? 48 : 8);
            const WaterTileKey tile{below(3), 0};
            if (missing && roll == 0) {
                s.terrain->masks[missing->first] = std::move(missing->second);
                s.model.terrain_changed(std::vector<WaterTileKey>{missing->first});
                missing.reset();
            } else if (!missing && roll == 1) {
                missing.emplace(tile, s.terrain->masks.at(tile));
                s.terrain->masks.erase(tile);
                s.model.terrain_changed(std::vector<WaterTileKey>{tile});
            } else if (roll <= 4 && s.terrain->masks.contains(tile)) {
                const int x0 = below(32), z0 = below(32), y0 = below(32);
                const int w = 1 + below(12), d = 1 + below(32), h = 1 + below(8);
                const bool fill = below(2) == 0;
                edit_tile(s, tile, [&](int x, int y, int z, bool solid) {
                    const bool inside = x >= x0 && x < x0 + w && z >= z0 && z < z0 + d && y >= y0 && y < y0 + h;
                    return inside ? fill : solid;
                });
            }
            ASSERT_NO_THROW(s.model.step(kStepDt)) << "step " << step;
            ASSERT_NEAR(s.model.total_volume_cells(), s.total, 1e-9 * s.total) << "step " << step;
            asleep_steps += s.model.asleep_region_count() != 0 ? 1 : 0;
        }
    }
    EXPECT_GT(asleep_steps, 0u) << "no region fell asleep: nothing was frozen when the terrain changed";
}

} // namespace
} // namespace terrain_change_steps
