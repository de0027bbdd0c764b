/*
 * Carries column water over the wire and keeps the receiver's copy of it. An update holds
 * compressed spans for one of the eight windows of a tile; decode_column_water_spans unpacks and
 * checks them, and ColumnWaterWindows::apply_update either replaces the window or changes it on
 * top of the exact sequence the delta names. A window therefore needs a full update before its
 * first delta. Separate from that path are the packing of two floats into 16 bits and the check
 * that a saved water state is in canonical form.
 */
#include <quarn_protocol/column_water_wire.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_core/zstd.hpp>

namespace quarn_protocol {

// The order and widths here are the wire layout, and decode_body must read them back in the same
// order.
void ColumnWaterUpdate::encode_body(BodyWriter& w) const {
    w.u64(tick);
    w.u64(sequence);
    w.u64(delta_base);
    w.i32(tile_x);
    w.i32(tile_z);
    w.u8(window);
    w.byte_string(payload);
}

std::expected<ColumnWaterUpdate, DecodeError> ColumnWaterUpdate::decode_body(BodyReader& r) {
    ColumnWaterUpdate u;
    u.tick = r.u64();
    u.sequence = r.u64();
    u.delta_base = r.u64();
    u.tile_x = r.i32();
    u.tile_z = r.i32();
    u.window = r.u8();
    u.payload = r.byte_string();
    // The fields are read without a check after each; a DecodeError can come only out of finish.
    return r.finish(std::move(u));
}

Validation ColumnWaterUpdate::validate() const {
    // Sequences start at 1, which leaves 0 free as the delta_base that marks a full update. A
    // delta must build on something older: sequence 5 allows a base of 0 to 4.
    if (window >= 8 || sequence == 0 || delta_base >= sequence || payload.size() > kColumnWaterPayloadLimit)
        return std::unexpected(RecordValidationError::inconsistent("invalid column water update"));
    return {};
}

namespace {

struct WireErrorText {
    std::string operator()(const ColumnWaterWireError::TooManySpans& e) const {
        return fmt::format("column water update carries too many spans ({})", e.count);
    }
    std::string operator()(const ColumnWaterWireError::PayloadTooLarge& e) const {
        return fmt::format("column water update payload is {} bytes, above the record limit", e.bytes);
    }
    std::string operator()(const ColumnWaterWireError::Decode& e) const {
        // The cause is a variant of its own, so the same visitor is applied again and picks the
        // DecodeFault or ZstdError overload.
        return fmt::format("column water update does not decode: {}", std::visit(*this, e.cause));
    }
    std::string operator()(ColumnWaterWireError::DecodeFault fault) const {
        switch (fault) {
        case ColumnWaterWireError::DecodeFault::BadSpanLength: return "bad span length";
        case ColumnWaterWireError::DecodeFault::WindowOutOfRange: return "window index out of range";
        }
        return {};
    }
    std::string operator()(const quarn_core::ZstdError& e) const { return e.message(); }
    std::string operator()(const ColumnWaterWireError::SpanOutsideWindow& e) const {
        return fmt::format("span column {} is outside its window", e.column);
    }
    std::string operator()(const ColumnWaterWireError::DeltaBaseMismatch& e) const {
        // No sequence means the window had not taken any update when the delta arrived.
        if (e.sequence)
            return fmt::format("delta base {} does not match window sequence Some({})", e.delta_base, *e.sequence);
        return fmt::format("delta base {} does not match window sequence None", e.delta_base);
    }
};

} // namespace

std::string ColumnWaterWireError::message() const { return std::visit(WireErrorText{}, value); }

std::expected<std::vector<ColumnWaterSpan>, ColumnWaterWireError>
decode_column_water_spans(const ColumnWaterUpdate& update) {
    auto bytes = quarn_core::zstd_decompress_bounded(update.payload, kColumnWaterMaxSpanBytes);
    if (!bytes) {
        // Output over the bound is reported as a bad span length, the same fault the size check
        // below gives; other decompression errors keep their own cause.
        if (bytes.error().is<quarn_core::ZstdError::TooLarge>())
            return std::unexpected(ColumnWaterWireError::decode(ColumnWaterWireError::DecodeFault::BadSpanLength));
        return std::unexpected(ColumnWaterWireError::decode(std::move(bytes.error())));
    }
    // Whole spans only, so that the fixed offsets read in the loop stay inside the buffer. Zero
    // bytes pass and give an empty list: as a full update that empties the window, as a delta it
    // only moves the sequence on.
    if (bytes->size() > kColumnWaterMaxSpanBytes || bytes->size() % kColumnWaterSpanBytes != 0)
        return std::unexpected(ColumnWaterWireError::decode(ColumnWaterWireError::DecodeFault::BadSpanLength));

    std::vector<ColumnWaterSpan> spans;
    spans.reserve(bytes->size() / kColumnWaterSpanBytes);
    for (std::size_t at = 0; at < bytes->size(); at += kColumnWaterSpanBytes) {
        const std::uint8_t* p = bytes->data() + at;
        ColumnWaterSpan span;
        span.column = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        // Each byte is widened to unsigned before shifting, so the top byte can reach bit 31
        // without overflowing an int. The final cast brings back the sign: four FF bytes give -1.
        span.floor = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[2]) |
                                               (static_cast<std::uint32_t>(p[3]) << 8) |
                                               (static_cast<std::uint32_t>(p[4]) << 16) |
                                               (static_cast<std::uint32_t>(p[5]) << 24));
        span.depth = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
        span.flow = static_cast<std::uint16_t>(p[8] | (p[9] << 8));
        // A window covers 128 columns: column 300 belongs to window 2, since 300 / 128 is 2.
        // Refusing strays here keeps each window's map to its own range, which sorted_columns
        // relies on for its order.
        if (span.column / 128 != update.window)
            return std::unexpected(ColumnWaterWireError::span_outside_window(span.column));
        spans.push_back(span);
    }
    return spans;
}

