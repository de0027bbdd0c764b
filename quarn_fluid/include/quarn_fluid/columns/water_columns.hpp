#pragma once
// The column water model: the terrain seen as vertical columns cut into air spans (segments),
// neighbouring segments joined by links that carry flow, grouped in tiles of 32 x 32 columns
// (regions). A structure of arrays: per-segment and per-link values live in parallel lists indexed
// by segment or link number; regions hold index ranges into them.
//
// The lists are private to the library: the allocation, the step, the transfers, the restore and
// the library's tests work on them directly, and every operation that changes them keeps these
// invariants:
//  1. a column's segments are contiguous, bottom to top, apart by at least one solid cell;
//  2. a region's segments are segment_start..segment_end, the regions' ranges follow one another in
//     region order, column_offsets holds 1024 entries per region plus the segment count;
//  3. volumes, surface_caps, surface_levels, outflow_scales: one entry per segment; flows and
//     link_active one per link; link_offsets one per segment plus one;
//  4. links join (x, z) to (x + 1, z) or (x, z + 1) over an opening of at least one cell, never in a
//     terrain_missing region, one link per overlapping pair;
//  5. a region's links list every link with it as region_a or region_b;
//  6. regions are numbered in tile order after a full rebuild;
//  7. walks over the hash maps whose order could matter sort the keys in tile order first.
// The model belongs to one thread at a time; its parallel passes run on the executor of the thread
// that calls them (quarn_jobs::current_executor) and give bitwise equal results on any pool.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_fluid/columns/water_columns_config.hpp>
#include <quarn_fluid/columns/water_region.hpp>
#include <quarn_fluid/columns/water_step.hpp>
#include <quarn_fluid/columns/water_terrain.hpp>
#include <quarn_fluid/columns/water_transfer.hpp>
#include <quarn_fluid/columns/water_work_lists.hpp>

namespace quarn_fluid::columns {

/// One segment of a column as the queries report it.
struct ColumnSegmentState {
    std::uint64_t segment = 0;
    std::int64_t floor = 0;
    std::int64_t top = 0;
    double volume = 0.0;
    /// min(volume, top - floor).
    double water = 0.0;
    /// max(volume - (top - floor), 0).
    double overflow = 0.0;
    double surface = 0.0;
    bool open_top = false;

    friend constexpr bool operator==(const ColumnSegmentState&, const ColumnSegmentState&) = default;
};

/// The segment under a position and whether it holds water; segment is 0 when none matched.
struct WetSegment {
    bool wet = false;
    std::uint32_t segment = 0;

    friend constexpr bool operator==(const WetSegment&, const WetSegment&) = default;
};

/// A horizontal water velocity in metres per second.
struct ColumnVelocity {
    float x = 0.0f;
    float z = 0.0f;

    friend constexpr bool operator==(const ColumnVelocity&, const ColumnVelocity&) = default;
};

/// The lists and counters of the model. Only quarn_fluid's own steps reach them: the members of
/// WaterColumns, the passes beside them and the library's tests (through detail::ListsAccess, which
/// the library does not publish); everyone else goes through the operations of WaterColumns.
struct WaterColumnsLists {
    std::vector<WaterRegion> regions;
    /// Exactly the resident tiles, one entry per region.
    std::unordered_map<WaterTileKey, std::uint32_t, WaterTileKeyHash> tiles;
    /// Entry region * 1024 + local column: the column's first segment; the next entry is one past
    /// its last; the final entry is the segment count.
    std::vector<std::uint32_t> column_offsets;
    std::vector<ColumnSegment> segments;
    /// Column-cells per segment, >= 0; full at its height.
    std::vector<double> volumes;
    /// Level towards which a closed segment's surface rises as its top cell fills; starts at floor.
    std::vector<float> surface_caps;
    /// Scratch of the step.
    std::vector<float> surface_levels;
    /// Scratch of the step: the limiter's factor on a segment's outflows.
    std::vector<double> outflow_scales;
    std::vector<SegmentLink> links;
    /// Terrain-cell volumes per second, positive from segment_a to segment_b.
    std::vector<float> flows;
    /// Per segment plus one: the range of link_entries that lists the segment's links.
    std::vector<std::uint32_t> link_offsets;
    /// Two per link: entry 2k + 1 stands in segment_a's list, 2k in segment_b's; e >> 1 is the
    /// link and e & 1 tells which end is the neighbour (0 segment_a, 1 segment_b). Increasing
    /// link order within a list.
    std::vector<std::uint32_t> link_entries;
    /// The work lists of the step with their marks.
    WaterWorkLists work;
    /// Observer positions in columns.
    std::vector<std::pair<double, double>> observers;
    std::optional<std::uint32_t> catch_up_region;
    WaterColumnsConfig config;
    std::shared_ptr<const WaterTerrain> terrain;
    std::unordered_map<WaterTileKey, ParkedTile, WaterTileKeyHash> parked;
    std::set<WaterTileKey> pending_terrain;
    /// Water to put back (positive) or taken beyond zero (negative), column-cells.
    double unplaced_volume = 0.0;
    std::set<WaterTileKey> changed_tiles;
    std::uint64_t step_count = 0;
    double parked_volume = 0.0;
    /// The largest wetted opening depth, kept by the substeps.
    float max_wet_depth = 0.25f;
    /// Regions, segments, links or waking changed: the step rebuilds its work lists.
    bool lists_dirty = false;

