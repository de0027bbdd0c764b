/*
 * Builds edit plans, applies them to small volumes and compares what comes back: errors, outcome
 * entries, revisions, content hashes, change stamps and sampled cells. A plan's global cells fall
 * into bricks of 32 cells a side, and applying it gives each touched brick the next revision of
 * the volume. So the tests insert bricks with chosen revisions first, then check the numbers the
 * edit hands out. The shape tests need no volume: they look at the writes a box or a ball expands
 * to and at the limit on their count. The access tests cover insertion, removal and lookup, where
 * a failed, an absent and an out-of-bounds brick must stay distinguishable.
 */
#include <quarn_voxel/volume.hpp>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>

#include "brick_hashes.hpp"

namespace quarn_voxel {
namespace {

// The one revision a stored brick may not carry: with it no later revision would be left, and a
// counter that has reached it refuses further edits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using testing::uniform_hash;

// Pushes the writes in the order listed, so a case can name bricks out of canonical order. The
// volume id is the plan's own target and may differ from the volume the plan is applied to.
EditPlan cell_plan(std::uint64_t volume, std::initializer_list<CellWrite> writes) {
    EditPlan plan(VolumeId{volume});
    for (const CellWrite& w : writes)
        plan.push(w);
    return plan;
}

// Compares the texts character for character, so a change in wording, spacing or number format
// fails here.
TEST(EditPlanErrors, MessagesAndDiagnosticForms) {
    struct Case {
        EditPlanError error;
        const char* message;
        const char* debug;
    };
    // The last row pins the default-constructed error: it must read exactly like
    // revision_exhausted().
    const Case cases[] = {
        {EditPlanError::wrong_volume(VolumeId{7}, VolumeId{9}),
         "edit plan targets volume VolumeId(7) but was applied to volume VolumeId(9)",
         "WrongVolume { plan: VolumeId(7), target: VolumeId(9) }"},
        {EditPlanError::out_of_bounds({1, -2, 3}),
         "edit touches brick BrickCoord { x: 1, y: -2, z: 3 } which is outside the volume bounds",
         "OutOfBounds { coord: BrickCoord { x: 1, y: -2, z: 3 } }"},
        {EditPlanError::touches_failed_brick({0, 0, 4}),
         "edit touches brick BrickCoord { x: 0, y: 0, z: 4 } whose data failed to load",
         "TouchesFailedBrick { coord: BrickCoord { x: 0, y: 0, z: 4 } }"},
        {EditPlanError::revision_exhausted(), "volume revision counter is exhausted", "RevisionExhausted"},
        {EditPlanError::too_large(), "edit plan covers more than 4194304 cells", "TooLarge"},
        {EditPlanError{}, "volume revision counter is exhausted", "RevisionExhausted"},
    };
    // The formatter must give the same text as message(); the diagnostic form is checked apart
    // from it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    struct VolumeCase {
        VolumeError error;
        const char* message;
        const char* debug;
    };
    // The bad index is the first one past the end: a brick has 32 * 32 * 32 = 32768 cells, so the
    // valid indices stop at 32767.
    const VolumeCase volume_cases[] = {
        {VolumeError::out_of_bounds({1, 2, 3}), "brick BrickCoord { x: 1, y: 2, z: 3 } is outside the volume bounds",
         "OutOfBounds { coord: BrickCoord { x: 1, y: 2, z: 3 } }"},
        {VolumeError::revision_exhausted({0, 0, 0}),
         "brick BrickCoord { x: 0, y: 0, z: 0 } has revision u64::MAX, leaving no later revision for edits",
         "RevisionExhausted { coord: BrickCoord { x: 0, y: 0, z: 0 } }"},
        {VolumeError::bad_cell_index(32768), "linear cell index 32768 is out of range 0..32768", "BadCellIndex(32768)"},
    };
    for (const VolumeCase& c : volume_cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// A plan is applied whole or not at all. Three of the plans below mix allowed writes with a
// forbidden one, so applying bricks before the checks are finished would leave traces.
TEST(ApplyEditPlan, FailuresChangeNothing) {
    // Both corners of the bounds are inside them, which is why brick (1, 1, 1) can take the failed
    // slot below.
    Volume volume(VolumeId{9}, VolumeBounds{{0, 0, 0}, {1, 1, 1}});
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, Brick::uniform(3, Revision{4})));
    ASSERT_TRUE(volume.insert_failed({1, 1, 1}));
    // Read after the setup, so that only the refused plans could move them.
    const std::uint64_t stamp = volume.change_stamp();
    const std::uint64_t next = volume.next_revision();

