#include "segment_links.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quarn_fluid::columns {

using detail::kNoRegion;
using detail::kRegionChunk;

namespace {

template <class T>
std::vector<T> join_in_order(std::vector<std::vector<T>>&& parts) {
    std::size_t total = 0;
    for (const auto& p : parts)
        total += p.size();
    std::vector<T> out;
    out.reserve(total);
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appends links to the links lists of the target regions, in link order, on the pool. The links
// that region r owns (r is their region_a; region_b is r or the region at x + 1 or z + 1) are
// owned(r), a range [begin, end) of link numbers or none; so the links of a region lie in its own
// range and the ranges of the regions at x - 1 and z - 1, and each list is appended to by one task.
template <class Owned>
void append_region_links(WaterColumns& model, std::span<const std::uint32_t> targets, std::uint32_t first_new,
                         Owned&& owned) {
    const auto region_at = [&](WaterTileKey t, std::int64_t dx, std::int64_t dz) {
        const WaterTileKey n = water_tile_of(std::int64_t{t.x} * 32 + dx, std::int64_t{t.z} * 32 + dz);
        return model.tile_region(n.x, n.z);
    };
    quarn_jobs::current_executor().for_each_chunk(targets.size(), kRegionChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t t = targets[i];
            std::pair<std::uint64_t, std::uint64_t> sources[3];
            std::size_t count = 0;
            const auto add = [&](std::optional<std::uint32_t> r) {
                if (!r)
                    return;
                if (const std::optional<std::pair<std::uint64_t, std::uint64_t>> range = owned(*r))
                    sources[count++] = *range;
            };
            add(t);
            // Every link of t's own range has t as region_a, so it is listed without being read.
            const std::pair<std::uint64_t, std::uint64_t> own = count > 0 ? sources[0] : std::pair<std::uint64_t, std::uint64_t>{};
            add(region_at(lists(model).regions[t].tile, -32, 0));
            add(region_at(lists(model).regions[t].tile, 0, -32));
            // Disjoint ranges: in order of their starts, their links come in link order.
            for (std::size_t p = 1; p < count; ++p)
                for (std::size_t q = p; q > 0 && sources[q].first < sources[q - 1].first; --q)
                    std::swap(sources[q], sources[q - 1]);
            const detail::CheckedView links(lists(model).links);
            const auto touches = [&](std::uint64_t k) { return links[k].region_a == t || links[k].region_b == t; };
            std::size_t added = 0;
            for (std::size_t p = 0; p < count; ++p) {
                if (sources[p] == own) {
                    added += own.second - own.first;
                    continue;
                }
                for (std::uint64_t k = sources[p].first; k < sources[p].second; ++k)
                    added += touches(k);
            }
            std::vector<std::uint32_t>& list = lists(model).regions[t].links;
            // A new region keeps room for the links of neighbours still to come.
            list.reserve(list.size() + added + (t >= first_new ? 64 : 0));
            for (std::size_t p = 0; p < count; ++p) {
                if (sources[p] == own) {
                    for (std::uint64_t k = own.first; k < own.second; ++k)
                        list.push_back(static_cast<std::uint32_t>(k));
                    continue;
                }
                for (std::uint64_t k = sources[p].first; k < sources[p].second; ++k)
                    if (touches(k))
                        list.push_back(static_cast<std::uint32_t>(k));
            }
        }
    });
}

} // namespace

std::vector<SegmentLink> WaterColumns::region_links(std::uint32_t region) const {
    return region_links_bounded(region, false, 0);
}

