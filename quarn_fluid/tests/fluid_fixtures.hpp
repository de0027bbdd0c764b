#pragma once
// Hand-built column water models for the tests and benchmarks: models from byte masks, the link
// adjacency of a hand-written link list, and seeded random terrains with water.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_core/splitmix.hpp>

#include <quarn_fluid/columns/segment_tile.hpp>
#include <quarn_fluid/columns/water_columns.hpp>
#include <quarn_fluid/columns/water_terrain.hpp>

#include "columns/model_access.hpp"
#include "fluid_config.hpp"

namespace fluid_fixtures {

using namespace quarn_fluid::columns;

/// Sizes every per-segment list for the model's segments (caps at the floors, scales 1).
inline void size_segment_lists(WaterColumns& model) {
    const std::size_t n = lists(model).segments.size();
    lists(model).volumes.resize(n, 0.0);
    lists(model).surface_caps.resize(n);
    for (std::size_t s = 0; s < n; ++s)
        lists(model).surface_caps[s] = float(lists(model).segments[s].floor);
    lists(model).surface_levels.assign(n, 0.0f);
    lists(model).outflow_scales.assign(n, 1.0);
    lists(model).work.segment_frozen.assign(n, 0);
}

/// Installs `links` with flows 0 and builds the adjacency: entry 2k + 1 in segment_a's list, 2k in
/// segment_b's, lists in increasing link order.
inline void set_links(WaterColumns& model, std::vector<SegmentLink> links) {
    lists(model).links = std::move(links);
    lists(model).flows.assign(lists(model).links.size(), 0.0f);
    lists(model).work.discard(lists(model).links.size(), lists(model).segments.size());
    const std::size_t n = lists(model).segments.size();
    std::vector<std::uint32_t> counts(n + 1, 0);
    for (const SegmentLink& l : lists(model).links) {
        ++counts[l.segment_a];
        ++counts[l.segment_b];
    }
    lists(model).link_offsets.assign(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s)
        lists(model).link_offsets[s + 1] = lists(model).link_offsets[s] + counts[s];
    lists(model).link_entries.assign(lists(model).link_offsets[n], 0);
    std::vector<std::uint32_t> fill(lists(model).link_offsets.begin(), lists(model).link_offsets.end() - 1);
    for (std::uint32_t k = 0; k < lists(model).links.size(); ++k) {
        lists(model).link_entries[fill[lists(model).links[k].segment_a]++] = 2 * k + 1;
        lists(model).link_entries[fill[lists(model).links[k].segment_b]++] = 2 * k;
    }
    for (WaterRegion& r : lists(model).regions) {
        r.links.clear();
        for (std::uint32_t k = 0; k < lists(model).links.size(); ++k) {
            const SegmentLink& l = lists(model).links[k];
            if (lists(model).regions[l.region_a].tile == r.tile || lists(model).regions[l.region_b].tile == r.tile)
                r.links.push_back(k);
        }
    }
}

/// A model of one region at tile (0, 0) holding `segments` (all in local column 0), no links.
inline WaterColumns segments_model(std::vector<ColumnSegment> segments, std::vector<double> volumes,
                                   WaterColumnsConfig cfg = config()) {
    WaterColumns model = WaterColumns::create(nullptr, cfg);
    lists(model).segments = std::move(segments);
    size_segment_lists(model);
    for (std::size_t s = 0; s < volumes.size(); ++s)
        lists(model).volumes[s] = volumes[s];
    WaterRegion region;
    region.segment_end = static_cast<std::uint32_t>(lists(model).segments.size());
    region.awake = true;
    lists(model).regions.push_back(region);
    lists(model).tiles[WaterTileKey{0, 0}] = 0;
    lists(model).column_offsets.assign(kTileColumns + 1, static_cast<std::uint32_t>(lists(model).segments.size()));
    lists(model).column_offsets[0] = 0;
    set_links(model, {});
    return model;
}

/// Every segment and link active.
inline void activate_all(WaterColumns& model) {
    lists(model).work.active_segments.clear();
    for (std::uint32_t s = 0; s < lists(model).segments.size(); ++s)
        lists(model).work.active_segments.push_back(s);
    lists(model).work.active_links.clear();
    for (std::uint32_t l = 0; l < lists(model).links.size(); ++l)
        lists(model).work.active_links.push_back(l);
    lists(model).work.link_active.assign(lists(model).links.size(), 1);
}

/// A model whose regions are cut from the given tile masks (in the given order), no links.
inline WaterColumns mask_model(const std::vector<std::pair<WaterTileKey, std::vector<std::uint8_t>>>& tiles,
                               std::int32_t bottom, std::int32_t top, WaterColumnsConfig cfg = config()) {
    WaterColumns model = WaterColumns::create(nullptr, cfg);
    lists(model).column_offsets.clear();
    for (const auto& [key, mask] : tiles) {
        WaterRegion region;
        region.tile = key;
        region.segment_start = static_cast<std::uint32_t>(lists(model).segments.size());
        segment_tile(mask, bottom, top, lists(model).segments, lists(model).column_offsets);
        region.segment_end = static_cast<std::uint32_t>(lists(model).segments.size());
        lists(model).tiles[key] = static_cast<std::uint32_t>(lists(model).regions.size());
        lists(model).regions.push_back(region);
    }
    lists(model).column_offsets.push_back(static_cast<std::uint32_t>(lists(model).segments.size()));
    size_segment_lists(model);
    set_links(model, {});
    return model;
}

/// The column (x, z) of local column c of region r, in absolute columns.
inline std::pair<std::int64_t, std::int64_t> column_of(const WaterColumns& model, std::uint32_t r, std::uint32_t c) {
    const WaterTileKey t = lists(model).regions[r].tile;
    return {std::int64_t{t.x} * 32 + (c & 31), std::int64_t{t.z} * 32 + (c >> 5)};
}

/// Links between every overlapping pair of segments of neighbouring columns (+x, +z), across tile
/// borders too, in (region, column, segment, axis) order.
inline std::vector<SegmentLink> neighbour_links(const WaterColumns& model) {
    std::vector<SegmentLink> out;
    for (std::uint32_t r = 0; r < lists(model).regions.size(); ++r) {
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            const auto [x, z] = column_of(model, r, c);
            const auto own = *model.column_segment_range(x, z);
            for (std::uint8_t axis = 0; axis < 2; ++axis) {
                const std::int64_t nx = x + (axis == 0 ? 1 : 0), nz = z + (axis == 1 ? 1 : 0);
                const auto other = model.column_segment_range(nx, nz);
                if (!other)
                    continue;
                const WaterTileKey nt = water_tile_of(nx, nz);
                const std::uint32_t nr = *model.tile_region(nt.x, nt.z);
                for (std::uint32_t a = own.first; a < own.second; ++a)
                    for (std::uint32_t b = other->first; b < other->second; ++b) {
                        const std::int32_t bottom = std::max(lists(model).segments[a].floor, lists(model).segments[b].floor);
                        const std::int32_t top = std::min(lists(model).segments[a].top, lists(model).segments[b].top);
                        if (bottom < top)
                            out.push_back({a, b, bottom, top, r, nr, axis});
                    }
            }
        }
    }
    return out;
}

