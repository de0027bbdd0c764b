#pragma once
// Column water on the wire: one update carries one window (128 columns, four z rows) of a 32×32
// water tile as a zstd frame of 10-byte spans; the client keeps the windows and applies full and
// delta updates in order.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/zstd.hpp>
#include <quarn_protocol/column_water_state_error.hpp>
#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

inline constexpr std::size_t kColumnWaterPayloadLimit = 49'152;
inline constexpr std::size_t kColumnWaterSpanBytes = 10;
inline constexpr std::size_t kColumnWaterMaxSpans = 8'192;
inline constexpr std::size_t kColumnWaterMaxSpanBytes = kColumnWaterMaxSpans * kColumnWaterSpanBytes;

/// One wet span of a column. Packed form, little-endian, 10 bytes:
///   0 u16 column (local index (z & 31) * 32 + (x & 31); column / 128 is the window)
///   2 i32 floor (cells)
///   6 u16 depth above floor in 1/128 cell (0 removes the span, deltas only)
///   8 u16 flow (low byte x, high byte z, signed sixteenths of m/s)
struct ColumnWaterSpan {
    std::uint16_t column = 0;
    std::int32_t floor = 0;
    std::uint16_t depth = 0;
    std::uint16_t flow = 0;

    friend bool operator==(const ColumnWaterSpan&, const ColumnWaterSpan&) = default;
};

/// Error of decoding or applying a column water update.
struct ColumnWaterWireError {
    struct TooManySpans {
        std::uint64_t count = 0;
        friend bool operator==(const TooManySpans&, const TooManySpans&) = default;
    };
    struct PayloadTooLarge {
        std::uint64_t bytes = 0;
        friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
    };
    /// "bad span length", "window index out of range".
    enum class DecodeFault : std::uint8_t { BadSpanLength, WindowOutOfRange };
    /// The payload did not decompress, or held no whole spans of a real window.
    struct Decode {
        std::variant<DecodeFault, quarn_core::ZstdError> cause;
        friend bool operator==(const Decode&, const Decode&) = default;
    };
    struct SpanOutsideWindow {
        std::uint16_t column = 0;
        friend bool operator==(const SpanOutsideWindow&, const SpanOutsideWindow&) = default;
    };
    struct DeltaBaseMismatch {
        std::uint64_t delta_base = 0;
        std::optional<std::uint64_t> sequence; ///< the window's sequence, if it has one
        friend bool operator==(const DeltaBaseMismatch&, const DeltaBaseMismatch&) = default;
    };

    std::variant<TooManySpans, PayloadTooLarge, Decode, SpanOutsideWindow, DeltaBaseMismatch> value = Decode{};

    static ColumnWaterWireError too_many_spans(std::uint64_t count) { return {TooManySpans{count}}; }
    static ColumnWaterWireError payload_too_large(std::uint64_t bytes) { return {PayloadTooLarge{bytes}}; }
    static ColumnWaterWireError decode(std::variant<DecodeFault, quarn_core::ZstdError> cause) {
        return {Decode{std::move(cause)}};
    }
    static ColumnWaterWireError span_outside_window(std::uint16_t column) { return {SpanOutsideWindow{column}}; }
    static ColumnWaterWireError delta_base_mismatch(std::uint64_t base, std::optional<std::uint64_t> sequence) {
        return {DeltaBaseMismatch{base, sequence}};
    }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "column water update carries too many spans (8193)", "column water update does not
    /// decode: bad span length", "delta base 4 does not match window sequence Some(2)" and alike.
    std::string message() const;

    friend bool operator==(const ColumnWaterWireError&, const ColumnWaterWireError&) = default;
};

/// One window of one tile (wire tag 23, server to client). Body, compact encoding:
///   u64 tick, u64 sequence (never 0), u64 delta_base (0 = full; else below sequence),
///   i32 tile_x, i32 tile_z, u8 window (0..=7), list of u8 payload (one zstd frame, at most 49152)
struct ColumnWaterUpdate {
    static constexpr WireTag kTag = WireTag::ColumnWaterUpdate;

    std::uint64_t tick = 0;
    std::uint64_t sequence = 1;
    std::uint64_t delta_base = 0;
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    std::uint8_t window = 0;
    std::vector<std::uint8_t> payload;

    void encode_body(BodyWriter& w) const;
    static std::expected<ColumnWaterUpdate, DecodeError> decode_body(BodyReader& r);
    /// The payload is not looked into here. Errors: Inconsistent "invalid column water update".
    Validation validate() const;

    friend bool operator==(const ColumnWaterUpdate&, const ColumnWaterUpdate&) = default;
};

/// Decompresses and parses the update's spans, in payload order. Errors: Decode (corrupt
/// payload, or "bad span length" past 81920 bytes or not a multiple of 10), SpanOutsideWindow.
std::expected<std::vector<ColumnWaterSpan>, ColumnWaterWireError>
decode_column_water_spans(const ColumnWaterUpdate& update);


/// Key of a water tile: column x >> 5, column z >> 5; ordered by x, then z.
struct ColumnWaterTileKey {
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    friend auto operator<=>(const ColumnWaterTileKey&, const ColumnWaterTileKey&) = default;
};

