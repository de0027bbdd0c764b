/*
 * Builds test signals and Ogg Vorbis files, and provides two audio outputs to run code against
 * without a sound device. RecordingOutput plays nothing and writes each command into a shared log
 * under that log's mutex, where a test inspects it. MixingLoopback forwards to a loopback device
 * and renders a little audio after every call that changes playback, so the effect of call order
 * ends up in its samples. The log capture works in a similar way, with a sink that collects text
 * for the test to search.
 */
#include "audio_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include <spdlog/sinks/base_sink.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>

#include <quarn_client/audio/ogg_writer.hpp>
#include <quarn_client/audio/sound_decoder.hpp>

namespace quarn_client::audio::testing {

std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, double seconds, double hz, float amplitude) {
    // Rounding keeps the frame count right when the product lands just below a whole number: 0.03
    // s at 44100 is 1323 frames.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase is computed afresh from the frame index in double, so no error builds up over
        // a long tone.
        const auto s = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        for (std::uint16_t c = 0; c < channels; ++c)
            out[i * channels + c] = s;
    }
    return out;
}

void write_ogg(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const float> samples) {
    // The cut files' proportions were measured on files written at these settings.
    const OggVorbisFormat format{
        .rate = rate, .channels = channels, .quality = 0.6f, .serial = 0x51A7, .encoder = {}, .frames_per_write = 1024};
    // The write itself is the macro's argument, so the file exists only if the macro evaluates
    // that argument in every build.
    QUARN_EXPECT(write_ogg_vorbis(path, format, samples), "the fixture file can be written");
}

void write_cut_ogg(const std::filesystem::path& path, Cut where) {
    // A fifth of a second of one tone is mostly headers (about 4.6 kB): the last tenth of the file
    // holds the only audio page.
    write_ogg(path, 48000, 1, tone(48000, 1, 0.2, 440.0, 0.5f));
    // The size is read before cutting and multiplied before dividing, so the fraction is not lost
    // in whole numbers. A file of 5000 bytes would be cut to 1500 or 4500.
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, where == Cut::InHeaders ? size * 3 / 10 : size * 9 / 10);
}

