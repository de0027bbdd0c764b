/*
 * Turns voxel volumes and material tables into BLAKE3 digests over a fixed byte layout, so equal
 * content gives equal digests. Control runs from bricks upwards: digest_volume_chunk gathers and
 * orders one chunk's bricks, topology_chunk_bytes hashes them, topology_digest_chunks keeps the
 * results in a memo, and canonical_topology_hash hashes the chunk digests of each volume. Changing
 * the order, width or domain of anything written changes the digests. Bricks and chunks must reach
 * the two hashing functions in strictly ascending canonical order, which these check and do not
 * repair.
 */
#include <quarn_protocol/canonical.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/hex.hpp>
#include <quarn_voxel/material_table.hpp>

namespace quarn_protocol {

using quarn_voxel::canonical_less;

// The length goes first, so the end of the text cannot be confused with the data after it: a
// domain of 5 bytes is written as the number 5 in four bytes, then the 5 characters.
CanonicalWriter CanonicalWriter::length_prefixed(std::string_view bytes) {
    CanonicalWriter w;
    w.put_u32(static_cast<std::uint32_t>(bytes.size()));
    w.m_buffer.insert(w.m_buffer.end(), bytes.begin(), bytes.end());
    return w;
}

void CanonicalWriter::put_bytes(std::span<const std::uint8_t> bytes) {
    put_u32(static_cast<std::uint32_t>(bytes.size()));
    put_raw(bytes);
}

// Swapping with an empty vector gives the memory back, where clear() would keep the capacity. The
// writer holds nothing afterwards, so take the digest once, after the last put.
Digest32 CanonicalWriter::finish() {
    const Digest32 digest = quarn_core::blake3(m_buffer);
    std::vector<std::uint8_t>().swap(m_buffer);
    return digest;
}

Digest32 topology_chunk_bytes(quarn_voxel::ChunkCoord chunk, std::span<const ChunkBrickEntry> entries) {
    auto w = CanonicalWriter::length_prefixed(kChunkDomain);
    // 28 is three 8-byte chunk coordinates and the 4-byte count; 74 is kEntryBytes below. The two
    // must stay in step for the buffer to be allocated only once.
    w.reserve(4 + kChunkDomain.size() + 28 + 74 * entries.size());
    w.put_i64(chunk.x);
    w.put_i64(chunk.y);
    w.put_i64(chunk.z);
    w.put_u32(static_cast<std::uint32_t>(entries.size()));
    // The bricks' records are filled in place: appended value by value, a byte at a time, each
    // paid a capacity check per byte, several times the hash of the bytes.
    constexpr std::size_t kEntryBytes = 8 + 8 + 8 + 8 + 4 + 2 + 4 + 32;
    // The pointer goes into the writer's own buffer, so nothing may be appended to w until the
    // loop has filled every record.
    std::uint8_t* out = w.extend(kEntryBytes * entries.size()).data();
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Strictly less, so a repeated coordinate fails here as well as a wrong order; comparing
        // neighbours is enough to prove it for the whole list.
        QUARN_EXPECT(i == 0 || canonical_less(entries[i - 1].coord, e.coord),
                     "bricks must be unique and in canonical order");
        QUARN_EXPECT(e.coord.chunk() == chunk, "a brick in the wrong chunk");
        CanonicalWriter::store_le(out, static_cast<std::uint64_t>(e.coord.x), 8);
        CanonicalWriter::store_le(out, static_cast<std::uint64_t>(e.coord.y), 8);
        CanonicalWriter::store_le(out, static_cast<std::uint64_t>(e.coord.z), 8);
        CanonicalWriter::store_le(out, e.revision.value, 8);
        // These two fields are the same for every brick, yet they are hashed and count for 6 of
        // the record's 74 bytes.
        CanonicalWriter::store_le(out, 1, 4);
        CanonicalWriter::store_le(out, 0, 2);
        CanonicalWriter::store_le(out, e.content_hash.bytes.size(), 4);
        // store_le moves out along by itself; memcpy does not, hence the addition after it.
        std::memcpy(out, e.content_hash.bytes.data(), e.content_hash.bytes.size());
        out += e.content_hash.bytes.size();
        ++written;
    }
    QUARN_EXPECT(written == entries.size(), "the brick iterator's length was not exact");
    return w.finish();
}

