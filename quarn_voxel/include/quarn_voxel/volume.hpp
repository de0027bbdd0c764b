#pragma once
// A volume: one connected body of voxel terrain, its bricks held in a two-level sorted map of
// chunks. Copies share chunks and bricks and change independently (chunks are copied on write).
//
// A volume is not locked internally: whoever changes it holds it exclusively. Every change takes
// fresh stamps from the process-wide change counter, so readers can tell volume-wide or chunk by
// chunk that something changed.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quarn_core/ids.hpp>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/cow_ptr.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/residency_error.hpp>
#include <quarn_voxel/volume_error.hpp>

namespace quarn_voxel {

class RetainedDigests;

/// Takes a stamp from the one process-wide change counter: unique, increasing, never 0.
std::uint64_t take_change_stamp();

/// An inclusive box of brick coordinates.
struct VolumeBounds {
    BrickCoord min;
    BrickCoord max;

    constexpr bool contains(const BrickCoord& c) const {
        return min.x <= c.x && c.x <= max.x && min.y <= c.y && c.y <= max.y && min.z <= c.z && c.z <= max.z;
    }
    friend constexpr bool operator==(const VolumeBounds&, const VolumeBounds&) = default;
};

/// A loaded brick, or the slot of a brick whose stored data failed to load.
class BrickSlot {
public:
    static BrickSlot loaded(Brick brick) { return BrickSlot(std::move(brick)); }
    static BrickSlot failed() { return BrickSlot(); }

    bool is_loaded() const { return m_brick.has_value(); }
    bool is_failed() const { return !m_brick.has_value(); }
    /// nullptr for a failed slot.
    const Brick* brick() const { return m_brick ? &*m_brick : nullptr; }
    Brick* brick() { return m_brick ? &*m_brick : nullptr; }

private:
    BrickSlot() = default;
    explicit BrickSlot(Brick brick) : m_brick(std::move(brick)) {}
    std::optional<Brick> m_brick;
};

using ChunkSlot = std::pair<BrickCoord, BrickSlot>;

/// Bricks per topology chunk: 8 along each axis.
inline constexpr std::size_t kChunkBricks = 512;

/// The slot of `coord` among a chunk's slots (sorted by coordinate), or nullptr.
inline const BrickSlot* find_chunk_slot(std::span<const ChunkSlot> slots, const BrickCoord& coord) {
    if (slots.size() == kChunkBricks) {
        // A full chunk holds every brick at the index its (x, y, z) offsets in the chunk give.
        const ChunkSlot& slot = slots[static_cast<std::size_t>((coord.x & 7) << 6 | (coord.y & 7) << 3 | (coord.z & 7))];
        return slot.first == coord ? &slot.second : nullptr;
    }
    const auto it = std::lower_bound(slots.begin(), slots.end(), coord,
                                     [](const ChunkSlot& slot, const BrickCoord& key) { return slot.first < key; });
    return it != slots.end() && it->first == coord ? &it->second : nullptr;
}

/// The bricks of one topology chunk, sorted by (x, y, z); every key lies in the chunk.
struct Chunk {
    std::vector<ChunkSlot> bricks;
    /// Renewed whenever a slot is inserted, replaced or removed.
    std::uint64_t change_stamp = 0;

    const BrickSlot* find(const BrickCoord& coord) const;
    BrickSlot* find(const BrickCoord& coord);
};

struct BrickState {
    enum class Kind : std::uint8_t { Absent, Failed, Resident };
    Kind kind = Kind::Absent;
    /// Resident only.
    Revision revision;
    bool modified_air = false;

    static constexpr BrickState absent() { return {Kind::Absent, {}, false}; }
    static constexpr BrickState failed() { return {Kind::Failed, {}, false}; }
    static constexpr BrickState resident(Revision revision, bool modified_air) {
        return {Kind::Resident, revision, modified_air};
    }
    friend constexpr bool operator==(const BrickState&, const BrickState&) = default;
};

struct BrickStorageStats {
    std::uint64_t uniform_bricks = 0;
    /// Dense or palette.
    std::uint64_t stored_bricks = 0;
    /// 65536 per dense and 33280 per palette brick whose storage no other brick shares.
    std::uint64_t unshared_bytes = 0;
    std::uint64_t shared_bricks = 0;
    std::uint64_t shared_bytes = 0;
    std::uint64_t failed_slots = 0;
    friend constexpr bool operator==(const BrickStorageStats&, const BrickStorageStats&) = default;
};


class Volume {
public:
    /// Through a const map only const chunks: the volume alone writes them, copying one a copy of
    /// the volume still holds.
    using ChunkMap = std::map<ChunkCoord, CowPtr<Chunk>>;

