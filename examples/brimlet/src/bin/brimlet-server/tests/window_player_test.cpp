// A player in the real brimlet-client window, under the test run's display, on the real
// brimlet-server: through the window's own key, cursor and button events it opens its pack, lays a
// stone block from it, digs that block up again with the pack's shovel, lays a second block, lights
// a torch and crafts a log into sticks in the book. The pack the window shows changes by exactly
// those verbs, and the window's last world hash is one the server logged.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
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

using Pack = std::map<int, int>;

// Every "pack holds ITEMxCOUNT ..." line the window printed, in order.
std::vector<Pack> packs_said(const std::string& out) {
    static const std::regex kLine("quarn-interactive: pack holds([ 0-9x]*)");
    static const std::regex kStack("([0-9]+)x([0-9]+)");
    std::vector<Pack> packs;
    for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it) {
        const std::string stacks = (*it)[1].str();
        Pack pack;
        for (std::sregex_iterator s(stacks.begin(), stacks.end(), kStack); s != end; ++s)
            pack[std::stoi((*s)[1].str())] = std::stoi((*s)[2].str());
        packs.push_back(pack);
    }
    return packs;
}

// The world hash of the journal's "stopped" line.
std::string stopped_hash(const std::string& journal) {
    static const std::regex kStopped("\"event\":\"stopped\".*hash=([0-9a-f]{64})");
    std::smatch m;
    return std::regex_search(journal, m, kStopped) ? m[1].str() : std::string();
}

TEST(BrimletServerWindowPlayer, DigsBuildsLightsATorchAndCraftsThroughTheWindow) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "needs a display";
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-window-player-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--seed", "9"});
    ASSERT_TRUE(server.wait_ready()) << server.output();

    // Items: 1 Log, 3 Stone, 4 Stone block, 5 Stick, 6 Fire pit, 7 Shovel; blueprint 3 is a log
    // into six sticks. Each verb aims at the ground 55 degrees below the view, a block's length
    // ahead; the dig aims where the first block was laid, so the block comes back into the pack.
    const std::string steps =
        "look:0,-55; pack; pick:4; wait:2; "        // a stone block from the pack, laid ahead
        "pack; pick:7; pack; click; "                // the shovel in hand, the block dug up
        "look:90,-55; pack; pick:4; wait:2; "        // a second block, to the east
        "look:180,-55; torch; "                      // a torch to the south
        "book; craft:3; book; "                      // the book: a log into sticks
        "pack; pack; wait:2";                        // the pack says what it holds now
    std::vector<std::string> args{"240", BRIMLET_CLIENT_BIN};
    for (const auto& a : server.client_args())
        args.push_back(a);
    const auto journal = dir / "window.jsonl";
    args.insert(args.end(), {"--late-join", "--interactive", "--shots", steps, "--shots-dir", (dir / "shots").string(),
                             "--log-json", journal.string()});
    const auto run = run_process("/usr/bin/timeout", args,
                                 {.env = {{"QUARN_WINDOW_SIZE", "320x180"}, {"QUARN_AUDIO", "0"}},
                                  .cwd = dir.string()});
    ASSERT_EQ(run.code, 0) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
    EXPECT_EQ(run.out.find(": the pack is not open"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(": the book "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(": the pack holds none"), std::string::npos) << run.out;

    const std::vector<Pack> packs = packs_said(run.out);
    ASSERT_GE(packs.size(), 2u) << run.out;
    Pack first = packs.front();
    EXPECT_EQ(first, (Pack{{1, 8}, {2, 16}, {3, 16}, {4, 16}, {5, 8}, {6, 4}, {7, 1}, {8, 1}})) << "the pack at the join";
    Pack expected = first;
    expected[4] -= 1;  // two stone blocks laid, the first dug back
    expected[6] -= 1;  // a fire pit lit as the torch
    expected[1] -= 1;  // a log crafted
    expected[5] += 6;  // into six sticks
    Pack last = packs.back();
    // Beside the laid block the dig took whatever ground lay there: a Stone per stone cell.
    EXPECT_GE(last[3], first[3]);
    expected.erase(3);
    last.erase(3);
    EXPECT_EQ(last, expected) << run.out;

    const std::string hash = stopped_hash(read_text(journal));
    ASSERT_FALSE(hash.empty()) << read_text(journal);
    EXPECT_EQ(server.stop(), 0);
    bool logged = false;
    for (const auto& [tick, h] : server.hashes())
        logged = logged || h == hash;
    EXPECT_TRUE(logged) << hash << "\n" << read_text(dir / "hashes.txt");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
} // namespace brimlet_server
