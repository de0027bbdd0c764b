#pragma once
// The refusals of an audio output: the OpenAL device that cannot be opened, and the voices,
// buffers and streams an open output refuses. `message()` gives the one text a log line shows.

#include <cstdint>
#include <string>
#include <variant>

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

/// Why an output could not be opened, or refused a voice, a buffer or a stream.
struct AudioOutputError {
    /// The OpenAL device could not be opened: its text.
    struct Open {
        OpenAlOpenError error;
        friend bool operator==(const Open&, const Open&) = default;
    };
    /// "no audio voice is left: OpenAL error 0x<code, four hex digits>"
    struct NoVoice {
        int code = 0;
        friend constexpr bool operator==(const NoVoice&, const NoVoice&) = default;
    };
    /// "cannot load a sound buffer: OpenAL error 0x<code>"
    struct BufferLoad {
        int code = 0;
        friend constexpr bool operator==(const BufferLoad&, const BufferLoad&) = default;
    };
    /// "cannot play a sound buffer: OpenAL error 0x<code>"
    struct BufferPlay {
        int code = 0;
        friend constexpr bool operator==(const BufferPlay&, const BufferPlay&) = default;
    };
    /// "cannot play a looping sound: OpenAL error 0x<code>"
    struct StreamPlay {
        int code = 0;
        friend constexpr bool operator==(const StreamPlay&, const StreamPlay&) = default;
    };
    /// "<reason>": an output other than OpenAL's refusing in its own words.
    struct Backend {
        std::string reason;
        friend bool operator==(const Backend&, const Backend&) = default;
    };
    std::variant<Open, NoVoice, BufferLoad, BufferPlay, StreamPlay, Backend> value;

    std::string message() const;
    friend bool operator==(const AudioOutputError&, const AudioOutputError&) = default;
};

} // namespace quarn_client::audio
