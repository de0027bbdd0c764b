// Random edit sequences: after every edit the incrementally updated index must equal a fresh
// build of the edited volume in every observable respect, and the classification must match a
// cell-by-cell flood fill of the whole volume.

#include <quarn_structure/structure_index.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "structure_fixtures.hpp"

namespace {

using namespace structure_test;
using quarn_structure::CancelFlag;
using quarn_structure::NodeKey;
using quarn_structure::ScanStop;
using quarn_structure::StructuralReport;
using quarn_structure::StructureIndex;

const VolumeId kPropertyId{77};
// Bricks x -2..1, y 0..2, z -1..1, so cells x -64..63, y 0..95, z -32..63.
const VolumeBounds kBounds{{-2, 0, -1}, {1, 2, 1}};
const BrickCoord kFailed{1, 1, 1};

Volume initial_volume() {
    Volume volume(kPropertyId, kBounds);
    fill(volume, {-64, 0, -32}, {40, 6, 40}, 1);
    fill(volume, {0, 7, 0}, {2, 70, 2}, 2);        // a pillar through two brick borders
    fill(volume, {-30, 60, 0}, {2, 62, 2}, 1);     // an arm off it across x = 0 and x = -32
    fill(volume, {-50, 20, 10}, {-20, 22, 50}, 2); // a loose slab across z = 32
    fill(volume, {28, 40, 33}, {31, 44, 36}, 1);   // loose, against the failed brick
    EXPECT_TRUE(volume.insert_failed(kFailed).has_value());
    return volume;
}

struct Rng {
    std::uint64_t state;
    std::uint64_t next() { return splitmix_next(state); }
    std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(next() % (hi - lo + 1)); }
    // Near a brick border half of the time.
    std::int64_t coord(std::int64_t lo, std::int64_t hi) {
        if (next() % 2 == 0)
            return range(lo, hi);
        const std::int64_t border = 32 * range((lo + 31) / 32, hi / 32);
        return std::clamp(border + range(-2, 1), lo, hi);
    }
};

EditPlan random_plan(Rng& rng) {
    const std::int64_t lo[3] = {-64, 0, -32}, hi[3] = {63, 95, 63};
    EditPlan plan(kPropertyId);
    auto add_box = [&](std::int64_t max_size, int thin_axis, MaterialId material) {
        GlobalCell a{rng.coord(lo[0], hi[0]), rng.coord(lo[1], hi[1]), rng.coord(lo[2], hi[2])};
        std::int64_t size[3] = {rng.range(1, max_size), rng.range(1, max_size), rng.range(1, max_size)};
        if (thin_axis >= 0)
            size[thin_axis] = 1;
        GlobalCell b{std::min(a.x + size[0] - 1, hi[0]), std::min(a.y + size[1] - 1, hi[1]),
                     std::min(a.z + size[2] - 1, hi[2])};
        auto box = EditPlan::fill_box(kPropertyId, a, b, material);
        if (box)
            plan.writes.insert(plan.writes.end(), box->writes.begin(), box->writes.end());
    };
    auto material = [&] { return static_cast<MaterialId>(1 + rng.next() % 2); };
    switch (rng.next() % 8) {
    case 0:
    case 1:
        add_box(10, -1, 0);  // cut
        break;
    case 2:
        add_box(40, static_cast<int>(rng.next() % 3), 0);  // a slicing cut
        break;
    case 3:
    case 4:
        add_box(8, -1, material());  // fill
        break;
    case 5:
        for (int k = 0, n = static_cast<int>(rng.range(1, 4)); k < n; ++k)
            plan.push(GlobalCell{rng.coord(lo[0], hi[0]), rng.coord(lo[1], hi[1]), rng.coord(lo[2], hi[2])},
                      rng.next() % 2 == 0 ? MaterialId{0} : material());
        break;
    case 6: {
        // Two boxes far apart in one plan.
        add_box(6, -1, 0);
        add_box(6, -1, material());
        break;
    }
    default: {
        // A whole brick emptied or filled.
        const BrickCoord b{rng.range(-2, 1), rng.range(0, 2), rng.range(-1, 1)};
        auto box = EditPlan::fill_box(kPropertyId, {32 * b.x, 32 * b.y, 32 * b.z}, {32 * b.x + 31, 32 * b.y + 31, 32 * b.z + 31},
                                      rng.next() % 2 == 0 ? MaterialId{0} : material());
        if (box)
            plan = *box;
        break;
    }
    }
    return plan;
}

