// The region allocation: regions for new tiles, rebuilt regions for tiles whose terrain changed
// (their water carried over), parked tiles brought back, and tiles waiting for their terrain.

#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include <quarn_fluid/columns/segment_tile.hpp>
#include <quarn_fluid/columns/water_carry.hpp>

#include "../segment_links.hpp"

namespace quarn_fluid::columns {

namespace {

// Most distinct listed tiles that one pass takes; the refresh set is not counted in it. For 600
// distinct tiles allocate_tiles runs passes of 256, 256 and 88.
constexpr std::size_t kBatchTiles = 256;

// A tile's terrain as a pass keeps it: the segments of its 1024 columns, cut on the pool as soon as
// the mask is read, so a pass never holds more masks than it has threads.
struct TileCut {
    // False when the terrain gave no mask. Segments and offsets are then empty, so this must be
    // tested before cut_column or any offset is used.
    bool has_terrain = false;
    std::vector<ColumnSegment> segments;
    /// 1024 offsets from 0.
    std::vector<std::uint32_t> offsets;
};

// Runs on several threads at once: it touches only its own cut and the const terrain, and the mask
// is freed on return while the segments stay.
TileCut read_tile(const WaterTerrain& terrain, WaterTileKey tile, std::int32_t bottom, std::int32_t top) {
    TileCut cut;
    auto mask = terrain.tile_columns(tile.x, tile.z);
    if (!mask)
        return cut;
    cut.has_terrain = true;
    segment_tile(*mask, bottom, top, cut.segments, cut.offsets);
    return cut;
}

// The segments of local column c of a cut: [offsets[c], offsets[c + 1]).
std::pair<std::uint32_t, std::uint32_t> cut_column(const TileCut& cut, std::uint32_t c) {
    // The cut has no closing offset, so the last column, 1023, ends at the segment count instead
    // of at a next entry.
    const auto end = c + 1 < kTileColumns ? cut.offsets[c + 1] : static_cast<std::uint32_t>(cut.segments.size());
    return {cut.offsets[c], end};
}

// Sets the tile alone. The segment range stays at its default until the calling pass has given the
// region its place in the lists.
WaterRegion fresh_region(WaterTileKey tile) {
    WaterRegion region;
    region.tile = tile;
    return region;
}

using TileCuts = std::map<WaterTileKey, TileCut>;

// Puts new regions behind the existing ones, so every region and segment number already handed out
// stays valid. That holds only while no resident tile is re-cut or lost, which allocation_pass
// checks before it comes here.
void append_pass(WaterColumns& model, const TileCuts& read) {
    // The lists are sized once and the tiles copied into place on the pool: fresh lists of many
    // megabytes cost their first writes, which one thread alone would pay for.
    std::vector<const TileCut*> cuts;
    std::vector<std::size_t> bases;
    cuts.reserve(read.size());
    bases.reserve(read.size() + 1);
    std::size_t total = lists(model).segments.size();
    for (const auto& [tile, cut] : read) {
        QUARN_EXPECT(cut.offsets.size() == kTileColumns, "a tile cut holds 1024 columns");
        cuts.push_back(&cut);
        // Each tile's first segment number. With 5000 segments in the model and cuts of 1200 and
        // 900, the bases are 5000 and 6200 and the total is 7100.
        bases.push_back(total);
        total += cut.segments.size();
    }
    QUARN_EXPECT(total < 0xFFFFFFFFull, "segment count fits the segment numbers");
    // The list ends with a closing entry, the segment count, and must hold it even when there are
    // no regions. It is taken off so that the new offsets follow the old ones directly: with 2
    // regions, 2049 entries become 2048, and column_base is 2 * 1024. A new closing entry is
    // pushed once the regions are in.
    lists(model).column_offsets.pop_back();
    const std::size_t column_base = lists(model).column_offsets.size();
    detail::reserve_large(lists(model).segments, total);
    detail::reserve_large(lists(model).volumes, total);
    detail::reserve_large(lists(model).surface_caps, total);
    detail::reserve_large(lists(model).column_offsets, column_base + read.size() * kTileColumns + 1);
    lists(model).segments.resize(total);
    // Only the appended entries become 0.0: the new segments start dry and existing water is
    // untouched.
    lists(model).volumes.resize(total, 0.0);
    lists(model).surface_caps.resize(total);
    lists(model).column_offsets.resize(column_base + read.size() * kTileColumns);
    // All lists have their final size here, and each tile writes only its own segment range and
    // its own 1024 offsets, so the threads need no lock. A resize inside this loop would break
    // that.
    quarn_jobs::current_executor().for_each_chunk(cuts.size(), 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const TileCut& cut = *cuts[i];
            const std::size_t base = bases[i];
            std::copy(cut.segments.begin(), cut.segments.end(), lists(model).segments.begin() + std::ptrdiff_t(base));
            // A dry segment's cap starts at its floor, the same as for cut regions in
            // rebuild_pass.
            for (std::size_t k = 0; k < cut.segments.size(); ++k)
                lists(model).surface_caps[base + k] = float(cut.segments[k].floor);
            // Offsets in a cut count from 0; adding the base makes them model-wide. Offset 37 of a
            // tile with base 6200 becomes 6237.
            for (std::uint32_t c = 0; c < kTileColumns; ++c)
                lists(model).column_offsets[column_base + i * kTileColumns + c] = static_cast<std::uint32_t>(base + cut.offsets[c]);
        }
    });
    const auto first = static_cast<std::uint32_t>(lists(model).regions.size());
    lists(model).regions.reserve(lists(model).regions.size() + read.size());
    std::size_t i = 0;
    // Walks the same map in the same order as the first loop, so i matches bases and the offset
    // blocks. Region r must own the offsets from r * 1024 on, and another order here would give
    // tiles each other's columns.
    for (const auto& [tile, cut] : read) {
        WaterRegion region = fresh_region(tile);
        region.segment_start = static_cast<std::uint32_t>(bases[i]);
        region.segment_end = static_cast<std::uint32_t>(bases[i] + cut.segments.size());
        lists(model).tiles[tile] = static_cast<std::uint32_t>(lists(model).regions.size());
        lists(model).regions.push_back(std::move(region));
        ++i;
    }
    lists(model).column_offsets.push_back(static_cast<std::uint32_t>(lists(model).segments.size()));
    // Linking waits until segments, offsets, the closing entry, regions and the tile map are
    // complete. Only regions from first on are new.
    detail::link_new_regions(model, first);
    lists(model).lists_dirty = true;
}

