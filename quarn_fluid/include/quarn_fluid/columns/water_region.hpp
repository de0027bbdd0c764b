#pragma once
// The records of the column water model: tiles of 32 x 32 columns, the air spans (segments) of a
// column, the openings (links) between segments of neighbouring columns, and the regions (one per
// resident tile). Columns are counted in x and z, cells in y; volumes in column-cells (one cell of
// height over the footprint of one column).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quarn_fluid::columns {

/// The tile of a column: its coordinates shifted right arithmetically by 5. Ordered by x, then z.
/// A tile's local column index is ((z & 31) << 5) | (x & 31), so local columns run z-major.
struct WaterTileKey {
    std::int32_t x = 0;
    std::int32_t z = 0;

    friend constexpr auto operator<=>(const WaterTileKey&, const WaterTileKey&) = default;
};

struct WaterTileKeyHash {
    std::size_t operator()(const WaterTileKey& key) const noexcept {
        const std::uint64_t packed = (std::uint64_t(std::uint32_t(key.x)) << 32) | std::uint32_t(key.z);
        return std::hash<std::uint64_t>{}(packed * 0x9E3779B97F4A7C15ull);
    }
};

/// Columns per tile side and per tile.
inline constexpr std::uint32_t kTileEdge = 32;
inline constexpr std::uint32_t kTileColumns = kTileEdge * kTileEdge;

/// One maximal run of non-solid cells of a column inside the height range.
struct ColumnSegment {
    /// The lowest air cell (inclusive).
    std::int32_t floor = 0;
    /// One above the highest air cell; top > floor.
    std::int32_t top = 0;
    /// The run reaches the top of the height range.
    bool open_top = false;

    friend constexpr bool operator==(const ColumnSegment&, const ColumnSegment&) = default;
};

/// The opening between segments of horizontally adjacent columns; segment_a is on the side of the
/// smaller x (axis 0) or z (axis 1). bottom < top always.
struct SegmentLink {
    std::uint32_t segment_a = 0;
    std::uint32_t segment_b = 0;
    /// Max of the two floors (inclusive).
    std::int32_t bottom = 0;
    /// Min of the two tops (exclusive).
    std::int32_t top = 0;
    /// The owning region (of segment_a).
    std::uint32_t region_a = 0;
    std::uint32_t region_b = 0;
    /// 0: the neighbour is at x + 1; 1: at z + 1.
    std::uint8_t axis = 0;

    friend constexpr bool operator==(const SegmentLink&, const SegmentLink&) = default;
};

/// What an asleep region keeps of one of its links.
struct BoundaryFlow {
    std::uint32_t link = 0;
    /// Mean flow over the sampling window.
    float mean_flow = 0.0f;
    /// Allowed deviation before the region wakes.
    float tolerance = 0.0f;

    friend constexpr bool operator==(const BoundaryFlow&, const BoundaryFlow&) = default;
};

/// One resident tile of 32 x 32 columns. Idle: neither awake nor asleep; awake: stepped; asleep:
/// settled, its segments frozen and added water gathered in pending_volume.
struct WaterRegion {
    /// Every link with this region as region_a or region_b, increasing, each once.
    std::vector<std::uint32_t> links;
    /// Segment volumes when the sampling window started or the region fell asleep.
    std::vector<double> volume_snapshot;
    /// Per link of the region: sum of its flow, and of its squared flow, over the window.
    std::vector<float> flow_sums;
    std::vector<float> flow_square_sums;
    /// Kept while asleep, sorted by link.
    std::vector<BoundaryFlow> boundary;
    WaterTileKey tile;
    /// Water added or taken while asleep, in column-cells; applied on waking.
    double pending_volume = 0.0;
    std::uint32_t segment_start = 0;
    std::uint32_t segment_end = 0;
    /// Ticks (weighted by tier) in which every flow stayed below the flow threshold.
    std::uint32_t calm_ticks = 0;
    /// Seconds of water time missed through the level of detail, at most 1800.
    float skipped_time = 0.0f;
    std::uint32_t sample_count = 0;
    float sampled_time = 0.0f;
    bool awake = false;
    /// The tiles around were offered to the allocation since water appeared here.
    bool expanded = false;
    /// Resident, but its terrain was unreadable at the last rebuild: never woken, no links.
    bool terrain_missing = false;
    /// Skipped by its level of detail in the current step.
    bool skipped = false;
    bool asleep = false;
    /// Level-of-detail tier 1, 2, 4 or 8.
    std::uint8_t tier = 1;
};

/// The one span of a parked column. Its water is min(height, max(0, level + 1 - floor)).
struct ParkedColumn {
    std::int32_t floor = 0;
    /// >= 0.
    std::int32_t height = 0;
};

/// The water of a tile that is not resident: one flat level over one span per column.
struct ParkedTile {
    /// Exactly 1024, by local column.
    std::vector<ParkedColumn> columns;
    /// The highest wet cell: water stands up to level + 1.
    std::int64_t level = 0;
    /// The tile's water in column-cells.
    double volume = 0.0;
};

/// One wet column of a parked tile.
struct ParkedWetColumn {
    double water = 0.0;
    std::int32_t floor = 0;
    /// Local column index.
    std::uint32_t column = 0;
    std::int32_t height = 0;

    friend constexpr bool operator==(const ParkedWetColumn&, const ParkedWetColumn&) = default;
};

/// The tile of column (x, z): x >> 5 and z >> 5, each cut to its low 32 bits.
constexpr WaterTileKey water_tile_of(std::int64_t x, std::int64_t z) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(x >> 5))),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(z >> 5)))};
}

/// The local column index of column (x, z) inside its tile.
constexpr std::uint32_t local_column_of(std::int64_t x, std::int64_t z) {
    return (static_cast<std::uint32_t>(z & 31) << 5) | static_cast<std::uint32_t>(x & 31);
}

} // namespace quarn_fluid::columns