    struct Case {
        EditPlan plan;
        EditPlanError error;
    };
    // Cells map to bricks by flooring: x = -1 lies in brick -1, not 0, and (40, 40, 40) lies in
    // the failed brick (1, 1, 1). In the second plan (32, 0, 96) is in brick (1, 0, 3) and (64, 0,
    // 0) in brick (2, 0, 0); both are out of bounds, and the smaller x decides which is reported.
    const Case cases[] = {
        {cell_plan(7, {{{0, 0, 0}, 1}}), EditPlanError::wrong_volume(VolumeId{7}, VolumeId{9})},
        // Allowed bricks come first in plan order; the first failure in (x, y, z) order is reported.
        {cell_plan(9, {{{32, 0, 0}, 1}, {{0, 0, 0}, 1}, {{32, 0, 96}, 1}, {{64, 0, 0}, 1}}),
         EditPlanError::out_of_bounds({1, 0, 3})},
        {cell_plan(9, {{{0, 0, 0}, 1}, {{-1, 0, 0}, 1}}), EditPlanError::out_of_bounds({-1, 0, 0})},
        {cell_plan(9, {{{32, 0, 0}, 1}, {{40, 40, 40}, 1}}), EditPlanError::touches_failed_brick({1, 1, 1})},
    };
    // The same volume takes each plan in turn, so whatever one of them left behind would still
    // show in the checks after the loop.
    for (const Case& c : cases) {
        const auto result = volume.apply_edit_plan(c.plan);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
    }
    EXPECT_EQ(volume.change_stamp(), stamp);
    EXPECT_EQ(volume.next_revision(), next);
    // Two refused plans held a valid write to this brick. It must not have been created.
    EXPECT_EQ(volume.brick_state({0, 0, 0}), BrickState::absent());
    EXPECT_EQ(volume.brick_state({1, 0, 0}), BrickState::resident(Revision{4}, false));
    EXPECT_EQ(volume.brick({1, 0, 0}).value()->uniform_material(), std::optional<MaterialId>(3));
    // The failed slot at (1, 1, 1) does not count as a brick.
    EXPECT_EQ(volume.brick_count(), 1u);
}

// Walks the counter to its end. The insert at u64::MAX - 3 moves it to u64::MAX - 2, and the
// two-brick plan takes the last two revisions.
TEST(ApplyEditPlan, RevisionCounterExhaustion) {
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{kMax - 3})));
    EXPECT_EQ(volume.next_revision(), kMax - 2);
    // Both writes are air, and the second goes to a brick that is not there yet; each touched
    // brick still uses up one revision.
    const EditPlan two = cell_plan(1, {{{0, 0, 0}, 0}, {{32, 0, 0}, 0}});
    // next + 2 = u64::MAX still fits: the last revision handed out is u64::MAX - 1.
    ASSERT_TRUE(volume.apply_edit_plan(two));
    EXPECT_EQ(volume.next_revision(), kMax);
    EXPECT_EQ(volume.brick_revision({1, 0, 0}).value(), Revision{kMax - 1});
    // The counter stands at u64::MAX, so even a plan for one brick is refused, and brick (0, 0, 0)
    // keeps the revision of the edit before.
    const auto result = volume.apply_edit_plan(cell_plan(1, {{{0, 0, 0}, 5}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "volume revision counter is exhausted");
    EXPECT_EQ(volume.brick_revision({0, 0, 0}).value(), Revision{kMax - 2});
}

// Revisions follow the canonical brick order, not the order of the writes. The inserted revision
// 10 puts the counter at 11, so the two touched bricks get 11 and 12 and the counter ends at 13.
TEST(ApplyEditPlan, CanonicalOrderRevisionsAndHashes) {
    Volume volume(VolumeId{3});
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, Brick::uniform(6, Revision{10})));
    // Plan order puts (0, 0, 1) first; canonical order applies (1, 0, 0) first.
    const auto outcome = volume.apply_edit_plan(cell_plan(3, {{{0, 0, 32}, 2}, {{32, 0, 0}, 6}, {{33, 0, 0}, 6}}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->volume, VolumeId{3});
    // Three writes make two entries, as the cells at x = 32 and x = 33 share a brick.
    ASSERT_EQ(outcome->entries.size(), 2u);

    const BrickEdit& first = outcome->entries[0];
    EXPECT_EQ(first.coord, (BrickCoord{1, 0, 0}));
    EXPECT_TRUE(first.existed);
    EXPECT_EQ(first.old_revision, Revision{10});
    EXPECT_EQ(first.new_revision, Revision{11});
    EXPECT_EQ(first.changed_cells, 0u);  // the material was already there
    EXPECT_EQ(first.old_hash, uniform_hash(6, false));
    // No cell changed, yet the hashes differ: the edit sets the brick's flag, and the flag is part
    // of the hashed content.
    EXPECT_EQ(first.new_hash, uniform_hash(6, true));
    EXPECT_FALSE(first.now_empty);

    const BrickEdit& second = outcome->entries[1];
    EXPECT_EQ(second.coord, (BrickCoord{0, 0, 1}));
    EXPECT_FALSE(second.existed);
    // A brick that was absent is reported with revision 0 and, below, with the hash of uniform air
    // whose flag is not set.
    EXPECT_EQ(second.old_revision, Revision{0});
    EXPECT_EQ(second.new_revision, Revision{12});
    EXPECT_EQ(second.changed_cells, 1u);
    EXPECT_EQ(second.old_hash, uniform_hash(0, false));
    // Global cell (0, 0, 32) is the first cell of brick (0, 0, 1), hence linear index 0.
    std::vector<MaterialId> cells(kBrickCells, 0);
    cells[0] = 2;
    // The expected brick is built with a default revision while the stored one has 12, so the hash
    // must not depend on the revision.
    EXPECT_EQ(second.new_hash, Brick::from_cells(cells, Revision{}, true, false).content_hash());
    EXPECT_EQ(volume.brick_state({1, 0, 0}), BrickState::resident(Revision{11}, true));
    EXPECT_EQ(volume.next_revision(), 13u);

    // Carving the one solid cell leaves the brick empty, still present.
    const auto carve = volume.apply_edit_plan(cell_plan(3, {{{0, 0, 32}, 0}}));
    ASSERT_TRUE(carve);
    EXPECT_TRUE(carve->entries[0].now_empty);
    EXPECT_EQ(carve->entries[0].new_hash, uniform_hash(0, true));
    EXPECT_EQ(volume.sample({0, 0, 32}).value(), CellSample::empty(true));
}

