/*
 * Cuts one run of samples into separately owned clips, in the order of the ranges.
 */
#include <quarn_client/audio/step_clips.hpp>

namespace quarn_client::audio {

std::vector<std::vector<float>> cut_step_clips(std::span<const float> samples,
                                               std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // Checked in full before copying, so one bad range yields no clips: with 10 samples, {4, 10}
    // passes and {4, 11} fails.
    for (const auto& [start, end] : ranges)
        if (start > end || end > samples.size())
            return {};
    std::vector<std::vector<float>> clips;
    clips.reserve(ranges.size());
    for (const auto& [start, end] : ranges)
        clips.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(start),
                           samples.begin() + static_cast<std::ptrdiff_t>(end));
    return clips;
}

} // namespace quarn_client::audio
