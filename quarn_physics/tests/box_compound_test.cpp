#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_physics/merge.hpp>
#include <quarn_physics/occupancy_grid.hpp>

#include "box_compound.hpp"

namespace quarn_physics {
namespace {

struct Box {
    btVector3 half;
    btVector3 centre;
};

bool same_bits(const btVector3& a, const btVector3& b) { return std::memcmp(a.m_floats, b.m_floats, 16) == 0; }

// Walks both trees together: same shape, same leaves, the same volumes to the bit.
void expect_same_tree(const btDbvtNode* a, const btDbvtNode* b, const btDbvtNode* a_parent,
                      const btDbvtNode* b_parent) {
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr)
        return;
    ASSERT_EQ(a->parent, a_parent);
    ASSERT_EQ(b->parent, b_parent);
    ASSERT_TRUE(same_bits(a->volume.Mins(), b->volume.Mins()));
    ASSERT_TRUE(same_bits(a->volume.Maxs(), b->volume.Maxs()));
    ASSERT_EQ(a->isleaf(), b->isleaf());
    if (a->isleaf()) {
        ASSERT_EQ(a->dataAsInt, b->dataAsInt);
        return;
    }
    expect_same_tree(a->childs[0], b->childs[0], a, b);
    expect_same_tree(a->childs[1], b->childs[1], a, b);
}

// The compound against one that Bullet builds child by child from the same boxes.
void expect_as_bullet_builds(const std::vector<Box>& list) {
    std::vector<btTransform> poses;
    std::vector<btBoxShape> ours, theirs;
    ours.reserve(list.size());
    theirs.reserve(list.size());
    for (const Box& box : list) {
        poses.emplace_back(btQuaternion::getIdentity(), box.centre);
        ours.emplace_back(box.half).setMargin(0.04f);
        theirs.emplace_back(box.half).setMargin(0.04f);
    }
    const BoxCompound built(poses, ours);
    btCompoundShape reference(true, static_cast<int>(list.size()));
    for (std::size_t n = 0; n < list.size(); ++n)
        reference.addChildShape(poses[n], &theirs[n]);

    ASSERT_EQ(built.getNumChildShapes(), reference.getNumChildShapes());
    EXPECT_EQ(built.getUpdateRevision(), reference.getUpdateRevision());
    btVector3 lo_a, hi_a, lo_b, hi_b;
    const btTransform identity = btTransform::getIdentity();
    built.getAabb(identity, lo_a, hi_a);
    reference.getAabb(identity, lo_b, hi_b);
    EXPECT_TRUE(same_bits(lo_a, lo_b) && same_bits(hi_a, hi_b));
    for (int n = 0; n < built.getNumChildShapes(); ++n) {
        EXPECT_EQ(built.getChildShape(n), &ours[static_cast<std::size_t>(n)]);
        EXPECT_TRUE(same_bits(built.getChildTransform(n).getOrigin(), reference.getChildTransform(n).getOrigin()));
    }
    const btDbvt* a = built.getDynamicAabbTree();
    const btDbvt* b = reference.getDynamicAabbTree();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_leaves, b->m_leaves);
    expect_same_tree(a->m_root, b->m_root, nullptr, nullptr);
    // Each child points at its own leaf.
    btCompoundShape& mutable_built = const_cast<BoxCompound&>(built);
    for (int n = 0; n < built.getNumChildShapes(); ++n) {
        const btDbvtNode* leaf = mutable_built.getChildList()[n].m_node;
        ASSERT_NE(leaf, nullptr);
        EXPECT_TRUE(leaf->isleaf());
        EXPECT_EQ(leaf->dataAsInt, n);
    }
}

// Greedy boxes of a grid as a compound lays them out, cells of 0.25 m.
std::vector<Box> boxes_of(const OccupancyGrid& grid) {
    std::vector<Box> out;
    for (const merge::MergedBox& b : merge::greedy_boxes(grid)) {
        const btVector3 half(static_cast<float>(b.max_x - b.min_x + 1) * 0.125f,
                             static_cast<float>(b.max_y - b.min_y + 1) * 0.125f,
                             static_cast<float>(b.max_z - b.min_z + 1) * 0.125f);
        out.push_back({half, btVector3(static_cast<float>(b.min_x) * 0.25f, static_cast<float>(b.min_y) * 0.25f,
                                       static_cast<float>(b.min_z) * 0.25f) +
                                 half});
    }
    return out;
}

