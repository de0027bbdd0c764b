/*
 * Exercises the path from a player's intent to cell writes: a brush gives a position and a radius,
 * a payload is resolved against a volume into an edit plan, and the plan is applied and read back.
 * Further tests check whether players or bodies stand in a door's swing, and how a replace intent
 * picks its cells and the brush that encloses them. Brush positions and radii are in 1/256 of a
 * cell, while door clearance works in metres with cells of 0.25 m. Many cases sit exactly on a
 * limit, so small changes to their numbers can change what they prove.
 */
#include <quarn_sim/intent/brush.hpp>
#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/intent/replace_intent.hpp>

#include <quarn_core/expect.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <map>
#include <optional>
#include <string>

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

constexpr quarn_core::VolumeId kIntentTestVolume{1};
constexpr MaterialId kIntentLoam = 11;
constexpr MaterialId kIntentBrick = 12;
constexpr MaterialId kIntentHingeA = 21;
constexpr MaterialId kIntentHingeB = 22;
constexpr MaterialId kIntentPanel = 23;

// 2 x 2 x 2 bricks of air (cells 0..63 on each axis), all loaded.
quarn_voxel::Volume intent_air_volume() {
    // Air bricks are inserted explicitly because a loaded air cell and a cell of an absent brick
    // are different things to a reader of the volume.
    quarn_voxel::Volume volume(kIntentTestVolume);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                EXPECT_TRUE(volume.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1})));
    return volume;
}

// Both corners are inclusive, so equal corners write one cell. A failed ASSERT leaves only this
// helper; the calling test carries on.
void intent_fill(quarn_voxel::Volume& volume, GlobalCell min, GlobalCell max, MaterialId material) {
    auto plan = quarn_voxel::EditPlan::fill_box(volume.id(), min, max, material);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(volume.apply_edit_plan(*plan));
}

// Nullopt means that the cell could not be read, through a sampling error or unavailable data.
// Loaded empty cells give air instead, so a test can tell the two apart.
std::optional<MaterialId> intent_material_at(const quarn_voxel::Volume& volume, GlobalCell cell) {
    const auto sample = volume.sample(cell);
    if (!sample || sample->is_unavailable())
        return std::nullopt;
    return sample->is_solid() ? sample->material : quarn_voxel::kAir;
}

Brush intent_brush_at_cell(GlobalCell cell, std::int64_t radius) {
    // The added 128 moves from the cell's low corner to its centre: cell 10 becomes 10 * 256 + 128
    // = 2688. The result is dereferenced unchecked, so the radius must lie within 0..65536.
    return *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius);
}

TEST(EditBrush, RadiusLimits) {
    struct Case {
        std::int64_t radius;
        std::optional<BrushError> error;
    };
    // The limits are inclusive: 65536 is 256 whole cells and still passes, one more is refused,
    // and zero is a valid radius.
    const Case cases[] = {
        {0, std::nullopt}, {65536, std::nullopt}, {65537, BrushError::RadiusTooLarge}, {-1, BrushError::NegativeRadius}};
    for (const Case& c : cases) {
        const auto brush = Brush::create({1, -2, 3}, c.radius);
        if (c.error) {
            ASSERT_FALSE(brush) << c.radius;
            EXPECT_EQ(brush.error(), *c.error);
        } else {
            ASSERT_TRUE(brush) << c.radius;
            EXPECT_EQ(brush->radius(), c.radius);
        }
    }
    EXPECT_EQ(debug(BrushError::NegativeRadius), "NegativeRadius");
    EXPECT_EQ(debug(BrushError::RadiusTooLarge), "RadiusTooLarge");
}

TEST(EditBrush, CoverageAroundACellCentre) {
    const quarn_voxel::Volume volume = intent_air_volume();
    const GlobalCell centre{10, 10, 10};
    // A cell is covered when its centre lies within the radius, the boundary included.
    // Neighbouring centres are 256 apart, so 255 reaches only the middle cell and 256 adds the six
    // face neighbours. Edge neighbours are about 362 away and stay out.
    const std::pair<std::int64_t, std::size_t> cases[] = {{0, 1}, {255, 1}, {256, 7}};
    for (const auto& [radius, cells] : cases) {
        const IntentPayload fill{kIntentFill, kIntentLoam, {}};
        const auto plan = resolve_payload(fill, intent_brush_at_cell(centre, radius), volume);
        ASSERT_TRUE(plan) << radius;
        EXPECT_EQ(plan->writes.size(), cells) << radius;
        EXPECT_EQ(plan->volume, kIntentTestVolume);
        for (const quarn_voxel::CellWrite& write : plan->writes)
            EXPECT_EQ(write.material, kIntentLoam);
    }
}

