// Publishing a coarse model (one water column per w x w terrain cells) per terrain cell: surfaces
// and flows interpolated bilinearly from the neighbouring coarse columns, fitted to the real
// terrain-cell floors, with water spilling into the edges of dry coarse columns.

#include <quarn_sim/water/column_water.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_fluid/columns/water_lod.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace {

using quarn_fluid::columns::ColumnSpan;
using FineSpans = std::vector<std::vector<ColumnSpan>>;

// Surface and floor are absolute heights in cells, not depths. Entries from outside the tile start
// with zero flow, which is filled in after the hash test.
struct SurfaceEntry {
    double surface = 0.0;
    float flow_x = 0.0f;
    float flow_z = 0.0f;
    double floor = 0.0;
};

// A 64-bit hash fed with one value at a time (splitmix finaliser over the running state).
class ContentHash {
public:
    // The running state is mixed into each step, so the result depends on the order of the values
    // as well as on the values. Changing the feeding order changes every hash.
    void feed(std::uint64_t value) { m_state = quarn_core::splitmix(m_state ^ value); }
    void feed_signed(std::int64_t value) { feed(static_cast<std::uint64_t>(value)); }
    std::uint64_t value() const { return m_state; }

private:
    std::uint64_t m_state = 0x243F6A8885A308D3ull;
};

// Wraps modulo 2^32 instead of clamping: 2147483648 becomes -2147483648.
std::int32_t wrap_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); }

// One coarse tile spans w by w terrain tiles. With w = 4, coarse x 3 and i 2 give terrain tile x
// 14, and coarse x -1 starts at -4. The product is formed in 64 bits before it is wrapped.
WaterTileKey fine_tile_of(WaterTileKey coarse, std::uint32_t w, std::uint32_t i, std::uint32_t j) {
    return {wrap_i32(std::int64_t{coarse.x} * w + i), wrap_i32(std::int64_t{coarse.z} * w + j)};
}

// The entry nearest to s0 among those within one cell of it (the earlier on a tie).
const SurfaceEntry* nearest_entry(const std::vector<SurfaceEntry>* entries, double s0) {
    if (entries == nullptr)
        return nullptr;
    const SurfaceEntry* best = nullptr;
    double best_distance = 0.0;
    for (const SurfaceEntry& e : *entries) {
        const double d = std::fabs(e.surface - s0);
        // The negated form also rejects NaN. A distance of exactly 1 is already too far.
        if (!(d < 1.0))
            continue;
        if (best == nullptr || d < best_distance) {
            best = &e;
            best_distance = d;
        }
    }
    return best;
}

} // namespace

// Each call counts as one publication, and the tile's detail tier decides whether it takes part in
// this one. Tiles held back wait in state.deferred and are considered again next time, even if
// they haven't changed since.
std::vector<WaterTileKey> defer_by_detail(WaterState& state, std::span<const WaterTileKey> changed) {
    const std::uint64_t n = ++state.publication_count;
    // The old set is moved out first because consider inserts into state.deferred while the
    // waiting tiles are being walked.
    const std::set<WaterTileKey> waiting = std::exchange(state.deferred, {});
    std::vector<WaterTileKey> publish;
    const auto consider = [&](WaterTileKey t) {
        if (quarn_fluid::columns::WaterLod::publishes(state.model.lod_tier(t.x, t.z), n))
            publish.push_back(t);
        else
            state.deferred.insert(t);
    };
    for (const WaterTileKey t : changed)
        consider(t);
    for (const WaterTileKey t : waiting)
        consider(t);
    // A tile that both changed and was waiting is added twice, so duplicates are removed after
    // sorting.
    std::sort(publish.begin(), publish.end());
    publish.erase(std::unique(publish.begin(), publish.end()), publish.end());
    return publish;
}