std::vector<NodeKey> neighbour_keys(const StructureIndex& index, std::uint32_t slot) {
    std::vector<NodeKey> keys;
    for (std::uint32_t t : index.neighbours()[slot].entries())
        keys.push_back(index.nodes()[t]->key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

void expect_same_index(const StructureIndex& got, const StructureIndex& fresh, const std::string& where) {
    ASSERT_FALSE(got.pending().has_value()) << where;
    EXPECT_EQ(got.report(), fresh.report()) << where;
    EXPECT_EQ(got.components(), fresh.components()) << where;
    EXPECT_EQ(got.split_plan(), fresh.split_plan()) << where;
    EXPECT_EQ(got.read_token().tokens, fresh.read_token().tokens) << where;
    EXPECT_EQ(*got.shared_read_token_list(), fresh.read_token_list()) << where;
    EXPECT_EQ(got.revisions(), fresh.revisions()) << where;
    EXPECT_EQ(got.absent_refs(), fresh.absent_refs()) << where;
    EXPECT_EQ(got.failed_refs(), fresh.failed_refs()) << where;
    EXPECT_TRUE(got.dirty().empty()) << where;

    ASSERT_EQ(got.labels().size(), fresh.labels().size()) << where;
    for (auto a = got.labels().begin(), b = fresh.labels().begin(); a != got.labels().end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first) << where;
        EXPECT_EQ(*a->second, *b->second) << where << " brick " << quarn_voxel::to_string(a->first);
    }

    // The same nodes and the same edges, slot numbers aside.
    ASSERT_EQ(got.node_index().size(), fresh.node_index().size()) << where;
    std::map<BrickCoord, std::uint32_t> absent, failed;
    std::size_t live = 0;
    for (const auto& node : got.nodes()) {
        if (!node)
            continue;
        ++live;
        for (const BrickCoord& b : node->absent_neighbours)
            ++absent[b];
        for (const BrickCoord& b : node->failed_neighbours)
            ++failed[b];
    }
    EXPECT_EQ(live, got.node_index().size()) << where;
    EXPECT_EQ(live + got.free_slots().size(), got.nodes().size()) << where;
    ASSERT_EQ(got.component_of().size(), got.nodes().size()) << where;
    for (std::uint32_t slot : got.free_slots())
        EXPECT_EQ(got.component_of()[slot], StructureIndex::kUnassigned) << where;
    EXPECT_EQ(absent, got.absent_refs()) << where;
    EXPECT_EQ(failed, got.failed_refs()) << where;
    for (auto a = got.node_index().begin(), b = fresh.node_index().begin(); a != got.node_index().end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first) << where;
        ASSERT_TRUE(got.nodes()[a->second].has_value()) << where;
        EXPECT_EQ(*got.nodes()[a->second], *fresh.nodes()[b->second]) << where;
        EXPECT_EQ(got.component_of()[a->second], fresh.component_of()[b->second]) << where;
        EXPECT_EQ(neighbour_keys(got, a->second), neighbour_keys(fresh, b->second))
            << where << " " << quarn_structure::to_string(a->first);
    }
}

// Applies the outcome, now and then within a small budget (resumed until done) or after a
// cancelled attempt that leaves the edit waiting.
StructuralReport apply_outcome(StructureIndex& index, const Volume& volume, const EditOutcome& outcome,
                               std::uint64_t stamp, Rng& rng) {
    const std::uint64_t mode = rng.next() % 6;
    if (mode == 0) {
        const CancelFlag cancelled = CancelFlag::create();
        cancelled.cancel();
        auto stopped = index.apply_edit_outcome(volume, outcome, stamp, cancelled, StructureIndex::kUnlimited);
        EXPECT_FALSE(stopped.has_value());
        if (!stopped) {
            EXPECT_EQ(stopped.error(), ScanStop::Cancelled);
        }
    }
    if (mode == 1) {
        const std::uint64_t budget = rng.next() % 6;
        auto result = index.apply_edit_outcome(volume, outcome, stamp, CancelFlag::create(), budget);
        while (!result) {
            EXPECT_EQ(result.error(), ScanStop::BudgetExhausted);
            auto resumed = index.resume(CancelFlag::create(), 1 + rng.next() % 6);
            if (resumed)
                return index.report();
        }
        return *result;
    }
    auto result = index.apply_edit_outcome(volume, outcome, stamp, CancelFlag::create(), StructureIndex::kUnlimited);
    EXPECT_TRUE(result.has_value());
    return result ? *result : StructuralReport{};
}

