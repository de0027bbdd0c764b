/*
 * Checks that a structural scan sorts the connected pieces of solid cells in a volume into
 * grounded, floating and unresolved, and that stopping it part-way does not change the answer. The
 * tests fill a volume, build an index over it and, where an edit is involved, pass the edit's
 * outcome to the index, taking a freshly built index as the yardstick. A scan that stops leaves
 * pending state behind, and resume() has to finish it before report() may be called.
 */
#include <quarn_structure/structure_index.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <quarn_core/expect.hpp>

#include "structure_fixtures.hpp"

namespace {

using namespace structure_test;
using quarn_structure::CancelFlag;
using quarn_structure::ComponentSupport;
using quarn_structure::Floating;
using quarn_structure::Grounded;
using quarn_structure::ScanStop;
using quarn_structure::SharedLabels;
using quarn_structure::StructuralReport;
using quarn_structure::StructureIndex;
using quarn_structure::Unresolved;

// Edit outcomes must carry this id to be accepted by the indexes here; it is also the 21 in the
// mismatch text checked at the end.
const VolumeId kSupportId{21};
constexpr std::uint64_t kAll = StructureIndex::kUnlimited;

// Returns the fallback text when nothing is thrown, so a missing failure shows up as a readable
// string mismatch. Other exception types pass through to the test framework.
template <typename F>
std::string invariant_text(F&& f) {
    try {
        f();
    } catch (const quarn_core::InvariantError& e) {
        return e.what();
    }
    return "no invariant failure";
}

// A pillar at x = z = 5 from y 0 to 99, across bricks y 0..3.
Volume pillar() {
    Volume volume(kSupportId);
    fill(volume, {5, 0, 5}, {5, 99, 5}, 1);
    return volume;
}

TEST(SupportScan, CuttingAPillarLeavesItsTopFloating) {
    Volume volume = pillar();
    StructureIndex index = build(volume);
    // After the entries come the cell totals: solid, grounded, floating, unresolved. An entry
    // holds its support, cell count and component number.
    EXPECT_EQ(index.report(), (StructuralReport{{{Grounded{}, 100, 0}}, 100, 100, 0, 0}));

    // Cell y 50 is local 18 of brick (0, 1, 0), so the cut splits that brick's single piece into y
    // 32..49 and y 51..63.
    const EditOutcome cut = fill(volume, {5, 50, 5}, {5, 50, 5}, 0);
    auto report = index.apply_edit_outcome(volume, cut, 3, CancelFlag::create(), kAll);
    ASSERT_TRUE(report.has_value());
    // The lower part holds the smallest node key, so it is component 0.
    EXPECT_EQ(*report, (StructuralReport{{{Grounded{}, 50, 0}, {Floating{}, 49, 1}}, 99, 50, 49, 0}));
    // The index updated in place must match one built from the edited volume, or relabelling only
    // the edited bricks has lost something.
    EXPECT_EQ(*report, build(volume).report());
    // A node key is the brick's x, y, z and a label within it. The top piece has label 2 in brick
    // (0, 1, 0) because the lower part there takes label 1.
    EXPECT_EQ(index.components()[1].nodes,
              (std::vector<quarn_structure::NodeKey>{{0, 1, 0, 2}, {0, 2, 0, 1}, {0, 3, 0, 1}}));
}

// Touching an unknown neighbour makes a piece unresolved only if it is not grounded: the ground
// block stays grounded beside a failed brick, and also when absent neighbours count as unknown.
TEST(SupportScan, UnknownNeighboursLeaveAPieceUnresolved) {
    // Ground: brick (0, 0, 0) all solid. A loose cube touches the +x face of brick (3, 2, 0).
    const auto ground = [](Volume& v) { ASSERT_TRUE(v.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1})).has_value()); };
    // 8 x 3 x 3 = 72 cells. x 127 is local 31, while y and z stay clear of the brick's other
    // faces, so brick (4, 2, 0) alone decides the outcome.
    const auto cube = [](Volume& v) { fill(v, {120, 70, 3}, {127, 72, 5}, 2); };
    const struct {
        const char* what;
        // ASSERT_TRUE returns only from the function it stands in, so the setups must return void,
        // and a failed one does not end the loop over the cases.
        std::function<void(Volume&)> setup;
        bool absent_is_open;
        StructuralReport expected;
    } cases[] = {
        {"failed neighbour",
         [&](Volume& v) { ground(v); cube(v); ASSERT_TRUE(v.insert_failed({4, 2, 0}).has_value()); },
         false,
         {{{Grounded{}, 32768, 0}, {Unresolved{{{4, 2, 0}}}, 72, 1}}, 32840, 32768, 0, 72}},
        {"absent neighbour",
         [&](Volume& v) { ground(v); cube(v); },
         false,
         {{{Grounded{}, 32768, 0}, {Floating{}, 72, 1}}, 32840, 32768, 72, 0}},
        {"absent neighbour counted as unknown",
         [&](Volume& v) { ground(v); cube(v); },
         true,
         {{{Grounded{}, 32768, 0}, {Unresolved{{{4, 2, 0}}}, 72, 1}}, 32840, 32768, 0, 72}},
        {"grounded beside a failed brick",
         [&](Volume& v) { ground(v); ASSERT_TRUE(v.insert_failed({1, 0, 0}).has_value()); },
         false,
         {{{Grounded{}, 32768, 0}}, 32768, 32768, 0, 0}},
        {"empty volume", [](Volume&) {}, false, {}},
        {"air bricks only",
         [](Volume& v) { ASSERT_TRUE(v.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{1})).has_value()); },
         false,
         {}},
    };
    for (const auto& c : cases) {
        // Bounds keep the ground's absent neighbours out of the picture below y 0.
        Volume volume(kSupportId, quarn_voxel::VolumeBounds{{-8, 0, -8}, {8, 8, 8}});
        c.setup(volume);
        EXPECT_EQ(build(volume, {0, c.absent_is_open}).report(), c.expected) << c.what;
        // Holds the table itself against the reference search, so a wrong expectation cannot pass
        // just because the index agrees with it.
        EXPECT_EQ(as_reference(c.expected), reference_components(volume, {0, c.absent_is_open})) << c.what;
    }
}

