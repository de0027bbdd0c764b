#pragma once
// Footsteps: recordings of walking cut into single steps, the "quarn-footsteps" worker that
// plays one step per footfall request on its own output, and the window frame's side that
// decides when a foot touches the ground and which surface it sounds like.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/channel.hpp>

#include <quarn_client/audio/ambience_worker.hpp>
#include <quarn_client/audio/audio_output.hpp>
#include <quarn_client/audio/sound_decoder.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

/// One step's samples [start, end) in a mono recording.
struct StepSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const StepSpan&) const = default;
};

/// The steps of a mono recording in increasing start order, found from its 5 ms loudness
/// envelope: loud blocks (at least 0.12 of the peak) open a step, the 30th quiet block in a row
/// closes it; a step gets 10 ms before and 50 ms after, is kept from 60 ms and cut at 700 ms.
std::vector<StepSpan> find_step_onsets(std::span<const float> mono, std::uint32_t rate);

/// One xorshift step (13, 7, 17) of a state that is never 0; returns the new state.
std::uint64_t xorshift_next(std::uint64_t& state);

/// The steps cut from one recording.
struct StepSet {
    std::vector<std::vector<float>> steps; ///< never empty
    std::uint32_t sample_rate = 0;
    std::optional<std::size_t> last_played;

    /// Picks a step (never the last one again while there are two or more) and renders it as a
    /// stereo buffer at the pitch's rate with a constant-power pan and 2 ms / 40 ms fades; one
    /// xorshift step of `rng`. Returns the step's index.
    std::size_t render_step_into(std::uint64_t& rng, float pitch, float gain, float pan, Pcm& out);
    std::pair<std::size_t, Pcm> render_step(std::uint64_t& rng, float pitch, float gain, float pan);
};

struct StepRecordingError {
    /// The decoder's refusal, its text unchanged.
    struct Sound {
        SoundError error;
        friend bool operator==(const Sound&, const Sound&) = default;
    };
    /// "no steps found in recording"
    struct NoSteps {
        friend constexpr bool operator==(const NoSteps&, const NoSteps&) = default;
    };
    std::variant<Sound, NoSteps> value;

    std::string message() const;
    friend bool operator==(const StepRecordingError&, const StepRecordingError&) = default;
};

/// Decodes a recording, mixes it to mono and cuts it into steps. Errors: Sound (decode_mono's,
/// so the system's message alone when it cannot be opened), NoSteps.
std::expected<StepSet, StepRecordingError> load_step_recording(const std::filesystem::path& path);

/// The recordings one worker has cut, by path (compared after lexical normalisation); a failure
/// is remembered and never tried again.
class StepCache {
public:
    /// The cached set, loaded on first use; none for a recording that failed (reported once at
    /// info level with the surface's name). QUARN_FOOTSTEP_LOG, read at each load, prints one line
    /// per recording cut.
    StepSet* get_or_load(const std::filesystem::path& path, std::string_view surface);

private:
    std::map<std::filesystem::path, std::optional<StepSet>> m_sets;
};

/// One footfall, sent from the window thread.
struct FootstepRequest {
    std::uint64_t surface = 0; ///< index into the footstep table
    float volume = 1.0f;       ///< this footfall's gain
    float pan = 0.0f;          ///< -1 left .. +1 right
    bool running = false;
};

inline constexpr std::size_t kFootstepChannelCapacity = 16;
/// Steps sounding at once; a step finding every voice busy is dropped.
inline constexpr std::size_t kFootstepVoices = 16;

/// What the window application keeps; dropping it ends the worker.
struct FootstepWorkerHandle {
    quarn_core::Sender<FootstepRequest> requests;
    VolumeCell volume;

    /// Never blocks. False only once the worker has ended; a request finding 16 waiting is
    /// dropped and still counts as sent.
    bool send(const FootstepRequest& request);
};

/// The seed of a worker's random state: wall-clock nanoseconds since the epoch with the lowest
/// bit set; 1 before the epoch.
std::uint64_t footstep_seed(std::int64_t nanoseconds_since_epoch);

/// The worker's playing side: turns each request into a step (and its layer) on its output.
class FootstepPlayer {
public:
    FootstepPlayer(std::unique_ptr<AudioOutput> output, std::vector<audio::FootstepSurface> surfaces,
                   std::uint64_t seed, bool log_steps);

