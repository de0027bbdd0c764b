#pragma once
// Direct reads of one brick's storage for the mesher's caches, with the brick looked up once.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_mesh/sample.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn_mesh::detail {

using quarn_voxel::Brick;
using quarn_voxel::BrickPalette;
using quarn_voxel::BrickStorageKind;

/// What the mesher needs of one brick slot: nothing there to see (outside the bounds), no
/// data (absent or failed), or cells read straight from the storage.
struct BrickRead {
    enum class Kind : std::uint8_t { Empty, Unavailable, Uniform, Dense, Palette };

    Kind kind = Kind::Empty;
    bool failed = false;
    MaterialId uniform = 0;
    const MaterialId* dense = nullptr;
    const BrickPalette* palette = nullptr;
    /// The palette index of air, or -1 when the palette holds no air.
    int air_index = -1;
    /// The brick's revision, when it has cells.
    std::uint64_t revision = 0;

    /// What the slot (nullptr when there is none) holds for the mesher.
    static BrickRead of_slot(const quarn_voxel::BrickSlot* slot) {
        BrickRead read;
        if (slot == nullptr || slot->is_failed()) {
            read.kind = Kind::Unavailable;
            read.failed = slot != nullptr;
            return read;
        }
        const Brick& brick = *slot->brick();
        read.revision = brick.revision().value;
        switch (brick.storage_kind()) {
        case BrickStorageKind::Uniform:
            read.kind = Kind::Uniform;
            read.uniform = *brick.uniform_material();
            break;
        case BrickStorageKind::Dense:
            read.kind = Kind::Dense;
            read.dense = brick.dense_cells()->data();
            break;
        case BrickStorageKind::Palette: {
            read.kind = Kind::Palette;
            read.palette = brick.palette();
            for (std::uint64_t i = 0; i < read.palette->length; ++i) {
                if (read.palette->entries[i] == 0) {
                    read.air_index = static_cast<int>(i);
                    break;
                }
            }
            break;
        }
        }
        return read;
    }

    bool has_cells() const { return kind >= Kind::Uniform; }

    /// The material at linear index `i` of a brick with cells.
    MaterialId material(std::uint32_t i) const {
        switch (kind) {
        case Kind::Uniform: return uniform;
        case Kind::Dense: return dense[i];
        case Kind::Palette: return palette->entries[palette->indices[i]];
        default: return 0;
        }
    }
    bool solid(std::uint32_t i) const {
        switch (kind) {
        case Kind::Uniform: return uniform != 0;
        case Kind::Dense: return dense[i] != 0;
        case Kind::Palette: return static_cast<int>(palette->indices[i]) != air_index;
        default: return false;
        }
    }
    /// The material of coarse cell (cx, cy, cz) of stride `s` of a brick with cells, given that
    /// it has a solid fine cell: its top-most one, and among equally high ones the last in scan
    /// order (z, then y, then x ascending), so the highest z and then the highest x.
    MaterialId coarse_material(int s, int cx, int cy, int cz) const {
        return coarse_material(s, cx, cy, cz, [this](std::uint32_t start) { return row_mask(start); });
    }
    /// coarse_material with the solid bits of the brick's fine rows from `rows` (row start ->
    /// bits, as row_mask).
    template <class Rows>
    MaterialId coarse_material(int s, int cx, int cy, int cz, const Rows& rows) const {
        if (kind == Kind::Uniform)
            return uniform;
        const std::uint32_t segment = (1u << s) - 1;
        for (int dy = s - 1; dy >= 0; --dy)
            for (int dz = s - 1; dz >= 0; --dz) {
                const auto start = static_cast<std::uint32_t>(32 * (cy * s + dy) + 1024 * (cz * s + dz));
                const std::uint32_t bits = (rows(start) >> (cx * s)) & segment;
                if (bits != 0)
                    return material(start + static_cast<std::uint32_t>(cx * s + 31 - std::countl_zero(bits)));
            }
        return 0;
    }