// Builds every list anew and renumbers all regions and segments. Each tile of `all` is new, re-cut
// or kept; the ranges are laid out first, then segments are written in parallel, water is carried
// over in one thread, links are rebuilt, and last the refreshed tiles are woken. A tile is never
// in both `lost` and `read`.
AllocationReport rebuild_pass(WaterColumns& model, const std::set<WaterTileKey>& all, const std::set<WaterTileKey>& lost,
                              const TileCuts& read, const std::set<WaterTileKey>& refresh) {
    // The old lists must outlive the new ones' construction: kept regions are copied from them,
    // re-cut columns take their water from them, and the relinking reads them.
    detail::OldModelLists old{std::move(lists(model).regions),  std::move(lists(model).tiles),    std::move(lists(model).column_offsets),
                              std::move(lists(model).segments), std::move(lists(model).volumes),  std::move(lists(model).surface_caps),
                              std::move(lists(model).links),    std::move(lists(model).flows)};
    // The spares keep their sizes: every entry is written below, so only what they lack is cleared.
    lists(model).regions = {};
    lists(model).tiles = {};
    // Two sets of buffers take turns: the old lists of this pass become the spares of the next
    // one, further below.
    lists(model).column_offsets = std::move(lists(model).spares.column_offsets);
    lists(model).segments = std::move(lists(model).spares.segments);
    lists(model).volumes = std::move(lists(model).spares.volumes);
    lists(model).surface_caps = std::move(lists(model).spares.surface_caps);
    lists(model).links = {};
    lists(model).flows = {};
    lists(model).regions.reserve(all.size());
    AllocationReport report;
    std::vector<DisplacedWater> displaced;
    // Regions that were asleep when their terrain changed: they come out awake, so their pending
    // water is placed as a woken region's would be.
    std::vector<std::uint32_t> woken_asleep;
    // Per new region: its cut (none when it keeps its segments) and its old region (none when new).
    constexpr std::uint32_t kNew = 0xFFFFFFFFu;
    // Entry r belongs to new region r. A cut without an old region is a new tile, a cut with one
    // is a re-cut tile whose water is carried over, and no cut means that the old segments are
    // copied.
    struct Source {
        const TileCut* cut = nullptr;
        std::uint32_t old_region = kNew;
    };
    std::vector<Source> sources;
    sources.reserve(all.size());
    std::size_t total = 0;
    // The set is sorted, so region numbers follow tile key order after a rebuild, whatever order
    // earlier appends had left.
    for (const WaterTileKey tile : all) {
        const auto old_it = old.tiles.find(tile);
        const bool had = old_it != old.tiles.end();
        const auto cut_it = read.find(tile);
        const bool has_cut = cut_it != read.end();
        QUARN_EXPECT(had || has_cut, "internal error: entered unreachable code: a new region always has terrain");
        WaterRegion region = fresh_region(tile);
        Source source;
        if (had) {
            QUARN_EXPECT(old_it->second < old.regions.size(), "region index in range");
            // Its lists move over (the links list keeps its memory for the relinking); the old
            // record keeps what the relinking reads of it: tile and segment range.
            source.old_region = old_it->second;
            region = std::move(old.regions[old_it->second]);
            region.links.clear();
        }
        // A lost tile has no cut, so it keeps its old segments and water and is only marked. The
        // mark goes when a later pass cuts the tile again.
        if (lost.contains(tile))
            region.terrain_missing = true;
        const auto number = static_cast<std::uint32_t>(lists(model).regions.size());
        // Ranges follow each other without gaps: a cut of 1200 segments and then a kept region of
        // 1000 give [0, 1200) and [1200, 2200).
        region.segment_start = static_cast<std::uint32_t>(total);
        if (has_cut) {
            source.cut = &cut_it->second;
            QUARN_EXPECT(source.cut->offsets.size() == kTileColumns, "a tile cut holds 1024 columns");
            total += source.cut->segments.size();
        } else {
            const WaterRegion& o = old.regions[source.old_region];
            QUARN_EXPECT(o.segment_start <= o.segment_end && o.segment_end <= old.segments.size(), "column water index in range");
            total += o.segment_end - o.segment_start;
        }
        QUARN_EXPECT(total < 0xFFFFFFFFull, "segment count fits the segment numbers");
        // A re-cut region starts over as awake, with its calm count at 0. Its asleep flag must be
        // read before it is cleared, or its pending water would not be placed below.
        if (has_cut && had) {
            if (region.asleep)
                woken_asleep.push_back(number);
            region.awake = true;
            region.asleep = false;
            region.expanded = false;
            region.terrain_missing = false;
            region.calm_ticks = 0;
        }
        region.segment_end = static_cast<std::uint32_t>(total);
        lists(model).tiles[tile] = number;
        lists(model).regions.push_back(std::move(region));
        sources.push_back(source);
    }
    // The lists are sized once and each region's part written on the pool.
    const std::size_t count = lists(model).regions.size();
    detail::reserve_large(lists(model).segments, total);
    detail::reserve_large(lists(model).volumes, total);
    detail::reserve_large(lists(model).surface_caps, total);
    detail::reserve_large(lists(model).column_offsets, count * kTileColumns + 1);
    lists(model).segments.resize(total);
    lists(model).volumes.resize(total);
    lists(model).surface_caps.resize(total);
    lists(model).column_offsets.resize(count * kTileColumns + 1);
    // Each region writes only its own segment range and its own block of 1024 offsets, and the old
    // lists are only read, so the order of the chunks does not matter.
    quarn_jobs::current_executor().for_each_chunk(count, 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const WaterRegion& region = lists(model).regions[r];
            const std::size_t at = region.segment_start;
            std::uint32_t* const offsets = lists(model).column_offsets.data() + r * kTileColumns;
            if (const TileCut* cut = sources[r].cut) {
                // Fresh dry segments; a rebuilt region's water is carried over below.
                std::copy(cut->segments.begin(), cut->segments.end(), lists(model).segments.begin() + std::ptrdiff_t(at));
                // The reused buffer may still hold volumes of an earlier pass, which would
                // otherwise show up as water in these segments.
                std::fill_n(lists(model).volumes.begin() + std::ptrdiff_t(at), cut->segments.size(), 0.0);
                for (std::size_t k = 0; k < cut->segments.size(); ++k)
                    lists(model).surface_caps[at + k] = float(cut->segments[k].floor);
                for (std::uint32_t c = 0; c < kTileColumns; ++c)
                    offsets[c] = static_cast<std::uint32_t>(at + cut->offsets[c]);
                continue;
            }
            const std::uint32_t o = sources[r].old_region;
            const std::uint32_t s0 = old.regions[o].segment_start, s1 = old.regions[o].segment_end;
            const std::size_t old_base = std::size_t{o} * kTileColumns;
            QUARN_EXPECT(old_base + kTileColumns < old.column_offsets.size(), "column offset in range");
            // Signed, as a region can move down: from start 5000 to 4200 the shift is -800, and
            // old offset 5037 becomes 4237.
            const std::int64_t shift = std::int64_t(at) - s0;
            for (std::uint32_t c = 0; c < kTileColumns; ++c)
                offsets[c] = static_cast<std::uint32_t>(old.column_offsets[old_base + c] + shift);
            std::copy(old.segments.begin() + s0, old.segments.begin() + s1, lists(model).segments.begin() + std::ptrdiff_t(at));
            std::copy(old.volumes.begin() + s0, old.volumes.begin() + s1, lists(model).volumes.begin() + std::ptrdiff_t(at));
            std::copy(old.surface_caps.begin() + s0, old.surface_caps.begin() + s1,
                      lists(model).surface_caps.begin() + std::ptrdiff_t(at));
        }
    });
    // The closing entry, so that the last column of the last region also finds its end at the next
    // offset.
    lists(model).column_offsets.back() = static_cast<std::uint32_t>(total);
    // The water of re-cut regions that had segments, in region order as the report sums it.
    for (std::uint32_t r = 0; r < count; ++r) {
        const TileCut* cut = sources[r].cut;
        // New tiles have no old water, and kept regions were copied with theirs.
        if (cut == nullptr || sources[r].old_region == kNew)
            continue;
        const WaterTileKey tile = lists(model).regions[r].tile;
        const std::uint32_t base = lists(model).regions[r].segment_start;
        const std::size_t old_base = std::size_t{sources[r].old_region} * kTileColumns;
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            // For column 1023 the end is the next old region's first offset, or the old closing
            // entry.
            const std::uint32_t s0 = old.column_offsets[old_base + c], s1 = old.column_offsets[old_base + c + 1];
            QUARN_EXPECT(s0 <= s1 && s1 <= old.segments.size(), "column water index in range");
            const auto [n0, n1] = cut_column(*cut, c);
            // The old segments with their volumes and caps, beside the new segments of the same
            // column. Old ranges index the old lists; n0 and n1 index the cut and need `base`
            // added for the model's lists.
            const ColumnCarry column{std::span(old.segments).subspan(s0, s1 - s0),
                                     std::span(old.volumes).subspan(s0, s1 - s0),
                                     std::span(old.surface_caps).subspan(s0, s1 - s0),
                                     std::span(cut->segments).subspan(n0, n1 - n0)};
            if (auto d = carry_column(column, std::span(lists(model).volumes).subspan(base + n0, n1 - n0),
                                      std::span(lists(model).surface_caps).subspan(base + n0, n1 - n0), report)) {
                // The low five bits of c are the local x, the rest the local z. In tile (-2, 3),
                // column 70 is local (6, 2) and so global (-58, 98).
                d->x = std::int64_t{tile.x} * 32 + (c & 31);
                d->z = std::int64_t{tile.z} * 32 + (c >> 5);
                displaced.push_back(*d);
            }
        }
    }
    // Waits until every column is carried, because a displaced column's neighbour may lie in a
    // region that comes later in the loop.
    model.place_displaced_water(displaced, report);
    for (const std::uint32_t r : woken_asleep)
        model.place_pending_volume(r);
    // The relinking is told of lost tiles as well as cut ones, though a lost tile's segments
    // stayed the same.
    std::set<WaterTileKey> changed;
    for (const auto& [tile, cut] : read)
        changed.insert(tile);
    changed.insert(lost.begin(), lost.end());
    detail::relink_after_rebuild(model, old, changed);
    // Only after the relinking, which still reads the old lists.
    lists(model).spares = {std::move(old.column_offsets), std::move(old.segments), std::move(old.volumes),
                    std::move(old.surface_caps), std::move(old.links), std::move(old.flows)};
    // Segments and links are numbered anew: the step's lists of the old numbers go with them.
    lists(model).work.discard(lists(model).links.size(), lists(model).segments.size());
    // The scratch lists keep their memory from pass to pass and are set once, on the pool.
    detail::reserve_large(lists(model).surface_levels, total);
    detail::reserve_large(lists(model).outflow_scales, total);
    lists(model).surface_levels.resize(total);
    lists(model).outflow_scales.resize(total);
    quarn_jobs::current_executor().for_each_chunk(total, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
        std::fill(lists(model).surface_levels.begin() + std::ptrdiff_t(b), lists(model).surface_levels.begin() + std::ptrdiff_t(e), 0.0f);
        std::fill(lists(model).outflow_scales.begin() + std::ptrdiff_t(b), lists(model).outflow_scales.begin() + std::ptrdiff_t(e), 1.0);
    });
    detail::size_step_lists(model);
    // Covers lost tiles too, since a resident tile is read again only when it is in refresh. A
    // refresh tile that has no region is skipped.
    for (const WaterTileKey tile : refresh)
        if (const auto r = model.tile_region(tile.x, tile.z))
            model.wake_region_and_neighbours(*r);
    lists(model).lists_dirty = true;
    // Comes last, as the steps above may have added to unplaced_volume. The report is not passed
    // on, so lost_volume keeps counting water that finds a place here.
    model.place_unplaced_volume();
    return report;
}

