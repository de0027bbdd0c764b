#pragma once
// The player's control loop on datagrams: input frames from the client, motion snapshots from the
// server. Both travel within the 1100-byte datagram cap, header included.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <quarn_core/motion_pose.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Button bits of an input.
inline constexpr std::uint32_t kButtonJump = 1;
inline constexpr std::uint32_t kButtonSprint = 2;

/// One earlier input repeated inside a later frame.
/// Body: seq u64, tick u64, movement [f32; 3], view_dir [f32; 3], buttons u32.
struct InputSample {
    std::uint64_t seq = 0;
    std::uint64_t tick = 0;
    std::array<float, 3> movement{};
    std::array<float, 3> view_dir{};
    std::uint32_t buttons = 0;

    void encode_body(BodyWriter& w) const {
        w.u64(seq);
        w.u64(tick);
        w.f32x3(movement);
        w.f32x3(view_dir);
        w.u32(buttons);
    }
    static std::expected<InputSample, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const InputSample&, const InputSample&) = default;
};

/// Body: session_id u64, entity non-zero u64, seq u64, tick u64, movement [f32; 3],
/// view_dir [f32; 3], buttons u32, recent list of InputSample (at most 3, oldest first).
struct InputFrame {
    static constexpr WireTag kTag = WireTag::InputFrame;
    static constexpr std::size_t kMaxRecent = 3;

    std::uint64_t session_id = 0;
    std::uint64_t entity = 1;
    std::uint64_t seq = 0;
    std::uint64_t tick = 0;
    std::array<float, 3> movement{};
    std::array<float, 3> view_dir{};
    std::uint32_t buttons = 0;
    std::vector<InputSample> recent;

    void encode_body(BodyWriter& w) const;
    /// The exact body size without a counting pass (a zero entity is refused when writing).
    std::size_t body_size() const;
    static std::expected<InputFrame, DecodeError> decode_body(BodyReader& r);
    /// Limit (recent count), NotFinite / OutOfRange on movement, NotFinite on view_dir, then the
    /// same for each recent sample.
    Validation validate() const;
    friend bool operator==(const InputFrame&, const InputFrame&) = default;
};

/// Body: server_tick u64, stamp u64, acked u64, entity non-zero u64, revision u64,
/// pose (translation [f64; 3], rotation four i16 x, y, z, w), linear_velocity [f32; 3],
/// angular_velocity [f32; 3], grounded bool, endurance f32, exhausted bool.
struct MotionSnapshot {
    static constexpr WireTag kTag = WireTag::MotionSnapshot;

    std::uint64_t server_tick = 0;
    std::uint64_t stamp = 0;
    std::uint64_t acked = 0;
    std::uint64_t entity = 1;
    std::uint64_t revision = 0;
    quarn_core::MotionPose pose{};
    std::array<float, 3> linear_velocity{};
    std::array<float, 3> angular_velocity{};
    bool grounded = false;
    float endurance = 0.0f;
    bool exhausted = false;

    void encode_body(BodyWriter& w) const;
    static std::expected<MotionSnapshot, DecodeError> decode_body(BodyReader& r);
    /// NotFinite on translation, OutOfRange on a zero rotation, NotFinite on the velocities and
    /// the endurance.
    Validation validate() const;
    friend bool operator==(const MotionSnapshot&, const MotionSnapshot&) = default;
};

/// Validates and encodes an input frame as one datagram (header included) into `out` (replaced,
/// sized exactly; left as it was on an error).
/// Errors: Invalid, Body (a zero entity), Limit ("datagram", limit 1100).
std::expected<void, FrameError> encode_input_frame_datagram(const InputFrame& frame, std::vector<std::uint8_t>& out);

/// Decodes and validates one input frame datagram into `into`, reusing its sample storage, as
/// `decode_record<InputFrame>(datagram, kDatagramCap)` does into a new frame. On an error `into`
/// holds unspecified field values.
/// Errors: FrameTooLarge, FrameTooShort, SchemaMismatch, TagMismatch, Body, TrailingBytes, Invalid.
std::expected<void, FrameError> decode_input_frame_datagram(std::span<const std::uint8_t> datagram, InputFrame& into);

} // namespace quarn_protocol
