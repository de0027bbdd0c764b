/*
 * Builds the sound catalogue from an executable's path and checks where its audio root falls,
 * which files it takes from disk, and how materials, terrain classes and tools map to sounds. The
 * fixture tests work on a real folder that starts without an audio folder; they add folders or
 * files and build the catalogue again to see the change. The plain tests pass a path that need not
 * exist, because they compare table values such as gains, ranges and indices. Several lists run in
 * parallel and are joined by index, so the order of entries is part of what is checked.
 */
#include <brimlet/audio_catalogue.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace bac = brimlet::audio_catalogue;
using quarn_voxel::MaterialId;

// A temporary folder standing in for the executable's.
class AudioCatalogueFolder : public ::testing::Test {
protected:
    fs::path dir;
    fs::path exe;
    fs::path audio;

    void SetUp() override {
        // The test name and process id together keep tests that run at the same time, each in its
        // own process, from sharing a folder.
        dir = fs::temp_directory_path() /
              ("brimlet-audio-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        // A run that was killed skips TearDown, and its process id can come round again. Files
        // left from it would break the checks that a sound is absent.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Neither this path nor the audio folder is created here. Tests that want the folder
        // beside the executable must make it, and until then the catalogue falls back.
        exe = dir / "brimlet-client";
        audio = dir / "assets" / "audio";
    }
    void TearDown() override { fs::remove_all(dir); }

    void touch(const fs::path& relative) {
        // For "foley/mud-walk.ogg" this makes the audio root and foley in one call, so a test may
        // call it before the root exists.
        fs::create_directories((audio / relative).parent_path());
        // The stream is a temporary, so the file is flushed and closed when this statement ends
        // and the next catalogue can find it.
        std::ofstream(audio / relative) << "x";
    }

    // Every path the catalogue holds.
    static std::vector<fs::path> all_paths(const bac::AudioCatalogue& c) {
        std::vector<fs::path> out;
        for (const auto& s : c.footsteps.surfaces)
            for (const auto* p : {&s.walk, &s.run, &s.brush})
                if (*p)
                    out.push_back(**p);
        for (const auto& b : c.ambience_beds)
            if (b)
                out.push_back(*b);
        out.insert(out.end(), c.bird_songs.begin(), c.bird_songs.end());
        for (const auto& w : c.weather_beds)
            out.push_back(w.path);
        out.push_back(c.thunder);
        for (const auto& r : c.creature_sounds) {
            out.insert(out.end(), r.sounds.begin(), r.sounds.end());
            out.insert(out.end(), r.group_sounds.begin(), r.group_sounds.end());
        }
        for (const auto& b : c.breathing)
            for (const auto* p : {&b.loop_path, &b.accent})
                if (*p)
                    out.push_back(**p);
        out.insert(out.end(), c.cues.fire_crackle.variants.begin(), c.cues.fire_crackle.variants.end());
        for (const auto& t : c.cues.tool_cues)
            out.insert(out.end(), t.cue.variants.begin(), t.cue.variants.end());
        for (const auto& p : c.cues.pickups)
            out.insert(out.end(), p.cue.variants.begin(), p.cue.variants.end());
        return out;
    }
};

bool audio_test_under(const fs::path& p, const fs::path& root) {
    const auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

TEST_F(AudioCatalogueFolder, PathsLieUnderTheFolderBesideTheExecutableElseTheFallback) {
    // Must come before the audio folder is created, since the folder's mere presence switches the
    // root.
    const auto fallback = bac::audio_catalogue(exe);
    EXPECT_EQ(bac::audio_root(exe), bac::fallback_audio_root());
    for (const auto& p : all_paths(fallback))
        EXPECT_TRUE(audio_test_under(p, bac::fallback_audio_root())) << p;

    fs::create_directories(audio);
    EXPECT_EQ(bac::audio_root(exe), audio);
    const auto beside = bac::audio_catalogue(exe);
    const auto paths = all_paths(beside);
    // The folder is still empty here, so these paths are listed without a check that their files
    // exist. Only some of the sounds depend on what is on disk, as the next test shows.
    EXPECT_GT(paths.size(), 40u);
    for (const auto& p : paths)
        EXPECT_TRUE(audio_test_under(p, audio)) << p;
    EXPECT_EQ(beside.thunder, audio / "weather" / "thunder-clap.ogg");
    EXPECT_EQ(beside.cues.ice_splash.variants.at(1), audio / "scenario" / "ice-splash-heavy.ogg");
    // An executable path with no parent folder falls back too.
    EXPECT_EQ(bac::audio_root(fs::path("brimlet-client")), bac::fallback_audio_root());
}

TEST_F(AudioCatalogueFolder, OnlyExistingFootstepBrushAndBreathingFilesAreTaken) {
    fs::create_directories(audio);
    {
        const auto c = bac::audio_catalogue(exe);
        for (const auto& s : c.footsteps.surfaces) {
            EXPECT_FALSE(s.walk || s.run || s.brush) << s.name;
        }
        for (const auto& b : c.breathing)
            EXPECT_FALSE(b.loop_path || b.accent);
        // The gain comes from the table and not from the file, so it is set even while the grass
        // surface has no brush sound.
        EXPECT_EQ(c.footsteps.surfaces.at(3).brush_gain, 0.25f);
    }
    // Includes snow-run.ogg and water-run.ogg although snow and water are expected to have no run
    // sound. A matching file name alone must not add one.
    for (const auto* f : {"foley/mud-walk.ogg", "foley/snow-footsteps.ogg", "foley/snow-run.ogg",
                          "foley/water-wade.ogg", "foley/water-run.ogg", "foley/gravel-walk.ogg",
                          "foley/gravel-run.ogg", "foley/tall-grass-rustle.ogg", "player/breathing-exhausted.ogg"})
        touch(f);
    const auto c = bac::audio_catalogue(exe);
    const auto& s = c.footsteps.surfaces;
    // Must stop the test on failure, because the code below indexes surfaces up to 8 without a
    // bounds check.
    ASSERT_EQ(s.size(), 9u);
    struct Case {
        std::size_t surface;
        const char* name;
        std::optional<fs::path> walk, run;
        float gain, pitch;
    };
    const auto foley = audio / "foley";
    // The generic surface borrows both gravel files and sets itself apart by gain 0.3 and pitch
    // 0.8. Mud is expected to have no run sound, and grass has neither walk nor run, only the
    // brush checked further down.
    const Case cases[] = {
        {0, "generic", foley / "gravel-walk.ogg", foley / "gravel-run.ogg", 0.3f, 0.8f},
        {1, "snow", foley / "snow-footsteps.ogg", std::nullopt, 1.0f, 1.0f},
        {2, "gravel", foley / "gravel-walk.ogg", foley / "gravel-run.ogg", 1.0f, 1.0f},
        {3, "grass", std::nullopt, std::nullopt, 0.8f, 1.0f},
        {4, "mud", foley / "mud-walk.ogg", std::nullopt, 0.9f, 1.0f},
        {8, "water", foley / "water-wade.ogg", std::nullopt, 0.9f, 1.0f},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(s[k.surface].name, k.name);
        EXPECT_EQ(s[k.surface].walk, k.walk) << k.name;
        EXPECT_EQ(s[k.surface].run, k.run) << k.name;
        EXPECT_EQ(s[k.surface].gain, k.gain) << k.name;
        EXPECT_EQ(s[k.surface].pitch, k.pitch) << k.name;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].brush.has_value(), i == 3) << s[i].name;
        EXPECT_EQ(s[i].brush_gain, i == 3 ? 0.25f : 0.0f) << s[i].name;
    }
    EXPECT_EQ(s[3].brush, foley / "tall-grass-rustle.ogg");
    EXPECT_EQ(c.breathing.at(2).loop_path, audio / "player" / "breathing-exhausted.ogg");
    EXPECT_FALSE(c.breathing.at(2).accent.has_value());
    EXPECT_FALSE(c.breathing.at(0).loop_path.has_value());
    // A folder under a file's name is no file.
    fs::create_directories(foley / "sand-walk.ogg");
    // Builds a new catalogue because the earlier one was made before the sand-walk.ogg folder
    // existed.
    EXPECT_FALSE(bac::audio_catalogue(exe).footsteps.surfaces.at(6).walk.has_value());
}

