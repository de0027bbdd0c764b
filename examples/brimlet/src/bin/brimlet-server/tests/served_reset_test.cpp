// A world reset without a network: whatever a client orders the served records by (ticks,
// epochs, sequences, stamps, ids) goes on rising from the old world into the fresh one, and the
// client's own replica takes every record of the fresh world.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_replica/staged_baseline.hpp>

#include <brimlet_server/served_world.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
// Both keys have bit 48 set and differ only in the low bits: 2^48 + 7 and 2^48 + 8. The walker
// sends nothing but movement, while the asker sends the admin requests and the cuts, and its
// catch-up is the one the tests read.
constexpr std::uint64_t kWalker = (std::uint64_t{1} << 48) | 7;
constexpr std::uint64_t kAsker = (std::uint64_t{1} << 48) | 8;
// Ticks before and after the reset: long enough for heavy snow to lie deep enough to be sent.
constexpr int kStretch = 1200;

// The smallest and largest value of each ordering a client keeps, over a stretch of ticks.
class Orderings {
public:
    // The first value under a name becomes both ends of its span, and later ones only widen it: 7,
    // 5, 9 gives {7,7}, {5,7}, {5,9}. A name that was never noted has no entry, which is how the
    // test tells "not sent" from "sent with a low value".
    void note(const std::string& name, std::uint64_t value) {
        auto [it, fresh] = m_span.try_emplace(name, value, value);
        it->second.first = std::min(it->second.first, value);
        it->second.second = std::max(it->second.second, value);
    }
    // A record matches at most one branch, and a kind without a branch leaves no trace. A new
    // record kind that clients order by needs a branch here and its names in the list the first
    // test checks.
    void note(const qp::ControlRecord& record) {
        if (const auto* t = std::get_if<qp::TopologyTransaction>(&record)) {
            note("transaction id", t->id);
            note("transaction tick", t->tick);
            note("transaction sequence", t->seq);
        } else if (const auto* w = std::get_if<qp::WeatherSnapshot>(&record)) {
            note("weather epoch", w->state.epoch);
            note("weather tick", w->state.tick);
        } else if (const auto* s = std::get_if<qp::SnowSurfaceFrame>(&record)) {
            note("snow epoch", s->epoch);
            note("snow tick", s->tick);
            note("snow sequence", s->snapshot_sequence);
        } else if (const auto* u = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            note("water tick", u->tick);
            note("water sequence", u->sequence);
        } else if (const auto* c = std::get_if<qp::CreatureMotionFrame>(&record)) {
            note("creature tick", c->tick);
        } else if (const auto* v = std::get_if<qp::VegetationSnapshot>(&record)) {
            note("vegetation keyframe", v->keyframe_id);
        } else if (const auto* a = std::get_if<qp::ActionStatus>(&record)) {
            // Only a committed outcome carries a transaction id, so refused and merely accepted
            // actions add nothing.
            if (const auto* done = std::get_if<qp::ActionOutcome::Committed>(&a->outcome.value))
                note("committed transaction", done->id);
        }
    }
    // Notes records whoever they are addressed to, so values sent to one player and to all of them
    // share a span.
    void note(const TickOutput& out) {
        note("tick", out.tick);
        for (const Outbound& o : out.records)
            note(o.record);
        for (const qp::MotionSnapshot& m : out.motion) {
            note("motion tick", m.server_tick);
            note("motion stamp", m.stamp);
        }
    }
    // In each pair, first is the smallest value seen and second the largest.
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& spans() const { return m_span; }

private:
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> m_span;
};

// A cut with the admin hammer around one cell. Brush positions have 256 units to a cell, so adding
// 128 lands in the middle: cell 3 gives 3 * 256 + 128 = 896. The radius of 512 units is two cells.
qp::ActionRequest reset_cut(std::uint64_t id, quarn_voxel::GlobalCell cell) {
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = qp::ActionKind::Use;
    r.tool = qp::kToolAdminHammer;
    r.aim_origin_m = {0.0, 1.0, 0.0};
    r.brush.centre = {cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128};
    r.brush.radius = 2 * 256;
    return r;
}

