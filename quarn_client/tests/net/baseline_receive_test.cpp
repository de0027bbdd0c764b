/*
 * Runs the client's late-join baseline receive over a loopback connection, with the test playing
 * the server. The usual path is a request from the client, an announcement (BaselineBegin), parts
 * on a bulk stream and a BaselineEnd on the control stream, after which the client installs the
 * world and acknowledges it. The two streams are independent, so several tests fix their relative
 * order by holding back parts or the end. Control records that arrive meanwhile are held, up to a
 * cap, for use after the join. Failures are compared by their full text, and most of those tests
 * also check that no terrain was installed.
 */
#include <gtest/gtest.h>

#include <quarn_core/zstd.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/control_applier.hpp>
#include <quarn_client/net/control_reader.hpp>

#include "loopback_link.hpp"
#include "transfer_fixture.hpp"

namespace {

using namespace quarn_client::net;
using namespace quarn_client::net::testing;
using quarn_client_test::LoopbackClient;
using quarn_net::ControlEnvelope;
using quarn_testsupport::TestPeer;
using quarn_testsupport::TestServer;
using Clock = std::chrono::steady_clock;

// 256 MiB, far more than these small worlds need, so the budget decides nothing unless a test
// passes its own.
constexpr std::uint64_t kBudget = 256ull << 20;

// A fixed, recognisable value: the client's first acknowledgement must carry it unchanged.
quarn_core::Hash32 capability() {
    quarn_core::Hash32 h;
    h.fill(0xC5);
    return h;
}

// Records differ only in their sequence, which lets a comparison of lists show both which records
// were held and in what order.
qp::ColumnWaterUpdate water(std::uint64_t sequence) {
    qp::ColumnWaterUpdate w;
    w.tick = 5;
    w.sequence = sequence;
    return w;
}

// Payload bytes cut into BaselinePart frames of at most `part` bytes.
std::vector<std::vector<std::uint8_t>> part_frames(std::uint64_t transfer, std::span<const std::uint8_t> payload,
                                                   std::size_t part) {
    std::vector<std::vector<std::uint8_t>> frames;
    // The last part takes what is left: 100 bytes at 40 per part become 40, 40 and 20. Parts are
    // numbered from zero, and an empty payload yields no frames.
    for (std::size_t at = 0, i = 0; at < payload.size(); at += part, ++i) {
        auto slice = payload.subspan(at, std::min(part, payload.size() - at));
        frames.push_back(quarn_testsupport::baseline_part_frame(transfer, static_cast<std::uint32_t>(i),
                                                                {slice.begin(), slice.end()}));
    }
    return frames;
}

// The stamp 77 has to come back in the matching BaselineEnd, and tick 900 is what the client's
// counters show after a successful join.
qp::BaselineBegin begin_for(std::uint64_t transfer, std::uint32_t version, std::uint64_t total, std::uint32_t parts) {
    qp::BaselineBegin b;
    b.transfer_id = transfer;
    b.tick = 900;
    b.end_stamp = 77;
    b.world_version = version;
    b.total_bytes = total;
    b.part_count = parts;
    return b;
}

// One session's baseline wait against the loopback server, the server side driven by the test.
struct Session {
    // Members are initialised in the order they are declared, and each step here needs the ones
    // above it: the server listens, the client joins, the server hands out its side, then the
    // reader starts on the connection. Reordering them breaks the setup.
    std::unique_ptr<TestServer> server = TestServer::start();
    LoopbackClient client;
    std::shared_ptr<quarn_net::NetConnection> conn = client.join(*server);
    std::shared_ptr<TestPeer> peer = server->next_peer();
    std::shared_ptr<SessionLink> link = start_control_reader(client.rt.executor(), conn);
    SharedReplica replica{quarn_replica::Replica::create()};
    SessionCounters counters;
    PendingCatalogueSlot pending;