// Leaving hashes out of the outcome changes nothing else: the same entries and the same bricks.
TEST(ApplyEditPlan, RecordsOnlyTheHashesAskedFor) {
    // Touches one brick that exists in the reference and, with x = 40, one that does not, so both
    // kinds of entry are compared.
    const EditPlan plan = cell_plan(1, {{{0, 0, 0}, 7}, {{40, 0, 0}, 3}});
    // Each run edits its own copy of this volume. Starting from the same bricks and the same
    // counter is what makes revisions comparable between runs.
    Volume reference(VolumeId{1});
    ASSERT_TRUE(reference.insert_brick({0, 0, 0}, Brick::uniform(2, Revision{5})));
    Volume full = reference;
    // Called without the second argument, so the first case below also shows that the default
    // records both hashes.
    const auto both = full.apply_edit_plan(plan);
    ASSERT_TRUE(both);
    // The pair of flags says which of the old and the new hash the mode should keep.
    const std::pair<EditHashes, std::pair<bool, bool>> cases[] = {
        {EditHashes::OldAndNew, {true, true}}, {EditHashes::NewOnly, {false, true}}, {EditHashes::None, {false, false}}};
    for (const auto& [hashes, kept] : cases) {
        Volume volume = reference;
        const auto outcome = volume.apply_edit_plan(plan, hashes);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->entries.size(), both->entries.size());
        for (std::size_t n = 0; n < both->entries.size(); ++n) {
            BrickEdit expected = both->entries[n];
            // A hash that was not asked for must be left at its default value; the other fields
            // are compared unchanged.
            expected.old_hash = kept.first ? expected.old_hash : BrickHash{};
            expected.new_hash = kept.second ? expected.new_hash : BrickHash{};
            EXPECT_EQ(outcome->entries[n], expected);
            const BrickCoord coord = expected.coord;
            // Entries without hashes say nothing about the resulting cells, so the stored bricks
            // are compared directly.
            EXPECT_EQ(volume.brick(coord).value()->content_hash(), full.brick(coord).value()->content_hash());
            EXPECT_EQ(volume.brick(coord).value()->revision(), full.brick(coord).value()->revision());
        }
        EXPECT_EQ(volume.next_revision(), full.next_revision());
    }
}

