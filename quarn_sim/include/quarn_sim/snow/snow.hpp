#pragma once
// The snow of the local world: one world-wide climate history, the snow surfaces of the terrain's
// tiles (16 × 16 columns) carried by cohorts whose depths replay that history when they are
// needed, the refresh queue that says which tiles want a scan, and the footprints pressed into
// the snow.
//
// Depths and rates are signed 32.32 fixed point (2^32 is one depth unit); every depth lies in
// [0, 2^31]. A column of tile (x >> 4, z >> 4) has bit (z & 15) × 16 + (x & 15) of a 256-bit mask
// kept as four u64 words (bit b is bit b & 63 of word b >> 6).

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_core/numeric.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_voxel/cell.hpp>

#include <quarn_sim/footprint.hpp>

namespace quarn_sim {

using quarn_core::i128;
using SnowColumnMask = std::array<std::uint64_t, 4>;

inline constexpr std::int64_t kSnowDepthMax = std::int64_t{1} << 31;
inline constexpr std::size_t kSnowMaxSegments = 4096;
/// Cohort-map keys brought forward by each tick.
inline constexpr std::size_t kSnowKeysPerTick = 16;
/// Ticks between a failed scan and its retry, and the delay of queue_refresh.
inline constexpr std::uint64_t kSnowRetryTicks = 60;
/// Climate change that wears one step off a mark (2^32 / 500).
inline constexpr std::uint64_t kFootprintStep = 8'589'934;
/// The least cohort depth that takes a mark (0x840000).
inline constexpr std::uint64_t kFootprintMinDepth = 8'650'752;
inline constexpr std::size_t kFootprintMarksPerKey = 64;
inline constexpr std::size_t kFootprintMarksTotal = 4096;
inline constexpr std::uint64_t kFootprintLifetime = 18'000;

/// A tile of 16 × 16 columns: cell x >> 4, cell z >> 4.
struct SnowTile {
    std::int32_t x = 0;
    std::int32_t z = 0;
    friend constexpr auto operator<=>(const SnowTile&, const SnowTile&) = default;
};

/// The cohort-map key of a snow surface: its tile and the cell y of the solid cells it lies on.
struct SnowKey {
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    std::int32_t y = 0;

    constexpr SnowTile tile() const { return {tile_x, tile_z}; }
    friend constexpr auto operator<=>(const SnowKey&, const SnowKey&) = default;
};

/// The column bit of a cell within its tile.
constexpr unsigned snow_column_index(std::int64_t x, std::int64_t z) {
    return static_cast<unsigned>((z & 15) * 16 + (x & 15));
}
constexpr bool snow_mask_test(const SnowColumnMask& mask, unsigned column) {
    return (mask[column >> 6] >> (column & 63)) & 1u;
}
constexpr void snow_mask_set(SnowColumnMask& mask, unsigned column) {
    mask[column >> 6] |= std::uint64_t{1} << (column & 63);
}
constexpr bool snow_mask_empty(const SnowColumnMask& mask) {
    return (mask[0] | mask[1] | mask[2] | mask[3]) == 0;
}

/// A run of ticks with one rate; start and end inclusive.
struct ClimateSegment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::int64_t rate = 0; ///< depth change per tick: positive while snowing, negative while melting
    friend bool operator==(const ClimateSegment&, const ClimateSegment&) = default;
};

struct SnowClimateHistory {
    std::deque<ClimateSegment> segments; ///< oldest first, contiguous, at most 4096
    i128 total = 0;                      ///< every tick's rate summed, never saturated
    i128 lower = 0;                      ///< a surface bare since the first tick, saturated per append
    i128 upper = kSnowDepthMax;          ///< a surface full since the first tick
    std::uint64_t last_tick = 0;
    /// Tick → number of cohorts whose depth is known up to exactly that tick.
    std::map<std::uint64_t, std::uint64_t> reference_counts;

    /// The depth of a surface seen for the first time: clamp(total, lower, upper).
    std::uint64_t fresh_depth() const;
    /// `depth`, known up to `known_tick`, brought to the last tick segment by segment, clamped
    /// to [0, 2^31] after each segment.
    std::uint64_t replay(std::uint64_t depth, std::uint64_t known_tick) const;
};

/// Depth change per tick for a weather kind (3 snow, 5 blizzard), precipitation level and
/// temperature in hundredths of a degree Celsius.
std::int64_t snow_rate(quarn_protocol::WeatherKind kind, std::uint16_t level, std::int16_t temperature);
inline std::int64_t snow_rate(const quarn_protocol::WeatherState& weather) {
    return snow_rate(weather.kind, weather.precipitation, weather.temperature);
}

/// Names one cohort: its surface and its generation within that surface.
struct SnowCohortIdentity {
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    std::int32_t y = 0;
    std::uint32_t generation = 0;

