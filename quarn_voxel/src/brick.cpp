#include <quarn_voxel/brick.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/expect.hpp>

#include "brick_cache.hpp"

namespace quarn_voxel {

namespace {

constexpr char kLengthExpectation[] = "a restored brick layer is exactly 32768 cells";
constexpr char kIndexExpectation[] = "a linear cell index is 0..32767";

// Content hash stream, little-endian throughout:
//   u32 14 | "quarn.brick.v1" | u8 modified_air | u32 1 | u16 0 | u8 form
//   form 0x00: u16 material (28 bytes in all); form 0x01: 32768 x u16 cells (65562 bytes in all).
constexpr std::size_t kPrefixBytes = 26;

std::array<std::uint8_t, kPrefixBytes> hash_prefix(bool modified_air, bool all_equal) {
    std::array<std::uint8_t, kPrefixBytes> out{};
    out[0] = 14;
    std::memcpy(out.data() + 4, "quarn.brick.v1", 14);
    out[18] = modified_air ? 1 : 0;
    out[19] = 1;
    // Bytes 20..24 stay zero: the rest of the u32 1 and the u16 0.
    out[25] = all_equal ? 0x00 : 0x01;
    return out;
}

BrickHash hash_uniform(MaterialId material, bool modified_air) {
    quarn_core::Blake3 hasher;
    hasher.update(hash_prefix(modified_air, true));
    const std::uint8_t tail[2] = {static_cast<std::uint8_t>(material & 0xff), static_cast<std::uint8_t>(material >> 8)};
    hasher.update(tail, sizeof tail);
    return BrickHash{hasher.finalize()};
}

// Uniform bricks carry no cache (a cache allocation would cost more than the hash), yet their
// hash is asked on every topology pass. Each thread keeps the hashes it computed, one slot per
// low material byte and flag, which serves every uniform brick of a material once computed.
BrickHash cached_uniform_hash(MaterialId material, bool modified_air) {
    struct Slot {
        std::uint32_t key_plus_one = 0; // 0: empty
        BrickHash hash;
    };
    thread_local std::array<Slot, 512> slots{};
    const std::uint32_t key = (std::uint32_t{material} << 1) | (modified_air ? 1u : 0u);
    Slot& slot = slots[key & 511];
    if (slot.key_plus_one != key + 1) {
        slot.hash = hash_uniform(material, modified_air);
        slot.key_plus_one = key + 1;
    }
    return slot.hash;
}

// Whole bricks are compared and filled eight cells a time with SSE2, in blocks of 64 cells so that
// a mixed brick stops early; the compiler leaves the early-exit loop scalar.
bool all_equal(const MaterialId* cells) {
    const __m128i first = _mm_set1_epi16(static_cast<short>(cells[0]));
    for (std::uint32_t i = 0; i < kBrickCells; i += 64) {
        __m128i same = _mm_set1_epi16(-1);
        for (std::uint32_t j = 0; j < 64; j += 8)
            same = _mm_and_si128(same, _mm_cmpeq_epi16(
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + j)), first));
        if (_mm_movemask_epi8(same) != 0xffff)
            return false;
    }
    return true;
}

void fill_cells(MaterialId* cells, MaterialId material) {
    const __m128i value = _mm_set1_epi16(static_cast<short>(material));
    for (std::uint32_t i = 0; i < kBrickCells; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), value);
}

// The whole stream is assembled in one buffer and hashed in one call: BLAKE3 hashes a contiguous
// input from chunk 0 as one wide tree, while a separate 26-byte update first leaves the rest to be
// hashed in narrower subtrees (about 25% slower, far more than the copy costs).
constexpr std::size_t kStreamBytes = kPrefixBytes + 2 * std::size_t{kBrickCells};

template <typename Read>
BrickHash hash_full(bool modified_air, Read read) {
    alignas(64) std::array<std::uint8_t, kStreamBytes> stream;
    const auto prefix = hash_prefix(modified_air, false);
    std::memcpy(stream.data(), prefix.data(), prefix.size());
    read(stream.data() + kPrefixBytes);
    return BrickHash{quarn_core::blake3(stream)};
}

void store_le(std::uint8_t* out, MaterialId m) {
    out[0] = static_cast<std::uint8_t>(m & 0xff);
    out[1] = static_cast<std::uint8_t>(m >> 8);
}

