/*
 * Moves a capsule character through small scenes made of solid grids, then checks where it stops,
 * what it pushes and how its endurance changes. Most tests build a region, add bodies, flush the
 * collider changes and only then query. A move reads a const region and returns a translation,
 * which walk adds to the feet before the next step. The sweep calls can also change the velocity
 * of bodies in the region, which the tests read back without stepping the simulation, so any speed
 * found there comes from the sweep.
 */
#include <quarn_physics/character.hpp>
#include <quarn_physics/character_sweep.hpp>
#include <quarn_physics/physics_region.hpp>

#include <cmath>
#include <cstring>

#include <quarn_core/expect.hpp>

#include <gtest/gtest.h>

namespace quarn_physics {
namespace {

constexpr float kDt = 1.0f / 60.0f;
// The 0.3 is the radius in metres: the wall test expects the feet to stop at least that far from
// the face.
const CharacterCapsule kCapsule{0.5f, 0.3f, 80.0f};

OccupancyGrid solid_box_grid(GlobalCell origin, std::array<std::uint32_t, 3> dims) {
    // Widening the first factor makes the whole product std::size_t arithmetic instead of 32-bit.
    const std::size_t n = std::size_t{dims[0]} * dims[1] * dims[2];
    auto g = OccupancyGrid::from_parts(origin, dims, std::vector<std::uint8_t>(n, 1), std::vector<MaterialId>(n, 1));
    EXPECT_TRUE(g);
    return *g;
}

// The grid origin counts cells and `at` is in metres. Cells are 0.25 m wide here, so origin x = 4
// with no translation puts the body's near face at x = 1 m.
BodyId add_fixed(PhysicsRegion& region, GlobalCell origin, std::array<std::uint32_t, 3> dims,
                 std::array<float, 3> at = {0, 0, 0}) {
    RegionBodyDesc d;
    d.grid = solid_box_grid(origin, dims);
    d.body_type = kBodyFixed;
    d.translation = at;
    const BodyId id = region.add_body(std::move(d));
    // Flushed before returning, so a caller can query straight after adding; only a later pose
    // change needs its own flush.
    region.flush_collider_changes();
    return id;
}

// A floor of 64 x 64 cells, its top at y = 0.
PhysicsRegion floor_region() {
    PhysicsRegion region = PhysicsRegion::create({});
    // 64 cells of 0.25 m span -8 m to 8 m in x and z, which leaves room for the walks of a few
    // metres below.
    add_fixed(region, {-32, -1, -32}, {64, 1, 64});
    return region;
}

// Walks `steps` steps of `desired` and returns the feet.
std::array<double, 3> walk(const PhysicsRegion& region, std::array<double, 3> feet, std::array<float, 3> desired,
                           int steps, CharacterMove* last = nullptr) {
    for (int n = 0; n < steps; ++n) {
        const CharacterMove m = region.move_character(kCapsule, feet, desired, kDt);
        // The feet add up in double while each move is a float translation, so each step starts
        // from where the previous one really ended.
        feet = offset_position(feet, m.translation);
        // Overwritten on each step, so the caller sees the final move only; with zero steps it
        // keeps its old value.
        if (last)
            *last = m;
    }
    return feet;
}

TEST(CharacterMove, StaysGroundedOnAFloor) {
    const PhysicsRegion region = floor_region();
    CharacterMove last;
    // From 0.5 m up at 0.1 m per step the character lands after about five steps, then keeps
    // pressing down. Sideways it covers 30 * 0.05 = 1.5 m, so neither the fall nor the floor
    // contact may cost any walking distance.
    const auto feet = walk(region, {0, 0.5, 0}, {0.05f, -0.1f, 0}, 30, &last);
    EXPECT_EQ(last.grounded, 1);
    // A resting character keeps a gap of kCharacterOffset above the ground, so its feet do not
    // reach y = 0.
    EXPECT_NEAR(feet[1], kCharacterOffset, 0.01);
    EXPECT_NEAR(feet[0], 1.5, 0.01);
}

TEST(CharacterMove, WallsStopAndSlide) {
    PhysicsRegion region = floor_region();
    add_fixed(region, {4, 0, -32}, {4, 12, 64});  // a wall from x = 1 m
    // Asks for 20 * 0.1 = 2 m, far past the wall face at 1 m. The capsule must come close to the
    // wall, yet its centre must stay one radius, 0.3 m, away.
    const auto stopped = walk(region, {0, kCharacterOffset, 0}, {0.1f, -0.01f, 0}, 20);
    EXPECT_GT(stopped[0], 0.6);
    EXPECT_LE(stopped[0], 1.0 - 0.3);
    // The same push with an equal z part: x stays blocked at the wall, while most of the 2 m along
    // z must survive the contact.
    const auto slid = walk(region, {0, kCharacterOffset, 0}, {0.1f, -0.01f, 0.1f}, 20);
    EXPECT_LE(slid[0], 1.0 - 0.3);
    EXPECT_GT(slid[2], 1.5);
}

TEST(CharacterMove, AutostepClimbsUnderTheLimitOnly) {
    struct Case {
        float height;
        bool climbs;
    };
    // The step limit is bracketed between 0.45 m, which is climbed, and 0.6 m, which is not.
    for (const Case c : {Case{0.45f, true}, Case{0.25f, true}, Case{0.6f, false}}) {
        // The step is a single 0.25 m layer raised by height - 0.25, so the 0.45 m case hangs 0.2
        // m above the floor and the 0.25 m case rests on it.
        PhysicsRegion region = floor_region();
        // A step from x = 0.5 m whose top is at `height`.
        add_fixed(region, {2, 0, -8}, {10, 1, 16}, {0, c.height - 0.25f, 0});
        // 40 * 0.05 = 2 m of walking passes the near edge at 0.5 m but not the far edge at 3 m, so
        // a climber finishes on top.
        const auto feet = walk(region, {0, kCharacterOffset, 0}, {0.05f, -0.01f, 0}, 40);
        if (c.climbs) {
            EXPECT_NEAR(feet[1], c.height, 0.03) << c.height;
            EXPECT_GT(feet[0], 1.5) << c.height;
        } else {
            EXPECT_LT(feet[1], 0.1) << c.height;
            EXPECT_LT(feet[0], 0.5) << c.height;
        }
    }
}

TEST(CharacterMove, SnapsDownToGroundWithinReach) {
    struct Case {
        float drop;
        bool snaps;
    };
    for (const Case c : {Case{0.15f, true}, Case{0.5f, false}}) {
        PhysicsRegion region = PhysicsRegion::create({});
        add_fixed(region, {-32, -1, -8}, {32, 1, 16});                    // upper floor, x < 0
        add_fixed(region, {0, -1, -8}, {32, 1, 16}, {0, -c.drop, 0});     // lower floor, x >= 0
        // With radius 0.3 the capsule starts wholly over the upper floor. One move of 0.8 brings
        // its centre to x = 0.45 and its rear to 0.15, clear of the ledge, so only the lower floor
        // is beneath it.
        const std::array<double, 3> feet = {-0.35, kCharacterOffset, 0};
        const CharacterMove m = region.move_character(kCapsule, feet, {0.8f, -0.01f, 0}, kDt);
        if (c.snaps) {
            EXPECT_EQ(m.grounded, 1);
            // The snap must happen within this one move: a drop of 0.15 m is covered although only
            // 0.01 m of descent was asked for.
            EXPECT_NEAR(kCharacterOffset + m.translation[1], -c.drop + kCharacterOffset, 0.01);
        } else {
            EXPECT_EQ(m.grounded, 0);
            // A drop of 0.5 m is out of reach, so the character keeps just the descent it asked
            // for and is airborne.
            EXPECT_NEAR(m.translation[1], -0.01f, 1e-4);
        }
    }
}

TEST(CharacterMove, SlopeLimits) {
    // Angles are in radians, roughly 34, 46 and 54 degrees. The middle case shows two separate
    // limits: an idle character slides down that slope, yet a walking one can still climb it.
    struct Case {
        float angle;
        bool slides;
        bool climbs;
    };
    const Case cases[] = {{0.6f, false, true}, {0.8f, true, true}, {0.95f, true, false}};
    for (const Case& c : cases) {
        PhysicsRegion region = PhysicsRegion::create({});
        const BodyId plate = add_fixed(region, {-20, -1, -20}, {40, 1, 40});
        // A quaternion for a turn about z, built from half the angle. A positive turn lifts the +x
        // side, so uphill is +x and sliding shows as a falling x.
        region.set_body_pose(plate, {0, 0, 0}, {0, 0, std::sin(c.angle / 2), std::cos(c.angle / 2)});
        region.flush_collider_changes();
        // Lands the character first, so that the idle and uphill walks start from the same resting
        // place.
        const auto settled = walk(region, {0, 0.6, 0}, {0, -0.1f, 0}, 30);
        const auto idle = walk(region, settled, {0, -0.1f, 0}, 30);
        // Compares two booleans, so the test fails both when a slope slides unexpectedly and when
        // it does not slide but should.
        EXPECT_EQ(idle[0] < settled[0] - 0.05, c.slides) << c.angle;
        const auto up = walk(region, settled, {0.05f, -0.01f, 0}, 30);
        // The walk asks for 30 * 0.05 = 1.5 m; gaining over 0.5 m counts as climbing.
        EXPECT_EQ(up[0] > settled[0] + 0.5, c.climbs) << c.angle;
    }
}

TEST(CharacterMove, SameMovesGiveBitIdenticalPositions) {
    // Each run builds its own region, so the second cannot inherit anything from the first. The
    // scene has a step with its top at 0.45 m and a wall from z = 1.5 m, and the x displacement
    // cycles from 0.04 to 0.046, so stepping and sliding both take part.
    auto run = [] {
        PhysicsRegion region = floor_region();
        add_fixed(region, {2, 0, -8}, {10, 1, 16}, {0, 0.2f, 0});
        add_fixed(region, {-8, 0, 6}, {16, 8, 2});
        std::array<double, 3> feet = {0, kCharacterOffset, 0};
        for (int n = 0; n < 90; ++n)
            feet = walk(region, feet, {0.04f + 0.001f * (n % 7), -0.05f, 0.03f}, 1);
        return feet;
    };
    const auto a = run();
    const auto b = run();
    // Compares bytes because == would accept 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0);
    EXPECT_GT(a[1], 0.4);  // it climbed the step
}

TEST(CharacterMove, ExclusionsAndDegenerateCapsules) {
    PhysicsRegion region = floor_region();
    const BodyId wall = add_fixed(region, {2, 0, -8}, {2, 8, 16});
    const BodyId gone = add_fixed(region, {-9, 0, -8}, {1, 1, 1});
    // The id now names a removed body. Excluding it must change nothing and must not throw, unlike
    // the foreign id below.
    region.remove_body(gone);
    const std::array<double, 3> feet = {0, kCharacterOffset, 0};
    const std::array<float, 3> step = {0.5f, 0, 0};
    const BodyId none[] = {gone};
    EXPECT_EQ(region.move_character_excluding(kCapsule, feet, step, kDt, none),
              region.move_character(kCapsule, feet, step, kDt));
    EXPECT_EQ(region.move_character_excluding(kCapsule, feet, step, kDt, {}),
              region.move_character(kCapsule, feet, step, kDt));
    // The wall face is at 0.5 m and the capsule's front at 0.3 m, so about 0.2 m of the requested
    // 0.5 m is free. With the wall excluded the full 0.5 m is expected.
    EXPECT_LT(region.move_character(kCapsule, feet, step, kDt).translation[0], 0.25f);
    const BodyId through[] = {wall};
    EXPECT_EQ(region.move_character_excluding(kCapsule, feet, step, kDt, through).translation[0], 0.5f);
    // An id with 5 in its upper 32 bits, which add_body did not return here. It is rejected with
    // an exception, where a removed id is quietly accepted.
    const BodyId foreign[] = {(5ull << 32)};
    EXPECT_THROW(region.move_character_excluding(kCapsule, feet, step, kDt, foreign), quarn_core::InvariantError);

    // A zero capsule is queried as a tiny one standing at its feet.
    const CharacterMove tiny = region.move_character({0, 0, 1}, {0, 0.01, 0}, {0, -0.1f, 0}, kDt);
    // Starting 0.01 m up and asking for 0.1 m down, even a capsule of no size must land instead of
    // passing through the floor.
    EXPECT_EQ(tiny.grounded, 1);
    EXPECT_GT(tiny.translation[1], -0.1f);
}

// A floor plus one box of 0.5 x 1 x 0.5 m, centred on the character's path at z = 0, with its near
// face at box_min_x. It starts 0.001 m above the floor.
struct PushScene {
    PhysicsRegion region = floor_region();
    BodyId box;
    explicit PushScene(float box_min_x) {
        RegionBodyDesc d;
        d.grid = solid_box_grid({0, 0, -1}, {2, 4, 2});
        d.density = 500.0f;
        d.translation = {box_min_x, 0.001f, 0};
        box = region.add_body(std::move(d));
        region.flush_collider_changes();
    }
    float vx() const { return region.body_state(box).linear_velocity[0]; }
};

TEST(CharacterSweep, CarriesABoxJustAhead) {
    // min_vx and max_vx bound the box's speed after one sweep; 0 for both demands that it was not
    // touched at all.
    struct Case {
        float box_min_x;
        float speed;
        float min_vx, max_vx;
    };
    // The capsule's front is at x = 0.3. A box at 0.36 leaves a gap of 0.06 m, which a step at 4
    // m/s, about 0.067 m, reaches. A box at -0.9 ends at -0.4, behind the capsule's rear at -0.3.
    const Case cases[] = {
        {0.36f, 4.0f, 3.99f, 4.01f},   // just ahead: carried at the walking speed
        {-0.9f, 4.0f, 0.0f, 0.0f},     // behind the character: untouched
        {0.321f, 0.05f, 0.0f, 0.06f},  // too slow for the push pass
    };
    for (const Case& c : cases) {
        PushScene scene(c.box_min_x);
        character_sweep::sweep_excluding(scene.region, kCapsule, {0, kCharacterOffset, 0},
                                         {c.speed * kDt, -0.001f, 0}, kDt, {});
        EXPECT_GE(scene.vx(), c.min_vx) << c.box_min_x;
        EXPECT_LE(scene.vx(), c.max_vx) << c.box_min_x;
    }
}

TEST(CharacterSweep, PushPassLooksAheadFromTheColliderOrigin) {
    // A 1 m bar beside the path, 0.03 m from the capsule: its grid corner lies behind the
    // capsule's centre, its centre of mass ahead of it.
    struct Case {
        float corner_x;
        float min_vx, max_vx;
    };
    // The bar is 1 m long, so with its corner at -0.3 its centre of mass is at 0.2, ahead of the
    // character, and it still must not be pushed. This separates a check on the collider's origin
    // from one on the centre of mass.
    const Case cases[] = {
        {-0.3f, 0.0f, 0.0f},   // the collider's origin is behind: no push
        {0.1f, 3.99f, 4.01f},  // ahead: carried along
    };
    for (const Case& c : cases) {
        PhysicsRegion region = floor_region();
        RegionBodyDesc d;
        d.grid = solid_box_grid({0, 0, 0}, {4, 4, 1});
        d.density = 500.0f;
        d.translation = {c.corner_x, 0.001f, 0.33f};
        const BodyId bar = region.add_body(std::move(d));
        region.flush_collider_changes();
        // The walk runs parallel to the bar, so the 0.03 m gap at the side does not close. The
        // speed in the second case therefore comes from the look-ahead, not from contact.
        character_sweep::sweep_excluding(region, kCapsule, {0, kCharacterOffset, 0}, {4.0f * kDt, -0.001f, 0}, kDt,
                                         {});
        const float vx = region.body_state(bar).linear_velocity[0];
        EXPECT_GE(vx, c.min_vx) << c.corner_x;
        EXPECT_LE(vx, c.max_vx) << c.corner_x;
    }
}

TEST(CharacterSweep, ExclusionsAndZeroTimeStep) {
    PushScene scene(0.36f);
    // Excluded bodies can be given as a set or as a list; each form is tried with the other one
    // empty. Either way the character passes through the box and leaves it at rest.
    const std::unordered_set<BodyId> set = {scene.box};
    const CharacterMove through = character_sweep::sweep(scene.region, kCapsule, {0, kCharacterOffset, 0},
                                                         {1.0f, 0, 0}, kDt, set, {});
    EXPECT_EQ(through.translation[0], 1.0f);
    EXPECT_EQ(scene.vx(), 0.0f);
    const BodyId listed[] = {scene.box};
    character_sweep::sweep(scene.region, kCapsule, {0, kCharacterOffset, 0}, {1.0f, 0, 0}, kDt, {}, listed);
    EXPECT_EQ(scene.vx(), 0.0f);

    // With a time step of 0 no speed can be derived from a displacement. The box must stay at
    // exactly 0, and a NaN would fail too because it equals nothing. The first displacement runs
    // into the box across a 0.03 m gap, the second presses into the floor.
    for (const std::array<float, 3> desired : {std::array<float, 3>{0.1f, 0, 0}, std::array<float, 3>{0, -0.1f, 0}}) {
        PushScene still(0.33f);
        character_sweep::sweep_excluding(still.region, kCapsule, {0, kCharacterOffset, 0}, desired, 0.0f, {});
        const BodyState s = still.region.body_state(still.box);
        for (float v : s.linear_velocity)
            EXPECT_EQ(v, 0.0f);
    }
}

TEST(CharacterState, Endurance) {
    CharacterState s;
    s.endurance = 0.01f;
    bool result = true;
    // One second of sprinting drains the 0.01 that is left. Endurance must stop at exactly 0, and
    // the call returns true while the character is exhausted.
    for (int n = 0; n < 60; ++n)
        result = s.update_endurance(kDt, true, false, true);
    EXPECT_EQ(s.endurance, 0.0f);
    EXPECT_EQ(s.exhausted, 1);
    EXPECT_TRUE(result);
    // Stays at -1 if exhaustion has not cleared within 200 steps, which then fails the check on
    // the step number.
    int clearing_step = -1;
    for (int n = 0; n < 200; ++n)
        if (!s.update_endurance(kDt, false, false, false)) {
            clearing_step = n;
            break;
        }
    // 0.3 at 0.1 per second: three seconds of rest.
    EXPECT_NEAR(clearing_step, 180, 1);
    EXPECT_EQ(s.exhausted, 0);
    // Exhaustion ends at 0.3, not as soon as endurance rises above 0, so the flag does not flicker
    // near empty.
    EXPECT_GE(s.endurance, 0.3f);

    struct Rate {
        bool sprinting, swimming, moving;
        float after;
    };
    // The time step is one second, so each difference from 0.5 is a rate per second. Swimming
    // costs 0.02, or 0.074 with sprinting; walking regains 0.05 and standing still 0.1, in water
    // or out of it.
    for (const Rate r : {Rate{true, true, true, 0.5f - 0.074f}, Rate{false, true, true, 0.5f - 0.02f},
                         Rate{false, false, true, 0.55f}, Rate{false, true, false, 0.6f}, Rate{false, false, false, 0.6f}}) {
        CharacterState t;
        t.endurance = 0.5f;
        t.update_endurance(1.0f, r.sprinting, r.swimming, r.moving);
        EXPECT_FLOAT_EQ(t.endurance, r.after);
    }
    CharacterState full;
    full.update_endurance(1.0f, false, false, false);
    // Recovery is capped at exactly 1.
    EXPECT_EQ(full.endurance, 1.0f);
}

TEST(CharacterState, PositionsAndFiniteness) {
    CharacterState s;
    // Near 1e9 neighbouring floats are 64 apart, so a step of 0.5 would vanish in a float
    // position; the double keeps it.
    s.position = {1e9, 2, 3};
    s.advance({0.5f, -1, 0.25f});
    EXPECT_EQ(s.position, (std::array<double, 3>{1e9 + 0.5, 1, 3.25}));
    EXPECT_TRUE(s.is_finite());
    s.velocity[1] = NAN;
    EXPECT_FALSE(s.is_finite());
    EXPECT_EQ(displacement_between({1, 2, 3}, {1.5, 2, 2}), (std::array<float, 3>{0.5f, 0, -1}));
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38, so the displacement
    // comes back empty instead of infinite.
    EXPECT_FALSE(displacement_between({0, 0, 0}, {1e39, 0, 0}));
    EXPECT_FALSE(displacement_between({0, 0, 0}, {INFINITY, 0, 0}));
    EXPECT_EQ(offset_position({1, 2, 3}, {0.5f, 0.25f, -1}), (std::array<double, 3>{1.5, 2.25, 2}));
}

} // namespace
} // namespace quarn_physics
