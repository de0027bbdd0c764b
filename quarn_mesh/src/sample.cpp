#include <quarn_mesh/sample.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include <quarn_core/expect.hpp>

#include "brick_read.hpp"
#include "mask_grid.hpp"

#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

namespace quarn_mesh {

using detail::BrickRead;
using detail::Neighbourhood;

namespace {

// Border cells 32c - 1 and 32c + 32 (and the fine cells of coarse border cells) fit a signed
// 64-bit coordinate exactly when the brick is in range and not at either end of it.
bool border_fits(const BrickCoord& c) {
    const auto ok = [](std::int64_t v) { return v > -kBrickCoordLimit && v < kBrickCoordLimit - 1; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

// The brick offset (-1, 0, +1) and local coordinate of a cell offset -32..63 from a brick's
// first cell.
constexpr int brick_offset(int local) { return local < 0 ? -1 : local >= 32 ? 1 : 0; }

MeshCell cell_of(const BrickRead& read, std::uint32_t index) {
    switch (read.kind) {
    case BrickRead::Kind::Empty: return MeshCell::empty();
    case BrickRead::Kind::Unavailable: return MeshCell::unavailable(read.failed);
    default: {
        const MaterialId m = read.material(index);
        return m == 0 ? MeshCell::empty() : MeshCell::solid(m);
    }
    }
}

// How a path reads rows of solid bits from brick storage: the fast one compares 32 cells per
// instruction where the portable one takes 16. The air forms give the inverse bits.
struct PortableRows {
    static std::uint32_t dense_row(const MaterialId* p) { return BrickRead::dense_row(p); }
    static std::uint32_t byte_row(const std::uint8_t* p, std::uint8_t air) { return BrickRead::byte_row(p, air); }
    static std::uint32_t dense_air(const MaterialId* p) { return ~dense_row(p); }
    static std::uint32_t byte_air(const std::uint8_t* p, std::uint8_t air) { return ~byte_row(p, air); }
};
#if QUARN_MESH_HAS_FAST
// Inlined into the fast path's flattened fills, which are built for AVX2.
struct FastRows {
    QUARN_MESH_FAST static std::uint32_t dense_air(const MaterialId* p) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i low = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero);
        const __m256i high = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), zero);
        // Packing works per 128-bit half: put the four quarters back in cell order.
        const __m256i air = _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xd8);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(air));
    }
    QUARN_MESH_FAST static std::uint32_t byte_air(const std::uint8_t* p, std::uint8_t air) {
        const __m256i cells = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cells, _mm256_set1_epi8(static_cast<char>(air)))));
    }
    QUARN_MESH_FAST static std::uint32_t dense_row(const MaterialId* p) { return ~dense_air(p); }
    QUARN_MESH_FAST static std::uint32_t byte_row(const std::uint8_t* p, std::uint8_t air) { return ~byte_air(p, air); }
};
#else
using FastRows = PortableRows;
#endif

// Solid fine-cell counts per group of S cells along a coarse row's fine rows, bit k of a row for
// fine cell x = k - S, so group g holds coarse cell x = g - 1. Counts sit in fields of 2S bits,
// the even groups in one word and the odd groups in another, so that the S^2 rows of a coarse
// row add up without carries (at most S^3 in each field).
template <int S>
struct GroupCounts {
    static_assert(S == 2 || S == 4 || S == 8);
    // The low S bits of every 2S-bit field.
    static constexpr std::uint64_t kLow =
        S == 2 ? 0x3333333333333333u : S == 4 ? 0x0f0f0f0f0f0f0f0fu : 0x00ff00ff00ff00ffu;
    // The bits of a field worth at least a quarter of S^3 (2, 16 and 128 are powers of two).
    static constexpr std::uint64_t kQuarter =
        S == 2 ? 0xeeeeeeeeeeeeeeeeu : S == 4 ? 0xf0f0f0f0f0f0f0f0u : 0xff80ff80ff80ff80u;

    std::uint64_t even = 0;
    std::uint64_t odd = 0;

