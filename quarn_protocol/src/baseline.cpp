#include <quarn_protocol/baseline.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <new>
#include <utility>

#include <emmintrin.h>
#include <sys/mman.h>
#include <immintrin.h>
#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/zstd.hpp>

namespace quarn_protocol {

using quarn_voxel::BrickCoord;

void encode_brick_coord(BodyWriter& w, const BrickCoord& c) {
    w.i64(c.x);
    w.i64(c.y);
    w.i64(c.z);
}

BrickCoord decode_brick_coord(BodyReader& r) {
    BrickCoord c;
    c.x = r.i64();
    c.y = r.i64();
    c.z = r.i64();
    return c;
}

void VolumeOwner::encode_body(BodyWriter& w) const {
    if (entity == 0) {
        w.variant(0);
    } else {
        w.variant(1);
        w.nonzero_u64(entity);
    }
}

std::expected<VolumeOwner, DecodeError> VolumeOwner::decode_body(BodyReader& r) {
    VolumeOwner owner;
    if (r.variant(2) == 1)
        owner.entity = r.nonzero_u64();
    return r.finish(std::move(owner));
}

void encode_bounds(BodyWriter& w, const std::optional<BrickBounds>& bounds) {
    w.option(bounds, [](BodyWriter& w, const BrickBounds& b) {
        encode_brick_coord(w, b.first);
        encode_brick_coord(w, b.second);
    });
}

std::optional<BrickBounds> decode_bounds(BodyReader& r) {
    if (!r.option_tag())
        return std::nullopt;
    BrickBounds b;
    b.first = decode_brick_coord(r);
    b.second = decode_brick_coord(r);
    return b;
}

void DenseCellList::copy_to(std::span<value_type> out) const {
    QUARN_EXPECT(out.size() >= size(), "cell copy has room");
    if (!m_owner)
        std::copy(m_own.begin(), m_own.end(), out.begin());
    else if (m_narrow)
        std::copy(m_narrow, m_narrow + m_size, out.begin());
    else
        std::copy(m_wide, m_wide + m_size, out.begin());
}

void DenseCellList::make_owned() {
    if (!m_owner)
        return;
    std::vector<value_type> own(m_size);
    copy_to(own);
    m_own = std::move(own);
    m_owner.reset();
    m_wide = nullptr;
    m_narrow = nullptr;
    m_size = 0;
}

std::shared_ptr<quarn_voxel::DenseCells> DenseCellList::release_wide_cells() {
    if (!m_owner || !m_wide || m_size != quarn_voxel::kBrickCells)
        return nullptr;
    // Blocks are made of writable cells; each slice belongs to one brick.
    auto* cells = reinterpret_cast<quarn_voxel::DenseCells*>(const_cast<value_type*>(m_wide));
    std::shared_ptr<quarn_voxel::DenseCells> out(cells, [owner = std::move(m_owner)](quarn_voxel::DenseCells*) {});
    m_wide = nullptr;
    m_size = 0;
    return out;
}

bool operator==(const DenseCellList& a, const DenseCellList& b) {
    if (a.size() != b.size())
        return false;
    if (!a.m_owner && !b.m_owner)
        return a.m_own == b.m_own;
    return std::equal(a.begin(), a.end(), b.begin());
}

std::uint64_t BrickPayload::decoded_cost() const {
    static constexpr std::uint64_t kCost[] = {kUniformBrickCost, kDenseBrickCost, kDigestBrickCost};
    return kCost[value.index()];
}

void BrickPayload::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* u = std::get_if<Uniform>(&value)) {
        w.u16(u->material);
    } else if (const auto* d = std::get_if<Dense>(&value)) {
        w.count(d->cells.size());
        for (auto cell : d->cells)
            w.u16(cell);
    } else {
        const auto& g = std::get<Digest>(value);
        w.raw(g.hash.bytes);
        w.u32(g.solid_cells);
    }
}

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

// Exactly `n` cells straight into `dst`: the same reads as the growing path, so the same errors.
void decode_fixed_cells(BodyReader& r, quarn_voxel::MaterialId* dst, std::size_t n) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
#ifdef QUARN_WIDE_CELLS_KERNEL
    const bool kernel = wide_cells_kernel_available();
#endif
    while (i < n) {
        auto unread = r.unread();
#ifdef QUARN_WIDE_CELLS_KERNEL
        if (kernel) {
            const std::uint8_t* q = unread.data();
            i += decode_cells_vbmi2(q, unread.data() + unread.size(), dst + i, n - i);
            r.advance(static_cast<std::size_t>(q - unread.data()));
            if (i == n)
                return;
            unread = r.unread();
        }
#endif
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
        r.advance(static_cast<std::size_t>(p - begin));
        if (i < n && run < 32) {
            dst[i++] = r.u16();
            if (!r.ok())
                return;
        }
    }
}

constexpr std::size_t kBlockBricks = 32; // 2 MiB of cells per block
// Staged dense bricks keep their cells in these blocks: a world of 64 MiB of dense cells, the
// most a world version 2 transfer carries, and a partial block. A replaced world hands its
// blocks to the next one instead of the next one faulting in fresh pages.
constexpr std::size_t kKeptBlocks = 33;

constexpr std::size_t kBlockBytes = kBlockBricks * kDenseCells * sizeof(quarn_voxel::MaterialId);
static_assert(kBlockBytes == 2u << 20, "a block is one huge page");

