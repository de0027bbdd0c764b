/*
 * Encodes, decodes and validates the progression request and its response. The request nests an
 * action and the response an outcome, each a tagged choice whose tag is the variant index; both
 * carry a request ID, catalog version and inventory revision ahead of it. Value rules sit in the
 * two validate() methods, not in the decoders.
 */
#include <quarn_protocol/progression_records.hpp>

namespace quarn_protocol {

void ProgressionAction::encode_body(BodyWriter& w) const {
    // The index is the wire tag, so reordering the variant's alternatives changes the format;
    // decode_body expects Craft at 1.
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* craft = std::get_if<Craft>(&value)) {
        w.u16(craft->recipe_id);
        w.u32(craft->batch_count);
    }
}

std::expected<ProgressionAction, DecodeError> ProgressionAction::decode_body(BodyReader& r) {
    ProgressionAction a;
    // Tag 0 has no payload and leaves the default-constructed value, the variant's first
    // alternative.
    if (r.variant(2) == 1) {
        Craft craft;
        craft.recipe_id = r.u16();
        craft.batch_count = r.u32();
        a.value = craft;
    }
    return r.finish(std::move(a));
}

void ProgressionRequest::encode_body(BodyWriter& w) const {
    w.u64(request_id);
    w.u32(catalog_version);
    w.u64(inventory_revision);
    w.record(action);
}

std::expected<ProgressionRequest, DecodeError> ProgressionRequest::decode_body(BodyReader& r) {
    ProgressionRequest p;
    p.request_id = r.u64();
    p.catalog_version = r.u32();
    p.inventory_revision = r.u64();
    p.action = r.record<ProgressionAction>();
    return r.finish(std::move(p));
}

Validation ProgressionRequest::validate() const {
    using E = RecordValidationError;
    if (request_id == 0)
        return std::unexpected(E::inconsistent("progression request ID must be nonzero"));
    // The craft rule applies just when the action holds a Craft; the other alternative passes
    // without it.
    if (const auto* craft = std::get_if<ProgressionAction::Craft>(&action.value);
        craft != nullptr && (craft->recipe_id == 0 || craft->batch_count == 0))
        return std::unexpected(E::inconsistent("craft recipe and batch must be nonzero"));
    return {};
}

void ProgressionOutcome::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    // A rejection adds a second tag for its reason, which makes the enum's numeric values part of
    // the wire format.
    if (const auto* rejected = std::get_if<Rejected>(&value))
        w.variant(static_cast<std::uint32_t>(rejected->reason));
}

std::expected<ProgressionOutcome, DecodeError> ProgressionOutcome::decode_body(BodyReader& r) {
    ProgressionOutcome o;
    switch (r.variant(3)) {
    case 1:
        o.value = Crafted{};
        break;
    case 2:
        o.value = Rejected{static_cast<ProgressionRejection>(r.variant(kProgressionRejectionCount))};
        break;
    default:
        break;
    }
    return r.finish(std::move(o));
}

void ProgressionResponse::encode_body(BodyWriter& w) const {
    w.u64(request_id);
    w.u32(catalog_version);
    w.u64(inventory_revision);
    w.record(outcome);
    w.list(inventory);
}

std::expected<ProgressionResponse, DecodeError> ProgressionResponse::decode_body(BodyReader& r) {
    ProgressionResponse p;
    p.request_id = r.u64();
    p.catalog_version = r.u32();
    p.inventory_revision = r.u64();
    p.outcome = r.record<ProgressionOutcome>();
    r.list(p.inventory);
    return r.finish(std::move(p));
}

Validation ProgressionResponse::validate() const {
    using E = RecordValidationError;
    // Stricter than the request, whose validate() accepts a catalog version of zero.
    if (request_id == 0 || catalog_version == 0)
        return std::unexpected(E::inconsistent("progression response identity must be nonzero"));
    // The message spells out 256, so it must change together with kMaxStacks.
    if (inventory.size() > kMaxStacks)
        return std::unexpected(E::out_of_range("ProgressionResponse.inventory", "more than 256 stacks"));
    std::uint16_t previous = 0;
    for (const InventoryStack& s : inventory) {
        // Strictly ascending IDs rule out duplicates in one pass: for 3, 7, 7 the third entry
        // fails because 7 <= 7.
        if (s.item_id == 0 || s.item_id <= previous || s.count == 0)
            return std::unexpected(
                E::inconsistent("inventory entries must have positive counts and sorted unique IDs"));
        previous = s.item_id;
    }
    return {};
}

} // namespace quarn_protocol
