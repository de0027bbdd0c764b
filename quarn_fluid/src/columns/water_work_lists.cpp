#include <quarn_fluid/columns/water_work_lists.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

#include "columns/segment_links.hpp"

namespace quarn_fluid::columns {

void WaterWorkLists::discard(std::size_t link_count, std::size_t segment_count) {
    active_segments.clear();
    active_links.clear();
    frozen_ranges.clear();
    boundary_pairs.clear();
    cap_relax_queue.clear();
    touched_regions.clear();
    link_active.assign(link_count, 0);
    segment_frozen.assign(segment_count, 0);
    link_inside.clear();
}

void WaterWorkLists::grow(std::size_t link_count, std::size_t segment_count) {
    QUARN_EXPECT(link_count >= link_active.size() && segment_count >= segment_frozen.size(),
                 "appended links and segments keep their numbers");
    // Fresh marks of a large model cost their first writes: faulted in on the pool first.
    detail::reserve_large(link_active, link_count);
    detail::reserve_large(segment_frozen, segment_count);
    link_active.resize(link_count, 0);
    segment_frozen.resize(segment_count, 0);
}

void WaterWorkLists::clear_for_rebuild(std::size_t link_count, std::size_t segment_count, std::size_t segment_slots,
                                       std::size_t link_slots) {
    if (link_active.size() != link_count || segment_frozen.size() != segment_count) {
        // Only a model built by hand gets here; the allocation keeps the marks sized.
        discard(link_count, segment_count);
        active_segments.resize(segment_slots);
        active_links.resize(link_slots);
        return;
    }
    // Where most links are active, clearing every mark costs less than finding the set ones.
    if (active_links.size() * 8 >= link_active.size()) {
        std::fill(link_active.begin(), link_active.end(), std::uint8_t{0});
    } else {
        for (const std::uint32_t l : active_links) {
            QUARN_EXPECT(l < link_active.size(), "column water index in range");
            link_active[l] = 0;
        }
    }
    for (const auto& [b, e] : frozen_ranges) {
        QUARN_EXPECT(b <= e && e <= segment_frozen.size(), "frozen range in range");
        std::fill(segment_frozen.begin() + b, segment_frozen.begin() + e, std::uint8_t{0});
    }
    // Resized, not emptied: only entries beyond the last rebuild's are cleared before the rebuild
    // writes every one of them.
    active_segments.resize(segment_slots);
    active_links.resize(link_slots);
    frozen_ranges.clear();
    boundary_pairs.clear();
    touched_regions.clear();
}

std::span<const std::uint8_t> WaterWorkLists::links_inside(const std::vector<SegmentLink>& links) {
    // A model built by hand may have fewer links than the cache; it is then filled anew.
    if (link_inside.size() > links.size())
        link_inside.clear();
    link_inside.reserve(links.size());
    for (std::size_t l = link_inside.size(); l < links.size(); ++l)
        link_inside.push_back(links[l].region_a == links[l].region_b ? 1 : 0);
    return link_inside;
}

void WaterWorkLists::freeze(std::uint32_t begin, std::uint32_t end) {
    QUARN_EXPECT(begin <= end && end <= segment_frozen.size(), "region segments in range");
    std::fill(segment_frozen.begin() + begin, segment_frozen.begin() + end, std::uint8_t{1});
    frozen_ranges.emplace_back(begin, end);
}

} // namespace quarn_fluid::columns
