// The real brimlet-server with its standard output on a pipe that nobody reads: probes come and
// go until their log lines are many times what the pipe holds, and the world ticks on, so a
// headless client still joins and passes. Read at last, the output holds every line in order and
// ends with the stop's world hash.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

using testing::Output;
using testing::PlayClient;
using testing::ServerProcess;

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

} // namespace
} // namespace brimlet_server