// A block on a 2 MiB boundary of its own mapping, asking for a huge page: a staged world keeps
// its dense bricks in these blocks, and one fault per block costs far less than 512 small ones.
quarn_voxel::MaterialId* map_block() {
    void* raw = mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (const std::uintptr_t tail = start + 2 * kBlockBytes - (aligned + kBlockBytes); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
    (void)madvise(reinterpret_cast<void*>(aligned), kBlockBytes, MADV_HUGEPAGE); // a hint only
    return reinterpret_cast<quarn_voxel::MaterialId*>(aligned);
}

// Cell blocks outlive the segments they were cut for: kept here and handed out again, so the
// next segment writes pages that are already mapped.
class CellBlockPool {
public:
    std::shared_ptr<quarn_voxel::MaterialId[]> take() {
        quarn_voxel::MaterialId* block = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                block = m_free.back();
                m_free.pop_back();
            }
        }
        if (!block)
            block = map_block();
        return {block, [this](quarn_voxel::MaterialId* p) { give_back(p); }};
    }

private:
    void give_back(quarn_voxel::MaterialId* p) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_free.size() < kKeptBlocks) {
                m_free.push_back(p);
                return;
            }
        }
        munmap(p, kBlockBytes);
    }

    std::mutex m_mutex;
    std::vector<quarn_voxel::MaterialId*> m_free;
};

CellBlockPool& cell_block_pool() {
    // Never destroyed: blocks may be released by statics torn down after this one.
    static auto* pool = new CellBlockPool;
    return *pool;
}

// Where the dense bricks of the segment being decoded on this thread put their cells; set only
// while decode_baseline_segment decodes a body.
struct SegmentCellArena {
    std::shared_ptr<const void> raw_owner; // keeps the bytes being decoded alive, when shareable
    std::shared_ptr<quarn_voxel::MaterialId[]> block;
    std::size_t used = kBlockBricks;
    // Every brick costs at least kUniformBrickCost against the segment budget and every valid
    // range holds a brick, so the budget bounds how many of each a segment can declare.
    std::uint64_t ranges_left = UINT64_MAX;
    std::uint64_t bricks_left = UINT64_MAX;
    bool over_budget = false;
    std::uint32_t segment_index = 0;

    quarn_voxel::MaterialId* next_brick() {
        if (used == kBlockBricks) {
            block = cell_block_pool().take();
            used = 0;
        }
        return block.get() + kDenseCells * used++;
    }
};
thread_local SegmentCellArena* t_arena = nullptr;

// Takes `declared` from what the segment being decoded may still hold; a larger count fails the
// read before its elements allocate anything. Always true outside a segment decode.
bool admit(BodyReader& r, std::uint64_t SegmentCellArena::*left, std::uint64_t declared) {
    if (t_arena == nullptr || !r.ok())
        return true;
    std::uint64_t& room = t_arena->*left;
    if (declared > room) {
        t_arena->over_budget = true;
        r.fail(DecodeError::InvalidValue);
        return false;
    }
    room -= declared;
    return true;
}

// The declared count at the reader's position, without moving it.
std::uint64_t peek_count(const BodyReader& r) {
    BodyReader peek = r;
    const std::uint64_t n = peek.count();
    return peek.ok() ? n : 0;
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

} // namespace

std::expected<BrickPayload, DecodeError> BrickPayload::decode_body(BodyReader& r) {
    BrickPayload p;
    switch (r.variant(3)) {
    case 0: p.value = Uniform{r.u16()}; break;
    case 1: {
        Dense d;
        decode_dense_cells(r, d.cells);
        p.value = std::move(d);
        break;
    }
    default: {
        Digest g;
        g.hash.bytes = r.array<32>();
        g.solid_cells = r.u32();
        p.value = g;
        break;
    }
    }
    return r.finish(std::move(p));
}

void BaselineBrick::encode_body(BodyWriter& w) const {
    encode_brick_coord(w, coord);
    w.u64(revision);
    w.boolean(modified_air);
    w.record(payload);
}

std::expected<BaselineBrick, DecodeError> BaselineBrick::decode_body(BodyReader& r) {
    BaselineBrick b;
    b.coord = decode_brick_coord(r);
    b.revision = r.u64();
    b.modified_air = r.boolean();
    b.payload = r.record<BrickPayload>();
    return r.finish(std::move(b));
}

void VolumeHeader::encode_body(BodyWriter& w) const {
    w.u8(cell_size_code);
    w.record(owner);
    encode_bounds(w, bounds);
}

std::expected<VolumeHeader, DecodeError> VolumeHeader::decode_body(BodyReader& r) {
    VolumeHeader h;
    h.cell_size_code = r.u8();
    h.owner = r.record<VolumeOwner>();
    h.bounds = decode_bounds(r);
    return r.finish(std::move(h));
}

void VolumeRange::encode_body(BodyWriter& w) const {
    w.nonzero_u64(volume_id);
    w.option(header, [](BodyWriter& w, const VolumeHeader& h) { w.record(h); });
    w.u32(first_ordinal);
    w.list(bricks);
    w.boolean(closes_volume);
}

std::expected<VolumeRange, DecodeError> VolumeRange::decode_body(BodyReader& r) {
    VolumeRange v;
    v.volume_id = r.nonzero_u64();
    if (r.option_tag())
        v.header = r.record<VolumeHeader>();
    v.first_ordinal = r.u32();
    if (admit(r, &SegmentCellArena::bricks_left, peek_count(r)))
        r.list(v.bricks);
    v.closes_volume = r.boolean();
    return r.finish(std::move(v));
}

void BaselineSegment::encode_body(BodyWriter& w) const {
    w.u32(segment_index);
    w.list(ranges);
}

std::expected<BaselineSegment, DecodeError> BaselineSegment::decode_body(BodyReader& r) {
    BaselineSegment s;
    s.segment_index = r.u32();
    if (t_arena != nullptr)
        t_arena->segment_index = s.segment_index;
    if (admit(r, &SegmentCellArena::ranges_left, peek_count(r)))
        r.list(s.ranges);
    return r.finish(std::move(s));
}