// An edit stores its bricks in the compact form their new cells allow. The box covers the 32 * 32
// * 32 cells of one brick, which must end up uniform.
TEST(ApplyEditPlan, RepacksTouchedBricks) {
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.apply_edit_plan(EditPlan::fill_box(VolumeId{1}, {0, 0, 0}, {31, 31, 31}, 4).value()));
    EXPECT_EQ(volume.brick({0, 0, 0}).value()->uniform_material(), std::optional<MaterialId>(4));

    const auto three = volume.apply_edit_plan(cell_plan(1, {{{32, 0, 0}, 1}, {{33, 0, 0}, 2}, {{34, 0, 0}, 3}}));
    ASSERT_TRUE(three);
    // The brick now holds air and materials 1, 2 and 3. These are four consecutive ids starting at
    // 0, which gives the palette base 0 and length 4.
    const Brick brick = *volume.brick({1, 0, 0}).value();
    ASSERT_NE(brick.palette(), nullptr);
    EXPECT_EQ(brick.palette()->offset_mode, 1);
    EXPECT_EQ(brick.palette()->base, 0);
    EXPECT_EQ(brick.palette()->length, 4u);
    EXPECT_EQ(brick.solid_cells(), 3u);
    // The hash recorded in the outcome has to match the brick as it is finally stored.
    EXPECT_EQ(brick.content_hash(), three->entries[0].new_hash);
    EXPECT_EQ(volume.sample({34, 0, 0}).value(), CellSample::solid(3));
}

// Succeeds with no entries and takes neither a new stamp nor a revision; 1 is the first revision
// of a volume without bricks.
TEST(ApplyEditPlan, EmptyPlanChangesNothing) {
    Volume volume(VolumeId{5});
    const std::uint64_t stamp = volume.change_stamp();
    const auto outcome = volume.apply_edit_plan(EditPlan(VolumeId{5}));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->entries.empty());
    EXPECT_EQ(volume.change_stamp(), stamp);
    EXPECT_EQ(volume.next_revision(), 1u);
}

// A copy shares its chunks with the source until one side writes. Chunks are 8 bricks wide, so
// brick (9, 0, 0) lies in chunk (1, 0, 0) and the edit to brick (0, 0, 0) must leave that chunk
// shared.
TEST(ApplyEditPlan, CopiesShareAndStayIndependent) {
    Volume volume(VolumeId{2});
    std::vector<MaterialId> cells(kBrickCells, 1);
    // Linear index 5 is cell (5, 0, 0), the one edited below.
    cells[5] = 0;
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::from_cells(cells, Revision{1}, false, false)));
    ASSERT_TRUE(volume.insert_brick({9, 0, 0}, Brick::uniform(1, Revision{1})));
    const Volume copy = volume;
    EXPECT_EQ(copy.chunks().at({0, 0, 0}), volume.chunks().at({0, 0, 0}));
    // Both stamps are read before the edit: one must stay as it is, the other must grow.
    const std::uint64_t untouched_stamp = volume.chunks().at({1, 0, 0})->change_stamp;
    const std::uint64_t touched_stamp = volume.chunks().at({0, 0, 0})->change_stamp;

    ASSERT_TRUE(volume.apply_edit_plan(cell_plan(2, {{{5, 0, 0}, 7}})));
    // The copy still sees the unedited cell, with the flag not set, while the volume sees the new
    // material.
    EXPECT_EQ(copy.sample({5, 0, 0}).value(), CellSample::empty(false));
    EXPECT_EQ(volume.sample({5, 0, 0}).value(), CellSample::solid(7));
    EXPECT_EQ(copy.brick_revision({0, 0, 0}).value(), Revision{1});
    EXPECT_NE(copy.chunks().at({0, 0, 0}), volume.chunks().at({0, 0, 0}));
    EXPECT_EQ(copy.chunks().at({1, 0, 0}), volume.chunks().at({1, 0, 0}));
    EXPECT_EQ(volume.chunks().at({1, 0, 0})->change_stamp, untouched_stamp);
    EXPECT_GT(volume.chunks().at({0, 0, 0})->change_stamp, touched_stamp);
    // The copy keeps the stamp it was taken with; only the edited volume moves on.
    EXPECT_GT(volume.change_stamp(), copy.change_stamp());
}

