// The run files a server program writes: whole files, the token readable by its owner alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <quarn_server/join.hpp>
#include <quarn_server/run_files.hpp>

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("quarn_server_run_files_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Lower-case hex written here, not with the library's helper.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(RunFiles, EachFileHoldsItsValueAndTheTokenIsTheOwnersAlone) {
    TempDir dir;
    const auto token = quarn_server::fresh_join_token();
    std::array<std::uint8_t, 32> pin{};
    for (std::size_t i = 0; i < pin.size(); ++i)
        pin[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const quarn_server::RunFiles files{dir.path / "run" / "server.fp", dir.path / "run" / "join.token",
                                       dir.path / "run" / "server.addr"};
    // A token file left world-readable by an earlier run is replaced by one that is not.
    fs::create_directories(dir.path / "run");
    std::ofstream(files.join_token_file) << "old\n";
    fs::permissions(files.join_token_file, fs::perms(0644));

    const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), 40123);
    ASSERT_TRUE(quarn_server::write_run_files(files, quarn_net::Fingerprint{pin}, token, at));
    EXPECT_EQ(read(files.fingerprint_file), hex(pin) + "\n");
    EXPECT_EQ(read(files.join_token_file), hex(token.expose_secret()) + "\n");
    EXPECT_EQ(read(files.address_file), "127.0.0.1:40123\n");
    EXPECT_EQ(mode_of(files.join_token_file), 0600u);
    EXPECT_EQ(mode_of(files.fingerprint_file), 0644u);
    // Nothing but the three files is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "run"), fs::directory_iterator{}), 3);
    // What the client reads back is the token itself.
    EXPECT_EQ(quarn_net::JoinToken::from_hex(read(files.join_token_file)), token);
}

TEST(RunFiles, AnEmptyPathIsSkippedAndAnUnwritableOneNamed) {
    TempDir dir;
    const auto token = quarn_server::fresh_join_token();
    const asio::ip::udp::endpoint at(asio::ip::make_address("::1"), 5);
    EXPECT_EQ(quarn_server::address_text(at), "[::1]:5");
    std::ofstream(dir.path / "plain") << "x";
    const quarn_server::RunFiles files{{}, dir.path / "plain" / "join.token", {}};
    auto written = quarn_server::write_run_files(files, quarn_net::Fingerprint{}, token, at);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().path(), files.join_token_file);
    EXPECT_EQ(written.error().message().rfind("could not write " + files.join_token_file.string() + ": ", 0), 0u);
    ASSERT_TRUE(quarn_server::write_run_files({{}, {}, dir.path / "a"}, quarn_net::Fingerprint{}, token, at));
    EXPECT_EQ(read(dir.path / "a"), "[::1]:5\n");
}

TEST(RunFiles, APathThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const auto token = quarn_server::fresh_join_token();
    const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), 5);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "fifo", dir.path / "to-fifo");
    // A device is only ever reached through a link made here: the test may run as root.
    fs::create_symlink("/dev/null", dir.path / "to-null");
    const struct {
        const char* name;
        fs::path path;
        fs::file_type stays;
    } cases[] = {
        {"a FIFO", dir.path / "fifo", fs::file_type::fifo},
        {"a folder", dir.path / "folder", fs::file_type::directory},
        {"a link to a FIFO", dir.path / "to-fifo", fs::file_type::symlink},
        {"a link to a device", dir.path / "to-null", fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        // As the token file, with a fingerprint file that would have been fine: neither is written.
        const quarn_server::RunFiles files{dir.path / "server.fp", c.path, {}};
        const auto written = quarn_server::write_run_files(files, quarn_net::Fingerprint{}, token, at);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().message(), "run file " + c.path.string() + " is not a regular file") << c.name;
        EXPECT_EQ(fs::symlink_status(c.path).type(), c.stays) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "server.fp")) << c.name;
    }
    EXPECT_EQ(fs::status(dir.path / "to-null").type(), fs::file_type::character);
    // A link to a regular file is replaced by the file, as a rename does; its target is kept.
    std::ofstream(dir.path / "old") << "old";
    fs::create_symlink(dir.path / "old", dir.path / "to-old");
    ASSERT_TRUE(quarn_server::write_run_file(dir.path / "to-old", "new", quarn_server::FileAccess::Public));
    EXPECT_EQ(fs::symlink_status(dir.path / "to-old").type(), fs::file_type::regular);
    EXPECT_EQ(read(dir.path / "to-old"), "new\n");
    EXPECT_EQ(read(dir.path / "old"), "old");
}

} // namespace
