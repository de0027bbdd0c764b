// Relinking after a rebuild pass: the links of the regions it did not re-cut kept and renumbered,
// the others made anew, the flows carried over through segment identity keys.

#include "segment_links.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

namespace quarn_fluid::columns::detail {

namespace {

// Links per task of the passes that only read each link once.
constexpr std::size_t kLinkChunk = 65536;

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

// The relink of a rebuild pass whose old links match their flows: the regions it did not re-cut
// keep their links, renumbered, and the others are linked anew with the flows carried over. The
// steps hand their lists on to one another as members.
class RebuildRelink {
public:
    RebuildRelink(WaterColumns& model, const OldModelLists& old)
        : m_model(model), m_old(old), m_pool(quarn_jobs::current_executor()), m_new_count(lists(model).regions.size()),
          m_old_count(old.regions.size()) {}

    void run(const std::set<WaterTileKey>& changed) {
        // 1. The regions to link anew: the re-cut ones and those at x - 1 and z - 1 of them.
        mark_relinked(changed);
        // 2. The old links grouped by owning region.
        group_old_links();
        // 3. The old regions' new numbers and segment shifts.
        map_old_regions();
        // 4. The flows of the old links of the regions linked anew, by segment identity keys.
        carry_flows();
        // 5. The new links of the regions linked anew, on the pool.
        make_links();
        // 6. Each region's first link in the new lists.
        place_groups();
        // 7. The new lists written, kept links renumbered, the adjacency counted on the way.
        write_links();
        // 8. The regions' link lists, the incoming links' ends counted.
        list_region_links();
        // 9. The adjacency from the counts, or the serial walk when they miss an end.
        if (!m_by_region || !fill_link_entries(m_model, m_ends))
            m_model.rebuild_link_adjacency();
    }

private:
    struct Made {
        std::vector<SegmentLink> links;
        std::vector<float> flows;
    };

    void mark_relinked(const std::set<WaterTileKey>& changed) {
        m_relink.assign(m_new_count, 0);
        for (std::size_t r = 0; r < m_new_count; ++r) {
            const WaterTileKey t = lists(m_model).regions[r].tile;
            m_relink[r] = changed.contains(t) ||
                          changed.contains(water_tile_of(std::int64_t{t.x} * 32 + 32, std::int64_t{t.z} * 32)) ||
                          changed.contains(water_tile_of(std::int64_t{t.x} * 32, std::int64_t{t.z} * 32 + 32));
        }
    }

    // A rebuild pass leaves the old links in order of region_a: told on the pool, where each chunk
    // also notes the links at which the owner changes, so the groups follow without a search. After
    // an append pass they come from a counting pass and a stable order by region_a.
    void group_old_links() {
        struct OwnerRun {
            bool ordered = true;
            /// (first link, its owner) wherever the owner differs from the link before.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> starts;
        };
        const std::vector<SegmentLink>& links = m_old.links;
        const std::vector<OwnerRun> runs = m_pool.map_chunks(links.size(), kLinkChunk, [&](std::size_t b, std::size_t e) {
            OwnerRun run;
            for (std::size_t k = b; k < e; ++k) {
                const std::uint32_t owner = links[k].region_a;
                const std::uint32_t before = k > 0 ? links[k - 1].region_a : 0;
                if (k > 0 && owner < before) {
                    run.ordered = false;
                    break;
                }
                if (k == 0 || owner != before)
                    run.starts.emplace_back(k, owner);
            }
            return run;
        });
        m_ordered = std::all_of(runs.begin(), runs.end(), [](const OwnerRun& r) { return r.ordered; }) &&
                    (links.empty() || links.back().region_a < m_old_count);
        m_group.assign(m_old_count + 1, 0);
        if (m_ordered) {
            // m_group[r] is the first link owned by r or a later region.
            std::size_t next = 1;
            for (const OwnerRun& run : runs)
                for (const auto& [k, owner] : run.starts)
                    for (; next <= owner; ++next)
                        m_group[next] = k;
            for (; next <= m_old_count; ++next)
                m_group[next] = links.size();
            return;
        }
        for (std::size_t k = 0; k < links.size(); ++k) {
            const std::uint32_t owner = links[k].region_a;
            QUARN_EXPECT(owner < m_old_count, "region index in range");
            ++m_group[std::size_t{owner} + 1];
        }
        for (std::size_t r = 0; r < m_old_count; ++r)
            m_group[r + 1] += m_group[r];
        m_order.resize(links.size());
        std::vector<std::uint64_t> cursor(m_group.begin(), m_group.end() - 1);
        for (std::uint32_t k = 0; k < links.size(); ++k)
            m_order[cursor[links[k].region_a]++] = k;
    }