namespace {

bool window_is_blank(const ColumnWaterWindow& w) { return !w.sequence && w.spans.empty(); }

ColumnWaterSpan span_of(const ColumnWaterSpanKey& key, const ColumnWaterSpanLevel& level) {
    return ColumnWaterSpan{key.column, key.floor, level.depth, level.flow};
}

} // namespace

std::expected<WindowUpdateOutcome, ColumnWaterWireError>
ColumnWaterWindows::apply_update(const ColumnWaterUpdate& update) {
    // Decoding comes before any change to the tiles, so a payload that is refused leaves no trace.
    auto spans = decode_column_water_spans(update);
    if (!spans)
        return std::unexpected(std::move(spans.error()));
    // A valid record never has a window above 7; refuse one that bypassed validation.
    if (update.window >= 8)
        return std::unexpected(ColumnWaterWireError::decode(ColumnWaterWireError::DecodeFault::WindowOutOfRange));

    const ColumnWaterTileKey key{update.tile_x, update.tile_z};
    // Creates the tile with blank windows if it is new; a refused delta has to undo that below.
    const auto tile = m_tiles.try_emplace(key).first;
    ColumnWaterWindow& window = tile->second[update.window];
    const bool full = update.delta_base == 0;

    // A full update is taken whatever sequence the window has, which is how a receiver gets going
    // again after a refused delta. Spans of depth 0 are not stored, and for a repeated column and
    // floor the last one with depth wins.
    if (full) {
        std::map<ColumnWaterSpanKey, ColumnWaterSpanLevel> fresh;
        for (const ColumnWaterSpan& s : *spans)
            if (s.depth != 0)
                fresh.insert_or_assign(ColumnWaterSpanKey{s.column, s.floor},
                                       ColumnWaterSpanLevel{s.depth, s.flow});
        window.spans = std::move(fresh);
        ++m_full_updates;
    } else {
        // A delta fits only the state it was made from. With the window at 7, base 7 and sequence
        // 9 is applied and moves it to 9; another delta on base 7 is then refused. A window
        // without a sequence matches no base.
        if (window.sequence != update.delta_base) {
            // Copied out first, because erasing the tile destroys the window it is read from.
            const std::optional<std::uint64_t> sequence = window.sequence;
            bool blank = true;
            for (const ColumnWaterWindow& w : tile->second)
                blank = blank && window_is_blank(w);
            // The tile goes only if all its windows are blank, as after the try_emplace above; one
            // with a sequence or spans in any window stays.
            if (blank)
                m_tiles.erase(tile);
            return std::unexpected(ColumnWaterWireError::delta_base_mismatch(update.delta_base, sequence));
        }
        // In a delta, depth 0 means the span is gone; erasing one that is not there does nothing.
        // Spans the delta does not mention stay as they are.
        for (const ColumnWaterSpan& s : *spans) {
            const ColumnWaterSpanKey span_key{s.column, s.floor};
            if (s.depth != 0)
                window.spans.insert_or_assign(span_key, ColumnWaterSpanLevel{s.depth, s.flow});
            else
                window.spans.erase(span_key);
        }
        ++m_delta_updates;
    }

    window.sequence = update.sequence;
    // Windows advance separately, so an update may carry a lower sequence than one already applied
    // to another window: 12 and then 9 leaves the maximum at 12.
    m_max_sequence = std::max(m_max_sequence, update.sequence);

    // An empty tile is reported but kept, since its windows still hold the sequences that later
    // deltas must match. tile_keys skips such tiles.
    bool tile_empty = true;
    for (const ColumnWaterWindow& w : tile->second)
        tile_empty = tile_empty && w.spans.empty();
    return WindowUpdateOutcome{update.tile_x, update.tile_z, full, tile_empty};
}

