/*
 * Checks how the cells of a brick reach the mesher: the rule that folds stride^3 fine cells into
 * one coarse cell, the fine and coarse caches with their border one cell deep, the sampler that
 * puts clip box and cache before the volume, and the brick builder on top of them. The larger
 * tests fill a volume with mixed bricks, run the cached or grid path, and compare it with a slow
 * reference that asks the volume or the rule cell by cell. The expectations rest on three readings
 * of a missing brick: absent gives unavailable(false), failed gives unavailable(true), and outside
 * the bounds gives empty. Random scenes use fixed seeds, so a failure repeats, but an added or
 * reordered draw changes the scenes after it.
 */
#include <quarn_mesh/build.hpp>
#include <quarn_mesh/sample.hpp>

#include "mask_grid.hpp"
#include "terrain_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace quarn_mesh;
using quarn_core::VolumeId;
using quarn_voxel::Brick;
using quarn_voxel::Revision;
using quarn_voxel::VolumeBounds;

constexpr VolumeId kId{3};

// Calls f once for each cell with x fastest, then y, then z, and stores the result at x + 32y +
// 1024z, so (1, 2, 3) lands at 3137 and the last cell at 32767. Material 0 stands for air.
Brick brick_of(const std::function<MaterialId(int, int, int)>& f) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = f(x, y, z);
    return Brick::from_cells_paletted(cells, Revision{1}, false);
}

// Pins the rule down from three sides: a coarse cell is solid from a quarter of its stride^3 fine
// cells upwards, its material comes from the solid cell with the greatest y, and one unavailable
// fine cell overrides both.
TEST(CoarseCellRule, QuarterSolidTopMostMaterial) {
    // One call to the rule. The y is the height inside the coarse cell and matters for solid
    // entries alone; material and y are ignored for the other kinds.
    struct Fine {
        int kind;  // 0 air, 1 solid, 2 absent, 3 failed
        MaterialId material;
        int y;
    };
    // The entries of `fine` are fed in the order listed, which decides ties in height and which
    // unavailable flag survives.
    struct Case {
        const char* name;
        int stride;
        std::vector<Fine> fine;  // the rest of the s^3 cells are air
        MeshCell expected;
    };
    // Fifteen stone cells at y 0 and one of material 7 at y 3 make 16 of 64, exactly a quarter at
    // stride 4. The single cell wins the material because it is highest, although it is
    // outnumbered.
    std::vector<Fine> stone_and_grass;
    for (int i = 0; i < 15; ++i)
        stone_and_grass.push_back({1, 1, 0});
    stone_and_grass.push_back({1, 7, 3});
    // The same list without its last cell: 15 * 4 = 60 is below 64, so one cell less turns the
    // result from solid to empty.
    std::vector<Fine> fifteen(stone_and_grass.begin(), stone_and_grass.end() - 1);
    // The thresholds are 2 of 8, 16 of 64 and 128 of 512, and strides 2 and 8 are also tried one
    // cell short. In the tie at y 1 material 6 beats 5 because it comes later, and the lower 4
    // that follows must not replace it.
    const Case cases[] = {
        {"two of eight", 2, {{1, 5, 0}, {1, 6, 1}}, MeshCell::solid(6)},
        {"one of eight", 2, {{1, 5, 0}}, MeshCell::empty()},
        {"equal height, last wins", 2, {{1, 5, 1}, {1, 6, 1}, {1, 4, 0}}, MeshCell::solid(6)},
        {"absent beats solid", 2, {{1, 5, 0}, {1, 5, 0}, {1, 5, 1}, {2, 0, 0}}, MeshCell::unavailable(false)},
        {"last unavailable flag", 2, {{3, 0, 0}, {2, 0, 0}}, MeshCell::unavailable(false)},
        {"failed", 2, {{2, 0, 0}, {3, 0, 0}}, MeshCell::unavailable(true)},
        {"grass on stone", 4, stone_and_grass, MeshCell::solid(7)},
        {"fifteen of sixty-four", 4, fifteen, MeshCell::empty()},
        {"eight: 128 of 512", 8, std::vector<Fine>(128, Fine{1, 2, 5}), MeshCell::solid(2)},
        {"eight: 127 of 512", 8, std::vector<Fine>(127, Fine{1, 2, 5}), MeshCell::empty()},
    };
    for (const Case& c : cases) {
        // A fresh rule for each case, since it gathers counts over its calls. Cells missing from
        // the list are not fed as air, so the quarter has to be taken from the stride given to
        // result, not from the number of calls.
        CoarseCellRule rule;
        for (const Fine& f : c.fine) {
            if (f.kind == 0)
                rule.add_air();
            else if (f.kind == 1)
                rule.add_solid(f.material, f.y);
            else
                rule.add_unavailable(f.kind == 3);
        }
        EXPECT_EQ(rule.result(c.stride), c.expected) << c.name;
    }
}

