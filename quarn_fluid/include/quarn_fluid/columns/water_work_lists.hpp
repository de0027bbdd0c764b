#pragma once
// The work lists of the water step and the marks that go with them. They have one owner and one
// reset point: a mark is set exactly at the entries that the lists hold, the step's rebuild clears
// only those entries, and whatever renumbers links or segments (a rebuild pass of the allocation,
// a restore) discards lists and marks together, so no list ever names a link or segment of an
// earlier numbering.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <quarn_fluid/columns/water_region.hpp>

namespace quarn_fluid::columns {

struct WaterWorkLists {
    std::vector<std::uint32_t> active_segments;
    std::vector<std::uint32_t> active_links;
    /// One per link: 1 exactly at the links of active_links.
    std::vector<std::uint8_t> link_active;
    /// One per segment: 1 exactly inside the ranges of frozen_ranges.
    std::vector<std::uint8_t> segment_frozen;
    /// Segment ranges of asleep regions.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> frozen_ranges;
    /// (segment, asleep region) pairs across awake-asleep borders.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary_pairs;
    std::vector<std::uint32_t> cap_relax_queue;
    std::vector<std::uint32_t> touched_regions;
    /// The cache of links_inside.
    std::vector<std::uint8_t> link_inside;

    /// Links or segments were renumbered: every list is emptied and the marks become zeros, one
    /// per link and per segment. Capacity is kept.
    void discard(std::size_t link_count, std::size_t segment_count);
    /// Links and segments were appended with their numbers kept: the marks grow with zeros.
    void grow(std::size_t link_count, std::size_t segment_count);
    /// The start of a rebuild: the marks cleared at the cost of what the lists held, not of the
    /// model's size, and the lists emptied, but for active_segments and active_links: these come
    /// out holding segment_slots and link_slots entries that the rebuild overwrites at once (so
    /// the megabytes it rewrites are not cleared first). A mark list of another size is a broken
    /// invariant: only discard and grow resize them.
    void clear_for_rebuild(std::size_t link_count, std::size_t segment_count, std::size_t segment_slots,
                           std::size_t link_slots);
    /// One byte per link, 1 when it joins two segments of one region: what the rebuild needs of
    /// most links, without reading them. Filled for the links it does not cover yet (appended ones
    /// after grow, all after discard).
    std::span<const std::uint8_t> links_inside(const std::vector<SegmentLink>& links);
    /// Marks segments [begin, end) frozen and lists the range.
    void freeze(std::uint32_t begin, std::uint32_t end);
};

} // namespace quarn_fluid::columns
