// The served world without a network: ticks, inputs and actions go in, records come out, and a
// replica fed those records reaches the server's world hash.

#include <brimlet_server/served_world.hpp>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <quarn_replica/replica.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_protocol/vegetation.hpp>
#include <quarn_protocol/wire.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
constexpr std::uint64_t kPlayer = (std::uint64_t{1} << 48) | 7;
constexpr std::uint64_t kOther = (std::uint64_t{1} << 48) | 8;

// One world for the suite: starting one generates the arena and plants it.
class ServedWorldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = ServedWorld::start(ArenaOptions{});
        ASSERT_TRUE(started) << started.error().message();
        s_world = new ServedWorld(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete s_world;
        s_world = nullptr;
    }
    static ServedWorld* s_world;
};
ServedWorld* ServedWorldTest::s_world = nullptr;

qp::ActionRequest cut_at(std::uint64_t id, quarn_voxel::GlobalCell cell, std::int64_t radius_cells) {
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = qp::ActionKind::Use;
    r.tool = qp::kToolAdminHammer;
    r.aim_origin_m = {0.0, 1.0, 0.0};
    r.brush.centre = {cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128};
    r.brush.radius = radius_cells * 256;
    return r;
}

// Every record through its wire form, as a client reads it.
qp::ControlRecord through_wire(const qp::ControlRecord& record) {
    auto bytes = qp::encode_control_record(record);
    EXPECT_TRUE(bytes) << bytes.error().message();
    auto decoded = qp::decode_control_record(*bytes);
    EXPECT_TRUE(decoded) << decoded.error().message();
    return *decoded;
}

qp::ColumnWaterUpdate through_wire_water(const qp::ColumnWaterUpdate& update) {
    return std::get<qp::ColumnWaterUpdate>(through_wire(qp::ControlRecord{update}));
}

TEST_F(ServedWorldTest, TheArenaStartsAliveWithGroundUnderTheSpawn) {
    const ServedWorld& w = *s_world;
    EXPECT_GT(w.planted(), 20u);
    ASSERT_TRUE(w.world().water().has_value());
    ASSERT_TRUE(w.world().vegetation().has_value());
    const auto& terrain = w.world().terrain().volume;
    const auto ground = w.spawn_ground();
    EXPECT_TRUE(terrain.sample(ground)->is_solid());
    EXPECT_TRUE(terrain.sample({ground.x, ground.y + 1, ground.z})->is_empty());
    EXPECT_TRUE(terrain.sample({ground.x, ground.y + 8, ground.z})->is_empty());
    EXPECT_DOUBLE_EQ(w.spawn()[1], static_cast<double>(ground.y + 1) * 0.25);
    // Its day is the one the client is told to draw, so noon on screen is noon in the cold.
    const quarn_core::DayClock told = client_day_clock(kDefaultDaySeconds);
    EXPECT_EQ(w.world().day_length() * 1000 / 60, told.day_length_s);
    EXPECT_EQ(told.day_length_s, 1'200'000u);
    EXPECT_TRUE(told.is_valid());
}

