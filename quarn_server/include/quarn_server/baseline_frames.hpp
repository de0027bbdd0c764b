#pragma once
// The pieces of a streamed baseline transfer as a server writes them: record bodies, frames (kind
// byte, u32 little-endian body length, body) and segment bodies (BLAKE3 of the segment's body
// encoding, then that encoding compressed). Both servers and the transfer tests share them.

#include <cstdint>
#include <span>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/baseline.hpp>

namespace quarn_server {

/// The body encoding of a record.
template <typename T>
std::vector<std::uint8_t> body_of(const T& value) {
    quarn_protocol::BodyWriter size = quarn_protocol::BodyWriter::size_pass();
    value.encode_body(size);
    std::vector<std::uint8_t> out(size.size());
    quarn_protocol::BodyWriter w(out);
    value.encode_body(w);
    return out;
}

/// Appends one frame of `kind` (0 manifest, 1 segment) to `stream`.
void append_baseline_frame(std::vector<std::uint8_t>& stream, std::uint8_t kind, std::span<const std::uint8_t> body);

/// One frame of `kind` on its own.
std::vector<std::uint8_t> baseline_frame(std::uint8_t kind, std::span<const std::uint8_t> body);

/// A segment frame's body, compressed at level 3; the segment's hash in `hash_out`.
std::vector<std::uint8_t> segment_body(const quarn_protocol::BaselineSegment& segment, quarn_core::Hash32* hash_out);

} // namespace quarn_server