// Ticks `ticks` times with the walker walking east but for the last half second, noting every
// record; `kept` gets every tick's output.
void run_walking(ServedWorld& w, int ticks, Orderings& seen, std::uint64_t& input_seq, std::vector<TickOutput>* kept = nullptr) {
    // The input sequence lives with the caller and is raised before each use, so a second run,
    // after the reset too, goes on from where the first one stopped instead of sending old numbers
    // again.
    for (int t = 0; t < ticks; ++t) {
        qp::InputFrame walk;
        walk.entity = kWalker;
        walk.seq = ++input_seq;
        // With 1200 ticks the walker moves for t = 0 to 1169 and stands for the last 30, half a
        // second at 60 ticks a second. Its position has then settled by the time the replica's
        // drawing is compared with it.
        walk.movement = {t + 30 < ticks ? 1.0f : 0.0f, 0.0f, 0.0f};
        walk.view_dir = {1.0f, 0.0f, 0.0f};
        w.input(kWalker, walk);
        auto out = w.tick();
        ASSERT_TRUE(out) << out.error().message();
        seen.note(*out);
        // Noting comes before this, since the move leaves the output's vectors emptied.
        if (kept)
            kept->push_back(std::move(*out));
    }
}

// A replica given the fresh world's baseline as a client installs it: a terrain volume at the
// baseline's tick, every ring of player motion kept.
void install_reset_baseline(quarn_replica::Replica& replica, std::uint64_t tick) {
    // The terrain volume is closed without any content put in: the test that uses this feeds the
    // replica weather, snow and motion, none of the terrain's transactions. The tick is what
    // matters here.
    quarn_replica::StagedBaseline staged;
    staged.tick = tick;
    qp::VolumeHeader header;
    const quarn_core::VolumeId terrain{1};
    ASSERT_TRUE(quarn_replica::Replica::check_baseline_volumes(staged, terrain, header));
    staged.close_volume(terrain);
    ASSERT_TRUE(replica.install_baseline(std::move(staged)));
}