    // The spawned wait keeps pointers to this session's link, replica, counters and pending slot,
    // so the session has to stay alive until the wait is over.
    std::future<std::expected<void, ClientError>> start(std::uint64_t budget = kBudget) {
        return client.rt.spawn(wait_for_baseline({Clock::now(), link.get(), &replica, &counters, capability(),
                                                  &pending, budget}));
    }
    // The next record the client sent on its control stream.
    std::optional<qp::ControlRecord> next_record() {
        // Envelopes that do not carry a record are skipped. An empty result means that the peer
        // has no further envelope to give.
        for (;;) {
            auto env = peer->next_envelope();
            if (!env)
                return std::nullopt;
            if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value))
                return inner->record;
        }
    }
    // A record of another kind is consumed and reported as empty, so an unexpected message shows
    // up as a failed check instead of being passed over.
    std::optional<qp::BaselineAck> next_ack() {
        auto r = next_record();
        if (!r || !std::holds_alternative<qp::BaselineAck>(*r))
            return std::nullopt;
        return std::get<qp::BaselineAck>(*r);
    }
    // Folds the three outcomes into one string for a single comparison. The limit of 20 seconds
    // turns a wait that hangs into the text "still waiting". The future is used up by a finished
    // wait, so this is called once per start.
    std::string finish(std::future<std::expected<void, ClientError>>& done) {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return "still waiting";
        auto r = done.get();
        return r ? "ok" : r.error().message();
    }
    ~Session() {
        // Closing the connection and waiting for it to finish happens here because the members,
        // the runtime among them, are still alive in the destructor's body.
        conn->close("client complete");
        client.rt.run(conn->closed());
    }
};

TEST(BaselineBegin, ChecksCountsBytesAndRegionsAtTheirBoundaries) {
    struct Case {
        const char* name;
        std::size_t regions;
        std::uint32_t parts;
        std::uint32_t version;
        std::uint64_t total;
        bool inverted_region;
        std::string error;  // empty: passes
    };
    // Limits are inclusive, so each is tried at its value and one above. The byte limit depends on
    // the version: 67108865 is one too many for version 2 but passes for version 3, and version 5
    // stops at 268435456.
    const Case cases[] = {
        {"every limit exactly", 8192, 4096, 2, 67108864, false, ""},
        {"one region more", 8193, 4096, 2, 0, false, "quic stream: BaselineBegin.regions count is 8193; limit is 8192"},
        {"one part more", 1, 4097, 2, 0, false, "quic stream: BaselineBegin.part_count count is 4097; limit is 4096"},
        {"one byte more for version 2", 1, 1, 2, 67108865, false,
         "quic stream: encoded BaselineBegin.total_bytes is 67108865 bytes; limit is 67108864"},
        {"the same bytes for version 3", 1, 1, 3, 67108865, false, ""},
        {"version 5 at its cap", 1, 1, 5, 268435456, false, ""},
        {"version 5 one byte over", 1, 1, 5, 268435457, false,
         "quic stream: encoded BaselineBegin.total_bytes is 268435457 bytes; limit is 268435456"},
        {"a region with min above max", 2, 1, 2, 0, true,
         "quic stream: record is internally inconsistent: baseline region min exceeds max"},
    };
    for (const auto& c : cases) {
        auto b = begin_for(1, c.version, c.total, c.parts);
        b.regions.resize(c.regions, qp::BaselineRegion{1, {3, 3, 3}, {3, 3, 3}, 0});  // min == max passes
        // Only the last of the two regions is inverted, so a check that looked at the first alone
        // would miss it.
        if (c.inverted_region)
            b.regions.back().min.y = 4;
        auto checked = check_bulk_baseline_begin(b);
        EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.name;
    }
}

TEST(BaselineBody, SlowBodyIsReportedOnlyAboveFiveSeconds) {
    using namespace std::chrono;
    using Times = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(slow_baseline_body_times(milliseconds(1200), seconds(5)), Times());
    EXPECT_EQ(slow_baseline_body_times(milliseconds(1200), milliseconds(5001)), Times({1200, 3801}));
    // The rest is taken in nanoseconds before rounding down: 5,000,000,001 - 999,999 is
    // 4,999,000,002, which gives 4999 ms. Rounding both first would give 5000.
    EXPECT_EQ(slow_baseline_body_times(nanoseconds(999'999), nanoseconds(5'000'000'001)), Times({0, 4999}));
}