/// Key of a span within a window; ordered by column, then floor.
struct ColumnWaterSpanKey {
    std::uint16_t column = 0;
    std::int32_t floor = 0;
    friend auto operator<=>(const ColumnWaterSpanKey&, const ColumnWaterSpanKey&) = default;
};

struct ColumnWaterSpanLevel {
    std::uint16_t depth = 0;
    std::uint16_t flow = 0;
    friend bool operator==(const ColumnWaterSpanLevel&, const ColumnWaterSpanLevel&) = default;
};

struct ColumnWaterWindow {
    std::optional<std::uint64_t> sequence; ///< none until the first update of the window
    std::map<ColumnWaterSpanKey, ColumnWaterSpanLevel> spans;
};

/// What a successful apply changed.
struct WindowUpdateOutcome {
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    bool full = false;       ///< the update replaced its window whole
    bool tile_empty = false; ///< no window of the tile holds a span now
    friend bool operator==(const WindowUpdateOutcome&, const WindowUpdateOutcome&) = default;
};

/// The client's column water windows of one session.
class ColumnWaterWindows {
public:
    /// Applies one update; on error nothing changes. Errors: Decode, SpanOutsideWindow,
    /// DeltaBaseMismatch.
    std::expected<WindowUpdateOutcome, ColumnWaterWireError> apply_update(const ColumnWaterUpdate& update);

    /// Tiles that have at least one window holding a span, in key order.
    std::vector<ColumnWaterTileKey> tile_keys() const;
    /// Every span of the tile, sorted by (column, floor); empty for an unknown tile.
    std::vector<ColumnWaterSpan> sorted_columns(std::int32_t tile_x, std::int32_t tile_z) const;
    /// The spans of one window in key order; empty for an unknown tile or a window above 7.
    std::vector<ColumnWaterSpan> get(std::int32_t tile_x, std::int32_t tile_z, std::uint8_t window) const;
    /// Forgets every tile and the largest sequence; the update counters stay.
    void clear();

    std::uint64_t max_sequence() const { return m_max_sequence; }
    std::uint64_t full_updates() const { return m_full_updates; }
    std::uint64_t delta_updates() const { return m_delta_updates; }
    const std::map<ColumnWaterTileKey, std::array<ColumnWaterWindow, 8>>& tiles() const { return m_tiles; }

private:
    std::map<ColumnWaterTileKey, std::array<ColumnWaterWindow, 8>> m_tiles;
    std::uint64_t m_max_sequence = 0;
    std::uint64_t m_full_updates = 0;
    std::uint64_t m_delta_updates = 0;
};

/// Packs a horizontal flow in m/s into two signed sixteenths (x low byte, z high byte); a
/// non-finite component gives 0, the rest rounds half away from zero and saturates at ±127.
std::uint16_t pack_i8x2_sixteenths(float x, float z);
/// The inverse: each signed byte times 0.0625.
std::pair<float, float> unpack_i8x2_sixteenths(std::uint16_t packed);

/// One saved cell: three signed 64-bit coordinates.
struct SavedCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    friend bool operator==(const SavedCell&, const SavedCell&) = default;
};

struct SavedSpan {
    std::uint64_t volume = 0; ///< cells, unsigned 32.32 fixed point
    std::int32_t floor = 0;
    std::uint16_t column = 0; ///< 0..=1023
    friend bool operator==(const SavedSpan&, const SavedSpan&) = default;
};

struct SavedRegion {
    std::int32_t x = 0;
    std::int32_t z = 0;
    std::vector<SavedSpan> spans;
    friend bool operator==(const SavedRegion&, const SavedRegion&) = default;
};

struct SavedSpring {
    SavedCell cell;
    std::uint32_t discharge = 0; ///< cells per second, unsigned 16.16 fixed point
    friend bool operator==(const SavedSpring&, const SavedSpring&) = default;
};

/// The canonical saved state of the authoritative column water.
struct ColumnWaterState {
    std::uint16_t version = 26;
    std::uint64_t sequence = 0;
    std::uint8_t rate = 0; ///< rate code 0..=3
    std::uint8_t column_width = 1;
    std::int32_t height_min = 0;
    std::int32_t height_max = 0;
    std::vector<SavedRegion> regions;
    std::vector<SavedCell> sources;
    std::array<std::vector<SavedCell>, 3> gated_sources;
    std::vector<SavedCell> sinks;
    std::vector<SavedSpring> springs;
    // Read by the water model only.
    std::optional<std::int32_t> outlet_level;
    std::uint64_t simulated_seconds = 0; ///< 32.32 fixed point
    std::uint64_t added_volume = 0;      ///< 32.32
    std::uint64_t removed_volume = 0;    ///< 32.32
    std::uint64_t unplaced_volume = 0;   ///< 32.32
    std::uint64_t evaporation_rate = 0;  ///< 32.32
    std::int32_t evaporation_level = 0;

    /// Checks that the state is canonical. Errors: the first failed rule as a ColumnWaterStateError
    /// (Version, SequenceOrRate, ColumnWidth, HeightRange, TooManyRegions, RegionOrder, EmptyRegion,
    /// TooManySpans, SpanRecord, SourceList, DischargeList).
    std::expected<void, ColumnWaterStateError> check_canonical() const;

    friend bool operator==(const ColumnWaterState&, const ColumnWaterState&) = default;
};

} // namespace quarn_protocol
