// The real brimlet-server with its standard output on a pipe that nobody reads: probes come and
// go until their log lines are many times what the pipe holds, and the world ticks on, so a
// headless client still joins and passes. Read at last, the output holds every line in order and
// ends with the stop's world hash. On a pipe that is full before the start and never read, it
// serves, a player plays on through a burst of refused joins, and SIGTERM ends it within 2 s.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "play_client.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

using testing::Output;
using testing::PlayClient;
using testing::RawClient;
using testing::ServerProcess;
using namespace std::chrono_literals;

std::size_t lines_with(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(BrimletServerProgram, AnOutputPipeThatNobodyReadsHoldsNoTickAndGetsTheLastLineAtStop) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-log-pipe-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {}, Output::Pipe);
    ASSERT_TRUE(server.wait_ready()) << server.output();

    // Each probe's join and leave are two lines of some 70 bytes: 64 of them hold the pipe's page
    // twice over, and nothing reads it from here on.
    constexpr std::size_t kProbes = 64;
    for (std::size_t i = 0; i < kProbes; ++i) {
        PlayClient probe(server, false);
        ASSERT_TRUE(probe.joined()) << "probe " << i << ": " << probe.error();
    }

    const auto summary = dir / "client.json";
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--late-join", "--run-ticks", "600", "--summary-json", summary.string()});
    const auto run = brimlet_client::testing::run_process(BRIMLET_CLIENT_BIN, args,
                                                          {.env = {{"QUARN_LOG", "warn"}}, .cwd = dir.string()});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::ifstream in(summary);
    const auto s = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(s.is_object()) << run.out;
    EXPECT_EQ(s.value("result", ""), "passed");
    bool logged = false;
    for (const auto& [tick, hash] : server.hashes())
        logged = logged || hash == s.value("final_world_hash", "");
    EXPECT_TRUE(logged) << s.value("final_world_hash", "");

    // Read while it stops, the output holds every join and ends with the hash the log ends with.
    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.output();
    EXPECT_EQ(lines_with(out, "joined from"), kProbes + 1) << out;
    const std::string last = "world hash=" + server.hashes().back().second + "\n";
    EXPECT_TRUE(out.ends_with(last)) << out;
}

// Every line the server writes, the libraries' too ("serving", "join refused", "peer dropped",
// "stopped"), waits in its own queue: the endpoint starts and writes its address file, the
// network thread refuses joins past the cap and the tick thread answers and moves the player while
// it does, and the stop ends within its 2 s. With standard error on a file of its own, the stop
// says there what the output did not take.
TEST(BrimletServerProgram, AFullOutputThatIsNeverReadHoldsNeitherTheWorldNorItsStop) {
    struct Case {
        Output output;
        const char* name;
    };
    for (const Case c : {Case{Output::FullPipe, "both"}, Case{Output::FullPipeErrorsToFile, "output"}}) {
        SCOPED_TRACE(c.name);
        const auto dir = std::filesystem::temp_directory_path() /
                         fmt::format("brimlet-server-full-pipe-{}-{}", c.name, ::getpid());
        ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--max-players", "1"}, c.output);
        ASSERT_TRUE(server.filled());
        ASSERT_TRUE(server.wait_ready()) << "no address file with the output full";

        PlayClient player(server);
        ASSERT_TRUE(player.joined()) << player.error();
        auto pose = player.pose_of(player.player());
        ASSERT_TRUE(pose.has_value());

        // Joins past the one seat, all at once, while the player asks and moves.
        quarn_testsupport::TestRuntime pool;
        constexpr int kRefused = 24;
        std::vector<std::future<std::expected<RawClient, std::string>>> crowd;
        for (int i = 0; i < kRefused; ++i)
            crowd.push_back(std::async(std::launch::async, [&] { return testing::join_raw(pool, server); }));
        std::uint64_t request = 1;
        const auto plays_on = [&] {
            ASSERT_TRUE(player.send(quarn_protocol::ProgressionRequest{
                request, 2, 0, {quarn_protocol::ProgressionAction::InspectInventory{}}}));
            EXPECT_TRUE(player.response_to(request).has_value()) << "inventory request " << request;
            ++request;
            const auto later = player.pose_after(player.player(), pose->server_tick, 5000ms);
            ASSERT_TRUE(later.has_value()) << "no motion after tick " << pose->server_tick;
            pose = later;
        };
        for (auto& joining : crowd) {
            while (joining.wait_for(50ms) != std::future_status::ready)
                ASSERT_NO_FATAL_FAILURE(plays_on());
            const auto joined = joining.get();
            ASSERT_FALSE(joined.has_value()) << "a second player took the one seat";
            EXPECT_NE(joined.error().find("capacity"), std::string::npos) << joined.error();
        }
        ASSERT_NO_FATAL_FAILURE(plays_on());

        // The player is still on: its goodbye is part of the stop. 2 s is the server's promise;
        // the half second over it is this harness's, which polls for the exit and runs on busy
        // cores.
        EXPECT_EQ(server.stop(), 0);
        ASSERT_TRUE(server.stop_took().has_value());
        EXPECT_LT(*server.stop_took(), 2500ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*server.stop_took()).count() << " ms";
        if (c.output == Output::FullPipeErrorsToFile) {
            EXPECT_NE(server.errors().find("brimlet-server: the output took no more: "), std::string::npos)
                << server.errors();
        }
    }
}

} // namespace
} // namespace brimlet_server
