/*
 * Exercises Replica from creation to the installation of a new baseline: tick estimate, repair
 * backoff, ground queries, eviction, staging and the reset of its stores. Many tests start from a
 * small fixture terrain and compare derived values such as hashes, stamps and byte counts before
 * and after a change. Baseline data passes through a StagedBaseline: check_baseline_volumes opens
 * a volume, insert_brick fills it, close_volume ends it, and install_baseline puts the finished
 * result in place of the old world. A refused baseline leaves the replica as it was.
 */
#include "quarn_replica/replica.hpp"

#include <chrono>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <quarn_core/log.hpp>
#include <quarn_protocol/attachments.hpp>

#include "quarn_replica/staged_baseline.hpp"
#include "quarn_replica/transaction_ops.hpp"
#include <quarn_replica/testing/replica_fixture.hpp>

namespace quarn_replica {
namespace {

using namespace quarn_replica::testing;
using Outcome = TransactionOutcome;
using quarn_protocol::BaselineBrick;
using quarn_protocol::BrickPayload;

Replica fixture_replica() { return Replica::from_fixture(test_terrain()); }

TEST(ReplicaCore, RequestedBrickRevisionsOfLoadedBricksOnly) {
    const Replica replica = fixture_replica();
    const std::vector<quarn_protocol::BrickRevision> requested{
        {kTerrain, {1, 0, 1}, Revision{9}},  // loaded at revision 1; the asked revision is not read
        {kTerrain, {2, 0, 2}, Revision{1}},  // inside the bounds, never loaded
        {VolumeId{77}, {0, 0, 0}, Revision{1}},  // no such volume
    };
    // The answers keep the order and number of the requests. The extra parentheses stop the macro
    // from splitting its argument at the commas.
    EXPECT_EQ(requested_brick_revisions(replica.volumes(), requested),
              (std::vector<std::optional<Revision>>{Revision{1}, std::nullopt, std::nullopt}));
}

TEST(ReplicaCore, FreshAndFixtureReplicas) {
    Replica fresh = Replica::create();
    EXPECT_EQ(fresh.terrain_volume_id(), kTerrain);
    // The terrain id is set from the start, but the pointer to the volume is null until there is
    // one, so callers must check it.
    EXPECT_EQ(fresh.terrain_volume(), nullptr);
    EXPECT_EQ(fresh.change_stamp(), 0u);
    EXPECT_EQ(fresh.write_logical_bricks("/nonexistent/none.txt").error().message(), "no terrain volume");
    // Volumes without digests share one empty result, so asking for an unknown id still gives a
    // usable reference.
    EXPECT_EQ(&fresh.volume_digests(VolumeId{5}), &fresh.volume_digests(VolumeId{6}));

    Replica fixture = fixture_replica();
    EXPECT_EQ(fixture.change_stamp(), 1u);
    ASSERT_NE(fixture.terrain_volume(), nullptr);
    // Owner 0 marks the terrain; bodies carry the id of their entity.
    EXPECT_EQ(fixture.volume_owners().at(kTerrain), 0u);

    // The stamp wraps to 1 and skips 0, the value a fresh replica has, so a changed replica cannot
    // look untouched after the wrap.
    EXPECT_EQ(next_change_stamp(std::numeric_limits<std::uint64_t>::max()), 1u);
    EXPECT_EQ(next_change_stamp(1), 2u);
}

TEST(ReplicaCore, TickEstimateConvergesAndSnaps) {
    using namespace std::chrono;
    Replica replica = Replica::create();
    replica.raise_latest_tick(100);
    const steady_clock::time_point t0{seconds(50)};
    // The target is the latest tick plus a lead of 1.5, and the first call starts right on it: 100
    // + 1.5.
    EXPECT_DOUBLE_EQ(replica.advance_server_tick(t0), 101.5);
    // 0.1 s at 60 Hz advances 6 ticks, 5 % slow because the estimate runs ahead of the target.
    EXPECT_NEAR(replica.advance_server_tick(t0 + milliseconds(100)), 101.5 + 5.7, 1e-9);
    // A second later the estimate would be far past the target: it snaps back.
    EXPECT_DOUBLE_EQ(replica.advance_server_tick(t0 + milliseconds(1100)), 101.5);
    // An earlier instant advances nothing and keeps the later one.
    const double held = replica.advance_server_tick(t0);
    EXPECT_DOUBLE_EQ(held, 101.5);
    EXPECT_EQ(*replica.estimate_updated_at(), t0 + milliseconds(1100));
    replica.raise_latest_tick(200);
    // No time has passed since the last update, so the whole step from 101.5 comes from snapping
    // to the new target, 200 + 1.5.
    EXPECT_DOUBLE_EQ(replica.advance_server_tick(t0 + milliseconds(1100)), 201.5);
}

TEST(ReplicaCore, RepairBackoffDoublesUpToEightIntervals) {
    Replica replica = fixture_replica();
    const RepairItem item = repair_item(kTerrain, {1, 0, 1}, 3, 1);
    // The replica's latest tick is the clock here. The wait is 30 ticks after the first request,
    // then 60, 120 and 240: requests pass at 0, 30, 90 and 210, and the next is due at 210 + 240 =
    // 450, so 440 is refused. Refused attempts do not lengthen the wait, or 90 would fail after
    // the try at 60.
    const std::vector<std::pair<std::uint64_t, bool>> steps{{0, true},   {10, false}, {30, true},  {60, false},
                                                            {90, true},  {150, false}, {210, true}, {440, false}};
    for (const auto& [tick, allowed] : steps) {
        replica.raise_latest_tick(tick);
        EXPECT_EQ(replica.allow_repair_request(item), allowed) << "tick " << tick;
    }
    // A request for a whole volume is not held back, even twice at the same tick.
    RepairItem volume_wide;
    volume_wide.target.value = quarn_protocol::RepairTargetVolume{kTerrain};
    EXPECT_TRUE(replica.allow_repair_request(volume_wide));
    EXPECT_TRUE(replica.allow_repair_request(volume_wide));

    // A huge base interval saturates instead of wrapping to a short one.
    ReplicaSettings settings;
    // The waits are 2^62 and then 2^63, and the next doubling would be 2^64, which wraps to 0 in
    // 64 bits and would let a request through at once. With saturation the last check, 2^62 - 1
    // ticks after the previous request, is still refused.
    settings.repair_backoff_ticks = std::uint64_t{1} << 62;
    Replica wide = Replica::from_fixture(test_terrain(), settings);
    EXPECT_TRUE(wide.allow_repair_request(item));
    wide.raise_latest_tick(std::uint64_t{1} << 62);
    EXPECT_TRUE(wide.allow_repair_request(item));
    wide.raise_latest_tick((std::uint64_t{1} << 62) + (std::uint64_t{1} << 63));
    EXPECT_TRUE(wide.allow_repair_request(item));
    wide.raise_latest_tick(std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(wide.allow_repair_request(item));
}

TEST(ReplicaCore, GroundCellProbesTwice) {
    const Volume terrain = test_terrain();
    // The top of the stone layer is y = 32 cells = 8 m.
    const struct {
        // Height of the probed point in metres; cells are 0.25 m high.
        double y;
        // Cell y that should be found, or empty where no ground is within reach.
        std::optional<std::int64_t> cell_y;
    } cases[] = {{8.04, 31}, {8.0, 31}, {8.2, 31}, {8.29, 31}, {8.31, std::nullopt}, {9.0, std::nullopt}};
    // The lower probe reaches about 0.3 m down. From 8.29 that is 7.99 m, or 31.96 cells, so cell
    // 31 is found; from 8.31 it is 8.01 m, which lies in the air of cell 32.
    for (const auto& c : cases) {
        const auto found = Replica::ground_cell_below(terrain, {1.0, c.y, 1.0});
        ASSERT_EQ(found.has_value(), c.cell_y.has_value()) << c.y;
        if (found) {
            EXPECT_EQ(found->first, (GlobalCell{4, *c.cell_y, 4}));
            EXPECT_EQ(found->second, kStone);
        }
    }
    // Coordinates that fit no cell, NaN included, must give an empty result and not a converted
    // garbage index.
    EXPECT_FALSE(Replica::ground_cell_below(terrain, {std::nan(""), 8.1, -1e300}).has_value());
}

TEST(ReplicaCore, GroundGripFollowsSnowAndBlizzard) {
    Replica replica = fixture_replica();
    const Volume& terrain = *replica.terrain_volume();
    // At 9 m there is no ground within reach, and the grip falls back to 1.
    EXPECT_EQ(replica.ground_grip_under(terrain, {1.0, 9.0, 1.0}), 1.0f);
    EXPECT_EQ(replica.ground_grip_under(terrain, {1.0, 8.1, 1.0}), 1.0f);

    quarn_protocol::WeatherSnapshot blizzard;
    blizzard.state.epoch = 1;
    blizzard.state.revision = 1;
    blizzard.state.tick = 1;
    blizzard.state.season_length_ms = 1000;
    blizzard.state.kind = quarn_protocol::WeatherKind::Blizzard;
    ASSERT_TRUE(replica.apply_weather(blizzard));

    // Snow of half a metre on the ground cell (4, 31, 4): column 4 * 16 + 4 of tile (0, 0).
    quarn_protocol::SnowSurfaceFrame frame;
    frame.epoch = 1;
    frame.snapshot_sequence = 1;
    frame.y = 31;
    quarn_protocol::SnowSurface surface;
    surface.key[15] = 1;
    surface.surface_id = 1;
    surface.y = 31;
    // Column 4 * 16 + 4 = 68 is bit 4 of the second 64-bit word, since 68 = 64 + 4.
    surface.face_mask = {0, std::uint64_t{1} << 4, 0, 0};
    // Depth is in units of 1/65536 m, so 32768 is the half metre.
    surface.depth = 32768;
    frame.surfaces.push_back(surface);
    ASSERT_TRUE(replica.apply_snow_frame(frame));
    // Both factors apply together on snow in a blizzard: 0.6 * 0.9 = 0.54.
    EXPECT_FLOAT_EQ(replica.ground_grip_under(terrain, {1.0, 8.1, 1.0}), 0.6f * 0.9f);
    // Another column of the tile has no snow: bare ground grips fully, blizzard or not.
    EXPECT_EQ(replica.ground_grip_under(terrain, {1.3, 8.1, 1.0}), 1.0f);
}

TEST(ReplicaCore, EvictionKeepsTheDigestAndTheWorldHash) {
    Replica replica = fixture_replica();
    const auto before = replica.world_hash();
    const auto stamp = replica.change_stamp();
    // Kept across the eviction so that the reloaded brick's content can be compared with it at the
    // end.
    const auto brick = *replica.terrain_volume()->brick({1, 0, 0});
    ASSERT_TRUE(replica.evict_brick(kTerrain, {1, 0, 0}));
    EXPECT_EQ(replica.change_stamp(), stamp + 1);
    EXPECT_TRUE(replica.volume_digests(kTerrain).contains({1, 0, 0}));
    // The brick is no longer resident, so a second eviction fails even though its digest is still
    // there.
    EXPECT_FALSE(replica.evict_brick(kTerrain, {1, 0, 0}));
    EXPECT_FALSE(replica.evict_brick(VolumeId{9}, {0, 0, 0}));
    EXPECT_EQ(replica.world_hash(), before);
    // The stored hash must also equal one computed from scratch, which would expose an incremental
    // update that went wrong.
    EXPECT_EQ(replica.world_hash(), scratch_world_hash(replica));

    // Reloaded through a repair patch, the brick is resident again and the hash is the same.
    quarn_protocol::BaselineWorld patch;
    // Same material and revision as the evicted brick, as the hash comparison below requires.
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt,
                             {BaselineBrick{{1, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{kStone}}}}});
    ASSERT_TRUE(replica.apply_geometry_patch(patch));
    EXPECT_FALSE(replica.volume_digests(kTerrain).contains({1, 0, 0}));
    EXPECT_EQ(replica.world_hash(), before);
    EXPECT_EQ(replica.terrain_volume()->brick({1, 0, 0})->value().content_hash(), brick->content_hash());
}

TEST(ReplicaCore, DenseBytesCountBricksAndDigests) {
    Replica replica = fixture_replica();
    EXPECT_EQ(replica.resident_dense_bytes(), 4u * 64);
    ASSERT_TRUE(replica.evict_brick(kTerrain, {0, 0, 0}));
    // A uniform brick counts 64 bytes and a retained digest 128, so this eviction raises the total
    // from 256 to 320.
    EXPECT_EQ(replica.resident_dense_bytes(), 3u * 64 + 128);
}

TEST(VolumeStatistics, SolidCountAndCentroid) {
    Volume stone(VolumeId{4});
    ASSERT_TRUE(stone.insert_brick({0, 0, 0}, Brick::uniform(kStone, Revision{1})));
    // A full brick has 32 * 32 * 32 = 32768 cells, and its centre lies 16 cells * 0.25 m = 4 m
    // along an axis.
    EXPECT_EQ(count_solid_cells(stone), 32768u);
    const auto centre = solid_centroid(stone);
    EXPECT_DOUBLE_EQ(centre[0], 4.0);
    EXPECT_DOUBLE_EQ(centre[1], 4.0);

    Volume single(VolumeId{5});
    Brick brick;
    brick.set_cell({0, 0, 0}, kStone);
    ASSERT_TRUE(single.insert_brick({0, 0, 0}, brick));
    EXPECT_EQ(count_solid_cells(single), 1u);
    // The centroid uses cell centres: half of 0.25 m is 0.125.
    EXPECT_EQ(solid_centroid(single), (std::array<double, 3>{0.125, 0.125, 0.125}));
    // A volume without solid cells gives the origin, not the result of a division by zero.
    EXPECT_EQ(solid_centroid(Volume(VolumeId{6})), (std::array<double, 3>{0, 0, 0}));
}

// ---- Baselines ---------------------------------------------------------------------------------

BaselineBrick uniform_record(BrickCoord coord, quarn_voxel::MaterialId material, std::uint64_t revision = 1) {
    return {coord, revision, false, BrickPayload{BrickPayload::Uniform{material}}};
}
// Takes the number of cells so that a test can build a list of the wrong length. Every third cell
// gets i % 300, which spreads 100 different values, 0 among them, over a full brick.
BaselineBrick dense_record(BrickCoord coord, std::size_t cells, std::uint64_t revision = 1) {
    std::vector<quarn_voxel::MaterialId> list(cells, 0);
    for (std::size_t i = 0; i < cells; i += 3)
        list[i] = static_cast<quarn_voxel::MaterialId>(i % 300);
    return {coord, revision, false, BrickPayload{BrickPayload::Dense{std::move(list)}}};
}
BaselineBrick digest_record(BrickCoord coord, std::uint32_t solid, bool modified_air = true) {
    return {coord, 4, modified_air, BrickPayload{BrickPayload::Digest{{}, solid}}};
}
// Owner 0 makes the volume the terrain, and another value makes it the body of that entity.
quarn_protocol::VolumeHeader header(std::uint64_t owner, std::uint8_t code = 0,
                                    std::optional<quarn_protocol::BrickBounds> bounds = std::nullopt) {
    return {code, quarn_protocol::VolumeOwner{owner}, bounds};
}

TEST(StagedBaseline, ChecksVolumesAndBricksInOrder) {
    using Step = std::function<std::expected<void, StagingError>(StagedBaseline&)>;
    // The steps capture by value because they run long after the call that built them has
    // returned.
    const auto open = [](std::uint64_t id, quarn_protocol::VolumeHeader h) -> Step {
        return [=](StagedBaseline& s) { return Replica::check_baseline_volumes(s, VolumeId{id}, h); };
    };
    const auto brick = [](std::uint64_t id, BaselineBrick b) -> Step {
        return [=](StagedBaseline& s) { return s.insert_brick(VolumeId{id}, b); };
    };
    // Closing reports no error itself, so the step returns success to fit the common signature.
    const auto close = [](std::uint64_t id) -> Step {
        return [=](StagedBaseline& s) -> std::expected<void, StagingError> {
            s.close_volume(VolumeId{id});
            return {};
        };
    };
    // Bounds include their maximum, so brick x = 2 is the first one outside.
    const quarn_protocol::BrickBounds box{{0, 0, 0}, {1, 1, 1}};
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string error;
    } cases[] = {
        {"open twice", {open(3, header(0)), open(4, header(5))}, "volume 3 still open when 4 began"},
        {"same id", {open(3, header(0)), close(3), open(3, header(5))}, "baseline volume 3 appears twice"},
        {"cell size", {open(3, header(0, 2))}, "baseline volume 3 has unknown cell-size code 2"},
        {"inverted", {open(3, header(0, 0, quarn_protocol::BrickBounds{{0, 0, 1}, {0, 0, 0}}))},
         "baseline volume 3 has inverted bounds"},
        {"two terrains", {open(3, header(0)), close(3), open(4, header(0))}, "baseline has a second terrain volume"},
        {"two volumes", {open(3, header(7, 1)), close(3), open(4, header(7))}, "baseline entity 7 owns two volumes"},
        {"not open", {open(3, header(0)), brick(4, uniform_record({0, 0, 0}, 1))},
         "brick for volume 4, which is not the open volume"},
        {"short dense", {open(3, header(0)), brick(3, dense_record({0, 0, 0}, 32767))},
         "baseline brick has 32767 cells, expected 32768"},
        {"body digest", {open(3, header(7)), brick(3, digest_record({0, 0, 0}, 0))},
         "invalid, duplicate or non-terrain baseline digest"},
        {"digest outside", {open(3, header(0, 0, box)), brick(3, digest_record({2, 0, 0}, 0))},
         "invalid, duplicate or non-terrain baseline digest"},
        {"digest on brick", {open(3, header(0)), brick(3, uniform_record({0, 0, 0}, 1)), brick(3, digest_record({0, 0, 0}, 0))},
         "invalid, duplicate or non-terrain baseline digest"},
        {"digest twice", {open(3, header(0)), brick(3, digest_record({0, 0, 0}, 0)), brick(3, digest_record({0, 0, 0}, 0))},
         "invalid, duplicate or non-terrain baseline digest"},
        {"digest count", {open(3, header(0)), brick(3, digest_record({0, 0, 0}, 32769))},
         "invalid, duplicate or non-terrain baseline digest"},
        {"overlap", {open(3, header(0)), brick(3, digest_record({0, 0, 0}, 5)), brick(3, uniform_record({0, 0, 0}, 1))},
         "baseline geometry overlaps a retained digest"},
        {"revision", {open(3, header(0)), brick(3, uniform_record({0, 0, 0}, 1, std::numeric_limits<std::uint64_t>::max()))},
         "baseline brick insert into 3 failed: "},
    };
    for (const auto& c : cases) {
        StagedBaseline staged;
        std::string error;
        // Steps run until the first refusal, so a case whose earlier step is wrongly refused shows
        // that step's message and fails.
        for (const auto& step : c.steps)
            if (auto result = step(staged); !result) {
                error = result.error().message();
                break;
            }
        // Only the start is compared, because the revision case ends in text that comes from the
        // insertion itself. A case in which no step fails leaves the error empty and does not pass
        // either.
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    }