TEST(BaselineWait, BulkVersionsInstallAndAcknowledgeWithTheChainedHash) {
    struct Case {
        std::uint32_t version;
        std::uint16_t schema;
    };
    // The segment schema has to agree with the version: version 4 goes with schema 3, while 2 and
    // 5 go with schema 2. Of the three, only version 5 leaves a catalogue pending after the
    // install.
    for (const Case c : {Case{2, 2}, Case{4, 3}, Case{5, 2}}) {
        Session s;
        auto stream = make_stream({{uniform_brick(0, 1), uniform_brick(1, 2)}, {uniform_brick(2, 3)}}, c.schema);
        auto frames = part_frames(41, stream.bytes, 40);
        auto done = s.start();
        auto request = s.next_ack();
        ASSERT_TRUE(request);
        // The first acknowledgement is really the request: transfer 0 and stamp 0, with the
        // capability in the place where the final one carries the chained hash.
        EXPECT_EQ(*request, (qp::BaselineAck{0, capability(), 0}));
        s.peer->send_record(water(1));
        s.peer->send_record(qp::ControlProbe{5, true});  // dropped: no world yet
        s.peer->send_record(water(2));
        s.peer->send_record(begin_for(41, c.version, stream.bytes.size(), static_cast<std::uint32_t>(frames.size())));
        s.peer->open_bulk(frames);
        s.peer->send_record(water(3));
        // If this announcement replaced the first, the parts of transfer 41 would no longer match
        // and the join would fail.
        s.peer->send_record(begin_for(99, c.version, 10, 1));  // a second announcement: dropped
        s.peer->send_record(qp::ControlProbe{6, true});        // held: it follows the baseline
        s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
        ASSERT_EQ(s.finish(done), "ok") << c.version;
        auto ack = s.next_ack();
        ASSERT_TRUE(ack);
        // The final acknowledgement repeats the transfer id, the hash and the stamp of the end
        // record, which tells the server which world was installed.
        EXPECT_EQ(*ack, (qp::BaselineAck{41, chained(stream), 77})) << c.version;
        EXPECT_EQ(s.counters.baseline_bricks.load(), 3u);
        EXPECT_EQ(s.counters.initial_terrain_resident_bricks.load(), 3u);
        EXPECT_EQ(s.counters.late_join_baseline_compressed_bytes.load(), stream.bytes.size());
        EXPECT_EQ(s.counters.last_server_tick.load(), 900u);
        EXPECT_EQ(s.counters.motion_expected.load(), 0u);
        {
            // The replica is shared with the receive, so it is read under its mutex; the inner
            // scope releases it before the held records are taken.
            std::lock_guard lock(s.replica.mutex);
            ASSERT_NE(s.replica.replica.terrain_volume(), nullptr);
            EXPECT_EQ(s.replica.replica.terrain_volume()->brick_count(), 3u);
            EXPECT_EQ(s.replica.replica.catalogue_pending().has_value(), c.version == 5);
        }
        std::vector<qp::ControlRecord> held;
        while (auto r = s.link->take_held())
            held.push_back(std::move(*r));
        // Water updates are held whether they come before or after the announcement, a probe only
        // after it. The list keeps the order of arrival across both stretches.
        EXPECT_EQ(held, (std::vector<qp::ControlRecord>{water(1), water(2), water(3), qp::ControlProbe{6, true}}));
    }
}

TEST(BaselineWait, LegacyBodyInstallsWhenItsDigestMatches) {
    qp::BaselineWorld world;
    world.tick = 900;
    qp::BaselineVolume terrain;
    terrain.volume_id = 1;
    terrain.owner = qp::VolumeOwner::terrain();
    terrain.bricks = {uniform_brick(0, 1), uniform_brick(2, 5)};
    world.volumes.push_back(terrain);
    const auto encoded = world.encode();
    const auto compressed = quarn_core::zstd_compress(encoded, 3);
    // A version 1 body is one compressed world. Its digest covers the encoding before compression,
    // unlike the chained hash of the segmented versions.
    const auto digest = quarn_core::blake3(encoded);
    for (const bool matching : {true, false}) {
        Session s;
        auto frames = part_frames(8, compressed, 16);
        auto done = s.start();
        ASSERT_TRUE(s.next_ack());
        s.peer->send_record(begin_for(8, 1, compressed.size(), static_cast<std::uint32_t>(frames.size())));
        s.peer->open_bulk(frames);
        auto end_hash = digest;
        // One flipped bit in the last byte is enough to refuse the body, and a check that compared
        // only the start of the hash would let it through.
        if (!matching)
            end_hash[31] ^= 1;
        s.peer->send_record(qp::BaselineEnd{8, end_hash, 77});
        if (!matching) {
            EXPECT_EQ(s.finish(done), "late-join baseline: legacy baseline failed to assemble / verify");
            std::lock_guard lock(s.replica.mutex);
            // The digest is checked before anything reaches the replica, so a refused body leaves
            // it without terrain.
            EXPECT_EQ(s.replica.replica.terrain_volume(), nullptr);
            continue;
        }
        ASSERT_EQ(s.finish(done), "ok");
        EXPECT_EQ(s.next_ack(), (qp::BaselineAck{8, digest, 77}));
        EXPECT_EQ(s.counters.baseline_bricks.load(), 2u);
    }
}

