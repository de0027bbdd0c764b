// The quarn-world-server executable as a subprocess: the files it writes, its lines, its exit codes.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <quarn_net/tls.hpp>

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program could not be started or did not exit normally, which no test
// here accepts as a result.
struct Ran {
    int code = -1;
    std::string output;
};

// popen hands the line to a shell, which splits the arguments at spaces; 2>&1 puts error messages
// into the same output as the normal lines.
Ran run(const std::string& arguments) {
    Ran r;
    FILE* pipe = ::popen((std::string(QUARN_WORLD_SERVER_BIN) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 512> buffer;
    // A line longer than 511 characters arrives in several pieces, which the appending joins
    // again.
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        r.output += buffer.data();
    const int status = ::pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Gives the first line without its newline. A file that cannot be opened gives an empty string,
// which then fails the caller's check.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// Removes leftovers but does not create the directory. The process id keeps test processes running
// at the same time apart.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("quarn-world-server-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

TEST(WorldServerProgram, WritesItsFilesServesAndReportsItsWorldHash) {
    const fs::path dir = fresh_dir("files");
    // Neither the directory nor its subdirectory "a" exists yet, so the checks below pass only if
    // the program creates them. --run-ms makes it end by itself; otherwise reading the pipe would
    // not finish.
    const Ran r = run("--scene walk --fingerprint-file " + (dir / "a/server.fp").string() + " --join-token-file " +
                      (dir / "join.token").string() + " --address-file " + (dir / "server.addr").string() +
                      " --run-ms 200");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("serving \"walk\" on 127\\.0\\.0\\.1:[0-9]+\n")));
    EXPECT_TRUE(std::regex_search(r.output, std::regex("stopped; transactions=0, world hash=[0-9a-f]{64}\n")));
    EXPECT_TRUE(quarn_net::Fingerprint::from_hex(read(dir / "a/server.fp")).has_value());
    EXPECT_TRUE(quarn_net::JoinToken::from_hex(read(dir / "join.token")).has_value());
    EXPECT_TRUE(std::regex_match(read(dir / "server.addr"), std::regex("127\\.0\\.0\\.1:[0-9]+")));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "join.token").c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(dir);
}

TEST(WorldServerProgram, RefusesBadCommandLines) {
    // After the first case, each line gives both required options, so the expected complaint can
    // only concern the option that follows them.
    const struct {
        std::string arguments;
        std::string text;
    } cases[] = {
        {"", "--fingerprint-file and --join-token-file are required"},
        {"--fingerprint-file f --join-token-file t --bogus", "unknown option --bogus"},
        {"--fingerprint-file f --join-token-file t --answers commit,later", "unknown answer \"later\""},
        {"--fingerprint-file f --join-token-file t --baseline-version 4", "--baseline-version must be 1, 2 or 3"},
        {"--fingerprint-file f --join-token-file t --run-ms soon", "--run-ms takes a number, not \"soon\""},
        {"--fingerprint-file f --join-token-file t --scene nowhere", "unknown scene nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Ran r = run(c.arguments);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.output.find("quarn-world-server: " + c.text + "\n"), std::string::npos) << r.output;
    }
}

} // namespace
