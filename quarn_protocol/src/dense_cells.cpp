#include "dense_cells.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <emmintrin.h>
#include <immintrin.h>

#include "segment_cell_arena.hpp"

namespace quarn_protocol::detail {

namespace {

// Dense cell lists dominate baseline decoding. Terrain materials are mostly below 128, one varint
// byte each, so sixteen cells at a time are checked and widened with SSE2; anything else takes the
// reader's own varint path, which keeps its errors exact.
void decode_dense_cells_into(BodyReader& r, std::vector<quarn_voxel::MaterialId>& cells) {
    const std::uint64_t n = r.count();
    if (!r.ok())
        return;
    std::size_t size = r.reserve_for(n, sizeof(quarn_voxel::MaterialId));
    cells.resize(size);
    std::size_t out = 0;
    std::uint64_t i = 0;
    while (i < n) {
        if (out == cells.size()) {
            size = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::size_t>(16, cells.size() * 2)));
            cells.resize(size);
        }
        const auto unread = r.unread();
        const std::uint8_t* p = unread.data();
        const std::uint8_t* const begin = p;
        const std::uint8_t* const end = p + unread.size();
        std::uint16_t* dst = cells.data();
        const std::size_t room = cells.size();
        while (n - i >= 16 && end - p >= 16 && room - out >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(v) != 0)
                break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out + 8), _mm_unpackhi_epi8(v, zero));
            p += 16;
            out += 16;
            i += 16;
        }
        while (i < n && out < room && p < end && *p < 0x80) {
            dst[out++] = *p++;
            ++i;
            if (n - i >= 16 && end - p >= 16 && room - out >= 16)
                break;
        }
        r.advance(static_cast<std::size_t>(p - begin));
        if (i < n && out < room && (p == end || *p >= 0x80)) {
            const std::uint16_t cell = r.u16();
            if (!r.ok()) {
                cells.clear();
                cells.shrink_to_fit();
                return;
            }
            dst[out++] = cell;
            ++i;
        }
    }
    cells.resize(out);
}

// Cells decode into a warm per-thread buffer and are then copied once into storage of the exact
// size, so a brick's cells are written once instead of zero-filled first.
// The scratch stays warm only up to one brick's cells: a longer (invalid) list takes its memory
// along into the decoded value, which the refusal then frees, instead of leaving it with the thread.
void decode_owned_dense_cells(BodyReader& r, DenseCellList& cells) {
    thread_local std::vector<quarn_voxel::MaterialId> scratch;
    decode_dense_cells_into(r, scratch);
    if (scratch.capacity() > kDenseCells) {
        std::vector<quarn_voxel::MaterialId> oversized = std::exchange(scratch, {});
        if (r.ok())
            cells = DenseCellList(std::move(oversized));
        return;
    }
    if (r.ok())
        cells = DenseCellList(std::vector<quarn_voxel::MaterialId>(scratch.begin(), scratch.end()));
}

