/*
 * Keeps the digests of bricks that are no longer resident and combines them with the bricks a
 * Volume still holds into one logical set. RetainedDigests groups entries by chunk in sorted
 * vectors behind copy-on-write pointers, and each change updates the chunk's stamp and the overall
 * total. A brick must not be resident and retained at once, which check_not_evicted and
 * logical_bricks both verify. check_reload only compares a brick with its digest, so dropping the
 * entry takes a separate call to take or erase. The logical set can also be written to a text file
 * when an environment variable asks for it.
 */
#include <quarn_voxel/residency.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quarn_core/hex.hpp>
#include <quarn_core/log.hpp>

namespace quarn_voxel {

namespace {

// The vector must be sorted by the coordinate's own less-than, which is separate from the
// canonical_less used for whole listings. The result may be the end or a larger coordinate, so
// callers compare before using it as a match.
auto entry_lower_bound(const std::vector<RetainedEntry>& digests, const BrickCoord& coord) {
    return std::lower_bound(digests.begin(), digests.end(), coord,
                            [](const RetainedEntry& entry, const BrickCoord& key) { return entry.first < key; });
}

/// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_debug(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    return out + "\"";
}

} // namespace

namespace {

// Structured form for debug(), with the name of the alternative and its fields. ResidencyText
// below gives the sentence form for message(), and a new error alternative needs an overload in
// both.
struct ResidencyDebug {
    std::string operator()(const ResidencyError::Access& e) const { return "Access(" + e.error.debug() + ")"; }
    std::string operator()(const ResidencyError::NotResident& e) const { return fmt::format("NotResident({})", e.coord); }
    std::string operator()(const ResidencyError::ResidentEvictedConflict& e) const {
        return fmt::format("ResidentEvictedConflict({})", e.coord);
    }
    std::string operator()(const ResidencyError::Unsupported& e) const { return "Unsupported(" + quoted_debug(e.text) + ")"; }
    std::string operator()(const ResidencyError::Conflict& e) const {
        return fmt::format("Conflict {{ coord: {}, retained: {}, retained_hash: {}, offered: {}, offered_hash: {} }}",
                           e.coord, e.retained, e.retained_hash, e.offered, e.offered_hash);
    }
    std::string operator()(const ResidencyError::ReloadMismatch& e) const {
        return fmt::format(
            "ReloadMismatch {{ coord: {}, retained: {}, retained_hash: {}, reloaded: {}, reloaded_hash: {} }}", e.coord,
            e.retained, e.retained_hash, e.reloaded, e.reloaded_hash);
    }
    std::string operator()(const ResidencyError::ColliderBuild& e) const { return "ColliderBuild(" + quoted_debug(e.text) + ")"; }
    std::string operator()(const ResidencyError::NoRetained& e) const { return fmt::format("NoRetained({})", e.coord); }
};

struct ResidencyText {
    std::string operator()(const ResidencyError::Access& e) const { return "brick access: " + e.error.message(); }
    std::string operator()(const ResidencyError::NotResident& e) const {
        return fmt::format("brick {} is not resident; a digest must come from real geometry", e.coord);
    }
    std::string operator()(const ResidencyError::ResidentEvictedConflict& e) const {
        return fmt::format("logical conflict: brick {} is both resident and evicted", e.coord);
    }
    std::string operator()(const ResidencyError::Unsupported& e) const { return "eviction unsupported: " + e.text; }
    std::string operator()(const ResidencyError::Conflict& e) const {
        return fmt::format("brick {} digest conflict: retained rev {} / {}, offered rev {} / {}", e.coord, e.retained,
                           e.retained_hash.hex(), e.offered, e.offered_hash.hex());
    }
    std::string operator()(const ResidencyError::ReloadMismatch& e) const {
        return fmt::format("brick {} reload mismatch: retained rev {} / {}, reloaded rev {} / {}", e.coord,
                           e.retained, e.retained_hash.hex(), e.reloaded, e.reloaded_hash.hex());
    }
    std::string operator()(const ResidencyError::ColliderBuild& e) const { return "resident collider rebuild failed: " + e.text; }
    std::string operator()(const ResidencyError::NoRetained& e) const {
        return fmt::format("no retained digest for brick {}", e.coord);
    }
};

} // namespace