// 16 dense bricks: they compress to a few KB and expand to about 2 MiB of install work.
qp::BaselineWorld sixteen_dense_bricks() {
    qp::BaselineWorld world;
    world.tick = 900;
    qp::BaselineVolume terrain;
    terrain.volume_id = 1;
    terrain.owner = qp::VolumeOwner::terrain();
    for (std::int64_t x = 0; x < 16; ++x) {
        qp::BrickPayload::Dense dense;
        dense.cells = qp::DenseCellList(std::vector<quarn_voxel::MaterialId>(qp::kDenseCells, 1));
        terrain.bricks.push_back({quarn_voxel::BrickCoord{x, 0, 0}, 1, false, qp::BrickPayload{std::move(dense)}});
    }
    world.volumes.push_back(std::move(terrain));
    return world;
}

// 40 + 208 per volume + 160 per brick + 131072 per dense brick, plus the serialization twice.
std::uint64_t sixteen_dense_bricks_work(std::size_t encoded_size) {
    // The bricks alone come to 16 * 131,232 = 2,099,712. The header and volume add 248, and the
    // serialization counts twice on top of that.
    return 40 + 208 + 16 * (160 + 131'072) + 2 * encoded_size;
}

TEST(BaselineWait, LegacyBodyIsRefusedWhenItsInstallWouldPassTheBudget) {
    const auto encoded = sixteen_dense_bricks().encode();
    const auto compressed = quarn_core::zstd_compress(encoded, 3);
    // Keeps the case meaningful: the compressed body is tiny next to the budget, so a refusal can
    // only come from what it expands to.
    ASSERT_LT(compressed.size(), 16u << 10);
    const std::uint64_t needs = sixteen_dense_bricks_work(encoded.size());
    // The exact need must pass and one byte less must fail, which fixes both the sum and the
    // inclusive comparison.
    for (const std::uint64_t budget : {needs, needs - 1}) {
        Session s;
        auto frames = part_frames(8, compressed, 1024);
        auto done = s.start(budget);
        ASSERT_TRUE(s.next_ack());
        s.peer->send_record(begin_for(8, 1, compressed.size(), static_cast<std::uint32_t>(frames.size())));
        s.peer->open_bulk(frames);
        s.peer->send_record(qp::BaselineEnd{8, quarn_core::blake3(encoded), 77});
        if (budget == needs) {
            EXPECT_EQ(s.finish(done), "ok");
            continue;
        }
        EXPECT_EQ(s.finish(done), "late-join baseline: legacy baseline failed to assemble / verify");
        std::lock_guard lock(s.replica.mutex);
        EXPECT_EQ(s.replica.replica.terrain_volume(), nullptr);
    }
}

TEST(BaselineBody, AWorldResetBodyIsRefusedWhenItsInstallWouldPassTheBudget) {
    // A legacy world reset arrives after the join and goes through the same receive.
    const auto encoded = sixteen_dense_bricks().encode();
    const auto compressed = quarn_core::zstd_compress(encoded, 3);
    const std::uint64_t needs = sixteen_dense_bricks_work(encoded.size());
    for (const std::uint64_t budget : {needs, needs - 1}) {
        Session s;
        // The body receive is started directly, with no request or announcement before it, so the
        // budget has to be enforced inside this call and not only by the join around it.
        auto done = s.client.rt.spawn(receive_baseline_body(*s.link, budget));
        s.peer->open_bulk(part_frames(9, compressed, 1024));
        s.peer->send_record(qp::BaselineEnd{9, quarn_core::blake3(encoded), 77});
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto body = done.get();
        EXPECT_EQ(body.has_value(), budget == needs) << budget;
        if (body) {
            EXPECT_EQ(body->brick_count(), 16u);
        }
    }
}

TEST(BaselineWait, FailuresCarryTheirTexts) {
    enum class Script {
        GoodbyeThenClose, CloseOnly, Version0, Version6, ForeignPart, SchemaAgainstVersion, ClosedDuringSegments,
        EndMismatch, FewerParts, HeldCap
    };
    struct Case {
        Script script;
        std::string error;
    };
    const Case cases[] = {
        {Script::GoodbyeThenClose,
         "late-join baseline: connection closed before the baseline arrived: bye\xEF\xBF\xBD[2J now"},
        {Script::Version0, "late-join baseline: unsupported baseline world version 0"},
        {Script::Version6, "late-join baseline: unsupported baseline world version 6"},
        {Script::ForeignPart, "late-join baseline: baseline transfer id mismatch"},
        {Script::SchemaAgainstVersion,
         "late-join baseline: baseline segment schema does not match negotiated world version"},
        {Script::ClosedDuringSegments, "late-join baseline: connection closed before baseline end"},
        {Script::EndMismatch, "late-join baseline: baseline end / chained hash mismatch"},
        {Script::FewerParts, "late-join baseline: baseline part count / byte count mismatch"},
        {Script::HeldCap, "late-join baseline: " + held_records_over_cap_text(kControlChannelCapacity)},
    };
    for (const auto& c : cases) {
        Session s;
        // Two segments in 64-byte parts give the scripts a valid stream, from which each departs
        // in one respect.
        auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}}, 2);
        auto frames = part_frames(41, stream.bytes, 64);
        const auto parts = static_cast<std::uint32_t>(frames.size());
        // A budget of one byte brings the cap on held records down to its smallest value, so the
        // script can pass it with few records.
        auto done = s.start(c.script == Script::HeldCap ? 1 : kBudget);
        ASSERT_TRUE(s.next_ack());
        switch (c.script) {
        case Script::GoodbyeThenClose:
            // The goodbye holds an escape byte. The expected text shows the replacement character
            // in its place, so a peer's words cannot bring a terminal control sequence into the
            // message.
            s.peer->send_envelope(ControlEnvelope{ControlEnvelope::Goodbye{"bye\x1b[2J now"}});
            break;
        case Script::CloseOnly:
            break;
        case Script::Version0:
        case Script::Version6:
            // The version is refused on the announcement alone, so no part has to follow.
            s.peer->send_record(begin_for(41, c.script == Script::Version0 ? 0 : 6, 10, 1));
            break;
        case Script::ForeignPart:
            s.peer->send_record(begin_for(41, 2, stream.bytes.size(), parts));
            // The parts are sound in themselves but carry transfer 42 where 41 was announced.
            s.peer->open_bulk(part_frames(42, stream.bytes, 64));
            break;
        case Script::SchemaAgainstVersion:
            s.peer->send_record(begin_for(41, 4, stream.bytes.size(), parts));  // schema 2 under version 4
            s.peer->open_bulk(frames);
            break;
        case Script::ClosedDuringSegments:
            s.peer->send_record(begin_for(41, 2, stream.bytes.size(), parts));
            // Leaving the stream open matters: if it ended here, the wait would fail for missing
            // parts and not for the closed connection.
            s.peer->open_bulk({frames[0]}, false);  // the stream stays open
            s.peer->send_envelope(ControlEnvelope{ControlEnvelope::Goodbye{"done"}});
            break;
        case Script::EndMismatch:
            s.peer->send_record(begin_for(41, 2, stream.bytes.size(), parts));
            s.peer->open_bulk(frames);
            // The hash is right and only the stamp differs, 78 against 77. Both mismatches share
            // one text, so this shows that the stamp is compared too.
            s.peer->send_record(qp::BaselineEnd{41, chained(stream), 78});
            break;
        case Script::FewerParts:
            // One part more is announced than is sent, while the byte total is right, so the part
            // count alone has to catch it.
            s.peer->send_record(begin_for(41, 2, stream.bytes.size(), parts + 1));
            s.peer->open_bulk(frames);
            s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
            break;
        case Script::HeldCap:
            // No announcement is sent. The records are water updates because those are held this
            // early, and the last one goes one past the cap.
            for (std::uint64_t i = 1; i <= kControlChannelCapacity + 1; ++i)
                s.peer->send_record(water(i));
            break;
        }
        EXPECT_EQ(s.finish(done), c.error);
    }
}