    // The old link at a position of the grouped order.
    std::uint32_t old_link(std::uint64_t position) const {
        return m_ordered ? static_cast<std::uint32_t>(position) : m_order[position];
    }

    void map_old_regions() {
        m_old_to_new.assign(m_old_count, kNoRegion);
        m_shift.assign(m_old_count, 0);
        for (std::size_t o = 0; o < m_old_count; ++o)
            if (const auto n = region_of_tile(lists(m_model).tiles, m_old.regions[o].tile)) {
                m_old_to_new[o] = *n;
                m_shift[o] = std::int64_t{lists(m_model).regions[*n].segment_start} - m_old.regions[o].segment_start;
            }
    }

    void carry_flows() {
        for (std::size_t o = 0; o < m_old_count; ++o) {
            if (m_old_to_new[o] != kNoRegion && !m_relink[m_old_to_new[o]])
                continue;
            for (std::uint64_t p = m_group[o]; p < m_group[o + 1]; ++p) {
                const std::uint32_t k = old_link(p);
                if (m_old.flows[k] != 0.0f)
                    m_carry[link_keys(m_old.regions, m_old.column_offsets, m_old.segments, m_old.links[k])] = m_old.flows[k];
            }
        }
    }

    void make_links() {
        m_made = m_pool.map_collect(m_new_count, kRegionChunk, [&](std::size_t r) {
            Made m;
            if (!m_relink[r])
                return m;
            m.links = m_model.region_links(static_cast<std::uint32_t>(r));
            m.flows.assign(m.links.size(), 0.0f);
            if (!m_carry.empty())
                for (std::size_t i = 0; i < m.links.size(); ++i)
                    if (const auto it = m_carry.find(link_keys(lists(m_model).regions, lists(m_model).column_offsets,
                                                               lists(m_model).segments, m.links[i]));
                        it != m_carry.end())
                        m.flows[i] = it->second;
            return m;
        });
    }

    // The old region of a new one that keeps its links.
    std::uint32_t old_region_of(std::size_t r) const {
        const auto o = region_of_tile(m_old.tiles, lists(m_model).regions[r].tile);
        QUARN_EXPECT(o.has_value() && *o < m_old_count, "no entry found for key");
        return *o;
    }

    void place_groups() {
        m_starts.assign(m_new_count + 1, 0);
        for (std::size_t r = 0; r < m_new_count; ++r) {
            std::uint64_t count = m_made[r].links.size();
            if (!m_relink[r]) {
                const std::uint32_t o = old_region_of(r);
                count = m_group[o + 1] - m_group[o];
            }
            m_starts[r + 1] = m_starts[r] + count;
        }
        QUARN_EXPECT(m_starts[m_new_count] < 0xFFFFFFFFull / 2, "link count fits the link entries");
    }

