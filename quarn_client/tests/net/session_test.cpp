// The session end to end against the world server on loopback.
#include <quarn_client/net/session.hpp>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_worldserver/world_server.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include <quarn_replica/testing/replica_fixture.hpp>
#include "net_runtime.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
namespace qt = quarn_worldserver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

quarn_voxel::MaterialTable materials() {
    namespace tp = quarn_voxel::test_palette;
    return tp::palette({tp::stone(), tp::timber()});
}

// One JSON value per line. A file that cannot be opened gives an empty list, since getline fails
// at once, while a malformed line throws from parse.
std::vector<nlohmann::ordered_json> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<nlohmann::ordered_json> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::ordered_json::parse(line));
    return out;
}

// One world server, one scratch folder and the settings for a session against them; a test adjusts
// the settings, calls run and then reads the records. rt is declared first and so destroyed last,
// after the server; the destructor body removes the folder before either goes.
struct SessionFixture {
    quarn_client_test::NetRuntime rt;
    std::unique_ptr<qt::WorldServer> server;
    std::filesystem::path dir;
    qn::SessionSettings settings;

    explicit SessionFixture(qt::WorldServerOptions options = {}) {
        server = qt::WorldServer::start(std::move(options)).value();
        // The process id and a clock reading keep apart the folders of test processes running side
        // by side and of fixtures within one process.
        dir = std::filesystem::temp_directory_path() /
              ("session-test-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir);
        settings.net.handshake_timeout = 5s;
        settings.server_addr = server->address();
        settings.fingerprint = server->fingerprint();
        settings.join_token = server->join_token();
        // Neither runs nor out is created here: the session has to make the folders of its own
        // output files.
        settings.process_record_path = dir / "runs" / "client.jsonl";
        settings.summary_json = dir / "out" / "summary.json";
        settings.timeout = 15s;
    }
    ~SessionFixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    void add_cut(std::uint64_t tick, quarn_voxel::GlobalCell cell, std::int64_t radius, std::uint64_t id = 1) {
        auto request = quarn_client::action_requests::action_request_for_cut(0, qp::ActionKind::Use, id, 0, cell, radius);
        settings.scripted_cuts.push_back({request.value(), tick, qn::CutTarget::Terrain});
    }
    std::expected<qn::ClientRunReport, qn::ClientError> run() {
        // The 60 second limit sits well above the session's own 15 second timeout, so the
        // session's handling of a deadline is what the tests see.
        return rt.run(qn::run_session(settings, materials(), std::nullopt, {}), std::chrono::seconds(60));
    }
    std::vector<nlohmann::ordered_json> records() const { return read_lines(settings.process_record_path); }
};

// Cuts are due well after the server started (its ticks count from its start), once the
// session has certainly joined.
// A cut through the pillar under the bridge (the bridge-cut scene's pillar spans x 10..11,
// y 2..7, z 1..2).
constexpr quarn_voxel::GlobalCell kBridgeMiddle{10, 4, 1};

// The cut is due at once after joining: its transaction must still reach this client first. The
// 90 ticks count from the join, as a slow join under load would otherwise use them up.
TEST(Session, FixedSceneRunWithOneCut) {
    // The capture is opened before the run so that anything logged while the session closes is
    // counted below.
    quarn_replica::testing::LogCapture logs;
    qt::WorldServerOptions options;
    options.script.ticks_from_first_join = true;
    SessionFixture f(options);
    f.add_cut(1, kBridgeMiddle, 3);
    f.settings.run_ticks = 90;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->result, "passed");
    EXPECT_GE(report->transactions_applied, 1u);
    EXPECT_EQ(report->actions_sent, 1u);
    EXPECT_EQ(report->scripted_actions_committed, 1u);
    EXPECT_GE(report->last_server_tick, 90u);
    // Both sides hash their world separately; equality shows that the client applied the cut to
    // the same end state as the server.
    EXPECT_EQ(report->final_world_hash, quarn_core::hash_hex(f.server->world_hash()));
    // The session's own close is the end of its control stream, not a failed read.
    EXPECT_EQ(logs.count("client reliable control read failed"), 0u);