// The reasons no scripted peer above reaches, each with the text a session error shows for it.
TEST(BaselineWait, UnscriptedReasonsKeepTheirTexts) {
    using quarn_replica::StagingError;
    struct Case {
        LateJoinError::Value reason;
        std::string text;
    };
    // These errors are built directly, without a connection. The second holds an escape byte
    // inside a transport error, which must be replaced just as in a goodbye.
    const Case cases[] = {
        {LateJoinError::ClosedBeforeBaseline{},
         "late-join baseline: connection closed before the baseline arrived: no peer reason"},
        {LateJoinError::FailedBeforeBaseline{quarn_net::NetError::connection_lost(
             quarn_net::QuicError{quarn_net::QuicError::ConnectionClosed{"reset\x1b[0m"}})},
         "late-join baseline: connection closed before the baseline arrived: connection lost: reset\xEF\xBF\xBD[0m"},
        {LateJoinError::Install{quarn_replica::StagingError{quarn_replica::StagingError::DigestUnstaged{}}},
         "late-join baseline: digest requires staged regional baseline"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientError::late_join_baseline(LateJoinError{c.reason}).message(), c.text);
}

TEST(BaselineWait, EndArrivingBeforeTheSegmentsWaitsForThem) {
    Session s;
    auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}}, 2);
    auto frames = part_frames(41, stream.bytes, 64);
    auto done = s.start();
    ASSERT_TRUE(s.next_ack());
    s.peer->send_record(begin_for(41, 2, stream.bytes.size(), static_cast<std::uint32_t>(frames.size())));
    // Everything but the last part is sent and the stream stays open, so from the client's side
    // the rest may still come.
    std::vector<std::vector<std::uint8_t>> first(frames.begin(), frames.end() - 1);
    const int bulk = s.peer->open_bulk(first, false);
    s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
    // The pause gives the end record time to arrive. Without it the next check could pass merely
    // because the client had not read the record yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The stream ends without its last part.
    s.peer->finish_bulk(bulk);
    // The end record had already come, but the missing part decides: once the stream ends short,
    // the wait fails on the counts.
    EXPECT_EQ(s.finish(done), "late-join baseline: baseline part count / byte count mismatch");
}

