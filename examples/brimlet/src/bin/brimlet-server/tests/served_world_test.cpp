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
#include <vector>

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
// The player keys in this file all set bit 48 and differ in the low bits. Tests that need more
// players use other low numbers, such as 20, 50 or 1000 upwards, to stay clear of these two.
constexpr std::uint64_t kPlayer = (std::uint64_t{1} << 48) | 7;
constexpr std::uint64_t kOther = (std::uint64_t{1} << 48) | 8;

// One world for the suite: starting one generates the arena and plants it.
class ServedWorldTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, and the tests then share the world. Holes, blocks
    // and the tick count carry over from one test to the next, so a test must let its players
    // leave and must not count on untouched ground or a certain tick.
    static void SetUpTestSuite() {
        auto started = ServedWorld::start(ArenaOptions{});
        ASSERT_TRUE(started) << started.error().message();
        s_world = new ServedWorld(std::move(*started));
        // The suite cuts with the admin hammer.
        s_world->allow_admin(true);
    }
    static void TearDownTestSuite() {
        delete s_world;
        s_world = nullptr;
    }
    static ServedWorld* s_world;
};
ServedWorld* ServedWorldTest::s_world = nullptr;

// Builds a hammer cut around the middle of a cell, with 256 brush units to a cell: cell 3 gives
// 896, and a radius of two cells gives 512. A radius of 0 stays 0 and is used for cutting single
// cells. The id serves as both request id and sequence. Tests change single fields of the result
// to get other requests.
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
    // What is returned is the decoded copy, not the argument, so a field that the codec dropped or
    // changed would show up in the replica or the checks that follow.
    auto bytes = qp::encode_control_record(record);
    EXPECT_TRUE(bytes) << bytes.error().message();
    auto decoded = qp::decode_control_record(*bytes);
    EXPECT_TRUE(decoded) << decoded.error().message();
    return *decoded;
}

// Wraps the update as a control record for the trip and unwraps it again; std::get throws if
// another kind came back.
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
    // The spawn's ground cell is the topmost solid one, and the cell eight above it, two metres
    // up, is empty as well, so there is room to stand.
    EXPECT_TRUE(terrain.sample({ground.x, ground.y + 1, ground.z})->is_empty());
    EXPECT_TRUE(terrain.sample({ground.x, ground.y + 8, ground.z})->is_empty());
    // Cells are a quarter of a metre high and the feet rest on the top face of the ground cell,
    // hence the + 1: with the ground at cell 40 the feet are at 41 * 0.25 = 10.25 m.
    EXPECT_DOUBLE_EQ(w.spawn()[1], static_cast<double>(ground.y + 1) * 0.25);
    // Its day is the one the client is told to draw, so noon on screen is noon in the cold.
    const quarn_core::DayClock told = client_day_clock(kDefaultDaySeconds);
    // The world counts its day in ticks, 60 to a second, while the client's clock value is
    // compared in thousandths of a second: 72,000 ticks * 1000 / 60 = 1,200,000, which is twenty
    // minutes.
    EXPECT_EQ(w.world().day_length() * 1000 / 60, told.day_length_s);
    EXPECT_EQ(told.day_length_s, 1'200'000u);
    EXPECT_TRUE(told.is_valid());
}