TEST_F(ServedWorldTest, AReplicaFedTheRecordsReachesTheServersHashAfterEveryCommit) {
    ServedWorld& w = *s_world;
    auto replica = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    ASSERT_EQ(replica.world_hash(), w.world_hash());
    ASSERT_TRUE(w.join(kPlayer));
    std::map<qp::WireTag, std::size_t> kinds;
    std::optional<qp::WorldItem> camp_fire;
    for (const auto& record : w.catch_up(kPlayer)) {
        const qp::ControlRecord decoded = through_wire(record);
        ++kinds[qp::control_record_tag(decoded)];
        if (const auto* items = std::get_if<qp::WorldItemUpdate>(&decoded))
            for (const auto& item : items->items)
                if (item.id == kCampFireId)
                    camp_fire = item;
    }
    // The camp fire burns a few metres from the spawn, on the ground.
    ASSERT_TRUE(camp_fire.has_value());
    ASSERT_TRUE(w.camp_fire().has_value());
    EXPECT_EQ(camp_fire->item, kFirePitItem);
    EXPECT_EQ(camp_fire->fuel, std::optional<float>(kCampFireFuelS));
    const double camp_distance = std::hypot(camp_fire->position[0] - w.spawn()[0], camp_fire->position[2] - w.spawn()[2]);
    EXPECT_GE(camp_distance, 1.9);
    EXPECT_LE(camp_distance, 3.0);
    EXPECT_LE(std::abs(camp_fire->position[1] - w.spawn()[1]), 1.0);
    EXPECT_EQ(kinds[qp::WireTag::WeatherSnapshot], 1u);
    EXPECT_GE(kinds[qp::WireTag::VegetationSnapshot], 1u);
    EXPECT_GE(kinds[qp::WireTag::CreatureSpawn], 1u);
    EXPECT_EQ(kinds[qp::WireTag::PlayerHealth], 1u);

    qp::InputFrame walk;
    walk.entity = kPlayer;
    walk.seq = 1;
    walk.movement = {0.0f, 0.0f, -1.0f};
    walk.view_dir = {0.0f, 0.0f, -1.0f};

    std::map<std::uint64_t, qp::ActionOutcome> answers;
    const auto g = w.spawn_ground();
    const auto top_solid = [&] {
        std::int64_t y = g.y + 8;
        while (y > 0 && w.world().terrain().volume.sample({g.x, y, g.z})->is_empty())
            --y;
        return y;
    };
    // The client's water windows, fed the catch-up's and then every tick's updates.
    qp::ColumnWaterWindows water;
    for (const auto& record : w.catch_up(kPlayer))
        if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            ASSERT_TRUE(water.apply_update(*update));
        }
    std::int64_t hole_bottom = 0;
    std::uint64_t applied = 0, motion_of_player = 0;
    quarn_ecology::living::VegetationVisual visual;
    qp::VegetationKeyframeAssembler assembler;
    for (int t = 0; t < 660; ++t) {
        walk.seq = static_cast<std::uint64_t>(t + 1);
        // A second and a half of walking takes the player off the spawn and leaves it in reach.
        if (t == 90)
            walk.movement = {0.0f, 0.0f, 0.0f};
        w.input(kPlayer, walk);
        // The cut at the spawn's ground, once the player has walked off it.
        if (t == 300) {
            const auto refused = w.action(kPlayer, cut_at(41, w.spawn_ground(), 2));
            ASSERT_FALSE(refused.has_value()) << std::get<qp::ActionOutcome::Rejected>(refused->outcome.value).reason;
        }
        // A placement aimed from above the spawn at the bottom of that hole, a stone block from the pack.
        if (t == 420) {
            qp::ActionRequest place;
            place.request_id = 42;
            place.kind = qp::ActionKind::UseItem;
            place.tool = items::kStoneBlock;
            place.aim_origin_m = {w.spawn()[0], w.spawn()[1] + 1.5, w.spawn()[2]};
            place.aim_dir = {0.0f, -1.0f, 0.0f};
            hole_bottom = top_solid();
            ASSERT_LT(hole_bottom, g.y) << "the cut made a hole";
            const auto refused = w.action(kPlayer, place);
            ASSERT_FALSE(refused.has_value()) << std::get<qp::ActionOutcome::Rejected>(refused->outcome.value).reason;
        }
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records) {
            const qp::ControlRecord record = through_wire(outbound.record);
            if (outbound.to && *outbound.to != kPlayer)
                continue;
            ++kinds[qp::control_record_tag(record)];
            if (const auto* tx = std::get_if<qp::TopologyTransaction>(&record)) {
                const auto outcome = replica.apply_transaction(*tx);
                ASSERT_TRUE(std::holds_alternative<quarn_replica::TransactionOutcome::Applied>(outcome.value))
                    << "tick " << out->tick << " outcome " << outcome.value.index();
                ++applied;
            } else if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
                const auto applied = water.apply_update(*update);
                ASSERT_TRUE(applied) << "tick " << out->tick << ": " << applied.error().message();
            } else if (const auto* status = std::get_if<qp::ActionStatus>(&record)) {
                answers[status->request_id] = status->outcome;
            } else if (const auto* chunk = std::get_if<qp::VegetationSnapshot>(&record)) {
                auto joined = assembler.push(*chunk);
                ASSERT_TRUE(joined) << joined.error().message();
                if (*joined) {
                    auto decoded = quarn_ecology::living::decode_vegetation_visual(**joined);
                    ASSERT_TRUE(decoded) << decoded.error().message();
                    visual = std::move(*decoded);
                }
            }
        }
        for (const auto& m : out->motion)
            motion_of_player += m.entity == kPlayer ? 1 : 0;
        if (out->commits > 0) {
            ASSERT_EQ(replica.world_hash(), w.world_hash()) << "tick " << out->tick;
        }
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(answers[41].value));
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(answers[42].value));
    // The stone lies on the hole's bottom, in the cell the aim passed last.
    EXPECT_EQ(top_solid(), hole_bottom + 1);
    EXPECT_EQ(w.world().terrain().volume.sample({g.x, hole_bottom + 1, g.z})->material, 1);
    EXPECT_GT(applied, 1u) << "the cut and the growth of the trees";
    EXPECT_EQ(motion_of_player, 660u);
    EXPECT_GT(visual.plant_count(), 0u);
    EXPECT_GE(kinds[qp::WireTag::WeatherSnapshot], 11u);
    EXPECT_GE(kinds[qp::WireTag::CreatureMotionFrame], 100u);
    EXPECT_GT(kinds[qp::WireTag::ColumnWaterUpdate], 0u) << "the lakes and rivers";
    EXPECT_GE(kinds[qp::WireTag::WorldItemUpdate], 11u) << "the camp fire's fuel, once a second";
    EXPECT_GT(water.full_updates(), 0u);
    EXPECT_GT(water.delta_updates(), 0u) << "changed windows go out as deltas";

    // A late joiner's catch-up gives it the windows every other client holds, under the same
    // sequences, so the next deltas apply to both.
    qp::ColumnWaterWindows late;
    for (const auto& record : w.catch_up(kOther))
        if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            ASSERT_TRUE(late.apply_update(through_wire_water(*update)));
        }
    const auto same_windows = [&] {
        ASSERT_EQ(late.tile_keys(), water.tile_keys());
        for (const auto& [key, windows] : water.tiles())
            for (std::uint8_t k = 0; k < 8; ++k) {
                EXPECT_EQ(late.get(key.tile_x, key.tile_z, k), water.get(key.tile_x, key.tile_z, k));
                if (windows[k].sequence) {
                    EXPECT_EQ(late.tiles().at(key)[k].sequence, windows[k].sequence);
                }
            }
    };
    same_windows();
    const std::uint64_t deltas_before = water.delta_updates();
    for (int t = 0; t < 120; ++t) {
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records)
            if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&outbound.record)) {
                ASSERT_TRUE(water.apply_update(*update));
                ASSERT_TRUE(late.apply_update(*update));
            }
    }
    same_windows();
    EXPECT_GE(water.delta_updates(), deltas_before);
    std::printf("records over the run:");
    for (const auto& [tag, n] : kinds)
        std::printf(" %u:%zu", static_cast<unsigned>(tag), n);
    std::printf("\n");
    const auto& feet = w.world().players().at(kPlayer).motor.position;
    EXPECT_GT(std::hypot(feet[0] - w.spawn()[0], feet[2] - w.spawn()[2]), 1.0) << "the input walked the player";
    EXPECT_TRUE(w.leave(kPlayer));
    EXPECT_FALSE(w.leave(kPlayer));
    EXPECT_EQ(w.world().players().count(kPlayer), 0u);
}

