#pragma once
// What each redraw of the window application sends the three ambience workers: the volume cells,
// the biome set (recomputed at most every 250 ms, sent when its gain steps change), the weather
// beds (every frame, sent when they change), thunder 0.75 s after a fresh strike, and the cue
// layers (at most every 200 ms). Nothing here waits on a worker.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <quarn_ecology/cover/cover_field.hpp>

#include <quarn_client/audio/ambience_layer.hpp>
#include <quarn_client/audio/ambience_worker.hpp>
#include <quarn_client/audio/bird_song.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

using FrameClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kBiomeRecomputeInterval{250};
inline constexpr std::chrono::milliseconds kCueSendInterval{200};
inline constexpr std::chrono::milliseconds kThunderDelay{750};
/// A strike older than this, in the weather state's units, brings no thunder.
inline constexpr std::uint64_t kThunderMaxAge = 120;
/// A cue whose level is not above this is not heard.
inline constexpr float kCueAudibleLevel = 0.02f;

/// The biome worker's master volume: the nature volume in [0, 1], 0 while muted.
float biome_volume(float nature_volume, bool muted);

/// The weather worker's master volume: clamp((0.25 + 0.75 e1) x volume x (1 - 0.93 e2), 0, 1)
/// for the two environment values e1 and e2 in 0..1; 0 while muted.
float weather_master_volume(float weather_volume, float e1, float e2, bool muted);

/// Stores a volume into a worker's cell.
void store_volume(const AudioWorkerHandle& handle, float volume);

/// The biome set's pacing and change test. The frame asks due() and, when true, computes the
/// set and offers it.
class BiomeFeed {
public:
    /// True every frame while a biome sound is chosen, else 250 ms after the last computation (or
    /// before the first).
    bool due(FrameClock::time_point now, bool chosen_bed) const;

    /// Takes a set computed at `now` and sends it when its stepped form differs from the last
    /// one sent. Full: the next frame recomputes. Worker gone: warns once and drops the handle.
    void offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set, FrameClock::time_point now);

private:
    std::optional<FrameClock::time_point> m_last_computed;
    std::vector<SteppedLayer> m_last_sent;
};

/// The set of a chosen biome sound: the class's bed alone at 1.0, empty when it has none.
LayerSet chosen_bed_layers(const audio::AudioCatalogue& catalogue, std::size_t terrain_class);

/// How much of the biome ambience the weather leaves: 1 - 0.65 m / 65535 for the larger weather
/// level m of a known weather state while no biome sound is chosen, else 1.
float biome_weather_factor(std::optional<std::uint16_t> weather_level, bool chosen_bed);

/// What the frame knows when it recomputes the biome set.
struct BiomeFrameInputs {
    std::optional<std::size_t> chosen_bed;        ///< the class picked with "Next biome sound"
    std::optional<std::array<double, 3>> listener; ///< metres
    std::uint32_t climate_side = 0;                ///< 0: no climate field
    const quarn_ecology::cover::CoverField* cover = nullptr; ///< none: nothing decoded
    std::optional<std::uint16_t> weather_level;    ///< the larger of the two levels; none: no weather yet
    std::optional<double> nearest_bird_m;          ///< the nearest creature of a bird species
};

/// One recomputation of the biome set: advances the bird-song timer, then the chosen bed alone,
/// or the layers around the listener finished by the wildlife layer, or nothing when the
/// listener, the climate field or its decoded cover is missing.
LayerSet biome_frame_layers(const BiomeFrameInputs& in, const audio::AudioCatalogue& catalogue,
                            BirdSongTimer& timer, FrameClock::time_point now);

/// The weather beds of the current kind whose window [min_level, max_level) holds level / 65535,
/// each at its gain; High wind and Blizzard (4, 5) scaled by clamp(0.3 + 0.7 wind, 0, 1); every
/// gain rounded to twentieths.
LayerSet weather_bed_layers(std::span<const audio::WeatherBed> beds, std::uint8_t kind, std::uint16_t level,
                            float wind);

/// The weather set's change test: sent when it differs exactly from the last one sent; a refused
/// set is dropped and offered again by the next frame.
class WeatherFeed {
public:
    void offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set);

private:
    LayerSet m_last_sent;
};

/// A lightning strike of the replicated weather: its identifying pair and age.
struct LightningStrike {
    std::pair<std::uint64_t, std::uint64_t> id;
    std::uint64_t age = 0;
};

/// The age of a strike from two values of the weather state: now - at, 0 when at is later.
std::uint64_t strike_age(std::uint64_t now, std::uint64_t at);

/// One pending thunder at most: a new recent strike schedules the recording 0.75 s later (a
/// newer one replaces it); when due it is played, or dropped while weather sound is muted.
class ThunderSchedule {
public:
    void observe(std::optional<LightningStrike> strike, bool muted, const std::filesystem::path& thunder,
                 FrameClock::time_point now);

    /// The recording to play now, if one is due and not muted; a due thunder is taken either way.
    std::optional<std::filesystem::path> take_due(FrameClock::time_point now, bool muted);

private:
    std::optional<std::pair<std::uint64_t, std::uint64_t>> m_last_handled;
    std::optional<std::pair<std::filesystem::path, FrameClock::time_point>> m_pending;
};

/// A looping cue: its first recording and its level computed by the frame.
struct CueLevel {
    std::filesystem::path path;
    float level = 0.0f;
};

/// The cues above 0.02 at min(level, 1).
LayerSet cue_layers(std::span<const CueLevel> cues);

/// The cue set's pacing (200 ms after the last successful send) and stepped change test; a
/// refused set is dropped and retried by a later frame.
class CueFeed {
public:
    void offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set, FrameClock::time_point now);

private:
    std::optional<FrameClock::time_point> m_last_sent_at;
    std::vector<SteppedLayer> m_last_sent;
};

} // namespace quarn_client::audio
