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

namespace {

// Regions per task of the link passes: a region's links cost a few microseconds to make.
constexpr std::size_t kRegionChunk = 4;
// Links per task of the passes that only read each link once.
constexpr std::size_t kLinkChunk = 65536;
constexpr std::uint32_t kNoRegion = 0xFFFFFFFFu;

struct KeyPairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
        return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ (p.second + 0x632BE59BD9B4E019ull));
    }
};
using FlowCarryMap = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, float, KeyPairHash>;

std::optional<std::uint32_t> region_of_tile(const std::unordered_map<WaterTileKey, std::uint32_t, WaterTileKeyHash>& tiles,
                                            WaterTileKey key) {
    const auto it = tiles.find(key);
    if (it == tiles.end())
        return std::nullopt;
    return it->second;
}

// The identity key of segment s from lists where it lies in region `region`'s range: its column is
// the last one whose first segment is <= s.
std::uint64_t key_of_segment(std::span<const WaterRegion> regions, std::span<const std::uint32_t> column_offsets,
                             std::span<const ColumnSegment> segments, std::uint32_t s) {
    QUARN_EXPECT(s < segments.size() && column_offsets.size() >= 2, "column water index in range");
    const auto it = std::upper_bound(column_offsets.begin(), column_offsets.end() - 1, s);
    const auto index = static_cast<std::size_t>(it - column_offsets.begin()) - 1;
    const std::size_t region = index / kTileColumns;
    QUARN_EXPECT(region < regions.size(), "column water index in range");
    const auto c = static_cast<std::uint32_t>(index % kTileColumns);
    const WaterTileKey tile = regions[region].tile;
    return detail::segment_identity_key(std::int64_t{tile.x} * 32 + (c & 31), std::int64_t{tile.z} * 32 + (c >> 5),
                                        segments[s].floor);
}

std::pair<std::uint64_t, std::uint64_t> link_keys(std::span<const WaterRegion> regions,
                                                  std::span<const std::uint32_t> column_offsets,
                                                  std::span<const ColumnSegment> segments, const SegmentLink& link) {
    return {key_of_segment(regions, column_offsets, segments, link.segment_a),
            key_of_segment(regions, column_offsets, segments, link.segment_b)};
}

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

namespace {

constexpr std::uint64_t kMissedEnd = ~std::uint64_t{0};

// The regions' segment ranges follow one another over every segment, so that each region's
// segments have the lists of one part of link_entries.
bool regions_cover_segments(const WaterColumnsLists& m) {
    std::size_t covered = 0;
    for (const WaterRegion& r : m.regions) {
        if (r.segment_start != covered || r.segment_end < r.segment_start)
            return false;
        covered = r.segment_end;
    }
    return covered == m.segments.size();
}

// Counts the ends of a link that name `region`, at their segments' places in `offsets`; false when
// such an end lies outside the region's segments [begin, begin + size).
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

// The second half of the adjacency by region: link_offsets holds each segment's link count and
// `totals` each region's (kMissedEnd when it missed an end). Writes the offsets and the entries on
// the pool; false, with nothing but link_offsets changed, when the counts do not add up to two
// ends per link.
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

} // namespace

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

namespace {

void relink_fully(WaterColumns& model, const OldModelLists& old) {
    FlowCarryMap carry;
    const std::size_t carried = std::min(old.flows.size(), old.links.size());
    if (std::any_of(old.flows.begin(), old.flows.begin() + std::ptrdiff_t(carried), [](float f) { return f != 0.0f; })) {
        const auto keys = WaterColumns::segment_identity_keys(old.regions, old.column_offsets, old.segments);
        for (std::size_t k = 0; k < carried; ++k)
            if (old.flows[k] != 0.0f) {
                const SegmentLink& l = old.links[k];
                QUARN_EXPECT(l.segment_a < keys.size() && l.segment_b < keys.size(), "link segments in range");
                carry[{keys[l.segment_a], keys[l.segment_b]}] = old.flows[k];
            }
    }
    model.rebuild_all_links();
    lists(model).flows.assign(lists(model).links.size(), 0.0f);
    if (!carry.empty()) {
        const auto keys = WaterColumns::segment_identity_keys(lists(model).regions, lists(model).column_offsets, lists(model).segments);
        for (std::size_t k = 0; k < lists(model).links.size(); ++k)
            if (const auto it = carry.find({keys[lists(model).links[k].segment_a], keys[lists(model).links[k].segment_b]});
                it != carry.end())
                lists(model).flows[k] = it->second;
    }
}

} // namespace