// A snowy world in winter: snow settles and goes out as snow frames, and the replica keeps the
// server's hash through the commits of the ice and the trees.
TEST(ServedWinterWorld, SnowFramesGoOutAndTheReplicaKeepsTheHash) {
    ArenaOptions options;
    options.season = quarn_ecology::living::SeasonOfYear::Winter;
    options.snowy = true;
    options.seed = 2;  // its first spell is snow
    auto started = ServedWorld::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld& w = *started;
    auto replica = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    std::map<qp::WireTag, std::size_t> kinds;
    for (int t = 0; t < 2400; ++t) {
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records) {
            const qp::ControlRecord record = through_wire(outbound.record);
            ++kinds[qp::control_record_tag(record)];
            if (const auto* tx = std::get_if<qp::TopologyTransaction>(&record)) {
                ASSERT_TRUE(std::holds_alternative<quarn_replica::TransactionOutcome::Applied>(replica.apply_transaction(*tx).value));
            }
        }
        if (out->commits > 0) {
            ASSERT_EQ(replica.world_hash(), w.world_hash()) << "tick " << out->tick;
        }
    }
    EXPECT_GT(kinds[qp::WireTag::SnowSurfaceFrame], 0u);
}

// Seed 9 has a lake beside the spawn. A player who walks east into it swims: the players phase
// floats it with its feet 1.25 m under the surface, and the motion the others receive says so
// (not grounded, feet that deep), which is all a client needs to play its swim clip.
TEST(ServedLake, APlayerWhoWalksIntoTheLakeSwimsForTheOthers) {
    auto started = ServedWorld::start(ArenaOptions{.seed = 9});
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld& w = *started;
    ASSERT_TRUE(w.join(kPlayer));
    qp::InputFrame input;
    input.entity = kPlayer;
    input.view_dir = {0.0f, 0.0f, -1.0f};
    std::optional<qp::MotionSnapshot> last;
    for (int t = 0; t < 300; ++t) {
        input.seq = static_cast<std::uint64_t>(t + 1);
        // A second and a half eastwards (yaw 0 looks along -z, +x is to its right), then still.
        input.movement = {t < 90 ? 1.0f : 0.0f, 0.0f, 0.0f};
        w.input(kPlayer, input);
        const auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& m : out->motion)
            if (m.entity == kPlayer) {
                // As the others read it: through its datagram form.
                const auto bytes = qp::encode_record(m, qp::kDatagramCap, "datagram");
                ASSERT_TRUE(bytes) << bytes.error().message();
                auto decoded = qp::decode_record<qp::MotionSnapshot>(*bytes, qp::kDatagramCap);
                ASSERT_TRUE(decoded) << decoded.error().message();
                last = *decoded;
            }
    }
    ASSERT_TRUE(last.has_value());
    const auto& feet = last->pose.translation;
    const auto column_x = static_cast<std::int64_t>(std::floor(feet[0] * 4.0));
    const auto column_z = static_cast<std::int64_t>(std::floor(feet[2] * 4.0));
    const double surface = w.world().vegetation()->columns.water_level_at(column_x, column_z) * 0.25;
    EXPECT_GT(feet[0] - w.spawn()[0], 3.0) << "the walk reached the water";
    ASSERT_GT(surface, feet[1]) << "the feet are under the lake's surface";
    EXPECT_NEAR(surface - feet[1], 1.25, 0.1) << "afloat at the swimming depth, not standing on the bottom";
    EXPECT_FALSE(last->grounded);
    EXPECT_LT(std::fabs(last->linear_velocity[1]), 0.2f) << "held at that depth";
}

