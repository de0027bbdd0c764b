// The model packer as the build runs it: a description in, a C++ source of QNVX bytes out, read
// back here with the asset reader.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_asset/asset.hpp>

namespace {

namespace fs = std::filesystem;

// The outcome of one packer run. The code is the raw status from std::system, of which the tests
// use only zero or non-zero, and the source stays empty when the run failed.
struct PackModelsRun {
    int code = 0;
    std::string err;
    std::string source;
};

// Gives each test its own scratch directory and runs the real packer binary in it through the
// shell. The description, the generated source and the error text are files there, and repeated
// runs within one test overwrite them.
class PackModels : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time in
        // separate processes out of each other's files.
        dir = fs::temp_directory_path() /
              ("brimlet_pack_models_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    PackModelsRun pack(const std::string& json, const std::string& function = "") {
        {
            // The temporary stream is closed at the end of the statement, so the whole description
            // is on disk before the packer starts.
            std::ofstream(dir / "model.json") << json;
        }
        // The output path goes before the description. Single quotes keep a path with spaces in
        // one argument, and stderr goes to a file because std::system returns nothing but a
        // status.
        const std::string command = std::string("'") + BRIMLET_PACK_MODELS_BIN + "' " +
                                    (function.empty() ? "" : "--function " + function + " ") + "'" +
                                    (dir / "out.cpp").string() + "' '" + (dir / "model.json").string() + "' 2>'" +
                                    (dir / "err.txt").string() + "'";
        PackModelsRun run;
        run.code = std::system(command.c_str());
        std::stringstream err, source;
        // Streaming an empty file sets the failbit on the string stream, which is harmless here:
        // str() still returns the empty text.
        err << std::ifstream(dir / "err.txt").rdbuf();
        run.err = err.str();
        if (run.code == 0)
            source << std::ifstream(dir / "out.cpp").rdbuf();
        run.source = source.str();
        return run;
    }

    fs::path dir;
};

// The bytes of the first array in a packed source.
std::vector<std::uint8_t> pack_models_bytes(const std::string& source) {
    std::vector<std::uint8_t> bytes;
    // The search text is 13 characters long, hence the 13 below: the slice starts just after the
    // brace and ends before the closing one. A change in how the packer spells the array must be
    // followed here.
    auto at = source.find("kAsset0[] = {");
    EXPECT_NE(at, std::string::npos);
    std::istringstream in(source.substr(at + 13, source.find("};", at) - at - 13));
    // stoi skips white space before a number, so line breaks inside the array do not matter, but
    // the bytes have to be written in decimal.
    for (std::string item; std::getline(in, item, ',');)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(item)));
    return bytes;
}

// The valid description the tests start from. Several of them edit it by searching for exact text
// and replacing the first match, so its spacing and the order of its fields matter as much as its
// values.
const char* const kPackModelsDog = R"({
  "name": "dog", "cell_size_m": 0.0625, "pivot": [0.5, 0, -1],
  "parts": [
    { "name": "body", "at": [0, 4, 0],
      "boxes": [ { "at": [0, 0, 0], "size": [3, 1, 1], "material": "clay", "tint": "#102030" } ] },
    { "name": "leg", "parent": "body", "at": [2.5, 0, 0],
      "boxes": [ { "at": [0, -4, 0], "size": [1, 4, 1], "material": "stone" } ] }
  ],
  "clips": [
    { "name": "walk", "ticks": 40,
      "tracks": [ { "part": "leg", "keys": [ { "tick": 0, "turn": [0, 90, 0] }, { "tick": 40, "move": [1, 2, 3] } ] } ] },
    { "name": "sit", "ticks": 10, "loop": "once", "tracks": [] }
  ]
})";

TEST_F(PackModels, PacksPartsJointsPivotAndClipsTheReaderAccepts) {
    const auto run = pack(kPackModelsDog, "embedded_body_assets");
    ASSERT_EQ(run.code, 0) << run.err;
    // The name given with --function becomes the name of the generated accessor.
    EXPECT_NE(run.source.find("std::span<const EmbeddedAsset> embedded_body_assets()"), std::string::npos);
    const auto asset = quarn_asset::Asset::parse(pack_models_bytes(run.source));
    ASSERT_TRUE(asset.has_value()) << asset.error().message();
    EXPECT_EQ(asset->name, "dog");
    EXPECT_EQ(asset->cell_size_code, 1);
    // The pivot is stored in 1/256 of a cell: 0.5 × 256 = 128 and -1 × 256 = -256.
    EXPECT_EQ(asset->pivot_subcells, (std::array<std::int32_t, 3>{128, 0, -256}));
    ASSERT_EQ(asset->parts.size(), 2u);
    // Ids follow the order of the description, starting at 1.
    EXPECT_EQ(asset->parts[1].id, 2u);
    EXPECT_EQ(asset->parts[1].parent_id, 1u);
    EXPECT_EQ(asset->parts[1].name, "leg");
    // Rest positions come back as floats in cells, relative to the parent, unlike the pivot and
    // the clip moves, which are whole sub-cells.
    EXPECT_EQ(asset->parts[0].rest.translation, (std::array<float, 3>{0.0f, 4.0f, 0.0f}));
    EXPECT_EQ(asset->parts[1].rest.translation, (std::array<float, 3>{2.5f, 0.0f, 0.0f}));
    // Keys sorted bytewise; runs by part, one merged run per row.
    EXPECT_EQ(asset->material_keys, (std::vector<std::string>{"clay", "stone"}));
    // The body's three cells along x merge into one run; the leg, one cell wide and four high,
    // gives one run per layer: 1 + 4 = 5. The leg's runs start at its lowest layer, y = -4.
    ASSERT_EQ(asset->runs.size(), 5u);
    EXPECT_EQ(asset->runs[0], (quarn_asset::VoxelRun{1, {0, 0, 0}, 3, 1, 1}));
    EXPECT_EQ(asset->runs[1], (quarn_asset::VoxelRun{2, {0, -4, 0}, 1, 2, 0}));
    ASSERT_EQ(asset->clips.size(), 2u);
    const auto& walk = asset->clips[0];
    EXPECT_EQ(walk.duration_ticks, 40u);
    // The walk clip names no loop mode, so this pins the default.
    EXPECT_EQ(walk.loop_mode, quarn_asset::LoopMode::Loop);
    ASSERT_EQ(walk.tracks.size(), 1u);
    EXPECT_EQ(walk.tracks[0].part_id, 2u);
    ASSERT_EQ(walk.tracks[0].keys.size(), 2u);
    // A quarter turn about +y: (0, sin 45, 0, cos 45) in 1/32767.
    const auto& turn = walk.tracks[0].keys[0];
    EXPECT_EQ(turn.interpolation, quarn_asset::Interpolation::Spherical);
    // sin 45 × 32767 = 23169.8, which rounds to 23170.
    EXPECT_EQ(turn.rotation, (std::array<std::int16_t, 4>{0, 23170, 0, 23170}));
    const auto& move = walk.tracks[0].keys[1];
    EXPECT_EQ(move.interpolation, quarn_asset::Interpolation::Linear);
    // Moves are in sub-cells: 1, 2 and 3 cells times 256.
    EXPECT_EQ(move.translation, (std::array<std::int32_t, 3>{256, 512, 768}));
    EXPECT_EQ(asset->clips[1].loop_mode, quarn_asset::LoopMode::Once);
}