    auto session = f.server->next_session(1s);
    const auto lines = f.records();
    // A plain run leaves three records: started, ready and stopped. The stopped detail is rebuilt
    // from the report, so the two must agree on the counts and the hash.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "started");
    EXPECT_EQ(lines[0]["role"], "client");
    std::ostringstream addr;
    addr << f.server->address();
    EXPECT_EQ(lines[0]["detail"], "connect=" + addr.str());
    EXPECT_EQ(lines[1]["event"], "ready");
    const std::string detail = lines[1]["detail"];
    EXPECT_EQ(detail.rfind("session=slot", 0), 0u) << detail;
    EXPECT_NE(detail.find("#gen"), std::string::npos) << detail;
    EXPECT_EQ(lines[2]["event"], "stopped");
    EXPECT_EQ(lines[2]["detail"], "applied=" + std::to_string(report->transactions_applied) +
                                      ", motion=" + std::to_string(report->motion_snapshots) +
                                      ", hash=" + report->final_world_hash);

    std::ifstream in(*f.settings.summary_json);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().back(), '}') << "no line break after the closing brace";
    const auto summary = nlohmann::ordered_json::parse(text.str());
    // 54 is the 57 possible keys less the three optional ones, none of which applies to a fixed
    // scene with no moves and no rejected action.
    EXPECT_EQ(summary.size(), 54u) << "no movement, no trace, no reject reasons";
    EXPECT_EQ(summary.begin().key(), "scripted_actions_committed");
    EXPECT_EQ(summary["version"], 5);
    EXPECT_EQ(summary["result"], "passed");
    EXPECT_FALSE(summary.contains("movement"));
    EXPECT_FALSE(summary.contains("movement_trace"));
    EXPECT_FALSE(summary.contains("action_reject_reasons"));
    EXPECT_EQ(summary["final_world_hash"], report->final_world_hash);
}

TEST(Session, FixedSceneWithoutTransactionsFails) {
    SessionFixture f;
    f.settings.run_ticks = 20;
    // No cut is added, so nothing is applied. The run itself ends in order, which is why it gives
    // a report with the word failed and not an error.
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->transactions_applied, 0u);
    EXPECT_EQ(report->result, "failed");
}

// A summary path inside a regular file cannot be written: the run has already said it stopped,
// and its error names the file it could not write.
TEST(Session, AnUnwritableSummaryNamesItsPath) {
    SessionFixture f;
    // The temporary stream closes at the end of this statement, so blocker exists as a regular
    // file before the session tries to use it as a folder.
    std::ofstream(f.dir / "blocker") << "a file, not a folder\n";
    f.settings.summary_json = f.dir / "blocker" / "summary.json";
    f.settings.run_ticks = 20;
    auto report = f.run();
    ASSERT_FALSE(report);
    EXPECT_TRUE(std::holds_alternative<qn::ClientError::Io>(report.error().value));
    EXPECT_EQ(report.error().message(), "i/o: " + f.settings.summary_json->string() + ": Not a directory");
    const auto lines = f.records();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "stopped");
}

TEST(Session, WrongFingerprintIsAConnectFailure) {
    SessionFixture f;
    // XOR with 0xFF flips all eight bits of the byte, so the fingerprint is sure to differ
    // whatever its value was.
    f.settings.fingerprint.bytes[0] ^= 0xFF;
    auto report = f.run();
    ASSERT_FALSE(report);
    EXPECT_TRUE(std::holds_alternative<qn::ClientError::Transport>(report.error().value));
    EXPECT_EQ(report.error().message().rfind("transport: ", 0), 0u) << report.error().message();
    const auto lines = f.records();
    // The failure comes before the session is ready: the records go from started straight to
    // failed, and no summary is written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "failed");
    const std::string detail = lines[1]["detail"];
    EXPECT_EQ(detail.rfind("connect failed: ", 0), 0u) << detail;
    EXPECT_FALSE(std::filesystem::exists(*f.settings.summary_json));
}

TEST(Session, RegionalRadiusIsCheckedBeforeAnythingIsWritten) {
    // 0 and 17 lie just outside the permitted 1 to 16. The absent process record shows that the
    // check comes before even the started line is written.
    for (std::int64_t radius : {0, 17}) {
        SessionFixture f;
        f.settings.catalogue_mode = false;
        f.settings.stream_regions = true;
        f.settings.residency.residency_radius_bricks = radius;
        auto report = f.run();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), "late-join baseline: regional radius must be in 1..=16");
        EXPECT_FALSE(std::filesystem::exists(f.settings.process_record_path));
    }
}

