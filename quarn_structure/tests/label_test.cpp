/*
 * Checks brick labelling against a slow flood fill and against hand-worked cases, then the cache
 * that shares labellings, then the warm-up that fills such a cache from a volume. Cell arrays from
 * the fixtures become bricks, go through label_brick, and are compared with the reference field by
 * field. The cache tests store such labellings under a volume, a brick coordinate and a revision,
 * and watch which handles and entries come back. Within a cache test each step builds on the
 * entries left by the step before, so the order of the steps matters.
 */
#include <quarn_structure/brick_labels.hpp>
#include <quarn_structure/shared_labels.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structure_fixtures.hpp"

namespace {

using namespace structure_test;
using quarn_structure::BrickComponent;
using quarn_structure::BrickLabels;
using quarn_structure::FaceBits;
using quarn_structure::label_brick;
using quarn_structure::SharedLabels;
using Kind = BrickLabels::Kind;

// A full face row or a full set of layers: one bit for each of the 32 cells along a brick edge.
constexpr std::uint32_t kOnes = 0xffff'ffffu;

// The labelling written out the slow way: a depth-first flood from each unlabelled solid cell in
// ascending index order, neighbours in the order -x, +x, -y, +y, -z, +z.
struct Reference {
    // One label per cell at index x + 32 * y + 1024 * z. Label 0 means air, so component numbers
    // start at 1.
    std::vector<std::uint16_t> labels = std::vector<std::uint16_t>(32768, 0);
    // The component with label n sits at position n - 1.
    std::vector<BrickComponent> components;
    // Faces come in the order -x, +x, -y, +y, -z, +z. The x faces use row z and bit y, the y faces
    // row z and bit x, the z faces row y and bit x.
    FaceBits faces{};
};

// Works in two passes: the first floods and hands out labels, the second derives counts, layers
// and faces from the finished labels. Because the outer scan ascends, components are numbered by
// their lowest cell index, and label_brick is held to that same numbering.
Reference reference_labels(const std::vector<MaterialId>& cells) {
    Reference ref;
    std::vector<std::uint32_t> stack;
    for (std::uint32_t i = 0; i < 32768; ++i) {
        if (cells[i] == 0 || ref.labels[i] != 0)
            continue;
        // Taken before the component is appended, so the first one gets label 1 and lands at
        // position 0.
        const auto label = static_cast<std::uint16_t>(ref.components.size() + 1);
        ref.components.emplace_back();
        // A cell is labelled when it is pushed, not when it is popped, so it can enter the stack
        // only once.
        ref.labels[i] = label;
        stack.push_back(i);
        while (!stack.empty()) {
            const std::uint32_t c = stack.back();
            stack.pop_back();
            // Undoes the index formula: 1061 = 5 + 32 * 1 + 1024 * 1 gives x 5, y 1, z 1.
            const std::uint32_t x = c & 31, y = (c >> 5) & 31, z = c >> 10;
            // The flag stops steps that would leave the brick. Without it, index 31 plus 1 would
            // reach 32, which is cell (0, 1, 0) and no neighbour of (31, 0, 0). The index is
            // computed even when the flag is false, and for cell 0 it wraps to a huge number, so
            // the flag must be tested before the index is used.
            const std::pair<bool, std::uint32_t> next[6] = {{x > 0, c - 1},     {x < 31, c + 1},
                                                            {y > 0, c - 32},    {y < 31, c + 32},
                                                            {z > 0, c - 1024},  {z < 31, c + 1024}};
            for (const auto& [ok, n] : next) {
                if (ok && cells[n] != 0 && ref.labels[n] == 0) {
                    ref.labels[n] = label;
                    stack.push_back(n);
                }
            }
        }
    }
    // Every solid cell has its label by now, so each adds itself to its component and to the faces
    // it touches.
    for (std::uint32_t i = 0; i < 32768; ++i) {
        if (ref.labels[i] == 0)
            continue;
        const std::uint32_t x = i & 31, y = (i >> 5) & 31, z = i >> 10;
        BrickComponent& c = ref.components[ref.labels[i] - 1];
        ++c.cells;
        // Bit y says that the component has at least one cell at that height.
        c.layers |= 1u << y;
        const bool on[6] = {x == 0, x == 31, y == 0, y == 31, z == 0, z == 31};
        // A face flag stays set once one cell of the component touches that face.
        for (int f = 0; f < 6; ++f)
            c.faces[f] |= on[f];
        // These are separate tests, not an else chain, because an edge or corner cell lies on two
        // or three faces. The brick-wide bits do not tell components apart.
        if (x == 0) ref.faces[0][z] |= 1u << y;
        if (x == 31) ref.faces[1][z] |= 1u << y;
        if (y == 0) ref.faces[2][z] |= 1u << x;
        if (y == 31) ref.faces[3][z] |= 1u << x;
        if (z == 0) ref.faces[4][y] |= 1u << x;
        if (z == 31) ref.faces[5][y] |= 1u << x;
    }
    return ref;
}

// Compares everything label_brick reports with the reference. A failed ASSERT leaves only this
// helper, so the caller goes on to its next case.
void expect_matches_reference(const std::vector<MaterialId>& cells, const std::string& what) {
    const Reference ref = reference_labels(cells);
    // The same cells are built with the palette flag off and on, and both bricks must give the
    // same labelling.
    for (bool palette : {false, true}) {
        const Brick brick = Brick::from_cells(cells, Revision{3}, false, palette);
        const BrickLabels labels = label_brick(brick);
        ASSERT_EQ(labels.component_count, ref.components.size()) << what;
        EXPECT_EQ(labels.components, ref.components) << what;
        EXPECT_EQ(labels.face_bits, ref.faces) << what;
        // The component count decides first; a single component is AllSolid only if it holds all
        // 32768 cells. With one cell missing it has 32767 and is OneComponent.
        const Kind expected_kind = ref.components.empty()          ? Kind::NoSolid
                                   : ref.components.size() > 1     ? Kind::ManyComponents
                                   : ref.components[0].cells == 32768 ? Kind::AllSolid
                                                                      : Kind::OneComponent;
        EXPECT_EQ(labels.kind(), expected_kind) << what;
        // Folded into one flag so that a wrong labelling prints one failure rather than thousands.
        bool all_equal = true;
        for (std::uint32_t i = 0; i < 32768; ++i)
            all_equal = all_equal && labels.label_at(i) == ref.labels[i];
        EXPECT_TRUE(all_equal) << what << " palette " << palette;
    }
}

// Cells with an even coordinate sum are solid. A step across a face changes the sum by one, so no
// two solid cells share a face and each of the 16384 is a component of its own.
std::vector<MaterialId> checkerboard() {
    std::vector<MaterialId> cells = air_cells();
    for (std::uint32_t i = 0; i < 32768; ++i)
        cells[i] = (((i & 31) + ((i >> 5) & 31) + (i >> 10)) % 2 == 0) ? 1 : 0;
    return cells;
}

TEST(LabelBrick, AirAndSolidAreAnsweredWithoutCells) {
    const BrickLabels air = label_brick(Brick::uniform(0, Revision{1}));
    EXPECT_EQ(air.kind(), Kind::NoSolid);
    EXPECT_EQ(air.component_count, 0);
    EXPECT_TRUE(air.components.empty());
    EXPECT_EQ(air.face_bits, FaceBits{});
    EXPECT_EQ(air.label_at(12345), 0);

    // Any non-zero material counts as solid, so the result must be one component with every layer
    // bit and face flag set.
    const BrickLabels solid = label_brick(Brick::uniform(7, Revision{1}));
    EXPECT_EQ(solid.kind(), Kind::AllSolid);
    ASSERT_EQ(solid.component_count, 1);
    EXPECT_EQ(solid.components, (std::vector<BrickComponent>{{32768, kOnes, {1, 1, 1, 1, 1, 1}}}));
    for (const auto& face : solid.face_bits)
        for (std::uint32_t row : face)
            EXPECT_EQ(row, kOnes);
    EXPECT_EQ(solid.label_at(32767), 1);
}

TEST(LabelBrick, SingleCellAtIndexZero) {
    std::vector<MaterialId> cells = air_cells();
    cells[0] = 4;
    const BrickLabels labels = label_brick(Brick::from_cells(cells, Revision{1}, false, false));
    EXPECT_EQ(labels.kind(), Kind::OneComponent);
    // One cell, layer bit y 0, and contact with the three negative faces only.
    EXPECT_EQ(labels.components, (std::vector<BrickComponent>{{1, 1, {1, 0, 1, 0, 1, 0}}}));
    FaceBits expected{};
    expected[0][0] = 1;  // -x: row z 0, bit y 0
    expected[2][0] = 1;  // -y: row z 0, bit x 0
    expected[4][0] = 1;  // -z: row y 0, bit x 0
    EXPECT_EQ(labels.face_bits, expected);
    // 512 words for 32768 cells leaves 64 cells per word, so cell 0 is the lowest bit of the first
    // word.
    const auto& bits = std::get<BrickLabels::OneComponent>(labels.storage).solid;
    ASSERT_EQ(bits.size(), 512u);
    EXPECT_EQ(bits[0], 1u);
}

TEST(LabelBrick, CasesAgreeWithAFloodFillInIndexOrder) {
    // The fixed seed makes the cases repeatable. It is captured by reference, so each random case
    // continues the sequence where the previous one stopped, and reordering them changes their
    // cells.
    std::uint64_t seed = 11;
    auto random_cells = [&](std::uint64_t percent_solid, MaterialId materials) {
        std::vector<MaterialId> cells = air_cells();
        // The first draw decides whether the cell is solid; a second draw, for the material, is
        // made only for solid cells.
        for (auto& c : cells)
            c = splitmix_next(seed) % 100 < percent_solid ? static_cast<MaterialId>(1 + splitmix_next(seed) % materials) : 0;
        return cells;
    };
    // Columns are 8 to 24 cells high, so the lowest 8 layers are full and tie everything into one
    // component. The material changes at y 10, which must not split it, since labelling looks only
    // at solid against air.
    std::vector<MaterialId> terrain = air_cells();
    for (std::uint32_t z = 0; z < 32; ++z)
        for (std::uint32_t x = 0; x < 32; ++x)
            for (std::uint32_t y = 0; y < 8 + (x * 7 + z * 3) % 17; ++y)
                terrain[x + 32 * y + 1024 * z] = static_cast<MaterialId>(y < 10 ? 1 : 2);
    // Edge and corner contact must leave two components, as only shared faces join cells. In the
    // U, the two arms start at indices 0 and 2 and meet only at y 31, so pieces that look separate
    // at first must end up with one label.
    const struct {
        const char* what;
        std::vector<MaterialId> cells;
    } cases[] = {
        {"edge contact only", box_cells(box_cells(air_cells(), 0, 0, 0, 0, 0, 0, 1), 1, 1, 0, 1, 1, 0, 1)},
        {"corner contact only", box_cells(box_cells(air_cells(), 3, 3, 3, 3, 3, 3, 1), 4, 4, 4, 4, 4, 4, 1)},
        // The larger piece starts at index 40, the single cell at index 5: the single cell is label 1.
        {"lowest index first", box_cells(box_cells(air_cells(), 5, 0, 0, 5, 0, 0, 1), 8, 1, 0, 20, 3, 2, 2)},
        {"U joined only at the far end", box_cells(box_cells(box_cells(air_cells(), 0, 0, 0, 0, 31, 0, 1), 2, 0, 0,
                                                                       2, 31, 0, 1),
                                                             0, 31, 0, 2, 31, 0, 1)},
        {"all solid but one cell", box_cells(std::vector<MaterialId>(32768, 3), 9, 9, 9, 9, 9, 9, 0)},
        {"checkerboard", checkerboard()},
        {"terrain", terrain},
        {"sparse", random_cells(20, 3)},
        {"half", random_cells(50, 300)},
        {"dense", random_cells(75, 2)},
    };
    for (const auto& c : cases)
        expect_matches_reference(c.cells, c.what);
}

TEST(LabelBrick, CheckerboardHasSixteenThousandComponents) {
    const BrickLabels labels = label_brick(Brick::from_cells(checkerboard(), Revision{1}, false, true));
    EXPECT_EQ(labels.kind(), Kind::ManyComponents);
    EXPECT_EQ(labels.component_count, 16384);
    EXPECT_EQ(labels.label_at(0), 1);
    // Index 1 is air, so the next component after index 0 starts at index 2.
    EXPECT_EQ(labels.label_at(2), 2);
    EXPECT_EQ(labels.label_at(1), 0);
}

TEST(LabelBrick, ComponentCellsAscendAndStopAtTheLabelRange) {
    // The second box covers the last two cells of the brick, indices 32766 and 32767, so the
    // listing must run right to the end.
    std::vector<MaterialId> cells = box_cells(box_cells(air_cells(), 5, 0, 0, 5, 0, 0, 1), 30, 31, 31, 31, 31, 31, 1);
    const BrickLabels labels = label_brick(Brick::from_cells(cells, Revision{1}, false, false));
    ASSERT_EQ(labels.component_count, 2);
    using quarn_voxel::BrickLocalCell;
    EXPECT_EQ(labels.component_cells(1), (std::vector<BrickLocalCell>{{5, 0, 0}}));
    EXPECT_EQ(labels.component_cells(2), (std::vector<BrickLocalCell>{{30, 31, 31}, {31, 31, 31}}));
    // Labels run from 1 to component_count; 0 and anything above the count yield an empty list.
    EXPECT_TRUE(labels.component_cells(0).empty());
    EXPECT_TRUE(labels.component_cells(3).empty());

    // The same range rule is checked for a single component and for an all-solid brick, two
    // further kinds of storage.
    const BrickLabels one = label_brick(Brick::from_cells(box_cells(air_cells(), 0, 2, 1, 1, 2, 1, 1), Revision{1},
                                                          false, false));
    EXPECT_EQ(one.component_cells(1), (std::vector<BrickLocalCell>{{0, 2, 1}, {1, 2, 1}}));
    EXPECT_TRUE(one.component_cells(2).empty());
    EXPECT_EQ(label_brick(Brick::uniform(1, Revision{0})).component_cells(1).size(), 32768u);
}

TEST(SharedLabels, SingletonsRevisionsAndReplacement) {
    auto cache = SharedLabels::create();
    const VolumeId v{3};
    // All-air labellings share one handle whatever their coordinate or revision. All-solid ones do
    // too, even across volumes and materials.
    const auto air_a = cache->insert(v, {0, 0, 0}, Revision{1}, label_brick(Brick::uniform(0, Revision{1})));
    const auto air_b = cache->insert(v, {1, 0, 0}, Revision{2}, label_brick(Brick::uniform(0, Revision{2})));
    EXPECT_EQ(air_a, air_b);
    const auto full_a = cache->insert(v, {2, 0, 0}, Revision{1}, label_brick(Brick::uniform(5, Revision{1})));
    const auto full_b = cache->insert(VolumeId{4}, {2, 0, 0}, Revision{1}, label_brick(Brick::uniform(6, Revision{1})));
    EXPECT_EQ(full_a, full_b);
    EXPECT_NE(air_a, full_a);

    // A lookup hits only when the revision matches exactly; another revision or an unknown
    // coordinate gives null.
    EXPECT_EQ(cache->get(v, {0, 0, 0}, Revision{1}), air_a);
    EXPECT_EQ(cache->get(v, {0, 0, 0}, Revision{2}), nullptr);
    EXPECT_EQ(cache->get(v, {9, 0, 0}, Revision{1}), nullptr);

    std::vector<MaterialId> cells = box_cells(air_cells(), 0, 0, 0, 3, 3, 3, 1);
    // A coordinate holds one entry: storing revision 2 replaces revision 1, which then misses.
    const auto mixed = cache->insert(v, {0, 0, 0}, Revision{2}, label_brick(Brick::from_cells(cells, Revision{2}, false, true)));
    EXPECT_EQ(cache->get(v, {0, 0, 0}, Revision{2}), mixed);
    EXPECT_EQ(cache->get(v, {0, 0, 0}, Revision{1}), nullptr);

    // Volume 3 has three entries here and only {1, 0, 0} at revision 2 is resident, so the other
    // two go. The entry of volume 4 is not touched by a call for volume 3.
    quarn_structure::RevisionMap resident{{{1, 0, 0}, Revision{2}}};
    cache->retain_resident(v, resident);
    const auto entries = cache->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.begin()->first, (SharedLabels::Key{v, {1, 0, 0}}));
    EXPECT_EQ(std::next(entries.begin())->first, (SharedLabels::Key{VolumeId{4}, {2, 0, 0}}));
}

