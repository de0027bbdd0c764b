#pragma once
// Link rebuilding after the allocation changed regions: appending the links of new regions, and
// relinking after a rebuild with the flows carried over through segment identity keys.

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include <quarn_fluid/columns/water_columns.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns::detail {

/// The lists a rebuild pass took out of the model.
struct OldModelLists {
    std::vector<WaterRegion> regions;
    std::unordered_map<WaterTileKey, std::uint32_t, WaterTileKeyHash> tiles;
    std::vector<std::uint32_t> column_offsets;
    std::vector<ColumnSegment> segments;
    std::vector<double> volumes;
    std::vector<float> surface_caps;
    std::vector<SegmentLink> links;
    std::vector<float> flows;
};

/// x mod 2^20 in bits 44..63, z mod 2^20 in 24..43, floor mod 2^24 in 0..23.
constexpr std::uint64_t segment_identity_key(std::int64_t x, std::int64_t z, std::int32_t floor) {
    return ((static_cast<std::uint64_t>(x) & 0xFFFFFu) << 44) | ((static_cast<std::uint64_t>(z) & 0xFFFFFu) << 24) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(floor)) & 0xFFFFFFu);
}

/// Links the regions numbered from `first` on: their own links, and the links of older regions at
/// x - 1 and z - 1 towards them; grows flows, surface_levels and outflow_scales.
void link_new_regions(WaterColumns& model, std::uint32_t first);

/// Relinks after a rebuild pass that re-cut the tiles of `changed`, carrying the old flows over.
void relink_after_rebuild(WaterColumns& model, const OldModelLists& old, const std::set<WaterTileKey>& changed);

/// Asks the system to back [data, data + bytes) with large pages where it can: a fresh list of many
/// megabytes is otherwise filled one small page fault at a time. A hint only; it reads and writes nothing.
void advise_large_pages(void* data, std::size_t bytes);

/// Faults [data, data + bytes) in on the pool of the calling thread, without reading or changing
/// what it holds: the serial writes that follow then run on memory that is already mapped, where
/// one thread taking every page fault of a fresh list of many megabytes would pay several times
/// the writes themselves. Only [data, data + used) holds live objects, and only it is read or
/// written (used <= bytes). A hint only; must not be called inside a pass.
void populate_parallel(void* data, std::size_t used, std::size_t bytes);

/// Reserves room for n entries, the new memory advised for large pages and faulted in on the pool
/// when the list moves.
template <class T>
void reserve_large(std::vector<T>& list, std::size_t n) {
    if (n <= list.capacity())
        return;
    list.reserve(n);
    advise_large_pages(list.data(), list.capacity() * sizeof(T));
    populate_parallel(list.data(), list.size() * sizeof(T), list.capacity() * sizeof(T));
}

/// rebuild_link_adjacency from the regions' links lists, which must be fresh: a region writes the
/// lists of its own segments, so the regions are taken on the pool. Falls back to the serial walk
/// over every link when the regions do not cover the segments in order or their lists miss an end.
void rebuild_link_adjacency_by_region(WaterColumns& model);

/// Sizes the per-link and per-segment lists of the step to the model (new entries 0, scales 1).
void size_step_lists(WaterColumns& model);

} // namespace quarn_fluid::columns::detail
