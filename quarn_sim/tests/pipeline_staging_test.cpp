/*
 * Runs stage_edit on requests that own their volume and checks either the text of the refusal or
 * the tallies of the staged result. Helpers build a small terrain, wrap it with a payload and a
 * brush into a request, and may then mark bricks as evicted. A table of refusals fixes the order
 * of the checks, and later tests cover solid-cell accounting, pieces that come loose, the read
 * token and the reuse of a warm structure index. The last ones check that the live world is
 * unchanged and that profiling spans close on failure too. Staging consumes its request, so
 * whatever a test needs from it is read beforehand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>

#include "prof_test_support.hpp"
#include "world_test_support.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
using quarn_voxel::Volume;

constexpr quarn_voxel::MaterialId kStagingStone = test_support::kStone;
// The door payload and the cells placed by the blocked-door case share these ids, so a change here
// keeps the two in step.
constexpr quarn_voxel::MaterialId kStagingHingeA = 5;
constexpr quarn_voxel::MaterialId kStagingHingeB = 6;
constexpr quarn_voxel::MaterialId kStagingPanel = 7;

// Both corners are included, so {0, 0, 0} to {4, 0, 0} is five cells. A failed ASSERT returns from
// this helper only; the calling test goes on with the volume as it is.
void staging_fill(Volume& volume, GlobalCell a, GlobalCell b, quarn_voxel::MaterialId material) {
    auto plan = quarn_voxel::EditPlan::fill_box(volume.id(), a, b, material);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(volume.apply_edit_plan(*plan));
}

// Brush units are 256 to a cell and the added 128 puts the centre in the middle of the cell: cell
// 4 gives 4 * 256 + 128 = 1152. Radius 0 then covers just that cell, and radius 1 covers it and
// its six face neighbours, 7 cells in all.
Brush staging_brush(GlobalCell cell, std::int64_t radius_cells) {
    return *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius_cells * 256);
}

// Bricks (0..1, 0..1, 0..1) of which (0, 0, 0) and (1, 0, 0) are stone below y = 8; the
// bounds end there.
Volume staging_terrain() {
    Volume volume(kTerrainVolumeId, quarn_voxel::VolumeBounds{{0, 0, 0}, {1, 1, 1}});
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, test_support::layered_brick(8, 1)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, test_support::layered_brick(8, 1)));
    return volume;
}

StagingRequest staging_request(Volume volume, IntentPayload payload, Brush anchor, std::uint64_t body = 0) {
    StagingRequest request;
    request.volume = std::move(volume);
    // Read from request.volume, because the parameter has already been moved from.
    request.target = request.volume.id();
    request.payload = std::move(payload);
    request.anchor = anchor;
    request.request = quarn_core::RequestId{77};
    request.request_word_a = kShowcaseRequestWord;
    request.target_body = body;
    // The 900 and the 4 come back as the first two words of the read token's tag, which the carve
    // test compares.
    request.scan = {0, 900, 4};
    return request;
}

const IntentPayload kStagingCarve{kIntentCarve, 0, {}};
const IntentPayload kStagingFill{kIntentFill, kStagingStone, {}};
// The 3 by 2 size matches the panel of cells that the blocked-door case fills, x 4 to 6 and y 9 to
// 10.
const IntentPayload kStagingDoor{kIntentDoor, 0, DoorDescription{3, 2, kStagingHingeA, kStagingHingeB, kStagingPanel}};

// The digest of `coord` retained as if the brick had been evicted; the brick stays unless `remove`.
void staging_retain(StagingRequest& request, BrickCoord coord, bool remove) {
    // The digest has to be taken before the brick is removed, since afterwards the volume no
    // longer has the cells to compute it from. Leaving the brick in place gives the contradictory
    // state, resident and evicted at once, that staging must refuse.
    auto digest = request.volume.brick_digest(coord);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(request.retained.insert(coord, *digest));
    if (remove)
        request.volume.remove_brick(coord);
}

// build is a callable so that the volumes are made inside the running test, where the EXPECT
// checks in the helpers count, and not while the table is initialised. name becomes part of the
// test name, so it must be unique and use only letters, digits and underscores.
struct StagingErrorCase {
    const char* name;
    std::function<StagingRequest()> build;
    std::string text;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const StagingErrorCase& c, std::ostream* os) { *os << c.name; }

class StagingErrorTable : public ::testing::TestWithParam<StagingErrorCase> {};

// The whole message is compared, so a case fails if another check fires first as well as if the
// wording changes.
TEST_P(StagingErrorTable, FirstFailingCheckWins) {
    const StagingResult result = stage_edit(GetParam().build(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), GetParam().text);
}

// Each fixture also breaks every later check it can, so that only the order picks the text.
const StagingErrorCase kStagingErrorCases[] = {
    {"door_without_hinge",
     [] {
         // The stone ends below y = 8, so the anchor at y = 20 is an air cell of brick (0, 0, 0)
         // and holds no hinge. The brick is then retained while still resident, an error that
         // would be reported if the door were looked at later.
         StagingRequest r = staging_request(staging_terrain(), kStagingDoor, staging_brush({4, 20, 4}, 0));
         staging_retain(r, {0, 0, 0}, false);
         return r;
     },
     "door cannot turn: missing hinge"},
    {"door_swing_blocked",
     [] {
         Volume v = staging_terrain();
         // The panel goes in first and the hinge then overwrites its corner cell (4, 9, 4); in the
         // other order the panel would erase the hinge. The stone at (5, 10, 6) is two cells off
         // the panel's plane, within reach of a three-cell panel turning about x = 4, z = 4.
         staging_fill(v, {4, 9, 4}, {6, 10, 4}, kStagingPanel);
         staging_fill(v, {4, 9, 4}, {4, 9, 4}, kStagingHingeA);
         staging_fill(v, {5, 10, 6}, {5, 10, 6}, kStagingStone);
         StagingRequest r = staging_request(std::move(v), kStagingDoor, staging_brush({4, 9, 4}, 0));
         staging_retain(r, {0, 0, 0}, false);
         return r;
     },
     "door cannot turn: door swing is blocked"},
    {"ball_too_large_to_list",
     [] {
         // This ball also reaches negative cells outside the bounds, yet the cell limit is what
         // gets reported: the plan must be listed before its cells can be compared with the
         // bounds.
         return staging_request(staging_terrain(), kStagingFill, *Brush::create({0, 0, 0}, Brush::kMaxRadius));
     },
     "dry-run edit failed: edit plan covers more than 4194304 cells"},
    {"plan_has_no_cell",
     [] {
         // The brush sits on a cell corner, without the half-cell offset of staging_brush. Cell
         // centres are 128 units away on each axis, so radius 0 reaches none of them and the plan
         // is empty.
         StagingRequest r = staging_request(staging_terrain(), kStagingCarve, *Brush::create({0, 0, 0}, 0));
         staging_retain(r, {0, 0, 0}, false);
         return r;
     },
     "brush covers no cell in the target volume"},
    {"carve_outside_names_first_cell_in_plan_order",
     [] {
         // The lowest z row comes first in plan order although x = 64 lies outside as well.
         StagingRequest r = staging_request(staging_terrain(), kStagingCarve, staging_brush({63, 4, 0}, 2));
         // The lowest cell is (63, 4, -2). Bricks are 32 cells wide and coordinates round down, so
         // 63 falls in brick 1 and -2 in brick -1, which gives the (1, 0, -1) in the text. The
         // cells at x = 64 would have named brick x = 2.
         staging_retain(r, {0, 0, 0}, false);
         return r;
     },
     "edit touches brick BrickCoord { x: 1, y: 0, z: -1 } outside the volume bounds"},
    {"fill_touches_brick_outside",
     [] {
         // Here z runs from 3 to 7 and stays in the bottom bricks, so x is the only axis that
         // leaves the bounds: 64 / 32 = 2, one past the last brick.
         StagingRequest r = staging_request(staging_terrain(), kStagingFill, staging_brush({63, 4, 5}, 2));
         staging_retain(r, {0, 0, 0}, false);
         return r;
     },
     "edit touches brick BrickCoord { x: 2, y: 0, z: 0 } outside the volume bounds"},
    {"resident_brick_also_evicted",
     [] {
         Volume v = staging_terrain();
         // The brush reaches y = 32 and so touches the failed brick (0, 1, 0), which would stop
         // the dry run. The retained brick (1, 0, 0) is reported first, and the list in the text
         // is empty because that brick is loaded and there is nothing to reload.
         EXPECT_TRUE(v.insert_failed({0, 1, 0}));
         StagingRequest r = staging_request(std::move(v), kStagingFill, staging_brush({4, 31, 4}, 1));
         staging_retain(r, {1, 0, 0}, false);
         return r;
     },
     "edit needs evicted geometry that is not loaded (bricks []); the caller must reload it and re-stage"},
    {"plan_fails_on_the_clone",
     [] {
         Volume v = staging_terrain();
         // This brick is evicted below and is a face neighbour of the edited brick (0, 0, 0), so
         // it would be refused as missing geometry. The failed brick wins, which places the trial
         // edit on the clone ahead of the neighbour check.
         EXPECT_TRUE(v.insert_brick({0, 0, 1}, quarn_voxel::Brick::uniform(kStagingStone, quarn_voxel::Revision{1})));
         EXPECT_TRUE(v.insert_failed({0, 1, 0}));
         StagingRequest r = staging_request(std::move(v), kStagingFill, staging_brush({4, 31, 4}, 1));
         staging_retain(r, {0, 0, 1}, true);
         return r;
     },
     "dry-run edit failed: edit touches brick BrickCoord { x: 0, y: 1, z: 0 } whose data failed to load"},
    {"evicted_face_neighbour_not_touched",
     [] {
         Volume v = staging_terrain();
         // The carve covers y = 3 to 5 and stays inside brick (0, 0, 0). The brick above it is not
         // written to, but as an evicted face neighbour it still has to be reloaded first.
         EXPECT_TRUE(v.insert_brick({0, 1, 0}, quarn_voxel::Brick::uniform(kStagingStone, quarn_voxel::Revision{1})));
         StagingRequest r = staging_request(std::move(v), kStagingCarve, staging_brush({4, 4, 4}, 1));
         staging_retain(r, {0, 1, 0}, true);
         return r;
     },
     "edit needs evicted geometry that is not loaded (bricks [BrickCoord { x: 0, y: 1, z: 0 }]); the caller must "
     "reload it and re-stage"},
};

INSTANTIATE_TEST_SUITE_P(Staging, StagingErrorTable, ::testing::ValuesIn(kStagingErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A ball of radius 2 about y = 3 ends at y = 5, well inside the stone. The plan still yields
// entries for bricks where no cell changed, so callers cannot take a non-empty outcome to mean
// that something did.
TEST(PipelineStaging, FillOverItsOwnMaterialChangesNothing) {
    const StagingResult staged =
        stage_edit(staging_request(staging_terrain(), kStagingFill, staging_brush({8, 3, 8}, 2)), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_FALSE(staged->outcome.entries.empty());
    for (const quarn_voxel::BrickEdit& entry : staged->outcome.entries) {
        EXPECT_EQ(entry.changed_cells, 0u);
    }
    // Two bricks of 32 x 32 x 8 stone.
    EXPECT_EQ(staged->solid_before, 2u * 32 * 32 * 8);
    EXPECT_EQ(staged->solid_before_copy, staged->solid_before);
    EXPECT_EQ(staged->solid_kept, staged->solid_before);
    EXPECT_EQ(staged->solid_removed, 0u);
    EXPECT_TRUE(staged->detached.empty());
    EXPECT_TRUE(staged->removed_materials.empty());
    EXPECT_EQ(staged->filled_cells, 0u);
    ASSERT_TRUE(staged->warm_index);
}

TEST(PipelineStaging, FillCountsTheOpenCellsItMakesSolid) {
    // The unit ball at the top of the stone: 6 of its 7 cells are stone already.
    const StagingResult staged =
        stage_edit(staging_request(staging_terrain(), kStagingFill, staging_brush({31, 7, 4}, 1)), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    // The plan lists all 7 cells, but only (31, 8, 4) was air, so filled_cells counts changes from
    // open to solid and not writes.
    ASSERT_EQ(staged->plan.writes.size(), 7u);
    EXPECT_EQ(staged->filled_cells, 1u);
    EXPECT_TRUE(staged->removed_materials.empty());
}

TEST(PipelineStaging, CarveTalliesRemovedCellsAndTokenCarriesTheWorldWords) {
    StagingRequest request = staging_request(staging_terrain(), kStagingCarve, staging_brush({31, 7, 4}, 1));
    // Far from the edit: the neighbourhood check runs and finds nothing.
    EXPECT_TRUE(request.volume.insert_brick({1, 1, 1}, quarn_voxel::Brick::uniform(kStagingStone, quarn_voxel::Revision{1})));
    staging_retain(request, {1, 1, 1}, true);
    // Taken after the insert and the removal, and before the request is moved away; the token must
    // carry the stamp of the volume exactly as it was handed in.
    const std::uint64_t stamp = request.volume.change_stamp();
    const StagingResult staged = stage_edit(std::move(request), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    // The 7 cells of the unit ball; those at y = 8 are air already, so 6 stone cells go.
    ASSERT_EQ(staged->plan.writes.size(), 7u);
    EXPECT_EQ(staged->removed_materials, (std::map<quarn_voxel::MaterialId, std::uint64_t>{{kStagingStone, 6}}));
    EXPECT_EQ(staged->solid_removed, 6u);
    // The evicted brick still counts, with all its 32768 cells: 16384 + 32768 = 49152 before the
    // carve and 49146 after it. Leaving out evicted bricks would make the totals depend on what
    // happens to be loaded.
    EXPECT_EQ(staged->solid_before, 2u * 32 * 32 * 8 + 32768);
    EXPECT_EQ(staged->solid_kept, staged->solid_before - 6);
    // The order is the two scan words, the target volume and its change stamp.
    const quarn_jobs::TokenSet::Tag tag{900, 4, kTerrainVolumeId.value, stamp};
    EXPECT_EQ(staged->read_token.tag(), tag);
    // The ball is centred at x = 31 and its cell at x = 32 belongs to the next brick, so the edit
    // touches two.
    EXPECT_EQ(touched_bricks(staged->plan), (std::vector<BrickCoord>{{0, 0, 0}, {1, 0, 0}}));
    // Searches for the token of brick (1, 0, 0) without relying on its position; the flag keeps
    // the test from passing when the token is absent.
    bool found = false;
    for (const quarn_jobs::AccessToken& token : staged->read_token.tokens())
        if (token.x == 1 && token.y == 0 && token.z == 0) {
            found = true;
            EXPECT_EQ(token.kind, 0u);
            EXPECT_EQ(token.revision, 1u);
            EXPECT_EQ(token.owner, kTerrainVolumeId);
        }
    EXPECT_TRUE(found);
    // The 77 is the request id set by staging_request.
    EXPECT_EQ(staged->request_word_b, 77u);
}

// With x = 2 gone, the parts are x 0 to 1 and x 3 to 4. Size cannot decide between them, so the
// first part stays with the body and the second is detached. A split run reads z, y, first x, last
// x, hence {0, 0, 3, 4}. Unlike terrain, a body gets no warm index.
TEST(PipelineStaging, BodySplitIntoEqualPartsKeepsTheSmallerLabel) {
    // A bar of five cells; carving the middle leaves two parts of two cells.
    Volume body(quarn_core::VolumeId{9});
    staging_fill(body, {0, 0, 0}, {4, 0, 0}, kStagingStone);
    const StagingResult staged =
        stage_edit(staging_request(std::move(body), kStagingCarve, staging_brush({2, 0, 0}, 0), 5), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->detached.size(), 1u);
    EXPECT_EQ(staged->detached[0].runs, (std::vector<quarn_structure::SplitRun>{{0, 0, 3, 4}}));
    EXPECT_EQ(staged->detached_cells, 2u);
    EXPECT_EQ(staged->solid_kept, 2u);
    EXPECT_FALSE(staged->warm_index);
}

// Carving (0, 3, 0) cuts the pillar. Its foot at y = 2 still stands on the ground, while the two
// cells above the cut and the four of the arm lose their support and leave as one piece of 6. Of
// 128 + 4 + 4 = 136 solid cells, 1 is removed, 6 are detached and 129 are kept.
TEST(PipelineStaging, TerrainOverhangIsDetachedAndNotKept) {
    Volume terrain(kTerrainVolumeId);
    staging_fill(terrain, {0, 0, 0}, {7, 1, 7}, kStagingStone);  // ground on the support row
    staging_fill(terrain, {0, 2, 0}, {0, 5, 0}, kStagingStone);  // a pillar
    staging_fill(terrain, {1, 5, 0}, {4, 5, 0}, kStagingStone);  // an arm on top of it
    const std::uint64_t total = 8 * 2 * 8 + 4 + 4;
    const StagingResult staged =
        stage_edit(staging_request(std::move(terrain), kStagingCarve, staging_brush({0, 3, 0}, 0)), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->detached.size(), 1u);
    EXPECT_EQ(staged->detached[0].cells, 6u);
    EXPECT_EQ(staged->detached[0].runs,
              (std::vector<quarn_structure::SplitRun>{{0, 4, 0, 0}, {0, 5, 0, 4}}));
    EXPECT_EQ(staged->solid_before, total);
    EXPECT_EQ(staged->solid_removed, 1u);
    EXPECT_EQ(staged->solid_kept, total - 1 - 6);
}

// Stages the same carve twice, once with no index and once with an index that is one edit behind
// plus the outcome of that edit. Equal results show that the old index is brought up to date
// before use.
TEST(PipelineStaging, WarmIndexWithPendingOutcomeMatchesAFreshScan) {
    Volume before(kTerrainVolumeId);
    staging_fill(before, {0, 0, 0}, {7, 1, 7}, kStagingStone);
    staging_fill(before, {0, 2, 0}, {0, 5, 0}, kStagingStone);
    staging_fill(before, {1, 5, 0}, {4, 5, 0}, kStagingStone);
    auto warm = quarn_structure::StructureIndex::build_uncached(before, 0, false, {900, 4},
                                                                quarn_structure::CancelFlag::create());
    ASSERT_TRUE(warm);
    // An earlier edit that the warm index has not seen: a block added beside the pillar.
    Volume after = before;
    // These two cells stand on the ground, so they do not come loose, but they do count as kept:
    // 136 + 2 - 1 - 6 = 131. An index that missed the edit would disagree on that number.
    auto earlier = quarn_voxel::EditPlan::fill_box(after.id(), {2, 2, 2}, {2, 3, 2}, kStagingStone);
    ASSERT_TRUE(earlier);
    auto earlier_outcome = after.apply_edit_plan(*earlier);
    ASSERT_TRUE(earlier_outcome);

    StagingRequest fresh = staging_request(after, kStagingCarve, staging_brush({0, 3, 0}, 0));
    StagingRequest reused = staging_request(after, kStagingCarve, staging_brush({0, 3, 0}, 0));
    // Must be the outcome of the edit that separates the indexed volume from the staged one; it
    // supplies the step that the index has not seen.
    reused.pending_outcome = *earlier_outcome;
    reused.warm_slot = std::make_shared<quarn_structure::StructureIndex>(std::move(*warm));
    const quarn_structure::StructureIndex* slot_index = reused.warm_slot.get();
    const StagingResult a = stage_edit(std::move(fresh), std::nullopt);
    const StagingResult b = run_staging_job(std::move(reused));
    ASSERT_TRUE(a && b);
    // The detached pieces, the report and the kept count are all compared, so a reused index has
    // to agree on the structure as well as on the totals.
    EXPECT_EQ(a->detached, b->detached);
    EXPECT_EQ(a->report, b->report);
    EXPECT_EQ(a->solid_kept, b->solid_kept);
    EXPECT_NE(slot_index, nullptr);
}

TEST(PipelineStaging, SharedSlotIsCopiedAndLeftIntact) {
    Volume terrain = staging_terrain();
    auto index = quarn_structure::StructureIndex::build_uncached(terrain, 0, false, {900, 4},
                                                                 quarn_structure::CancelFlag::create());
    ASSERT_TRUE(index);
    const auto slot = std::make_shared<quarn_structure::StructureIndex>(std::move(*index));
    // A copy by value, made before staging, so that a change made through the shared pointer would
    // show up in the comparison below.
    const quarn_structure::StructureIndex untouched = *slot;
    StagingRequest request = staging_request(terrain, kStagingCarve, staging_brush({4, 4, 4}, 1));
    request.warm_slot = slot;  // the schedule keeps its reference
    const StagingResult staged = run_staging_job(std::move(request));
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(slot->components(), untouched.components());
    EXPECT_EQ(slot->revisions(), untouched.revisions());
    // The staged index must have moved on with the carve. Without this check the test would also
    // pass if staging had simply handed back the old index.
    EXPECT_NE(staged->warm_index->revisions(), untouched.revisions());
}

TEST(PipelineStaging, LeavesTheWorldAsItWas) {
    Volume volume(kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, test_support::layered_brick(16, 2)));
    auto world = build_world_and_collision(test_support::setup_of(std::move(volume)), false, {0, 0, 0}, 1);
    ASSERT_TRUE(world) << world.error().message();
    // A reference to the world's own volume, so the checks after staging read live state. The
    // request gets a copy because staging_request takes its volume by value.
    const Volume& live = world->terrain().volume;
    const std::uint64_t stamp = live.change_stamp();
    const auto revision = live.brick_revision({0, 0, 0});
    StagingRequest request = staging_request(live, kStagingCarve, staging_brush({4, 15, 4}, 3));
    request.scan = {world->structure_scan_param(), 1, world->topology_epoch()};
    const StagingResult staged = stage_edit(std::move(request), std::nullopt);
    ASSERT_TRUE(staged) << staged.error().message();
    // Makes sure the carve really removed stone; an edit without effect would satisfy the
    // unchanged-world checks trivially.
    EXPECT_GT(staged->solid_removed, 0u);
    EXPECT_EQ(live.change_stamp(), stamp);
    EXPECT_EQ(live.brick_revision({0, 0, 0}), revision);
    EXPECT_EQ(live.brick_count(), 1u);
    // This is the centre of the carve, in the top layer of stone at y = 15, so it would be the
    // first place to show an edit that leaked into the world.
    const auto sample = live.sample({4, 15, 4});
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->is_solid());
    EXPECT_EQ(brick_solid_cells(live, {0, 0, 0}), 32u * 32 * 16);
}

// A failed brick, an absent one within the bounds and one outside them all count as 0, so the
// caller gets a number in each case and no error. It also means that 0 does not prove the brick is
// loaded and empty.
TEST(PipelineStaging, BrickSolidCellsOutsideAndAbsentAreZero) {
    Volume v = staging_terrain();
    EXPECT_TRUE(v.insert_failed({0, 1, 0}));
    EXPECT_EQ(brick_solid_cells(v, {0, 0, 0}), 32u * 32 * 8);
    EXPECT_EQ(brick_solid_cells(v, {0, 1, 0}), 0u);
    EXPECT_EQ(brick_solid_cells(v, {1, 1, 1}), 0u);
    EXPECT_EQ(brick_solid_cells(v, {5, 0, 0}), 0u);
}

// The spans one staging records, on a fresh thread so earlier tests cannot have filled its list.
std::vector<std::string_view> staging_span_names(StagingRequest request, bool& staged) {
    std::vector<std::string_view> names;
    // The lambda moves the request into staging, so it can run only once. The staged result is
    // dropped, and staged tells the caller whether it succeeded.
    for (const auto& sample : prof::prof_samples_on_fresh_thread(
             [&] { staged = static_cast<bool>(stage_edit(std::move(request), std::nullopt)); }))
        names.push_back(sample.name);
    return names;
}

// Spans are listed in the order they close, so the parts of the dry run come before the span
// around them and stage.total is last. Renaming or reordering a stage changes these lists.
TEST(PipelineStaging, SpansNestAndCloseOnEveryExit) {
    bool staged = false;
    EXPECT_EQ(staging_span_names(staging_request(staging_terrain(), kStagingCarve, staging_brush({4, 4, 4}, 1)), staged),
              (std::vector<std::string_view>{"stage.structure_index_build", "stage.read_token",
                                             "stage.dry_run.volume_clone", "stage.dry_run.apply_edit",
                                             "stage.dry_run.reclassify", "stage.dry_run_and_reclassify",
                                             "stage.total"}));
    ASSERT_TRUE(staged);
    // A refusal inside the dry run still closes the spans it opened.
    Volume v = staging_terrain();
    EXPECT_TRUE(v.insert_failed({0, 1, 0}));
    // The brush reaches the failed brick at y = 32, so applying the edit fails and the reclassify
    // span never opens. The two enclosing spans are still recorded, which shows that they close on
    // an early return.
    EXPECT_EQ(staging_span_names(staging_request(std::move(v), kStagingFill, staging_brush({4, 31, 4}, 1)), staged),
              (std::vector<std::string_view>{"stage.structure_index_build", "stage.read_token",
                                             "stage.dry_run.volume_clone", "stage.dry_run.apply_edit",
                                             "stage.dry_run_and_reclassify", "stage.total"}));
    ASSERT_FALSE(staged);
}

} // namespace
} // namespace quarn_sim
