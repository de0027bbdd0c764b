#include <quarn_physics/merge.hpp>

#include <random>

#include <gtest/gtest.h>

namespace quarn_physics::merge {
namespace {

OccupancyGrid grid_of(std::array<std::uint32_t, 3> dims, std::vector<std::uint8_t> solid) {
    std::vector<MaterialId> materials(solid.size());
    for (std::size_t n = 0; n < solid.size(); ++n)
        materials[n] = solid[n];
    auto g = OccupancyGrid::from_parts({0, 0, 0}, dims, std::move(solid), std::move(materials));
    EXPECT_TRUE(g);
    return *g;
}

TEST(GreedyBoxes, WorkedExamples) {
    struct Case {
        std::array<std::uint32_t, 3> dims;
        std::vector<std::uint8_t> solid;
        std::vector<MergedBox> boxes;
    };
    const Case cases[] = {
        {{2, 2, 1}, {1, 1, 1, 0}, {{0, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 1, 0}}},
        {{3, 2, 2}, std::vector<std::uint8_t>(12, 1), {{0, 0, 0, 2, 1, 1}}},
        {{1, 2, 2}, {1, 1, 1, 1}, {{0, 0, 0, 0, 1, 1}}},
        // A plus in one layer: the upright grows along y first, then the two arms.
        {{3, 3, 1}, {0, 1, 0, 1, 1, 1, 0, 1, 0}, {{1, 0, 0, 1, 2, 0}, {0, 1, 0, 0, 1, 0}, {2, 1, 0, 2, 1, 0}}},
        // Byte 2 is not solid for the merger.
        {{3, 1, 1}, {1, 2, 1}, {{0, 0, 0, 0, 0, 0}, {2, 0, 0, 2, 0, 0}}},
        {{2, 2, 2}, std::vector<std::uint8_t>(8, 0), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(greedy_boxes(grid_of(c.dims, c.solid)), c.boxes);
}

TEST(GreedyBoxes, DisjointExactCoverOfRandomGrids) {
    std::mt19937 rng(7);
    auto roll = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int round = 0; round < 40; ++round) {
        const std::array<std::uint32_t, 3> dims = {1 + roll(9), 1 + roll(9), 1 + roll(9)};
        const std::uint32_t fill = roll(100);
        std::vector<std::uint8_t> solid(std::size_t{dims[0]} * dims[1] * dims[2]);
        for (auto& b : solid)
            b = roll(100) < fill ? 1 : 0;
        const OccupancyGrid g = grid_of(dims, solid);
        std::vector<int> cover(solid.size(), 0);
        std::uint64_t previous = 0;
        bool first = true;
        for (const MergedBox& b : greedy_boxes(g)) {
            ASSERT_LE(b.max_x, dims[0] - 1);
            ASSERT_LE(b.max_y, dims[1] - 1);
            ASSERT_LE(b.max_z, dims[2] - 1);
            const std::uint64_t start = g.index(b.min_x, b.min_y, b.min_z);
            ASSERT_TRUE(first || start > previous) << "boxes in scan order of their minimum corners";
            previous = start;
            first = false;
            for (std::uint32_t z = b.min_z; z <= b.max_z; ++z)
                for (std::uint32_t y = b.min_y; y <= b.max_y; ++y)
                    for (std::uint32_t x = b.min_x; x <= b.max_x; ++x)
                        ++cover[g.index(x, y, z)];
        }
        for (std::size_t n = 0; n < solid.size(); ++n)
            ASSERT_EQ(cover[n], solid[n]) << "cell " << n << " of round " << round;
    }
}

} // namespace
} // namespace quarn_physics::merge