    void add(std::uint64_t m) {
        // Bits per group of S in fields of S bits.
        std::uint64_t c = m - ((m >> 1) & 0x5555555555555555u);
        if constexpr (S >= 4)
            c = (c & 0x3333333333333333u) + ((c >> 2) & 0x3333333333333333u);
        if constexpr (S == 8)
            c = (c + (c >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        even += c & kLow;
        odd += (c >> S) & kLow;
    }
    /// Bit g set for each group g that is at least a quarter solid.
    std::uint64_t solid_groups() const {
        // A set bit at the bottom of each field that reaches a quarter; the odd groups' fields
        // shifted by S between the even ones, so group g's bit lands at bit S g.
        const std::uint64_t hits = any_bit(even & kQuarter) | any_bit(odd & kQuarter) << S;
        // Bit S g to bit g.
        std::uint64_t x = hits;
        if constexpr (S == 2) {
            x = (x | x >> 1) & 0x3333333333333333u;
            x = (x | x >> 2) & 0x0f0f0f0f0f0f0f0fu;
            x = (x | x >> 4) & 0x00ff00ff00ff00ffu;
            x = (x | x >> 8) & 0x0000ffff0000ffffu;
            x = (x | x >> 16) & 0x00000000ffffffffu;
        } else if constexpr (S == 4) {
            x = (x | x >> 3) & 0x0303030303030303u;
            x = (x | x >> 6) & 0x000f000f000f000fu;
            x = (x | x >> 12) & 0x000000ff000000ffu;
            x = (x | x >> 24) & 0x000000000000ffffu;
        } else {
            x = (x | x >> 7) & 0x0003000300030003u;
            x = (x | x >> 14) & 0x0000000f0000000fu;
            x = (x | x >> 28) & 0x00000000000000ffu;
        }
        return x;
    }

private:
    // The lowest bit of each 2S-bit field set when any bit of the field is.
    static constexpr std::uint64_t any_bit(std::uint64_t v) {
        for (int shift = 1; shift < 2 * S; shift *= 2)
            v |= v >> shift;
        constexpr std::uint64_t kBottom =
            S == 2 ? 0x1111111111111111u : S == 4 ? 0x0101010101010101u : 0x0001000100010001u;
        return v & kBottom;
    }
};

// One row of coarse cells (x from -1 to n at one y and z): solid, unavailable and failed bits
// at x + 1. Materials are found apart, only for the cells that need one.
struct CoarseRow {
    std::uint64_t solid = 0;
    std::uint64_t unavailable = 0;
    std::uint64_t failed = 0;
};

// How one brick's fine rows enter a coarse row's counts: not at all, as all solid, or read from
// the storage.
struct RowSource {
    enum class Kind : std::uint8_t { None, Full, Dense, Bytes };
    Kind kind = Kind::None;
    const MaterialId* dense = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::uint8_t air = 0;

    template <class Rows>
    std::uint32_t bits(std::uint32_t start) const {
        switch (kind) {
        case Kind::Dense: return Rows::dense_row(dense + start);
        case Kind::Bytes: return Rows::byte_row(bytes + start, air);
        default: return 0;
        }
    }
};

// The source of a brick's fine rows; marks the cells `span` of a brick without data unavailable.
RowSource row_source(const BrickRead& read, std::uint64_t span, CoarseRow& out) {
    RowSource source;
    switch (read.kind) {
    case BrickRead::Kind::Empty: break;
    case BrickRead::Kind::Unavailable:
        out.unavailable |= span;
        if (read.failed)
            out.failed |= span;
        break;
    case BrickRead::Kind::Uniform:
        if (read.uniform != 0)
            source.kind = RowSource::Kind::Full;
        break;
    case BrickRead::Kind::Dense:
        source.kind = RowSource::Kind::Dense;
        source.dense = read.dense;
        break;
    case BrickRead::Kind::Palette:
        if (read.air_index < 0) {
            source.kind = RowSource::Kind::Full;
        } else {
            source.kind = RowSource::Kind::Bytes;
            source.bytes = read.palette->indices.data();
            source.air = static_cast<std::uint8_t>(read.air_index);
        }
        break;
    }
    return source;
}

// Calls `row(y, z, coarse_row)` for every coarse row of the brick and its border, y and z from
// -1 to n. A stride divides 32, so every coarse cell lies inside one brick. Each fine row of the
// three bricks along x is read once, as one row of bits from the last S cells of the brick
// before to the first S of the brick after.
// When `brick_rows` is given, the solid bits of the brick's own fine rows are kept there too
// (y + 32 z).
template <int S, class Rows, class Row>
void coarse_rows(const Neighbourhood& around, const Row& row, std::uint32_t* brick_rows) {
    constexpr int n = 32 / S;
    constexpr std::uint64_t kLowSpan = 1;
    constexpr std::uint64_t kMiddleSpan = ((std::uint64_t{1} << n) - 1) << 1;
    constexpr std::uint64_t kHighSpan = std::uint64_t{1} << (n + 1);
    constexpr std::uint64_t kGroup = (std::uint64_t{1} << S) - 1;
    for (int z = -1; z <= n; ++z) {
        const int bdz = z < 0 ? -1 : z >= n ? 1 : 0;
        const int bz = (z * S) & 31;
        for (int y = -1; y <= n; ++y) {
            const int bdy = y < 0 ? -1 : y >= n ? 1 : 0;
            const int by = (y * S) & 31;
            CoarseRow out;
            const RowSource low = row_source(around.at(-1, bdy, bdz), kLowSpan, out);
            const RowSource middle = row_source(around.at(0, bdy, bdz), kMiddleSpan, out);
            const RowSource high = row_source(around.at(1, bdy, bdz), kHighSpan, out);
            // Wholly solid parts need no counting.
            const std::uint64_t full = (low.kind == RowSource::Kind::Full ? kGroup : 0) |
                                       (middle.kind == RowSource::Kind::Full ? std::uint64_t{0xffffffff} << S : 0) |
                                       (high.kind == RowSource::Kind::Full ? kGroup << (32 + S) : 0);
            const std::uint64_t full_groups = (low.kind == RowSource::Kind::Full ? kLowSpan : 0) |
                                              (middle.kind == RowSource::Kind::Full ? kMiddleSpan : 0) |
                                              (high.kind == RowSource::Kind::Full ? kHighSpan : 0);
            const bool read_low = low.kind >= RowSource::Kind::Dense;
            const bool read_middle = middle.kind >= RowSource::Kind::Dense;
            const bool read_high = high.kind >= RowSource::Kind::Dense;
            // Rows of the brick itself, kept for the material rule.
            std::uint32_t* keep = brick_rows != nullptr && bdy == 0 && bdz == 0 ? brick_rows : nullptr;
            if (keep != nullptr && !read_middle) {
                const std::uint32_t fill = middle.kind == RowSource::Kind::Full ? ~0u : 0u;
                for (int dz = 0; dz < S; ++dz)
                    std::fill_n(keep + by + 32 * (bz + dz), S, fill);
            }
            if (!read_low && !read_middle && !read_high) {
                out.solid = full_groups;
            } else {
                GroupCounts<S> counts;
                for (int dz = 0; dz < S; ++dz) {
                    auto start = static_cast<std::uint32_t>(32 * by + 1024 * (bz + dz));
                    for (int dy = 0; dy < S; ++dy, start += 32) {
                        std::uint64_t bits = full;
                        if (read_low)
                            bits |= low.template bits<Rows>(start) >> (32 - S);
                        if (read_middle) {
                            const std::uint32_t own = middle.template bits<Rows>(start);
                            if (keep != nullptr)
                                keep[start >> 5] = own;
                            bits |= std::uint64_t{own} << S;
                        }
                        if (read_high)
                            bits |= std::uint64_t{high.template bits<Rows>(start) & kGroup} << (32 + S);
                        counts.add(bits);
                    }
                }
                out.solid = counts.solid_groups();
            }
            row(y, z, out);
        }
    }
}

template <class Rows = PortableRows, class Row>
void coarse_rows(const Neighbourhood& around, int stride, const Row& row, std::uint32_t* brick_rows = nullptr) {
    switch (stride) {
    case 2: coarse_rows<2, Rows>(around, row, brick_rows); break;
    case 4: coarse_rows<4, Rows>(around, row, brick_rows); break;
    case 8: coarse_rows<8, Rows>(around, row, brick_rows); break;
    default: QUARN_EXPECT(false, "coarse stride must be 2, 4 or 8");
    }
}

} // namespace

MeshCell sample_volume(const Volume& volume, const GlobalCell& cell) {
    const auto sample = volume.sample(cell);
    if (!sample)
        return MeshCell::empty();
    if (sample->is_unavailable())
        return MeshCell::unavailable(sample->failed);
    if (sample->is_empty())
        return MeshCell::empty();
    return MeshCell::solid(sample->material);
}

std::optional<BrickSampleCache> BrickSampleCache::build(const Volume& volume, const BrickCoord& brick) {
    if (!brick_in_range(brick) || !border_fits(brick))
        return std::nullopt;
    BrickSampleCache cache;
    cache.m_origin = {brick.x * 32, brick.y * 32, brick.z * 32};
    cache.m_cells.resize(static_cast<std::size_t>(kEdge * kEdge * kEdge));
    const Neighbourhood around(volume, brick);
    std::size_t at = 0;
    for (int z = -1; z <= 32; ++z)
        for (int y = -1; y <= 32; ++y)
            for (int x = -1; x <= 32; ++x) {
                const BrickRead& read = around.at(brick_offset(x), brick_offset(y), brick_offset(z));
                cache.m_cells[at++] =
                    cell_of(read, static_cast<std::uint32_t>((x & 31) + 32 * (y & 31) + 1024 * (z & 31)));
            }
    return cache;
}

namespace {

// Whether p lies within o - before .. o + after, compared before subtracting so that no cell
// coordinate overflows (the bounds themselves fit: the caches exist only for bricks whose border
// does).
constexpr bool within(std::int64_t p, std::int64_t o, std::int64_t before, std::int64_t after) {
    return p >= o - before && p <= o + after;
}

} // namespace

MeshCell BrickSampleCache::lookup(const GlobalCell& cell) const {
    if (!within(cell.x, m_origin.x, 1, 32) || !within(cell.y, m_origin.y, 1, 32) ||
        !within(cell.z, m_origin.z, 1, 32) || m_cells.empty())
        return MeshCell::not_cached();
    const std::int64_t x = cell.x - m_origin.x + 1, y = cell.y - m_origin.y + 1, z = cell.z - m_origin.z + 1;
    return m_cells[static_cast<std::size_t>(x + kEdge * (y + kEdge * z))];
}

std::optional<CoarseSampleCache> CoarseSampleCache::build(const Volume& volume, const BrickCoord& brick, int stride) {
    QUARN_EXPECT(stride == 2 || stride == 4 || stride == 8, "coarse stride must be 2, 4 or 8");
    if (!brick_in_range(brick) || !border_fits(brick))
        return std::nullopt;
    CoarseSampleCache cache;
    cache.m_stride = stride;
    cache.m_n = 32 / stride;
    cache.m_origin = {brick.x * 32 / stride, brick.y * 32 / stride, brick.z * 32 / stride};
    const int n = cache.m_n;
    const int e = n + 2;
    cache.m_cells.resize(static_cast<std::size_t>(e * e * e));
    const Neighbourhood around(volume, brick);
    MeshCell* cells = cache.m_cells.data();
    const auto local = [n](int c) { return c < 0 ? n - 1 : c >= n ? 0 : c; };
    const auto brick_of = [n](int c) { return c < 0 ? -1 : c >= n ? 1 : 0; };
    coarse_rows(around, stride, [&](int y, int z, const CoarseRow& row) {
        MeshCell* at = cells + static_cast<std::size_t>(e * ((y + 1) + e * (z + 1)));
        for (int x = -1; x <= n; ++x) {
            const std::uint64_t bit = std::uint64_t{1} << (x + 1);
            if (row.solid & bit) {
                const BrickRead& read = around.at(brick_of(x), brick_of(y), brick_of(z));
                at[x + 1] = MeshCell::solid(read.coarse_material(stride, local(x), local(y), local(z)));
            } else if (row.unavailable & bit) {
                at[x + 1] = MeshCell::unavailable((row.failed & bit) != 0);
            } else {
                at[x + 1] = MeshCell::empty();
            }
        }
    });
    return cache;
}

MeshCell CoarseSampleCache::lookup(const GlobalCell& cell) const {
    if (!within(cell.x, m_origin.x, 1, m_n) || !within(cell.y, m_origin.y, 1, m_n) ||
        !within(cell.z, m_origin.z, 1, m_n) || m_cells.empty())
        return MeshCell::not_cached();
    const std::int64_t x = cell.x - m_origin.x, y = cell.y - m_origin.y, z = cell.z - m_origin.z;
    return at(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
}

MeshCell MeshSampler::sample(const GlobalCell& cell) const {
    if (m_clip && m_clip->clips(cell))
        return MeshCell::empty();
    if (m_coarse) {
        const MeshCell c = m_coarse->lookup(cell);
        return c.kind() == MeshCell::Kind::NotCached ? MeshCell::empty() : c;
    }
    if (m_brick) {
        const MeshCell c = m_brick->lookup(cell);
        if (c.kind() != MeshCell::Kind::NotCached)
            return c;
    }
    return sample_volume(*m_volume, cell);
}

namespace detail {

void fill_fine_grid(const Volume& volume, const BrickCoord& c, MaskGrid& grid) {
    fill_fine_grid(Neighbourhood(volume, c), c, grid);
}

namespace {

// Solid bits of one column of a brick beside the region along x: bit y for the cell at x =
// `column` of row (y, z). Rows step by 32 cells, and solid and air alternate unpredictably, so
// the bits are gathered without a branch.
std::uint32_t column_mask(const BrickRead& read, int z, std::uint32_t column) {
    const auto first = static_cast<std::uint32_t>(1024 * z) + column;
    std::uint32_t bits = 0;
    switch (read.kind) {
    case BrickRead::Kind::Uniform: return read.uniform != 0 ? ~0u : 0u;
    case BrickRead::Kind::Dense:
        for (std::uint32_t y = 0; y < 32; ++y)
            bits |= static_cast<std::uint32_t>(read.dense[first + 32 * y] != 0) << y;
        return bits;
    case BrickRead::Kind::Palette: {
        if (read.air_index < 0)
            return ~0u;
        const std::uint8_t* indices = read.palette->indices.data() + first;
        const auto air = static_cast<std::uint8_t>(read.air_index);
        for (std::uint32_t y = 0; y < 32; ++y)
            bits |= static_cast<std::uint32_t>(indices[32 * y] != air) << y;
        return bits;
    }
    default: return 0;
    }
}

#if QUARN_MESH_HAS_FAST

// column_mask with the column's cells read a dword each, so that after blending, element y of
// a vector holds row y's cell. A dword starts at its cell or a few bytes before it (never
// before the first row's cell, never past the last row's), so no read leaves the brick.
template <class T>
QUARN_MESH_FAST inline __m256i column_dwords(const T* first, std::ptrdiff_t step) {
    // Dword d from first + d step.
    __m256i v = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int d = 0; d < 8; ++d) {
        int dword;
        std::memcpy(&dword, first + d * step, sizeof dword);
        v = _mm256_blend_epi32(v, _mm256_set1_epi32(dword), 1 << d);
    }
    return v;
}

QUARN_MESH_FAST std::uint32_t column_mask_fast(const BrickRead& read, int z, std::uint32_t column) {
    switch (read.kind) {
    case BrickRead::Kind::Dense: {
        // Row y at word y & 15 of half y >> 4, from the dword with the cell in its word y & 1.
        const MaterialId* layer = read.dense + 1024 * z + column;
        __m256i air[2];
        for (int half = 0; half < 2; ++half) {
            const MaterialId* first = layer + 32 * 16 * half;
            const __m256i even = column_dwords(first, 2 * 32);
            const __m256i odd = column_dwords(first + 32 - 1, 2 * 32);
            air[half] = _mm256_cmpeq_epi16(_mm256_blend_epi16(even, odd, 0xaa), _mm256_setzero_si256());
        }
        // The words' all-ones or zero narrowed to bytes, then the 64-bit quarters put back in row
        // order (the pack interleaves the two halves by 128-bit lane): one bit a row, with no
        // bit extract, which AMD processors before Zen 3 run in microcode.
        const __m256i rows = _mm256_permute4x64_epi64(_mm256_packs_epi16(air[0], air[1]), 0xd8);
        return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(rows));
    }
    case BrickRead::Kind::Palette: {
        if (read.air_index < 0)
            return ~0u;
        // Row y at byte y, from the dword with the cell in its byte y & 3.
        const std::uint8_t* layer = read.palette->indices.data() + 1024 * z + column;
        const __m256i b0 = column_dwords(layer, 4 * 32);
        const __m256i b1 = column_dwords(layer + 32 - 1, 4 * 32);
        const __m256i b2 = column_dwords(layer + 2 * 32 - 2, 4 * 32);
        const __m256i b3 = column_dwords(layer + 3 * 32 - 3, 4 * 32);
        const __m256i b01 = _mm256_blendv_epi8(b0, b1, _mm256_set1_epi32(0x0000ff00));
        const __m256i b23 = _mm256_blendv_epi8(b2, b3, _mm256_set1_epi32(static_cast<int>(0xff000000u)));
        const __m256i cells = _mm256_blend_epi16(b01, b23, 0xaa);
        const __m256i air = _mm256_set1_epi8(static_cast<char>(read.air_index));
        return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cells, air)));
    }
    default: return column_mask(read, z, column);
    }
}