Digest32 canonical_topology_hash(std::span<const TopologyVolumeEntry> volumes) {
    // Sorts pointers, so the caller's entries stay where they are and no chunk list is copied.
    // Volumes may come in any order, unlike the chunks inside them; being stable, the sort keeps
    // the given order for equal ids.
    std::vector<const TopologyVolumeEntry*> ordered;
    ordered.reserve(volumes.size());
    std::size_t chunk_count = 0;
    for (const auto& v : volumes) {
        ordered.push_back(&v);
        chunk_count += v.chunks.size();
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->volume.value < b->volume.value; });

    auto w = CanonicalWriter::length_prefixed(kTopologyDomain);
    // A volume takes 22 bytes (8 id, 1 cell size, 1 owner flag, 8 owner, 4 chunk count), a chunk
    // 60 (24 coordinates, 4 digest length, 32 digest).
    w.reserve(4 + kTopologyDomain.size() + 4 + 22 * volumes.size() + 60 * chunk_count);
    w.put_u32(static_cast<std::uint32_t>(ordered.size()));
    for (const auto* v : ordered) {
        w.put_u64(v->volume.value);
        w.put_u8(v->cell_size_code);
        // An owner of 0 names no entity: it is written exactly like an absent owner.
        const bool has_owner = v->owner.has_value() && *v->owner != 0;
        w.put_u8(has_owner ? 1 : 0);
        w.put_u64(has_owner ? *v->owner : 0);
        w.put_u32(static_cast<std::uint32_t>(v->chunks.size()));
        for (std::size_t i = 0; i < v->chunks.size(); ++i) {
            const auto& [coord, digest] = v->chunks[i];
            QUARN_EXPECT(i == 0 || canonical_less(v->chunks[i - 1].first, coord),
                         "chunks must be unique and in canonical order");
            w.put_i64(coord.x);
            w.put_i64(coord.y);
            w.put_i64(coord.z);
            w.put_bytes(digest);
        }
    }
    return w.finish();
}

namespace {

// Puts the bricks of one chunk in canonical order (z, then y, then x) by their place in the
// chunk, in one pass instead of a comparison sort, which cost a rehashed chunk about as much as
// writing its bytes. False, leaving `entries` as they were, when two share a place or one lies
// outside the chunk: the comparison sort and the checks after it report those.
bool order_by_place(std::vector<ChunkBrickEntry>& entries, quarn_voxel::ChunkCoord chunk) {
    constexpr std::int64_t kEdge = quarn_voxel::kChunkEdge;
    constexpr std::size_t kPlaces = kEdge * kEdge * kEdge;
    if (entries.size() > kPlaces)
        return false;
    // Zero marks a free place, which is why indices are stored one higher: entry 0 is kept as 1.
    std::array<std::uint16_t, kPlaces> at{}; // an entry's index + 1
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const quarn_voxel::BrickCoord& c = entries[i].coord;
        if (c.chunk() != chunk)
            return false;
        // The mask takes the coordinate within the chunk, also for negative ones, and needs kEdge
        // to be a power of two. If kEdge were 4, x = -1 would give 3, and the local place x 1, y
        // 2, z 3 would give (3 * 4 + 2) * 4 + 1 = 57. With z weighing most, walking the array
        // upwards gives canonical order.
        const auto place = static_cast<std::size_t>((((c.z & (kEdge - 1)) * kEdge) + (c.y & (kEdge - 1))) * kEdge +
                                                    (c.x & (kEdge - 1)));
        if (at[place] != 0)
            return false;
        at[place] = static_cast<std::uint16_t>(i + 1);
    }
    std::vector<ChunkBrickEntry> ordered;
    ordered.reserve(entries.size());
    for (const std::uint16_t i : at)
        if (i != 0)
            ordered.push_back(entries[i - 1]);
    entries = std::move(ordered);
    return true;
}

} // namespace

// Gives the digest of one chunk, an empty optional when the chunk has no bricks, or an error when
// the same brick turns up twice. Resident bricks are collected first, then
// flatten_chunk_bricks_next brings in the retained ones, so the list is not yet in order as a
// whole.
std::expected<std::optional<Digest32>, quarn_voxel::ResidencyError> digest_volume_chunk(
    const quarn_voxel::Volume& volume, const quarn_voxel::RetainedDigests& retained, quarn_voxel::ChunkCoord chunk) {
    std::vector<ChunkBrickEntry> entries;
    entries.reserve(quarn_voxel::kChunkEdge * quarn_voxel::kChunkEdge * quarn_voxel::kChunkEdge);
    quarn_voxel::ResidentChunkEntries cursor(volume, chunk);
    while (auto entry = quarn_voxel::resident_chunk_entries_next(cursor))
        entries.push_back(*entry);
    quarn_voxel::flatten_chunk_bricks_next(entries, retained.chunk_digests(chunk));
    if (entries.empty())
        return std::optional<Digest32>{};
    if (!order_by_place(entries, chunk))
        std::sort(entries.begin(), entries.end(), [](const ChunkBrickEntry& a, const ChunkBrickEntry& b) {
            return canonical_less(a.coord, b.coord);
        });
    // Sorting has put equal coordinates side by side, so neighbours are all that need comparing.
    // This must come before topology_chunk_bytes, where a duplicate would break an expectation
    // instead of returning an error.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i - 1].coord == entries[i].coord)
            return std::unexpected(quarn_voxel::ResidencyError::resident_evicted_conflict(entries[i].coord));
    return std::optional<Digest32>{topology_chunk_bytes(chunk, entries)};
}

