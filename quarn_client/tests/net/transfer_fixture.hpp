#pragma once
// Baseline transfer streams assembled by hand for the parser and catalogue tests: frames, a
// manifest and BLAKE3-checked zstd segments of uniform or digest-only terrain bricks.

#include <cstdint>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_core/zstd.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_server/baseline_frames.hpp>

namespace quarn_client::net::testing {

namespace qp = quarn_protocol;

using quarn_server::body_of;
using quarn_server::segment_body;

inline std::vector<std::uint8_t> frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
    return quarn_server::baseline_frame(kind, body);
}

inline qp::BaselineBrick uniform_brick(std::int64_t x, std::uint16_t material) {
    return {quarn_voxel::BrickCoord{x, 0, 0}, 1, false,
            qp::BrickPayload{qp::BrickPayload::Uniform{quarn_voxel::MaterialId{material}}}};
}

inline qp::BaselineBrick digest_brick(std::int64_t x, std::uint8_t seed, std::uint32_t solid) {
    qp::BrickPayload::Digest d;
    d.hash.bytes.fill(seed);
    d.solid_cells = solid;
    return {quarn_voxel::BrickCoord{x, 0, 0}, 3, true, qp::BrickPayload{d}};
}

/// A stream of one terrain volume whose bricks are split over `per_segment` segments.
struct TestStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> manifest_body;
    std::vector<quarn_core::Hash32> hashes;
    qp::BaselineManifest manifest;
    /// The transfer offset at which each segment frame ended.
    std::vector<std::uint64_t> segment_ends;
};

inline TestStream make_stream(const std::vector<std::vector<qp::BaselineBrick>>& per_segment,
                              std::uint16_t segment_schema = 3) {
    TestStream s;
    std::uint64_t bricks = 0, declared = 0;
    for (const auto& seg : per_segment)
        for (const auto& b : seg) {
            ++bricks;
            declared += b.payload.decoded_cost();
        }
    s.manifest = {segment_schema, static_cast<std::uint32_t>(per_segment.size()), 1, bricks, declared, qp::kMinSegmentBudget * 2};
    s.manifest_body = body_of(s.manifest);
    s.bytes = frame(0, s.manifest_body);
    std::uint32_t ordinal = 0;
    for (std::uint32_t i = 0; i < per_segment.size(); ++i) {
        qp::VolumeRange range{1, std::nullopt, ordinal, per_segment[i], i + 1 == per_segment.size()};
        if (i == 0)
            range.header = qp::VolumeHeader{0, qp::VolumeOwner::terrain(),
                                            qp::BrickBounds{{-64, -64, -64}, {64, 64, 64}}};
        ordinal += static_cast<std::uint32_t>(per_segment[i].size());
        quarn_core::Hash32 h;
        const auto f = frame(1, segment_body(qp::BaselineSegment{i, {range}}, &h));
        s.hashes.push_back(h);
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
        s.segment_ends.push_back(s.bytes.size());
    }
    return s;
}

/// BLAKE3 of the manifest body followed by the segment hashes, computed here.
inline quarn_core::Hash32 chained(const TestStream& s) {
    std::vector<std::uint8_t> all = s.manifest_body;
    for (const auto& h : s.hashes)
        all.insert(all.end(), h.begin(), h.end());
    return quarn_core::blake3(all);
}

} // namespace quarn_client::net::testing