    /// Plays one request at the master volume; nothing, not even a load, at a master of 0 or less.
    void play(const FootstepRequest& request, float master);

    std::uint64_t rng() const { return m_rng; }
    AudioOutput& output() { return *m_output; }

private:
    /// A voice that has finished, or a new one while the pool has room; none when all are busy.
    std::optional<VoiceId> free_voice();
    void start(const Pcm& buffer);

    std::unique_ptr<AudioOutput> m_output;
    std::vector<audio::FootstepSurface> m_surfaces;
    StepCache m_cache;
    std::uint64_t m_rng;
    bool m_log_steps;
    std::vector<VoiceId> m_voices;
    Pcm m_buffer;
};

struct FootstepWorker {
    /// Starts a detached "quarn-footsteps" worker on the default device at clamp(default_volume,
    /// 0, 1); none when QUARN_AUDIO is "0", the table is empty or the thread cannot start.
    static std::optional<FootstepWorkerHandle> start(const audio::AudioCatalogue& catalogue, float default_volume);
    /// The same on the outputs of `factory`.
    static std::optional<FootstepWorkerHandle> start(const audio::AudioCatalogue& catalogue, float default_volume,
                                                     AudioOutputFactory factory);
};

/// The worker's thread body: opens its output (a failure warns once and ends), then plays each
/// request until every sender is gone.
void footstep_worker(quarn_core::Receiver<FootstepRequest> requests, std::vector<audio::FootstepSurface> surfaces,
                     VolumeCell volume, const AudioOutputFactory& factory);

/// The footstep surface of a footfall: snow from the threshold, else water when wading, else the
/// ground material's surface, else 0.
std::size_t sample_for(const audio::FootstepSounds& sounds, std::optional<quarn_voxel::MaterialId> material,
                       float snow_depth, bool wading);

struct SpatialGain {
    float gain = 0.0f;
    float pan = 0.0f;
};

/// Gain (1 - d/32)^2 and pan lateral/d of another walker at horizontal distance d; none from
/// 32 m and for a non-finite input.
std::optional<SpatialGain> spatial_gain_pan(float distance, float lateral);

/// Writes the footstep volume setting into the worker's cell, clamped to 0..1 (0 when not finite).
void store_footstep_volume(FootstepWorkerHandle& handle, float setting);

/// What the frame knows of the terrain under the walkers, read under the replica's lock.
class FootfallWorld {
public:
    virtual ~FootfallWorld() = default;
    /// The material of a solid terrain cell (0.25 m cells); none for a cell that is not solid.
    virtual std::optional<quarn_voxel::MaterialId> solid_material(std::int64_t x, std::int64_t y,
                                                                  std::int64_t z) const = 0;
    /// Metres of snow over a ground cell.
    virtual float snow_depth(std::int64_t x, std::int64_t y, std::int64_t z) const = 0;
    /// Whether column water stands at a point.
    virtual bool water_at(const std::array<double, 3>& point) const = 0;
};

enum class WalkerContact : std::uint8_t { Grounded, Airborne, NotReported };

/// One walker of a frame: key 0 is the local player, others are players by id.
struct Walker {
    std::uint64_t key = 0;
    std::array<double, 3> position{};
    std::array<float, 3> velocity{}; ///< y up
    WalkerContact contact = WalkerContact::NotReported;
    bool suppressed = false;
};

/// The frame's footfall update: per-walker stride accumulators that send a request per footfall.
class FootfallTracker {
public:
    /// `log_footfalls`: QUARN_FOOTSTEP_LOG as read by the application's constructor.
    FootfallTracker(audio::FootstepSounds sounds, bool log_footfalls);

    /// One frame: `dt` (capped at 0.1 s) since the previous update, the listener (the local
    /// player's predicted position) and the view's heading angle; `world` null while the replica
    /// is busy or has no terrain. A send that fails warns once and drops the handle.
    void update(std::span<const Walker> walkers, float dt, const std::optional<std::array<double, 3>>& listener,
                double yaw, const FootfallWorld* world, std::optional<FootstepWorkerHandle>& handle);

    /// Whether a walker has an accumulator (for tests of the frame).
    bool tracks(std::uint64_t key) const { return m_phases.contains(key); }

private:
    struct Phase {
        float metres = 0.0f;
        bool started = false;
    };
    audio::FootstepSounds m_sounds;
    bool m_log;
    std::unordered_map<std::uint64_t, Phase> m_phases;
};

} // namespace quarn_client::audio
