// The recordings the build makes, read back through the catalogue beside the program.

#include <brimlet/audio_catalogue.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <quarn_client/audio/footsteps.hpp>

namespace {

namespace fs = std::filesystem;

// Only the first channel's samples are kept. The channel count is stored beside them so that a
// caller can insist on mono.
struct Decoded {
    long rate = 0;
    int channels = 0;
    std::vector<float> mono;
};

// Reads the whole file into memory and returns nothing if it cannot be opened or any part of it
// fails to decode. Once the file is open, each way out has to call ov_clear, which also closes it.
std::optional<Decoded> recordings_test_decode(const fs::path& path) {
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0)
        return std::nullopt;
    Decoded d;
    const vorbis_info* info = ov_info(&vf, -1);
    d.rate = info->rate;
    d.channels = info->channels;
    for (;;) {
        float** pcm = nullptr;
        int section = 0;
        // Returns the samples per channel, at most 4096 and often fewer, so a short read is not
        // the end. Zero marks the end of the file and a negative value an error.
        const long n = ov_read_float(&vf, &pcm, 4096, &section);
        if (n < 0) {
            ov_clear(&vf);
            return std::nullopt;
        }
        if (n == 0)
            break;
        // The samples lie in the decoder's own buffers, which the next read reuses, so they are
        // copied now.
        d.mono.insert(d.mono.end(), pcm[0], pcm[0] + n);
    }
    ov_clear(&vf);
    return d;
}

// Gathers the paths from each part of the catalogue, skipping optional ones that are unset. A
// recording used in several places counts once because of the set. A new catalogue field or cue
// must be added here too, or its recordings escape the checks below.
std::set<fs::path> recordings_test_paths(const brimlet::audio_catalogue::AudioCatalogue& c) {
    std::set<fs::path> out;
    const auto add = [&](const auto& paths) { out.insert(paths.begin(), paths.end()); };
    for (const auto& s : c.footsteps.surfaces)
        for (const auto* p : {&s.walk, &s.run, &s.brush})
            if (*p)
                out.insert(**p);
    for (const auto& b : c.ambience_beds)
        if (b)
            out.insert(*b);
    add(c.bird_songs);
    for (const auto& w : c.weather_beds)
        out.insert(w.path);
    out.insert(c.thunder);
    for (const auto& r : c.creature_sounds) {
        add(r.sounds);
        add(r.group_sounds);
    }
    for (const auto& b : c.breathing)
        for (const auto* p : {&b.loop_path, &b.accent})
            if (*p)
                out.insert(**p);
    const auto& t = c.cues;
    for (const auto* cue : {&t.fire_crackle, &t.fire_ignite, &t.fire_flare, &t.fire_out, &t.ice_creak, &t.ice_crack,
                            &t.ice_break_through, &t.ice_splash, &t.cold_gasp, &t.underwater, &t.tree_fall,
                            &t.note_unfold, &t.door_open, &t.door_latch, &t.door_close, &t.swim_rise,
                            &t.swim_sink, &t.teeth_chatter, &t.hurt, &t.death_fall, &t.heartbeat_slow,
                            &t.heartbeat_fast, &t.ui_click})
        add(cue->variants);
    for (const auto& tc : t.tool_cues)
        add(tc.cue.variants);
    for (const auto& p : t.pickups)
        add(p.cue.variants);
    return out;
}

TEST(Recordings, EveryCataloguedFileDecodes) {
    // The fallback folder is the one the build fills.
    const auto catalogue = brimlet::audio_catalogue::audio_catalogue(fs::path("/nonexistent/brimlet-client"));
    const auto paths = recordings_test_paths(catalogue);
    // Counts distinct files, so adding a recording changes this number while reusing one does not.
    EXPECT_EQ(paths.size(), 86u);
    for (const auto& p : paths) {
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        const auto d = recordings_test_decode(p);
        ASSERT_TRUE(d.has_value()) << p;
        EXPECT_EQ(d->rate, 44100) << p;
        EXPECT_EQ(d->channels, 1) << p;
        double peak = 0;
        for (const float s : d->mono)
            peak = std::max(peak, static_cast<double>(std::fabs(s)));
        // The peak rules out recordings that decode well but are silent or nearly so.
        EXPECT_GT(peak, 0.05) << p;
        // Eight seconds are 352800 samples; the extra 4096 allow a slight overrun.
        EXPECT_LE(d->mono.size(), 8u * 44100u + 4096u) << p;
    }
}

TEST(Recordings, LoopsJoinWithoutAClick) {
    const auto catalogue = brimlet::audio_catalogue::audio_catalogue(fs::path("/nonexistent/brimlet-client"));
    std::set<fs::path> loops;
    for (const auto& b : catalogue.ambience_beds)
        if (b)
            loops.insert(*b);
    for (const auto& w : catalogue.weather_beds)
        loops.insert(w.path);
    // Beds count as loops whatever their file name; other recordings are recognised by the suffix.
    // One found both ways is tested once.
    for (const auto& p : recordings_test_paths(catalogue))
        if (p.stem().string().ends_with("-loop"))
            loops.insert(p);
    // Without a minimum, the test would pass with no loops found at all.
    EXPECT_GE(loops.size(), 18u);
    for (const auto& p : loops) {
        const auto d = recordings_test_decode(p);
        ASSERT_TRUE(d.has_value() && d->mono.size() > 2) << p;
        // The step across the join is no larger than the largest step inside the recording.
        float largest = 0;
        for (std::size_t i = 1; i < d->mono.size(); ++i)
            largest = std::max(largest, std::fabs(d->mono[i] - d->mono[i - 1]));
        // Playback goes from the last sample to the first. If the largest inner step is 0.02, ends
        // of 0.010 and -0.005 pass with a step of 0.015.
        EXPECT_LE(std::fabs(d->mono.front() - d->mono.back()), largest) << p;
    }
}

TEST(Recordings, FootstepsCutIntoSteps) {
    const auto catalogue = brimlet::audio_catalogue::audio_catalogue(fs::path("/nonexistent/brimlet-client"));
    for (const auto& s : catalogue.footsteps.surfaces) {
        ASSERT_TRUE(s.walk.has_value()) << s.name;
        // A surface must have a walk recording, while the run is optional and skipped when unset.
        for (const auto* p : {&s.walk, &s.run}) {
            if (!*p)
                continue;
            const auto d = recordings_test_decode(**p);
            ASSERT_TRUE(d.has_value()) << **p;
            // The rate is given as a constant, which holds because the decoding test requires
            // 44100 Hz of these same files.
            const auto spans = quarn_client::audio::find_step_onsets(d->mono, 44100);
            EXPECT_GE(spans.size(), 6u) << **p;
        }
    }
}

} // namespace
