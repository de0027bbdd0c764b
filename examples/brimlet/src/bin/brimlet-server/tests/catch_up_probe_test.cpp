// The tick of a large world while peers ask for baselines as often as the server lets them, each
// followed by its catch-up. A manual probe (it starts a 1024-cell arena and serves it half a
// minute): run it with --gtest_also_run_disabled_tests --gtest_filter='*Reask*', and with
// BRIMLET_SERVER_PROBE_BIN naming another build of the server to compare with it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/baseline_records.hpp>

#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server::reask {
namespace {

namespace qp = quarn_protocol;
using testing::PlayClient;
using testing::ServerProcess;

TEST(BrimletServerReask, DISABLED_TwentyFourBaselineReaskersAtSide1024KeepTheTick) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-reask-" + std::to_string(::getpid()));
    const char* other = std::getenv("BRIMLET_SERVER_PROBE_BIN");
    ServerProcess server(other ? other : BRIMLET_SERVER_BIN, dir, {"--side", "1024"});
    ASSERT_TRUE(server.wait_ready(std::chrono::seconds(300))) << server.output();
    PlayClient watcher(server);
    ASSERT_TRUE(watcher.joined()) << watcher.error();
    // The server's ticks a second over `seconds`, from the watcher's own motion.
    const auto rate = [&](int seconds) {
        const auto first = watcher.pose_of(watcher.player());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto last = watcher.pose_of(watcher.player());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return first && last ? static_cast<double>(last->server_tick - first->server_tick) / s : 0.0;
    };
    const double idle = rate(5);

    // Each asks again as soon as the server lets it (once a second), and reads all it is sent.
    std::vector<std::unique_ptr<PlayClient>> askers;
    for (int i = 0; i < 24; ++i) {
        askers.push_back(std::make_unique<PlayClient>(server));
        ASSERT_TRUE(askers.back()->joined()) << askers.back()->error();
    }
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> asked{0};
    std::thread asking([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            for (auto& a : askers)
                if (a->send(qp::BaselineAck{0, {}, 0}))
                    ++asked;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double busy = rate(20);
    stop = true;
    asking.join();
    askers.clear();
    const std::string out = server.output();
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            ++n;
        return n;
    };
    RecordProperty("idle_ticks_per_second", std::to_string(idle));
    RecordProperty("reasked_ticks_per_second", std::to_string(busy));
    std::printf("idle %.1f ticks/s, with 24 re-askers %.1f ticks/s; %zu asks, %zu baselines sent, %zu dropped\n", idle,
                busy, asked.load(), count(" a baseline of "), count(" left: ") - 24);
    EXPECT_GE(busy, 58.0);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server::reask
