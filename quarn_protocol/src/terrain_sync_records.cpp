/*
 * Encodes and decodes catalogue chunks and repair targets, and checks the rules between a chunk's
 * fields. Each decode_body reads in exactly the order its encode_body writes. Decoding a chunk
 * does not validate it, so a caller needs validate as well.
 */
#include <quarn_protocol/terrain_sync_records.hpp>

namespace quarn_protocol {

void CatalogueChunk::encode_body(BodyWriter& w) const {
    w.u64(transfer);
    w.u32(index);
    w.u32(count);
    w.raw(catalogue_hash);
    w.boolean(delta);
    w.option(expected_world_hash, [](BodyWriter& ww, const std::array<std::uint8_t, 32>& h) { ww.raw(h); });
    w.option(resume_basis, [](BodyWriter& ww, std::uint32_t b) { ww.u32(b); });
    w.byte_string(payload);
}

std::expected<CatalogueChunk, DecodeError> CatalogueChunk::decode_body(BodyReader& r) {
    CatalogueChunk c;
    c.transfer = r.u64();
    c.index = r.u32();
    c.count = r.u32();
    c.catalogue_hash = r.array<32>();
    c.delta = r.boolean();
    // A clear tag means no value bytes follow, and the optional stays empty.
    if (r.option_tag())
        c.expected_world_hash = r.array<32>();
    if (r.option_tag())
        c.resume_basis = r.u32();
    c.payload = r.byte_string();
    return r.finish(std::move(c));
}

Validation CatalogueChunk::validate() const {
    using E = RecordValidationError;
    if (!delta && resume_basis)
        return std::unexpected(E::inconsistent("only a delta catalogue can build on a partly received one"));
    if (delta && !expected_world_hash)
        return std::unexpected(E::inconsistent("a delta catalogue must declare its expected world hash"));
    if (delta && resume_basis && *resume_basis > kMaxCatalogueChunks)
        return std::unexpected(E::inconsistent("invalid catalogue resume basis"));
    // index counts from zero: with count 3, indexes 0 to 2 pass and 3 is refused.
    if (count == 0 || count > kMaxCatalogueChunks || index >= count || payload.empty() ||
        payload.size() > kMaxCataloguePayload)
        return std::unexpected(E::inconsistent("invalid catalogue chunk"));
    return {};
}

void RepairTarget::encode_body(BodyWriter& w) const {
    // The alternative's position is its wire tag, so Brick has to stay first: decode_body reads
    // tag 0 as a brick.
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* brick = std::get_if<Brick>(&value)) {
        w.nonzero_u64(brick->volume.value);
        w.i64(brick->brick.x);
        w.i64(brick->brick.y);
        w.i64(brick->brick.z);
    } else {
        w.nonzero_u64(std::get<Volume>(value).volume.value);
    }
}

std::expected<RepairTarget, DecodeError> RepairTarget::decode_body(BodyReader& r) {
    RepairTarget t;
    // The argument is the number of alternatives, and any result but 0 is read as a Volume. A
    // third alternative needs a new count and its own branch here and in encode_body.
    if (r.variant(2) == 0) {
        Brick b;
        b.volume.value = r.nonzero_u64();
        b.brick.x = r.i64();
        b.brick.y = r.i64();
        b.brick.z = r.i64();
        t.value = b;
    } else {
        t.value = Volume{quarn_core::VolumeId{r.nonzero_u64()}};
    }
    return r.finish(std::move(t));
}

} // namespace quarn_protocol
