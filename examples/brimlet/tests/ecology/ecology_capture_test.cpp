// The evidence capture through the real program on lavapipe: the six images, the summary, the
// folder cases and the two failures. The images are kept as evidence.

#include <png.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOptions;

const char* const kEcoCaptureStages[] = {"seedling", "juvenile", "mature", "dispersal", "branch-cut", "root-cut"};

std::string eco_capture_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct EcoCaptureImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

EcoCaptureImage eco_capture_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EcoCaptureImage out;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return {};
    out.width = image.width;
    out.height = image.height;
    return out;
}

bool eco_capture_uniform(const EcoCaptureImage& image) {
    for (std::size_t i = 4; i < image.rgba.size(); i += 4)
        if (!std::equal(image.rgba.begin(), image.rgba.begin() + 4, image.rgba.begin() + static_cast<long>(i)))
            return false;
    return true;
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> eco_capture_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = eco_capture_read(entry.path());
    return files;
}

class EcologyCapture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("brimlet-ecology-capture-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(EcologyCapture, SixStagesAndTheirSummaryAlsoOnARerun) {
    const fs::path folder = m_dir / "missing" / "parents";
    auto first = run_process(BRIMLET_CLIENT_BIN, {"--ecology-capture", folder.string()});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");

    std::map<std::string, std::vector<std::uint8_t>> pixels;
    for (const char* stage : kEcoCaptureStages) {
        const auto image = eco_capture_png(folder / (std::string(stage) + ".png"));
        EXPECT_EQ(image.width, 1280u) << stage;
        EXPECT_EQ(image.height, 800u) << stage;
        EXPECT_FALSE(eco_capture_uniform(image)) << stage;
        pixels[stage] = image.rgba;
    }
    EXPECT_NE(pixels["seedling"], pixels["mature"]);
    EXPECT_NE(pixels["dispersal"], pixels["branch-cut"]);

    const std::string summary_text = eco_capture_read(folder / "summary.json");
    const auto summary = nlohmann::ordered_json::parse(summary_text);
    ASSERT_TRUE(summary.is_array());
    ASSERT_EQ(summary.size(), 6u);
    const std::vector<std::string> keys{"ecology_ms", "frame", "instances", "message", "plants", "seeds", "wood_cells"};
    const std::uint64_t clocks[] = {0, 3000, 12000, 30000, 30000, 30000};
    std::uint64_t wood = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& stage = summary[i];
        std::vector<std::string> seen;
        for (const auto& [k, v] : stage.items())
            seen.push_back(k);
        EXPECT_EQ(seen, keys) << i;
        EXPECT_EQ(stage["frame"], kEcoCaptureStages[i]);
        EXPECT_EQ(stage["ecology_ms"].get<std::uint64_t>(), clocks[i]);
        EXPECT_GT(stage["instances"].get<std::uint64_t>(), 0u);
        EXPECT_GE(stage["plants"].get<std::uint64_t>(), 1u);
        const auto w = stage["wood_cells"].get<std::uint64_t>();
        EXPECT_GE(w, wood) << i;
        wood = w;
    }
    EXPECT_EQ(summary[0]["wood_cells"], 0);
    EXPECT_EQ(summary[0]["message"], "Showcase ready");
    EXPECT_GT(summary[2]["wood_cells"].get<std::uint64_t>(), 0u);
    // The scene is deterministic: every stage's trees, seeds and grown wood cells are known. By
    // dispersal the first tree has seeded others; the two actions add no time.
    const std::uint64_t plants[] = {1, 1, 3, 8, 8, 8};
    const std::uint64_t seeds[] = {0, 0, 0, 11, 11, 11};
    const std::uint64_t wood_cells[] = {0, 15, 52, 285, 285, 285};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(summary[i]["plants"].get<std::uint64_t>(), plants[i]) << kEcoCaptureStages[i];
        EXPECT_EQ(summary[i]["seeds"].get<std::uint64_t>(), seeds[i]) << kEcoCaptureStages[i];
        EXPECT_EQ(summary[i]["wood_cells"].get<std::uint64_t>(), wood_cells[i]) << kEcoCaptureStages[i];
    }
    EXPECT_GT(summary[3]["plants"].get<std::uint64_t>(), 1u);
    // The scene is deterministic: any other message here is a fault.
    EXPECT_EQ(summary[4]["message"], "Branch cut; removed branch stays removed");
    EXPECT_EQ(summary[5]["message"], "Root destroyed; this tree stops growing and seeding");

    // A rerun into the existing folder overwrites every file with the same content.
    {
        std::ofstream(folder / "summary.json") << "stale";
        std::ofstream(folder / "seedling.png") << "stale";
    }
    auto again = run_process(BRIMLET_CLIENT_BIN, {"--ecology-capture", folder.string()});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(eco_capture_read(folder / "summary.json"), summary_text);
    EXPECT_EQ(eco_capture_png(folder / "seedling.png").rgba, pixels["seedling"]);

    const fs::path evidence = fs::path(BRIMLET_EVIDENCE_DIR) / "ecology-capture";
    fs::create_directories(evidence);
    for (const auto& entry : fs::directory_iterator(folder))
        fs::copy_file(entry.path(), evidence / entry.path().filename(), fs::copy_options::overwrite_existing);
}

