/*
 * Exercises a physics region, which keeps bodies under ids of its own and moves them with Bullet.
 * The tests describe a body by an occupancy grid and a pose, add it, change it or step the region,
 * and read the state back, sometimes looking into the engine to see what was really stored. They
 * cover substeps and kinematic motion, mass, suspending and resuming, fences that notice changes,
 * and the list of bodies a step touched. Several compare results bit for bit, so the order of
 * calls in the helpers is part of what is tested.
 */
#include <quarn_physics/body_fence.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_physics/merge.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "region_engine.hpp"

namespace quarn_physics {
namespace {

// A box of cells that are all solid and of material 1. Its origin need not be zero, which is how
// tests place cells away from the body's own origin.
OccupancyGrid solid_box(GlobalCell origin, std::array<std::uint32_t, 3> dims) {
    const std::size_t n = std::size_t{dims[0]} * dims[1] * dims[2];
    auto g = OccupancyGrid::from_parts(origin, dims, std::vector<std::uint8_t>(n, 1), std::vector<MaterialId>(n, 1));
    EXPECT_TRUE(g);
    return *g;
}

PhysicsRegionSettings settings(std::uint64_t substeps) {
    PhysicsRegionSettings s;
    s.solver_substeps = substeps;
    return s;
}

// One cell of 0.25 m. `at` is where the grid's corner goes, not the middle, so the body fills `at`
// to `at` + 0.25 and its centre of mass lies 0.125 further on each axis.
RegionBodyDesc box_desc(std::array<float, 3> at, std::uint8_t type, float density = 2000.0f) {
    RegionBodyDesc d;
    d.grid = solid_box({0, 0, 0}, {1, 1, 1});
    d.cell_size = 0.25f;
    d.density = density;
    d.translation = at;
    d.body_type = type;
    return d;
}

// A fixed floor of 64 x 64 cells, one cell thick, its top at y = 0.
BodyId add_floor(PhysicsRegion& region) {
    RegionBodyDesc d;
    // The layer sits at grid y = -1, so with the pose at the origin its upper face is y = 0.
    d.grid = solid_box({-32, -1, -32}, {64, 1, 64});
    d.body_type = kBodyFixed;
    return region.add_body(std::move(d));
}

// Returns the text of the InvariantError that `f` raises, or an empty string when it raises
// nothing, so one comparison covers both. Other exceptions pass through.
std::string invariant_text(auto&& f) {
    try {
        f();
    } catch (const quarn_core::InvariantError& e) {
        return e.what();
    }
    return "";
}

TEST(PhysicsRegion, CreationChecksSubstepsAndIterations) {
    // 0 and 65 are the nearest values outside the range; 1 and 64 below are its accepted ends.
    EXPECT_EQ(invariant_text([] { PhysicsRegion::create(settings(0)); }), "solver_substeps must be in 1..=64");
    EXPECT_EQ(invariant_text([] { PhysicsRegion::create(settings(65)); }), "solver_substeps must be in 1..=64");
    EXPECT_EQ(PhysicsRegion::create(settings(1)).solver_substeps(), 1u);
    EXPECT_EQ(PhysicsRegion::create(settings(64)).solver_substeps(), 64u);
    PhysicsRegionSettings s;
    // Unlike the substeps, an iteration count of 0 is no error: it is raised to 1.
    s.solver_iterations = 0;
    PhysicsRegion region = PhysicsRegion::create(s);
    EXPECT_EQ(region.solver_iterations(), 1u);
    EXPECT_EQ(region.region_id(), 0u);

    // A step of an empty region still counts, so the report numbers start at 1 and go on with 2.
    const StepReport report = region.step();
    EXPECT_EQ(report.step, 1u);
    EXPECT_EQ(report.substeps, 1u);
    EXPECT_EQ(report.contact_pairs, 0u);
    EXPECT_EQ(report.impulse_sum, 0.0f);
    EXPECT_EQ(region.step().step, 2u);
}

TEST(PhysicsRegion, KinematicTranslationAcrossSubsteps) {
    PhysicsRegion region = PhysicsRegion::create(settings(4));
    const BodyId moving = region.add_body(box_desc({0, 5, 0}, kBodyDynamic));
    const BodyId resting = region.add_body(box_desc({3, 5, 0}, kBodyDynamic));
    make_kinematic(region, moving);
    make_kinematic(region, resting);
    // Only `moving` gets a target. `resting` is kinematic without one and must keep its place
    // through the step.
    set_kinematic_target(region, moving, Pose{{1, 5, 0}, {0, 0, 0, 1}});
    std::vector<float> xs, still, steps;
    // Called once per substep, here four times, after the bodies have been moved: the first value
    // seen is 0.25, not 0.
    region.engine().substep_observer = [&](std::uint64_t) {
        xs.push_back(region.body_state(moving).translation[0]);
        still.push_back(region.body_state(resting).translation[0]);
        steps.push_back(region.engine_time_step());
    };
    region.step();
    EXPECT_EQ(xs, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(still, (std::vector<float>(4, 3.0f)));
    // The engine's time step is divided among the substeps, 1/240 s each, and is back at 1/60 s
    // once the step returns.
    EXPECT_EQ(steps, (std::vector<float>(4, (1.0f / 60.0f) / 4.0f)));
    EXPECT_EQ(region.engine_time_step(), 1.0f / 60.0f);
    EXPECT_EQ(region.body_state(moving).translation, (std::array<float, 3>{1, 5, 0}));
    EXPECT_TRUE(region.engine().kinematic.size() == 1);
}

TEST(PhysicsRegion, KinematicRotationThroughRotationVectors) {
    // The sine and cosine of 45 degrees, which is half of the 90 degree turn expected after the
    // first substep.
    const float h = std::sqrt(0.5f);
    const float deg = 3.14159265f / 180.0f;
    struct Case {
        std::array<float, 4> target;
        std::array<float, 4> halfway;
    };
    // A quaternion holds half the angle. 300 degrees is (0, 0.5, 0, -0.866), and half-way is (0,
    // sin 75, 0, cos 75), about (0, 0.966, 0, 0.259). Flipping the sign first would turn the short
    // way, through -30 degrees.
    const Case cases[] = {
        // 180 degrees about y: 90 degrees after the first of two substeps.
        {{0, 1, 0, 0}, {0, h, 0, h}},
        // 300 degrees about y has a negative scalar part: half-way is 150 degrees, not -30.
        {{0, std::sin(150 * deg), 0, std::cos(150 * deg)}, {0, std::sin(75 * deg), 0, std::cos(75 * deg)}},
    };
    for (const Case& c : cases) {
        PhysicsRegion region = PhysicsRegion::create(settings(2));
        const BodyId id = region.add_body(box_desc({0, 0, 0}, kBodyDynamic));
        make_kinematic(region, id);
        set_kinematic_target(region, id, Pose{{0, 0, 0}, c.target});
        std::vector<std::array<float, 4>> seen;
        region.engine().substep_observer = [&](std::uint64_t) { seen.push_back(region.body_state(id).rotation); };
        region.step();
        ASSERT_EQ(seen.size(), 2u);
        for (int a = 0; a < 4; ++a) {
            EXPECT_NEAR(seen[0][a], c.halfway[a], 2e-6f) << a;
            // The end must be the target itself, sign included. A negated quaternion is the same
            // rotation but would fail here, and so would one that is merely near.
            EXPECT_EQ(seen[1][a], c.target[a]) << a;
        }
    }
}

TEST(RegionBodies, IdsUserDataAndMassRules) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId a = region.add_body(box_desc({0, 0, 0}, kBodyDynamic));
    const BodyId b = region.add_body(box_desc({1, 0, 0}, kBodyDynamic));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    RegionEngine& e = region.engine();
    // The engine's user index is the body's index plus one: body 0 carries 1 and body 1 carries 2.
    // The collider's user data follows the same rule.
    EXPECT_EQ(e.live(region.body(a)).rb->getUserIndex(), 1);
    EXPECT_EQ(e.live(region.body(b)).rb->getUserIndex(), 2);
    EXPECT_EQ(e.colliders.get(region.body(b).collider_handle)->user_data, 2u);

    PhysicsRegion other = PhysicsRegion::with_region_id(settings(1), 3);
    const BodyId c = other.add_body(box_desc({0, 0, 0}, kBodyDynamic));
    // The upper 32 bits of an id hold the region and the lower ones the index, so the first body
    // of region 3 is 3 << 32.
    EXPECT_EQ(c, 3ull << 32);
    // The region half is compared before the body is looked up; index 0 does exist in `region`,
    // yet the call is refused.
    EXPECT_EQ(invariant_text([&] { region.body_state(c); }),
              "body id belongs to another physics region (body region 3, region 0)");
    // An index past the last body raises as well, here with the right region half.
    EXPECT_NE(invariant_text([&] { region.body_state(7); }), "");

    struct Restitution {
        float in, stored;
    };
    // Restitution is clamped to 0..1, and the clamped value must reach both the region's record
    // and the engine's body.
    for (const Restitution r : {Restitution{1.5f, 1.0f}, Restitution{-0.2f, 0.0f}, Restitution{0.45f, 0.45f}}) {
        region.set_body_restitution(a, r.in);
        EXPECT_EQ(region.body(a).restitution, r.stored);
        EXPECT_EQ(e.live(region.body(a)).rb->getRestitution(), r.stored);
    }

    // One cell at 2000 kg/m^3 and 0.25 m without an override.
    const BodyMassSummary plain = region.body_mass_summary(a);
    // One cell has 0.25^3 = 0.015625 cubic metres, times 2000 gives 31.25 kg. The inertia is that
    // of a cube, 31.25 * 0.0625 / 6 = 0.326 on each axis.
    EXPECT_FLOAT_EQ(plain.mass, 31.25f);
    EXPECT_EQ(plain.centre_of_mass, (std::array<float, 3>{0.125f, 0.125f, 0.125f}));
    for (float m : plain.principal_inertia)
        EXPECT_FLOAT_EQ(m, 31.25f * 0.0625f / 6.0f);
    EXPECT_FLOAT_EQ(region.body_state(a).mass, 31.25f);

    // Sets an inertia but leaves the mass at its default, which reads back as 0 below.
    MassOverride zero;
    zero.inertia = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    region.set_body_mass_properties(b, zero);
    // The engine gets the smallest normal float as mass, so the inverse is about 8.5e37. An
    // inverse mass of 0 would mean an immovable body to Bullet.
    EXPECT_EQ(e.live(region.body(b)).rb->getInvMass(), 1.0f / 1.1754944e-38f);
    // The region goes on reporting the mass it was given, not the engine's substitute.
    EXPECT_EQ(region.body_state(b).mass, 0.0f);
    EXPECT_EQ(region.body_mass_summary(b).principal_inertia, (std::array<float, 3>{1, 2, 3}));
}

TEST(RegionBodies, PoseReadBackAndCentreOfMassFrame) {
    // An off-centre two-cell body: its engine frame sits at the centre of mass, its pose does not.
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    RegionBodyDesc d;
    // The two cells start at grid x = 2, so they lie 0.5 to 1.0 m from the body's origin in x.
    // That is the collider offset of 0.5.
    d.grid = solid_box({2, 0, 0}, {2, 1, 1});
    d.translation = {1, 2, 3};
    const BodyId id = region.add_body(std::move(d));
    EXPECT_EQ(region.body_collider_offset(id), (std::array<float, 3>{0.5f, 0, 0}));
    const btVector3 com = region.engine().live(region.body(id)).rb->getCenterOfMassPosition();
    // 1 + 0.75 in x, the middle of the two cells; y and z add half a cell, 0.125.
    EXPECT_FLOAT_EQ(com.x(), 1.75f);
    EXPECT_FLOAT_EQ(com.y(), 2.125f);
    EXPECT_FLOAT_EQ(com.z(), 3.125f);
    // Close to unit length: 0.01 + 0.49 + 0.04 + 0.46 = 1.
    const std::array<float, 4> q = {0.1f, 0.7f, -0.2f, 0.6782330f};
    region.set_body_pose(id, {-4.1f, 7.3f, 0.3f}, q);
    // Compared exactly, although the engine's own frame sits at the centre of mass: what is read
    // back must be the very pose that was set, without the rounding of a conversion there and
    // back.
    EXPECT_EQ(region.body_state(id).translation, (std::array<float, 3>{-4.1f, 7.3f, 0.3f}));
    EXPECT_EQ(region.body_state(id).rotation, q);
}

TEST(RegionBodies, Lifecycle) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId ccd = region.add_body(box_desc({0, 3, 0}, kBodyDynamicCcd));
    const BodyId fixed = region.add_body(box_desc({2, 3, 0}, kBodyFixed));
    RegionEngine& e = region.engine();
    EXPECT_TRUE(e.live(region.body(ccd)).ccd);
    EXPECT_TRUE(e.live(region.body(fixed)).rb->isStaticObject());
    EXPECT_EQ(region.engine_body_count(), 2u);