#endif

// The unavailable bits of every middle row.
std::uint64_t middle_unavailable(const Neighbourhood& around) {
    const auto unavailable = [&](int dx) { return around.at(dx, 0, 0).kind == BrickRead::Kind::Unavailable; };
    return (unavailable(0) ? std::uint64_t{0xffffffff} << 1 : 0) | (unavailable(-1) ? 1 : 0) |
           (unavailable(1) ? std::uint64_t{1} << 33 : 0);
}

// The rows of the region's own layer of bricks (y and z from 0 to 31): the brick's row and one
// cell of each brick beside it along x, each row written once.
template <class RowMask>
void fill_middle_rows(const Neighbourhood& around, MaskGrid& grid, const RowMask& row_mask) {
    const BrickRead& low = around.at(-1, 0, 0);
    const BrickRead& high = around.at(1, 0, 0);
    const std::uint64_t unavailable = middle_unavailable(around);
    for (int z = 0; z < 32; ++z) {
        const std::uint32_t before = column_mask(low, z, 31);
        const std::uint32_t after = column_mask(high, z, 0);
        const auto r = static_cast<std::size_t>(MaskGrid::row(0, z));
        std::uint64_t* solid = &grid.solid[r];
        std::uint64_t* unavailable_rows = &grid.unavailable[r];
        auto start = static_cast<std::uint32_t>(1024 * z);
        for (int y = 0; y < 32; ++y, start += 32) {
            solid[y] = std::uint64_t{row_mask(start)} << 1 | ((before >> y) & 1) |
                       std::uint64_t{(after >> y) & 1} << 33;
            unavailable_rows[y] = unavailable;
        }
    }
}