// Two spans are gathered, one from the old world and one from the fresh one, each from catch-up
// records and a walked stretch. The two must not touch: a client that drops whatever is not newer
// than what it holds would otherwise ignore the fresh world.
TEST(ServedWorldReset, EverythingAClientOrdersByGoesOnRisingIntoTheFreshWorld) {
    ArenaOptions options;
    options.season = quarn_ecology::living::SeasonOfYear::Winter;
    options.snowy = true;
    auto started = ServedWorld::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld w = std::move(*started);
    w.allow_admin(true);
    ASSERT_TRUE(w.join(kWalker));
    ASSERT_TRUE(w.join(kAsker));
    // Snow frames only go out once snow lies, so heavy snow is asked for ahead of the long
    // stretch.
    ASSERT_TRUE(w.admin(kAsker, {1, {qp::AdminCommand::SetWeather{qp::WeatherKind::Snow, qp::SnowIntensity::Heavy}}})
                    .accepted);
    const auto g = w.spawn_ground();
    std::uint64_t input_seq = 0;

    Orderings before;
    for (const auto& record : w.catch_up(kAsker))
        before.note(record);
    // An empty answer means the cut was taken and waits for a tick; a refusal would come back at
    // once. Its commit supplies the transaction names in the spans.
    ASSERT_FALSE(w.action(kAsker, reset_cut(2, {g.x + 6, g.y - 1, g.z + 6})));
    run_walking(w, kStretch, before, input_seq);
    // The catch-up is read again at the end, so that the old world's largest values include what a
    // player joining just before the reset would have been sent.
    for (const auto& record : w.catch_up(kAsker))
        before.note(record);
    const std::uint64_t old_tick = w.tick_count();

    // Accepting the request does not replace the world. The caller starts a fresh one from the
    // same options, hands it to reset and then calls end_reset, in that order.
    ASSERT_TRUE(w.admin(kAsker, {3, {qp::AdminCommand::ResetWorld{}}}).accepted);
    auto fresh = ServedWorld::start(w.options());
    ASSERT_TRUE(fresh) << fresh.error().message();
    (void)w.reset(std::move(*fresh));
    w.end_reset();
    EXPECT_EQ(w.tick_count(), old_tick + 1) << "the fresh world counts on from the old one's tick";

    Orderings after;
    for (const auto& record : w.catch_up(kAsker))
        after.note(record);
    // Snow and a cut are asked for again, so that the fresh world sends the same kinds of records
    // as the old one and every name below can be compared.
    ASSERT_TRUE(w.admin(kAsker, {4, {qp::AdminCommand::SetWeather{qp::WeatherKind::Snow, qp::SnowIntensity::Heavy}}})
                    .accepted);
    ASSERT_FALSE(w.action(kAsker, reset_cut(5, {g.x + 6, g.y - 1, g.z + 6})));
    run_walking(w, kStretch, after, input_seq);

    for (const char* name :
         {"tick", "motion tick", "motion stamp", "weather epoch", "weather tick", "snow epoch", "snow tick",
          "snow sequence", "water tick", "water sequence", "creature tick", "vegetation keyframe", "transaction id",
          "transaction tick", "transaction sequence", "committed transaction"}) {
        // Both checks for presence come before the lookups, because at() throws on a missing name
        // and a kind that was never sent would prove nothing.
        ASSERT_TRUE(before.spans().contains(name)) << name << " went out before the reset";
        ASSERT_TRUE(after.spans().contains(name)) << name << " went out after the reset";
        // The comparison is strict: if the old world ended at 40, the fresh one may start at 41
        // but not at 40.
        EXPECT_GT(after.spans().at(name).first, before.spans().at(name).second) << name;
    }
    // The weather epoch must rise by exactly one over the reset, so a last epoch of 3 is followed
    // by 4.
    EXPECT_EQ(after.spans().at("weather epoch").first, before.spans().at("weather epoch").second + 1);
    EXPECT_EQ(after.spans().at("snow epoch").first, after.spans().at("weather epoch").first)
        << "snow frames carry the weather's epoch";
}