// Loads the terrain spans under the given coarse tiles. coarse_region_output reads this cache but
// can't fill it, so this has to run first for the output to follow the real floors.
void fill_fine_cache(const ColumnWaterShared& shared, WaterState& state, std::span<const WaterTileKey> tiles) {
    if (!state.fine_terrain)
        return;
    const std::uint32_t w = shared.column_width;
    std::set<WaterTileKey> wanted;
    for (const WaterTileKey t : tiles)
        for (std::uint32_t j = 0; j < w; ++j)
            for (std::uint32_t i = 0; i < w; ++i) {
                const WaterTileKey fine = fine_tile_of(t, w, i, j);
                if (!state.fine_cache.contains(fine))
                    wanted.insert(fine);
            }
    const std::vector<WaterTileKey> list(wanted.begin(), wanted.end());
    const auto& terrain = *state.fine_terrain;
    const auto [bottom, top] = terrain.height_range();
    // The jobs write nothing but their own result. The shared cache is changed afterwards in the
    // plain loop, so the map needs no lock.
    auto results = quarn_jobs::current_executor().map_collect(list.size(), 1, [&](std::size_t i) {
        std::shared_ptr<const FineSpans> spans;
        if (const auto mask = terrain.tile_columns(list[i].x, list[i].z))
            spans = std::make_shared<const FineSpans>(quarn_fluid::columns::tile_column_spans(*mask, bottom, top));
        return spans;
    });
    // Tiles without a terrain mask give a null result and are not cached, so a later call asks for
    // them again.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (results[i])
            state.fine_cache.emplace(list[i], std::move(results[i]));
}

