/*
 * Keeps water fields in memory and their textures in step, along with a count of wet cells per
 * tile from which water_grid_draws makes its draws. A field goes live at once through
 * set_water_field, or is staged and uploaded some rows at a time by advance_water_field, which
 * swaps it in after the last row. Rectangle updates patch the staged field if there is one,
 * otherwise the current one, and write the field, the counts and the texture together.
 * WaterTextures guards this state with m_mutex, which the methods ending in _locked expect to be
 * held already.
 */
#include <quarn_render/water_textures.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <quarn_core/expect.hpp>

namespace quarn_render {

using namespace quarn_gpu;

namespace {

std::expected<WaterTexture, AllocationError> create_water_texture(Device& device, const char* label,
                                                                 std::uint32_t side) {
    TextureDesc desc;
    desc.label = label;
    desc.width = side;
    desc.height = side;
    // Four floats per texel, as in a WaterTexel, so texels can be uploaded as raw bytes.
    desc.format = TextureFormat::Rgba32Float;
    desc.usage = TextureUsage::CopyDst | TextureUsage::TextureBinding;
    auto made = device.try_create_texture(desc);
    if (!made)
        return std::unexpected(std::move(made.error()));
    WaterTexture t;
    t.texture = std::move(*made);
    t.view = t.texture->create_view();
    t.side = side;
    return t;
}

void upload(Device& device, const WaterTexture& target, std::uint32_t x, std::uint32_t z, std::uint32_t width,
            std::uint32_t height, std::span<const WaterTexel> texels) {
    device.write_texture({target.texture, 0, x, z}, std::as_bytes(texels), width, height);
}

void upload_rows(Device& device, const WaterTexture& target, const WaterField& field, std::uint32_t z0,
                 std::uint32_t rows) {
    // Rows go up at full width. The packed vector is a temporary that lives until the call to
    // upload returns, so the span over it stays valid.
    upload(device, target, 0, z0, field.side, rows, field.pack_rect(0, z0, field.side, rows));
}

// A cell's smoothed height changes from `was` to `now`: its tile's count of wet cells follows.
void adjust_wet(WaterTileCounts& counts, std::uint32_t cx, std::uint32_t cz, float was, float now) {
    // The change is -1, 0 or 1. Cast to unsigned, -1 becomes 4294967295, and adding that wraps to
    // one less: 5 becomes 4.
    const int change = int{water_grid_wet(now)} - int{water_grid_wet(was)};
    if (change != 0)
        counts.wet[counts.tile_of(cx, cz)] += static_cast<std::uint32_t>(change);
}

// The smoothed heights of `width` cells of row z from column x go from `was` to `now`: the wet
// counts of their tiles follow.
void add_wet_changes(WaterTileCounts& counts, std::uint32_t x, std::uint32_t z, const float* was, const float* now,
                     std::uint32_t width) {
    std::uint32_t c = 0;
    while (c < width) {
        const std::uint32_t cx = x + c;
        // Each pass covers the cells of one tile. If tiles were 8 cells wide, x = 6 and width = 5
        // would give a stretch of 2 cells up to the tile's edge and then one of 3.
        const std::uint32_t end = std::min(width, c + (kWaterGridTile - cx % kWaterGridTile));
        int change = 0;
#if defined(__SSE2__)
        // Must stay equal to the threshold in water_grid_wet, which the scalar loop uses;
        // otherwise a cell's count would depend on which loop reached it.
        const __m128 wet_above = _mm_set1_ps(-5.0e7f);  // water_grid_wet's threshold
        // Set bits of a four-lane mask, without the library call a plain popcount becomes here.
        constexpr int kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        // Counts the wet lanes after the change minus those before. Masks of 11 (three lanes) and
        // 1 (one lane) add 3 - 1 = 2.
        for (; c + 4 <= end; c += 4)
            change += kBits[_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(now + c), wet_above))] -
                      kBits[_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(was + c), wet_above))];
#endif
        for (; c < end; ++c)
            change += int{water_grid_wet(now[c])} - int{water_grid_wet(was[c])};
        counts.wet[counts.tile_of(cx, z)] += static_cast<std::uint32_t>(change);
    }
}

