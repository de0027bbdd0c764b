/*
 * Replays cell runs and brushes into a small terrain and checks what reaches the volumes, in which
 * order and under which revisions. Runs wait in the CellReplay and are written as one group by
 * flush(), by a brush or by a run into another volume, so the tests read the volumes after such a
 * boundary. A child opened with begin_child() is in the map once its group is written. The replay
 * works on the caller's volume map, which has to outlive it.
 */
#include <quarn_voxel/cell_replay.hpp>

#include <limits>
#include <malloc.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_voxel {
namespace {

constexpr MaterialId kStone = 3;
constexpr VolumeId kTerrain{1};

// A terrain of two solid stone bricks side by side along x, both at revision 1.
CellReplay::Volumes stone_world() {
    CellReplay::Volumes volumes;
    Volume terrain(kTerrain);
    // Both bricks start at revision 1, so the first revision an edit hands out in this world is 2;
    // the numbers expected below count from there.
    EXPECT_TRUE(terrain.insert_brick({0, 0, 0}, Brick::uniform(kStone, Revision{1})).has_value());
    EXPECT_TRUE(terrain.insert_brick({1, 0, 0}, Brick::uniform(kStone, Revision{1})).has_value());
    volumes.emplace(kTerrain, std::move(terrain));
    return volumes;
}

MaterialId material_at(const Volume& volume, GlobalCell cell) {
    // A failed sample is recorded as a test failure before it is read as air, so a caller that
    // expects kAir cannot pass by accident.
    const auto sample = volume.sample(cell);
    EXPECT_TRUE(sample.has_value());
    return sample && sample->is_solid() ? sample->material : kAir;
}

std::uint64_t revision_of(const Volume& volume, BrickCoord coord) {
    const BrickSlot* slot = volume.find_slot(coord);
    return slot && slot->brick() ? slot->brick()->revision().value : 0;
}

// Runs that follow one another into one volume are one edit plan: each touched brick gets one
// new revision however many runs touched it, and the observer sees one outcome.
TEST(CellReplay, RunsIntoOneVolumeAreOneEditPlan) {
    auto volumes = stone_world();
    std::vector<EditOutcome> seen;
    CellReplay replay(volumes, 0, [&](const EditOutcome& o) { seen.push_back(o); });
    ASSERT_TRUE(replay.cell_run(kTerrain, {0, 0, 0}, 3, kAir).has_value());
    ASSERT_TRUE(replay.cell_run(kTerrain, {0, 5, 0}, 2, kAir).has_value());
    // Cells 31 and 32: the last x of brick 0 and the first of brick 1, so a single run makes the
    // plan touch two bricks.
    ASSERT_TRUE(replay.cell_run(kTerrain, {31, 0, 0}, 2, kAir).has_value()); // crosses into brick (1, 0, 0)
    EXPECT_TRUE(seen.empty()) << "nothing is written before the group ends";
    ASSERT_TRUE(replay.flush().has_value());

    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].entries.size(), 2u);
    const Volume& terrain = volumes.at(kTerrain);
    // Three runs touch brick (0, 0, 0), but it only moves from 1 to 2. Brick (1, 0, 0) follows in
    // the same plan and takes 3, as the volume has one revision counter.
    EXPECT_EQ(revision_of(terrain, {0, 0, 0}), 2u);
    EXPECT_EQ(revision_of(terrain, {1, 0, 0}), 3u);
    for (const GlobalCell c : {GlobalCell{0, 0, 0}, GlobalCell{2, 0, 0}, GlobalCell{1, 5, 0}, GlobalCell{31, 0, 0},
                               GlobalCell{32, 0, 0}})
        EXPECT_EQ(material_at(terrain, c), kAir) << c.x << "," << c.y;
    for (const GlobalCell c : {GlobalCell{3, 0, 0}, GlobalCell{2, 5, 0}, GlobalCell{33, 0, 0}})
        EXPECT_EQ(material_at(terrain, c), kStone) << c.x << "," << c.y;
    EXPECT_TRUE(replay.flush().has_value()) << "a second flush has nothing to write";
    EXPECT_EQ(seen.size(), 1u);
}

