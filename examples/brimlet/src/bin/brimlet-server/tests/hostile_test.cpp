// Hostile clients against the real brimlet-server while a real headless client plays: garbage
// datagrams, floods of input frames and actions (some aimed at i64 extremes or with the largest
// radius), a client that joins and never reads, and 64 clients joining at once. Each is refused
// or dropped with a reason; the player plays on and its cut is committed and replicated.

#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_net/config.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/framing.hpp>
#include <quarn_net/join_messages.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/terrain_sync_records.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
using brimlet_client::testing::run_process;
using testing::read_text;
using testing::ServerProcess;

// The raw clients' coroutines run on the test runtime, with the test server's client handshake.
using Pool = quarn_testsupport::TestRuntime;
using quarn_testsupport::test_client_handshake;

using testing::join_raw;
using testing::RawClient;

// The server names a player in its log in this form, in hex with the 0x prefix, and the first test
// searches for it there.
std::string fmt_player(std::uint64_t player) { return fmt::format("player {:#x}", player); }

// A player's id is the upper 32 bits of its session id with bit 48 set as a mark. Session
// 0x0000000500000009 gives player 0x1000000000005. The shift leaves nothing above bit 31, so the
// mark cannot collide with it.
std::uint64_t player_of(const RawClient& c) { return (c.connection->session_id() >> 32) | (std::uint64_t{1} << 48); }

// The connection is taken by value so that the coroutine's frame keeps it alive across each
// suspension. The result counts the actions sent, not the datagrams, whose sends may fail
// unnoticed.
asio::awaitable<std::size_t> flood(std::shared_ptr<quarn_net::NetConnection> conn, std::uint64_t player) {
    // The fixed seed gives the same garbage in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    // Garbage datagrams: random lengths and bytes, some just the sequence.
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 to 900 bytes, so a few are too short to hold even the eight bytes of
        // a sequence.
        std::vector<std::uint8_t> junk(static_cast<std::size_t>(random() % 900 + 1));
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(random());
        (void)conn->send_datagram(junk);
    }
    // A flood of input frames, newest last.
    std::vector<std::uint8_t> datagram;
    for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
        qp::InputFrame frame;
        frame.session_id = conn->session_id();
        frame.entity = player;
        frame.seq = seq;
        frame.movement = {1.0f, 0.0f, 0.0f};
        frame.view_dir = {1.0f, 0.0f, 0.0f};
        std::vector<std::uint8_t> record;
        if (qp::encode_input_frame_datagram(frame, record)) {
            // The datagram is the sequence in eight bytes, lowest first, followed by the encoded
            // record. Sequence 300 is 0x12C and gives 0x2C, 0x01 and six zeros. Assigning also
            // clears the record left from the round before.
            datagram.assign(8, 0);
            for (int b = 0; b < 8; ++b)
                datagram[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
            datagram.insert(datagram.end(), record.begin(), record.end());
            (void)conn->send_datagram(datagram);
        }
    }
    // A flood of actions: at the i64 extremes, with the largest radius, and plain ones.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::size_t sent = 0;
    // The id serves as request id and as sequence, so both rise by one from 1 without gaps or
    // repeats.
    for (std::uint64_t id = 1; id <= 6000; ++id) {
        qp::ActionRequest a;
        a.request_id = id;
        a.sequence = id;
        a.aim_origin_m = {0.0, 1.0, 0.0};
        // Ids 3, 6, 9 get the extreme centre, 1, 4, 7 the largest radius and 2, 5, 8 the plain
        // cut, 2000 of each. Coordinates are scaled by 256: 120 * 256 + 128 = 30848 lies halfway
        // between 120 and 121.
        switch (id % 3) {
        case 0: a.brush.centre = {kMax, kMin, kMax}; a.brush.radius = 256; break;
        case 1: a.brush.centre = {128 * 256, 100 * 256, 128 * 256}; a.brush.radius = qp::ActionBrush::kMaxRadius; break;
        default: a.brush.centre = {120 * 256 + 128, 150 * 256 + 128, 120 * 256 + 128}; a.brush.radius = 256; break;
        }
        // Each send is awaited before the next, and the first that fails ends the flood, as it
        // does once the connection is closed. The count then holds only the sends that succeeded.
        if (!co_await conn->send_control_record(a))
            break;
        ++sent;
    }
    co_return sent;
}