    region.set_body_restitution(ccd, 0.3f);
    region.suspend_body(ccd);
    // Suspending twice must do no more than suspending once; the engine count below drops by one
    // only.
    region.suspend_body(ccd);
    EXPECT_EQ(region.engine_body_count(), 1u);
    // A suspended body has no engine body to ask, so its state reads as the origin, no rotation
    // and awake. Callers cannot tell this from a real pose at the origin.
    const BodyState none = region.body_state(ccd);
    EXPECT_EQ(none.translation, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(none.rotation, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(none.sleeping, 0);
    // Written while there is no engine body: it goes into the record, and resuming hands it on to
    // the new engine body.
    region.set_body_restitution(ccd, 0.6f);
    EXPECT_EQ(region.body(ccd).restitution, 0.6f);

    region.resume_body(ccd, solid_box({0, 0, 0}, {1, 1, 1}), {5, 6, 7}, {0, 0, 0, 1}, {1, 0, 0}, {0, 0, 0});
    EXPECT_EQ(region.body(ccd).suspended, 0);
    // Resuming makes a plain dynamic body: the continuous collision chosen at creation is not
    // restored.
    EXPECT_FALSE(e.live(region.body(ccd)).ccd);
    EXPECT_EQ(e.live(region.body(ccd)).kind, EngineKind::Dynamic);
    EXPECT_EQ(e.live(region.body(ccd)).rb->getRestitution(), 0.6f);
    EXPECT_EQ(region.body_state(ccd).translation, (std::array<float, 3>{5, 6, 7}));
    EXPECT_EQ(region.body_state(ccd).linear_velocity, (std::array<float, 3>{1, 0, 0}));
    // Resuming a live body does nothing.
    const EngineHandle handle = region.body(ccd).body_handle;
    region.resume_body(ccd, solid_box({0, 0, 0}, {1, 1, 1}), {9, 9, 9}, {0, 0, 0, 1}, {}, {});
    EXPECT_EQ(region.body(ccd).body_handle, handle);

    region.suspend_body(fixed);
    region.resume_body(fixed, solid_box({0, 0, 0}, {1, 1, 1}), {2, 3, 0}, {0, 0, 0, 1}, {}, {});
    // The fixed body comes back movable as well, so resuming does not bring back the type it was
    // added with.
    EXPECT_FALSE(e.live(region.body(fixed)).rb->isStaticObject());

    region.remove_body(ccd);
    // A second removal is accepted and changes nothing. The record stays, marked as removed, and
    // can still be queried.
    region.remove_body(ccd);
    EXPECT_EQ(region.body(ccd).removed, 1);
    EXPECT_EQ(region.body_state(ccd).rotation, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(region.engine_body_count(), 1u);
    const BodyId next = region.add_body(box_desc({0, 0, 0}, kBodyDynamic));
    // The third id is 2: a removed body's id is not handed out again, so an old id cannot come to
    // mean another body.
    EXPECT_EQ(next, 2u);
}

TEST(RegionBodies, VelocityAndPoseWritesWakeOnlyOnChange) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId fixed = region.add_body(box_desc({0, 0, 0}, kBodyFixed));
    const BodyId dynamic = region.add_body(box_desc({3, 0, 0}, kBodyDynamic));
    RegionEngine& e = region.engine();
    // A velocity written to a fixed body is dropped, and reads back as zero.
    region.set_body_velocity(fixed, {1, 2, 3}, {0, 1, 0});
    EXPECT_EQ(region.body_state(fixed).linear_velocity, (std::array<float, 3>{0, 0, 0}));

    btRigidBody& rb = *e.live(region.body(dynamic)).rb;
    // Puts the body to sleep by hand, so that the writes below can show whether they wake it.
    rb.setActivationState(ISLAND_SLEEPING);
    region.set_body_velocity(dynamic, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(region.body_state(dynamic).sleeping, 1);
    // Clears the pending collider changes, so that the count below belongs to the pose write
    // alone.
    region.flush_collider_changes();
    const BodyState s = region.body_state(dynamic);
    region.set_body_pose(dynamic, s.translation, s.rotation);
    EXPECT_EQ(region.body_state(dynamic).sleeping, 1);
    // Writing an equal pose still records the collider as changed, yet leaves the body asleep. The
    // equal velocity before it did not wake the body either.
    EXPECT_EQ(e.changed.size(), 1u);
    region.set_body_velocity(dynamic, {0, 1, 0}, {0, 0, 0});
    EXPECT_EQ(region.body_state(dynamic).sleeping, 0);
    EXPECT_EQ(region.body_state(dynamic).linear_velocity, (std::array<float, 3>{0, 1, 0}));
}

TEST(BodyFence, CaptureAndStaleness) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    // Takes id 0, so the bodies below get 1, 2 and 3.
    add_floor(region);
    const BodyId a = region.add_body(box_desc({0, 1, 0}, kBodyDynamic));
    const BodyId b = region.add_body(box_desc({2, 1, 0}, kBodyDynamic));
    const BodyId parked = region.add_body(box_desc({4, 1, 0}, kBodyDynamic));
    region.suspend_body(parked);

    const BodyId duplicated[] = {a, b, a};
    const BodyId beyond[] = {a, 99};
    const BodyId suspended[] = {parked};
    // Region 1 in the upper half and index 1 in the lower. The index alone would match `a`, so
    // only the region half can make the capture fail.
    const BodyId foreign[] = {(1ull << 32) | 1};
    for (std::span<const BodyId> ids : {std::span<const BodyId>(duplicated), std::span<const BodyId>(beyond),
                                        std::span<const BodyId>(suspended), std::span<const BodyId>(foreign)}) {
        auto fence = BodyFence::capture(region, ids);
        ASSERT_FALSE(fence);
        // The four refusals share one text; a suspended body counts as unknown.
        EXPECT_EQ(fence.error().message(), "body fence names an unknown or duplicated body");
    }

    // A fence around no bodies is valid. It is still tied to its region: a second region that is
    // just as new does not satisfy it.
    auto empty = BodyFence::capture(region, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->holds(region));
    EXPECT_FALSE(empty->holds(PhysicsRegion::create(settings(1))));

    const BodyId fenced[] = {a};
    using Change = void (*)(PhysicsRegion&, BodyId);
    const std::pair<const char*, Change> changes[] = {
        {"step", [](PhysicsRegion& r, BodyId) { r.step(); }},
        {"velocity", [](PhysicsRegion& r, BodyId id) { r.set_body_velocity(id, {0, 0, 1}, {0, 0, 0}); }},
        {"contact response", [](PhysicsRegion& r, BodyId id) { r.disable_contact_response(id); }},
        {"added body", [](PhysicsRegion& r, BodyId) { r.add_body(box_desc({9, 9, 9}, kBodyFixed)); }},
        {"restitution", [](PhysicsRegion& r, BodyId id) { r.set_body_restitution(id, 0.5f); }},
        {"pose", [](PhysicsRegion& r, BodyId id) { r.set_body_pose(id, {0, 1.5f, 0}, {0, 0, 0, 1}); }},
        {"removed other", [](PhysicsRegion& r, BodyId) { r.remove_body(1); }},
    };
    for (const auto& [name, change] : changes) {
        // A new region per change, so a change that left the fence valid could not be hidden by
        // the one before. The floor again takes id 0, which makes `a` the first box here too.
        PhysicsRegion r = PhysicsRegion::create(settings(1));
        add_floor(r);
        r.add_body(box_desc({0, 1, 0}, kBodyDynamic));
        r.add_body(box_desc({2, 1, 0}, kBodyDynamic));
        auto fence = BodyFence::capture(r, std::span<const BodyId>(fenced));
        ASSERT_TRUE(fence) << name;
        EXPECT_TRUE(fence->holds(r)) << name;
        r.set_body_velocity(a, {0, 0, 0}, {0, 0, 0});  // equal: no change
        r.flush_collider_changes();
        // Checked once more before the change: neither an equal velocity nor flushing collider
        // changes may invalidate the fence.
        EXPECT_TRUE(fence->holds(r)) << name;
        change(r, a);
        EXPECT_FALSE(fence->holds(r)) << name;
    }
    EXPECT_TRUE(empty->holds(region));
    region.add_body(box_desc({9, 9, 9}, kBodyFixed));
    // Adding a body ends even the fence that names none, so a fence also watches the region as a
    // whole.
    EXPECT_FALSE(empty->holds(region));
}

TEST(BodyFence, BodyWithoutCollider) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId id = region.add_body(box_desc({0, 0, 0}, kBodyFixed));
    // A body without a collider can still be fenced; giving it one afterwards is what makes the
    // fence stale.
    region.detach_body_collider(id);
    const BodyId ids[] = {id};
    auto fence = BodyFence::capture(region, ids);
    ASSERT_TRUE(fence);
    region.flush_collider_changes();
    EXPECT_TRUE(fence->holds(region));
    region.replace_body_collider(id, solid_box({0, 0, 0}, {2, 1, 1}), kColliderVoxel);
    EXPECT_FALSE(fence->holds(region));
}

TEST(PhysicsRegion, BodyHasColliderFollowsDetachReplaceSuspendAndRemove) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId fixed = region.add_body(box_desc({0, 0, 0}, kBodyFixed));
    const BodyId dynamic = region.add_body(box_desc({4, 0, 0}, kBodyDynamic));
    EXPECT_TRUE(region.body_has_collider(fixed));
    region.detach_body_collider(fixed);
    EXPECT_FALSE(region.body_has_collider(fixed));
    // Detaching again is accepted and leaves the body without a collider.
    region.detach_body_collider(fixed);
    EXPECT_FALSE(region.body_has_collider(fixed));
    region.replace_body_collider(fixed, solid_box({0, 0, 0}, {2, 1, 1}), kColliderVoxel);
    EXPECT_TRUE(region.body_has_collider(fixed));
    region.suspend_body(dynamic);
    EXPECT_FALSE(region.body_has_collider(dynamic));
    // This body had its collider replaced just above, so the result shows that removal takes the
    // collider away, not the earlier detach.
    region.remove_body(fixed);
    EXPECT_FALSE(region.body_has_collider(fixed));
}

// A collider built from boxes the caller counted is the one the region counts itself: the same
// mass and, dropped onto the floor, the same motion step for step.
TEST(PhysicsRegion, ReplacedColliderFromCountedBoxesMovesAsACountedOne) {
    // An L of three boxes with a hole, so that the greedy boxes are several.
    OccupancyGrid grid = solid_box({0, 0, 0}, {4, 3, 2});
    // Takes 6 cells out of the layer z = 1, and the line after the loops one corner cell of the
    // layer z = 0: 17 of 24 cells stay solid.
    for (std::uint32_t y = 1; y < 3; ++y)
        for (std::uint32_t x = 1; x < 4; ++x)
            grid.solid[grid.index(x, y, 1)] = 0;
    grid.solid[grid.index(0, 0, 0)] = 0;
    const std::vector<merge::MergedBox> boxes = merge::greedy_boxes(grid);
    // With a single box the order and number of boxes could not matter, and the comparison would
    // show little.
    ASSERT_GT(boxes.size(), 2u);
    // Runs the same drop twice, differing only in `counted`: an empty span leaves it to the region
    // to work out the boxes.
    const auto drop = [&](std::span<const merge::MergedBox> counted) {
        PhysicsRegion region = PhysicsRegion::create(settings(1));
        add_floor(region);
        const BodyId body = region.add_body(box_desc({0.2f, 0.8f, 0.1f}, kBodyDynamic));
        region.replace_body_collider(body, grid, kColliderMergedBoxes, counted);
        // Set after the collider is replaced, and with some spin, so that the body's edges and
        // corners meet the floor and not just one flat face.
        region.set_body_velocity(body, {0.4f, 0, 0}, {0.3f, 0.2f, 0.1f});
        std::vector<BodyState> states;
        for (int n = 0; n < 90; ++n) {
            region.step();
            states.push_back(region.body_state(body));
        }
        const BodyMassSummary mass = region.body_mass_summary(body);
        return std::pair{states, std::vector<float>{mass.mass, mass.centre_of_mass[0], mass.centre_of_mass[1],
                                                    mass.centre_of_mass[2]}};
    };
    const auto counting = drop({});
    const auto handed = drop(boxes);
    // Exact equality of mass and centre, without a tolerance: both ways must do the same sums.
    EXPECT_EQ(handed.second, counting.second);
    ASSERT_EQ(handed.first.size(), counting.first.size());
    for (std::size_t n = 0; n < counting.first.size(); ++n) {
        const BodyState& a = handed.first[n];
        const BodyState& b = counting.first[n];
        // Compares bytes, which is stricter than ==: 0 and -0 would differ. Any drift in the 90
        // steps shows at the step where it begins.
        EXPECT_EQ(std::memcmp(a.translation.data(), b.translation.data(), sizeof a.translation), 0) << n;
        EXPECT_EQ(std::memcmp(a.rotation.data(), b.rotation.data(), sizeof a.rotation), 0) << n;
        EXPECT_EQ(std::memcmp(a.linear_velocity.data(), b.linear_velocity.data(), sizeof a.linear_velocity), 0) << n;
    }
}

struct DropResult {
    std::vector<BodyState> states;
    std::uint64_t contact_steps = 0;
    float impulses = 0;
};

// Drops three boxes 1, 2 and 3 cells high, 1.5 m apart in x, and returns their final states. Two
// runs with the same step count make the same calls in the same order, which the bit comparison at
// the end depends on.
DropResult drop_boxes(int steps) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    add_floor(region);
    std::vector<BodyId> boxes;
    for (int n = 0; n < 3; ++n) {
        RegionBodyDesc d;
        d.grid = solid_box({0, 0, 0}, {2, 1 + static_cast<std::uint32_t>(n), 2});
        d.density = 2000.0f;
        d.translation = {static_cast<float>(n) * 1.5f - 1.5f, 0.5f + 0.3f * n, 0.1f * n};
        boxes.push_back(region.add_body(std::move(d)));
    }
    // Only the highest box gets a push and a spin, so the other two fall flat and have a known
    // resting height.
    region.set_body_velocity(boxes[2], {0.3f, 0, 0}, {0.2f, 0.1f, 0});
    DropResult out;
    for (int n = 0; n < steps; ++n) {
        const StepReport r = region.step();
        // Impulses are summed over the steps that report contact, in step order, so that the float
        // sum can be compared exactly between runs.
        if (r.contact_pairs > 0) {
            ++out.contact_steps;
            out.impulses += r.impulse_sum;
        }
    }
    for (BodyId id : boxes)
        out.states.push_back(region.body_state(id));
    return out;
}

