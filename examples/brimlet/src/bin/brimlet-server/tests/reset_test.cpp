// A world reset on the real brimlet-server as its clients meet it: headless brimlet-clients
// joined before and after the reset take every weather snapshot and snow frame of the fresh world
// and end at the tick they were run to; a player who walks after the reset is drawn walking by a
// client's replica, and one who left before it is drawn no more.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_replica/staged_baseline.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server::reset {
namespace {

namespace qp = quarn_protocol;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;
using testing::PlayClient;
using testing::read_text;
using testing::ServerProcess;

constexpr std::uint64_t kWorldResetBit = std::uint64_t{1} << 62;
constexpr auto kPoll = std::chrono::milliseconds(10);

std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("brimlet-reset-" + name + "-" + std::to_string(::getpid()));
}

struct ClientRun {
    RunOutput output;
    nlohmann::json summary;
    std::uint64_t run_ticks = 0;
};

ClientRun headless(const ServerProcess& server, const std::string& name, std::uint64_t run_ticks,
             std::vector<std::string> extra = {}) {
    const auto summary = server.dir() / (name + ".json");
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(run_ticks), "--summary-json", summary.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    ClientRun run;
    run.run_ticks = run_ticks;
    run.output = run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = server.dir().string()});
    std::ifstream in(summary);
    if (in)
        run.summary = nlohmann::json::parse(in, nullptr, false);
    return run;
}

// Waits (up to `limit`) until the server's output holds `text`.
bool server_said(const ServerProcess& server, const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Every line of a client's standard error that refused a weather snapshot or a snow frame.
std::vector<std::string> refusals(const std::string& err) {
    static const std::regex kRefused("quarn-client: rejected (weather state|snow frame): [^\n]*");
    std::vector<std::string> out;
    for (std::sregex_iterator it(err.begin(), err.end(), kRefused), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

// The hash log's ticks rise line by line, across the reset too.
void expect_rising_hash_log(const ServerProcess& server) {
    const auto lines = server.hashes();
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GT(lines[i].first, lines[i - 1].first) << "line " << i << "\n" << read_text(server.dir() / "hashes.txt");
}

TEST(BrimletServerReset, HeadlessClientsAroundAResetTakeTheFreshWorldAndEndAtTheirTick) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("headless"), {"--admin", "--snowy", "--season", "winter"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::string start_hash = server.hashes().at(0).second;
    // The old world runs 15 s before the reset, so a tick counted again from 0 would leave every
    // client far behind the ticks it was run to.
    const std::uint64_t start = server.tick_estimate();
    const std::uint64_t reset_at = start + 900;
    const std::uint64_t end = reset_at + 600;
    auto asker = std::async(std::launch::async, [&] {
        return headless(server, "asker", end, {"--admin-reset-at", std::to_string(reset_at), "--timeout-ms", "90000"});
    });
    auto before = std::async(std::launch::async, [&] { return headless(server, "before", end, {"--timeout-ms", "90000"}); });

    ASSERT_TRUE(server_said(server, "the world is reset to its start")) << server.output();
    // Joined to the fresh world, run 4 s: its deadline is far nearer than the old world's ticks.
    const ClientRun after = headless(server, "after", server.tick_estimate() + 240, {"--timeout-ms", "14000"});
    const ClientRun a = asker.get();
    const ClientRun b = before.get();

    for (const ClientRun* run : {&a, &b, &after}) {
        ASSERT_EQ(run->output.code, 0) << run->output.out << run->output.err;
        const auto& s = run->summary;
        ASSERT_TRUE(s.is_object()) << run->output.err;
        EXPECT_EQ(s.value("result", ""), "passed") << run->output.err;
        EXPECT_GE(s.value("last_server_tick", std::uint64_t{0}), run->run_ticks) << "it ended at its tick";
        EXPECT_EQ(s.value("baseline_transfer_failures", 1), 0) << run->output.err;
        const auto refused = refusals(run->output.err);
        EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
        const std::string hash = s.value("final_world_hash", "");
        const auto lines = server.hashes();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.second == hash; })) << hash;
    }
    for (const ClientRun* run : {&a, &b}) {
        EXPECT_EQ(run->summary.value("world_resets_installed", 0), 1) << run->output.err;
        // A snapshot a second over the whole run: those of the fresh world were taken too.
        EXPECT_GE(run->summary.value("weather_snapshots_received", 0), static_cast<int>((end - start) / 60) - 4);
    }
    EXPECT_GE(after.summary.value("weather_snapshots_received", 0), 2);

    const auto lines = server.hashes();
    EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(), [&](const auto& l) { return l.second == start_hash; }))
        << "the fresh world is the started one\n" << read_text(server.dir() / "hashes.txt");
    expect_rising_hash_log(server);
    EXPECT_EQ(server.stop(), 0);
}

