/*
 * Builds small voxel volumes in memory and checks three groups of queries on them: reading one
 * cell, casting a ray through the grid, and finding and swinging a door made of cells. The scene
 * helpers insert air bricks, then write solid cells through an edit plan, so each test starts from
 * known geometry. The ray and refusal tests are tables in which each row pairs an input with its
 * full expected outcome. The door tests follow the path a caller takes: find the panel, ask for a
 * swing plan, apply that plan to the volume, then look the panel up again.
 */
#include <quarn_voxel/query.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv = quarn_voxel;
namespace q = quarn_voxel::query;
using qv::GlobalCell;
using Hit = q::RayHit::Hit;
using Miss = q::RayHit::Miss;
using Reason = q::RayHit::InvalidReason;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr qv::VolumeId kId{3};

/// Air bricks at `bricks`, then the given solid cells.
qv::Volume scene(std::vector<qv::BrickCoord> bricks, std::vector<qv::CellWrite> cells,
                 std::optional<qv::VolumeBounds> bounds = std::nullopt) {
    // The volume and the edit plan below are built with the same id. The checks here are EXPECT
    // rather than ASSERT because a gtest ASSERT returns without a value and so can't be used in a
    // function that returns a Volume.
    qv::Volume volume(kId, bounds);
    for (const auto& b : bricks)
        EXPECT_TRUE(volume.insert_brick(b, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    // Cells go in as one plan, in list order. When a cell is listed twice the later write has to
    // win; door_scene relies on this to replace parts of its door.
    qv::EditPlan plan(kId);
    for (const auto& c : cells)
        plan.push(c);
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    return volume;
}

q::Ray ray(std::array<double, 3> origin, std::array<double, 3> direction) { return {origin, direction}; }

} // namespace

// Separates the three answers for a cell with no material to read. Air in a loaded brick is empty,
// a cell outside the bounds is also empty, and a cell whose brick is absent or failed is
// unavailable. The flag on unavailable is true only for the failed brick.
TEST(VoxelQuery, SampleCell) {
    auto volume = scene({{0, 0, 0}}, {{{1, 2, 3}, 9}}, qv::VolumeBounds{{0, 0, 0}, {1, 0, 0}});
    // Bounds are counted in bricks and include both ends, so brick (1, 0, 0) is allowed. Bricks
    // are 32 cells wide, which makes cell x = 32 the first cell of this failed brick.
    ASSERT_TRUE(volume.insert_failed({1, 0, 0}).has_value());
    EXPECT_EQ(q::sample_cell(volume, {1, 2, 3}), q::CellQuery::solid(9));
    EXPECT_EQ(q::sample_cell(volume, {0, 0, 0}), q::CellQuery::empty());
    EXPECT_EQ(q::sample_cell(volume, {32, 0, 0}), q::CellQuery::unavailable(true));
    EXPECT_EQ(q::sample_cell(volume, {-1, 0, 0}), q::CellQuery::empty());  // outside the bounds
    // The same cell x = -1 that reads as empty under bounds is unavailable here, since without
    // bounds brick -1 could exist but isn't loaded.
    auto unbounded = scene({{0, 0, 0}}, {});
    EXPECT_EQ(q::sample_cell(unbounded, {-1, 0, 0}), q::CellQuery::unavailable(false));
}

TEST(VoxelQuery, RayStepBudget) {
    // The expected budget is twice the distance, rounded up, plus 8: 1.2 gives 2.4, then 3, then
    // 11. NaN and negative distances count as 0 and give 8. The last rows pin the upper end:
    // 2147483643.0 gives exactly 4294967294, half a unit more reaches the 32-bit maximum, and
    // larger values stay there instead of wrapping.
    const struct {
        double distance;
        std::uint32_t budget;
    } cases[] = {
        {0, 8},  {1.2, 11}, {10, 28}, {kNotANumber, 8}, {-5, 8}, {1e30, 4294967295u}, {kInfinity, 4294967295u},
        {2147483643.5, 4294967295u}, {2147483643.0, 4294967294u}, {2147483644.0, 4294967295u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(q::ray_step_budget(c.distance), c.budget) << c.distance;
}

// Covers hits, misses, unavailable cells, starts inside a solid and rejected input. Distances are
// in cells, and a step is one crossing of a cell face, so from x = 0.5 the faces lie at 0.5, 1.5,
// 2.5 and so on.
TEST(VoxelQuery, RaycastOutcomes) {
    const auto line = scene({{0, 0, 0}}, {{{3, 0, 0}, 5}});
    // A failed brick and an absent one both stop a ray as unavailable, but only the failed one
    // sets the flag. From x = 30.5 the ray takes two steps, through cell 31, to reach cell 32 in
    // the failed brick.
    const auto failed = [] {
        auto v = scene({{0, 0, 0}}, {});
        EXPECT_TRUE(v.insert_failed({1, 0, 0}).has_value());
        return v;
    }();
    // Only brick 0 is inside these bounds, so beyond cell 31 the ray runs through empty space
    // rather than unavailable cells. Over a distance of 100 it crosses the faces at 0.5 to 99.5,
    // giving 100 steps and a plain miss.
    const auto bounded = scene({{0, 0, 0}}, {}, qv::VolumeBounds{{0, 0, 0}, {0, 0, 0}});
    // A ray along (1, 1, 1) from a cell centre reaches the x, y and z faces at the same distance.
    // Ties are taken in the order x, y, z, so cell (2, 2, 2) is entered on the sixth step from (2,
    // 2, 1), at 1.5 times the square root of 3.
    const auto diagonal_far = scene({{0, 0, 0}}, {{{2, 2, 2}, 4}});
    // Solid only at the cell reached by the second tied step, which proves that y follows x. Any
    // other tie order would pass by this cell or enter it through a different face.
    const auto diagonal_near = scene({{0, 0, 0}}, {{{1, 1, 0}, 4}});
    const double sqrt3 = std::sqrt(3.0);

    struct Case {
        std::string what;
        const qv::Volume* volume;
        q::Ray ray;
        // Measured along the normalized direction, so a direction of length 7 gives the same hit
        // as one of length 1. A limit of 2.4 stops before the face at 2.5 and leaves a miss after
        // 2 steps.
        double max;
        // Running out of steps is also a miss, but with its flag set to true, so a caller can tell
        // a ray that was cut short from one that covered its whole distance.
        std::uint32_t budget;
        // A Hit lists the cell, the adjacent cell the ray came from, distance, steps, material and
        // face. The invalid rows also fix the order of checks: an infinite origin is reported as
        // NotFinite even when the direction is zero and the distance negative. A direction of
        // 1e300 is finite, but its squared length overflows, and that counts as NoDirection.
        q::RayHit expected;
    } cases[] = {
        {"along +x", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 10, 28, {Hit{{3, 0, 0}, {2, 0, 0}, 2.5, 3, 5, 1}}},
        {"length does not matter", &line, ray({0.5, 0.5, 0.5}, {7, 0, 0}), 10, 28, {Hit{{3, 0, 0}, {2, 0, 0}, 2.5, 3, 5, 1}}},
        {"along -x", &line, ray({5.5, 0.5, 0.5}, {-1, 0, 0}), 10, 28, {Hit{{3, 0, 0}, {4, 0, 0}, 1.5, 2, 5, 0}}},
        {"short", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 2.4, 28, {Miss{2, false}}},
        {"budget", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 10, 1, {Miss{1, true}}},
        {"budget zero", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 10, 0, {Miss{0, true}}},
        {"starts inside", &line, ray({3.2, 0.5, 0.9}, {0, 1, 0}), 10, 28,
         {q::RayHit::StartsInside{{3, 0, 0}, {3, 0, 0}, 0.0, 0, 5}}},
        {"from +y down", &line, ray({3.5, 4.25, 0.5}, {0, -2, 0}), 10, 28, {Hit{{3, 0, 0}, {3, 1, 0}, 3.25, 4, 5, 2}}},
        {"absent brick", &line, ray({0.5, 0.5, 0.5}, {0, 0, -1}), 10, 28, {q::RayHit::Unavailable{{0, 0, -1}, 1, false}}},
        {"failed brick", &failed, ray({30.5, 0.5, 0.5}, {1, 0, 0}), 10, 28, {q::RayHit::Unavailable{{32, 0, 0}, 2, true}}},
        {"starts unavailable", &line, ray({-0.5, 0.5, 0.5}, {1, 0, 0}), 10, 28, {q::RayHit::Unavailable{{-1, 0, 0}, 0, false}}},
        {"leaves bounds", &bounded, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 100, q::ray_step_budget(100), {Miss{100, false}}},
        {"diagonal x, y, z at ties", &diagonal_far, ray({0.5, 0.5, 0.5}, {1, 1, 1}), 10, 28,
         {Hit{{2, 2, 2}, {2, 2, 1}, 0.5 * sqrt3 + sqrt3, 6, 4, 5}}},
        {"diagonal second step is y", &diagonal_near, ray({0.5, 0.5, 0.5}, {1, 1, 1}), 10, 28,
         {Hit{{1, 1, 0}, {1, 0, 0}, 0.5 * sqrt3, 2, 4, 3}}},
        {"no direction", &line, ray({0.5, 0.5, 0.5}, {0, 0, 0}), 10, 28, {q::RayHit::Invalid{Reason::NoDirection}}},
        {"tiny direction", &line, ray({0.5, 0.5, 0.5}, {1e-13, 0, 0}), 10, 28, {q::RayHit::Invalid{Reason::NoDirection}}},
        {"zero distance", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), 0, 28, {q::RayHit::Invalid{Reason::BadDistance}}},
        {"negative distance", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), -1, 28, {q::RayHit::Invalid{Reason::BadDistance}}},
        {"infinite distance", &line, ray({0.5, 0.5, 0.5}, {1, 0, 0}), kInfinity, 28, {q::RayHit::Invalid{Reason::BadDistance}}},
        {"infinite origin before anything", &line, ray({kInfinity, 0.5, 0.5}, {0, 0, 0}), -1, 28,
         {q::RayHit::Invalid{Reason::NotFinite}}},
        {"NaN direction", &line, ray({0.5, 0.5, 0.5}, {kNotANumber, 0, 0}), 10, 28, {q::RayHit::Invalid{Reason::NotFinite}}},
        {"overflowing direction length", &line, ray({0.5, 0.5, 0.5}, {1e300, 1e300, 0}), 10, 28,
         {q::RayHit::Invalid{Reason::NoDirection}}},
        {"origin far out", &line, ray({0.5, -1e19, 0.5}, {1, 0, 0}), 10, 28,
         {q::RayHit::Invalid{Reason::OriginOutOfRange}}},
        {"origin at the limit", &line, ray({4611686018427387904.0, 0.5, 0.5}, {1, 0, 0}), 10, 28,
         {q::RayHit::Unavailable{{4611686018427387904, 0, 0}, 0, false}}},
    };
    for (const Case& c : cases) {
        const auto got = q::raycast(*c.volume, c.ray, c.max, c.budget);
        // Two hits are compared field by field so that the distance can use a comparison that
        // allows for rounding, which the sums with the square root of 3 need. Any other pair,
        // including a hit where a miss was expected, is compared whole.
        if (const auto* hit = std::get_if<Hit>(&got.outcome); hit && std::holds_alternative<Hit>(c.expected.outcome)) {
            const auto& want = std::get<Hit>(c.expected.outcome);
            EXPECT_EQ(hit->cell, want.cell) << c.what;
            EXPECT_EQ(hit->adjacent, want.adjacent) << c.what;
            EXPECT_DOUBLE_EQ(hit->distance, want.distance) << c.what;
            EXPECT_EQ(hit->steps, want.steps) << c.what;
            EXPECT_EQ(hit->material, want.material) << c.what;
            EXPECT_EQ(hit->face, want.face) << c.what;
            // Ties the face number to the geometry: stepping from the hit cell along the face
            // normal must lead to the adjacent cell. For face 1 the normal is -x, so cell (3, 0,
            // 0) leads to (2, 0, 0).
            EXPECT_EQ(qv::GlobalCell(hit->cell.x + q::face_normal(hit->face).x, hit->cell.y + q::face_normal(hit->face).y,
                                     hit->cell.z + q::face_normal(hit->face).z),
                      hit->adjacent)
                << c.what;
        } else {
            EXPECT_TRUE(got == c.expected) << c.what << " got variant " << got.outcome.index();
        }
    }
}

namespace {

// Width 3, height 2, then the hinge material when closed (10), when open (11), and the panel
// material (12). The state of a door is thus stored in its hinge cell.
constexpr q::DoorSpec kDoor{3, 2, 10, 11, 12};
constexpr GlobalCell kHinge{4, 1, 4};

/// A closed door of width 3, height 2 at kHinge, plus extra cells.
qv::Volume door_scene(std::vector<qv::CellWrite> extra = {}) {
    // The hinge is the panel's lowest corner. A closed panel extends from it along +x and an open
    // one along +z.
    std::vector<qv::CellWrite> cells = {{kHinge, 10}};
    for (std::int64_t up = 0; up < 2; ++up)
        for (std::int64_t along = 0; along < 3; ++along)
            if (up != 0 || along != 0)
                cells.push_back({{kHinge.x + along, kHinge.y + up, kHinge.z}, 12});
    // Appended last so that an extra cell can overwrite a door cell, as the cases with a changed
    // hinge or foreign material in the panel do.
    cells.insert(cells.end(), extra.begin(), extra.end());
    return scene({{0, 0, 0}}, cells);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr GlobalCell kEdgeHinge{kMax, 1, 4};

/// A closed door hinged at the largest x, with panel cells where a wrapped x would land.
qv::Volume edge_door_scene() {
    // If x wrapped past the maximum, the lookup would find a complete 3 by 2 panel here, so a
    // swing that wrongly wrapped would not be refused as obstructed.
    return scene({}, {{kEdgeHinge, 10}, {{kMin, 1, 4}, 12}, {{kMin + 1, 1, 4}, 12}, {{kMax, 2, 4}, 12},
                      {{kMin, 2, 4}, 12}, {{kMin + 1, 2, 4}, 12}});
}

qv::MaterialId at(const qv::Volume& v, GlobalCell c) {
    // A cell that can't be sampled reads as air too, so this can't tell an absent brick from an
    // empty one.
    const auto s = v.sample(c);
    return s && s->is_solid() ? s->material : qv::kAir;
}

// Copies out a block of cells that contains the door at kHinge in both states, x and z from 4 to
// 6, so that two layouts can be compared whole.
std::vector<qv::MaterialId> region(const qv::Volume& v) {
    std::vector<qv::MaterialId> out;
    for (std::int64_t z = 0; z < 12; ++z)
        for (std::int64_t y = 0; y < 6; ++y)
            for (std::int64_t x = 0; x < 12; ++x)
                out.push_back(at(v, {x, y, z}));
    return out;
}

} // namespace

TEST(VoxelDoor, SwingsOpenAndBack) {
    auto volume = door_scene();
    const auto closed_layout = region(volume);
    // Only the hinge cell identifies a door. Cell 5 belongs to the panel but isn't the hinge, and
    // cell -40 lies in a brick that isn't loaded; both give no door rather than an error.
    EXPECT_EQ(q::door_panel_at(volume, {5, 1, 4}, kDoor), std::nullopt);
    EXPECT_EQ(q::door_panel_at(volume, {-40, 1, 4}, kDoor), std::nullopt);
    const auto panel = q::door_panel_at(volume, kHinge, kDoor);
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    ASSERT_EQ(panel, (q::DoorPanel{kHinge, kDoor, q::DoorState::Closed}));

    const auto plan = q::door_swing(*panel, volume);
    ASSERT_TRUE(plan.has_value()) << q::to_string(plan.error());
    // Old panel cells are cleared before new ones are set, and the hinge changes last. The order
    // matters for (4, 2, 4), which is in both the closed and the open panel: cleared after being
    // set, it would leave a hole above the hinge.
    const std::vector<qv::CellWrite> expected = {
        {{5, 1, 4}, 0},  {{6, 1, 4}, 0},  {{4, 2, 4}, 0},  {{5, 2, 4}, 0},  {{6, 2, 4}, 0},
        {{4, 1, 5}, 12}, {{4, 1, 6}, 12}, {{4, 2, 4}, 12}, {{4, 2, 5}, 12}, {{4, 2, 6}, 12},
        {kHinge, 11},
    };
    EXPECT_EQ(plan->writes, expected);
    EXPECT_EQ(plan->volume, kId);
    ASSERT_TRUE(volume.apply_edit_plan(*plan).has_value());
    EXPECT_EQ(at(volume, {4, 2, 4}), 12);  // both an old and a new panel cell
    EXPECT_EQ(at(volume, {6, 2, 4}), 0);

    const auto open = q::door_panel_at(volume, kHinge, kDoor);
    ASSERT_EQ(open, (q::DoorPanel{kHinge, kDoor, q::DoorState::Open}));
    const auto back = q::door_swing(*open, volume);
    ASSERT_TRUE(back.has_value()) << q::to_string(back.error());
    ASSERT_TRUE(volume.apply_edit_plan(*back).has_value());
    EXPECT_EQ(region(volume), closed_layout);
}

// Each row swings a recorded panel against a volume that may no longer match it. Changed means the
// hinge doesn't have the recorded state, Obstructed that the panel itself isn't complete, and
// Blocked that the space it turns through or lands in is taken.
TEST(VoxelDoor, Refusals) {
    const q::DoorPanel closed{kHinge, kDoor, q::DoorState::Closed};
    struct Case {
        std::string what;
        qv::Volume volume;
        q::DoorPanel panel;
        // An empty value means the swing must succeed. The swept quarter is the full square in
        // front of the hinge, so a solid at (6, 2, 6), its far corner, blocks the door, while a
        // wall behind the panel at z = 3 doesn't.
        std::optional<q::DoorSwingError> error;
    } cases[] = {
        {"free", door_scene(), closed, std::nullopt},
        {"other material in the plane", door_scene({{{6, 2, 4}, 1}}), closed, q::DoorSwingError::Obstructed},
        {"wall behind", door_scene({{{5, 1, 3}, 1}, {{6, 2, 3}, 1}}), closed, std::nullopt},
        {"wall in front is in the swept quarter", door_scene({{{5, 1, 5}, 1}}), closed, q::DoorSwingError::Blocked},
        {"solid in the swept quarter", door_scene({{{6, 2, 6}, 1}}), closed, q::DoorSwingError::Blocked},
        {"thick panel moves behind the hinge", door_scene({{{5, 1, 3}, 12}}), closed, std::nullopt},
        {"thick panel's new cell taken", door_scene({{{5, 1, 3}, 12}, {{3, 1, 5}, 1}}), closed,
         q::DoorSwingError::Blocked},
        {"hinge changed", door_scene({{kHinge, 1}}), closed, q::DoorSwingError::Changed},
        {"recorded state differs", door_scene(), q::DoorPanel{kHinge, kDoor, q::DoorState::Open},
         q::DoorSwingError::Changed},
        {"panel reaches an absent brick", scene({{0, 0, 0}}, {{{30, 1, 4}, 10}}), q::DoorPanel{{30, 1, 4}, kDoor, q::DoorState::Closed},
         q::DoorSwingError::Obstructed},
        // The panel may not wrap around to the cells at the other end of the i64 range.
        {"panel runs past the edge of the cell space", edge_door_scene(), q::DoorPanel{kEdgeHinge, kDoor, q::DoorState::Closed},
         q::DoorSwingError::Obstructed},
    };
    for (Case& c : cases) {
        const auto plan = q::door_swing(c.panel, c.volume);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() isn't called on
            // a plan that has a value.
            EXPECT_TRUE(plan.has_value()) << c.what << ": " << q::to_string(plan.error());
        } else {
            ASSERT_FALSE(plan.has_value()) << c.what;
            EXPECT_EQ(plan.error(), *c.error) << c.what;
        }
    }
    EXPECT_EQ(q::to_string(q::DoorSwingError::Changed), "door changed");
    EXPECT_EQ(q::to_string(q::DoorSwingError::Obstructed), "door panel obstructed or unavailable");
    EXPECT_EQ(q::to_string(q::DoorSwingError::Blocked), "door swing is blocked");

    // The thick panel's cell behind the hinge ends at (3, 1, 5).
    auto thick = door_scene({{{5, 1, 3}, 12}});
    // Offsets from the hinge swap x and z in a swing: (5, 1, 3) is at (1, -1) and lands at (-1,
    // 1), which is (3, 1, 5).
    const auto plan = q::door_swing(closed, thick);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(thick.apply_edit_plan(*plan).has_value());
    EXPECT_EQ(at(thick, {3, 1, 5}), 12);
    EXPECT_EQ(at(thick, {5, 1, 3}), 0);
}

TEST(VoxelDoor, InReach) {
    // Closed doors hinged at (8, 4, 8) and (8, 4, 0): panels x 8..10, y 4..5; centres z 2.125 m
    // and 0.125 m, x 2.375 m, y 1.25 m.
    auto door_at = [](GlobalCell hinge, qv::MaterialId hinge_material, bool along_x) {
        // With along_x false the panel runs along z, which is how an open door stands, so the
        // caller must pass the matching hinge material, 11.
        std::vector<qv::CellWrite> cells = {{hinge, hinge_material}};
        for (std::int64_t up = 0; up < 2; ++up)
            for (std::int64_t along = 0; along < 3; ++along)
                if (up != 0 || along != 0)
                    cells.push_back({along_x ? GlobalCell{hinge.x + along, hinge.y + up, hinge.z}
                                             : GlobalCell{hinge.x, hinge.y + up, hinge.z + along},
                                     12});
        return cells;
    };
    const auto one = scene({{0, 0, 0}}, door_at({8, 4, 8}, 10, true));
    auto two_cells = door_at({8, 4, 8}, 10, true);
    for (const auto& c : door_at({8, 4, 0}, 10, true))
        two_cells.push_back(c);
    const auto two = scene({{0, 0, 0}}, two_cells);
    // The wall cell (9, 5, 6) lies on the straight line from the eye, in cell (9, 5, 4), to the
    // panel's centre.
    auto walled_cells = door_at({8, 4, 8}, 10, true);
    walled_cells.push_back({{9, 5, 6}, 1});
    const auto walled = scene({{0, 0, 0}}, walled_cells);
    const auto open = scene({{0, 0, 0}}, door_at({8, 4, 8}, 11, false));
    // Hinged at (33, 4, 8), the first column of the next brick along x; seen from the eye's brick.
    const auto next_brick = scene({{0, 0, 0}, {1, 0, 0}}, door_at({33, 4, 8}, 10, true));

    // In metres, with 0.25 m cells. The eye faces the panel centres, 1.125 m from the door at z =
    // 8 and 0.875 m from the one at z = 0. A reach of 1.0 therefore misses the first, and the
    // second is the nearest of the two.
    const std::array<double, 3> eye{2.375, 1.25, 1.0};
    struct Case {
        std::string what;
        const qv::Volume* volume;
        std::array<double, 3> eye;
        double reach;
        std::optional<q::DoorPanel> found;
    } cases[] = {
        {"seen", &one, eye, 3.0, q::DoorPanel{{8, 4, 8}, kDoor, q::DoorState::Closed}},
        {"too far", &one, eye, 1.0, std::nullopt},
        {"behind a wall", &walled, eye, 3.0, std::nullopt},
        {"nearest of two", &two, eye, 3.0, q::DoorPanel{{8, 4, 0}, kDoor, q::DoorState::Closed}},
        {"open door", &open, {1.0, 1.25, 2.375}, 3.0, q::DoorPanel{{8, 4, 8}, kDoor, q::DoorState::Open}},
        {"in the next brick", &next_brick, {7.9, 1.25, 1.0}, 3.0,
         q::DoorPanel{{33, 4, 8}, kDoor, q::DoorState::Closed}},
        {"eye not finite", &one, {kNotANumber, 1.25, 1.0}, 3.0, std::nullopt},
        {"reach zero", &one, eye, 0.0, std::nullopt},
        {"reach infinite", &one, eye, kInfinity, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q::door_in_reach(*c.volume, c.eye, kDoor, c.reach), c.found) << c.what;
}
