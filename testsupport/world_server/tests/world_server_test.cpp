// The world server over real QUIC on loopback: join, heartbeats and motion, cuts answered by
// transactions and statuses (and by the script's throttled and overloaded answers), baselines of
// every kind it serves, repair patches and goodbyes.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/baseline.hpp>

#include "world_client.hpp"

namespace {

namespace qp = quarn_protocol;
using namespace std::chrono_literals;
using quarn_worldserver::ServerWorld;
using quarn_worldserver::WorldScript;
using quarn_worldserver::WorldServer;
using quarn_worldserver::WorldServerOptions;
using world_test::WorldClient;

// The caller owns the server. The tests here declare it before their clients, so the clients are
// destroyed first, while it is still running.
std::unique_ptr<WorldServer> start(WorldServerOptions options = {}) {
    auto server = WorldServer::start(std::move(options));
    EXPECT_TRUE(server.has_value());
    return std::move(*server);
}

// Sets only the id and the brush and leaves the target at its default. Every call describes the
// same brush, so tests can tell requests apart by id alone.
qp::ActionRequest pillar_cut(std::uint64_t request_id) {
    qp::ActionRequest r;
    r.request_id = request_id;
    r.brush.centre = {10 * 256 + 128, 4 * 256 + 128, 1 * 256 + 128};
    r.brush.radius = 3 * 256;
    return r;
}

// Parts are joined in the order given, without sorting, so the result is right only if they were
// collected in stream order.
std::vector<std::uint8_t> joined(const std::vector<qp::BaselinePart>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

// The sequence number of the client's next heartbeat within 2 s.
std::optional<std::uint64_t> next_heartbeat(WorldClient& client) {
    // Whatever is queued ahead of the heartbeat is dropped, transactions and statuses included, so
    // this is for moments when no answer is due yet.
    return client.envelopes.next(
        [](quarn_net::ControlEnvelope& e) -> std::optional<std::uint64_t> {
            if (auto* h = std::get_if<quarn_net::ControlEnvelope::Heartbeat>(&e.value))
                return h->seq;
            return std::nullopt;
        },
        2s);
}

TEST(WorldServer, JoinsEachClientInItsOwnSlotWithHeartbeatsAndPlayerMotion) {
    WorldServerOptions options;
    options.script.heartbeat_interval = 20ms;
    auto server = start(options);
    WorldClient a(*server);
    WorldClient b(*server);
    // The constructor of `a` returns only after its join, before `b` starts, so the first session
    // handed out is expected to be that of `a`.
    auto sa = server->next_session();
    auto sb = server->next_session();
    ASSERT_TRUE(sa && sb);
    // The upper 32 bits of a session id tell the clients apart; the same bits return below as the
    // low part of the player's entity id.
    EXPECT_NE(a.conn->session_id() >> 32, b.conn->session_id() >> 32);
    EXPECT_EQ(sa->session_id(), a.conn->session_id());

    // Two heartbeats with growing sequence numbers.
    std::vector<std::uint64_t> beats;
    for (int i = 0; i < 2; ++i) {
        auto beat = next_heartbeat(a);
        ASSERT_TRUE(beat.has_value());
        beats.push_back(*beat);
    }
    EXPECT_LT(beats[0], beats[1]);

    // The player's snapshots: its entity id, advancing ticks and sequences, a valid pose.
    auto first = a.next_snapshot().value();
    std::optional<std::pair<std::uint64_t, qp::MotionSnapshot>> later;
    // A snapshot need not have a newer tick than the first, so up to 20 are read until one does.
    // If none does, the comparison of ticks below fails.
    for (int i = 0; i < 20 && !(later && later->second.server_tick > first.second.server_tick); ++i)
        later = a.next_snapshot();
    ASSERT_TRUE(later.has_value());
    // Bit 48 is combined with the upper half of the session id: an upper half of 1 gives entity
    // 0x0001000000000001.
    const std::uint64_t player = (std::uint64_t{1} << 48) | (a.conn->session_id() >> 32);
    EXPECT_EQ(first.second.entity, player);
    EXPECT_GT(later->second.server_tick, first.second.server_tick);
    EXPECT_GT(later->first, first.first);
    EXPECT_GT(later->second.stamp, first.second.stamp);
    EXPECT_TRUE(first.second.validate().has_value());
}

TEST(WorldServer, ACutIsAnsweredByItsTransactionThenItsCommittedStatusToEveryClient) {
    auto server = start();
    WorldClient cutter(*server);
    WorldClient watcher(*server);
    auto session = server->next_session();
    // Both sessions are awaited before the cut, so that the watcher is already registered when the
    // transaction goes out.
    ASSERT_TRUE(session && server->next_session());
    const auto before = server->world_hash();

    cutter.send(qp::ControlRecord{pillar_cut(41)});
    // Taking the transaction before the status also checks their order: if the status came first,
    // this call would drop it and the next one would time out.
    auto transaction = cutter.next_record<qp::TopologyTransaction>().value();
    auto status = cutter.next_record<qp::ActionStatus>().value();
    EXPECT_EQ(status.request_id, 41u);
    EXPECT_EQ(std::get<qp::ActionOutcome::Committed>(status.outcome.value).id, transaction.id);
    // The watcher sent nothing, yet it has to receive a record equal to the cutter's in every
    // compared field.
    EXPECT_EQ(watcher.next_record<qp::TopologyTransaction>().value(), transaction);

    // The body split off the terrain now moves in the snapshots.
    bool body_seen = false;
    // Player snapshots arrive in the same queue, so up to 40 are looked at until one names the
    // first body. A wait of 1 s without a snapshot uses up one try.
    for (int i = 0; i < 40 && !body_seen; ++i)
        if (auto s = cutter.next_snapshot(1s))
            body_seen = s->second.entity == ServerWorld::kFirstBody;
    EXPECT_TRUE(body_seen);

    // The session's own log is read only after it holds an entry, since the client may see its
    // status before the server has noted the action.
    ASSERT_TRUE(session->wait_actions(1, 2s));
    EXPECT_EQ(session->actions()[0].answer, "committed");
    EXPECT_EQ(server->transactions(), 1u);
    EXPECT_NE(server->world_hash(), before);
    // The clock may have moved on since the cut was committed, so the transaction's tick is only
    // bounded from above.
    EXPECT_LE(transaction.tick, server->tick());
}

// With an answer delay, a cut's transaction and status come no sooner than the delay after it was
// sent, while heartbeats go on meanwhile.
TEST(WorldServer, AnAnswerDelayHoldsTheCutButNotTheSession) {
    WorldServerOptions options;
    options.script.answer_delay = 400ms;
    options.script.heartbeat_interval = 20ms;
    auto server = start(options);
    WorldClient cutter(*server);
    auto session = server->next_session();
    ASSERT_TRUE(session);

    // Taken before the send, so the span measured from it includes the whole delay and cannot come
    // out too short.
    const auto sent = std::chrono::steady_clock::now();
    cutter.send(qp::ControlRecord{pillar_cut(41)});
    // With a beat every 20 ms and an answer due after 400 ms, a heartbeat arrives well before the
    // cut is answered, and the filter has no answer to drop.
    const auto beat = next_heartbeat(cutter);
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(server->transactions(), 0u);
    ASSERT_TRUE(cutter.next_record<qp::TopologyTransaction>().has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
    auto status = cutter.next_record<qp::ActionStatus>().value();
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(status.outcome.value));
    ASSERT_TRUE(session->wait_actions(1, 2s));
    // The logged time lies less than the delay after sending, so it marks when the cut arrived and
    // not when it was answered.
    EXPECT_LT(session->actions()[0].at - sent, 400ms);
}

// Told to answer now, the server answers what it holds in arrival order, long before the delay.
TEST(WorldServer, HeldCutsAreAnsweredWhenToldToAnswerNow) {
    WorldServerOptions options;
    // The delay is far beyond both the 5 s limit of next_record and the 10 s bound below, so only
    // the explicit call can account for the answers.
    options.script.answer_delay = 60s;
    auto server = start(options);
    WorldClient cutter(*server);
    auto session = server->next_session();
    ASSERT_TRUE(session);

    cutter.send(qp::ControlRecord{pillar_cut(41)});
    cutter.send(qp::ControlRecord{pillar_cut(42)});
    ASSERT_TRUE(next_heartbeat(cutter).has_value());
    EXPECT_EQ(server->transactions(), 0u);
    const auto told = std::chrono::steady_clock::now();
    server->answer_held_actions_now();
    // Each call skips the transactions in between and takes the next status, so a reversed order
    // would show as id 42 in the first pass.
    for (std::uint64_t id : {41u, 42u}) {
        auto status = cutter.next_record<qp::ActionStatus>();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->request_id, id);
        EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(status->outcome.value));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - told, 10s);
    EXPECT_EQ(server->transactions(), 2u);
}

