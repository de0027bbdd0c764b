#pragma once
// What the mover loop uses every iteration: the input frame datagram as the client builds it, and
// the accumulator that turns elapsed real time into whole 60 Hz prediction steps.
//
// Datagram layout: u64 little-endian input_seq (8 bytes), then the record: u16 LE schema version
// 26, u16 LE wire tag 1, the body (varints session_id, entity, input_seq, tick; movement and
// view_dir as 6 raw LE f32; varint buttons; varint recent count 0..3; per sample varints seq and
// tick, 6 f32, varint buttons). The record is at most 1100 bytes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include <quarn_protocol/input_records.hpp>

namespace quarn_client::predict {

/// The length of the sequence prefix of an input datagram.
inline constexpr std::size_t kInputSeqBytes = 8;

/// The record bytes of a frame (header included). Errors: Invalid (more than 3 recent entries, an
/// axis not finite or outside -1..1), Body (a zero entity), Limit ("datagram", above 1100 bytes).
std::expected<std::vector<std::uint8_t>, quarn_protocol::FrameError> encode_input_datagram(
    const quarn_protocol::InputFrame& frame);

/// The whole datagram (sequence prefix and record) into `out`, refused when it is longer than
/// `max_datagram` (the smaller of the transport's maximum, 0 without datagrams, and the negotiated
/// limit). Errors: those of encode_input_datagram, and Limit ("datagram", length, max_datagram).
std::expected<void, quarn_protocol::FrameError> build_input_datagram(const quarn_protocol::InputFrame& frame,
                                                                     std::uint64_t max_datagram,
                                                                     std::vector<std::uint8_t>& out);

/// One prediction step in the mover loop.
inline constexpr std::chrono::nanoseconds kStepPeriod{16'666'668};
/// Steps released at once at most.
inline constexpr std::uint32_t kMaxStepsPerAdvance = 8;

struct StepAccumulator {
    std::chrono::nanoseconds step = kStepPeriod;
    std::chrono::nanoseconds accumulated{0};
    /// Whole steps dropped as surplus by the last `advance`.
    std::uint64_t surplus_dropped = 0;

    /// Adds `elapsed` scaled by `rate` (a negative or NaN rate as 0) and returns the whole steps
    /// due, at most 8; a surplus beyond 8 is dropped.
    std::uint32_t advance(std::chrono::nanoseconds elapsed, double rate);
};

} // namespace quarn_client::predict