// Plays one client from catch-up through 660 ticks of walking, cutting and building. It feeds the
// terrain's transactions to a replica, the water to its windows and the plants to an assembler,
// then brings in a second set of water windows from a late catch-up and checks that both follow
// the same updates.
TEST_F(ServedWorldTest, AReplicaFedTheRecordsReachesTheServersHashAfterEveryCommit) {
    ServedWorld& w = *s_world;
    // The replica starts from the terrain as it stands now, before this test's first tick. A tick
    // in between could commit something the replica never hears of, and the hashes would differ
    // from then on.
    auto replica = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    ASSERT_EQ(replica.world_hash(), w.world_hash());
    ASSERT_TRUE(w.join(kPlayer));
    std::map<qp::WireTag, std::size_t> kinds;
    // Holds a copy of the item, since the decoded record it is found in ends with each turn of the
    // loop.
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
    EXPECT_EQ(camp_fire->item, items::kFirePit);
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

    // Keyed by request id, and a later status replaces an earlier one, so what is left at the end
    // is the last word on each action.
    std::map<std::uint64_t, qp::ActionOutcome> answers;
    const auto g = w.spawn_ground();
    // Looks down the spawn's column from eight cells above its old ground to the first cell that
    // is not empty, stopping at 0. It reads the terrain at the time of the call, so it gives the
    // hole's bottom after the cut and the stone's height after the placement.
    const auto top_solid = [&] {
        std::int64_t y = g.y + 8;
        while (y > 0 && w.world().terrain().volume.sample({g.x, y, g.z})->is_empty())
            --y;
        return y;
    };
    // The client's water windows, fed the catch-up's and then every tick's updates.
    qp::ColumnWaterWindows water;
    // The windows must have the full state before the first tick's updates arrive, because a delta
    // applies only on top of the sequence it follows.
    for (const auto& record : w.catch_up(kPlayer))
        if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            ASSERT_TRUE(water.apply_update(*update));
        }
    std::int64_t hole_bottom = 0;
    std::uint64_t applied = 0, motion_of_player = 0;
    quarn_ecology::living::VegetationVisual visual;
    qp::VegetationKeyframeAssembler assembler;
    // 660 ticks are eleven seconds at 60 ticks a second, which is where the counts of eleven
    // further down come from.
    for (int t = 0; t < 660; ++t) {
        // An input goes in every tick with a rising sequence, starting at 1, even when the player
        // stands still.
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
            // The aim starts 1.5 m above the spawn's feet rather than at the player, who has
            // walked off, and points straight down so that it meets the hole's bottom. No brush is
            // set: the aim alone picks the cell.
            qp::ActionRequest place;
            place.request_id = 42;
            place.kind = qp::ActionKind::UseItem;
            place.tool = items::kStoneBlock;
            place.aim_origin_m = {w.spawn()[0], w.spawn()[1] + 1.5, w.spawn()[2]};
            place.aim_dir = {0.0f, -1.0f, 0.0f};
            // Measured just before the request goes in, 120 ticks after the cut was asked for; the
            // check at the end expects the stone exactly one cell above this.
            hole_bottom = top_solid();
            ASSERT_LT(hole_bottom, g.y) << "the cut made a hole";
            const auto refused = w.action(kPlayer, place);
            ASSERT_FALSE(refused.has_value()) << std::get<qp::ActionOutcome::Rejected>(refused->outcome.value).reason;
        }
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records) {
            // The trip through the wire comes before the addressee is looked at, so records meant
            // for other players are tried in the codec too.
            const qp::ControlRecord record = through_wire(outbound.record);
            if (outbound.to && *outbound.to != kPlayer)
                continue;
            ++kinds[qp::control_record_tag(record)];
            if (const auto* tx = std::get_if<qp::TopologyTransaction>(&record)) {
                const auto outcome = replica.apply_transaction(*tx);
                // Anything but Applied stops the test at once: a transaction the replica did not
                // take would make every later hash differ and hide where it began.
                ASSERT_TRUE(std::holds_alternative<quarn_replica::TransactionOutcome::Applied>(outcome.value))
                    << "tick " << out->tick << " outcome " << outcome.value.index();
                ++applied;
            } else if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
                const auto applied = water.apply_update(*update);
                ASSERT_TRUE(applied) << "tick " << out->tick << ": " << applied.error().message();
            } else if (const auto* status = std::get_if<qp::ActionStatus>(&record)) {
                answers[status->request_id] = status->outcome;
            } else if (const auto* chunk = std::get_if<qp::VegetationSnapshot>(&record)) {
                // A keyframe may come in several chunks. The push reports an error for a bad chunk
                // and otherwise holds bytes only once the keyframe is whole, so the plants are
                // decoded on completion and not on every chunk.
                auto joined = assembler.push(*chunk);
                ASSERT_TRUE(joined) << joined.error().message();
                if (*joined) {
                    auto decoded = quarn_ecology::living::decode_vegetation_visual(**joined);
                    ASSERT_TRUE(decoded) << decoded.error().message();
                    visual = std::move(*decoded);
                }
            }
        }
        // The server sends the player's motion on each tick, its own included, so 660 ticks must
        // give exactly 660 snapshots.
        for (const auto& m : out->motion)
            motion_of_player += m.entity == kPlayer ? 1 : 0;
        // Compared after all of the tick's records have been applied. Within the loop above, the
        // replica may hold only some of the tick's commits while the server already holds all of
        // them.
        if (out->commits > 0) {
            ASSERT_EQ(replica.world_hash(), w.world_hash()) << "tick " << out->tick;
        }
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(answers[41].value));
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(answers[42].value));
    // The stone lies on the hole's bottom, in the cell the aim passed last.
    EXPECT_EQ(top_solid(), hole_bottom + 1);
    // The material is checked as well as the height, so soil that fell into the hole would not
    // pass for the stone.
    EXPECT_EQ(w.world().terrain().volume.sample({g.x, hole_bottom + 1, g.z})->material,
              *placed_material(items::kStoneBlock));
    EXPECT_GT(applied, 1u) << "the cut and the growth of the trees";
    EXPECT_EQ(motion_of_player, 660u);
    EXPECT_GT(visual.plant_count(), 0u);
    // A snapshot a second over eleven seconds, with the one from the catch-up counted on top.
    EXPECT_GE(kinds[qp::WireTag::WeatherSnapshot], 11u);
    EXPECT_GE(kinds[qp::WireTag::CreatureMotionFrame], 100u);
    EXPECT_GT(kinds[qp::WireTag::ColumnWaterUpdate], 0u) << "the lakes and rivers";
    EXPECT_GE(kinds[qp::WireTag::WorldItemUpdate], 11u) << "the camp fire's fuel, once a second";
    EXPECT_GT(water.full_updates(), 0u);
    EXPECT_GT(water.delta_updates(), 0u) << "changed windows go out as deltas";

    // A late joiner's catch-up gives it the windows every other client holds, under the same
    // sequences, so the next deltas apply to both.
    qp::ColumnWaterWindows late;
    // The catch-up is asked for a key that has not joined this world; the shared windows are the
    // same for whoever asks.
    for (const auto& record : w.catch_up(kOther))
        if (const auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            ASSERT_TRUE(late.apply_update(through_wire_water(*update)));
        }
    // Compares the tiles, then all eight windows of each tile, and the sequences where the first
    // client has one. The lambda refers to both sets of windows, so calling it again after more
    // ticks compares their newer state.
    const auto same_windows = [&] {
        ASSERT_EQ(late.tile_keys(), water.tile_keys());
        for (const auto& [key, windows] : water.tiles())
            for (std::uint8_t k = 0; k < 8; ++k) {
                // Equal contents are not enough on their own: the sequence below must match too,
                // or the next delta would fit one client and not the other.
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
                // The same update goes to both sets of windows, and a refusal by either one ends
                // the test.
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
    // The first leave finds the player and the second does not, so leaving twice is harmless and
    // reported. It also hands the shared world on without this test's player.
    EXPECT_TRUE(w.leave(kPlayer));
    EXPECT_FALSE(w.leave(kPlayer));
    EXPECT_EQ(w.world().players().count(kPlayer), 0u);
}

// A snowy world in winter: snow settles and goes out as snow frames, and the replica keeps the
// server's hash through the commits of the ice and the trees.
TEST(ServedWinterWorld, SnowFramesGoOutAndTheReplicaKeepsTheHash) {
    // Nobody joins this world. The commits come from the world itself, so the test shows that ice
    // and trees reach a client as transactions without any player acting.
    ArenaOptions options;
    options.season = quarn_ecology::living::SeasonOfYear::Winter;
    options.snowy = true;
    options.seed = 2;  // its first spell is snow
    auto started = ServedWorld::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld& w = *started;
    // Taken before the first tick, so that it receives each commit from the start.
    auto replica = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    std::map<qp::WireTag, std::size_t> kinds;
    // 2400 ticks are forty seconds, the time the snow has to fall, settle and be sent.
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
    // Five seconds in all: 90 ticks of walking, then 210 without movement, for the player to come
    // to rest at its floating depth before the last snapshot is judged.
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
                // Overwritten every tick, so after the loop this is the final tick's motion.
                last = *decoded;
            }
    }
    ASSERT_TRUE(last.has_value());
    const auto& feet = last->pose.translation;
    // Four columns to a metre, so 10.6 m is column 42. floor keeps positions below zero right:
    // -0.1 m gives -0.4 and column -1, where a plain cast would give 0.
    const auto column_x = static_cast<std::int64_t>(std::floor(feet[0] * 4.0));
    const auto column_z = static_cast<std::int64_t>(std::floor(feet[2] * 4.0));
    // The water level is counted in cells, hence the quarter metre. It is read at the column where
    // the player ended up, not at the spawn.
    const double surface = w.world().vegetation()->columns.water_level_at(column_x, column_z) * 0.25;
    EXPECT_GT(feet[0] - w.spawn()[0], 3.0) << "the walk reached the water";
    ASSERT_GT(surface, feet[1]) << "the feet are under the lake's surface";
    // With the surface at 10 m, the feet must be between 8.65 and 8.85 m.
    EXPECT_NEAR(surface - feet[1], 1.25, 0.1) << "afloat at the swimming depth, not standing on the bottom";
    EXPECT_FALSE(last->grounded);
    EXPECT_LT(std::fabs(last->linear_velocity[1]), 0.2f) << "held at that depth";
}

// One refused request: a name for the test's messages, the request itself, and the start of the
// reason expected. Only the start is compared, so a reason may go on with details that the case
// does not fix.
struct Refusal {
    const char* name;
    qp::ActionRequest request;
    const char* reason_prefix;
};