// A brick of ground with 64 pegs on it, with or without the first peg's upper cells: a terrain
// brick's boxes in their real order, full of equal distances.
OccupancyGrid pegged_brick(bool first_cut) {
    std::vector<std::uint8_t> solid(32 * 32 * 32, 0);
    for (std::uint32_t z = 0; z < 32; ++z)
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 32; ++x) {
                const bool pillar = x % 4 == 0 && z % 4 == 0 && (y == 16 || y == 17);
                const bool cube = x % 4 < 2 && z % 4 < 2 && (y == 18 || y == 19);
                const bool cut = first_cut && x < 4 && z < 4 && y >= 17;
                solid[(z * 32 + y) * 32 + x] = (y < 16 || pillar || cube) && !cut ? 1 : 0;
            }
    std::vector<MaterialId> materials(solid.begin(), solid.end());
    return *OccupancyGrid::from_parts({0, 0, 0}, {32, 32, 32}, std::move(solid), std::move(materials));
}

TEST(BoxCompound, BuildsTheTreeBulletBuilds) {
    const Box unit{btVector3(0.5f, 0.5f, 0.5f), btVector3(0, 0, 0)};
    std::vector<std::pair<const char*, std::vector<Box>>> cases = {
        {"no box", {}},
        {"one box", {unit}},
        {"two boxes", {unit, {btVector3(1, 0.5f, 0.5f), btVector3(3, 0, 0)}}},
        // Every distance ties.
        {"one box nine times", std::vector<Box>(9, unit)},
        {"pegged brick", boxes_of(pegged_brick(false))},
        {"pegged brick, first peg cut", boxes_of(pegged_brick(true))},
    };
    std::mt19937 random(7);
    for (int round = 0; round < 4; ++round) {
        std::vector<Box> list;
        std::uniform_int_distribution<int> cell(0, 63), size(1, 8);
        for (int n = 0; n < 300; ++n) {
            const btVector3 half(size(random) * 0.125f, size(random) * 0.125f, size(random) * 0.125f);
            list.push_back({half, btVector3(cell(random) * 0.25f - 4, cell(random) * 0.25f, cell(random) * 0.25f)});
        }
        cases.emplace_back("random boxes", std::move(list));
    }
    // Sizes and places off the grid, whose sums round: the distances must round as Bullet's do.
    for (int round = 0; round < 4; ++round) {
        std::vector<Box> list;
        std::uniform_real_distribution<float> place(-3.7f, 11.3f), size(0.01f, 1.3f);
        for (int n = 0; n < 300; ++n) {
            const btVector3 half(size(random), size(random), size(random));
            list.push_back({half, btVector3(place(random), place(random), place(random))});
        }
        cases.emplace_back("boxes off the grid", std::move(list));
    }
    for (const auto& [name, list] : cases) {
        SCOPED_TRACE(name);
        expect_as_bullet_builds(list);
    }
}

// A freed compound's block goes to the next compound its thread builds, uncleared: the tree built
// in it must still be Bullet's, and the same block must serve again. Nine hundred boxes, more than
// any other case, so that no other kept block fits.
TEST(BoxCompound, BuildsInTheBlockOfAFreedCompound) {
    std::mt19937 random(11);
    const auto random_boxes = [&] {
        std::uniform_int_distribution<int> cell(0, 63), size(1, 8);
        std::vector<Box> list;
        for (int n = 0; n < 900; ++n) {
            const btVector3 half(size(random) * 0.125f, size(random) * 0.125f, size(random) * 0.125f);
            list.push_back({half, btVector3(cell(random) * 0.25f, cell(random) * 0.25f, cell(random) * 0.25f)});
        }
        return list;
    };
    const std::vector<Box> list = random_boxes();
    std::vector<btTransform> poses;
    std::vector<btBoxShape> boxes;
    boxes.reserve(list.size());
    for (const Box& box : list) {
        poses.emplace_back(btQuaternion::getIdentity(), box.centre);
        boxes.emplace_back(box.half).setMargin(0.04f);
    }
    const void* block = nullptr;
    {
        BoxCompound first(poses, boxes);
        block = first.getChildList();
    }
    expect_as_bullet_builds(random_boxes());
    BoxCompound again(poses, boxes);
    EXPECT_EQ(again.getChildList(), block);
}

} // namespace
} // namespace quarn_physics