#if QUARN_MESH_HAS_FAST

// fill_middle_rows four rows at a time, from `air_row` (the air bits of the row from a linear
// index): the side columns' bits come by one variable shift of both columns per four rows, and
// each four rows take one store of solid bits and one of unavailable bits.
template <class AirRow>
QUARN_MESH_FAST void fill_middle_rows_fast(const Neighbourhood& around, MaskGrid& grid, const AirRow& air_row) {
    const BrickRead& low = around.at(-1, 0, 0);
    const BrickRead& high = around.at(1, 0, 0);
    const __m256i unavailable = _mm256_set1_epi64x(static_cast<long long>(middle_unavailable(around)));
    // Cells 0..31 of a row at bits 1..32, the sides at bits 0 and 33.
    const __m256i cells = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{0xffffffff} << 1));
    const __m256i ones = _mm256_set1_epi32(1);
    // From the low and high half of a row: to bits 0 and 33.
    const __m256i to_sides = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
    for (int z = 0; z < 32; ++z) {
        // The column of the brick before in each row's low half, of the brick after in its high
        // half: row y takes bit y of each.
        const __m256i columns = _mm256_set1_epi64x(static_cast<long long>(
            column_mask_fast(low, z, 31) | std::uint64_t{column_mask_fast(high, z, 0)} << 32));
        const auto r = static_cast<std::size_t>(MaskGrid::row(0, z));
        std::uint64_t* solid = &grid.solid[r];
        std::uint64_t* unavailable_rows = &grid.unavailable[r];
        auto start = static_cast<std::uint32_t>(1024 * z);
#pragma GCC unroll 8
        for (int y = 0; y < 32; y += 4, start += 128) {
            const __m128i first = _mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(air_row(start))),
                                                   static_cast<int>(air_row(start + 32)), 2);
            const __m128i second = _mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(air_row(start + 64))),
                                                    static_cast<int>(air_row(start + 96)), 2);
            const __m256i air = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
            const __m256i open = _mm256_andnot_si256(_mm256_add_epi64(air, air), cells);
            const __m256i bits = _mm256_srlv_epi32(columns, _mm256_setr_epi32(y, y, y + 1, y + 1, y + 2, y + 2, y + 3, y + 3));
            const __m256i side = _mm256_sllv_epi32(_mm256_and_si256(bits, ones), to_sides);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(solid + y), _mm256_or_si256(open, side));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(unavailable_rows + y), unavailable);
        }
    }
}