// The corners may come in either order on each axis and are both included: x from 3 and 1 gives 1
// to 3, y gives 0 and 1, together six cells. The writes run along x first, then y.
TEST(EditPlanShapes, FillBoxOrder) {
    const EditPlan plan = EditPlan::fill_box(VolumeId{4}, {3, 0, 0}, {1, 1, 0}, 9).value();
    EXPECT_EQ(plan.volume, VolumeId{4});
    const std::vector<CellWrite> expected = {{{1, 0, 0}, 9}, {{2, 0, 0}, 9}, {{3, 0, 0}, 9},
                                             {{1, 1, 0}, 9}, {{2, 1, 0}, 9}, {{3, 1, 0}, 9}};
    EXPECT_EQ(plan.writes, expected);
    // With z given as 5 and 4, the first write is at the lower one.
    EXPECT_EQ(EditPlan::fill_box(VolumeId{4}, {0, 0, 5}, {1, 0, 4}, 1)->writes.front().cell, (GlobalCell{0, 0, 4}));
}

// A cell belongs to a ball when its centre lies within the radius, the rim included. Positions and
// radii are in 1/256 cell, so the centre of cell i is at 256 * i + 128.
TEST(EditPlanShapes, FillBallCells) {
    // value() throws for a refused plan, so a ball that should fit cannot pass as an empty list.
    auto cells_of = [](const std::expected<EditPlan, EditPlanError>& plan) {
        std::vector<GlobalCell> cells;
        for (const CellWrite& w : plan.value().writes)
            cells.push_back(w.cell);
        return cells;
    };
    // Centre of cell (2, -3, 4) in 1/256 cell.
    const FixedBall centre{2 * 256 + 128, -3 * 256 + 128, 4 * 256 + 128, 0};
    // Neighbouring centres are 256 apart, so a radius up to 255 reaches only the cell itself.
    // Radius 0 still fills it, since its distance is 0.
    for (std::int64_t radius : {0, 128, 255}) {
        FixedBall ball = centre;
        ball.radius = radius;
        EXPECT_EQ(cells_of(EditPlan::fill_ball(VolumeId{1}, ball, 3)), (std::vector<GlobalCell>{{2, -3, 4}}));
    }
    // Exactly one cell of radius takes in the six face neighbours, whose distance equals it. A
    // diagonal neighbour is about 362 away and stays out.
    FixedBall one = centre;
    one.radius = 256;
    const std::vector<GlobalCell> star = {{2, -3, 3}, {2, -4, 4}, {1, -3, 4}, {2, -3, 4},
                                          {3, -3, 4}, {2, -2, 4}, {2, -3, 5}};
    EXPECT_EQ(cells_of(EditPlan::fill_ball(VolumeId{1}, one, 3)), star);

    // Against a brute-force scan well beyond the candidate range, for off-centre balls.
    for (const FixedBall ball : {FixedBall{-1000, 77, 513, 900}, FixedBall{0, 0, 0, 2048}, FixedBall{-129, -128, 5, 383}}) {
        std::vector<GlobalCell> expected;
        // Integer division rounds towards zero, so the margin of 3 also makes up for negative
        // centres. For x = -1000 and radius 900 the scan runs from -9 to 3, while the ball needs
        // only cells -7 to -1.
        const std::int64_t reach = ball.radius / 256 + 3;
        // z is the outer loop and x the inner one because the lists are compared in order, not as
        // sets.
        for (std::int64_t k = ball.z / 256 - reach; k <= ball.z / 256 + reach; ++k)
            for (std::int64_t j = ball.y / 256 - reach; j <= ball.y / 256 + reach; ++j)
                for (std::int64_t i = ball.x / 256 - reach; i <= ball.x / 256 + reach; ++i) {
                    // Distance from the ball's centre to the cell's centre on each axis, compared
                    // in squares to stay in whole numbers.
                    const std::int64_t dx = 256 * i + 128 - ball.x, dy = 256 * j + 128 - ball.y,
                                       dz = 256 * k + 128 - ball.z;
                    if (dx * dx + dy * dy + dz * dz <= ball.radius * ball.radius)
                        expected.push_back({i, j, k});
                }
        const auto plan = EditPlan::fill_ball(VolumeId{1}, ball, 8);
        EXPECT_EQ(cells_of(plan), expected);
        EXPECT_EQ(plan->writes.front().material, 8);
    }
}

