/*
 * Follows bodies as they enter, sleep, wake, change and leave the world, and checks that the
 * separate records of them stay in step. A body is known by entity in the body map, by volume in
 * an index, and by body id in the physics region, and its suspended flag exists in both record and
 * region. The first tests call single steps through WorldTestAccess. The last one sends carve
 * requests through the queue and the pipeline, then reads the outcome from the report, the region
 * and the record.
 */
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <limits>
#include <memory>

#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_voxel/edit_plan.hpp>

#include <gtest/gtest.h>

#include <quarn_core/expect.hpp>
#include <quarn_structure/structure_index.hpp>

#include "commit_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

namespace fixture = quarn_sim::commit_support;

TEST(InsertDetachedBody, FencesFilesAndRepointsTheIndex) {
    World world = fixture::two_brick_world(false);
    const EntityId first = fixture::add_body(world, 3, 7);
    ASSERT_EQ(world.volume_index().at(VolumeId{7}), first);
    const BodyId first_body = world.bodies().at(first).body;

    // A record published with its flag clear comes out fenced.
    const EntityId second = *EntityId::create(4);
    // Uses volume 7 again, which the first body already holds, so the index has to choose between
    // two entities.
    BodyRecord record = fixture::support::body_record(quarn_voxel::Volume(VolumeId{7}), second, 0);
    record.fenced = 0;
    EXPECT_EQ(WorldTestAccess::insert_detached_body(world, std::move(record)), second);
    EXPECT_EQ(world.volume_index().at(VolumeId{7}), second);
    // Lookup by volume goes through the index and so finds the newer record, although both carry
    // the same volume id.
    EXPECT_EQ(world.volume(VolumeId{7}), &world.bodies().at(second));
    EXPECT_EQ(world.bodies().at(second).fenced, 1);
    // The first record stays filed under its entity; only the index moved.
    EXPECT_EQ(world.bodies().at(first).body, first_body);

    // The same entity again replaces its record.
    BodyRecord replacement = fixture::support::body_record(quarn_voxel::Volume(VolumeId{12}), second, 5);
    // Volume 12 and body 5 both differ from the record filed before, so a record that was kept by
    // mistake would be noticed.
    WorldTestAccess::insert_detached_body(world, std::move(replacement));
    EXPECT_EQ(world.bodies().at(second).volume_id, VolumeId{12});
    EXPECT_EQ(world.bodies().at(second).body, 5u);
    EXPECT_EQ(world.volume_index().at(VolumeId{12}), second);
}

TEST(InsertDetachedBody, ARecordWithoutEntityStopsTheThread) {
    World world = fixture::two_brick_world(false);
    BodyRecord record = fixture::support::body_record(quarn_voxel::Volume(VolumeId{7}), *EntityId::create(3), 0);
    // The entity is cleared after construction because the helper takes one as an argument.
    record.entity.reset();
    try {
        WorldTestAccess::insert_detached_body(world, std::move(record));
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(), "a detached body must carry an entity id");
    }
    // The check comes before any write: neither the body map nor the index has gained an entry.
    EXPECT_TRUE(world.bodies().empty());
    EXPECT_TRUE(world.volume_index().empty());
}

TEST(WarmStructureIndex, HoldsOneIndexUnderTheCurrentKey) {
    World world = fixture::two_brick_world(false);
    EXPECT_FALSE(world.warm_structure_index());
    // The world takes over the only strong reference when this pointer is moved in, and the weak
    // pointer watches it. Once the entry is replaced the index must be freed, which shows that no
    // older one is kept.
    auto first = std::make_shared<const quarn_structure::StructureIndex>(kTerrainVolumeId, 0, false,
                                                                         quarn_structure::Stamps{1, 2});
    const std::weak_ptr<const quarn_structure::StructureIndex> first_alive = first;
    WorldTestAccess::refresh_warm_structure_index(world, kTerrainVolumeId, 41, std::move(first), std::nullopt);
    // Two steps take the epoch from 0 to 2. The caller never passes the epoch in, so finding 2 in
    // the entry below shows that it is stamped at the time of the refresh.
    ASSERT_TRUE(WorldTestAccess::advance_topology_epoch(world));
    ASSERT_TRUE(WorldTestAccess::advance_topology_epoch(world));

    auto second = std::make_shared<const quarn_structure::StructureIndex>(kTerrainVolumeId, 0, false,
                                                                          quarn_structure::Stamps{3, 4});
    quarn_voxel::EditOutcome pending;
    pending.entries.resize(2);
    // The index was built for the terrain volume but is filed under volume 7, so the key comes
    // from the arguments and not from the index. The pointer is copied, not moved, to allow the
    // comparison below.
    WorldTestAccess::refresh_warm_structure_index(world, VolumeId{7}, 42, second, pending);
    EXPECT_TRUE(first_alive.expired());
    const auto& cached = world.warm_structure_index();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->volume, VolumeId{7});
    EXPECT_EQ(cached->change_stamp, 42u);
    EXPECT_EQ(cached->topology_epoch, 2u);
    EXPECT_EQ(cached->structure_scan_param, world.structure_scan_param());
    EXPECT_EQ(cached->index, second);
    ASSERT_TRUE(cached->pending);
    EXPECT_EQ(cached->pending->entries.size(), 2u);
}

