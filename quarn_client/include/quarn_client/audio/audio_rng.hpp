#pragma once
// The random state behind sound timing: a SplitMix64 stream whose draws become durations.

#include <chrono>
#include <cstdint>

#include <quarn_core/splitmix.hpp>

namespace quarn_client::audio {

struct AudioRng {
    std::uint64_t state = 0;

    /// The next full 64-bit output; advances the state by one step.
    std::uint64_t next_u64() { return quarn_core::splitmix_next(state); }

    /// A duration of (b - a) x u + a seconds in f32, u the top 24 bits of the next draw over
    /// 2^24; advances the state by one step. Callers pass 0 <= a < b <= 120.
    std::chrono::nanoseconds duration_between(float a, float b) {
        const float fraction = static_cast<float>(next_u64() >> 40) * 0x1p-24f;
        const float seconds = (b - a) * fraction + a;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(seconds)));
    }
};

} // namespace quarn_client::audio