// Clients that join together and cut at once, each as its first record: every cutter hears its
// own transaction before its status, however the joins and the sessions' registration interleave.
TEST(WorldServer, CutsSentRightAfterJoiningReachTheirSenderFirst) {
    auto server = start();
    constexpr std::size_t kClients = 6;
    std::vector<std::unique_ptr<WorldClient>> clients(kClients);
    std::vector<std::thread> joins;
    // Each thread writes only its own element of a vector that already has its full size, so no
    // lock is needed. Joining the threads makes the clients visible to the test thread.
    for (std::size_t i = 0; i < kClients; ++i)
        joins.emplace_back([&, i] {
            clients[i] = std::make_unique<WorldClient>(*server);
            clients[i]->send(qp::ControlRecord{pillar_cut(100 + i)});
        });
    for (auto& t : joins)
        t.join();

    using Seen = std::variant<qp::TopologyTransaction, qp::ActionStatus>;
    // The clients are read one after another; what reached the later ones meanwhile waits in their
    // inboxes.
    for (std::size_t i = 0; i < kClients; ++i) {
        std::vector<std::uint64_t> transactions;
        std::optional<qp::ActionStatus> status;
        while (!status) {
            // The filter accepts both kinds because their relative order is what counts here;
            // next_record for the status would silently drop the transactions before it.
            auto seen = clients[i]->envelopes.next(
                [](quarn_net::ControlEnvelope& e) -> std::optional<Seen> {
                    if (auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&e.value)) {
                        if (auto* t = std::get_if<qp::TopologyTransaction>(&inner->record))
                            return Seen{*t};
                        if (auto* a = std::get_if<qp::ActionStatus>(&inner->record))
                            return Seen{*a};
                    }
                    return std::nullopt;
                },
                5s);
            ASSERT_TRUE(seen.has_value()) << "client " << i << " got no status";
            // Transactions of the other cutters arrive here too, so all ids are collected and the
            // client's own is picked out once its status names it.
            if (const auto* t = std::get_if<qp::TopologyTransaction>(&*seen)) {
                transactions.push_back(t->id);
                continue;
            }
            status = std::get<qp::ActionStatus>(*seen);
            ASSERT_EQ(status->request_id, 100 + i);
            const auto* committed = std::get_if<qp::ActionOutcome::Committed>(&status->outcome.value);
            ASSERT_NE(committed, nullptr);
            EXPECT_NE(std::find(transactions.begin(), transactions.end(), committed->id), transactions.end())
                << "client " << i << ": status before its own transaction " << committed->id;
        }
        // Sorting puts equal ids side by side, where adjacent_find sees them: 3, 1, 3 becomes 1,
        // 3, 3. Only transactions received before the status are covered.
        std::sort(transactions.begin(), transactions.end());
        EXPECT_EQ(std::adjacent_find(transactions.begin(), transactions.end()), transactions.end()) << "no repeats";
    }
    EXPECT_EQ(server->transactions(), kClients);
}

