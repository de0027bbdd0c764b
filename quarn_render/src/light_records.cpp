/*
 * Packs sky visibility, scene lighting and glowing voxels into the fixed-layout words and blocks
 * that lighting passes take as input, and decides when the light has changed enough to redo that
 * work. The functions keep no state; the word layouts and the grid constants tie them together.
 * Emitters take two steps: gather_emitter_bins sums glowing cells per bin, then
 * compact_emitter_bins turns those sums into averages.
 */
#include <quarn_render/light_records.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_render/matrix.hpp>

namespace quarn_render {

namespace {

bool channel_moved(const std::array<float, 3>& a, const std::array<float, 3>& b, float threshold) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) >= threshold)
            return true;
    return false;
}

} // namespace

SkyGlobals sky_globals(std::array<float, 3> origin, bool bounce_on) {
    return {{origin[0], origin[1], origin[2], kOccupancyCellSize},
            {kOccupancyDim, 1, kMaxRayCells, bounce_on ? 1u : 0u},
            {0, kOccupancyDim, 0, 0}};
}

// NaN is replaced before the clamp, since std::clamp would pass it through and casting it to an
// integer is undefined. Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
std::uint32_t visibility_byte(float fraction) {
    float v = std::clamp(std::isnan(fraction) ? 0.0f : fraction, 0.0f, 1.0f);
    return static_cast<std::uint32_t>(v * 255 + 0.5f);
}

// Bits 16 to 23 of the second word hold 255 for air. An air cell with six dark faces is thus {0,
// 0x00FF0000}, which stays distinct from the {0, 0} of a cell that is not air.
SkyVisibilityTexel pack_sky_visibility(const std::array<float, 6>& faces, bool air) {
    if (!air)
        return {0, 0};
    std::uint32_t w0 = visibility_byte(faces[0]) | visibility_byte(faces[1]) << 8 | visibility_byte(faces[2]) << 16 |
                       visibility_byte(faces[3]) << 24;
    std::uint32_t w1 = visibility_byte(faces[4]) | visibility_byte(faces[5]) << 8 | 255u << 16;
    return {w0, w1};
}

std::uint32_t bounce_rays(LightingQuality quality) { return settings(quality).bounce_rays; }

BounceGlobals bounce_globals(std::array<float, 3> origin, const SceneLighting& lighting, LightingQuality quality,
                             std::array<std::int32_t, 4> scroll, std::array<float, 4> focus) {
    BounceGlobals g;
    g.origin_cell_size = {origin[0], origin[1], origin[2], kOccupancyCellSize};
    g.dimensions = {kOccupancyDim, kMaxRayCells, bounce_rays(quality), 0};
    const auto& d = lighting.sun_direction;
    g.sun_dir = {d[0], d[1], d[2], 0};
    const auto& c = lighting.sun_color;
    float k = lighting.sun_intensity;
    // Colour and intensity are folded into one radiance: a green of 0.96 at intensity 5 becomes
    // 4.8.
    g.sun_radiance = {c[0] * k, c[1] * k, c[2] * k, 0};
    g.sky_color = {lighting.sky_color[0], lighting.sky_color[1], lighting.sky_color[2], 0};
    g.ground_color = {lighting.ground_color[0], lighting.ground_color[1], lighting.ground_color[2], 0};
    g.region = {0, kOccupancyDim, 0, 0};
    g.scroll = scroll;
    g.focus = focus;
    return g;
}

// Compares against the snapshot, so slow drift adds up for as long as the caller keeps the same
// one. A 6° turn of the sun passes the 5° limit of High and Off, but not the 8° of Medium or the
// 12° of Low.
bool needs_relight(const SceneLighting& snapshot, const SceneLighting& now, LightingQuality quality) {
    float min_cos = 0.9961947f;  // cos 5°
    if (quality == LightingQuality::Low)
        min_cos = 0.9781476f;  // cos 12°
    else if (quality == LightingQuality::Medium)
        min_cos = 0.99026805f;  // cos 8°
    if (dot(normalise_or_zero(snapshot.sun_direction), normalise_or_zero(now.sun_direction)) < min_cos)
        return true;
    if (std::abs(snapshot.sun_intensity - now.sun_intensity) >= 0.12f)
        return true;
    return channel_moved(snapshot.sky_color, now.sky_color, 0.018f) ||
           channel_moved(snapshot.ground_color, now.ground_color, 0.025f) ||
           channel_moved(snapshot.sun_color, now.sun_color, 0.035f);
}

// The channels share one exponent in the top five bits, with three nine-bit mantissas below it,
// the first channel lowest. For {1, 0.5, 0} the exponent is 16 and the denominator 1/256, which
// gives mantissas 256, 128 and 0.
std::uint32_t encode_rgb9e5(const std::array<float, 3>& rgb) {
    std::array<float, 3> c{};
    for (int i = 0; i < 3; ++i)
        c[i] = std::clamp(std::isnan(rgb[i]) ? 0.0f : rgb[i], 0.0f, 65408.0f);
    float peak = std::max({c[0], c[1], c[2]});
    // The 1e-20 keeps log2 finite for black, and the limit of -16 then makes the exponent 0. At
    // the other end the cap of 65408 is 511 * 2^7, so the exponent stays within 31.
    int exponent = std::max(-16, static_cast<int>(std::floor(std::log2(std::max(peak, 1.0e-20f))))) + 16;
    float denominator = std::exp2(static_cast<float>(exponent - 24));
    // Rounding can push the peak to 512, one more than nine bits hold. For 0.9999 the first
    // exponent is 15 and the mantissa 512; the next exponent gives 256 instead.
    if (std::floor(peak / denominator + 0.5f) >= 512) {
        exponent += 1;
        denominator *= 2;
    }
    std::uint32_t word = static_cast<std::uint32_t>(exponent) << 27;
    for (int i = 0; i < 3; ++i)
        word |= static_cast<std::uint32_t>(std::floor(c[i] / denominator + 0.5f)) << (9 * i);
    return word;
}

