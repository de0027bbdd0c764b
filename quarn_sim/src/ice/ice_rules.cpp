/*
 * Pure arithmetic for the ice rules: a delay turned into ticks, a break decision, and box sizes
 * packed into one word. ice_break_chance compares a probability with ice_break_draw, which hashes
 * the sample and keeps no generator state, so equal samples give equal answers in whatever order
 * they are asked.
 */
#include <quarn_sim/ice/ice.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_sim {

std::uint64_t freeze_delay_ticks(const IceSettings& settings) {
    // The divisor is the float nearest 1/60, slightly above it, so a delay of 1.0 gives 59.99 and
    // truncates to 59 ticks.
    const double ticks = settings.freeze_delay / static_cast<double>(1.0f / 60.0f);
    // Written negated so that NaN gives 0 too.
    if (!(ticks > 0.0))
        return 0;
    // The bound is 2^64, where the cast below would be undefined.
    if (ticks >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

double ice_break_draw(const IceBreakSample& sample) {
    using quarn_core::kSplitMixGamma;
    using quarn_core::mix64;
    // Written out rather than looped over a list of the fields: the list is copied to the stack
    // and the loop kept rolled, about a fifth more work around a chain of mixes that cannot overlap.
    const auto step = [](std::uint64_t z, std::uint64_t f) { return (mix64(z) ^ f) + kSplitMixGamma; };
    std::uint64_t z = (sample.seed ^ kSplitMixGamma) + kSplitMixGamma;
    z = step(z, sample.tick);
    z = step(z, sample.player);
    z = step(z, static_cast<std::uint64_t>(sample.x));
    z = step(z, static_cast<std::uint64_t>(sample.y));
    z = step(z, static_cast<std::uint64_t>(sample.z));
    // Keeps the top 53 bits, which a double holds exactly, so the draw lies in [0, 1).
    return static_cast<double>(mix64(z) >> 11) * 0x1.0p-53;
}

bool ice_break_chance(const IceSettings& settings, const IceBreakSample& sample, float dt) {
    double rate = 0.0;
    if (sample.on_cracked)
        rate = settings.break_rate;
    else if (sample.thickness == 1)
        rate = settings.crack_rate_thin;
    else if (sample.thickness == 2)
        rate = settings.crack_rate_thick;
    const double sign = sample.moving ? -settings.running_factor : -1.0;
    // Uncracked ice three or more layers thick keeps rate 0, so p is 0 and cannot exceed the draw.
    const double p = 1.0 - std::exp(static_cast<double>(dt) * rate * sign);
    return p > ice_break_draw(sample);
}

std::uint32_t ice_box_extents(const std::array<std::size_t, 3>& order, const std::array<std::int64_t, 3>& high,
                              const std::array<std::int64_t, 3>& low) {
    std::uint32_t packed = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        QUARN_EXPECT(order[k] < 3, "ice box axes are x, y and z");
        const std::size_t axis = order[k];
        // 128 bits keep the difference from overflowing; sizes 5, 1, 5 pack to 0x050105.
        const __int128 e = static_cast<__int128>(high[axis]) - low[axis] + 1;
        const auto byte = static_cast<std::uint32_t>(std::clamp<__int128>(e, 1, 255));
        packed |= byte << (8 * k);
    }
    return packed;
}

} // namespace quarn_sim