std::vector<SegmentLink> WaterColumns::region_links_bounded(std::uint32_t region, bool only_newer,
                                                            std::uint32_t first) const {
    QUARN_EXPECT(region < regions.size(), "region index in range");
    const WaterRegion& own = regions[region];
    std::vector<SegmentLink> out;
    if (own.terrain_missing)
        return out;
    // About two links per segment: one each way.
    out.reserve(2 * std::size_t(own.segment_end - std::min(own.segment_start, own.segment_end)) + 16);
    const std::size_t base = std::size_t{region} * kTileColumns;
    QUARN_EXPECT(base + kTileColumns < column_offsets.size(), "column offset in range");
    // The regions across the +x and +z borders, looked up once.
    std::optional<std::uint32_t> across[2];
    for (std::uint8_t axis = 0; axis < 2; ++axis) {
        const std::int64_t x = std::int64_t{own.tile.x} * 32 + (axis == 0 ? 32 : 0);
        const std::int64_t z = std::int64_t{own.tile.z} * 32 + (axis == 1 ? 32 : 0);
        across[axis] = tile_region(water_tile_of(x, z).x, water_tile_of(x, z).z);
    }
    for (std::uint32_t c = 0; c < kTileColumns; ++c) {
        const std::uint32_t x = c & 31, z = c >> 5;
        const std::uint32_t s_begin = column_offsets[base + c], s_end = column_offsets[base + c + 1];
        for (std::uint8_t axis = 0; axis < 2; ++axis) {
            const bool crosses = axis == 0 ? x == 31 : z == 31;
            std::uint32_t neighbour = region;
            if (crosses) {
                if (!across[axis])
                    continue;
                neighbour = *across[axis];
            }
            QUARN_EXPECT(neighbour < regions.size(), "region index in range");
            if (regions[neighbour].terrain_missing || (only_newer && neighbour < first))
                continue;
            const std::uint32_t nx = axis == 0 ? (x + 1) & 31 : x, nz = axis == 1 ? (z + 1) & 31 : z;
            const std::size_t n_index = std::size_t{neighbour} * kTileColumns + ((nz << 5) | nx);
            QUARN_EXPECT(n_index + 1 < column_offsets.size(), "column offset in range");
            const std::uint32_t t_begin = column_offsets[n_index], t_end = column_offsets[n_index + 1];
            QUARN_EXPECT(s_end <= segments.size() && t_end <= segments.size(), "column water index in range");
            for (std::uint32_t s = s_begin; s < s_end; ++s)
                for (std::uint32_t t = t_begin; t < t_end; ++t) {
                    const std::int32_t bottom = std::max(segments[s].floor, segments[t].floor);
                    const std::int32_t top = std::min(segments[s].top, segments[t].top);
                    if (bottom < top)
                        out.push_back({s, t, bottom, top, region, neighbour, axis});
                }
        }
    }
    return out;
}

void WaterColumns::rebuild_all_links() {
    auto parts = quarn_jobs::current_executor().map_collect(regions.size(), kRegionChunk, [&](std::size_t r) {
        return region_links(static_cast<std::uint32_t>(r));
    });
    links = join_in_order(std::move(parts));
    rebuild_region_link_lists();
}

void WaterColumns::rebuild_region_link_lists() {
    for (WaterRegion& r : regions)
        r.links.clear();
    for (std::uint32_t k = 0; k < links.size(); ++k) {
        const SegmentLink& l = links[k];
        QUARN_EXPECT(l.region_a < regions.size() && l.region_b < regions.size(), "region index in range");
        regions[l.region_a].links.push_back(k);
        if (l.region_b != l.region_a)
            regions[l.region_b].links.push_back(k);
    }
    detail::rebuild_link_adjacency_by_region(*this);
}

void WaterColumns::rebuild_link_adjacency() {
    const std::size_t n = segments.size();
    detail::reserve_large(link_offsets, n + 1);
    link_offsets.assign(n + 1, 0);
    // The offsets serve as the cursors of the walk that fills the lists: counted at the segment's
    // own place and summed to its list's start, each ends at the start of the next list, and the
    // offsets are then moved up by one place. A list of cursors would be fresh memory of its own.
    for (const SegmentLink& l : links) {
        QUARN_EXPECT(l.segment_a < n && l.segment_b < n, "link segments in range");
        ++link_offsets[l.segment_a];
        ++link_offsets[l.segment_b];
    }
    std::uint32_t total = 0;
    for (std::size_t s = 0; s < n; ++s)
        total += std::exchange(link_offsets[s], total);
    detail::reserve_large(link_entries, total);
    // Every entry is written below.
    link_entries.resize(total);
    for (std::uint32_t k = 0; k < links.size(); ++k) {
        link_entries[link_offsets[links[k].segment_a]++] = 2 * k + 1;
        link_entries[link_offsets[links[k].segment_b]++] = 2 * k;
    }
    std::copy_backward(link_offsets.begin(), link_offsets.end() - 1, link_offsets.end());
    link_offsets[0] = 0;
}

std::vector<std::uint64_t> WaterColumns::segment_identity_keys(std::span<const WaterRegion> regions,
                                                               std::span<const std::uint32_t> column_offsets,
                                                               std::span<const ColumnSegment> segments) {
    std::vector<std::uint64_t> keys(segments.size(), 0);
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const WaterTileKey tile = regions[r].tile;
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            const std::size_t index = r * kTileColumns + c;
            QUARN_EXPECT(index + 1 < column_offsets.size(), "column offset in range");
            const std::int64_t x = std::int64_t{tile.x} * 32 + (c & 31), z = std::int64_t{tile.z} * 32 + (c >> 5);
            for (std::uint32_t s = column_offsets[index]; s < column_offsets[index + 1]; ++s) {
                QUARN_EXPECT(s < segments.size(), "column water index in range");
                keys[s] = detail::segment_identity_key(x, z, segments[s].floor);
            }
        }
    }
    return keys;
}