#if defined(__SSE2__)
// Four cells from `i` of `source` as texels at `out`, and their agitation and flow as unpacking
// the texels gives them into `field` from `o`: pack_agitation_flow and its unpacking with the
// same operations lane by lane.
void pack_four(const WaterField& source, std::size_t i, WaterField& field, std::size_t o, WaterTexel* out) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(255.0f);
    const __m128 agitation = _mm_loadu_ps(source.agitation.data() + i);
    // A NaN fails both comparisons and packs as 0, as do negatives.
    const __m128 below_one = _mm_cmplt_ps(agitation, one);
    const __m128 clamped = _mm_and_ps(_mm_cmpgt_ps(agitation, zero),
                                      _mm_or_ps(_mm_and_ps(below_one, agitation), _mm_andnot_ps(below_one, one)));
    const __m128 scaled = _mm_mul_ps(clamped, full);
    const __m128i whole = _mm_cvttps_epi32(scaled);
    // Rounds half up. A true lane is all ones, which is -1 as an integer, so subtracting the mask
    // adds one. An agitation of 0.5 scales to 127.5, is cut to 127 with 0.5 left over, and becomes
    // 128.
    const __m128 rounds_up = _mm_cmpge_ps(_mm_sub_ps(scaled, _mm_cvtepi32_ps(whole)), _mm_set1_ps(0.5f));
    const __m128i level = _mm_sub_epi32(whole, _mm_castps_si128(rounds_up));
    // The eight flow bytes x0 z0 x1 z1 … widened with their sign, −128 counting as −127.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source.flow.data() + i));
    // Unpacking a byte with itself fills both halves of a 16-bit lane, and the arithmetic shift by
    // 8 then leaves the byte with its sign extended.
    const __m128i flow = _mm_max_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8), _mm_set1_epi16(-127));
    // Each 32-bit lane holds x + 128 in its low half and z + 128 in its high half.
    const __m128i biased = _mm_add_epi16(flow, _mm_set1_epi16(128));
    // The level takes bits 0 to 7, x + 128 bits 8 to 15 and z + 128 bits 16 to 23, where the high
    // half already sits. Level 128 with a flow of 1, -1 gives 128 + 129 * 256 + 127 * 65536 =
    // 8356224.
    const __m128i packed =
        _mm_add_epi32(level, _mm_add_epi32(_mm_slli_epi32(_mm_and_si128(biased, _mm_set1_epi32(0xFFFF)), 8),
                                           _mm_and_si128(biased, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)))));
    // Stores the rounded level, 128 / 255 for an input of 0.5, so the field holds what the texture
    // holds rather than the source's finer value.
    _mm_storeu_ps(field.agitation.data() + o, _mm_div_ps(_mm_cvtepi32_ps(level), full));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(field.flow.data() + o), _mm_packs_epi16(flow, flow));
    __m128 top = _mm_loadu_ps(source.top.data() + i);
    __m128 bottom = _mm_loadu_ps(source.bottom.data() + i);
    __m128 smoothed = _mm_loadu_ps(source.smoothed.data() + i);
    // The heights are copied as they are read for the texels: a copy of its own reads them twice.
    _mm_storeu_ps(field.top.data() + o, top);
    _mm_storeu_ps(field.bottom.data() + o, bottom);
    _mm_storeu_ps(field.smoothed.data() + o, smoothed);
    // The packed number stays below 2^24, so the conversion to float is exact and unpacking
    // recovers each byte.
    __m128 number = _mm_cvtepi32_ps(packed);
    // Turns four registers of one quantity each into four of one texel each, in the order top,
    // bottom, smoothed, packed number.
    _MM_TRANSPOSE4_PS(top, bottom, smoothed, number);
    _mm_storeu_ps(out[0].data(), top);
    _mm_storeu_ps(out[1].data(), bottom);
    _mm_storeu_ps(out[2].data(), smoothed);
    _mm_storeu_ps(out[3].data(), number);
}
#endif

// The packed agitation-and-flow number as an integer: NaN and negatives give 0, values past the
// range give its maximum.
std::uint32_t saturating_u32(float v) {
    if (!(v > 0.0f))
        return 0;
    // The limit is 2^32 because a float cannot hold 4294967295, and converting a float of 2^32 or
    // more to this type is undefined.
    if (v >= 4294967296.0f)
        return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Takes texels row by row, width to a row. It checks no bounds, so the caller must have placed the
// rectangle inside the field.
void write_back(WaterField& field, WaterTileCounts& wet_tiles, std::uint32_t x, std::uint32_t z, std::uint32_t width,
                std::uint32_t height, std::span<const WaterTexel> texels) {
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t column = 0; column < width; ++column) {
            const WaterTexel& t = texels[std::size_t{row} * width + column];
            std::size_t i = field.index(x + column, z + row);
            field.top[i] = t[0];
            field.bottom[i] = t[1];
            // Must come before the smoothed height is overwritten, as the old value decides
            // whether the cell was wet.
            adjust_wet(wet_tiles, x + column, z + row, field.smoothed[i], t[2]);
            field.smoothed[i] = t[2];
            std::uint32_t u = saturating_u32(t[3]);
            // Packing a cell never gives 0, so 0 is taken as still water. Unpacking it like the
            // others would give a flow of -128 on both axes.
            if (u == 0) {
                field.agitation[i] = 0;
                field.flow[i] = {0, 0};
                continue;
            }
            field.agitation[i] = static_cast<float>(u & 255) / 255.0f;
            // Undoes the bias of 128: for 8356224 the two bytes are 129 and 127, a flow of 1, -1.
            field.flow[i] = {static_cast<std::int8_t>(static_cast<int>((u >> 8) & 255) - 128),
                             static_cast<std::int8_t>(static_cast<int>((u >> 16) & 255) - 128)};
        }
    }
}

} // namespace