// Uses one patterned brick with a failed neighbour at -X and an absent one at -Y, so that inner
// cells, border cells and both kinds of unavailable are read through the same cache.
TEST(CoarseSampleCache, ReadsFineCellsOfEachBrick) {
    Volume v(kId);
    // Brick 0: coarse cell (0, 0, 0) at stride 2 holds 2 solid fine cells, (1, 0, 0) holds 1;
    // at stride 4 the first coarse cell is stone at y 0 and grass at y 3.
    (void)v.insert_brick({0, 0, 0}, brick_of([](int x, int y, int z) -> MaterialId {
        // The order of these tests matters: the first three pick out single cells, and the floor
        // test after them would otherwise give (2, 0, 0) material 1 instead of 3.
        if (x == 0 && y == 0 && z == 0) return 1;
        if (x == 1 && y == 1 && z == 1) return 2;
        if (x == 2 && y == 0 && z == 0) return 3;
        if (x < 4 && z < 4 && y == 0) return 1;
        if (x < 4 && z < 4 && y == 3 && x > 0) return 9;
        return 0;
    }));
    (void)v.insert_failed({-1, 0, 0});
    const auto two = CoarseSampleCache::build(v, {0, 0, 0}, 2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->cells_per_axis(), 16);
    // The floor gives four solid cells at y 0 and (1, 1, 1) gives one at y 1, so the share is 5 of
    // 8 and the higher cell decides the material.
    EXPECT_EQ(two->at(0, 0, 0), MeshCell::solid(2));
    // All four solid cells lie at y 0, so the tie goes to the last one scanned. With x fastest
    // that is (3, 0, 1), of material 1, and the 3 at (2, 0, 0) loses.
    EXPECT_EQ(two->at(1, 0, 0), MeshCell::solid(1));  // 2 and 3 of row 0 with the floor: (2,0,0),(3,0,0)
    EXPECT_EQ(two->at(-1, 0, 0), MeshCell::unavailable(true));
    EXPECT_EQ(two->at(0, -1, 0), MeshCell::unavailable(false));
    const auto four = CoarseSampleCache::build(v, {0, 0, 0}, 4);
    ASSERT_TRUE(four.has_value());
    // The floor adds 16 solid cells, the single cell at y 1 one more and the layer at y 3 another
    // 12, so 29 of 64 are solid and the top layer's 9 wins.
    EXPECT_EQ(four->at(0, 0, 0), MeshCell::solid(9));
    EXPECT_EQ(four->origin(), (GlobalCell{0, 0, 0}));

    // This brick starts at fine cell -2^58 * 32 = -2^63, the lowest 64-bit value. The border
    // before it would have no coordinate, so build must return nothing.
    const auto edge = CoarseSampleCache::build(v, {-(std::int64_t{1} << 58), 0, 0}, 2);
    EXPECT_FALSE(edge.has_value());
}