namespace detail {

void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    if (bytes < kLargePage)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLargePage - 1);
    // Refused advice (no large pages on this system) leaves the memory as it was.
    if (begin < end)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void populate_parallel(void* data, std::size_t used, std::size_t bytes) {
    QUARN_EXPECT(used <= bytes, "populated list holds its size");
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Below this the faults cost less than handing the work to the pool.
    constexpr std::size_t kMinimum = std::size_t{256} << 10;
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;
    if (bytes < kMinimum)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + kPage - 1) & ~(kPage - 1);
    // Pieces on large-page boundaries, so that no large page is faulted in by two threads.
    const std::uintptr_t first = begin & ~(kPiece - 1);
    const auto pieces = static_cast<std::size_t>((end - first + kPiece - 1) / kPiece);
    quarn_jobs::current_executor().for_each_chunk(pieces, 1, [&](std::size_t b, std::size_t e) {
        const std::uintptr_t from = std::max(begin, first + b * kPiece);
        const std::uintptr_t to = std::min(end, first + e * kPiece);
        // The faults of a refused request are taken later by the writes, as without it.
        if (from < to)
            (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        // Under some hypervisors a populated page still faults at its first write from the
        // program: each page is written here, on the pool, with the byte it holds (no other
        // thread reads the list meanwhile). Only bytes of the list's live elements: beyond its
        // size lie no objects, and its first and last pages may hold other memory.
        const auto first_byte = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t last_byte = first_byte + used;
        for (std::uintptr_t page = from; page < to; page += kPage) {
            const std::uintptr_t at = std::max(page, first_byte);
            if (at >= last_byte)
                break;
            volatile char* const byte = reinterpret_cast<volatile char*>(at);
            *byte = *byte;
        }
    });
#else
    (void)data;
    (void)used;
    (void)bytes;
#endif
}

void size_step_lists(WaterColumns& model) {
    reserve_large(lists(model).flows, lists(model).links.size());
    reserve_large(lists(model).surface_levels, lists(model).segments.size());
    reserve_large(lists(model).outflow_scales, lists(model).segments.size());
    lists(model).flows.resize(lists(model).links.size(), 0.0f);
    lists(model).surface_levels.resize(lists(model).segments.size(), 0.0f);
    lists(model).outflow_scales.resize(lists(model).segments.size(), 1.0);
    lists(model).work.grow(lists(model).links.size(), lists(model).segments.size());
}

bool regions_cover_segments(const WaterColumnsLists& m) {
    std::size_t covered = 0;
    for (const WaterRegion& r : m.regions) {
        if (r.segment_start != covered || r.segment_end < r.segment_start)
            return false;
        covered = r.segment_end;
    }
    return covered == m.segments.size();
}

bool fill_link_entries(WaterColumns& model, std::span<const std::uint64_t> totals) {
    WaterColumnsLists& m = lists(model);
    const std::size_t count = m.regions.size();
    std::vector<std::uint64_t> bases(count + 1, 0);
    for (std::size_t r = 0; r < count; ++r) {
        if (totals[r] == kMissedEnd)
            return false;
        bases[r + 1] = bases[r] + totals[r];
    }
    if (bases[count] != 2 * std::uint64_t{m.links.size()})
        return false;
    reserve_large(m.link_entries, bases[count]);
    // Every entry is written below.
    m.link_entries.resize(bases[count]);
    quarn_jobs::current_executor().for_each_chunk(count, kRegionChunk, [&](std::size_t b, std::size_t e) {
        std::uint32_t* const offsets = m.link_offsets.data();
        std::uint32_t* const entries = m.link_entries.data();
        for (std::size_t r = b; r < e; ++r) {
            const WaterRegion& region = m.regions[r];
            // Each offset becomes the end of its segment's list, and the links, walked backwards,
            // move it down to the list's start: lists in increasing link order, no cursors.
            auto end = static_cast<std::uint32_t>(bases[r]);
            for (std::uint32_t s = region.segment_start; s < region.segment_end; ++s)
                offsets[s] = end += offsets[s];
            for (auto it = region.links.rbegin(); it != region.links.rend(); ++it) {
                const std::uint32_t l = *it;
                const SegmentLink& link = m.links[l];
                if (link.region_b == r)
                    entries[--offsets[link.segment_b]] = 2 * l;
                if (link.region_a == r)
                    entries[--offsets[link.segment_a]] = 2 * l + 1;
            }
        }
    });
    m.link_offsets[m.segments.size()] = static_cast<std::uint32_t>(bases[count]);
    return true;
}

