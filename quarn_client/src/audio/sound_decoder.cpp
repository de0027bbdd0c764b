#include <quarn_client/audio/sound_decoder.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

namespace quarn_client::audio {

namespace {

constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr int kReadFrames = 4096;

std::string_view vorbis_reason(long code) {
    switch (code) {
    case OV_ENOTVORBIS: return "not an Ogg Vorbis stream";
    case OV_EREAD: return "read error";
    case OV_EFAULT: return "decoder fault";
    case OV_EIMPL: return "unsupported stream feature";
    case OV_EINVAL: return "invalid stream";
    case OV_EBADHEADER: return "bad Vorbis header";
    case OV_EVERSION: return "unsupported Vorbis version";
    case OV_ENOTAUDIO: return "not audio data";
    case OV_EBADPACKET: return "bad packet";
    case OV_EBADLINK: return "damaged stream link";
    case OV_ENOSEEK: return "stream cannot seek";
    default: return "decoder error";
    }
}

size_t file_read(void* ptr, size_t size, size_t n, void* source) { return std::fread(ptr, size, n, static_cast<FILE*>(source)); }
int file_seek(void* source, ogg_int64_t offset, int whence) {
    return fseeko(static_cast<FILE*>(source), static_cast<off_t>(offset), whence);
}
int file_close(void* source) { return std::fclose(static_cast<FILE*>(source)); }
long file_tell(void* source) { return static_cast<long>(ftello(static_cast<FILE*>(source))); }

/// An open decoder over an open file; the file is closed with the decoder.
struct Decoder {
    OggVorbis_File file{};
    bool open = false;
    std::uint32_t rate = 0;
    /// The stream's channels.
    std::uint16_t channels = 0;
    /// The channels of what it gives: a stream of more than two channels comes mixed down to one,
    /// as no voice plays more than two.
    std::uint16_t out_channels = 0;

    ~Decoder() {
        if (open)
            ov_clear(&file);
    }
};

std::expected<void, SoundError> open_decoder_on(const std::filesystem::path& path, FILE* f, Decoder& d);

// The file is opened first: the decoder only knows codes, the system knows why a file is missing.
std::expected<void, SoundError> open_decoder(const std::filesystem::path& path, Decoder& d) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        const int code = errno;
        return std::unexpected(SoundError{SoundError::CannotOpen{path, code}});
    }
    return open_decoder_on(path, f, d);
}

// Only streams at a usable rate; the decoder's own header check refuses a stream without
// channels.
std::expected<void, SoundError> open_decoder_on(const std::filesystem::path& path, FILE* f, Decoder& d) {
    const ov_callbacks callbacks{file_read, file_seek, file_close, file_tell};
    const int code = ov_open_callbacks(f, &d.file, nullptr, 0, callbacks);
    if (code != 0) {
        std::fclose(f);
        return std::unexpected(SoundError{SoundError::Damaged{path, code}});
    }
    d.open = true;
    const vorbis_info* info = ov_info(&d.file, -1);
    if (info == nullptr)
        return std::unexpected(SoundError{SoundError::Damaged{path, OV_EBADHEADER}});
    if (info->channels < 1)
        return std::unexpected(SoundError{SoundError::Damaged{path, OV_EBADHEADER}});
    if (info->rate < kMinRate || info->rate > kMaxRate)
        return std::unexpected(SoundError{SoundError::Rate{path, info->rate}});
    d.rate = static_cast<std::uint32_t>(info->rate);
    d.channels = static_cast<std::uint16_t>(info->channels);
    d.out_channels = d.channels > 2 ? 1 : d.channels;
    return {};
}

/// The next planar chunk of at most `frames` frames (channel c's samples at [c]); 0 frames at the
/// end of the stream. Holes (lost packets) are stepped over; a link with another layout ends the
/// stream as damaged.
std::expected<std::pair<float**, std::size_t>, SoundError> read_planar(Decoder& d, const std::filesystem::path& path,
                                                                         int frames) {
    for (;;) {
        float** pcm = nullptr;
        int link = 0;
        const long got = ov_read_float(&d.file, &pcm, frames, &link);
        if (got == OV_HOLE)
            continue;
        if (got < 0)
            return std::unexpected(SoundError{SoundError::Damaged{path, got}});
        if (got == 0)
            return std::pair<float**, std::size_t>{pcm, 0};
        const vorbis_info* info = ov_info(&d.file, link);
        if (info == nullptr || info->channels != d.channels)
            return std::unexpected(SoundError{SoundError::Damaged{path, OV_EBADLINK}});
        return std::pair<float**, std::size_t>{pcm, static_cast<std::size_t>(got)};
    }
}