// The cache against the rule fed in plain scan order, over random cells of many materials.
TEST(CoarseSampleCache, AgreesWithTheRuleInScanOrder) {
    // About 40 percent of the cells are solid, or 3.2 of 8 at stride 2, close enough to the
    // quarter for both solid and empty coarse cells to turn up.
    std::mt19937 rng(77);
    for (bool dense : {true, false}) {
        std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
        for (MaterialId& m : cells) {
            const auto r = rng() % 100;
            // The two rounds differ in the number of materials, up to 400 against up to 4, so the
            // brick is built from both a long and a short list of distinct values.
            m = r < 60 ? 0 : static_cast<MaterialId>(dense ? 1 + rng() % 400 : 1 + rng() % 4);
        }
        Volume v(kId);
        (void)v.insert_brick({0, 0, 0}, Brick::from_cells_paletted(cells, Revision{1}, false));
        for (int stride : {2, 4, 8}) {
            const auto cache = CoarseSampleCache::build(v, {0, 0, 0}, stride);
            ASSERT_TRUE(cache.has_value());
            for (int cz = 0; cz < 32 / stride; ++cz)
                for (int cy = 0; cy < 32 / stride; ++cy)
                    for (int cx = 0; cx < 32 / stride; ++cx) {
                        CoarseCellRule rule;
                        // The loops must keep z outermost and x innermost. Several solid cells
                        // often share the greatest y, and then the last one fed sets the material,
                        // so another order would give another expected value.
                        for (int z = 0; z < stride; ++z)
                            for (int y = 0; y < stride; ++y)
                                for (int x = 0; x < stride; ++x) {
                                    // Reads the source array directly, with the same index as
                                    // brick_of, so the reference does not pass through the brick's
                                    // own storage.
                                    const MaterialId m = cells[static_cast<std::size_t>(
                                        (cx * stride + x) + 32 * (cy * stride + y) + 1024 * (cz * stride + z))];
                                    if (m != 0)
                                        rule.add_solid(m, y);
                                    else
                                        rule.add_air();
                                }
                        ASSERT_EQ(cache->at(cx, cy, cz), rule.result(stride)) << stride << " " << cx << cy << cz;
                    }
        }
    }
}

// Every cell of the cache, border included, against the rule fed fine cell by fine cell from
// the volume, around a brick whose neighbours are dense, paletted, uniform, failed and absent.
TEST(CoarseSampleCache, BorderCellsAgreeWithTheRuleOverTheVolume) {
    std::mt19937 rng(5);
    // A density of 100 leaves no air at all, since the draw runs from 0 to 99. The second draw
    // happens for solid cells only.
    const auto random_cells = [&](int density, int materials) {
        std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
        for (MaterialId& m : cells)
            m = static_cast<int>(rng() % 100) < density ? static_cast<MaterialId>(1 + rng() % materials) : 0;
        return cells;
    };
    Volume v(kId);
    int i = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx, ++i) {
                const quarn_voxel::BrickCoord c{dx, dy, dz};
                // The counter spreads the kinds over the 27 places: the -X neighbour (i 12) takes
                // case 0, the +X one (14) case 2, and the other four face neighbours (4, 10, 16,
                // 22) are failed. Uniform and absent bricks fall on edges and corners.
                switch (i % 6) {
                case 0: (void)v.insert_brick(c, Brick::from_cells(random_cells(45, 300), Revision{1}, false, false)); break;
                case 1: (void)v.insert_brick(c, Brick::from_cells_paletted(random_cells(30, 5), Revision{1}, false)); break;
                case 2: (void)v.insert_brick(c, Brick::from_cells_paletted(random_cells(100, 3), Revision{1}, false)); break;
                // Here i is 3, 9, 15 or 21, so the material is 3 or 1 and these uniform bricks are
                // solid, not air.
                case 3: (void)v.insert_brick(c, Brick::uniform(static_cast<MaterialId>(i % 4), Revision{1})); break;
                case 4: (void)v.insert_failed(c); break;
                default: break;  // absent
                }
            }
    (void)v.insert_brick({0, 0, 0}, Brick::from_cells_paletted(random_cells(40, 6), Revision{1}, false));
    for (int stride : {2, 4, 8}) {
        const auto cache = CoarseSampleCache::build(v, {0, 0, 0}, stride);
        ASSERT_TRUE(cache.has_value());
        const int n = 32 / stride;
        for (int cz = -1; cz <= n; ++cz)
            for (int cy = -1; cy <= n; ++cy)
                for (int cx = -1; cx <= n; ++cx) {
                    CoarseCellRule rule;
                    for (int z = 0; z < stride; ++z)
                        for (int y = 0; y < stride; ++y)
                            for (int x = 0; x < stride; ++x) {
                                // A border cell covers a whole coarse cell of the neighbour: at cx
                                // -1 and stride 8 the fine x runs from -8 to -1. As each stride
                                // divides 32, a coarse cell never straddles two bricks.
                                const MeshCell fine =
                                    sample_volume(v, {cx * stride + x, cy * stride + y, cz * stride + z});
                                if (fine.is_solid())
                                    rule.add_solid(fine.material(), y);
                                else if (fine.is_unavailable())
                                    rule.add_unavailable(fine.failed());
                                else
                                    rule.add_air();
                            }
                    ASSERT_EQ(cache->at(cx, cy, cz), rule.result(stride)) << stride << " " << cx << " " << cy << " " << cz;
                }
    }
}