std::vector<ColumnWaterTileKey> ColumnWaterWindows::tile_keys() const {
    std::vector<ColumnWaterTileKey> keys;
    for (const auto& [key, windows] : m_tiles) {
        for (const ColumnWaterWindow& w : windows) {
            if (!w.spans.empty()) {
                keys.push_back(key);
                break;
            }
        }
    }
    return keys;
}

std::vector<ColumnWaterSpan> ColumnWaterWindows::sorted_columns(std::int32_t tile_x, std::int32_t tile_z) const {
    std::vector<ColumnWaterSpan> out;
    const auto tile = m_tiles.find(ColumnWaterTileKey{tile_x, tile_z});
    if (tile == m_tiles.end())
        return out;
    // Window w only holds columns w*128..w*128+127 and each window map is in key order, so the
    // windows in index order already give the (column, floor) order.
    for (const ColumnWaterWindow& w : tile->second)
        for (const auto& [key, level] : w.spans)
            out.push_back(span_of(key, level));
    return out;
}

std::vector<ColumnWaterSpan> ColumnWaterWindows::get(std::int32_t tile_x, std::int32_t tile_z,
                                                     std::uint8_t window) const {
    std::vector<ColumnWaterSpan> out;
    const auto tile = m_tiles.find(ColumnWaterTileKey{tile_x, tile_z});
    if (tile == m_tiles.end() || window > 7)
        return out;
    const ColumnWaterWindow& w = tile->second[window];
    out.reserve(w.spans.size());
    for (const auto& [key, level] : w.spans)
        out.push_back(span_of(key, level));
    return out;
}

// The window sequences go too, so deltas are refused until each window has had a full update
// again. The counts of full and delta updates carry on.
void ColumnWaterWindows::clear() {
    m_tiles.clear();
    m_max_sequence = 0;
}

namespace {

std::uint8_t pack_sixteenths(float v) {
    if (!std::isfinite(v))
        return 0;
    const float scaled = std::round(v * 16.0f);
    // Clamping comes before the cast because converting a float outside the int8 range is
    // undefined. It limits values to 7.9375 either way, and also catches a finite v so large that
    // v * 16 became infinite.
    const float clamped = std::fmin(std::fmax(scaled, -127.0f), 127.0f);
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(clamped));
}

} // namespace

// x goes in the low byte and z in the high one: 1.5 becomes 24 (0x18) and -0.5 becomes -8 (0xF8),
// together 0xF818.
std::uint16_t pack_i8x2_sixteenths(float x, float z) {
    return static_cast<std::uint16_t>(pack_sixteenths(x) | (pack_sixteenths(z) << 8));
}

