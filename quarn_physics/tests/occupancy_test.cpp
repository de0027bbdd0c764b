/*
 * Checks how an occupancy grid is cut out of a voxel volume and what is computed from it. Most
 * extraction tests build a volume of bricks in different storage kinds, extract an inclusive box
 * of cells, and compare the result with a grid assembled from single samples, which serves as the
 * reference. Others cover the refusals: empty or oversized boxes, then the first cell that cannot
 * be read, after which the output grid must be empty. The remaining tests build small grids from
 * parts and check counts, cell order, mass, inertia and sample points against numbers worked by
 * hand.
 */
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_physics {
namespace {

using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::Revision;
using quarn_voxel::Volume;
using quarn_core::VolumeId;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A brick whose cells follow a pattern of several materials (stored dense or as a palette).
Brick patterned_brick(int seed, bool allow_palette) {
    // One entry per cell of a 32 x 32 x 32 brick, x varying fastest, then y, then z. Index 3137 =
    // 1 + 2 * 32 + 3 * 1024 is cell (1, 2, 3).
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::uint32_t n = 0; n < cells.size(); ++n) {
        const std::uint32_t x = n & 31, y = (n >> 5) & 31, z = n >> 10;
        // A negative seed wraps to a large unsigned number, which is well defined, and h still
        // lands in 0..4.
        const std::uint32_t h = (x * 7 + y * 13 + z * 3 + static_cast<std::uint32_t>(seed)) % 5;
        // h of 0 or 1 becomes air, the rest materials 2..4. When no palette is allowed, odd x adds
        // 300: cell (1, 0, 0) with seed 1 has h = 8 % 5 = 3 and gets 303, where the palette
        // variant with the same seed gets 3.
        cells[n] = h < 2 ? 0 : static_cast<MaterialId>(h + (allow_palette ? 0 : 300 * (x & 1)));
    }
    return Brick::from_cells(cells, Revision{1}, false, allow_palette);
}

// A palette brick of materials `base` + 2..4 and `other`: an offset palette from `base` when
// `other` is `base`, one in first-seen order when the two lie far apart.
Brick palette_brick(MaterialId base, MaterialId other) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::uint32_t n = 0; n < cells.size(); ++n) {
        const std::uint32_t x = n & 31, y = (n >> 5) & 31, z = n >> 10;
        const std::uint32_t h = (x * 5 + y * 11 + z * 7) % 5;
        // With 300 and 300 the brick holds 300, 302, 303 and 304 and no air at all, so the lowest
        // palette entry is solid too. With 1000 and 0, the cells with h below 2 are air and the
        // others 1002..1004.
        cells[n] = h < 2 ? other : static_cast<MaterialId>(base + h);
    }
    return Brick::from_cells(cells, Revision{1}, false, true);
}

// Two by three by one bricks: dense, palette, uniform stone, uniform air, then a solid offset
// palette above zero and a first-seen palette.
Volume mixed_volume() {
    // The bricks cover cells 0..63 in x, 0..95 in y and 0..31 in z. The checks are EXPECT because
    // ASSERT can only be used in functions that return void.
    Volume v(VolumeId{1});
    EXPECT_TRUE(v.insert_brick({0, 0, 0}, patterned_brick(1, false)));
    EXPECT_TRUE(v.insert_brick({1, 0, 0}, patterned_brick(2, true)));
    EXPECT_TRUE(v.insert_brick({0, 1, 0}, Brick::uniform(7, Revision{1})));
    EXPECT_TRUE(v.insert_brick({1, 1, 0}, Brick::uniform(0, Revision{1})));
    EXPECT_TRUE(v.insert_brick({0, 2, 0}, palette_brick(300, 300)));
    EXPECT_TRUE(v.insert_brick({1, 2, 0}, palette_brick(1000, 0)));
    return v;
}