// At stride 8 a brick is 4 coarse cells wide, so brick (-3, 1, 2) starts at (-12, 4, 8). Cell -13
// is the border, known to be absent in this empty volume, while -14 is past it and must be told
// apart as NotCached.
TEST(CoarseSampleCache, OriginIsTheBrickInCoarseCells) {
    const Volume v(kId);
    const auto cache = CoarseSampleCache::build(v, {-3, 1, 2}, 8);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->origin(), (GlobalCell{-12, 4, 8}));
    EXPECT_EQ(cache->lookup({-13, 4, 8}), MeshCell::unavailable(false));
    EXPECT_EQ(cache->lookup({-14, 4, 8}).kind(), MeshCell::Kind::NotCached);
}

// Brick 2 has material 4 and the others 1, so the answer shows which layer gave it.
TEST(MeshSampler, ClipThenCacheThenVolume) {
    Volume v(kId);
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1}));
    (void)v.insert_brick({1, 0, 0}, Brick::uniform(1, Revision{1}));
    (void)v.insert_brick({2, 0, 0}, Brick::uniform(4, Revision{1}));
    const CellBox region{{0, 0, 0}, {31, 31, 31}};

    MeshSampler clipped(v);
    // The volume is solid at x 32, so the empty result there can come from the clip alone. A clip
    // on the opposite side, below, must leave the same cell visible.
    clipped.clip({region, kClipPosX});
    EXPECT_EQ(clipped.sample({32, 0, 0}), MeshCell::empty());
    EXPECT_EQ(clipped.sample({31, 0, 0}), MeshCell::solid(1));
    MeshSampler open(v);
    open.clip({region, kClipNegX});
    EXPECT_EQ(open.sample({32, 0, 0}), MeshCell::solid(1));

    const auto fine = BrickSampleCache::build(v, {0, 0, 0});
    ASSERT_TRUE(fine.has_value());
    MeshSampler with_brick(v);
    with_brick.brick_cache(&*fine);
    EXPECT_EQ(with_brick.sample({64, 0, 0}), MeshCell::solid(4));  // beyond the cache: the volume

    // Positions are now coarse cells. Cell 16 is the border and covers fine x 32 and 33. Cell 17
    // is empty although the volume is solid there: falling back to the volume would read 17 as a
    // fine coordinate and give a wrong cell.
    const auto coarse = CoarseSampleCache::build(v, {0, 0, 0}, 2);
    ASSERT_TRUE(coarse.has_value());
    MeshSampler with_coarse(v);
    with_coarse.coarse_cache(&*coarse);
    EXPECT_EQ(with_coarse.sample({16, 0, 0}), MeshCell::solid(1));
    EXPECT_EQ(with_coarse.sample({17, 0, 0}), MeshCell::empty());  // two beyond: authoritative
}

