#pragma once
// The samples every recording is decoded into and every voice is fed.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_client::audio {

/// Interleaved f32 samples at a frame rate.
struct Pcm {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

} // namespace quarn_client::audio