// The limit has to be judged without overflow at the ends of the signed 64-bit range. The kMax
// declared here hides the unsigned one of the namespace.
TEST(EditPlanShapes, ShapesPastTheCellLimitAreRefused) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kLimit = EditPlan::kMaxShapeCells;
    // The box from -1 to kLimit - 1 has kLimit + 1 cells, and the slab has 1024 * 1024 * 5 =
    // 5242880. The whole x range is 2^64 cells wide, which would wrap to 0 in an unsigned 64-bit
    // count and pass for a small box.
    struct BoxCase {
        const char* what;
        GlobalCell a, b;
        std::uint64_t cells; // 0: refused
    } boxes[] = {
        {"a cube of 8 bricks", {0, 0, 0}, {63, 63, 63}, 64 * 64 * 64},
        {"one cell more than the limit", {-1, 5, 5}, {kLimit - 1, 5, 5}, 0},
        {"a slab past the limit", {0, 0, 0}, {1023, 1023, 4}, 0},
        {"one cell wide, the whole x range", {kMin, 0, 0}, {kMax, 0, 0}, 0},
        {"the whole cell space", {kMin, kMin, kMin}, {kMax, kMax, kMax}, 0},
        {"single cell at the corner", {kMax, kMin, kMax}, {kMax, kMin, kMax}, 1},
    };
    for (const BoxCase& c : boxes) {
        const auto plan = EditPlan::fill_box(VolumeId{1}, c.a, c.b, 1);
        ASSERT_EQ(plan.has_value(), c.cells != 0) << c.what;
        if (plan) {
            EXPECT_EQ(plan->writes.size(), c.cells) << c.what;
        } else {
            EXPECT_EQ(plan.error(), EditPlanError::too_large()) << c.what;
        }
    }

    // The limit applies to the cube searched around a ball, not to the cells filled. A radius of
    // 80 cells fills roughly 2.1 million, but its cube of 163 * 163 * 163 = 4330747 is past
    // 4194304. The corner cases need the search range to be computed without overflow, both when
    // it is refused and when it fits.
    struct BallCase {
        const char* what;
        FixedBall ball;
        bool fits;
    } balls[] = {
        {"largest radius", {0, 0, 0, kMax}, false},
        {"largest radius at the far corner", {kMax, kMin, kMax, kMax}, false},
        {"radius of 10 cells", {128, 128, 128, 10 * 256}, true},
        {"cube of 163 cells a side", {128, 128, 128, 80 * 256}, false},
        {"zero radius at the far corner", {kMax, kMin, kMax, 0}, true},
    };
    for (const BallCase& c : balls) {
        const auto plan = EditPlan::fill_ball(VolumeId{1}, c.ball, 1);
        ASSERT_EQ(plan.has_value(), c.fits) << c.what;
        if (!plan) {
            EXPECT_EQ(plan.error().message(), "edit plan covers more than 4194304 cells") << c.what;
        }
    }
}

