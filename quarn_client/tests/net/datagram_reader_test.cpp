/*
 * Feeds hand-built datagrams to the datagram reader and checks the fate it returns for them, the
 * counters it raises and where the snapshots end up. Most tests await handle() directly on the
 * joined client's runtime, so nothing crosses the network and the results can be read as soon as
 * the call returns. The reader shares its counters, replica and prediction with the fixture, which
 * is how the tests see its effects. The last test runs the whole task and sends a datagram through
 * the server's side of the connection.
 */
#include <quarn_client/net/datagram_reader.hpp>

#include <gtest/gtest.h>

#include <quarn_protocol/wire.hpp>

#include "loopback_join.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace std::chrono_literals;

namespace {

// Lays out a datagram as an eight-byte sequence, lowest byte first, followed by the encoded
// record. A sequence of 258 (0x0102) starts with the bytes 2, 1 and then six zeros. The value()
// call throws if the record cannot be encoded, so a bad test record fails at once and is not sent
// as an empty body.
template <class R>
std::vector<std::uint8_t> datagram(std::uint64_t seq, const R& record) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    auto body = qp::encode_record(record, 1100).value();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The pose is the same for all snapshots, so tests can compare positions with {4, 2, 4}. No
// velocity is set here, and the grounded check in the reconcile test relies on that.
qp::MotionSnapshot snapshot(std::uint64_t entity, std::uint64_t tick, std::uint64_t stamp) {
    qp::MotionSnapshot s;
    s.entity = entity;
    s.server_tick = tick;
    s.stamp = stamp;
    s.pose.translation = {4.0, 2.0, 4.0};
    s.pose.rotation = {0, 0, 0, 32767};
    return s;
}

struct ReaderFixture {
    // Declared first and so destroyed last: the runtime and connection inside it outlive the
    // members below.
    quarn_client_test::LoopbackJoin join;
    std::shared_ptr<qn::SessionCounters> counters = std::make_shared<qn::SessionCounters>();
    std::shared_ptr<qn::SharedReplica> replica;
    std::shared_ptr<qn::TerrainVolumeCache> cache = std::make_shared<qn::TerrainVolumeCache>();
    std::shared_ptr<qn::SessionPrediction> prediction;
    std::uint64_t player = 0;

    // Without `terrain` the replica starts empty; without `predict` the prediction pointer stays
    // null and the reader runs with no prediction at all.
    explicit ReaderFixture(bool predict, bool terrain = true, bool client_authoritative = false) {
        replica = std::make_shared<qn::SharedReplica>(
            terrain ? quarn_replica::Replica::from_fixture(qn::scene_fixture(qn::Scene{6}, quarn_core::VolumeId{1}))
                    : quarn_replica::Replica::create());
        player = qn::player_entity_for(join.connection->session_id());
        if (predict) {
            auto shared = std::make_shared<quarn_client::predict::SharedPrediction>(false);
            shared->state.entity = player;
            prediction = std::make_shared<qn::SessionPrediction>(shared, std::chrono::steady_clock::now());
            // The trace is optional and must be filled here, because the tests read its reconciles
            // through `->`.
            prediction->trace.emplace();
        }
        m_client_authoritative = client_authoritative;
    }

    // Hands out shared pointers to the fixture's own objects, so what a reader changes shows up in
    // the fixture. Each call makes a new control channel whose sending end is dropped on return,
    // so the link has no live source of control items; these tests read none.
    qn::DatagramReaderInputs inputs() {
        qn::DatagramReaderInputs in;
        auto [tx, rx] = qn::make_control_channel();
        in.link = std::make_shared<qn::SessionLink>(join.connection, std::move(rx));
        in.counters = counters;
        in.replica = replica;
        in.prediction = prediction;
        in.terrain_cache = cache;
        in.client_authoritative = m_client_authoritative;
        return in;
    }