TEST(Session, ThrottledCutIsResentThenCommitted) {
    qt::WorldServerOptions options;
    // Two scripted refusals cover the first send and the first resend; the third send finds no
    // refusal left and is committed.
    options.script.answers = {qt::WorldScript::Answer::Throttled, qt::WorldScript::Answer::Throttled};
    SessionFixture f(options);
    f.add_cut(45, kBridgeMiddle, 3, /*id=*/7); // jitter 20 ms
    f.settings.run_ticks = 90;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    auto session = f.server->next_session(1s);
    ASSERT_TRUE(session);
    const auto seen = session->actions();
    ASSERT_EQ(seen.size(), 3u);
    // The wait doubles from 40 to 80 ms and the same 20 ms jitter is added to each, so the gaps
    // are at least 60 and 100 ms. Only lower bounds are checked, as load can stretch them.
    EXPECT_GE(seen[1].at - seen[0].at, 40ms + 20ms);
    EXPECT_GE(seen[2].at - seen[1].at, 80ms + 20ms);
    // Resends keep the request id, so the three requests count as one action: one commit and, as a
    // throttle answered by a retry is not final, no rejection.
    for (const auto& a : seen)
        EXPECT_EQ(a.request.request_id, 7u);
    EXPECT_EQ(report->scripted_actions_committed, 1u);
    EXPECT_EQ(report->action_requests_rejected, 0u);
    EXPECT_EQ(report->result, "passed");
}

TEST(Session, OverloadedRetriesRunOut) {
    qt::WorldServerOptions options;
    // Six refusals use up the first send and its five retries, whose waits double from 100 to 1600
    // ms. The action is then reported once, as a single rejection.
    options.script.answers.assign(6, qt::WorldScript::Answer::Overloaded);
    SessionFixture f(options);
    f.add_cut(1, kBridgeMiddle, 3, 3);
    // 100 + 200 + 400 + 800 + 1600 ms of back-off take 3.1 s; 5 s leaves room for a slow join under load.
    f.settings.run_ticks = 300;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(f.server->next_session(1s)->actions().size(), 6u);
    EXPECT_EQ(report->action_requests_rejected, 1u);
    EXPECT_EQ(report->action_reject_reasons, std::vector<std::string>{"overloaded: retries exhausted"});
    EXPECT_EQ(report->result, "failed") << "nothing was applied";
}

TEST(Session, LateJoinInstallsTheBaseline) {
    SessionFixture f;
    f.settings.late_join = true;
    f.settings.run_ticks = 30;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_GT(report->baseline_bricks, 0u);
    EXPECT_EQ(report->result, "passed");
    const auto lines = f.records();
    // A late join adds one record: a second ready, after the one for the connection, once the
    // baseline is in place. With no cut in the script, the baseline bricks alone make the run
    // pass.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2]["event"], "ready");
    EXPECT_EQ(lines[2]["detail"], "late-join baseline installed: " + std::to_string(report->baseline_bricks) + " bricks");
    EXPECT_EQ(report->final_world_hash, quarn_core::hash_hex(f.server->world_hash()));
}

TEST(Session, CatchUpExhaustedIsAFailedJoin) {
    qt::WorldServerOptions options;
    options.script.goodbye_at_tick = 90;
    options.script.goodbye_reason = "catch-up exhausted";
    // Both rounds apply the cut due at tick 45 before the goodbye at 90; only the late_join flag
    // differs, so it alone turns the same reason into join-failed.
    for (bool late : {true, false}) {
        SessionFixture f(options);
        f.settings.late_join = late;
        f.add_cut(45, kBridgeMiddle, 3);
        auto report = f.run();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->result, late ? "join-failed" : "passed") << late;
    }
}

TEST(Session, MissedBaselineDeadline) {
    qt::WorldServerOptions options;
    options.script.withhold_baseline = true;
    SessionFixture f(options);
    f.settings.late_join = true;
    // The session timeout also bounds the wait for the baseline, so this run fails after 300 ms
    // instead of the fixture's 15 s.
    f.settings.timeout = 300ms;
    auto report = f.run();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "late-join baseline: baseline deadline exceeded");
    const auto lines = f.records();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["event"], "failed");
    EXPECT_EQ(lines[2]["detail"], "late join failed: late-join baseline: baseline deadline exceeded");
    auto session = f.server->next_session(1s);
    ASSERT_TRUE(session);
    // The goodbye travels to the server on its own, so the test waits for the session to end there
    // before reading it.
    ASSERT_TRUE(session->wait_ended(3s));
    EXPECT_EQ(session->client_goodbye(), "late join failed");
    EXPECT_FALSE(std::filesystem::exists(*f.settings.summary_json));
}

