#pragma once
// Length frames on reliable streams:
//
//   offset 0  u32 LE  length of the payload
//   offset 4  ...     payload (opaque)
//
// Frames follow each other with nothing between them; a stream may end only at a frame boundary.
// The caller's cap bounds the payload in both directions and is checked before any allocation.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include <quarn_net/framing_error.hpp>
#include <quarn_net/quic.hpp>

namespace quarn_net {

/// One payload, none at a clean end of the stream, or EndedMidFrame / DeclaredTooLarge /
/// Stream (transport failure).
asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FramingError>> read_frame(
    RecvStream& stream, std::uint64_t cap);

/// `read_frame` into `out`, which keeps its capacity: a stream of large frames reuses one buffer
/// instead of taking (and faulting in) fresh memory for each. True with a payload in `out`, false
/// at a clean end. Same errors; `out` is unspecified after one.
asio::awaitable<std::expected<bool, FramingError>> read_frame_into(RecvStream& stream, std::uint64_t cap,
                                                                   std::vector<std::uint8_t>& out);

/// Writes one frame; RecordTooLarge (nothing written) or Stream (transport failure).
asio::awaitable<std::expected<void, FramingError>> write_frame(SendStream& stream,
                                                               std::span<const std::uint8_t> payload,
                                                               std::uint64_t cap);

/// Writes one frame whose payload the stream takes over instead of copying it behind the length
/// prefix; RecordTooLarge (nothing written) or Stream (transport failure).
asio::awaitable<std::expected<void, FramingError>> write_frame_owned(SendStream& stream,
                                                                     std::vector<std::uint8_t> payload,
                                                                     std::uint64_t cap);

/// The frame bytes (length prefix and payload) in one buffer.
std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> payload);

} // namespace quarn_net
