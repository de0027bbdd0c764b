#include <quarn_client/net/transfer_parser.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "transfer_fixture.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace quarn_client::net::testing;

namespace {

qn::TransferParserSettings open_settings(std::uint64_t cap = 1u << 30) {
    return {.tick = 9, .compressed_cap = cap, .collect_digest_index = true};
}

TestStream two_segment_stream() {
    return make_stream({{uniform_brick(0, 1), digest_brick(1, 0xaa, 0), uniform_brick(2, 3)},
                        {digest_brick(3, 0xbb, 12), uniform_brick(4, 5)}});
}

TEST(TransferParser, BytewiseEqualsWholeAndStagesAcrossSegments) {
    const TestStream s = two_segment_stream();

    qn::TransferParser whole(open_settings());
    ASSERT_TRUE(whole.push(s.bytes));
    // The volume spans both segments: still open after the first.
    qn::TransferParser bytewise(open_settings());
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        ASSERT_TRUE(bytewise.push(std::span(s.bytes).subspan(i, 1))) << i;
        if (i + 1 == s.segment_ends[0]) {
            EXPECT_EQ(bytewise.staged().open_volume, quarn_client::VolumeId{1});
        }
    }
    EXPECT_EQ(whole.digest_index(), bytewise.digest_index());
    ASSERT_TRUE(whole.digest_index());
    const auto& index = *whole.digest_index();
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].end_offset, s.segment_ends[0]);
    EXPECT_EQ(index[1].end_offset, s.segment_ends[1]);
    ASSERT_EQ(index[0].records.size(), 1u);
    EXPECT_EQ(index[0].records[0].coord, (quarn_voxel::BrickCoord{1, 0, 0}));
    EXPECT_TRUE(index[0].records[0].modified_air);
    ASSERT_EQ(index[1].records.size(), 1u);
    EXPECT_EQ(index[1].records[0].solid_cells, 12u);
    EXPECT_FALSE(index[1].records[0].modified_air); // kept only without solid cells

    auto a = std::move(whole).finish();
    auto b = std::move(bytewise).finish();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->chained_hash, chained(s));
    EXPECT_EQ(b->chained_hash, chained(s));
    EXPECT_EQ(a->segments, 2u);
    EXPECT_EQ(a->decoded_cost, 3 * qp::kUniformBrickCost + 2 * qp::kDigestBrickCost);
    EXPECT_EQ(a->staged.staged_bricks, 5u);
    EXPECT_EQ(b->staged.staged_bricks, 5u);
    EXPECT_EQ(a->staged.tick, 9u);
    EXPECT_FALSE(a->staged.open_volume);
    EXPECT_EQ(a->staged.terrain_volume, quarn_client::VolumeId{1});
    EXPECT_EQ(a->peak_buffered, s.bytes.size());
    // Byte by byte, at most one whole frame waits.
    const std::uint64_t first = s.segment_ends[0] - (5 + s.manifest_body.size());
    const std::uint64_t second = s.segment_ends[1] - s.segment_ends[0];
    EXPECT_EQ(b->peak_buffered, std::max(first, second));
}

TEST(TransferParser, CompressedCapIsInclusive) {
    const TestStream s = two_segment_stream();
    qn::TransferParser at_cap(open_settings(s.bytes.size()));
    EXPECT_TRUE(at_cap.push(s.bytes));
    EXPECT_EQ(at_cap.push(std::vector<std::uint8_t>{0}).error(),
              fmt::format("the transfer exceeds its {0} byte compressed cap ({1} bytes received)", s.bytes.size(),
                          s.bytes.size() + 1));
}

