#pragma once
// Ogg Vorbis recordings (mono or stereo): decoded whole for one-shots, streamed as a seamless
// endless loop for layers, and one-shots rendered into stereo at their pan and speed.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quarn_client/audio/audio_output.hpp>

namespace quarn_client::audio {

/// The longest one-shot decoded whole, in seconds: a larger file is refused before its samples
/// are kept.
inline constexpr double kMaxOneShotSeconds = 120.0;

/// Decodes a whole recording. Errors (as text naming the path): the file cannot be opened (the
/// system's reason), it is not Ogg Vorbis or is damaged, it has other than one or two channels,
/// an unusable rate, or lasts longer than kMaxOneShotSeconds.
std::expected<Pcm, std::string> decode_sound(const std::filesystem::path& path);

/// decode_sound into `out`, reusing its memory; `out` is unspecified after an error.
std::expected<void, std::string> decode_sound_into(const std::filesystem::path& path, Pcm& out);

/// A recording mixed down to one channel.
struct MonoSound {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

/// Decodes a whole recording into the mean of its channels, under decode_sound's rules. Errors:
/// the system's message alone when the file cannot be opened; otherwise decode_sound's texts (not
/// Ogg Vorbis or damaged, other than one or two channels, an unusable rate, longer than
/// kMaxOneShotSeconds).
std::expected<MonoSound, std::string> decode_mono(const std::filesystem::path& path);

/// A recording read over and over: at its end the decoder restarts from the beginning, so the
/// samples run on without a gap while only one chunk is decoded at a time.
class LoopStream {
public:
    /// Errors as decode_sound's, but for the length.
    static std::expected<std::unique_ptr<LoopStream>, std::string> open(const std::filesystem::path& path);
    ~LoopStream();
    LoopStream(const LoopStream&) = delete;
    LoopStream& operator=(const LoopStream&) = delete;

    const std::filesystem::path& path() const;
    std::uint32_t rate() const;
    std::uint16_t channels() const;

    /// Fills `out` (interleaved, a whole number of frames) with the next samples, looping at the
    /// end. Error: the decoder's text; the rest of `out` is then silence.
    std::expected<void, std::string> read(std::span<float> out);

private:
    struct State;
    explicit LoopStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// The pan angle (clamp(pan, -1, 1) + 1) x pi/4; pi/4 (centre) for a non-finite pan.
float one_shot_pan_angle(float pan);
/// clamp(speed, 0.25, 4); 1 for a non-finite speed.
float one_shot_speed(float speed);
/// clamp(gain, 0, 1); 0 for a non-finite gain.
float one_shot_gain(float gain);

/// The recording's channels summed into one signal sent to the left channel with cos(angle) and
/// to the right with sin(angle), at a frame rate of rate x speed so that it plays at that speed.
Pcm render_one_shot(const Pcm& sound, float pan, float speed);

/// render_one_shot into `out`, reusing its memory.
void render_one_shot_into(const Pcm& sound, float pan, float speed, Pcm& out);

} // namespace quarn_client::audio