    // Accepted edge cases: code 1, max equal to min, a digest of 0 solid cells keeps its flag.
    StagedBaseline staged;
    ASSERT_TRUE(Replica::check_baseline_volumes(staged, VolumeId{3}, header(0, 1, quarn_protocol::BrickBounds{{0, 0, 0}, {0, 0, 0}})));
    ASSERT_TRUE(staged.insert_brick(VolumeId{3}, digest_record({0, 0, 0}, 0, true)));
    EXPECT_TRUE(staged.retained_digests.at(VolumeId{3}).get({0, 0, 0})->modified_air);
    StagedBaseline solid;
    ASSERT_TRUE(Replica::check_baseline_volumes(solid, VolumeId{3}, header(0)));
    ASSERT_TRUE(solid.insert_brick(VolumeId{3}, digest_record({0, 0, 0}, 9, true)));
    // The same flag is dropped when the digest has solid cells, here 9; it is kept only for a
    // brick that is all air.
    EXPECT_FALSE(solid.retained_digests.at(VolumeId{3}).get({0, 0, 0})->modified_air);
    // A digest counts as a staged brick too.
    EXPECT_EQ(solid.staged_bricks, 1u);
}

TEST(StagedBaseline, DenseBrickSharesEqualSourceStorage) {
    const BaselineBrick record = dense_record({0, 0, 0}, 32768);
    const auto& list = std::get<BrickPayload::Dense>(record.payload.value).cells;
    std::vector<quarn_voxel::MaterialId> cells(list.begin(), list.end());
    Volume source(VolumeId{3});
    // Same cells and revision as the record, but built separately, so sharing can only come from
    // the staging step.
    ASSERT_TRUE(source.insert_brick({0, 0, 0}, Brick::from_cells_paletted(cells, Revision{1}, false)));

    StagedBaseline staged;
    // The source has to be in place before the insertion, which is when the dense cells are
    // matched against it.
    staged.source_volumes.emplace(VolumeId{3}, source);
    ASSERT_TRUE(Replica::check_baseline_volumes(staged, VolumeId{3}, header(0)));
    ASSERT_TRUE(staged.insert_brick(VolumeId{3}, record));
    const auto staged_brick = *staged.volumes.at(VolumeId{3}).brick({0, 0, 0});
    // Compares storage and not content: a brick that did not change must not cost a second copy of
    // its cells.
    EXPECT_TRUE(staged_brick->shares_storage_with(**source.brick({0, 0, 0})));
}