void run_sequence(std::uint64_t seed, Build settings, int steps) {
    Volume volume = initial_volume();
    StructureIndex index = build(volume, settings);
    EXPECT_EQ(as_reference(index.report()), reference_components(volume, settings));
    Rng rng{seed};
    int applied = 0;
    for (int step = 0; step < steps; ++step) {
        const EditPlan plan = random_plan(rng);
        auto outcome = volume.apply_edit_plan(plan);
        if (!outcome) {
            // Only plans that touch the failed brick are refused.
            EXPECT_TRUE(outcome.error().is<quarn_voxel::EditPlanError::TouchesFailedBrick>());
            continue;
        }
        ++applied;
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        const StructuralReport report = apply_outcome(index, volume, *outcome, 100 + step, rng);
        EXPECT_EQ(index.stamps()[1], 100u + step) << where;
        // Now and then the waiting token changes are folded into the kept list at once.
        if (step % 3 == 0) {
            index.fold_token_changes();
            EXPECT_TRUE(index.token_list_folded()) << where;
        }
        const StructureIndex fresh = build(volume, settings);
        EXPECT_EQ(report, fresh.report()) << where;
        expect_same_index(index, fresh, where);
        if (step % 10 == 0 || step == steps - 1) {
            EXPECT_EQ(as_reference(report), reference_components(volume, settings)) << where;
        }
        if (testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(applied, steps / 2);
}

// Every step copies the index and edits one of the two copies, which share their tables: the
// one written must match a fresh build of the edited volume, the other still one of the volume
// before the edit.
void run_copied_sequence(std::uint64_t seed, int steps) {
    Volume volume = initial_volume();
    StructureIndex index = build(volume);
    Rng rng{seed};
    for (int step = 0; step < steps; ++step) {
        const Volume before = volume;
        auto outcome = volume.apply_edit_plan(random_plan(rng));
        if (!outcome)
            continue;
        const auto stamps_before = index.stamps();
        StructureIndex copy = index;
        // A copy that folds its token changes before the edit must not fold them for the other.
        if (step % 3 == 1)
            copy.fold_token_changes();
        StructureIndex& written = step % 2 == 0 ? copy : index;
        const StructureIndex& kept = step % 2 == 0 ? index : copy;
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        apply_outcome(written, volume, *outcome, 100 + step, rng);
        expect_same_index(written, build(volume), where + " written");
        expect_same_index(kept, build(before), where + " kept");
        EXPECT_EQ(kept.stamps(), stamps_before) << where;
        if (testing::Test::HasFailure())
            return;
        if (&written != &index)
            index = std::move(copy);
    }
}

TEST(IncrementalStructure, CopiesKeepTheirOwnStateWhenOneIsEdited) {
    run_copied_sequence(3, 80);
}

TEST(IncrementalStructure, CopiesEditedOnTwoThreadsStayApart) {
    // Two copies of one index edited at once on two threads. In even rounds the original stays
    // and must not move; in odd rounds it is dropped first, so the two copies alone share the
    // pieces and the second writer of a piece may take it over in place.
    const Volume volume = initial_volume();
    for (std::uint64_t round = 0; round < 20; ++round) {
        std::array<Volume, 2> edited{volume, volume};
        std::array<std::optional<EditOutcome>, 2> outcomes;
        for (std::size_t t = 0; t < 2; ++t) {
            Rng rng{100 + 2 * round + t};
            for (int tries = 0; tries < 8 && !outcomes[t]; ++tries)
                if (auto outcome = edited[t].apply_edit_plan(random_plan(rng)))
                    outcomes[t] = std::move(*outcome);
        }
        if (!outcomes[0] || !outcomes[1])
            continue;
        std::optional<StructureIndex> original = build(volume);
        std::array<StructureIndex, 2> copies{*original, *original};
        if (round % 2 == 1)
            original.reset();
        std::array<bool, 2> applied{};
        std::array<std::thread, 2> threads;
        for (std::size_t t = 0; t < 2; ++t)
            threads[t] = std::thread([&, t] {
                applied[t] = copies[t]
                                 .apply_edit_outcome(edited[t], *outcomes[t], 5, CancelFlag::create(),
                                                     StructureIndex::kUnlimited)
                                 .has_value();
            });
        for (std::thread& thread : threads)
            thread.join();
        const std::string where = "round " + std::to_string(round);
        for (std::size_t t = 0; t < 2; ++t) {
            ASSERT_TRUE(applied[t]) << where;
            expect_same_index(copies[t], build(edited[t]), where + " thread " + std::to_string(t));
        }
        if (original)
            expect_same_index(*original, build(volume), where + " original");
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(IncrementalStructure, RandomEditsMatchAFreshBuild) {
    run_sequence(1, {0, false}, 120);
}

TEST(IncrementalStructure, RandomEditsMatchAFreshBuildWithAbsentBricksOpen) {
    run_sequence(2, {3, true}, 120);
}

} // namespace
