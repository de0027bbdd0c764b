#pragma once
// Voices as OpenAL Soft sources. Each output owns its device and context and binds the context to
// the thread that opened it, so every worker thread talks to its own device; the output is used
// on that thread only. Sources play with their channels routed straight to the output channels,
// so the stereo buffers of one-shots come out as rendered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <quarn_client/audio/audio_output.hpp>
#include <quarn_client/audio/audio_output_error.hpp>

namespace quarn_client::audio {

class OpenAlOutput final : public AudioOutput {
public:
    /// The system's default device. Errors: NoThreadContexts, NoDevice, NoContext, NoUnmixedFloat.
    static std::expected<std::unique_ptr<OpenAlOutput>, OpenAlOpenError> open_default();

    /// A loopback device whose stereo f32 frames at `rate` only render() produces. Errors as
    /// open_default's but NoDevice, and NoLoopback, NoLoopbackDevice, LoopbackFormat.
    static std::expected<std::unique_ptr<OpenAlOutput>, OpenAlOpenError> open_loopback(std::uint32_t rate);

    ~OpenAlOutput() override;
    OpenAlOutput(const OpenAlOutput&) = delete;
    OpenAlOutput& operator=(const OpenAlOutput&) = delete;

    /// Error: NoVoice.
    std::expected<VoiceId, AudioOutputError> create_voice() override;
    void set_volume(VoiceId voice, float volume) override;
    /// Errors: BufferLoad, BufferPlay.
    std::expected<void, AudioOutputError> append(VoiceId voice, const Pcm& buffer) override;
    /// Error: StreamPlay.
    std::expected<void, AudioOutputError> append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) override;
    bool playing(VoiceId voice) const override;
    void stop(VoiceId voice) override;
    std::vector<StreamFailure> pump() override;

    /// The next `frames` interleaved stereo frames of a loopback device.
    std::vector<float> render(std::size_t frames);

private:
    struct State;
    explicit OpenAlOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// The factory of the workers: the default device. Error: Open, with open_default's error.
AudioOutputFactory default_output_factory();

} // namespace quarn_client::audio
