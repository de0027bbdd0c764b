/*
 * Checks the search for the surface cell of one column against a table of start cells and optional
 * boxes. The volume is flat ground whose top solid cell is at y 9, so a successful search gives y
 * 10. A search ends in one of three ways: a cell, nothing, or a flag saying that the scan met
 * cells that are not resident.
 */
#include <quarn_ecology/core/surface_cell_in_column.hpp>

#include <gtest/gtest.h>

#include "ecology_fixtures.hpp"

namespace {

using quarn_ecology::core::CellBox;
using quarn_ecology::core::surface_cell_in_column;
using quarn_ecology::core::SurfaceSearch;
using quarn_voxel::GlobalCell;
namespace fx = quarn_ecology::test;

TEST(SurfaceProbe, FindsTheAirCellOnTheTopmostSolidCellInReach) {
    // Ground y < 10 in bricks y 0..=3 (cells up to 127); brick (2, 0, 2) is not resident.
    auto terrain = fx::flat_volume(4, 4, fx::kGround, fx::kSoil, 3);
    terrain.remove_brick({2, 0, 2});
    const SurfaceSearch ground{GlobalCell{60, 10, 60}, false};
    const SurfaceSearch nothing{};
    const SurfaceSearch unloaded{std::nullopt, true};
    struct Case {
        const char* name;
        GlobalCell from;
        std::optional<CellBox> box;
        SurfaceSearch expected;
    };
    // The reach is 32 cells each way: from y 41 the scan still gets down to the solid cell at 9,
    // from 42 it stops at 10. A box narrows the range first: from y 100 the reach would leave the
    // resident bricks at 132, yet a box ending at 30 leaves no cell to read.
    const Case cases[] = {
        {"at the surface", {60, 10, 60}, std::nullopt, ground},
        {"solid cell at the bottom of the reach", {60, 41, 60}, std::nullopt, ground},
        {"air down to the bottom of the reach", {60, 42, 60}, std::nullopt, nothing},
        {"air cell at the top of the reach", {60, -22, 60}, std::nullopt, ground},
        {"solid cell at the top tests the cell above the reach", {60, -23, 60}, std::nullopt, ground},
        {"buried deeper", {60, -24, 60}, std::nullopt, nothing},
        {"scan into a missing brick", {80, 10, 80}, std::nullopt, unloaded},
        {"scan beyond the resident bricks", {60, 100, 60}, std::nullopt, unloaded},
        {"far above", {60, INT64_MAX - 3, 60}, std::nullopt, unloaded},
        {"inside a box", {60, 20, 60}, CellBox{{0, 0, 0}, {127, 30, 127}}, ground},
        {"column outside the box", {60, 20, 60}, CellBox{{61, 0, 0}, {127, 30, 127}}, nothing},
        {"the air cell above the box", {60, 20, 60}, CellBox{{0, 0, 0}, {127, 9, 127}}, nothing},
        {"an empty box range", {60, 100, 60}, CellBox{{0, 0, 0}, {127, 30, 127}}, nothing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(surface_cell_in_column(terrain, c.from, c.box), c.expected) << c.name;
}

} // namespace
