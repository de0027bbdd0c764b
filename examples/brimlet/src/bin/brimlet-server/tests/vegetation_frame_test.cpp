/*
 * Checks the encoding of vegetation state into a frame and the splitting of a frame into chunks. A
 * small state is compared byte for byte, so a layout change shows at once, while a larger one goes
 * through the client-side decoder and is judged by what comes out. The chunk test skips the
 * encoder and uses made-up bytes, since splitting and joining do not depend on what a frame means.
 */
#include <brimlet_server/vegetation_frame.hpp>

#include <memory>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

namespace brimlet_server {
namespace {

namespace living = quarn_ecology::living;

living::Organism organism(std::uint64_t id, quarn_voxel::GlobalCell root, std::vector<quarn_voxel::GlobalCell> cells,
                          std::uint16_t grown) {
    living::Organism o;
    o.id = id;
    o.species = 1;
    o.root = root;
    o.vitality = 1000;
    o.grown = grown;
    // Taken before the move below empties `cells`; the parent and lost lists need one entry per
    // cell.
    const std::size_t n = cells.size();
    o.cells = std::make_shared<const std::vector<quarn_voxel::GlobalCell>>(std::move(cells));
    o.parents = std::make_shared<const std::vector<std::uint16_t>>(n, 0);
    o.lost = std::make_shared<std::vector<std::uint8_t>>(n, 0);
    return o;
}

TEST(VegetationFrame, OneOrganismGivesTheBytesOfTheFrameLayout) {
    living::VegetationState state;
    // Two cells but only one grown, so (40, 101, -3) must not appear in the bytes.
    state.organisms.push_back(organism(7, {40, 100, -3}, {{40, 100, -3}, {40, 101, -3}}, 1));
    // Schema 10, clock 0, Spring, seed 0, no species; one organism: id 7, species 1, root
    // (40, 100, -3) zigzagged, vitality 1000, its one grown cell; no cover species, no field, no
    // disturbed columns.
    const std::vector<std::uint8_t> expected{0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x50, 0xC8, 0x01,
                                             0x05, 0xE8, 0x07, 0x01, 0x50, 0xC8, 0x01, 0x05, 0x00, 0x00, 0x00,
                                             0x00};
    // Numbers over 127 take two bytes, low seven bits first: 100 zigzags to 200, C8 01, and
    // vitality 1000 is E8 07.
    EXPECT_EQ(encode_vegetation_frame(state), expected);
}

TEST(VegetationFrame, DeadOrganismsAreLeftOutAndCellsThinnedTo32) {
    living::VegetationState state;
    std::vector<quarn_voxel::GlobalCell> trunk;
    for (std::int64_t y = 0; y < 100; ++y)
        trunk.push_back({50, 10 + y, 50});
    state.organisms.push_back(organism(1, trunk.front(), trunk, 100));
    state.organisms.push_back(organism(2, {60, 10, 60}, {{60, 10, 60}}, 1));
    state.organisms.back().alive = false;
    auto visual = living::decode_vegetation_visual(encode_vegetation_frame(state));
    ASSERT_TRUE(visual) << visual.error().message();
    ASSERT_EQ(visual->organisms.size(), 1u);
    const auto& cells = visual->organisms[0].cells;
    // All 100 cells are grown, so thinning must act, yet keep both ends of the trunk.
    ASSERT_EQ(cells.size(), kDrawnCells);
    EXPECT_EQ(cells.front(), trunk.front());
    EXPECT_EQ(cells.back(), trunk.back());
}

TEST(VegetationFrame, ChunksJoinBackToTheFrame) {
    std::vector<std::uint8_t> frame(100'000);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto chunks = vegetation_chunks(frame, 5);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].payload.size(), 49'152u);
    // The last chunk holds the remainder, 1,696 bytes.
    EXPECT_EQ(chunks[2].payload.size(), 100'000u - 2 * 49'152u);
    const quarn_core::Hash32 hash = quarn_core::blake3(frame);
    quarn_protocol::VegetationKeyframeAssembler assembler;
    std::optional<std::vector<std::uint8_t>> joined;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(chunk.validate());
        EXPECT_TRUE(std::equal(hash.begin(), hash.end(), chunk.keyframe_hash.begin()));
        auto pushed = assembler.push(chunk);
        ASSERT_TRUE(pushed) << pushed.error().message();
        // Overwritten on each push, so the check after the loop sees what the last chunk returned.
        joined = *pushed;
    }
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, frame);
}

} // namespace
} // namespace brimlet_server