// A brush between runs ends the group before it, so the order of the operations holds.
TEST(CellReplay, ABrushWritesThePendingRunsFirst) {
    auto volumes = stone_world();
    std::vector<std::size_t> entries;
    CellReplay replay(volumes, 0, [&](const EditOutcome& o) { entries.push_back(o.entries.size()); });
    ASSERT_TRUE(replay.cell_run(kTerrain, {40, 0, 0}, 1, kAir).has_value());
    // A ball of radius one cell around cell (4, 4, 4)'s centre.
    ASSERT_TRUE(replay.brush(kTerrain, {4 * 256 + 128, 4 * 256 + 128, 4 * 256 + 128, 256}, kAir).has_value());
    ASSERT_TRUE(replay.cell_run(kTerrain, {4, 4, 4}, 1, kStone).has_value());
    ASSERT_TRUE(replay.flush().has_value());
    ASSERT_EQ(entries.size(), 3u);
    const Volume& terrain = volumes.at(kTerrain);
    EXPECT_EQ(material_at(terrain, {40, 0, 0}), kAir);
    // With 256 units to a cell, the centre of (5, 4, 4) is 256 away from the ball's centre and is
    // cleared; that of (6, 4, 4) is 512 away and stays stone.
    EXPECT_EQ(material_at(terrain, {5, 4, 4}), kAir);
    EXPECT_EQ(material_at(terrain, {4, 5, 4}), kAir);
    EXPECT_EQ(material_at(terrain, {4, 4, 4}), kStone) << "the run after the brush lands last";
    EXPECT_EQ(material_at(terrain, {6, 4, 4}), kStone);
    // The three groups take revisions 2, 3 and 4 in turn: the first run on brick 1, then the brush
    // and the last run on brick 0.
    EXPECT_EQ(revision_of(terrain, {1, 0, 0}), 2u);
    EXPECT_EQ(revision_of(terrain, {0, 0, 0}), 4u);
}

// A child is a box of air bricks at revision 1 spanning its cells' bricks, with the cells written
// over it as one plan; bricks of the box no cell reaches stay air at revision 1.
TEST(CellReplay, AChildIsBuiltOverABoxOfAirBricks) {
    auto volumes = stone_world();
    const VolumeId child{7};
    CellReplay replay(volumes, 1);
    ASSERT_TRUE(replay.begin_child(child, 1001).has_value());
    ASSERT_TRUE(replay.cell_run(child, {30, 0, 0}, 2, kStone).has_value());
    // Cell (64, 33, 0) is in brick (2, 1, 0), so the box runs from (0, 0, 0) to there: 3 * 2 * 1 =
    // 6 bricks, of which two receive cells.
    ASSERT_TRUE(replay.cell_run(child, {64, 33, 0}, 1, kStone).has_value());
    ASSERT_TRUE(replay.cell_run(kTerrain, {30, 0, 0}, 2, kAir).has_value()); // another volume: the child is written
    ASSERT_EQ(volumes.count(child), 1u);
    ASSERT_TRUE(replay.flush().has_value());

    const Volume& built = volumes.at(child);
    ASSERT_TRUE(built.bounds().has_value());
    EXPECT_EQ(built.bounds()->min, (BrickCoord{0, 0, 0}));
    EXPECT_EQ(built.bounds()->max, (BrickCoord{2, 1, 0}));
    EXPECT_EQ(built.cell_size_code(), 1);
    EXPECT_EQ(built.brick_coords().size(), 6u);
    EXPECT_EQ(material_at(built, {30, 0, 0}), kStone);
    EXPECT_EQ(material_at(built, {31, 0, 0}), kStone);
    EXPECT_EQ(material_at(built, {64, 33, 0}), kStone);
    EXPECT_EQ(material_at(built, {32, 0, 0}), kAir);
    EXPECT_EQ(revision_of(built, {1, 0, 0}), 1u);
    EXPECT_EQ(revision_of(built, {1, 1, 0}), 1u);
    // The plan numbers its bricks in z, y, x order after the box's revision 1: (0, 0, 0) takes 2
    // and (2, 1, 0) takes 3.
    EXPECT_EQ(revision_of(built, {0, 0, 0}), 2u);
    EXPECT_EQ(revision_of(built, {2, 1, 0}), 3u);
    EXPECT_EQ(material_at(volumes.at(kTerrain), {31, 0, 0}), kAir);
}

