/*
 * Encodes and decodes action requests and the status replies to them, with the fields in the same
 * order in both directions. A request nests its target and brush as records, and a status nests
 * its outcome. A broken field rule is noted in the writer or reader while the remaining fields are
 * still processed, and r.finish then yields either the value or the error. The brush radius is
 * checked while coding; finite aim values, a non-zero direction and the length of a reason are
 * left to validate().
 */
#include <quarn_protocol/action_records.hpp>

#include "validate_util.hpp"

namespace quarn_protocol {

void ActionTarget::encode_body(BodyWriter& w) const {
    // The variant index is the wire tag, so reordering the alternatives of value changes the
    // format. Index 0 is written as its tag alone.
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* body = std::get_if<Body>(&value))
        w.nonzero_u64(body->entity);
}

std::expected<ActionTarget, DecodeError> ActionTarget::decode_body(BodyReader& r) {
    ActionTarget t;
    if (r.variant(2) == 1)
        t.value = Body{r.nonzero_u64()};
    return r.finish(std::move(t));
}

void ActionBrush::encode_body(BodyWriter& w) const {
    for (std::int64_t c : centre)
        w.i64(c);
    // The same bounds hold in decode_body, so a bad radius already fails at the sender. Both 0 and
    // kMaxRadius are allowed.
    if (radius < 0 || radius > kMaxRadius)
        w.fail(DecodeError::EncodeFieldRule);
    w.i64(radius);
}

std::expected<ActionBrush, DecodeError> ActionBrush::decode_body(BodyReader& r) {
    ActionBrush b;
    for (std::int64_t& c : b.centre)
        c = r.i64();
    b.radius = r.i64();
    if (b.radius < 0 || b.radius > kMaxRadius)
        r.fail(DecodeError::InvalidValue);
    return r.finish(std::move(b));
}

void ActionRequest::encode_body(BodyWriter& w) const {
    w.u64(request_id);
    w.u64(sequence);
    w.variant(static_cast<std::uint32_t>(kind));
    w.u16(tool);
    w.f64x3(aim_origin_m);
    w.f32x3(aim_dir);
    w.record(target);
    w.record(brush);
}

std::expected<ActionRequest, DecodeError> ActionRequest::decode_body(BodyReader& r) {
    ActionRequest a;
    a.request_id = r.u64();
    a.sequence = r.u64();
    // The cast relies on the enumerators running from 0 without gaps up to kActionKindCount.
    a.kind = static_cast<ActionKind>(r.variant(kActionKindCount));
    a.tool = r.u16();
    a.aim_origin_m = r.f64x3();
    a.aim_dir = r.f32x3();
    a.target = r.record<ActionTarget>();
    a.brush = r.record<ActionBrush>();
    return r.finish(std::move(a));
}

Validation ActionRequest::validate() const {
    using E = RecordValidationError;
    if (!detail::all_finite(aim_origin_m))
        return std::unexpected(E::not_finite("ActionRequest.aim_origin_m"));
    if (!detail::all_finite(aim_dir))
        return std::unexpected(E::not_finite("ActionRequest.aim_dir"));
    // Only the exact zero vector is refused, with -0.0 counting as zero. Unit length is not
    // required: (0, 0, 0.001) passes.
    if (aim_dir[0] == 0.0f && aim_dir[1] == 0.0f && aim_dir[2] == 0.0f)
        return std::unexpected(E::out_of_range("ActionRequest.aim_dir", "direction must be non-zero"));
    return {};
}

// Reads no further than the request id, so the id can be had even when the rest of the body does
// not decode. This works only while request_id is the first field that ActionRequest::encode_body
// writes.
std::optional<std::uint64_t> action_request_id(std::span<const std::uint8_t> record) {
    auto body = check_frame_header(record, kControlRecordCap, ActionRequest::kTag);
    if (!body)
        return std::nullopt;
    BodyReader r(*body);
    const std::uint64_t id = r.u64();
    if (!r.ok())
        return std::nullopt;
    return id;
}

// Goes by the start of the reason text, case included: "throttled: wait" counts, "was throttled"
// does not. Rewording those reasons therefore changes the result.
bool ActionOutcome::is_retryable_rejection() const {
    const auto* rejected = std::get_if<Rejected>(&value);
    return rejected != nullptr &&
           (rejected->reason.starts_with("throttled") || rejected->reason.starts_with("overloaded"));
}

void ActionOutcome::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* rejected = std::get_if<Rejected>(&value))
        w.text(rejected->reason);
    else if (const auto* committed = std::get_if<Committed>(&value))
        w.nonzero_u64(committed->id);
}

std::expected<ActionOutcome, DecodeError> ActionOutcome::decode_body(BodyReader& r) {
    ActionOutcome o;
    switch (r.variant(3)) {
    case 1:
        o.value = Rejected{r.text()};
        break;
    case 2:
        o.value = Committed{r.nonzero_u64()};
        break;
    default:
        break;
    }
    return r.finish(std::move(o));
}

void ActionStatus::encode_body(BodyWriter& w) const {
    w.u64(request_id);
    w.record(outcome);
}

std::expected<ActionStatus, DecodeError> ActionStatus::decode_body(BodyReader& r) {
    ActionStatus s;
    s.request_id = r.u64();
    s.outcome = r.record<ActionOutcome>();
    return r.finish(std::move(s));
}

Validation ActionStatus::validate() const {
    // The length is counted in bytes, and exactly kMaxReasonBytes still passes. Other outcomes
    // have nothing to check.
    if (const auto* rejected = std::get_if<ActionOutcome::Rejected>(&outcome.value);
        rejected != nullptr && rejected->reason.size() > ActionOutcome::kMaxReasonBytes)
        return std::unexpected(RecordValidationError::count("ActionStatus.reason", rejected->reason.size(),
                                                            ActionOutcome::kMaxReasonBytes));
    return {};
}

} // namespace quarn_protocol