struct Refusal {
    const char* name;
    qp::ActionRequest request;
    const char* reason_prefix;
};

TEST_F(ServedWorldTest, HostileActionsAreRefusedWithAReasonAndCommitNothing) {
    ServedWorld& w = *s_world;
    ASSERT_TRUE(w.join(kOther));
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    auto extreme = cut_at(1, {0, 0, 0}, 1);
    extreme.brush.centre = {kMax, kMin, kMax};
    auto huge = cut_at(2, w.spawn_ground(), 0);
    huge.brush.radius = qp::ActionBrush::kMaxRadius;
    auto negative = cut_at(3, w.spawn_ground(), 0);
    negative.brush.radius = -1;
    auto far_aim = cut_at(4, {0, 0, 0}, 1);
    far_aim.brush.centre = {0, 0, 0};
    far_aim.aim_origin_m = {1e300, -1e300, 1e300};
    auto no_aim = cut_at(5, {0, 0, 0}, 1);
    no_aim.brush.centre = {0, 0, 0};
    no_aim.aim_origin_m = {w.spawn()[0], w.spawn()[1] + 1.5, w.spawn()[2]};
    no_aim.aim_dir = {0.0f, 1.0f, 0.0f};
    auto body = cut_at(6, w.spawn_ground(), 1);
    body.target.value = qp::ActionTarget::Body{kMax};
    auto torch = cut_at(7, w.spawn_ground(), 1);
    torch.kind = qp::ActionKind::Place;
    auto nan = cut_at(8, w.spawn_ground(), 1);
    nan.aim_dir = {std::nanf(""), 0.0f, 0.0f};
    auto tool = cut_at(9, w.spawn_ground(), 1);
    tool.tool = 999;
    const Refusal cases[] = {
        {"i64 extremes", extreme, "rejected: the target is outside the arena"},
        {"huge radius", huge, "rejected: radius 256 is outside 0..=8 cells"},
        {"negative radius", negative, "rejected: radius"},
        {"aim from far away", far_aim, "rejected: the aim starts outside the arena"},
        {"aim at the sky", no_aim, "rejected: the aim meets no terrain within reach"},
        {"unknown body", body, "rejected: unknown body"},
        {"torch from the scripted tool", torch, "rejected: tool 0 places nothing"},
        {"not finite", nan, "rejected: "},
        {"unknown tool", tool, "rejected: tool 999 does not dig"},
    };
    const std::uint64_t waiting = w.world().intents().pending_count();
    for (const Refusal& c : cases) {
        const auto answer = w.action(kOther, c.request);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->request_id, c.request.request_id) << c.name;
        const auto* rejected = std::get_if<qp::ActionOutcome::Rejected>(&answer->outcome.value);
        ASSERT_NE(rejected, nullptr) << c.name;
        EXPECT_EQ(rejected->reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << rejected->reason;
    }
    EXPECT_EQ(w.world().intents().pending_count(), waiting) << "refused actions queue nothing";
    EXPECT_EQ(w.action(kPlayer + 1000, cut_at(10, w.spawn_ground(), 1))->outcome,
              (qp::ActionOutcome{qp::ActionOutcome::Rejected{"rejected: not in the world"}}));
    // A flood within one second: eight wait, the rest are throttled, then refused outright.
    do {
        ASSERT_TRUE(w.tick());
    } while (w.tick_count() % 60 != 0);
    std::size_t queued = 0, throttled = 0, refused = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
        const auto answer = w.action(kOther, cut_at(100 + i, {w.spawn_ground().x + 8, w.spawn_ground().y - 12, w.spawn_ground().z}, 1));
        if (!answer) {
            ++queued;
            continue;
        }
        const auto& reason = std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason;
        (reason.rfind("throttled", 0) == 0 ? throttled : refused) += 1;
    }
    EXPECT_EQ(queued, kPendingActionsPerPlayer);
    EXPECT_GT(throttled, 0u);
    EXPECT_EQ(refused, 40 - kActionsPerSecond);
    // The queued ones commit (deep underground, out of everyone's way) and are all answered.
    std::size_t committed = 0;
    for (int t = 0; t < 120; ++t) {
        const auto out = w.tick();
        ASSERT_TRUE(out);
        for (const auto& outbound : out->records)
            if (const auto* s = std::get_if<qp::ActionStatus>(&outbound.record); s && outbound.to == kOther) {
                committed += std::holds_alternative<qp::ActionOutcome::Committed>(s->outcome.value) ? 1 : 0;
                if (const auto* r = std::get_if<qp::ActionOutcome::Rejected>(&s->outcome.value))
                    ADD_FAILURE() << r->reason;
            }
    }
    EXPECT_EQ(committed, kPendingActionsPerPlayer) << w.world().intents().pending_count();
    EXPECT_TRUE(w.leave(kOther));
}