BrickHash hash_dense(const DenseCells& cells, bool modified_air) {
    if (all_equal(cells.data()))
        return hash_uniform(cells[0], modified_air);
    return hash_full(modified_air, [&](std::uint8_t* out) {
        if constexpr (std::endian::native == std::endian::little) {
            // The in-memory array already is the little-endian u16 stream.
            std::memcpy(out, cells.data(), sizeof cells);
        } else {
            for (std::uint32_t i = 0; i < kBrickCells; ++i)
                store_le(out + 2 * i, cells[i]);
        }
    });
}

BrickHash hash_palette(const BrickPalette& palette, bool modified_air) {
    // Every entry in use occurs in the cells, so one entry means one material everywhere.
    if (palette.length == 1)
        return hash_uniform(palette.entries[0], modified_air);
    return hash_full(modified_air, [&](std::uint8_t* out) {
        for (std::uint32_t i = 0; i < kBrickCells; ++i)
            store_le(out + 2 * i, palette.material(i));
    });
}

// Palette bricks are packed and unpacked whole on every edit. Terrain palettes are offset
// palettes, whose cells are base + index: that is plain arithmetic, done sixteen cells at a time
// with SSE2 (the compiler's -O2 vectoriser leaves these loops scalar).

// The smallest and largest of the cells, or any pair at least 256 apart once the cells seen so
// far span that much (no offset palette can hold them then). SSE2 compares signed words, so the
// cells are compared with their top bit flipped.
std::pair<MaterialId, MaterialId> cell_span(const MaterialId* cells) {
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i lo = _mm_set1_epi16(0x7fff);
    __m128i hi = _mm_set1_epi16(static_cast<short>(0x8000));
    std::array<std::int16_t, 8> l{}, h{};
    int low = 0, high = 0;
    constexpr std::uint32_t kStride = 2048;
    for (std::uint32_t start = 0; start < kBrickCells; start += kStride) {
        for (std::uint32_t i = start; i < start + kStride; i += 16) {
            const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)), flip);
            const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 8)), flip);
            lo = _mm_min_epi16(lo, _mm_min_epi16(a, b));
            hi = _mm_max_epi16(hi, _mm_max_epi16(a, b));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l.data()), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), hi);
        low = *std::min_element(l.begin(), l.end());
        high = *std::max_element(h.begin(), h.end());
        if (high - low >= 256)
            break;
    }
    return {static_cast<MaterialId>(low + 0x8000), static_cast<MaterialId>(high + 0x8000)};
}

// indices[i] = cells[i] - base, every cell within base..base + 255.
void pack_offset_indices(const MaterialId* cells, MaterialId base, std::uint8_t* indices) {
    const __m128i b = _mm_set1_epi16(static_cast<short>(base));
    for (std::uint32_t i = 0; i < kBrickCells; i += 16) {
        const __m128i x = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)), b);
        const __m128i y = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 8)), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(indices + i), _mm_packus_epi16(x, y));
    }
}

// out[i] = base + indices[i].
void unpack_offset_indices(const std::uint8_t* indices, MaterialId base, MaterialId* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = _mm_set1_epi16(static_cast<short>(base));
    for (std::uint32_t i = 0; i < kBrickCells; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(_mm_unpacklo_epi8(x, zero), b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_add_epi16(_mm_unpackhi_epi8(x, zero), b));
    }
}

std::uint32_t count_solid_dense(const DenseCells& cells) {
    std::uint32_t solid = 0;
    for (MaterialId m : cells)
        solid += m != kAir ? 1 : 0;
    return solid;
}

std::uint32_t count_solid_palette(const BrickPalette& palette) {
    if (palette.offset_mode && palette.base != kAir)
        return kBrickCells;
    const auto* air = std::find(palette.entries.begin(), palette.entries.begin() + palette.length, kAir);
    if (air == palette.entries.begin() + palette.length)
        return kBrickCells;
    const auto air_index = static_cast<std::uint8_t>(air - palette.entries.begin());
    std::uint32_t air_cells = 0;
    for (std::uint8_t index : palette.indices)
        air_cells += index == air_index ? 1 : 0;
    return kBrickCells - air_cells;
}

} // namespace