    bool m_client_authoritative = false;
};

// The cases share one reader and their order matters, since `handled_after` is a running total.
// The total goes 0, 1, 2, 2, 3, 3: a datagram dropped as DroppedCounted adds to it, while TooShort
// and Refused ones do not.
TEST(DatagramReader, DropRules) {
    ReaderFixture f(false);
    qn::DatagramReader reader(f.inputs());
    qp::InputFrame foreign;
    foreign.entity = f.player + 1;
    auto valid = datagram(1, snapshot(5, 1, 1));
    auto oversized = valid;
    // Zero padding after a valid datagram, so it still carries sequence 1. The "first copy" case
    // uses that sequence later and must be handled, which shows that dropping the oversized one
    // did not use the sequence up.
    oversized.resize(1101);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        qn::DatagramFate fate;
        std::uint64_t handled_after;
    };
    const Case cases[] = {
        {"seven bytes", std::vector<std::uint8_t>(7, 1), qn::DatagramFate::TooShort, 0},
        {"1101 bytes", oversized, qn::DatagramFate::DroppedCounted, 1},
        {"undecodable", {2, 0, 0, 0, 0, 0, 0, 0, 26, 0, 2, 0}, qn::DatagramFate::DroppedCounted, 2},
        {"foreign input frame", datagram(2, foreign), qn::DatagramFate::Refused, 2},
        {"first copy", valid, qn::DatagramFate::Handled, 3},
        {"second copy", valid, qn::DatagramFate::Refused, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.join.rt.run(reader.handle(c.bytes)), c.fate) << c.what;
        EXPECT_EQ(reader.handled(), c.handled_after) << c.what;
    }
    // No datagram came over the wire here, so these numbers come from the reader's own calls: one
    // accepted snapshot and two refusals.
    const auto stats = f.join.connection->path_stats();
    EXPECT_EQ(stats.datagrams_recv, 1u);
    EXPECT_EQ(stats.stale_received, 2u) << "the foreign frame and the duplicate";
    EXPECT_EQ(f.counters->motion_snapshots.load(), 1u);
}

TEST(DatagramReader, BodySnapshotsGoToTheReplica) {
    ReaderFixture f(false);
    qn::DatagramReader reader(f.inputs());
    // The ticks run 20, 21, 22 while the stamps run 10, 12, 11. The third snapshot is therefore
    // older by stamp and counts as out of order, yet it is still handled and its tick becomes the
    // last server tick.
    const std::uint64_t stamps[] = {10, 12, 11};
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(f.join.rt.run(reader.handle(datagram(i + 1, snapshot(5, 20 + i, stamps[i])))), qn::DatagramFate::Handled);
    EXPECT_EQ(f.counters->motion_snapshots.load(), 3u);
    EXPECT_EQ(f.counters->motion_snapshots_out_of_order.load(), 1u);
    EXPECT_EQ(f.counters->last_server_tick.load(), 22u);
    std::lock_guard lock(f.replica->mutex);
    // Body 5 has no volume in the replica: its samples wait as deferred motion.
    const auto& motion = f.replica->replica.motion();
    ASSERT_TRUE(motion.deferred_motion().contains(5));
    // The sample kept is the one with tick 22, although the one before it had the higher stamp.
    EXPECT_EQ(motion.deferred_motion().at(5).entry.server_tick, 22u);
}