#if defined(__x86_64__)
#define QUARN_WIDE_CELLS_KERNEL 1
// Cells of one to three varint bytes, 64 input bytes at a time. The continuation bits tell each
// byte's place in its cell (first, second or third byte); VBMI2 compresses each class into cell
// order and expands the second and third bytes to the cells that have them, and the cells are
// put together sixteen bits wide. A window is taken only when every cell in it is whole and well
// formed; whatever is left, errors included, goes to the exact reader. Returns the cells written
// and moves `p` past their bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) std::size_t decode_cells_vbmi2(
    const std::uint8_t*& p, const std::uint8_t* end, quarn_voxel::MaterialId* dst, std::size_t n) {
    std::size_t done = 0;
    const __m512i three = _mm512_set1_epi8(3);
    const __m512i low7 = _mm512_set1_epi16(0x7f);
    while (done < n && end - p >= 64) {
        const __m512i v = _mm512_loadu_si512(p);
        std::uint64_t ends = ~static_cast<std::uint64_t>(_mm512_movepi8_mask(v));
        if (ends == 0)
            break;
        const std::size_t left = n - done;
        if (left < 64 && static_cast<std::size_t>(_mm_popcnt_u64(ends)) > left) {
            // Only this brick's cells: up to the end of its last one.
            const std::uint64_t last_end = _pdep_u64(std::uint64_t{1} << (left - 1), ends);
            ends &= (last_end << 1) - 1;
        }
        const auto last = static_cast<unsigned>(std::bit_width(ends) - 1);
        const std::uint64_t taken = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
        const std::uint64_t first = ((ends << 1) | 1) & taken;
        const std::uint64_t second = (first << 1) & ~first & taken;
        const std::uint64_t third = (second << 1) & ~first & taken;
        if ((taken & ~(first | second | third)) != 0 || _mm512_mask_cmpgt_epu8_mask(third, v, three) != 0)
            break; // a cell of four bytes or more, or a third byte above the top two bits
        const auto cells = static_cast<unsigned>(_mm_popcnt_u64(first));
        const __m512i lo = _mm512_maskz_compress_epi8(first, v);
        const __m512i mid =
            _mm512_maskz_expand_epi8(_pext_u64(second >> 1, first), _mm512_maskz_compress_epi8(second, v));
        const __m512i hi =
            _mm512_maskz_expand_epi8(_pext_u64(third >> 2, first), _mm512_maskz_compress_epi8(third, v));
        for (unsigned h = 0; h < cells; h += 32) {
            // The zero-masked forms: g++ 12 takes the plain ones' undefined fill for uninitialised.
            const __m256i lo8 = h == 0 ? _mm512_maskz_extracti64x4_epi64(0xff, lo, 0) : _mm512_maskz_extracti64x4_epi64(0xff, lo, 1);
            const __m256i mid8 = h == 0 ? _mm512_maskz_extracti64x4_epi64(0xff, mid, 0) : _mm512_maskz_extracti64x4_epi64(0xff, mid, 1);
            const __m256i hi8 = h == 0 ? _mm512_maskz_extracti64x4_epi64(0xff, hi, 0) : _mm512_maskz_extracti64x4_epi64(0xff, hi, 1);
            const __m512i cell = _mm512_or_si512(
                _mm512_and_si512(_mm512_cvtepu8_epi16(lo8), low7),
                _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(_mm512_cvtepu8_epi16(mid8), low7), 7),
                                _mm512_slli_epi16(_mm512_cvtepu8_epi16(hi8), 14)));
            const unsigned count = std::min(32u, cells - h);
            const __mmask32 store = count == 32 ? ~__mmask32{0} : (__mmask32{1} << count) - 1;
            _mm512_mask_storeu_epi16(dst + done + h, store, cell);
        }
        done += cells;
        p += last + 1;
    }
    return done;
}

bool wide_cells_kernel_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                                  __builtin_cpu_supports("popcnt");
    return available;
}
#endif

// Up to `n` cells of one to three varint bytes each, without a branch per byte: each cell is read
// from a four-byte load and its length comes from the two continuation bits. A run that meets a
// cell of four bytes or more, or a third byte above the top two bits, writes nothing and returns
// 0, so the exact reader decodes it and reports the error. The caller leaves at least 4 bytes
// after the run's longest possible end readable.
std::size_t decode_cells_branchless(const std::uint8_t*& p, quarn_voxel::MaterialId* dst, std::size_t n) {
    const std::uint8_t* q = p;
    std::uint32_t bad = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t x;
        std::memcpy(&x, q, 4);
        const std::uint32_t c0 = (x >> 7) & 1;
        const std::uint32_t c1 = (x >> 15) & c0;
        const std::uint32_t m0 = 0u - c0;
        const std::uint32_t m1 = 0u - c1;
        bad |= (x >> 18) & 0x3f & m1;
        dst[k] = static_cast<quarn_voxel::MaterialId>((x & 0x7f) | ((x >> 1) & 0x3f80 & m0) | ((x >> 2) & 0xc000 & m1));
        q += 1 + c0 + c1;
    }
    if (bad != 0)
        return 0;
    p = q;
    return n;
}