// Reads the terrain of all tiles in question first, then sorts them into cut, lost and waiting,
// and only then picks the cheaper append or the full rebuild.
AllocationReport allocation_pass(WaterColumns& model, std::span<const WaterTileKey> list,
                                 const std::set<WaterTileKey>& refresh) {
    QUARN_EXPECT(lists(model).terrain != nullptr, "column water model has a terrain");
    const auto [bottom, top] = lists(model).terrain->height_range();
    // Refresh tiles are always read; listed tiles only when they are not resident, so listing a
    // resident tile changes nothing. The set also drops duplicates.
    std::set<WaterTileKey> wanted(refresh);
    for (const WaterTileKey t : list)
        if (!lists(model).tiles.contains(t))
            wanted.insert(t);
    const std::vector<WaterTileKey> order(wanted.begin(), wanted.end());
    const WaterTerrain& source = *lists(model).terrain;
    // Result i belongs to order[i]; the loop below relies on this pairing.
    auto cuts = quarn_jobs::current_executor().map_collect(
        order.size(), 1, [&](std::size_t i) { return read_tile(source, order[i], bottom, top); });
    std::set<WaterTileKey> lost;
    TileCuts read;
    std::set<WaterTileKey> all;
    for (const auto& [key, region] : lists(model).tiles)
        all.insert(key);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool resident = lists(model).tiles.contains(order[i]);
        // Without terrain, a resident tile is lost but keeps its region, while a new one waits in
        // pending_terrain until terrain_changed names it.
        if (!cuts[i].has_terrain) {
            if (resident)
                lost.insert(order[i]);
            else
                lists(model).pending_terrain.insert(order[i]);
            continue;
        }
        // A tile is pending, resident or parked, never two of them.
        lists(model).pending_terrain.erase(order[i]);
        all.insert(order[i]);
        read.emplace(order[i], std::move(cuts[i]));
    }
    if (lost.empty() && read.empty())
        return {};
    // Any refresh tile forces a rebuild, even one that is not resident. An append changes no
    // existing column and moves no water, so its report is empty.
    if (lost.empty() && refresh.empty()) {
        append_pass(model, read);
        return {};
    }
    return rebuild_pass(model, all, lost, read, refresh);
}

} // namespace

