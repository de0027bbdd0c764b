#include <quarn_fluid/columns/segment_tile.hpp>

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quarn_core/expect.hpp>

namespace quarn_fluid::columns {

namespace {

// Bit x set when byte x of the row of 32 is 0 (air).
inline std::uint32_t air_bits(const std::uint8_t* row) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
    const auto low_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)));
    const auto high_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)));
    return low_bits | (high_bits << 16);
#else
    std::uint32_t bits = 0;
    for (std::uint32_t x = 0; x < 32; ++x)
        bits |= std::uint32_t(row[x] == 0) << x;
    return bits;
#endif
}

template <class Fn>
inline void for_each_bit(std::uint32_t bits, Fn&& fn) {
    while (bits != 0) {
        fn(static_cast<std::uint32_t>(std::countr_zero(bits)));
        bits &= bits - 1;
    }
}

} // namespace

// Works a z slab (32 columns) row by row: a bit mask of its air cells per row, and the rows where
// air begins or ends, so the work grows with the rows and the segments, not with every cell. A
// first walk counts each column's segments, which fixes where its segments go; a second fills
// them in. The result is the column-by-column cut, bottom to top.
void segment_tile(std::span<const std::uint8_t> solid_mask, std::int32_t bottom, std::int32_t top,
                  std::vector<ColumnSegment>& segments, std::vector<std::uint32_t>& column_offsets) {
    QUARN_EXPECT(bottom <= top, "tile height range is not inverted");
    const std::size_t height = std::size_t(std::int64_t{top} - bottom);
    QUARN_EXPECT(solid_mask.size() == height * kTileColumns, "tile solid mask holds H x 1024 cells");
    column_offsets.reserve(column_offsets.size() + kTileColumns);
    if (height == 0) {
        column_offsets.insert(column_offsets.end(), kTileColumns, static_cast<std::uint32_t>(segments.size()));
        return;
    }
    for (std::size_t z = 0; z < kTileEdge; ++z) {
        const std::uint8_t* slab = solid_mask.data() + z * height * kTileEdge;
        std::array<std::uint32_t, kTileEdge> counts{};
        std::uint32_t previous = 0;
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint32_t air = air_bits(slab + y * kTileEdge);
            for_each_bit(air & ~previous, [&](std::uint32_t x) { ++counts[x]; });
            previous = air;
        }
        std::array<std::size_t, kTileEdge> next{};
        std::size_t total = segments.size();
        for (std::size_t x = 0; x < kTileEdge; ++x) {
            column_offsets.push_back(static_cast<std::uint32_t>(total));
            next[x] = total;
            total += counts[x];
        }
        segments.resize(total);
        ColumnSegment* out = segments.data();
        previous = 0;
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint32_t air = air_bits(slab + y * kTileEdge);
            const auto row = static_cast<std::int32_t>(bottom + std::int64_t(y));
            for_each_bit(previous & ~air, [&](std::uint32_t x) { out[next[x]++].top = row; });
            for_each_bit(air & ~previous, [&](std::uint32_t x) { out[next[x]] = {row, 0, false}; });
            previous = air;
        }
        // Air in the last row reaches the top of the range: those segments are open.
        for_each_bit(previous, [&](std::uint32_t x) {
            ColumnSegment& open = out[next[x]++];
            open.top = top;
            open.open_top = true;
        });
    }
}

} // namespace quarn_fluid::columns