TEST(DatagramReader, FirstOwnSnapshotCreatesThePredictorTheNextReconciles) {
    ReaderFixture f(true);
    qn::DatagramReader reader(f.inputs());
    EXPECT_EQ(f.join.rt.run(reader.handle(datagram(1, snapshot(f.player, 30, 1)))), qn::DatagramFate::Handled);
    {
        // The inner block releases the mutex before the next handle() call, which works on the
        // same prediction state.
        std::lock_guard lock(f.prediction->shared->mutex);
        const auto& state = f.prediction->shared->state;
        ASSERT_TRUE(state.predictor);
        EXPECT_EQ(state.first_snapshot, 30u);
        EXPECT_EQ(state.predictor->state().position, (std::array<double, 3>{4.0, 2.0, 4.0}));
        EXPECT_TRUE(f.prediction->trace->reconciles.empty()) << "the first snapshot is not reconciled";
    }
    EXPECT_EQ(f.join.rt.run(reader.handle(datagram(2, snapshot(f.player, 31, 2)))), qn::DatagramFate::Handled);
    {
        std::lock_guard lock(f.prediction->shared->mutex);
        ASSERT_EQ(f.prediction->trace->reconciles.size(), 1u);
        const auto& r = f.prediction->trace->reconciles[0];
        EXPECT_EQ(r.authoritative_pos_m, (std::array<double, 3>{4.0, 2.0, 4.0}));
        EXPECT_TRUE(r.grounded) << "|vy| < 0.6";
        EXPECT_TRUE(f.prediction->shared->state.lead);
    }
    EXPECT_EQ(f.counters->motion_snapshots.load(), 2u);
    EXPECT_EQ(f.counters->last_server_tick.load(), 31u);
    std::lock_guard lock(f.replica->mutex);
    EXPECT_TRUE(f.replica->replica.motion().player_motion().empty()) << "own snapshots stay out of the replica";
}

// Either condition alone must stop reconciling. The first of the three snapshots creates the
// predictor, so the other two are the ones that could have been reconciled.
TEST(DatagramReader, OwnSnapshotsAreCountedButNotReconciled) {
    struct Case {
        const char* what;
        bool terrain;
        bool client_authoritative;
    };
    const Case cases[] = {{"no terrain yet", false, false}, {"client authoritative", true, true}};
    for (const auto& c : cases) {
        ReaderFixture f(true, c.terrain, c.client_authoritative);
        qn::DatagramReader reader(f.inputs());
        for (std::uint64_t i = 1; i <= 3; ++i)
            f.join.rt.run(reader.handle(datagram(i, snapshot(f.player, 30 + i, i))));
        EXPECT_EQ(f.counters->motion_snapshots.load(), 3u) << c.what;
        std::lock_guard lock(f.prediction->shared->mutex);
        EXPECT_TRUE(f.prediction->shared->state.predictor) << c.what;
        EXPECT_TRUE(f.prediction->trace->reconciles.empty()) << c.what;
    }
}

TEST(DatagramReader, ProfileWindowRestartsAfterFiveSeconds) {
    ReaderFixture f(false);
    qn::DatagramReader reader(f.inputs());
    f.join.rt.run(reader.handle(datagram(1, snapshot(5, 1, 1))));
    // Taken after the reader was built, so now + 5s is at least five seconds into its window. The
    // report at that time starts a new window, which leaves now + 6s only one second into it.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.maybe_report(now + 4s));
    EXPECT_EQ(reader.handled(), 1u);
    EXPECT_TRUE(reader.maybe_report(now + 5s));
    EXPECT_EQ(reader.handled(), 0u);
    EXPECT_EQ(reader.busy(), std::chrono::steady_clock::duration{0});
    EXPECT_FALSE(reader.maybe_report(now + 6s));
}

TEST(DatagramReader, TaskReadsUntilTheConnectionCloses) {
    ReaderFixture f(false);
    auto done = f.join.rt.spawn(qn::run_datagram_reader(f.inputs()));
    f.join.peer->send_datagram(datagram(1, snapshot(5, 7, 1)));
    // Polls for up to about a second (500 waits of 2 ms), because the datagram arrives on the
    // runtime's threads.
    for (int i = 0; i < 500 && f.counters->motion_snapshots.load() == 0; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(f.counters->motion_snapshots.load(), 1u);
    // Still running after a handled datagram, so the end seen below comes from the close.
    EXPECT_NE(done.wait_for(50ms), std::future_status::ready);
    f.join.peer->close(0, "server done");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

} // namespace
