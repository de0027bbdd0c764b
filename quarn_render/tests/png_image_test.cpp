#include <quarn_render/png_image.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <quarn_render/file_replacement.hpp>

namespace quarn_render {
namespace {

namespace fs = std::filesystem;

TEST(PngImage, WritesRgbaRowsTopFirst) {
    fs::path path = fs::temp_directory_path() / ("quarn-png-" + std::to_string(::getpid()) + ".png");
    const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
    ASSERT_TRUE(write_png(path, 2, 2, pixels));

    // Read it back with libpng's simplified reader.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGBA;
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(read, pixels);
    fs::remove(path);
}

TEST(PngImage, UnwritablePathIsWriteImage) {
    fs::path path = fs::temp_directory_path() / "quarn-no-such-folder" / "shot.png";
    auto result = write_png(path, 1, 1, std::vector<std::uint8_t>(4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "writing " + path.string() + ": No such file or directory");
    EXPECT_FALSE(write_png(path, 2, 1, std::vector<std::uint8_t>(4)));
}

// Runs `body` in a child process whose files may grow to at most `file_size_limit` bytes, so the
// limit binds nothing else, and returns the text the body made.
std::string child_results(const std::function<std::string()>& body, std::uint64_t file_size_limit) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        // The system stops every write at the limit's byte, with EFBIG rather than the signal.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string text = body();
        [[maybe_unused]] const auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PngImage, AWriteStoppedPartWayKeepsThePreviousFileAndSaysWhy) {
    const fs::path folder = fs::temp_directory_path() / ("quarn-png-stopped-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path image = folder / "shot.png";
    const fs::path text = folder / "summary.json";
    ASSERT_TRUE(write_png(image, 2, 2, std::vector<std::uint8_t>(16, 7)));
    ASSERT_TRUE(replace_file(text, "[]\n"));
    const std::string image_before = file_bytes(image), text_before = file_bytes(text);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"shot.png", "summary.json"}));

    // Noise does not compress: far more than the 4096 bytes the child may write to one file.
    std::vector<std::uint8_t> noise(128 * 128 * 4);
    std::uint64_t state = 1;
    for (auto& b : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(state >> 56);
    }
    const std::string seen = child_results(
        [&] {
            const auto png = write_png(image, 128, 128, noise);
            const auto json = replace_file(text, std::string(10'000, 'x'));
            return (png ? std::string("ok") : png.error().message()) + "|" + (json ? "ok" : json.error().message());
        },
        4096);
    EXPECT_EQ(seen, "writing " + image.string() + ": File too large|File too large");
    // Both files are as they were, and no temporary is left beside them.
    EXPECT_EQ(file_bytes(image), image_before);
    EXPECT_EQ(file_bytes(text), text_before);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"shot.png", "summary.json"}));

    // Within the limit the same writes replace both files whole.
    EXPECT_EQ(child_results(
                  [&] {
                      const auto png = write_png(image, 2, 1, std::vector<std::uint8_t>(8, 9));
                      const auto json = replace_file(text, "[1]\n");
                      return std::string(png ? "ok" : "png failed") + "|" + (json ? "ok" : "json failed");
                  },
                  4096),
              "ok|ok");
    EXPECT_EQ(file_bytes(text), "[1]\n");
    EXPECT_NE(file_bytes(image), image_before);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"shot.png", "summary.json"}));
    fs::remove_all(folder);
}

