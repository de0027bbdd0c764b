// The interactive client as a player meets the living world: the real brimlet-client window under
// the test run's display, joined late to the real brimlet-server, builds its plants' instances.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.hpp"

namespace brimlet_server {
namespace {

using testing::read_text;
using testing::ServerProcess;

// The largest N of the "built N instances" lines of the vegetation trace so far.
std::uint64_t instances_built(const std::string& out) {
    static const std::regex kBuilt("quarn-vegetation-trace: job [0-9]+ built ([0-9]+) instances");
    std::uint64_t most = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), kBuilt), end; it != end; ++it)
        most = std::max<std::uint64_t>(most, std::stoull((*it)[1].str()));
    return most;
}

TEST(BrimletServerInteractive, TheWindowBuildsTheLivingWorldsPlants) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "needs a display";
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-window-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir);
    ASSERT_TRUE(server.wait_ready()) << server.output();

    std::vector<std::string> args{BRIMLET_CLIENT_BIN};
    for (const auto& a : server.client_args())
        args.push_back(a);
    args.insert(args.end(), {"--late-join", "--interactive", "--log-json", (dir / "window.jsonl").string()});
    const std::string out = (dir / "window.out").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        ::dup2(1, 2);
        ::setenv("QUARN_VEGETATION_TRACE", "1", 1);
        ::setenv("QUARN_WINDOW_SIZE", "320x180", 1);
        ::setenv("QUARN_AUDIO", "0", 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // lavapipe draws the first frames slowly; the plants come with the first vegetation keyframe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    std::uint64_t built = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline && built == 0 && !exited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        built = instances_built(read_text(out));
        int status = 0;
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    EXPECT_GT(built, 0u) << read_text(out).substr(0, 4000);
    EXPECT_NE(server.output().find("a baseline of"), std::string::npos) << server.output();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server
