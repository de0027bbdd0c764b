/*
 * Decides when birds sing and works that into a set of ambience layers. The timer alternates
 * between silence and song for random spells, and update moves it on and tells whether song is due
 * now. mix_in_wildlife_layer then uses the timer's variant to pick either a song recording or the
 * bird beds already among the layers. The small functions at the end turn the nearest bird's
 * distance and the weather into the trigger, level and floor.
 */
#include <quarn_client/audio/bird_song.hpp>

#include <algorithm>

namespace quarn_client::audio {

namespace {

using namespace std::chrono_literals;

void start_song(BirdSongTimer& t, BirdSongTimer::Clock::time_point now) {
    t.singing = true;
    t.variant = t.rng.next_u64();
    t.next_switch = now + t.rng.duration_between(3.0f, 8.0f);
}

} // namespace

BirdSongTimer BirdSongTimer::start(Clock::time_point now, std::int64_t wall_clock_ns) {
    BirdSongTimer t;
    t.next_switch = now;
    // A negative wall clock gives the fixed seed, so the draws are then the same on each start.
    t.rng.state = wall_clock_ns >= 0 ? static_cast<std::uint64_t>(wall_clock_ns) ^ quarn_core::kSplitMixGamma
                                     : quarn_core::kSplitMixGamma;
    t.next_switch = now + t.rng.duration_between(4.0f, 15.0f);
    return t;
}

bool BirdSongTimer::update(Clock::time_point now, bool trigger) {
    if (trigger && !singing) {
        // A trigger can only bring the next song nearer: with 100 s left it becomes 15 s, with 5 s
        // left it stays 5 s. Because of the minimum, repeated calls do not push it back.
        next_switch = std::min(next_switch, now + 15s);
        if (now < next_switch)
            return false;
        start_song(*this, now);
        return true;
    }
    if (now < next_switch)
        return singing;
    if (singing) {
        singing = false;
        // With a bird near, the pause is 4 to 15 s; otherwise it is 40 to 120 s.
        next_switch = now + (trigger ? rng.duration_between(4.0f, 15.0f) : rng.duration_between(40.0f, 120.0f));
        return false;
    }
    start_song(*this, now);
    return true;
}

bool is_bird_bed(const audio::AudioCatalogue& catalogue, const std::filesystem::path& path) {
    // The two lists are matched by index, so the shorter one sets the bound.
    const auto n = std::min(catalogue.ambience_beds.size(), catalogue.bird_beds.size());
    for (std::size_t i = 0; i < n; ++i)
        if (catalogue.bird_beds[i] && catalogue.ambience_beds[i] && same_sound_path(*catalogue.ambience_beds[i], path))
            return true;
    return false;
}

LayerSet mix_in_wildlife_layer(LayerSet layers, const audio::AudioCatalogue& catalogue,
                               const BirdSongTimer& timer, bool singing, float bird_level, float floor) {
    std::vector<bool> bird(layers.size());
    float loudest_bird_bed = 0.0f;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        bird[i] = is_bird_bed(catalogue, layers[i].path);
        if (bird[i])
            loudest_bird_bed = std::max(loudest_bird_bed, layers[i].gain);
    }

    // One choice past the loops lets the birdsong beds themselves sing; it exists only while one
    // of them is audible.
    const std::size_t n = catalogue.bird_songs.size();
    // With no recordings and no audible bed m would be 0 and the modulo undefined. Forced to 1, it
    // gives choice 0, which equals n, so no recording is added.
    std::size_t m = loudest_bird_bed > 0.0f ? n + 1 : n;
    if (m == 0)
        m = 1;
    // The variant holds for a whole song, but m follows the beds. With three recordings, variant 7
    // picks the beds (7 % 4 = 3) while one is audible and recording 1 (7 % 3) when none is.
    const std::size_t choice = static_cast<std::size_t>(timer.variant % m);

    const float beds_sing = singing && choice == n ? bird_level : 0.0f;
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (bird[i])
            layers[i].gain *= beds_sing;
    // The loudest bed was measured before the scaling above, so a recording can take over its
    // loudness while the beds themselves are muted.
    const float g = std::max(loudest_bird_bed, floor);

    // Written as a negation so that a NaN gain is removed too.
    std::erase_if(layers, [](const AmbienceLayer& l) { return !(l.gain >= 0.02f); });

    if (singing && choice < n) {
        const float d = bird_level * g;
        if (d >= 0.02f) {
            // The song goes in first, and the last layer makes room for it, so a list of four
            // stays at four.
            if (layers.size() > 3)
                layers.pop_back();
            layers.insert(layers.begin(), AmbienceLayer{catalogue.bird_songs[choice], d});
        }
    }
    return layers;
}

bool bird_trigger(std::optional<double> nearest_bird_m) {
    return nearest_bird_m && *nearest_bird_m < kBirdTriggerRangeM;
}

float bird_level(std::optional<double> nearest_bird_m) {
    if (!nearest_bird_m)
        return 0.15f;
    const auto d = static_cast<float>(*nearest_bird_m);
    // The level is 1 up to 15 m and falls to 0.15 at 60 m; at 30 m it is 0.15 + 0.85 * 30 / 45,
    // about 0.72.
    return 0.15f + 0.85f * std::clamp((60.0f - d) / 45.0f, 0.0f, 1.0f);
}

float bird_floor(bool trigger, float weather_factor) { return trigger ? weather_factor : 0.0f; }

} // namespace quarn_client::audio