// One replica lives through both worlds, as a client's does: a baseline, a stretch of the old
// world, a second baseline, a stretch of the fresh one. A replica made anew after the reset would
// not show whether old state blocks new records.
TEST(ServedWorldReset, AReplicaTakesTheFreshWorldsWeatherSnowAndMotionAndForgetsWhoLeft) {
    constexpr std::uint64_t kLeaver = (std::uint64_t{1} << 48) | 9;
    ArenaOptions options;
    options.season = quarn_ecology::living::SeasonOfYear::Winter;
    options.snowy = true;
    auto started = ServedWorld::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld w = std::move(*started);
    w.allow_admin(true);
    for (const std::uint64_t p : {kWalker, kAsker, kLeaver})
        ASSERT_TRUE(w.join(p));
    ASSERT_TRUE(w.admin(kAsker, {1, {qp::AdminCommand::SetWeather{qp::WeatherKind::Snow, qp::SnowIntensity::Heavy}}})
                    .accepted);
    std::uint64_t input_seq = 0;
    Orderings seen;

    // The asker's replica, installed from the first baseline and fed everything since.
    auto replica = quarn_replica::Replica::create();
    install_reset_baseline(replica, w.tick_count());
    std::size_t weather = 0;
    std::size_t snow = 0;
    // Unlike the weather and snow counts, this is not set back to zero at the reset, so the check
    // at the end covers both worlds.
    std::size_t refused = 0;
    std::string refusals;
    // Replays kept outputs in tick order. Motion goes in for all players; of the records, only
    // weather and snow are applied, and a refusal's message is collected so that a failure can say
    // why.
    const auto feed = [&](const std::vector<TickOutput>& outs) {
        for (const TickOutput& out : outs) {
            for (const qp::MotionSnapshot& m : out.motion)
                (void)replica.record_body_motion(m);
            for (const Outbound& o : out.records) {
                // A record without an addressee is for everyone; one addressed to another player
                // would not reach the asker.
                if (o.to && *o.to != kAsker)
                    continue;
                if (const auto* s = std::get_if<qp::WeatherSnapshot>(&o.record)) {
                    const auto applied = replica.apply_weather(*s);
                    weather += applied ? 1 : 0;
                    if (!applied) {
                        ++refused;
                        refusals += applied.error().message() + "\n";
                    }
                } else if (const auto* f = std::get_if<qp::SnowSurfaceFrame>(&o.record)) {
                    const auto applied = replica.apply_snow_frame(*f);
                    snow += applied ? 1 : 0;
                    if (!applied) {
                        ++refused;
                        refusals += applied.error().message() + "\n";
                    }
                }
            }
        }
    };
    std::vector<TickOutput> outs;
    run_walking(w, kStretch, seen, input_seq, &outs);
    feed(outs);
    // Emptied so that the old world's outputs are not fed a second time along with the fresh
    // world's.
    outs.clear();
    ASSERT_GT(weather, 0u);
    ASSERT_GT(snow, 0u) << "the heavy snow is on the ground before the reset";
    // It leaves only after its motion has been fed to the replica, so there is something to
    // forget.
    ASSERT_TRUE(w.leave(kLeaver));

    ASSERT_TRUE(w.admin(kAsker, {2, {qp::AdminCommand::ResetWorld{}}}).accepted);
    auto fresh = ServedWorld::start(w.options());
    ASSERT_TRUE(fresh) << fresh.error().message();
    (void)w.reset(std::move(*fresh));
    w.end_reset();
    install_reset_baseline(replica, w.tick_count());
    // A copy, not a reference, as the walker's position changes during the next stretch and this
    // is the point it is measured from.
    const auto reset_feet = w.world().players().at(kWalker).motor.position;
    weather = 0;
    snow = 0;
    // Each catch-up record gets an output of its own, ahead of those the run appends, so feed
    // applies the catch-up before any tick's records.
    for (const auto& record : w.catch_up(kAsker))
        outs.emplace_back().records.push_back({kAsker, record});
    ASSERT_TRUE(w.admin(kAsker, {3, {qp::AdminCommand::SetWeather{qp::WeatherKind::Snow, qp::SnowIntensity::Heavy}}})
                    .accepted);
    run_walking(w, kStretch, seen, input_seq, &outs);
    feed(outs);
    EXPECT_EQ(refused, 0u) << refusals;
    EXPECT_GE(weather, 4u) << "a snapshot a second";
    EXPECT_GT(snow, 0u);

    // Drawn a little behind the newest tick, the walker stands where the server last had it,
    // and the player who left before the reset is not drawn at all.
    const double render_tick = static_cast<double>(w.tick_count());
    const auto poses = replica.sample_body_poses(render_tick);
    const auto walker = std::find_if(poses.begin(), poses.end(), [](const auto& p) { return p.player_id == kWalker; });
    ASSERT_NE(walker, poses.end());
    const auto& feet = w.world().players().at(kWalker).motor.position;
    // Measured over x and z only. Half a metre leaves room for the replica's smoothing between
    // snapshots.
    EXPECT_LT(std::hypot(walker->position[0] - feet[0], walker->position[2] - feet[2]), 0.5)
        << "drawn at " << walker->position[0] << ", " << walker->position[2] << "; the server has " << feet[0] << ", "
        << feet[2];
    // Without this, a walker that stayed at its place in both the server and the replica would
    // pass the check above.
    EXPECT_GT(std::hypot(walker->position[0] - reset_feet[0], walker->position[2] - reset_feet[2]), 1.0)
        << "the walker walked after the reset";
    EXPECT_TRUE(std::none_of(poses.begin(), poses.end(), [](const auto& p) { return p.player_id == kLeaver; }));
}

} // namespace
} // namespace brimlet_server
