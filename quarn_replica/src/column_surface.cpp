/*
 * Keeps water heights in tiles of 32 by 32 quarter-metre columns and draws them into a square
 * field around a centre point. An update replaces one slice of a tile's targets and publishes the
 * tile to a shared map under its lock. `animate` then eases the displayed heights towards the
 * targets, copies each tile still in motion into the field and smooths around it. `recentre` moves
 * the field's window and refills it from the stored tiles. Smoothing reads the copied heights, so
 * copying comes first. Height queries read the shared map and so see targets, not the eased
 * heights.
 */
#include <quarn_replica/column_surface.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_replica {
namespace {

using quarn_core::floor_div;

// The mark for a column without water, in tiles and field alike. Code tests it through `wet`, not
// by equality.
constexpr float kDry = quarn_render::kNoWaterHeight;
constexpr std::int64_t kTileEdge = 32;

// The comparison is strict, so a height equal to the floor value is dry, and so is NaN.
bool wet(float height) { return height > quarn_render::kWaterHeightFloor; }

// Columns are 0.25 m wide. Flooring instead of truncating keeps negative positions in the right
// column: -0.1 m gives floor(-0.4) = -1, not 0. Positions beyond the i64 range saturate, which the
// later arithmetic on origins has to allow for.
std::int64_t column_of(double metres) { return quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * metres)); }

// One axis of a separable five by five filter: the row pass and the column pass each apply these
// weights. They are not normalised, since the result is divided by the weight of the wet columns
// actually found.
constexpr float kSmoothWeights[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};

// The row pass of one column: the weighted sum of the wet heights among the five around it in
// its row, and their weight.
void row_tap_sums(const float* row, std::int64_t size, std::int64_t x, float& sum_out, float& weight_out) {
    float sum = 0.0f;
    float weight = 0.0f;
    for (std::int64_t d = -2; d <= 2; ++d) {
        const std::int64_t sx = x + d;
        // Dry columns and those outside the field add neither height nor weight, so a shore does
        // not pull the average down. With only the centre wet at height 2, the sum is 12 and the
        // weight 6.
        if (sx < 0 || sx >= size || !wet(row[sx]))
            continue;
        sum += kSmoothWeights[d + 2] * row[sx];
        weight += kSmoothWeights[d + 2];
    }
    sum_out = sum;
    weight_out = weight;
}

struct Span1d {
    std::int64_t begin = 0;
    std::int64_t end = 0; ///< exclusive
    bool empty() const { return end <= begin; }
};

// The result can end before it begins when the range misses the window: -38 to -2 in a window of
// 64 gives 0 to -2. `empty` counts that as empty, so callers must test it before they use the
// difference as a width.
Span1d clip(std::int64_t begin, std::int64_t end, std::int64_t size) {
    return {std::max<std::int64_t>(begin, 0), std::min<std::int64_t>(end, size)};
}

/// The window column of a tile's first column, none when the tile (with the smoothing's margin
/// of 4) is outside a window of `size`: a saturated origin is far from every i32 tile, and the
/// difference does not fit i64.
std::optional<std::int64_t> tile_offset(std::int32_t tile, std::int64_t origin, std::int64_t size) {
    const quarn_core::i128 offset = quarn_core::i128{kTileEdge} * tile - origin;
    // This is a coarse test: an offset of -36 still passes although neither the tile nor its
    // smoothed border reaches the window. The callers' `clip` then yields an empty span.
    if (offset < -(kTileEdge + 4) || offset > size + 4)
        return std::nullopt;
    return static_cast<std::int64_t>(offset);
}

// A tile's first column in the window with this origin, or none when the tile lies wholly outside it.
std::optional<std::array<std::int64_t, 2>> tile_corner(std::int32_t tile_x, std::int32_t tile_z,
                                                       const std::array<std::int64_t, 2>& origin, std::int64_t size) {
    const auto x0 = tile_offset(tile_x, origin[0], size);
    const auto z0 = tile_offset(tile_z, origin[1], size);
    if (!x0 || !z0)
        return std::nullopt;
    return std::array<std::int64_t, 2>{*x0, *z0};
}

} // namespace

