#include <quarn_render/png_image.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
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

// A writer killed before its commit leaves its temporary: the next write of the same target in
// that folder removes it, and removes nothing else, not even a name of a writer that still runs.
TEST(PngImage, AWriteRemovesTheTemporariesOfKilledWritersOnly) {
    const fs::path folder = fs::temp_directory_path() / ("quarn-png-stale-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path image = folder / "seedling.png";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t killed = ::fork();
    if (killed == 0) {
        auto file = FileReplacement::create(image);
        if (file && file->write(std::string(1000, 'x'))) {
            const std::string name = file->temporary().filename().string();
            [[maybe_unused]] const auto n = ::write(fds[1], name.data(), name.size());
        }
        ::close(fds[1]);
        ::raise(SIGKILL);
    }
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(n, 0);
    const std::string left(buffer, static_cast<std::size_t>(n));
    ASSERT_EQ(folder_names(folder), (std::vector<std::string>{left}));

    const std::string dead = std::to_string(killed);
    const std::string ours = std::to_string(::getpid());
    const struct {
        std::string name;
        bool folder;
        bool removed;
    } cases[] = {
        {".seedling.png.tmp-" + dead + "-17", false, true},
        {".seedling.png.tmp-" + ours + "-9999", false, false},
        {".seedling.png.tmp-1-0", false, false},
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
    std::sort(kept.begin(), kept.end());
    ASSERT_TRUE(write_png(image, 1, 1, std::vector<std::uint8_t>(4, 1)));
    EXPECT_EQ(folder_names(folder), kept);
    EXPECT_EQ(file_bytes(folder / "notes.txt"), "bytes");
    fs::remove_all(folder);
}

} // namespace
} // namespace quarn_render
