// The real brimlet-server with real headless brimlet-clients over QUIC on loopback: late joiners
// (whole and regional), a scripted cut at the spawn's ground, and clients joining, cutting and
// leaving in turns.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;
using testing::read_text;
using testing::ServerProcess;

// The process id keeps test runs at the same time apart, and the name separates the tests within
// one run.
std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("brimlet-server-" + name + "-" + std::to_string(::getpid()));
}

// The summary stays null when the client wrote no file and is a discarded value when the file does
// not parse; neither is an object.
struct ClientRun {
    RunOutput output;
    nlohmann::json summary;
};

// A headless client run to `run_ticks` with `extra` options; its summary JSON read back.
ClientRun run_client(const ServerProcess& server, const std::string& name, std::uint64_t run_ticks,
                     std::vector<std::string> extra = {}) {
    // The name becomes the file name in the server's directory, so clients of one server need
    // different names or they overwrite each other's results.
    const auto summary = server.dir() / (name + ".json");
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(run_ticks), "--summary-json", summary.string(),
                             "--log-json", (server.dir() / (name + ".jsonl")).string()});
    args.insert(args.end(), extra.begin(), extra.end());
    ClientRun run;
    // Returns once the client has exited, so the summary is read only when it is finished. Tests
    // that want several clients at once call this from async threads.
    run.output = run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = server.dir().string()});
    std::ifstream in(summary);
    if (in)
        run.summary = nlohmann::json::parse(in, nullptr, false);
    return run;
}

// The tick of the log line holding `hash`, none when no line does.
std::optional<std::uint64_t> logged_at(const ServerProcess& server, const std::string& hash) {
    // Each match overwrites the one before, so a hash logged more than once yields its last tick.
    std::optional<std::uint64_t> at;
    for (const auto& [tick, logged] : server.hashes())
        if (logged == hash)
            at = tick;
    return at;
}

// Tick, cell and radius joined by colons, for example 700:128,205,128:2.
std::string cut_option(std::uint64_t tick, const std::string& cell, int radius) {
    return std::to_string(tick) + ":" + cell + ":" + std::to_string(radius);
}

TEST(BrimletServerProgram, ALateJoinerAndACutAtTheSpawnReachHashesOfTheLog) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("late-join"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::string ground = server.spawn_ground();
    ASSERT_EQ(ground, "128,205,128") << "the spawn the notes name, seed 1 and side 256";

    // The three clients run side by side. The server is declared before the futures, so if an
    // assertion ends the test early, their destructors wait for the clients while the server still
    // exists.
    auto plain = std::async(std::launch::async, [&] { return run_client(server, "plain", 900); });
    // Cuts at tick 700 of a run to 900, which leaves 200 ticks for the action to be committed and
    // to reach the final hash.
    auto cut = std::async(std::launch::async,
                          [&] { return run_client(server, "cut", 900, {"--cut", cut_option(700, ground, 2)}); });
    auto regional = std::async(std::launch::async,
                               [&] { return run_client(server, "regional", 900, {"--stream-regions"}); });
    const ClientRun a = plain.get();
    const ClientRun b = cut.get();
    const ClientRun c = regional.get();

    for (const ClientRun* run : {&a, &b, &c}) {
        ASSERT_EQ(run->output.code, 0) << run->output.out << run->output.err;
        const auto& s = run->summary;
        // value() throws on anything but an object, so this must hold before the fields are read.
        // The fallbacks below are chosen to fail: a missing counter reads as 0 where more is
        // wanted, a missing error count as 1 where 0 is.
        ASSERT_TRUE(s.is_object()) << run->output.out;
        EXPECT_EQ(s.value("result", ""), "passed");
        for (const char* counter : {"transactions_applied", "vegetation_plants_received", "water_keyframes_received",
                                    "water_delta_frames_received", "weather_snapshots_received",
                                    "creatures_replicated"})
            EXPECT_GT(s.value(counter, 0), 0) << counter;
        // The deltas build on the windows its catch-up gave it.
        EXPECT_EQ(s.value("water_keyframe_errors", 1), 0);
        // The client's own final hash must appear in the server's log, which shows that the
        // replica matches the server's world, whether it was joined whole or by regions.
        const auto at = logged_at(server, s.value("final_world_hash", ""));
        ASSERT_TRUE(at.has_value()) << s.value("final_world_hash", "") << "\n" << read_text(server.dir() / "hashes.txt");
        // The match must come from the last third of the run, so a client that stopped following
        // the world early does not pass with an old hash.
        EXPECT_GE(*at, 600u);
    }
    EXPECT_EQ(b.summary.value("scripted_actions_committed", 0), 1);
    EXPECT_EQ(b.summary.value("action_requests_rejected", 0), 0);

    const auto hashes = server.hashes();
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(hashes.front().first, 0u);
    EXPECT_EQ(server.stop(), 0);
    // The log is read again after the stop, because the copy above may lack lines written since
    // then.
    EXPECT_NE(server.output().find("world hash=" + server.hashes().back().second), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find(read_text(server.dir() / "join.token").substr(0, 64)), std::string::npos)
        << "the join token is never printed";
}