TEST_F(ServedWorldTest, TheJoinOfATakenEntityOrOneTooManyIsRefused) {
    ServedWorld& w = *s_world;
    ASSERT_TRUE(w.tick());
    const std::size_t before = w.player_count();
    std::size_t joined = 0;
    for (std::uint64_t i = 0; i < kMaxPlayers + 2; ++i)
        joined += w.join((std::uint64_t{1} << 48) | (1000 + i)) ? 1 : 0;
    EXPECT_EQ(before + joined, kMaxPlayers);
    EXPECT_EQ(w.join((std::uint64_t{1} << 48) | 1000).error(), JoinRefusal::Taken);
    EXPECT_EQ(message(JoinRefusal::Full), "the world is full (64 players)");
    for (std::uint64_t i = 0; i < kMaxPlayers + 2; ++i)
        (void)w.leave((std::uint64_t{1} << 48) | (1000 + i));
    ASSERT_TRUE(w.tick());
    EXPECT_EQ(w.player_count(), before);
}

} // namespace
} // namespace brimlet_server

namespace brimlet_server {
namespace {

TEST(ServedArena, ASideTheGeneratorRefusesIsSaid) {
    for (const std::uint32_t side : {100u, 4128u}) {
        const auto started = ServedWorld::start(ArenaOptions{.seed = 1, .side = side});
        ASSERT_FALSE(started) << side;
        EXPECT_EQ(started.error().message(), "arena generation failed: arena size " + std::to_string(side) +
                                                 " cells must be a multiple of 32 in 128..=4096");
    }
}

TEST(ServedArena, EachColumnIsBedrockStoneSubsoilAndItsClassTop) {
    // Meadow (0) with ground height 10: bedrock, stone, four of dirt, grass, then air.
    const std::vector<quarn_voxel::MaterialId> expected{210, 1, 1, 1, 1, 2, 2, 2, 2, 10, 0, 0};
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(expected.size()); ++y)
        EXPECT_EQ(column_material(0, 10, y), expected[static_cast<std::size_t>(y)]) << y;
    EXPECT_EQ(column_material(10, 10, 9), 217) << "snow on the Snow class";
    EXPECT_EQ(column_material(200, 10, 9), column_material(12, 10, 9)) << "a class past the table reads as the last";
}

} // namespace
} // namespace brimlet_server
