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
// that region r owns (r is their region_a; region_b is r or the region at x + 1 or z + 1) lie in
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
            add(region_at(lists(model).regions[t].tile, -32, 0));
            add(region_at(lists(model).regions[t].tile, 0, -32));
            // Disjoint ranges: in order of their starts, their links come in link order.
            for (std::size_t p = 1; p < count; ++p)
                for (std::size_t q = p; q > 0 && sources[q].first < sources[q - 1].first; --q)
                    std::swap(sources[q], sources[q - 1]);
            const auto touches = [&](std::uint64_t k) {
                return lists(model).links[k].region_a == t || lists(model).links[k].region_b == t;
            };
            std::size_t added = 0;
            for (std::size_t p = 0; p < count; ++p)
                for (std::uint64_t k = sources[p].first; k < sources[p].second; ++k)
                    added += touches(k);
            std::vector<std::uint32_t>& list = lists(model).regions[t].links;
            // A new region keeps room for the links of neighbours still to come.
            list.reserve(list.size() + added + (t >= first_new ? 64 : 0));
            for (std::size_t p = 0; p < count; ++p)
                for (std::uint64_t k = sources[p].first; k < sources[p].second; ++k)
                    if (touches(k))
                        list.push_back(static_cast<std::uint32_t>(k));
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
    rebuild_link_adjacency();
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
    link_entries.assign(total, 0);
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

void populate_parallel(void* data, std::size_t bytes) {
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
        // program: each page is written here, on the pool, with the byte it holds (the list's
        // own elements among them keep their values; no other thread reads the list meanwhile).
        // Only bytes of the list itself: its first and last pages may hold other memory.
        const auto first_byte = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t last_byte = first_byte + bytes;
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
    model.rebuild_link_adjacency();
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
    // The old links grouped by owning region: ranges from a counting pass, and a stable order by
    // region_a when an append pass left them out of order.
    std::vector<std::uint64_t> group(old_count + 1, 0);
    bool ordered = true;
    for (std::size_t k = 0; k < old.links.size(); ++k) {
        const std::uint32_t owner = old.links[k].region_a;
        QUARN_EXPECT(owner < old_count, "region index in range");
        ++group[std::size_t{owner} + 1];
        if (k > 0 && owner < old.links[k - 1].region_a)
            ordered = false;
    }
    for (std::size_t r = 0; r < old_count; ++r)
        group[r + 1] += group[r];
    std::vector<std::uint32_t> order;
    if (!ordered) {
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
    quarn_jobs::ParallelExecutor& pool = quarn_jobs::current_executor();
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
    const std::vector<std::uint64_t> counts = pool.map_collect(new_count, kRegionChunk, [&](std::size_t r) {
        if (relink[r])
            return std::uint64_t{made[r].links.size()};
        const std::uint32_t o = old_region_of(r);
        return group[o + 1] - group[o];
    });
    std::vector<std::uint64_t> starts(new_count + 1, 0);
    for (std::size_t r = 0; r < new_count; ++r)
        starts[r + 1] = starts[r] + counts[r];
    QUARN_EXPECT(starts[new_count] < 0xFFFFFFFFull / 2, "link count fits the link entries");
    // Every entry is written below; the memory is the spare of the pass before.
    std::vector<SegmentLink> links = std::move(lists(model).spares.links);
    std::vector<float> flows = std::move(lists(model).spares.flows);
    links.resize(starts[new_count]);
    flows.resize(starts[new_count]);
    const auto moved = [&](std::uint32_t segment, std::uint32_t old_region) {
        QUARN_EXPECT(old_region < old_count && old_to_new[old_region] != kNoRegion, "no entry found for key");
        const std::int64_t s = std::int64_t{segment} + shift[old_region];
        QUARN_EXPECT(s >= 0 && std::size_t(s) < lists(model).segments.size(), "link segments in range");
        return static_cast<std::uint32_t>(s);
    };
    pool.for_each_chunk(new_count, kRegionChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const std::uint64_t at = starts[r];
            if (relink[r]) {
                std::copy(made[r].links.begin(), made[r].links.end(), links.begin() + std::ptrdiff_t(at));
                std::copy(made[r].flows.begin(), made[r].flows.end(), flows.begin() + std::ptrdiff_t(at));
                continue;
            }
            const std::uint32_t o = old_region_of(r);
            for (std::uint64_t p = group[o]; p < group[o + 1]; ++p) {
                const std::uint32_t k = old_link(p);
                SegmentLink l = old.links[k];
                l.segment_a = moved(l.segment_a, l.region_a);
                l.segment_b = moved(l.segment_b, l.region_b);
                l.region_a = old_to_new[l.region_a];
                l.region_b = old_to_new[l.region_b];
                links[at + (p - group[o])] = l;
                flows[at + (p - group[o])] = old.flows[k];
            }
        }
    });
    lists(model).links = std::move(links);
    lists(model).flows = std::move(flows);
    model.rebuild_region_link_lists();
}

} // namespace detail

} // namespace quarn_fluid::columns
