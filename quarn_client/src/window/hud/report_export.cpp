#include <quarn_client/window/hud/report_export.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <quarn_client/window/hud/debug_report.hpp>

extern char** environ;

namespace quarn_client::window::hud {
namespace {

struct ClipboardTool {
    const char* program;
    std::array<const char*, 2> args;
};

constexpr std::array<ClipboardTool, 3> kClipboardTools{{
    {"clip", {nullptr, nullptr}},
    {"pbcopy", {nullptr, nullptr}},
    {"xclip", {"-selection", "clipboard"}},
}};

/// Writes all of `text` to `fd`, retrying interrupted writes; false on any other error or a
/// write that accepts nothing.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

/// Blocks SIGPIPE on this thread while the text goes into a pipe whose reader may be gone: a
/// broken pipe then shows as EPIPE only, and a signal raised meanwhile is consumed before the old
/// mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
    }
    ~SigpipeBlock() {
        if (!m_blocked)
            return;
        if (!m_was_pending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_blocked = false;
    bool m_was_pending = false;
};

/// Runs the tool with `text` on its standard input; true when it exits with 0.
bool pipe_to_tool(const ClipboardTool& tool, std::string_view text) {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        return false;
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    // dup2 clears close-on-exec on the child's copy only; every other descriptor of ours stays
    // close-on-exec, so the tool sees its input pipe and the null device alone.
    bool ready = posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.program));
    for (const char* arg : tool.args)
        if (arg != nullptr)
            argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    pid_t child = -1;
    // The search path and the environment are inherited: xclip needs DISPLAY.
    const bool started = ready && posix_spawnp(&child, tool.program, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    read_end.reset();
    {
        SigpipeBlock block;
        // A failed write only ends the writing; the exit code decides.
        (void)write_all(write_end.get(), text);
        write_end.reset();
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    if (!text.empty() && text.back() != '\n')
        ++lines;
    return lines;
}

} // namespace

bool save_report_file(const std::filesystem::path& path, std::string_view text) {
    // No O_TRUNC: the file is checked before anything in it changes. Non-blocking, so that a FIFO
    // put at the path returns at once (ENXIO without a reader) instead of holding the window
    // thread until someone reads it; what opens is then refused unless it is a regular file.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid())
        return false;
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text))
        return false;
    return true;
}

std::string export_debug_report(std::string_view report) {
    const std::string text = clipboard_ascii(report);
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    std::optional<std::filesystem::path> path;
    bool saved = false;
    if (!error) {
        path = folder / kDebugReportFileName;
        saved = save_report_file(*path, text);
    }
    bool copied = false;
    for (const auto& tool : kClipboardTools) {
        if (pipe_to_tool(tool, text)) {
            copied = true;
            break;
        }
    }
    const std::size_t lines = count_lines(text);
    if (copied && saved)
        return fmt::format("Copied {} lines to the clipboard (also saved to {})", lines, path->string());
    if (copied)
        return fmt::format("Copied {} lines to the clipboard", lines);
    if (saved)
        return fmt::format("No clipboard tool; saved the report to {}", path->string());
    return "Could not copy or save the report";
}

} // namespace quarn_client::window::hud