// The fine grid of brick `c` against the volume, cell by cell: the kind of every cell, and the
// material of the brick's own solid cells.
void expect_fine_grid_of_volume(const Volume& v, const BrickCoord& c, const std::string& what) {
    // The ASSERT macros need a function returning void, and a failed one leaves this helper only,
    // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto grid = std::make_unique<detail::MaskGrid>();
    detail::fill_fine_grid(v, c, *grid);
    const MeshSampler sampler(v);
    for (int z = -1; z <= 32; ++z)
        for (int y = -1; y <= 32; ++y)
            for (int x = -1; x <= 32; ++x) {
                const MeshCell want = sampler.sample({c.x * 32 + x, c.y * 32 + y, c.z * 32 + z});
                const MeshCell got = grid->cell(x, y, z);
                ASSERT_EQ(got.kind(), want.kind()) << what << " at " << x << " " << y << " " << z;
                const bool inside = x >= 0 && x < 32 && y >= 0 && y < 32 && z >= 0 && z < 32;
                // A quad takes its material from the solid cell behind the face, which lies inside
                // the brick. For the border the kind is enough, so a material mismatch there is
                // not reported.
                if (inside && want.is_solid()) {
                    ASSERT_EQ(got.material(), want.material()) << what << " at " << x << " " << y << " " << z;
                }
            }
}

// The mesher's fine grid against the volume cell by cell, with every kind of brick in every
// place around the meshed one: absent, failed, outside the bounds, uniform air or stone, dense,
// paletted with air and paletted without.
TEST(FineGrid, AgreesWithTheVolumeForEveryKindOfBrickAround) {
    // Twelve trials with seven kinds drawn for each of the 27 places. Every third trial is
    // bounded, which makes the bricks at x 1 read as empty instead of absent.
    std::mt19937 rng(77);
    const auto random_cells = [&](int percent, int materials) {
        std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
        for (MaterialId& m : cells)
            m = static_cast<int>(rng() % 100) < percent ? static_cast<MaterialId>(1 + rng() % materials) : 0;
        return cells;
    };
    for (int trial = 0; trial < 12; ++trial) {
        // Bricks beyond x = 1 lie outside the bounds in the trials that have them.
        Volume v = trial % 3 == 0 ? Volume(kId, VolumeBounds{{-1, -1, -1}, {0, 1, 1}}) : Volume(kId);
        const BrickCoord centre{0, 0, 0};
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const BrickCoord at{dx, dy, dz};
                    // The centre is never absent or failed in even trials, so that it has faces.
                    const int kind = static_cast<int>(rng() % 7);
                    // Replaces an absent or failed centre with a half-solid brick. The continue
                    // keeps the switch from then handling the same place with the kind already
                    // drawn.
                    if (trial % 2 == 0 && dx == 0 && dy == 0 && dz == 0 && kind < 2) {
                        (void)v.insert_brick(at, Brick::from_cells(random_cells(50, 3), Revision{5}, false, false));
                        continue;
                    }
                    switch (kind) {
                    case 0: break;  // absent
                    case 1: (void)v.insert_failed(at); break;
                    case 2: (void)v.insert_brick(at, Brick::uniform(0, Revision{2})); break;
                    case 3: (void)v.insert_brick(at, Brick::uniform(4, Revision{2})); break;
                    case 4: (void)v.insert_brick(at, Brick::from_cells(random_cells(45, 700), Revision{3}, false, false)); break;
                    case 5: (void)v.insert_brick(at, Brick::from_cells_paletted(random_cells(55, 3), Revision{4}, false)); break;
                    default:
                        (void)v.insert_brick(at, Brick::from_cells_paletted(random_cells(100, 2), Revision{4}, false));
                        break;
                    }
                }
        ASSERT_NO_FATAL_FAILURE(expect_fine_grid_of_volume(v, centre, std::to_string(trial)));
    }
}