// Ground plus three loose pieces, several nodes each.
Volume scattered() {
    Volume volume(kSupportId);
    fill(volume, {0, 0, 0}, {40, 3, 40}, 1);
    fill(volume, {2, 10, 2}, {70, 11, 3}, 2);
    fill(volume, {10, 40, 10}, {12, 100, 12}, 2);
    // Ends at x -1 while the second piece starts at x 2, so the two stay apart although both have
    // cells at y 8..11.
    fill(volume, {-40, 8, -3}, {-1, 9, 30}, 1);
    return volume;
}

TEST(SupportScan, ABudgetedScanResumesToTheSameResult) {
    Volume volume = scattered();
    // The cut comes before any index is built, so the builds below already see it; applying the
    // outcome again relabels the same cells and forces a new scan.
    const EditOutcome edit = fill(volume, {10, 60, 10}, {12, 60, 12}, 0);
    const StructuralReport whole = build(volume).report();
    // Four pieces, plus one because the cut at y 60 parts the column into y 40..59 and y 61..100.
    ASSERT_EQ(whole.entries.size(), 5u);

    {
        StructureIndex index = build(volume);
        // With budget 0 no node can be expanded, which exposes the state of a scan that has only
        // just begun.
        auto stopped = index.apply_edit_outcome(volume, edit, 4, CancelFlag::create(), 0);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), ScanStop::BudgetExhausted);
        ASSERT_TRUE(index.pending().has_value());
        EXPECT_EQ(index.pending()->next_id, 1u);
        EXPECT_TRUE(index.components().empty());
        EXPECT_EQ(invariant_text([&] { (void)index.report(); }),
                  "component scan is pending; call resume() before report()");
        ASSERT_TRUE(index.resume(CancelFlag::create(), kAll).has_value());
        EXPECT_EQ(index.report(), whole);
    }
    for (std::uint64_t budget : {1, 2, 3, 7}) {
        StructureIndex index = build(volume);
        auto result = index.apply_edit_outcome(volume, edit, 4, CancelFlag::create(), budget);
        std::size_t calls = 1;
        while (!result) {
            ASSERT_EQ(result.error(), ScanStop::BudgetExhausted);
            auto resumed = index.resume(CancelFlag::create(), budget);
            // report() is reached only after a successful resume, since it raises an invariant
            // error while a scan is pending.
            result = resumed ? std::expected<StructuralReport, ScanStop>(index.report())
                             : std::unexpected(resumed.error());
            ++calls;
        }
        EXPECT_EQ(*result, whole) << budget;
        // Each call expands at most `budget` nodes and no node twice.
        EXPECT_GE(calls * budget, index.node_index().size()) << budget;
        // A call that stops must have used its whole budget, or resuming could stall. The pieces
        // make 4 + 3 + 4 + 4 = 15 nodes, so budget 7 takes three calls: 21 >= 15 and 14 <= 15.
        EXPECT_LE((calls - 1) * budget, index.node_index().size()) << budget;
    }
}