    /// A new volume: no chunks, next revision 1, a fresh change stamp.
    explicit Volume(VolumeId id, std::optional<VolumeBounds> bounds = std::nullopt, std::uint8_t cell_size_code = 0);

    VolumeId id() const { return m_id; }
    const std::optional<VolumeBounds>& bounds() const { return m_bounds; }
    /// 0: cells of 0.25 m; any other value: cells of 0.0625 m.
    std::uint8_t cell_size_code() const { return m_cell_size_code; }
    void set_cell_size_code(std::uint8_t code) { m_cell_size_code = code; }
    std::uint64_t next_revision() const { return m_next_revision; }
    std::uint64_t change_stamp() const { return m_change_stamp; }
    /// Loaded and failed slots of all chunks.
    std::uint64_t slot_count() const { return m_slot_count; }

    /// Sampling a cell outside the bounds fails with OutOfBounds for its brick.
    std::expected<CellSample, VolumeError> sample(GlobalCell cell) const;
    /// Fails with OutOfBounds.
    std::expected<BrickState, VolumeError> brick_state(BrickCoord coord) const;
    /// A shared copy of the loaded brick; nothing when absent or failed. Fails with OutOfBounds.
    std::expected<std::optional<Brick>, VolumeError> brick(BrickCoord coord) const;
    /// Fails with OutOfBounds.
    std::expected<std::optional<Revision>, VolumeError> brick_revision(BrickCoord coord) const;
    /// The slot at `coord` without a bounds check; nullptr when there is none.
    const BrickSlot* find_slot(BrickCoord coord) const;

    /// Stores the brick, replacing the slot there. Fails with OutOfBounds, and with
    /// RevisionExhausted when the brick's revision is u64::MAX; the volume is then unchanged.
    std::expected<void, VolumeError> insert_brick(BrickCoord coord, Brick brick);
    /// Stores a slot whose data failed to load, for the code that fills volumes from stored
    /// data. Fails with OutOfBounds.
    std::expected<void, VolumeError> insert_failed(BrickCoord coord);
    /// Removes the slot there if any; takes a fresh stamp in either case. No bounds check.
    void remove_brick(BrickCoord coord);

    /// Coordinates of the loaded bricks in canonical (z, y, x) order.
    std::vector<BrickCoord> brick_coords() const;
    /// The slots of one chunk in (x, y, z) order; empty when the chunk is absent. Valid until the
    /// volume next changes.
    std::span<const ChunkSlot> chunk_bricks(ChunkCoord coord) const;
    /// The chunk map, for readers that compare chunk stamps.
    const ChunkMap& chunks() const { return m_chunks; }
    /// Loaded bricks, failed slots not counted.
    std::uint64_t brick_count() const;
    BrickStorageStats storage_stats() const;

    /// Applies the whole plan or nothing. Fails with WrongVolume, OutOfBounds, TouchesFailedBrick
    /// or RevisionExhausted.
    std::expected<EditOutcome, EditPlanError> apply_edit_plan(const EditPlan& plan);
    /// The same, recording only the content hashes asked for (the others stay zero): a caller that
    /// edits the same bricks again at once spares hashing cells that do not last.
    std::expected<EditOutcome, EditPlanError> apply_edit_plan(const EditPlan& plan, EditHashes hashes);

    /// The digest of the loaded brick at `coord`. Fails with Access (OutOfBounds) and with
    /// NotResident when the slot is absent or failed.
    std::expected<BrickDigest, ResidencyError> brick_digest(BrickCoord coord) const;
    /// Solid cells of the whole logical volume: every retained digest plus every loaded brick.
    /// Fails with ResidentEvictedConflict for the canonically first brick that is both.
    std::expected<std::uint64_t, ResidencyError> check_not_evicted(const RetainedDigests& retained) const;

private:
    Chunk& chunk_for_write(ChunkCoord coord);
    void put_slot(BrickCoord coord, BrickSlot slot);

    std::optional<VolumeBounds> m_bounds;
    VolumeId m_id;
    ChunkMap m_chunks;
    std::uint64_t m_slot_count = 0;
    std::uint64_t m_next_revision = 1;
    std::uint64_t m_change_stamp = 0;
    std::uint8_t m_cell_size_code = 0;
};

/// The debug form of a sample result: "Ok(Solid { material: 3 })" or
/// "Err(OutOfBounds { coord: BrickCoord { x: 1, y: 2, z: 3 } })".
std::string debug(const std::expected<CellSample, VolumeError>& result);

} // namespace quarn_voxel
