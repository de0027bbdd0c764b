/*
 * Encodes, decodes and checks the snow records. Each record has one layout function that hands its
 * fields to an io object, so encode_body (with Put) and decode_body (with Get) share a single
 * field order. Decoding does not apply the rules on ranges, sorting and overlap; those hold only
 * for a frame that has been through validate, which ties its surfaces and footprints to each other
 * and to the frame's tile and tick.
 */
#include <quarn_protocol/snow.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace quarn_protocol {

namespace {

// Each record's layout is written once, as the list of its fields in wire order: `Put` writes
// them, `Get` reads them back into place, each by its field's type (unsigned: varint, signed:
// zigzag varint, one byte raw, a key's 16 bytes raw, a mask's words one by one, a list counted).
struct Put {
    BodyWriter& w;
    void field(std::uint8_t v) { w.u8(v); }
    void field(std::uint16_t v) { w.u16(v); }
    void field(std::uint32_t v) { w.u32(v); }
    void field(std::uint64_t v) { w.u64(v); }
    void field(std::int16_t v) { w.i16(v); }
    void field(std::int32_t v) { w.i32(v); }
    void field(const std::array<std::uint8_t, 16>& v) { w.raw(v); }
    void field(const std::array<std::uint64_t, 4>& v) {
        for (const std::uint64_t word : v)
            w.u64(word);
    }
    template <typename T>
    void field(const std::vector<T>& v) {
        w.list(v);
    }
    // The comma fold runs left to right, so the order of the arguments is the order of the bytes.
    void operator()(const auto&... fields) { (field(fields), ...); }
};

struct Get {
    BodyReader& r;
    void field(std::uint8_t& v) { v = r.u8(); }
    void field(std::uint16_t& v) { v = r.u16(); }
    void field(std::uint32_t& v) { v = r.u32(); }
    void field(std::uint64_t& v) { v = r.u64(); }
    void field(std::int16_t& v) { v = r.i16(); }
    void field(std::int32_t& v) { v = r.i32(); }
    void field(std::array<std::uint8_t, 16>& v) { v = r.array<16>(); }
    void field(std::array<std::uint64_t, 4>& v) {
        for (std::uint64_t& word : v)
            word = r.u64();
    }
    template <typename T>
    void field(std::vector<T>& v) {
        r.list(v);
    }
    void operator()(auto&... fields) { (field(fields), ...); }
};

// Surface is deduced const when writing and mutable when reading, which lets one body serve both.
// Moving a field here changes the wire format in both directions at once, so a round trip would
// still succeed.
template <typename Io, typename Surface>
void surface_layout(Io&& io, Surface& s) {
    io(s.key, s.y, s.cohort_start, s.surface_id, s.face_mask, s.depth);
}

template <typename Io, typename Footprint>
void footprint_layout(Io&& io, Footprint& f) {
    io(f.id, f.surface_key, f.surface_start, f.x, f.y, f.z, f.fine_x, f.fine_z, f.heading, f.foot, f.tick, f.mark);
}

template <typename Io, typename Frame>
void frame_layout(Io&& io, Frame& f) {
    io(f.schema, f.epoch, f.stamp, f.tick, f.snapshot_sequence, f.tile_x, f.tile_z, f.y, f.surfaces, f.footprints);
}

} // namespace

void SnowSurface::encode_body(BodyWriter& w) const { surface_layout(Put{w}, *this); }

std::expected<SnowSurface, DecodeError> SnowSurface::decode_body(BodyReader& r) {
    SnowSurface s;
    surface_layout(Get{r}, s);
    // The reads above are not checked one by one; finish decides whether the record or an error is
    // returned.
    return r.finish(std::move(s));
}

void SnowFootprint::encode_body(BodyWriter& w) const { footprint_layout(Put{w}, *this); }

std::expected<SnowFootprint, DecodeError> SnowFootprint::decode_body(BodyReader& r) {
    SnowFootprint f;
    footprint_layout(Get{r}, f);
    return r.finish(std::move(f));
}

