#pragma once
// The frame's sound: the audio workers the application starts and what each frame sends them —
// the weather beds and thunder, the biome ambience, footsteps, creature calls, cues and their
// loops, and the breathing state. Every decision is made on the window thread; the workers only
// play what they receive, and a worker found gone is dropped while the frame goes on.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quarn_client/audio/ambience_worker.hpp>
#include <quarn_client/audio/bird_song.hpp>
#include <quarn_client/audio/breathing.hpp>
#include <quarn_client/audio/creature_sounds.hpp>
#include <quarn_client/audio/footsteps.hpp>
#include <quarn_client/audio/frame_feeds.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/audio/cues.hpp>
#include <quarn_client/window/hud/meter.hpp>
#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/cover/encoded_cover_field.hpp>
#include <quarn_protocol/weather_snapshot.hpp>

namespace quarn_client::audio {

/// The default volumes of the workers.
inline constexpr float kAmbienceVolume = 0.2f;
inline constexpr float kWeatherVolume = 0.3f;
inline constexpr float kCueVolume = 0.9f;
inline constexpr float kFootstepVolume = 0.5f;
inline constexpr float kBreathingVolume = 0.6f;

/// The five workers, each absent when it could not start (or audio is off) or once it has gone.
struct AudioWorkers {
    std::optional<AudioWorkerHandle> ambience;
    std::optional<AudioWorkerHandle> weather;
    std::optional<AudioWorkerHandle> cues;
    std::optional<FootstepWorkerHandle> footsteps;
    std::optional<BreathingPlayer> breathing;
};

/// Starts the workers in their order: ambience, footsteps, breathing, weather, and the cue worker
/// only when the catalogue's cue table has cue sounds. `output` replaces the default audio device.
AudioWorkers start_audio_workers(const AudioCatalogue& catalogue, const AudioOutputFactory& output);

/// Whether `folder` or a folder below it holds an Ogg Vorbis recording (a ".ogg" file).
bool holds_recordings(const std::filesystem::path& folder);

/// 1 − 0.65 × max(A, B) / 65535 with a weather block and no forced layer, else 1.
float weather_muffle(const std::optional<quarn_protocol::WeatherSnapshot>& weather, bool forced_layer);

/// A gain cell's value: clamped to 0..1, 0 when not finite.
float gain_cell_value(float gain);

/// The prompt's sounds: "Open" a door-open and a latch sound, "Close" a door-close sound, "Pick
/// up …" the item's pick-up sound (leading "E"s and white space removed first); else none.
std::vector<CueOneShot> prompt_cues(const SoundCueTable& table, CueRandom& random, std::string_view prompt);

/// The sound state of the application between frames.
struct FrameSound {
    FrameSound() = default;
    /// Drops the workers and waits briefly for their threads, so that none touches the audio
    /// library while the process tears it down.
    ~FrameSound();
    FrameSound(const FrameSound&) = delete;
    FrameSound& operator=(const FrameSound&) = delete;

    /// A world reset: no thunder waits and the last strike is forgotten.
    void world_reset() { thunder = {}; }

    // The volumes, mutes and the forced bed are the admin panel's settings, read every frame.
    AudioWorkers workers;
    /// The renderer's weather exposure, underwater blend and weather level after the last render.
    float exposure = 1.0f;
    float underwater = 0.0f;
    float weather_level = 0.0f;

    WeatherFeed beds;
    ThunderSchedule thunder;
    BiomeFeed biome;
    CueFeed cue_loops;
    /// The climate field last received (none: no field) and its decoded cover.
    std::optional<quarn_ecology::cover::EncodedCoverField> climate;
    std::optional<quarn_ecology::cover::CoverField> climate_cover;
    BirdSongTimer birds;
    CreatureCallState calls;
    std::optional<FootfallTracker> footfalls;
    // The frame's lists, reused so that a frame allocates nothing for them.
    std::vector<Walker> walkers;
    std::vector<HeardCreature> heard;
    std::vector<quarn_protocol::WorldItem> items;
    /// The wading point of each walker (0.05 m over the feet) and whether water stands there.
    std::vector<std::pair<std::array<double, 3>, bool>> water_points;

    /// The content's cue table, which the cues play from.
    SoundCueTable cues;
    CueRandom cue_random;
    FireCueState fires;
    BodyCueState body;
    /// A tool hit that sounded: when it was requested and the hit cell's centre, so that a part
    /// splitting off the terrain soon after is heard as the tree it felled.
    struct HitConfirmation {
        InteractiveClock::time_point requested{};
        std::array<double, 3> centre{};
    };
    std::optional<HitConfirmation> hit_confirmation;
    std::optional<InteractiveClock::time_point> creak_due;
    std::optional<InteractiveClock::time_point> stroke_due;
    /// The fires' crackle at the listener, kept over frames that find the replica busy.
    float crackle = 0.0f;
    bool submerged_last = false;
    bool message_last = false;
    std::optional<InteractiveClock::time_point> ice_break_at;

    std::optional<BreathingLog> breathing_log;
    /// The endurance meter of the latest predicted state, handed to the HUD every frame.
    std::optional<window::hud::HudMeter> meter;
    /// Warnings already given, so each is given once.
    bool footsteps_warned = false;
};

} // namespace quarn_client::audio