// First come single bad requests, each refused at once with its own reason and none queued. Then a
// flood of good requests shows the limits on waiting actions and on actions a second, and those
// that were queued must all commit.
TEST_F(ServedWorldTest, HostileActionsAreRefusedWithAReasonAndCommitNothing) {
    ServedWorld& w = *s_world;
    ASSERT_TRUE(w.join(kOther));
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The largest and smallest 64-bit values as the brush centre: adding a radius to them would
    // overflow, so the position has to be refused before such sums are made.
    auto extreme = cut_at(1, {0, 0, 0}, 1);
    extreme.brush.centre = {kMax, kMin, kMax};
    auto huge = cut_at(2, w.spawn_ground(), 0);
    huge.brush.radius = qp::ActionBrush::kMaxRadius;
    auto negative = cut_at(3, w.spawn_ground(), 0);
    negative.brush.radius = -1;
    auto far_aim = cut_at(4, {0, 0, 0}, 1);
    // cut_at puts the centre in the middle of cell 0, which is 128 and not 0. Both requests that
    // are to be refused for their aim set the brush centre back to zero.
    far_aim.brush.centre = {0, 0, 0};
    far_aim.aim_origin_m = {1e300, -1e300, 1e300};
    auto no_aim = cut_at(5, {0, 0, 0}, 1);
    no_aim.brush.centre = {0, 0, 0};
    // The origin is a good one, 1.5 m above the spawn's feet, so that only the upward direction is
    // at fault in this case.
    no_aim.aim_origin_m = {w.spawn()[0], w.spawn()[1] + 1.5, w.spawn()[2]};
    no_aim.aim_dir = {0.0f, 1.0f, 0.0f};
    auto body = cut_at(6, w.spawn_ground(), 1);
    body.target.value = qp::ActionTarget::Body{kMax};
    auto torch = cut_at(7, w.spawn_ground(), 1);
    // Only the kind changes and the tool stays the hammer, which digs but places nothing; the
    // reason names it as tool 0.
    torch.kind = qp::ActionKind::Place;
    auto nan = cut_at(8, w.spawn_ground(), 1);
    // A direction that is not a number compares false with every bound, so it needs a check of its
    // own. The case fixes only that it is refused, not the wording.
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
    // Counted before the cases and again after them; the difference must be nothing, whatever was
    // already waiting in the shared world.
    const std::uint64_t waiting = w.world().intents().pending_count();
    for (const Refusal& c : cases) {
        const auto answer = w.action(kOther, c.request);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->request_id, c.request.request_id) << c.name;
        const auto* rejected = std::get_if<qp::ActionOutcome::Rejected>(&answer->outcome.value);
        ASSERT_NE(rejected, nullptr) << c.name;
        // rfind with position 0 looks for the prefix at the very start of the reason and nowhere
        // else.
        EXPECT_EQ(rejected->reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << rejected->reason;
    }
    EXPECT_EQ(w.world().intents().pending_count(), waiting) << "refused actions queue nothing";
    // This key has not joined, so an otherwise good cut is refused because of who asks.
    EXPECT_EQ(w.action(kPlayer + 1000, cut_at(10, w.spawn_ground(), 1))->outcome,
              (qp::ActionOutcome{qp::ActionOutcome::Rejected{"rejected: not in the world"}}));
    // A flood within one second: eight wait, the rest are throttled, then refused outright.
    do {
        // Runs on to a tick count divisible by 60, the start of a second, and ticks at least once:
        // from 125 it goes to 180. All forty requests below then fall into one second, with none
        // of its allowance used up by the cases above.
        ASSERT_TRUE(w.tick());
    } while (w.tick_count() % 60 != 0);
    std::size_t queued = 0, throttled = 0, refused = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
        // All forty ask for the same cell, twelve below the spawn's ground and eight to the side.
        // With eight waiting places and thirty actions a second, 8 are queued, 22 are throttled
        // and 10 are refused.
        const auto answer = w.action(kOther, cut_at(100 + i, {w.spawn_ground().x + 8, w.spawn_ground().y - 12, w.spawn_ground().z}, 1));
        if (!answer) {
            ++queued;
            continue;
        }
        // The reason's first word tells the two limits apart: too many waiting reads "throttled",
        // and the rest counts as refused outright.
        const auto& reason = std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason;
        (reason.rfind("throttled", 0) == 0 ? throttled : refused) += 1;
    }
    EXPECT_EQ(queued, kPendingActionsPerPlayer);
    EXPECT_GT(throttled, 0u);
    EXPECT_EQ(refused, 40 - kActionsPerSecond);
    // The queued ones commit (deep underground, out of everyone's way) and are all answered.
    std::size_t committed = 0;
    // Two seconds of ticks are plenty for eight cuts. A queued action that is refused now fails
    // the test, since it had already been taken.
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

// Tries two more joins than the world can hold, so the limit is reached whatever number of players
// was there before.
TEST_F(ServedWorldTest, TheJoinOfATakenEntityOrOneTooManyIsRefused) {
    ServedWorld& w = *s_world;
    // A tick before counting, and another before the count at the end, so both are taken in the
    // same state.
    ASSERT_TRUE(w.tick());
    const std::size_t before = w.player_count();
    std::size_t joined = 0;
    for (std::uint64_t i = 0; i < kMaxPlayers + 2; ++i)
        joined += w.join((std::uint64_t{1} << 48) | (1000 + i)) ? 1 : 0;
    EXPECT_EQ(before + joined, kMaxPlayers);
    // The world is full at this point, yet the answer is Taken: a key already in use is reported
    // ahead of the lack of room.
    EXPECT_EQ(w.join((std::uint64_t{1} << 48) | 1000).error(), JoinRefusal::Taken);
    EXPECT_EQ(message(JoinRefusal::Full), "the world is full (64 players)");
    // Goes over all the keys that were tried. For those whose join was refused, leave returns
    // false, which is why its result is dropped.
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
    // The two sides break different rules: 100 is no multiple of 32 and too small, while 4128 is
    // 129 * 32 and only too large.
    for (const std::uint32_t side : {100u, 4128u}) {
        const auto started = ServedWorld::start(ArenaOptions{.seed = 1, .side = side});
        ASSERT_FALSE(started) << side;
        EXPECT_EQ(started.error().message(), "arena generation failed: arena size " + std::to_string(side) +
                                                 " cells must be a multiple of 32 in 128..=4096");
    }
}

// The expected list is read by height: index 0 is the bedrock, 1 to 4 stone, 5 to 8 dirt and 9 the
// grass. A ground height of 10 therefore means ten filled cells, with the top one at 9 and air
// from 10 up.
TEST(ServedArena, EachColumnIsBedrockStoneSubsoilAndItsClassTop) {
    // Meadow (0) with ground height 10: bedrock, stone, four of dirt, grass, then air.
    const std::vector<quarn_voxel::MaterialId> expected{210, 1, 1, 1, 1, 2, 2, 2, 2, 10, 0, 0};
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(expected.size()); ++y)
        EXPECT_EQ(column_material(0, 10, y), expected[static_cast<std::size_t>(y)]) << y;
    EXPECT_EQ(column_material(10, 10, 9), 217) << "snow on the Snow class";
    // Class 200 is beyond the table, and 12 is its last entry, so both must give the same top
    // cell.
    EXPECT_EQ(column_material(200, 10, 9), column_material(12, 10, 9)) << "a class past the table reads as the last";
}