// Copies a stretch of cells into field and writes their texels to out, which needs room for that
// many. The stretch must lie within both fields. The wet counts are not touched: the caller
// updates them first, while the old smoothed heights are still there.
void patch_water_cells(const WaterField& source, std::size_t from, WaterField& field, std::size_t to,
                       std::uint32_t cells, WaterTexel* out) {
    std::uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= cells; c += 4)
        pack_four(source, from + c, field, to + c, out + c);
#endif
    // Takes the cells left over from the groups of four, or all of them without SSE2, so it must
    // give the same results as pack_four.
    for (; c < cells; ++c) {
        const std::size_t i = from + c, o = to + c;
        field.top[o] = source.top[i];
        field.bottom[o] = source.bottom[i];
        field.smoothed[o] = source.smoothed[i];
        const std::uint32_t packed = pack_agitation_flow(source.agitation[i], source.flow[i][0], source.flow[i][1]);
        out[c] = {source.top[i], source.bottom[i], source.smoothed[i], static_cast<float>(packed)};
        // What unpacking the texel gives, as update_water_rect keeps it (a packed number is never 0).
        field.agitation[o] = static_cast<float>(packed & 255) / 255.0f;
        field.flow[o] = {static_cast<std::int8_t>(static_cast<int>((packed >> 8) & 255) - 128),
                         static_cast<std::int8_t>(static_cast<int>((packed >> 16) & 255) - 128)};
    }
}

WaterTileCounts WaterTileCounts::count(const WaterField& field) {
    WaterTileCounts counts;
    counts.side = field.side;
    // Rounded up, so a partial tile at the edge has its own count. With tiles of 8 cells a side of
    // 20 would give 27 / 8 = 3, the last tile 4 cells wide.
    counts.tiles_per_side = (field.side + kWaterGridTile - 1) / kWaterGridTile;
    counts.wet.assign(std::size_t{counts.tiles_per_side} * counts.tiles_per_side, 0);
    for (std::uint32_t z = 0; z < field.side; ++z) {
        const float* row = field.smoothed.data() + field.index(0, z);
        std::uint32_t* tiles = counts.wet.data() + std::size_t{z / kWaterGridTile} * counts.tiles_per_side;
        for (std::uint32_t x0 = 0; x0 < field.side; x0 += kWaterGridTile) {
            const std::uint32_t end = std::min(x0 + kWaterGridTile, field.side);
            std::uint32_t wet = 0;
            for (std::uint32_t x = x0; x < end; ++x)
                wet += water_grid_wet(row[x]) ? 1u : 0u;
            // Added rather than assigned, because a tile is met once for each cell row that
            // crosses it.
            tiles[x0 / kWaterGridTile] += wet;
        }
    }
    return counts;
}

// Appends at most one draw per row of tiles, from its first wet tile to its last, with dry tiles
// between them included. Adjacent rows with the same span merge into one taller draw.
void water_grid_draws(const WaterTileCounts& counts, std::vector<WaterGridDraw>& out) {
    const std::size_t first_draw = out.size();
    for (std::uint32_t tz = 0; tz < counts.tiles_per_side; ++tz) {
        const std::uint32_t* row = counts.wet.data() + std::size_t{tz} * counts.tiles_per_side;
        // first starts past the last tile, so it keeps that value when the row is dry.
        std::uint32_t first = counts.tiles_per_side, last = 0;
        for (std::uint32_t tx = 0; tx < counts.tiles_per_side; ++tx)
            if (row[tx] > 0) {
                first = std::min(first, tx);
                last = tx;
            }
        if (first == counts.tiles_per_side)
            continue;
        WaterGridDraw draw;
        draw.first_cell = first * kWaterGridTile;
        // The last tile is cut at the field's edge. With tiles of 8 cells and a side of 30, wet
        // tiles 1 to 3 would give first_cell 8 and min(32, 30) - 8 = 22 cells.
        draw.cells = std::min((last + 1) * kWaterGridTile, counts.side) - draw.first_cell;
        draw.first_row = tz * kWaterGridTile;
        draw.rows = std::min(kWaterGridTile, counts.side - draw.first_row);
        // Draws that were in out before this call are left alone, even if their span matches.
        if (out.size() > first_draw) {
            WaterGridDraw& before = out.back();
            if (before.first_cell == draw.first_cell && before.cells == draw.cells &&
                before.first_row + before.rows == draw.first_row) {
                before.rows += draw.rows;
                continue;
            }
        }
        out.push_back(draw);
    }
}