TEST(AudioCatalogue, MaterialsMapToSurfaces) {
    const auto c = bac::audio_catalogue(fs::path("/nonexistent/brimlet-client"));
    const auto& map = c.footsteps.surface_by_material;
    struct Case {
        MaterialId material;
        std::optional<std::size_t> surface;
    };
    // An empty surface means the material must be missing from the map. Material 124 is such a
    // case, although the axe-like cue list in the last test holds it.
    const Case cases[] = {{215, 2}, {216, 4}, {217, 1}, {10, 3}, {214, 3}, {2, 4}, {13, 5}, {3, 7},
                          {212, 6}, {0, {}},  {200, {}}, {100, {}}, {111, {}}, {124, {}}};
    for (const auto& k : cases) {
        const auto it = map.find(k.material);
        // Turns a missing key into nullopt so that it cannot be confused with surface 0, which is
        // a real entry.
        EXPECT_EQ(it == map.end() ? std::nullopt : std::optional<std::size_t>(it->second), k.surface) << k.material;
    }
    EXPECT_EQ(c.footsteps.snow_surface, 1u);
    EXPECT_EQ(c.footsteps.water_surface, 8u);
    EXPECT_EQ(c.footsteps.run_speed, 4.9f);
    EXPECT_EQ(c.footsteps.walk_stride_m, 1.05f);
}