// A world of its own for each game test: they dig shafts and light fires at the spawn, most with
// the admin hammer.
ServedWorld fresh_world(bool admin = true) {
    auto started = ServedWorld::start(ArenaOptions{});
    EXPECT_TRUE(started) << started.error().message();
    // Tests that pass false play with the starting pack and its tools alone, without the hammer or
    // admin requests.
    started->allow_admin(admin);
    return std::move(*started);
}

// Ticks until the answer to `request_id` reaches `player` (at most `ticks`).
std::optional<qp::ActionOutcome> answer_of(ServedWorld& w, std::uint64_t player, std::uint64_t request_id,
                                           int ticks = 120) {
    // Ticks the world and drops all that is sent but the one answer, returning as soon as it is
    // found. A test that feeds a replica cannot use this, as the transactions of these ticks would
    // be lost. After the last tick without an answer it returns nothing.
    for (int t = 0; t < ticks; ++t) {
        auto out = w.tick();
        EXPECT_TRUE(out);
        for (const auto& outbound : out->records)
            if (const auto* s = std::get_if<qp::ActionStatus>(&outbound.record);
                s && outbound.to == player && s->request_id == request_id)
                return s->outcome;
    }
    return std::nullopt;
}

// The request's answer: at once for a refusal or a torch, else from the ticks.
std::optional<qp::ActionOutcome> act(ServedWorld& w, std::uint64_t player, const qp::ActionRequest& r) {
    // The world may have moved on by up to 120 ticks when this returns, or not at all if the
    // answer came at once. Tests that compare fuel or positions around an action have to allow for
    // that.
    if (auto at_once = w.action(player, r))
        return at_once->outcome;
    return answer_of(w, player, r.request_id);
}

// Turns any answer into one string, so a test can compare it in one line and a failure shows the
// server's own reason. A missing answer reads "no answer", and an outcome that is neither refused
// nor committed reads "accepted".
std::string reason_of(const std::optional<qp::ActionOutcome>& o) {
    if (!o)
        return "no answer";
    if (const auto* r = std::get_if<qp::ActionOutcome::Rejected>(&o->value))
        return r->reason;
    return std::holds_alternative<qp::ActionOutcome::Committed>(o->value) ? "committed" : "accepted";
}

// An aimed request from the player's eye, as the window sends it.
qp::ActionRequest aimed(const ServedWorld& w, std::uint64_t player, std::uint64_t id, qp::ActionKind kind,
                        std::uint16_t tool, std::array<float, 3> dir) {
    // The player must be in the world, as at() throws otherwise. The origin is taken from where
    // the player stands now, so a request kept and sent later still aims from the old place. The
    // brush is left unset, which leaves the choice of the cell to the aim.
    const auto& feet = w.world().players().at(player).motor.position;
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = kind;
    r.tool = tool;
    r.aim_origin_m = {feet[0], feet[1] + kEyeHeightM, feet[2]};
    r.aim_dir = dir;
    return r;
}

// Lets the world run without looking at its records. A failed tick ends this helper and marks the
// test as failed, but the calling test goes on.
void settle(ServedWorld& w, int ticks) {
    for (int t = 0; t < ticks; ++t)
        ASSERT_TRUE(w.tick());
}

// Follows the pack's counts through a whole round of play: digging adds stones, placing and
// lighting take things out, feeding a fire takes a log, crafting makes a block. Each step is
// checked against a count read just before it, not against fixed numbers.
TEST(ServedWorldPlay, TheStartingPackDigsBuildsLightsATorchAndCrafts) {
    ServedWorld w = fresh_world(false);
    ASSERT_TRUE(w.join(kPlayer));
    settle(w, 30);
    // A reference into the world, so every later count through it shows the pack as it is at that
    // moment.
    const PlayerPack& pack = *w.pack(kPlayer);
    const auto start_stones = pack.count(items::kStone);

    // The shovel digs a stone cell under the player's feet; the stone goes into the pack.
    const auto g = w.spawn_ground();
    // Looks for the first stone cell, material 1, from one below the ground down to 23 below, two
    // cells to the side of the spawn. The search stops at the first find.
    std::optional<quarn_voxel::GlobalCell> stone;
    for (std::int64_t y = g.y - 1; y > g.y - 24 && !stone; --y)
        if (w.world().terrain().volume.sample({g.x + 2, y, g.z})->material == 1)
            stone = quarn_voxel::GlobalCell{g.x + 2, y, g.z};
    ASSERT_TRUE(stone.has_value()) << "stone lies under the spawn's soil";
    // A stone per stone cell the dig removed around it.
    const auto stone_cells = [&] {
        // Counts stone in the 27 cells around the target, read anew at each call. The shovel may
        // take more than the one cell aimed at, so the stones gained are worked out from the
        // difference.
        std::uint32_t n = 0;
        for (std::int64_t dz = -1; dz <= 1; ++dz)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx)
                    n += w.world().terrain().volume.sample({stone->x + dx, stone->y + dy, stone->z + dz})->material == 1;
        return n;
    };
    const std::uint32_t stone_before = stone_cells();
    auto shovel = cut_at(1, *stone, 0);
    shovel.tool = items::kShovelTool;
    EXPECT_EQ(reason_of(act(w, kPlayer, shovel)), "committed");
    EXPECT_TRUE(w.world().terrain().volume.sample(*stone)->is_empty());
    EXPECT_GT(stone_before, stone_cells());
    // If 20 of the 27 cells were stone before and 13 are left, the pack must have gained exactly
    // 7.
    EXPECT_EQ(pack.count(items::kStone), start_stones + stone_before - stone_cells());

    // A stone block from the pack, aimed down at the ground beside the feet.
    const std::uint32_t blocks = pack.count(items::kStoneBlock);
    // The direction need not have length 1. It goes 0.6 sideways for each 1 down, so the aim meets
    // level ground beside the feet and the block does not land in the player.
    const auto place = aimed(w, kPlayer, 2, qp::ActionKind::UseItem, items::kStoneBlock, {0.6f, -1.0f, 0.0f});
    EXPECT_EQ(reason_of(act(w, kPlayer, place)), "committed");
    EXPECT_EQ(pack.count(items::kStoneBlock), blocks - 1);

    // T: a fire pit from the pack burns where the aim meets the ground.
    const std::uint32_t pits = pack.count(items::kFirePit);
    const auto torch = aimed(w, kPlayer, 3, qp::ActionKind::Place, qp::kToolTorch, {-0.6f, -1.0f, 0.3f});
    // Lighting a fire is answered by the call itself, with no tick needed, which is why action is
    // used here and not act.
    const auto lit = w.action(kPlayer, torch);
    ASSERT_TRUE(lit.has_value());
    const auto* committed = std::get_if<qp::ActionOutcome::Committed>(&lit->outcome.value);
    ASSERT_NE(committed, nullptr) << reason_of(lit->outcome);
    const auto& fires = w.world().items().records;
    // For a placed item, the id in the committed outcome is the key of its record in the world.
    ASSERT_TRUE(fires.contains(committed->id));
    const auto& fire = fires.at(committed->id);
    EXPECT_EQ(fire.item, items::kFirePit);
    EXPECT_EQ(fire.fire_state, 1u);
    EXPECT_GT(fire.fuel, 0.0f);
    EXPECT_LT(std::hypot(fire.position[0] - w.spawn()[0], fire.position[2] - w.spawn()[2]), 3.0);
    EXPECT_EQ(pack.count(items::kFirePit), pits - 1);
    // A second of burning. The fire is then looked up again by its id rather than read through the
    // earlier reference.
    settle(w, 60);
    EXPECT_GT(w.world().items().records.at(committed->id).fuel, 0.0f) << "it keeps burning";
    // E beside it feeds it a log from the pack; it stays where it burns.
    const auto interact = aimed(w, kPlayer, 5, qp::ActionKind::Interact, qp::kToolHand, {0.0f, 0.0f, -1.0f});
    const std::uint32_t logs = pack.count(items::kLog);
    // Read right before the feeding with no tick in between, so nothing burns away and the gain
    // must be exactly one log's worth.
    const float fuel = w.world().items().records.at(committed->id).fuel;
    const auto fed = w.action(kPlayer, interact);
    ASSERT_TRUE(fed.has_value());
    // The outcome names the fire that was fed, not a new item: E beside a burning fire adds a log
    // and does not pick the fire up, so the fire pits in the pack stay the same.
    EXPECT_EQ(fed->outcome, (qp::ActionOutcome{qp::ActionOutcome::Committed{committed->id}}));
    EXPECT_FLOAT_EQ(w.world().items().records.at(committed->id).fuel, fuel + kFuelPerLogS);
    EXPECT_EQ(pack.count(items::kLog), logs - 1);
    EXPECT_EQ(pack.count(items::kFirePit), pits - 1);
    EXPECT_TRUE(w.world().items().records.contains(kCampFireId));
    // The same request sent again lights another fire, since the pack still has a pit to give.
    ASSERT_EQ(reason_of(act(w, kPlayer, torch)), "committed");

    // Crafting at the revision the pack now has.
    const auto made = w.progression(kPlayer, {9, kServedCatalogVersion, pack.revision(),
                                              {qp::ProgressionAction::Craft{2, 1}}});
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Crafted>(made->outcome.value));
    EXPECT_EQ(pack.count(items::kStoneBlock), blocks);

    // What is not in the pack is not placed.
    for (std::uint64_t id = 10; pack.count(items::kFirePit) > 0; ++id)
        ASSERT_EQ(reason_of(act(w, kPlayer, aimed(w, kPlayer, id, qp::ActionKind::Place, qp::kToolTorch,
                                                  {0.3f, -1.0f, static_cast<float>(id % 5) * 0.2f}))),
                  "committed");
    // The loop above has used up the last pit, so the very request that worked twice before is now
    // refused.
    EXPECT_EQ(reason_of(act(w, kPlayer, torch)), "rejected: the pack holds no fire pit");
    EXPECT_EQ(reason_of(act(w, kPlayer, aimed(w, kPlayer, 30, qp::ActionKind::UseItem, items::kCompass,
                                              {0.0f, -1.0f, 0.0f}))),
              "rejected: compass cannot be placed");
}

