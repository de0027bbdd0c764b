#include <quarn_protocol/snow.hpp>

namespace quarn_protocol {

void SnowSurface::encode_body(BodyWriter& w) const {
    w.raw(key);
    w.i32(y);
    w.u64(cohort_start);
    w.u32(surface_id);
    for (std::uint64_t word : face_mask)
        w.u64(word);
    w.u16(depth);
}

std::expected<SnowSurface, DecodeError> SnowSurface::decode_body(BodyReader& r) {
    SnowSurface s;
    s.key = r.array<16>();
    s.y = r.i32();
    s.cohort_start = r.u64();
    s.surface_id = r.u32();
    for (std::uint64_t& word : s.face_mask)
        word = r.u64();
    s.depth = r.u16();
    return r.finish(std::move(s));
}

void SnowFootprint::encode_body(BodyWriter& w) const {
    w.u64(id);
    w.raw(surface_key);
    w.u64(surface_start);
    w.i32(x);
    w.i32(y);
    w.i32(z);
    w.u16(fine_x);
    w.u16(fine_z);
    w.i16(heading);
    w.u8(foot);
    w.u64(tick);
    w.u8(mark);
}

std::expected<SnowFootprint, DecodeError> SnowFootprint::decode_body(BodyReader& r) {
    SnowFootprint f;
    f.id = r.u64();
    f.surface_key = r.array<16>();
    f.surface_start = r.u64();
    f.x = r.i32();
    f.y = r.i32();
    f.z = r.i32();
    f.fine_x = r.u16();
    f.fine_z = r.u16();
    f.heading = r.i16();
    f.foot = r.u8();
    f.tick = r.u64();
    f.mark = r.u8();
    return r.finish(std::move(f));
}

void SnowSurfaceFrame::encode_body(BodyWriter& w) const {
    w.u16(schema);
    w.u64(epoch);
    w.u64(stamp);
    w.u64(tick);
    w.u64(snapshot_sequence);
    w.i32(tile_x);
    w.i32(tile_z);
    w.i32(y);
    w.list(surfaces);
    w.list(footprints);
}

std::expected<SnowSurfaceFrame, DecodeError> SnowSurfaceFrame::decode_body(BodyReader& r) {
    SnowSurfaceFrame f;
    f.schema = r.u16();
    f.epoch = r.u64();
    f.stamp = r.u64();
    f.tick = r.u64();
    f.snapshot_sequence = r.u64();
    f.tile_x = r.i32();
    f.tile_z = r.i32();
    f.y = r.i32();
    r.list(f.surfaces);
    r.list(f.footprints);
    return r.finish(std::move(f));
}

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

    std::array<std::uint64_t, 4> covered{};
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const SnowSurface& s = surfaces[i];
        const bool empty_mask = (s.face_mask[0] | s.face_mask[1] | s.face_mask[2] | s.face_mask[3]) == 0;
        if (s.y != y || s.surface_id == 0 || s.depth > 32'768 || empty_mask)
            return inconsistent("invalid snow surface bounds");
        if (i > 0) {
            if (!(s.key > surfaces[i - 1].key))
                return inconsistent("snow surfaces must have sorted unique IDs");
            for (std::size_t word = 0; word < 4; ++word)
                if (s.face_mask[word] & covered[word])
                    return inconsistent("snow cohort face masks must be disjoint");
        }
        for (std::size_t word = 0; word < 4; ++word)
            covered[word] |= s.face_mask[word];
    }

    std::uint64_t previous_id = 0;
    for (const SnowFootprint& f : footprints) {
        if ((f.x >> 4) != tile_x || (f.z >> 4) != tile_z)
            return inconsistent("footprint outside snow tile");
        const unsigned bit = snow_column_bit(f.x, f.z);
        bool on_surface = false;
        for (const SnowSurface& s : surfaces) {
            if (s.key == f.surface_key && s.cohort_start == f.surface_start && s.y == f.y && s.depth > 131 &&
                snow_mask_has(s.face_mask, bit)) {
                on_surface = true;
                break;
            }
        }
        const bool ok = f.id > previous_id && f.fine_x <= 249 && f.fine_z <= 249 && f.foot <= 1 && f.mark != 0 &&
                        on_surface && tick >= f.tick && tick - f.tick <= kSnowFootprintMaxAgeTicks;
        if (!ok)
            return inconsistent("invalid snow footprint");
        previous_id = f.id;
    }
    return {};
}

} // namespace quarn_protocol
