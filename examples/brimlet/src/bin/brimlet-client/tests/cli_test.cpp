// The real program and the fake-runner build of the same entry, run as subprocesses.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <brimlet_client/logging.hpp>
#include <brimlet_client/preparation.hpp>

#include "subprocess.hpp"

using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOptions;
using brimlet_client::testing::RunOutput;

namespace {

// kFake writes the settings it was given to a dump file, so tests that inspect prepared settings
// use it, while kBin shows how the real program starts, refuses and fails.
const std::string kBin = BRIMLET_CLIENT_BIN;
const std::string kFake = BRIMLET_CLIENT_FAKE_BIN;
const std::string kUsage =
    "brimlet-client: pass --connect <addr> for the replication client, or --offline for the render host\n";
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Upper case, while the dump shows the token in lower case, so JoinTokenNeverShown has to search
// for both spellings.
const std::string kToken = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

// Gives each test a directory of its own with a good fingerprint and token file, plus helpers that
// build a full command line, run the fake program and read back what it dumped.
class Cli : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::string fp, token, dump;

    // The test name and process ID keep tests that run at the same time apart, and clearing the
    // path first removes what an aborted run with the same ID may have left.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("brimlet-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // One file ends in LF and the other in CRLF, so a successful headless run also shows that
        // trailing line ends are accepted in key files.
        fp = write("server.fp", kFingerprint + "\n");
        token = write("join.token", kToken + "\r\n");
        dump = (dir / "dump.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Binary mode keeps the bytes as given, CRLF included. The temporary stream closes at the end
    // of its statement, so the file is complete before its path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // A file that can't be opened gives an empty string rather than an error, so a missing dump
    // shows up as a failed text search.
    static std::string read(const std::filesystem::path& p) {
        std::stringstream s;
        s << std::ifstream(p, std::ios::binary).rdbuf();
        return s.str();
    }
    // Puts the options that a connecting run needs in front, so a test lists only what it adds.
    std::vector<std::string> headless(std::vector<std::string> extra) const {
        std::vector<std::string> args{"--connect", "127.0.0.1:4433", "--server-fingerprint", fp,
                                      "--join-token-file", token};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The outcome string picks how the fake runner ends, such as "report:failed" or "gpu:lost".
    // Runs within a test share one dump path, so a test has to read the dump before it starts the
    // next run.
    RunOutput fake(const std::vector<std::string>& args, const std::string& outcome = "ok") const {
        RunOptions o;
        o.env = {{"BRIMLET_FAKE_OUTCOME", outcome}, {"BRIMLET_FAKE_DUMP", dump}};
        return run_process(kFake, args, o);
    }
    std::string dumped() const { return read(dump); }
};

TEST_F(Cli, UsageHintWithoutAMode) {
    // Neither --interactive nor --scene selects a mode by itself, so both get the same hint as an
    // empty command line, on standard error with exit code 2.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--interactive"}, {"--scene", "walk"}}) {
        auto r = run_process(kBin, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, HelpGoesToStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        auto r = run_process(kBin, {flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can only match at the start, so this tests the prefix without
        // scanning the text.
        EXPECT_EQ(r.out.rfind("Quarn brimlet render-window / replication client\n", 0), 0u) << r.out;
        for (const char* part : {"Usage: brimlet-client [OPTIONS]", "--client-authoritative", "--timeout-ms TIMEOUT_MS=30000",
                                 "--cut CUTS", "--move MOVES", "--view-distance VIEW_DISTANCE=96",
                                 "--tool TOOL=dig", "place-stone, place-wood, place-dirt", "--log-json LOG_JSON=.local/runs/client.jsonl",
                                 "QUARN_GPU_BACKEND is read only by --ecology-capture"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        // Every scene the unknown-scene error names.
        for (const char* scene : {"bridge-cut", "cross-bridge-cut", "checkerboard-split", "bulk-split",
                                  "separated-regions", "separated-regions-far", "g4-workload", "walk",
                                  "g1-full-envelope"})
            EXPECT_NE(r.out.find(std::string("`") + scene + "`"), std::string::npos) << scene;
        // Checks the order of the two options in the listing. A missing --experimental-bbr would
        // give npos and fail here; the presence of --client-authoritative was checked above.
        EXPECT_LT(r.out.find("--experimental-bbr"), r.out.find("--client-authoritative"));
        EXPECT_EQ(r.out.find("--version"), std::string::npos);
    }
}

TEST_F(Cli, RejectedCommandLinesExitTwo) {
    struct Case {
        std::vector<std::string> args;
        // A fragment of standard error, not the whole text; the loop below checks the form around
        // it.
        std::string message;
    };
    // Several numeric cases sit just past a limit: 0 and 10001 around 1..=10000, 4294967296 is
    // 2^32, 18446744073709551616 is 2^64 and 4194304 is 2^22. A negative number given as a
    // separate argument counts as a missing value, but joined with "=" it reaches the range check.
    const std::vector<Case> cases = {
        {{"--version"}, "--version"},
        {{"--bogus"}, "--bogus"},
        {{"--frames", "0"}, "invalid value '0' for '--frames <FRAMES>': 0 is not in 1..=10000"},
        {{"--frames", "10001"}, "10001 is not in 1..=10000"},
        {{"--frames", "0x10"}, "invalid digit found in string"},
        {{"--baseline-budget-mib", "4294967296"}, "4294967296 is not in 0..=4294967295"},
        {{"--baseline-budget-mib=-1"}, "-1 is not in 0..=4294967295"},
        {{"--timeout-ms", "-5"}, "a value is required for '--timeout-ms <TIMEOUT_MS>'"},
        {{"--timeout-ms", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--ecology-demo", "--connect", "127.0.0.1:1"}, "excludes"},
        {{"--ecology-capture", "out", "--ecology-demo"}, "excludes"},
        {{"--ecology-capture", "out", "--offline"}, "excludes"},
        {{"--ecology-demo", "--interactive"}, "excludes"},
        {{"--timeout-ms", "1", "--timeout-ms", "2"}, "--timeout-ms"},
        {{"--offline", "--offline"}, "--offline"},
        {{"--offline=true"}, "unexpected value 'true' for '--offline'"},
        {{"--connect", "127.0.0.1"}, "invalid socket address syntax"},
        {{"--connect", "localhost:80"}, "invalid socket address syntax"},
        {{"--connect", "127.0.0.01:80"}, "invalid socket address syntax"},
        {{"--connect", "::1:80"}, "invalid socket address syntax"},
        {{"--connect", "[::1]"}, "invalid socket address syntax"},
        {{"--connect", "1.2.3.4:65536"}, "invalid socket address syntax"},
        {{"--connect", "1.2.3.4: 80"}, "invalid socket address syntax"},
        {{"--connect", "256.1.1.1:80"}, "invalid socket address syntax"},
        {{"--tool", "Dig"}, "[possible values: dig, place-stone, place-wood, place-dirt]"},
        {{"--tool", "place_wood"}, "invalid value 'place_wood' for '--tool <TOOL>'"},
        {{"--residency-radius-bricks", "-3"}, "a value is required for '--residency-radius-bricks <RESIDENCY_RADIUS_BRICKS>'"},
        {{"--residency-budget-bricks", "-5"}, "a value is required"},
        {{"--client-index", "4194304"}, "client index must be below 4194304"},
        {{"--cut", "1:0,0,0:257"}, "invalid value '1:0,0,0:257' for '--cut <CUTS>': radius must be 0 to 256 cells"},
        {{"--cut", "100:0,-4,12:3:Body"}, "unknown cut target `Body` (want `body`)"},
        {{"--move", "0:1:nan,0,0:0"}, "invalid value '0:1:nan,0,0:0' for '--move <MOVES>': bad movement axis"},
        {{"--craft", "7:0"}, "recipe ID and batch count must be nonzero"},
        {{"--view-distance", "abc"}, "`abc` is not a number of metres"},
        {{"--view-distance", "121"}, "view distance must be 16 to 120 metres"},
        {{"--scene", "\xff"}, "invalid UTF-8"},
        {{"--offline", "extra"}, "extra"},
        // Joined empty values reach the option's own reader; extras are named in their order.
        {{"--craft="}, "invalid value '' for '--craft <CRAFT>': expected RECIPE_ID:BATCH_COUNT"},
        {{"--timeout-ms="}, "invalid value '' for '--timeout-ms <TIMEOUT_MS>': cannot parse integer from empty string"},
        {{"--", "--offline"}, "error: The following argument was not expected: --offline\n"},
        {{"--offline", "a", "--", "b", "c"}, "error: The following arguments were not expected: a b c\n"},
    };
    // Uses the real program, since these refusals come before a mode runs. A refusal must exit 2,
    // leave standard output empty, begin with "error: " and still print the usage line and a
    // pointer to --help.
    for (const auto& c : cases) {
        auto r = run_process(kBin, c.args);
        EXPECT_EQ(r.code, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: brimlet-client [OPTIONS]"), std::string::npos);
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
}

// Values at the very edge pass: 10000 frames, 4294967295 MiB, 16 metres, a leading plus and a
// joined negative radius. The dump is compared whole, so the offline mode must report its frames,
// log path and resize flag and nothing else.
TEST_F(Cli, AcceptedEdgeValuesReachTheMode) {
    auto r = fake({"--offline", "--interactive", "--frames", "10000", "--scripted-resize", "--log-json=runs/x.jsonl",
                   "--baseline-budget-mib", "4294967295", "--residency-budget-bricks", "+5",
                   "--residency-radius-bricks=-3", "--view-distance", "16", "--tool", "place-wood"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dumped(), "mode=offline\nframes=10000\nlog_json=runs/x.jsonl\nresize=true\n");

    r = fake({"--offline", "--frames", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dumped(), "mode=offline\nframes=1\nlog_json=.local/runs/client.jsonl\nresize=false\n");

    // The showcase dump holds only its mode line, though --frames was given.
    r = fake({"--ecology-demo", "--frames", "5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dumped(), "mode=ecology-showcase\n");
}

TEST_F(Cli, HeadlessDefaultsAndLists) {
    // No extra options, so the dump shows the defaults: for instance 4096 MiB of baseline budget
    // becomes 4294967296 bytes, and residency is none without a budget or streaming.
    auto r = fake(headless({}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "brimlet-client: passed applied=12 motion=340 body_disp=2.50m body_cut=true repairs=1 hash=9f2c\n");
    EXPECT_EQ(r.err, "");
    std::string d = dumped();
    for (const char* line : {"mode=headless\n", "addr=127.0.0.1:4433\n", "deadline_ms=30000\n", "fixed_ms=500\n",
                             "run_ticks=0\n", "baseline_bytes=4294967296\n", "residency=none\n", "scene=0\n",
                             "run_record=.local/runs/client.jsonl\n", "summary=-\n", "bbr=false\n",
                             "late_join=false client_authoritative=false\n"})
        EXPECT_NE(d.find(line), std::string::npos) << line << d;
    EXPECT_NE(d.find("fingerprint=" + kFingerprint), std::string::npos);

    // A cuts file may mix both forms of entry: an object with named fields, and an array of tick,
    // cell, radius and target.
    std::string cuts = write("cuts.json", R"([{"tick": 5, "cell": [1, 2, 3], "radius": 2}, [7, [0,0,0], 1, "body"]])");
    r = fake({"--connect=[::1]:9000", "--server-fingerprint", fp, "--join-token-file", token, "--cut", "10:0,0,0:1", "--cut", "3:4,-2,7:2:body", "--cuts-file", cuts,
                       "--client-index", "1", "--tool", "place-stone", "--admin-reset-at", "100",
                       "--admin-reset-at", "50", "--move", "10:20:1,0,0:1", "--stream-regions", "--run-ticks", "600",
                       "--timeout-ms", "1000", "--experimental-bbr", "--scene", "walk", "--late-join"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Kept in `d` because the --offline run just below rewrites the dump; the later checks on `d`
    // still concern this run.
    d = dumped();
    EXPECT_NE(d.find("addr=[::1]:9000\n"), std::string::npos) << d;
    EXPECT_EQ(fake(headless({"--offline"})).code, 0) << "--connect wins over --offline";
    EXPECT_NE(dumped().find("mode=headless\n"), std::string::npos);
    // Client index 1 gives (1 << 40) + 1 = 1099511627777 as the first ID. The second cut, at
    // 4,-2,7, aims at 4 * 256 + 128 = 1152, -384 and 1920, with radius 2 * 256 = 512. The file's
    // cuts come last and continue the numbering, and cuts and resets stay in the order given, not
    // in tick order.
    EXPECT_NE(d.find("cut=1099511627777 tick=10 target=0 aim=128,128,128 radius_q8=256 tool=1 placement=1 seq=0\n"
                     "cut=1099511627778 tick=3 target=1 aim=1152,-384,1920 radius_q8=512 tool=1 placement=1 seq=1\n"
                     "cut=1099511627779 tick=5 target=0 aim=384,640,896 radius_q8=512 tool=1 placement=1 seq=2\n"
                     "cut=1099511627780 tick=7 target=1 aim=128,128,128 radius_q8=256 tool=1 placement=1 seq=3\n"
                     "move=10..20 1,0,0 buttons=1\nreset=100\nreset=50\n"),
              std::string::npos)
        << d;
    // Streaming sets the budget to 16384 bricks and the dense cap to 1073741824 bytes. The radius
    // of 13 comes from the default view distance of 96 metres: 96 / 8 = 12, plus 1.
    EXPECT_NE(d.find("residency=16384 13 1073741824 true false\n"), std::string::npos) << d;
    EXPECT_NE(d.find("scene=6\n"), std::string::npos);
    EXPECT_NE(d.find("deadline_ms=1000\n"), std::string::npos);
    EXPECT_NE(d.find("run_ticks=600\n"), std::string::npos);
    EXPECT_NE(d.find("bbr=true\n"), std::string::npos);
}

// Pairs outcomes with exit codes: 1 for a failed session, 4 for a failed join or an error under
// --late-join, 101 for a broken invariant. A report word such as "odd" counts as a plain failure.
TEST_F(Cli, HeadlessOutcomesAndExitCodes) {
    std::string summary = (dir / "summary.json").string();
    struct Case {
        std::vector<std::string> extra;
        std::string outcome;
        int code;
        std::string out_prefix;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, "report:failed", 1, "brimlet-client: failed applied=12", ""},
        {{}, "report:join-failed", 4, "brimlet-client: join-failed applied=12", ""},
        {{}, "report:odd", 1, "brimlet-client: odd applied=12", ""},
        {{"--summary-json", summary}, "error:network session failed: refused", 1, "",
         "brimlet-client: network session failed: refused\n"},
        {{"--late-join"}, "error:late join refused", 4, "", "brimlet-client: late join refused\n"},
        {{}, "invariant:replica lock never poisoned", 101, "", "brimlet-client: invariant failed: replica lock never poisoned\n"},
    };
    for (const auto& c : cases) {
        auto r = fake(headless(c.extra), c.outcome);
        EXPECT_EQ(r.code, c.code) << c.outcome;
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        if (c.out_prefix.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err) << c.outcome;
        // No summary appears here, not even for the case that asks for one: that error comes
        // without --late-join, while the run below has both options and does write the file.
        EXPECT_FALSE(std::filesystem::exists(summary));
    }

    // The quotes in the message show that it is escaped in the JSON but printed as it stands on
    // standard error.
    auto r = fake(headless({"--late-join", "--summary-json", summary}), "error:baseline \"budget\" exceeded");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "brimlet-client: baseline \"budget\" exceeded\n");
    std::string json = read(summary);
    EXPECT_EQ(json.rfind("{\n  \"baseline_bricks\": 0,\n  \"body_cut_committed\": false,\n", 0), 0u) << json;
    EXPECT_NE(json.find("\n  \"detail\": \"baseline \\\"budget\\\" exceeded\",\n"), std::string::npos) << json;
    // The last 16 characters cover the final entry and the closing brace, so the file must not end
    // in a newline.
    EXPECT_EQ(json.substr(json.size() - 16), "  \"version\": 1\n}");

    // A summary that can't be written doesn't change the exit code, and the missing directory
    // isn't created.
    r = fake(headless({"--late-join", "--summary-json", (dir / "missing" / "s.json").string()}), "error:x");
    EXPECT_EQ(r.code, 4);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Cli, ProgressionLinesFollowTheSummary) {
    // Revision 0 is a given value, not an absent one, so the craft isn't refused.
    auto r = fake(headless({"--inspect-inventory", "--craft", "7:1", "--inventory-revision", "0"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Matches the whole of standard output, so the summary line must come first and the
    // progression results must follow in request order, inspect before craft.
    std::regex expected(
        "brimlet-client: passed applied=12 motion=340 body_disp=2\\.50m body_cut=true repairs=1 hash=9f2c\n"
        "brimlet-client progression: request=([0-9]+) result=Inventory inventory_revision=5 "
        "items=\\[InventoryEntry \\{ item_id: 1, count: 4 \\}, InventoryEntry \\{ item_id: 3, count: 12 \\}\\]\n"
        "brimlet-client progression: request=([0-9]+) result=Rejected\\(UnknownRecipe\\) inventory_revision=5 items=\\[\\]\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
    // build_progression_requests numbers the inspect with the clock value and the craft with that
    // value plus 2 when both are asked for. The IDs vary from run to run, so only their distance
    // is tested.
    EXPECT_EQ(std::stoull(m[2].str()), std::stoull(m[1].str()) + 2);
    EXPECT_NE(dumped().find("revision=0 catalog=2"), std::string::npos);
}

TEST_F(Cli, WindowAndEcologyModeOutcomes) {
    struct Case {
        std::vector<std::string> args;
        std::string outcome;
        int code;
        std::string err;
    };
    const std::vector<std::string> interactive{"--connect", "127.0.0.1:1", "--interactive", "--server-fingerprint",
                                               fp, "--join-token-file", token};
    // A GPU failure exits 3 in all four modes listed. A failed event loop exits 3 for the capture
    // but 1 for the demo and the interactive client, so the code depends on the mode as well as on
    // the error.
    const std::vector<Case> cases = {
        {{"--ecology-capture", "evidence"}, "ok", 0, ""},
        {{"--ecology-capture", "evidence"}, "gpu:no adapter", 3, "ecology capture: GPU initialization failed: no adapter\n"},
        {{"--ecology-capture", "evidence"}, "eventloop:gone", 3, "ecology capture: window event loop failed: gone\n"},
        {{"--ecology-demo"}, "gpu:no adapter", 3, "brimlet-client ecology demo: GPU initialization failed: no adapter\n"},
        {{"--ecology-demo"}, "eventloop:gone", 1, "brimlet-client ecology demo: window event loop failed: gone\n"},
        {{"--offline"}, "gpu:lost", 3, "brimlet-client: GPU initialization failed: lost\n"},
        {{"--offline"}, "inner:frame budget missed", 1, "brimlet-client: frame budget missed\n"},
        {interactive, "ok", 0, ""},
        {interactive, "gpu:no surface", 3, "brimlet-client: GPU initialization failed: no surface\n"},
        {interactive, "eventloop:closed", 1, "brimlet-client: window event loop failed: closed\n"},
        {interactive, "panicked", 1, "brimlet-client: network session thread panicked\n"},
        {{"--offline"}, "invariant:frame index fits", 101, "brimlet-client: invariant failed: frame index fits\n"},
    };
    for (const auto& c : cases) {
        auto r = fake(c.args, c.outcome);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.outcome;
        EXPECT_EQ(r.err, c.err) << c.outcome;
        EXPECT_EQ(r.out, "");
    }
    // The last case was the offline one with an invariant failure; its dump shows that the runner
    // was reached before it failed.
    EXPECT_NE(dumped().find("mode=offline"), std::string::npos);
}

TEST_F(Cli, InteractiveSettings) {
    // Combines options that the interactive path ignores or softens: the timeout gives way to four
    // hours (14400000 ms), the unknown scene becomes 0, the moves are dropped with a warning, and
    // the cuts file isn't opened. Because standard error must hold just that warning, an attempt
    // to read the absent file would show up.
    auto r = fake({"--connect", "127.0.0.1:1", "--interactive", "--server-fingerprint", fp, "--join-token-file", token,
                   "--timeout-ms", "1000", "--scene", "no-such-scene", "--move", "0:1:1,0,0:0", "--cut", "1:2,3,4:1",
                   "--cuts-file", (dir / "never-read.json").string(), "--view-distance", "64"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "brimlet-client: --interactive drives the player from live input; ignoring --move\n");
    std::string d = dumped();
    for (const char* line : {"mode=interactive\n", "deadline_ms=14400000\n", "scene=0\n", "residency=none\n",
                             "sun_intensity=5\n", "clock_lighting=true\n", "view_distance=64\n",
                             "shots_dir=.local/screenshots/tour\n", "scenario=-2147483648\n", "summary=-\n",
                             "creature_species=6\n", "door=218,219,220\n", "items=6,10\n"})
        EXPECT_NE(d.find(line), std::string::npos) << line << d;
    // Every view that tints reports its colours to the window.
    for (const char* key : {"creature_tints=", "player_tints=", "pack_tints="}) {
        const auto at = d.find(key);
        ASSERT_NE(at, std::string::npos) << key << d;
        // Two characters after the key are compared, so a count of 10 would still pass and only a
        // plain 0 fails.
        EXPECT_NE(d.substr(at + std::string(key).size(), 2), "0\n") << key;
    }
    // Client index 0 starts its request IDs at 1, and cell 2,3,4 aims at 640, 896 and 1152.
    EXPECT_NE(d.find("cut=1 tick=1 target=0 aim=640,896,1152"), std::string::npos) << d;
    EXPECT_EQ(d.find("move="), std::string::npos);

    // The preset name is accepted in upper case, and naming one turns clock_lighting off.
    r = fake({"--connect", "127.0.0.1:1", "--interactive", "--server-fingerprint", fp, "--join-token-file", token,
              "--environment", "NIGHT"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(dumped().find("sun_intensity=0.7\nclock_lighting=false\n"), std::string::npos) << dumped();
}

TEST_F(Cli, PreparationErrorsInOrder) {
    // One digit short of the 64 in a fingerprint; the token below has the right length but ends in
    // a letter that isn't hex.
    std::string short_fp = write("short.fp", std::string(63, 'a'));
    std::string bad_token = write("bad.token", std::string(63, 'b') + "z");
    const std::string missing = (dir / "absent.fp").string();
    // The manifest comes first, before the craft check; its text is the manifest reader's own.
    auto probe = fake({"--connect", "127.0.0.1:1", "--content-manifest", (dir / "m.ron").string()});
    ASSERT_EQ(probe.err.rfind("brimlet-client: content manifest: ", 0), 0u) << probe.err;
    const std::string manifest_error = probe.err.substr(std::string("brimlet-client: content manifest: ").size());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Some cases have more than one fault, and the expected text shows which check wins. The last
    // one also has a craft without a revision and no key files, yet reports the manifest.
    const std::vector<Case> cases = {
        {{"--connect", "127.0.0.1:1"}, "brimlet-client: --connect requires --server-fingerprint and --join-token-file\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", fp},
         "brimlet-client: --connect requires --server-fingerprint and --join-token-file\n"},
        // The craft check comes before the key files.
        {{"--connect", "127.0.0.1:1", "--craft", "7:1"},
         "brimlet-client: --craft requires --inventory-revision from the latest inventory response\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", short_fp, "--join-token-file", token},
         "brimlet-client: could not read a fingerprint from " + short_fp + "\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", missing, "--join-token-file", token},
         "brimlet-client: could not read a fingerprint from " + missing + "\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", fp, "--join-token-file", bad_token},
         "brimlet-client: could not read a join token from " + bad_token + "\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", fp, "--join-token-file", token, "--scene", "Walk"},
         "brimlet-client: unknown --scene `Walk` (expected bridge-cut, cross-bridge-cut, checkerboard-split, "
         "bulk-split, separated-regions, separated-regions-far, g4-workload, walk, or g1-full-envelope)\n"},
        // The environment is checked before the fingerprint file is read.
        {{"--connect", "127.0.0.1:1", "--interactive", "--environment", "dusk", "--server-fingerprint", missing,
          "--join-token-file", token},
         "brimlet-client: unknown --environment `dusk` (expected one of: studio, daylight, overcast, sunset, night)\n"},
        {{"--connect", "127.0.0.1:1", "--content-manifest", (dir / "m.ron").string(), "--craft", "7:1"},
         "brimlet-client: content manifest: " + manifest_error},
    };
    for (const auto& c : cases) {
        auto r = fake(c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The fake runner writes the dump, and SetUp left none behind, so an existing file would
        // mean that preparation let a bad launch through.
        EXPECT_FALSE(std::filesystem::exists(dump)) << "no runner may start";
    }
}

TEST_F(Cli, AJoinedEmptyTextValueTakesNothingAfterIt) {
    // If the empty value were taken as missing, --offline would be read as the scene name and no
    // mode would be left.
    auto r = fake({"--scene=", "--offline"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dumped().rfind("mode=offline\n", 0), 0u) << dumped();
}

TEST_F(Cli, HugeTimeoutsMeanNever) {
    // Repeats the cast in option_duration_ms. The first value is 2^63, one past the signed
    // maximum, and the second is 2^64 - 1, the largest that the option accepts.
    const auto never_ms = std::chrono::duration_cast<std::chrono::milliseconds>(brimlet_client::kNeverDuration).count();
    for (const char* value : {"9223372036854775808", "18446744073709551615"}) {
        auto r = fake(headless({"--timeout-ms", value}));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(dumped().find("deadline_ms=" + std::to_string(never_ms) + "\n"), std::string::npos) << dumped();
    }
}

TEST_F(Cli, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
    const std::string pipe = (dir / "pipe").string();
    // Opening a pipe for reading normally waits for a writer, and this one has none, while
    // /dev/zero never ends. Either would hang a reader that didn't check the file type first.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", pipe, "--join-token-file", token}, 2,
         "brimlet-client: could not read a fingerprint from " + pipe + "\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", fp, "--join-token-file", pipe}, 2,
         "brimlet-client: could not read a join token from " + pipe + "\n"},
        {{"--connect", "127.0.0.1:1", "--server-fingerprint", "/dev/zero", "--join-token-file", token}, 2,
         "brimlet-client: could not read a fingerprint from /dev/zero\n"},
        {headless({"--content-manifest", pipe}), 2,
         "brimlet-client: content manifest: content manifest I/O failed: not a regular file\n"},
        // An unreadable cuts file lets the run go on without its cuts.
        {headless({"--cuts-file", pipe}), 0, "brimlet-client: --cuts-file " + pipe + ": not a regular file\n"},
        {headless({"--cuts-file", "/dev/zero"}), 0, "brimlet-client: --cuts-file /dev/zero: not a regular file\n"},
    };
    for (const auto& c : cases) {
        auto r = fake(c.args);
        EXPECT_EQ(r.code, c.code) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Cli, ContentManifestHashReachesTheSession) {
    auto manifest = write("content.ron", "ContentManifest(format_version: 1, game_content_version: 3, assets: {})\n");
    auto r = fake(headless({"--content-manifest", manifest}));
    ASSERT_EQ(r.code, 0) << r.err;
    // The hash is 32 bytes, shown as 64 hex digits; without the option the dump shows a dash.
    EXPECT_TRUE(std::regex_search(dumped(), std::regex("\nmanifest=[0-9a-f]{64}\n"))) << dumped();
    r = fake(headless({}));
    EXPECT_NE(dumped().find("\nmanifest=-\n"), std::string::npos);
}

TEST_F(Cli, UnknownSceneWithMoveAndUnreadableCutsFileStillRun) {
    auto missing = (dir / "no-cuts.json").string();
    // The move is what lets the unknown scene through as scene 0.
    auto r = fake(headless({"--scene", "nowhere", "--move", "0:10:1,0,0:0", "--cut", "10:0,0,0:1", "--cuts-file", missing}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "brimlet-client: --cuts-file " + missing + ": No such file or directory\n");
    std::string d = dumped();
    EXPECT_NE(d.find("scene=0\n"), std::string::npos);
    EXPECT_NE(d.find("cut=1 tick=10"), std::string::npos);
    // The command-line cut holds ID 1, so an ID of 2 would mean that a cut came from the absent
    // file. The space stops a match on longer numbers.
    EXPECT_EQ(d.find("cut=2 "), std::string::npos);
}

TEST_F(Cli, JoinTokenNeverShown) {
    auto r = fake(headless({"--summary-json", (dir / "s.json").string()}));
    ASSERT_EQ(r.code, 0);
    std::string lower(kToken);
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto* text : {&r.out, &r.err}) {
        EXPECT_EQ(text->find(kToken), std::string::npos);
        EXPECT_EQ(text->find(lower), std::string::npos);
    }
    // The upper-case token file was read into the settings.
    EXPECT_NE(dumped().find("token=" + lower), std::string::npos);
}

TEST_F(Cli, ConnectDelayHoldsTheSession) {
    auto start = std::chrono::steady_clock::now();
    // prepare_headless sleeps before it returns, so the delay shows in the life of the whole
    // process. Only a lower bound is tested, since start-up time varies.
    auto r = fake(headless({"--connect-delay-ms", "400"}));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

// The interactive client is built in: without a display its window loop is the error, exit 1.
TEST_F(Cli, InteractiveClientWithoutADisplayFailsInItsEventLoop) {
    RunOptions o;
    o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QUARN_AUDIO", "0"}};
    o.cwd = dir.string();
    // The tour with blanks, empty steps and a trailing separator is accepted: it gets as far as
    // the event loop instead of exiting 2.
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {"--interactive"}, {"--interactive", "--shots", " walk; menu ;;1,2,3,90,-10;"}}) {
        auto r = run_process(kBin, headless(extra), o);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.starts_with("brimlet-client: window event loop failed: ")) << r.err;
    }
}

// A tour is parsed before the client starts: its first bad step is the refusal.
TEST_F(Cli, ABadScreenshotTourIsRefusedWithItsFirstError) {
    // In the first tour `walk` passes and `fly` is named, so the step after it goes unmentioned.
    // In the second the blank after the comma is refused, whereas blanks around a whole step are
    // accepted in the test above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"walk;fly;wait:x", "brimlet-client: --shots: bad camera shot `fly`\n"},
        {"move:1, 0,0", "brimlet-client: --shots: bad move `move:1, 0,0`\n"},
        {"weather:Snow", "brimlet-client: --shots: unknown weather `weather:Snow`\n"},
    };
    for (const auto& [tour, err] : cases) {
        auto r = run_process(kBin, headless({"--interactive", "--shots", tour}));
        EXPECT_EQ(r.code, 2) << tour;
        EXPECT_EQ(r.err, err) << tour;
    }
}

// The headless client runs its session: with no server there, the connect fails within the
// handshake time-out, is recorded, and the run exits 1 (4 with --late-join).
TEST_F(Cli, HeadlessClientRecordsAFailedConnect) {
    for (bool late : {false, true}) {
        const auto records = (dir / (late ? "late.jsonl" : "plain.jsonl")).string();
        std::vector<std::string> extra{"--log-json", records};
        if (late)
            extra.push_back("--late-join");
        RunOptions o;
        // Shortens the wait for a server that isn't there. Nothing may listen on the port that
        // headless() names, or the connect would not fail as expected.
        o.env = {{"QUARN_HANDSHAKE_TIMEOUT_MS", "300"}};
        auto r = run_process(kBin, headless(extra), o);
        EXPECT_EQ(r.code, late ? 4 : 1);
        EXPECT_EQ(r.err.rfind("brimlet-client: transport: ", 0), 0u) << r.err;
        const auto lines = read(records);
        EXPECT_NE(lines.find(R"("event":"started","role":"client")"), std::string::npos) << lines;
        EXPECT_NE(lines.find(R"("detail":"connect=127.0.0.1:4433")"), std::string::npos) << lines;
        EXPECT_NE(lines.find(R"("event":"failed","role":"client")"), std::string::npos) << lines;
        EXPECT_NE(lines.find(R"("detail":"connect failed: )"), std::string::npos) << lines;
        // A run that didn't connect must not record that it got ready.
        EXPECT_EQ(lines.find("ready"), std::string::npos) << lines;
    }
}

// A record file that takes no bytes ends the run before it connects, with the writer's own reason.
TEST_F(Cli, AFullRecordFileEndsTheRun) {
    // /dev/full is a Linux device that opens normally and fails writes with ENOSPC, so the error
    // comes from writing, not from opening.
    auto r = run_process(kBin, headless({"--log-json", "/dev/full"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brimlet-client: cannot serialize process record: No space left on device\n");
}

// The back-end variable reaches only the window-less capture, which finds no adapter for another
// back end's name before it draws anything.
TEST_F(Cli, AnotherBackEndsNameEndsTheCapture) {
    RunOptions o;
    o.env = {{"QUARN_GPU_BACKEND", "metal"}};
    // The capture directory is relative, so the working directory decides where a stray
    // summary.json would appear.
    o.cwd = dir.string();
    auto r = run_process(kBin, {"--ecology-capture", "evidence"}, o);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "ecology capture: GPU initialization failed: no compatible GPU adapter is available\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "evidence" / "summary.json"));
}

// Logging: events go to standard output, or to $QUARN_LOG_FILE.<pid>.log.
TEST_F(Cli, LogDestinationAndColours) {
    // Runs the real offline mode at debug level inside the test directory, which is where relative
    // log file names end up.
    auto with_env = [&](std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        RunOptions o;
        o.env = std::move(env);
        o.env.emplace_back("QUARN_LOG", "debug");
        // Without a display the offline mode ends as soon as it has logged its choice.
        o.env.emplace_back("DISPLAY", std::nullopt);
        o.cwd = dir.string();
        return run_process(kBin, {"--offline"}, o);
    };
    auto plain = with_env({});
    EXPECT_NE(plain.out.find("run mode selected mode=offline render host"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("brimlet_client"), std::string::npos) << "the target is not shown";
    EXPECT_NE(plain.out.find("\x1b["), std::string::npos) << "colours on by default";
    EXPECT_EQ(plain.err.find("run mode selected"), std::string::npos);

    // Only a readable, non-empty NO_COLOR turns colours off: the invalid byte and the empty string
    // leave them on, while "1" removes them.
    EXPECT_NE(with_env({{"NO_COLOR", "\xff"}}).out.find("\x1b["), std::string::npos) << "not text: ignored";
    auto no_color = with_env({{"NO_COLOR", "1"}});
    EXPECT_NE(no_color.out.find("run mode selected"), std::string::npos);
    EXPECT_EQ(no_color.out.find("\x1b["), std::string::npos);
    EXPECT_NE(with_env({{"NO_COLOR", ""}}).out.find("\x1b["), std::string::npos);

    // Built by hand rather than through with_env, because that would set QUARN_LOG.
    RunOptions headless_display;
    headless_display.env = {{"DISPLAY", std::nullopt}};
    auto filtered = run_process(kBin, {"--offline"}, headless_display);
    EXPECT_EQ(filtered.out.find("run mode selected"), std::string::npos) << "debug is filtered by default";

    // Two runs with the same base name have different process IDs and so make two files, instead
    // of one overwriting the other.
    auto to_file = with_env({{"QUARN_LOG_FILE", "client"}});
    auto again = with_env({{"QUARN_LOG_FILE", "client"}});
    EXPECT_EQ(to_file.out, "");
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (std::regex_match(e.path().filename().string(), std::regex("client\\.[0-9]+\\.log")))
            logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 2u) << "one file per process";
    std::string content = read(logs[0]);
    EXPECT_NE(content.find("run mode selected"), std::string::npos);
    EXPECT_EQ(content.find("\x1b["), std::string::npos);

    // An empty name still counts as set: the file name is then just a dot, the process ID and the
    // .log ending.
    auto empty_name = with_env({{"QUARN_LOG_FILE", ""}});
    bool dot_file = false;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        dot_file = dot_file || std::regex_match(e.path().filename().string(), std::regex("\\.[0-9]+\\.log"));
    EXPECT_TRUE(dot_file);

    // A log file that can't be opened is reported on standard error and logging goes to standard
    // output instead, so the run mode line still appears. The missing directory isn't created.
    auto unusable = with_env({{"QUARN_LOG_FILE", (dir / "no-dir" / "client").string()}});
    std::regex line("QUARN_LOG_FILE " + (dir / "no-dir" / "client").string() +
                    "\\.[0-9]+\\.log unusable: No such file or directory\n");
    EXPECT_TRUE(std::regex_search(unusable.err, line)) << unusable.err;
    EXPECT_NE(unusable.out.find("run mode selected"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "no-dir"));
    EXPECT_EQ(unusable.code, 1);
}

TEST_F(Cli, LogFileIsTruncated) {
    // The 1000 old bytes have to vanish on opening, even though nothing is written before the
    // close.
    std::string path = write("old.log", std::string(1000, 'x'));
    std::string error;
    std::FILE* f = brimlet_client::open_log_file(path, error);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(brimlet_client::open_log_file((dir / "none" / "x.log").string(), error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
    // The base name keeps its directory, and the process ID goes between the name and the
    // extension.
    EXPECT_EQ(brimlet_client::log_file_path("logs/client", 4242), "logs/client.4242.log");
}

} // namespace