void rebuild_link_adjacency_by_region(WaterColumns& model) {
    WaterColumnsLists& m = lists(model);
    if (!regions_cover_segments(m)) {
        model.rebuild_link_adjacency();
        return;
    }
    const std::size_t n = m.segments.size();
    reserve_large(m.link_offsets, n + 1);
    // Every entry is written below: the counts of a region's segments first, at their own places.
    m.link_offsets.resize(n + 1);
    // A region counts the ends of its links that name it; an end outside its segments means the
    // lists do not describe the links.
    const std::vector<std::uint64_t> totals =
        quarn_jobs::current_executor().map_collect(m.regions.size(), kRegionChunk, [&](std::size_t r) {
            const WaterRegion& region = m.regions[r];
            std::uint32_t* const offsets = m.link_offsets.data();
            const std::uint32_t begin = region.segment_start, size = region.segment_end - region.segment_start;
            std::fill(offsets + begin, offsets + begin + size, 0u);
            const CheckedView links(m.links);
            std::uint64_t total = 0;
            for (const std::uint32_t l : region.links)
                if (!count_link_ends(links[l], static_cast<std::uint32_t>(r), begin, size, offsets, total))
                    return kMissedEnd;
            return total;
        });
    if (!fill_link_entries(model, totals))
        model.rebuild_link_adjacency();
}

void link_new_regions(WaterColumns& model, std::uint32_t first) {
    const auto count = static_cast<std::uint32_t>(lists(model).regions.size());
    std::set<std::uint32_t> older;
    for (std::uint32_t r = first; r < count; ++r) {
        const WaterTileKey t = lists(model).regions[r].tile;
        for (const WaterTileKey n : {water_tile_of(std::int64_t{t.x} * 32 - 32, std::int64_t{t.z} * 32),
                                     water_tile_of(std::int64_t{t.x} * 32, std::int64_t{t.z} * 32 - 32)})
            if (const auto o = model.tile_region(n.x, n.z); o && *o < first)
                older.insert(*o);
    }
    std::vector<std::uint32_t> work;
    for (std::uint32_t r = first; r < count; ++r)
        work.push_back(r);
    const std::size_t new_count = work.size();
    work.insert(work.end(), older.begin(), older.end());
    auto parts = quarn_jobs::current_executor().map_collect(work.size(), kRegionChunk, [&](std::size_t i) {
        return i < new_count ? model.region_links(work[i]) : model.region_links_bounded(work[i], true, first);
    });
    // The parts are copied into place on the pool; the region lists are appended to in link order.
    std::vector<std::size_t> starts(parts.size() + 1, lists(model).links.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        starts[i + 1] = starts[i] + parts[i].size();
    reserve_large(lists(model).links, starts.back());
    lists(model).links.resize(starts.back());
    quarn_jobs::current_executor().for_each_chunk(parts.size(), kRegionChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            std::copy(parts[i].begin(), parts[i].end(), lists(model).links.begin() + std::ptrdiff_t(starts[i]));
    });
    // The new links join the lists of their regions (the regions of work and those at x + 1 and
    // z + 1 of them) in link order.
    std::vector<std::uint32_t> part_of(count, kNoRegion);
    for (std::size_t i = 0; i < work.size(); ++i)
        part_of[work[i]] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> targets(work);
    for (const std::uint32_t r : work) {
        const WaterTileKey t = lists(model).regions[r].tile;
        for (const WaterTileKey n : {water_tile_of(std::int64_t{t.x} * 32 + 32, std::int64_t{t.z} * 32),
                                     water_tile_of(std::int64_t{t.x} * 32, std::int64_t{t.z} * 32 + 32)})
            if (const auto o = model.tile_region(n.x, n.z))
                targets.push_back(*o);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    append_region_links(model, targets, first, [&](std::uint32_t r) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        if (part_of[r] == kNoRegion)
            return std::nullopt;
        return std::pair{std::uint64_t{starts[part_of[r]]}, std::uint64_t{starts[part_of[r] + 1]}};
    });
    size_step_lists(model);
    rebuild_link_adjacency_by_region(model);
}

} // namespace detail

} // namespace quarn_fluid::columns