// A closed door hinged at (4, 1, 4): width 3 along +x, height 2; it swings into +z.
quarn_voxel::Volume intent_door_volume() {
    quarn_voxel::Volume volume = intent_air_volume();
    // The panel goes in first and covers the hinge cell too; the next fill then overwrites that
    // one cell. In the reverse order the panel would erase the hinge.
    intent_fill(volume, {4, 1, 4}, {6, 2, 4}, kIntentPanel);
    intent_fill(volume, {4, 1, 4}, {4, 1, 4}, kIntentHingeA);
    return volume;
}

TEST(EditIntentPayload, ResolutionOnRealVolumes) {
    const DoorDescription door{3, 2, kIntentHingeA, kIntentHingeB, kIntentPanel};
    const IntentPayload door_payload{kIntentDoor, 0, door};
    const Brush hinge_anchor = intent_brush_at_cell({4, 1, 4}, 0);
    // One staging case. When an error is set, the payload must be refused with that text and the
    // fields after it are not looked at.
    struct Case {
        std::string name;
        quarn_voxel::Volume volume;
        IntentPayload payload;
        Brush anchor;
        std::optional<std::string> error;  // the staging text
        GlobalCell probe;                  // a cell to look at after applying the plan
        std::optional<MaterialId> after;
        // An upper bound, not an exact count. Zero makes it exact, as for carving air, while 100
        // for the turning door only rules out a runaway edit.
        std::uint32_t changed_cells_at_most;
    };
    quarn_voxel::Volume solid = intent_air_volume();
    intent_fill(solid, {8, 8, 8}, {12, 12, 12}, kIntentLoam);
    // The three broken doors each differ from the working one in a single cell, so each refusal
    // has one cause: the hinge is gone, a panel cell holds another material, or a cell inside the
    // swept quarter (x 4..6, z 4..6) is solid.
    quarn_voxel::Volume hinge_carved = intent_door_volume();
    intent_fill(hinge_carved, {4, 1, 4}, {4, 1, 4}, 0);
    quarn_voxel::Volume panel_broken = intent_door_volume();
    intent_fill(panel_broken, {5, 1, 4}, {5, 1, 4}, kIntentLoam);
    quarn_voxel::Volume swing_blocked = intent_door_volume();
    intent_fill(swing_blocked, {5, 2, 6}, {5, 2, 6}, kIntentLoam);
    const auto too_large = quarn_voxel::EditPlanError::too_large();
    // The door's far end starts at (6, 2, 4) and lands at (4, 2, 6), which was air before, so
    // panel material at that probe proves the turn. In the last row the radius is one the brush
    // itself accepts; the refusal comes from the size of the plan.
    Case cases[] = {
        {"carve over air", intent_air_volume(), {kIntentCarve, 0, {}}, intent_brush_at_cell({20, 20, 20}, 1024),
         std::nullopt, {20, 20, 20}, 0, 0},
        {"fill over another solid", solid, {kIntentFill, kIntentBrick, {}}, intent_brush_at_cell({10, 10, 10}, 256),
         std::nullopt, {10, 10, 10}, kIntentBrick, 7},
        {"door turns", intent_door_volume(), door_payload, hinge_anchor, std::nullopt, {4, 2, 6}, kIntentPanel, 100},
        {"hinge carved away", hinge_carved, door_payload, hinge_anchor, "door cannot turn: missing hinge", {}, {}, 0},
        {"panel broken", panel_broken, door_payload, hinge_anchor,
         "door cannot turn: " + quarn_voxel::query::to_string(quarn_voxel::query::DoorSwingError::Obstructed), {},
         {}, 0},
        {"swing blocked", swing_blocked, door_payload, hinge_anchor,
         "door cannot turn: " + quarn_voxel::query::to_string(quarn_voxel::query::DoorSwingError::Blocked), {}, {},
         0},
        {"ball too large", intent_air_volume(), {kIntentCarve, 0, {}}, intent_brush_at_cell({0, 0, 0}, 65536),
         "dry-run edit failed: " + too_large.message(), {}, {}, 0},
    };
    // The reference is mutable because the plan is applied to the case's own volume, the same one
    // it was resolved against.
    for (Case& c : cases) {
        const auto plan = resolve_payload(c.payload, c.anchor, c.volume);
        if (c.error) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().message(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
        const auto outcome = c.volume.apply_edit_plan(*plan);
        ASSERT_TRUE(outcome) << c.name;
        std::uint32_t changed = 0;
        // One plan can touch several bricks and the outcome lists them separately, so the counts
        // are added up.
        for (const quarn_voxel::BrickEdit& edit : outcome->entries)
            changed += edit.changed_cells;
        EXPECT_LE(changed, c.changed_cells_at_most) << c.name;
        EXPECT_EQ(intent_material_at(c.volume, c.probe), c.after) << c.name;
    }
    // The table builds its expected texts with this same function and would follow a change of
    // wording, so the wording itself is fixed here.
    EXPECT_EQ(quarn_voxel::query::to_string(quarn_voxel::query::DoorSwingError::Obstructed),
              "door panel obstructed or unavailable");
    EXPECT_EQ(quarn_voxel::query::to_string(quarn_voxel::query::DoorSwingError::Blocked), "door swing is blocked");
}

TEST(EditIntentPayload, DoorSizesOf2To63AreInvariantFailures) {
    // 2^63 is the first value that an unsigned 64-bit size can hold and a signed one cannot. Each
    // description makes only one dimension too large, so width and height are shown to be checked
    // separately.
    const DoorDescription wide{std::uint64_t{1} << 63, 2, kIntentHingeA, kIntentHingeB, kIntentPanel};
    const DoorDescription tall{3, std::uint64_t{1} << 63, kIntentHingeA, kIntentHingeB, kIntentPanel};
    EXPECT_THROW((void)wide.spec(), quarn_core::InvariantError);
    EXPECT_THROW((void)tall.spec(), quarn_core::InvariantError);
    const DoorDescription door{3, 2, kIntentHingeA, kIntentHingeB, kIntentPanel};
    EXPECT_EQ(door.spec(), (quarn_voxel::query::DoorSpec{3, 2, kIntentHingeA, kIntentHingeB, kIntentPanel}));
}

// A body of cells (0, 0, 0)..(1, 3, 3): half sizes 1, 2, 2 give a sphere of exactly 3 cells (0.75 m)
// about the local centre (0.25, 0.5, 0.5).
BodyRecord intent_body_at(std::array<double, 3> position) {
    // The volume holds no bricks: the sphere comes from the recorded inclusive bounds, not from
    // the cells. Their half diagonal is sqrt(1 + 4 + 4) = 3 cells.
    BodyRecord record{quarn_voxel::Volume(quarn_core::VolumeId{2}), quarn_core::VolumeId{2}, std::nullopt, {0, 0, 0, 1},
                      {}, 1, 0, {{0, 0, 0}, {1, 3, 3}}, 1, 0, 0, {}, {}};
    record.position = position;
    return record;
}

TEST(EditDoorClearance, PlayersAndBodiesAgainstTheSwingRegion) {
    // Hinge (8, 4, 8), width 2, height 2: x and z from 1.75 to 2.5 m, y from 1.0 to 1.5 m.
    const quarn_voxel::query::DoorPanel door{{8, 4, 8}, {2, 2, kIntentHingeA, kIntentHingeB, kIntentPanel}, {}};
    // The region begins one cell before the hinge, at 1.75 m instead of 2.0. This player spans x
    // 1.75 to 2.0 and so blocks that extra cell; the one at 1.625 ends exactly at 1.75 and only
    // touches it.
    const DoorClearancePlayer beside_low_x{{1.875, 1.0, 2.125}, 0.125f, 0.5f};
    const DoorClearancePlayer beside_low_z{{2.125, 1.0, 1.875}, 0.125f, 0.5f};
    const DoorClearancePlayer two_cells_off{{1.625, 1.0, 2.125}, 0.125f, 0.5f};
    const DoorClearancePlayer above{{2.125, 1.5, 2.125}, 0.125f, 0.5f};
    // The position is at the feet, and the height is 2 * 0.5 + 2 * 0.125 = 1.25 m. From -0.25 the
    // head therefore ends at 1.0, exactly where the region starts.
    const DoorClearancePlayer head_below{{2.125, -0.25, 2.125}, 0.125f, 0.5f};
    // Centre x 3.25 m: 0.75 m from the region's face at 2.5 m, so the sphere only touches it.
    const std::array<double, 3> touching{3.0, 0.75, 1.625};
    // The centre lies at x 3.24, 0.74 m from the face and inside the 0.75 m radius. In y and z it
    // is at 1.25 and 2.125, within the region's range, so x alone decides.
    const std::array<double, 3> overlapping{2.99, 0.75, 1.625};
    struct Case {
        const char* name;
        std::vector<DoorClearancePlayer> players;
        std::vector<std::array<double, 3>> bodies;
        bool clear;
    };
    // Contact without overlap counts as clear throughout. The last row puts clear occupants before
    // the blocking one, so a check that stopped at the first clear result would fail.
    const Case cases[] = {
        {"empty", {}, {}, true},
        {"player beside the hinge on low x", {beside_low_x}, {}, false},
        {"player beside the hinge on low z", {beside_low_z}, {}, false},
        {"player two cells off, touching the region", {two_cells_off}, {}, true},
        {"player standing on the region's top", {above}, {}, true},
        {"player whose head reaches the floor", {head_below}, {}, true},
        {"body touching the region", {}, {touching}, true},
        {"body overlapping the region", {}, {overlapping}, false},
        {"clear player, blocking body", {two_cells_off}, {touching, overlapping}, false},
    };
    for (const Case& c : cases) {
        std::map<quarn_core::EntityId, BodyRecord> bodies;
        // Each body needs its own id, since emplace drops a duplicate key silently. Rising ids
        // also keep the map in the order of the list.
        std::uint64_t id = 10;
        for (const auto& position : c.bodies)
            bodies.emplace(*quarn_core::EntityId::create(id++), intent_body_at(position));
        const auto result = check_door_swing_clear(door, c.players, bodies);
        EXPECT_EQ(result.has_value(), c.clear) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().message(), "door swing is occupied") << c.name;
        }
    }
}