TEST(BaselineInstall, ReplacesTheWorldAndResetsTheStores) {
    // First puts something into the stores that an installation must empty or keep, then tries two
    // refusals, and last installs a world with other volume ids.
    FakeServer server;
    Replica replica = fixture_replica();
    ASSERT_TRUE(replica.apply_transaction(server.brush({4, 31, 4}, 2, 0)).is<Outcome::Applied>());
    // A body split off and killed, and one split off that lives on.
    ASSERT_TRUE(replica.apply_transaction(split_transaction(server, {4, 31, 8}, VolumeId{20}, 30)).is<Outcome::Applied>());
    ASSERT_TRUE(replica.apply_transaction(cut_child_transaction(replica.volumes().at(VolumeId{20}), 30, 50, {4, 31, 8}))
                    .is<Outcome::Applied>());
    ASSERT_TRUE(replica.apply_transaction(split_transaction(server, {4, 31, 12}, VolumeId{21}, 77)).is<Outcome::Applied>());
    ASSERT_TRUE(replica.allow_repair_request(repair_item(kTerrain, {0, 0, 0}, 1, 1)));
    quarn_protocol::WorldItemUpdate items;
    items.items.push_back({});
    items.items.back().id = 5;
    replica.apply_world_items(items);
    quarn_protocol::MotionSnapshot player;
    player.entity = std::uint64_t{1} << 50;
    ASSERT_TRUE(replica.record_body_motion(player));
    quarn_protocol::MotionSnapshot unknown_body;
    unknown_body.entity = 78;
    // Motion for a body that is not known is refused here but stored as deferred, as the check of
    // deferred_motion below shows.
    ASSERT_FALSE(replica.record_body_motion(unknown_body));
    replica.mark_catalogue_pending(3);
    // While a catalogue is pending, a transaction is held in the queue and not applied.
    ASSERT_TRUE(replica.apply_transaction(server.brush({40, 31, 4}, 1, 0)).is<Outcome::Held>());
    const auto splits = replica.recent_cell_edits().terrain_splits;
    // These checks make the later ones mean something: a store that was empty before would pass
    // without having been reset.
    ASSERT_GT(splits, 0u);
    ASSERT_FALSE(replica.repair_backoff().empty());
    ASSERT_FALSE(replica.removed_bodies().empty());
    ASSERT_FALSE(replica.world_items().empty());
    ASSERT_FALSE(replica.catalogue_queue().empty());
    ASSERT_FALSE(replica.motion().deferred_motion().empty());
    ASSERT_TRUE(replica.motion().body_motion().contains(77));
    const auto stamp = replica.change_stamp();
    const auto epoch = replica.snow().environment_epoch();
    const auto revision = replica.snow().environment_revision();
    const auto floor = replica.weather().weather_epoch_floor();

    // Refusals leave everything in place.
    StagedBaseline empty;
    EXPECT_EQ(replica.install_baseline(std::move(empty)).error().message(), "baseline has no terrain volume");
    StagedBaseline open;
    ASSERT_TRUE(Replica::check_baseline_volumes(open, VolumeId{8}, header(0)));
    // A volume must be closed before installation, because an open one may still be missing
    // bricks.
    EXPECT_EQ(replica.install_baseline(std::move(open)).error().message(), "baseline volume 8 was left open");
    EXPECT_EQ(replica.change_stamp(), stamp);
    EXPECT_FALSE(replica.applied_transactions().empty());

    quarn_protocol::BaselineWorld world;
    world.tick = 900;
    // Volume 8 has the default owner and becomes the terrain; volume 9 belongs to entity 44 and
    // uses cell-size code 1.
    world.volumes.push_back({8, 0, {}, std::nullopt, {uniform_record({0, 0, 0}, 2)}});
    world.volumes.push_back({9, 1, quarn_protocol::VolumeOwner{44}, std::nullopt, {uniform_record({0, 0, 0}, 2)}});
    ASSERT_TRUE(replica.install_late_join_baseline(world));
    // The terrain id follows the baseline, so an id remembered from before the installation may no
    // longer name the terrain.
    EXPECT_EQ(replica.terrain_volume_id(), VolumeId{8});
    EXPECT_EQ(replica.volumes().size(), 2u);
    EXPECT_EQ(replica.volume_owners().at(VolumeId{9}), 44u);
    EXPECT_EQ(replica.body_volumes().at(44), VolumeId{9});
    EXPECT_EQ(replica.latest_tick(), 900u);
    // The whole installation counts as one change, however many volumes it brings.
    EXPECT_EQ(replica.change_stamp(), stamp + 1);
    EXPECT_TRUE(replica.applied_transactions().empty());
    EXPECT_TRUE(replica.repair_backoff().empty());
    EXPECT_TRUE(replica.removed_bodies().empty());
    EXPECT_TRUE(replica.world_items().empty());
    EXPECT_FALSE(replica.catalogue_pending());
    EXPECT_TRUE(replica.catalogue_queue().empty());
    EXPECT_FALSE(replica.latest_sequence());
    // The split counter runs on across the installation, unlike the stores around it.
    EXPECT_EQ(replica.recent_cell_edits().terrain_splits, splits);
    ASSERT_EQ(replica.motion().body_motion().size(), 1u);
    // Motion is rebuilt from the new owners: body 77 is gone, and 44 has its volume but no motion
    // received yet.
    EXPECT_EQ(replica.motion().body_motion().at(44).volume_id, VolumeId{9});
    EXPECT_FALSE(replica.motion().body_motion().at(44).newest);
    EXPECT_TRUE(replica.motion().deferred_motion().empty());
    // Player motion does not depend on the replaced volumes and is kept.
    EXPECT_EQ(replica.motion().player_motion().size(), 1u);
    // Epoch, revision and the weather floor move forward and are not reset, so values from before
    // the installation stay distinguishable from new ones.
    EXPECT_EQ(replica.snow().environment_epoch(), epoch + 1);
    EXPECT_EQ(replica.snow().environment_revision(), revision + 1);
    EXPECT_EQ(replica.weather().weather_epoch_floor(), floor + 1);
    EXPECT_FALSE(replica.weather().weather());

    // The late-join check refuses a bad body before staging.
    world.volumes[1].volume_id = 8;
    EXPECT_FALSE(replica.install_late_join_baseline(world));
    EXPECT_EQ(replica.change_stamp(), stamp + 1);
}

} // namespace
} // namespace quarn_replica
