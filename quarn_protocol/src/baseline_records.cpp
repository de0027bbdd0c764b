/*
 * Encodes, decodes and validates the records that announce a baseline transfer and carry its
 * payload in parts. Decoding a body only reads the fields; size limits and the order of region
 * corners are checked by validate(). A part frame can be decoded into a new BaselinePart or into
 * one the caller supplies, and read_part gives both ways the same field order.
 */
#include <quarn_protocol/baseline_records.hpp>

#include <quarn_protocol/baseline.hpp>

namespace quarn_protocol {

void BaselineRegion::encode_body(BodyWriter& w) const {
    w.nonzero_u64(volume_id);
    encode_brick_coord(w, min);
    encode_brick_coord(w, max);
    w.u64(opaque_d);
}

std::expected<BaselineRegion, DecodeError> BaselineRegion::decode_body(BodyReader& r) {
    BaselineRegion region;
    region.volume_id = r.nonzero_u64();
    region.min = decode_brick_coord(r);
    region.max = decode_brick_coord(r);
    region.opaque_d = r.u64();
    return r.finish(std::move(region));
}

// World versions 3, 4 and 5 may announce up to 256 MiB; any other version, 0 and 6 included, is
// held to 64 MiB.
std::uint64_t BaselineBegin::total_bytes_limit() const {
    return world_version >= 3 && world_version <= 5 ? 268'435'456ull : 67'108'864ull;
}

void BaselineBegin::encode_body(BodyWriter& w) const {
    w.u64(transfer_id);
    w.u64(opaque_a);
    w.u64(tick);
    w.u64(end_stamp);
    w.u32(world_version);
    w.u32(opaque_c);
    w.u64(total_bytes);
    w.u32(part_count);
    w.list(regions);
}

std::expected<BaselineBegin, DecodeError> BaselineBegin::decode_body(BodyReader& r) {
    BaselineBegin b;
    b.transfer_id = r.u64();
    b.opaque_a = r.u64();
    b.tick = r.u64();
    b.end_stamp = r.u64();
    b.world_version = r.u32();
    b.opaque_c = r.u32();
    b.total_bytes = r.u64();
    b.part_count = r.u32();
    r.list(b.regions);
    return r.finish(std::move(b));
}

Validation BaselineBegin::validate() const {
    // The region count is checked first, which bounds the loop at the end.
    if (regions.size() > kMaxBaselineRegions)
        return std::unexpected(RecordValidationError::count("BaselineBegin.regions", regions.size(), kMaxBaselineRegions));
    if (part_count > kMaxBaselineParts)
        return std::unexpected(RecordValidationError::count("BaselineBegin.part_count", part_count, kMaxBaselineParts));
    // The limit follows from world_version in the same record: 100,000,000 bytes pass with version
    // 4 and fail with version 6.
    if (total_bytes > total_bytes_limit())
        return std::unexpected(
            RecordValidationError::encoded_bytes("BaselineBegin.total_bytes", total_bytes, total_bytes_limit()));
    // Equal corners are accepted, while a single reversed axis is enough to refuse the region.
    for (const auto& region : regions)
        if (region.max.x < region.min.x || region.max.y < region.min.y || region.max.z < region.min.z)
            return std::unexpected(RecordValidationError::inconsistent("baseline region min exceeds max"));
    return {};
}

void BaselinePart::encode_body(BodyWriter& w) const {
    w.u64(transfer_id);
    w.u32(part_index);
    w.raw(payload_hash);
    w.byte_string(payload);
}

namespace {

// Fills an existing part, so the payload goes into a vector that the caller may have used before.
// The order must match BaselinePart::encode_body.
void read_part(BodyReader& r, BaselinePart& p) {
    p.transfer_id = r.u64();
    p.part_index = r.u32();
    p.payload_hash = r.array<32>();
    r.byte_string_into(p.payload);
}

} // namespace

std::expected<BaselinePart, DecodeError> BaselinePart::decode_body(BodyReader& r) {
    BaselinePart p;
    read_part(r, p);
    return r.finish(std::move(p));
}

Validation BaselinePart::validate() const {
    // A payload of exactly the limit passes; an empty one is refused below.
    if (payload.size() > kBaselinePartPayloadLimit)
        return std::unexpected(
            RecordValidationError::encoded_bytes("BaselinePart.payload", payload.size(), kBaselinePartPayloadLimit));
    if (payload.empty())
        return std::unexpected(RecordValidationError::inconsistent("baseline part is empty"));
    return {};
}

std::expected<BaselinePart, FrameError> decode_baseline_part_frame(std::span<const std::uint8_t> frame) {
    return decode_record<BaselinePart>(frame, kBaselinePartFrameLimit);
}

// Decodes into a part the caller supplies, so that one object can serve for many frames. Fields
// are overwritten before the later checks run, so after an error the part may hold a mix of old
// and new data and must not be used.
std::expected<void, FrameError> decode_baseline_part_frame_into(std::span<const std::uint8_t> frame,
                                                                BaselinePart& into) {
    auto body = check_frame_header(frame, kBaselinePartFrameLimit, BaselinePart::kTag);
    if (!body)
        return std::unexpected(std::move(body.error()));
    BodyReader r(*body);
    read_part(r, into);
    // finish is not called on this path, so the reader's error and any leftover bytes have to be
    // checked by hand. The error comes first, because the remaining count means little after a
    // failed read.
    if (auto e = r.error())
        return std::unexpected(FrameError::body(*e));
    if (r.remaining() != 0)
        return std::unexpected(FrameError{FrameError::TrailingBytes{r.remaining()}});
    // Runs last, since the limits can be judged only once all fields have been read.
    if (auto v = validate_record(into); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    return {};
}

} // namespace quarn_protocol
