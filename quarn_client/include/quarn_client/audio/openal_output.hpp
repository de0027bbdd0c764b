#pragma once
// Voices as OpenAL Soft sources. Each output owns its device and context and binds the context to
// the thread that opened it, so every worker thread talks to its own device; the output is used
// on that thread only. Sources play with their channels routed straight to the output channels,
// so the stereo buffers of one-shots come out as rendered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <quarn_client/audio/audio_output.hpp>

namespace quarn_client::audio {

/// Why no output could be opened.
struct OpenAlOpenError {
    /// "the audio library cannot bind a context to one thread"
    struct NoThreadContexts {
        friend constexpr bool operator==(const NoThreadContexts&, const NoThreadContexts&) = default;
    };
    /// "the audio library cannot play f32 buffers unmixed"
    struct NoUnmixedFloat {
        friend constexpr bool operator==(const NoUnmixedFloat&, const NoUnmixedFloat&) = default;
    };
    /// "no audio output device could be opened"
    struct NoDevice {
        friend constexpr bool operator==(const NoDevice&, const NoDevice&) = default;
    };
    /// "the audio library has no loopback device"
    struct NoLoopback {
        friend constexpr bool operator==(const NoLoopback&, const NoLoopback&) = default;
    };
    /// "no loopback audio device could be opened"
    struct NoLoopbackDevice {
        friend constexpr bool operator==(const NoLoopbackDevice&, const NoLoopbackDevice&) = default;
    };
    /// "the loopback device cannot render stereo f32 at <rate> Hz"
    struct LoopbackFormat {
        std::uint32_t rate = 0;
        friend constexpr bool operator==(const LoopbackFormat&, const LoopbackFormat&) = default;
    };
    /// "cannot make an audio context: OpenAL error 0x<code, four hex digits>"
    struct NoContext {
        int code = 0;
        friend constexpr bool operator==(const NoContext&, const NoContext&) = default;
    };
    std::variant<NoThreadContexts, NoUnmixedFloat, NoDevice, NoLoopback, NoLoopbackDevice, LoopbackFormat, NoContext>
        value;

    std::string message() const;
    friend bool operator==(const OpenAlOpenError&, const OpenAlOpenError&) = default;
};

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

    std::expected<VoiceId, std::string> create_voice() override;
    void set_volume(VoiceId voice, float volume) override;
    std::expected<void, std::string> append(VoiceId voice, const Pcm& buffer) override;
    std::expected<void, std::string> append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) override;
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

/// The factory of the workers: the default device.
AudioOutputFactory default_output_factory();

} // namespace quarn_client::audio