// A chunk holds 8 bricks along each axis, so the bricks around a centre lie in the chunk before
// the centre's, in its own or in the one after, and differently along each axis. The fine grid
// must find each of them where the volume does, cell by cell, and the brick builder's read set
// must name them as the volume does.
TEST(FineGrid, FindsTheBricksAroundAcrossChunkEdges) {
    // Along x, y and z: into the chunk after (7, -9, 15), into the one before (8, 16, 0), or
    // neither (3, -5).
    const BrickCoord centres[] = {{7, 8, 3}, {-9, 15, 16}, {3, -5, 7}};
    // Brick 7 ends chunk 0 and 8 begins chunk 1, while 3 and -5 have both neighbours in their own
    // chunk. Brick -9 ends chunk -2, which runs from -16 to -9; a division rounding towards zero
    // would put it in chunk -1.
    for (const BrickCoord& c : centres) {
        Volume v(kId);
        int k = 0;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx, ++k) {
                    const BrickCoord at{c.x + dx, c.y + dy, c.z + dz};
                    // Absent, failed, or cells of a pattern of its own, so that a brick found
                    // in another's place shows. The centre (k = 13) has cells.
                    if (k % 5 == 1) {
                        (void)v.insert_failed(at);
                    } else if (k % 5 != 0) {
                        (void)v.insert_brick(at, brick_of([k](int x, int y, int z) {
                            // The pattern depends on k in both the air test and the material. For
                            // the centre, k 13, the divisor is 3: cell (0, 0, 0) gives 13 % 3 = 1
                            // and so material 2, and cell (2, 0, 0) gives 27 % 3 = 0 and so air.
                            return static_cast<MaterialId>((x * 7 + y * 3 + z * 5 + k) % (k % 4 + 2) == 0 ? 0 : 1 + (x + k) % 3);
                        }));
                    }
                }
        ASSERT_NO_FATAL_FAILURE(expect_fine_grid_of_volume(v, c, quarn_voxel::to_string(c)));
        const auto built = build_brick_mesh(v, c, 1, 0, 5, 6);
        ASSERT_TRUE(built.has_value());
        // Both calls get the same 5 and 6, since the read sets are compared whole. A neighbour
        // looked up in the wrong chunk could still yield matching cells, but not a matching set.
        EXPECT_EQ(built->read_set, mesh_read_set(v, std::span(&c, 1), 5, 6)) << quarn_voxel::to_string(c);
    }
}

// The same missing neighbour has two readings: outside the bounds it is known to be empty, while
// in an unbounded volume it is unavailable. The cache is built even where its own brick is absent.
TEST(BrickSampleCache, BorderOutsideTheBoundsIsEmpty) {
    Volume v(kId, VolumeBounds{{0, 0, 0}, {0, 0, 0}});
    (void)v.insert_brick({0, 0, 0}, Brick::uniform(2, Revision{1}));
    const auto cache = BrickSampleCache::build(v, {0, 0, 0});
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->lookup({-1, 0, 0}), MeshCell::empty());
    EXPECT_EQ(cache->lookup({0, 32, 31}), MeshCell::empty());
    EXPECT_EQ(cache->lookup({31, 31, 31}), MeshCell::solid(2));
    Volume unbounded(kId);
    (void)unbounded.insert_failed({0, 1, 0});
    const auto open = BrickSampleCache::build(unbounded, {0, 0, 0});
    EXPECT_EQ(open->lookup({0, 32, 0}), MeshCell::unavailable(true));
    EXPECT_EQ(open->lookup({0, 0, 0}), MeshCell::unavailable(false));
    EXPECT_EQ(open->lookup({0, 33, 0}).kind(), MeshCell::Kind::NotCached);
}