std::size_t WaterTileKeyHash::operator()(const WaterTileKey& key) const noexcept {
    // Both coordinates go through u32 first. Otherwise a negative z would sign-extend and
    // overwrite the half that holds x.
    const std::uint64_t packed =
        (std::uint64_t{static_cast<std::uint32_t>(key.x)} << 32) | static_cast<std::uint32_t>(key.z);
    std::uint64_t h = packed * 0x9E3779B97F4A7C15ULL;
    // Folds the high half into the low one, because the multiplication carries differences upwards
    // only and x would otherwise not reach the low bits at all.
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// The window has no origin yet, so tiles can be stored and animated at once, but nothing is
// written to the field before the first `recentre`.
ColumnSurfaces ColumnSurfaces::create(Instant now) {
    ColumnSurfaces surfaces;
    surfaces.m_created_at = now;
    surfaces.m_shared = std::make_shared<SharedSurfaces>();
    surfaces.m_field = quarn_render::WaterField::create({0.0f, 0.0f}, 0.25f, surfaces.m_window_size);
    return surfaces;
}

// Drops the window but keeps the tiles: the next `recentre` finds no origin, always places a new
// window and copies the stored tiles into it. A side of 0 becomes 1.
void ColumnSurfaces::set_field_size(std::uint32_t view_cells, std::uint32_t side) {
    m_window_size = std::max<std::uint32_t>(side, 1);
    m_recentre_margin = view_cells;
    m_field = quarn_render::WaterField::create({0.0f, 0.0f}, 0.25f, m_window_size);
    m_window_origin.reset();
    m_changed_rects.clear();
    m_field_replaced = false;
}

double ColumnSurfaces::seconds_since_creation(Instant now) const {
    return std::chrono::duration<double>(now - m_created_at).count();
}

// Replaces one slice as a whole: a column of the slice that no entry names becomes dry. Old and
// new targets are compared per column to set the displayed height and agitation before the new
// targets are stored.
void ColumnSurfaces::apply_update(std::int32_t tile_x, std::int32_t tile_z, std::uint8_t slice,
                                  std::span<const WaterColumnEntry> entries, Instant now) {
    if (slice > 7)
        return;
    const std::size_t start = kSliceColumns * slice;
    const std::size_t end = start + kSliceColumns;
    const double now_s = seconds_since_creation(now);
    const WaterTileKey key{tile_x, tile_z};
    auto found = m_tiles.find(key);
    // Drying a slice of an unknown tile changes nothing, so no all-dry tile is created for it.
    if (entries.empty() && found == m_tiles.end())
        return;

    // Starts from the tile's present columns so that its other slices survive. The shared map
    // receives the whole tile, not just the slice.
    SurfaceColumns next;
    if (found != m_tiles.end()) {
        next.target = found->second.target;
        next.floor = found->second.floor;
        next.flow = found->second.flow;
    } else {
        next.target.fill(kDry);
        next.floor.fill(kDry);
    }
    std::fill(next.target.begin() + start, next.target.begin() + end, kDry);
    std::fill(next.floor.begin() + start, next.floor.begin() + end, kDry);
    std::fill(next.flow.begin() + start, next.flow.begin() + end, std::uint16_t{0});

    for (const WaterColumnEntry& entry : entries) {
        // An entry outside the named slice is ignored, as its column was not cleared above, and so
        // is one without depth.
        if (entry.column < start || entry.column >= end || entry.depth == 0)
            continue;
        // Depth counts in 1/128 of a cell and a cell is 0.25 m high: floor 10 with depth 64 gives
        // (10 + 0.5) * 0.25 = 2.625 m.
        const float surface =
            (static_cast<float>(entry.floor) + static_cast<float>(entry.depth) / 128.0f) * 0.25f;
        // Of several spans the highest surface wins, the first of equal ones stays.
        if (surface > next.target[entry.column]) {
            next.target[entry.column] = surface;
            next.floor[entry.column] = static_cast<float>(entry.floor) * 0.25f;
            next.flow[entry.column] = entry.flow;
        }
    }

    // A new tile starts dry in target and displayed height, so the loop below treats its water as
    // newly appeared and shows it at once.
    if (found == m_tiles.end()) {
        SurfaceTile tile;
        tile.key = key;
        tile.target.fill(kDry);
        tile.floor.fill(kDry);
        tile.displayed.fill(kDry);
        tile.slice_times.fill(now_s);
        found = m_tiles.emplace(key, tile).first;
    }
    // From here on `tile` still holds the old targets, which the loop below needs.
    SurfaceTile& tile = found->second;

    // Updates closer together than 0.1 s count as 0.1 s apart.
    const float interval = std::max(static_cast<float>(now_s - tile.slice_times[slice]), 0.1f);
    // Each slice has its own time, since slices are updated separately and a shared one would make
    // the interval too short.
    tile.slice_times[slice] = now_s;

    for (std::size_t c = start; c < end; ++c) {
        const float old_height = tile.target[c];
        const float new_height = next.target[c];
        // A column that dries disappears at once. Easing it would have no wet target to move
        // towards.
        if (wet(old_height) && !wet(new_height)) {
            tile.displayed[c] = kDry;
            tile.agitation[c] = 0.0f;
        } else if (wet(old_height) && wet(new_height)) {
            // A level speed of 0.15 m/s starts agitation, 0.9 m/s saturates it.
            const float speed = std::fabs(new_height - old_height) / interval;
            // The stronger of old and new agitation stays, so a slow update does not calm a column
            // early. A rise of 0.06 m within 0.1 s is 0.6 m/s and gives (0.6 - 0.15) / 0.75 = 0.6.
            // The displayed height is left alone here, for `animate` to ease.
            tile.agitation[c] = std::max(tile.agitation[c], std::clamp((speed - 0.15f) / 0.75f, 0.0f, 1.0f));
        } else if (!wet(old_height) && wet(new_height)) {
            // New water appears at its full height, as there is no earlier surface to ease from.
            // If it is more than 0.3 m deep, it starts with an agitation of at least 0.35.
            tile.displayed[c] = new_height;
            if (new_height - next.floor[c] > 0.3f)
                tile.agitation[c] = std::max(tile.agitation[c], 0.35f);
        }
    }

    {
        // Queries may hold the lock shared, so the tile is exchanged under the exclusive lock and
        // a query sees either the old tile or the new one, never a mix. `m_tiles` is not covered
        // by this lock.
        std::unique_lock guard(m_shared->lock);
        m_shared->tiles.insert_or_assign(key, next);
    }
    tile.target = next.target;
    tile.floor = next.floor;
    tile.flow = next.flow;
    // Makes `animate` visit the tile, and the flag below lets it do so even if its last step was
    // less than 1/60 s ago.
    tile.dirty = true;
    m_tiles_changed = true;
}

void ColumnSurfaces::remove_tile(std::int32_t tile_x, std::int32_t tile_z) {
    const WaterTileKey key{tile_x, tile_z};
    {
        std::unique_lock guard(m_shared->lock);
        m_shared->tiles.erase(key);
    }
    // The tile is erased before the copy, which then finds no tile and writes dry cells. Smoothing
    // afterwards also corrects the two columns around it, whose averages included the lost water.
    if (m_tiles.erase(key) != 0 && m_window_origin) {
        copy_tile_to_field(tile_x, tile_z);
        smooth_tile(tile_x, tile_z);
    }
}

void ColumnSurfaces::reset_field(std::array<std::int64_t, 2> origin) {
    // Refilled in place: a fresh 18 MiB field would fault in every page again.
    m_field.origin = {static_cast<float>(static_cast<double>(origin[0]) * 0.25),
                      static_cast<float>(static_cast<double>(origin[1]) * 0.25)};
    // Every plane is reset because `recentre` copies only the tiles that exist. Cells without a
    // tile would otherwise keep water from the old window.
    std::fill(m_field.top.begin(), m_field.top.end(), kDry);
    std::fill(m_field.bottom.begin(), m_field.bottom.end(), kDry);
    std::fill(m_field.smoothed.begin(), m_field.smoothed.end(), kDry);
    std::fill(m_field.agitation.begin(), m_field.agitation.end(), 0.0f);
    std::fill(m_field.flow.begin(), m_field.flow.end(), std::array<std::int8_t, 2>{0, 0});
}

// Forgets all water but keeps the window where it is. Returns whether a window was placed, in
// which case the whole field counts as replaced and the pending rectangles are dropped.
bool ColumnSurfaces::clear() {
    m_tiles.clear();
    {
        std::unique_lock guard(m_shared->lock);
        m_shared->tiles.clear();
    }
    std::fill(m_field.top.begin(), m_field.top.end(), kDry);
    std::fill(m_field.bottom.begin(), m_field.bottom.end(), kDry);
    std::fill(m_field.smoothed.begin(), m_field.smoothed.end(), kDry);
    std::fill(m_field.agitation.begin(), m_field.agitation.end(), 0.0f);
    std::fill(m_field.flow.begin(), m_field.flow.end(), std::array<std::int8_t, 2>{0, 0});
    m_changed_rects.clear();
    m_field_replaced = m_window_origin.has_value();
    return m_field_replaced;
}

// Moves the window only when the point comes within the margin of an edge, and returns whether it
// moved. The height argument is not used.
bool ColumnSurfaces::recentre(double x, double, double z) {
    const std::int64_t cx = column_of(x);
    const std::int64_t cz = column_of(z);
    // With a window of 256 from origin 0 and a margin of 64, columns 64 to 192 stay, while 63 and
    // 193 count as near an edge. The wide type is needed because saturated columns and origins can
    // differ by more than i64 holds.
    const auto near_edge = [&](std::int64_t c, std::int64_t origin) {
        const quarn_core::i128 low = quarn_core::i128{c} - origin;
        const quarn_core::i128 high = quarn_core::i128{origin} + m_window_size - c;
        return low < m_recentre_margin || high < m_recentre_margin;
    };
    if (m_window_origin && !near_edge(cx, (*m_window_origin)[0]) && !near_edge(cz, (*m_window_origin)[1]))
        return false;
    const auto origin_of = [&](std::int64_t c) {
        const std::int64_t half = m_window_size / 2;
        // Subtracting half the window from a column near the i64 minimum would overflow, so the
        // result stops at that minimum.
        const std::int64_t shifted = c < std::numeric_limits<std::int64_t>::min() + half ? std::numeric_limits<std::int64_t>::min() : c - half;
        // Origins lie on tile edges, so a tile's first column is at a multiple of 32 in the
        // window. With a window of 256, column 200 gives 72 and then 64, and column 8 gives -120
        // and then -128.
        return floor_div(shifted, kTileEdge) * kTileEdge;
    };
    const std::array<std::int64_t, 2> origin{origin_of(cx), origin_of(cz)};
    // After rounding to tiles the new origin can equal the old one, for instance with a margin too
    // large for the window. The refill is then skipped.
    if (m_window_origin && *m_window_origin == origin)
        return false;
    m_window_origin = origin;
    reset_field(origin);
    // Pending rectangles are in cells of the old window and would name the wrong places in the new
    // one.
    m_changed_rects.clear();
    for (const auto& [key, tile] : m_tiles)
        copy_tile_to_field(key.x, key.z);
    // A second loop, because smoothing reads up to two columns into neighbouring tiles. Those must
    // all be copied first.
    for (const auto& [key, tile] : m_tiles)
        smooth_tile(key.x, key.z);
    m_field_replaced = true;
    return true;
}

// Advances each dirty tile by the time since the last step and hands over the rectangles collected
// since the previous call, including those of `remove_tile` and `recentre`.
std::vector<ChangedRect> ColumnSurfaces::animate(double now_s) {
    double dt = now_s - m_last_animate_s;
    // A call that comes too early leaves the last time as it is, so the short spans add up until a
    // step is due. Changed tiles do not wait.
    if (!m_tiles_changed && dt < 1.0 / 60.0)
        return std::exchange(m_changed_rects, {});
    m_last_animate_s = now_s;
    m_tiles_changed = false;
    // A long pause counts as 0.25 s at most, and a time that runs backwards as no time.
    dt = std::clamp(dt, 0.0, 0.25);
    const float dtf = static_cast<float>(dt);
    // Exponential easing, so two short steps cover the same distance as one long step: after 0.15
    // s about 63% of the gap is closed. Agitation falls to about 37% in 0.7 s.
    const float k = 1.0f - quarn_core::f32::exp(-dtf / 0.15f);
    const float decay = quarn_core::f32::exp(-dtf / 0.7f);

    std::vector<WaterTileKey> listed;
    for (auto& [key, tile] : m_tiles) {
        if (!tile.dirty)
            continue;
        bool moving = false;
        std::size_t c = 0;
#if defined(__SSE2__)
        // Four columns at a time with the same operations in the same order, chosen by masks.
        const __m128 wet_above = _mm_set1_ps(quarn_render::kWaterHeightFloor);
        const __m128 settled = _mm_set1_ps(0.0015f);
        const __m128 still = _mm_set1_ps(0.002f);
        const __m128 ease = _mm_set1_ps(k);
        const __m128 fade = _mm_set1_ps(decay);
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        __m128 moved = _mm_setzero_ps();
        // There is no check for a partial group, so `kTileColumns` must be a multiple of four or
        // the last load and store would pass the end of the arrays.
        for (; c < kTileColumns; c += 4) {
            const __m128 target = _mm_loadu_ps(tile.target.data() + c);
            const __m128 shown = _mm_loadu_ps(tile.displayed.data() + c);
            const __m128 both_wet = _mm_and_ps(_mm_cmpgt_ps(target, wet_above), _mm_cmpgt_ps(shown, wet_above));
            const __m128 gap = _mm_sub_ps(target, shown);
            // Only lanes wet on both sides and more than 0.0015 apart are eased. The mask clears
            // the sign bit, which gives the absolute gap.
            const __m128 far = _mm_and_ps(both_wet, _mm_cmpgt_ps(_mm_and_ps(gap, magnitude), settled));
            const __m128 eased = _mm_add_ps(shown, _mm_mul_ps(gap, ease));
            const __m128 next = _mm_or_ps(_mm_and_ps(far, eased), _mm_andnot_ps(far, target));
            // Wet lanes take the eased height, or the target itself when close. The others keep
            // what they show.
            _mm_storeu_ps(tile.displayed.data() + c, _mm_or_ps(_mm_and_ps(both_wet, next), _mm_andnot_ps(both_wet, shown)));
            const __m128 agitation = _mm_loadu_ps(tile.agitation.data() + c);
            const __m128 stirred = _mm_cmpgt_ps(agitation, still);
            _mm_storeu_ps(tile.agitation.data() + c, _mm_and_ps(stirred, _mm_mul_ps(agitation, fade)));
            moved = _mm_or_ps(moved, _mm_or_ps(far, stirred));
        }
        moving = _mm_movemask_ps(moved) != 0;
#endif
        // Does the whole tile where the vector loop is not compiled in.
        for (; c < kTileColumns; ++c) {
            const float target = tile.target[c];
            float& shown = tile.displayed[c];
            if (wet(target) && wet(shown)) {
                if (std::fabs(target - shown) > 0.0015f) {
                    shown += (target - shown) * k;
                    moving = true;
                } else {
                    // Easing alone only approaches the target, so a small gap is closed outright.
                    // This lets the tile come to rest and be skipped.
                    shown = target;
                }
            }
            float& agitation = tile.agitation[c];
            if (agitation > 0.002f) {
                agitation *= decay;
                moving = true;
            } else {
                agitation = 0.0f;
            }
        }
        tile.dirty = moving;
        // A tile that has just come to rest is listed as well, so its final heights still reach
        // the field.
        listed.push_back(key);
    }
    if (m_window_origin) {
        // Tiles of one row share the field's rows: taken row by row, each row's pages are still
        // mapped for the next tile, where the map's order would fetch every row of every tile
        // afresh. The copies are disjoint and the smoothing of an overlap is the same from either
        // tile, so the order changes no cell.
        std::sort(listed.begin(), listed.end(), [](const WaterTileKey& a, const WaterTileKey& b) {
            return a.z != b.z ? a.z < b.z : a.x < b.x;
        });
        for (const WaterTileKey& key : listed) {
            copy_tile_to_field(key.x, key.z);
            smooth_tile(key.x, key.z);
        }
    }
    return std::exchange(m_changed_rects, {});
}

// Writes the part of the tile inside the window into the unsmoothed planes. `smooth_tile` has to
// follow, since the smoothed plane is not touched here.
void ColumnSurfaces::copy_tile_to_field(std::int32_t tile_x, std::int32_t tile_z) {
    if (!m_window_origin)
        return;
    const std::int64_t size = m_window_size;
    const auto corner = tile_corner(tile_x, tile_z, *m_window_origin, size);
    if (!corner)
        return;
    const auto [x0, z0] = *corner;
    const Span1d xs = clip(x0, x0 + kTileEdge, size);
    const Span1d zs = clip(z0, z0 + kTileEdge, size);
    if (xs.empty() || zs.empty())
        return;
    const auto found = m_tiles.find(WaterTileKey{tile_x, tile_z});
    // A missing tile is not an error: its cells are written dry, which is how `remove_tile` clears
    // them.
    const SurfaceTile* tile = found == m_tiles.end() ? nullptr : &found->second;
    for (std::int64_t z = zs.begin; z < zs.end; ++z) {
        std::int64_t x = xs.begin;
#if defined(__SSE2__)
        // Eight columns at a time where the tile exists: each plane takes the tile's value where
        // it shows water and the dry value elsewhere; the flow's two bytes are the packed u16's.
        if (tile) {
            const __m128 wet_above = _mm_set1_ps(quarn_render::kWaterHeightFloor);
            const __m128 dry = _mm_set1_ps(kDry);
            // Only full groups of eight go through the vector loop. If the window cuts a tile to
            // 20 columns, 16 are done here and 4 in the scalar loop.
            const std::int64_t vector_end = xs.begin + (xs.end - xs.begin) / 8 * 8;
            for (; x < vector_end; x += 8) {
                const std::size_t cell = static_cast<std::size_t>(z * size + x);
                // The index counts from the tile's corner, which can lie outside the window: with
                // x0 = -32 there is nothing to copy, with x0 = 224 field column 230 is tile column
                // 6.
                const std::size_t column = static_cast<std::size_t>((z - z0) * kTileEdge + (x - x0));
                __m128 shows[2];
                for (std::size_t half = 0; half < 2; ++half) {
                    const std::size_t at = 4 * half;
                    const __m128 shown = _mm_loadu_ps(tile->displayed.data() + column + at);
                    const __m128 wet_mask = _mm_cmpgt_ps(shown, wet_above);
                    const __m128 floor = _mm_loadu_ps(tile->floor.data() + column + at);
                    const __m128 agitation = _mm_loadu_ps(tile->agitation.data() + column + at);
                    _mm_storeu_ps(m_field.top.data() + cell + at,
                                  _mm_or_ps(_mm_and_ps(wet_mask, shown), _mm_andnot_ps(wet_mask, dry)));
                    _mm_storeu_ps(m_field.bottom.data() + cell + at,
                                  _mm_or_ps(_mm_and_ps(wet_mask, floor), _mm_andnot_ps(wet_mask, dry)));
                    _mm_storeu_ps(m_field.agitation.data() + cell + at, _mm_and_ps(wet_mask, agitation));
                    shows[half] = wet_mask;
                }
                // The signed pack keeps all-ones lanes as all ones at 16 bits, so two masks of
                // four floats become one mask for eight flow values.
                const __m128i lanes = _mm_packs_epi32(_mm_castps_si128(shows[0]), _mm_castps_si128(shows[1]));
                const __m128i flow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile->flow.data() + column));
                static_assert(sizeof(m_field.flow[0]) == 2, "a cell's flow is the packed u16's two bytes");
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m_field.flow.data() + cell), _mm_and_si128(lanes, flow));
            }
        }