std::string ResidencyError::debug() const { return std::visit(ResidencyDebug{}, value); }

std::string ResidencyError::message() const { return std::visit(ResidencyText{}, value); }

std::expected<BrickDigest, ResidencyError> Volume::brick_digest(BrickCoord coord) const {
    // Bounds come first, so a coordinate outside the volume is an access error and not merely a
    // brick that is not resident.
    if (m_bounds && !m_bounds->contains(coord))
        return std::unexpected(ResidencyError::access_error(VolumeError::out_of_bounds(coord)));
    const BrickSlot* slot = find_slot(coord);
    // A slot can exist without holding a brick, and such a slot has no geometry to take a digest
    // from.
    if (!slot || !slot->brick())
        return std::unexpected(ResidencyError::not_resident(coord));
    return slot->brick()->digest();
}

// Verifies that no brick is both resident and retained and, on success, returns the solid cells of
// both groups together: 100 resident and 40 retained give 140.
std::expected<std::uint64_t, ResidencyError> Volume::check_not_evicted(const RetainedDigests& retained) const {
    std::uint64_t solid = 0;
    std::optional<BrickCoord> conflict;
    for (const auto& [chunk_coord, chunk] : m_chunks) {
        for (const auto& [coord, slot] : chunk->bricks) {
            const Brick* brick = slot.brick();
            if (!brick)
                continue;
            if (retained.contains(coord)) {
                // The scan goes on after a conflict and keeps the canonically smallest coordinate,
                // so the reported brick does not depend on the order of the chunk map.
                if (!conflict || canonical_less(coord, *conflict))
                    conflict = coord;
                continue;
            }
            solid += brick->solid_cells();
        }
    }
    if (conflict)
        return std::unexpected(ResidencyError::resident_evicted_conflict(*conflict));
    // Reached only when the two groups are disjoint, so no brick is counted twice.
    for (const auto& [chunk_coord, chunk] : retained.chunks())
        for (const auto& [coord, digest] : chunk->digests)
            solid += digest.solid_cells;
    return solid;
}

// Finds or creates the chunk and returns a version that may be changed without affecting copies of
// this container. A missing chunk is created empty, so callers add an entry straight away or make
// sure beforehand that the chunk exists.
RetainedChunk& RetainedDigests::chunk_for_write(ChunkCoord coord) {
    auto [it, inserted] = m_chunks.try_emplace(coord);
    if (inserted)
        it->second = CowPtr<RetainedChunk>::make();
    // A chunk a copy still holds is copied first.
    return it->second.write();
}

// Offering the same digest again succeeds and changes nothing, not even the stamp. A different
// digest for a held coordinate is refused and the held one stays.
std::expected<void, ResidencyError> RetainedDigests::insert(BrickCoord coord, const BrickDigest& digest) {
    if (const auto held = get(coord)) {
        if (*held == digest)
            return {};
        return std::unexpected(ResidencyError::conflict(coord, held->revision, held->content_hash, digest.revision,
                                                        digest.content_hash));
    }
    RetainedChunk& chunk = chunk_for_write(coord.chunk());
    // Inserting at the lower bound keeps the vector sorted, which the binary searches in get and
    // erase need.
    chunk.digests.insert(entry_lower_bound(chunk.digests, coord), RetainedEntry{coord, digest});
    chunk.change_stamp = take_change_stamp();
    ++m_total;
    return {};
}

// Returns a copy, so the result stays usable after the entry is erased or its chunk replaced.
std::optional<BrickDigest> RetainedDigests::get(BrickCoord coord) const {
    auto it = m_chunks.find(coord.chunk());
    if (it == m_chunks.end())
        return std::nullopt;
    const auto& digests = it->second->digests;
    auto entry = entry_lower_bound(digests, coord);
    if (entry == digests.end() || entry->first != coord)
        return std::nullopt;
    return entry->second;
}

bool RetainedDigests::contains(BrickCoord coord) const { return get(coord).has_value(); }