// The grid of a box assembled cell by cell from the volume's own samples.
OccupancyGrid sampled_grid(const Volume& v, GlobalCell min, GlobalCell max) {
    OccupancyGrid g;
    g.origin = min;
    // Both corners belong to the box, hence the + 1: 0..31 makes 32 cells, and min == max makes
    // one.
    g.dims = {static_cast<std::uint32_t>(max.x - min.x + 1), static_cast<std::uint32_t>(max.y - min.y + 1),
              static_cast<std::uint32_t>(max.z - min.z + 1)};
    for (std::uint32_t k = 0; k < g.dims[2]; ++k)
        for (std::uint32_t j = 0; j < g.dims[1]; ++j)
            for (std::uint32_t i = 0; i < g.dims[0]; ++i) {
                // Counting offsets from `min` keeps the coordinates within the box, so this also
                // works for a box that ends at kI64Max, where a loop running up to `max` inclusive
                // would overflow.
                const auto s = v.sample({min.x + i, min.y + j, min.z + k});
                EXPECT_TRUE(s && !s->is_unavailable());
                // Pushed with x innermost, the order the grid's arrays use; air gets material 0
                // whatever the sample holds.
                g.solid.push_back(s->is_solid() ? 1 : 0);
                g.materials.push_back(s->is_solid() ? s->material : 0);
            }
    return g;
}

// The array comparisons cover length as well as content, so a grid without materials does not
// equal one that has them.
void expect_same_grid(const OccupancyGrid& a, const OccupancyGrid& b) {
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(a.dims, b.dims);
    EXPECT_EQ(a.solid, b.solid);
    EXPECT_EQ(a.materials, b.materials);
}

TEST(OccupancyExtract, MatchesCellSamplesOnEveryPath) {
    const Volume v = mixed_volume();
    struct Case {
        GlobalCell min, max;
    };
    // The boxes are chosen by the way rows break at brick borders. In the 29-cell case x runs
    // 3..60, which splits into 3..31 and 32..60; in the 2-cell case 30..33 splits into 30..31 and
    // 32..33.
    const Case cases[] = {
        {{0, 0, 0}, {31, 31, 31}},   // whole dense brick: the shortcut
        {{32, 0, 0}, {63, 31, 31}},  // whole palette brick: the shortcut
        {{0, 32, 0}, {31, 63, 31}},  // whole uniform brick: the shortcut
        {{5, 3, 2}, {60, 50, 9}},    // across all four storage kinds
        {{31, 31, 0}, {32, 32, 0}},  // one cell of each brick
        {{10, 40, 7}, {10, 40, 7}},  // a single cell
        {{3, 60, 1}, {60, 95, 30}},  // rows of 29 cells in both palette kinds
        {{30, 66, 0}, {33, 70, 5}},  // rows of 2 cells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min.x << "," << c.min.y << "," << c.min.z);
        auto grid = OccupancyGrid::extract(v, c.min, c.max);
        // Fatal, because the grid is dereferenced below and then reused as the target of the
        // second extraction.
        ASSERT_TRUE(grid) << grid.error().message();
        const OccupancyGrid sampled = sampled_grid(v, c.min, c.max);
        expect_same_grid(*grid, sampled);
        // The solid flags alone, into a grid that held materials before.
        ASSERT_TRUE(OccupancyGrid::extract_solid_into(v, c.min, c.max, *grid));
        EXPECT_EQ(grid->origin, sampled.origin);
        EXPECT_EQ(grid->dims, sampled.dims);
        EXPECT_EQ(grid->solid, sampled.solid);
        // The solid-only extraction must drop the materials left from the first one; stale ids of
        // the same length would otherwise look valid.
        EXPECT_TRUE(grid->materials.empty());
    }
}

