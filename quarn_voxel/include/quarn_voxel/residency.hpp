#pragma once
// Residency bookkeeping: the digests of bricks evicted from a volume, kept beside it so the
// topology digest, the catalogue and later edits still see every brick; and the logical brick
// listing that test harnesses compare between runs.
//
// A coordinate is either loaded in the volume or retained, never both. The evicting caller builds
// the digest with Volume::brick_digest, inserts it, and removes the brick only when the insert
// succeeded; a reloading caller checks the brick with check_reload and then takes the digest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/cow_ptr.hpp>
#include <quarn_voxel/residency_error.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_voxel {

using RetainedEntry = std::pair<BrickCoord, BrickDigest>;

/// The retained digests of one topology chunk, sorted by (x, y, z).
struct RetainedChunk {
    std::vector<RetainedEntry> digests;
    /// Renewed from the process-wide change counter whenever a digest is added or removed.
    std::uint64_t change_stamp = 0;
};

/// Digests of evicted bricks. Copies share chunks and change independently.
class RetainedDigests {
public:
    using ChunkMap = std::map<ChunkCoord, CowPtr<RetainedChunk>>;

    /// Stores the digest; an equal digest already retained is a success. Fails with Conflict,
    /// keeping the first digest, when a different one is retained.
    std::expected<void, ResidencyError> insert(BrickCoord coord, const BrickDigest& digest);
    std::optional<BrickDigest> get(BrickCoord coord) const;
    bool contains(BrickCoord coord) const;
    /// Removes and returns the digest. Fails with NoRetained.
    std::expected<BrickDigest, ResidencyError> take(BrickCoord coord);
    /// All digests in canonical (z, y, x) order.
    std::vector<RetainedEntry> sorted_entries() const;
    /// The digests of one chunk in (x, y, z) order; empty when the chunk is absent. Valid until
    /// the collection next changes.
    std::span<const RetainedEntry> chunk_digests(ChunkCoord coord) const;
    /// Removes the digest of every brick the volume holds loaded; returns how many were removed.
    std::uint64_t forget_volume(const Volume& volume);
    /// Succeeds when the retained digest has the brick's revision and content hash. Fails with
    /// ReloadMismatch or NoRetained; changes nothing.
    std::expected<void, ResidencyError> check_reload(BrickCoord coord, const Brick& brick) const;

    std::uint64_t total() const { return m_total; }
    bool empty() const { return m_total == 0; }
    /// The chunk map, for readers that compare chunk stamps.
    const ChunkMap& chunks() const { return m_chunks; }

private:
    RetainedChunk& chunk_for_write(ChunkCoord coord);
    bool erase(BrickCoord coord, BrickDigest* out);

    ChunkMap m_chunks;
    std::uint64_t m_total = 0;
};

/// One line of the logical brick listing.
struct LogicalBrick {
    BrickHash content_hash;
    BrickCoord coord;
    Revision revision;
    friend constexpr bool operator==(const LogicalBrick&, const LogicalBrick&) = default;
};

/// Every loaded brick and every retained digest in canonical order. Fails with
/// ResidentEvictedConflict for the first coordinate that occurs twice.
std::expected<std::vector<LogicalBrick>, ResidencyError> logical_bricks(const Volume& volume,
                                                                        const RetainedDigests& retained);

/// An input/output failure of writing the listing (the general kind Other when the listing
/// could not be built).
struct ListingIoError {
    std::string text;
    /// The OS error number; 0 for the general kind Other.
    int os_error = 0;
    const std::string& message() const { return text; }
    friend bool operator==(const ListingIoError&, const ListingIoError&) = default;
};

/// Writes one line per logical brick: "x y z revision " and 64 hex digits of the content hash,
/// then a line feed. Nothing is created when the list cannot be built ("logical brick listing: "
/// and the residency error); an I/O failure leaves the file as far as it was written.
std::expected<void, ListingIoError> write_logical_brick_listing(const std::filesystem::path& path,
                                                                const Volume& volume,
                                                                const RetainedDigests& retained);

/// The environment variable that asks for the listing at the end of a scripted run.
inline constexpr const char* kDumpLogicalBricksVariable = "QUARN_DUMP_LOGICAL_BRICKS";

/// The variable's value, a dot, the process id and ".txt"; nothing when the variable is unset.
std::optional<std::filesystem::path> logical_brick_listing_path_from_env();

/// Writes the listing when the variable is set; a failure is logged ("could not write the
/// logical brick listing") and otherwise ignored.
void dump_logical_brick_listing_if_requested(const Volume& volume, const RetainedDigests& retained);

/// One brick entry of a topology chunk digest.
struct ChunkBrickEntry {
    BrickCoord coord;
    Revision revision;
    BrickHash content_hash;
    friend constexpr bool operator==(const ChunkBrickEntry&, const ChunkBrickEntry&) = default;
};

/// Steps through the loaded bricks of one chunk of a volume, in the chunk's (x, y, z) order,
/// skipping failed slots. The volume must not change while the cursor is in use.
class ResidentChunkEntries {
public:
    ResidentChunkEntries(const Volume& volume, ChunkCoord chunk) : m_slots(volume.chunk_bricks(chunk)) {}
    /// The next loaded brick (its content hash cached in the brick); nothing once exhausted.
    std::optional<ChunkBrickEntry> next();

private:
    std::span<const ChunkSlot> m_slots;
    std::size_t m_next = 0;
};

/// One step of the resident iteration: the next entry of `cursor`, or nothing.
inline std::optional<ChunkBrickEntry> resident_chunk_entries_next(ResidentChunkEntries& cursor) { return cursor.next(); }

/// Appends one entry per retained digest of `digests` (a chunk's, possibly empty) in its order.
void flatten_chunk_bricks_next(std::vector<ChunkBrickEntry>& entries, std::span<const RetainedEntry> digests);

} // namespace quarn_voxel

