#pragma once
// The brimlet-server program as a child process in a temporary folder: started with its run files
// and hash log, stopped with SIGTERM; its output, hash log and memory readable meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef BRIMLET_SERVER_HOUSE_BENCH
#include <gtest/gtest.h>
#endif

namespace brimlet_server::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The hash log's lines, tick and hash each.
inline std::vector<std::pair<std::uint64_t, std::string>> hash_log(const std::filesystem::path& path) {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::ifstream in(path);
    std::uint64_t tick = 0;
    std::string hash;
    while (in >> tick >> hash)
        lines.emplace_back(tick, hash);
    return lines;
}

/// Where the server's standard output goes: a file in its folder, or a pipe of the least size
/// that the test reads only when it asks for the output (and while the server stops). A full
/// pipe is filled to its capacity before the server starts and never read; standard error shares
/// it, or goes to a file of its own ("server.err").
enum class Output { File, Pipe, FullPipe, FullPipeErrorsToFile };

/// Fills the write end of a pipe until it takes no more, and leaves it blocking as it was.
inline bool fill_pipe(int write_end) {
    const int flags = ::fcntl(write_end, F_GETFL);
    if (flags < 0 || ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const std::string chunk(4096, 'x');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = ::write(write_end, chunk.data(), chunk.size());
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        // Room for less than a chunk is taken a byte at a time.
        if (n < 0 && errno == EAGAIN && ::write(write_end, "x", 1) == 1) {
            ++filled;
            continue;
        }
        break;
    }
    return errno == EAGAIN && filled > 0 && ::fcntl(write_end, F_SETFL, flags) == 0;
}

class ServerProcess {
public:
    ServerProcess(const std::string& program, std::filesystem::path dir, std::vector<std::string> extra = {},
                  Output output = Output::File)
        : m_dir(std::move(dir)) {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::vector<std::string> args{program,
                                      "--fingerprint-file", (m_dir / "server.fp").string(),
                                      "--join-token-file", (m_dir / "join.token").string(),
                                      "--address-file", (m_dir / "server.addr").string()};
        // The hash log is the folder's own unless the extra arguments name one.
        if (std::find(extra.begin(), extra.end(), "--hash-log") == extra.end())
            args.insert(args.end(), {"--hash-log", (m_dir / "hashes.txt").string()});
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = (m_dir / "server.out").string();
        m_output = output;
        const bool piped = output != Output::File;
        int pipe_ends[2] = {-1, -1};
        if (piped && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
            if (output == Output::Pipe) {
                // The least a pipe holds (a page), so a few lines fill it.
                (void)::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
            } else {
                m_filled = fill_pipe(pipe_ends[1]);
            }
            m_pipe = pipe_ends[0];
        }
        const std::string err = (m_dir / "server.err").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (piped) {
                ::dup2(pipe_ends[1], 1);
            } else {
                std::FILE* f = std::freopen(out.c_str(), "w", stdout);
                (void)f;
            }
            if (output == Output::FullPipeErrorsToFile) {
                std::FILE* f = std::freopen(err.c_str(), "w", stderr);
                (void)f;
            } else {
                ::dup2(1, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pipe_ends[1] >= 0) {
            ::close(pipe_ends[1]);
            (void)::fcntl(m_pipe, F_SETFL, O_NONBLOCK);
        }

        m_started = std::chrono::steady_clock::now();
    }
    ~ServerProcess() {
        (void)stop();
        if (m_pipe >= 0)
            ::close(m_pipe);
        // A test that passed leaves nothing behind; one that failed keeps its folder to read.
#ifndef BRIMLET_SERVER_HOUSE_BENCH
        if (::testing::Test::HasFailure())
            return;
#endif
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    /// Waits until the address file and the "serving" line are there.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // A full pipe shows no line: the address file says the endpoint serves.
            if (std::filesystem::exists(m_dir / "server.addr") &&
                (full() || output().find("spawn ground cell") != std::string::npos)) {
                m_ready = std::chrono::steady_clock::now();
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    /// SIGTERM, then the exit code (none when it did not end within 20 s and was killed).
    std::optional<int> stop() {
        if (m_pid <= 0)
            return m_code;
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(m_pid, SIGTERM);
        const auto deadline = signalled + std::chrono::seconds(20);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // A server that writes its last lines to the pipe ends once they are read.
            if (!full())
                (void)output();
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_stop_took = std::chrono::steady_clock::now() - signalled;
                m_pid = -1;
                m_code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
                if (!full())
                    (void)output();
                return m_code;
            }
            // Looked at often when nothing is read, so the time to the exit is measured closely.
            std::this_thread::sleep_for(std::chrono::milliseconds(full() ? 2 : 20));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return std::nullopt;
    }

    /// Whether the output pipe was filled to its capacity before the start (a full pipe only).
    bool filled() const { return m_filled; }
    /// From SIGTERM to the exit, once stop() saw it end.
    std::optional<std::chrono::steady_clock::duration> stop_took() const { return m_stop_took; }
    /// What the server wrote on standard error, when that went to a file of its own.
    std::string errors() const { return read_text(m_dir / "server.err"); }

    /// What the server printed so far (on a pipe: what it holds now is read too; a full pipe is
    /// never read).
    std::string output() const {
        if (full())
            return {};
        if (m_pipe < 0)
            return read_text(m_dir / "server.out");
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_pipe, buffer, sizeof buffer)) > 0;)
            m_piped.append(buffer, static_cast<std::size_t>(n));
        return m_piped;
    }
    std::string address() const {
        std::string a = read_text(m_dir / "server.addr");
        while (!a.empty() && (a.back() == '\n' || a.back() == ' '))
            a.pop_back();
        return a;
    }
    std::vector<std::pair<std::uint64_t, std::string>> hashes() const { return hash_log(m_dir / "hashes.txt"); }
    /// The server tick now, from the time it has been serving (a little ahead of it at most).
    std::uint64_t tick_estimate() const {
        const auto served = std::chrono::steady_clock::now() - m_ready;
        return static_cast<std::uint64_t>(std::chrono::duration<double>(served).count() * 60.0) + 60;
    }
    /// Resident memory in KiB, from /proc.
    std::uint64_t resident_kib() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string key;
        while (in >> key) {
            if (key == "VmRSS:") {
                std::uint64_t kib = 0;
                in >> kib;
                return kib;
            }
            std::getline(in, key);
        }
        return 0;
    }
    /// The seconds since the server was ready.
    double served_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_ready).count();
    }
    /// "X,Y,Z" of the spawn's ground cell as the server printed it.
    std::string spawn_ground() const {
        const std::string out = output();
        const auto at = out.find("spawn ground cell ");
        if (at == std::string::npos)
            return {};
        const auto from = at + std::string("spawn ground cell ").size();
        return out.substr(from, out.find('\n', from) - from);
    }
    const std::filesystem::path& dir() const { return m_dir; }
    /// The client's arguments to join this server.
    std::vector<std::string> client_args() const {
        return {"--connect", address(), "--server-fingerprint", (m_dir / "server.fp").string(),
                "--join-token-file", (m_dir / "join.token").string()};
    }

private:
    bool full() const { return m_output == Output::FullPipe || m_output == Output::FullPipeErrorsToFile; }

    std::filesystem::path m_dir;
    Output m_output = Output::File;
    bool m_filled = false;
    std::optional<std::chrono::steady_clock::duration> m_stop_took;
    int m_pipe = -1;
    mutable std::string m_piped;
    pid_t m_pid = -1;
    std::optional<int> m_code;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_ready;
};

} // namespace brimlet_server::testing
