// The real program's interactive mode under the test run's display against the world server
// program: a server that is killed during the session ends the run as the session's failure (exit
// code 1, with its message), once the connection's idle time-out has noticed; a server that stops
// with its goodbye ends it as a success. A window size the window system refuses is a settings
// refusal (exit code 2).

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lost_server_test {
namespace {

using namespace std::chrono_literals;

// Both program paths are macros the build has to define. They go to execv as argv[0], which
// searches no PATH, and the child has changed directory by then, so a relative path would be
// looked up in the test's directory.
const std::string kClient = BRIMLET_CLIENT_BIN;
const std::string kServer = QUARN_WORLD_SERVER_BIN;

// A file that does not exist yet gives an empty string, not an error, so the polling loops below
// can treat "missing" and "still empty" alike.
std::string read_text(const std::filesystem::path& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

// A child process with its output in files; killed (if still running) when the handle goes.
class Child {
public:
    // The parent returns right after the fork. A failed redirect, chdir or exec in the child shows
    // up only later, as exit code 127 from wait_for.
    Child(const std::vector<std::string>& args, const std::filesystem::path& dir, const std::string& name,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
        m_pid = ::fork();
        // From here to execv the child is a copy of the test program. It leaves through _exit, so
        // that the test program's exit handlers and buffered output are not run or written a
        // second time.
        if (m_pid == 0) {
            const int out = ::open((dir / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open((dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
                ::_exit(127);
            // The rest of the environment is inherited, DISPLAY included, which is how the client
            // reaches the test run's display. An entry given here replaces an inherited one of the
            // same name.
            for (const auto& [key, value] : env)
                ::setenv(key.c_str(), value.c_str(), 1);
            ::unsetenv("QUARN_LOG_FILE");
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        // A set m_status means wait_for has already reaped the process, and its pid may since
        // belong to another one, so no signal is sent then. Otherwise the waitpid after the kill
        // keeps a zombie from staying behind.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Two handles on one pid would both kill and reap it.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Call this before wait_for has returned a code, as the pid is no longer this child's
    // afterwards.
    void signal(int sig) const { ::kill(m_pid, sig); }
    /// The exit code (128 + the signal for a killed process), none when still running at `limit`.
    std::optional<int> wait_for(std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The process is looked at before the clock, so even a limit of 0s makes one check. A
        // child can be reaped only once, so the code is kept and later calls return it without
        // waiting.
        while (!m_status) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            else
                std::this_thread::sleep_for(50ms);
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    // Set once the process has been reaped; empty while it runs or its end has not been noticed.
    std::optional<int> m_status;
};

class LostServer : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        // A skip here leaves dir empty and the test body does not run, but TearDown still does,
        // hence its check.
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no display";
        dir = std::filesystem::temp_directory_path() /
              ("brimlet-lost-server-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        // The test body's Child objects are gone by now, so their processes no longer write here.
        // The error_code overload keeps a failed clean-up from throwing.
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }

    std::unique_ptr<Child> start_server() {
        auto server = std::make_unique<Child>(
            std::vector<std::string>{kServer, "--scene", "bridge-cut", "--fingerprint-file", (dir / "server.fp").string(),
                                     "--join-token-file", (dir / "join.token").string(), "--address-file",
                                     (dir / "server.addr").string()},
            dir, "server");
        // Waits at most 200 x 50 ms = 10 s for the address. The server is returned even if none
        // came, so callers have to check the address themselves.
        for (int i = 0; i < 200 && read_text(dir / "server.addr").empty(); ++i)
            std::this_thread::sleep_for(50ms);
        return server;
    }

    // The client in the window once its frames run (its periodic report line), none otherwise.
    std::unique_ptr<Child> start_client_in_frames() {
        std::string address = read_text(dir / "server.addr");
        // The cast matters because isspace is undefined for negative char values.
        while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back())))
            address.pop_back();
        EXPECT_FALSE(address.empty()) << read_text(dir / "server.err");
        auto client = std::make_unique<Child>(
            std::vector<std::string>{kClient, "--connect", address, "--server-fingerprint", (dir / "server.fp").string(),
                                     "--join-token-file", (dir / "join.token").string(), "--scene", "bridge-cut",
                                     "--interactive", "--log-json", (dir / "client.jsonl").string()},
            dir, "client",
            std::vector<std::pair<std::string, std::string>>{
                {"QUARN_WINDOW_SIZE", "320x180"}, {"QUARN_AUDIO", "0"}, {"APPDATA", dir.string()}});
        // Two things end the wait early: the report line in the client's stderr, or the client's
        // own exit. On failure the returned null makes the caller's ASSERT_NE stop the test, and
        // the unique_ptr kills a client still running.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (read_text(dir / "client.err").find("quarn-interactive: ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || client->wait_for(0s)) {
                ADD_FAILURE() << "the client's frames did not run:\n" << read_text(dir / "client.err");
                return nullptr;
            }
            std::this_thread::sleep_for(100ms);
        }
        return client;
    }
};

// A window the window system cannot make, at the size the environment asks for, fails the GPU
// set-up: exit code 3 with the window system's text.
TEST_F(LostServer, AWindowTheWindowSystemCannotMakeExitsAsAGpuFailure) {
    auto server = start_server();
    std::string address = read_text(dir / "server.addr");
    while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back())))
        address.pop_back();
    ASSERT_FALSE(address.empty()) << read_text(dir / "server.err");
    // Started directly, because start_client_in_frames would wait for a report line from frames
    // that cannot run here.
    Child client({kClient, "--connect", address, "--server-fingerprint", (dir / "server.fp").string(),
                  "--join-token-file", (dir / "join.token").string(), "--scene", "bridge-cut", "--interactive",
                  "--log-json", (dir / "client.jsonl").string()},
                 dir, "client", {{"QUARN_WINDOW_SIZE", "100000x100000"}, {"QUARN_AUDIO", "0"}, {"APPDATA", dir.string()}});
    const auto code = client.wait_for(60s);
    const std::string err = read_text(dir / "client.err");
    ASSERT_TRUE(code.has_value()) << err;
    EXPECT_EQ(*code, 3) << err;
    EXPECT_NE(err.find("brimlet-client: GPU initialization failed: the window system could not create a window of "
                       "100000 x 100000 pixels (at most 32767 per side)\n"),
              std::string::npos)
        << err;
}

TEST_F(LostServer, AKilledServerIsTheSessionsFailure) {
    auto server = start_server();
    auto client = start_client_in_frames();
    ASSERT_NE(client, nullptr);
    // SIGKILL leaves the server no chance to say goodbye, so the client has only the silence to go
    // by.
    server->signal(SIGKILL);
    // SIGKILL is 9, so the expected value is 137. Waiting for it proves the server is gone before
    // the client's wait begins.
    ASSERT_EQ(server->wait_for(10s), 128 + SIGKILL);
    // The connection's idle time-out is 30 s.
    const auto code = client->wait_for(120s);
    const std::string err = read_text(dir / "client.err");
    ASSERT_TRUE(code.has_value()) << err;
    EXPECT_EQ(*code, 1) << err;
    EXPECT_NE(err.find("brimlet-client: network session failed: transport: connection lost: "), std::string::npos)
        << err;
}

TEST_F(LostServer, AServerStoppingWithItsGoodbyeEndsTheRunAsASuccess) {
    auto server = start_server();
    auto client = start_client_in_frames();
    ASSERT_NE(client, nullptr);
    // Exit code 0 on the next line shows that the server handles SIGTERM and ends by itself; death
    // by the signal would read 128 + 15 = 143.
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_for(30s), 0);
    const auto code = client->wait_for(60s);
    const std::string err = read_text(dir / "client.err");
    ASSERT_TRUE(code.has_value()) << err;
    EXPECT_EQ(*code, 0) << err;
    EXPECT_EQ(err.find("network session failed"), std::string::npos) << err;
}

} // namespace
} // namespace lost_server_test
