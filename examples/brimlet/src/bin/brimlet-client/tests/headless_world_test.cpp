// The real program's headless mode against the world server on loopback, as a subprocess.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_testsupport/world_server.hpp>

#include "subprocess.hpp"

namespace {

namespace qt = quarn_testsupport;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;

const std::string kBin = BRIMLET_CLIENT_BIN;

std::string read(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class HeadlessWorld : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::unique_ptr<qt::WorldServer> server;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("brimlet-world-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all(dir);
    }

    void start(qt::WorldServerOptions options = {}) {
        auto started = qt::WorldServer::start(std::move(options));
        ASSERT_TRUE(started.has_value());
        server = std::move(*started);
        std::ofstream(dir / "server.fp") << server->fingerprint().to_hex() << "\n";
        std::string token;
        for (std::uint8_t b : server->join_token().expose_secret()) {
            static constexpr char kDigits[] = "0123456789abcdef";
            token += kDigits[b >> 4];
            token += kDigits[b & 15];
        }
        std::ofstream(dir / "join.token") << token << "\n";
    }

    RunOutput run(std::vector<std::string> extra) const {
        std::ostringstream address;
        address << server->address();
        std::vector<std::string> args{"--connect",       address.str(),
                                      "--server-fingerprint", (dir / "server.fp").string(),
                                      "--join-token-file", (dir / "join.token").string(),
                                      "--scene",          "bridge-cut",
                                      "--log-json",       (dir / "client.jsonl").string(),
                                      "--summary-json",   (dir / "summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(kBin, args);
    }
    std::vector<std::string> records() const { return lines_of(read(dir / "client.jsonl")); }
    std::string summary() const { return read(dir / "summary.json"); }
};

std::string detail_of(const std::string& record) {
    std::smatch m;
    static const std::regex detail(R"re("detail":"([^"]*)")re");
    return std::regex_search(record, m, detail) ? m[1].str() : std::string();
}

std::string event_of(const std::string& record) {
    std::smatch m;
    static const std::regex event(R"re("event":"([a-z]*)")re");
    return std::regex_search(record, m, event) ? m[1].str() : std::string();
}

// A late join takes the server's world from its baseline, says how many bricks it installed, and
// ends with the server's world hash.
TEST_F(HeadlessWorld, LateJoinInstallsTheServersBaseline) {
    start();
    const auto r = run({"--late-join", "--run-ticks", "30", "--timeout-ms", "15000"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = records();
    ASSERT_EQ(lines.size(), 4u) << read(dir / "client.jsonl");
    EXPECT_EQ(event_of(lines[0]), "started");
    EXPECT_EQ(event_of(lines[1]), "ready");
    EXPECT_EQ(event_of(lines[2]), "ready");
    EXPECT_EQ(event_of(lines[3]), "stopped");
    std::smatch m;
    const std::string installed = detail_of(lines[2]);
    ASSERT_TRUE(std::regex_match(installed, m, std::regex(R"(late-join baseline installed: ([0-9]+) bricks)")))
        << installed;
    EXPECT_GT(std::stoull(m[1].str()), 0u);
    const std::string s = summary();
    EXPECT_NE(s.find("\"baseline_bricks\": " + m[1].str() + ","), std::string::npos) << s;
    EXPECT_NE(s.find("\"result\": \"passed\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"late_join\": true"), std::string::npos) << s;
    EXPECT_NE(s.find("\"final_world_hash\": \"" + quarn_core::hash_hex(server->world_hash()) + "\""),
              std::string::npos)
        << s;
}

// A baseline that never comes: the deadline fails the join, the record says why, the client says
// goodbye with "late join failed", and the run exits 4 with the fallback summary.
TEST_F(HeadlessWorld, MissedBaselineDeadlineExitsFour) {
    qt::WorldServerOptions options;
    options.script.withhold_baseline = true;
    start(options);
    const auto r = run({"--late-join", "--timeout-ms", "300"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "brimlet-client: late-join baseline: baseline deadline exceeded\n");
    const auto lines = records();
    ASSERT_EQ(lines.size(), 3u) << read(dir / "client.jsonl");
    EXPECT_EQ(event_of(lines[2]), "failed");
    EXPECT_EQ(detail_of(lines[2]), "late join failed: late-join baseline: baseline deadline exceeded");
    const std::string s = summary();
    EXPECT_NE(s.find("\"result\": \"join-failed\""), std::string::npos) << s;
    auto session = server->next_session(std::chrono::seconds(1));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_ended(std::chrono::seconds(3)));
    EXPECT_EQ(session->client_goodbye(), "late join failed");
}

} // namespace
