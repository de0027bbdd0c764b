// World items on the real brimlet-server with real headless clients: players who come, light
// their pack's torches and go, again and again, until the world holds more items than one record
// carries; clients that joined before and after end their runs passed, and a client in this
// process beside each of them, joined at the same point, comes to hold every item.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/world_item.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server::items {
namespace {

namespace qp = quarn_protocol;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;
using testing::PlayClient;
using testing::ServerProcess;

constexpr double kEye = 1.62;

struct Player {
    RunOutput output;
    nlohmann::json summary;
};

// A real headless client until the server's tick `ticks`; its summary.
Player headless(const ServerProcess& server, const std::string& name, std::uint64_t ticks) {
    const auto summary = server.dir() / (name + ".json");
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(ticks), "--summary-json", summary.string()});
    Player p;
    p.output = run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = server.dir().string()});
    std::ifstream in(summary);
    if (in)
        p.summary = nlohmann::json::parse(in, nullptr, false);
    return p;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the server has sent `n` baselines.
bool baselines_sent(const ServerProcess& server, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_of(server.output(), " a baseline of ") >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Whether `c` comes to hold `n` world items, its records applied in order as a replica applies
// them: each update's items in, then its removals out.
bool holds_items(PlayClient& c, std::size_t n) {
    std::unordered_map<std::uint64_t, qp::WorldItem> held;
    return c
        .wait_for<qp::WorldItemUpdate>(
            [&](const qp::WorldItemUpdate& u) {
                for (const auto& item : u.items)
                    held.insert_or_assign(item.id, item);
                for (const std::uint64_t id : u.removed)
                    held.erase(id);
                return held.size() == n;
            },
            std::chrono::seconds(60))
        .has_value();
}

// A visitor: joins, lights the pack's four fire pits on the ground before it and goes. The
// torches it lit.
std::size_t visit(const ServerProcess& server) {
    PlayClient c(server);
    if (!c.joined())
        return 0;
    const auto pose = c.pose_of(c.player());
    if (!pose)
        return 0;
    std::size_t lit = 0;
    for (std::uint64_t id = 1; id <= 4; ++id) {
        qp::ActionRequest r;
        r.request_id = id;
        r.sequence = id;
        r.kind = qp::ActionKind::Place;
        r.tool = qp::kToolTorch;
        const auto& p = pose->pose.translation;
        r.aim_origin_m = {p[0], p[1] + kEye, p[2]};
        r.aim_dir = {static_cast<float>(id) * 0.2f - 0.5f, -1.0f, 0.6f};
        if (!c.send(r))
            return lit;
        const auto status = c.status_of(id);
        if (status && std::holds_alternative<qp::ActionOutcome::Committed>(status->outcome.value))
            ++lit;
    }
    return lit;
}

TEST(BrimletServerItems, ClientsJoinedBeforeAndAfterHoldEveryItemPastOneRecord) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-server-items-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t end = server.tick_estimate() + 3600;
    auto before = std::async(std::launch::async, [&] { return headless(server, "before", end); });
    ASSERT_TRUE(baselines_sent(server, 1)) << server.output();
    PlayClient watcher(server);
    ASSERT_TRUE(watcher.joined()) << watcher.error();

    // 275 visitors, sixteen at a time: 1,100 torches and the camp fire.
    std::atomic<std::size_t> next{0}, lit{0};
    std::vector<std::thread> visitors;
    for (int t = 0; t < 16; ++t)
        visitors.emplace_back([&] {
            while (next.fetch_add(1) < 275)
                lit += visit(server);
        });
    for (auto& v : visitors)
        v.join();
    ASSERT_EQ(lit.load(), 1100u);
    ASSERT_LT(server.tick_estimate() + 900, end) << "the visitors took too long for the late joiner to have time";
    auto late = std::async(std::launch::async, [&] { return headless(server, "late", end); });
    PlayClient late_watcher(server);
    ASSERT_TRUE(late_watcher.joined()) << late_watcher.error();
    // The torches and the camp fire, to the client that watched them lit and to one caught up.
    EXPECT_TRUE(holds_items(watcher, 1101));
    EXPECT_TRUE(holds_items(late_watcher, 1101));
    for (const Player& p : {before.get(), late.get()}) {
        ASSERT_EQ(p.output.code, 0) << p.output.out << p.output.err;
        EXPECT_EQ(p.summary.value("result", ""), "passed") << p.output.out;
    }
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server::items
