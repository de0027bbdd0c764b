#pragma once
// Bird song comes and goes: a timer switches song on for a few seconds and off for a pause that is
// short while a bird is near and long otherwise; while a song plays the biome set gains a bird
// loop in front or its own birdsong beds become audible, and between songs those beds are silent.

#include <chrono>
#include <cstdint>
#include <optional>

#include <quarn_client/audio/ambience_layer.hpp>
#include <quarn_client/audio/audio_rng.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

/// A bird of the catalogue's bird species nearer than this, in metres, shortens the pauses.
inline constexpr double kBirdTriggerRangeM = 60.0;

struct BirdSongTimer {
    using Clock = std::chrono::steady_clock;

    Clock::time_point next_switch{};
    AudioRng rng;
    std::uint64_t variant = 0; ///< drawn at the start of each song; chooses what sings
    bool singing = false;

    /// The timer at start-up: seeded from the wall clock's nanoseconds since the Unix epoch
    /// (negative: before the epoch), the first song 4 to 15 s after `now`.
    static BirdSongTimer start(Clock::time_point now, std::int64_t wall_clock_ns);

    /// Advances the timer and returns whether a song plays. Two draws start a song (the variant,
    /// then its length of 3 to 8 s), one ends it (the pause: 4 to 15 s while `trigger`, else
    /// 40 to 120 s); with `trigger` a pause ends within 15 s.
    bool update(Clock::time_point now, bool trigger);
};

/// Whether `path` is the bed of a class whose bird-bed flag is set (paths compared as paths).
bool is_bird_bed(const audio::AudioCatalogue& catalogue, const std::filesystem::path& path);

/// Finishes a set of ambience_layers: at most four layers out when at most four came in.
LayerSet mix_in_wildlife_layer(LayerSet layers, const audio::AudioCatalogue& catalogue,
                               const BirdSongTimer& timer, bool singing, float bird_level, float floor);

/// The frame's trigger: the nearest bird is known and nearer than 60 m.
bool bird_trigger(std::optional<double> nearest_bird_m);

/// 0.15 + 0.85 x clamp((60 - d) / 45, 0, 1) for the nearest bird at d metres; 0.15 with none.
float bird_level(std::optional<double> nearest_bird_m);

/// The loudest a bird loop may get without a birdsong bed: the weather factor while triggered.
float bird_floor(bool trigger, float weather_factor);

} // namespace quarn_client::audio