    /// The four fields little-endian, in this order.
    std::array<std::uint8_t, 16> bytes() const;
    constexpr SnowKey key() const { return {tile_x, tile_z, y}; }
    friend bool operator==(const SnowCohortIdentity&, const SnowCohortIdentity&) = default;
};

/// Identities compared as their 16 bytes, byte by byte (generation 256 sorts before 2).
bool snow_identity_less(const SnowCohortIdentity& a, const SnowCohortIdentity& b);

/// Columns of one surface that share one snow history.
struct SnowCohort {
    SnowColumnMask columns{};
    SnowCohortIdentity identity;
    std::uint64_t depth = 0;           ///< 32.32, in [0, 2^31]
    std::uint64_t known_tick = 0;      ///< the depth is known up to this tick
    std::uint64_t source_revision = 0; ///< revision of the surface's brick at the last scan
    std::uint32_t generation = 0;      ///< equals identity.generation
    friend bool operator==(const SnowCohort&, const SnowCohort&) = default;
};

/// A footstep pressed into a cohort.
struct FootprintMark {
    SnowCohortIdentity identity;
    std::uint64_t sequence = 0;
    std::uint64_t source_revision = 0;
    std::uint64_t tick = 0;
    std::int32_t cell_x = 0;
    std::int32_t cell_y = 0; ///< the solid cell under the foot
    std::int32_t cell_z = 0;
    std::uint32_t offset = 0; ///< millimetres from the cell's low corner: x in the low 16 bits, z in the high
    std::int16_t heading = 0;
    std::uint8_t foot = 0;
    std::uint8_t depth = 255;

    constexpr std::uint16_t offset_x() const { return static_cast<std::uint16_t>(offset & 0xffffu); }
    constexpr std::uint16_t offset_z() const { return static_cast<std::uint16_t>(offset >> 16); }
    friend bool operator==(const FootprintMark&, const FootprintMark&) = default;
};

struct SnowRefreshEntry {
    std::uint64_t first_tick = 0; ///< earliest tick since which the terrain may have changed; 0 none
    std::uint64_t due_tick = 0;   ///< the tile may be scanned from this tick
    friend bool operator==(const SnowRefreshEntry&, const SnowRefreshEntry&) = default;
};

struct SnowDueTile {
    SnowTile tile;
    std::uint64_t first_tick = 0;
    friend bool operator==(const SnowDueTile&, const SnowDueTile&) = default;
};

struct SnowTickError {
    /// "snow climate history reached its explicit 4096 segment bound"
    std::string_view message() const;
    friend bool operator==(const SnowTickError&, const SnowTickError&) = default;
};

class SnowState {
public:
    using CohortMap = std::map<SnowKey, std::vector<SnowCohort>>;
    using MarkMap = std::map<SnowKey, std::vector<FootprintMark>>;

    // ---- climate

    /// Records tick `now` of the weather, advances a slice of cohorts, prunes the history and
    /// keeps the marks. A tick already recorded changes nothing. A history at its bound of 4096
    /// segments always moves on: when the rate changes there, the cohorts that hold the oldest
    /// segment are brought forward and queued refreshes that hold it give it up. Errors: the
    /// segment bound, only should the oldest segment still be held after that (nothing is
    /// changed then).
    std::expected<void, SnowTickError> tick(const quarn_protocol::WeatherState& weather, std::uint64_t now);
    /// The same with the tick's rate given directly.
    std::expected<void, SnowTickError> tick_rate(std::int64_t rate, std::uint64_t now);
    /// Brings every cohort of `key` up to the history's last tick.
    void advance_cohorts(const SnowKey& key);

    // ---- tiles and cohorts

    /// Upserts (max first, max due with now + 60); a new entry is (first, now + 60).
    void queue_refresh(SnowTile tile, std::uint64_t first_tick, std::uint64_t now);
    /// Upserts (max first with max(now, 1), due 0).
    void queue_now(SnowTile tile, std::uint64_t now);
    /// Nothing for a known tile with first 0; else upserts (max first, due 0 when first is not 0);
    /// a new entry is (first, 0).
    void queue_tile(SnowTile tile, std::uint64_t first_tick);
    /// Unless disabled, gives each unknown tile of the bricks' columns an entry (0, 0) when it has
    /// none.
    void queue_unscanned_tiles(std::span<const quarn_voxel::BrickCoord> bricks);
    /// Up to `limit` due tiles: candidates first, in their order, then the queue after the take
    /// cursor, wrapping. The tiles leave the queue.
    std::vector<SnowDueTile> take_due_tiles(std::span<const SnowTile> candidates, std::size_t limit,
                                            std::uint64_t now);
    void mark_known(SnowTile tile);
    /// The first cohort of a surface never seen, at the history's fresh depth; nothing when the
    /// key has a list or the mask is empty.
    void open_cohort(const SnowKey& key, std::uint64_t source_revision, const SnowColumnMask& columns);
    /// Re-fits the key's cohorts to `columns`: old cohorts keep what they still cover, the rest
    /// forms a new cohort at depth 0 known from `first_tick`; an empty mask closes the surface.
    void update_cohort(const SnowKey& key, std::uint64_t source_revision, const SnowColumnMask& columns,
                       std::uint64_t first_tick, std::uint64_t now);