TEST(WorldServer, ScriptedAnswersComeInArrivalOrderThenCommits) {
    WorldServerOptions options;
    options.script.answers = {WorldScript::Answer::Throttled, WorldScript::Answer::Overloaded,
                              WorldScript::Answer::Reject};
    auto server = start(options);
    WorldClient client(*server);
    auto session = server->next_session();
    // The server was started with a copy of the options, so the script's texts can still be read
    // here for comparison.
    const std::string expected[] = {options.script.throttled_reason, options.script.overloaded_reason,
                                    options.script.reject_reason};
    // The same request id is sent each time, and every send is expected to get the next answer of
    // the script.
    for (const std::string& reason : expected) {
        client.send(qp::ControlRecord{pillar_cut(7)});
        auto status = client.next_record<qp::ActionStatus>().value();
        EXPECT_EQ(std::get<qp::ActionOutcome::Rejected>(status.outcome.value).reason, reason);
    }
    // The three scripted answers are used up, so the fourth cut goes to the world and is
    // committed.
    client.send(qp::ControlRecord{pillar_cut(7)});
    EXPECT_TRUE(std::holds_alternative<qp::ActionOutcome::Committed>(
        client.next_record<qp::ActionStatus>().value().outcome.value));

    // A cut the world refuses is rejected with the world's text.
    auto body_cut = pillar_cut(8);
    // Body 5 does not exist in this world, so the refusal comes from the cut itself and not from
    // the script.
    body_cut.target.value = qp::ActionTarget::Body{5};
    client.send(qp::ControlRecord{body_cut});
    EXPECT_EQ(std::get<qp::ActionOutcome::Rejected>(client.next_record<qp::ActionStatus>().value().outcome.value).reason,
              "rejected: unknown body 5");

    // Five actions are three scripted answers, one commit and one refusal.
    ASSERT_TRUE(session->wait_actions(5, 2s));
    const auto seen = session->actions();
    // The comparison is strict, so two cuts logged at the same instant still count as sorted.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& x, auto& y) { return x.at < y.at; }));
    EXPECT_EQ(seen[0].answer, expected[0]);
    EXPECT_EQ(seen[3].answer, "committed");
}