// The caller passes its own lock as proof, and a lock on some other mutex is refused. The
// reference must not be used after that lock is released.
WaterState& WaterTextures::state(const std::unique_lock<std::mutex>& held) {
    QUARN_EXPECT(held.owns_lock() && held.mutex() == &m_mutex, "water state read under its own lock");
    return m_state;
}

const WaterState& WaterTextures::state(const std::unique_lock<std::mutex>& held) const {
    QUARN_EXPECT(held.owns_lock() && held.mutex() == &m_mutex, "water state read under its own lock");
    return m_state;
}

void WaterTextures::set_clock(float seconds) {
    std::lock_guard guard(m_mutex);
    m_state.clock_s = seconds;
}

float WaterTextures::clock() const {
    std::lock_guard guard(m_mutex);
    return m_state.clock_s;
}

std::expected<void, AllocationError> WaterTextures::set_water_field(Device& device, const WaterField* field) {
    std::lock_guard guard(m_mutex);
    return set_field_locked(device, field);
}

// Needs m_mutex held and must not lock it again, since std::mutex is not recursive. A null field
// drops the current field, its counts and the live texture.
std::expected<void, AllocationError> WaterTextures::set_field_locked(Device& device, const WaterField* field) {
    if (field == nullptr) {
        m_state.current.reset();
        m_state.current_wet_tiles = {};
        m_state.live.reset();
        return {};
    }
    // The live texture is reused when the side matches. A new one is made before any state
    // changes, so a failed allocation leaves the old field in place.
    if (!m_state.live || m_state.live->side != field->side) {
        auto made = create_water_texture(device, "quarn-water-field", field->side);
        if (!made)
            return std::unexpected(std::move(made.error()));
        m_state.live = std::move(*made);
    }
    upload_rows(device, *m_state.live, *field, 0, field->side);
    m_state.current = *field;
    m_state.current_wet_tiles = WaterTileCounts::count(*field);
    return {};
}

// With no live field, or one of another side, there is nothing to keep showing during a gradual
// upload, so the field is set at once. Otherwise it waits in staged until advance_water_field has
// uploaded it.
std::expected<void, AllocationError> WaterTextures::stage_water_field(Device& device, WaterField field) {
    {
        std::lock_guard guard(m_mutex);
        if (!m_state.live || !m_state.current || m_state.current->side != field.side)
            return set_field_locked(device, &field);
    }
    std::lock_guard guard(m_mutex);
    std::optional<WaterTexture> texture;
    // A texture is sought in the staged field being replaced, then in the spare, and only then
    // created. It has to be moved out before the reset below destroys its holder.
    if (m_state.staged && m_state.staged->texture.side == field.side)
        texture = std::move(m_state.staged->texture);
    m_state.staged.reset();  // an earlier staged field is replaced; a texture of another side released
    if (!texture && m_state.spare && m_state.spare->side == field.side) {
        texture = std::move(m_state.spare);
        // A moved-from optional still counts as holding a value, so the spare must be cleared
        // explicitly.
        m_state.spare.reset();
    } else if (m_state.spare && m_state.spare->side != field.side) {
        m_state.spare.reset();
    }
    if (!texture) {
        auto made = create_water_texture(device, "quarn-water-field-staged", field.side);
        if (!made)
            return std::unexpected(std::move(made.error()));
        texture = std::move(*made);
    }
    // Counted before the field is moved into the staged entry on the next line.
    WaterTileCounts wet_tiles = WaterTileCounts::count(field);
    m_state.staged = StagedWaterField{std::move(field), std::move(*texture), 0, std::move(wet_tiles)};
    return {};
}

