/*
 * Packs colours into shared-exponent words and back, and turns a grid of cell values into a list
 * of light emitters in two steps. The gather adds up integer sums per bin; the compaction divides
 * them by the cell count to get means. Only the flat word array links the two: word 0 counts
 * cells, 1 to 3 sum positions, 4 to 6 sum emission and 7 to 12 count open faces, so a layout
 * change must be made in both.
 */
#pragma once
// CPU references of what the light cache's shaders compute, for comparing their results on the
// GPU: the RGB9E5 radiance word and the emitter gather and compaction.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <quarn_render/light_records.hpp>
#include <quarn_render/occupancy_cache.hpp>

namespace quarn_render {

/// RGB9E5 shared-exponent word (red bits 0–8, green 9–17, blue 18–26, exponent 27–31, bias 15).
inline std::uint32_t encode_rgb9e5(const std::array<float, 3>& rgb) {
    // NaN and negative channels become 0, and infinity becomes 65408, the largest value the word
    // can hold: 511 × 2^7.
    std::array<float, 3> c{};
    for (int i = 0; i < 3; ++i)
        c[i] = std::clamp(std::isnan(rgb[i]) ? 0.0f : rgb[i], 0.0f, 65408.0f);
    float peak = std::max({c[0], c[1], c[2]});
    // A peak of 1.0 gives exponent 0 + 16 and a step of 2^-8, hence a mantissa of 256. The floor
    // of 1e-20 keeps log2 from returning negative infinity for black, which cannot be cast to int.
    int exponent = std::max(-16, static_cast<int>(std::floor(std::log2(std::max(peak, 1.0e-20f))))) + 16;
    float denominator = std::exp2(static_cast<float>(exponent - 24));
    // Rounding can push the peak to 512, which needs a tenth bit: 1.999 / 2^-8 rounds to 512, so
    // the step doubles and the mantissa becomes 256. The exponent cannot pass 31 here, since 65408
    // / 128 is exactly 511.
    if (std::floor(peak / denominator + 0.5f) >= 512) {
        exponent += 1;
        denominator *= 2;
    }
    std::uint32_t word = static_cast<std::uint32_t>(exponent) << 27;
    for (int i = 0; i < 3; ++i)
        word |= static_cast<std::uint32_t>(std::floor(c[i] / denominator + 0.5f)) << (9 * i);
    return word;
}

// The 24 is the bias of 15 plus the 9 mantissa bits. The step follows the brightest channel, so
// dim channels beside it come back coarser, or as 0.
inline std::array<float, 3> decode_rgb9e5(std::uint32_t word) {
    float scale = std::exp2(static_cast<float>(static_cast<int>(word >> 27) - 24));
    return {static_cast<float>(word & 511) * scale, static_cast<float>((word >> 9) & 511) * scale,
            static_cast<float>((word >> 18) & 511) * scale};
}

/// The emission of one material pooled by the gather: base × max(strength, 0), at most 1000.
struct EmitterMaterial {
    std::array<float, 3> base_color{};
    float emissive = 0;
};

/// The gather over a grid: 32³ bins of 16 words and the counter word, as the compute pass leaves
/// them (the counter still zero), for a material table indexed by cell value.
inline std::vector<std::uint32_t> gather_emitter_bins(std::span<const std::uint32_t> cells,
                                                      std::span<const EmitterMaterial> materials) {
    std::vector<std::uint32_t> bins(kEmitterCounter + 1, 0);
    constexpr int kDim = static_cast<int>(kOccupancyDim);
    // Positions outside the grid count as closed, so a border cell gets no open face on its outer
    // side.
    auto air = [&](int x, int y, int z) {
        if (x < 0 || y < 0 || z < 0 || x >= kDim || y >= kDim || z >= kDim)
            return false;
        return cells[OccupancyCache::index(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                           static_cast<std::uint32_t>(z))] == 0;
    };
    static constexpr int kFaces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int z = 0; z < kDim; ++z)
        for (int y = 0; y < kDim; ++y)
            for (int x = 0; x < kDim; ++x) {
                std::uint32_t value = cells[OccupancyCache::index(static_cast<std::uint32_t>(x),
                                                                  static_cast<std::uint32_t>(y),
                                                                  static_cast<std::uint32_t>(z))];
                // Values past the end of the table emit nothing, but they still close their
                // neighbours' faces, because the air test accepts 0 alone.
                if (value == 0 || value >= materials.size())
                    continue;
                const EmitterMaterial& m = materials[value];
                std::array<float, 3> emission{};
                for (int i = 0; i < 3; ++i)
                    emission[i] = std::min(m.base_color[i] * std::max(m.emissive, 0.0f), kMaxEmission);
                if (!(std::max({emission[0], emission[1], emission[2]}) > 0))
                    continue;
                // x runs fastest: with 32 bins per axis, bin coordinates (1, 2, 0) give 1 + 32 × 2
                // = 65.
                std::uint32_t bin = static_cast<std::uint32_t>(x) / kEmitterBinCells +
                                    kEmitterBinsPerAxis * (static_cast<std::uint32_t>(y) / kEmitterBinCells +
                                                           kEmitterBinsPerAxis * (static_cast<std::uint32_t>(z) /
                                                                                  kEmitterBinCells));
                std::uint32_t* w = bins.data() + std::size_t{bin} * kEmitterBinStride;
                const int cell[3] = {x, y, z};
                w[0] += 1;
                // Sums cell centres in fixed point, cutting off each term's fraction. Integer
                // totals do not depend on the order in which cells are added, as float totals
                // could.
                for (int a = 0; a < 3; ++a)
                    w[1 + a] += static_cast<std::uint32_t>((static_cast<float>(cell[a]) + 0.5f) * kEmitterPosScale);
                for (int i = 0; i < 3; ++i)
                    w[4 + i] += static_cast<std::uint32_t>(emission[i] * kEmitterRadianceScale);
                for (int f = 0; f < 6; ++f)
                    if (air(x + kFaces[f][0], y + kFaces[f][1], z + kFaces[f][2]))
                        w[7 + f] += 1;
            }
    return bins;
}

