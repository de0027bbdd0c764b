#include <quarn_physics/merge.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include <emmintrin.h>

namespace quarn_physics::merge {

namespace {

constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
// A brick's cells and rows: the largest grid whose open marks stay in a thread's kept room.
constexpr std::size_t kKeptBytes = 32 * 32 * 32 + 32 * 32;

std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/// 1 in each byte of `w` that is not 0, else 0. Exact: the carry of one byte never reaches the next.
std::uint64_t nonzero_bytes(std::uint64_t w) { return ((((w & kLow7) + kLow7) | w) >> 7) & kLowBits; }

/// The first index in [i, end) whose byte is not 0, or `end`. Empty rows are the common case: most
/// of a brick is air or already inside a box, so eight bytes are tested at a time.
std::uint32_t next_open(const std::uint8_t* row, std::uint32_t i, std::uint32_t end) {
    for (; i + 8 <= end; i += 8)
        if (const std::uint64_t w = load_word(row + i); w != 0) {
            const int skipped = std::endian::native == std::endian::little ? std::countr_zero(w) : std::countl_zero(w);
            return i + static_cast<std::uint32_t>(skipped) / 8;
        }
    for (; i < end; ++i)
        if (row[i] != 0)
            return i;
    return end;
}

/// The first index in [i, end) whose byte is 0, or `end`. Open bytes are exactly 1, so a word of
/// eight open cells is the word of eight ones; runs are short (a peg, a step), so no call is made.
std::uint32_t next_closed(const std::uint8_t* row, std::uint32_t i, std::uint32_t end) {
    for (; i + 8 <= end; i += 8)
        if (const std::uint64_t closed = ~nonzero_bytes(load_word(row + i)) & kLowBits; closed != 0) {
            const int skipped =
                std::endian::native == std::endian::little ? std::countr_zero(closed) : std::countl_zero(closed);
            return i + static_cast<std::uint32_t>(skipped) / 8;
        }
    for (; i < end; ++i)
        if (row[i] == 0)
            return i;
    return end;
}

} // namespace

std::vector<MergedBox> greedy_boxes(const OccupancyGrid& grid) {
    return greedy_boxes_where(grid, false, std::numeric_limits<std::size_t>::max());
}

std::vector<MergedBox> greedy_boxes_where(const OccupancyGrid& grid, bool any_nonzero, std::size_t max_boxes) {
    std::vector<MergedBox> boxes;
    greedy_boxes_into(grid, any_nonzero, max_boxes, boxes);
    return boxes;
}

void greedy_boxes_into(const OccupancyGrid& grid, bool any_nonzero, std::size_t max_boxes,
                       std::vector<MergedBox>& boxes) {
    boxes.clear();
    const std::uint32_t dx = grid.dims[0], dy = grid.dims[1], dz = grid.dims[2];
    if (dx == 0 || dy == 0 || dz == 0)
        return;
    // One byte per cell, 1 while the cell is solid and not yet in a box: the visited mark and the
    // solid test in one load, and whole runs checked a word at a time. Every byte is written below, so
    // the room is not cleared first.
    // A brick's room or less is kept per thread and reused: fresh room costs more in first writes
    // than the whole merge of a brick. Larger grids (bodies) take room of their own.
    const std::size_t cells = grid.solid.size();
    const std::size_t rows = static_cast<std::size_t>(dy) * dz;
    thread_local std::unique_ptr<std::uint8_t[]> kept;
    std::unique_ptr<std::uint8_t[]> own;
    std::uint8_t* free = nullptr;
    if (cells + rows <= kKeptBytes) {
        if (!kept)
            kept = std::make_unique_for_overwrite<std::uint8_t[]>(kKeptBytes);
        free = kept.get();
    } else {
        own = std::make_unique_for_overwrite<std::uint8_t[]>(cells + rows);
        free = own.get();
    }
    // Per row, 0 once the row is known to hold no open cell: a brick's rows are mostly air or
    // inside its first box, and are then passed over without a look at their cells.
    std::uint8_t* row_open = free + cells;
    const std::uint8_t* solid = grid.solid.data();
    // Sixteen cells at a time with SSE2, then eight a word; solid bytes other than 0 and 1 occur
    // (voxel-shape cells), so "== 1" is tested as "x ^ 1 is 0".
    const __m128i ones = _mm_set1_epi8(1);
    for (std::size_t r = 0, n = 0; r < rows; ++r) {
        const std::size_t end = n + dx;
        __m128i any_wide = _mm_setzero_si128();
        for (; n + 16 <= end; n += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(solid + n));
            const __m128i marks = any_nonzero ? _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), ones)
                                              : _mm_and_si128(_mm_cmpeq_epi8(v, ones), ones);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(free + n), marks);
            any_wide = _mm_or_si128(any_wide, marks);
        }
        std::uint64_t any = _mm_movemask_epi8(_mm_cmpeq_epi8(any_wide, _mm_setzero_si128())) != 0xffff ? 1 : 0;
        for (; n + 8 <= end; n += 8) {
            const std::uint64_t w = load_word(solid + n);
            const std::uint64_t marks = any_nonzero ? nonzero_bytes(w) : nonzero_bytes(w ^ kLowBits) ^ kLowBits;
            std::memcpy(free + n, &marks, sizeof marks);
            any |= marks;
        }
        for (; n < end; ++n) {
            free[n] = any_nonzero ? (solid[n] != 0 ? 1 : 0) : (solid[n] == 1 ? 1 : 0);
            any |= free[n];
        }
        row_open[r] = any != 0 ? 1 : 0;
    }
    // A brick's surface takes a few hundred boxes: grown from empty, the list was reallocated ten
    // times a brick, and on threads sharing a heap arena each reallocation waited for its lock.
    boxes.reserve(std::min<std::size_t>(max_boxes, 255) + 1);
    auto row_at = [&](std::uint32_t j, std::uint32_t k) { return free + grid.index(0, j, k); };
    auto run_free = [](const std::uint8_t* row, std::uint32_t i0, std::uint32_t i1) {
        return next_closed(row, i0, i1 + 1) == i1 + 1;
    };

    for (std::uint32_t k = 0; k < dz; ++k)
        for (std::uint32_t j = 0; j < dy; ++j) {
            if (row_open[static_cast<std::size_t>(k) * dy + j] == 0)
                continue;
            std::uint8_t* row = row_at(j, k);
            for (std::uint32_t i = next_open(row, 0, dx); i < dx; i = next_open(row, i, dx)) {
                const std::uint32_t mx = next_closed(row, i, dx) - 1;
                std::uint32_t my = j;
                while (my + 1 < dy && run_free(row_at(my + 1, k), i, mx))
                    ++my;
                std::uint32_t mz = k;
                while (mz + 1 < dz) {
                    bool layer = true;
                    for (std::uint32_t y = j; y <= my && layer; ++y)
                        layer = run_free(row_at(y, mz + 1), i, mx);
                    if (!layer)
                        break;
                    ++mz;
                }
                for (std::uint32_t z = k; z <= mz; ++z)
                    for (std::uint32_t y = j; y <= my; ++y) {
                        std::memset(row_at(y, z) + i, 0, mx - i + 1);
                        if (i == 0 && mx + 1 == dx)
                            row_open[static_cast<std::size_t>(z) * dy + y] = 0;
                    }
                boxes.push_back({i, j, k, mx, my, mz});
                if (boxes.size() > max_boxes)
                    return;
                i = mx + 1;
            }
        }
}

} // namespace quarn_physics::merge
