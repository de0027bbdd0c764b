#pragma once
// Canonical byte streams and the digests that client and server compare to prove they hold the same
// world and content. Every stream opens with a u32 LE length and an ASCII domain tag; integers are
// fixed-width little-endian; byte strings carry a u32 LE length prefix.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_core/ids.hpp>
#include <quarn_protocol/column_water_state_error.hpp>
#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>
#include <map>

namespace quarn_voxel {
class MaterialTable;
}

namespace quarn_protocol {

using Digest32 = quarn_core::Hash32;

inline constexpr std::string_view kChunkDomain = "quarn.topology.chunk.v2";
inline constexpr std::string_view kTopologyDomain = "quarn.topology.v2";
inline constexpr std::string_view kManifestDomain = "quarn.manifest.v1";
inline constexpr std::string_view kContentWithAssetsDomain = "quarn.content-with-assets.v1";
inline constexpr std::string_view kTransactionReplayDomain = "quarn.transaction-replay.v1";

/// A growable buffer of canonical little-endian values, hashed once at the end.
class CanonicalWriter {
public:
    CanonicalWriter() = default;
    /// A new stream opening with u32 length and `bytes` (the domain tag).
    static CanonicalWriter length_prefixed(std::string_view bytes);

    void put_u8(std::uint8_t v) { m_buffer.push_back(v); }
    void put_u16(std::uint16_t v) { put_le(v, 2); }
    void put_u32(std::uint32_t v) { put_le(v, 4); }
    void put_u64(std::uint64_t v) { put_le(v, 8); }
    /// Signed values are written as their two's-complement bits.
    void put_i64(std::int64_t v) { put_le(static_cast<std::uint64_t>(v), 8); }
    /// u32 length, then the bytes.
    void put_bytes(std::span<const std::uint8_t> bytes);
    /// Raw bytes without a length prefix.
    void put_raw(std::span<const std::uint8_t> bytes) { m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end()); }
    void reserve(std::size_t n) { m_buffer.reserve(n); }
    /// `n` more bytes, for the caller to fill (with store_le) before anything else is written.
    std::span<std::uint8_t> extend(std::size_t n) {
        const std::size_t at = m_buffer.size();
        m_buffer.resize(at + n);
        return std::span(m_buffer).subspan(at);
    }
    /// The `n` low bytes of `v` at `p`, little-endian first, and `p` past them.
    static void store_le(std::uint8_t*& p, std::uint64_t v, int n) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &v, static_cast<std::size_t>(n));
        } else {
            for (int i = 0; i < n; ++i)
                p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        p += n;
    }

    const std::vector<std::uint8_t>& bytes() const { return m_buffer; }
    /// BLAKE3 of everything written; releases the buffer.
    Digest32 finish();

private:
    void put_le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            m_buffer.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> m_buffer;
};

/// One brick as it enters a chunk digest (coordinate, revision, content hash).
using ChunkBrickEntry = quarn_voxel::ChunkBrickEntry;

/// One volume as it enters a topology digest; chunks strictly increasing in canonical order.
struct TopologyVolumeEntry {
    quarn_core::VolumeId volume;
    std::uint8_t cell_size_code = 0;
    std::optional<std::uint64_t> owner; // the owning body's EntityId value
    std::vector<std::pair<quarn_voxel::ChunkCoord, Digest32>> chunks;
};

/// The digest of one chunk. Entries must be in canonical order and inside the chunk (broken
/// invariants otherwise: callers build them from ordered maps).
Digest32 topology_chunk_bytes(quarn_voxel::ChunkCoord chunk, std::span<const ChunkBrickEntry> entries);

/// The topology digest of the listed volumes, in any input order.
Digest32 canonical_topology_hash(std::span<const TopologyVolumeEntry> volumes);

/// The memo of one volume's chunk digests: a chunk whose resident and retained change stamps did
/// not move keeps its digest.
class ChunkDigestMemo {
public:
    struct Entry {
        quarn_voxel::ChunkCoord coord;
        std::uint64_t resident_stamp = 0; // 0: the volume had no such chunk
        std::uint64_t retained_stamp = 0; // 0: no retained digests there
        std::optional<Digest32> digest;   // absent: nothing to hash
    };
    using Map = std::map<quarn_voxel::ChunkCoord, Entry, quarn_voxel::CanonicalLess>;

    const Map& entries() const { return m_entries; }
    /// How many chunk digests the refreshes of this memo have computed (not reused).
    std::uint64_t computed() const { return m_computed; }

private:
    friend std::expected<void, quarn_voxel::ResidencyError> topology_digest_chunks(
        ChunkDigestMemo&, const quarn_voxel::Volume&, const quarn_voxel::RetainedDigests&);
    Map m_entries;
    std::uint64_t m_computed = 0;
};

/// The digest of one chunk of a volume from its loaded bricks (failed slots skipped) and retained
/// digests; nothing when it has no entry. Errors: ResidentEvictedConflict.
std::expected<std::optional<Digest32>, quarn_voxel::ResidencyError> digest_volume_chunk(
    const quarn_voxel::Volume& volume, const quarn_voxel::RetainedDigests& retained, quarn_voxel::ChunkCoord chunk);

/// Brings the memo up to date for every chunk of the volume and of its retained digests. On an
/// error the memo is left exactly as it was. Errors: ResidentEvictedConflict.
std::expected<void, quarn_voxel::ResidencyError> topology_digest_chunks(ChunkDigestMemo& memo,
                                                                       const quarn_voxel::Volume& volume,
                                                                       const quarn_voxel::RetainedDigests& retained);

/// The topology digest of one volume through its memo. Errors: ResidentEvictedConflict.
std::expected<Digest32, quarn_voxel::ResidencyError> topology_digest(ChunkDigestMemo& memo,
                                                                    const quarn_voxel::Volume& volume,
                                                                    const quarn_voxel::RetainedDigests& retained,
                                                                    std::optional<std::uint64_t> owner);

/// The digest of a volume with nothing retained (a fresh memo); cannot conflict.
Digest32 topology_digest_unchecked(const quarn_voxel::Volume& volume, std::optional<std::uint64_t> owner);

/// u32 17, "quarn.manifest.v1", u32 length and the table's canonical bytes.
Digest32 manifest_digest(const quarn_voxel::MaterialTable& table);

/// BLAKE3 over the unprefixed domain, the manifest digest and the asset digest.
Digest32 content_with_assets_digest(const quarn_voxel::MaterialTable& table, const Digest32& asset_digest);

/// One-shot BLAKE3.
Digest32 blake3_hash(std::span<const std::uint8_t> bytes);

/// 64 lowercase hex digits.
std::string digest32_hex(const Digest32& digest);

/// "slot{high 32 bits}#gen{low 32 bits}".
std::string session_id_text(std::uint64_t session_id);

/// A saved column-water state that failed its canonical check, as the water model reports it.
struct WaterRecordError {
    /// The rule the state broke (ColumnWaterState::check_canonical).
    ColumnWaterStateError state_error = ColumnWaterStateError::Version;

    /// "invalid water record: " and the state error's message.
    std::string message() const;
    friend bool operator==(const WaterRecordError&, const WaterRecordError&) = default;
};

} // namespace quarn_protocol