std::shared_ptr<const BrickPalette> BrickPalette::build(std::span<const MaterialId> cells) {
    QUARN_EXPECT(cells.size() == kBrickCells, kLengthExpectation);
    // An offset palette depends on the cells' span alone, found without a pass per cell.
    if (const auto [smallest, largest] = cell_span(cells.data()); largest - smallest < 256) {
        auto palette = std::make_shared_for_overwrite<BrickPalette>();
        palette->entries.fill(kAir);
        palette->length = std::uint64_t{largest} - smallest + 1;
        for (std::uint32_t i = 0; i < palette->length; ++i)
            palette->entries[i] = static_cast<MaterialId>(smallest + i);
        pack_offset_indices(cells.data(), smallest, palette->indices.data());
        palette->offset_mode = 1;
        palette->base = smallest;
        return palette;
    }
    // First-seen indices go to scratch before anything is allocated: most wide bricks hold more
    // than 256 materials, and they are turned away after a few hundred cells with no allocation.
    // A bitmap says which materials already have an index; the index table is only read for
    // materials the bitmap marks.
    thread_local std::array<std::uint8_t, kBrickCells> first_seen;
    std::array<std::uint64_t, 65536 / 64> seen{};
    std::array<std::uint8_t, 65536> index_of;
    std::array<MaterialId, 256> entries;
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < kBrickCells; ++i) {
        const MaterialId m = cells[i];
        const std::uint64_t bit = std::uint64_t{1} << (m & 63);
        if (!(seen[m >> 6] & bit)) [[unlikely]] {
            if (length == 256)
                return nullptr;
            seen[m >> 6] |= bit;
            index_of[m] = static_cast<std::uint8_t>(length);
            entries[length] = m;
            ++length;
        }
        first_seen[i] = index_of[m];
    }

    // The cells span 256 or more: first-seen order.
    auto palette = std::make_shared_for_overwrite<BrickPalette>();
    palette->entries.fill(kAir);
    std::copy(entries.begin(), entries.begin() + length, palette->entries.begin());
    palette->indices = first_seen;
    palette->length = length;
    palette->offset_mode = 0;
    palette->base = kAir;
    return palette;
}

std::string to_string(const CellSample& sample) {
    switch (sample.kind) {
    case CellSample::Kind::Unavailable:
        return fmt::format("Unavailable {{ failed: {} }}", sample.failed);
    case CellSample::Kind::Empty:
        return fmt::format("Empty {{ modified_air: {} }}", sample.modified_air);
    case CellSample::Kind::Solid:
        break;
    }
    return fmt::format("Solid {{ material: {} }}", sample.material);
}

Brick Brick::uniform_with_flag(MaterialId material, Revision revision, bool modified_air) {
    Brick brick;
    brick.m_uniform = material;
    brick.m_revision = revision;
    brick.m_modified_air = modified_air ? 1 : 0;
    return brick;
}

Brick Brick::from_cells(std::span<const MaterialId> cells, Revision revision, bool modified_air, bool allow_palette) {
    QUARN_EXPECT(cells.size() == kBrickCells, kLengthExpectation);
    Brick brick = uniform_with_flag(cells[0], revision, modified_air);
    if (all_equal(cells.data()))
        return brick;
    if (allow_palette) {
        if (auto palette = BrickPalette::build(cells)) {
            brick.m_kind = BrickStorageKind::Palette;
            brick.m_palette = std::move(palette);
            brick.m_cache = CowPtr<BrickCache>::make();
            return brick;
        }
    }
    brick.m_kind = BrickStorageKind::Dense;
    brick.m_dense = CowPtr<DenseCells>::make_for_overwrite();
    std::memcpy(brick.m_dense.write().data(), cells.data(), sizeof(DenseCells));
    brick.m_cache = CowPtr<BrickCache>::make();
    return brick;
}

Brick Brick::from_cells_adopting(std::shared_ptr<DenseCells> cells, Revision revision, bool modified_air) {
    QUARN_EXPECT(cells != nullptr, "adopted cells are given");
    if (all_equal(cells->data()))
        return uniform_with_flag((*cells)[0], revision, modified_air);
    Brick brick = uniform_with_flag((*cells)[0], revision, modified_air);
    if (auto palette = BrickPalette::build(*cells)) {
        brick.m_kind = BrickStorageKind::Palette;
        brick.m_palette = std::move(palette);
    } else {
        brick.m_kind = BrickStorageKind::Dense;
        brick.m_dense = CowPtr<DenseCells>::adopt(std::move(cells));
    }
    brick.m_cache = CowPtr<BrickCache>::make();
    return brick;
}