#endif
        for (; x < xs.end; ++x) {
            const std::size_t cell = static_cast<std::size_t>(z * size + x);
            const std::size_t column = static_cast<std::size_t>((z - z0) * kTileEdge + (x - x0));
            if (tile && wet(tile->displayed[column])) {
                m_field.top[cell] = tile->displayed[column];
                m_field.bottom[cell] = tile->floor[column];
                m_field.agitation[cell] = tile->agitation[column];
                const std::uint16_t flow = tile->flow[column];
                // The low byte is the first component and the high byte the second, the same order
                // as the vector path's byte copy.
                m_field.flow[cell] = {static_cast<std::int8_t>(flow & 0xFF), static_cast<std::int8_t>(flow >> 8)};
            } else {
                m_field.top[cell] = kDry;
                m_field.bottom[cell] = kDry;
                m_field.agitation[cell] = 0.0f;
                m_field.flow[cell] = {0, 0};
            }
        }
    }
}

// Recomputes the smoothed plane for the tile and two columns around it, since a height affects
// averages up to two columns away. It runs a row pass into scratch sums and then a column pass
// over them, and records the rectangle as changed.
void ColumnSurfaces::smooth_tile(std::int32_t tile_x, std::int32_t tile_z) {
    if (!m_window_origin)
        return;
    const std::int64_t size = m_window_size;
    const auto corner = tile_corner(tile_x, tile_z, *m_window_origin, size);
    if (!corner)
        return;
    const auto [x0, z0] = *corner;
    const Span1d xs = clip(x0 - 2, x0 + kTileEdge + 2, size);
    const Span1d zs = clip(z0 - 2, z0 + kTileEdge + 2, size);
    if (xs.empty() || zs.empty())
        return;
    // The column pass needs two more rows on either side. For a tile at 32, 32 in a window of 256
    // the output covers 30 to 66 on both axes and the row pass covers rows 28 to 68.
    const Span1d rows = clip(zs.begin - 2, zs.end + 2, size);
    const std::int64_t width = xs.end - xs.begin;
    // For that tile this is 36 * 40 = 1440 entries. The buffers are members and keep their memory
    // between calls, so two calls on one object must not overlap.
    const std::size_t scratch = static_cast<std::size_t>(width * (rows.end - rows.begin));
    // Every entry is written by the row pass below.
    m_row_sums.resize(scratch);
    m_row_weights.resize(scratch);

    const float* top = m_field.top.data();
#if defined(__SSE2__)
    // Columns whose five taps all lie in the field, four at a time: a dry tap adds +0 where the
    // scalar pass skips it, which leaves the sum as it is (it starts at +0 and so never reaches
    // −0), and each lane adds its taps in the same order.
    const std::int64_t inner_begin = std::min(std::max<std::int64_t>(xs.begin, 2), xs.end);
    // In a window narrower than four columns no column has all five taps. The outer maximum then
    // keeps the range empty instead of negative: size 3 gives 2 to 2.
    const std::int64_t inner_end = std::max(inner_begin, std::min<std::int64_t>(xs.end, size - 2));
    const std::int64_t vector_end = inner_begin + (inner_end - inner_begin) / 4 * 4;
    const __m128 wet_above = _mm_set1_ps(quarn_render::kWaterHeightFloor);
#endif
    for (std::int64_t r = rows.begin; r < rows.end; ++r) {
        const float* row = top + r * size;
        float* sums = m_row_sums.data() + (r - rows.begin) * width;
        float* weights = m_row_weights.data() + (r - rows.begin) * width;
        std::int64_t x = xs.begin;
#if defined(__SSE2__)
        // Columns at the left edge lack some taps, and the vector loads would read before the row.
        for (; x < inner_begin; ++x)
            row_tap_sums(row, size, x, sums[x - xs.begin], weights[x - xs.begin]);
        for (; x < vector_end; x += 4) {
            __m128 sum = _mm_setzero_ps();
            __m128 weight = _mm_setzero_ps();
            // The five taps written out, in the loop's order.
            const auto tap = [&](std::int64_t d) {
                const __m128 height = _mm_loadu_ps(row + x + d);
                const __m128 is_wet = _mm_cmpgt_ps(height, wet_above);
                const __m128 w = _mm_set1_ps(kSmoothWeights[d + 2]);
                sum = _mm_add_ps(sum, _mm_and_ps(is_wet, _mm_mul_ps(w, height)));
                weight = _mm_add_ps(weight, _mm_and_ps(is_wet, w));
            };
            tap(-2);
            tap(-1);
            tap(0);
            tap(1);
            tap(2);
            _mm_storeu_ps(sums + (x - xs.begin), sum);
            _mm_storeu_ps(weights + (x - xs.begin), weight);
        }
#endif
        // Takes the right edge and the columns left over from the groups of four.
        for (; x < xs.end; ++x)
            row_tap_sums(row, size, x, sums[x - xs.begin], weights[x - xs.begin]);
    }
    for (std::int64_t z = zs.begin; z < zs.end; ++z) {
        float* out = m_field.smoothed.data() + z * size;
        std::int64_t x = xs.begin;
#if defined(__SSE2__)
        // Rows whose five taps all lie in the sums, four columns at a time, in the same order.
        if (z - 2 >= rows.begin && z + 2 < rows.end) {
            // Rows near the field's edge skip this block and go to the scalar loop, which leaves
            // out the missing rows.
            const std::int64_t columns_vector_end = xs.begin + width / 4 * 4;
            const float* sums = m_row_sums.data() + (z - 2 - rows.begin) * width;
            const float* weights = m_row_weights.data() + (z - 2 - rows.begin) * width;
            for (; x < columns_vector_end; x += 4) {
                __m128 sum = _mm_setzero_ps();
                __m128 weight = _mm_setzero_ps();
                const auto tap = [&](std::int64_t d) {
                    // Here `d` runs from 0 to 4, because `sums` and `weights` already start two
                    // rows above z.
                    const __m128 w = _mm_set1_ps(kSmoothWeights[d]);
                    const std::int64_t i = d * width + (x - xs.begin);
                    sum = _mm_add_ps(sum, _mm_mul_ps(w, _mm_loadu_ps(sums + i)));
                    weight = _mm_add_ps(weight, _mm_mul_ps(w, _mm_loadu_ps(weights + i)));
                };
                tap(0);
                tap(1);
                tap(2);
                tap(3);
                tap(4);
                const __m128 some = _mm_cmpgt_ps(weight, _mm_setzero_ps());
                // Lanes without any wet column divide zero by zero. The mask from the weight
                // replaces their NaN with the dry value.
                const __m128 smoothed = _mm_div_ps(sum, weight);
                _mm_storeu_ps(out + x, _mm_or_ps(_mm_and_ps(some, smoothed), _mm_andnot_ps(some, _mm_set1_ps(kDry))));
            }
        }
#endif
        for (; x < xs.end; ++x) {
            float sum = 0.0f;
            float weight = 0.0f;
            for (std::int64_t d = -2; d <= 2; ++d) {
                const std::int64_t r = z + d;
                if (r < rows.begin || r >= rows.end)
                    continue;
                const std::size_t i = static_cast<std::size_t>((r - rows.begin) * width + (x - xs.begin));
                sum += kSmoothWeights[d + 2] * m_row_sums[i];
                weight += kSmoothWeights[d + 2] * m_row_weights[i];
            }
            // A dry column within reach of water also gets a height, so the smoothed surface
            // extends past the shore. A column at 2 with one wet row neighbour at 3 gives (72 +
            // 72) / (36 + 24) = 2.4.
            out[x] = weight > 0.0f ? sum / weight : kDry;
        }
    }
    // Position and size are in window cells, not world columns, so a rectangle is valid only for
    // the current origin.
    m_changed_rects.push_back({static_cast<std::int32_t>(xs.begin), static_cast<std::int32_t>(zs.begin),
                               static_cast<std::int32_t>(width), static_cast<std::int32_t>(zs.end - zs.begin)});
}