TEST(AudioCatalogue, BedsByTerrainClass) {
    const auto c = bac::audio_catalogue(fs::path("/nonexistent/brimlet-client"));
    ASSERT_EQ(c.ambience_beds.size(), 13u);
    // Ranges, water flags and bird flags share the terrain class as index. Classes 4, 5 and 6 are
    // the water beds, and they carry the longer ranges 130, 110 and 85.
    const std::vector<float> ranges{45, 45, 60, 45, 130, 110, 85, 45, 45, 45, 45, 45, 45};
    EXPECT_EQ(c.bed_ranges_m, ranges);
    const std::vector<bool> water{false, false, false, false, true, true, true, false, false, false, false, false, false};
    const std::vector<bool> birds{true, true, false, false, false, false, false, true, false, false, false, false, false};
    EXPECT_EQ(c.water_beds, water);
    EXPECT_EQ(c.bird_beds, birds);
    EXPECT_EQ(c.class_names.at(0), "Meadow");
    EXPECT_EQ(c.class_names.at(7), "TemperateForest");
    EXPECT_EQ(c.class_names.at(12), "PineForest");
    // Two classes have no bed at all, while class 11 reuses the path of class 3. Code that plays
    // beds has to cope with both.
    EXPECT_FALSE(c.ambience_beds[9] || c.ambience_beds[10]);
    EXPECT_EQ(c.ambience_beds[11], c.ambience_beds[3]);
    EXPECT_EQ(c.ambience_beds[12]->filename(), "pine-wind.ogg");
    ASSERT_EQ(c.weather_beds.size(), 7u);
    // isinf also accepts negative infinity, so the sign is tested as well: no weather bed has an
    // upper level.
    for (const auto& w : c.weather_beds)
        EXPECT_TRUE(std::isinf(w.max_level) && w.max_level > 0);
    EXPECT_EQ(c.weather_beds[3].min_level, 0.7f);
    EXPECT_EQ(c.weather_beds[3].kind, 3);
    EXPECT_EQ(c.weather_beds[4].path.parent_path().filename(), "biomes");
    EXPECT_EQ(c.weather_beds[6].gain, 0.4f);
    EXPECT_EQ(c.bird_species, std::vector<std::string>{"crow"});
    ASSERT_EQ(c.creature_sounds.size(), 7u);
    EXPECT_EQ(c.creature_sounds[0].group_sounds.size(), 2u);
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(c.creature_sounds[4].repeat, (std::pair{20.0f, 60.0f}));
    EXPECT_EQ(c.creature_sounds[3].chance, 0.5f);
}

TEST(AudioCatalogue, ToolCuesInOrderAndLadderSpeeds) {
    const auto t = bac::sound_cue_table("/a");
    ASSERT_EQ(t.tool_cues.size(), 4u);
    // The cue the client picks: the first entry for the tool whose list is empty or holds the material.
    const auto pick = [&](std::uint16_t tool, MaterialId m) -> std::optional<std::size_t> {
        // The first match wins, so moving entries in the table can change which cue is heard even
        // if their contents stay the same.
        for (std::size_t i = 0; i < t.tool_cues.size(); ++i) {
            const auto& c = t.tool_cues[i];
            if (c.tool == tool &&
                (c.materials.empty() || std::find(c.materials.begin(), c.materials.end(), m) != c.materials.end()))
                return i;
        }
        return std::nullopt;
    };
    struct Case {
        std::uint16_t tool;
        MaterialId material;
        std::optional<std::size_t> cue;
    };
    // The ids sit on the edges of the lists: for tool 7, material 135 is the last of the run that
    // matches and 136 the first that does not. Tool 8 has no entry, so material 3 gives nothing
    // there although it does for tools 6 and 7.
    const Case cases[] = {{6, 217, 0}, {6, 1, 1}, {6, 210, 1}, {6, 215, 1}, {6, 2, 2},  {6, 3, 2},
                          {7, 3, 3},   {7, 124, 3}, {7, 135, 3}, {7, 136, {}}, {7, 1, {}}, {8, 3, {}}};
    for (const auto& k : cases)
        EXPECT_EQ(pick(k.tool, k.material), k.cue) << k.tool << " on " << k.material;
    // Material 3 followed by 124 to 135 makes 13 ids. Vector equality compares their order too.
    std::vector<MaterialId> wood{3};
    for (MaterialId id = 124; id <= 135; ++id)
        wood.push_back(id);
    EXPECT_EQ(t.tool_cues[3].materials, wood);
    EXPECT_EQ(bac::material_family(2), (std::vector<MaterialId>{2, 136}));
    EXPECT_EQ(t.tool_cues[3].cue.variants.size(), 5u);
    // Rising and sinking share their recordings, and the speeds 1.0 and 1.7 tell them apart.
    EXPECT_EQ(t.swim_rise.variants, t.swim_sink.variants);
    EXPECT_EQ(t.swim_rise.speed, 1.0f);
    EXPECT_EQ(t.swim_sink.speed, 1.7f);
    EXPECT_EQ(t.ice_splash.speed, 0.88f);
    EXPECT_EQ(t.fire_crackle.range_m, 18.0f);
    EXPECT_EQ(t.cracked_ice, 224);
    EXPECT_EQ(t.pickups.at(1).keys, (std::vector<std::string>{"stick", "log", "wood", "plank"}));
    EXPECT_EQ(t.fire_ignite.variants.at(0), fs::path("/a/scenario/fire-ignite-match.ogg"));
}

} // namespace