AllocationReport WaterColumns::allocate_tiles(std::span<const WaterTileKey> list, const std::set<WaterTileKey>& refresh) {
    std::vector<WaterTileKey> distinct(list.begin(), list.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() <= kBatchTiles)
        return allocation_pass(*this, list, refresh);
    AllocationReport report;
    const std::set<WaterTileKey> none;
    // The refresh set goes with the first batch alone. Later batches have none, so they cannot
    // lose a tile and just append, instead of renumbering the model each time.
    for (std::size_t at = 0; at < distinct.size(); at += kBatchTiles) {
        const std::size_t n = std::min(kBatchTiles, distinct.size() - at);
        report += allocation_pass(*this, std::span(distinct).subspan(at, n), at == 0 ? refresh : none);
    }
    return report;
}

AllocationReport WaterColumns::refresh_tiles(std::span<const WaterTileKey> list, const std::set<WaterTileKey>& refresh) {
    // Parked tiles must be resident before the allocation, so that their water is in segments when
    // the refresh re-cuts them. A tile in both arguments is pushed twice, which is harmless:
    // unpark_tiles no longer finds it the second time.
    if (!parked.empty()) {
        std::vector<WaterTileKey> unpark;
        for (const WaterTileKey t : list)
            if (parked.contains(t))
                unpark.push_back(t);
        for (const WaterTileKey t : refresh)
            if (parked.contains(t))
                unpark.push_back(t);
        if (!unpark.empty())
            unpark_tiles(unpark);
    }
    return allocate_tiles(list, refresh);
}

