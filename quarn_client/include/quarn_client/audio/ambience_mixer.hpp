#pragma once
// One ambience worker's sound, one step at a time: layer voices that glide to their wanted gains
// (time constant 1.2 s) so that a new set cross-fades with the old one, up to eight spatial
// one-shots and one weather voice, all scaled by the master volume. The worker thread drives it;
// tests drive it on a fake clock and a recording output.

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <quarn_client/audio/ambience_layer.hpp>
#include <quarn_client/audio/audio_output.hpp>

namespace quarn_client::audio {

inline constexpr std::size_t kMaxLayerVoices = 4;
inline constexpr std::size_t kMaxOneShotVoices = 8;
/// Seconds for a layer to cover 1 - 1/e of the way to its target.
inline constexpr float kLayerGlideSeconds = 1.2f;
/// A fading layer at or below this gain is removed.
inline constexpr float kSilentLayerGain = 0.005f;

class AmbienceMixer {
public:
    using Clock = std::chrono::steady_clock;

    struct LayerVoice {
        std::filesystem::path path; ///< the voice's identity
        VoiceId voice = 0;
        float current = 0.0f;
        float target = 0.0f;
    };

    struct OneShotVoice {
        VoiceId voice = 0;
        float gain = 0.0f;
    };

    /// Takes the output and makes its weather voice. Error: the output's refusal of the voice.
    static std::expected<AmbienceMixer, AudioOutputError> open(std::unique_ptr<AudioOutput> output,
                                                               Clock::time_point now);

    AmbienceMixer(AmbienceMixer&&) noexcept = default;
    AmbienceMixer& operator=(AmbienceMixer&&) noexcept = default;
    ~AmbienceMixer();

    /// Re-targets the layer voices to a new set: kept paths glide, missing ones fade out, new ones
    /// fade in (a new one takes the quietest fading voice's slot when four exist).
    void apply_set(const LayerSet& set);

    /// One pass after the wait: drops finished one-shots, starts the requests (each voice at its
    /// volume before it plays), sets every volume from `master`, glides the layers, removes the
    /// silent fading ones and frees the voices of layers whose recording failed while playing.
    /// A one-shot recording that cannot be decoded is reported once and then dropped silently.
    void pass(Clock::time_point now, float master, std::span<const OneShotRequest> one_shots);

    /// Stops every voice (the worker's end).
    void stop_all();

    std::span<const LayerVoice> layer_voices() const { return m_layers; }
    std::span<const OneShotVoice> one_shot_voices() const { return m_one_shots; }
    VoiceId weather_voice() const { return m_weather; }
    AudioOutput& output() { return *m_output; }

private:
    AmbienceMixer(std::unique_ptr<AudioOutput> output, VoiceId weather, Clock::time_point now);
    void start_one_shot(const OneShotRequest& request, float master);
    void drop_failed_layer(const StreamFailure& failure);

    std::unique_ptr<AudioOutput> m_output;
    VoiceId m_weather = 0;
    std::vector<LayerVoice> m_layers;
    std::vector<OneShotVoice> m_one_shots;
    Clock::time_point m_last;
    // Recordings that could not be loaded, per use: each is reported once and not tried again.
    // A layer whose file does not open or decode at its start is tried by every set that names it
    // (the file may yet appear); one that fails while it plays is kept here.
    std::vector<std::filesystem::path> m_failed_layers;
    std::vector<std::filesystem::path> m_failed_sounds;
    std::vector<std::filesystem::path> m_failed_weather;
    // Reused by every one-shot: fresh memory for each would cost more than decoding it.
    Pcm m_decoded;
    Pcm m_rendered;
};

} // namespace quarn_client::audio