TEST(OccupancyExtract, ShortcutEqualsGeneralPath) {
    // The same brick seen whole (shortcut) and as part of a two-brick box (general path).
    const Volume v = mixed_volume();
    auto whole = OccupancyGrid::extract(v, {32, 0, 0}, {63, 31, 31});
    // Twice as wide in x, so the palette brick starts at i = 32 here and the rows of the two grids
    // have different strides.
    auto wide = OccupancyGrid::extract(v, {0, 0, 0}, {63, 31, 31});
    ASSERT_TRUE(whole && wide);
    for (std::uint32_t k = 0; k < 32; ++k)
        for (std::uint32_t j = 0; j < 32; ++j)
            for (std::uint32_t i = 0; i < 32; ++i) {
                // Fatal, so that a mismatch stops at the first differing cell instead of reporting
                // up to 32768 of them.
                ASSERT_EQ(whole->materials[whole->index(i, j, k)], wide->materials[wide->index(i + 32, j, k)]);
                ASSERT_EQ(whole->solid[whole->index(i, j, k)], wide->solid[wide->index(i + 32, j, k)]);
            }
}

TEST(OccupancyExtract, ErrorsAndTheirTexts) {
    // Only bricks (0, 0, 0) and (0, 0, 1) are present, so cells 0..31 in x and y and 0..63 in z
    // can be read.
    Volume v(VolumeId{1});
    ASSERT_TRUE(v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1})));
    ASSERT_TRUE(v.insert_brick({0, 0, 1}, Brick::uniform(1, Revision{1})));
    // The bounds are inclusive brick coordinates: this volume admits the one brick (0, 0, 0), and
    // cell -1 lies outside them. That too is reported as not resident.
    Volume bounded(VolumeId{2}, quarn_voxel::VolumeBounds{{0, 0, 0}, {0, 0, 0}});
    ASSERT_TRUE(bounded.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{1})));
    struct Case {
        const Volume* volume;
        GlobalCell min, max;
        OccupancyError error;
        const char* text;
    };
    // An extent is max - min + 1 on an axis, so 4 to -1 gives -4. The full int64 range has 2^64
    // cells, which wraps to 0 and is refused as empty; a max far below min is reported as the
    // smallest int64. The budget case also spans absent bricks, yet the budget error is expected:
    // size is checked before residency.
    const Case cases[] = {
        {&v, {4, 0, 0}, {3, 0, 0}, {OccupancyError::EmptyExtent{{0, 1, 1}}},
         "occupancy region has empty extent [0, 1, 1]"},
        {&v, {4, 0, 0}, {-1, 2, 0}, {OccupancyError::EmptyExtent{{-4, 3, 1}}},
         "occupancy region has empty extent [-4, 3, 1]"},
        {&v, {kI64Min, 0, 0}, {kI64Max, 0, 0}, {OccupancyError::EmptyExtent{{0, 1, 1}}},
         "occupancy region has empty extent [0, 1, 1]"},
        // Max below min across the wrap: the wrapped difference (11) is no extent.
        {&v, {kI64Max - 5, 0, 0}, {kI64Min + 5, 0, 0}, {OccupancyError::EmptyExtent{{kI64Min, 1, 1}}},
         "occupancy region has empty extent [-9223372036854775808, 1, 1]"},
        {&v, {0, kI64Max, 0}, {0, kI64Min, 0}, {OccupancyError::EmptyExtent{{1, kI64Min, 1}}},
         "occupancy region has empty extent [1, -9223372036854775808, 1]"},
        {&v, {0, 0, 0}, {255, 255, 128}, {OccupancyError::CellBudget{8454144, 8388608}},
         "occupancy region 8454144 cells exceeds the 8388608 cell budget"},
        // Brick (1, 0, 0) is absent: the first of its cells in z, y, x order is (32, 0, 0).
        {&v, {30, 0, 0}, {33, 1, 1}, {OccupancyError::NotResident{{32, 0, 0}}}, "cell [32, 0, 0] is not resident"},
        // Bricks (0, 1, z) are absent: the first of their cells in z, y, x order is (0, 32, 31).
        {&v, {0, 30, 31}, {1, 33, 32}, {OccupancyError::NotResident{{0, 32, 31}}},
         "cell [0, 32, 31] is not resident"},
        {&bounded, {-1, 0, 0}, {1, 0, 0}, {OccupancyError::NotResident{{-1, 0, 0}}},
         "cell [-1, 0, 0] is not resident"},
    };
    for (const Case& c : cases) {
        auto grid = OccupancyGrid::extract(*c.volume, c.min, c.max);
        ASSERT_FALSE(grid) << c.text;
        EXPECT_EQ(grid.error(), c.error);
        EXPECT_EQ(grid.error().message(), c.text);
    }
    // Built by hand, since none of the extractions above yields this kind; only its text is
    // checked.
    EXPECT_EQ(OccupancyError{OccupancyError::OriginUnrepresentable{}}.message(),
              "physics origin cannot be represented in this occupancy grid's cell frame");
}

