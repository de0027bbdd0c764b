#include <quarn_protocol/input_records.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "validate_util.hpp"

namespace quarn_protocol {

namespace {

// Fills a sample in place, so the list holds no temporary per element.
inline void read_sample(BodyReader& r, InputSample& s) {
    s.seq = r.u64();
    s.tick = r.u64();
    s.movement = r.f32x3();
    s.view_dir = r.f32x3();
    s.buttons = r.u32();
}

} // namespace

std::expected<InputSample, DecodeError> InputSample::decode_body(BodyReader& r) {
    InputSample s;
    read_sample(r, s);
    return r.finish(std::move(s));
}

void InputFrame::encode_body(BodyWriter& w) const {
    w.u64(session_id);
    w.nonzero_u64(entity);
    w.u64(seq);
    w.u64(tick);
    w.f32x3(movement);
    w.f32x3(view_dir);
    w.u32(buttons);
    w.list(recent);
}

std::size_t InputFrame::body_size() const {
    using varint::size_u64;
    std::size_t n = size_u64(session_id) + size_u64(entity) + size_u64(seq) + size_u64(tick) + 24 +
                    size_u64(buttons) + size_u64(recent.size());
    for (const InputSample& s : recent)
        n += size_u64(s.seq) + size_u64(s.tick) + 24 + size_u64(s.buttons);
    return n;
}

std::expected<InputFrame, DecodeError> InputFrame::decode_body(BodyReader& r) {
    // Designated initializers read the fields in order and spare zeroing the frame first.
    InputFrame f{
        .session_id = r.u64(),
        .entity = r.nonzero_u64(),
        .seq = r.u64(),
        .tick = r.u64(),
        .movement = r.f32x3(),
        .view_dir = r.f32x3(),
        .buttons = r.u32(),
        .recent = {},
    };
    r.list_in_place(f.recent, [](BodyReader& rr, InputSample& s) { read_sample(rr, s); });
    return r.finish(std::move(f));
}

namespace {

// Branch-free: a NaN fails every comparison, so one test covers both rules on the common path.
bool within_unit(const std::array<float, 3>& v) {
    return (std::fabs(v[0]) <= 1.0f) & (std::fabs(v[1]) <= 1.0f) & (std::fabs(v[2]) <= 1.0f);
}

bool finite3(const std::array<float, 3>& v) {
    constexpr float kMax = std::numeric_limits<float>::max();
    return (std::fabs(v[0]) <= kMax) & (std::fabs(v[1]) <= kMax) & (std::fabs(v[2]) <= kMax);
}

// Not finite, else out of range, for a movement vector that failed `within_unit`.
std::optional<RecordValidationError> movement_error(const std::array<float, 3>& v, std::string_view path) {
    if (within_unit(v))
        return std::nullopt;
    if (!finite3(v))
        return RecordValidationError::not_finite(path);
    return RecordValidationError::out_of_range(path, "each axis must be within -1.0..=1.0");
}

} // namespace

Validation InputFrame::validate() const {
    using E = RecordValidationError;
    if (recent.size() > kMaxRecent)
        return std::unexpected(E::count("InputFrame.recent", recent.size(), kMaxRecent));
    // Every frame passes through here twice per round trip: test all rules at once, and look for
    // the first broken one only when something failed.
    bool ok = within_unit(movement) & finite3(view_dir);
    for (const InputSample& s : recent)
        ok &= within_unit(s.movement) & finite3(s.view_dir);
    if (ok) [[likely]]
        return {};
    if (auto e = movement_error(movement, "InputFrame.movement"))
        return std::unexpected(*e);
    if (!finite3(view_dir))
        return std::unexpected(E::not_finite("InputFrame.view_dir"));
    for (const InputSample& s : recent) {
        if (auto e = movement_error(s.movement, "InputFrame.recent.movement"))
            return std::unexpected(*e);
        if (!finite3(s.view_dir))
            return std::unexpected(E::not_finite("InputFrame.recent.view_dir"));
    }
    return {};
}

void MotionSnapshot::encode_body(BodyWriter& w) const {
    w.u64(server_tick);
    w.u64(stamp);
    w.u64(acked);
    w.nonzero_u64(entity);
    w.u64(revision);
    w.f64x3(pose.translation);
    for (std::int16_t c : pose.rotation)
        w.i16(c);
    w.f32x3(linear_velocity);
    w.f32x3(angular_velocity);
    w.boolean(grounded);
    w.f32(endurance);
    w.boolean(exhausted);
}

std::expected<MotionSnapshot, DecodeError> MotionSnapshot::decode_body(BodyReader& r) {
    MotionSnapshot s;
    s.server_tick = r.u64();
    s.stamp = r.u64();
    s.acked = r.u64();
    s.entity = r.nonzero_u64();
    s.revision = r.u64();
    s.pose.translation = r.f64x3();
    for (std::int16_t& c : s.pose.rotation)
        c = r.i16();
    s.linear_velocity = r.f32x3();
    s.angular_velocity = r.f32x3();
    s.grounded = r.boolean();
    s.endurance = r.f32();
    s.exhausted = r.boolean();
    return r.finish(std::move(s));
}

Validation MotionSnapshot::validate() const {
    using E = RecordValidationError;
    if (!detail::all_finite(pose.translation))
        return std::unexpected(E::not_finite("MotionSnapshot.pose.translation"));
    float sum = 0.0f;
    for (std::int16_t c : pose.rotation) {
        float f = static_cast<float>(c) / 32767.0f;
        sum += f * f;
    }
    float magnitude = std::sqrt(sum);
    if (!std::isfinite(magnitude) || !(magnitude > 1.1920929e-7f))
        return std::unexpected(E::out_of_range("MotionSnapshot.pose.rotation", "quaternion has zero magnitude"));
    if (!detail::all_finite(linear_velocity))
        return std::unexpected(E::not_finite("MotionSnapshot.linear_velocity"));
    if (!detail::all_finite(angular_velocity))
        return std::unexpected(E::not_finite("MotionSnapshot.angular_velocity"));
    if (!std::isfinite(endurance))
        return std::unexpected(E::not_finite("MotionSnapshot.endurance"));
    return {};
}

} // namespace quarn_protocol