/// A random solid mask: ground up to a random height per column, with a roofed pocket in some.
inline std::vector<std::uint8_t> random_mask(std::uint64_t& seed, std::int32_t height) {
    const auto h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> mask(h * kTileColumns, 0);
    for (std::size_t z = 0; z < 32; ++z)
        for (std::size_t x = 0; x < 32; ++x) {
            const std::size_t ground = quarn_core::splitmix_next(seed) % (h / 2);
            for (std::size_t y = 0; y < ground; ++y)
                mask[(z * h + y) * 32 + x] = 1;
            if (quarn_core::splitmix_next(seed) % 4 == 0) {
                const std::size_t roof = ground + 2 + quarn_core::splitmix_next(seed) % 4;
                if (roof < h)
                    mask[(z * h + roof) * 32 + x] = 1;
            }
        }
    return mask;
}

/// A seeded model of tiles_x x tiles_z tiles with random terrain, linked, random water (some of it
/// above roofed tops, so caps get relaxed), random flows, everything active. With `sleepy`, every
/// third region is asleep: frozen segments and border pairs towards it.
inline WaterColumns random_model(std::uint64_t seed, std::int32_t tiles_x, std::int32_t tiles_z, std::int32_t height,
                                 bool sleepy) {
    std::vector<std::pair<WaterTileKey, std::vector<std::uint8_t>>> tiles;
    for (std::int32_t tx = 0; tx < tiles_x; ++tx)
        for (std::int32_t tz = 0; tz < tiles_z; ++tz)
            tiles.emplace_back(WaterTileKey{tx, tz}, random_mask(seed, height));
    WaterColumns model = mask_model(tiles, 0, height);
    set_links(model, neighbour_links(model));
    for (std::size_t s = 0; s < lists(model).segments.size(); ++s) {
        const double span = double(lists(model).segments[s].top - lists(model).segments[s].floor);
        lists(model).volumes[s] = double(quarn_core::splitmix_next(seed) % 1000) / 1000.0 * span * 1.1;
        lists(model).surface_caps[s] = float(lists(model).segments[s].top) + float(quarn_core::splitmix_next(seed) % 3);
    }
    for (float& flow : lists(model).flows)
        flow = (float(quarn_core::splitmix_next(seed) % 2001) - 1000.0f) / 500.0f;
    activate_all(model);
    if (sleepy) {
        for (std::uint32_t r = 2; r < lists(model).regions.size(); r += 3) {
            WaterRegion& region = lists(model).regions[r];
            region.awake = false;
            region.asleep = true;
            for (std::uint32_t s = region.segment_start; s < region.segment_end; ++s)
                lists(model).work.segment_frozen[s] = 1;
            lists(model).work.frozen_ranges.emplace_back(region.segment_start, region.segment_end);
        }
        for (const SegmentLink& l : lists(model).links) {
            const bool asleep_a = lists(model).regions[l.region_a].asleep, asleep_b = lists(model).regions[l.region_b].asleep;
            if (asleep_a != asleep_b)
                lists(model).work.boundary_pairs.emplace_back(asleep_a ? l.segment_a : l.segment_b, asleep_a ? l.region_a : l.region_b);
        }
    }
    return model;
}

