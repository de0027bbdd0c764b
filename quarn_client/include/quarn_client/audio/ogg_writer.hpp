#pragma once
// Writing Ogg Vorbis files: the example's recording tool and the audio test fixtures make their
// files with it. The program only reads recordings, so it links neither this nor libvorbisenc.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quarn_client::audio {

/// How write_ogg_vorbis encodes.
struct OggVorbisFormat {
    std::uint32_t rate = 44100;
    std::uint16_t channels = 1;
    /// libvorbis's variable bit rate quality, -0.1 to 1.
    float quality = 0.4f;
    /// The Ogg stream's serial number.
    int serial = 0;
    /// The ENCODER comment; none when empty.
    std::string_view encoder{};
    /// Frames handed to the encoder at a time. The encoder's block decisions, and so the bytes
    /// written, depend on it: a file that must stay the same keeps its value.
    std::size_t frames_per_write = 4096;
};

/// Writes the interleaved samples (`format.channels` to a frame) as an Ogg Vorbis file. False
/// when the file cannot be created or written, or the encoder refuses the rate and channels.
bool write_ogg_vorbis(const std::filesystem::path& path, const OggVorbisFormat& format,
                      std::span<const float> samples);

} // namespace quarn_client::audio