// Returns true while rows remain. A side of 100 with max_rows of 40 uploads 40, 40 and 20 rows:
// the first two calls return true, and the third swaps the field in and returns false. False also
// means that nothing was staged. A max_rows of 0 makes no progress.
bool WaterTextures::advance_water_field(Device& device, std::uint32_t max_rows) {
    std::lock_guard guard(m_mutex);
    if (!m_state.staged)
        return false;
    StagedWaterField& staged = *m_state.staged;
    std::uint32_t side = staged.field.side;
    std::uint32_t rows = std::min(side - staged.rows_done, max_rows);
    if (rows > 0)
        upload_rows(device, staged.texture, staged.field, staged.rows_done, rows);
    staged.rows_done += rows;
    if (staged.rows_done < side)
        return true;
    // The outgoing texture becomes the spare for the next staged field, so it must be moved before
    // live is overwritten. The staged entry is reset last because `staged` refers into it.
    m_state.spare = std::move(m_state.live);
    m_state.live = std::move(staged.texture);
    m_state.current = std::move(staged.field);
    m_state.current_wet_tiles = std::move(staged.wet_tiles);
    m_state.staged.reset();
    return false;
}

// A staged field comes first because it will replace the current one, and a patch made there
// survives the swap. Rows not yet uploaded are sent later from the patched field. The pointers
// lead into m_state and hold only under the lock; a null field means there is nothing to patch.
WaterTextures::PatchTarget WaterTextures::patch_target_locked() {
    if (m_state.staged)
        return {&m_state.staged->field, &m_state.staged->texture, &m_state.staged->wet_tiles};
    if (m_state.current && m_state.live)
        return {&*m_state.current, &*m_state.live, &m_state.current_wet_tiles};
    return {};
}

// Does nothing when there is no field, when the rectangle is empty or reaches outside it, or when
// the number of texels is not width * height.
void WaterTextures::update_water_rect(Device& device, std::uint32_t x, std::uint32_t z, std::uint32_t width,
                                      std::uint32_t height, std::span<const WaterTexel> texels) {
    std::lock_guard guard(m_mutex);
    const auto [field, texture, wet_tiles] = patch_target_locked();
    if (field == nullptr)
        return;
    std::uint32_t side = field->side;
    // Each bound is compared without forming x + width, which could wrap.
    if (width == 0 || height == 0 || texels.size() != std::size_t{width} * height || width > side ||
        x > side - width || height > side || z > side - height)
        return;
    write_back(*field, *wet_tiles, x, z, width, height, texels);
    upload(device, *texture, x, z, width, height, texels);
}

void WaterTextures::update_water_rects(Device& device, const WaterField& source, std::span<const WaterRect> rects) {
    std::lock_guard guard(m_mutex);
    const auto [field, texture, wet_tiles] = patch_target_locked();
    if (field == nullptr)
        return;
    const auto inside = [](std::uint32_t at, std::uint32_t size, std::uint32_t side) {
        return size > 0 && size <= side && at <= side - size;  // without forming at + size, which could wrap
    };
    for (const WaterRect& r : rects) {
        // A rectangle has the same coordinates in both fields, so it must fit the smaller one. One
        // that does not is skipped and the rest still apply.
        const std::uint32_t side = std::min(field->side, source.side);
        if (!inside(r.x, r.width, side) || !inside(r.z, r.height, side))
            continue;
        // The texels are packed straight into the device's staging copy: a rectangle of a lake is
        // a megabyte, and packing it aside first cost a tenth of the update in the copy.
        const std::size_t cells = std::size_t{r.width} * r.height;
        // The lambda captures locals by reference, so it has to run before this call returns. It
        // also patches the field and the counts, not just the texture.
        device.write_texture_filled({texture->texture, 0, r.x, r.z}, r.width, r.height, cells * sizeof(WaterTexel),
                                    [&](std::span<std::byte> staged) {
                                        auto* out = reinterpret_cast<WaterTexel*>(staged.data());
                                        for (std::uint32_t row = 0; row < r.height; ++row) {
                                            // The two positions are computed separately because
                                            // the sides may differ, which makes the same cell's
                                            // index differ too.
                                            const std::size_t from = source.index(r.x, r.z + row);
                                            const std::size_t to = field->index(r.x, r.z + row);
                                            // Must run before patch_water_cells, which overwrites
                                            // the old smoothed heights that are compared here.
                                            add_wet_changes(*wet_tiles, r.x, r.z + row, field->smoothed.data() + to,
                                                            source.smoothed.data() + from, r.width);
                                            patch_water_cells(source, from, *field, to, r.width, out);
                                            // Rows follow one another in the staging bytes without
                                            // padding, matching the size of cells *
                                            // sizeof(WaterTexel) requested above.
                                            out += r.width;
                                        }
                                    });
    }
}

} // namespace quarn_render