// A wake needs three things: a suspended body, a finite position and at least one solid cell. When
// one is lacking the answer is false, and the flags and the engine's body count stay as they were.
TEST(WakeBody, AnswersAndChangesOnlyWhatItShould) {
    struct Case {
        const char* name;
        bool suspend;
        std::array<double, 3> position;
        bool empty_volume;
        bool wakes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"suspended", true, {3.5, 12.25, -2}, false, true},
        {"not suspended", false, {3.5, 12.25, -2}, false, false},
        {"suspended at a position that is not finite", true, {3.5, nan, -2}, false, false},
        {"suspended with no solid cell", true, {3.5, 12.25, -2}, true, false},
    };
    for (const Case& c : cases) {
        World world = fixture::two_brick_world(false, {1, 2, 3});
        const EntityId entity = fixture::add_body(world, 3, 7, {3.5, 12.25, -2});
        BodyRecord& record = *WorldTestAccess::body_mut(world, entity);
        // Stored as x, y, z, w and already of unit length, since 0.36 + 0.64 = 1, so it can be
        // compared directly after the wake.
        record.rotation = {0, 0, 0.6, 0.8};
        if (c.suspend) {
            // Suspension is recorded in the region and in the body's record, and both must be set
            // for a consistent sleeping body.
            WorldTestAccess::region(world).suspend_body(record.body);
            record.suspended = 1;
        }
        record.position = c.position;
        if (c.empty_volume)
            record.volume.remove_brick({0, 0, 0});
        // Taken after the suspension, when a sleeping body has no engine body, so a successful
        // wake adds exactly one.
        const std::size_t engine_bodies = world.region().engine_body_count();

        EXPECT_EQ(WorldTestAccess::wake_body(world, entity), c.wakes) << c.name;
        const BodyRecord& after = world.bodies().at(entity);
        if (!c.wakes) {
            EXPECT_EQ(after.suspended, c.suspend ? 1 : 0) << c.name;
            EXPECT_EQ(world.region().body(after.body).suspended, c.suspend ? 1 : 0) << c.name;
            EXPECT_EQ(world.region().engine_body_count(), engine_bodies) << c.name;
            continue;
        }
        EXPECT_EQ(after.suspended, 0) << c.name;
        EXPECT_EQ(world.region().engine_body_count(), engine_bodies + 1) << c.name;
        EXPECT_TRUE(world.region().body_has_collider(after.body)) << c.name;
        const quarn_physics::BodyState state = world.region().body_state(after.body);
        // The position less the origin (1, 2, 3), as f32; the record's rotation; at rest.
        EXPECT_EQ(state.translation, (std::array<float, 3>{2.5f, 10.25f, -5.0f})) << c.name;
        // Compared with a tolerance because the record holds doubles and the region holds floats.
        EXPECT_NEAR(state.rotation[2], 0.6f, 1e-6f) << c.name;
        EXPECT_NEAR(state.rotation[3], 0.8f, 1e-6f) << c.name;
        EXPECT_EQ(state.linear_velocity, (std::array<float, 3>{0, 0, 0})) << c.name;
        EXPECT_EQ(state.angular_velocity, (std::array<float, 3>{0, 0, 0})) << c.name;
    }
    // An entity the world does not know is answered with false, not with an exception.
    World world = fixture::two_brick_world(false);
    EXPECT_FALSE(WorldTestAccess::wake_body(world, *EntityId::create(99)));
}


