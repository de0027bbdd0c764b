#pragma once
// The water field on the GPU: the live texture every scene shader reads, a field being replaced in
// the background a bounded number of rows per frame, the spare texture kept for the next staging,
// and the renderer clock. All of it sits behind one lock so that a frame sees a consistent field,
// texture and clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/water_field.hpp>

namespace quarn_render {

/// Cells per side of the tiles by which the water grid is drawn: a tile none of whose cells holds a
/// smoothed surface draws nothing but degenerate triangles, so it is left out of the draws.
inline constexpr std::uint32_t kWaterGridTile = 32;

/// Per tile of a field (row-major, tiles_per_side² of them, the last row and column of tiles
/// partial when the side is not a multiple of the tile), the number of its cells whose smoothed
/// height the grid shader counts as water.
struct WaterTileCounts {
    std::uint32_t side = 0;
    std::uint32_t tiles_per_side = 0;
    std::vector<std::uint32_t> wet;

    static WaterTileCounts count(const WaterField& field);
    /// Tile of cell (cx, cz).
    std::size_t tile_of(std::uint32_t cx, std::uint32_t cz) const {
        return std::size_t{cz / kWaterGridTile} * tiles_per_side + cx / kWaterGridTile;
    }
};

/// Whether the grid shader draws a cell of this smoothed height (its threshold, not the CPU's).
inline bool water_grid_wet(float smoothed) { return smoothed > -5.0e7f; }

/// One draw of the water grid: `instances` rows of cells from row `first_row`, each of `cells`
/// cells from column `first_cell`, six vertices a cell.
struct WaterGridDraw {
    std::uint32_t first_cell = 0, cells = 0, first_row = 0, rows = 0;
    friend bool operator==(const WaterGridDraw&, const WaterGridDraw&) = default;
};

/// The draws that cover every wet tile: per row of tiles one span from its first to its last wet
/// tile, runs of tile rows with the same span merged. The cells come in the order of a draw of
/// the whole field (rows ascending, cells ascending within a row) with only cells of dry tiles
/// left out, so blending sees the triangles in the same order. Appends to `out`.
void water_grid_draws(const WaterTileCounts& counts, std::vector<WaterGridDraw>& out);

/// `cells` cells of a row of `source` from index `from`: packed as texels into `out`, and written
/// into `field` from index `to` as unpacking those texels gives them (the agitation as its packed
/// level, a flow of −128 as −127). The patch of a rectangle from another field, row by row.
void patch_water_cells(const WaterField& source, std::size_t from, WaterField& field, std::size_t to,
                       std::uint32_t cells, WaterTexel* out);

/// A water field texture ("quarn-water-field" or "quarn-water-field-staged", Rgba32Float, one
/// 16-byte texel per cell) with its default view.
struct WaterTexture {
    std::shared_ptr<quarn_gpu::Texture> texture;
    std::shared_ptr<quarn_gpu::TextureView> view;
    std::uint32_t side = 0;
};

/// A field being uploaded in the background.
struct StagedWaterField {
    WaterField field;
    WaterTexture texture;
    std::uint32_t rows_done = 0;
    WaterTileCounts wet_tiles;  ///< of `field`
};

/// What the water-state lock guards.
struct WaterState {
    std::optional<WaterField> current;  ///< the field the live texture was made from
    WaterTileCounts current_wet_tiles;  ///< of `current`, empty without one
    std::optional<WaterTexture> live;
    std::optional<StagedWaterField> staged;
    std::optional<WaterTexture> spare;  ///< the previous live texture
    float clock_s = 0;
};

/// A rectangle of water columns: x and z of its corner, then its size.
struct WaterRect {
    std::uint32_t x = 0, z = 0, width = 0, height = 0;
};

class WaterTextures {
public:
    /// Installs `field` at once (a new live texture when there is none or its side differs, the
    /// whole field in one upload), or with none releases the current field and the live texture.
    /// A staging in progress is not cancelled. Errors: the device cannot back the new texture; the
    /// field is then as it was.
    std::expected<void, quarn_gpu::AllocationError> set_water_field(quarn_gpu::Device& device,
                                                                    const WaterField* field);

    /// Replaces the current field in the background: the live texture keeps drawing while
    /// advance_water_field uploads the new one. Without a live texture or current field, or with a
    /// different side, it is installed at once instead. Reuses a staging texture of the same side,
    /// else the spare, else creates "quarn-water-field-staged". Errors: the device cannot back the
    /// texture it creates; nothing is staged then.
    std::expected<void, quarn_gpu::AllocationError> stage_water_field(quarn_gpu::Device& device, WaterField field);

    /// Uploads up to `max_rows` more rows of the staged field; when the last row is in, the staged
    /// texture becomes live, the old live texture the spare, and it returns false. True while rows
    /// remain; false when nothing is staged.
    bool advance_water_field(quarn_gpu::Device& device, std::uint32_t max_rows);

    /// Patches a rectangle of the staged field when there is one, else of the current field (when
    /// a live texture exists): the texels go into the field's planes and then into its texture.
    /// Ignored unless width and height are above 0, the texel count is width × height and the
    /// rectangle lies inside the side.
    void update_water_rect(quarn_gpu::Device& device, std::uint32_t x, std::uint32_t z, std::uint32_t width,
                           std::uint32_t height, std::span<const WaterTexel> texels);

    /// update_water_rect for each rectangle of `source`, whose texels it packs straight into one
    /// reused buffer: the same planes and texture as packing each rectangle first, without a
    /// texel list per rectangle and a second pass to unpack it. A rectangle outside either field
    /// is skipped.
    void update_water_rects(quarn_gpu::Device& device, const WaterField& source, std::span<const WaterRect> rects);

    /// Takes the water-state lock; `state` may be read and written while it is held.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_mutex); }
    /// The state; the caller holds the lock from lock().
    WaterState& state(const std::unique_lock<std::mutex>& held);
    const WaterState& state(const std::unique_lock<std::mutex>& held) const;

    /// The renderer clock (s), read into the scene globals.
    void set_clock(float seconds);
    float clock() const;

private:
    std::expected<void, quarn_gpu::AllocationError> set_field_locked(quarn_gpu::Device& device,
                                                                     const WaterField* field);
    // The field and texture rectangles patch: the staged ones while a field is staged, else the
    // current ones when a live texture exists; none otherwise.
    struct PatchTarget {
        WaterField* field = nullptr;
        const WaterTexture* texture = nullptr;
        WaterTileCounts* wet_tiles = nullptr;
    };
    PatchTarget patch_target_locked();

    mutable std::mutex m_mutex;
    WaterState m_state;
};

} // namespace quarn_render
