#pragma once
// The brimlet-server program as a child process in a temporary folder: started with its run files
// and hash log, stopped with SIGTERM; its output, hash log and memory readable meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
/// that the test reads only when it asks for the output (and while the server stops).
enum class Output { File, Pipe };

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
        int pipe_ends[2] = {-1, -1};
        if (output == Output::Pipe && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
            // The least a pipe holds (a page), so a few lines fill it.
            (void)::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
            m_pipe = pipe_ends[0];
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            if (output == Output::Pipe) {
                ::dup2(pipe_ends[1], 1);
            } else {
                std::FILE* f = std::freopen(out.c_str(), "w", stdout);
                (void)f;
            }
            ::dup2(1, 2);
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
            if (std::filesystem::exists(m_dir / "server.addr") && output().find("spawn ground cell") != std::string::npos) {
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
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // A server that writes its last lines to the pipe ends once they are read.
            (void)output();
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
                (void)output();
                return m_code;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return std::nullopt;
    }

    /// What the server printed so far (on a pipe: what it holds now is read too).
    std::string output() const {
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
    std::filesystem::path m_dir;
    int m_pipe = -1;
    mutable std::string m_piped;
    pid_t m_pid = -1;
    std::optional<int> m_code;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_ready;
};

} // namespace brimlet_server::testing