// The first cell of the box, in z, y, x order, that the volume cannot read; none when all can.
std::optional<GlobalCell> first_unreadable(const Volume& v, GlobalCell min, GlobalCell max) {
    // The nesting defines what "first" means: x runs fastest and z slowest. The inclusive loops
    // need a `max` below kI64Max in order to end.
    for (std::int64_t z = min.z; z <= max.z; ++z)
        for (std::int64_t y = min.y; y <= max.y; ++y)
            for (std::int64_t x = min.x; x <= max.x; ++x) {
                const auto s = v.sample({x, y, z});
                // A cell is unreadable when there is no sample at all or when the sample is marked
                // unavailable; the extraction must treat both alike.
                if (!s || s->is_unavailable())
                    return GlobalCell{x, y, z};
            }
    return std::nullopt;
}

TEST(OccupancyExtract, RefusalsNameTheFirstUnreadableCellOfHolesOfEveryKind) {
    // Three by three by three bricks in bounds of four on each axis, with an absent brick, a failed
    // one, and the bound's far layer beyond them.
    Volume v(VolumeId{1}, quarn_voxel::VolumeBounds{{-1, -1, -1}, {2, 2, 1}});
    for (std::int64_t z = -1; z <= 1; ++z)
        for (std::int64_t y = -1; y <= 1; ++y)
            for (std::int64_t x = -1; x <= 1; ++x)
                ASSERT_TRUE(v.insert_brick({x, y, z}, patterned_brick(static_cast<int>(x + 3 * y + 9 * z), false)));
    // Leaves a hole at cells 32..63 in x and 0..31 in y and z. The first case meets it at (32, 0,
    // 0): its layers with negative z and its rows with negative y can still be read.
    v.remove_brick({1, 0, 0});
    // Takes the place of the patterned brick inserted above, so cells (0..31, 32..63, -32..-1)
    // belong to a brick that is there but has no data.
    ASSERT_TRUE(v.insert_failed({0, 1, -1}));
    struct Case {
        GlobalCell min, max;
    };
    const Case cases[] = {
        {{20, -5, -5}, {40, 5, 5}},      // the absent brick, reached in the first row of its layer
        {{-10, 20, -40}, {10, 40, -20}}, // the failed brick
        {{-10, 20, -40}, {40, 40, 5}},   // both: the failed one comes first in z
        {{-40, -40, 20}, {-20, 70, 40}}, // the bound in y, past rows that read
        {{-40, -40, -40}, {40, 40, 40}}, // the bound in z and both holes
        {{50, 50, 10}, {70, 70, 20}},    // a box in one brick outside the bounds
        {{33, 1, 1}, {34, 2, 2}},        // a box inside the absent brick
    };
    OccupancyGrid grid;
    for (const Case& c : cases) {
        const auto expected = first_unreadable(v, c.min, c.max);
        // Guards the table itself: a box that can be read in full would leave nothing to refuse.
        ASSERT_TRUE(expected) << c.min.x << " " << c.min.y << " " << c.min.z;
        for (const bool materials : {true, false}) {
            // Refills the shared grid with four readable bricks, 64 x 64 x 32 cells, before each
            // refusal. Without it, an empty grid after the refusal could be left over from the
            // round before.
            ASSERT_TRUE(OccupancyGrid::extract_into(v, {-32, -32, -32}, {31, 31, -1}, grid));
            auto refused = materials ? OccupancyGrid::extract_into(v, c.min, c.max, grid)
                                     : OccupancyGrid::extract_solid_into(v, c.min, c.max, grid);
            ASSERT_FALSE(refused);
            // Both entry points must name the same cell, the one the plain search found.
            EXPECT_EQ(refused.error(), (OccupancyError{OccupancyError::NotResident{*expected}}))
                << refused.error().message() << " for the box from " << c.min.x << " " << c.min.y << " " << c.min.z;
            EXPECT_EQ(grid.cell_count(), 0u);
            EXPECT_TRUE(grid.solid.empty() && grid.materials.empty());
        }
    }
}