// The journal keeps only its newest entries, so a late joiner cannot be given the whole history.
// The test commits more than the journal holds and then shows that the terrain as it is, with the
// commits that follow, is enough.
TEST(ServedWorldPlay, AWorldPlayedLongHoldsItsNewestCommitsAndALateJoinerStillMeetsItsHash) {
    // Eight players cut more single cells than the journal holds, two cells apart under the spawn
    // so that nothing comes loose; then a late joiner takes the world as it is and follows it.
    ServedWorld w = fresh_world();
    // Several players are needed because waiting actions and actions a second are limited for each
    // of them; one alone would take far longer.
    std::vector<std::uint64_t> players;
    for (std::uint64_t p = 0; p < 8; ++p) {
        players.push_back((std::uint64_t{1} << 48) | (20 + p));
        ASSERT_TRUE(w.join(players.back()));
    }
    settle(w, 10);
    const auto g = w.spawn_ground();
    std::vector<quarn_voxel::GlobalCell> cells;
    // Every second cell in each direction: 9 heights with 13 by 13 places give at most 1521 cells,
    // less those that are not solid.
    for (std::int64_t y = g.y - 27; y <= g.y - 11; y += 2)
        for (std::int64_t z = g.z - 12; z <= g.z + 12; z += 2)
            for (std::int64_t x = g.x - 12; x <= g.x + 12; x += 2)
                if (w.world().terrain().volume.sample({x, y, z})->is_solid())
                    cells.push_back({x, y, z});
    // Makes sure there are enough cells to pass the journal's limit by a hundred, before any time
    // is spent on cutting.
    ASSERT_GT(cells.size(), quarn_sim::kJournalKept + 100);
    std::uint64_t id = 0, committed = 0;
    // Index of the next cell to cut. It moves on only when a cut was taken, so a throttled cell is
    // tried again under a new id. The loop stops one short of the end, which leaves a cell uncut
    // for the late joiner's check.
    std::size_t next = 0;
    for (int t = 0; t < 3000 && committed < quarn_sim::kJournalKept + 100; ++t) {
        // A cut a player every other tick, its thirty actions a second; a throttled one comes again.
        for (std::uint64_t player : players)
            if (t % 2 == 0 && next + 1 < cells.size() && !w.action(player, cut_at(++id, cells[next], 0)))
                ++next;
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records)
            if (const auto* status = std::get_if<qp::ActionStatus>(&outbound.record))
                committed += std::holds_alternative<qp::ActionOutcome::Committed>(status->outcome.value);
    }
    ASSERT_GE(committed, quarn_sim::kJournalKept + 100);
    const quarn_sim::Journal& journal = w.world().journal();
    // Exactly full, although at least a hundred more were committed: the oldest entries have gone.
    EXPECT_EQ(journal.entries().size(), quarn_sim::kJournalKept);
    // The sequence keeps counting past dropped entries, and the world's own commits are numbered
    // too, so it can be higher than the players' count.
    EXPECT_GE(journal.high_water().value, committed);
    EXPECT_EQ(journal.entries().back().journal_seq, journal.high_water());

    // The cuts still waiting commit first.
    for (int t = 0, quiet = 0; t < 2000 && quiet < 30; ++t) {
        // Thirty ticks in a row without a commit count as quiet, and a single commit starts the
        // count again. A cut still waiting would otherwise commit after the replica is taken and
        // be mistaken for the one cut the check is about.
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        quiet = out->commits > 0 ? 0 : quiet + 1;
    }

    // The late joiner's baseline is the world as it is, and every later commit applies to it.
    auto replica = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    // Equal hashes at the start show that the baseline is complete without any of the journal.
    ASSERT_EQ(replica.world_hash(), w.world_hash());
    ASSERT_LT(next, cells.size());
    ASSERT_FALSE(w.action(players[0], cut_at(++id, cells[next], 0)));
    std::uint64_t applied = 0;
    // Ends with the tick on which the first transaction arrives; exactly one is expected on it.
    // The hashes are compared right then, before anything else can commit.
    for (int t = 0; t < 120 && applied == 0; ++t) {
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        for (const auto& outbound : out->records)
            if (const auto* tx = std::get_if<qp::TopologyTransaction>(&outbound.record)) {
                ASSERT_TRUE(std::holds_alternative<quarn_replica::TransactionOutcome::Applied>(
                    replica.apply_transaction(*tx).value));
                ++applied;
            }
    }
    ASSERT_EQ(applied, 1u);
    EXPECT_EQ(replica.world_hash(), w.world_hash());
}