TEST_F(EcologyCapture, ARunStoppedPartWayLeavesThePreviousFilesAsTheyWere) {
    // The files of an earlier run, and a rerun that the system stops part-way through its first
    // image (no file may grow past 16 KiB here).
    const fs::path folder = m_dir / "out";
    fs::create_directories(folder);
    for (const char* stage : kEcoCaptureStages)
        std::ofstream(folder / (std::string(stage) + ".png")) << "earlier " << stage;
    std::ofstream(folder / "summary.json") << "[]\n";
    const auto earlier = eco_capture_files(folder);
    auto r = run_process("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 32 && exec \"$0\" \"$@\"", BRIMLET_CLIENT_BIN,
                                     "--ecology-capture", folder.string()});
    EXPECT_EQ(r.code, 3);
    // The system's reason, and every earlier file as it was with no temporary beside them.
    EXPECT_TRUE(r.err.ends_with("ecology capture: rendering failed: writing " + (folder / "seedling.png").string() +
                                ": File too large\n"))
        << r.err;
    EXPECT_TRUE(eco_capture_files(folder) == earlier);
}

TEST_F(EcologyCapture, AFullFileSystemLeavesOnlyWholeImages) {
    // 400 KiB hold the first images but not all six. The capture runs in a mount namespace of its
    // own; what it left is copied out before the namespace, and its file system, go away.
    const fs::path mount = m_dir / "tmpfs", seen = m_dir / "seen";
    fs::create_directories(mount);
    fs::create_directories(seen);
    const char* script = "mount -t tmpfs -o size=400k tmpfs \"$1\" || exit 99; echo mounted; "
                         "\"$2\" --ecology-capture \"$1\"; code=$?; cp -a \"$1/.\" \"$3\"; exit $code";
    auto r = run_process("/usr/bin/unshare",
                         {"-rm", "/bin/sh", "-c", script, "sh", mount.string(), BRIMLET_CLIENT_BIN, seen.string()});
    if (!r.out.starts_with("mounted\n"))
        GTEST_SKIP() << "no file system can be mounted here: " << r.err;
    EXPECT_EQ(r.code, 3);
    // The images of the stages before the failing one, each one whole; no summary, no temporary.
    const auto files = eco_capture_files(seen);
    ASSERT_FALSE(files.empty());
    ASSERT_LT(files.size(), 6u);
    const std::string failed = std::string(kEcoCaptureStages[files.size()]) + ".png";
    EXPECT_TRUE(r.err.ends_with("ecology capture: rendering failed: writing " + (mount / failed).string() +
                                ": No space left on device\n"))
        << r.err;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = std::string(kEcoCaptureStages[i]) + ".png";
        ASSERT_TRUE(files.contains(name)) << name;
        const auto image = eco_capture_png(seen / name);
        EXPECT_EQ(image.width, 1280u) << name;
        EXPECT_EQ(image.height, 800u) << name;
    }
}

TEST_F(EcologyCapture, WithoutAVulkanDriverTheGpuFails) {
    const fs::path missing = m_dir / "no-such-driver.json";
    RunOptions options;
    options.env = {{"VK_DRIVER_FILES", missing.string()}, {"VK_ICD_FILENAMES", missing.string()}};
    auto r = run_process(BRIMLET_CLIENT_BIN, {"--ecology-capture", (m_dir / "out").string()}, options);
    EXPECT_EQ(r.code, 3);
    // The GPU layer passes the loader's own complaints on before it; the run's error is the last line.
    const std::string line = "ecology capture: GPU initialization failed: no compatible GPU adapter is available\n";
    EXPECT_TRUE(r.err.ends_with(line)) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.size() - line.size());
    EXPECT_FALSE(fs::exists(m_dir / "out" / "summary.json"));
}

TEST_F(EcologyCapture, AFolderUnderARegularFileIsARenderingFailure) {
    std::ofstream(m_dir / "plain") << "x";
    auto r = run_process(BRIMLET_CLIENT_BIN, {"--ecology-capture", (m_dir / "plain" / "out").string()});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.starts_with("ecology capture: rendering failed: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
}

} // namespace