TEST(OccupancyExtract, BoxesEndingAtTheCellLimits) {
    // The brick whose last cell is kI64Max: shifting by 5 divides by the brick edge of 32.
    constexpr std::int64_t kTopBrick = kI64Max >> 5;
    // The shift keeps the sign, and kI64Min is a multiple of 32, so this brick's first cell is
    // exactly kI64Min.
    constexpr std::int64_t kBottomBrick = kI64Min >> 5;
    Volume v(VolumeId{1});
    ASSERT_TRUE(v.insert_brick({0, kTopBrick, kTopBrick}, patterned_brick(3, false)));
    ASSERT_TRUE(v.insert_brick({0, kBottomBrick, kBottomBrick}, Brick::uniform(6, Revision{1})));
    struct Case {
        GlobalCell min, max;
    };
    // The first box has kI64Max as its last y and z, so code that forms max + 1 or steps past the
    // end would overflow. The second begins at kI64Min, where the same holds for min - 1.
    const Case cases[] = {
        {{0, kI64Max - 1, kI64Max - 2}, {3, kI64Max, kI64Max}},
        {{28, kI64Min, kI64Min}, {31, kI64Min + 1, kI64Min + 2}},
    };
    for (const Case& c : cases) {
        auto grid = OccupancyGrid::extract(v, c.min, c.max);
        ASSERT_TRUE(grid) << grid.error().message();
        expect_same_grid(*grid, sampled_grid(v, c.min, c.max));
    }
}

TEST(OccupancyExtract, IntoAGridReusesItsArrays) {
    const Volume v = mixed_volume();
    OccupancyGrid grid;
    // The largest box goes first: its 131072 cells set the capacity, and the boxes below need
    // 32768, 4 and 21504.
    ASSERT_TRUE(OccupancyGrid::extract_into(v, {0, 0, 0}, {63, 63, 31}, grid));
    expect_same_grid(grid, sampled_grid(v, {0, 0, 0}, {63, 63, 31}));
    // Taken after the first fill, since that one may allocate. Equal addresses later show that the
    // arrays were reused.
    const MaterialId* materials = grid.materials.data();
    const std::uint8_t* solid = grid.solid.data();
    struct Case {
        GlobalCell min, max;
    };
    const Case cases[] = {{{0, 0, 0}, {31, 31, 31}}, {{31, 31, 0}, {32, 32, 0}}, {{6, 4, 3}, {61, 51, 10}}};
    for (const Case& c : cases) {
        ASSERT_TRUE(OccupancyGrid::extract_into(v, c.min, c.max, grid));
        expect_same_grid(grid, sampled_grid(v, c.min, c.max));
        EXPECT_EQ(grid.materials.data(), materials);
        EXPECT_EQ(grid.solid.data(), solid);
    }
    // A refused box leaves no cells behind.
    auto refused = OccupancyGrid::extract_into(v, {0, 0, 0}, {0, 0, 40}, grid);
    ASSERT_FALSE(refused);
    // Brick (0, 0, 1) is absent, so the cells from z = 32 on cannot be read.
    EXPECT_TRUE(std::holds_alternative<OccupancyError::NotResident>(refused.error().value));
    EXPECT_EQ(grid.cell_count(), 0u);
    EXPECT_TRUE(grid.solid.empty() && grid.materials.empty());
}