// Returns false and leaves *out untouched when the coordinate is not held. Pass null for out if
// the digest is not needed.
bool RetainedDigests::erase(BrickCoord coord, BrickDigest* out) {
    auto it = m_chunks.find(coord.chunk());
    if (it == m_chunks.end())
        return false;
    {
        // This first look is read-only, so a miss neither copies a shared chunk nor changes its
        // stamp.
        const auto& digests = it->second->digests;
        auto entry = entry_lower_bound(digests, coord);
        if (entry == digests.end() || entry->first != coord)
            return false;
    }
    RetainedChunk& chunk = chunk_for_write(coord.chunk());
    // The search is repeated because write access may have replaced the chunk with a copy, leaving
    // the earlier iterator in the old one. Going through the offset turns the const iterator into
    // one that can be dereferenced for writing.
    auto entry = chunk.digests.begin() + (entry_lower_bound(chunk.digests, coord) - chunk.digests.cbegin());
    // Must be copied out before the erase below destroys the entry.
    if (out)
        *out = entry->second;
    chunk.digests.erase(entry);
    chunk.change_stamp = take_change_stamp();
    --m_total;
    // Chunks that become empty are dropped from the map. The iterator is still valid because the
    // key already existed and chunk_for_write inserted nothing, but the chunk reference must not
    // be used after this.
    if (chunk.digests.empty())
        m_chunks.erase(it);
    return true;
}

// Removes the entry and hands its digest to the caller, so a second call for the same coordinate
// fails with NoRetained.
std::expected<BrickDigest, ResidencyError> RetainedDigests::take(BrickCoord coord) {
    BrickDigest digest;
    if (!erase(coord, &digest))
        return std::unexpected(ResidencyError::no_retained(coord));
    return digest;
}

std::vector<RetainedEntry> RetainedDigests::sorted_entries() const {
    std::vector<RetainedEntry> entries;
    entries.reserve(m_total);
    for (const auto& [chunk_coord, chunk] : m_chunks)
        entries.insert(entries.end(), chunk->digests.begin(), chunk->digests.end());
    // Entries are sorted only within their chunk, and by a different comparison, so joining the
    // chunks does not give canonical order.
    std::sort(entries.begin(), entries.end(),
              [](const RetainedEntry& a, const RetainedEntry& b) { return canonical_less(a.first, b.first); });
    return entries;
}

// The span looks into the stored vector and must not be kept across an insert or erase. An unknown
// chunk gives an empty span.
std::span<const RetainedEntry> RetainedDigests::chunk_digests(ChunkCoord coord) const {
    auto it = m_chunks.find(coord);
    if (it == m_chunks.end())
        return {};
    return it->second->digests;
}

// Drops the digests of all coordinates the volume lists and returns how many were really held;
// coordinates without a digest do not count.
std::uint64_t RetainedDigests::forget_volume(const Volume& volume) {
    std::uint64_t removed = 0;
    for (const BrickCoord& coord : volume.brick_coords())
        removed += erase(coord, nullptr) ? 1 : 0;
    return removed;
}

std::expected<void, ResidencyError> RetainedDigests::check_reload(BrickCoord coord, const Brick& brick) const {
    const auto held = get(coord);
    if (!held)
        return std::unexpected(ResidencyError::no_retained(coord));
    const BrickHash hash = brick.content_hash();
    // Both parts must match: equal content under another revision is a mismatch, and so is the
    // same revision with other content. The entry stays in place either way.
    if (held->revision != brick.revision() || held->content_hash != hash)
        return std::unexpected(
            ResidencyError::reload_mismatch(coord, held->revision, held->content_hash, brick.revision(), hash));
    return {};
}

std::expected<std::vector<LogicalBrick>, ResidencyError> logical_bricks(const Volume& volume,
                                                                        const RetainedDigests& retained) {
    std::vector<LogicalBrick> list;
    // An upper bound, since slots without a brick add nothing to the list.
    list.reserve(volume.slot_count() + retained.total());
    for (const auto& [chunk_coord, chunk] : volume.chunks())
        for (const auto& [coord, slot] : chunk->bricks)
            if (const Brick* brick = slot.brick())
                list.push_back({brick->content_hash(), coord, brick->revision()});
    for (const auto& [chunk_coord, chunk] : retained.chunks())
        for (const auto& [coord, digest] : chunk->digests)
            list.push_back({digest.content_hash, coord, digest.revision});
    // Sorting brings equal coordinates next to each other, so the loop below finds a brick listed
    // twice by comparing neighbours only.
    std::stable_sort(list.begin(), list.end(),
                     [](const LogicalBrick& a, const LogicalBrick& b) { return canonical_less(a.coord, b.coord); });
    for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i].coord == list[i - 1].coord)
            return std::unexpected(ResidencyError::resident_evicted_conflict(list[i].coord));
    return list;
}