TEST(WorldServer, BaselineRequestsAreAnsweredInTheVersionTheyAskFor) {
    // The first field configures the server, the second goes into the request, and the third is
    // the version expected back. In the last case the regional capability leads to version 4
    // although the script is set to 3.
    struct Case {
        std::uint32_t streamed_version;
        qp::Digest32 capability;
        std::uint32_t world_version;
    };
    const Case cases[] = {
        {1, qp::streamed_capability(), 1},
        {2, qp::streamed_capability(), 2},
        {3, qp::streamed_capability(), 3},
        {3, qp::regional_capability(1), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world_version);
        WorldServerOptions options;
        options.scene = "cross-bridge-cut";
        options.script.streamed_world_version = c.streamed_version;
        options.script.transfer_shape = {2, 4000};
        auto server = start(options);
        WorldClient client(*server);
        auto session = server->next_session();

        // A baseline is asked for with an acknowledgement record that carries a capability in its
        // hash field; the server logs it among the acks, as checked at the end of the loop.
        qp::BaselineAck request;
        request.baseline_hash = c.capability;
        client.send(qp::ControlRecord{request});
        auto begin = client.next_record<qp::BaselineBegin>().value();
        EXPECT_EQ(begin.world_version, c.world_version);
        EXPECT_TRUE(begin.validate().has_value());
        // The parts come over a separate stream, so the end record may already have arrived; it
        // stays in the envelope inbox until asked for.
        const auto parts = client.collect_bulk();
        ASSERT_EQ(parts.size(), begin.part_count);
        const auto bytes = joined(parts);
        EXPECT_EQ(bytes.size(), begin.total_bytes);
        auto end = client.next_record<qp::BaselineEnd>().value();
        EXPECT_EQ(end.transfer_id, begin.transfer_id);
        EXPECT_EQ(end.end_stamp, begin.end_stamp);

        // Version 1 sends one encoded world. Its hash is taken over the encoding of the decoded
        // world, not over the bytes as received.
        if (c.world_version == 1) {
            auto world = qp::decode_baseline_world(bytes).value();
            EXPECT_EQ(end.baseline_hash, quarn_core::blake3(world.encode()));
            EXPECT_EQ(world.volumes.size(), 1u);
        } else {
            qp::BaselineReceiveBuffer buffer(bytes);
            // The frame limit for segments is known only from the manifest, so the manifest's own
            // frame is taken with a fixed limit of 4096.
            auto manifest_frame = qp::BaselineFrame::take(buffer, 4096).value().value();
            auto manifest = qp::BaselineManifest::decode(manifest_frame.body).value();
            // Versions 2 and 3 share segment schema 2; only the regional version 4 uses schema 3.
            EXPECT_EQ(manifest.segment_schema, c.world_version == 4 ? 3 : 2);
            std::vector<quarn_core::Hash32> hashes;
            while (!buffer.empty()) {
                auto frame = qp::BaselineFrame::take(buffer, manifest.segment_frame_limit()).value().value();
                hashes.push_back(qp::decode_baseline_segment(frame.body, manifest).value().hash);
            }
            EXPECT_EQ(hashes.size(), manifest.segment_count);
            // The chain hash covers the manifest body as received and the segment hashes in
            // arrival order, so a lost or swapped segment changes it.
            EXPECT_EQ(end.baseline_hash, qp::baseline_chain_hash(manifest_frame.body, hashes));
            EXPECT_EQ(begin.regions.size(), c.world_version == 4 ? 1u : 0u);
        }
        ASSERT_EQ(session->baselines_sent().size(), 1u);
        ASSERT_TRUE(session->wait_baseline_acks(1, 1s));
        EXPECT_EQ(session->baseline_acks()[0].baseline_hash, c.capability);
    }
}

