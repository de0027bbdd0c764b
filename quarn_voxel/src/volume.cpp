/*
 * Keeps bricks in chunks, each a vector of slots ordered by brick coordinate behind a
 * copy-on-write pointer. A lookup goes from the chunk map to the slot, and its result separates a
 * missing slot, a failed slot and a loaded brick. Inserts and removals draw a new change stamp for
 * the volume, then obtain a chunk they may write, so copies of the volume keep their own contents.
 * The slot count includes failed slots, so counting or listing loaded bricks means walking the
 * chunks.
 */
#include <quarn_voxel/volume.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

namespace quarn_voxel {

namespace {

// One counter serves the whole process, so stamps taken by different volumes and chunks never
// coincide short of 64-bit wraparound.
std::atomic<std::uint64_t> g_change_counter{1};

// Needs the slots in ascending coordinate order. The result is either the matching slot or the
// place where inserting coord keeps that order.
auto slot_lower_bound(std::vector<ChunkSlot>& bricks, const BrickCoord& coord) {
    return std::lower_bound(bricks.begin(), bricks.end(), coord,
                            [](const ChunkSlot& slot, const BrickCoord& key) { return slot.first < key; });
}

} // namespace

// Relaxed order is enough for unique stamps, because the increment itself is atomic; it does not
// publish other memory to a thread that sees the stamp.
std::uint64_t take_change_stamp() { return g_change_counter.fetch_add(1, std::memory_order_relaxed); }

const BrickSlot* Chunk::find(const BrickCoord& coord) const { return find_chunk_slot(bricks, coord); }

BrickSlot* Chunk::find(const BrickCoord& coord) {
    return const_cast<BrickSlot*>(find_chunk_slot(bricks, coord));
}

std::string VolumeError::message() const {
    if (const auto* e = std::get_if<OutOfBounds>(&value))
        return fmt::format("brick {} is outside the volume bounds", e->coord);
    if (const auto* e = std::get_if<RevisionExhausted>(&value))
        return fmt::format("brick {} has revision u64::MAX, leaving no later revision for edits", e->coord);
    return fmt::format("linear cell index {} is out of range 0..32768", std::get<BadCellIndex>(value).index);
}

std::string VolumeError::debug() const {
    if (const auto* e = std::get_if<OutOfBounds>(&value))
        return fmt::format("OutOfBounds {{ coord: {} }}", e->coord);
    if (const auto* e = std::get_if<RevisionExhausted>(&value))
        return fmt::format("RevisionExhausted {{ coord: {} }}", e->coord);
    return fmt::format("BadCellIndex({})", std::get<BadCellIndex>(value).index);
}

Volume::Volume(VolumeId id, std::optional<VolumeBounds> bounds, std::uint8_t cell_size_code)
    : m_bounds(bounds), m_id(id), m_change_stamp(take_change_stamp()), m_cell_size_code(cell_size_code) {}

const BrickSlot* Volume::find_slot(BrickCoord coord) const {
    auto it = m_chunks.find(coord.chunk());
    return it == m_chunks.end() ? nullptr : it->second->find(coord);
}

std::expected<CellSample, VolumeError> Volume::sample(GlobalCell cell) const {
    const SplitCell split = cell.split();
    if (m_bounds && !m_bounds->contains(split.brick))
        return std::unexpected(VolumeError::out_of_bounds(split.brick));
    const BrickSlot* slot = find_slot(split.brick);
    // The flag passed to unavailable separates the two gaps: false means no slot is stored, true
    // means a slot exists but holds no brick.
    if (!slot)
        return CellSample::unavailable(false);
    if (const Brick* brick = slot->brick())
        return brick->sample(split.local);
    return CellSample::unavailable(true);
}

std::expected<BrickState, VolumeError> Volume::brick_state(BrickCoord coord) const {
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(VolumeError::out_of_bounds(coord));
    const BrickSlot* slot = find_slot(coord);
    if (!slot)
        return BrickState::absent();
    if (const Brick* brick = slot->brick())
        return BrickState::resident(brick->revision(), brick->modified_air());
    return BrickState::failed();
}

std::expected<std::optional<Brick>, VolumeError> Volume::brick(BrickCoord coord) const {
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(VolumeError::out_of_bounds(coord));
    const BrickSlot* slot = find_slot(coord);
    // Missing and failed slots both give an empty optional here; a caller that must tell them
    // apart needs brick_state.
    if (slot && slot->brick())
        return std::optional<Brick>(*slot->brick());
    return std::optional<Brick>();
}

std::expected<std::optional<Revision>, VolumeError> Volume::brick_revision(BrickCoord coord) const {
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(VolumeError::out_of_bounds(coord));
    const BrickSlot* slot = find_slot(coord);
    if (slot && slot->brick())
        return std::optional<Revision>(slot->brick()->revision());
    return std::optional<Revision>();
}

Chunk& Volume::chunk_for_write(ChunkCoord coord) {
    auto [it, inserted] = m_chunks.try_emplace(coord);
    // A new map entry starts without a chunk, so one must be made before write() is called on it.
    if (inserted)
        it->second = CowPtr<Chunk>::make();
    // A chunk a copy of the volume still holds is copied first.
    return it->second.write();
}

void Volume::put_slot(BrickCoord coord, BrickSlot slot) {
    Chunk& chunk = chunk_for_write(coord.chunk());
    // Search only after chunk_for_write: an iterator taken earlier could point into the shared
    // chunk rather than the copy being changed.
    auto it = slot_lower_bound(chunk.bricks, coord);
    if (it != chunk.bricks.end() && it->first == coord) {
        it->second = std::move(slot);
    } else {
        chunk.bricks.insert(it, ChunkSlot{coord, std::move(slot)});
        ++m_slot_count;
    }
    // Callers stamp the volume first, so the chunk's stamp is the larger of the two; they are not
    // equal after a write.
    chunk.change_stamp = take_change_stamp();
}

std::expected<void, VolumeError> Volume::insert_brick(BrickCoord coord, Brick brick) {
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(VolumeError::out_of_bounds(coord));
    const std::uint64_t revision = brick.revision().value;
    // Checked before anything changes, since revision + 1 would wrap to 0 at the maximum.
    if (revision == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(VolumeError::revision_exhausted(coord));
    // Keeps the next revision above those inserted: after revision 7 it is at least 8, and a later
    // insert of revision 3 does not lower it.
    m_next_revision = std::max(m_next_revision, revision + 1);
    m_change_stamp = take_change_stamp();
    put_slot(coord, BrickSlot::loaded(std::move(brick)));
    return {};
}

std::expected<void, VolumeError> Volume::insert_failed(BrickCoord coord) {
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(VolumeError::out_of_bounds(coord));
    m_change_stamp = take_change_stamp();
    // Replaces a loaded brick if one is there, and leaves m_next_revision as it was.
    put_slot(coord, BrickSlot::failed());
    return {};
}

void Volume::remove_brick(BrickCoord coord) {
    m_change_stamp = take_change_stamp();
    auto chunk_it = m_chunks.find(coord.chunk());
    // Looking before asking for write access avoids creating an empty chunk, or copying a shared
    // one, when there is nothing to remove.
    if (chunk_it == m_chunks.end() || !chunk_it->second->find(coord))
        return;
    Chunk& chunk = chunk_for_write(coord.chunk());
    chunk.bricks.erase(slot_lower_bound(chunk.bricks, coord));
    --m_slot_count;
    chunk.change_stamp = take_change_stamp();
    // Empty chunks are dropped from the map. chunk_it is still valid because chunk_for_write found
    // the existing key and inserted nothing; the chunk reference must not be used after this.
    if (chunk.bricks.empty())
        m_chunks.erase(chunk_it);
}

std::vector<BrickCoord> Volume::brick_coords() const {
    std::vector<BrickCoord> coords;
    // An upper bound, since m_slot_count also covers failed slots that the loop skips.
    coords.reserve(m_slot_count);
    for (const auto& [chunk_coord, chunk] : m_chunks)
        for (const auto& [coord, slot] : chunk->bricks)
            if (slot.is_loaded())
                coords.push_back(coord);
    std::sort(coords.begin(), coords.end(), CanonicalLess{});
    return coords;
}

// The span borrows the chunk's vector, failed slots included, so it must not be kept across a
// write to or removal from that chunk.
std::span<const ChunkSlot> Volume::chunk_bricks(ChunkCoord coord) const {
    auto it = m_chunks.find(coord);
    if (it == m_chunks.end())
        return {};
    return it->second->bricks;
}

std::uint64_t Volume::brick_count() const {
    std::uint64_t count = 0;
    for (const auto& [chunk_coord, chunk] : m_chunks)
        for (const auto& [coord, slot] : chunk->bricks)
            count += slot.is_loaded() ? 1 : 0;
    return count;
}

BrickStorageStats Volume::storage_stats() const {
    BrickStorageStats stats;
    for (const auto& [chunk_coord, chunk] : m_chunks) {
        for (const auto& [coord, slot] : chunk->bricks) {
            const Brick* brick = slot.brick();
            if (!brick) {
                ++stats.failed_slots;
                continue;
            }
            if (brick->storage_kind() == BrickStorageKind::Uniform) {
                ++stats.uniform_bricks;
                continue;
            }
            ++stats.stored_bricks;
            const std::uint64_t bytes =
                brick->storage_kind() == BrickStorageKind::Dense ? kDenseStorageBytes : kPaletteStorageBytes;
            // Bytes are added per brick, not per allocation: two bricks in this volume sharing one
            // array add its size to shared_bytes twice.
            if (brick->storage_use_count() >= 2) {
                ++stats.shared_bricks;
                stats.shared_bytes += bytes;
            } else {
                stats.unshared_bytes += bytes;
            }
        }
    }
    return stats;
}

std::string debug(const std::expected<CellSample, VolumeError>& result) {
    return result ? "Ok(" + to_string(*result) + ")" : "Err(" + result.error().debug() + ")";
}

} // namespace quarn_voxel