// Reach is checked for the hammer too. The distances in the case names come from quarter-metre
// cells: 160 cells are 40 m and 52 cells are 13 m.
TEST(ServedWorldPlay, ActionsBeyondReachOrIntoTheFloorAreRefused) {
    ServedWorld w = fresh_world();
    ASSERT_TRUE(w.join(kPlayer));
    settle(w, 30);
    const auto g = w.spawn_ground();
    auto far_aim = aimed(w, kPlayer, 4, qp::ActionKind::Use, items::kShovelTool, {0.0f, -1.0f, 0.0f});
    // The aim's origin is in metres, not cells, so this adds 40 directly. The direction still
    // points at ground, which leaves the distance from the player as the only fault.
    far_aim.aim_origin_m[0] += 40.0;
    const std::pair<const char*, qp::ActionRequest> cases[] = {
        {"a cut 40 m away", cut_at(1, {g.x + 160, g.y, g.z}, 1)},
        {"a cut 13 m below", cut_at(2, {g.x, g.y - 52, g.z}, 0)},
        {"a fire lit 40 m away", [&] {
             // Starts from a cut to get the brush position and then turns it into lighting a fire
             // at that place.
             auto r = cut_at(3, {g.x, g.y + 1, g.z + 160}, 0);
             r.kind = qp::ActionKind::Place;
             r.tool = qp::kToolTorch;
             return r;
         }()},
        {"an aim from 40 m away", far_aim},
    };
    for (const auto& [name, request] : cases)
        EXPECT_EQ(reason_of(act(w, kPlayer, request)), "rejected: out of reach") << name;
    // Within reach the same cut goes through.
    EXPECT_EQ(reason_of(act(w, kPlayer, cut_at(5, {g.x + 8, g.y - 8, g.z}, 1))), "committed");

    // Thirty cuts straight down at the spawn: the player falls with them, the floor stays.
    std::size_t refused_at_floor = 0;
    // Each cut goes 7 cells deeper with a radius of 4, so neighbouring cuts overlap and the shaft
    // has no layers left across it. The height is held at 0, so the last requests aim right at the
    // floor.
    for (std::uint64_t i = 0; i < 30; ++i) {
        const std::int64_t y = g.y - static_cast<std::int64_t>(i) * 7;
        const auto answer = act(w, kPlayer, cut_at(100 + i, {g.x, std::max<std::int64_t>(y, 0), g.z}, 4));
        refused_at_floor += reason_of(answer) == "rejected: the arena's floor cannot be dug" ? 1 : 0;
        // Gives the player time to fall to the new bottom; from further up, the next cut would be
        // out of reach.
        settle(w, 40);
    }
    EXPECT_GT(refused_at_floor, 0u);
    // Checks the lowest layer over 13 by 13 cells, wider than the shaft, for any gap.
    for (std::int64_t dz = -6; dz <= 6; ++dz)
        for (std::int64_t dx = -6; dx <= 6; ++dx)
            EXPECT_TRUE(w.world().terrain().volume.sample({g.x + dx, 0, g.z + dz})->is_solid()) << dx << "," << dz;
    // The player stands on the floor at the shaft's bottom; it does not fall out and come back.
    settle(w, 120);
    const auto& feet = w.world().players().at(kPlayer).motor.position;
    // The floor is one cell thick, so standing on it puts the feet near 0.25 m. The bounds and the
    // death count together rule out a fall through the floor followed by a return.
    EXPECT_LT(feet[1], 2.0);
    EXPECT_GE(feet[1], 0.2);
    EXPECT_EQ(w.world().players().at(kPlayer).deaths, 0u);

    // A player joining now stands on ground beside the shaft, not over it, and stays there.
    ASSERT_TRUE(w.join(kOther));
    // Copied, because the position is compared with the one three seconds later to show that the
    // player neither fell nor slid.
    const auto placed = w.world().players().at(kOther).motor.position;
    EXPECT_GT(placed[1], w.spawn()[1] - 1.5);
    EXPECT_GT(std::hypot(placed[0] - w.spawn()[0], placed[2] - w.spawn()[2]), 1.0);
    settle(w, 180);
    const auto later = w.world().players().at(kOther).motor.position;
    EXPECT_NEAR(later[1], placed[1], 0.3);
    EXPECT_LT(std::hypot(later[0] - placed[0], later[2] - placed[2]), 0.3);
}

// Unlike a shaft, this pit has a level bottom with room to stand, so finding solid ground is not
// enough to choose a place: its height has to count as well.
TEST(ServedWorldPlay, NoOneIsPlacedInAPitDugAtTheSpawn) {
    ServedWorld w = fresh_world();
    ASSERT_TRUE(w.join(kPlayer));
    settle(w, 30);
    // A bowl two metres deep and four across, level at its bottom, left empty.
    const auto g = w.spawn_ground();
    // A radius of 8 cells is 2 m, as deep as the pit goes below the spawn's ground.
    ASSERT_EQ(reason_of(act(w, kPlayer, cut_at(1, g, 8))), "committed");
    settle(w, 60);
    // The player leaves first, so the spawn is unoccupied and only the pit can be the reason for
    // choosing another place.
    ASSERT_TRUE(w.leave(kPlayer));
    ASSERT_TRUE(w.world().terrain().volume.sample({g.x, g.y - 7, g.z})->is_empty());
    const auto feet = w.free_spawn();
    EXPECT_GT(feet[1], w.spawn()[1] - 1.0) << "on the ground about the pit, not at its bottom";
    EXPECT_GT(std::hypot(feet[0] - w.spawn()[0], feet[2] - w.spawn()[2]), 2.0);
}

