/*
 * Plays decoded sounds and looping streams through OpenAL, with one source and its buffer queue
 * per voice. Opening an output binds its context to the calling thread, so the later calls belong
 * on that thread too. A one-shot is queued whole in a single buffer, while a stream gets a few
 * chunks that `pump` refills as they are played, so looping voices depend on regular pumping.
 * `pump` also frees the buffers of finished one-shots and hands back stream errors. A loopback
 * output advances only when `render` asks for frames.
 */
#include <quarn_client/audio/openal_output.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <quarn_core/expect.hpp>

#include <quarn_client/audio/sound_decoder.hpp>

namespace quarn_client::audio {

namespace {

// Four chunks of 4096 frames keep about a third of a second queued at 48 kHz: a pass comes at
// least every 25 ms plus its decoding.
constexpr std::size_t kStreamChunks = 4;
constexpr std::size_t kStreamChunkFrames = 4096;

// Every buffer is stereo and reaches the output channels unmixed: a mono recording is copied to
// both channels, as a stereo one plays on its own two, instead of the library's panning of a mono
// source (3 dB down on each side).
void to_stereo(const float* in, std::size_t frames, std::uint16_t channels, std::vector<float>& out) {
    out.resize(frames * 2);
    // Any count other than 2 is read as one sample per frame, so callers must bring mono or
    // stereo.
    if (channels == 2) {
        std::copy(in, in + frames * 2, out.begin());
        return;
    }
    for (std::size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = in[i];
}

std::string al_error_text(std::string_view what, ALenum code) { return fmt::format("{}: OpenAL error 0x{:04x}", what, code); }

// A voice with no stream plays one-shots, or had a stream that failed. Destroying it does not free
// the source: `release_source` has to run before it is erased.
struct Voice {
    ALuint source = 0;
    std::unique_ptr<LoopStream> stream;
    std::optional<SoundError> failure; ///< the stream's read error, until a pump reports it
};

} // namespace

struct OpenAlOutput::State {
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    bool loopback = false;
    std::unordered_map<VoiceId, Voice> voices;
    // Ids count up and are not handed out again after a stop, so an old id finds no voice instead
    // of someone else's.
    VoiceId next_voice = 1;
    // Scratch space kept between loads, so that refilling a chunk need not allocate each time.
    // Their contents mean nothing once the buffer is loaded.
    std::vector<float> decoded;
    std::vector<float> stereo;

    // Sources go before their context, and the context before its device. The context is bound
    // first because the source calls act on the current one. The null checks let a state that was
    // only partly opened be torn down here as well.
    ~State() {
        if (context != nullptr) {
            alcSetThreadContext(context);
            for (auto& [id, v] : voices)
                release_source(v);
            alcSetThreadContext(nullptr);
            alcDestroyContext(context);
        }
        if (device != nullptr)
            alcCloseDevice(device);
    }

    // Only played buffers can be taken off a queue, and a buffer still queued cannot be deleted,
    // so each is unqueued first. Those waiting or playing stay.
    static void delete_processed(ALuint source) {
        ALint processed = 0;
        alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
        while (processed-- > 0) {
            ALuint b = 0;
            alSourceUnqueueBuffers(source, 1, &b);
            alDeleteBuffers(1, &b);
        }
    }

    // Stopping a playing source marks its whole queue as processed, so the next call frees the
    // unplayed buffers too.
    static void release_source(Voice& v) {
        alSourceStop(v.source);
        delete_processed(v.source);
        alDeleteSources(1, &v.source);
    }

    Voice* find(VoiceId id) {
        const auto it = voices.find(id);
        return it == voices.end() ? nullptr : &it->second;
    }

    /// Decodes the stream's next chunk into `buffer`. A stream that fails fills the rest with
    /// silence and is dropped, its error kept for the next pump: a broken file is read once, not
    /// once a chunk for as long as the voice lives.
    void fill(Voice& v, ALuint buffer) {
        const auto channels = v.stream->channels();
        // Sized in the stream's own channels: 4096 floats for mono, 8192 for stereo.
        decoded.resize(kStreamChunkFrames * channels);
        auto read = v.stream->read(decoded);
        // Loaded before the result is looked at: a failed read has already padded the chunk with
        // silence, and the rate must be taken before the stream is dropped.
        load(buffer, decoded.data(), kStreamChunkFrames, channels, v.stream->rate());
        if (!read) {
            v.failure = std::move(read.error());
            v.stream.reset();
        }
    }