std::string BaselineStreamError::message() const {
    switch (kind) {
    case Kind::BudgetBelowDenseCost:
        return fmt::format("baseline segment budget {} bytes is below the cost of one dense brick", a);
    case Kind::BrickOverBudget:
        return fmt::format("one brick costs {} decoded bytes but the segment budget is {}", a, b);
    case Kind::UnknownFrameKind: return fmt::format("unknown frame kind {}", a);
    case Kind::FrameBodyTooLarge: return fmt::format("frame body of {} bytes exceeds the {} byte limit", a, b);
    case Kind::FirstFrameNotManifest: return "first frame is not the manifest";
    case Kind::Manifest: return fmt::format("manifest: {}", text);
    case Kind::SegmentShorterThanHash: return "segment frame is shorter than its hash";
    case Kind::Zstd: return fmt::format("zstd: {}", text);
    case Kind::SegmentOverRawCap: return fmt::format("segment decompresses past its {} byte raw cap", a);
    case Kind::SegmentHashMismatch: return "segment hash mismatch";
    case Kind::BodyDecode: return fmt::format("{}: {}", kBodyEncodingName, text);
    case Kind::Segment: return fmt::format("segment {}: {}", a, text);
    case Kind::Incomplete: return fmt::format("baseline incomplete: {}", text);
    }
    return {};
}

void BaselineManifest::encode_body(BodyWriter& w) const {
    w.u16(segment_schema);
    w.u32(segment_count);
    w.u32(volume_count);
    w.u64(brick_count);
    w.u64(declared_bytes);
    w.u32(segment_budget);
}

std::expected<BaselineManifest, DecodeError> BaselineManifest::decode_body(BodyReader& r) {
    BaselineManifest m;
    m.segment_schema = r.u16();
    m.segment_count = r.u32();
    m.volume_count = r.u32();
    m.brick_count = r.u64();
    m.declared_bytes = r.u64();
    m.segment_budget = r.u32();
    return r.finish(std::move(m));
}

std::expected<BaselineManifest, BaselineStreamError> BaselineManifest::decode(std::span<const std::uint8_t> body) {
    BodyReader r(body);
    auto decoded = decode_body(r);
    if (!decoded)
        return std::unexpected(BaselineStreamError::manifest(std::string(to_string(decoded.error()))));
    const BaselineManifest& m = *decoded;
    if (m.segment_schema != 2 && m.segment_schema != 3)
        return std::unexpected(BaselineStreamError::manifest("unsupported segment schema"));
    if (m.segment_count < 1 || m.segment_count > 16'384)
        return std::unexpected(BaselineStreamError::manifest("segment count out of range"));
    if (m.volume_count < 1 || m.volume_count > 1'048'576)
        return std::unexpected(BaselineStreamError::manifest("volume count out of range"));
    if (m.segment_budget < kMinSegmentBudget || m.segment_budget > kMaxSegmentBudget)
        return std::unexpected(BaselineStreamError::manifest("segment budget out of range"));
    if (m.declared_bytes > kDeclaredBytesCeiling)
        return std::unexpected(BaselineStreamError::manifest("total decoded bytes over the ceiling"));
    if (m.brick_count < m.volume_count)
        return std::unexpected(BaselineStreamError::manifest("fewer bricks than volumes"));
    if (m.declared_bytes > std::uint64_t{m.segment_count} * m.segment_budget)
        return std::unexpected(BaselineStreamError::manifest("declared bytes exceed segment_count x budget"));
    return m;
}

void BaselineReceiveBuffer::consume(std::size_t n) {
    QUARN_EXPECT(n <= size(), "a frame is consumed only once whole");
    m_read += n;
    if (m_read == m_bytes.size()) {
        m_bytes.clear();
        m_read = 0;
    } else if (m_read > m_bytes.size() / 2) {
        // Moving the rest costs less than the bytes already taken: linear in all.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_read));
        m_read = 0;
    }
}

void BaselineReceiveBuffer::reserve(std::size_t n) {
    if (m_bytes.capacity() - m_read >= n)
        return;
    if (m_read > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_read));
        m_read = 0;
    }
    m_bytes.reserve(n);
}

std::expected<std::uint64_t, BaselineStreamError> BaselineFrame::check_head(std::span<const std::uint8_t, 5> head,
                                                                           std::uint64_t segment_limit) {
    const std::uint8_t kind = head[0];
    if (kind >= 2)
        return std::unexpected(BaselineStreamError{BaselineStreamError::Kind::UnknownFrameKind, kind, 0, {}});
    const std::uint64_t length = std::uint64_t{head[1]} | std::uint64_t{head[2]} << 8 |
                                 std::uint64_t{head[3]} << 16 | std::uint64_t{head[4]} << 24;
    const std::uint64_t limit = kind == 0 ? kManifestFrameLimit : segment_limit;
    if (length > limit)
        return std::unexpected(BaselineStreamError{BaselineStreamError::Kind::FrameBodyTooLarge, length, limit, {}});
    return length;
}

std::expected<std::optional<BaselineFrameView>, BaselineStreamError> BaselineFrame::peek(
    BaselineReceiveBuffer& buffer, std::uint64_t segment_limit) {
    auto bytes = buffer.unread();
    if (bytes.size() < 5)
        return std::optional<BaselineFrameView>{};
    const std::uint8_t kind = bytes[0];
    const auto checked = check_head(bytes.first<5>(), segment_limit);
    if (!checked)
        return std::unexpected(checked.error());
    const std::uint64_t length = *checked;
    if (bytes.size() - 5 < length) {
        // The limit bounds what this reserves; the rest of the frame then lands without moves.
        buffer.reserve(5 + static_cast<std::size_t>(length));
        return std::optional<BaselineFrameView>{};
    }
    return std::optional<BaselineFrameView>{BaselineFrameView{kind, bytes.subspan(5, static_cast<std::size_t>(length))}};
}