    /// The memory of the lists that the last rebuild pass of the allocation replaced, emptied:
    /// the next pass builds its lists in it instead of faulting in fresh pages.
    struct RebuildSpares {
        std::vector<std::uint32_t> column_offsets;
        std::vector<ColumnSegment> segments;
        std::vector<double> volumes;
        std::vector<float> surface_caps;
        std::vector<SegmentLink> links;
        std::vector<float> flows;
    };
    RebuildSpares spares;

    /// Scratch of the step, kept to spare allocations per pass: the parallel maxima (one entry per
    /// chunk), and per queued cap the terms of its neighbours' mean, which stay fixed through the
    /// relaxation passes of a substep but for the caps of queued neighbours.
    std::vector<float> chunk_maxima;
    struct CapTerm {
        /// kFixedCapTerm, or the queue position of the neighbour whose cap the term reads: max(its
        /// cap, value).
        std::uint32_t neighbour;
        float value;
    };
    static constexpr std::uint32_t kFixedCapTerm = 0xFFFFFFFFu;
    std::vector<CapTerm> cap_terms;
    std::vector<std::uint32_t> cap_term_offsets;
    /// Per segment, its position in cap_relax_queue when the queue holds it there.
    std::vector<std::uint32_t> cap_slots;
    /// The caps of two successive relaxation passes, by queue position.
    std::vector<float> cap_passes[2];
    /// Per link, the flows of the current substep before the limiter scales them.
    std::vector<float> unlimited_flows;
};

namespace detail {
struct ListsAccess;
} // namespace detail

class WaterColumns : private WaterColumnsLists {
public:
    /// An empty model over `terrain`; a column width of 0 is a broken invariant.
    static WaterColumns create(std::shared_ptr<const WaterTerrain> terrain, const WaterColumnsConfig& config);

    // Regions and waking.

    /// Restarts the region's sampling window, then wakes it; false when it was already awake or is
    /// terrain_missing. Pending volume of an asleep region goes into its fullest segment.
    bool wake_region(std::uint32_t region);
    /// Puts the region's pending volume into its fullest segment (the first of equals); a negative
    /// rest beyond zero goes to unplaced_volume.
    void place_pending_volume(std::uint32_t region);
    /// Wakes the region, then the resident regions at tile x + 1, x - 1, z + 1, z - 1.
    void wake_region_and_neighbours(std::uint32_t region);
    /// Wakes every region in region order.
    void wake_all();
    /// Unparks the column's tile when anything is parked, then wakes its region when resident (its
    /// neighbours stay as they are).
    void wake_column(std::int64_t x, std::int64_t z);
    /// The column's segment range [first, end), none when its tile is not resident.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> column_segment_range(std::int64_t x, std::int64_t z) const;
    /// Level-of-detail tier 1, 2, 4 or 8 of a tile from the nearest observer (WaterLod::tier).
    std::uint32_t lod_tier(std::int32_t tile_x, std::int32_t tile_z) const;
    /// The columns of a parked tile holding more than `minimum` water, in local column order; none
    /// when the tile is not parked.
    std::optional<std::vector<ParkedWetColumn>> parked_wet_columns(std::int32_t tile_x, std::int32_t tile_z,
                                                                   double minimum) const;

    // Links.

    /// The links the region owns (towards +x and +z), made from the current segments in the order
    /// column, direction, own segment, neighbour segment.
    std::vector<SegmentLink> region_links(std::uint32_t region) const;
    /// The same; with only_newer, neighbour regions numbered below `first` are skipped.
    std::vector<SegmentLink> region_links_bounded(std::uint32_t region, bool only_newer, std::uint32_t first) const;
    /// Replaces links by every region's owned links in region order and rebuilds the indexes;
    /// flows are left to the caller.
    void rebuild_all_links();
    /// Refills every region's links list from links, then rebuilds the adjacency.
    void rebuild_region_link_lists();
    /// Rebuilds link_offsets and link_entries from links.
    void rebuild_link_adjacency();
    /// The identity key of every segment of the given lists, indexed by segment number.
    static std::vector<std::uint64_t> segment_identity_keys(std::span<const WaterRegion> regions,
                                                            std::span<const std::uint32_t> column_offsets,
                                                            std::span<const ColumnSegment> segments);