TEST(OccupancyExtract, BudgetBoundaryAndSingleCell) {
    Volume v(VolumeId{1});
    for (std::int64_t z = 0; z < 4; ++z)
        for (std::int64_t y = 0; y < 8; ++y)
            for (std::int64_t x = 0; x < 8; ++x)
                ASSERT_TRUE(v.insert_brick({x, y, z}, Brick::uniform(z == 0 ? 3 : 0, Revision{1})));
    // 8 x 8 x 4 bricks make 256 x 256 x 128 = 8388608 cells, exactly the budget, so the limit
    // itself is allowed.
    auto full = OccupancyGrid::extract(v, {0, 0, 0}, {255, 255, 127});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cell_count(), kOccupancyCellBudget);
    EXPECT_EQ(full->solid_count(), 256u * 256u * 32u);
    auto one = OccupancyGrid::extract(v, {5, 6, 7}, {5, 6, 7});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->dims, (std::array<std::uint32_t, 3>{1, 1, 1}));
    EXPECT_EQ(one->materials, std::vector<MaterialId>{3});
}

TEST(OccupancyExtract, TightSolidBounds) {
    Volume v(VolumeId{1});
    ASSERT_TRUE(v.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{1})));
    // The result has two levels: an empty optional means there is no solid cell, while a value
    // holds either the grid or the error. An air brick and a volume without bricks both give the
    // empty optional.
    EXPECT_FALSE(OccupancyGrid::extract_solid_bounds(v).has_value());
    EXPECT_FALSE(OccupancyGrid::extract_solid_bounds(Volume(VolumeId{2})).has_value());

    Brick b;
    // Cells are local to the brick. In brick (-1, 0, 0) x shifts by -32, so 3 and 9 become -29 and
    // -23: 7 cells wide, with y 1..4 and z 5..6.
    b.set_cell({3, 4, 5}, 2);
    b.set_cell({9, 1, 6}, 2);
    ASSERT_TRUE(v.insert_brick({-1, 0, 0}, b));
    auto grid = OccupancyGrid::extract_solid_bounds(v);
    ASSERT_TRUE(grid.has_value() && grid->has_value());
    EXPECT_EQ((*grid)->origin, (GlobalCell{-29, 1, 5}));
    EXPECT_EQ((*grid)->dims, (std::array<std::uint32_t, 3>{7, 4, 2}));
    EXPECT_EQ((*grid)->solid_count(), 2u);

    // A uniform solid brick spans its whole cell range; the absent brick between fails.
    ASSERT_TRUE(v.insert_brick({1, 0, 0}, Brick::uniform(4, Revision{1})));
    ASSERT_TRUE(v.insert_brick({0, 0, 0}, Brick::uniform(4, Revision{1})));
    auto wide = OccupancyGrid::extract_solid_bounds(v);
    ASSERT_TRUE(wide.has_value() && wide->has_value());
    EXPECT_EQ((*wide)->origin, (GlobalCell{-29, 0, 0}));
    // x now runs from cell -29 to 63, the end of brick (1, 0, 0), which is 93 cells; the uniform
    // bricks stretch y and z to 0..31.
    EXPECT_EQ((*wide)->dims, (std::array<std::uint32_t, 3>{93, 32, 32}));
    v.remove_brick({0, 0, 0});
    auto holed = OccupancyGrid::extract_solid_bounds(v);
    // The solid cells on both sides still span the hole, so there is a box but it cannot be read:
    // the optional has a value, and that value is an error.
    ASSERT_TRUE(holed.has_value() && !holed->has_value());
    EXPECT_EQ(holed->error(), (OccupancyError{OccupancyError::NotResident{{0, 0, 0}}}));
}