std::expected<std::optional<BaselineFrame>, BaselineStreamError> BaselineFrame::take(BaselineReceiveBuffer& buffer,
                                                                                    std::uint64_t segment_limit) {
    auto peeked = peek(buffer, segment_limit);
    if (!peeked)
        return std::unexpected(std::move(peeked.error()));
    if (!*peeked)
        return std::optional<BaselineFrame>{};
    BaselineFrame frame;
    frame.kind = (*peeked)->kind;
    frame.body.assign((*peeked)->body.begin(), (*peeked)->body.end());
    buffer.consume((*peeked)->size());
    return std::optional<BaselineFrame>{std::move(frame)};
}

std::uint64_t baseline_decoded_cost(std::span<const VolumeRange> ranges) {
    std::uint64_t cost = 0;
    for (const auto& range : ranges)
        for (const auto& brick : range.bricks)
            cost += brick.payload.decoded_cost();
    return cost;
}

namespace {

// Decompressed segments outlive the call when bricks read their cells from them; a freed one is
// kept for the next segment, whose pages are then already mapped.
using RawBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

class RawBufferPool {
public:
    RawBuffer take() {
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!buffer)
            buffer = std::make_unique<std::vector<std::uint8_t>>();
        return {buffer.release(), [this](std::vector<std::uint8_t>* p) { give_back(p); }};
    }

private:
    static constexpr std::size_t kKept = 1; // segments arrive one after another; idle memory stays one segment

    void give_back(std::vector<std::uint8_t>* p) {
        std::unique_ptr<std::vector<std::uint8_t>> buffer(p);
        const std::lock_guard lock(m_mutex);
        if (m_free.size() < kKept)
            m_free.push_back(std::move(buffer));
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> m_free;
};

RawBufferPool& raw_buffer_pool() {
    // Never destroyed: buffers may be released by statics torn down after this one.
    static auto* pool = new RawBufferPool;
    return *pool;
}

// Below this a helper thread costs more than it saves.
constexpr std::size_t kParallelBytes = 1 << 20;

struct HashedBody {
    quarn_core::Hash32 hash;
    std::expected<BaselineSegment, DecodeError> segment;
    // The decode stopped at a count the budget cannot hold (the segment's index, when so).
    std::optional<std::uint32_t> over_budget;
};

// How many ranges, and how many bricks in all, a segment of this budget can hold.
std::uint64_t segment_allowance(std::uint64_t budget) { return budget / kUniformBrickCost; }

// Decodes a body with this thread's dense cells going to one segment arena.
void decode_segment_body(HashedBody& out, std::span<const std::uint8_t> raw, std::shared_ptr<const void> owner,
                         std::uint64_t allowance) {
    SegmentCellArena arena;
    arena.raw_owner = std::move(owner);
    arena.ranges_left = allowance;
    arena.bricks_left = allowance;
    t_arena = &arena;
    struct Reset {
        ~Reset() { t_arena = nullptr; }
    } reset;
    BodyReader r(raw);
    out.segment = BaselineSegment::decode_body(r);
    if (arena.over_budget)
        out.over_budget = arena.segment_index;
}

// Decompressed bytes as they become final, shared between the decompressing thread and the one
// that hashes and decodes behind it.
struct RawFeed {
    static constexpr std::size_t kAbandoned = SIZE_MAX;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> ready{0};  // bytes final, or kAbandoned
    std::atomic<std::size_t> wanted{0}; // the reader sleeps until this many are final
    // The hash runs front to back over the final bytes: the reader takes them as they become
    // final, until the decompressing thread, done with its own work, takes over the rest (it
    // would only wait otherwise) and leaves the reader the decode alone.
    std::mutex hash_mutex;
    quarn_core::Blake3 hasher;    // guarded by hash_mutex
    std::size_t hashed_bytes = 0; // guarded by hash_mutex
    std::atomic<bool> taken_over{false};

    // Starts over on `n` bytes at `p`; no other thread may use the feed meanwhile.
    void reset(const std::uint8_t* p, std::size_t n) {
        data = p;
        size = n;
        ready.store(0);
        wanted.store(0);
        hasher = quarn_core::Blake3();
        hashed_bytes = 0;
        taken_over.store(false);
    }

    // Wakes the reader only once what it waits for is there: a wake-up per step of output
    // would cost the decompressing thread more than the whole hand-over.
    void publish(std::size_t n) {
        ready.store(n);
        if (n >= wanted.load())
            ready.notify_one();
    }

    // The reader's share: hashes the final bytes before `n` in runs short enough that a take-over
    // never waits long, until the rest is taken over.
    void hash_some(std::size_t n) {
        constexpr std::size_t kRun = 256 << 10;
        while (!taken_over.load(std::memory_order_relaxed)) {
            const std::unique_lock lock(hash_mutex, std::try_to_lock);
            if (!lock.owns_lock() || hashed_bytes >= n)
                return;
            const std::size_t to = std::min(n, hashed_bytes + kRun);
            hasher.update(data + hashed_bytes, to - hashed_bytes);
            hashed_bytes = to;
        }
    }

    // Hashes all that is not hashed yet; every byte must be final.
    void take_over() {
        taken_over.store(true, std::memory_order_relaxed);
        const std::lock_guard lock(hash_mutex);
        hasher.update(data + hashed_bytes, size - hashed_bytes);
        hashed_bytes = size;
    }

