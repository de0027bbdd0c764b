/*
 * Reshapes a square height grid in place: stream passes pull cells down toward their receivers
 * while uplift pushes them up, then slope passes shed steep drops onto neighbours. Each stream
 * pass floods a fresh quantised copy, because the pass before may have changed where water runs.
 * The outlet mask stays fixed throughout and outlet heights never change, so they anchor the rest.
 */
#include <quarn_worldgen/erosion.hpp>

#include <cmath>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/hydrology.hpp>

namespace quarn_worldgen::erosion {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

void stream_pass(std::span<double> h, std::uint32_t n, std::span<const std::uint8_t> outlets,
                 std::span<const double> uplift, const ErosionParams& p, std::vector<std::int32_t>& quantised) {
    for (std::size_t i = 0; i < h.size(); ++i)
        quantised[i] = hydrology::quantise_height(h[i]);
    const hydrology::FloodResult flood = hydrology::priority_flood(quantised, n, outlets);
    const std::vector<std::uint32_t> acc = hydrology::flow_accumulation(flood);
    // Outlets come first, so every receiver is updated before the cells that drain into it.
    for (const std::uint32_t c : flood.order) {
        const auto r = static_cast<std::uint32_t>(flood.receivers[c]);
        // In a filled depression the receiver can stand higher than the cell; such a cell is left
        // alone, uplift included, rather than pulled upward.
        if (r == c || !(h[c] > h[r]))
            continue;
        const bool diagonal = (c % n != r % n) && (c / n != r / n);
        const double dist = diagonal ? kSqrt2 : 1.0;
        const double l = std::sqrt(static_cast<double>(acc[c])) * p.stream_coefficient / dist;
        // Solves for the new height against the receiver's already updated one, so a large l
        // cannot overshoot: with no uplift, a height of 100 over a receiver at 80 becomes 90 for l
        // = 1 and 82 for l = 9.
        h[c] = (h[c] + l * h[r] + p.uplift_factor * uplift[c]) / (1.0 + l);
    }
}

void slope_pass(std::span<double> h, std::uint32_t n, std::span<const std::uint8_t> outlets, double t) {
    struct Step {
        int dx;
        int dz;
        bool diagonal;
    };
    constexpr Step kSteps[8] = {{+1, 0, false},  {-1, 0, false}, {0, +1, false}, {0, -1, false},
                                {+1, +1, true}, {+1, -1, true}, {-1, +1, true}, {-1, -1, true}};
    const double diagonal_t = kSqrt2 * t;
    const auto side = static_cast<std::int64_t>(n);
    for (std::int64_t z = 0; z < side; ++z) {
        for (std::int64_t x = 0; x < side; ++x) {
            const auto c = static_cast<std::size_t>(z * side + x);
            if (outlets[c] != 0)
                continue;
            for (const Step& s : kSteps) {
                const std::int64_t mx = x + s.dx;
                const std::int64_t mz = z + s.dz;
                if (mx < 0 || mz < 0 || mx >= side || mz >= side)
                    continue;
                const auto m = static_cast<std::size_t>(mz * side + mx);
                if (outlets[m] != 0)
                    continue;
                // The diagonal limit is scaled by its longer distance, so both directions allow
                // the same gradient. With t = 2.4 a straight drop of 6.4 is 4 too much; a quarter
                // of that moves across and the drop becomes 4.4. The next neighbour is compared
                // with the updated height.
                const double w = h[c] - h[m] - (s.diagonal ? diagonal_t : t);
                if (w > 0.0) {
                    h[c] -= w / 4.0;
                    h[m] += w / 4.0;
                }
            }
        }
    }
}

} // namespace

void erode(std::span<double> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
           std::span<const double> uplift, const ErosionParams& params) {
    const std::size_t count = std::size_t{n} * n;
    QUARN_EXPECT(heights.size() == count, "erosion heights hold n × n cells");
    QUARN_EXPECT(outlets.size() == count, "erosion outlet mask holds n × n cells");
    QUARN_EXPECT(uplift.size() == count, "erosion uplift holds n × n cells");
    // Allocated once and refilled by each stream pass; slope passes work on the heights alone.
    std::vector<std::int32_t> quantised(params.stream_passes > 0 ? count : 0);
    for (std::uint32_t pass = 0; pass < params.stream_passes; ++pass)
        stream_pass(heights, n, outlets, uplift, params, quantised);
    for (std::uint32_t pass = 0; pass < params.slope_passes; ++pass)
        slope_pass(heights, n, outlets, params.talus_threshold);
}

} // namespace quarn_worldgen::erosion
