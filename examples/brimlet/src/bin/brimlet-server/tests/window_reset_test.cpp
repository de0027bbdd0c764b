// The real brimlet-client window, under the test run's display, asks the real brimlet-server for a
// world reset through its own tour step and plays on in the fresh world: it refuses none of the
// fresh world's weather snapshots or snow frames, its player follows the fresh world's ticks, and
// its last world hash is one the server logged after the reset.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

using brimlet_client::testing::run_process;
using testing::read_text;
using testing::ServerProcess;

// The first line of `text` that `pattern` matches, with its first group; none when none does.
std::optional<std::string> first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return std::nullopt;
    return m[1].str();
}

TEST(BrimletServerWindowReset, TheWindowPlaysOnInTheFreshWorldAfterItAsksForAReset) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "needs a display";
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-window-reset-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--admin", "--snowy", "--season", "winter"});
    ASSERT_TRUE(server.wait_ready()) << server.output();

    // The reset once the window stands in the world, then ten seconds of the fresh world's weather
    // (a snapshot a second) before the debug report says the player's server tick.
    const std::string steps = "wait:2; reset; wait:10; report; wait:1";
    std::vector<std::string> args{"300", BRIMLET_CLIENT_BIN};
    for (const auto& a : server.client_args())
        args.push_back(a);
    const auto journal = dir / "window.jsonl";
    args.insert(args.end(), {"--late-join", "--interactive", "--shots", steps, "--shots-dir", (dir / "shots").string(),
                             "--log-json", journal.string()});
    const auto run = run_process("/usr/bin/timeout", args,
                                 {.env = {{"QUARN_WINDOW_SIZE", "320x180"}, {"QUARN_AUDIO", "0"}, {"TMPDIR", dir.string()}},
                                  .cwd = dir.string()});
    const std::string said = run.out + run.err;
    ASSERT_EQ(run.code, 0) << said.substr(0, 4000);
    ASSERT_NE(server.output().find("the world is reset to its start"), std::string::npos) << server.output();
    ASSERT_NE(server.output().find("a world reset baseline"), std::string::npos) << server.output();
    EXPECT_EQ(said.find("world reset could not be installed"), std::string::npos) << said.substr(0, 4000);
    const auto refused = first_match(said, "(quarn-client: rejected (weather state|snow frame): [^\n]*)");
    EXPECT_FALSE(refused.has_value()) << *refused;

    // The fresh world's first line in the hash log is its started hash, at a tick past the old
    // world's; the window's player stands at a later tick when it reports.
    const auto lines = server.hashes();
    ASSERT_GE(lines.size(), 2u) << read_text(dir / "hashes.txt");
    const auto fresh = std::find_if(lines.begin() + 1, lines.end(),
                                    [&](const auto& line) { return line.second == lines.front().second; });
    ASSERT_NE(fresh, lines.end()) << read_text(dir / "hashes.txt");
    const std::uint64_t reset_tick = fresh->first;
    EXPECT_GT(reset_tick, 0u);
    const std::string report = read_text(dir / "quarn-debug-report.txt");
    const auto tick = first_match(report, "server tick ([0-9]+)");
    ASSERT_TRUE(tick.has_value()) << report.substr(0, 2000) << said.substr(0, 2000);
    EXPECT_GT(std::stoull(*tick), reset_tick + 300) << "ten seconds into the fresh world";

    // The window's last hash is the fresh world's.
    const auto hash = first_match(read_text(journal), "\"event\":\"stopped\".*hash=([0-9a-f]{64})");
    ASSERT_TRUE(hash.has_value()) << read_text(journal);
    EXPECT_EQ(server.stop(), 0);
    bool logged = false;
    for (const auto& [t, h] : server.hashes())
        logged = logged || (h == *hash && t >= reset_tick);
    EXPECT_TRUE(logged) << *hash << "\n" << read_text(dir / "hashes.txt");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
} // namespace brimlet_server