// A stop signal that finds the liveness task writing a heartbeat makes it close the connection;
// the goodbye must still reach the server, at the run's end and after a failed join alike. A
// heartbeat every 100 us keeps the task writing most of the time, so several runs of each meet
// that moment.
TEST(Session, GoodbyeSurvivesALivenessTaskCaughtWriting) {
    struct Case {
        bool late_join;
        std::string goodbye;
    };
    for (const Case& c : {Case{true, "late join failed"}, Case{false, "client complete"}}) {
        for (int run = 0; run < 6; ++run) {
            qt::WorldServerOptions options;
            // Withholding the baseline forces the late join into its 100 ms deadline; the other
            // round is no late join and ends at its limit of 3 ticks.
            options.script.withhold_baseline = true;
            SessionFixture f(options);
            f.settings.net.heartbeat_interval = 100us;
            if (c.late_join) {
                f.settings.late_join = true;
                f.settings.timeout = 100ms;
            } else {
                f.settings.run_ticks = 3;
            }
            const auto report = f.run();
            const std::string outcome = report ? report->result : report.error().message();
            auto session = f.server->next_session(1s);
            ASSERT_TRUE(session) << outcome;
            ASSERT_TRUE(session->wait_ended(3s));
            EXPECT_EQ(session->client_goodbye(), c.goodbye) << "run " << run;
        }
    }
}

TEST(Session, ATickLimitedRunCutShortIsNotPassed) {
    qt::WorldServerOptions options;
    options.script.goodbye_at_tick = 90;
    SessionFixture f(options);
    f.add_cut(45, kBridgeMiddle, 3);
    // The goodbye at tick 90 arrives long before this limit. The applied cut would pass by the
    // ordinary rules, so failed here comes from the limit not being reached.
    f.settings.run_ticks = 100000;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_GE(report->transactions_applied, 1u) << report->to_json();
    EXPECT_EQ(report->result, "failed") << "the connection was lost before tick 100000";

    // With no limit the server's close is the normal end.
    SessionFixture g(options);
    g.add_cut(45, kBridgeMiddle, 3);
    auto unlimited = g.run();
    ASSERT_TRUE(unlimited) << unlimited.error().message();
    EXPECT_EQ(unlimited->result, "passed") << unlimited->to_json();
}

TEST(Session, ScriptedMovesPredictThePlayer) {
    qt::WorldServerOptions options;
    options.scene = "walk";
    SessionFixture f(options);
    // late_join is not set, yet scripted moves still bring the baseline install, which the four
    // records at the end confirm.
    f.settings.moves = {{0, 30, {1, 0, 0}, {1, 0, 0}, 0}};
    // The limit counts from the server's first tick; under load the join and baseline can take most of a
    // second before the mover starts, so give it two.
    f.settings.run_ticks = 120;
    auto report = f.run();
    ASSERT_TRUE(report) << report.error().message();
    auto session = f.server->next_session(1s);
    ASSERT_TRUE(session);
    // About one frame per 16 ms once the player's first snapshot arrived.
    EXPECT_GT(session->input_frames(), 10u);
    // A predicted player brings the optional movement summary and trace; its ticks, not applied
    // transactions, decide the word passed.
    ASSERT_TRUE(report->movement);
    EXPECT_GT(report->movement->ticks, 0u);
    ASSERT_TRUE(report->movement_trace);
    EXPECT_FALSE(report->movement_trace->input_changes.empty());
    EXPECT_EQ(report->result, "passed");
    const auto lines = f.records();
    ASSERT_EQ(lines.size(), 4u) << "the moves take the baseline path";
    EXPECT_EQ(lines[2]["detail"], "late-join baseline installed: " + std::to_string(report->baseline_bricks) + " bricks");
}