    void write_links() {
        // Every entry is written below; the memory is the spare of the pass before.
        std::vector<SegmentLink> links = std::move(lists(m_model).spares.links);
        std::vector<float> flows = std::move(lists(m_model).spares.flows);
        // The first pass makes the spares: advised for large pages like the lists they replace.
        reserve_large(links, m_starts[m_new_count]);
        reserve_large(flows, m_starts[m_new_count]);
        links.resize(m_starts[m_new_count]);
        flows.resize(m_starts[m_new_count]);
        const std::size_t segment_count = lists(m_model).segments.size();
        // Per region, its links into the regions at x + 1 and z + 1 by their new numbers, in link order.
        m_outward.resize(m_new_count);
        // The adjacency is counted as the links are written: a region counts the ends of its own
        // links that lie in it, and then (in list_region_links) those of the links that come in from
        // the regions at x - 1 and z - 1.
        m_by_region = regions_cover_segments(lists(m_model));
        m_ends.assign(m_new_count, 0);
        if (m_by_region) {
            reserve_large(lists(m_model).link_offsets, segment_count + 1);
            // Every entry is written below.
            lists(m_model).link_offsets.resize(segment_count + 1);
        }
        m_pool.for_each_chunk(m_new_count, kRegionChunk, [&](std::size_t b, std::size_t e) {
            // The loop over the links keeps what it reads in locals: the rare appends to the outward
            // lists would otherwise have every list's data and the counts read again after them.
            std::uint32_t* const offsets = m_by_region ? lists(m_model).link_offsets.data() : nullptr;
            const SegmentLink* const old_links = m_old.links.data();
            const float* const old_flows = m_old.flows.data();
            const std::uint32_t* const to_new = m_old_to_new.data();
            const std::int64_t* const shifts = m_shift.data();
            for (std::size_t r = b; r < e; ++r) {
                const std::uint64_t at = m_starts[r];
                const std::uint32_t begin = lists(m_model).regions[r].segment_start;
                const std::uint32_t size = lists(m_model).regions[r].segment_end - begin;
                if (offsets != nullptr)
                    std::fill(offsets + begin, offsets + begin + size, 0u);
                std::uint64_t counted = 0;
                bool fits = true;
                if (m_relink[r]) {
                    const Made& made = m_made[r];
                    std::copy(made.links.begin(), made.links.end(), links.begin() + std::ptrdiff_t(at));
                    std::copy(made.flows.begin(), made.flows.end(), flows.begin() + std::ptrdiff_t(at));
                    for (std::size_t i = 0; i < made.links.size(); ++i) {
                        if (made.links[i].region_b != r)
                            m_outward[r].push_back(static_cast<std::uint32_t>(at + i));
                        if (offsets != nullptr)
                            fits = fits && count_link_ends(made.links[i], static_cast<std::uint32_t>(r), begin, size,
                                                           offsets, counted);
                    }
                } else {
                    const std::uint32_t o = old_region_of(r);
                    SegmentLink* const out = links.data() + at;
                    float* const out_flows = flows.data() + at;
                    const std::uint64_t first = m_group[o], last = m_group[o + 1];
                    for (std::uint64_t p = first; p < last; ++p) {
                        const std::uint32_t k = old_link(p);
                        // Copied whole, then renumbered in place from the source: a link put
                        // together on the stack, or read back from its copy, waits for stores not
                        // yet landed.
                        const SegmentLink& from = old_links[k];
                        const std::uint32_t ra = from.region_a, rb = from.region_b;
                        QUARN_EXPECT(ra < m_old_count && rb < m_old_count && to_new[ra] != kNoRegion &&
                                         to_new[rb] != kNoRegion,
                                     "no entry found for key");
                        const std::int64_t sa = std::int64_t{from.segment_a} + shifts[ra];
                        const std::int64_t sb = std::int64_t{from.segment_b} + shifts[rb];
                        QUARN_EXPECT(sa >= 0 && sb >= 0 && std::size_t(sa) < segment_count &&
                                         std::size_t(sb) < segment_count,
                                     "link segments in range");
                        SegmentLink& l = out[p - first];
                        l = from;
                        l.segment_a = static_cast<std::uint32_t>(sa);
                        l.segment_b = static_cast<std::uint32_t>(sb);
                        l.region_a = to_new[ra];
                        l.region_b = to_new[rb];
                        out_flows[p - first] = old_flows[k];
                        if (rb != ra)
                            m_outward[r].push_back(static_cast<std::uint32_t>(at + (p - first)));
                        if (offsets != nullptr) {
                            // The new link's ends from the values just computed, not from its copy.
                            const SegmentLink renumbered{static_cast<std::uint32_t>(sa), static_cast<std::uint32_t>(sb),
                                                         0, 0, to_new[ra], to_new[rb], 0};
                            fits = fits && count_link_ends(renumbered, static_cast<std::uint32_t>(r), begin, size,
                                                           offsets, counted);
                        }
                    }
                }
                m_ends[r] = fits ? counted : kMissedEnd;
            }
        });
        lists(m_model).links = std::move(links);
        lists(m_model).flows = std::move(flows);
    }

