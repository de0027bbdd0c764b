/*
 * Pins the text that format_debug_report builds from a DebugReportInputs, along with the filter
 * that picks environment variables for it and the conversion of text to ASCII for the clipboard.
 * The report tests start from one set of filled-in inputs, change what the case is about and
 * compare exact strings, so a changed word, order or digit count must be changed here too. The
 * frame and wait series go in by pointer, so the locals behind them have to outlive the call. The
 * server log tests use real files in a temporary folder named by process id.
 */
#include <quarn_client/window/hud/debug_report.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hud = quarn_client::window::hud;

namespace {

const std::string kDebugReportSettingsLine =
    "view radius 96 m | fog 62%-97% of it | terrain LOD from [40.0, 72.0] m, 24 level changes a pass | foliage "
    "rebuild every 0.4 s\n";

// Leaves out the player, the window size, the renderer and the two series; a test that wants those
// parts of the report adds them itself.
hud::DebugReportInputs debugreport_inputs() {
    hud::DebugReportInputs in;
    in.uptime_s = 12.4F;
    in.pid = 4242;
    in.exe = "/opt/brimlet";
    in.args = {"/opt/brimlet", "--offline"};
    in.build = "abc123";
    in.last_report = "60 fps | frame 1.0 ms";
    in.lighting_quality = 2;
    in.skylight_on = true;
    in.sky_resident = 1;
    in.sky_unknown = 2;
    in.sky_solid_cells = 3;
    in.water.animating_tiles = {2, 3};
    in.water.field_size = 1024;
    in.water.field_origin = {-128.0F, 64.3F};
    // Out of order and with QUARN_A twice: the report must sort by name and then by value and keep
    // both, giving QUARN_A=y, QUARN_A=z, QUARN_B=2, VK_ICD=lvp.
    in.environment = {{"VK_ICD", "lvp"}, {"QUARN_B", "2"}, {"QUARN_A", "z"}, {"QUARN_A", "y"}};
    return in;
}

std::string debugreport_tail(const std::string& report, const std::string& from) {
    auto at = report.find(from);
    return at == std::string::npos ? std::string("<missing>") : report.substr(at);
}

} // namespace

TEST(DebugReportTest, GoldenWithPlayerRendererAndSeries) {
    auto in = debugreport_inputs();
    // The negative x shows that cells round down: with four cells a metre, -0.1 m is -0.4 cells
    // and so cell -1, where cutting off the fraction would give 0. In the same way 64.0 gives 256,
    // and 0.3 gives 1 from 1.2.
    in.player = hud::ReportPlayer{{-0.1, 64.0, 0.3}, 900};
    in.window_size = std::array<std::uint32_t, 2>{1280, 720};
    hud::SampleSeries<float> frames;
    frames.push(20.0F);
    hud::SampleSeries<hud::WaitSample> waits;
    // Each pair is the acquire wait, then the submit wait. Acquire: (1 + 3) / 2 = 2 ms, with one
    // of two over 2 ms, so 50.0%. Submit: (5 + 1) / 2 = 3 ms, with one of two over 4 ms.
    waits.push({1.0F, 5.0F});
    waits.push({3.0F, 1.0F});
    in.frame_times = &frames;
    in.waits = &waits;
    in.renderer = hud::ReportRenderer{true, "Day 3 07:05 · waxing", quarn_render::RenderView::ShadowCascades,
                                      "scene GPU 1.2 ms", 40, 12};
    // The HUD text is split at its bars into one indented line a field. The middle dot stays in
    // the report as UTF-8; turning it into ASCII is left to clipboard_ascii.
    const std::string expected =
        "QUARN DEBUG REPORT\n"
        "uptime 12 s | version 0.1.0 | abc123 | pid 4242\n"
        "exe /opt/brimlet | args /opt/brimlet --offline\n"
        "\n-- Player --\n"
        "feet (-0.10, 64.00, 0.30) m | cell (-1, 256, 1) | region (-1, 0)\n"
        "server tick 900\n"
        "mode walking | yaw 0.0 deg pitch 0.0 deg\n"
        "window 1280x720\n"
        "\n-- Frames --\n"
        "last 1 frames: mean 20.0 ms, p50 20.0, p90 20.0, p99 20.0, worst 20.0\n"
        "over 8 ms 100.0%, over 16 ms 100.00%, over 33 ms 0.00%\n"
        "waiting on the GPU or driver: acquire mean 2.00 ms (over 2 ms in 50.0% of frames), submit mean 3.00 ms "
        "(over 4 ms in 50.0%)\n"
        "HUD (last report, one field a line):\n"
        "  60 fps\n"
        "  frame 1.0 ms\n"
        "\n-- Lighting and sky --\n"
        "lighting quality Medium | skylight on | bounce off | sky occupancy 1 resident / 2 unknown bricks, 3 solid "
        "cells\n"
        "day cycle on | Day 3 07:05 · waxing\n"
        "render view shadow_cascades\n"
        "scene GPU 1.2 ms\n"
        "terrain chunks resident 40 | drawn last frame 12\n"
        "\n-- Water (client) --\n"
        "regions replicated 2 | animating tiles 5 | field 1024x1024 cells at origin (-128.0, 64.3) m\n"
        "server water and tick status are in the server's stderr log (not in this report)\n"
        "\n-- Settings --\n" +
        kDebugReportSettingsLine +
        "QUARN_A=y\n"
        "QUARN_A=z\n"
        "QUARN_B=2\n"
        "VK_ICD=lvp\n";
    EXPECT_EQ(hud::format_debug_report(in), expected);
}

