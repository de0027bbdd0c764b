/*
 * Tests the probe log, its fixed line texts, the sweep trace switch and the trace clock. The log
 * and the switch are controlled by environment variables, which the whole process shares, so these
 * tests set and unset them around the calls. The switch and the clock also keep state for the life
 * of the process, and their checks allow for earlier use.
 */
#include <quarn_render/diagnostics.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so line endings are compared exactly. A file that can't
// be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProbeLogTest : ::testing::Test {
    // The process id keeps test processes running at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("quarn-probe-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        ::unsetenv(kProbeLogVariable);
        // Runs after the variable is unset, so nothing logged later can aim at the removed
        // directory.
        fs::remove_all(dir);
    }
};

TEST_F(ProbeLogTest, AppendsLinesAfterOldContent) {
    fs::path log = dir / "probe.log";
    { std::ofstream(log) << "earlier run\n"; }
    ::setenv(kProbeLogVariable, log.c_str(), 1);
    // The second round shows that later calls add to the file and neither truncate it nor drop
    // repeated lines.
    for (int round = 0; round < 2; ++round) {
        probe_log(probe_lines::kSceneIndirect);
        probe_log(probe_lines::indirect_compute("quarn-t13-trace-pipeline"));
        probe_log(probe_lines::kIndirectDone);
    }
    const std::string three =
        "ScenePipeline::new: IndirectPipeline::new (3x vkCreateComputePipelines)\n"
        "  IndirectPipeline: vkCreateComputePipelines(quarn-t13-trace-pipeline)\n"
        "  IndirectPipeline::new: all 3 compute pipelines OK\n";
    EXPECT_EQ(read_file(log), "earlier run\n" + three + three);
}

TEST_F(ProbeLogTest, OffOrUnusableTargetsWriteNothing) {
    ::unsetenv(kProbeLogVariable);
    probe_log("line");  // must not throw or create anything
    // Besides the empty value, one path lies in a directory that does not exist and one holds the
    // byte 0xff, which is not valid UTF-8. That last name is relative, so it is looked for by
    // itself as well as through the directory check at the end.
    for (std::string target : {std::string(""), (dir / "missing" / "probe.log").string(), std::string("bad\xff")}) {
        ::setenv(kProbeLogVariable, target.c_str(), 1);
        probe_log("line");
        EXPECT_FALSE(fs::exists(target)) << target;
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

// Compared in full, including the two leading spaces that indent the IndirectPipeline lines.
TEST(ProbeLines, FixedTexts) {
    EXPECT_EQ(probe_lines::kSceneOpaque, "ScenePipeline::new: vkCreateGraphicsPipelines(opaque)");
    EXPECT_EQ(probe_lines::kSceneShadow, "ScenePipeline::new: vkCreateGraphicsPipelines(shadow)");
    EXPECT_EQ(probe_lines::kSceneToneMap, "ScenePipeline::new: vkCreateGraphicsPipelines(tone_map)");
    EXPECT_EQ(probe_lines::kSceneDone, "ScenePipeline::new: all pipelines OK (3 compute + 9 graphics)");
    EXPECT_EQ(probe_lines::indirect_compute("quarn-t14-temporal-pipeline"),
              "  IndirectPipeline: vkCreateComputePipelines(quarn-t14-temporal-pipeline)");
}

TEST(SweepTrace, PresenceAtTheFirstQueryDecidesForTheProcess) {
    ::setenv(kSweepTraceVariable, "", 1);  // an empty value counts as present
    // The variable must be set before this call, as the first answer is kept. If another test has
    // already asked, the answer may be false, so only its stability is checked in that case.
    bool first = sweep_trace_enabled();
    ::unsetenv(kSweepTraceVariable);
    EXPECT_EQ(sweep_trace_enabled(), first);
    // Each test runs in a process of its own under CTest, where no earlier query can have happened.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_TRUE(first);
    }
}

// Two threads may race to make the first call. Neither may see a negative time, whichever of them
// fixes the origin.
TEST(TraceClock, SharedOriginAndNeverDecreasing) {
    auto a = std::async(std::launch::async, [] { return trace_time_ms(); });
    auto b = std::async(std::launch::async, [] { return trace_time_ms(); });
    double first = std::min(a.get(), b.get());
    EXPECT_GE(first, 0.0);
    // A bound of one minute rules out a clock counted from a distant epoch.
    EXPECT_LT(first, 60'000.0);
    double previous = trace_time_ms();
    for (int i = 0; i < 1000; ++i) {
        double now = trace_time_ms();
        // Equal readings are allowed, since two calls can fall within one clock tick.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

} // namespace
} // namespace quarn_render