    void count_ends(std::size_t r, const SegmentLink& link) {
        const WaterRegion& region = lists(m_model).regions[r];
        if (m_ends[r] != kMissedEnd &&
            !count_link_ends(link, static_cast<std::uint32_t>(r), region.segment_start,
                             region.segment_end - region.segment_start, lists(m_model).link_offsets.data(), m_ends[r]))
            m_ends[r] = kMissedEnd;
    }

    // The new links lie grouped by owner in region order: a region's list is its own group and the
    // outward links of the regions at x - 1 and z - 1 that end in it, merged in link order on the
    // pool without reading the links of the groups.
    void list_region_links() {
        m_pool.for_each_chunk(m_new_count, kRegionChunk, [&](std::size_t b, std::size_t e) {
            const detail::CheckedView all_links(lists(m_model).links);
            for (std::size_t t = b; t < e; ++t) {
                struct Part {
                    std::uint64_t start;
                    /// None for the region's own group.
                    const std::vector<std::uint32_t>* incoming;
                };
                Part parts[3];
                std::size_t count = 0;
                parts[count++] = {m_starts[t], nullptr};
                const WaterTileKey tile = lists(m_model).regions[t].tile;
                for (const WaterTileKey n : {water_tile_of(std::int64_t{tile.x} * 32 - 32, std::int64_t{tile.z} * 32),
                                             water_tile_of(std::int64_t{tile.x} * 32, std::int64_t{tile.z} * 32 - 32)})
                    if (const auto r = m_model.tile_region(n.x, n.z); r && *r != t)
                        parts[count++] = {m_starts[*r], &m_outward[*r]};
                // Disjoint groups: in order of their starts, their links come in link order.
                for (std::size_t p = 1; p < count; ++p)
                    for (std::size_t q = p; q > 0 && parts[q].start < parts[q - 1].start; --q)
                        std::swap(parts[q], parts[q - 1]);
                std::size_t listed = m_starts[t + 1] - m_starts[t];
                for (std::size_t p = 0; p < count; ++p)
                    if (parts[p].incoming != nullptr)
                        for (const std::uint32_t l : *parts[p].incoming)
                            listed += all_links[l].region_b == t;
                std::vector<std::uint32_t>& list = lists(m_model).regions[t].links;
                list.clear();
                list.reserve(listed);
                for (std::size_t p = 0; p < count; ++p) {
                    if (parts[p].incoming == nullptr) {
                        for (std::uint64_t l = m_starts[t]; l < m_starts[t + 1]; ++l)
                            list.push_back(static_cast<std::uint32_t>(l));
                        continue;
                    }
                    for (const std::uint32_t l : *parts[p].incoming)
                        if (all_links[l].region_b == t) {
                            list.push_back(l);
                            if (m_by_region)
                                count_ends(t, all_links[l]);
                        }
                }
            }
        });
    }

    WaterColumns& m_model;
    const OldModelLists& m_old;
    quarn_jobs::ParallelExecutor& m_pool;
    const std::size_t m_new_count;
    const std::size_t m_old_count;
    /// Per new region: linked anew (1) or keeping its old links.
    std::vector<std::uint8_t> m_relink;
    /// Whether the old links lie in owner order, so that m_order is not needed.
    bool m_ordered = true;
    /// Per old region, its first position in the grouped order, and the old count at the end.
    std::vector<std::uint64_t> m_group;
    /// The old links in grouped order, when they did not lie so.
    std::vector<std::uint32_t> m_order;
    /// Per old region, its new number (kNoRegion when gone) and how far its segments moved.
    std::vector<std::uint32_t> m_old_to_new;
    std::vector<std::int64_t> m_shift;
    FlowCarryMap m_carry;
    std::vector<Made> m_made;
    /// Per new region, its first link in the new lists, and the link count at the end.
    std::vector<std::uint64_t> m_starts;
    std::vector<std::vector<std::uint32_t>> m_outward;
    bool m_by_region = false;
    /// Per new region, the link ends it counted, or kMissedEnd.
    std::vector<std::uint64_t> m_ends;
};


} // namespace

void relink_after_rebuild(WaterColumns& model, const OldModelLists& old, const std::set<WaterTileKey>& changed) {
    if (old.flows.size() != old.links.size()) {
        relink_fully(model, old);
        return;
    }
    RebuildRelink(model, old).run(changed);
}

} // namespace quarn_fluid::columns::detail