/// The compacted list of non-empty bins in bin order (the GPU's order follows its atomic slots).
inline EmitterBlock compact_emitter_bins(std::span<const std::uint32_t> bins) {
    EmitterBlock block;
    std::uint32_t counter = 0;
    for (std::uint32_t bin = 0; bin < kEmitterBinCount; ++bin) {
        const std::uint32_t* w = bins.data() + std::size_t{bin} * kEmitterBinStride;
        if (w[0] == 0)
            continue;
        // The counter runs on past the capacity, so the header reports how many bins held emitters
        // while the items hold at most kMaxEmitters of them.
        std::uint32_t slot = counter++;
        if (slot >= kMaxEmitters)
            continue;
        auto k = static_cast<float>(w[0]);
        auto faces = [&](int f) { return static_cast<float>(w[7 + f]); };
        // Dividing by scale × count undoes the fixed point and yields the mean: cells at x = 3 and
        // x = 4 sum to 8 before scaling, so the mean is 4.0. Face counts stay sums.
        block.items[3 * slot] = {static_cast<float>(w[1]) / (kEmitterPosScale * k),
                                 static_cast<float>(w[2]) / (kEmitterPosScale * k),
                                 static_cast<float>(w[3]) / (kEmitterPosScale * k), faces(0)};
        block.items[3 * slot + 1] = {static_cast<float>(w[4]) / (kEmitterRadianceScale * k),
                                     static_cast<float>(w[5]) / (kEmitterRadianceScale * k),
                                     static_cast<float>(w[6]) / (kEmitterRadianceScale * k), faces(1)};
        block.items[3 * slot + 2] = {faces(2), faces(3), faces(4), faces(5)};
    }
    block.header = {counter, 0, 0, 0};
    return block;
}

} // namespace quarn_render