    // Allocation.

    /// Makes regions for the listed tiles that are not resident (duplicates allowed) and rebuilds
    /// the regions of the tiles in `refresh`, in batches of at most 256 distinct listed tiles.
    AllocationReport allocate_tiles(std::span<const WaterTileKey> tiles, const std::set<WaterTileKey>& refresh);
    /// Unparks the listed and refresh tiles that are parked, then allocates.
    AllocationReport refresh_tiles(std::span<const WaterTileKey> tiles, const std::set<WaterTileKey>& refresh);
    /// The terrain of these tiles changed: refreshes the resident and parked ones, allocates the
    /// pending ones and wakes those that became resident with their neighbours.
    void terrain_changed(std::span<const WaterTileKey> tiles);
    /// Installs a new terrain and refreshes the listed tiles that are resident or parked.
    AllocationReport replace_terrain(std::shared_ptr<const WaterTerrain> new_terrain,
                                     std::span<const WaterTileKey> tiles);
    /// Brings the listed parked tiles back as regions holding their water.
    void unpark_tiles(std::span<const WaterTileKey> tiles);
    /// Puts displaced water into the nearest segment of the first neighbour column (+x, -x, +z, -z)
    /// that has one; else into unplaced_volume, counted as lost.
    void place_displaced_water(std::span<const DisplacedWater> displaced, AllocationReport& report);

    // Water transfers at cells (amounts in terrain cells).

    /// The column cell that receives a terrain cell's water; none (width 2 or more) when the column
    /// is not resident or no segment reaches above the cell.
    std::optional<ColumnCell> locate_cell(std::int64_t x, std::int64_t y, std::int64_t z) const;
    /// Fills the cell's segment up to the top of cell y; the water added.
    CellTransfer fill_cell(ColumnCell cell);
    /// Takes the water inside cell y (at most one cell); the water removed.
    CellTransfer drain_cell(ColumnCell cell);
    /// Adds a finite, non-negative amount; an asleep region only gathers it as pending volume.
    WaterAddOutcome add_water(ColumnCell cell, double amount);
    /// Adds the amount to the cell's segment and wakes its region.
    WaterAddOutcome add_water_direct(ColumnCell cell, double amount);
    /// Takes up to depth / tier from every open-topped segment whose surface lies above `level`;
    /// the water removed.
    double evaporate(double depth, double level);
    /// Puts a positive unplaced balance into the segment with the lowest surface and wakes it.
    void place_unplaced_volume();
    /// Allocates the missing neighbour tiles of regions that became wet since their last expansion.
    void expand_wet_regions();
    /// Makes the tiles resident; returns those still not resident, in list order.
    std::vector<WaterTileKey> ensure_tiles(std::span<const WaterTileKey> tiles);

    // Link flow.

    /// The surface level of a segment: floor + volume, raised for a closed segment whose top cell
    /// holds water by the excess of its cap over its top, in proportion to that cell's fill.
    float surface_level(std::uint32_t segment) const;
    /// The wetted depth of a link's opening from the two surface levels.
    float link_wet_depth(std::uint32_t link, float surface_a, float surface_b) const;
    /// The new surface cap of a queued segment: its top, or the mean level of its neighbours when
    /// higher.
    float relaxed_surface_cap(std::uint32_t segment) const;
    /// Once per step before the substeps: queues the caps to relax, computes the surface levels of
    /// the active segments and returns the new max_wet_depth (at least 0.25).
    float prepare_substeps();
    /// Advances the active part of the model by h <= remaining seconds and returns h.
    float substep(float remaining);

    // Column queries.

    /// The segments of column (x, z), bottom to top; empty when its tile is not resident.
    std::vector<ColumnSegmentState> column_segments(std::int64_t x, std::int64_t z) const;
    /// 1 when the tile's region is awake, else 0 (also when not resident).
    std::uint8_t region_state(std::int32_t tile_x, std::int32_t tile_z) const;
    /// The skipped flag of the column's region when it is awake and has terrain; else false.
    bool region_skipped(std::int64_t x, std::int64_t z) const;
    std::optional<std::uint32_t> tile_region(std::int32_t tile_x, std::int32_t tile_z) const;
    /// The segment under a world position in metres, and whether it holds more than 0.02.
    WetSegment wet_segment_at(double x, double y, double z) const;
    /// The water velocity at a world position; none unless the position is wet.
    std::optional<ColumnVelocity> flow_at(double x, double y, double z) const;
    /// A segment's horizontal water velocity from the flows of its wetted links.
    ColumnVelocity segment_velocity(std::uint32_t segment) const;
    /// Regions awake and not terrain_missing.
    std::uint64_t awake_region_count() const;
    std::uint64_t asleep_region_count() const;
    /// Replaces observers with positions in metres turned into columns; a position that is not
    /// finite is left out.
    void set_observers(std::span<const std::pair<double, double>> positions);

