#pragma once
// A footstep recording cut into single steps.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarn_client::audio {

/// One clip per range (start, end exclusive) of `samples`, in order. A range that does not lie
/// within the samples (start > end or end past the last sample) yields no clips at all, so the
/// player refuses the recording as having no steps.
std::vector<std::vector<float>> cut_step_clips(std::span<const float> samples,
                                               std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);

} // namespace quarn_client::audio