// The order of arrival matters: the player takes its place first, then the flooder and the silent
// client, and the crowd last, so that the crowd finds places taken. The player's process runs
// through all of it and is judged only after the crowd and the flooder have been closed.
TEST(BrimletServerHostile, HostileClientsAreRefusedOrDroppedWhileAPlayerPlaysOn) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folders.
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-hostile-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::string ground = server.spawn_ground();

    // The player: joins late, cuts at the spawn's ground in the middle of it all.
    const std::uint64_t start = server.tick_estimate();
    // The client runs on a thread of its own because run_process gives its result only after the
    // client has ended. The lambda refers to locals, which is sound because a future from
    // std::async waits in its destructor, and this one is destroyed before the server, the folder
    // and the ground declared above it. With a start of 100, the cut is at tick 700 and the run
    // ends at tick 1000.
    auto player = std::async(std::launch::async, [&] {
        std::vector<std::string> args = server.client_args();
        args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(start + 900), "--cut",
                                 std::to_string(start + 600) + ":" + ground + ":2", "--summary-json",
                                 (dir / "player.json").string(), "--log-json", (dir / "player.jsonl").string()});
        return run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = dir.string()});
    });
    // The player holds its place before the others come.
    const auto joins = [&] {
        // The output is read afresh at each call, so the loop below sees joins logged since its
        // last look.
        const std::string out = server.output();
        std::size_t n = 0;
        for (auto at = out.find("joined from"); at != std::string::npos; at = out.find("joined from", at + 1))
            ++n;
        return n;
    };
    // The wait ends at the first join or after 600 rounds of 50 ms, about 30 seconds.
    for (int i = 0; i < 600 && joins() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(joins(), 1u) << server.output();

    // The pool is declared before the raw clients so that they are destroyed first, while the
    // runtime that carries their coroutines still exists.
    Pool pool;
    auto flooder = join_raw(pool, server);
    ASSERT_TRUE(flooder) << flooder.error();
    // The reply tells the world's own day of twenty minutes, in the milliseconds a client's sun
    // reads it in, begun an eighth in.
    EXPECT_EQ(flooder->connection->day_clock(), (quarn_core::DayClock{1'200'000, 150'000}));
    auto silent = join_raw(pool, server);
    ASSERT_TRUE(silent) << silent.error() << " (a client that joins and never reads)";
    const std::size_t actions = pool.run(flood(flooder->connection, player_of(*flooder)));
    // The number sent is left open because the server may drop the flooder partway; one action
    // sent is enough here.
    EXPECT_GT(actions, 0u);

    // Sixty-four at once: the world takes 64 players, so those past it are refused at the door.
    std::vector<std::future<std::expected<RawClient, std::string>>> crowd;
    // Each join gets its own thread, since join_raw gives back a finished result and calls in a
    // row would not arrive together.
    for (int i = 0; i < 64; ++i)
        crowd.push_back(std::async(std::launch::async, [&] { return join_raw(pool, server); }));
    // If the player and the silent client hold 2 of the 64 places, 62 of the crowd fit and 2 are
    // refused. If the flooder is still in, 61 fit and 3 are refused. The check below therefore
    // asks for at least 2.
    std::size_t joined = 0, refused = 0;
    std::vector<RawClient> kept;
    for (auto& c : crowd) {
        auto r = c.get();
        if (r) {
            ++joined;
            // Moving the client into `kept` holds its connection object until the close below, so
            // it does not go away at the end of this round.
            kept.push_back(std::move(*r));
        } else {
            ++refused;
            EXPECT_NE(r.error().find("capacity"), std::string::npos) << r.error();
        }
    }
    // The player and the silent one hold places; the flooder does too unless the server dropped
    // it for the envelopes it left unread.
    EXPECT_GE(refused, 2u);
    EXPECT_EQ(joined + refused, 64u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& c : kept)
        c.connection->close("crowd leaves");
    flooder->connection->close("flood over");

    // This waits for the client to exit. The summary is read only afterwards, when the client can
    // no longer be writing it.
    const auto played = player.get();
    ASSERT_EQ(played.code, 0) << played.out << played.err;
    std::ifstream in(dir / "player.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    // A key that is missing reads as the default given here, and the defaults are values that
    // fail: an empty result is not "passed", and 0 is not 1.
    EXPECT_EQ(summary.value("result", ""), "passed");
    EXPECT_EQ(summary.value("scripted_actions_committed", 0), 1);
    bool logged = false;
    // The player's last hash may match the server's at whatever tick, since the server runs on
    // after the player has stopped. A match shows that both held the same world.
    for (const auto& [tick, hash] : server.hashes())
        logged = logged || hash == summary.value("final_world_hash", "");
    EXPECT_TRUE(logged) << summary.value("final_world_hash", "");

    // The silent client is closed only now, so that it stayed unread beside the player for the
    // whole of its run.
    silent->connection->close("silent leaves");
    // The pause gives the server time to log the departures before its output is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string out = server.output();
    EXPECT_NE(out.find("refused a join from"), std::string::npos) << "the crowd's refusals are told";
    // The text stops before the reason, so it matches whether the server dropped the flooder or
    // the flooder closed first.
    EXPECT_NE(out.find(fmt_player(player_of(*flooder)) + " left: "), std::string::npos) << out;
    EXPECT_EQ(server.stop(), 0) << out;
}


// The terrain volume of the served world.
constexpr std::uint64_t kTerrainVolume = 1;

// The real player beside the hostile ones: joins late, cuts under the spawn at `cut_at`, plays to
// `until`; its summary lands in the folder.
std::future<brimlet_client::testing::RunOutput> play(const ServerProcess& server, std::uint64_t cut_at,
                                                     std::uint64_t until) {
    // The thread refers to `server`, so the server must outlive the returned future. Each caller
    // declares the server first, and the future's destructor waits for the thread.
    return std::async(std::launch::async, [&server, cut_at, until] {
        const auto dir = server.dir();
        std::vector<std::string> args = server.client_args();
        // The cut is written as tick, ground and a last number, parted by colons. A cut at tick
        // 1000 with the ground "4,60,7" becomes "1000:4,60,7:2".
        args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(until), "--cut",
                                 std::to_string(cut_at) + ":" + server.spawn_ground() + ":2", "--summary-json",
                                 (dir / "player.json").string()});
        return run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = dir.string()});
    });
}

