#pragma once
// The seam between an ambience worker and the sound it makes: voices on one output, each with a
// volume, fed whole buffers (one-shots) or an endless stream (looping layers). The worker uses
// the default device; tests use a loopback device whose frames they render, or a recording fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <quarn_client/audio/audio_output_error.hpp>
#include <quarn_client/audio/pcm.hpp>
#include <quarn_client/audio/sound_decoder.hpp>

namespace quarn_client::audio {

using VoiceId = std::uint32_t;

/// A voice whose endless stream could not be read on: it plays out what was read and then
/// nothing, and the stream is not read again.
struct StreamFailure {
    VoiceId voice = 0;
    SoundError error; ///< the decoder's refusal, naming the recording
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    /// A new voice at volume 1 with nothing queued. Error: the output's refusal when no voice can
    /// be made.
    virtual std::expected<VoiceId, AudioOutputError> create_voice() = 0;
    /// The voice's linear volume.
    virtual void set_volume(VoiceId voice, float volume) = 0;
    /// Queues a copy of a whole buffer behind what the voice plays (the caller keeps its buffer
    /// for the next sound). A stereo buffer reaches the two output channels unchanged. Error: the
    /// output's refusal.
    virtual std::expected<void, AudioOutputError> append(VoiceId voice, const Pcm& buffer) = 0;
    /// Makes the voice play `stream` endlessly. Error: the output's refusal.
    virtual std::expected<void, AudioOutputError> append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) = 0;
    /// Whether the voice still has something queued.
    virtual bool playing(VoiceId voice) const = 0;
    /// Stops the voice at once and forgets it.
    virtual void stop(VoiceId voice) = 0;
    /// Refills the streams and reclaims played buffers; called once per worker pass. Returns the
    /// voices whose stream failed since the last pump, each once (a stream can fail on its first
    /// read, inside append_stream, or on any later one).
    virtual std::vector<StreamFailure> pump() = 0;
};

/// Opens an output for a worker. Error: the output's refusal to open.
using AudioOutputFactory = std::function<std::expected<std::unique_ptr<AudioOutput>, AudioOutputError>()>;

} // namespace quarn_client::audio