TEST(DebugReportTest, GoldenWithoutPlayerRendererOrSeries) {
    auto in = debugreport_inputs();
    // The angles go in as radians and come out as degrees: 1.0 gives 57.3 and -0.5 gives -28.6.
    in.flying = true;
    in.yaw = 1.0F;
    in.pitch = -0.5F;
    in.fly_eye = {1.0F, 2.5F, -3.0F};
    in.last_report.clear();
    in.environment.clear();
    // Empty series, not null pointers: the Frames heading stays, while the statistics and wait
    // lines drop out.
    const hud::SampleSeries<float> no_frames;
    const hud::SampleSeries<hud::WaitSample> no_waits;
    in.frame_times = &no_frames;
    in.waits = &no_waits;
    const std::string report = hud::format_debug_report(in);
    EXPECT_EQ(debugreport_tail(report, "\n-- Player --"),
              "\n-- Player --\n"
              "no predicted player yet\n"
              "mode flying | yaw 57.3 deg pitch -28.6 deg | fly eye (1.00, 2.50, -3.00)\n"
              "\n-- Frames --\n"
              "HUD (last report, one field a line):\n"
              "  \n"
              "\n-- Lighting and sky --\n"
              "lighting quality Medium | skylight on | bounce off | sky occupancy 1 resident / 2 unknown bricks, 3 "
              "solid cells\n"
              "\n-- Water (client) --\n"
              "regions replicated 2 | animating tiles 5 | field 1024x1024 cells at origin (-128.0, 64.3) m\n"
              "server water and tick status are in the server's stderr log (not in this report)\n"
              "\n-- Settings --\n" +
                  kDebugReportSettingsLine + "no QUARN_* / QUARN_* / VK_* environment variables set\n");
}

TEST(DebugReportTest, ServerLogTail) {
    const auto folder = std::filesystem::path(::testing::TempDir()) / ("debugreport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    struct Case {
        std::string name;
        std::optional<std::string> contents; // none: no file
        std::string expected;
    };
    std::string fifteen;
    for (int i = 1; i <= 15; ++i)
        fifteen += "line " + std::to_string(i) + "\n";
    // The report keeps at most 12 lines, so of 15 the first one shown is 15 - 12 + 1 = 4.
    std::string last12;
    for (int i = 4; i <= 15; ++i)
        last12 += "line " + std::to_string(i) + "\n";
    // CRLF endings lose the carriage return, a last line without a newline still counts, and both
    // a missing file and one that is not valid UTF-8 (a lone 0xE9) give the heading with 0 lines.
    const Case cases[] = {
        {"three.log", "one\r\ntwo\nthree\n", "(last 3 lines of {}) --\none\ntwo\nthree\n\n-- Settings --"},
        {"unterminated.log", "a\nb", "(last 2 lines of {}) --\na\nb\n\n-- Settings --"},
        {"fifteen.log", fifteen, "(last 12 lines of {}) --\n" + last12 + "\n-- Settings --"},
        {"missing.log", std::nullopt, "(last 0 lines of {}) --\n\n-- Settings --"},
        {"latin1.log", std::string("caf\xe9\n"), "(last 0 lines of {}) --\n\n-- Settings --"},
    };
    for (const auto& c : cases) {
        const auto path = (folder / c.name).string();
        if (c.contents)
            std::ofstream(path, std::ios::binary) << *c.contents;
        auto in = debugreport_inputs();
        in.server_log_path = path;
        const std::string report = hud::format_debug_report(in);
        std::string expected = c.expected;
        expected.replace(expected.find("{}"), 2, path);
        // Skipping 15 characters lands on the opening parenthesis of the heading; cutting to the
        // expected length ends the comparison at the Settings heading.
        EXPECT_EQ(debugreport_tail(report, "\n-- Server log (").substr(15, expected.size()), expected) << c.name;
        EXPECT_EQ(report.find("server water and tick status"), std::string::npos);
        EXPECT_FALSE(report.ends_with("\n\n"));
    }
    std::filesystem::remove_all(folder);
}