std::expected<void, ListingIoError> write_logical_brick_listing(const std::filesystem::path& path,
                                                                const Volume& volume,
                                                                const RetainedDigests& retained) {
    // The list is built before the file is opened, so a conflict leaves an existing file
    // untouched. That error carries code 0 because it does not come from the operating system.
    const auto list = logical_bricks(volume, retained);
    if (!list)
        return std::unexpected(ListingIoError{"logical brick listing: " + list.error().message(), 0});

    auto os_error = [](int code) { return ListingIoError{fmt::format("{} (os error {})", std::strerror(code), code), code}; };
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return std::unexpected(os_error(errno));
    char buffer[8192];
    // The stream uses this local array until fclose, so the file must be closed before the
    // function returns. setvbuf has to come before the first write.
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    int failure = 0;
    // Cleared so that a stale code is not reported for a later failure. If a call fails without
    // setting errno, EIO stands in for it.
    errno = 0;
    std::string line;
    for (const LogicalBrick& brick : *list) {
        // One line per brick with x, y, z, revision and hash, separated by spaces and in canonical
        // order.
        line = fmt::format("{} {} {} {} {}\n", brick.coord.x, brick.coord.y, brick.coord.z, brick.revision.value,
                           brick.content_hash.hex());
        if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
            failure = errno ? errno : EIO;
            break;
        }
    }
    // Buffered data may reach the system only here, so an error such as a full disk can first show
    // up at the flush. After a failed write the flush is skipped and the first error is kept.
    if (!failure && std::fflush(file) != 0)
        failure = errno ? errno : EIO;
    // fclose stands first in the condition so that it runs even after a failure. The other way
    // round, the file would stay open.
    if (std::fclose(file) != 0 && !failure)
        failure = errno ? errno : EIO;
    if (failure)
        return std::unexpected(os_error(failure));
    return {};
}

std::optional<std::filesystem::path> logical_brick_listing_path_from_env() {
    const char* value = std::getenv(kDumpLogicalBricksVariable);
    if (!value)
        return std::nullopt;
    // The process id keeps processes that share the variable from overwriting each other's
    // listing: the value out/bricks in process 1234 gives out/bricks.1234.txt.
    return std::filesystem::path(fmt::format("{}.{}.txt", value, static_cast<long>(::getpid())));
}

// Does nothing unless the variable is set. A failed write is only logged, so the caller carries on
// as usual.
void dump_logical_brick_listing_if_requested(const Volume& volume, const RetainedDigests& retained) {
    const auto path = logical_brick_listing_path_from_env();
    if (!path)
        return;
    if (auto written = write_logical_brick_listing(*path, volume, retained); !written)
        QUARN_LOG_WARN("quarn_voxel::residency", "could not write the logical brick listing",
                       quarn_core::log::kv("path", path->string()), quarn_core::log::kv("error", written.error().text));
}

std::optional<ChunkBrickEntry> ResidentChunkEntries::next() {
    while (m_next < m_slots.size()) {
        // The position moves on before the slot is examined, so slots without a brick are skipped
        // once and never revisited. After the last slot each further call returns nothing.
        const ChunkSlot& slot = m_slots[m_next++];
        if (const Brick* brick = slot.second.brick())
            return ChunkBrickEntry{slot.first, brick->revision(), brick->content_hash()};
    }
    return std::nullopt;
}

// Appends after whatever entries already holds and keeps the order of the span, without sorting or
// looking for duplicates.
void flatten_chunk_bricks_next(std::vector<ChunkBrickEntry>& entries, std::span<const RetainedEntry> digests) {
    entries.reserve(entries.size() + digests.size());
    for (const auto& [coord, digest] : digests)
        entries.push_back({coord, digest.revision, digest.content_hash});
}

} // namespace quarn_voxel