// Takes one volume through refused inserts, mixed slots, lookups and removals. The checks build on
// each other, so the order of the steps matters. The bounds allow bricks -1 to 8 on x and only 0
// on y and z.
TEST(VolumeAccess, InsertRemoveSampleAndStats) {
    Volume volume(VolumeId{6}, VolumeBounds{{-1, 0, 0}, {8, 0, 0}});
    const auto refused = volume.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{kMax}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "brick BrickCoord { x: 0, y: 0, z: 0 } has revision u64::MAX, leaving no later revision for edits");
    EXPECT_EQ(volume.insert_brick({0, 1, 0}, Brick::uniform(1, Revision{1})).error(),
              VolumeError::out_of_bounds({0, 1, 0}));
    // Neither refusal may leave a slot or move the counter.
    EXPECT_EQ(volume.slot_count(), 0u);
    EXPECT_EQ(volume.next_revision(), 1u);

    std::vector<MaterialId> cells(kBrickCells, 2);
    cells[0] = 3;
    const Brick palette = Brick::from_cells_paletted(cells, Revision{5}, false);
    ASSERT_TRUE(volume.insert_brick({8, 0, 0}, palette));
    ASSERT_TRUE(volume.insert_brick({-1, 0, 0}, Brick::from_cells(cells, Revision{2}, false, false)));
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform(0, Revision{1})));
    ASSERT_TRUE(volume.insert_failed({1, 0, 0}));
    // The counter follows the highest revision inserted, here 5. The later inserts with 2 and 1 do
    // not lower it.
    EXPECT_EQ(volume.next_revision(), 6u);
    // Slots include the failed one; bricks do not.
    EXPECT_EQ(volume.slot_count(), 4u);
    EXPECT_EQ(volume.brick_count(), 3u);
    // Sorted, although (8, 0, 0) was inserted first, and without the failed brick.
    EXPECT_EQ(volume.brick_coords(), (std::vector<BrickCoord>{{-1, 0, 0}, {0, 0, 0}, {8, 0, 0}}));
    // `palette` still holds the palette stored at (8, 0, 0).
    EXPECT_EQ(volume.storage_stats(), (BrickStorageStats{1, 2, 65536, 1, 33280, 1}));

    // x = 32 is in the failed brick and x = 64 in an absent one; the flag of the unavailable
    // sample tells them apart. A cell outside the bounds is an error instead.
    EXPECT_EQ(volume.sample({32, 0, 0}).value(), CellSample::unavailable(true));
    EXPECT_EQ(volume.sample({64, 0, 0}).value(), CellSample::unavailable(false));
    EXPECT_EQ(volume.sample({0, 32, 0}).error(), VolumeError::out_of_bounds({0, 1, 0}));
    EXPECT_EQ(volume.sample({256, 0, 0}).value(), CellSample::solid(3));
    EXPECT_EQ(volume.brick_state({1, 0, 0}).value(), BrickState::failed());
    // Inside the bounds, a brick without data is a successful lookup with an empty optional. Only
    // out-of-bounds coordinates give an error.
    EXPECT_FALSE(volume.brick({1, 0, 0}).value().has_value());
    EXPECT_FALSE(volume.brick_revision({2, 0, 0}).value().has_value());
    EXPECT_EQ(volume.brick_revision({9, 0, 0}).error(), VolumeError::out_of_bounds({9, 0, 0}));

    // Chunk (1, 0, 0) holds only brick (8, 0, 0).
    EXPECT_EQ(volume.chunk_bricks({1, 0, 0}).size(), 1u);
    const std::uint64_t before = volume.change_stamp();
    // Removing a chunk's last brick also erases the chunk from the map, so no empty chunk stays
    // behind.
    volume.remove_brick({8, 0, 0});
    EXPECT_TRUE(volume.chunk_bricks({1, 0, 0}).empty());
    EXPECT_EQ(volume.chunks().count({1, 0, 0}), 0u);
    EXPECT_GT(volume.change_stamp(), before);
    const std::uint64_t after = volume.change_stamp();
    // Nothing is stored there, and the coordinate is outside the bounds, yet the call still takes
    // a new change stamp.
    volume.remove_brick({5, 5, 5});
    EXPECT_GT(volume.change_stamp(), after);
    EXPECT_EQ(volume.slot_count(), 3u);

    // Chunk coordinates are floored as well: brick -1 belongs to chunk -1, not to chunk 0.
    const auto chunk = volume.chunk_bricks({-1, 0, 0});
    ASSERT_EQ(chunk.size(), 1u);
    EXPECT_EQ(chunk[0].first, (BrickCoord{-1, 0, 0}));
    // Unlike brick_coords(), this list includes failed slots.
    const auto origin = volume.chunk_bricks({0, 0, 0});
    ASSERT_EQ(origin.size(), 2u);
    EXPECT_EQ(origin[0].first, (BrickCoord{0, 0, 0}));
    EXPECT_TRUE(origin[1].second.is_failed());
}

// A new volume draws its stamp from the same rising sequence as take_change_stamp(), so it falls
// between the two taken around it. Only the order is checked, not that the values are consecutive.
TEST(VolumeAccess, ChangeStampsAreUniqueAndIncreasing) {
    const std::uint64_t a = take_change_stamp();
    const Volume volume(VolumeId{1});
    const std::uint64_t b = take_change_stamp();
    EXPECT_NE(a, 0u);
    EXPECT_LT(a, volume.change_stamp());
    EXPECT_LT(volume.change_stamp(), b);
}

} // namespace
} // namespace quarn_voxel