TEST(SupportScan, CancelStopsBeforeRelabellingOrScanning) {
    Volume volume = scattered();
    const CancelFlag cancelled = CancelFlag::create();
    cancelled.cancel();

    auto cache = SharedLabels::create();
    auto built = StructureIndex::build(volume, 0, false, {1, 1}, cancelled, *cache);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), ScanStop::Cancelled);
    EXPECT_TRUE(cache->entries().empty());

    // The cancelled build left the cache empty, so the entries counted below come from this build
    // alone.
    auto warm = StructureIndex::build(volume, 0, false, {1, 1}, CancelFlag::create(), *cache);
    ASSERT_TRUE(warm.has_value());
    StructureIndex index = std::move(*warm);
    EXPECT_EQ(cache->entries().size(), volume.brick_count());
    const auto before = index.components();
    const auto labels_before = index.labels();

    // Cancelled in the relabelling loop: nothing relabelled, the edit waits in the dirty set.
    const EditOutcome edit = fill(volume, {10, 60, 10}, {12, 60, 12}, 0);
    auto stopped = index.apply_edit_outcome(volume, edit, 5, cancelled, kAll);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), ScanStop::Cancelled);
    // Cells x 10..12, y 60, z 10..12 shift right by 5 to this one brick.
    EXPECT_EQ(index.dirty(), (std::set<BrickCoord>{{0, 1, 0}}));
    EXPECT_EQ(index.labels(), labels_before);
    // Stopping this early keeps the components from before the edit, whereas a stop inside the
    // scan, as below, leaves them empty until resume() finishes.
    EXPECT_EQ(index.components(), before);
    EXPECT_FALSE(index.pending().has_value());

    // An edit with no bricks reaches the scan, which stops on entry with its state saved.
    Volume unchanged = volume;
    StructureIndex other = build(volume);
    auto at_scan = other.apply_edit_outcome(volume, EditOutcome{{}, kSupportId}, 6, cancelled, kAll);
    ASSERT_FALSE(at_scan.has_value());
    EXPECT_TRUE(other.pending().has_value());
    EXPECT_TRUE(other.components().empty());
    ASSERT_TRUE(other.resume(CancelFlag::create(), kAll).has_value());
    EXPECT_EQ(other.report(), build(volume).report());

    // The next edit folds in the waiting one too.
    auto report = index.apply_edit_outcome(volume, EditOutcome{{}, kSupportId}, 7, CancelFlag::create(), kAll);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, build(volume).report());
    EXPECT_TRUE(index.dirty().empty());
}

TEST(SupportScan, InvariantAndStopTexts) {
    Volume volume = pillar();
    StructureIndex index = build(volume);
    // The outcome's id is printed first and the index's second.
    EXPECT_EQ(invariant_text([&] {
                  (void)index.apply_edit_outcome(volume, EditOutcome{{}, VolumeId{99}}, 1, CancelFlag::create(), kAll);
              }),
              "edit outcome targets a different volume than this index: VolumeId(99) != VolumeId(21)");
    EXPECT_EQ(quarn_structure::to_string(ScanStop::Cancelled), "structural search was cancelled");
    EXPECT_EQ(quarn_structure::to_string(ScanStop::BudgetExhausted),
              "structural search reached its work budget; call resume() to continue");
}

} // namespace
