// Sixty peers of the real brimlet-server that read their control records but never take the bulk
// data of the baselines they ask for: the memory their queued baselines took goes back to the
// system once they have left, to within a fifth of what the idle server held before they came. The
// side comes from BRIMLET_SERVER_MEMORY_SIDE (512 by default; 1024 is the largest world).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server {
namespace {

using testing::PlayClient;
using testing::ServerProcess;

std::size_t lines_holding(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Waits until `done` holds, sampling the server's memory meanwhile; false at the deadline.
template <class Done>
bool wait_sampling(const ServerProcess& server, std::chrono::seconds limit, std::uint64_t& peak, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, server.resident_kib());
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(BrimletServerHostile, SixtySlowReadersOfBaselinesGiveTheirMemoryBackWhenTheyLeave) {
    const char* side_env = std::getenv("BRIMLET_SERVER_MEMORY_SIDE");
    const std::string side = side_env && *side_env ? side_env : "512";
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-slow-readers-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--side", side});
    ASSERT_TRUE(server.wait_ready(std::chrono::seconds(300))) << server.output();
    // An idle server's memory settles within a second of serving: its most over its first seconds.
    std::uint64_t fresh = 0;
    ASSERT_TRUE(wait_sampling(server, std::chrono::seconds(60), fresh, [&] { return server.served_seconds() >= 3.0; }));

    // Each asks for the baseline and reads every control record, but takes no bulk stream.
    constexpr std::size_t kReaders = 60;
    std::vector<std::unique_ptr<PlayClient>> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<PlayClient>(server, false));
        ASSERT_TRUE(readers.back()->joined()) << "reader " << i << ": " << readers.back()->error();
        ASSERT_TRUE(readers.back()->send(quarn_protocol::BaselineAck{0, {}, 0}));
    }
    std::uint64_t peak = 0;
    EXPECT_TRUE(wait_sampling(server, std::chrono::seconds(120), peak, [&] {
        return lines_holding(server.output(), "a baseline of") >= kReaders;
    })) << server.output();

    readers.clear();
    EXPECT_TRUE(wait_sampling(server, std::chrono::seconds(60), peak, [&] {
        return lines_holding(server.output(), " left: ") >= kReaders;
    })) << server.output();
    std::uint64_t after = server.resident_kib();
    std::uint64_t ignored = 0;
    const bool released = wait_sampling(server, std::chrono::seconds(30), ignored, [&] {
        after = server.resident_kib();
        return after * 5 <= fresh * 6;
    });
    RecordProperty("side", side);
    RecordProperty("resident_kib_fresh", std::to_string(fresh));
    RecordProperty("resident_kib_peak", std::to_string(peak));
    RecordProperty("resident_kib_after", std::to_string(after));
    std::printf("side %s: resident KiB fresh %llu, peak %llu, after %llu\n", side.c_str(),
                static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(after));
    EXPECT_TRUE(released) << after << " KiB after, " << fresh << " KiB fresh, " << peak << " KiB at the peak";
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server
