#pragma once
// The local water of one tile as the client receives it: the eight full windows of the column
// water wire, and the delta from one full window to the next.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <quarn_protocol/column_water_wire.hpp>

#include <quarn_sim/water/water_frame.hpp>

namespace quarn_sim::column_water {

/// The eight full updates (delta base 0) of `tile`: window k carries the spans with column / 128
/// = k as 10-byte little-endian records in one zstd frame; no spans (a dried tile) gives eight
/// empty windows. Errors: the wire's too_many_spans past 8192 spans and payload_too_large past
/// 49152 compressed bytes in one window.
std::expected<std::array<quarn_protocol::ColumnWaterUpdate, 8>, quarn_protocol::ColumnWaterWireError>
column_water_updates(WaterTileKey tile, std::optional<std::span<const WaterSpan>> spans, std::uint64_t tick,
                     std::uint64_t sequence);

/// The update with delta base `base` and `sequence` that turns a client's copy of the full window
/// `before` into the full window `after` of the same tile and window: the spans of `after` that are
/// new or changed, then a depth-0 span for every key `after` no longer holds, each part in (column,
/// floor) order, at the tick of `after`. Errors: either payload's decoding error, and the wire's
/// too_many_spans past 8192 spans and payload_too_large past 49152 compressed bytes.
std::expected<quarn_protocol::ColumnWaterUpdate, quarn_protocol::ColumnWaterWireError>
column_water_delta(const quarn_protocol::ColumnWaterUpdate& before, const quarn_protocol::ColumnWaterUpdate& after,
                   std::uint64_t sequence, std::uint64_t base);

} // namespace quarn_sim::column_water