TEST(PhysicsRegion, DroppedBoxesComeToRestOnTheFloor) {
    const DropResult r = drop_boxes(240);
    EXPECT_GT(r.contact_steps, 100u);
    EXPECT_GT(r.impulses, 0.0f);
    // Leaves out the pushed box, whose final attitude is not known. For that one the check after
    // the loop asks only that it has not sunk through the floor.
    for (std::size_t n = 0; n < 2; ++n) {
        const BodyState& s = r.states[n];
        // Boxes dropped flat rest with their grid corner on the floor's top face (y = 0).
        EXPECT_NEAR(s.translation[1], 0.0f, 0.03f) << n;
        EXPECT_LT(std::fabs(s.linear_velocity[1]), 0.05f) << n;
        EXPECT_EQ(s.sleeping, 1) << n;
    }
    EXPECT_GT(r.states[2].translation[1], -0.05f);
}

TEST(PhysicsRegion, SameCallsGiveBitIdenticalPoses) {
    const DropResult a = drop_boxes(90);
    const DropResult b = drop_boxes(90);
    ASSERT_EQ(a.states.size(), b.states.size());
    for (std::size_t n = 0; n < a.states.size(); ++n) {
        // Covers the whole state: pose, velocities and the sleeping flag.
        EXPECT_EQ(std::memcmp(&a.states[n], &b.states[n], sizeof(BodyState)), 0) << n;
    }
    EXPECT_EQ(a.impulses, b.impulses);
}

} // namespace
} // namespace quarn_physics