TEST(EditDoorClearance, BodyBoundingSphereFollowsThePose) {
    BodyRecord body = intent_body_at({1.0, 2.0, 3.0});
    // Exact comparison works because all these values are multiples of a quarter, which binary
    // floating point holds exactly. The turned pose below uses sqrt(0.5) and needs a tolerance.
    EXPECT_EQ(body_bounding_sphere(body), (BoundingSphere{{1.25, 2.5, 3.5}, 0.75}));
    // A quarter turn about y takes local (0.25, 0.5, 0.5) to (0.5, 0.5, -0.25).
    body.rotation = {0.0, std::sqrt(0.5), 0.0, std::sqrt(0.5)};
    const BoundingSphere turned = body_bounding_sphere(body);
    EXPECT_NEAR(turned.centre[0], 1.5, 1e-12);
    EXPECT_NEAR(turned.centre[1], 2.5, 1e-12);
    EXPECT_NEAR(turned.centre[2], 2.75, 1e-12);
    // The radius scales with the volume's cell size: 3 cells now give 0.1875 m, so code 1 means
    // cells of 0.0625 m, a quarter of the former size.
    body.volume.set_cell_size_code(1);
    EXPECT_EQ(body_bounding_sphere(body).radius, 0.1875);
}

TEST(EditReplaceIntent, BoundingBrushRadii) {
    struct Case {
        std::uint32_t extents;
        std::int64_t radius;
        std::array<std::int64_t, 3> centre;
    };
    // The radius is half the box's diagonal in 1/256 of a cell, rounded up so that the corners
    // stay inside. For 0x200820, that is 32 x 8 x 32 cells, sqrt(4096^2 + 1024^2 + 4096^2) is
    // about 5882.4 and gives 5883. The centre is the base corner plus half of each extent.
    const Case cases[] = {
        {0x010101, 222, {3 * 256 + 128, 4 * 256 + 128, 5 * 256 + 128}},
        {0x200820, 5883, {3 * 256 + 4096, 4 * 256 + 1024, 5 * 256 + 4096}},
        {0x404040, 14189, {3 * 256 + 8192, 4 * 256 + 8192, 5 * 256 + 8192}},
    };
    for (const Case& c : cases) {
        const Brush brush = ReplaceIntent::new_box({3, 4, 5}, c.extents, 0, 1).bounding_brush();
        EXPECT_EQ(brush.radius(), c.radius) << c.extents;
        EXPECT_EQ(brush.centre(), c.centre) << c.extents;
    }
    // Boxes at both ends of the offset range: 256 + 255 cells per axis exceed the brush limit.
    ReplaceIntent wide = ReplaceIntent::new_box({0, 0, 0}, 0xffffff, 0, 1);
    // Together the boxes run from -128 to 127 + 255 = 382 on each axis. Half the diagonal of that
    // span is about 442 cells, well over the 256 that a brush may have.
    wide.boxes[0] = {-128, -128, -128, 1, 1, 1};
    wide.boxes[1] = {127, 127, 127, 255, 255, 255};
    wide.count = 2;
    // The same condition is reported in two ways: this call throws, while the fitting variant
    // returns an empty result, for callers that must expect boxes that do not fit.
    EXPECT_THROW((void)wide.bounding_brush(), quarn_core::InvariantError);
    EXPECT_FALSE(wide.fitting_bounding_brush());
}