std::vector<std::uint8_t> head(std::uint8_t kind, std::uint32_t length) {
    return {kind, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

TEST(TransferParser, FrameLimits) {
    const TestStream s = two_segment_stream();
    const std::uint64_t budget = s.manifest.segment_budget;
    const auto manifest_frame = frame(0, s.manifest_body);
    const auto limit = static_cast<std::uint32_t>(2 * budget + 66592);
    struct Case {
        const char* name;
        bool with_manifest;
        std::vector<std::uint8_t> bytes;
        std::string error; // empty: accepted (an incomplete frame is no error)
    };
    const Case cases[] = {
        {"manifest of 4097 bytes", false, head(0, 4097), "frame body of 4097 bytes exceeds the 4096 byte limit"},
        {"segment at the limit", true, head(1, limit), ""},
        {"segment one byte over", true, head(1, limit + 1),
         fmt::format("frame body of {} bytes exceeds the {} byte limit", limit + 1, limit)},
        {"small segment first", false, frame(1, std::vector<std::uint8_t>(40, 7)), "first frame is not the manifest"},
        {"large segment first", false, head(1, 4097), "frame body of 4097 bytes exceeds the 4096 byte limit"},
        {"second manifest", true, manifest_frame, "a second manifest frame"},
        {"unknown frame kind", false, head(2, 1), "unknown frame kind 2"},
    };
    for (const auto& c : cases) {
        qn::TransferParser p(open_settings());
        if (c.with_manifest) {
            ASSERT_TRUE(p.push(manifest_frame));
        }
        auto r = p.push(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
        }
    }
}

TEST(TransferParser, BudgetCheckOnTheManifest) {
    const TestStream s = two_segment_stream();
    const auto manifest_frame = frame(0, s.manifest_body);
    const std::uint64_t declared = s.manifest.declared_bytes; // 3 x 64 + 2 x 128 = 448
    ASSERT_EQ(declared, 448u);
    const std::uint64_t existing = 1000;
    const std::uint64_t need = 4 * std::uint64_t{s.manifest.segment_budget} + existing + (448 / 10) * 11;
    auto with_budget = [&](std::uint64_t budget, std::uint64_t existing_bytes) {
        qn::TransferParser p({.compressed_cap = 1u << 30, .budget_check = true, .client_budget = budget,
                              .existing_replica_bytes = existing_bytes});
        return p.push(manifest_frame);
    };
    EXPECT_TRUE(with_budget(need, existing));
    EXPECT_EQ(with_budget(need - 1, existing).error(),
              fmt::format("baseline needs {} bytes (448 staged x1.10 + 1000 existing replica + 4 x {} segment "
                          "buffers) but the client budget is {} bytes",
                          need, s.manifest.segment_budget, need - 1));
    // A sum that would wrap past the largest u64 must not pass.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    auto wrapped = with_budget(max - 1, max - 100);
    ASSERT_FALSE(wrapped);
    EXPECT_TRUE(wrapped.error().starts_with(fmt::format("baseline needs {} bytes", max))) << wrapped.error();
}

TEST(TransferParser, FinishErrors) {
    const TestStream s = two_segment_stream();
    {
        qn::TransferParser p(open_settings());
        EXPECT_EQ(std::move(p).finish().error(), "the transfer carried no manifest");
    }
    {
        qn::TransferParser p(open_settings());
        ASSERT_TRUE(p.push(std::span(s.bytes).first(s.segment_ends[0])));
        ASSERT_TRUE(p.push(std::span(s.bytes).subspan(s.segment_ends[0], 3)));
        EXPECT_EQ(std::move(p).finish().error(), "the payload ended inside a frame");
    }
    {
        qn::TransferParser p(open_settings());
        ASSERT_TRUE(p.push(std::span(s.bytes).first(s.segment_ends[0])));
        auto r = std::move(p).finish();
        ASSERT_FALSE(r); // one of two segments
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(TransferParser, StagingRefusalNamesTheSegment) {
    // The same digest coordinate twice in one volume.
    const TestStream s = make_stream({{digest_brick(1, 1, 0)}, {digest_brick(1, 2, 0)}});
    qn::TransferParser p(open_settings());
    EXPECT_EQ(p.push(s.bytes).error(), "segment 1: invalid, duplicate or non-terrain baseline digest");
}

} // namespace