TempFolder::TempFolder(std::string_view name) {
    // Two 32-bit draws form a 64-bit suffix, so test processes running at the same time get
    // different folders even under the same name.
    std::random_device rd;
    m_path = std::filesystem::temp_directory_path() /
             fmt::format("quarn-{}-{:016x}", name, (static_cast<std::uint64_t>(rd()) << 32) | rd());
    std::filesystem::create_directories(m_path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed stays behind silently.
    std::filesystem::remove_all(m_path, ec);
}

// Takes the log's mutex itself, so a caller that already holds it would deadlock. Ids come out
// ascending, in map order, and a voice marked finished is still listed because only stopping takes
// it out.
std::vector<VoiceId> RecordingLog::streams_of(const std::filesystem::path& path) const {
    const std::lock_guard lock(mutex);
    std::vector<VoiceId> out;
    for (const auto& [id, v] : voices)
        if (!v.stopped && v.stream && *v.stream == path)
            out.push_back(id);
    return out;
}

std::expected<VoiceId, AudioOutputError> RecordingOutput::create_voice() {
    // The refusal is checked before an id is drawn, so a refused call uses up no number. Entries
    // are never erased here, which lets a test inspect a voice after it was stopped.
    const std::lock_guard lock(m_log->mutex);
    if (m_log->refuse_voices)
        return std::unexpected(AudioOutputError{AudioOutputError::Backend{"no voice is left"}});
    const VoiceId id = m_log->next_voice++;
    m_log->voices[id] = RecordedVoice{};
    return id;
}

void RecordingOutput::set_volume(VoiceId voice, float volume) {
    const std::lock_guard lock(m_log->mutex);
    // Looking up with at throws for an id that was never created, where operator[] would quietly
    // add a voice.
    m_log->voices.at(voice).volume = volume;
}

std::expected<void, AudioOutputError> RecordingOutput::append(VoiceId voice, const Pcm& buffer) {
    const std::lock_guard lock(m_log->mutex);
    // Buffers pile up and are never consumed, so the voice counts as playing until it is stopped
    // or a test marks it finished.
    m_log->voices.at(voice).buffers.push_back(buffer);
    return {};
}

std::expected<void, AudioOutputError> RecordingOutput::append_stream(VoiceId voice,
                                                                     std::unique_ptr<LoopStream> stream) {
    const std::lock_guard lock(m_log->mutex);
    // Only the path is kept, and the stream is destroyed along with the parameter without being
    // read. A second stream on the same voice replaces the first path.
    m_log->voices.at(voice).stream = stream->path();
    return {};
}

bool RecordingOutput::playing(VoiceId voice) const {
    const std::lock_guard lock(m_log->mutex);
    const auto& v = m_log->voices.at(voice);
    // A new voice with neither a stream nor a buffer is not playing. Stopping is final: a later
    // append does not clear the flag.
    return !v.stopped && !v.finished && (v.stream || !v.buffers.empty());
}

void RecordingOutput::stop(VoiceId voice) {
    const std::lock_guard lock(m_log->mutex);
    m_log->voices.at(voice).stopped = true;
}

std::vector<StreamFailure> RecordingOutput::pump() {
    const std::lock_guard lock(m_log->mutex);
    // Only the number of passes is recorded, and no stream failure is ever reported.
    ++m_log->pumps;
    return {};
}

std::expected<std::unique_ptr<MixingLoopback>, OpenAlOpenError> MixingLoopback::open() {
    auto out = OpenAlOutput::open_loopback(kRate);
    if (!out)
        return std::unexpected(std::move(out.error()));
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<MixingLoopback>(new MixingLoopback(std::move(*out)));
}

MixingLoopback::MixingLoopback(std::unique_ptr<OpenAlOutput> loopback) : m_loopback(std::move(loopback)) {}

void MixingLoopback::render(std::size_t frames) {
    const auto out = m_loopback->render(frames);
    // Each frame adds two floats, left then right, so the 64 frames after one call add 128.
    // Nothing clears the vector here, and a test that wants a fresh stretch has to clear it or
    // remember its size.
    heard.insert(heard.end(), out.begin(), out.end());
}

void MixingLoopback::mix() { render(kFramesPerCall); }

std::expected<VoiceId, AudioOutputError> MixingLoopback::create_voice() {
    // The result is held while the device mixes, so the audio advances before the caller can make
    // its next call, and does so even when the call failed.
    auto voice = m_loopback->create_voice();
    mix();
    return voice;
}

void MixingLoopback::set_volume(VoiceId voice, float volume) {
    m_loopback->set_volume(voice, volume);
    // Rendering straight away makes the order of calls audible: a caller that appends first and
    // sets the volume afterwards can leave 64 frames at the old volume.
    mix();
}

std::expected<void, AudioOutputError> MixingLoopback::append(VoiceId voice, const Pcm& buffer) {
    auto appended = m_loopback->append(voice, buffer);
    mix();
    return appended;
}

std::expected<void, AudioOutputError> MixingLoopback::append_stream(VoiceId voice,
                                                                    std::unique_ptr<LoopStream> stream) {
    auto appended = m_loopback->append_stream(voice, std::move(stream));
    mix();
    return appended;
}

// Asking changes nothing that plays, so no audio is rendered here.
bool MixingLoopback::playing(VoiceId voice) const { return m_loopback->playing(voice); }

void MixingLoopback::stop(VoiceId voice) {
    m_loopback->stop(voice);
    mix();
}

std::vector<StreamFailure> MixingLoopback::pump() {
    auto failures = m_loopback->pump();
    mix();
    return failures;
}

// Returns 0 for an empty span. A NaN sample is skipped, because std::max keeps its first argument
// when the comparison is false.
float channel_peak(std::span<const float> stereo, std::size_t channel) {
    float peak = 0.0f;
    for (std::size_t i = channel; i < stereo.size(); i += 2)
        peak = std::max(peak, std::abs(stereo[i]));
    return peak;
}

audio::AudioCatalogue example_ambience_catalogue(const std::filesystem::path& root) {
    audio::AudioCatalogue c;
    const char* beds[13] = {"meadow-pipit.ogg",     "alpine-chiffchaff.ogg", "swamp-ambience.ogg", "dry-grass-wind.ogg",
                            "ocean-waves.ogg",      "beach-waves.ogg",       "riparian-stream.ogg", "temperate-forest.ogg",
                            "pine-wind.ogg",        "",                      "",                   "dry-grass-wind.ogg",
                            "pine-wind.ogg"};
    // Each pass appends one entry to four parallel lists, so an index means the same terrain class
    // in all of them. An empty name gives a class without a bed, which still needs its range and
    // flags to keep the lists aligned.
    for (const char* name : beds) {
        // The view makes the comparisons below compare text; comparing the raw pointers would
        // compare addresses.
        const std::string_view n = name;
        c.ambience_beds.push_back(n.empty() ? std::nullopt : std::optional(root / "biomes" / n));
        c.bed_ranges_m.push_back(n == "ocean-waves.ogg"       ? 130.0f
                                 : n == "beach-waves.ogg"     ? 110.0f
                                 : n == "swamp-ambience.ogg"  ? 60.0f
                                 : n == "riparian-stream.ogg" ? 85.0f
                                                              : 45.0f);
        c.water_beds.push_back(n == "ocean-waves.ogg" || n == "beach-waves.ogg" || n == "riparian-stream.ogg");
        c.bird_beds.push_back(n == "meadow-pipit.ogg" || n == "alpine-chiffchaff.ogg" || n == "temperate-forest.ogg");
    }
    c.bird_species = {"crow"};
    for (const char* name : {"blackbird.ogg", "robin.ogg", "blackcap.ogg"})
        c.bird_songs.push_back(root / "birds" / name);
    const float inf = std::numeric_limits<float>::infinity();
    // A path is not a unique key here: the arctic wind bed appears twice with different numbers,
    // and the pine wind also serves as a terrain bed.
    c.weather_beds = {
        {root / "weather/light-rain.ogg", 0.0f, inf, 1.0f, 1},
        {root / "weather/heavy-rain.ogg", 0.0f, inf, 1.0f, 2},
        {root / "weather/light-snow-night.ogg", 0.0f, inf, 1.0f, 3},
        {root / "weather/arctic-wind-bed.ogg", 0.7f, inf, 0.6f, 3},
        {root / "biomes/pine-wind.ogg", 0.0f, inf, 1.0f, 4},
        {root / "weather/blizzard-howling-storm.ogg", 0.0f, inf, 1.0f, 5},
        {root / "weather/arctic-wind-bed.ogg", 0.0f, inf, 0.4f, 5},
    };
    c.thunder = root / "weather/thunder-clap.ogg";
    return c;
}

class LogLines::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        // This is the mutex that base_sink holds while it calls sink_it_, so the returned copy
        // never contains half a message.
        const std::lock_guard lock(mutex_);
        return m_text;
    }

protected:
    // Called with the base class's lock already held; locking mutex_ again here would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        m_text.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string m_text;
};

LogLines::LogLines() : m_sink(std::make_shared<Sink>()) {
    // Sinks are set through free functions and not on this object, so only one capture should be
    // alive at a time.
    quarn_core::log::set_sinks({m_sink});
    quarn_core::log::set_filter("info");
}

LogLines::~LogLines() { quarn_core::log::set_sinks({}); }

std::vector<std::string> LogLines::lines() const {
    // Flushing comes before the text is copied, so that lines the logger still holds back are
    // included.
    quarn_core::log::flush();
    std::vector<std::string> out;
    std::istringstream in(m_sink->text());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Counts lines and not occurrences, so a line that contains the text twice adds one. Every call
// splits the whole capture again from its start.
std::size_t LogLines::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace quarn_client::audio::testing
