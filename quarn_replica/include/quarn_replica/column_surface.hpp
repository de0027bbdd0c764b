#pragma once
// The interactive client's column water: per 0.25 m column the surface height, the floor the
// water stands on and its flow, in tiles of 32 × 32 columns. The target surface (as last received)
// answers point queries from a read-write-locked copy; a displayed surface eases towards it with
// an agitation value, and a viewer-centred renderer water field is kept up to date from it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_render/water_field.hpp>

namespace quarn_replica {

/// One water span of one column, as the protocol's column-water window holds it.
using WaterColumnEntry = quarn_protocol::ColumnWaterSpan;

inline constexpr std::size_t kTileColumns = 1024;
inline constexpr std::size_t kSliceColumns = 128;

struct WaterTileKey {
    std::int32_t x = 0;
    std::int32_t z = 0;
    friend bool operator==(const WaterTileKey&, const WaterTileKey&) = default;
};

struct WaterTileKeyHash {
    std::size_t operator()(const WaterTileKey& key) const noexcept;
};

struct SurfaceTile {
    WaterTileKey key;
    std::array<float, kTileColumns> target{};
    std::array<std::uint16_t, kTileColumns> flow{};
    std::array<float, kTileColumns> floor{};
    std::array<float, kTileColumns> displayed{};
    std::array<float, kTileColumns> agitation{};
    /// Seconds since the surfaces were created of the last update of each slice.
    std::array<double, 8> slice_times{};
    /// The tile still moves and must be animated and copied into the field again.
    bool dirty = false;
};

/// The query copy of one tile.
struct SurfaceColumns {
    std::array<float, kTileColumns> target{};
    std::array<float, kTileColumns> floor{};
    std::array<std::uint16_t, kTileColumns> flow{};
};

/// The query copies of all tiles behind a read-write lock, shared with the point queries.
struct SharedSurfaces {
    using Map = std::unordered_map<WaterTileKey, SurfaceColumns, WaterTileKeyHash>;
    mutable std::shared_mutex lock;
    Map tiles;
};

struct WaterSample {
    double height = 0.0;
    float flow_x = 0.0f; ///< m/s
    float flow_z = 0.0f;
    friend bool operator==(const WaterSample&, const WaterSample&) = default;
};

/// A field rectangle in cells.
struct ChangedRect {
    std::int32_t x = 0;
    std::int32_t z = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ChangedRect&, const ChangedRect&) = default;
};

class ColumnSurfaces {
public:
    using Instant = std::chrono::steady_clock::time_point;

    /// No tiles, no window, an all-dry field of 1024 cells of 0.25 m at the origin; times count
    /// from `now`.
    static ColumnSurfaces create(Instant now);

    /// Sizes the water field for a view of `view_cells` cells: a new dry field of `side` cells
    /// (at least 1) at the origin, no window yet, and the window recentred when the viewer comes
    /// within `view_cells` of an edge. The tiles stay.
    void set_field_size(std::uint32_t view_cells, std::uint32_t side);

    /// Replaces one slice of one tile with `entries` (the highest surface of a column wins);
    /// a slice above 7 is ignored, an empty list for an unknown tile does nothing.
    void apply_update(std::int32_t tile_x, std::int32_t tile_z, std::uint8_t slice,
                      std::span<const WaterColumnEntry> entries, Instant now);
    /// Forgets a tile; its field rectangle becomes dry.
    void remove_tile(std::int32_t tile_x, std::int32_t tile_z);
    /// Forgets every tile and dries the field, keeping the window; true when a window exists.
    bool clear();
    /// Moves the window so the viewer sits in its middle when it nears an edge (within 96 m);
    /// true when the window was created or moved.
    bool recentre(double x, double y, double z);
    /// One animation step at `now_s` seconds since creation; returns and empties the changed
    /// rectangles.
    std::vector<ChangedRect> animate(double now_s);

    /// The point query over a read-locked query copy: the surface height and flow of the column
    /// when it is wet and y is at most 0.125 m below its floor.
    static std::optional<WaterSample> height_at(const SharedSurfaces::Map& tiles, double x, double y, double z);
    /// The same under the query copy's read lock.
    std::optional<WaterSample> height_at_locked(double x, double y, double z) const;

    void copy_tile_to_field(std::int32_t tile_x, std::int32_t tile_z);
    void smooth_tile(std::int32_t tile_x, std::int32_t tile_z);

    const quarn_render::WaterField& field() const { return m_field; }
    /// Reads and clears whether the field was rebuilt whole.
    bool take_field_replaced() { return std::exchange(m_field_replaced, false); }
    const std::optional<std::array<std::int64_t, 2>>& window_origin() const { return m_window_origin; }
    const std::unordered_map<WaterTileKey, SurfaceTile, WaterTileKeyHash>& tiles() const { return m_tiles; }
    const std::shared_ptr<SharedSurfaces>& shared() const { return m_shared; }
    double seconds_since_creation(Instant now) const;

private:
    ColumnSurfaces() = default;
    void reset_field(std::array<std::int64_t, 2> origin);

    std::optional<std::array<std::int64_t, 2>> m_window_origin;
    quarn_render::WaterField m_field;
    std::vector<ChangedRect> m_changed_rects;
    Instant m_created_at{};
    std::unordered_map<WaterTileKey, SurfaceTile, WaterTileKeyHash> m_tiles;
    std::shared_ptr<SharedSurfaces> m_shared;
    std::int64_t m_recentre_margin = 384;
    double m_last_animate_s = 0.0;
    std::uint32_t m_window_size = 1024;
    bool m_field_replaced = false;
    bool m_tiles_changed = false;
    // Scratch rows of the smoothing pass, reused.
    std::vector<float> m_row_sums;
    std::vector<float> m_row_weights;
};

/// The point query of the prediction thread over the shared query copy.
class WaterQuery {
public:
    explicit WaterQuery(std::shared_ptr<SharedSurfaces> shared) : m_shared(std::move(shared)) {}
    /// Takes the read lock for one lookup.
    std::optional<WaterSample> sample(double x, double y, double z) const;

private:
    std::shared_ptr<SharedSurfaces> m_shared;
};

} // namespace quarn_replica