#if defined(__x86_64__)
#define QUARN_SHUFFLE_CELLS_KERNEL 1
// Cells of one to three varint bytes, read twelve input bytes at a time through a table keyed by
// their continuation bits: each entry says how many whole cells those bytes hold (up to eight)
// and which bytes make up each one, so a byte shuffle lines them up sixteen bits wide. The bits
// of 64 bytes are taken at once, so the walk from one step to the next is a shift and a table
// read. An entry stops before a cell of four bytes or more; a third byte above the top two bits
// stops the kernel; either is left to the exact reader. Returns the cells written and moves `p`
// past their bytes.
struct ShuffleStep {
    alignas(16) std::uint8_t low[16];   // per cell: its first and second bytes
    alignas(16) std::uint8_t third[16]; // per cell: its third byte
    std::uint8_t cells = 0;
    std::uint8_t bytes = 0;
};

const std::array<ShuffleStep, 4096>& shuffle_steps() {
    // Never destroyed: cells may be decoded while statics are torn down.
    static const auto* table = [] {
        auto out = std::make_unique<std::array<ShuffleStep, 4096>>();
        for (unsigned mask = 0; mask < 4096; ++mask) {
            ShuffleStep& step = (*out)[mask];
            std::memset(step.low, 0x80, sizeof step.low);
            std::memset(step.third, 0x80, sizeof step.third);
            const auto more = [mask](unsigned i) { return (mask >> i) & 1; };
            unsigned pos = 0, cells = 0;
            while (cells < 8 && pos < 12) {
                unsigned len = 1;
                while (len <= 3 && pos + len - 1 < 12 && more(pos + len - 1))
                    ++len;
                if (pos + len - 1 >= 12 || len > 3)
                    break; // not whole in these bytes, or four bytes or more
                step.low[2 * cells] = static_cast<std::uint8_t>(pos);
                if (len >= 2)
                    step.low[2 * cells + 1] = static_cast<std::uint8_t>(pos + 1);
                if (len == 3)
                    step.third[2 * cells] = static_cast<std::uint8_t>(pos + 2);
                pos += len;
                ++cells;
            }
            step.cells = static_cast<std::uint8_t>(cells);
            step.bytes = static_cast<std::uint8_t>(pos);
        }
        return out.release();
    }();
    return *table;
}

__attribute__((target("ssse3"))) std::size_t decode_cells_shuffled(const std::uint8_t*& p, const std::uint8_t* end,
                                                                   quarn_voxel::MaterialId* dst, std::size_t n) {
    const auto& steps = shuffle_steps();
    std::size_t done = 0;
    const __m128i low7 = _mm_set1_epi16(0x7f);
    const __m128i mid7 = _mm_set1_epi16(0x3f80);
    const __m128i over = _mm_set1_epi16(0xfc);
    const __m128i zero = _mm_setzero_si128();
    while (n - done >= 8 && end - p >= 80) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 4; ++k)
            bits |= std::uint64_t{static_cast<std::uint16_t>(
                        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k))))}
                    << (16 * k);
        if (bits == 0 && n - done >= 64) {
            // Sixty-four one-byte cells: widened as they are.
            for (int k = 0; k < 4; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done + 16 * k), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done + 16 * k + 8), _mm_unpackhi_epi8(v, zero));
            }
            p += 64;
            done += 64;
            continue;
        }
        unsigned pos = 0;
        while (pos <= 52 && n - done >= 8) {
            const ShuffleStep& step = steps[(bits >> pos) & 0xfff];
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
            const __m128i pair = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(step.low)));
            const __m128i top = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(step.third)));
            if (step.cells == 0 || _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(top, over), zero)) != 0xffff) {
                p += pos;
                return done;
            }
            const __m128i cell = _mm_or_si128(_mm_or_si128(_mm_and_si128(pair, low7),
                                                           _mm_and_si128(_mm_srli_epi16(pair, 1), mid7)),
                                              _mm_slli_epi16(top, 14));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), cell);
            done += step.cells;
            pos += step.bytes;
        }
        p += pos;
    }
    return done;
}

#endif

