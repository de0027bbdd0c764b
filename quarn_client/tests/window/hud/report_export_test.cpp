/*
 * Runs the debug report export against real child processes and a real folder, then compares what
 * it returned with what reached the tools and the disk. The fixture points PATH at generated shell
 * scripts and TMPDIR at a sibling folder, so a test decides which clipboard tools exist and where
 * the report lands. The scripts append their calls to a shared log and may keep their input, which
 * the tests read back. Later tests call the file save directly, with links, an older file or a
 * FIFO already at the report path.
 */
#include <quarn_client/window/hud/report_export.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fifo_watchdog.hpp"

namespace hud = quarn_client::window::hud;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log or tool output shows up
// as a failed comparison and not as an exception.
std::string reportexport_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of the statement, so a script is complete and no longer
// open for writing before it is run.
void reportexport_write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/// A folder of fake clipboard tools first on PATH and a temporary folder of its own.
class ReportExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs that go on at the same time apart; the removal clears what an
        // earlier run with the same id left.
        m_root = fs::path(::testing::TempDir()) / ("reportexport-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(tools());
        fs::create_directories(tmp());
        // Both values must be taken before the variables are replaced below, or TearDown would
        // restore the test's own folders.
        m_old_path = remember("PATH");
        m_old_tmpdir = remember("TMPDIR");
        ::setenv("PATH", tools().c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
    }
    void TearDown() override {
        restore("PATH", m_old_path);
        restore("TMPDIR", m_old_tmpdir);
        fs::remove_all(m_root);
    }

    fs::path tools() const { return m_root / "bin"; }
    fs::path tmp() const { return m_root / "tmp"; }
    fs::path log() const { return m_root / "calls.log"; }
    fs::path report_path() const { return tmp() / "quarn-debug-report.txt"; }
    fs::path missing_folder() const { return m_root / "no-such-folder"; }

    /// A tool that logs its name and arguments, keeps its input in {name}.out (when it reads it)
    /// and exits with `code`.
    void add_tool(const std::string& name, int code, bool reads = true) {
        const fs::path script = tools() / name;
        // `$*` is empty for a tool called without arguments, so its log line ends in a space, as
        // in "clip ". The input is kept with /bin/cat by its full path because PATH holds nothing
        // but the fake tools.
        std::string body = "#!/bin/sh\necho \"" + name + " $*\" >> '" + log().string() + "'\n";
        if (reads)
            body += "/bin/cat > '" + (m_root / (name + ".out")).string() + "'\n";
        body += "exit " + std::to_string(code) + "\n";
        reportexport_write(script, body);
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string tool_input(const std::string& name) const { return reportexport_read(m_root / (name + ".out")); }

    fs::path m_root;

private:
    // Keeps "not set" apart from "set to an empty string", so restore can unset the variable
    // again. The value is copied because a later setenv may invalidate getenv's pointer.
    static std::optional<std::string> remember(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> m_old_path;
    std::optional<std::string> m_old_tmpdir;
};

// The export turns the UTF-8 text into ASCII: the middle dot becomes "|", the raised three becomes
// "3" and the accented letter one "?", though it takes two bytes.
const std::string kReportExportText = "Day 1 \xc2\xb7 12:00\nvolume m\xc2\xb3\ncaf\xc3\xa9\n";
const std::string kReportExportAscii = "Day 1 | 12:00\nvolume m3\ncaf?\n";

} // namespace

TEST_F(ReportExportTest, FirstWorkingToolInOrder) {
    struct Case {
        std::vector<std::pair<std::string, int>> tools;
        std::string calls;
        std::string winner;
    };
    // In the second case clip exits with 1, so pbcopy is tried, and its success ends the search
    // before xclip. In the first, clip and pbcopy do not exist and are passed over.
    const Case cases[] = {
        {{{"xclip", 0}}, "xclip -selection clipboard\n", "xclip"},
        {{{"clip", 1}, {"pbcopy", 0}, {"xclip", 0}}, "clip \npbcopy \n", "pbcopy"},
        {{{"clip", 0}, {"xclip", 0}}, "clip \n", "clip"},
    };
    for (const auto& c : cases) {
        // Tools of the case before would otherwise still answer, and the scripts append to the
        // log, so both start afresh.
        fs::remove_all(tools());
        fs::create_directories(tools());
        fs::remove(log());
        for (const auto& [name, code] : c.tools)
            add_tool(name, code);
        EXPECT_EQ(hud::export_debug_report(kReportExportText),
                  "Copied 3 lines to the clipboard (also saved to " + report_path().string() + ")");
        EXPECT_EQ(reportexport_read(log()), c.calls);
        EXPECT_EQ(tool_input(c.winner), kReportExportAscii);
        EXPECT_EQ(reportexport_read(report_path()), kReportExportAscii);
    }
}

TEST_F(ReportExportTest, ResultTexts) {
    EXPECT_EQ(hud::export_debug_report("a\nb"), "No clipboard tool; saved the report to " + report_path().string());
    EXPECT_EQ(reportexport_read(report_path()), "a\nb");
    // A tool that exists but fails gives the same message as no tool at all.
    add_tool("clip", 1);
    EXPECT_EQ(hud::export_debug_report("a\nb\n"), "No clipboard tool; saved the report to " + report_path().string());

    ::setenv("TMPDIR", missing_folder().c_str(), 1);
    EXPECT_EQ(hud::export_debug_report("x\n"), "Could not copy or save the report");
    // With a working tool, the failed save just drops the "also saved" part of the message.
    add_tool("pbcopy", 0);
    EXPECT_EQ(hud::export_debug_report("x\ny\nz\n"), "Copied 3 lines to the clipboard");
    EXPECT_EQ(hud::export_debug_report(""), "Copied 0 lines to the clipboard");
}

TEST_F(ReportExportTest, ToolThatReadsNothingLeavesTheProcessAlive) {
    // A 1 MiB report overflows the pipe, so the writes meet a reader that is gone.
    const std::string big(1 << 20, 'x');
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The exit
    // code alone decides: clip's 3 moves on to pbcopy, whose 0 counts as a copy although it read
    // nothing.
    add_tool("clip", 3, false);
    add_tool("pbcopy", 0, false);
    // The text has no newline, so an unfinished last line counts as a line.
    EXPECT_EQ(hud::export_debug_report(big),
              "Copied 1 lines to the clipboard (also saved to " + report_path().string() + ")");
    EXPECT_EQ(reportexport_read(log()), "clip \npbcopy \n");
    EXPECT_EQ(fs::file_size(report_path()), big.size());
}

TEST_F(ReportExportTest, SaveRefusesLinksAndKeepsTheFilePrivate) {
    const fs::path target = m_root / "victim.txt";
    reportexport_write(target, "precious");
    fs::create_symlink(target, report_path());
    EXPECT_EQ(hud::export_debug_report("r\n"), "Could not copy or save the report");
    EXPECT_EQ(reportexport_read(target), "precious");

    // A hard link is a regular file by type, so a check for symbolic links alone would let the
    // write reach the target.
    fs::remove(report_path());
    fs::create_hard_link(target, report_path());
    EXPECT_FALSE(hud::save_report_file(report_path(), "r\n"));
    EXPECT_EQ(reportexport_read(target), "precious");

    // The older text is longer than the new one, so a save that did not cut the file would leave
    // its tail behind. The wider mode shows that an existing file is narrowed too.
    fs::remove(report_path());
    reportexport_write(report_path(), "an older and longer report\n");
    ::chmod(report_path().c_str(), 0644);
    EXPECT_TRUE(hud::save_report_file(report_path(), "new\n"));
    EXPECT_EQ(reportexport_read(report_path()), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat(report_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // Under this umask a file created with the usual 0666 would end up as 0644, so 0600 has to
    // come from the save itself.
    fs::remove(report_path());
    ::umask(022);
    EXPECT_TRUE(hud::save_report_file(report_path(), "fresh\n"));
    ASSERT_EQ(::stat(report_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// A FIFO at the report path, with or without a reader, is no place for the report: the export
// says so at once instead of waiting on it, and nothing reaches a reader.
TEST_F(ReportExportTest, FifoAtThePathIsRefusedWithoutWaiting) {
    // Opening a FIFO for writing normally blocks until a reader opens it, so the watchdog is set
    // up before the export starts.
    ASSERT_EQ(::mkfifo(report_path().c_str(), 0600), 0);
    quarn_client::window::hud::test::FifoWatchdog watchdog(report_path());
    EXPECT_EQ(hud::export_debug_report("r\n"), "Could not copy or save the report");
    EXPECT_FALSE(watchdog.finish()) << "the save waited for a reader of the FIFO";

    // With a reader present even a non-blocking open for writing would succeed, so the refusal
    // cannot rest on a failed open. O_NONBLOCK lets this end open without a writer.
    const int reader = ::open(report_path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(hud::save_report_file(report_path(), "r\n"));
    char byte = 0;
    // Read gives 0 when there is no writer and -1 when one holds the FIFO open without data; both
    // mean that no byte arrived.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}