// Rounds of four clients that join one after another, cut near the spawn and leave; the rounds
// come from BRIMLET_SERVER_SOAK_ROUNDS (two by default: about a minute; 10 run five minutes).
TEST(BrimletServerProgram, FourClientsJoinCutAndLeaveInTurnsAndTheServerDoesNotGrow) {
    const char* env = std::getenv("BRIMLET_SERVER_SOAK_ROUNDS");
    // Unset gives two rounds. Text that is not a number reads as 0 and is raised to 1, so at least
    // one round is run.
    const int rounds = env ? std::max(1, std::atoi(env)) : 2;
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("turns"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::string ground = server.spawn_ground();
    const auto comma = ground.find(',');
    const std::int64_t gx = std::stoll(ground.substr(0, comma));
    // The middle number lies between the first and last comma: in 128,205,128 those are at 3 and
    // 7, which gives the 3 characters 205.
    const std::int64_t gy = std::stoll(ground.substr(comma + 1, ground.rfind(',') - comma - 1));
    const std::int64_t gz = std::stoll(ground.substr(ground.rfind(',') + 1));

    // One reading per round, each compared with the first rather than the one before, so slow
    // growth adds up until it passes the 48 MiB allowance. A single round compares nothing.
    std::vector<std::uint64_t> resident;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::future<ClientRun>> clients;
        for (int k = 0; k < 4; ++k) {
            // Joined a second apart, each stays for seven seconds and cuts once after joining.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::uint64_t now = server.tick_estimate();
            // The four clients of a round cut 6 cells apart in x, from gx - 12 to gx + 6, two
            // below the ground. Each round moves 4 along z, from gz - 12 to gz + 8, so the cells
            // repeat from the seventh round on.
            const std::string cell = std::to_string(gx - 12 + 6 * k) + "," + std::to_string(gy - 2) + "," +
                                     std::to_string(gz - 12 + 4 * (round % 6));
            // The tick, cell and indices are copied because the loop moves on while the thread
            // runs; only the server, which outlives the futures, is taken by reference.
            clients.push_back(std::async(std::launch::async, [&server, now, cell, round, k] {
                // At 60 ticks a second, 420 ticks are the seven seconds of the stay, and the cut
                // comes three seconds in. With starts a second apart, the stays of all four
                // overlap.
                return run_client(server, "turn-" + std::to_string(round) + "-" + std::to_string(k), now + 420,
                                  {"--cut", cut_option(now + 180, cell, 1)});
            }));
        }
        for (auto& c : clients) {
            const ClientRun run = c.get();
            ASSERT_EQ(run.output.code, 0) << run.output.out << run.output.err;
            EXPECT_EQ(run.summary.value("result", ""), "passed");
            EXPECT_EQ(run.summary.value("scripted_actions_committed", 0), 1);
            EXPECT_TRUE(logged_at(server, run.summary.value("final_world_hash", "")).has_value())
                << "round " << round << ": " << run.summary.value("final_world_hash", "");
        }
        // Read only after all four clients have exited, so the figure shows what the server keeps
        // once they have gone, not what it needs to serve them.
        resident.push_back(server.resident_kib());
    }
    std::printf("server resident KiB after each round:");
    for (const std::uint64_t kib : resident)
        std::printf(" %llu", static_cast<unsigned long long>(kib));
    std::printf("\n");
    // The first round pays for the first baseline and the warm caches; later joins may not add.
    for (std::size_t r = 1; r < resident.size(); ++r)
        EXPECT_LT(resident[r], resident[0] + 48 * 1024) << "round " << r << " from " << resident[0] << " KiB";
    // After all the joining and leaving, the server must still shut down with exit code 0.
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server