// Takes no lock itself: the caller must hold the one that guards `tiles`. The result is the target
// height at the column, or none where it is dry, unknown or the point lies below the water's
// floor.
std::optional<WaterSample> ColumnSurfaces::height_at(const SharedSurfaces::Map& tiles, double x, double y, double z) {
    const std::int64_t cx = column_of(x);
    const std::int64_t cz = column_of(z);
    const std::int64_t tx = floor_div(cx, kTileEdge);
    const std::int64_t tz = floor_div(cz, kTileEdge);
    // Tile keys are i32. A far position must be refused, as a narrowing cast would wrap it onto
    // some other tile.
    if (tx < std::numeric_limits<std::int32_t>::min() || tx > std::numeric_limits<std::int32_t>::max() ||
        tz < std::numeric_limits<std::int32_t>::min() || tz > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const auto found = tiles.find(WaterTileKey{static_cast<std::int32_t>(tx), static_cast<std::int32_t>(tz)});
    if (found == tiles.end())
        return std::nullopt;
    // The floored tile makes the local column non-negative: x = -0.1 is column -1 in tile -1, so
    // local column 31.
    const std::size_t index = static_cast<std::size_t>((cz - tz * kTileEdge) * kTileEdge + (cx - tx * kTileEdge));
    const float target = found->second.target[index];
    // Half a cell of tolerance below the floor is allowed. The negated comparison also refuses a
    // NaN height. A point above the surface is accepted, so the caller has to compare it with the
    // returned height.
    if (!wet(target) || !(y >= static_cast<double>(found->second.floor[index]) - 0.125))
        return std::nullopt;
    const auto [flow_x, flow_z] = quarn_protocol::unpack_i8x2_sixteenths(found->second.flow[index]);
    return WaterSample{static_cast<double>(target), flow_x, flow_z};
}

// Takes the lock shared, so queries can run side by side. It must not be called while this thread
// holds the lock exclusively.
std::optional<WaterSample> ColumnSurfaces::height_at_locked(double x, double y, double z) const {
    std::shared_lock guard(m_shared->lock);
    return height_at(m_shared->tiles, x, y, z);
}

// Reads only the shared map and never the tiles being animated, so it waits for no more than a
// tile's exchange or removal.
std::optional<WaterSample> WaterQuery::sample(double x, double y, double z) const {
    std::shared_lock guard(m_shared->lock);
    return ColumnSurfaces::height_at(m_shared->tiles, x, y, z);
}

} // namespace quarn_replica