// A client's replica of player motion, fed the newest snapshot of each player as it comes, with
// the baselines installed as the client installs them (player rings kept).
class Watcher {
public:
    explicit Watcher(const ServerProcess& server) : m_client(server) {}

    PlayClient& client() { return m_client; }
    bool install_seen_baselines() {
        for (;;) {
            const auto begin = m_client.wait_for<qp::BaselineBegin>(
                [&](const qp::BaselineBegin& b) { return !m_installed.contains(b.transfer_id); },
                std::chrono::milliseconds(0));
            if (!begin)
                return true;
            m_installed.insert(begin->transfer_id);
            if ((begin->transfer_id & kWorldResetBit) != 0) {
                m_resets_installed += 1;
                m_reset_tick = begin->tick;
            }
            quarn_replica::StagedBaseline staged;
            staged.tick = begin->tick;
            const quarn_core::VolumeId terrain{1};
            if (!quarn_replica::Replica::check_baseline_volumes(staged, terrain, qp::VolumeHeader{}))
                return false;
            staged.close_volume(terrain);
            if (!m_replica.install_baseline(std::move(staged)))
                return false;
        }
    }
    /// Takes the newest snapshot of each of `players` that is new since the last look.
    void look(const std::vector<std::uint64_t>& players) {
        ASSERT_TRUE(install_seen_baselines());
        for (const std::uint64_t p : players) {
            const auto m = m_client.pose_of(p, std::chrono::milliseconds(0));
            if (!m || m_stamps[p] == m->stamp)
                continue;
            m_stamps[p] = m->stamp;
            (void)m_replica.record_body_motion(*m);
        }
    }
    /// Where the replica draws `player` now; none when it is not drawn.
    std::optional<std::array<double, 3>> drawn(std::uint64_t player) {
        for (const auto& pose : m_replica.sample_body_poses(m_replica.advance_server_tick(std::chrono::steady_clock::now())))
            if (pose.player_id == player)
                return pose.position;
        return std::nullopt;
    }
    int resets_installed() const { return m_resets_installed; }
    /// The tick of the fresh world's baseline.
    std::uint64_t reset_tick() const { return m_reset_tick; }

private:
    PlayClient m_client;
    quarn_replica::Replica m_replica = quarn_replica::Replica::create();
    std::set<std::uint64_t> m_installed;
    std::map<std::uint64_t, std::uint64_t> m_stamps;
    int m_resets_installed = 0;
    std::uint64_t m_reset_tick = 0;
};

double across(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[2] - b[2]);
}

// The players the server says joined, in order.
std::vector<std::uint64_t> joined_players(const ServerProcess& server) {
    static const std::regex kJoined("player 0x([0-9a-f]+) joined from");
    const std::string out = server.output();
    std::vector<std::uint64_t> players;
    for (std::sregex_iterator it(out.begin(), out.end(), kJoined), end; it != end; ++it)
        players.push_back(std::stoull((*it)[1].str(), nullptr, 16));
    return players;
}

