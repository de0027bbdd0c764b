/*
 * After a fork, the child redirects its output, adjusts its environment and directory and execs
 * the program, while the parent collects both pipes and then reaps it. Reading comes before
 * waiting because a child blocks once a pipe is full. There is no time limit.
 */
#pragma once
// Runs a program with arguments and environment changes, capturing both streams and the exit code.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet_client::testing {

struct RunOutput {
    // Stays -1 when the pipes cannot be created.
    int code = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::optional<std::string>>> env; ///< nullopt unsets
    std::string cwd;
};

inline RunOutput run_process(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        // Colour and log settings of the test runner must not leak into the child.
        unsetenv("QUARN_LOG_FILE");
        unsetenv("NO_COLOR");
        unsetenv("QUARN_LOG");
        // Applied after the removals above, so a caller can still set QUARN_LOG; a later entry for
        // the same name wins.
        for (const auto& [k, v] : options.env) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // No PATH search happens, and a relative program path resolves against the new cwd.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, read would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunOutput result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can continue alone.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit 3 gives 3; death by SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace brimlet_client::testing