TEST(BaselineWait, EndArrivingBeforeTheLastSegmentsFinishesOnceTheyArrive) {
    Session s;
    auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}, {uniform_brick(2, 3)}}, 2);
    auto frames = part_frames(41, stream.bytes, 64);
    ASSERT_GE(frames.size(), 3u);
    auto done = s.start();
    ASSERT_TRUE(s.next_ack());
    s.peer->send_record(begin_for(41, 2, stream.bytes.size(), static_cast<std::uint32_t>(frames.size())));
    // Only the first part (the manifest's bytes) before the end record.
    const int bulk = s.peer->open_bulk({frames.front()}, false);
    s.peer->send_record(water(1));
    s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
    s.peer->send_record(water(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The remaining parts continue on the same stream. The client has to remember the end record
    // it already read, as no second one is sent.
    s.peer->send_bulk(bulk, {frames.begin() + 1, frames.end()});
    ASSERT_EQ(s.finish(done), "ok");
    EXPECT_EQ(s.next_ack(), (qp::BaselineAck{41, chained(stream), 77}));
    {
        std::lock_guard lock(s.replica.mutex);
        ASSERT_NE(s.replica.replica.terrain_volume(), nullptr);
        EXPECT_EQ(s.replica.replica.terrain_volume()->brick_count(), 3u);
    }
    // What came before the early end is held; what came after it waits in the channel.
    std::vector<qp::ControlRecord> held;
    while (auto r = s.link->take_held())
        held.push_back(std::move(*r));
    EXPECT_EQ(held, (std::vector<qp::ControlRecord>{water(1)}));
    // Once the early end is read, the receive stops taking control records. The later update is
    // therefore not among the held ones and comes out of an ordinary recv.
    InboundControl next = s.client.rt.run(s.link->recv());
    ASSERT_NE(next.record_ptr(), nullptr);
    EXPECT_EQ(*next.record_ptr(), qp::ControlRecord(water(2)));
}

TEST(BaselineWait, HeldRecordCapReachedWhileTheEndIsAwaitedFailsTheWait) {
    // Held before the announcement and after it count against one cap.
    constexpr std::uint64_t kBefore = 10;
    Session s;
    auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}}, 2);
    auto frames = part_frames(41, stream.bytes, 64);
    // Room for the manifest's needs, and the smallest cap.
    constexpr std::uint64_t kSmallBudget = 1u << 20;
    // Guards the numbers below: if this budget allowed a higher cap, the loop would send too few
    // records and the test would only time out.
    ASSERT_EQ(held_record_cap_for_budget(kSmallBudget), kControlChannelCapacity);
    auto done = s.start(kSmallBudget);
    ASSERT_TRUE(s.next_ack());
    for (std::uint64_t i = 1; i <= kBefore; ++i)
        s.peer->send_record(water(i));
    s.peer->send_record(begin_for(41, 2, stream.bytes.size(), static_cast<std::uint32_t>(frames.size())));
    s.peer->open_bulk({frames.front()}, false);  // the segments never complete
    // Ten updates before the announcement and the probes from 11 to the cap plus one make one
    // record too many in total. Neither group passes the cap by itself, so separate counts would
    // not fail. Probes work here because they follow the announcement.
    for (std::uint64_t i = kBefore + 1; i <= kControlChannelCapacity + 1; ++i)
        s.peer->send_record(qp::ControlProbe{i, true});
    EXPECT_EQ(s.finish(done), "late-join baseline: " + held_records_over_cap_text(kControlChannelCapacity));
    std::lock_guard lock(s.replica.mutex);
    EXPECT_EQ(s.replica.replica.terrain_volume(), nullptr);
}

