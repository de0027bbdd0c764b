/*
 * Builds the frames of a baseline stream: one kind byte, the body's length as four little-endian
 * bytes, then the body; a segment's body is itself a BLAKE3 hash followed by compressed bytes.
 */
#include <quarn_server/baseline_frames.hpp>

#include <quarn_core/zstd.hpp>

namespace quarn_server {

void append_baseline_frame(std::vector<std::uint8_t>& stream, std::uint8_t kind, std::span<const std::uint8_t> body) {
    stream.push_back(kind);
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        stream.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    stream.insert(stream.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> baseline_frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame;
    append_baseline_frame(frame, kind, body);
    return frame;
}

std::vector<std::uint8_t> segment_body(const quarn_protocol::BaselineSegment& segment, quarn_core::Hash32* hash_out) {
    const std::vector<std::uint8_t> raw = body_of(segment);
    // The hash is taken over the uncompressed bytes, so it does not depend on the compression
    // level.
    const quarn_core::Hash32 hash = quarn_core::blake3(raw);
    *hash_out = hash;
    std::vector<std::uint8_t> body(hash.begin(), hash.end());
    quarn_core::zstd_compress_into(body, raw, 3);
    return body;
}

} // namespace quarn_server