/// A lake over rolling ground: tiles_x x tiles_z tiles of height 32 with ground 4..20 cells high,
/// a roofed cave pocket in every 16th column, water standing near level 14 (so some columns are
/// dry, some deep) with small random ripples and flows, everything active. What a step meets in a
/// world, unlike the white noise of random_model.
inline WaterColumns lake_model(std::uint64_t seed, std::int32_t tiles_x, std::int32_t tiles_z) {
    constexpr std::size_t h = 32;
    std::vector<std::pair<WaterTileKey, std::vector<std::uint8_t>>> tiles;
    for (std::int32_t tx = 0; tx < tiles_x; ++tx)
        for (std::int32_t tz = 0; tz < tiles_z; ++tz) {
            std::vector<std::uint8_t> mask(h * kTileColumns, 0);
            for (std::size_t z = 0; z < 32; ++z)
                for (std::size_t x = 0; x < 32; ++x) {
                    const double gx = double(tx * 32 + std::int32_t(x)), gz = double(tz * 32 + std::int32_t(z));
                    const auto ground = std::size_t(12.0 + 8.0 * std::sin(gx * 0.09) * std::cos(gz * 0.07));
                    for (std::size_t y = 0; y < ground; ++y)
                        mask[(z * h + y) * 32 + x] = 1;
                    if ((x * 7 + z * 3) % 16 == 0 && ground + 4 < h)
                        mask[(z * h + ground + 3) * 32 + x] = 1;
                }
            tiles.emplace_back(WaterTileKey{tx, tz}, std::move(mask));
        }
    WaterColumns model = mask_model(tiles, 0, std::int32_t(h));
    set_links(model, neighbour_links(model));
    for (std::size_t s = 0; s < lists(model).segments.size(); ++s) {
        const ColumnSegment& segment = lists(model).segments[s];
        const double ripple = double(quarn_core::splitmix_next(seed) % 100) / 1000.0;
        lists(model).volumes[s] = std::clamp(14.0 + ripple - double(segment.floor), 0.0, double(segment.top - segment.floor));
        lists(model).surface_caps[s] = float(segment.top) + 1.0f;
    }
    for (float& flow : lists(model).flows)
        flow = (float(quarn_core::splitmix_next(seed) % 201) - 100.0f) / 1000.0f;
    activate_all(model);
    return model;
}