// Covers the whole way round: over the edge, below the floor, back near the spawn, and standing
// there for two more seconds.
TEST(ServedWorldPlay, APlayerWhoFallsOutOfTheWorldComesBackOnGroundWithItsPack) {
    ServedWorld w = fresh_world(true);
    ASSERT_TRUE(w.join(kPlayer));
    settle(w, 30);
    // Spends a fire pit first, so the pack differs from a starting one and a pack filled anew on
    // return would be noticed.
    const auto torch = aimed(w, kPlayer, 1, qp::ActionKind::Place, qp::kToolTorch, {0.0f, -1.0f, 0.6f});
    ASSERT_EQ(reason_of(act(w, kPlayer, torch)), "committed");
    const std::uint32_t pits = w.pack(kPlayer)->count(items::kFirePit);
    // Landed on the arena's west edge, it walks off into the void.
    const auto& columns = w.world().vegetation()->columns;
    const std::int64_t z = w.spawn_ground().z;
    const double edge_ground = columns.heights[columns.clamped_index(0, z)] * 0.25;
    // Landing positions are in thousandths of a metre. x = 60 is 6 cm inside the west edge, the
    // height is 5 cm above the ground there, and z is the middle of its cell: cell 40 gives 40 *
    // 250 + 125 = 10,125.
    const std::array<std::int64_t, 3> edge{60, static_cast<std::int64_t>(edge_ground * 1000.0) + 50, z * 250 + 125};
    ASSERT_TRUE(w.admin(kPlayer, {2, {qp::AdminCommand::Land{edge}}}).accepted);
    qp::InputFrame walk;
    walk.entity = kPlayer;
    walk.view_dir = {0.0f, 0.0f, -1.0f};
    walk.movement = {-1.0f, 0.0f, 0.0f};
    std::optional<std::array<double, 3>> back;
    double lowest = 1e9;
    // At most fifteen seconds, ending on the tick that brings the player back.
    for (int t = 0; t < 900 && !back; ++t) {
        walk.seq = static_cast<std::uint64_t>(t + 1);
        w.input(kPlayer, walk);
        auto out = w.tick();
        ASSERT_TRUE(out);
        for (const auto& [player, feet] : out->respawned)
            if (player == kPlayer)
                back = feet;
        // The returns are read before the motion, so on the tick of the return the new position
        // near the spawn does not count towards the lowest point.
        for (const auto& m : out->motion)
            if (m.entity == kPlayer && !back)
                lowest = std::min(lowest, m.pose.translation[1]);
    }
    ASSERT_TRUE(back.has_value()) << "it fell out of the world";
    EXPECT_LT(lowest, -8.0) << "below the arena's floor first";
    EXPECT_LT(std::hypot((*back)[0] - w.spawn()[0], (*back)[2] - w.spawn()[2]), 4.0) << "by the spawn";
    EXPECT_GT((*back)[1], w.spawn()[1] - 1.5) << "on the ground";
    EXPECT_EQ(w.pack(kPlayer)->count(items::kFirePit), pits) << "the pack outlives the fall";
    walk.movement = {0.0f, 0.0f, 0.0f};
    for (int t = 0; t < 120; ++t) {
        // The sequence goes on from the last input of the fall; it does not start again after the
        // return.
        walk.seq += 1;
        w.input(kPlayer, walk);
        ASSERT_TRUE(w.tick());
    }
    EXPECT_NEAR(w.world().players().at(kPlayer).motor.position[1], (*back)[1], 0.3) << "and stays there";
}

// No tick runs between the joins or before the checks, so the spacing has to come from the placing
// itself and not from players pushing each other apart.
TEST(ServedWorldPlay, PlayersJoiningTogetherStandApartOnGround) {
    ServedWorld w = fresh_world();
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < 6; ++i) {
        keys.push_back((std::uint64_t{1} << 48) | (50 + i));
        ASSERT_TRUE(w.join(keys.back()));
    }
    for (std::size_t a = 0; a < keys.size(); ++a) {
        const auto& p = w.world().players().at(keys[a]).motor.position;
        EXPECT_LT(std::hypot(p[0] - w.spawn()[0], p[2] - w.spawn()[2]), 4.0) << "near the spawn";
        // The cell just under the feet: at a height of 10.25 m, floor gives 41 and the cell below
        // is 40.
        const quarn_voxel::GlobalCell under{static_cast<std::int64_t>(std::floor(p[0] * 4.0)),
                                            static_cast<std::int64_t>(std::floor(p[1] * 4.0)) - 1,
                                            static_cast<std::int64_t>(std::floor(p[2] * 4.0))};
        EXPECT_TRUE(w.world().terrain().volume.sample(under)->is_solid()) << "standing on ground";
        // Starts at a + 1, so each pair is compared once and no player with itself.
        for (std::size_t b = a + 1; b < keys.size(); ++b) {
            const auto& q = w.world().players().at(keys[b]).motor.position;
            EXPECT_GE(std::hypot(p[0] - q[0], p[2] - q[2]), kSpawnSpacingM) << a << " and " << b;
        }
    }
}

// The same commands go first to a world that does not allow them, where they all get the same
// refusal. A world that does allow them then accepts the good ones and refuses those whose values
// do not fit.
TEST(ServedWorldPlay, AdminRequestsNeedTheServersLeaveAndThenChangeTheWeather) {
    const qp::AdminCommand commands[] = {
        {qp::AdminCommand::ResetWorld{}},   {qp::AdminCommand::SetSpringLevel{2}},
        {qp::AdminCommand::SetDamGate{true}}, {qp::AdminCommand::Land{{32000, 60000, 32000}}},
        {qp::AdminCommand::SetWeather{qp::WeatherKind::Rain, std::nullopt}}, {qp::AdminCommand::SetSeason{3}},
    };
    ServedWorld closed = fresh_world(false);
    ASSERT_TRUE(closed.join(kPlayer));
    std::uint64_t id = 1;
    for (const auto& command : commands) {
        const auto status = closed.admin(kPlayer, {id, command});
        // The answer must carry the request's id even when refused. The id is raised only after
        // the comparison, so the next command gets the next one.
        EXPECT_EQ(status.request_id, id++);
        EXPECT_FALSE(status.accepted);
        EXPECT_EQ(status.message, kAdminOff);
    }

    ServedWorld open = fresh_world(true);
    ASSERT_TRUE(open.join(kPlayer));
    // Whole seasons passed plus the starting one, wrapped at four: two full seasons from an offset
    // of 1 give season 3. The max keeps a season length of zero from being a division by zero.
    const auto season_of = [](const qp::WeatherState& s) {
        return (s.clock_ms / std::max<std::uint64_t>(s.season_length_ms, 1) + s.season_offset) % 4;
    };
    ASSERT_NE(season_of(open.world().weather()), 3u) << "the world starts in autumn";
    const auto winter = open.admin(kPlayer, {1, {qp::AdminCommand::SetSeason{3}}});
    EXPECT_TRUE(winter.accepted) << winter.message;
    const auto rain = open.admin(kPlayer, {2, {qp::AdminCommand::SetWeather{qp::WeatherKind::Rain, std::nullopt}}});
    EXPECT_TRUE(rain.accepted) << rain.message;
    // The seasons go from 0 to 3, so 4 is the first value to be refused.
    EXPECT_FALSE(open.admin(kPlayer, {3, {qp::AdminCommand::SetSeason{4}}}).accepted);
    EXPECT_FALSE(open.admin(kPlayer, {4, {qp::AdminCommand::SetDamGate{true}}}).accepted) << "no dam here";
    std::optional<qp::WeatherState> told;
    // Weather goes out once a second, so 61 ticks must include one. Only a snapshot without an
    // addressee counts, as the change has to reach all players and not just the one who asked.
    for (int t = 0; t < 61 && !told; ++t) {
        auto out = open.tick();
        ASSERT_TRUE(out);
        for (const auto& outbound : out->records)
            if (const auto* w = std::get_if<qp::WeatherSnapshot>(&outbound.record); w && !outbound.to)
                told = w->state;
    }
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(season_of(*told), 3u);
    EXPECT_EQ(told->kind, qp::WeatherKind::Rain);
    EXPECT_EQ(told->forced_kind, std::optional<qp::WeatherKind>(qp::WeatherKind::Rain));

    // Landing puts the feet where the flight ended.
    const auto g = open.spawn_ground();
    // The middle of a column eight cells from the spawn, two metres above the top of the spawn's
    // ground. Only x and z are checked afterwards.
    const std::array<std::int64_t, 3> mm{(g.x + 8) * 250 + 125, (g.y + 9) * 250, g.z * 250 + 125};
    const auto landed = open.admin(kPlayer, {5, {qp::AdminCommand::Land{mm}}});
    EXPECT_TRUE(landed.accepted) << landed.message;
    const auto& feet = open.world().players().at(kPlayer).motor.position;
    EXPECT_NEAR(feet[0], static_cast<double>(mm[0]) / 1000.0, 0.01);
    EXPECT_NEAR(feet[2], static_cast<double>(mm[2]) / 1000.0, 0.01);
    EXPECT_FALSE(open.admin(kPlayer, {6, {qp::AdminCommand::Land{{-1'000'000, 0, 0}}}}).accepted);
}