namespace quarn_physics {
namespace {

// Asks about the latest step only, since another step replaces the list; call it before stepping
// again.
bool listed(const PhysicsRegion& region, BodyId id) {
    const auto stepped = region.stepped_bodies();
    return std::find(stepped.begin(), stepped.end(), id) != stepped.end();
}

TEST(PhysicsRegion, StepListsTheBodiesItMayHaveChangedAndLeavesOnesAtRestAlone) {
    PhysicsRegion region = PhysicsRegion::create(settings(1));
    const BodyId floor = add_floor(region);
    const BodyId block = region.add_body(box_desc({2, 5, 2}, kBodyFixed));
    // Starts 0.05 m above the floor, so it lands within a few steps and can then fall asleep.
    const BodyId cell = region.add_body(box_desc({0, 0.05f, 0}, kBodyDynamic));
    // New bodies are listed by the first step; afterwards the fixed ones only when changed.
    region.step();
    EXPECT_TRUE(listed(region, floor));
    region.step();
    EXPECT_TRUE(listed(region, cell));
    EXPECT_FALSE(listed(region, floor));
    EXPECT_FALSE(listed(region, block));

    // Listed up to the step that puts it to sleep, that one included.
    bool listed_when_asleep = false;
    // Stops at the first step after which the cell sleeps, with 600 steps, ten seconds, as a
    // limit. The flag then holds the listing of exactly that step, and the assertion below rules
    // out that the limit ended the loop.
    for (int step = 0; step < 600 && region.body_state(cell).sleeping == 0; ++step) {
        region.step();
        listed_when_asleep = listed(region, cell);
    }
    ASSERT_EQ(region.body_state(cell).sleeping, 1);
    EXPECT_TRUE(listed_when_asleep);

    // At rest: not listed, not moved, and its resting contact is no pair of this step.
    const BodyState rest = region.body_state(cell);
    for (int step = 0; step < 3; ++step) {
        const StepReport report = region.step();
        EXPECT_FALSE(listed(region, cell)) << step;
        // The cell still lies on the floor, but a sleeping body against a fixed one counts as no
        // pair.
        EXPECT_EQ(report.contact_pairs, 0u) << step;
    }
    // Exact equality: a body at rest must not creep by even one rounding.
    EXPECT_EQ(region.body_state(cell).translation, rest.translation);
    EXPECT_EQ(region.body_state(cell).rotation, rest.rotation);

    // A fixed body posed between two steps is listed by the next one only.
    region.set_body_pose(block, {2, 6, 2}, {0, 0, 0, 1});
    region.step();
    EXPECT_TRUE(listed(region, block));
    // Moving the block, which is far from the cell, must not wake or list the cell.
    EXPECT_FALSE(listed(region, cell));
    region.step();
    EXPECT_FALSE(listed(region, block));

    // Woken by a velocity, the cell moves and is listed again.
    region.set_body_velocity(cell, {1, 0, 0}, {0, 0, 0});
    region.step();
    EXPECT_TRUE(listed(region, cell));
    // One step at 1 m/s is enough to show in x, which proves that the cell was simulated and not
    // merely listed.
    EXPECT_GT(region.body_state(cell).translation[0], rest.translation[0]);
}

} // namespace
} // namespace quarn_physics