// The brick builder against the pipeline as defined (per-cell sampler with the caches and the
// clip box), on terrain with a failed and an absent neighbour, every stride and several masks;
// and at stride 1 the quads must tile exactly the brute-force exposed faces.
TEST(BuildBrickMesh, TerrainMatchesReferenceAndCoversExposedFaces) {
    // The +X neighbour is absent and the -Z one failed, so faces of the centre look into both
    // kinds of unavailable brick.
    Volume v = quarn_mesh_test::terrain_volume({-1, -1, -1}, {1, 1, 1});
    v.remove_brick({1, 0, 0});
    (void)v.insert_failed({0, 0, -1});
    const BrickCoord c{0, 0, 0};
    for (int stride : {1, 2, 4, 8}) {
        // Mask 0 leaves the region open, 2 sets one side bit, 5 sets two and 63 the lowest six.
        for (std::uint8_t mask : {0, 2, 5, 63}) {
            const auto built = build_brick_mesh(v, c, stride, mask, 0, 0);
            ASSERT_TRUE(built.has_value());
            const std::int64_t n = 32 / stride;
            // The region is in cells of the current stride, 0 to 3 at stride 8. It can start at 0
            // because the brick is at the origin.
            const CellBox region{{0, 0, 0}, {n - 1, n - 1, n - 1}};
            MeshSampler sampler(v);
            // The sampler is given pointers into these, so they are declared outside the branches
            // and must live until the last sample is taken.
            std::optional<BrickSampleCache> fine;
            std::optional<CoarseSampleCache> coarse;
            if (stride == 1) {
                fine = BrickSampleCache::build(v, c);
                sampler.brick_cache(&*fine);
            } else {
                coarse = CoarseSampleCache::build(v, c, stride);
                sampler.coarse_cache(&*coarse);
            }
            if (mask != 0)
                sampler.clip({region, mask});
            ASSERT_EQ(built->quads, greedy_quads(sampler, std::span(&region, 1))) << stride << " " << int(mask);
            const FaceCounts counts = count_exposed_faces(sampler, std::span(&region, 1));
            EXPECT_EQ(built->exposed_faces, counts.exposed);
            EXPECT_EQ(built->unavailable_faces, counts.unavailable);
            // Unavailable cells occur only in the border here, and a clipped side reads as empty,
            // so a nonzero count can be demanded only without a mask.
            if (mask == 0) {
                EXPECT_GT(counts.unavailable, 0u);
            }
            EXPECT_EQ(built->mesh.vertices.size(), built->quads.size() * 4);
        }
    }

    const auto built = build_brick_mesh(v, c, 1, 0, 0, 0);
    std::set<std::tuple<int, std::int64_t, std::int64_t, std::int64_t>> exposed, covered;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 32; ++y)
            for (std::int64_t x = 0; x < 32; ++x) {
                if (!sample_volume(v, {x, y, z}).is_solid())
                    continue;
                for (int d = 0; d < kFaceDirs; ++d) {
                    const auto& g = kFaceGeometry[static_cast<std::size_t>(d)];
                    // An unavailable neighbour is not solid, so faces towards the absent and the
                    // failed brick count as exposed too.
                    if (!sample_volume(v, {x + g.normal[0], y + g.normal[1], z + g.normal[2]}).is_solid())
                        exposed.emplace(d, x, y, z);
                }
            }
    // The set drops duplicates, so overlapping quads would still give equal sets. The summed area
    // reveals them: two unit quads on one face cover 1 but add up to 2.
    std::int64_t area = 0;
    for (const FaceQuad& q : built->quads) {
        const auto& g = geometry(q.face);
        area += q.du * q.dv;
        for (std::int64_t dv = 0; dv < q.dv; ++dv)
            for (std::int64_t du = 0; du < q.du; ++du) {
                std::int64_t p[3];
                // Turns the plane back into the cell behind the face. The offset is 1 for positive
                // directions and 0 for negative ones, so a +X quad at plane 32 belongs to cell 31.
                p[g.normal_axis] = q.plane - g.plane_offset;
                p[g.u_axis] = q.u + du;
                p[g.v_axis] = q.v + dv;
                covered.emplace(static_cast<int>(q.face), p[0], p[1], p[2]);
                EXPECT_EQ(sample_volume(v, {p[0], p[1], p[2]}).material(), q.material);
            }
    }
    EXPECT_EQ(covered, exposed);
    EXPECT_EQ(static_cast<std::size_t>(area), exposed.size());
    EXPECT_EQ(built->exposed_faces, exposed.size());
    EXPECT_LT(built->quad_count, exposed.size());  // the merge does merge

    // Same input, same bytes.
    const auto again = build_brick_mesh(v, c, 1, 0, 0, 0);
    // The sizes must match before the bytes are compared, or memcmp would read past the shorter
    // array.
    ASSERT_EQ(again->mesh.vertices.size(), built->mesh.vertices.size());
    EXPECT_EQ(std::memcmp(again->mesh.vertices.data(), built->mesh.vertices.data(),
                          built->mesh.vertices.size() * sizeof(MeshVertex)),
              0);
}

} // namespace