// With the window's block the session fills its set-once cells, publishes the predicted player,
// sends the window's queued cut and moves the player by the window's input, on the mover loop or,
// with client authority, on the prediction thread.
TEST(Session, AWindowSessionFillsTheSharedBlockAndFollowsItsInput) {
    for (const bool authoritative : {false, true}) {
        SCOPED_TRACE(authoritative ? "client authoritative" : "mover loop");
        qt::WorldServerOptions options;
        options.scene = "walk";
        SessionFixture f(options);
        auto shared = quarn_client::InteractiveShared::create({f.dir / "journals", {}});
        // Movement and cut are placed in the block before the session exists, so both must be
        // picked up from there once it has joined.
        shared->set_movement({0, 0, 1});
        auto cut = quarn_client::action_requests::action_request_for_cut(0, qp::ActionKind::Use, 77, 0, {2, 1, 2}, 1);
        ASSERT_TRUE(cut);
        shared->push_request(*cut);
        f.settings.interactive = shared;
        f.settings.client_authoritative = authoritative;
        f.settings.run_ticks = 150;
        auto report = f.run();
        ASSERT_TRUE(report) << report.error().message();
        auto session = f.server->next_session(1s);
        ASSERT_TRUE(session);

        // A null get() means the cell was not filled. The replica cell holds a pointer-like value
        // itself, so both the cell and its content are checked.
        ASSERT_NE(shared->session().get(), nullptr);
        EXPECT_EQ(shared->session().get()->session_id, session->session_id());
        ASSERT_NE(shared->day_clock().get(), nullptr);
        EXPECT_TRUE(shared->day_clock().get()->is_valid());
        ASSERT_NE(shared->replica().get(), nullptr);
        EXPECT_NE(*shared->replica().get(), nullptr);
        const auto pose = shared->latest_pose();
        ASSERT_TRUE(pose);
        EXPECT_GT(pose->observed_server_tick, 0u);

        const auto actions = session->actions();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].request.request_id, 77u);
        const auto inputs = session->inputs();
        ASSERT_FALSE(inputs.empty());
        EXPECT_EQ(inputs.back().movement, (std::array<float, 3>{0, 0, 1}));
        if (authoritative) {
            EXPECT_TRUE(shared->body_snapshots());
        }
        EXPECT_TRUE(std::filesystem::exists(f.dir / "journals" / "interactive-corrections.jsonl"));
        const auto corrections = read_lines(f.dir / "journals" / "interactive-corrections.jsonl");
        // The mover loop's predictor is reconciled with every snapshot of the player; with client
        // authority nothing is reconciled.
        EXPECT_EQ(corrections.empty(), authoritative);
        // With client authority the list is empty and this loop checks nothing; the comparison
        // above has already required that.
        for (const auto& line : corrections)
            EXPECT_TRUE(line.contains("prediction_tick_lead_before"));
    }
}

} // namespace

namespace {

TEST(SessionMends, ATaskEndingByAnExceptionFailsTheRun) {
    quarn_client_test::NetRuntime rt;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // Covers a task that ends normally: the flag must stay as it was, so an ordinary end is not
    // taken for a failure.
    rt.run(qn::fail_run_on_exception([]() -> asio::awaitable<void> { co_return; }(), failed, "quiet"));
    EXPECT_FALSE(failed->load());
    rt.run(qn::fail_run_on_exception(
        []() -> asio::awaitable<void> {
            // The co_return after the throw is never reached but makes this lambda a coroutine.
            // Without it the exception would leave the lambda when called, before
            // fail_run_on_exception had a task to watch.
            throw std::runtime_error("applier broke");
            co_return;
        }(),
        failed, "applier"));
    EXPECT_TRUE(failed->load());
}

TEST(SessionMends, Verdicts) {
    struct Case {
        std::string_view word;
        qn::RunEnd end;
        std::string_view want;
    };
    // In these rows passed is the one word that changes. A limit of 0 means none; otherwise a
    // closed connection needs the last tick to reach the limit, so 99 of 100 fails and 100 of 100
    // passes. Join-failed keeps its word even with a dead task and a lost connection.
    const Case cases[] = {
        {"passed", {false, 0, 10, true}, "passed"},     // no limit: a close is the normal end
        {"passed", {true, 0, 10, false}, "failed"},     // a task died
        {"passed", {false, 100, 99, true}, "failed"},   // lost before the limit
        {"passed", {false, 100, 100, true}, "passed"},  // the limit was reached
        {"passed", {false, 100, 50, false}, "passed"},  // the time-out ended it; the rules stand
        {"join-failed", {true, 100, 1, true}, "join-failed"},
        {"failed", {false, 0, 0, false}, "failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::mended_result(c.word, c.end), c.want);
}

} // namespace
