#include <quarn_protocol/input_records.hpp>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "validate_util.hpp"

namespace quarn_protocol {

namespace {

// Movement and view direction lie back to back both on the wire and in memory: one 24-byte copy
// fills both, and lets the validator's wide loads read what a single store wrote.
template <typename S>
inline void read_vectors(BodyReader& r, S& s) {
    static_assert(offsetof(S, view_dir) == offsetof(S, movement) + 12);
    std::span<const std::uint8_t> bytes = r.unread();
    if (bytes.size() >= 24) [[likely]] {
        std::memcpy(reinterpret_cast<unsigned char*>(&s) + offsetof(S, movement), bytes.data(), 24);
        r.advance(24);
        return;
    }
    s.movement = r.f32x3();
    s.view_dir = r.f32x3();
}

// Fills a sample in place, so the list holds no temporary per element.
inline void read_sample(BodyReader& r, InputSample& s) {
    s.seq = r.u64();
    s.tick = r.u64();
    read_vectors(r, s);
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

namespace {

// Reads the frame's fields in order into `f`, the samples into its existing storage.
void read_frame(BodyReader& r, InputFrame& f) {
    f.session_id = r.u64();
    f.entity = r.nonzero_u64();
    f.seq = r.u64();
    f.tick = r.u64();
    read_vectors(r, f);
    f.buttons = r.u32();
    f.recent.clear();
    r.list_in_place(f.recent, [](BodyReader& rr, InputSample& s) { read_sample(rr, s); });
}

// The longest bodies a frame within its rules can take: the datagram encoder writes into a stack
// buffer of this size, and never meets the datagram cap.
constexpr std::size_t kMaxSampleBytes = 10 + 10 + 24 + 5;
constexpr std::size_t kMaxFrameBytes = 4 * 10 + 24 + 5 + 10 + InputFrame::kMaxRecent * kMaxSampleBytes;
static_assert(kRecordHeaderBytes + kMaxFrameBytes <= kDatagramCap);

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::uint8_t* put_f32x3(std::uint8_t* p, const std::array<float, 3>& v) {
    std::memcpy(p, v.data(), 12);
    return p + 12;
}

} // namespace

std::expected<InputFrame, DecodeError> InputFrame::decode_body(BodyReader& r) {
    InputFrame f;
    read_frame(r, f);
    return r.finish(std::move(f));
}

std::expected<void, FrameError> encode_input_frame_datagram(const InputFrame& frame, std::vector<std::uint8_t>& out) {
    if (auto v = frame.validate(); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    if (frame.entity == 0)
        return std::unexpected(FrameError::body(DecodeError::EncodeFieldRule));
    // Validation bounds the record well below the cap, so it is written once, unchecked, and copied.
    std::array<std::uint8_t, kRecordHeaderBytes + kMaxFrameBytes> buf;
    constexpr auto header = record_header(InputFrame::kTag);
    std::memcpy(buf.data(), header.data(), kRecordHeaderBytes);
    std::uint8_t* p = buf.data() + kRecordHeaderBytes;
    p = put_varint(p, frame.session_id);
    p = put_varint(p, frame.entity);
    p = put_varint(p, frame.seq);
    p = put_varint(p, frame.tick);
    p = put_f32x3(p, frame.movement);
    p = put_f32x3(p, frame.view_dir);
    p = put_varint(p, frame.buttons);
    p = put_varint(p, frame.recent.size());
    for (const InputSample& s : frame.recent) {
        p = put_varint(p, s.seq);
        p = put_varint(p, s.tick);
        p = put_f32x3(p, s.movement);
        p = put_f32x3(p, s.view_dir);
        p = put_varint(p, s.buttons);
    }
    out.assign(buf.data(), p);
    return {};
}

std::expected<void, FrameError> decode_input_frame_datagram(std::span<const std::uint8_t> datagram, InputFrame& into) {
    auto body = check_frame_header(datagram, kDatagramCap, InputFrame::kTag);
    if (!body)
        return std::unexpected(std::move(body.error()));
    BodyReader r(*body);
    read_frame(r, into);
    if (auto e = r.error())
        return std::unexpected(FrameError::body(*e));
    if (r.remaining() != 0)
        return std::unexpected(FrameError{FrameError::TrailingBytes{r.remaining()}});
    if (auto v = into.validate(); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    return {};
}

namespace {

// A NaN fails every comparison, so this refuses non-finite axes too.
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

// One signed lane compare per bound: sign-cleared float bit patterns order as magnitudes, with
// infinity and NaN above every finite value. Lanes: movement and view_dir[0], then view_dir[1..2].
using Lanes = std::int32_t __attribute__((vector_size(16)));
using Halves = std::uint64_t __attribute__((vector_size(16)));

template <typename S>
Lanes sample_breaks(const S& s) {
    static_assert(offsetof(S, view_dir) == offsetof(S, movement) + 12);
    constexpr std::int32_t kOne = 0x3f800000;
    constexpr std::int32_t kMaxFinite = 0x7f7fffff;
    constexpr Lanes kMagnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    constexpr Lanes kFirstBound = {kOne, kOne, kOne, kMaxFinite};
    constexpr Lanes kSecondBound = {kMaxFinite, kMaxFinite, kMaxFinite, kMaxFinite};
    const auto* base = reinterpret_cast<const unsigned char*>(&s);
    Lanes first;
    std::memcpy(&first, base + offsetof(S, movement), 16);
    std::uint64_t tail;
    std::memcpy(&tail, base + offsetof(S, view_dir) + 4, 8);
    Lanes second = std::bit_cast<Lanes>(Halves{tail, 0});
    return ((first & kMagnitude) > kFirstBound) | ((second & kMagnitude) > kSecondBound);
}

bool any_lane(Lanes v) {
    Halves h = std::bit_cast<Halves>(v);
    return (h[0] | h[1]) != 0;
}

} // namespace

Validation InputFrame::validate() const {
    using E = RecordValidationError;
    if (recent.size() > kMaxRecent)
        return std::unexpected(E::count("InputFrame.recent", recent.size(), kMaxRecent));
    // Every frame passes through here twice per round trip: test all rules at once, and look for
    // the first broken one only when something failed.
    Lanes broken = sample_breaks(*this);
    for (const InputSample& s : recent)
        broken |= sample_breaks(s);
    if (!any_lane(broken)) [[likely]]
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