TEST(WorldServer, RepairRequestsAreAnsweredWithAPatchOfTheNamedBricks) {
    auto server = start();
    WorldClient client(*server);
    auto session = server->next_session();
    qp::RepairRequest repair;
    repair.target.value = qp::RepairTarget::Brick{ServerWorld::kTerrainVolume, {0, 0, 0}};
    repair.expected_revision = quarn_voxel::Revision{4};
    client.send(qp::ControlRecord{repair});
    auto begin = client.next_record<qp::BaselineBegin>().value();
    // The two top bits of the id must be zero, which means an id below 2^62.
    EXPECT_EQ(begin.transfer_id >> 62, 0u);
    // The patch uses the same whole-world encoding as a version 1 baseline, so the same decoder
    // and the same hash rule apply.
    auto patch = qp::decode_baseline_world(joined(client.collect_bulk())).value();
    auto end = client.next_record<qp::BaselineEnd>().value();
    EXPECT_EQ(end.baseline_hash, quarn_core::blake3(patch.encode()));
    ASSERT_EQ(patch.volumes.size(), 1u);
    // The terrain may hold more bricks than this, but only the one named in the request may come
    // back.
    ASSERT_EQ(patch.volumes[0].bricks.size(), 1u);
    EXPECT_EQ(patch.volumes[0].bricks[0].coord, (quarn_voxel::BrickCoord{0, 0, 0}));
    ASSERT_TRUE(session->wait_repairs(1, 1s));
    EXPECT_EQ(session->repairs()[0], repair);
}

// A clock held for the first join stands at the start tick however long the server waits, and
// runs once a client has joined.
TEST(WorldServer, AClockHeldForTheFirstJoinRunsFromIt) {
    WorldServerOptions options;
    options.script.start_tick = 500;
    options.script.ticks_from_first_join = true;
    auto server = start(options);
    std::this_thread::sleep_for(100ms); // six ticks of a running clock
    EXPECT_EQ(server->tick(), 500u);
    WorldClient client(*server);
    ASSERT_TRUE(server->next_session());
    auto first = client.next_snapshot();
    ASSERT_TRUE(first.has_value());
    // The clock already runs when the first snapshot is made, so its tick may be past 500, but not
    // before it.
    EXPECT_GE(first->second.server_tick, 500u);
    std::optional<std::pair<std::uint64_t, qp::MotionSnapshot>> later;
    // Seeing a later tick proves that the clock runs; a single snapshot would not tell it from one
    // still held at the start.
    for (int i = 0; i < 20 && !(later && later->second.server_tick > first->second.server_tick); ++i)
        later = client.next_snapshot();
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(later->second.server_tick, first->second.server_tick);
}

TEST(WorldServer, GoodbyesEndSessionsEitherWay) {
    {
        // A baseline the server will not give: the goodbye, then the close.
        WorldServerOptions options;
        options.script.baseline_goodbye = "catch-up exhausted";
        auto server = start(options);
        WorldClient client(*server);
        auto session = server->next_session();
        qp::BaselineAck request;
        request.baseline_hash = qp::streamed_capability();
        client.send(qp::ControlRecord{request});
        // Waits for the server to close the connection, without a time limit. The reason checked
        // next is set by the client's control reader when the goodbye arrives.
        client.run(client.conn->closed());
        EXPECT_EQ(client.conn->goodbye_reason(), "catch-up exhausted");
        EXPECT_TRUE(session->wait_ended(2s));
    }
    {
        // The script's tick: every session gets the goodbye.
        WorldServerOptions options;
        // No request is sent in this case: reaching the tick is enough to end the session.
        options.script.goodbye_at_tick = 3;
        auto server = start(options);
        WorldClient client(*server);
        client.run(client.conn->closed());
        EXPECT_EQ(client.conn->goodbye_reason(), "server closing");
        EXPECT_GE(server->tick(), 3u);
    }
    {
        // The client's goodbye is kept.
        auto server = start();
        WorldClient client(*server);
        auto session = server->next_session();
        // The goodbye is sent to its end before the close, since closing at once could overtake it
        // and leave the session without a reason.
        ASSERT_TRUE(client.run(client.conn->send_goodbye("client complete")).has_value());
        client.conn->close("client complete");
        EXPECT_TRUE(session->wait_ended(2s));
        EXPECT_EQ(session->client_goodbye(), "client complete");
    }
    WorldServerOptions unknown;
    unknown.scene = "nowhere";
    // The failure is returned as an error value, with the same text that the executable prints for
    // an unknown scene.
    EXPECT_EQ(WorldServer::start(unknown).error().message(), "unknown scene nowhere");
}

} // namespace