// Parts are read ahead of the parser: a failure is still the first one in stream order, whether
// the parser's or the stream's, even with a broken part already read behind it.
TEST(BulkBaseline, TheFirstFailureInStreamOrderWinsOverPartsReadAhead) {
    struct Case {
        const char* name;
        bool bad_kind;                        ///< the first frame's kind byte is not a frame kind
        std::optional<std::size_t> bad_hash;  ///< this part's payload does not match its hash
        std::string error;
    };
    const Case cases[] = {
        {"parser fails before a bad part", true, 2, "late-join baseline: unknown frame kind 9"},
        {"parser fails, no bad part", true, std::nullopt, "late-join baseline: unknown frame kind 9"},
        {"bad part after good ones", false, 2, "late-join baseline: bulk part 2 hash does not match its payload"},
        {"bad last part", false, 9, "late-join baseline: bulk part 9 hash does not match its payload"},
    };
    for (const auto& c : cases) {
        // The kind byte is changed before the parts are framed, so part 0 still matches its hash
        // and only the parser can object to it.
        Session s;
        auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}}, 2);
        auto bytes = stream.bytes;
        if (c.bad_kind)
            bytes[0] = 9;
        // Ten parts, the first already holding a whole frame head, so a bad kind fails on it.
        std::vector<std::vector<std::uint8_t>> frames;
        for (std::size_t i = 0, at = 0; i < 10; ++i) {
            // The remainder is spread over the first parts: 103 bytes would give three parts of 11
            // and seven of 10.
            const std::size_t n = bytes.size() / 10 + (i < bytes.size() % 10 ? 1 : 0);
            std::vector<std::uint8_t> slice(bytes.begin() + at, bytes.begin() + at + n);
            at += n;
            // An empty optional compares unequal to every index, so cases without a bad part use
            // the sound builder throughout.
            auto make = c.bad_hash == i ? quarn_testsupport::baseline_part_frame_bad_hash
                                        : quarn_testsupport::baseline_part_frame;
            frames.push_back(make(41, static_cast<std::uint32_t>(i), std::move(slice)));
        }
        ASSERT_GE(bytes.size() / 10, 5u) << c.name;
        auto done = s.start();
        ASSERT_TRUE(s.next_ack());
        s.peer->send_record(begin_for(41, 2, bytes.size(), static_cast<std::uint32_t>(frames.size())));
        s.peer->open_bulk(frames);
        // The end record is correct for the unchanged stream, so it offers no competing reason for
        // the failure.
        s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
        EXPECT_EQ(s.finish(done), c.error) << c.name;
        // A failure in the middle of the stream must leave nothing behind, not even the volume
        // whose segments had already been parsed.
        EXPECT_EQ(s.replica.replica.volumes().size(), 0u) << c.name;
    }
}

