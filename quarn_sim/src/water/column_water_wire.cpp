#include <quarn_sim/water/column_water_wire.hpp>

#include <vector>

#include <quarn_core/zstd.hpp>

namespace quarn_sim::column_water {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(u >> shift));
}

} // namespace

std::expected<std::array<quarn_protocol::ColumnWaterUpdate, 8>, quarn_protocol::ColumnWaterWireError>
column_water_updates(WaterTileKey tile, std::optional<std::span<const WaterSpan>> spans, std::uint64_t tick,
                     std::uint64_t sequence) {
    std::array<std::vector<std::uint8_t>, 8> records;
    std::array<std::uint64_t, 8> counts{};
    if (spans)
        for (const WaterSpan& s : *spans) {
            const std::size_t window = (s.column / 128) & 7;
            if (++counts[window] > quarn_protocol::kColumnWaterMaxSpans)
                continue;
            auto& out = records[window];
            put_u16(out, s.column);
            put_i32(out, s.floor);
            put_u16(out, s.depth);
            put_u16(out, s.flow);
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

} // namespace quarn_sim::column_water
