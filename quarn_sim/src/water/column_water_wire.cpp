/*
 * Turns the water spans of a tile into protocol updates and reduces two updates of the same window
 * to their difference. A tile is sent as eight windows of 128 columns, each with its own
 * compressed payload. Full updates carry a delta base of 0, while a delta carries the base it is
 * given and lists only spans that changed, appeared or vanished. Both forms use the same
 * little-endian record and fail rather than exceed the protocol's limits on spans and payload
 * size.
 */
#include <quarn_sim/water/column_water_wire.hpp>

#include <map>
#include <vector>

#include <quarn_core/zstd.hpp>

namespace quarn_sim::column_water {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    // Shifting the unsigned form gives the two's complement bytes, lowest first: -2 becomes FE FF
    // FF FF.
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(u >> shift));
}

// One record is 2 + 4 + 2 + 2 = 10 bytes. column_water_delta divides by that 10 to count spans, so
// the two must change together.
void put_span(std::vector<std::uint8_t>& out, const quarn_protocol::ColumnWaterSpan& s) {
    put_u16(out, s.column);
    put_i32(out, s.floor);
    put_u16(out, s.depth);
    put_u16(out, s.flow);
}

} // namespace

// Always builds all eight windows on success; a tile without spans gives eight updates whose
// payloads hold no records.
std::expected<std::array<quarn_protocol::ColumnWaterUpdate, 8>, quarn_protocol::ColumnWaterWireError>
column_water_updates(WaterTileKey tile, std::optional<std::span<const WaterSpan>> spans, std::uint64_t tick,
                     std::uint64_t sequence) {
    std::array<std::vector<std::uint8_t>, 8> records;
    std::array<std::uint64_t, 8> counts{};
    if (spans)
        for (const WaterSpan& s : *spans) {
            // Column 300 goes to window 2, which holds columns 256 to 383. The mask keeps the
            // index inside the arrays for any 16-bit column.
            const std::size_t window = (s.column / 128) & 7;
            // Counting goes on past the limit while the records stop growing, so the error below
            // can name the true number of spans.
            if (++counts[window] > quarn_protocol::kColumnWaterMaxSpans)
                continue;
            put_span(records[window], {s.column, s.floor, s.depth, s.flow});
        }
    std::array<quarn_protocol::ColumnWaterUpdate, 8> updates;
    for (std::uint8_t k = 0; k < 8; ++k) {
        if (counts[k] > quarn_protocol::kColumnWaterMaxSpans)
            return std::unexpected(quarn_protocol::ColumnWaterWireError::too_many_spans(counts[k]));
        auto& u = updates[k];
        u.tick = tick;
        u.sequence = sequence;
        u.delta_base = 0;
        u.tile_x = tile.x;
        u.tile_z = tile.z;
        u.window = k;
        u.payload = quarn_core::zstd_compress(records[k]);
        if (u.payload.size() > quarn_protocol::kColumnWaterPayloadLimit)
            return std::unexpected(quarn_protocol::ColumnWaterWireError::payload_too_large(u.payload.size()));
    }
    return updates;
}

// Tick, tile and window are taken from the later update. Both updates must describe the same
// window, which is not checked here.
std::expected<quarn_protocol::ColumnWaterUpdate, quarn_protocol::ColumnWaterWireError>
column_water_delta(const quarn_protocol::ColumnWaterUpdate& before, const quarn_protocol::ColumnWaterUpdate& after,
                   std::uint64_t sequence, std::uint64_t base) {
    namespace qp = quarn_protocol;
    auto old_spans = qp::decode_column_water_spans(before);
    if (!old_spans)
        return std::unexpected(std::move(old_spans.error()));
    auto new_spans = qp::decode_column_water_spans(after);
    if (!new_spans)
        return std::unexpected(std::move(new_spans.error()));
    // Keyed as the client keeps them: a later span of a key replaces an earlier one, depth 0 holds
    // nothing.
    const auto keyed = [](const std::vector<qp::ColumnWaterSpan>& spans) {
        std::map<qp::ColumnWaterSpanKey, qp::ColumnWaterSpanLevel> out;
        for (const auto& s : spans) {
            if (s.depth != 0)
                out[{s.column, s.floor}] = {s.depth, s.flow};
            else
                out.erase({s.column, s.floor});
        }
        return out;
    };
    const auto was = keyed(*old_spans);
    const auto now = keyed(*new_spans);
    std::vector<std::uint8_t> records;
    // If column 5 goes from depth 64 to 70 and column 6 is new, both are written; a span with
    // equal depth and flow is left out.
    for (const auto& [key, level] : now)
        if (const auto it = was.find(key); it == was.end() || !(it->second == level))
            put_span(records, {key.column, key.floor, level.depth, level.flow});
    // Depth 0 marks a removal. Spans of depth 0 never enter the two maps, so it cannot be confused
    // with a real level.
    for (const auto& [key, level] : was)
        if (!now.contains(key))
            put_span(records, {key.column, key.floor, 0, 0});
    // The difference can exceed the limit even when both sides respect it, since every old span
    // may vanish while as many new ones appear.
    if (records.size() / 10 > qp::kColumnWaterMaxSpans)
        return std::unexpected(qp::ColumnWaterWireError::too_many_spans(records.size() / 10));
    qp::ColumnWaterUpdate u = after;
    u.sequence = sequence;
    u.delta_base = base;
    u.payload = quarn_core::zstd_compress(records);
    if (u.payload.size() > qp::kColumnWaterPayloadLimit)
        return std::unexpected(qp::ColumnWaterWireError::payload_too_large(u.payload.size()));
    return u;
}

} // namespace quarn_sim::column_water