// Goes through a reset in the order a server does: the request, a fresh world, the swap and the
// end. It checks what must go (hole, torch, waiting actions), what must stay (players, packs, tick
// count), and that the result runs just like another server's world.
TEST(ServedWorldPlay, AnAdminResetPutsTheWorldBackAsItStartedForEveryPlayer) {
    ServedWorld w = fresh_world(true);
    ASSERT_TRUE(w.join(kPlayer));
    ASSERT_TRUE(w.join(kOther));
    settle(w, 30);
    const qp::Digest32 started = w.world_hash();
    const auto g = w.spawn_ground();

    // A hole at the spawn, a torch beside it and a block laid that has not committed yet.
    EXPECT_EQ(reason_of(act(w, kPlayer, cut_at(1, {g.x + 2, g.y - 1, g.z}, 2))), "committed");
    ASSERT_NE(w.world_hash(), started);
    const auto torch = w.action(kPlayer, aimed(w, kPlayer, 2, qp::ActionKind::Place, qp::kToolTorch, {-0.6f, -1.0f, 0.3f}));
    ASSERT_TRUE(torch && std::holds_alternative<qp::ActionOutcome::Committed>(torch->outcome.value));
    // Counted before the request, since a block leaves the pack when the request is taken and not
    // when it commits. No tick runs before the reset, so the request is still waiting then.
    const std::uint32_t blocks = w.pack(kOther)->count(items::kStoneBlock);
    ASSERT_FALSE(w.action(kOther, aimed(w, kOther, 3, qp::ActionKind::UseItem, items::kStoneBlock, {0.6f, -1.0f, 0.0f})));
    ASSERT_EQ(w.pack(kOther)->count(items::kStoneBlock), blocks - 1) << "the block left with the request";
    // Taken after the cut and the torch, so these counts are not those of a starting pack and show
    // whether the reset keeps what was gained and spent.
    const std::map<std::uint16_t, std::uint32_t> pack_before = {
        {items::kStone, w.pack(kPlayer)->count(items::kStone)}, {items::kFirePit, w.pack(kPlayer)->count(items::kFirePit)}};

    const auto asked = w.admin(kOther, {9, {qp::AdminCommand::ResetWorld{}}});
    EXPECT_TRUE(asked.accepted);
    EXPECT_EQ(asked.message, kResetDone);
    ASSERT_TRUE(w.reset_asked().has_value());
    EXPECT_EQ(w.reset_asked()->player, kOther);
    // One reset at a time: a second request is refused while the first is under way, whoever sends
    // it.
    const auto again = w.admin(kPlayer, {10, {qp::AdminCommand::ResetWorld{}}});
    EXPECT_FALSE(again.accepted);
    EXPECT_EQ(again.message, kResetInFlight);

    const std::uint64_t old_tick = w.tick_count();
    auto fresh = ServedWorld::start(w.options());
    ASSERT_TRUE(fresh) << fresh.error().message();
    // Replaces the world and returns answers for the actions that were still waiting. The caller
    // has to send them on, or those players would never hear about their requests.
    const auto answers = w.reset(std::move(*fresh));
    ASSERT_EQ(answers.size(), 1u) << "the waiting block is answered";
    EXPECT_EQ(answers[0].to, kOther);
    const auto* refused = std::get_if<qp::ActionStatus>(&answers[0].record);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->request_id, 3u);
    EXPECT_EQ(reason_of(refused->outcome), kResetRejected);
    EXPECT_EQ(w.pack(kOther)->count(items::kStoneBlock), blocks) << "and comes back to the pack";
    EXPECT_EQ(w.pack(kPlayer)->count(items::kStone), pack_before.at(items::kStone)) << "packs outlive the world";
    EXPECT_EQ(w.pack(kPlayer)->count(items::kFirePit), pack_before.at(items::kFirePit));

    // The world is a fresh server's, tick for tick, counted on from the old one's tick: no hole,
    // no torch, the camp fire lit.
    ServedWorld twin = fresh_world(true);
    // Equal although this world's tick count is far ahead of the twin's, which has not ticked yet:
    // the hash covers what is in the world, not its tick.
    EXPECT_EQ(w.world_hash(), twin.world_hash());
    // The twin is run for as many ticks and then reset in the same way, so both go on from the
    // same count. What a world does on a tick may hang on its number, so the runs below could not
    // be compared otherwise.
    settle(twin, static_cast<int>(old_tick));
    auto twin_fresh = ServedWorld::start(twin.options());
    ASSERT_TRUE(twin_fresh);
    (void)twin.reset(std::move(*twin_fresh));
    EXPECT_EQ(w.tick_count(), old_tick + 1);
    EXPECT_EQ(twin.tick_count(), w.tick_count());
    EXPECT_TRUE(w.world().terrain().volume.sample({g.x + 2, g.y - 1, g.z})->is_solid());
    // The torch's id came from the old world and must be unknown in the fresh one, while the camp
    // fire, which every start lights, is there.
    EXPECT_FALSE(w.world().items().records.contains(std::get<qp::ActionOutcome::Committed>(torch->outcome.value).id));
    EXPECT_TRUE(w.world().items().records.contains(kCampFireId));
    ASSERT_EQ(w.player_count(), 2u);
    for (const std::uint64_t key : {kPlayer, kOther}) {
        const auto& feet = w.world().players().at(key).motor.position;
        EXPECT_LT(std::hypot(feet[0] - w.spawn()[0], feet[2] - w.spawn()[2]), 4.0) << "by the spawn";
    }
    // Compares the hashes tick by tick. Two players stand in one world and none in the twin, so
    // players who do nothing must not affect them.
    for (int t = 0; t < 60; ++t) {
        auto a = w.tick();
        auto b = twin.tick();
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->tick, b->tick);
        ASSERT_EQ(a->hash, b->hash) << "tick " << a->tick;
    }
    // The next reset waits for this one's end.
    EXPECT_FALSE(w.admin(kPlayer, {11, {qp::AdminCommand::ResetWorld{}}}).accepted);
    // Swapping the world in is not the end of a reset: request 11 above is still refused, and only
    // after this call is request 12 accepted.
    w.end_reset();
    EXPECT_TRUE(w.admin(kPlayer, {12, {qp::AdminCommand::ResetWorld{}}}).accepted);
}

} // namespace
} // namespace brimlet_server