TEST(BrimletServerReset, AWalkerIsDrawnWalkingAfterAResetAndAPlayerWhoLeftIsForgotten) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("walker"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    Watcher watcher(server);
    ASSERT_TRUE(watcher.client().joined()) << watcher.client().error();
    const std::uint64_t me = watcher.client().player();
    auto leaver = std::make_unique<PlayClient>(server);
    ASSERT_TRUE(leaver->joined()) << leaver->error();
    const std::uint64_t gone = leaver->player();

    // A real headless player, joined now, that walks east for 4 s at 5 s and again at 8 s after
    // the reset, which is asked for once the old world has run 15 s: a tick counted again from 0
    // would stay below the old world's for as long as the test looks.
    const std::uint64_t start = server.tick_estimate();
    const std::uint64_t reset_at = start + 900;
    const auto leg = [](std::uint64_t from) {
        return std::to_string(from) + ":" + std::to_string(from + 240) + ":1,0,0:0";
    };
    auto walker_run = std::async(std::launch::async, [&] {
        return headless(server, "walker", reset_at + 960,
                        {"--move", leg(start + 300), "--move", leg(reset_at + 480), "--timeout-ms", "90000"});
    });
    std::optional<std::uint64_t> walker;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!walker && std::chrono::steady_clock::now() < deadline) {
        for (const std::uint64_t p : joined_players(server))
            if (p != me && p != gone)
                walker = p;
        std::this_thread::sleep_for(kPoll);
    }
    ASSERT_TRUE(walker.has_value()) << server.output();
    const std::vector<std::uint64_t> players{*walker, gone};
    const auto newest_tick = [&] {
        const auto newest = watcher.client().pose_of(*walker, std::chrono::milliseconds(0));
        return newest ? newest->server_tick : 0;
    };

    // The watcher draws both players, the walker away from where it joined; then one player
    // leaves and the world is reset.
    std::optional<std::array<double, 3>> joined_at;
    const auto old_world_ran = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < old_world_ran && newest_tick() < reset_at) {
        watcher.look(players);
        if (!joined_at)
            joined_at = watcher.drawn(*walker);
        std::this_thread::sleep_for(kPoll);
    }
    const auto walked_off = watcher.drawn(*walker);
    ASSERT_TRUE(joined_at && walked_off && watcher.drawn(gone)) << "both players are drawn before the reset";
    ASSERT_GT(across(*walked_off, *joined_at), 2.0) << "the walker walked off before the reset";
    leaver.reset();
    ASSERT_TRUE(watcher.client().send(qp::AdminRequest{1, {qp::AdminCommand::ResetWorld{}}}));
    const auto done = watcher.client().wait_for<qp::AdminStatus>([](const qp::AdminStatus& s) { return s.request_id == 1; },
                                                                 std::chrono::seconds(60));
    ASSERT_TRUE(done.has_value() && done->accepted) << server.output();
    const auto installed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < installed_by && watcher.resets_installed() == 0) {
        watcher.look(players);
        std::this_thread::sleep_for(kPoll);
    }
    ASSERT_EQ(watcher.resets_installed(), 1) << server.output();

    // Put back by the spawn, the walker is drawn where the server has it (not where it stood in
    // the old world) once the fresh world's samples are in, and the player who left is drawn no
    // more, both well within the old world's 15 s.
    const auto where_the_server_has_it = [&] {
        const auto newest = watcher.client().pose_of(*walker, std::chrono::milliseconds(0));
        const auto at = watcher.drawn(*walker);
        return newest && at && newest->server_tick > watcher.reset_tick() + 12 &&
               across(*at, newest->pose.translation) < 1.0;
    };
    std::optional<std::array<double, 3>> placed;
    const auto settled_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < settled_by && !(placed && !watcher.drawn(gone))) {
        watcher.look(players);
        if (!placed && where_the_server_has_it())
            placed = watcher.drawn(*walker);
        std::this_thread::sleep_for(kPoll);
    }
    ASSERT_TRUE(placed.has_value()) << "the walker is drawn where it stood in the old world";
    EXPECT_FALSE(watcher.drawn(gone).has_value()) << "the player who left is still drawn";

    // Then it walks, and is drawn walking.
    bool walked = false;
    const auto walk_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < walk_deadline && !walked) {
        watcher.look(players);
        const auto at = watcher.drawn(*walker);
        walked = at && across(*at, *placed) > 2.0;
        std::this_thread::sleep_for(kPoll);
    }
    EXPECT_TRUE(walked) << "drawn walking after the reset";
    watcher.look(players);
    EXPECT_FALSE(watcher.drawn(gone).has_value()) << "the player who left is forgotten";

    const ClientRun w = walker_run.get();
    ASSERT_EQ(w.output.code, 0) << w.output.err;
    EXPECT_EQ(w.summary.value("result", ""), "passed") << w.output.err;
    EXPECT_EQ(w.summary.value("world_resets_installed", 0), 1);
    EXPECT_GE(w.summary.value("last_server_tick", std::uint64_t{0}), w.run_ticks);
    expect_rising_hash_log(server);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server::reset
