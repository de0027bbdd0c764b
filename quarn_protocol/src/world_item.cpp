/*
 * Writes world items and their batched updates to a body and reads them back in the same field
 * order, so the two sides must change together. A failed read shows up only in the result of
 * finish(), not at the field that hit it. Decoding doesn't apply the value rules: those are in
 * validate(), a separate call.
 */
#include <quarn_protocol/world_item.hpp>

#include <cmath>

namespace quarn_protocol {

void WorldItem::encode_body(BodyWriter& w) const {
    w.u64(id);
    w.u16(item);
    w.f64x3(position);
    w.f32(facing);
    w.option(fuel, [](BodyWriter& out, float f) { out.f32(f); });
}

std::expected<WorldItem, DecodeError> WorldItem::decode_body(BodyReader& r) {
    WorldItem i;
    i.id = r.u64();
    i.item = r.u16();
    i.position = r.f64x3();
    i.facing = r.f32();
    // Without the tag, fuel stays empty, which keeps an item with no fuel distinct from one
    // holding 0.0.
    if (r.option_tag())
        i.fuel = r.f32();
    return r.finish(std::move(i));
}

void WorldItemUpdate::encode_body(BodyWriter& w) const {
    w.u16(schema);
    w.list(items);
    w.list(removed, [](BodyWriter& out, std::uint64_t id) { out.u64(id); });
}

std::expected<WorldItemUpdate, DecodeError> WorldItemUpdate::decode_body(BodyReader& r) {
    WorldItemUpdate u;
    u.schema = r.u16();
    r.list(u.items);
    r.list(u.removed, [](BodyReader& in) { return in.u64(); });
    return r.finish(std::move(u));
}

Validation WorldItemUpdate::validate() const {
    if (schema != SCHEMA_VERSION)
        return std::unexpected(RecordValidationError::inconsistent("unsupported world item schema"));
    // Both lists draw on one limit, so a long removal list leaves less room for items.
    if (items.size() + removed.size() > kWorldItemUpdateMaxEntries)
        return std::unexpected(RecordValidationError::out_of_range("WorldItemUpdate", "too many items in one update"));
    for (const WorldItem& i : items) {
        // Facing must be finite but has no range; fuel may be absent or zero, while -0.5 or NaN
        // fails.
        const bool ok = i.id != 0 && i.item != 0 && std::isfinite(i.position[0]) && std::isfinite(i.position[1]) &&
                        std::isfinite(i.position[2]) && std::isfinite(i.facing) &&
                        (!i.fuel || (std::isfinite(*i.fuel) && !(*i.fuel < 0.0f)));
        if (!ok)
            return std::unexpected(RecordValidationError::inconsistent("invalid world item"));
    }
    for (std::uint64_t id : removed)
        if (id == 0)
            return std::unexpected(RecordValidationError::inconsistent("invalid world item"));
    return {};
}

} // namespace quarn_protocol