#endif

// The middle rows from `air_row`, on the path `Rows` belongs to.
template <class Rows, class AirRow>
void middle_rows(const Neighbourhood& around, MaskGrid& grid, const AirRow& air_row) {
#if QUARN_MESH_HAS_FAST
    if constexpr (std::is_same_v<Rows, FastRows>)
        fill_middle_rows_fast(around, grid, air_row);
    else
#endif
        fill_middle_rows(around, grid, [&air_row](std::uint32_t i) { return ~air_row(i); });
}

template <class Rows>
void fill_fine_grid_with(const Neighbourhood& around, const BrickCoord& c, MaskGrid& grid) {
    grid.n = 32;
    grid.origin = GlobalCell{c.x * 32, c.y * 32, c.z * 32};
    grid.materials_from_brick = false;
    grid.material_stride = 1;
    // The middle rows are written whole below; the border layers are ORed together from the
    // bricks around and start empty.
    for (int z = -1; z <= 32; ++z) {
        if (z == -1 || z == 32) {
            const auto r = static_cast<std::size_t>(MaskGrid::row(-1, z));
            std::fill_n(&grid.solid[r], kGridEdge, 0);
            std::fill_n(&grid.unavailable[r], kGridEdge, 0);
        } else {
            for (const int y : {-1, 32}) {
                const auto r = static_cast<std::size_t>(MaskGrid::row(y, z));
                grid.solid[r] = 0;
                grid.unavailable[r] = 0;
            }
        }
    }
    const BrickRead& centre = around.centre();
    switch (centre.kind) {
    case BrickRead::Kind::Dense: {
        const MaterialId* cells = centre.dense;
        middle_rows<Rows>(around, grid, [cells](std::uint32_t i) { return Rows::dense_air(cells + i); });
        break;
    }
    case BrickRead::Kind::Palette:
        if (centre.air_index >= 0) {
            const std::uint8_t* indices = centre.palette->indices.data();
            const auto air = static_cast<std::uint8_t>(centre.air_index);
            middle_rows<Rows>(around, grid, [indices, air](std::uint32_t i) { return Rows::byte_air(indices + i, air); });
            break;
        }
        middle_rows<Rows>(around, grid, [](std::uint32_t) { return 0u; });
        break;
    case BrickRead::Kind::Uniform:
        if (centre.uniform != 0) {
            middle_rows<Rows>(around, grid, [](std::uint32_t) { return 0u; });
            break;
        }
        [[fallthrough]];
    default: middle_rows<Rows>(around, grid, [](std::uint32_t) { return ~0u; }); break;
    }
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (dy == 0 && dz == 0)
                continue;  // the middle rows, done
            // The rows a brick of this layer supplies: 32 along y (when dy is 0) or along z (when
            // dz is 0), or one at an edge of the grid; `first` is the brick cell of the first.
            const int y0 = dy < 0 ? -1 : dy > 0 ? 32 : 0;
            const int z0 = dz < 0 ? -1 : dz > 0 ? 32 : 0;
            const int count = dy == 0 || dz == 0 ? 32 : 1;
            const std::ptrdiff_t step = dy == 0 ? 1 : kGridEdge;
            const std::uint32_t cell_step = dy == 0 ? 32 : 1024;
            const auto first = static_cast<std::uint32_t>(32 * (y0 & 31) + 1024 * (z0 & 31));
            const auto r = static_cast<std::size_t>(MaskGrid::row(y0, z0));
            // ORs row_bits(the row's brick cell) into each of the rows.
            const auto or_rows = [&](std::uint64_t* row, const auto& row_bits) {
                std::uint32_t cell = first;
                for (int i = 0; i < count; ++i, row += step, cell += cell_step)
                    *row |= row_bits(cell);
            };
            for (int dx = -1; dx <= 1; ++dx) {
                const BrickRead& read = around.at(dx, dy, dz);
                if (read.kind == BrickRead::Kind::Empty)
                    continue;
                // Grid bits this brick supplies in each of its rows: x 0..31 (bits 1..32),
                // x = -1 (bit 0) or x = 32 (bit 33).
                const std::uint64_t bits = dx == 0 ? std::uint64_t{0xffffffff} << 1 : dx < 0 ? 1 : std::uint64_t{1} << 33;
                const auto all = [bits](std::uint32_t) { return bits; };
                if (read.kind == BrickRead::Kind::Unavailable) {
                    or_rows(&grid.unavailable[r], all);
                    continue;
                }
                if (read.kind == BrickRead::Kind::Uniform) {
                    if (read.uniform != 0)
                        or_rows(&grid.solid[r], all);
                    continue;
                }
                // The storage kind is fixed per brick: choose the reader once, not per row. The
                // side bricks give one cell per row, added without a branch since solid and air
                // alternate unpredictably.
                const auto rows = [&](const auto& row_mask, const auto& solid) {
                    const std::uint32_t column = dx < 0 ? 31u : 0u;
                    if (dx == 0)
                        or_rows(&grid.solid[r], [&](std::uint32_t cell) { return std::uint64_t{row_mask(cell)} << 1; });
                    else
                        or_rows(&grid.solid[r], [&](std::uint32_t cell) {
                            return bits & (std::uint64_t{0} - std::uint64_t{solid(cell + column)});
                        });
                };
                if (read.kind == BrickRead::Kind::Dense) {
                    const MaterialId* cells = read.dense;
                    rows([cells](std::uint32_t i) { return Rows::dense_row(cells + i); },
                         [cells](std::uint32_t i) { return cells[i] != 0; });
                } else if (read.air_index < 0) {
                    or_rows(&grid.solid[r], all);
                } else {
                    const std::uint8_t* indices = read.palette->indices.data();
                    const auto air = static_cast<std::uint8_t>(read.air_index);
                    rows([indices, air](std::uint32_t i) { return Rows::byte_row(indices + i, air); },
                         [indices, air](std::uint32_t i) { return indices[i] != air; });
                }
            }
        }
    }
    grid.materials_from_brick = true;
    grid.material_brick = around.centre();
}