Brick Brick::from_cells_reusing(std::span<const MaterialId> cells, Revision revision, bool modified_air,
                                const Brick& existing) {
    QUARN_EXPECT(cells.size() == kBrickCells, kLengthExpectation);
    bool equal = false;
    switch (existing.m_kind) {
    case BrickStorageKind::Uniform:
        equal = std::all_of(cells.begin(), cells.end(), [&](MaterialId m) { return m == existing.m_uniform; });
        break;
    case BrickStorageKind::Dense:
        equal = std::memcmp(cells.data(), existing.m_dense->data(), sizeof(DenseCells)) == 0;
        break;
    case BrickStorageKind::Palette: {
        const BrickPalette& palette = *existing.m_palette;
        equal = true;
        for (std::uint32_t i = 0; i < kBrickCells && equal; ++i)
            equal = cells[i] == palette.material(i);
        break;
    }
    }
    if (!equal)
        return from_cells(cells, revision, modified_air, true);
    Brick brick = existing;
    brick.m_revision = revision;
    brick.set_modified_air(modified_air);
    return brick;
}

MaterialId Brick::material_at_index(std::uint32_t index) const {
    QUARN_EXPECT(index < kBrickCells, kIndexExpectation);
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return m_uniform;
    case BrickStorageKind::Dense:
        return (*m_dense)[index];
    case BrickStorageKind::Palette:
        break;
    }
    return m_palette->material(index);
}

CellSample Brick::sample(BrickLocalCell cell) const {
    const MaterialId material = material_at_index(cell.index());
    return material == kAir ? CellSample::empty(m_modified_air != 0) : CellSample::solid(material);
}

BrickCache& Brick::own_cache() {
    BrickCache* cache = m_cache.if_sole();
    QUARN_EXPECT(cache != nullptr, "a freshly cached brick holds its cache alone");
    return *cache;
}

void Brick::fresh_cache() {
    // A cache no other brick holds can be emptied in place, which keeps a run of writes to one
    // brick free of allocations.
    if (BrickCache* cache = m_cache.if_sole()) {
        cache->solid_cells.reset();
        cache->content_hash.reset();
    } else {
        m_cache = CowPtr<BrickCache>::make();
    }
}

bool Brick::set_cell_at_index(std::uint32_t index, MaterialId material) {
    if (material_at_index(index) == material)
        return false;
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        m_dense = CowPtr<DenseCells>::make_for_overwrite();
        fill_cells(m_dense.write().data(), m_uniform);
        m_kind = BrickStorageKind::Dense;
        break;
    case BrickStorageKind::Palette: {
        auto dense = CowPtr<DenseCells>::make_for_overwrite();
        copy_cells(dense.write());
        m_dense = std::move(dense);
        m_palette.reset();
        m_kind = BrickStorageKind::Dense;
        break;
    }
    case BrickStorageKind::Dense:
        break;
    }
    // A shared cell array is copied first.
    m_dense.write()[index] = material;
    fresh_cache();
    return true;
}

std::optional<std::uint32_t> Brick::known_solid_cells() const {
    if (m_kind == BrickStorageKind::Uniform)
        return m_uniform != kAir ? kBrickCells : 0;
    if (const std::uint32_t* solid = m_cache ? m_cache->solid_cells.if_computed() : nullptr)
        return *solid;
    return std::nullopt;
}

std::uint32_t Brick::set_cells(std::span<const IndexWrite> writes) {
    // A count known before the writes is carried through them, so that the edited brick need not
    // be counted again cell by cell.
    const std::optional<std::uint32_t> solid_before = known_solid_cells();
    const auto solid = [](MaterialId m) { return m != kAir ? 1 : 0; };
    std::size_t w = 0;
    // Up to the first change the brick may be uniform, packed or shared; after it, it is dense,
    // unshared and freshly cached, so the rest are plain stores.
    MaterialId replaced = kAir;
    for (; w < writes.size(); ++w) {
        replaced = material_at_index(writes[w].index);
        if (set_cell_at_index(writes[w].index, writes[w].material))
            break;
    }
    if (w == writes.size())
        return 0;
    std::uint32_t changed = 1;
    std::int64_t solid_change = solid(writes[w].material) - solid(replaced);
    MaterialId* cells = m_dense.write().data();
    for (++w; w < writes.size(); ++w) {
        const auto [index, material] = writes[w];
        QUARN_EXPECT(index < kBrickCells, kIndexExpectation);
        const MaterialId old = cells[index];
        changed += old != material ? 1 : 0;
        solid_change += solid(material) - solid(old);
        cells[index] = material;
    }
    if (solid_before)
        own_cache().solid_cells.set(static_cast<std::uint32_t>(std::int64_t{*solid_before} + solid_change));
    return changed;
}

