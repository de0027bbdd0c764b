#pragma once
// The listener's own breathing: a "quarn-breathing" worker with its own output keeps one loop per
// breathing sound and cross-fades them with a 0.7 s time constant as the window thread's state
// byte changes, playing a sound's accent once on each entry into its state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_client/audio/ambience_worker.hpp>
#include <quarn_client/audio/audio_output.hpp>
#include <quarn_client/audio/sound_decoder.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

enum class BreathingState : std::uint8_t { Calm = 0, Exerted = 1, Exhausted = 2 };

/// 1 Exerted, 2 Exhausted, every other byte Calm.
BreathingState breathing_state_from_byte(std::uint8_t byte);
/// The variant's name.
std::string_view to_string(BreathingState state);

/// The state byte, written by the window thread and read by the worker; the worker ends once it
/// holds the only reference.
using BreathingStateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

/// Every tick the worker sleeps this long.
inline constexpr std::chrono::milliseconds kBreathingTick{25};

/// The handle the window application keeps.
struct BreathingPlayer {
    BreathingStateCell state;
    VolumeCell volume;

    /// Starts a detached worker on the default device at clamp(default_volume, 0, 1); none when
    /// QUARN_AUDIO is "0", no sound has a loop or an accent, or the thread cannot start.
    static std::optional<BreathingPlayer> start(const std::vector<audio::BreathingSound>& sounds,
                                                float default_volume);
    /// The same on the outputs of `factory`.
    static std::optional<BreathingPlayer> start(const std::vector<audio::BreathingSound>& sounds,
                                                float default_volume, AudioOutputFactory factory);

    void set_state(BreathingState s) { state->store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
};

struct BreathingSinkError {
    /// The recording's refusal, its text unchanged.
    struct Sound {
        SoundError error;
        friend bool operator==(const Sound&, const Sound&) = default;
    };
    /// The output's refusal, its text unchanged.
    struct Output {
        AudioOutputError error;
        friend bool operator==(const Output&, const Output&) = default;
    };
    std::variant<Sound, Output> value;

    std::string message() const;
    friend bool operator==(const BreathingSinkError&, const BreathingSinkError&) = default;
};

/// A new voice playing `path` (endlessly when `looping`) at `volume` from its first sample.
/// QUARN_BREATHING_LOG, read at each call, prints a "loaded" line once the file opens, before
/// decoding. Errors: Sound (Unreadable, the system's message, when the file cannot be opened; else
/// the decoder's), Output.
std::expected<VoiceId, BreathingSinkError> make_breathing_sink(AudioOutput& output, const std::filesystem::path& path,
                                                        bool looping, float volume);

/// The worker's state between ticks, driven by the thread body or by a test's clock.
class BreathingWorker {
public:
    using Clock = std::chrono::steady_clock;

    BreathingWorker(std::unique_ptr<AudioOutput> output, std::vector<audio::BreathingSound> sounds,
                    Clock::time_point now);
    ~BreathingWorker();
    BreathingWorker(const BreathingWorker&) = delete;
    BreathingWorker& operator=(const BreathingWorker&) = delete;

    /// One tick at `now` with the cell's byte and the master volume.
    void tick(std::uint8_t state_byte, float master, Clock::time_point now);

    /// The loop voice and weight of a sound; none while its slot is empty.
    std::optional<VoiceId> loop_voice(std::size_t sound) const { return m_slots[sound].voice; }
    float weight(std::size_t sound) const { return m_slots[sound].weight; }
    std::size_t one_shots() const { return m_one_shots.size(); }

private:
    struct Slot {
        std::optional<VoiceId> voice;
        float weight = 0.0f;
        bool failed = false;
    };
    /// Reports a sound's loop once and keeps it silent for the worker's life.
    void fail_loop(std::size_t sound, const std::string& error);
    std::unique_ptr<AudioOutput> m_output;
    std::vector<audio::BreathingSound> m_sounds;
    std::vector<Slot> m_slots;
    std::vector<VoiceId> m_one_shots;
    BreathingState m_previous = BreathingState::Calm;
    Clock::time_point m_last_tick;
};

/// The thread body: opens its output (a failure warns once and ends) and ticks every 25 ms
/// until it holds the only reference to the state cell.
void breathing_worker(std::vector<audio::BreathingSound> sounds, BreathingStateCell state, VolumeCell volume,
                      const AudioOutputFactory& factory);

/// Exhausted when exhausted; Exerted above 4.5 m/s or below 0.6 endurance; else Calm.
BreathingState choose_breathing_state(float speed, float endurance, bool exhausted);

/// The frame's opt-in QUARN_BREATHING_LOG lines on standard error: one per state change and one
/// a second.
class BreathingLog {
public:
    using Clock = std::chrono::steady_clock;
    /// `enabled`: the variable as read by the application's constructor at `start`.
    BreathingLog(bool enabled, Clock::time_point start);
    /// Records this frame's state and writes the lines that fall due.
    void frame(BreathingState state, float endurance, bool exhausted, float speed, Clock::time_point now);

private:
    bool m_enabled;
    BreathingState m_previous = BreathingState::Calm;
    Clock::time_point m_last_line;
};

} // namespace quarn_client::audio