#if QUARN_MESH_HAS_FAST
QUARN_MESH_FAST QUARN_MESH_FLATTEN void fill_fine_grid_fast(const Neighbourhood& around, const BrickCoord& c,
                                                            MaskGrid& grid) {
    fill_fine_grid_with<FastRows>(around, c, grid);
}
#endif

} // namespace

void fill_fine_grid(const Neighbourhood& around, const BrickCoord& c, MaskGrid& grid) {
#if QUARN_MESH_HAS_FAST
    if (fast_path_enabled()) {
        fill_fine_grid_fast(around, c, grid);
        return;
    }
#endif
    fill_fine_grid_with<PortableRows>(around, c, grid);
}

namespace {

template <class Rows>
void fill_coarse_grid_with(const Neighbourhood& around, const BrickCoord& c, int stride, MaskGrid& grid) {
    const int n = 32 / stride;
    // 32c / s: a stride divides 32, so the product is exact and the division too.
    grid.reset(n, GlobalCell{c.x * (32 / stride), c.y * (32 / stride), c.z * (32 / stride)});
    std::uint64_t* solid = grid.solid.data();
    std::uint64_t* unavailable = grid.unavailable.data();
    coarse_rows<Rows>(around, stride, [=](int y, int z, const CoarseRow& row) {
        const auto r = static_cast<std::size_t>(MaskGrid::row(y, z));
        solid[r] = row.solid;
        unavailable[r] = row.unavailable;
    }, grid.brick_rows.data());
    // Only cells with faces need a material: found from the brick when asked.
    grid.materials_from_brick = true;
    grid.material_stride = stride;
    grid.material_brick = around.centre();
}

#if QUARN_MESH_HAS_FAST
QUARN_MESH_FAST QUARN_MESH_FLATTEN void fill_coarse_grid_fast(const Neighbourhood& around, const BrickCoord& c,
                                                              int stride, MaskGrid& grid) {
    fill_coarse_grid_with<FastRows>(around, c, stride, grid);
}
#endif

} // namespace

void fill_coarse_grid(const Neighbourhood& around, const BrickCoord& c, int stride, MaskGrid& grid) {
#if QUARN_MESH_HAS_FAST
    if (fast_path_enabled()) {
        fill_coarse_grid_fast(around, c, stride, grid);
        return;
    }
#endif
    fill_coarse_grid_with<PortableRows>(around, c, stride, grid);
}

} // namespace detail

} // namespace quarn_mesh