    void load(ALuint buffer, const float* samples, std::size_t frames, std::uint16_t channels, std::uint32_t rate) {
        to_stereo(samples, frames, channels, stereo);
        // The size is in bytes: 4096 frames make 8192 stereo floats, or 32768 bytes.
        alBufferData(buffer, AL_FORMAT_STEREO_FLOAT32, stereo.data(), static_cast<ALsizei>(stereo.size() * sizeof(float)),
                     static_cast<ALsizei>(rate));
    }
};

namespace {

using OpenError = OpenAlOpenError;

// Asked of the library with no device, so this can run before anything is opened.
std::expected<void, OpenError> require_thread_contexts() {
    if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context") != ALC_TRUE)
        return std::unexpected(OpenError{OpenError::NoThreadContexts{}});
    return {};
}

// Checked once the context is current: the source extensions belong to the context.
std::expected<void, OpenError> require_unmixed_float_sources() {
    // `create_voice` needs the first extension to bypass panning, and `load` needs the second for
    // its float format.
    if (alIsExtensionPresent("AL_SOFT_direct_channels") != AL_TRUE || alIsExtensionPresent("AL_EXT_FLOAT32") != AL_TRUE)
        return std::unexpected(OpenError{OpenError::NoUnmixedFloat{}});
    return {};
}

} // namespace

// The visitor has one overload per kind of error, so a new kind without a text fails to compile.
std::string OpenAlOpenError::message() const {
    struct Visitor {
        std::string operator()(const NoThreadContexts&) const {
            return "the audio library cannot bind a context to one thread";
        }
        std::string operator()(const NoUnmixedFloat&) const { return "the audio library cannot play f32 buffers unmixed"; }
        std::string operator()(const NoDevice&) const { return "no audio output device could be opened"; }
        std::string operator()(const NoLoopback&) const { return "the audio library has no loopback device"; }
        std::string operator()(const NoLoopbackDevice&) const { return "no loopback audio device could be opened"; }
        std::string operator()(const LoopbackFormat& e) const {
            return fmt::format("the loopback device cannot render stereo f32 at {} Hz", e.rate);
        }
        std::string operator()(const NoContext& e) const { return al_error_text("cannot make an audio context", e.code); }
    };
    return std::visit(Visitor{}, value);
}

std::string AudioOutputError::message() const {
    struct Visitor {
        std::string operator()(const Open& e) const { return e.error.message(); }
        std::string operator()(const NoVoice& e) const { return al_error_text("no audio voice is left", e.code); }
        std::string operator()(const BufferLoad& e) const {
            return al_error_text("cannot load a sound buffer", e.code);
        }
        std::string operator()(const BufferPlay& e) const {
            return al_error_text("cannot play a sound buffer", e.code);
        }
        std::string operator()(const StreamPlay& e) const {
            return al_error_text("cannot play a looping sound", e.code);
        }
        std::string operator()(const Backend& e) const { return e.reason; }
    };
    return std::visit(Visitor{}, value);
}

OpenAlOutput::OpenAlOutput(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defaulted here, where `State` is complete, as the owning pointer needs the full type to delete
// it.
OpenAlOutput::~OpenAlOutput() = default;

// Every failure after the state is made just returns: the destructor of `state` closes what was
// opened so far. On success the context stays bound to this thread.
std::expected<std::unique_ptr<OpenAlOutput>, OpenAlOpenError> OpenAlOutput::open_default() {
    if (auto ok = require_thread_contexts(); !ok)
        return std::unexpected(std::move(ok.error()));
    auto state = std::make_unique<State>();
    state->device = alcOpenDevice(nullptr);
    if (state->device == nullptr)
        return std::unexpected(OpenError{OpenError::NoDevice{}});
    state->context = alcCreateContext(state->device, nullptr);
    if (state->context == nullptr || alcSetThreadContext(state->context) != ALC_TRUE)
        return std::unexpected(OpenError{OpenError::NoContext{alcGetError(state->device)}});
    if (auto ok = require_unmixed_float_sources(); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::unique_ptr<OpenAlOutput>(new OpenAlOutput(std::move(state)));
}

// Opens a device that plays to no hardware and renders stereo floats at `rate` through `render`.
// Failures unwind as in `open_default`.
std::expected<std::unique_ptr<OpenAlOutput>, OpenAlOpenError> OpenAlOutput::open_loopback(std::uint32_t rate) {
    if (auto ok = require_thread_contexts(); !ok)
        return std::unexpected(std::move(ok.error()));
    if (alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback") != ALC_TRUE)
        return std::unexpected(OpenError{OpenError::NoLoopback{}});
    auto state = std::make_unique<State>();
    state->loopback = true;
    state->device = alcLoopbackOpenDeviceSOFT(nullptr);
    if (state->device == nullptr)
        return std::unexpected(OpenError{OpenError::NoLoopbackDevice{}});
    const auto freq = static_cast<ALCint>(rate);
    if (alcIsRenderFormatSupportedSOFT(state->device, freq, ALC_STEREO_SOFT, ALC_FLOAT_SOFT) != ALC_TRUE)
        return std::unexpected(OpenError{OpenError::LoopbackFormat{rate}});
    // Four key and value pairs and the closing 0 make the 9 entries. HRTF is turned off so that
    // its filtering does not alter the rendered samples.
    const std::array<ALCint, 9> attrs{ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                                      ALC_FREQUENCY, freq, ALC_HRTF_SOFT, ALC_FALSE, 0};
    state->context = alcCreateContext(state->device, attrs.data());
    if (state->context == nullptr || alcSetThreadContext(state->context) != ALC_TRUE)
        return std::unexpected(OpenError{OpenError::NoContext{alcGetError(state->device)}});
    if (auto ok = require_unmixed_float_sources(); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::unique_ptr<OpenAlOutput>(new OpenAlOutput(std::move(state)));
}

std::expected<VoiceId, AudioOutputError> OpenAlOutput::create_voice() {
    // Clears any older error, so that the check below speaks only for making the source.
    alGetError();
    ALuint source = 0;
    alGenSources(1, &source);
    if (const ALenum e = alGetError(); e != AL_NO_ERROR)
        return std::unexpected(AudioOutputError{AudioOutputError::NoVoice{e}});
    // Placed on the listener with no rolloff, the source is not attenuated by distance; its gain
    // alone sets the level.
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
    alSourcef(source, AL_ROLLOFF_FACTOR, 0.0f);
    alSourcei(source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    alSourcef(source, AL_GAIN, 1.0f);
    const VoiceId id = m_state->next_voice++;
    m_state->voices.emplace(id, Voice{source, nullptr, std::nullopt});
    return id;
}

// An unknown or stopped voice is ignored, so a late volume change does no harm.
void OpenAlOutput::set_volume(VoiceId voice, float volume) {
    if (auto* v = m_state->find(voice))
        alSourcef(v->source, AL_GAIN, volume);
}

// Queues the sound behind whatever the voice still has to play. A sound without frames succeeds
// and queues nothing.
std::expected<void, AudioOutputError> OpenAlOutput::append(VoiceId voice, const Pcm& buffer) {
    auto* v = m_state->find(voice);
    QUARN_EXPECT(v != nullptr, "buffers are appended to voices of this output");
    if (buffer.frames() == 0)
        return {};
    alGetError();
    // A stopped source would replay its played buffers from the start: they go first.
    State::delete_processed(v->source);
    ALuint b = 0;
    alGenBuffers(1, &b);
    m_state->load(b, buffer.samples.data(), buffer.frames(), buffer.channels, buffer.rate);
    // If no buffer could be made, `b` is still 0, which OpenAL ignores on delete.
    if (const ALenum e = alGetError(); e != AL_NO_ERROR) {
        alDeleteBuffers(1, &b);
        return std::unexpected(AudioOutputError{AudioOutputError::BufferLoad{e}});
    }
    alSourceQueueBuffers(v->source, 1, &b);
    ALint state = 0;
    alGetSourcei(v->source, AL_SOURCE_STATE, &state);
    // Playing a source that already plays would restart it from the head of its queue, so a
    // running one is left alone.
    if (state != AL_PLAYING)
        alSourcePlay(v->source);
    if (const ALenum e = alGetError(); e != AL_NO_ERROR)
        return std::unexpected(AudioOutputError{AudioOutputError::BufferPlay{e}});
    return {};
}

// Fills the queue and starts playing. A read error does not fail the call: it is kept in the voice
// and comes out of the next `pump`. The error returned here is OpenAL's own.
std::expected<void, AudioOutputError> OpenAlOutput::append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) {
    auto* v = m_state->find(voice);
    QUARN_EXPECT(v != nullptr, "streams are appended to voices of this output");
    alGetError();
    v->stream = std::move(stream);
    std::array<ALuint, kStreamChunks> buffers{};
    alGenBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
    std::size_t filled = 0;
    // A failing `fill` drops the stream and ends the loop. If the second chunk fails, `filled` is
    // 2: both chunks are queued, the second padded with silence, and the other two buffers are
    // deleted.
    while (filled < buffers.size() && v->stream)
        m_state->fill(*v, buffers[filled++]);
    alDeleteBuffers(static_cast<ALsizei>(buffers.size() - filled), buffers.data() + filled);
    alSourceQueueBuffers(v->source, static_cast<ALsizei>(filled), buffers.data());
    alSourcePlay(v->source);
    if (const ALenum e = alGetError(); e != AL_NO_ERROR)
        return std::unexpected(AudioOutputError{AudioOutputError::StreamPlay{e}});
    return {};
}

// False for an unknown voice, and also for a stream whose queue ran dry, until the next `pump`
// restarts it.
bool OpenAlOutput::playing(VoiceId voice) const {
    auto* v = m_state->find(voice);
    if (v == nullptr)
        return false;
    ALint state = 0;
    alGetSourcei(v->source, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
}

// The source is released before the entry goes, since erasing alone would leak it. A stream error
// not yet pumped is lost with the voice.
void OpenAlOutput::stop(VoiceId voice) {
    const auto it = m_state->voices.find(voice);
    if (it == m_state->voices.end())
        return;
    State::release_source(it->second);
    m_state->voices.erase(it);
}

// One upkeep pass over the voices: it refills streams, frees finished one-shots, restarts starved
// loops and collects errors.
std::vector<StreamFailure> OpenAlOutput::pump() {
    std::vector<StreamFailure> failures;
    for (auto& [id, v] : m_state->voices) {
        if (v.stream) {
            ALint processed = 0;
            alGetSourcei(v.source, AL_BUFFERS_PROCESSED, &processed);
            // The count is taken once, so a pass refills at most the chunks that had finished when
            // it began.
            while (processed-- > 0) {
                ALuint b = 0;
                alSourceUnqueueBuffers(v.source, 1, &b);
                // `fill` may have dropped the stream earlier in this loop. With three chunks
                // finished and the first refill failing, that one is queued again and the other
                // two are deleted.
                if (!v.stream) {
                    alDeleteBuffers(1, &b);
                    continue;
                }
                m_state->fill(v, b);
                alSourceQueueBuffers(v.source, 1, &b);
            }
        }
        ALint state = 0;
        alGetSourcei(v.source, AL_SOURCE_STATE, &state);
        // Tested again rather than in an else, as the stream may have been dropped just above. A
        // stopped source has played its whole queue, so all of it can be freed.
        if (!v.stream) {
            if (state == AL_STOPPED)
                State::delete_processed(v.source);
        } else if (state != AL_PLAYING) {
            // A pass that came too late lets the queue run dry; the loop carries on from where it was.
            alSourcePlay(v.source);
        }
        // The exchange empties the field, so a failure is reported once.
        if (v.failure)
            failures.push_back({id, *std::exchange(v.failure, std::nullopt)});
    }
    return failures;
}

// Returns `frames` interleaved stereo frames and moves the voices on by that much time. A stream
// queue holds 16384 frames at most, so long renders need a `pump` in between.
std::vector<float> OpenAlOutput::render(std::size_t frames) {
    QUARN_EXPECT(m_state->loopback, "only a loopback output renders on request");
    std::vector<float> out(frames * 2);
    alcRenderSamplesSOFT(m_state->device, out.data(), static_cast<ALCsizei>(frames));
    return out;
}

// The device is opened when the factory is called, not here. The context binds to the calling
// thread, so the thread that will play must be the one to call it.
AudioOutputFactory default_output_factory() {
    return []() -> std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> {
        auto out = OpenAlOutput::open_default();
        if (!out)
            return std::unexpected(AudioOutputError{AudioOutputError::Open{std::move(out.error())}});
        return std::unique_ptr<AudioOutput>(std::move(*out));
    };
}

} // namespace quarn_client::audio
