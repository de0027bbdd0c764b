#pragma once
// Terrains and set-ups for the column water driver's tests and benchmarks: bricks of row 0 cut by
// a predicate, isolated wells, and a walled pond that spills into a stream.

#include <cstdint>
#include <functional>
#include <vector>

#include <quarn_fluid/columns/water_columns_config.hpp>
#include <quarn_sim/water/column_water.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

#include "../../quarn_fluid/tests/fluid_config.hpp"

namespace water_fixtures {

using quarn_sim::column_water::ColumnWaterSetup;
using quarn_voxel::MaterialId;

inline constexpr MaterialId kRock = 1;

/// Whether terrain cell (x, y, z) is solid.
using SolidFn = std::function<bool(std::int64_t, std::int64_t, std::int64_t)>;

/// Brick row 0 over brick columns bx0..bx1 x bz0..bz1 (inclusive), each cell cut by `solid`.
inline quarn_voxel::Volume volume_of(std::int64_t bx0, std::int64_t bz0, std::int64_t bx1, std::int64_t bz1,
                                     const SolidFn& solid) {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bx = bx0; bx <= bx1; ++bx)
        for (std::int64_t bz = bz0; bz <= bz1; ++bz) {
            bool any_air = false, any_rock = false;
            for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i) {
                const bool rock = solid(bx * 32 + (i & 31), (i >> 5) & 31, bz * 32 + (i >> 10));
                cells[i] = rock ? kRock : quarn_voxel::kAir;
                any_air = any_air || !rock;
                any_rock = any_rock || rock;
            }
            auto brick = any_air && any_rock ? quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false)
                                             : quarn_voxel::Brick::uniform(any_rock ? kRock : quarn_voxel::kAir,
                                                                           quarn_voxel::Revision{1});
            (void)volume.insert_brick({bx, 0, bz}, std::move(brick));
        }
    return volume;
}

/// The model's parameters with every field named; no level of detail, no sleeping.
inline quarn_fluid::columns::WaterColumnsConfig params(std::uint32_t column_width = 1) {
    return fluid_fixtures::config(column_width);
}

/// Range 0..32 with the given parameters.
inline ColumnWaterSetup setup_over(std::uint32_t column_width = 1) {
    ColumnWaterSetup s;
    s.bottom = 0;
    s.top = 32;
    s.model_params = params(column_width);
    return s;
}

struct Well {
    std::int64_t x = 0;
    std::int64_t z = 0;
    /// Air from this row up to the top.
    std::int64_t floor = 0;
};

/// Brick column (0, 0) solid but for the wells: one-column shafts open to the top.
inline quarn_voxel::Volume wells_volume(std::vector<Well> wells) {
    return volume_of(0, 0, 0, 0, [wells](std::int64_t x, std::int64_t y, std::int64_t z) {
        for (const Well& w : wells)
            if (w.x == x && w.z == z)
                return y < w.floor;
        return true;
    });
}

/// Tile (0, 0): a basin (floor 4, walls to 12) with a notch at row 8 in its +x wall (z 14..17);
/// tile (1, 0): a stream bed at row 6 between walls at z 12 and z 19, closed at x 63.
inline bool pond_and_stream_rock(std::int64_t x, std::int64_t y, std::int64_t z) {
    if (x < 32) {
        if (y < 4)
            return true;
        const bool notch = x == 31 && z >= 14 && z <= 17;
        if (x == 0 || x == 31 || z == 0 || z == 31)
            return y < (notch ? 8 : 12);
        return false;
    }
    if (z <= 12 || z >= 19 || x == 63)
        return y < 12;
    return y < 6;
}

inline quarn_voxel::Volume pond_and_stream_volume() { return volume_of(0, 0, 1, 0, pond_and_stream_rock); }

/// The pond filled to row 9 with a spring of two cells per second.
inline ColumnWaterSetup pond_and_stream_setup() {
    ColumnWaterSetup s = setup_over(1);
    for (std::int64_t x = 1; x <= 30; ++x)
        for (std::int64_t z = 1; z <= 30; ++z)
            s.initial_columns.push_back({x, z, 3, 9});
    s.springs.push_back({{10, 5, 10}, 2.0});
    return s;
}

} // namespace water_fixtures