/// The name of the temporary a writer of `image` left when it was killed before its commit: the
/// writer is a child process (with `pid_one`, the first process of a process-id namespace of its
/// own, so that its id is 1 as in a container), killed once its bytes are written. Empty when the
/// writer could not make its temporary; "no namespace" when none can be made here.
std::string killed_writer_temporary(const fs::path& image, bool pid_one) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t relay = ::fork();
    if (relay == 0) {
        ::close(fds[0]);
        if (pid_one && ::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            [[maybe_unused]] const auto n = ::write(fds[1], "no namespace", 12);
            ::_exit(0);
        }
        int names[2];
        if (::pipe(names) != 0)
            ::_exit(1);
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(names[0]);
            auto file = FileReplacement::create(image);
            if (file && file->write(std::string(1000, 'x'))) {
                const std::string name = file->temporary().filename().string();
                [[maybe_unused]] const auto n = ::write(names[1], name.data(), name.size());
            }
            ::close(names[1]);
            // The first process of a namespace ignores a SIGKILL of its own; the relay kills it.
            for (;;)
                ::pause();
        }
        ::close(names[1]);
        char buffer[256];
        const ssize_t n = ::read(names[0], buffer, sizeof buffer);
        ::kill(writer, SIGKILL);
        int status = 0;
        const bool killed = ::waitpid(writer, &status, 0) == writer && WIFSIGNALED(status);
        if (n > 0 && killed)
            [[maybe_unused]] const auto w = ::write(fds[1], buffer, static_cast<std::size_t>(n));
        ::_exit(killed ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(relay, &status, 0) != relay || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

/// A child process that holds a temporary of `image` open until `release` is called.
struct LiveWriter {
    pid_t pid = -1;
    int hold = -1;
    std::string temporary;

    explicit LiveWriter(const fs::path& image) {
        int names[2], holds[2];
        if (::pipe(names) != 0 || ::pipe(holds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(names[0]);
            ::close(holds[1]);
            auto file = FileReplacement::create(image);
            if (file) {
                const std::string name = file->temporary().filename().string();
                [[maybe_unused]] const auto n = ::write(names[1], name.data(), name.size());
            }
            ::close(names[1]);
            char byte = 0;
            [[maybe_unused]] const auto r = ::read(holds[0], &byte, 1);
            ::_exit(0);
        }
        ::close(names[1]);
        ::close(holds[0]);
        hold = holds[1];
        char buffer[256];
        const ssize_t n = ::read(names[0], buffer, sizeof buffer);
        ::close(names[0]);
        if (n > 0)
            temporary.assign(buffer, static_cast<std::size_t>(n));
    }
    ~LiveWriter() { release(); }
    void release() {
        if (hold >= 0)
            ::close(std::exchange(hold, -1));
        if (pid > 0) {
            int status = 0;
            ::waitpid(std::exchange(pid, -1), &status, 0);
        }
    }
};

// A writer killed before its commit leaves its temporary: the next write of the same target in
// that folder removes it, and every other name of that shape that no writer holds, whatever
// process id it carries (its own, a running one, 1); it keeps the temporaries of writers that run,
// in this process or another, and every other file.
TEST(PngImage, AWriteRemovesTheTemporariesNoWriterHolds) {
    const fs::path folder = fs::temp_directory_path() / ("quarn-png-stale-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path image = folder / "seedling.png";
    const std::string left = killed_writer_temporary(image, false);
    ASSERT_FALSE(left.empty());
    ASSERT_EQ(folder_names(folder), (std::vector<std::string>{left}));
    const std::string dead = left.substr(std::string(".seedling.png.tmp-").size(),
                                         left.rfind('-') - std::string(".seedling.png.tmp-").size());

    const std::string ours = std::to_string(::getpid());
    const struct {
        std::string name;
        bool folder;
        bool removed;
    } cases[] = {
        {".seedling.png.tmp-" + dead + "-17", false, true},
        {".seedling.png.tmp-" + ours + "-9999", false, true},
        {".seedling.png.tmp-1-0", false, true},
        {".seedling.png.tmp-" + dead + "-3", true, false},
        {".seedling.png.tmp-0-0", false, false},
        {".seedling.png.tmp-0" + dead + "-0", false, false},
        {".seedling.png.tmp-" + dead + "-", false, false},
        {".seedling.png.tmp-" + dead + "-1x", false, false},
        {".seedling.png.tmp-" + dead, false, false},
        {"seedling.png.tmp-" + dead + "-0", false, false},
        {".other.png.tmp-" + dead + "-0", false, false},
        {".seedling.png.tmp-" + dead + "-0.keep", false, false},
        {"notes.txt", false, false},
    };
    std::vector<std::string> kept{"seedling.png"};
    for (const auto& c : cases) {
        if (c.folder)
            fs::create_directory(folder / c.name);
        else
            std::ofstream(folder / c.name) << "bytes";
        if (!c.removed)
            kept.push_back(c.name);
    }
    ASSERT_EQ(::mkfifo((folder / (".seedling.png.tmp-" + dead + "-5")).c_str(), 0600), 0);
    kept.push_back(".seedling.png.tmp-" + dead + "-5");
    LiveWriter other(image);
    ASSERT_FALSE(other.temporary.empty());
    kept.push_back(other.temporary);
    auto mine = FileReplacement::create(image);
    ASSERT_TRUE(mine);
    kept.push_back(mine->temporary().filename().string());
    std::sort(kept.begin(), kept.end());

    ASSERT_TRUE(write_png(image, 1, 1, std::vector<std::uint8_t>(4, 1)));
    EXPECT_EQ(folder_names(folder), kept);
    EXPECT_EQ(file_bytes(folder / "notes.txt"), "bytes");
    other.release();
    fs::remove_all(folder);
}

// Captures that run as process 1 (a container) and are killed, again and again, leave temporaries
// under the same id: none of them stops the next capture, which removes them.
TEST(PngImage, KilledWritersOfOneReusedIdNeverStopACapture) {
    const fs::path folder = fs::temp_directory_path() / ("quarn-png-reused-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path image = folder / "seedling.png";
    // More killed runs than a writer tries names.
    constexpr int kKilledRuns = 65;
    bool namespaces = true;
    for (int run = 0; run < kKilledRuns && namespaces; ++run) {
        const std::string left = killed_writer_temporary(image, true);
        ASSERT_FALSE(left.empty()) << "run " << run;
        if (left == "no namespace") {
            namespaces = false;
            break;
        }
        ASSERT_TRUE(left.starts_with(".seedling.png.tmp-1-")) << left;
        EXPECT_EQ(folder_names(folder), (std::vector<std::string>{left})) << "run " << run;
    }
    if (!namespaces) {
        // Without process-id namespaces the reuse is faked: a really killed writer's temporary
        // under this process's own id, once for each name it could try.
        const std::string left = killed_writer_temporary(image, false);
        ASSERT_FALSE(left.empty());
        for (int counter = 0; counter < 1000; ++counter)
            fs::copy_file(folder / left,
                          folder / (".seedling.png.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter)));
        fs::remove(folder / left);
    }
    ASSERT_TRUE(write_png(image, 1, 1, std::vector<std::uint8_t>(4, 1)));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"seedling.png"}));

    // Names under this process's id that nothing removes (FIFOs, not files) are not the names a
    // capture tries: it still succeeds and leaves them be.
    for (int counter = 0; counter < 1000; ++counter)
        ASSERT_EQ(::mkfifo((folder / (".seedling.png.tmp-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter)))
                               .c_str(),
                           0600),
                  0);
    EXPECT_TRUE(write_png(image, 1, 1, std::vector<std::uint8_t>(4, 2)));
    EXPECT_EQ(folder_names(folder).size(), 1001u);
    fs::remove_all(folder);
}

} // namespace
} // namespace quarn_render