TEST(WarmLabelVolume, WorkerCounts) {
    // The expected numbers follow one worker per started group of 64 bricks, capped by the request
    // and by 16, and at least 1. For example 65 bricks with 8 requested need two groups, hence 2,
    // while 1000 bricks make 16 groups but a request of 3 gives 3.
    const struct {
        std::uint64_t bricks, requested, workers;
    } cases[] = {
        {1000, 0, 1}, {1000, 64, 16}, {100, 8, 2}, {0, 0, 1},    {0, 8, 1},
        {64, 8, 1},   {65, 8, 2},     {1000, 3, 3}, {100000, 1000, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_structure::warm_worker_count(c.bricks, c.requested), c.workers)
            << c.bricks << " bricks, " << c.requested << " requested";
}

TEST(WarmLabelVolume, LabelsTheLoadedBricksOnceAndDropsStaleEntries) {
    const VolumeId id{9};
    Volume volume(id);
    // 150 bricks over three chunks of work: air, solid and mixed bricks, one failed slot.
    std::vector<MaterialId> mixed = box_cells(air_cells(), 0, 0, 0, 31, 10, 31, 1);
    // The small box floats above the slab, which ends at y 10, so a mixed brick has two
    // components.
    mixed = box_cells(mixed, 4, 20, 4, 6, 22, 6, 2);
    for (std::int64_t i = 0; i < 150; ++i) {
        // The formula gives 150 distinct coordinates: ten along x, five along z and three along y.
        // Brick 0 is at {-5, 0, 0}, the one removed near the end.
        const BrickCoord c{i % 10 - 5, i / 50, (i / 10) % 5};
        const Brick brick = i % 3 == 0   ? Brick::uniform(0, Revision{0})
                            : i % 3 == 1 ? Brick::uniform(1, Revision{0})
                                         : Brick::from_cells_paletted(mixed, Revision{0}, false);
        ASSERT_TRUE(volume.insert_brick(c, brick).has_value());
    }
    ASSERT_TRUE(volume.insert_failed({40, 0, 0}).has_value());

    auto cache = SharedLabels::create();
    // An entry of another volume, which must survive every warm-up below.
    const auto unrelated = cache->insert(VolumeId{8}, {0, 0, 0}, Revision{1}, label_brick(Brick::uniform(0, Revision{1})));
    cache->insert(id, {40, 0, 0}, Revision{0}, label_brick(Brick::uniform(1, Revision{0})));  // now failed
    cache->insert(id, {99, 0, 0}, Revision{0}, label_brick(Brick::uniform(1, Revision{0})));  // never loaded

    for (std::uint64_t workers : {std::uint64_t{0}, std::uint64_t{4}}) {
        auto fresh = SharedLabels::create();
        quarn_structure::warm_label_volume(*fresh, volume, workers);
        EXPECT_EQ(fresh->entries().size(), 150u) << workers;
    }

    quarn_structure::warm_label_volume(*cache, volume, 3);
    const auto first = cache->entries();
    // The 150 loaded bricks plus the unrelated entry; both stale entries are gone.
    ASSERT_EQ(first.size(), 151u);
    // Entries are ordered by volume first, so volume 8 comes before volume 9.
    EXPECT_EQ(first.begin()->second.labels, unrelated);
    std::vector<BrickCoord> coords;
    for (const auto& [key, entry] : first) {
        if (key.first != id)
            continue;
        // Gathered in key order, so the list can be compared directly with the sorted coordinates
        // of the volume.
        coords.push_back(key.second);
        const Brick brick = **volume.brick(key.second);
        EXPECT_EQ(entry.revision, brick.revision());
        EXPECT_EQ(*entry.labels, label_brick(brick));
    }
    std::vector<BrickCoord> expected = volume.brick_coords();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(coords, expected);

    // A second run finds every brick cached: the mixed bricks keep their labelling handles.
    quarn_structure::warm_label_volume(*cache, volume, 3);
    const auto second = cache->entries();
    ASSERT_EQ(second.size(), first.size());
    // The sizes were asserted equal, so testing one iterator for its end is enough for both.
    for (auto a = first.begin(), b = second.begin(); a != first.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.labels, b->second.labels);
    }

    // A removed brick's entry goes; an empty volume's entries all go.
    volume.remove_brick({-5, 0, 0});
    quarn_structure::warm_label_volume(*cache, volume, 2);
    // 149 bricks are left, plus the unrelated entry.
    EXPECT_EQ(cache->entries().size(), 150u);
    quarn_structure::warm_label_volume(*cache, Volume(id), 8);
    EXPECT_EQ(cache->entries().size(), 1u);
}

} // namespace