// The player passed, committed its cut and its final hash is in the server's log.
void expect_played(const ServerProcess& server, brimlet_client::testing::RunOutput played) {
    // An ASSERT here returns from this helper only; the calling test goes on, so its later checks
    // still run after a failed player.
    ASSERT_EQ(played.code, 0) << played.out << played.err;
    std::ifstream in(server.dir() / "player.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(summary.value("result", ""), "passed");
    EXPECT_EQ(summary.value("scripted_actions_committed", 0), 1);
    bool logged = false;
    for (const auto& [tick, hash] : server.hashes())
        logged = logged || hash == summary.value("final_world_hash", "");
    EXPECT_TRUE(logged) << summary.value("final_world_hash", "");
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". Text without a hit gives 0.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The server's ticks a second from its last line and the time it served.
double tick_rate(const std::string& out, double seconds) {
    // Without the last line, as when the server died, the rate is 0 and fails the caller's lower
    // bound.
    const auto at = out.find("stopped; ticks=");
    if (at == std::string::npos)
        return 0.0;
    // std::stod stops at the first character that is not part of the number, so the rest of the
    // log does no harm. A line with ticks=1500 after 25 seconds gives 60.
    return std::stod(out.substr(at + std::strlen("stopped; ticks="))) / seconds;
}

qp::RepairRequest whole_terrain() {
    qp::RepairRequest r;
    r.target.value = qp::RepairTarget::Volume{quarn_core::VolumeId{kTerrainVolume}};
    return r;
}

// Sends a whole-terrain repair every tick until `stop`.
asio::awaitable<std::size_t> repair_flood(std::shared_ptr<quarn_net::NetConnection> conn, const std::atomic<bool>& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t sent = 0;
    // The loop ends by the caller's flag or when the connection closes. The flag is held by
    // reference, so it must outlive the coroutine.
    while (!stop.load() && conn->is_open()) {
        if (!co_await conn->send_control_record(whole_terrain()))
            break;
        ++sent;
        // 16667 microseconds is a sixtieth of a second. The wait starts after the send is done, so
        // the real rate lies a little below 60 a second.
        timer.expires_after(std::chrono::microseconds(16667));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return sent;
}

// A client that joins by hand, so it can send control frames no encoder would make.
struct RawControl {
    // The endpoint is kept with the connection made from it and, being declared first, is
    // destroyed last.
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    quarn_net::QuicConnection connection;
    quarn_net::BiStream control;
};

// The join is done step by step: connect, finish the handshake, open the control stream, send the
// auth message and wait for one reply. A step that fails gives nullopt. The reply only has to
// arrive; its content is not decoded.
asio::awaitable<std::optional<RawControl>> raw_control(std::shared_ptr<quarn_net::ClientEndpoint> endpoint,
                                                       asio::ip::udp::endpoint to, quarn_net::JoinToken token) {
    auto quic = co_await endpoint->connect(to);
    if (!quic || !co_await quic->handshake())
        co_return std::nullopt;
    auto control = co_await quic->open_bi();
    if (!control)
        co_return std::nullopt;
    quarn_net::NetConfig config;
    // The limits come from the same client handshake the other raw clients use, so this join
    // differs from theirs only in who writes the control frames.
    auto auth = quarn_net::encode_message(
        quarn_net::AuthMessage{token, quarn_net::negotiate_limits(test_client_handshake(), config).value()});
    if (!auth || !co_await quarn_net::write_frame(control->send, *auth, quarn_net::kJoinMessageCap))
        co_return std::nullopt;
    // Reading the reply also takes it off the stream, so the next frame read by send_bad_aims is
    // the first one after the join. The check below covers a read that failed and a read that
    // brought no frame.
    auto reply = co_await quarn_net::read_frame(control->recv, quarn_net::kJoinMessageCap);
    if (!reply || !*reply)
        co_return std::nullopt;
    co_return RawControl{endpoint, *quic, std::move(*control)};
}

// An action whose aim holds `bad` in one coordinate, as raw envelope bytes: no encoder writes one.
std::vector<std::uint8_t> bad_aim_action(std::uint64_t request_id, double bad, bool in_direction) {
    // A valid action is encoded first and then overwritten in place, so that the bad number is the
    // only thing wrong with it. The fixed offsets hold only while the id and the sequence take one
    // byte each.
    qp::ActionRequest a;
    a.request_id = request_id;
    a.sequence = request_id;
    a.aim_origin_m = {1.0, 2.0, 3.0};
    auto record = qp::encode_record(a, qp::kControlRecordCap, "test").value();
    // Header 4, request id, sequence, kind and tool one byte each (ids below 128), then the
    // origin as three raw f64 and the direction as three raw f32.
    if (in_direction) {
        // The direction starts after the 8 bytes in front and the 24 bytes of the origin, at byte
        // 32. Narrowing to float keeps NaN and infinity as they are.
        const float f = static_cast<float>(bad);
        std::memcpy(record.data() + 8 + 24, &f, 4);
    } else {
        // The first origin coordinate starts at byte 8: four of header, then one each for request
        // id, sequence, kind and tool.
        std::memcpy(record.data() + 8, &bad, 8);
    }
    // The 13 bytes are one of kind, eight of request id and four of record length, lowest byte
    // first. Only the lowest byte of each number is written and the rest stay zero, so id and
    // length must both be below 256.
    std::vector<std::uint8_t> envelope(13);
    envelope[0] = 1;
    envelope[1] = static_cast<std::uint8_t>(request_id);
    envelope[9] = static_cast<std::uint8_t>(record.size());
    envelope.insert(envelope.end(), record.begin(), record.end());
    return envelope;
}

// Sends the actions with aims that cannot be decoded and returns the refusals by request id.
asio::awaitable<std::map<std::uint64_t, std::string>> send_bad_aims(RawControl raw,
                                                                    std::vector<std::vector<std::uint8_t>> frames,
                                                                    std::size_t wanted) {
    // Keyed by request id, so the order of the answers does not matter; emplace keeps the first
    // reason if an id is answered twice.
    std::map<std::uint64_t, std::string> answered;
    for (const auto& frame : frames)
        if (!co_await quarn_net::write_frame(raw.control.send, frame, qp::kControlRecordCap + 13))
            co_return answered;
    // The frames have all been written by now. Reading goes on until enough different ids are
    // refused or the stream ends; in the latter case the map comes back short and the caller's
    // count check fails.
    while (answered.size() < wanted) {
        auto frame = co_await quarn_net::read_frame(raw.control.recv, 1u << 20);
        if (!frame || !*frame)
            break;
        auto envelope = quarn_net::ControlEnvelope::decode(**frame, qp::kControlRecordCap);
        if (!envelope)
            continue;
        // The stream carries other records as well. Only an action status with a rejected outcome
        // counts, and the rest are passed over.
        if (const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value))
            if (const auto* status = std::get_if<qp::ActionStatus>(&inner->record))
                if (const auto* rejected = std::get_if<qp::ActionOutcome::Rejected>(&status->outcome.value))
                    answered.emplace(status->request_id, rejected->reason);
    }
    co_return answered;
}

// The repair flood runs in the background from before the bad aims until 20 seconds after them,
// while the player plays. The tick rate at the end is therefore measured over a run that was
// loaded for most of its time.
TEST(BrimletServerHostile, WholeTerrainRepairsEveryTickKeepSixtyTicksAndBadAimsAreAnswered) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-repairs-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t start = server.tick_estimate();
    auto player = play(server, start + 900, start + 1320);

    Pool pool;
    auto flooder = join_raw(pool, server);
    ASSERT_TRUE(flooder) << flooder.error();
    std::atomic<bool> stop{false};
    auto flood = pool.spawn(repair_flood(flooder->connection, stop));

    // Aims that are NaN or infinite, in the origin and in the direction: each refused by its id.
    const std::string address = server.address();
    // The last colon parts the host from the port.
    const auto colon = address.rfind(':');
    const asio::ip::udp::endpoint to(asio::ip::make_address(address.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    quarn_net::NetConfig config;
    // Port 0 lets the system choose a free local port.
    auto endpoint = quarn_net::bind_client_endpoint(pool.executor(), {asio::ip::make_address("0.0.0.0"), 0}, std::nullopt).value();
    // The client accepts the server by its certificate's fingerprint. 64 hex characters are 32
    // bytes, and taking just those leaves out what follows in the file, such as a line end. This
    // must be set before raw_control connects.
    endpoint->set_default_client_config(
        quarn_net::client_crypto_config(
            quarn_net::Fingerprint::from_hex(read_text(dir / "server.fp").substr(0, 64)).value(), config)
            .value());
    auto raw = pool.run(raw_control(endpoint, to, quarn_net::JoinToken::from_hex(read_text(dir / "join.token").substr(0, 64)).value()));
    ASSERT_TRUE(raw);
    const double inf = std::numeric_limits<double>::infinity();
    // Ids 11 to 13 spoil the origin, and 14 and 15 the direction. The check on the reason below
    // splits them at id 14, so a new case must keep to that split.
    const auto answered = pool.run(send_bad_aims(std::move(*raw),
                                                 {bad_aim_action(11, std::nan(""), false), bad_aim_action(12, inf, false),
                                                  bad_aim_action(13, -inf, false), bad_aim_action(14, std::nan(""), true),
                                                  bad_aim_action(15, inf, true)},
                                                 5));
    ASSERT_EQ(answered.size(), 5u);
    for (const auto& [id, reason] : answered) {
        EXPECT_TRUE(id >= 11 && id <= 15) << id;
        EXPECT_TRUE(reason.starts_with("rejected: undecodable action: ")) << reason;
        EXPECT_NE(reason.find(id < 14 ? "aim_origin_m is not finite" : "aim_dir is not finite"), std::string::npos)
            << reason;
    }

    std::this_thread::sleep_for(std::chrono::seconds(20));
    // The flag must be set before the future is read, or the wait would last until the connection
    // closes.
    stop = true;
    // 20 seconds at 60 a second allow about 1200 repairs, so the bound asks for half of that and
    // leaves room for slow sends.
    EXPECT_GT(flood.get(), 600u) << "a repair every tick";
    expect_played(server, player.get());
    // The time is taken before the stop, so the shutdown is not counted in it. The output is read
    // after the stop, because tick_rate needs the server's last line.
    const double seconds = server.served_seconds();
    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.output();
    const double rate = tick_rate(out, seconds);
    RecordProperty("ticks_per_second", std::to_string(rate));
    EXPECT_GE(rate, 59.0) << out;
}

// The server's memory is measured three times: before the hoarders join, at its highest while they
// ask, and after they have gone. The limits then show both that the hoard was bounded and that it
// was given back.
TEST(BrimletServerHostile, ClientsAskingForBaselinesWithoutReadingAreDroppedAndTheirMemoryComesBack) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-hoard-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t start = server.tick_estimate();
    auto player = play(server, start + 600, start + 900);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t before = server.resident_kib();

    Pool pool(4);
    std::vector<RawClient> hoarders;
    for (int i = 0; i < 24; ++i) {
        auto c = join_raw(pool, server);
        ASSERT_TRUE(c) << c.error();
        hoarders.push_back(std::move(*c));
    }
    // Each asks for a baseline every 100 ms and never reads one.
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> askers;
    // The coroutine lambda takes its connection and flag as parameters and captures nothing.
    // Parameters live in the coroutine's frame, while captures would live in the temporary lambda,
    // which is gone before the coroutine has finished.
    for (auto& h : hoarders)
        askers.push_back(pool.spawn([](std::shared_ptr<quarn_net::NetConnection> conn,
                                       const std::atomic<bool>& stop) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!stop.load() && conn->is_open()) {
                if (!co_await conn->send_control_record(qp::BaselineAck{0, {}, 0}))
                    break;
                timer.expires_after(std::chrono::milliseconds(100));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }(h.connection, stop)));
    std::uint64_t peak = 0;
    // 40 samples 200 ms apart cover about eight seconds. A peak between two samples can be missed.
    for (int i = 0; i < 40; ++i) {
        peak = std::max(peak, server.resident_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    // Waiting for the askers first means that none is still sending when the connections are
    // closed below.
    for (auto& a : askers)
        a.get();
    for (auto& h : hoarders)
        h.connection->close("hoard over");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t after = server.resident_kib();
    RecordProperty("resident_kib_before", std::to_string(before));
    RecordProperty("resident_kib_peak", std::to_string(peak));
    RecordProperty("resident_kib_after", std::to_string(after));
    // The peak must stay below 500 MiB in total; afterwards the server may hold at most 64 MiB
    // more than before the hoarders came.
    EXPECT_LT(peak, 500u * 1024) << "KiB";
    EXPECT_LT(after, before + 64 * 1024) << "KiB: " << before << " before";
    expect_played(server, player.get());
    EXPECT_EQ(server.stop(), 0);
    // At least one such line is expected for each of the 24 hoarders.
    EXPECT_GE(count_of(server.output(), "asked for baselines faster than it reads them"), 24u) << server.output();
}

// Churning clients may be refused at the door, and that is no failure. What must not appear is a
// client that got past the door and then found no room in the world, which the log would tell as
// "the world is full".
TEST(BrimletServerHostile, SeventyClientsComingAndGoingBesideARepairFloodNeverMeetAFullWorld) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-churn-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t start = server.tick_estimate();
    auto player = play(server, start + 600, start + 1080);
    // The player holds its place before the crowd comes.
    for (int i = 0; i < 600 && count_of(server.output(), "joined from") < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count_of(server.output(), "joined from"), 1u) << server.output();

    Pool pool(4);
    std::atomic<bool> stop{false};
    std::vector<std::future<std::size_t>> floods;
    std::vector<RawClient> flooders;
    for (int i = 0; i < 2; ++i) {
        auto f = join_raw(pool, server);
        ASSERT_TRUE(f) << f.error();
        // The connection is copied into the coroutine here, before the next line moves the client
        // away.
        floods.push_back(pool.spawn(repair_flood(f->connection, stop)));
        flooders.push_back(std::move(*f));
    }
    // Seventy come and go for a quarter of a minute: at most 64 hold a place at once.
    std::atomic<std::size_t> joins{0};
    std::vector<std::future<void>> churners;
    // 70 churners, 2 flooders and the player make 73 clients for 64 places, so places are freed
    // and taken again under pressure.
    for (int i = 0; i < 70; ++i)
        churners.push_back(std::async(std::launch::async, [&, i] {
            // Each thread has its own generator, since one generator must not be shared between
            // threads without a lock. The seed by index gives each its own rhythm.
            std::mt19937 random(static_cast<unsigned>(i));
            while (!stop.load()) {
                // A refused join is not counted; the thread rests and tries again.
                if (auto c = join_raw(pool, server)) {
                    ++joins;
                    // A place is held for 100 to 499 ms, and the rest after it lasts 0 to 99 ms.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
                    c->connection->close("churn");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
            }
        }));
    std::this_thread::sleep_for(std::chrono::seconds(15));
    stop = true;
    for (auto& c : churners)
        c.get();
    for (auto& f : floods)
        (void)f.get();
    RecordProperty("churn_joins", std::to_string(joins.load()));
    // More than 200 joins in 15 seconds is about three for each churner, enough to show that
    // places were really reused.
    EXPECT_GT(joins.load(), 200u);
    expect_played(server, player.get());
    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.output();
    EXPECT_EQ(out.find("the world is full"), std::string::npos) << out;
}

// The server's start with `extra` arguments: its exit code and what it printed.
brimlet_client::testing::RunOutput start_with(const std::filesystem::path& dir, std::vector<std::string> extra) {
    // The run files go into `dir`, so that a test can tell from their absence that the server gave
    // up before writing them.
    std::vector<std::string> args{"--fingerprint-file", (dir / "server.fp").string(), "--join-token-file",
                                  (dir / "join.token").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(BRIMLET_SERVER_BIN, args, {.env = {}, .cwd = dir.string()});
}

TEST(BrimletServerProgram, OptionsOutOfRangeAreOneLineAndExitTwo) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-options-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // 18446744073709551616 is 2^64, one more than 64 bits can hold; "1x" starts as a number but
    // does not end as one; 65 is one past the 64 players of the world; and the last case lacks its
    // value.
    const std::vector<std::vector<std::string>> cases{
        {"--seed", "-1"},          {"--seed", "18446744073709551616"}, {"--seed", "1x"},
        {"--side", "96"},          {"--side", "1056"},                 {"--side", "300"},
        {"--side", "-256"},        {"--max-players", "0"},             {"--max-players", "65"},
        {"--day-seconds", "3"},    {"--day-seconds", "5185"},          {"--season", "monsoon"},
        {"--no-such-option"},      {"--seed"}};
    for (const auto& c : cases) {
        const auto run = start_with(dir, c);
        std::string what;
        for (const auto& a : c)
            what += a + " ";
        EXPECT_EQ(run.code, 2) << what << ": " << run.err;
        EXPECT_TRUE(run.err.starts_with("brimlet-server: ")) << what << ": " << run.err;
        EXPECT_EQ(count_of(run.err, "\n"), 1u) << what << ": " << run.err;
        // A refused option must leave no fingerprint file behind, so the options are checked
        // before the run files are written. The folder is shared by the cases, so one file left
        // over would fail the later ones too.
        EXPECT_FALSE(std::filesystem::exists(dir / "server.fp")) << what;
    }
    const auto help = run_process(BRIMLET_SERVER_BIN, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--side"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(BrimletServerProgram, AHashLogThatIsNoRegularFileIsRefusedAtStart) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-fifo-" + std::to_string(::getpid()));
    // What an earlier process with the same id left is removed first, since mkfifo fails on a path
    // that exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "hashes.fifo").c_str(), 0600), 0);
    // /proc/version shows the mode of a regular file, so a look at the file type alone would not
    // refuse it.
    for (const std::string& log : {(dir / "hashes.fifo").string(), std::string("/proc/version"), std::string("/dev/null")}) {
        const auto started = std::chrono::steady_clock::now();
        const auto run = start_with(dir, {"--hash-log", log});
        EXPECT_EQ(run.code, 2) << log << ": " << run.out << run.err;
        EXPECT_EQ(run.err, "brimlet-server: hash log " + log + " is not a regular file\n") << run.out;
        // Opening a FIFO for writing normally blocks until a reader comes. None comes here, so a
        // quick exit shows that the server did not wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "no wait for a reader";
    }
    std::filesystem::remove_all(dir);
}

TEST(BrimletServerProgram, AJoinTokenFileAtAFifoIsRefusedAndTheFifoKept) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-token-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "join.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The arguments are written out here because start_with puts the token in a file of its own
    // naming.
    const auto run = run_process(BRIMLET_SERVER_BIN,
                                 {"--fingerprint-file", (dir / "server.fp").string(), "--join-token-file", fifo.string()},
                                 {.env = {}, .cwd = dir.string()});
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "brimlet-server: run file " + fifo.string() + " is not a regular file\n") << run.out;
    // symlink_status looks at the path itself without following links, so this also notices a FIFO
    // that was replaced by something else.
    EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_FALSE(std::filesystem::exists(dir / "server.fp")) << "no run file is written";
    std::filesystem::remove_all(dir);
}

TEST(BrimletServerProgram, AHashLogOnAFullDiskIsSaidOnceAndTheExitCodeSaysItIsIncomplete) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-full-" + std::to_string(::getpid()));
    // Only the hash log lives on the small disk. The server's run files stay in `dir`, so the full
    // disk touches nothing but the log.
    const auto disk = std::filesystem::temp_directory_path() / ("brimlet-server-disk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        // The guard below does not exist yet, so the empty folder is removed by hand. Mounting
        // needs privileges that many test environments do not give, hence the skip.
        std::filesystem::remove(disk);
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here: " << std::strerror(errno);
    }
    // The guard is declared before the server, so it runs after the server is destroyed.
    // MNT_DETACH takes the mount away even if something still holds a file on it, and the folder
    // can be removed only once it is unmounted.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() {
            ::umount2(at.c_str(), MNT_DETACH);
            std::filesystem::remove(at);
        }
    } unmount{disk};
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin", "--hash-log", (disk / "hashes.txt").string()});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    // The disk fills once the first line is written.
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        // 64 blocks of 4 KiB are 256 KiB, four times the disk, so the loop ends by a failed write.
        // The flush after each block brings the failure to light at once rather than at the close.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
            filler.flush();
    }
    // A page of lines fits in what the log holds already; the cuts then need more.
    Pool pool;
    auto digger = join_raw(pool, server);
    ASSERT_TRUE(digger) << digger.error();
    const std::string ground = server.spawn_ground();
    // The ground is "x,y,z", cut at its first and last commas. For "12,80,-5" the commas are at 2
    // and 5, so the middle part starts at 3, is 5 - 2 - 1 = 2 long and reads "80".
    const auto comma = ground.find(',');
    const std::int64_t gx = std::stoll(ground.substr(0, comma));
    const std::int64_t gy = std::stoll(ground.substr(comma + 1, ground.rfind(',') - comma - 1));
    const std::int64_t gz = std::stoll(ground.substr(ground.rfind(',') + 1));
    pool.run([](std::shared_ptr<quarn_net::NetConnection> conn, std::int64_t gx, std::int64_t gy,
                std::int64_t gz) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // 120 cuts 60 ms apart take at least 7.2 seconds. At 60 ticks a second that is more than
        // three ticks from one cut to the next, so the changes are spread over many ticks.
        for (std::uint64_t id = 1; id <= 120; ++id) {
            qp::ActionRequest cut;
            cut.request_id = id;
            cut.sequence = id;
            cut.aim_origin_m = {0.0, 1.0, 0.0};
            const auto i = static_cast<std::int64_t>(id);
            // The cuts run along rows of 16, each row one lower than the last. Id 1 is at gx - 7,
            // gy - 1; id 16 at gx - 8, gy - 2; id 120 at gx, gy - 8. No two ids share a place, so
            // no cut repeats an earlier one.
            cut.brush.centre = {(gx - 8 + i % 16) * 256 + 128, (gy - 1 - i / 16) * 256 + 128, (gz + 4) * 256 + 128};
            cut.brush.radius = 128;
            (void)co_await conn->send_control_record(cut);
            timer.expires_after(std::chrono::milliseconds(60));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }(digger->connection, gx, gy, gz));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Exit code 3 tells an incomplete log apart from a clean stop, which gives 0, and from a
    // refused start, which gives 2.
    EXPECT_EQ(server.stop(), 3) << server.output();
    // The disk stays full for the rest of the run, yet the log may say so only once.
    EXPECT_EQ(count_of(server.output(), "it is incomplete"), 1u) << server.output();
    // What was written before the disk filled stays, the start's line first.
    const auto lines = testing::hash_log(disk / "hashes.txt");
    // This must be an ASSERT, because front() on an empty list is undefined.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.front().first, 0u);
}

} // namespace
} // namespace brimlet_server