void WaterColumns::terrain_changed(std::span<const WaterTileKey> list) {
    std::set<WaterTileKey> refresh;
    std::vector<WaterTileKey> listed;
    // Resident and parked tiles are read again; waiting ones leave pending_terrain and are tried
    // as new, and return there if the terrain is still absent. Other tiles are ignored.
    for (const WaterTileKey t : list) {
        if (tiles.contains(t) || parked.contains(t))
            refresh.insert(t);
        else if (pending_terrain.erase(t) != 0)
            listed.push_back(t);
    }
    if (refresh.empty() && listed.empty())
        return;
    refresh_tiles(listed, refresh);
    // The rebuild wakes only refresh tiles, so tiles that have just received their terrain are
    // woken here.
    for (const WaterTileKey t : listed)
        if (const auto r = tile_region(t.x, t.z))
            wake_region_and_neighbours(*r);
}

AllocationReport WaterColumns::replace_terrain(std::shared_ptr<const WaterTerrain> new_terrain,
                                               std::span<const WaterTileKey> list) {
    // Must come before the refresh, which reads through this member. Resident tiles that are not
    // listed keep the segments cut from the previous terrain.
    terrain = std::move(new_terrain);
    std::set<WaterTileKey> refresh;
    for (const WaterTileKey t : list)
        if (tiles.contains(t) || parked.contains(t))
            refresh.insert(t);
    return refresh_tiles({}, refresh);
}