TEST(OccupancyFromParts, ShapeChecks) {
    struct Case {
        std::array<std::uint32_t, 3> dims;
        std::size_t solid, materials;
        std::optional<OccupancyError> error;
    };
    // On a length mismatch the three numbers are the solid count, the material count and the cells
    // the dims ask for. The oversized dims come with empty arrays and still report the budget, so
    // that check precedes the lengths. The largest product is about 2^65 and needs the 128-bit
    // type.
    const Case cases[] = {
        {{2, 0, 3}, 0, 0, OccupancyError{OccupancyError::EmptyExtent{{2, 0, 3}}}},
        {{2, 2, 2}, 7, 8, OccupancyError{OccupancyError::EmptyExtent{{7, 8, 8}}}},
        {{2, 2, 2}, 8, 9, OccupancyError{OccupancyError::EmptyExtent{{8, 9, 8}}}},
        {{256, 256, 129}, 0, 0, OccupancyError{OccupancyError::CellBudget{8454144, 8388608}}},
        {{0xFFFFFFFF, 0xFFFFFFFF, 2}, 0, 0,
         OccupancyError{OccupancyError::CellBudget{quarn_core::u128{0xFFFFFFFF} * 0xFFFFFFFF * 2, 8388608}}},
        {{2, 2, 2}, 8, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        auto grid = OccupancyGrid::from_parts({1, 2, 3}, c.dims, std::vector<std::uint8_t>(c.solid, 1),
                                              std::vector<MaterialId>(c.materials, 9));
        if (c.error) {
            ASSERT_FALSE(grid);
            EXPECT_EQ(grid.error(), *c.error);
        } else {
            ASSERT_TRUE(grid);
            EXPECT_EQ(grid->origin, (GlobalCell{1, 2, 3}));
            EXPECT_EQ(grid->solid_count(), 8u);
        }
    }
}

TEST(OccupancyCells, ListingVisitorAndCounts) {
    // Byte 2 counts with its value, is listed, but is not visited (the visitor wants exactly 1).
    auto grid = OccupancyGrid::from_parts({0, 0, 0}, {2, 2, 1}, {0, 1, 2, 1}, {0, 4, 5, 6});
    ASSERT_TRUE(grid);
    // The count is the sum of the bytes, 0 + 1 + 2 + 1 = 4, while three cells are listed and two
    // visited.
    EXPECT_EQ(grid->solid_count(), 4u);
    EXPECT_EQ(grid->solid_cells(), (std::vector<LocalCell>{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    std::vector<std::array<std::uint32_t, 4>> seen;
    grid->for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId m) {
        seen.push_back({i, j, k, m});
    });
    EXPECT_EQ(seen, (std::vector<std::array<std::uint32_t, 4>>{{1, 0, 0, 4}, {1, 1, 0, 6}}));
}

// A table with a single entry, which the tests address as material 1 with density 2600.
quarn_voxel::MaterialTable table() {
    quarn_voxel::test_palette::Entry stone = quarn_voxel::test_palette::stone();
    stone.flags = 0;
    return quarn_voxel::test_palette::palette({stone});
}

TEST(OccupancyFolds, OneCellWorkedExample) {
    auto grid = OccupancyGrid::from_parts({0, 0, 0}, {1, 1, 1}, {1}, {1});
    ASSERT_TRUE(grid);
    // V is s cubed, 1/64. Powers of two keep the products exact, which is why the results can be
    // compared with EXPECT_EQ.
    const double s = 0.25, V = 0.015625;
    struct Case {
        bool uniform;
        double rho;
    };
    for (const Case c : {Case{false, 2600.0}, Case{true, 2000.0}}) {
        double mass = 0;
        std::array<double, 3> moment{};
        if (c.uniform)
            grid->uniform_mass_moment(V, s, mass, moment);
        else
            grid->material_mass_moment(table(), V, s, mass, moment);
        // 2600 / 64 = 40.625 with the table's density, 2000 / 64 = 31.25 with the uniform one.
        EXPECT_EQ(mass, c.rho / 64);
        // The moment is mass times position, so the division gives the centre: half a cell, 0.125,
        // on each axis.
        const std::array<double, 3> centre = {moment[0] / mass, moment[1] / mass, moment[2] / mass};
        EXPECT_EQ(centre, (std::array<double, 3>{0.125, 0.125, 0.125}));
        Tensor3 inertia{};
        if (c.uniform)
            grid->uniform_inertia(V, s, centre, inertia);
        else
            grid->material_inertia(table(), V, s, centre, inertia);
        // A solid cube about its own centre has m * s * s / 6 on the diagonal; for 40.625 kg that
        // is about 0.423.
        const double d = c.rho / 64 * 0.0625 / 6;
        EXPECT_EQ(inertia, (Tensor3{d, 0, 0, 0, d, 0, 0, 0, d}));
    }
}

TEST(OccupancyFolds, TwoCellsOffDiagonalAndMissingMaterials) {
    // Cells (0,0,0) and (1,1,0) at s = 1, V = 1, uniform 2000: centre (1, 1, 0.5), each cell
    // offset (+-0.5, +-0.5, 0): Ixy = -2000 * 2 * 0.25 = -1000.
    auto grid = OccupancyGrid::from_parts({0, 0, 0}, {2, 2, 1}, {1, 0, 0, 1}, {1, 0, 0, 9});
    ASSERT_TRUE(grid);
    double mass = 0;
    std::array<double, 3> moment{};
    grid->uniform_mass_moment(1.0, 1.0, mass, moment);
    EXPECT_EQ(mass, 4000.0);
    Tensor3 t{};
    grid->uniform_inertia(1.0, 1.0, {1.0, 1.0, 0.5}, t);
    const double a = 2000.0 / 6;
    // Each cell adds its own 2000 / 6 plus mass times squared distance from the axis: 0.25 for x
    // and y, 0.5 for z, hence 1000 and 2000 for the pair.
    EXPECT_EQ(t, (Tensor3{2 * a + 1000, -1000, 0, -1000, 2 * a + 1000, 0, 0, 0, 2 * a + 2000}));

    // Material 9 is not in the table and counts as density 0; with only unknown ids mass is 0.
    double m2 = 0;
    std::array<double, 3> mo2{};
    grid->material_mass_moment(table(), 1.0, 1.0, m2, mo2);
    EXPECT_EQ(m2, 2600.0);
    auto unknown = OccupancyGrid::from_parts({0, 0, 0}, {1, 1, 1}, {1}, {9});
    double m3 = 0;
    std::array<double, 3> mo3{};
    unknown->material_mass_moment(table(), 1.0, 1.0, m3, mo3);
    EXPECT_EQ(m3, 0.0);
    EXPECT_EQ(mo3, (std::array<double, 3>{0, 0, 0}));
}

TEST(OccupancyFolds, SamplePointsStrides) {
    auto grid = OccupancyGrid::from_parts({0, 0, 0}, {7, 1, 1}, std::vector<std::uint8_t>(7, 1),
                                          std::vector<MaterialId>(7, 1));
    ASSERT_TRUE(grid);
    struct Case {
        std::uint64_t stride;
        std::vector<float> xs;
    };
    // A solid cell gives a point when the counter before it is a multiple of the stride: stride 3
    // takes cells 0, 3 and 6. Stride 0 gives the first cell alone.
    const Case cases[] = {
        {1, {10.5f, 11.5f, 12.5f, 13.5f, 14.5f, 15.5f, 16.5f}},
        {3, {10.5f, 13.5f, 16.5f}},
        {0, {10.5f}},
    };
    for (const Case& c : cases) {
        std::uint64_t counter = 0;
        std::vector<std::array<float, 3>> points;
        grid->sample_points(counter, c.stride, {10, -3, 1LL << 40}, points);
        // The counter advances by the solid cells, not by the points, so it ends at 7 for all
        // three strides.
        EXPECT_EQ(counter, 7u);
        ASSERT_EQ(points.size(), c.xs.size());
        for (std::size_t n = 0; n < points.size(); ++n) {
            EXPECT_EQ(points[n][0], c.xs[n]);
            EXPECT_EQ(points[n][1], -2.5f);
            // Floats near 2^40 are 131072 apart, so the half cell is rounded away and the expected
            // value is 2^40 itself.
            EXPECT_EQ(points[n][2], static_cast<float>(1LL << 40) + 0.5f);
        }
    }
}

} // namespace
} // namespace quarn_physics