std::expected<void, quarn_voxel::ResidencyError> topology_digest_chunks(ChunkDigestMemo& memo,
                                                                       const quarn_voxel::Volume& volume,
                                                                       const quarn_voxel::RetainedDigests& retained) {
    // The new map is built beside the old one and replaces it only at the end, so an error leaves
    // the memo as it was. Chunks that are gone from both the volume and the retained digests drop
    // out because nothing adds them here.
    ChunkDigestMemo::Map fresh;
    for (const auto& [coord, chunk] : volume.chunks())
        fresh[coord] = {coord, chunk->change_stamp, 0, std::nullopt};
    for (const auto& [coord, chunk] : retained.chunks()) {
        auto& e = fresh[coord];
        e.coord = coord;
        e.retained_stamp = chunk->change_stamp;
    }
    std::uint64_t computed = 0;
    for (auto& [coord, entry] : fresh) {
        // Both stamps must match, since a change on either side can alter the digest. Only stamps
        // and coordinates are compared, not which volume they came from, so a memo has to stay
        // with one volume and its retained digests.
        const auto old = memo.m_entries.find(coord);
        if (old != memo.m_entries.end() && old->second.resident_stamp == entry.resident_stamp &&
            old->second.retained_stamp == entry.retained_stamp) {
            entry.digest = old->second.digest;
            continue;
        }
        auto digest = digest_volume_chunk(volume, retained, coord);
        if (!digest)
            return std::unexpected(digest.error());
        entry.digest = *digest;
        ++computed;
    }
    memo.m_entries = std::move(fresh);
    memo.m_computed += computed;
    return {};
}

std::expected<Digest32, quarn_voxel::ResidencyError> topology_digest(ChunkDigestMemo& memo,
                                                                    const quarn_voxel::Volume& volume,
                                                                    const quarn_voxel::RetainedDigests& retained,
                                                                    std::optional<std::uint64_t> owner) {
    if (auto refreshed = topology_digest_chunks(memo, volume, retained); !refreshed)
        return std::unexpected(refreshed.error());
    TopologyVolumeEntry entry{volume.id(), volume.cell_size_code(), owner, {}};
    entry.chunks.reserve(memo.entries().size());
    // Chunks without bricks have no digest and are left out, so an empty chunk hashes like an
    // absent one. The memo's map must iterate in canonical order, as canonical_topology_hash
    // expects.
    for (const auto& [coord, e] : memo.entries())
        if (e.digest)
            entry.chunks.emplace_back(coord, *e.digest);
    return canonical_topology_hash(std::span(&entry, 1));
}

// Starts from an empty memo, so each call hashes every chunk of the volume again.
Digest32 topology_digest_unchecked(const quarn_voxel::Volume& volume, std::optional<std::uint64_t> owner) {
    ChunkDigestMemo memo;
    const quarn_voxel::RetainedDigests none;
    auto digest = topology_digest(memo, volume, none, owner);
    QUARN_EXPECT(digest.has_value(), "a volume with no retained digests has no resident/evicted conflict");
    return *digest;
}

Digest32 manifest_digest(const quarn_voxel::MaterialTable& table) {
    auto w = CanonicalWriter::length_prefixed(kManifestDomain);
    w.put_bytes(table.canonical_bytes());
    return w.finish();
}

// The parts go in without lengths, unlike in CanonicalWriter: the domain is a constant and both
// digests have a fixed size, so the boundaries cannot shift.
Digest32 content_with_assets_digest(const quarn_voxel::MaterialTable& table, const Digest32& asset_digest) {
    const Digest32 manifest = manifest_digest(table);
    quarn_core::Blake3 h;
    h.update(kContentWithAssetsDomain);
    h.update(manifest);
    h.update(asset_digest);
    return h.finalize();
}

Digest32 blake3_hash(std::span<const std::uint8_t> bytes) { return quarn_core::blake3(bytes); }

std::string digest32_hex(const Digest32& digest) { return quarn_core::to_hex(digest); }

// The high 32 bits are the slot and the low 32 the generation: 0x0000000300000007 gives
// slot3#gen7.
std::string session_id_text(std::uint64_t session_id) {
    return fmt::format("slot{}#gen{}", session_id >> 32, session_id & 0xffffffffu);
}

// The call is qualified because the plain name would find this member function instead of the free
// one.
std::string WaterRecordError::message() const {
    return "invalid water record: " + quarn_protocol::message(state_error);
}

} // namespace quarn_protocol