// Takes the tiles out of parked, allocates dry regions for them, then refills each column from the
// tile's single stored level.
void WaterColumns::unpark_tiles(std::span<const WaterTileKey> list) {
    std::vector<std::pair<WaterTileKey, ParkedTile>> kept;
    for (const WaterTileKey t : list) {
        const auto it = parked.find(t);
        if (it == parked.end())
            continue;
        parked_volume -= it->second.volume;
        kept.emplace_back(t, std::move(it->second));
        parked.erase(it);
    }
    if (kept.empty())
        return;
    std::vector<WaterTileKey> keys;
    for (const auto& [t, p] : kept)
        keys.push_back(t);
    // With no refresh set this only appends, so resident regions keep their numbers and water.
    allocate_tiles(keys, {});
    for (auto& [t, p] : kept) {
        const auto region = tile_region(t.x, t.z);
        if (!region) {
            // Still no terrain: the tile is parked again and its volume added back, which undoes
            // the subtraction above.
            parked_volume += p.volume;
            parked.emplace(t, std::move(p));
            continue;
        }
        QUARN_EXPECT(p.columns.size() == kTileColumns, "a parked tile holds 1024 columns");
        bool changed = false;
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            const ParkedColumn& column = p.columns[c];
            QUARN_EXPECT(column.height >= 0, "parked column height is not negative");
            // Depth from the column's floor through the level, kept within 0 and the column's
            // height. With floor 10 and height 8, level 14 gives 5, level 30 gives 8 and level 9
            // gives 0.
            const double water =
                std::min(double(column.height), std::max(0.0, double(p.level) + 1.0 - double(column.floor)));
            if (water == 0.0)
                continue;
            const std::size_t index = std::size_t{*region} * kTileColumns + c;
            QUARN_EXPECT(index + 1 < column_offsets.size(), "column offset in range");
            bool placed = false;
            for (std::uint32_t s = column_offsets[index]; s < column_offsets[index + 1]; ++s) {
                const ColumnSegment& segment = segments[s];
                // Looks for the segment that holds the old floor cell; it may now reach lower or
                // end elsewhere and still take the water.
                if (segment.floor <= column.floor && column.floor < segment.top) {
                    volumes[s] += water;
                    placed = true;
                    // Compares with the parked shape: floor 10 and height 8 match only a segment
                    // [10, 18). The sum is taken in 64 bits so that it cannot overflow.
                    if (segment.floor != column.floor ||
                        std::int64_t{segment.top} != std::int64_t{column.floor} + column.height)
                        changed = true;
                    break;
                }
            }
            // The old floor cell lies in no segment now, so the water goes to unplaced_volume
            // rather than vanish.
            if (!placed) {
                unplaced_volume += water;
                changed = true;
            }
        }
        // A tile whose wet columns all match is not woken here. Dry columns were skipped above, so
        // a change in those alone does not count.
        if (changed) {
            changed_tiles.insert(t);
            wake_region_and_neighbours(*region);
        }
    }
    lists_dirty = true;
}

// The first of the four side neighbours with a segment takes the whole volume, with no check for
// room; diagonal columns are not tried. The fixed order of steps keeps the result repeatable.
void WaterColumns::place_displaced_water(std::span<const DisplacedWater> displaced, AllocationReport& report) {
    constexpr std::int64_t kSteps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const DisplacedWater& d : displaced) {
        bool placed = false;
        for (const auto& step : kSteps) {
            // No range or an empty one means that this neighbour has no segment to offer. The test
            // also ensures that nearest_segment gets at least one to choose from.
            const auto range = column_segment_range(d.x + step[0], d.z + step[1]);
            if (!range || range->first == range->second)
                continue;
            volumes[nearest_segment(segments, range->first, range->second, d.surface)] += d.volume;
            placed = true;
            break;
        }
        // The volume is counted as lost in the report but stays in the model as unplaced_volume.
        if (!placed) {
            unplaced_volume += d.volume;
            report.lost_volume += d.volume;
        }
    }
}

} // namespace quarn_fluid::columns