TEST(EditReplaceIntent, BoundsPastTheCellRangeDoNotFit) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* name;
        quarn_voxel::GlobalCell base;
        // Each row overflows at a different step. In the first the cell itself fits, but not its
        // position times 256. In the second kMax - 3 + 4 passes the top by one, in the third kMin
        // + 3 - 4 passes the bottom by one, and in the last the centre comes to kMin - 128.
        ReplaceBox box;
    } cases[] = {
        // The centre in 1/256 cell wrapped to -2,688 here before.
        {"centre past i64", {kMax - 10, 0, 0}, {0, 0, 0, 1, 1, 1}},
        {"exclusive corner past i64", {0, kMax - 3, 0}, {0, 0, 0, 1, 4, 1}},
        {"offset below i64", {0, 0, kMin + 3}, {0, 0, -4, 1, 1, 1}},
        {"centre below i64", {kMin / 256 - 1, 0, 0}, {0, 0, 0, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaceIntent replace = ReplaceIntent::new_box(c.base, 0, 0, 1);
        // Only the first box is replaced because the count is 1.
        replace.boxes[0] = c.box;
        EXPECT_FALSE(replace.fitting_bounding_brush());
        EXPECT_THROW((void)replace.bounding_brush(), quarn_core::InvariantError);
    }
    ReplaceIntent nine = ReplaceIntent::new_box({0, 0, 0}, 0, 0, 1);
    nine.count = 9;
    EXPECT_FALSE(nine.fitting_bounding_brush());
    // Just inside the range the brush is the cell's own.
    const std::int64_t edge = kMax / 256 - 1;
    const auto inside = ReplaceIntent::new_box({edge, 0, 0}, 0, 0, 1).fitting_bounding_brush();
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->centre()[0], edge * 256 + 128);
}

