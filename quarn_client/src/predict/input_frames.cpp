/*
 * Packs input frames into datagrams and turns elapsed time into whole simulation steps. A datagram
 * is the frame's sequence number followed by its encoded record; the accumulator carries the
 * unused part of a step from one call to the next.
 */
#include <quarn_client/predict/input_frames.hpp>

#include <cmath>
#include <cstring>

#include <quarn_core/expect.hpp>

namespace quarn_client::predict {

namespace {

// Seconds as the server's duration type reports them: whole seconds plus nanoseconds / 1e9.
double as_secs(std::chrono::nanoseconds d) {
    const std::int64_t n = d.count();
    return static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9;
}

} // namespace

std::expected<std::vector<std::uint8_t>, quarn_protocol::FrameError> encode_input_datagram(
    const quarn_protocol::InputFrame& frame) {
    std::vector<std::uint8_t> record;
    if (auto r = quarn_protocol::encode_input_frame_datagram(frame, record); !r)
        return std::unexpected(std::move(r.error()));
    return record;
}

std::expected<void, quarn_protocol::FrameError> build_input_datagram(const quarn_protocol::InputFrame& frame,
                                                                     std::uint64_t max_datagram,
                                                                     std::vector<std::uint8_t>& out) {
    // The record goes through a per-thread scratch buffer so the datagram is allocated once.
    thread_local std::vector<std::uint8_t> record;
    if (auto r = quarn_protocol::encode_input_frame_datagram(frame, record); !r)
        return std::unexpected(std::move(r.error()));
    const std::uint64_t length = kInputSeqBytes + record.size();
    // Checked before out is touched, so on either error the caller's buffer keeps its old content.
    if (length > max_datagram)
        return std::unexpected(
            quarn_protocol::FrameError{quarn_protocol::LimitError::encoded_bytes("datagram", length, max_datagram)});
    out.resize(static_cast<std::size_t>(length));
    // Low byte first whatever the host's byte order: 0x0102 starts with 02, 01.
    for (std::size_t i = 0; i < kInputSeqBytes; ++i)
        out[i] = static_cast<std::uint8_t>(frame.seq >> (8 * i));
    std::memcpy(out.data() + kInputSeqBytes, record.data(), record.size());
    return {};
}

std::uint32_t StepAccumulator::advance(std::chrono::nanoseconds elapsed, double rate) {
    // Written as a negated test so that NaN, like a negative rate, stops the timeline.
    if (!(rate > 0.0))
        rate = 0.0;
    const long double scaled_ns = static_cast<long double>(as_secs(elapsed) * rate) * 1e9L;
    // llround has no defined result beyond the 64-bit range, so the bound comes before it.
    QUARN_EXPECT(scaled_ns < 9.2e18L, "overflow when adding durations");
    const std::int64_t scaled = static_cast<std::int64_t>(std::llround(scaled_ns));
    std::int64_t sum;
    QUARN_EXPECT(!__builtin_add_overflow(accumulated.count(), scaled, &sum), "overflow when adding durations");
    accumulated = std::chrono::nanoseconds(sum);
    const double ratio = std::floor(as_secs(accumulated) / as_secs(step));
    // A negative total gives no steps, and a huge one is capped before the integer cast.
    const std::uint64_t n = !(ratio > 0.0) ? 0 : (ratio >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(ratio));
    surplus_dropped = n > kMaxStepsPerAdvance ? n - kMaxStepsPerAdvance : 0;
    // After a long stall the whole backlog is dropped, remainder included, instead of being caught
    // up over later calls.
    if (n > kMaxStepsPerAdvance) {
        accumulated = std::chrono::nanoseconds(0);
        return kMaxStepsPerAdvance;
    }
    // The remainder stays: with a 10 ms step, 25 ms gives 2 steps and leaves 5 ms.
    accumulated -= step * static_cast<std::int64_t>(n);
    return static_cast<std::uint32_t>(n);
}

} // namespace quarn_client::predict