void SnowSurfaceFrame::encode_body(BodyWriter& w) const { frame_layout(Put{w}, *this); }

std::expected<SnowSurfaceFrame, DecodeError> SnowSurfaceFrame::decode_body(BodyReader& r) {
    SnowSurfaceFrame f;
    frame_layout(Get{r}, f);
    return r.finish(std::move(f));
}

// The list sizes are checked before the loops, because every footprint may scan all the surfaces.
Validation SnowSurfaceFrame::validate() const {
    const auto inconsistent = [](std::string_view reason) -> Validation {
        return std::unexpected(RecordValidationError::inconsistent(reason));
    };
    if (schema != SCHEMA_VERSION)
        return inconsistent("unsupported snow schema");
    if (epoch == 0 || snapshot_sequence == 0)
        return inconsistent("snow epoch and snapshot sequence must be nonzero");
    if (surfaces.size() > kSnowMaxSurfaces)
        return std::unexpected(
            RecordValidationError::out_of_range("SnowSurfaceFrame.surfaces", "more than 256 cohorts"));
    if (footprints.size() > kSnowMaxFootprints)
        return std::unexpected(
            RecordValidationError::out_of_range("SnowSurfaceFrame.footprints", "more than 64 footprints"));

    // Union of the face masks of the surfaces accepted so far.
    std::array<std::uint64_t, 4> covered{};
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const SnowSurface& s = surfaces[i];
        const bool empty_mask = (s.face_mask[0] | s.face_mask[1] | s.face_mask[2] | s.face_mask[3]) == 0;
        if (s.y != y || s.surface_id == 0 || s.depth > 32'768 || empty_mask)
            return inconsistent("invalid snow surface bounds");
        if (i > 0) {
            // Strictly greater than the previous key refuses duplicates as well as disorder, with
            // no separate search.
            if (!(s.key > surfaces[i - 1].key))
                return inconsistent("snow surfaces must have sorted unique IDs");
            // A column may belong to one surface only: masks 0b0110 and 0b0100 in the same word
            // share bit 2 and are refused.
            for (std::size_t word = 0; word < 4; ++word)
                if (s.face_mask[word] & covered[word])
                    return inconsistent("snow cohort face masks must be disjoint");
        }
        for (std::size_t word = 0; word < 4; ++word)
            covered[word] |= s.face_mask[word];
    }

    std::uint64_t previous_id = 0;
    for (const SnowFootprint& f : footprints) {
        // The shift rounds down for negative coordinates too: 17 gives tile 1 and -1 gives tile
        // -1, where dividing by 16 would give 0.
        if ((f.x >> 4) != tile_x || (f.z >> 4) != tile_z)
            return inconsistent("footprint outside snow tile");
        const unsigned bit = snow_column_bit(f.x, f.z);
        bool on_surface = false;
        for (const SnowSurface& s : surfaces) {
            // The footprint must name the surface by key and start, lie at its height and stand on
            // a column its mask covers. A surface of depth 131 or less can be valid and still
            // carry no footprint.
            if (s.key == f.surface_key && s.cohort_start == f.surface_start && s.y == f.y && s.depth > 131 &&
                snow_mask_has(s.face_mask, bit)) {
                on_surface = true;
                break;
            }
        }
        // Starting from previous_id 0, the strict comparison refuses a zero, repeated or unsorted
        // id. The tick comparison comes before the subtraction, so an age is taken only when it
        // cannot be negative.
        const bool ok = f.id > previous_id && f.fine_x <= 249 && f.fine_z <= 249 && f.foot <= 1 && f.mark != 0 &&
                        on_surface && tick >= f.tick && tick - f.tick <= kSnowFootprintMaxAgeTicks;
        if (!ok)
            return inconsistent("invalid snow footprint");
        previous_id = f.id;
    }
    return {};
}

} // namespace quarn_protocol