std::array<float, 3> decode_rgb9e5(std::uint32_t word) {
    float scale = std::exp2(static_cast<float>(static_cast<int>(word >> 27) - 24));
    return {static_cast<float>(word & 511) * scale, static_cast<float>((word >> 9) & 511) * scale,
            static_cast<float>((word >> 18) & 511) * scale};
}

// A moved axis loses the shift plus 16 more cells, an unmoved one loses none. With D cells per
// axis, D above 20, a shift of {4, 0, 0} gives 20 / D.
double relit_fraction(std::array<std::int32_t, 3> shift) {
    double kept = 1;
    for (std::int32_t s : shift) {
        if (s == 0) {
            kept *= kOccupancyDim;
            continue;
        }
        // Widening to 64 bits first keeps the absolute value of the lowest 32-bit shift from
        // overflowing. The clamp to 0 matters because two negative factors would multiply to a
        // positive volume.
        std::int64_t k = std::int64_t{kOccupancyDim} - std::abs(std::int64_t{s}) - 16;
        kept *= static_cast<double>(std::max<std::int64_t>(k, 0));
    }
    return 1 - kept / (double{kOccupancyDim} * kOccupancyDim * kOccupancyDim);
}

// Each bin holds sums: word 0 the cell count, 1 to 3 the scaled cell centres, 4 to 6 the scaled
// emission, 7 to 12 the open faces in kFaces order. cells has to cover the whole grid, as it is
// indexed without a size check.
std::vector<std::uint32_t> gather_emitter_bins(std::span<const std::uint32_t> cells,
                                               std::span<const EmitterMaterial> materials) {
    std::vector<std::uint32_t> bins(kEmitterCounter + 1, 0);
    constexpr int kDim = static_cast<int>(kOccupancyDim);
    // A neighbour outside the grid counts as closed, so border faces do not add to the open-face
    // counts.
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
                if (value == 0 || value >= materials.size())
                    continue;
                const EmitterMaterial& m = materials[value];
                std::array<float, 3> emission{};
                for (int i = 0; i < 3; ++i)
                    emission[i] = std::min(m.base_color[i] * std::max(m.emissive, 0.0f), kMaxEmission);
                if (!(std::max({emission[0], emission[1], emission[2]}) > 0))
                    continue;
                std::uint32_t bin = static_cast<std::uint32_t>(x) / kEmitterBinCells +
                                    kEmitterBinsPerAxis * (static_cast<std::uint32_t>(y) / kEmitterBinCells +
                                                           kEmitterBinsPerAxis * (static_cast<std::uint32_t>(z) /
                                                                                  kEmitterBinCells));
                std::uint32_t* w = bins.data() + std::size_t{bin} * kEmitterBinStride;
                const int cell[3] = {x, y, z};
                w[0] += 1;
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

EmitterBlock compact_emitter_bins(std::span<const std::uint32_t> bins) {
    EmitterBlock block;
    std::uint32_t counter = 0;
    for (std::uint32_t bin = 0; bin < kEmitterBinCount; ++bin) {
        const std::uint32_t* w = bins.data() + std::size_t{bin} * kEmitterBinStride;
        if (w[0] == 0)
            continue;
        // The counter keeps rising after the slots run out, so header[0] can exceed kMaxEmitters
        // while the surplus bins are not stored.
        std::uint32_t slot = counter++;
        if (slot >= kMaxEmitters)
            continue;
        auto k = static_cast<float>(w[0]);
        auto faces = [&](int f) { return static_cast<float>(w[7 + f]); };
        // Dividing by the cell count turns sums into averages in cell units: cells 3 and 5 on x
        // give (3.5 + 5.5) / 2 = 4.5. Face counts stay sums.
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

// Without an origin the extents shrink to a single cell and the third dimension word is 0 instead
// of 1.
IndirectGlobals indirect_globals(const std::array<float, 3>* origin) {
    IndirectGlobals g;
    g.sky = {0.24f, 0.31f, 0.42f, 0};
    g.temporal = {1.0f, 0.25f, 0, 0};
    if (origin != nullptr) {
        g.origin_cell_size = {(*origin)[0], (*origin)[1], (*origin)[2], kOccupancyCellSize};
        g.dimensions = {kOccupancyDim, kMaxRayCells, 1, 0};
        g.trace_region_max = {kOccupancyDim, kOccupancyDim, kOccupancyDim, 0};
    } else {
        g.origin_cell_size = {0, 0, 0, kOccupancyCellSize};
        g.dimensions = {1, kMaxRayCells, 0, 0};
        g.trace_region_max = {1, 1, 1, 0};
    }
    return g;
}

} // namespace quarn_render
