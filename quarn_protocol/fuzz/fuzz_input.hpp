#pragma once
// Shared by the baseline and column-water fuzz targets: the first input byte chooses how the rest
// is read. Bit 0 set: the rest is the decompressed form, which the target compresses (and hashes
// where the format carries a hash) so that the body decoder itself is reached; clear: the rest is
// the wire form exactly as a peer would send it.

#include <cstdint>
#include <span>
#include <vector>

#include <quarn_core/zstd.hpp>
#include <quarn_protocol/baseline.hpp>

namespace quarn_protocol::fuzz {

struct Input {
    std::uint8_t mode = 0;
    std::span<const std::uint8_t> rest;
    bool raw() const { return (mode & 1) != 0; }
};

inline bool split(const std::uint8_t* data, std::size_t size, Input& out) {
    if (size == 0)
        return false;
    out.mode = data[0];
    out.rest = std::span<const std::uint8_t>(data + 1, size - 1);
    return true;
}

inline std::vector<std::uint8_t> compressed(std::span<const std::uint8_t> raw) {
    return quarn_core::zstd_compress(raw, 1);
}

/// The manifest of the baseline targets: one segment of one brick in one volume, under the schema
/// (2 or 3) and budget the mode byte picks, declaring the whole budget.
inline BaselineManifest one_segment_manifest(std::uint16_t schema, std::uint32_t budget) {
    BaselineManifest manifest;
    manifest.segment_schema = schema;
    manifest.segment_budget = budget;
    manifest.segment_count = 1;
    manifest.volume_count = 1;
    manifest.brick_count = 1;
    manifest.declared_bytes = budget;
    return manifest;
}

} // namespace quarn_protocol::fuzz