TEST(EditReplaceIntent, NewBoxPacksExtentsAndMaterials) {
    // Extents hold one byte per axis with x lowest, so 0x020304 is 4 x 3 x 2, and a zero byte
    // gives a size of 1. The material word holds from_a in its low 16 bits and from_b in the high
    // ones: 0x0007'0005 gives 5 and 7.
    const ReplaceIntent unit = ReplaceIntent::new_box({1, 2, 3}, 0x000000, 0x0007'0005, 9);
    const ReplaceIntent sized = ReplaceIntent::new_box({1, 2, 3}, 0x020304, 0, 9);
    // The box is copied into every slot although the count is 1, so a slot is never left with a
    // zero size.
    for (const ReplaceBox& box : unit.boxes)
        EXPECT_EQ(box, (ReplaceBox{0, 0, 0, 1, 1, 1}));
    for (const ReplaceBox& box : sized.boxes)
        EXPECT_EQ(box, (ReplaceBox{0, 0, 0, 4, 3, 2}));
    EXPECT_EQ(unit.count, 1);
    EXPECT_EQ(unit.from_a, 5);
    EXPECT_EQ(unit.from_b, 7);
    EXPECT_EQ(unit.to, 9);
    EXPECT_EQ(unit.base, (GlobalCell{1, 2, 3}));
}

TEST(EditReplaceIntent, CellsToReplace) {
    // Loam at x 0..3, y 0, z 0..1; brick at x 4..5; brick (1, 0, 0) holds modified air; brick
    // (0, 1, 0) failed to load; brick (1, 1, 0) is absent.
    quarn_voxel::Volume volume(kIntentTestVolume);
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(0, quarn_voxel::Revision{1})));
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform_with_flag(0, quarn_voxel::Revision{1}, true)));
    ASSERT_TRUE(volume.insert_failed({0, 1, 0}));
    intent_fill(volume, {0, 0, 0}, {3, 0, 1}, kIntentLoam);
    intent_fill(volume, {4, 0, 0}, {5, 0, 0}, kIntentBrick);
    // Confirms that modified air reads as ordinary loaded air, which the modified-air case below
    // relies on.
    ASSERT_EQ(intent_material_at(volume, {33, 0, 0}), std::optional<MaterialId>{0});

    auto boxes = [](std::initializer_list<ReplaceBox> list, MaterialId from_a, MaterialId from_b, MaterialId to) {
        ReplaceIntent intent = ReplaceIntent::new_box({0, 0, 0}, 0, 0, to);
        // Starts from no boxes and appends the given ones. The slots after them keep the unit box
        // at the base, which must not add cells.
        intent.count = 0;
        for (const ReplaceBox& box : list)
            intent.boxes[intent.count++] = box;
        intent.from_a = from_a;
        intent.from_b = from_b;
        return intent;
    };
    struct Case {
        const char* name;
        ReplaceIntent intent;
        std::vector<GlobalCell> cells;
    };
    // A cell is chosen when it holds either source material and does not hold the target already;
    // that is why the second row skips the brick at x 4..5. The overlapping boxes have 4 and 3
    // cells and share 2, which leaves 5. In the last row y 32 lies in the failed and the absent
    // brick, so only y 31 remains.
    const Case cases[] = {
        {"cells already holding to", boxes({{4, 0, 0, 2, 1, 1}}, kIntentBrick, kIntentBrick, kIntentBrick), {}},
        {"to equal to from_a", boxes({{0, 0, 0, 6, 1, 1}}, kIntentBrick, kIntentLoam, kIntentBrick),
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {"either material", boxes({{2, 0, 0, 3, 1, 1}}, kIntentBrick, kIntentLoam, 30),
         {{2, 0, 0}, {3, 0, 0}, {4, 0, 0}}},
        {"air in a modified-air brick", boxes({{31, 0, 0, 3, 1, 1}}, 0, 0, 30),
         {{31, 0, 0}, {32, 0, 0}, {33, 0, 0}}},
        {"overlapping boxes sorted z, y, x once", boxes({{1, 0, 0, 2, 1, 2}, {0, 0, 1, 3, 1, 1}}, kIntentLoam, kIntentLoam, 30),
         {{1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
        {"failed and absent bricks skipped", boxes({{30, 31, 0, 4, 2, 1}}, 0, 0, 30),
         {{30, 31, 0}, {31, 31, 0}, {32, 31, 0}, {33, 31, 0}}},
    };
    // The buffer starts with a stale cell and later carries the previous case's result, so
    // appending to it instead of replacing its contents would fail.
    std::vector<GlobalCell> reused{{99, 99, 99}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.intent.cells(volume), c.cells) << c.name;
        c.intent.cells_into(volume, reused);
        EXPECT_EQ(reused, c.cells) << c.name;
        const quarn_voxel::EditPlan plan = c.intent.edit_plan(volume);
        EXPECT_EQ(plan.volume, kIntentTestVolume) << c.name;
        ASSERT_EQ(plan.writes.size(), c.cells.size()) << c.name;
        // Writes are compared by position, so the plan has to keep the sorted order of the cells.
        for (std::size_t i = 0; i < c.cells.size(); ++i)
            EXPECT_EQ(plan.writes[i], (quarn_voxel::CellWrite{c.cells[i], c.intent.to})) << c.name;
    }
    ReplaceIntent nine = ReplaceIntent::new_box({0, 0, 0}, 0, 0, 1);
    // A count of 9 is refused before any box is used, as it is for the bounding brush.
    nine.count = 9;
    EXPECT_THROW((void)nine.cells(volume), quarn_core::InvariantError);
}

} // namespace
} // namespace quarn_sim