void relink_after_rebuild(WaterColumns& model, const OldModelLists& old, const std::set<WaterTileKey>& changed) {
    if (old.flows.size() != old.links.size()) {
        relink_fully(model, old);
        return;
    }
    const std::size_t new_count = lists(model).regions.size();
    const std::size_t old_count = old.regions.size();
    std::vector<std::uint8_t> relink(new_count, 0);
    for (std::size_t r = 0; r < new_count; ++r) {
        const WaterTileKey t = lists(model).regions[r].tile;
        relink[r] = changed.contains(t) ||
                    changed.contains(water_tile_of(std::int64_t{t.x} * 32 + 32, std::int64_t{t.z} * 32)) ||
                    changed.contains(water_tile_of(std::int64_t{t.x} * 32, std::int64_t{t.z} * 32 + 32));
    }
    quarn_jobs::ParallelExecutor& pool = quarn_jobs::current_executor();
    // The old links grouped by owning region. A rebuild pass leaves them in order of region_a: told
    // on the pool, where each chunk also notes the links at which the owner changes, so the groups
    // follow without a search. After an append pass they come from a counting pass and a stable
    // order by region_a.
    struct OwnerRun {
        bool ordered = true;
        /// (first link, its owner) wherever the owner differs from the link before.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> starts;
    };
    const std::vector<OwnerRun> runs = pool.map_chunks(old.links.size(), kLinkChunk, [&](std::size_t b, std::size_t e) {
        OwnerRun run;
        for (std::size_t k = b; k < e; ++k) {
            const std::uint32_t owner = old.links[k].region_a;
            const std::uint32_t before = k > 0 ? old.links[k - 1].region_a : 0;
            if (k > 0 && owner < before) {
                run.ordered = false;
                break;
            }
            if (k == 0 || owner != before)
                run.starts.emplace_back(k, owner);
        }
        return run;
    });
    const bool ordered = std::all_of(runs.begin(), runs.end(), [](const OwnerRun& r) { return r.ordered; }) &&
                         (old.links.empty() || old.links.back().region_a < old_count);
    std::vector<std::uint64_t> group(old_count + 1, 0);
    std::vector<std::uint32_t> order;
    if (ordered) {
        // group[r] is the first link owned by r or a later region.
        std::size_t next = 1;
        for (const OwnerRun& run : runs)
            for (const auto& [k, owner] : run.starts)
                for (; next <= owner; ++next)
                    group[next] = k;
        for (; next <= old_count; ++next)
            group[next] = old.links.size();
    } else {
        for (std::size_t k = 0; k < old.links.size(); ++k) {
            const std::uint32_t owner = old.links[k].region_a;
            QUARN_EXPECT(owner < old_count, "region index in range");
            ++group[std::size_t{owner} + 1];
        }
        for (std::size_t r = 0; r < old_count; ++r)
            group[r + 1] += group[r];
        order.resize(old.links.size());
        std::vector<std::uint64_t> cursor(group.begin(), group.end() - 1);
        for (std::uint32_t k = 0; k < old.links.size(); ++k)
            order[cursor[old.links[k].region_a]++] = k;
    }
    const auto old_link = [&](std::uint64_t position) -> std::uint32_t {
        return ordered ? static_cast<std::uint32_t>(position) : order[position];
    };
    std::vector<std::uint32_t> old_to_new(old_count, kNoRegion);
    std::vector<std::int64_t> shift(old_count, 0);
    for (std::size_t o = 0; o < old_count; ++o)
        if (const auto n = region_of_tile(lists(model).tiles, old.regions[o].tile)) {
            old_to_new[o] = *n;
            shift[o] = std::int64_t{lists(model).regions[*n].segment_start} - old.regions[o].segment_start;
        }
    FlowCarryMap carry;
    for (std::size_t o = 0; o < old_count; ++o) {
        if (old_to_new[o] != kNoRegion && !relink[old_to_new[o]])
            continue;
        for (std::uint64_t p = group[o]; p < group[o + 1]; ++p) {
            const std::uint32_t k = old_link(p);
            if (old.flows[k] != 0.0f)
                carry[link_keys(old.regions, old.column_offsets, old.segments, old.links[k])] = old.flows[k];
        }
    }
    struct Made {
        std::vector<SegmentLink> links;
        std::vector<float> flows;
    };
    auto made = pool.map_collect(new_count, kRegionChunk, [&](std::size_t r) {
        Made m;
        if (!relink[r])
            return m;
        m.links = model.region_links(static_cast<std::uint32_t>(r));
        m.flows.assign(m.links.size(), 0.0f);
        if (!carry.empty())
            for (std::size_t i = 0; i < m.links.size(); ++i)
                if (const auto it = carry.find(link_keys(lists(model).regions, lists(model).column_offsets, lists(model).segments, m.links[i]));
                    it != carry.end())
                    m.flows[i] = it->second;
        return m;
    });
    const auto old_region_of = [&](std::size_t r) {
        const auto o = region_of_tile(old.tiles, lists(model).regions[r].tile);
        QUARN_EXPECT(o.has_value() && *o < old_count, "no entry found for key");
        return *o;
    };
    std::vector<std::uint64_t> starts(new_count + 1, 0);
    for (std::size_t r = 0; r < new_count; ++r) {
        std::uint64_t count = made[r].links.size();
        if (!relink[r]) {
            const std::uint32_t o = old_region_of(r);
            count = group[o + 1] - group[o];
        }
        starts[r + 1] = starts[r] + count;
    }
    QUARN_EXPECT(starts[new_count] < 0xFFFFFFFFull / 2, "link count fits the link entries");
    // Every entry is written below; the memory is the spare of the pass before.
    std::vector<SegmentLink> links = std::move(lists(model).spares.links);
    std::vector<float> flows = std::move(lists(model).spares.flows);
    // The first pass makes the spares: advised for large pages like the lists they replace.
    reserve_large(links, starts[new_count]);
    reserve_large(flows, starts[new_count]);
    links.resize(starts[new_count]);
    flows.resize(starts[new_count]);
    const std::size_t segment_count = lists(model).segments.size();
    // Per region, its links into the regions at x + 1 and z + 1 by their new numbers, in link order.
    std::vector<std::vector<std::uint32_t>> outward(new_count);
    // The adjacency is counted as the links are written: a region counts the ends of its own links
    // that lie in it, and then those of the links that come in from the regions at x - 1 and z - 1.
    const bool by_region = regions_cover_segments(lists(model));
    std::vector<std::uint64_t> ends(new_count, 0);
    if (by_region) {
        reserve_large(lists(model).link_offsets, segment_count + 1);
        // Every entry is written below.
        lists(model).link_offsets.resize(segment_count + 1);
    }
    const auto count_ends = [&](std::size_t r, const SegmentLink& link) {
        const WaterRegion& region = lists(model).regions[r];
        if (ends[r] != kMissedEnd &&
            !count_link_ends(link, static_cast<std::uint32_t>(r), region.segment_start,
                             region.segment_end - region.segment_start, lists(model).link_offsets.data(), ends[r]))
            ends[r] = kMissedEnd;
    };
    pool.for_each_chunk(new_count, kRegionChunk, [&](std::size_t b, std::size_t e) {
        // The loop over the links keeps what it reads in locals: the rare appends to the outward
        // lists would otherwise have every list's data and the counts read again after them.
        std::uint32_t* const offsets = by_region ? lists(model).link_offsets.data() : nullptr;
        const SegmentLink* const old_links = old.links.data();
        const float* const old_flows = old.flows.data();
        const std::uint32_t* const to_new = old_to_new.data();
        const std::int64_t* const shifts = shift.data();
        for (std::size_t r = b; r < e; ++r) {
            const std::uint64_t at = starts[r];
            const std::uint32_t begin = lists(model).regions[r].segment_start;
            const std::uint32_t size = lists(model).regions[r].segment_end - begin;
            if (offsets != nullptr)
                std::fill(offsets + begin, offsets + begin + size, 0u);
            std::uint64_t counted = 0;
            bool fits = true;
            if (relink[r]) {
                std::copy(made[r].links.begin(), made[r].links.end(), links.begin() + std::ptrdiff_t(at));
                std::copy(made[r].flows.begin(), made[r].flows.end(), flows.begin() + std::ptrdiff_t(at));
                for (std::size_t i = 0; i < made[r].links.size(); ++i) {
                    if (made[r].links[i].region_b != r)
                        outward[r].push_back(static_cast<std::uint32_t>(at + i));
                    if (offsets != nullptr)
                        fits = fits && count_link_ends(made[r].links[i], static_cast<std::uint32_t>(r), begin, size,
                                                       offsets, counted);
                }
            } else {
                const std::uint32_t o = old_region_of(r);
                SegmentLink* const out = links.data() + at;
                float* const out_flows = flows.data() + at;
                const std::uint64_t first = group[o], last = group[o + 1];
                for (std::uint64_t p = first; p < last; ++p) {
                    const std::uint32_t k = old_link(p);
                    // Copied whole, then renumbered in place from the source: a link put together
                    // on the stack, or read back from its copy, waits for stores not yet landed.
                    const SegmentLink& from = old_links[k];
                    const std::uint32_t ra = from.region_a, rb = from.region_b;
                    QUARN_EXPECT(ra < old_count && rb < old_count && to_new[ra] != kNoRegion && to_new[rb] != kNoRegion,
                                 "no entry found for key");
                    const std::int64_t sa = std::int64_t{from.segment_a} + shifts[ra];
                    const std::int64_t sb = std::int64_t{from.segment_b} + shifts[rb];
                    QUARN_EXPECT(sa >= 0 && sb >= 0 && std::size_t(sa) < segment_count && std::size_t(sb) < segment_count,
                                 "link segments in range");
                    SegmentLink& l = out[p - first];
                    l = from;
                    l.segment_a = static_cast<std::uint32_t>(sa);
                    l.segment_b = static_cast<std::uint32_t>(sb);
                    l.region_a = to_new[ra];
                    l.region_b = to_new[rb];
                    out_flows[p - first] = old_flows[k];
                    if (rb != ra)
                        outward[r].push_back(static_cast<std::uint32_t>(at + (p - first)));
                    if (offsets != nullptr) {
                        // The new link's ends from the values just computed, not from its copy.
                        const SegmentLink renumbered{static_cast<std::uint32_t>(sa), static_cast<std::uint32_t>(sb), 0, 0,
                                                     to_new[ra], to_new[rb], 0};
                        fits = fits && count_link_ends(renumbered, static_cast<std::uint32_t>(r), begin, size, offsets,
                                                       counted);
                    }
                }
            }
            ends[r] = fits ? counted : kMissedEnd;
        }
    });
    lists(model).links = std::move(links);
    lists(model).flows = std::move(flows);
    // The new links lie grouped by owner in region order: a region's list is its own group and the
    // outward links of the regions at x - 1 and z - 1 that end in it, merged in link order on the
    // pool without reading the links of the groups.
    pool.for_each_chunk(new_count, kRegionChunk, [&](std::size_t b, std::size_t e) {
        const detail::CheckedView all_links(lists(model).links);
        for (std::size_t t = b; t < e; ++t) {
            struct Part {
                std::uint64_t start;
                /// None for the region's own group.
                const std::vector<std::uint32_t>* incoming;
            };
            Part parts[3];
            std::size_t count = 0;
            parts[count++] = {starts[t], nullptr};
            const WaterTileKey tile = lists(model).regions[t].tile;
            for (const WaterTileKey n : {water_tile_of(std::int64_t{tile.x} * 32 - 32, std::int64_t{tile.z} * 32),
                                         water_tile_of(std::int64_t{tile.x} * 32, std::int64_t{tile.z} * 32 - 32)})
                if (const auto r = model.tile_region(n.x, n.z); r && *r != t)
                    parts[count++] = {starts[*r], &outward[*r]};
            // Disjoint groups: in order of their starts, their links come in link order.
            for (std::size_t p = 1; p < count; ++p)
                for (std::size_t q = p; q > 0 && parts[q].start < parts[q - 1].start; --q)
                    std::swap(parts[q], parts[q - 1]);
            std::size_t listed = starts[t + 1] - starts[t];
            for (std::size_t p = 0; p < count; ++p)
                if (parts[p].incoming != nullptr)
                    for (const std::uint32_t l : *parts[p].incoming)
                        listed += all_links[l].region_b == t;
            std::vector<std::uint32_t>& list = lists(model).regions[t].links;
            list.clear();
            list.reserve(listed);
            for (std::size_t p = 0; p < count; ++p) {
                if (parts[p].incoming == nullptr) {
                    for (std::uint64_t l = starts[t]; l < starts[t + 1]; ++l)
                        list.push_back(static_cast<std::uint32_t>(l));
                    continue;
                }
                for (const std::uint32_t l : *parts[p].incoming)
                    if (all_links[l].region_b == t) {
                        list.push_back(l);
                        if (by_region)
                            count_ends(t, all_links[l]);
                    }
            }
        }
    });
    if (!by_region || !fill_link_entries(model, ends))
        model.rebuild_link_adjacency();
}

} // namespace detail

} // namespace quarn_fluid::columns