    /// Solid bits of the 32 cells from linear index `start` (a row along x), bit k for start + k.
    std::uint32_t row_mask(std::uint32_t start) const {
        switch (kind) {
        case Kind::Uniform: return uniform != 0 ? ~0u : 0u;
        case Kind::Dense: return dense_row(dense + start);
        case Kind::Palette:
            return air_index < 0 ? ~0u : byte_row(palette->indices.data() + start, static_cast<std::uint8_t>(air_index));
        default: return 0;
        }
    }

    static std::uint32_t dense_row(const MaterialId* p) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), zero);
        const __m128i c = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
        const __m128i d = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), zero);
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(c, d)));
        return ~(low | high << 16);
#else
        std::uint32_t m = 0;
        for (int k = 0; k < 32; ++k)
            m |= static_cast<std::uint32_t>(p[k] != 0) << k;
        return m;
#endif
    }
    static std::uint32_t byte_row(const std::uint8_t* p, std::uint8_t air) {
#if defined(__SSE2__)
        const __m128i value = _mm_set1_epi8(static_cast<char>(air));
        const auto low = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), value)));
        const auto high = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), value)));
        return ~(low | high << 16);
#else
        std::uint32_t m = 0;
        for (int k = 0; k < 32; ++k)
            m |= static_cast<std::uint32_t>(p[k] != air) << k;
        return m;
#endif
    }
};

/// The brick and its 26 neighbours, index (dx + 1) + 3 (dy + 1) + 9 (dz + 1).
struct Neighbourhood {
    BrickRead bricks[27];

    /// Looks each chunk the bricks lie in up once (along each axis the three bricks reach one
    /// chunk or two) and each brick in its chunk's sorted slots. Bricks whose cells lie beyond
    /// the signed 64-bit cell range cannot be reached by any cell and read as empty, like bricks
    /// outside the bounds.
    Neighbourhood(const Volume& volume, const BrickCoord& c) {
        // Per axis and offset: whether the brick can be seen along it (in range and within the
        // bounds), and its chunk's bit of the chunk's index: set for the second of two chunks.
        const std::optional<quarn_voxel::VolumeBounds>& bounds = volume.bounds();
        struct Axis {
            bool seen[3];
            unsigned chunk_bit[3];
        };
        const auto axis = [&](std::int64_t v, std::int64_t low, std::int64_t high, unsigned bit) {
            Axis a{};
            for (int d = -1; d <= 1; ++d) {
                a.seen[d + 1] = v + d >= -kBrickCoordLimit && v + d < kBrickCoordLimit && (!bounds || (v + d >= low && v + d <= high));
                a.chunk_bit[d + 1] = ((v + d) >> 3) != ((v - 1) >> 3) ? bit : 0;
            }
            return a;
        };
        const Axis ax = axis(c.x, bounds ? bounds->min.x : 0, bounds ? bounds->max.x : 0, 1);
        const Axis ay = axis(c.y, bounds ? bounds->min.y : 0, bounds ? bounds->max.y : 0, 2);
        const Axis az = axis(c.z, bounds ? bounds->min.z : 0, bounds ? bounds->max.z : 0, 4);
        std::array<std::span<const quarn_voxel::ChunkSlot>, 8> chunks;
        unsigned found = 0;
        BrickRead* read = bricks;
        for (int dz = 0; dz < 3; ++dz)
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx, ++read) {
                    if (!(ax.seen[dx] && ay.seen[dy] && az.seen[dz])) {
                        *read = {};
                        continue;
                    }
                    const BrickCoord at{c.x + dx - 1, c.y + dy - 1, c.z + dz - 1};
                    const unsigned k = ax.chunk_bit[dx] | ay.chunk_bit[dy] | az.chunk_bit[dz];
                    if ((found & (1u << k)) == 0) {
                        chunks[k] = volume.chunk_bricks(at.chunk());
                        found |= 1u << k;
                    }
                    *read = BrickRead::of_slot(quarn_voxel::find_chunk_slot(chunks[k], at));
                }
    }
    const BrickRead& at(int dx, int dy, int dz) const { return bricks[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)]; }
    const BrickRead& centre() const { return bricks[13]; }
};

} // namespace quarn_mesh::detail