// Returns the content hash, with no regions when it equals the previous one. Otherwise it returns
// one region for each of the w by w terrain tiles under the coarse tile.
std::pair<std::uint64_t, std::optional<std::vector<RegionSpans>>>
coarse_region_output(const ColumnWaterShared& shared, const WaterState& state, WaterTileKey tile,
                     std::optional<std::uint64_t> previous_hash) {
    const std::uint32_t w = shared.column_width;
    QUARN_EXPECT(w >= 2 && w <= 32, "coarse column width is between 2 and 32");
    // Number of coarse columns along one side of a terrain tile. With w = 4 it is 8, and each of
    // those columns is 4 terrain cells wide.
    const std::uint32_t per_fine = 32 / w;
    const WaterColumns& model = state.model;
    const std::int64_t x0 = std::int64_t{tile.x} * 32, z0 = std::int64_t{tile.z} * 32;

    ContentHash hash;
    for (const auto& s : model.tile_wet_spans(tile.x, tile.z, 1e-6)) {
        hash.feed(s.column);
        hash.feed_signed(s.floor);
        // Volumes are rounded to 1/128 so that tiny movements don't cause a new publication: 0.5
        // and 0.502 both give 64.
        hash.feed_signed(detail::saturating_i64(std::round(s.volume * 128.0)));
    }
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<SurfaceEntry>> ring;
    std::set<std::pair<std::int64_t, std::int64_t>> visited_ring;
    // Walks the border one column outside the tile, since interpolation at the edge needs those
    // neighbours. The four sides overlap at the corners, and visited_ring stops a corner's entries
    // from being added and hashed twice. That leaves 132 positions.
    for (std::int64_t k = -1; k <= 32; ++k)
        for (const auto& position : {std::pair{x0 - 1, z0 + k}, std::pair{x0 + 32, z0 + k}, std::pair{x0 + k, z0 - 1},
                                    std::pair{x0 + k, z0 + 32}}) {
            if (!visited_ring.insert(position).second)
                continue;
            for (const auto& segment : model.column_segments(position.first, position.second)) {
                if (!(segment.volume > 1e-6))
                    continue;
                const SurfaceEntry entry{segment.water + double(segment.floor), 0.0f, 0.0f, double(segment.floor)};
                ring[position].push_back(entry);
                hash.feed_signed(position.first);
                hash.feed_signed(position.second);
                hash.feed_signed(detail::saturating_i64(std::round(entry.surface * 128.0)));
                hash.feed_signed(segment.floor);
            }
        }
    const std::uint64_t content = hash.value();
    if (previous_hash && *previous_hash == content)
        return {content, std::nullopt};

    const auto details = model.tile_span_details(tile.x, tile.z, 1e-6);
    std::vector<std::vector<SurfaceEntry>> wet(quarn_fluid::columns::kTileColumns);
    // The volume is capped at the height of the span, so an overfull column ends at its top:
    // volume 2.5 in a span of height 2 on floor 10 gives surface 12.
    for (const auto& d : details)
        wet[d.column].push_back({std::min(d.volume, double(d.height)) + double(d.floor), d.flow_x, d.flow_z, double(d.floor)});

    const double column_metres = 0.25 * double(w);
    // Flow is looked up after the hash test, so an unchanged tile skips this work. The sample
    // point is the middle of the column, halfway between floor and surface: floor 8 and surface 10
    // give 9 cells, or 2.25 metres.
    for (auto& [position, entries] : ring)
        for (SurfaceEntry& e : entries) {
            const auto flow = model.flow_at((double(position.first) + 0.5) * column_metres,
                                            ((e.surface - e.floor) * 0.5 + e.floor) * 0.25,
                                            (double(position.second) + 0.5) * column_metres);
            e.flow_x = flow ? flow->x : 0.0f;
            e.flow_z = flow ? flow->z : 0.0f;
        }

    // Takes coordinates relative to the tile, from -1 to 32. A dry column inside the tile gives an
    // empty list, while a dry one outside gives null, so callers must handle both.
    const auto entries_at = [&](std::int64_t px, std::int64_t pz) -> const std::vector<SurfaceEntry>* {
        if (px >= 0 && px < 32 && pz >= 0 && pz < 32)
            return &wet[std::size_t(pz * 32 + px)];
        const auto found = ring.find({x0 + px, z0 + pz});
        return found == ring.end() ? nullptr : &found->second;
    };

    const std::uint32_t fine_count = w * w;
    std::vector<std::vector<WaterSpan>> fine(fine_count);
    // Borrowed pointers into state.fine_cache, which stays unchanged during this call. Null means
    // that no terrain spans are cached for that tile.
    std::vector<const FineSpans*> caches(fine_count, nullptr);
    for (std::uint32_t j = 0; j < w; ++j)
        for (std::uint32_t i = 0; i < w; ++i)
            if (const auto found = state.fine_cache.find(fine_tile_of(tile, w, i, j)); found != state.fine_cache.end())
                caches[j * w + i] = found->second.get();
    const auto fine_number = [&](std::uint32_t cx, std::uint32_t cz) { return (cz / per_fine) * w + cx / per_fine; };
    // Index of a terrain cell within its own terrain tile, in rows of 32. With w = 4, coarse
    // column (9, 0) lies in terrain tile 1, and its cell (2, 0) has index (9 % 8) * 4 + 2 = 6.
    const auto cell_column = [&](std::uint32_t cx, std::uint32_t cz, std::uint32_t fx, std::uint32_t fz) {
        return static_cast<std::uint16_t>(((cz % per_fine) * w + fz) * 32 + (cx % per_fine) * w + fx);
    };

    // Wet coarse columns: the bilinear surface and flow of each terrain-cell column.
    for (const auto& d : details) {
        const std::uint32_t cx = d.column & 31, cz = d.column >> 5;
        const double s0 = std::min(d.volume, double(d.height)) + double(d.floor);
        const float f0x = d.flow_x, f0z = d.flow_z;
        struct Corner {
            double s;
            float fx, fz;
        };
        // Quadrant index: (dz > 0) * 2 + (dx > 0); corners A (along x), B (along z), D (diagonal).
        std::array<std::array<Corner, 3>, 4> quadrants{};
        // Gathers the three neighbours for each of the four directions once per coarse column, so
        // the cell loop below just picks a quadrant.
        for (int q = 0; q < 4; ++q) {
            const int dx = (q & 1) ? 1 : -1, dz = (q & 2) ? 1 : -1;
            const SurfaceEntry* a = nearest_entry(entries_at(std::int64_t{cx} + dx, cz), s0);
            const SurfaceEntry* b = nearest_entry(entries_at(cx, std::int64_t{cz} + dz), s0);
            const SurfaceEntry* dd = nearest_entry(entries_at(std::int64_t{cx} + dx, std::int64_t{cz} + dz), s0);
            // Without a matching neighbour the column's own surface and flow stand in, which keeps
            // the water level towards that side.
            const Corner ca = a ? Corner{a->surface, a->flow_x, a->flow_z} : Corner{s0, f0x, f0z};
            const Corner cb = b ? Corner{b->surface, b->flow_x, b->flow_z} : Corner{s0, f0x, f0z};
            // A missing diagonal is continued as a plane through the other three corners: with s0
            // 10 and sides 10.5 and 9.75 it becomes 10.25.
            const Corner cd = dd ? Corner{dd->surface, dd->flow_x, dd->flow_z}
                                 : Corner{ca.s + cb.s - s0, ca.fx + cb.fx - f0x, ca.fz + cb.fz - f0z};
            quadrants[std::size_t(q)] = {ca, cb, cd};
        }
        const std::uint32_t number = fine_number(cx, cz);
        const FineSpans* cache = caches[number];
        for (std::uint32_t fz = 0; fz < w; ++fz)
            for (std::uint32_t fx = 0; fx < w; ++fx) {
                // Offset of the cell centre from the centre of the coarse column, in coarse
                // widths. With w = 4 the four cells lie at -0.375, -0.125, 0.125 and 0.375. The
                // sign picks the quadrant and the size gives the weight.
                const double tx = (double(fx) + 0.5) / double(w) - 0.5;
                const double tz = (double(fz) + 0.5) / double(w) - 0.5;
                const auto& [ca, cb, cd] = quadrants[std::size_t((tz > 0.0 ? 2 : 0) + (tx > 0.0 ? 1 : 0))];
                const double u = std::fabs(tx), v = std::fabs(tz);
                // The four weights add up to 1. At u = v = 0.25 they are 0.5625 for the own
                // column, 0.1875 for each side and 0.0625 for the diagonal.
                const double s = (1 - v) * (1 - u) * s0 + (1 - v) * u * ca.s + v * (1 - u) * cb.s + v * u * cd.s;
                const float uf = float(u), vf = float(v);
                const float flow_x = (1 - vf) * (1 - uf) * f0x + (1 - vf) * uf * ca.fx + vf * (1 - uf) * cb.fx + vf * uf * cd.fx;
                const float flow_z = (1 - vf) * (1 - uf) * f0z + (1 - vf) * uf * ca.fz + vf * (1 - uf) * cb.fz + vf * uf * cd.fz;
                const std::uint16_t column = cell_column(cx, cz, fx, fz);
                // The coarse span serves as floor and top when no terrain spans are cached.
                std::int32_t floor = d.floor, top = d.floor + d.height;
                if (cache != nullptr) {
                    const auto& spans = (*cache)[column];
                    // Looks for the air span that holds the interpolated surface. If that height
                    // is inside solid ground here, the cell gets no water.
                    const auto hit = std::find_if(spans.begin(), spans.end(), [&](const ColumnSpan& c) {
                        return double(c.floor) < s && s <= double(c.top);
                    });
                    if (hit == spans.end())
                        continue;
                    floor = hit->floor;
                    top = hit->top;
                }
                const std::uint16_t code = depth_code(std::min(s - double(floor), double(top) - double(floor)));
                if (code != 0)
                    fine[number].push_back({floor, top, column, code, quarn_protocol::pack_i8x2_sixteenths(flow_x, flow_z)});
            }
    }

    // Dry coarse columns: water spills from wet edge neighbours into terrain-cell columns whose air
    // starts at most a cell below the neighbour's floor.
    std::vector<std::uint8_t> visited(std::size_t(w) * w);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    for (std::uint32_t c = 0; c < quarn_fluid::columns::kTileColumns; ++c) {
        if (!wet[c].empty())
            continue;
        const std::uint32_t cx = c & 31, cz = c >> 5;
        const std::uint32_t number = fine_number(cx, cz);
        const FineSpans* cache = caches[number];
        // Spilling depends on the real floors, so a dry column without cached terrain stays dry.
        if (cache == nullptr)
            continue;
        for (const auto& [dx, dz] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
            const auto* neighbour = entries_at(std::int64_t{cx} + dx, std::int64_t{cz} + dz);
            if (neighbour == nullptr)
                continue;
            for (const SurfaceEntry& entry : *neighbour) {
                // Each neighbouring surface gets its own flood fill, as a different height can
                // reach different cells and spans.
                std::fill(visited.begin(), visited.end(), 0);
                stack.clear();
                for (std::uint32_t k = 0; k < w; ++k) {
                    // Starts from the row of w cells that touch the neighbour: a neighbour at
                    // lower x seeds fx = 0, and one at higher x seeds fx = w - 1.
                    if (dx != 0)
                        stack.emplace_back(dx < 0 ? 0 : w - 1, k);
                    else
                        stack.emplace_back(k, dz < 0 ? 0 : w - 1);
                }
                while (!stack.empty()) {
                    const auto [fx, fz] = stack.back();
                    stack.pop_back();
                    if (visited[fz * w + fx])
                        continue;
                    const std::uint16_t column = cell_column(cx, cz, fx, fz);
                    const auto& spans = (*cache)[column];
                    // For a neighbour with floor 10 and surface 11.5, the span must start from 9
                    // up to below 11.5 and reach at least 11.5. The lower bound keeps water from
                    // filling a deep pit next to the edge.
                    const auto hit = std::find_if(spans.begin(), spans.end(), [&](const ColumnSpan& s) {
                        return double(s.floor) < entry.surface && double(s.floor) >= entry.floor - 1.0 &&
                               entry.surface <= double(s.top);
                    });
                    if (hit == spans.end())
                        continue;
                    // Cells are marked just when water enters them. A blocked cell may be tested
                    // again from another side, with the same result.
                    visited[fz * w + fx] = 1;
                    const std::uint16_t code = depth_code(entry.surface - double(hit->floor));
                    if (code != 0)
                        fine[number].push_back({hit->floor, hit->top, column, code, 0});
                    // Spreads to the four side neighbours within this coarse column, so water
                    // reaches a cell just through connected open cells. The coordinates are
                    // unsigned, so the test for 0 must come before the subtraction.
                    if (fx > 0)
                        stack.emplace_back(fx - 1, fz);
                    if (fx + 1 < w)
                        stack.emplace_back(fx + 1, fz);
                    if (fz > 0)
                        stack.emplace_back(fx, fz - 1);
                    if (fz + 1 < w)
                        stack.emplace_back(fx, fz + 1);
                }
            }
        }
    }

    std::vector<RegionSpans> out;
    out.reserve(fine_count);
    for (std::uint32_t j = 0; j < w; ++j)
        for (std::uint32_t i = 0; i < w; ++i) {
            auto& spans = fine[j * w + i];
            // Several surfaces can reach the same terrain span, from layers of one coarse column
            // or from different neighbours. The stable sort keeps them in the order they were
            // added, so the duplicate removal below keeps the first.
            std::stable_sort(spans.begin(), spans.end(), [](const WaterSpan& a, const WaterSpan& b) {
                return std::pair(a.column, a.floor) < std::pair(b.column, b.floor);
            });
            spans.erase(std::unique(spans.begin(), spans.end(),
                                    [](const WaterSpan& a, const WaterSpan& b) {
                                        return a.column == b.column && a.floor == b.floor;
                                    }),
                        spans.end());
            // A terrain tile without water still gets an entry, with its spans unset, so the
            // result has w * w entries in row order.
            RegionSpans entry{fine_tile_of(tile, w, i, j), std::nullopt, tile};
            if (!spans.empty())
                entry.spans = std::move(spans);
            out.push_back(std::move(entry));
        }
    return {content, std::move(out)};
}

} // namespace quarn_sim::column_water