namespace carved_body {

// Density times the volume of a 0.25 m cube: 2600 * 0.015625 = 40.625 kg.
constexpr double kStoneCellKg = 2600.0 * 0.25 * 0.25 * 0.25;

// A bar of eight stone cells along x, filed as a body of volume 60 well above the terrain.
World world_with_bar(EntityId& bar) {
    World world = fixture::two_brick_world(false);
    quarn_voxel::Volume cells{VolumeId{60}};
    EXPECT_TRUE(cells.insert_brick({0, 0, 0}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1})));
    // Both corners are inclusive, so x from 0 to 7 fills eight cells of the air brick inserted
    // above.
    auto plan = quarn_voxel::EditPlan::fill_box(VolumeId{60}, {0, 0, 0}, {7, 0, 0}, fixture::support::kStone);
    EXPECT_TRUE(plan && cells.apply_edit_plan(*plan));
    bar = fixture::add_body_of(world, 50, std::move(cells), {4, 12, 4});
    return world;
}

} // namespace carved_body

TEST(CarvedBody, PublicationGivesTheRegionTheNewMassCentreAndTheRecordItsBounds) {
    // Only gives the variable a value to start with; world_with_bar overwrites it with the entity
    // of the bar.
    EntityId bar = *EntityId::create(1);
    World world = carved_body::world_with_bar(bar);
    // Kept from before the carve: the later queries use this id, so they also show that the region
    // changed the same body and did not make a new one.
    const BodyId body = world.bodies().at(bar).body;

    // A ball of one cell about cell 7 takes cells 6 and 7: six cells are left, x 0..5.
    EditPipeline pipeline(IntentQueue::create(16, 3));
    IntentQueue& queue = pipeline.queue();
    IntentRequest carve;
    carve.id = quarn_core::RequestId{1};
    carve.target_body = bar.value();
    carve.payload = IntentPayload{kIntentCarve, 0, {}};
    // Brush units are 256 to a cell, so this is the centre of cell 7 at x = 1920 with a radius of
    // one cell. The centre of cell 6, at 1664, is exactly 256 away and still counts as inside;
    // that of cell 5 is 512 away.
    carve.anchor = *Brush::create({7 * 256 + 128, 128, 128}, 256);
    ASSERT_TRUE(queue.submit(carve, world, MonotonicInstant{}));
    TickTransferIds transfers;
    const PipelineReport report = pipeline.schedule(WorldTestAccess::pipeline_world(world), 1, transfers);
    ASSERT_EQ(report.commits.size(), 1u) << (report.rejections.empty() ? "" : report.rejections[0].second);
    // No children means that the remaining cells stayed one piece and no part was split off into a
    // body of its own.
    ASSERT_TRUE(report.commits[0].second.children.empty());

    const quarn_physics::BodyMassSummary summary = world.region().body_mass_summary(body);
    // Six cells of 40.625 kg make 243.75 kg. The shape's summary and the body's state must both
    // show it, or the body would move with its old mass.
    EXPECT_FLOAT_EQ(summary.mass, static_cast<float>(6 * carved_body::kStoneCellKg));
    EXPECT_FLOAT_EQ(world.region().body_state(body).mass, static_cast<float>(6 * carved_body::kStoneCellKg));
    // The mean of the six cell centres, from the grid's corner at cell (0, 0, 0).
    EXPECT_NEAR(summary.centre_of_mass[0], 0.75f, 1e-5f);
    // All cells lie in one row, so y and z stay at half a cell, 0.125. Along x the mean is 3
    // cells, or 0.75.
    EXPECT_NEAR(summary.centre_of_mass[1], 0.125f, 1e-5f);
    EXPECT_NEAR(summary.centre_of_mass[2], 0.125f, 1e-5f);
    EXPECT_EQ(world.bodies().at(bar).cell_bounds, (CellBounds{{0, 0, 0}, {5, 0, 0}}));
    // The memo of the body's topology digest stays while the body does.
    EXPECT_TRUE(WorldTestAccess::topology_cache(world).holds(VolumeId{60}));

    // Carving the rest away takes the body, and its memo, out of the world.
    carve.id = quarn_core::RequestId{2};
    // Centred at x = 768 with a radius of 1024. The remaining cell centres run from 128 to 1408,
    // at most 640 away, so all six are taken.
    carve.anchor = *Brush::create({3 * 256, 128, 128}, 4 * 256);
    ASSERT_TRUE(queue.submit(carve, world, MonotonicInstant{}));
    const PipelineReport gone = pipeline.schedule(WorldTestAccess::pipeline_world(world), 2, transfers);
    ASSERT_EQ(gone.commits.size(), 1u) << (gone.rejections.empty() ? "" : gone.rejections[0].second);
    EXPECT_FALSE(world.bodies().contains(bar));
    EXPECT_FALSE(WorldTestAccess::topology_cache(world).holds(VolumeId{60}));
}

} // namespace
} // namespace quarn_sim
