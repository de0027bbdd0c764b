/*
 * Checks the graph of a structure index, whose nodes are the connected pieces inside single bricks
 * and whose edges are contacts across brick faces. The tests build small volumes from hand-placed
 * bricks, build an index from them and compare its nodes, edges, boundary records and read token
 * with values worked out by hand. Some then edit the volume and update the same index, where slot
 * reuse and outdated neighbour records matter. Nodes are looked up by key, because neighbour lists
 * hold slot numbers.
 */
#include <quarn_structure/structure_index.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "structure_fixtures.hpp"

namespace {

using namespace structure_test;
using quarn_structure::NeighbourList;
using quarn_structure::NodeKey;
using quarn_structure::StructureIndex;

const VolumeId kId{5};

// A failed ASSERT here returns from this helper only; the calling test carries on with the brick
// missing.
void put(Volume& volume, BrickCoord coord, const std::vector<MaterialId>& cells) {
    ASSERT_TRUE(volume.insert_brick(coord, Brick::from_cells_paletted(cells, Revision{0}, false)).has_value());
}

void put_solid(Volume& volume, BrickCoord coord) {
    ASSERT_TRUE(volume.insert_brick(coord, Brick::uniform(1, Revision{0})).has_value());
}

// The neighbours of a node as keys, sorted.
std::vector<NodeKey> neighbour_keys(const StructureIndex& index, NodeKey key) {
    // Slot numbers depend on the order in which nodes were placed, so they are turned into keys
    // before comparing. A key that is not in the index makes at() throw.
    std::vector<NodeKey> out;
    for (std::uint32_t t : index.neighbours()[index.node_index().at(key)].entries())
        out.push_back(index.nodes()[t]->key);
    std::sort(out.begin(), out.end());
    return out;
}

// Each edge is stored in the lists of both its ends, so the list sizes add up to twice the number
// of edges.
std::size_t edge_count(const StructureIndex& index) {
    std::size_t ends = 0;
    for (const NeighbourList& list : index.neighbours())
        ends += list.size();
    return ends / 2;
}

// The reference points into the index, so it must not be used after the index is edited or
// destroyed.
const quarn_structure::ComponentNode& node(const StructureIndex& index, NodeKey key) {
    return *index.nodes()[index.node_index().at(key)];
}

TEST(NeighbourList, InlineSpillAndRemoval) {
    NeighbourList list;
    EXPECT_EQ(list.form(), NeighbourList::Form::Empty);
    list.push(4);
    EXPECT_EQ(list.form(), NeighbourList::Form::Inline);
    EXPECT_TRUE(list.remove_first(4));
    EXPECT_EQ(list.form(), NeighbourList::Form::Empty);
    EXPECT_FALSE(list.remove_first(4));

    // The value 2 is pushed twice because the list keeps duplicates. Six entries still fit inline.
    for (std::uint32_t s : {1u, 2u, 3u, 2u, 5u, 6u})
        list.push(s);
    EXPECT_EQ(list.form(), NeighbourList::Form::Inline);
    EXPECT_TRUE(list.remove_first(2));  // the last entry (6) takes its place
    EXPECT_EQ(std::vector<std::uint32_t>(list.entries().begin(), list.entries().end()),
              (std::vector<std::uint32_t>{1, 6, 3, 2, 5}));
    // Five entries are left, so 7 is the sixth and still fits, while 8 is the seventh and forces
    // the spill.
    list.push(7);
    list.push(8);
    EXPECT_EQ(list.form(), NeighbourList::Form::Spilled);
    EXPECT_EQ(std::vector<std::uint32_t>(list.entries().begin(), list.entries().end()),
              (std::vector<std::uint32_t>{1, 6, 3, 2, 5, 7, 8}));
    for (std::uint32_t s : {1u, 6u, 3u, 2u, 5u, 7u, 8u})
        EXPECT_TRUE(list.remove_first(s));
    // A spilled list stays spilled when emptied, unlike an inline one, so emptiness has to be
    // tested with empty() and not by the form.
    EXPECT_EQ(list.form(), NeighbourList::Form::Spilled);
    EXPECT_TRUE(list.empty());
}

TEST(ComponentGraph, FaceContactMakesEdges) {
    // Two solid bricks along x: two nodes, one edge.
    Volume touching(kId);
    put_solid(touching, {0, 0, 0});
    put_solid(touching, {1, 0, 0});
    const StructureIndex a = build(touching);
    EXPECT_EQ(a.node_index().size(), 2u);
    EXPECT_EQ(edge_count(a), 1u);
    // The last part of a key is the component's number within its brick, counted from 1.
    EXPECT_EQ(neighbour_keys(a, {0, 0, 0, 1}), (std::vector<NodeKey>{{1, 0, 0, 1}}));

    // The upper brick's -x face all air: no edge.
    Volume gap(kId);
    put_solid(gap, {0, 0, 0});
    // The box starts at x = 1, so the layer x = 0 that faces the lower brick stays air.
    put(gap, {1, 0, 0}, box_cells(air_cells(), 1, 0, 0, 31, 31, 31, 1));
    const StructureIndex b = build(gap);
    EXPECT_EQ(b.node_index().size(), 2u);
    EXPECT_EQ(edge_count(b), 0u);
    EXPECT_EQ(b.components().size(), 2u);

    // Two components of the lower brick touch one component of the upper one on each axis.
    for (int axis = 0; axis < 3; ++axis) {
        Volume two(kId);
        std::vector<MaterialId> lower = air_cells();
        // Two separate columns reaching the + face of the axis.
        for (int k = 0; k < 32; ++k) {
            int p[3] = {3, 3, 3}, q[3] = {9, 9, 9};
            // Both columns run the full length of the axis and stay 6 cells apart on the other
            // two, so they never touch inside the brick.
            p[axis] = q[axis] = k;
            // Cells are stored with x fastest, then y, then z. For axis 0 and k = 31 the first
            // column's cell is 31 + 32 * 3 + 1024 * 3 = 3199.
            lower[p[0] + 32 * p[1] + 1024 * p[2]] = 1;
            lower[q[0] + 32 * q[1] + 1024 * q[2]] = 1;
        }
        put(two, {0, 0, 0}, lower);
        BrickCoord upper{0, 0, 0};
        (axis == 0 ? upper.x : axis == 1 ? upper.y : upper.z) = 1;
        put_solid(two, upper);
        const StructureIndex index = build(two);
        const NodeKey up = NodeKey::of(upper, 1);
        EXPECT_EQ(edge_count(index), 2u) << axis;
        EXPECT_EQ(neighbour_keys(index, {0, 0, 0, 1}), (std::vector<NodeKey>{up})) << axis;
        EXPECT_EQ(neighbour_keys(index, {0, 0, 0, 2}), (std::vector<NodeKey>{up})) << axis;
        EXPECT_EQ(neighbour_keys(index, up), (std::vector<NodeKey>{{0, 0, 0, 1}, {0, 0, 0, 2}})) << axis;
        // The two columns are separate nodes but form one component, joined through the solid
        // upper brick.
        EXPECT_EQ(index.components().size(), 1u) << axis;
    }
}

TEST(ComponentGraph, AbsentFailedAndOutOfBoundsNeighbours) {
    for (bool absent_is_open : {false, true}) {
        // Bounds y 0..1: the -y neighbour of brick y 0 lies outside and records nothing.
        Volume volume(kId, VolumeBounds{{-1, 0, -1}, {1, 1, 1}});
        put(volume, {0, 0, 0}, box_cells(air_cells(), 0, 0, 0, 31, 31, 31, 1));
        ASSERT_TRUE(volume.insert_failed({1, 0, 0}).has_value());
        // A resident brick of air is known to be empty, so it must appear in none of the neighbour
        // records.
        ASSERT_TRUE(volume.insert_brick({0, 0, 1}, Brick::uniform(0, Revision{0})).has_value());
        const StructureIndex index = build(volume, {0, absent_is_open});
        const auto& n = node(index, {0, 0, 0, 1});
        // Faces -x, +x, -y, +y, -z, +z: absent, failed, outside, absent, absent, resident air.
        EXPECT_EQ(n.absent_neighbours, (std::vector<BrickCoord>{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}));
        // The failed brick is kept apart from the absent ones and counts as open under both
        // settings; absent bricks do so only when absent_is_open is set.
        EXPECT_EQ(n.failed_neighbours, (std::vector<BrickCoord>{{1, 0, 0}}));
        if (absent_is_open)
            EXPECT_EQ(n.open, (std::vector<BrickCoord>{{0, 0, -1}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
        else
            EXPECT_EQ(n.open, (std::vector<BrickCoord>{{1, 0, 0}}));
        // The counts tell how many nodes list each brick. There is a single node, so each count is
        // 1, and the setting does not change them.
        EXPECT_EQ(index.absent_refs(),
                  (std::map<BrickCoord, std::uint32_t>{{{-1, 0, 0}, 1}, {{0, 0, -1}, 1}, {{0, 1, 0}, 1}}));
        EXPECT_EQ(index.failed_refs(), (std::map<BrickCoord, std::uint32_t>{{{1, 0, 0}, 1}}));
    }
}

TEST(ComponentGraph, BrickThatBecomesAirLeavesTheGraph) {
    Volume volume(kId);
    put_solid(volume, {0, 0, 0});
    // The slab fills layers 0 to 3 of the middle brick. It rests on the brick below and touches
    // the one at +x, which gives two edges. The outer two bricks meet only along a brick edge, so
    // they share no face.
    put(volume, {0, 1, 0}, box_cells(air_cells(), 0, 0, 0, 31, 3, 31, 1));
    put_solid(volume, {1, 1, 0});
    StructureIndex index = build(volume);
    ASSERT_EQ(index.node_index().size(), 3u);
    ASSERT_EQ(edge_count(index), 2u);

    // Cell rows 32 to 63 are exactly brick y 1, so this clears the whole middle brick.
    const EditOutcome outcome = fill(volume, {0, 32, 0}, {31, 63, 31}, 0);
    ASSERT_TRUE(index.apply_edit_outcome(volume, outcome, 9, quarn_structure::CancelFlag::create(),
                                         StructureIndex::kUnlimited)
                    .has_value());
    // The brick is still resident, now as air: it loses its labels but keeps its revision entry.
    EXPECT_FALSE(index.labels().contains({0, 1, 0}));
    EXPECT_TRUE(index.revisions().contains({0, 1, 0}));
    EXPECT_EQ(index.node_index().size(), 2u);
    EXPECT_EQ(edge_count(index), 0u);
    EXPECT_TRUE(neighbour_keys(index, {0, 0, 0, 1}).empty());
    // The edit replaces the second stamp with the 9 passed in and leaves the first as it was.
    EXPECT_EQ(index.stamps(), (quarn_structure::Stamps{1, 9}));
    // The freed slot is reused by the next rebuild rather than growing the node list.
    const std::size_t slots = index.nodes().size();
    // The single cell is local (0, 0, 0) of the middle brick. It touches the solid brick below but
    // is far from the +x face, so one edge returns and not two.
    ASSERT_TRUE(index.apply_edit_outcome(volume, fill(volume, {0, 32, 0}, {0, 32, 0}, 1), 10,
                                         quarn_structure::CancelFlag::create(), StructureIndex::kUnlimited)
                    .has_value());
    EXPECT_EQ(index.nodes().size(), slots);
    EXPECT_EQ(edge_count(index), 1u);
}

TEST(ComponentGraph, GroundedByTheSupportRow) {
    // One column at local (4, 0..31 of the listed layers, 4) in brick y 0 and in brick y 1.
    const struct {
        std::int64_t brick_y;
        int y0, y1;
        // The support row is a global cell row, while y0 and y1 are local to the brick. Layer 8 of
        // brick y 1 is row 32 + 8 = 40 and is grounded; layers 0 to 7 end at row 39 and miss it by
        // one. In brick y -1, layer 31 is row -32 + 31 = -1.
        std::int64_t support_row;
        bool grounded;
    } cases[] = {
        {0, 0, 5, 0, true},   {1, 0, 5, 0, false},  {1, 8, 8, 40, true}, {1, 0, 7, 40, false},
        {1, 9, 31, 40, false}, {-1, 31, 31, -1, true}, {0, 0, 31, 32, false},
    };
    for (const auto& c : cases) {
        Volume volume(kId);
        put(volume, {0, c.brick_y, 0}, box_cells(air_cells(), 4, c.y0, 4, 4, c.y1, 4, 1));
        const StructureIndex index = build(volume, {c.support_row, false});
        EXPECT_EQ(node(index, {0, c.brick_y, 0, 1}).grounded, c.grounded)
            << "brick y " << c.brick_y << " layers " << c.y0 << ".." << c.y1 << " support " << c.support_row;
    }
}

TEST(ComponentGraph, ReadTokenListsEachBrickOnceResidentFirst) {
    Volume volume(kId, VolumeBounds{{0, 0, 0}, {2, 1, 0}});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{5})).has_value());
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, Brick::uniform(1, Revision{6})).has_value());
    // Air on top of the first solid brick: it has no node, yet the token must list it as resident
    // with its revision.
    ASSERT_TRUE(volume.insert_brick({0, 1, 0}, Brick::uniform(0, Revision{4})).has_value());
    ASSERT_TRUE(volume.insert_failed({2, 0, 0}).has_value());
    StructureIndex index = build(volume);

    using quarn_jobs::AccessToken;
    // (kind, revision, owner, x, y, z) in (z, y, x) order: resident 0, absent 1, failed 2.
    std::vector<AccessToken> expected = {
        {0, 5, kId, 0, 0, 0}, {0, 6, kId, 1, 0, 0}, {2, 0, kId, 2, 0, 0},
        {0, 4, kId, 0, 1, 0}, {1, 0, kId, 1, 1, 0},
    };
    // The absent brick {1, 1, 0} is listed because the solid brick below it has it as a neighbour.
    // {2, 1, 0} is absent as well, but its only neighbours are the failed brick and {1, 1, 0},
    // neither of which has a node, so it is left out.
    auto token = index.read_token();
    EXPECT_EQ(token.tokens.tokens(), expected);
    EXPECT_EQ(token.stamps, (quarn_structure::Stamps{1, 2}));

    // The failed brick loads and is relabelled while the neighbour still lists it as failed:
    // it is listed once, as resident.
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, Brick::uniform(1, Revision{7})).has_value());
    // Relabelling does not refresh the neighbours' records, so the entry in failed_refs is still
    // there, as the next line confirms.
    index.relabel_brick(volume, {2, 0, 0}, nullptr);
    ASSERT_TRUE(index.failed_refs().contains({2, 0, 0}));
    // The order goes by coordinate, so the brick keeps its place in the list; only its kind and
    // revision change.
    expected[2] = {0, 7, kId, 2, 0, 0};
    EXPECT_EQ(index.read_token().tokens.tokens(), expected);
}

} // namespace
