// The real program's headless mode against the world server on loopback, as a subprocess.

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_worldserver/world_server.hpp>

#include "subprocess.hpp"

// Named, so that its helpers stay apart from those of the other test files when sources are
// compiled in batches.
namespace headless_world_test {
namespace {

namespace qt = quarn_worldserver;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;

const std::string kBin = BRIMLET_CLIENT_BIN;

std::string read(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class HeadlessWorld : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::unique_ptr<qt::WorldServer> server;
    std::string scene = "bridge-cut";

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("brimlet-world-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all(dir);
    }

    void start(qt::WorldServerOptions options = {}) {
        auto started = qt::WorldServer::start(std::move(options));
        ASSERT_TRUE(started.has_value());
        server = std::move(*started);
        std::ofstream(dir / "server.fp") << server->fingerprint().to_hex() << "\n";
        std::string token;
        for (std::uint8_t b : server->join_token().expose_secret()) {
            static constexpr char kDigits[] = "0123456789abcdef";
            token += kDigits[b >> 4];
            token += kDigits[b & 15];
        }
        std::ofstream(dir / "join.token") << token << "\n";
    }

    RunOutput run(std::vector<std::string> extra) const {
        std::ostringstream address;
        address << server->address();
        std::vector<std::string> args{"--connect",       address.str(),
                                      "--server-fingerprint", (dir / "server.fp").string(),
                                      "--join-token-file", (dir / "join.token").string(),
                                      "--scene",          scene,
                                      "--log-json",       (dir / "client.jsonl").string(),
                                      "--summary-json",   (dir / "summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(kBin, args);
    }
    std::vector<std::string> records() const { return lines_of(read(dir / "client.jsonl")); }
    std::string summary() const { return read(dir / "summary.json"); }

    // A walk along +z on `name` with `extra` options, which the server ends at its tick 240.
    RunOutput walk_until_goodbye(const std::string& name, std::vector<std::string> extra) {
        qt::WorldServerOptions options;
        options.scene = scene = name;
        options.script.goodbye_at_tick = 240;
        start(options);
        extra.insert(extra.end(), {"--move", "0:600:0,0,1:0", "--timeout-ms", "20000"});
        return run(extra);
    }
    // The predictor's step count in the summary; none without one.
    std::optional<std::uint64_t> movement_ticks() const {
        std::smatch m;
        const std::string s = summary();
        if (!std::regex_search(s, m, std::regex(R"("ticks": ([0-9]+))")))
            return std::nullopt;
        return std::stoull(m[1].str());
    }
};

std::string detail_of(const std::string& record) {
    std::smatch m;
    static const std::regex detail(R"re("detail":"([^"]*)")re");
    return std::regex_search(record, m, detail) ? m[1].str() : std::string();
}

std::string event_of(const std::string& record) {
    std::smatch m;
    static const std::regex event(R"re("event":"([a-z]*)")re");
    return std::regex_search(record, m, event) ? m[1].str() : std::string();
}

// A late join takes the server's world from its baseline, says how many bricks it installed, and
// ends with the server's world hash.
TEST_F(HeadlessWorld, LateJoinInstallsTheServersBaseline) {
    start();
    const auto r = run({"--late-join", "--run-ticks", "30", "--timeout-ms", "15000"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = records();
    ASSERT_EQ(lines.size(), 4u) << read(dir / "client.jsonl");
    EXPECT_EQ(event_of(lines[0]), "started");
    EXPECT_EQ(event_of(lines[1]), "ready");
    EXPECT_EQ(event_of(lines[2]), "ready");
    EXPECT_EQ(event_of(lines[3]), "stopped");
    std::smatch m;
    const std::string installed = detail_of(lines[2]);
    ASSERT_TRUE(std::regex_match(installed, m, std::regex(R"(late-join baseline installed: ([0-9]+) bricks)")))
        << installed;
    EXPECT_GT(std::stoull(m[1].str()), 0u);
    const std::string s = summary();
    EXPECT_NE(s.find("\"baseline_bricks\": " + m[1].str() + ","), std::string::npos) << s;
    EXPECT_NE(s.find("\"result\": \"passed\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"late_join\": true"), std::string::npos) << s;
    EXPECT_NE(s.find("\"final_world_hash\": \"" + quarn_core::hash_hex(server->world_hash()) + "\""),
              std::string::npos)
        << s;
}

// A baseline that never comes: the deadline fails the join, the record says why, the client says
// goodbye with "late join failed", and the run exits 4 with the fallback summary.
TEST_F(HeadlessWorld, MissedBaselineDeadlineExitsFour) {
    qt::WorldServerOptions options;
    options.script.withhold_baseline = true;
    start(options);
    const auto r = run({"--late-join", "--timeout-ms", "300"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "brimlet-client: late-join baseline: baseline deadline exceeded\n");
    const auto lines = records();
    ASSERT_EQ(lines.size(), 3u) << read(dir / "client.jsonl");
    EXPECT_EQ(event_of(lines[2]), "failed");
    EXPECT_EQ(detail_of(lines[2]), "late join failed: late-join baseline: baseline deadline exceeded");
    const std::string s = summary();
    EXPECT_NE(s.find("\"result\": \"join-failed\""), std::string::npos) << s;
    auto session = server->next_session(std::chrono::seconds(1));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_ended(std::chrono::seconds(3)));
    EXPECT_EQ(session->client_goodbye(), "late join failed");
}

// Each --admin-reset-at asks the server for one world reset once the observed tick reaches it, the
// requests numbered from 1.
TEST_F(HeadlessWorld, AdminResetsReachTheServer) {
    start();
    const auto r = run({"--late-join", "--run-ticks", "90", "--admin-reset-at", "60", "--admin-reset-at", "30",
                        "--timeout-ms", "15000"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto session = server->next_session(std::chrono::seconds(1));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_ended(std::chrono::seconds(3)));
    const auto requests = session->admin_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].request_id, i + 1);
        EXPECT_TRUE(std::holds_alternative<quarn_protocol::AdminCommand::ResetWorld>(requests[i].command.value));
    }
}

// With streamed regions the residency pass keeps a box of 10 bricks around the player. The player
// starts 0.5 m past the brick boundary at x = 8 m and walks back over it until the deck at the
// scene's west end stops the capsule, which puts the brick at x = 11 outside the box long enough to
// be evicted; walking east again brings it in, so the server is asked to reload it. The deck ends
// the first leg wherever the scripted clock starts, which a loaded machine can move on by more
// than a second before the first step. The legs look along +x (the default view), where forward
// is the movement's z axis.
TEST_F(HeadlessWorld, StreamedRegionsReloadWhatThePlayerWalksBackTo) {
    qt::WorldServerOptions options;
    options.scene = "separated-regions-far";
    options.script.spawn_m = std::array<double, 3>{8.5, 1.0, 1.0};
    start(options);
    RunOutput r;
    std::thread client([&] {
        r = run({"--stream-regions", "--view-distance", "16", "--move", "0:130:0,0,-1:0", "--move", "140:200:0,0,1:0",
                 "--timeout-ms", "15000"});
    });
    auto session = server->next_session(std::chrono::seconds(10));
    const bool requested = session && session->wait_repairs(1, std::chrono::seconds(10));
    // The server answers at once; a few mover passes later the client counts the reload as done.
    if (requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server->goodbye_all("server closing");
    client.join();
    ASSERT_TRUE(session);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(requested) << summary();

    const auto repairs = session->repairs();
    // A reload names the evicted brick, with no revision held for it.
    bool reloads_brick = false;
    for (const auto& request : repairs) {
        const auto* brick = std::get_if<quarn_protocol::RepairTargetBrick>(&request.target.value);
        reloads_brick |= brick && brick->volume.value == qt::ServerWorld::kTerrainVolume.value &&
                               brick->brick == quarn_voxel::BrickCoord{11, 0, 0} && request.held_revision.value == 0;
    }
    EXPECT_TRUE(reloads_brick);

    const std::string s = summary();
    std::smatch m;
    const auto counter = [&](const std::string& name) -> std::int64_t {
        if (!std::regex_search(s, m, std::regex("\"" + name + "\": ([0-9]+)")))
            return -1;
        return std::stoll(m[1].str());
    };
    EXPECT_GE(counter("client_residency_evictions"), 1) << s;
    EXPECT_GE(counter("client_residency_reloads_requested"), 1) << s;
    EXPECT_GE(counter("client_residency_reloads_completed"), 1) << s;
    for (const char* name : {"client_residency_budget_miss_steps", "client_residency_admission_deferred_total",
                             "client_residency_evicted_transaction_gaps"})
        EXPECT_GE(counter(name), 0) << name << " missing from " << s;
    // The server moved the player (a server that kept it at the spawn point would pull the
    // prediction back there).
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"("max_distance_from_start_m": ([0-9.e+-]+))"))) << s;
    EXPECT_GT(std::stod(m[1].str()), 1.0) << s;
    EXPECT_NE(s.find("\"result\": \"passed\""), std::string::npos) << s;
}

// From the server's default spawn, one cell above the ground at cell (2, 2), the player's reach
// crosses the west and south faces of a bounded world, where no brick will ever come: the mover
// steps all the same, and the server sees the walk.
TEST_F(HeadlessWorld, StreamedRegionsStepFromTheDefaultSpawn) {
    const auto r = walk_until_goodbye("separated-regions", {"--stream-regions", "--view-distance", "16"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GT(movement_ticks().value_or(0), 0u) << summary();
    EXPECT_NE(summary().find("\"result\": \"passed\""), std::string::npos) << summary();
}

// With client authority the prediction thread steps the player from the scripted leg and the
// server's poses never pull it back: the run predicts, the server sees the leg's input, and no
// snapshot is reconciled.
TEST_F(HeadlessWorld, ClientAuthorityStepsOnThePredictionThread) {
    const auto r = walk_until_goodbye("walk", {"--client-authoritative"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto session = server->next_session(std::chrono::seconds(1));
    ASSERT_TRUE(session);
    const auto frames = session->inputs();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().movement, (std::array<float, 3>{0, 0, 1}));
    const std::string s = summary();
    EXPECT_GT(movement_ticks().value_or(0), 60u) << s;
    EXPECT_NE(s.find("\"reconciles\": 0,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"result\": \"passed\""), std::string::npos) << s;
}

// A scripted walk: the mover sends one input frame per pass, about every 16 ms, numbered 1, 2, ...
// with none missing, and stops 360 ticks (6 s) after its one short leg ends, while the session
// runs on until the server says goodbye. The leg's end is the last frame that still moves. The
// bounds are wide: a loaded machine delays passes and the mover's clock follows the ticks it
// observes, which can lag and catch up.
TEST_F(HeadlessWorld, MoverStopsThreeHundredSixtyTicksAfterTheLastLeg) {
    qt::WorldServerOptions options;
    options.scene = scene = "walk";
    start(options);
    RunOutput r;
    std::thread client([&] { r = run({"--move", "0:15:0,0,1:0", "--timeout-ms", "20000"}); });
    auto session = server->next_session(std::chrono::seconds(10));
    // The mover has stopped once no frame came for a while; the session is then still open.
    using Clock = std::chrono::steady_clock;
    constexpr auto kQuiet = std::chrono::milliseconds(1000);
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    std::vector<qt::SeenInput> frames;
    bool open_after_last_frame = false;
    while (session && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        frames = session->inputs();
        if (!frames.empty() && Clock::now() - frames.back().at >= kQuiet) {
            open_after_last_frame = !session->wait_ended(std::chrono::milliseconds(0));
            break;
        }
    }
    const std::size_t seen_before_goodbye = frames.size();
    server->goodbye_all("server closing");
    client.join();
    ASSERT_TRUE(session);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(open_after_last_frame) << "the session ended with the mover";
    EXPECT_EQ(session->inputs().size(), seen_before_goodbye) << "a frame came after the mover stopped";
    ASSERT_GT(frames.size(), 2u);

    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i].input_seq, i + 1) << "frame " << i;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double mean_gap_ms = ms(frames.back().at - frames.front().at) / static_cast<double>(frames.size() - 1);
    EXPECT_GE(mean_gap_ms, 14.0);
    EXPECT_LE(mean_gap_ms, 32.0);

    std::size_t last_moving = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].movement != std::array<float, 3>{0, 0, 0})
            last_moving = i;
    ASSERT_LT(last_moving, frames.size()) << "no frame carried the leg's movement";
    // The leg holds from the mover's first pass on its clock.
    EXPECT_EQ(frames.front().movement, (std::array<float, 3>{0, 0, 1}));
    EXPECT_EQ(frames[last_moving].movement, (std::array<float, 3>{0, 0, 1}));
    const double tail_ms = ms(frames.back().at - frames[last_moving].at);
    EXPECT_GE(tail_ms, 5000.0);
    EXPECT_LE(tail_ms, 8000.0);

    const std::string s = summary();
    EXPECT_NE(s.find("\"result\": \"passed\""), std::string::npos) << s;
}

} // namespace
} // namespace headless_world_test