std::pair<float, float> unpack_i8x2_sixteenths(std::uint16_t packed) {
    // The cast to int8 restores the sign, so 0xF8 is -8 and gives -0.5. A byte of 0x80 reads as
    // -8.0, a value packing never produces.
    const auto x = static_cast<std::int8_t>(packed & 0xFF);
    const auto z = static_cast<std::int8_t>(packed >> 8);
    return {static_cast<float>(x) * 0.0625f, static_cast<float>(z) * 0.0625f};
}

std::string message(ColumnWaterStateError error) {
    const char* rule = "";
    switch (error) {
    case ColumnWaterStateError::Version: rule = "version"; break;
    case ColumnWaterStateError::SequenceOrRate: rule = "sequence or rate"; break;
    case ColumnWaterStateError::ColumnWidth: rule = "column width"; break;
    case ColumnWaterStateError::HeightRange: rule = "height range"; break;
    case ColumnWaterStateError::TooManyRegions: rule = "too many regions"; break;
    case ColumnWaterStateError::RegionOrder: rule = "regions not strictly ordered"; break;
    case ColumnWaterStateError::EmptyRegion: rule = "empty region"; break;
    case ColumnWaterStateError::TooManySpans: rule = "too many spans"; break;
    case ColumnWaterStateError::SpanRecord: rule = "span record"; break;
    case ColumnWaterStateError::SourceList: rule = "source list"; break;
    case ColumnWaterStateError::DischargeList: rule = "discharge list"; break;
    }
    return std::string("invalid canonical column water state: ") + rule;
}

// Returns the first rule broken, in the order tested, and changes nothing. Demanding one strict
// order without duplicates or empty entries leaves a single way to list the same regions and
// spans.
std::expected<void, ColumnWaterStateError> ColumnWaterState::check_canonical() const {
    using E = ColumnWaterStateError;
    if (version != 26)
        return std::unexpected(E::Version);
    if (sequence == 0 || rate > 3)
        return std::unexpected(E::SequenceOrRate);
    // Zero is tested first because the remainder would divide by it. Widths such as 1, 4 or 32
    // pass; 3 and 64 do not.
    if (column_width == 0 || 32 % column_width != 0)
        return std::unexpected(E::ColumnWidth);
    // The height is computed in 64 bits, as the difference of two far-apart limits could overflow
    // 32. A range of -32768 to 32768 is exactly 65,536 and still passes.
    if (height_min >= height_max || height_min % 32 != 0 || height_max % 32 != 0 ||
        static_cast<std::int64_t>(height_max) - height_min > 65'536)
        return std::unexpected(E::HeightRange);
    if (regions.size() > 65'536)
        return std::unexpected(E::TooManyRegions);

    std::uint64_t total_spans = 0;
    const SavedRegion* previous = nullptr;
    for (const SavedRegion& region : regions) {
        // Ordered by x and then z, so (1, 5) comes before (2, 0). Equal pairs are refused too,
        // which rules out a region listed twice.
        if (previous && std::pair(region.x, region.z) <= std::pair(previous->x, previous->z))
            return std::unexpected(E::RegionOrder);
        previous = &region;
        if (region.spans.empty())
            return std::unexpected(E::EmptyRegion);
        // The limit is on the sum over all regions, and is tested before this region's spans are
        // walked.
        total_spans += region.spans.size();
        if (total_spans > 33'554'432)
            return std::unexpected(E::TooManySpans);
        const SavedSpan* before = nullptr;
        for (const SavedSpan& span : region.spans) {
            const bool ordered =
                !before || std::pair(span.column, span.floor) > std::pair(before->column, before->floor);
            // Floors may equal height_min but not height_max. Within a column each floor must be
            // higher than the one before, and the order starts afresh in every region.
            if (span.floor < height_min || span.floor >= height_max || span.column > 1023 ||
                span.volume == 0 || !ordered)
                return std::unexpected(E::SpanRecord);
            before = &span;
        }
    }
    if (sources.size() > 65'536 || sinks.size() > 65'536)
        return std::unexpected(E::SourceList);
    // Each gated list has the limit to itself; their lengths are not added up.
    for (const auto& gated : gated_sources)
        if (gated.size() > 65'536)
            return std::unexpected(E::SourceList);
    if (springs.size() > 65'536)
        return std::unexpected(E::DischargeList);
    return {};
}

} // namespace quarn_protocol
