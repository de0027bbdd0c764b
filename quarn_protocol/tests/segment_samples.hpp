#pragma once
// Segments and segment frame bodies for the baseline tests, assembled with the encoder and the zstd
// library directly.

#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/baseline_records.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/zstd.hpp>

namespace quarn_protocol::test {

using quarn_voxel::BrickCoord;

template <typename T>
inline std::vector<std::uint8_t> body_of(const T& value) {
    BodyWriter size = BodyWriter::size_pass();
    value.encode_body(size);
    std::vector<std::uint8_t> out(size.size());
    BodyWriter w(out);
    value.encode_body(w);
    EXPECT_TRUE(w.ok());
    return out;
}

// A segment frame body: BLAKE3 of the raw segment, then its zstd stream.
inline std::vector<std::uint8_t> segment_body(const BaselineSegment& segment, quarn_core::Hash32* hash_out = nullptr) {
    const auto raw = body_of(segment);
    const auto hash = quarn_core::blake3(raw);
    if (hash_out)
        *hash_out = hash;
    std::vector<std::uint8_t> body(hash.begin(), hash.end());
    quarn_core::zstd_compress_into(body, raw, 3);
    return body;
}

inline BaselineBrick uniform_brick(std::int64_t x, quarn_voxel::MaterialId m) {
    return {BrickCoord{x, 0, 0}, 1, false, BrickPayload{BrickPayload::Uniform{m}}};
}

inline BaselineBrick dense_brick(std::int64_t x, std::size_t cells = kDenseCells) {
    BrickPayload::Dense d;
    d.cells.resize(cells);
    for (std::size_t i = 0; i < cells; ++i)
        d.cells[i] = static_cast<quarn_voxel::MaterialId>(i % 7 == 0 ? 300 + i % 5 : i % 3);
    return {BrickCoord{x, -1, 2}, 7, true, BrickPayload{std::move(d)}};
}

inline BaselineManifest manifest_for(std::uint32_t segments, std::uint32_t volumes, std::uint64_t bricks,
                              std::uint64_t declared) {
    return {3, segments, volumes, bricks, declared, kMinSegmentBudget * 2};
}

// A segment of `dense_bricks` dense bricks, each followed by a uniform one: from about 30 on
// several MiB, so it takes the concurrent path (hash beside the decode, cells in shared blocks).
inline BaselineSegment large_segment(std::size_t dense_bricks) {
    BaselineSegment s{5, {{9, VolumeHeader{}, 0, {}, true}}};
    for (std::size_t i = 0; i < dense_bricks; ++i) {
        BaselineBrick b = dense_brick(static_cast<std::int64_t>(i));
        auto& cells = std::get<BrickPayload::Dense>(b.payload.value).cells;
        // One in three all one-byte materials, one in three with a few two-byte ones, the rest the
        // dense_brick mix.
        if (i % 3 != 0)
            for (std::size_t c = 0; c < cells.size(); ++c)
                cells[c] = static_cast<quarn_voxel::MaterialId>(i % 3 == 2 && c % 1001 == i ? 200 + i : (c / 97 + i) % 9);
        s.ranges[0].bricks.push_back(std::move(b));
        s.ranges[0].bricks.push_back(uniform_brick(static_cast<std::int64_t>(i), 3));
    }
    return s;
}

inline std::vector<std::uint8_t> framed_raw(std::span<const std::uint8_t> raw, bool right_hash) {
    auto hash = quarn_core::blake3(raw);
    if (!right_hash)
        hash[31] ^= 0x40;
    std::vector<std::uint8_t> body(hash.begin(), hash.end());
    quarn_core::zstd_compress_into(body, raw, 3);
    return body;
}

} // namespace quarn_protocol::test