void Brick::repack() {
    if (m_kind != BrickStorageKind::Dense)
        return;
    if (all_equal(m_dense->data())) {
        m_uniform = (*m_dense)[0];
        m_dense.reset();
        m_cache.reset();
        m_kind = BrickStorageKind::Uniform;
        return;
    }
    if (auto palette = BrickPalette::build(*m_dense)) {
        // The cells are the same, so the cache stays valid.
        m_palette = std::move(palette);
        m_dense.reset();
        m_kind = BrickStorageKind::Palette;
    }
}

void Brick::set_modified_air(bool modified_air) {
    const std::uint8_t flag = modified_air ? 1 : 0;
    if (flag == m_modified_air)
        return;
    m_modified_air = flag;
    if (m_kind != BrickStorageKind::Uniform) {
        // The flag is part of the content hash only; a known solid count stays.
        const std::optional<std::uint32_t> solid = known_solid_cells();
        fresh_cache();
        if (solid)
            own_cache().solid_cells.set(*solid);
    }
}

std::uint32_t Brick::solid_cells() const {
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return m_uniform != kAir ? kBrickCells : 0;
    case BrickStorageKind::Dense:
        return m_cache->solid_cells.get([&] { return count_solid_dense(*m_dense); });
    case BrickStorageKind::Palette:
        break;
    }
    return m_cache->solid_cells.get([&] { return count_solid_palette(*m_palette); });
}

BrickHash Brick::content_hash() const {
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return cached_uniform_hash(m_uniform, m_modified_air != 0);
    case BrickStorageKind::Dense:
        return m_cache->content_hash.get([&] { return hash_dense(*m_dense, m_modified_air != 0); });
    case BrickStorageKind::Palette:
        break;
    }
    return m_cache->content_hash.get([&] { return hash_palette(*m_palette, m_modified_air != 0); });
}

BrickDigest Brick::digest() const {
    return BrickDigest{m_revision, content_hash(), solid_cells(), is_modified_air_only()};
}

std::vector<MaterialId> Brick::to_dense() const {
    std::vector<MaterialId> cells(kBrickCells);
    copy_cells(std::span<MaterialId, kBrickCells>(cells.data(), kBrickCells));
    return cells;
}

void Brick::copy_cells(std::span<MaterialId, kBrickCells> out) const {
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        fill_cells(out.data(), m_uniform);
        return;
    case BrickStorageKind::Dense:
        std::memcpy(out.data(), m_dense->data(), sizeof(DenseCells));
        return;
    case BrickStorageKind::Palette:
        break;
    }
    const BrickPalette& palette = *m_palette;
    if (palette.offset_mode) {
        unpack_offset_indices(palette.indices.data(), palette.base, out.data());
        return;
    }
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        out[i] = palette.material(i);
}

bool Brick::is_all_equal() const {
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return true;
    case BrickStorageKind::Dense:
        return all_equal(m_dense->data());
    case BrickStorageKind::Palette:
        break;
    }
    return m_palette->length == 1;
}

std::optional<MaterialId> Brick::uniform_material() const {
    if (m_kind == BrickStorageKind::Uniform)
        return m_uniform;
    return std::nullopt;
}

long Brick::storage_use_count() const {
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return 0;
    case BrickStorageKind::Dense:
        return m_dense.use_count();
    case BrickStorageKind::Palette:
        break;
    }
    return m_palette.use_count();
}

bool Brick::shares_storage_with(const Brick& other) const {
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case BrickStorageKind::Uniform:
        return false;
    case BrickStorageKind::Dense:
        return m_dense == other.m_dense;
    case BrickStorageKind::Palette:
        break;
    }
    return m_palette == other.m_palette;
}

} // namespace quarn_voxel
