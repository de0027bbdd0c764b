#pragma once
// Fixtures of the audio tests and benchmarks: Ogg Vorbis files written on the spot, a recording
// audio output, the example content's ambience catalogue and a log capture.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include <quarn_client/audio/audio_output.hpp>
#include <quarn_client/audio/openal_output.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio::testing {

/// Interleaved samples of a sine tone (the same on every channel).
std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, double seconds, double hz, float amplitude);

/// Writes an Ogg Vorbis file of the interleaved samples.
void write_ogg(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const float> samples);

/// Where write_cut_ogg cuts a file.
enum class Cut {
    InHeaders, ///< the file does not open as Ogg Vorbis
    InAudio,   ///< the file opens, its headers whole, and not one sample decodes
};

/// Writes a fifth of a second of a tone as Ogg Vorbis, cut short.
void write_cut_ogg(const std::filesystem::path& path, Cut where);

/// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    explicit TempFolder(std::string_view name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// What a recording output saw of one voice.
struct RecordedVoice {
    float volume = 1.0f;
    std::vector<Pcm> buffers;
    std::optional<std::filesystem::path> stream; ///< the looping recording's path
    bool stopped = false;
    bool finished = false; ///< set by a test: the voice has played everything
};

/// What the recording outputs of one test were told. Several workers may share it, each on its
/// own thread: the outputs hold `mutex` while they touch it, and a test reads it under the lock
/// or once the workers are done. Voice ids are unique across the outputs that share it.
struct RecordingLog {
    mutable std::mutex mutex;
    std::map<VoiceId, RecordedVoice> voices;
    std::size_t pumps = 0;
    bool refuse_voices = false; ///< set by a test: create_voice fails
    VoiceId next_voice = 1;

    /// The voices not stopped that play `path` as a stream.
    std::vector<VoiceId> streams_of(const std::filesystem::path& path) const;
};

/// An output that keeps what it is told in a log the test holds; voices play until stopped or
/// marked finished.
class RecordingOutput final : public AudioOutput {
public:
    explicit RecordingOutput(std::shared_ptr<RecordingLog> log) : m_log(std::move(log)) {}
    std::expected<VoiceId, AudioOutputError> create_voice() override;
    void set_volume(VoiceId voice, float volume) override;
    std::expected<void, AudioOutputError> append(VoiceId voice, const Pcm& buffer) override;
    std::expected<void, AudioOutputError> append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) override;
    bool playing(VoiceId voice) const override;
    void stop(VoiceId voice) override;
    std::vector<StreamFailure> pump() override;

private:
    std::shared_ptr<RecordingLog> m_log;
};

/// The project's loopback output with its device mixing between any two calls, as the real
/// device's thread may: after every call that changes what plays, it renders a few frames into
/// `heard`. Used on one thread only.
class MixingLoopback final : public AudioOutput {
public:
    static constexpr std::uint32_t kRate = 48000;
    /// Frames rendered after each call: about 1.3 ms.
    static constexpr std::size_t kFramesPerCall = 64;

    /// Errors: open_loopback's.
    static std::expected<std::unique_ptr<MixingLoopback>, OpenAlOpenError> open();

    std::expected<VoiceId, AudioOutputError> create_voice() override;
    void set_volume(VoiceId voice, float volume) override;
    std::expected<void, AudioOutputError> append(VoiceId voice, const Pcm& buffer) override;
    std::expected<void, AudioOutputError> append_stream(VoiceId voice, std::unique_ptr<LoopStream> stream) override;
    bool playing(VoiceId voice) const override;
    void stop(VoiceId voice) override;
    std::vector<StreamFailure> pump() override;

    /// Renders `frames` more stereo frames into `heard`, as time passing between worker passes.
    void render(std::size_t frames);
    /// Interleaved stereo frames rendered so far.
    std::vector<float> heard;

private:
    explicit MixingLoopback(std::unique_ptr<OpenAlOutput> loopback);
    void mix();
    std::unique_ptr<OpenAlOutput> m_loopback;
};

/// The largest magnitude of one channel (0 left, 1 right) of interleaved stereo frames.
float channel_peak(std::span<const float> stereo, std::size_t channel);

/// The example content's ambience tables with paths under `root`: 13 terrain classes, the bird
/// loops, the weather beds and the thunder.
audio::AudioCatalogue example_ambience_catalogue(const std::filesystem::path& root);

/// Captures the log lines of one test at info level and above, from any thread.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    /// Every line so far.
    std::vector<std::string> lines() const;
    /// How many lines contain `text`.
    std::size_t count(std::string_view text) const;

private:
    /// Worker threads log into it while the test reads it, both under its lock.
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

} // namespace quarn_client::audio::testing