TEST(CellReplay, Refusals) {
    constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
    const VolumeId child{7};
    struct Case {
        const char* name;
        std::function<std::expected<void, CellReplayError>(CellReplay&)> steps;
        std::string error;
    };
    // Runs the given operations and flushes if they pass; an error from them is returned
    // unchanged, so the flush cannot hide it.
    const auto then_flush = [](auto first) {
        return [first](CellReplay& r) -> std::expected<void, CellReplayError> {
            if (auto done = first(r); !done)
                return done;
            return r.flush();
        };
    };
    // A zero-length run shares the overflow message. Two cells starting at kTop would need kTop +
    // 1 and are refused, while starting at kTop - 1 they end exactly on kTop, so that case gets
    // past the range check and fails on its unknown volume.
    const std::vector<Case> cases = {
        {"empty run", [](CellReplay& r) { return r.cell_run(kTerrain, {0, 0, 0}, 0, kAir); }, "cell run overflows i64"},
        {"run past the last x", [&](CellReplay& r) { return r.cell_run(kTerrain, {kTop, 0, 0}, 2, kAir); },
         "cell run overflows i64"},
        {"run ending on the last x",
         then_flush([&](CellReplay& r) { return r.cell_run(VolumeId{5}, {kTop - 1, 0, 0}, 2, kAir); }),
         "cell run targets unknown volume 5"},
        {"child without cells", then_flush([&](CellReplay& r) { return r.begin_child(child, 9); }),
         "split-off child received no cells"},
        {"child box too large",
         then_flush([&](CellReplay& r) {
             if (auto b = r.begin_child(child, 9); !b)
                 return b;
             if (auto a = r.cell_run(child, {0, 0, 0}, 1, kStone); !a)
                 return a;
             // 512 * 32 is the first cell of brick 512, so the box is 513 bricks wide on x and y:
             // 513 * 513 = 263169, just over 262144.
             return r.cell_run(child, {512 * 32, 512 * 32, 0}, 1, kStone); // 513 x 513 bricks
         }),
         "child brick box holds more than 262144 bricks"},
        {"brush on an unknown volume",
         [](CellReplay& r) { return r.brush(VolumeId{3}, {128, 128, 128, 256}, kAir); },
         "brush targets unknown volume 3"},
    };
    for (const Case& c : cases) {
        auto volumes = stone_world();
        CellReplay replay(volumes, 0);
        const auto result = c.steps(replay);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        EXPECT_EQ(volumes.size(), 1u) << c.name;
        EXPECT_TRUE(replay.flush().has_value()) << c.name << ": a refused group is dropped";
    }
}

// A run costs a few bytes on the wire and one cell write per cell: the runs of one replay are
// counted before anything is stored, and pending runs hold no cells.
TEST(CellReplay, CellsOfOneReplayAreBoundedBeforeTheyAreStored) {
    // Bytes in use on the heap plus bytes in mmapped blocks. Both are needed, because glibc serves
    // large requests with mmap and does not count those in uordblks.
    const auto held_bytes = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    constexpr std::uint32_t kRun = 1u << 20;
    // Makes the loop fill the limit exactly: 4194304 / 1048576 = 4 runs, so one more cell is the
    // first too many.
    static_assert(CellReplay::kMaxCells % kRun == 0);
    auto volumes = stone_world();
    CellReplay replay(volumes, 0);
    const std::size_t before = held_bytes();
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(CellReplay::kMaxCells / kRun); ++row)
        ASSERT_TRUE(replay.cell_run(kTerrain, {0, row, 0}, kRun, kAir).has_value()) << row;
    // Four million stored cells would take megabytes even at one byte apiece; staying under 64 KiB
    // shows that pending runs are kept as runs.
    EXPECT_LT(held_bytes() - before, std::size_t{1} << 16);
    const auto refused = replay.cell_run(kTerrain, {0, 99, 0}, 1, kAir);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cell runs carry more than 4194304 cells");
    EXPECT_LT(held_bytes() - before, std::size_t{1} << 16);
}

} // namespace
} // namespace quarn_voxel