    // The step and region activity.

    /// Advances the model by dt seconds of water time: level of detail, substeps, activity rules
    /// and catch-up.
    WaterStepReport step(double dt);
    /// Rebuilds the work lists from the region flags and clears lists_dirty.
    void rebuild_work_lists();
    /// Segment s would drive flow inside region r: a link inside r over an opening wetted at least
    /// min_wet_depth with a head above half a cell (fresh surface levels).
    bool drives_internal_flow(std::uint32_t segment, std::uint32_t region) const;
    /// The mean flows of the region's links when its sampling window shows it settled.
    std::optional<std::vector<float>> settle_test(std::uint32_t region) const;

    // Totals and span queries.

    /// All water in terrain cells: w^2 x (pending + (segments + unplaced) + parked).
    double total_volume_cells() const;
    double total_volume_m3() const;
    /// Water above the tops of the segments, column-cells.
    double excess_volume() const;
    /// The tiles of all regions in region order, then the parked tiles in tile order.
    std::vector<WaterTileKey> all_tile_keys() const;
    /// Empties changed_tiles and returns its keys in tile order.
    std::vector<WaterTileKey> take_changed_tiles();
    std::vector<TileWetSpan> tile_wet_spans(std::int32_t tile_x, std::int32_t tile_z, double threshold) const;
    std::vector<TileSpanDetail> tile_span_details(std::int32_t tile_x, std::int32_t tile_z, double threshold) const;

    // Initial water.

    /// Adds one terrain cell of water per listed cell; returns the cells that found no segment.
    std::vector<InitialWaterCell> place_water_cells(std::span<const InitialWaterCell> cells);
    /// Fills columns up to their levels (parking flat tiles when configured); returns the entries
    /// not placed.
    std::vector<InitialWaterColumn> place_water_columns(std::span<const InitialWaterColumn> columns);

    // Restoring saved water.

    /// Unparks the tile, then sets (not adds) the volume of the first segment of the local column
    /// whose floor equals `floor` and marks the tile changed; false when the tile is not resident or
    /// no segment has that floor. No region is woken.
    bool restore_span(std::int32_t tile_x, std::int32_t tile_z, std::uint16_t column, std::int32_t floor,
                      double volume);
    /// After the spans are back: every region idle with a fresh activity history, the wet regions'
    /// neighbours allocated, every work list to be rebuilt.
    void reset_after_restore();

    // What the driver reads and changes besides the steps above.

    std::size_t region_count() const;
    /// Steps taken since the model was made or restored.
    std::uint64_t steps_taken() const;
    /// The observers in columns.
    std::span<const std::pair<double, double>> observer_columns() const;
    /// The segments, their volumes and the links' flows, by segment and link number.
    std::span<const ColumnSegment> segment_list() const;
    std::span<const double> segment_volumes() const;
    std::span<const float> link_flows() const;
    /// The regions in region order.
    std::span<const WaterRegion> region_list() const;
    const WaterColumnsConfig& model_config() const;
    /// Water to put back (positive) or taken beyond zero (negative), column-cells.
    double unplaced_water() const;
    /// Adds to that balance (restored water); the next step places it. InvalidAmount (nothing
    /// changes) for an amount that is negative, NaN or infinite.
    std::expected<void, InvalidAmount> add_unplaced_water(double amount);
    /// A segment's volume in column-cells.
    double segment_volume(std::uint32_t segment) const;
    /// Sets a segment's volume; no region is woken and no tile marked. InvalidAmount (nothing
    /// changes) for a volume that is negative, NaN or infinite.
    std::expected<void, InvalidAmount> set_segment_volume(std::uint32_t segment, double volume);
    /// Lists the tile for the next published frame.
    void mark_tile_changed(WaterTileKey tile);
    bool has_changed_tiles() const;
    /// The outlet: every active open-topped segment whose floor lies more than 4 cells below `level`
    /// and whose surface lies in (level, level + 0.5] is cut back to `level`; the water removed, in
    /// column-cells.
    double drain_to_outlet(double level);

private:
    friend struct detail::ListsAccess;
};

} // namespace quarn_fluid::columns