    // The hash of the whole feed; every byte must be final.
    quarn_core::Hash32 hash() {
        take_over();
        const std::lock_guard lock(hash_mutex);
        return hasher.finalize();
    }

    // Waits until `want` bytes (at most the size) are final or the feed is abandoned, hashing
    // what becomes final on the way; what is final, or kAbandoned.
    std::size_t await(std::size_t want, std::size_t batch) {
        want = std::min(want, size);
        std::size_t now = ready.load(std::memory_order_acquire);
        std::size_t seen = 0;
        while (true) {
            if (now == kAbandoned)
                return now;
            if (now > seen) {
                hash_some(now);
                seen = now;
            }
            if (now >= want)
                return now;
            // Sleep until a good batch is there, so wake-ups stay few.
            wanted.store(std::min(size, std::max(want, now + batch)));
            now = ready.load();
            if (now != kAbandoned && now < wanted.load()) {
                ready.wait(now);
                now = ready.load(std::memory_order_acquire);
            }
        }
    }
};

// Hashes and decodes the body while it is still being decompressed, each piece while it is
// fresh in cache. Brick by brick, a step starts only once enough bytes for any well-formed
// brick are final; a step that fails anyway (an odd body, or a real error) falls back to
// decoding the whole body once it is complete, so the result is always a plain decode's.
// Nothing when the feed is abandoned.
std::optional<HashedBody> hash_and_decode_behind(RawFeed& feed, const std::shared_ptr<const void>& owner,
                                                 std::uint64_t allowance) {
    // The most a well-formed dense brick takes (every cell a 3-byte varint) and the fields around it.
    constexpr std::size_t kStepBytes = 3 * kDenseCells + 1024;
    constexpr std::size_t kWakeBatch = 256 << 10;
    // Waits until `want` bytes are final (or all of them), hashing what arrives.
    const auto await = [&](std::size_t want) -> std::size_t { return feed.await(want, kWakeBatch); };

    SegmentCellArena arena;
    arena.raw_owner = owner;
    arena.ranges_left = allowance;
    arena.bricks_left = allowance;
    t_arena = &arena;
    struct Reset {
        ~Reset() { t_arena = nullptr; }
    } reset;

    std::size_t pos = 0;
    // A reader over the final bytes from `pos`, or nothing when abandoned.
    const auto reader = [&]() -> std::optional<BodyReader> {
        const std::size_t ready = await(pos + kStepBytes);
        if (ready == RawFeed::kAbandoned)
            return std::nullopt;
        return BodyReader(std::span(feed.data + pos, ready - pos));
    };
    const auto moved_to = [&](const BodyReader& r) { pos = static_cast<std::size_t>(r.unread().data() - feed.data); };

    HashedBody out;
    bool stepped = [&] {
        auto r = reader();
        if (!r)
            return false;
        BaselineSegment& segment = *out.segment;
        segment.segment_index = r->u32();
        const std::uint64_t ranges = r->count();
        if (!r->ok() || !admit(*r, &SegmentCellArena::ranges_left, ranges))
            return false;
        segment.ranges.reserve(r->reserve_for(ranges, sizeof(VolumeRange)));
        moved_to(*r);
        for (std::uint64_t i = 0; i < ranges; ++i) {
            r = reader();
            if (!r)
                return false;
            VolumeRange& range = segment.ranges.emplace_back();
            range.volume_id = r->nonzero_u64();
            if (r->option_tag())
                range.header = r->record<VolumeHeader>();
            range.first_ordinal = r->u32();
            const std::uint64_t bricks = r->count();
            if (!r->ok() || !admit(*r, &SegmentCellArena::bricks_left, bricks))
                return false;
            range.bricks.reserve(r->reserve_for(bricks, sizeof(BaselineBrick)));
            moved_to(*r);
            for (std::uint64_t j = 0; j < bricks; ++j) {
                r = reader();
                if (!r)
                    return false;
                range.bricks.push_back(r->record<BaselineBrick>());
                if (!r->ok())
                    return false;
                moved_to(*r);
            }
            r = reader();
            if (!r)
                return false;
            range.closes_volume = r->boolean();
            if (!r->ok())
                return false;
            moved_to(*r);
        }
        return true;
    }();
    // The whole body is hashed whatever the decode met.
    if (await(feed.size) == RawFeed::kAbandoned)
        return std::nullopt;
    if (!stepped) {
        t_arena = nullptr;
        out.segment = {};
        decode_segment_body(out, std::span(feed.data, feed.size), owner, allowance);
    }
    out.hash = feed.hash();
    return out;
}

// One thread kept for the work behind a decompression, so a reader of many segments starts no
// thread per segment (each start and exit maps, faults in and unmaps memory). One task at a time.
class BehindThread {
public:
    BehindThread() = default;
    BehindThread(const BehindThread&) = delete;
    BehindThread& operator=(const BehindThread&) = delete;
    ~BehindThread() {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Runs `task` on the thread; false when no thread can be started (nothing runs then).
    bool start(std::function<void()> task) {
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            m_task = std::move(task);
            m_busy = true;
        }
        m_changed.notify_all();
        return true;
    }
    // Until the started task is done.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_busy; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || (m_busy && m_task); });
            if (m_quit)
                return;
            std::function<void()> task = std::move(m_task);
            m_task = nullptr;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_task;
    bool m_busy = false;
    bool m_quit = false;
    std::thread m_thread;
};

// The body decompressed by `decompress(out, progress)` with the hash and decode running behind
// on a thread of its own; nothing when the stream does not declare
// a size within the cap (or is small, or no thread is free, or `decompress` finds it is not one
// frame of exactly that size), for the general path. `header` is the front of the zstd stream,
// holding its frame header.
template <typename Decompress>
std::optional<HashedBody> decode_streamed(std::span<const std::uint8_t> header, std::uint64_t cap,
                                          std::uint64_t allowance, const RawBuffer& buffer, Decompress&& decompress) {
    std::vector<std::uint8_t>& raw = *buffer;
    const auto declared = quarn_core::zstd_frame_content_size(header);
    if (!declared || *declared > cap || *declared < kParallelBytes)
        return std::nullopt;
    if (raw.size() < *declared)
        raw.resize(static_cast<std::size_t>(*declared));
    RawFeed feed;
    feed.reset(raw.data(), static_cast<std::size_t>(*declared));
    std::optional<HashedBody> result;
    std::exception_ptr failure; // rethrown here, as a future would
    std::future<void> behind;
    const auto work = [&feed, &buffer, &result, &failure, allowance] {
        try {
            result = hash_and_decode_behind(feed, buffer, allowance);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    try {
        behind = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto join = [&] {
        behind.get();
        if (failure)
            std::rethrow_exception(failure);
    };
    const bool whole = decompress(std::span(raw.data(), feed.size), [&](std::size_t n) { feed.publish(n); });
    if (!whole) {
        feed.wanted.store(0);
        feed.publish(RawFeed::kAbandoned);
        join();
        return std::nullopt;
    }
    feed.publish(feed.size);
    // Rather than wait, this thread hashes what the reader has not.
    feed.take_over();
    join();
    return result;
}

// Decompresses into `raw` (errors as the stream error), then hashes beside the body decode.
std::expected<HashedBody, BaselineStreamError> decode_general(std::span<const std::uint8_t> compressed,
                                                              std::uint64_t cap, std::uint64_t allowance,
                                                              const RawBuffer& buffer) {
    std::vector<std::uint8_t>& raw = *buffer;
    using Kind = BaselineStreamError::Kind;
    if (auto r = quarn_core::zstd_decompress_bounded_into(raw, compressed, cap); !r) {
        if (r.error().kind == quarn_core::ZstdError::Kind::TooLarge)
            return std::unexpected(BaselineStreamError{Kind::SegmentOverRawCap, cap, 0, {}});
        const std::string text =
            r.error().kind == quarn_core::ZstdError::Kind::Incomplete ? r.error().message() : r.error().detail;
        return std::unexpected(BaselineStreamError{Kind::Zstd, 0, 0, text});
    }
    std::future<quarn_core::Hash32> hashing;
    if (raw.size() >= kParallelBytes) {
        try {
            const std::span<const std::uint8_t> bytes(raw);
            hashing = std::async(std::launch::async, [bytes] { return quarn_core::blake3(bytes); });
        } catch (const std::system_error&) {
            // No thread to spare: hash below on this one.
        }
    }
    HashedBody out;
    decode_segment_body(out, raw, buffer, allowance);
    out.hash = hashing.valid() ? hashing.get() : quarn_core::blake3(raw);
    return out;
}

} // namespace

namespace {

// The checks on a decompressed, hashed and decoded body, in their order of precedence: the hash
// is checked before anything the decode found, so a mismatch wins over any decode error and no
// unverified segment leaves.
std::expected<DecodedSegment, BaselineStreamError> checked_segment(HashedBody&& hashed,
                                                                  std::span<const std::uint8_t> body,
                                                                  const BaselineManifest& manifest) {
    using Kind = BaselineStreamError::Kind;
    DecodedSegment out;
    out.hash = hashed.hash;
    if (std::memcmp(out.hash.data(), body.data(), 32) != 0)
        return std::unexpected(BaselineStreamError{Kind::SegmentHashMismatch, 0, 0, {}});
    auto& segment = hashed.segment;
    if (hashed.over_budget)
        return std::unexpected(BaselineStreamError::segment(
            *hashed.over_budget,
            fmt::format("more ranges or bricks than the manifest budget {} allows", manifest.segment_budget)));
    if (!segment)
        return std::unexpected(BaselineStreamError{Kind::BodyDecode, 0, 0, std::string(to_string(segment.error()))});
    out.segment = std::move(*segment);
    std::uint64_t cost = 0;
    for (const auto& range : out.segment.ranges) {
        for (const auto& brick : range.bricks) {
            if (const auto* d = std::get_if<BrickPayload::Dense>(&brick.payload.value)) {
                if (d->cells.size() != kDenseCells)
                    return std::unexpected(BaselineStreamError::segment(
                        out.segment.segment_index, fmt::format("dense brick with {} cells", d->cells.size())));
            } else if (const auto* g = std::get_if<BrickPayload::Digest>(&brick.payload.value)) {
                if (manifest.segment_schema == 2 || g->solid_cells > kDenseCells)
                    return std::unexpected(BaselineStreamError::manifest("invalid or unnegotiated terrain digest"));
            }
            cost += brick.payload.decoded_cost();
        }
    }
    if (cost > manifest.segment_budget)
        return std::unexpected(BaselineStreamError::segment(
            out.segment.segment_index,
            fmt::format("decoded cost {} exceeds the manifest budget {}", cost, manifest.segment_budget)));
    return out;
}

} // namespace

std::expected<DecodedSegment, BaselineStreamError> decode_baseline_segment(std::span<const std::uint8_t> body,
                                                                          const BaselineManifest& manifest) {
    using Kind = BaselineStreamError::Kind;
    if (body.size() < 32)
        return std::unexpected(BaselineStreamError{Kind::SegmentShorterThanHash, 0, 0, {}});
    const std::uint64_t cap = manifest.segment_raw_cap();
    const RawBuffer raw = raw_buffer_pool().take();
    const std::uint64_t allowance = segment_allowance(manifest.segment_budget);
    const auto compressed = body.subspan(32);
    std::optional<HashedBody> hashed =
        decode_streamed(compressed, cap, allowance, raw, [&](std::span<std::uint8_t> out, const auto& progress) {
            return quarn_core::zstd_decompress_exact_in_steps(out, compressed, progress);
        });
    if (!hashed) {
        auto general = decode_general(compressed, cap, allowance, raw);
        if (!general)
            return std::unexpected(std::move(general.error()));
        hashed = std::move(*general);
    }
    return checked_segment(std::move(*hashed), body, manifest);
}

struct BaselineSegmentDecoder::Shared {
    // Bodies below this cost less decoded once whole than handed over.
    static constexpr std::size_t kHandOver = 64 * 1024;
    // The zstd frame header follows the 32-byte hash; it declares the decompressed size.
    static constexpr std::size_t kHead = 32 + 18;

    enum class Stage : std::uint8_t {
        Idle,   // no body, or one left to the whole-body decode
        Head,   // waiting for the frame header
        Blocks, // decompressing each block once it has wholly arrived
        Whole,  // decompressed; the hash and decode behind are finishing
    };
    quarn_core::ZstdArrivingFrame frame;
    Stage stage = Stage::Idle;
    const std::uint8_t* body = nullptr;
    std::size_t size = 0;
    std::uint64_t raw_cap = 0;
    std::uint64_t allowance = 0;
    RawBuffer raw;
    RawFeed feed;
    std::optional<HashedBody> result;
    std::exception_ptr failure;
    // Hashes and decodes behind the decompression. Declared last: its thread, which reads the
    // members above, ends first.
    BehindThread behind;

    // Readies the decompression once the frame header is there; false leaves the body to the
    // whole-body decode (no declared size within the cap, a small body, no memory or thread).
    bool start() {
        const auto declared = quarn_core::zstd_frame_content_size(std::span(body + 32, kHead - 32));
        if (!declared || *declared > raw_cap || *declared < kParallelBytes)
            return false;
        try {
            raw = raw_buffer_pool().take();
            if (raw->size() < *declared)
                raw->resize(static_cast<std::size_t>(*declared));
            if (!frame.begin(std::span(raw->data(), static_cast<std::size_t>(*declared)))) {
                raw.reset();
                return false;
            }
        } catch (const std::bad_alloc&) {
            raw.reset();
            return false;
        }
        feed.reset(raw->data(), static_cast<std::size_t>(*declared));
        result.reset();
        failure = nullptr;
        if (!behind.start([this] {
                try {
                    result = hash_and_decode_behind(feed, raw, allowance);
                } catch (...) {
                    failure = std::current_exception();
                }
            })) {
            raw.reset();
            return false;
        }
        return true;
    }

    // Decompresses every block of the first `n` body bytes not yet decompressed, on the calling
    // thread: the bytes were just written there, so they are read from its own cache, and no
    // thread waits to be woken for them.
    void step(std::size_t n) {
        if (stage == Stage::Head) {
            if (n < kHead)
                return;
            if (!start()) {
                stage = Stage::Idle;
                return;
            }
            stage = Stage::Blocks;
        }
        if (stage != Stage::Blocks)
            return;
        const std::uint8_t* const compressed = body + 32;
        const std::size_t compressed_size = size - 32;
        const std::size_t have = std::min(n, size) - std::min(n, std::size_t{32});
        switch (frame.advance(compressed, compressed_size, have, [this](std::size_t ready) { feed.publish(ready); })) {
        case quarn_core::ZstdArrivingFrame::State::NeedInput:
            return; // the rest of the block is still to come
        case quarn_core::ZstdArrivingFrame::State::Done:
            stage = Stage::Whole;
            return;
        case quarn_core::ZstdArrivingFrame::State::Refused:
            give_up();
            return;
        }
    }

    // Waits for the work behind; its result, or nothing for the whole-body decode. Running short
    // of memory behind is left to that decode, which meets the same shortage where it can report
    // it; any other failure is rethrown here.
    std::optional<HashedBody> join() {
        behind.wait();
        std::optional<HashedBody> out = std::exchange(result, std::nullopt);
        raw.reset();
        stage = Stage::Idle;
        if (const std::exception_ptr thrown = std::exchange(failure, nullptr)) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
        }
        return out;
    }

    // Stops the work behind and drops what it made.
    void give_up() {
        if (stage == Stage::Blocks || stage == Stage::Whole) {
            feed.wanted.store(0);
            feed.publish(RawFeed::kAbandoned);
            (void)join();
        }
        stage = Stage::Idle;
    }
};

BaselineSegmentDecoder::BaselineSegmentDecoder() = default;

BaselineSegmentDecoder::~BaselineSegmentDecoder() { abandon(); }

void BaselineSegmentDecoder::begin(std::span<const std::uint8_t> body, const BaselineManifest& manifest) {
    QUARN_EXPECT(!active(), "one segment body at a time");
    m_body = body;
    m_manifest = manifest;
    m_active = true;
    if (body.size() < Shared::kHandOver || body.data() == nullptr)
        return;
    if (!m_shared)
        m_shared = std::make_unique<Shared>();
    Shared& s = *m_shared;
    s.body = body.data();
    s.size = body.size();
    s.raw_cap = manifest.segment_raw_cap();
    s.allowance = segment_allowance(manifest.segment_budget);
    s.stage = Shared::Stage::Head;
}

void BaselineSegmentDecoder::arrived(std::size_t n) {
    if (m_active && m_shared)
        m_shared->step(n);
}

std::expected<DecodedSegment, BaselineStreamError> BaselineSegmentDecoder::finish() {
    QUARN_EXPECT(active(), "a segment body was begun");
    const std::span<const std::uint8_t> body = m_body;
    std::optional<HashedBody> hashed;
    if (m_shared) {
        Shared& s = *m_shared;
        s.step(body.size());
        if (s.stage == Shared::Stage::Whole) {
            // Rather than wait, this thread hashes what the one behind has not, while that one
            // decodes the rest.
            s.feed.take_over();
            hashed = s.join();
        }
        s.give_up();
    }
    m_body = {};
    m_active = false;
    if (!hashed)
        return decode_baseline_segment(body, m_manifest);
    return checked_segment(std::move(*hashed), body, m_manifest);
}

void BaselineSegmentDecoder::abandon() {
    m_body = {};
    m_active = false;
    if (m_shared)
        m_shared->give_up();
}

std::expected<void, BaselineStreamError> BaselineAssembly::push_segment(const BaselineSegment& segment) {
    const auto fail = [&](std::string text) {
        return std::unexpected(BaselineStreamError::segment(segment.segment_index, std::move(text)));
    };
    if (segment.segment_index != m_segments)
        return fail(fmt::format("expected segment {} (missing, duplicate or reordered)", m_segments));
    if (segment.segment_index >= m_manifest.segment_count)
        return fail("more segments than the manifest declared");
    if (segment.ranges.empty())
        return fail("empty segment");

    // Work on copies so a failed segment leaves the assembly as it was.
    auto previous = m_previous_volume;
    auto open = m_open;
    auto bricks = m_bricks;
    auto closed = m_closed;
    auto terrain_seen = m_terrain_seen;
    for (const auto& range : segment.ranges) {
        const std::uint64_t id = range.volume_id;
        if (range.bricks.empty())
            return fail(fmt::format("volume {} run has no bricks", id));
        std::uint64_t base = 0;
        if (open) {
            if (open->id != id)
                return fail(fmt::format("volume {} was not closed before volume {}", open->id, id));
            if (range.header)
                return fail(fmt::format("volume {} repeats its header", id));
            if (range.first_ordinal != open->next_ordinal)
                return fail(fmt::format("volume {} range starts at ordinal {} but {} was expected (gap, overlap or "
                                        "reorder)",
                                        id, range.first_ordinal, open->next_ordinal));
            base = open->next_ordinal;
        } else {
            if (previous && *previous >= id)
                return fail(fmt::format("volume {} is duplicated or out of order", id));
            if (!range.header)
                return fail(fmt::format("volume {} has no header in its first range", id));
            if (range.first_ordinal != 0)
                return fail(fmt::format("volume {} does not start at ordinal 0", id));
            if (range.header->owner.is_terrain()) {
                if (terrain_seen)
                    return fail("a second terrain volume");
                terrain_seen = true;
            }
            previous = id;
        }
        const std::uint64_t end = base + range.bricks.size();
        if (end > 0xffffffffull)
            return fail(fmt::format("volume {} ordinal overflow", id));
        bricks += range.bricks.size();
        if (range.closes_volume) {
            ++closed;
            open.reset();
        } else {
            open = OpenVolume{id, static_cast<std::uint32_t>(end)};
        }
    }
    const std::uint64_t decoded = m_decoded + baseline_decoded_cost(segment.ranges);
    if (decoded > m_manifest.declared_bytes || bricks > m_manifest.brick_count)
        return fail("more data than the manifest declared");

    m_previous_volume = previous;
    m_open = open;
    m_bricks = bricks;
    m_closed = closed;
    m_terrain_seen = terrain_seen;
    m_decoded = decoded;
    m_segments = segment.segment_index + 1;
    return {};
}

std::expected<void, BaselineStreamError> BaselineAssembly::finish() const {
    const auto& m = m_manifest;
    if (m_segments != m.segment_count)
        return std::unexpected(
            BaselineStreamError::incomplete(fmt::format("{} of {} segments arrived", m_segments, m.segment_count)));
    if (m_open)
        return std::unexpected(BaselineStreamError::incomplete(fmt::format("volume {} was left open", m_open->id)));
    if (m_closed != m.volume_count)
        return std::unexpected(
            BaselineStreamError::incomplete(fmt::format("{} of {} volumes closed", m_closed, m.volume_count)));
    if (m_bricks != m.brick_count)
        return std::unexpected(
            BaselineStreamError::incomplete(fmt::format("{} of {} bricks arrived", m_bricks, m.brick_count)));
    if (m_decoded != m.declared_bytes)
        return std::unexpected(BaselineStreamError::incomplete(
            fmt::format("{} of {} decoded bytes arrived", m_decoded, m.declared_bytes)));
    if (!m_terrain_seen)
        return std::unexpected(BaselineStreamError::incomplete("no terrain volume"));
    return {};
}

quarn_core::Hash32 baseline_chain_hash(std::span<const std::uint8_t> manifest_body,
                                       std::span<const quarn_core::Hash32> segment_hashes) {
    quarn_core::Blake3 h;
    h.update(manifest_body);
    for (const auto& s : segment_hashes)
        h.update(s);
    return h.finalize();
}

quarn_core::Hash32 streamed_capability() { return quarn_core::blake3("quarn.baseline.capability.streamed.v3"); }

quarn_core::Hash32 regional_capability(std::int64_t radius) {
    return quarn_core::blake3(fmt::format("quarn.baseline.capability.regional.v4.radius.{}", radius));
}

quarn_core::Hash32 regional_deferred_capability(std::int64_t radius) {
    return quarn_core::blake3(fmt::format("quarn.baseline.capability.regional.deferred.v5.radius.{}", radius));
}

} // namespace quarn_protocol