/// The mean of frame `i`'s channels: their sum divided by the channel count.
float channel_mean(float** pcm, std::uint16_t channels, std::size_t i) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c)
        sum += pcm[c][i];
    return sum / static_cast<float>(channels);
}

/// Reads up to `frames` frames into `out`, interleaved in the decoder's out channels; 0 at the end
/// of the stream.
std::expected<std::size_t, SoundError> read_frames(Decoder& d, const std::filesystem::path& path, float* out,
                                                    int frames) {
    auto chunk = read_planar(d, path, frames);
    if (!chunk)
        return std::unexpected(std::move(chunk.error()));
    const auto [pcm, got] = *chunk;
    if (d.out_channels != d.channels) {
        for (std::size_t i = 0; i < got; ++i)
            out[i] = channel_mean(pcm, d.channels, i);
        return got;
    }
    for (std::size_t i = 0; i < got; ++i)
        for (std::uint16_t c = 0; c < d.channels; ++c)
            out[i * d.channels + c] = pcm[c][i];
    return got;
}

} // namespace

std::string SoundError::message() const {
    struct Visitor {
        std::string operator()(const CannotOpen& e) const {
            return fmt::format("cannot open {}: {}", e.path.string(), std::strerror(e.errno_code));
        }
        std::string operator()(const Unreadable& e) const { return std::strerror(e.errno_code); }
        std::string operator()(const Damaged& e) const {
            return fmt::format("cannot decode {}: {}", e.path.string(), vorbis_reason(e.decoder_code));
        }
        std::string operator()(const Empty& e) const { return fmt::format("cannot play {}: no samples", e.path.string()); }
        std::string operator()(const Rate& e) const {
            return fmt::format("cannot play {}: frame rate {}", e.path.string(), e.rate);
        }
        std::string operator()(const TooLong& e) const {
            return fmt::format("cannot play {}: longer than {} s", e.path.string(), kMaxOneShotSeconds);
        }
        std::string operator()(const LoopEmpty& e) const {
            return fmt::format("cannot loop {}: no samples", e.path.string());
        }
        std::string operator()(const LoopSeek& e) const {
            return fmt::format("cannot loop {}: {}", e.path.string(), vorbis_reason(OV_ENOSEEK));
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<Pcm, SoundError> decode_sound(const std::filesystem::path& path) {
    Pcm out;
    if (auto decoded = decode_sound_into(path, out); !decoded)
        return std::unexpected(std::move(decoded.error()));
    return out;
}

std::expected<void, SoundError> decode_sound_into(const std::filesystem::path& path, Pcm& out) {
    Decoder d;
    if (auto opened = open_decoder(path, d); !opened)
        return std::unexpected(std::move(opened.error()));
    const auto max_frames = static_cast<std::size_t>(kMaxOneShotSeconds * d.rate);
    const std::uint16_t channels = d.out_channels;
    out.rate = d.rate;
    out.channels = channels;
    out.samples.clear();
    const ogg_int64_t total = ov_pcm_total(&d.file, -1);
    if (total > 0)
        out.samples.reserve(static_cast<std::size_t>(std::min<ogg_int64_t>(total, static_cast<ogg_int64_t>(max_frames))) *
                            channels);
    std::size_t frames = 0;
    for (;;) {
        out.samples.resize((frames + kReadFrames) * channels);
        auto got = read_frames(d, path, out.samples.data() + frames * channels, kReadFrames);
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            break;
        frames += *got;
        if (frames > max_frames)
            return std::unexpected(SoundError{SoundError::TooLong{path}});
    }
    out.samples.resize(frames * channels);
    return {};
}

std::expected<void, SoundError> decode_one_shot_into(const std::filesystem::path& path, Pcm& out) {
    if (auto decoded = decode_sound_into(path, out); !decoded)
        return decoded;
    // A file cut after its headers decodes to nothing: said, rather than played as silence.
    if (out.frames() == 0)
        return std::unexpected(SoundError{SoundError::Empty{path}});
    return {};
}

std::expected<MonoSound, SoundError> decode_mono(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::unexpected(SoundError{SoundError::Unreadable{errno}});
    // The one-shots' rules: a usable rate, no longer than they may be.
    Decoder d;
    if (auto opened = open_decoder_on(path, f, d); !opened)
        return std::unexpected(std::move(opened.error()));
    const auto max_frames = static_cast<std::size_t>(kMaxOneShotSeconds * d.rate);
    MonoSound out;
    out.rate = d.rate;
    // The declared length is only a hint: a damaged header cannot make a large reservation.
    const ogg_int64_t total = ov_pcm_total(&d.file, -1);
    if (total > 0)
        out.samples.reserve(
            static_cast<std::size_t>(std::min<ogg_int64_t>(total, static_cast<ogg_int64_t>(max_frames))));
    // Planar chunks are summed straight into the mono signal, so no interleaved copy of the
    // whole recording is ever held; every frame is a whole group of channels.
    for (;;) {
        auto chunk = read_planar(d, path, kReadFrames);
        if (!chunk)
            return std::unexpected(std::move(chunk.error()));
        const auto [pcm, got] = *chunk;
        if (got == 0)
            break;
        if (out.samples.size() + got > max_frames)
            return std::unexpected(SoundError{SoundError::TooLong{path}});
        for (std::size_t i = 0; i < got; ++i)
            out.samples.push_back(channel_mean(pcm, d.channels, i));
    }
    return out;
}

struct LoopStream::State {
    std::filesystem::path path;
    Decoder decoder;
};

LoopStream::LoopStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
LoopStream::~LoopStream() = default;

std::expected<std::unique_ptr<LoopStream>, SoundError> LoopStream::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->path = path;
    if (auto opened = open_decoder(path, state->decoder); !opened)
        return std::unexpected(std::move(opened.error()));
    return std::unique_ptr<LoopStream>(new LoopStream(std::move(state)));
}

const std::filesystem::path& LoopStream::path() const { return m_state->path; }
std::uint32_t LoopStream::rate() const { return m_state->decoder.rate; }
std::uint16_t LoopStream::channels() const { return m_state->decoder.out_channels; }

std::expected<void, SoundError> LoopStream::read(std::span<float> out) {
    auto& d = m_state->decoder;
    const std::uint16_t channels = d.out_channels;
    const std::size_t frames = out.size() / channels;
    std::size_t done = 0;
    bool restarted_empty = false;
    while (done < frames) {
        const int want = static_cast<int>(std::min<std::size_t>(frames - done, kReadFrames));
        auto got = read_frames(d, m_state->path, out.data() + done * channels, want);
        std::optional<SoundError> error;
        if (!got)
            error = std::move(got.error());
        else if (*got > 0) {
            done += *got;
            restarted_empty = false;
            continue;
        }
        // At the end the stream starts over; a file that gives nothing right after a restart would
        // loop forever, so it fails the read.
        else if (restarted_empty)
            error = SoundError{SoundError::LoopEmpty{m_state->path}};
        else if (ov_pcm_seek(&d.file, 0) != 0)
            error = SoundError{SoundError::LoopSeek{m_state->path}};
        if (error) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(done * channels), out.end(), 0.0f);
            return std::unexpected(std::move(*error));
        }
        restarted_empty = true;
    }
    return {};
}