// The widest cell kernel this machine runs, or none.
using CellsKernel = std::size_t (*)(const std::uint8_t*&, const std::uint8_t*, quarn_voxel::MaterialId*, std::size_t);
CellsKernel cells_kernel() {
#if defined(QUARN_WIDE_CELLS_KERNEL) && defined(QUARN_SHUFFLE_CELLS_KERNEL)
    static const CellsKernel kernel = wide_cells_kernel_available() ? decode_cells_vbmi2
                                      : __builtin_cpu_supports("ssse3") ? decode_cells_shuffled
                                                                         : nullptr;
    return kernel;
#else
    return nullptr;
#endif
}

// Exactly `n` cells straight into `dst`: the same reads as the growing path, so the same errors.
void decode_fixed_cells(BodyReader& r, quarn_voxel::MaterialId* dst, std::size_t n) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    const CellsKernel kernel = cells_kernel();
    while (i < n) {
        auto unread = r.unread();
        if (kernel != nullptr) {
            const std::uint8_t* q = unread.data();
            i += kernel(q, unread.data() + unread.size(), dst + i, n - i);
            r.advance(static_cast<std::size_t>(q - unread.data()));
            if (i == n)
                return;
            unread = r.unread();
        }
        const std::uint8_t* p = unread.data();
        const std::uint8_t* const begin = p;
        const std::uint8_t* const end = p + unread.size();
        while (n - i >= 32 && end - p >= 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(a, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(a, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_unpacklo_epi8(b, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 24), _mm_unpackhi_epi8(b, zero));
            p += 32;
            i += 32;
        }
        // A short run of one-byte cells up to the next multi-byte one (or the end).
        std::size_t run = 0;
        while (run < 32 && i < n && p < end && *p < 0x80) {
            dst[i++] = *p++;
            ++run;
        }
        // Mixed lengths: a short run taken branch-free, then the one-byte check again.
        constexpr std::size_t kRun = 16;
        if (i < n && run < 32 && n - i >= kRun && static_cast<std::size_t>(end - p) >= 3 * kRun + 4) {
            const std::size_t taken = decode_cells_branchless(p, dst + i, kRun);
            i += taken;
            if (taken != 0) {
                r.advance(static_cast<std::size_t>(p - begin));
                continue;
            }
        }
        r.advance(static_cast<std::size_t>(p - begin));
        if (i < n && run < 32) {
            dst[i++] = r.u16();
            if (!r.ok())
                return;
        }
    }
}

// Whether every one of `n` bytes (a multiple of 64) is a one-byte varint.
bool all_one_byte(const std::uint8_t* p, std::size_t n) {
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    }
    return _mm_movemask_epi8(any) == 0;
}

} // namespace

void decode_dense_cells(BodyReader& r, DenseCellList& cells) {
    if (t_arena == nullptr) {
        decode_owned_dense_cells(r, cells);
        return;
    }
    // Peek at the count: only the expected 32768 go to the arena; any other count keeps the
    // general path, which reports it (or the read error) exactly as always.
    BodyReader peek = r;
    const std::uint64_t n = peek.count();
    if (!peek.ok() || n != kDenseCells || peek.remaining() < kDenseCells) {
        decode_owned_dense_cells(r, cells);
        return;
    }
    r = peek;
    const std::uint8_t* const narrow = r.unread().data();
    if (t_arena->raw_owner && all_one_byte(narrow, kDenseCells)) {
        r.advance(kDenseCells);
        cells = DenseCellList::shared_narrow(t_arena->raw_owner, narrow, kDenseCells);
        return;
    }
    // Decoded in cache, then copied out in one go: the block's lines are written without being
    // read first.
    thread_local std::array<quarn_voxel::MaterialId, kDenseCells> scratch;
    decode_fixed_cells(r, scratch.data(), kDenseCells);
    if (!r.ok())
        return;
    quarn_voxel::MaterialId* dst = t_arena->next_brick();
    std::memcpy(dst, scratch.data(), sizeof scratch);
    cells = DenseCellList::shared_wide(t_arena->block, dst, kDenseCells);
}

} // namespace quarn_protocol::detail
