// The offline render host as a user meets it: the real program under the test run's Xvfb display,
// on lavapipe with the validation layers.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.hpp"

namespace brimlet_client {
namespace {

using testing::run_process;
using testing::RunOptions;

const std::string kOfflineBin = BRIMLET_CLIENT_BIN;

class OfflineHostCli : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        // The pid and the test name keep runs and tests that overlap from sharing a directory.
        dir = std::filesystem::temp_directory_path() /
              ("quarn-offline-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // An empty DISPLAY counts as none. The check is left to each test and not put in SetUp,
    // because one test needs to run without a display.
    bool have_display() const {
        const char* display = std::getenv("DISPLAY");
        return display && *display;
    }

    // Runs in the test's directory, so the default record path lands there too. The layer
    // variables turn on Vulkan validation with synchronization checks, which is what gives the
    // search for "validation error" in stderr its meaning.
    testing::RunOutput offline(std::vector<std::string> args) {
        RunOptions options;
        options.cwd = dir.string();
        options.env = {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                       {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}};
        args.insert(args.begin(), "--offline");
        return run_process(kOfflineBin, args, options);
    }

    // (event, detail) of every line of the record file.
    std::vector<std::pair<std::string, std::string>> records(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::vector<std::pair<std::string, std::string>> out;
        std::string line;
        // The pattern fixes the order of the keys and allows no quote inside the detail.
        const std::regex shape(
            R"re(^\{"version":1,"event":"([a-z]+)","role":"client","pid":[0-9]+,"unix_ms":[0-9]+,"detail":"([^"]*)"\}$)re");
        while (std::getline(in, line)) {
            std::smatch m;
            // A line of another shape fails the test but still adds a pair of empty strings, so
            // the count and the indexes stay in step with the file.
            EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
            out.emplace_back(m[1], m[2]);
        }
        return out;
    }
};

TEST_F(OfflineHostCli, OneFrameWritesStartedReadyAndStopped) {
    if (!have_display())
        GTEST_SKIP() << "no display";
    auto r = offline({"--frames", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("validation error"), std::string::npos) << r.err;
    // No --log-json was given, so this is the program's default path, relative to its working
    // directory.
    auto lines = records(dir / ".local/runs/client.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"started",
                                                             "offline_render_host=true; transport_unimplemented=T09"}));
    EXPECT_EQ(lines[1].first, "ready");
    // Only the LLVM version is left open, as it depends on the installed driver.
    EXPECT_TRUE(std::regex_match(lines[1].second, std::regex(R"(adapter=llvmpipe \(LLVM .*\); backend=Vulkan)")))
        << lines[1].second;
    EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{
                            "stopped", "bounded_frame_run_complete; presented_frames=1; scripted_resize_observed=false"}));
}

TEST_F(OfflineHostCli, AScriptedResizeIsWaitedFor) {
    if (!have_display())
        GTEST_SKIP() << "no display";
    auto r = offline({"--frames", "2", "--scripted-resize", "--log-json", "runs/resize.jsonl"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = records(dir / "runs/resize.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2].second, m,
                                 std::regex(R"(bounded_frame_run_complete; presented_frames=([0-9]+); scripted_resize_observed=true)")))
        << lines[2].second;
    // The run may go on past the two requested frames while it waits for the resize, so the count
    // is a lower bound.
    EXPECT_GE(std::stoi(m[1]), 2);
}

TEST_F(OfflineHostCli, WithoutADisplayTheEventLoopFails) {
    RunOptions options;
    options.cwd = dir.string();
    // Both variables have to go: with WAYLAND_DISPLAY left in place the window library could try
    // Wayland instead of reporting the missing X11 display.
    options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    auto r = run_process(kOfflineBin, {"--offline", "--frames", "1"}, options);
    EXPECT_EQ(r.code, 1);
    // The whole of stderr is compared, so an extra line would fail the test as well.
    EXPECT_EQ(r.err, "brimlet-client: window event loop failed: X11: The DISPLAY environment variable is missing\n");
    // No record directory means the event loop failed before the record file was made.
    EXPECT_FALSE(std::filesystem::exists(dir / ".local"));
}

TEST_F(OfflineHostCli, AnUnwritableRecordFileEndsTheRunBeforeAnyWindow) {
    if (!have_display())
        GTEST_SKIP() << "no display";
    // A regular file used as a parent directory makes creation fail for every user, even root,
    // which a permission bit would not.
    std::ofstream(dir / "plain-file") << "x";
    const auto path = (dir / "plain-file" / "client.jsonl").string();
    auto r = offline({"--frames", "1", "--log-json", path});
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 tests for a prefix; the system's own reason after the colon is left
    // open.
    EXPECT_EQ(r.err.rfind("brimlet-client: cannot create JSONL log " + path + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("GPU"), std::string::npos);
}

} // namespace
} // namespace brimlet_client
