#pragma once
// Ogg Vorbis recordings: decoded whole for one-shots, streamed as a seamless endless loop for
// layers, and one-shots rendered into stereo at their pan and speed. Mono and stereo come as they
// are; a recording of more than two channels comes mixed down to mono, each frame the sum of its
// channels divided by their count.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_client/audio/pcm.hpp>

namespace quarn_client::audio {

/// The longest one-shot decoded whole, in seconds: a larger file is refused before its samples
/// are kept.
inline constexpr double kMaxOneShotSeconds = 120.0;

/// Why a recording cannot be played; every text but Unreadable's names the path.
struct SoundError {
    /// "cannot open <path>: <the system's reason for errno>"
    struct CannotOpen {
        std::filesystem::path path;
        int errno_code = 0;
        friend bool operator==(const CannotOpen&, const CannotOpen&) = default;
    };
    /// "<the system's reason for errno>" alone.
    struct Unreadable {
        int errno_code = 0;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    /// "cannot decode <path>: <the decoder's reason for its code>"
    struct Damaged {
        std::filesystem::path path;
        long decoder_code = 0;
        friend bool operator==(const Damaged&, const Damaged&) = default;
    };
    /// "cannot play <path>: no samples", a one-shot that decodes to nothing (a file cut short
    /// after its headers).
    struct Empty {
        std::filesystem::path path;
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    /// "cannot play <path>: frame rate <rate>"
    struct Rate {
        std::filesystem::path path;
        long rate = 0;
        friend bool operator==(const Rate&, const Rate&) = default;
    };
    /// "cannot play <path>: longer than 120 s"
    struct TooLong {
        std::filesystem::path path;
        friend bool operator==(const TooLong&, const TooLong&) = default;
    };
    /// "cannot loop <path>: no samples"
    struct LoopEmpty {
        std::filesystem::path path;
        friend bool operator==(const LoopEmpty&, const LoopEmpty&) = default;
    };
    /// "cannot loop <path>: stream cannot seek"
    struct LoopSeek {
        std::filesystem::path path;
        friend bool operator==(const LoopSeek&, const LoopSeek&) = default;
    };
    std::variant<CannotOpen, Unreadable, Damaged, Empty, Rate, TooLong, LoopEmpty, LoopSeek> value;

    std::string message() const;
    friend bool operator==(const SoundError&, const SoundError&) = default;
};

/// Decodes a whole recording, in one or two channels. Errors: CannotOpen, Damaged (not Ogg Vorbis
/// or damaged), Rate (unusable), TooLong (longer than kMaxOneShotSeconds).
std::expected<Pcm, SoundError> decode_sound(const std::filesystem::path& path);

/// decode_sound into `out`, reusing its memory; `out` is unspecified after an error.
std::expected<void, SoundError> decode_sound_into(const std::filesystem::path& path, Pcm& out);

/// decode_sound_into for a recording played once: one that decodes to no sample is refused with
/// Empty, so that it is said instead of played as nothing.
std::expected<void, SoundError> decode_one_shot_into(const std::filesystem::path& path, Pcm& out);

/// A recording mixed down to one channel.
struct MonoSound {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

/// Decodes a whole recording into the mean of its channels, under decode_sound's rules. Errors:
/// Unreadable (the system's message alone) when the file cannot be opened; otherwise
/// decode_sound's.
std::expected<MonoSound, SoundError> decode_mono(const std::filesystem::path& path);

/// A recording read over and over: at its end the decoder restarts from the beginning, so the
/// samples run on without a gap while only one chunk is decoded at a time.
class LoopStream {
public:
    /// Errors as decode_sound's, but for the length.
    static std::expected<std::unique_ptr<LoopStream>, SoundError> open(const std::filesystem::path& path);
    ~LoopStream();
    LoopStream(const LoopStream&) = delete;
    LoopStream& operator=(const LoopStream&) = delete;

    const std::filesystem::path& path() const;
    std::uint32_t rate() const;
    std::uint16_t channels() const;

    /// Fills `out` (interleaved, a whole number of frames) with the next samples, looping at the
    /// end. Errors: Damaged, LoopEmpty (nothing right after a restart), LoopSeek; the rest of
    /// `out` is then silence.
    std::expected<void, SoundError> read(std::span<float> out);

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

/// The recording's channels mixed into one signal (their sum divided by their count, so that a
/// stereo recording keeps its level) sent to the left channel with cos(angle) and to the right
/// with sin(angle), at a frame rate of rate x speed so that it plays at that speed.
Pcm render_one_shot(const Pcm& sound, float pan, float speed);

/// render_one_shot into `out`, reusing its memory.
void render_one_shot_into(const Pcm& sound, float pan, float speed, Pcm& out);

} // namespace quarn_client::audio