// Only the end of a regular file is read: a FIFO with no writer, a folder and a 100 MB log
// (sparse, so the test writes almost nothing) each give their lines at once and in little memory.
TEST(DebugReportTest, ServerLogReadsOnlyTheEndOfARegularFile) {
    const auto folder = std::filesystem::path(::testing::TempDir()) / ("debugreport-big-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "folder.log");
    const auto fifo = folder / "fifo.log";
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of this
    // path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = folder / "big.log";
    std::string tail = "\n";
    for (int i = 1; i <= 13; ++i)
        tail += "server line " + std::to_string(i) + "\n";
    tail += "end";
    {
        constexpr off_t kSize = 100 * 1024 * 1024;
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Growing the file leaves a hole that reads as zeros, sized so that the tail brings it to
        // exactly 100 MiB. ftruncate does not move the file position, hence the seek before the
        // write.
        ASSERT_EQ(::ftruncate(::fileno(f), kSize - static_cast<off_t>(tail.size())), 0);
        ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        std::fclose(f);
        ASSERT_EQ(std::filesystem::file_size(big), static_cast<std::uintmax_t>(kSize));
    }
    std::string big_lines;
    for (int i = 3; i <= 13; ++i)
        big_lines += "server line " + std::to_string(i) + "\n";
    struct Case {
        std::filesystem::path path;
        std::string expected;
    };
    const Case cases[] = {
        {fifo, "(last 0 lines of {}) --\n\n-- Settings --"},
        {folder / "folder.log", "(last 0 lines of {}) --\n\n-- Settings --"},
        {big, "(last 12 lines of {}) --\n" + big_lines + "end\n\n-- Settings --"},
    };
    for (const auto& c : cases) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto in = debugreport_inputs();
        in.server_log_path = c.path.string();
        const std::string report = hud::format_debug_report(in);
        const auto took = std::chrono::steady_clock::now() - start;
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        std::string expected = c.expected;
        expected.replace(expected.find("{}"), 2, c.path.string());
        EXPECT_EQ(debugreport_tail(report, "\n-- Server log (").substr(15, expected.size()), expected) << c.path;
        EXPECT_LT(report.size(), 4096u) << c.path;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << c.path;
        // ru_maxrss is a peak, counted in KiB on Linux, so this allows 16 MiB of growth, far less
        // than reading the whole big log would take.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << c.path << ": peak memory grew in KiB";
    }
    std::filesystem::remove_all(folder);
}

TEST(DebugReportTest, EnvironmentFilter) {
    // PATH, the lower-case name and XVK_A are dropped, the last because the prefix has to stand at
    // the start. QUARN_=a=b splits at its first equals sign. The input's order is kept; sorting is
    // left to the report.
    const std::string_view entries[] = {"QUARN_MAX_FPS=144", "PATH=/bin", "quarn_lighting=low", "VK_ICD_FILENAMES=x",
                                        "QUARN_EMPTY=", "QUARN_=a=b", "XVK_A=1", "QUARN_LIGHTING=high"};
    const std::vector<hud::EnvVar> expected{{"QUARN_MAX_FPS", "144"}, {"VK_ICD_FILENAMES", "x"},
                                            {"QUARN_EMPTY", ""},      {"QUARN_", "a=b"},
                                            {"QUARN_LIGHTING", "high"}};
    EXPECT_EQ(hud::collect_report_env_vars(entries), expected);

    ::setenv("QUARN_DEBUGREPORT_PROBE", "on", 1);
    // Without a list it reads the process's own environment. Other matching variables may be set
    // on the machine, so the test counts the probe instead of comparing the whole result.
    const auto live = hud::collect_report_env_vars();
    ::unsetenv("QUARN_DEBUGREPORT_PROBE");
    EXPECT_EQ(std::count(live.begin(), live.end(), hud::EnvVar{"QUARN_DEBUGREPORT_PROBE", "on"}), 1);
}

TEST(DebugReportTest, ClipboardAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The middle dot becomes a bar and the superscript three a plain 3. Other characters outside
    // ASCII give one question mark each, however many bytes they take (three and four in the fifth
    // case), and so does a stray byte. The split literal keeps the b from being read as another
    // hex digit of the escape before it.
    const Case cases[] = {
        {"plain\ttext\n", "plain\ttext\n"},
        {"Day 1 \xc2\xb7 full", "Day 1 | full"},
        {"m\xc2\xb3", "m3"},
        {"caf\xc3\xa9", "caf?"},
        {"\xe2\x80\x94\xf0\x9f\x8c\x8a", "??"},
        {"a\xc2\xb7" "b\xc2\xb3\xc3\xa9", "a|b3?"},
        {"bad \xff byte", "bad ? byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hud::clipboard_ascii(c.in), c.out) << c.in;
}

TEST(DebugReportTest, EnvironmentCaptureCases) {
    struct Case {
        const char* what;
        std::vector<std::string_view> environment;
        std::vector<hud::EnvVar> expected;
    };
    const Case cases[] = {
        {"exactly the two set",
         {"HOME=/root", "QUARN_MAX_FPS=90", "LANG=C", "QUARN_LIGHTING=medium", "TERM=xterm"},
         {{"QUARN_MAX_FPS", "90"}, {"QUARN_LIGHTING", "medium"}}},
        {"lower-case prefix left out", {"quarn_max_fps=90", "Quarn_Lighting=low"}, {}},
        {"empty value kept", {"QUARN_NO_FOG="}, {{"QUARN_NO_FOG", ""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hud::collect_report_env_vars(c.environment), c.expected) << c.what;
}