/// A terrain of hand-made tile masks over one height range; tiles without a mask are unavailable.
/// Tests change the masks between model calls, never during one.
class MaskTerrain final : public WaterTerrain {
public:
    MaskTerrain(std::int32_t bottom, std::int32_t top) : m_bottom(bottom), m_top(top) {}
    std::pair<std::int32_t, std::int32_t> height_range() const override { return {m_bottom, m_top}; }
    std::optional<TileSolidMask> tile_columns(std::int32_t x, std::int32_t z) const override {
        const auto it = masks.find(WaterTileKey{x, z});
        if (it == masks.end())
            return std::nullopt;
        return it->second;
    }
    std::int32_t height() const { return m_top - m_bottom; }
    std::map<WaterTileKey, TileSolidMask> masks;

private:
    std::int32_t m_bottom;
    std::int32_t m_top;
};

/// A tile mask whose cell (x, y - bottom, z) is solid when solid(x, row, z) says so (row from 0).
inline TileSolidMask tile_mask(std::int32_t height, const std::function<bool(int, int, int)>& solid) {
    TileSolidMask mask(std::size_t(height) * kTileColumns, 0);
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 32; ++x)
                mask[(std::size_t(z) * std::size_t(height) + std::size_t(y)) * 32 + std::size_t(x)] =
                    solid(x, y, z) ? 1 : 0;
    return mask;
}

/// Flat ground: rows below `ground` solid.
inline TileSolidMask flat_mask(std::int32_t height, int ground) {
    return tile_mask(height, [ground](int, int y, int) { return y < ground; });
}

/// A pond fed by a stream over tiles_x x tiles_z tiles of height 32: the ground falls from 14 cells
/// at x = 0 to 4 at the far end, with a basin dug into the last half; water stands 10 cells deep
/// in the first tile column (the source of the stream) and 3 cells in the basin. Allocated,
/// linked, every region awake.
inline WaterColumns stream_pond(std::int32_t tiles_x, std::int32_t tiles_z, const WaterColumnsConfig& cfg) {
    auto terrain = std::make_shared<MaskTerrain>(0, 32);
    const double length = double(tiles_x) * 32.0;
    const auto ground = [&](std::int64_t x, std::int64_t z) {
        const double fall = 14.0 - 10.0 * double(x) / length;
        const double dx = double(x) - length * 0.75, dz = double(z) - double(tiles_z) * 16.0;
        const double basin = std::max(0.0, 4.0 - (dx * dx + dz * dz) / 200.0);
        return std::max(1, int(fall - basin));
    };
    std::vector<WaterTileKey> keys;
    for (std::int32_t tx = 0; tx < tiles_x; ++tx)
        for (std::int32_t tz = 0; tz < tiles_z; ++tz) {
            terrain->masks[{tx, tz}] = tile_mask(32, [&](int x, int y, int z) {
                return y < ground(std::int64_t{tx} * 32 + x, std::int64_t{tz} * 32 + z);
            });
            keys.push_back({tx, tz});
        }
    WaterColumns model = WaterColumns::create(terrain, cfg);
    model.allocate_tiles(keys, {});
    for (std::uint32_t r = 0; r < lists(model).regions.size(); ++r)
        for (std::uint32_t c = 0; c < kTileColumns; ++c) {
            const auto [x, z] = column_of(model, r, c);
            const std::uint32_t s = lists(model).column_offsets[r * kTileColumns + c];
            const double depth = x < 32 ? 10.0 : (double(x) > length * 0.5 ? 3.0 : 0.0);
            lists(model).volumes[s] = depth;
        }
    for (WaterRegion& r : lists(model).regions)
        r.awake = true;
    lists(model).lists_dirty = true;
    return model;
}

} // namespace fluid_fixtures