float one_shot_pan_angle(float pan) {
    constexpr float kQuarterPi = std::numbers::pi_v<float> / 4.0f;
    if (!std::isfinite(pan))
        return kQuarterPi;
    return (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * kQuarterPi;
}

float one_shot_speed(float speed) { return std::isfinite(speed) ? std::clamp(speed, 0.25f, 4.0f) : 1.0f; }

float one_shot_gain(float gain) { return std::isfinite(gain) ? std::clamp(gain, 0.0f, 1.0f) : 0.0f; }

Pcm render_one_shot(const Pcm& sound, float pan, float speed) {
    Pcm out;
    render_one_shot_into(sound, pan, speed, out);
    return out;
}

void render_one_shot_into(const Pcm& sound, float pan, float speed, Pcm& out) {
    const float angle = one_shot_pan_angle(pan);
    const float left = std::cos(angle), right = std::sin(angle);
    const auto rate = static_cast<double>(sound.rate) * static_cast<double>(one_shot_speed(speed));
    out.rate = static_cast<std::uint32_t>(std::max(1.0, std::round(rate)));
    out.channels = 2;
    const std::size_t frames = sound.frames();
    out.samples.resize(frames * 2);
    // The mean of the channels, as the footsteps mix theirs: a sum would double a stereo
    // recording's level and clip it.
    const auto count = static_cast<float>(std::max<std::uint16_t>(sound.channels, 1));
    for (std::size_t i = 0; i < frames; ++i) {
        float s = 0.0f;
        for (std::uint16_t c = 0; c < sound.channels; ++c)
            s += sound.samples[i * sound.channels + c];
        s /= count;
        out.samples[2 * i] = s * left;
        out.samples[2 * i + 1] = s * right;
    }
}

} // namespace quarn_client::audio