TEST_F(PackModels, TurnsComposeAboutXThenYThenZ) {
    std::string dog = kPackModelsDog;
    dog.replace(dog.find("[0, 90, 0]"), 10, "[90, 0, 90]");
    const auto run = pack(dog);
    ASSERT_EQ(run.code, 0) << run.err;
    const auto asset = quarn_asset::Asset::parse(pack_models_bytes(run.source));
    ASSERT_TRUE(asset.has_value());
    // qz(90) x qx(90) = (1/2, 1/2, 1/2, 1/2), each within a step of the 1/32767 grid.
    const auto& q = *asset->clips[0].tracks[0].keys[0].rotation;
    // The order shows in the sign of y: the reverse product, qx(90) x qz(90), would give -1/2
    // there. Half of 32767 is 16383.5, so both 16383 and 16384 are accepted.
    for (const auto c : q)
        EXPECT_NEAR(c, 16383.5, 1.0);
}

TEST_F(PackModels, ClipsMaySampleUpToThePoseBudget) {
    std::string dog = kPackModelsDog;
    // The highest value that fits: the second clip adds 10 ticks, and (131062 + 10) × 2 parts =
    // 262144, exactly the budget. One tick more is refused in the table below.
    dog.replace(dog.find(R"("ticks": 40)"), 11, R"("ticks": 131062)");
    const auto run = pack(dog);
    EXPECT_EQ(run.code, 0) << run.err;
}

TEST_F(PackModels, RefusesWhatTheDescriptionGetsWrong) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* error;
    };
    // Each case swaps one piece of the valid description. Some edits break a second rule too:
    // renaming the leg also leaves its track without a part, yet the message about the duplicate
    // name is the one expected. Equal ticks, 0 after 0, count as not ascending.
    const Case cases[] = {
        {"a parent listed later", R"("parent": "body")", R"("parent": "tail")", "\"parent\" must name a part listed before it"},
        {"a root with a parent", R"("name": "body",)", R"("name": "body", "parent": "leg",)", "the first part is the root"},
        {"a second part of one name", R"("name": "leg")", R"("name": "body")", "a second part is named \"body\""},
        {"a joint off the sub-cell grid", "[2.5, 0, 0]", "[2.001, 0, 0]", "is not a multiple of 1/256"},
        {"a track of no part", R"("part": "leg")", R"("part": "tail")", "\"part\" names no part"},
        {"ticks that do not ascend", R"("tick": 40)", R"("tick": 0)", "ticks must ascend"},
        {"a tick past the clip", R"("tick": 40)", R"("tick": 41)", "\"tick\" must be a whole number from 0 to 40"},
        {"a misspelt key field", R"("move": [1, 2, 3])", R"("moved": [1, 2, 3])", "has an unknown field \"moved\""},
        {"an unknown loop", R"("loop": "once")", R"("loop": "twice")", "\"loop\" must be"},
        {"two clips of one name", R"("name": "sit")", R"("name": "walk")", "a second clip is named \"walk\""},
        {"a misspelt top field", R"("pivot":)", R"("pivots":)", "has an unknown field \"pivots\""},
        // Two parts: (131063 + 10) ticks each would sample 262146 poses.
        {"clips past the pose budget", R"("ticks": 40)", R"("ticks": 131063)",
         "the clips' ticks times the 2 parts exceed the 262144-pose sampling budget"},
        {"a clip past the pose budget", R"("ticks": 40)", R"("ticks": 262145)",
         "\"ticks\" must be a whole number from 0 to 262144"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dog = kPackModelsDog;
        const auto at = dog.find(c.from);
        // If the description is reworded and an edit no longer matches, the test stops here;
        // otherwise the packer would be run on text that was never broken.
        ASSERT_NE(at, std::string::npos);
        dog.replace(at, std::string(c.from).size(), c.to);
        const auto run = pack(dog);
        EXPECT_NE(run.code, 0);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // A refused description must leave no output behind. The cases share one directory, so a
        // file written by an earlier case would also be caught here.
        EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
}

} // namespace