    // ---- footprints

    /// Presses a footstep into the cohort of cell (x, y, z) whose brick has `source_revision`;
    /// true when a mark was made.
    bool press_footprint(const Footprint& step, std::int32_t cell_x, std::int32_t cell_y, std::int32_t cell_z,
                         std::uint64_t source_revision, std::uint64_t now);

    // ---- reading

    const SnowClimateHistory& history() const { return m_history; }
    const CohortMap& cohorts() const { return m_cohorts; }
    /// nullptr when the key has no cohorts.
    const std::vector<SnowCohort>* cohorts_of(const SnowKey& key) const;
    const std::set<SnowTile>& known_tiles() const { return m_known; }
    bool is_known(SnowTile tile) const { return m_known.contains(tile); }
    const std::map<SnowTile, SnowRefreshEntry>& refresh_queue() const { return m_queue; }
    std::optional<SnowTile> take_cursor() const { return m_take_cursor; }
    std::optional<SnowKey> advance_cursor() const { return m_advance_cursor; }
    const MarkMap& marks() const { return m_marks; }
    std::size_t mark_count() const { return m_mark_order.size(); }
    /// Climate change on a mark not yet worn into its depth; nothing when the mark is gone.
    std::optional<std::uint64_t> wear(std::uint64_t sequence) const;
    std::uint64_t mark_counter() const { return m_mark_counter; }
    const std::set<SnowKey>& changed_keys() const { return m_changed; }
    bool dirty() const { return m_dirty; }
    bool disabled() const { return m_disabled; }
    void set_disabled(bool disabled) { m_disabled = disabled; }

private:
    void add_reference(std::uint64_t tick);
    void release_reference(std::uint64_t tick);
    /// Sets the tile's entry to what `update` makes of the stored one (nothing when absent).
    template <typename Update>
    void upsert_entry(SnowTile tile, const Update& update);
    void count_first_tick(std::uint64_t first_tick, bool add);
    bool covered_by_last_bricks(SnowTile tile) const;
    void erase_entry(std::map<SnowTile, SnowRefreshEntry>::iterator it);
    void advance_slice();
    void prune();
    /// At the segment bound: brings the cohorts that hold the oldest segment to the last tick,
    /// then lets the queued refreshes give it up, and prunes.
    void release_oldest_segment();
    /// Raises the queued first ticks that alone hold the oldest segment to its end, and prunes.
    void release_queued_history();
    void footprint_upkeep(std::int64_t rate, std::uint64_t ticks, std::uint64_t now);
    void filter_marks(const SnowKey& key, std::uint64_t now);
    /// Removes marks of `key` for which `drop` holds; erases the key when none is left.
    template <typename Drop>
    bool drop_marks(MarkMap::iterator it, Drop drop);

    SnowClimateHistory m_history;
    CohortMap m_cohorts;
    std::optional<SnowKey> m_advance_cursor;
    std::set<SnowKey> m_changed;
    bool m_dirty = false;

    std::set<SnowTile> m_known;
    std::map<SnowTile, SnowRefreshEntry> m_queue;
    /// Non-zero first ticks of the queue with their counts, for the prune bound.
    std::map<std::uint64_t, std::uint64_t> m_queue_first_ticks;
    std::optional<SnowTile> m_take_cursor;
    bool m_disabled = false;
    // queue_unscanned_tiles sees the same brick list tick after tick: the last list, its sorted
    // brick columns and the tiles taken but neither known nor queued again let a repeated list
    // cost one comparison.
    std::vector<quarn_voxel::BrickCoord> m_last_bricks;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_last_columns;
    bool m_have_last_bricks = false;
    std::set<SnowTile> m_pending;

    MarkMap m_marks;
    std::unordered_map<std::uint64_t, std::uint64_t> m_wear;
    /// Every mark as (sequence, key), for the world-wide cap.
    std::set<std::pair<std::uint64_t, SnowKey>> m_mark_order;
    /// No mark was pressed before this tick: expiry is only looked for past it.
    std::uint64_t m_oldest_mark_tick = UINT64_MAX;
    std::uint64_t m_mark_counter = 0;
};

} // namespace quarn_sim