// The session's streamed receive for the applier hands the end record on as the server sent it,
// beside the chained hash of the parts, so the applier's own check sees what did not match.
TEST(BulkBaseline, TheSessionsStreamedReceiveHandsOnTheServersEnd) {
    Session s;
    auto stream = make_stream({{uniform_brick(0, 1), uniform_brick(1, 2)}}, 2);
    auto frames = part_frames(41, stream.bytes, 40);
    const auto begin = begin_for(41, 2, stream.bytes.size(), static_cast<std::uint32_t>(frames.size()));
    quarn_core::Hash32 other;
    // Both the hash and the stamp differ from what the parts and the announcement call for. The
    // receive still succeeds, because comparing them is left to whoever called it.
    other.fill(0xEE);
    const auto receivers = network_transfer_receivers();
    auto done = s.client.rt.spawn(receivers.streamed(*s.link, begin, kBudget, 0, {}));
    s.peer->open_bulk(frames);
    s.peer->send_record(qp::BaselineEnd{41, other, 78});
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto received = done.get();
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(received->end, (qp::BaselineEnd{41, other, 78}));
    EXPECT_EQ(received->chained_hash, chained(stream));
}

TEST(BulkBaseline, PrintsAProgressLineEverySixteenParts) {
    // Fifteen parts stay just below the first line, and 32 reach the sixteenth part twice, so two
    // lines are expected.
    for (const std::size_t parts : {std::size_t{15}, std::size_t{32}}) {
        Session s;
        auto stream = make_stream({{uniform_brick(0, 1)}, {uniform_brick(1, 2)}}, 2);
        // Exactly `parts` parts: the first ones one byte longer where the bytes do not divide.
        std::vector<std::vector<std::uint8_t>> frames;
        for (std::size_t i = 0, at = 0; i < parts; ++i) {
            const std::size_t n = stream.bytes.size() / parts + (i < stream.bytes.size() % parts ? 1 : 0);
            frames.push_back(quarn_testsupport::baseline_part_frame(
                41, static_cast<std::uint32_t>(i), {stream.bytes.begin() + at, stream.bytes.begin() + at + n}));
            at += n;
        }
        ::testing::internal::CaptureStderr();
        // Stderr is captured before the wait starts and read back after it has finished, so lines
        // printed from the runtime's side fall inside the capture.
        auto done = s.start();
        ASSERT_TRUE(s.next_ack());
        s.peer->send_record(begin_for(41, 2, stream.bytes.size(), static_cast<std::uint32_t>(parts)));
        s.peer->open_bulk(frames);
        s.peer->send_record(qp::BaselineEnd{41, chained(stream), 77});
        const auto outcome = s.finish(done);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, "ok");
        // Both figures are 0 because these few bytes are far below one MiB; the lines show how
        // often progress is printed, not how it is counted.
        EXPECT_EQ(err, parts == 15 ? "" : "quarn-client: loading world: 0 / 0 MiB received\n"
                                          "quarn-client: loading world: 0 / 0 MiB received\n");
    }
}

TEST(ScriptedAdmin, SendsEachRequestOnceItsTickIsReachedWithIdsInOrder) {
    Session s;
    std::vector<ScriptedAdminRequest> requests{
        {0, qp::AdminCommand{qp::AdminCommand::ResetWorld{}}},
        {100, qp::AdminCommand{qp::AdminCommand::SetSpringLevel{2}}},
        {100, qp::AdminCommand{qp::AdminCommand::SetDamGate{true}}},
    };
    // Ids follow the position in the list, starting at 1. The request for tick 0 goes out at once,
    // as the counters start there, and the other two wait for tick 100.
    auto done = s.client.rt.spawn(run_scripted_admin_requests(requests, s.counters, *s.link));
    auto first = s.next_record();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, qp::ControlRecord(qp::AdminRequest{1, requests[0].command}));
    // Gives the task time to go wrong: it must still be waiting, since no tick has been observed
    // yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // One observed tick releases both requests that share it. They must arrive in list order, and
    // the task then ends because nothing is left to send.
    s.counters.observe_tick(100);
    EXPECT_EQ(s.next_record(), qp::ControlRecord(qp::AdminRequest{2, requests[1].command}));
    EXPECT_EQ(s.next_record(), qp::ControlRecord(qp::AdminRequest{3, requests[2].command}));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

} // namespace
