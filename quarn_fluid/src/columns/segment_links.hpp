#pragma once
// Link rebuilding after the allocation changed regions: appending the links of new regions, and
// relinking after a rebuild with the flows carried over through segment identity keys
// (rebuild_relink.cpp), and the link adjacency by region that both of them build.

#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_fluid/columns/water_columns.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns::detail {

/// Regions per task of the link passes: a region's links cost a few microseconds to make.
inline constexpr std::size_t kRegionChunk = 4;
/// No region, in lists of region numbers.
inline constexpr std::uint32_t kNoRegion = 0xFFFFFFFFu;
/// A region's count of link ends when one of its links has an end outside its segments.
inline constexpr std::uint64_t kMissedEnd = ~std::uint64_t{0};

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

/// Whether the regions' segment ranges follow one another over every segment, so that each
/// region's segments have the lists of one part of link_entries.
bool regions_cover_segments(const WaterColumnsLists& m);

/// Counts the ends of a link that name `region`, at their segments' places in `offsets`; false when
/// such an end lies outside the region's segments [begin, begin + size).
inline bool count_link_ends(const SegmentLink& link, std::uint32_t region, std::uint32_t begin, std::uint32_t size,
                            std::uint32_t* offsets, std::uint64_t& total) {
    if (link.region_a == region) {
        if (link.segment_a - begin >= size)
            return false;
        ++offsets[link.segment_a];
        ++total;
    }
    if (link.region_b == region) {
        if (link.segment_b - begin >= size)
            return false;
        ++offsets[link.segment_b];
        ++total;
    }
    return true;
}

/// The second half of the adjacency by region: link_offsets holds each segment's link count and
/// `totals` each region's (kMissedEnd when it missed an end). Writes the offsets and the entries on
/// the pool; false, with nothing but link_offsets changed, when the counts do not add up to two
/// ends per link.
bool fill_link_entries(WaterColumns& model, std::span<const std::uint64_t> totals);

/// Sizes the per-link and per-segment lists of the step to the model (new entries 0, scales 1).
void size_step_lists(WaterColumns& model);

} // namespace quarn_fluid::columns::detail
