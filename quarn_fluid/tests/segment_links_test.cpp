/*
 * Checks the links between neighbouring water segments: where they form, how they are ordered, and
 * which flows survive when the model grows or is rebuilt. Small hand-made columns fix the exact
 * openings, and random tiles then go through appends, refreshes and re-cuts. Because a rebuild may
 * renumber segments, flows are compared through a map keyed by the position and floor of both
 * ends. The last test is separate and checks with protected memory pages that the parallel
 * pre-fault stays within the live part of a list.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <vector>

#include "allocation_fixtures.hpp"
#include "columns/segment_links.hpp"

namespace {

using namespace quarn_fluid::columns;
using allocation_fixtures::MaskTerrain;

// Column (x, z) of tile (0, 0) holds the given air rows; every other column is solid.
TileSolidMask links_columns_mask(std::int32_t height, const std::map<std::pair<int, int>, std::vector<std::pair<int, int>>>& air) {
    return allocation_fixtures::tile_mask(height, [&](int x, int y, int z) {
        // A column missing from the map is wholly solid and gets no segment, so links can only
        // form between the listed columns.
        const auto it = air.find({x, z});
        if (it == air.end())
            return true;
        // Spans are half-open: {4, 6} is air in rows 4 and 5.
        for (const auto& [b, e] : it->second)
            if (y >= b && y < e)
                return false;
        return true;
    });
}

// (segment_a floor, segment_b floor) -> flow, a numbering-free view of the links of a model.
std::map<std::tuple<std::int64_t, std::int64_t, std::int32_t, std::int64_t, std::int64_t, std::int32_t>, float>
links_flow_view(const WaterColumns& m) {
    std::map<std::tuple<std::int64_t, std::int64_t, std::int32_t, std::int64_t, std::int64_t, std::int32_t>, float> out;
    // Finds the column that owns segment s. Offsets {0, 0, 2, 3} mean that column 0 is empty and
    // column 1 owns segments 0 and 1: for s = 0 the first larger offset is at index 2, and one
    // less is column 1. The last offset is the total and is left out of the search.
    const auto place = [&](std::uint32_t s) {
        const auto it = std::upper_bound(lists(m).column_offsets.begin(), lists(m).column_offsets.end() - 1, s);
        const auto index = std::size_t(it - lists(m).column_offsets.begin()) - 1;
        // Each region has kTileColumns offsets in a row, so the quotient is the region and the
        // remainder the local column.
        const auto [x, z] = fluid_fixtures::column_of(m, std::uint32_t(index / kTileColumns), std::uint32_t(index % kTileColumns));
        return std::tuple(x, z, lists(m).segments[s].floor);
    };
    // Two air spans overlap in at most one span, so a pair of segments has one link and no key is
    // written twice.
    for (std::size_t k = 0; k < lists(m).links.size(); ++k)
        out[std::tuple_cat(place(lists(m).links[k].segment_a), place(lists(m).links[k].segment_b))] = lists(m).flows[k];
    return out;
}

TEST(SegmentLinks, OpeningsBetweenNeighbouringSegments) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> own, neighbour;
        // The fields are segment a, segment b, bottom, top, region a, region b and axis.
        std::vector<SegmentLink> links;
    };
    // An opening is the overlap of two air spans: [0, 3) and [2, 7) give [2, 3), while [5, 9) and
    // [2, 7) give [5, 7). Spans that only touch share no cell and get no link. Segments of the own
    // column are numbered before those of the neighbour.
    const Case cases[] = {
        {"one overlap", {{0, 10}}, {{4, 6}}, {{0, 1, 4, 6, 0, 0, 0}}},
        {"touching spans", {{0, 4}}, {{4, 8}}, {}},
        {"two below one", {{0, 3}, {5, 9}}, {{2, 7}}, {{0, 2, 2, 3, 0, 0, 0}, {1, 2, 5, 7, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto terrain = std::make_shared<MaskTerrain>(0, 12);
        terrain->masks[{0, 0}] = links_columns_mask(12, {{{0, 0}, c.own}, {{1, 0}, c.neighbour}});
        WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
        allocation_fixtures::expect_invariants(model, true);
        EXPECT_EQ(lists(model).links, c.links);
        EXPECT_EQ(model.region_links(0), c.links);
        // The same pair along z: axis 1.
        terrain->masks[{0, 0}] = links_columns_mask(12, {{{0, 0}, c.own}, {{0, 1}, c.neighbour}});
        model = allocation_fixtures::allocated(terrain, {{0, 0}});
        // The links must come in the same order; each match is taken off the front, and nothing
        // may be left over.
        for (SegmentLink l : c.links) {
            l.axis = 1;
            ASSERT_FALSE(lists(model).links.empty());
            EXPECT_EQ(lists(model).links.front(), l);
            lists(model).links.erase(lists(model).links.begin());
        }
        EXPECT_TRUE(lists(model).links.empty());
    }
}

TEST(SegmentLinks, SegmentIdentityKeyLayout) {
    auto terrain = std::make_shared<MaskTerrain>(-40, -8);
    // Tile (-1, 2): its local column (31, 0) is global column (-1, 64); floors at -40 + ground.
    terrain->masks[{-1, 2}] = allocation_fixtures::flat_mask(32, 3);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{-1, 2}});
    const auto keys = WaterColumns::segment_identity_keys(lists(model).regions, lists(model).column_offsets, lists(model).segments);
    // Flat ground gives one segment per column, so a key's index is also the local column.
    ASSERT_EQ(keys.size(), 1024u);
    // The key packs x into the top 20 bits, z into the next 20 and the floor into the low 24,
    // negative values as two's complement. Here x = -1 is 0xFFFFF, and the floor -40 + 3 = -37 is
    // 0xFFFFFF - 36.
    EXPECT_EQ(keys[31], (std::uint64_t{0xFFFFF} << 44) | (std::uint64_t{64} << 24) | std::uint64_t{0xFFFFFF - 36});
    // Local column 0 is global x = -32, which is 0xFFFE0 in 20 bits.
    EXPECT_EQ(keys[0], (std::uint64_t{0xFFFE0} << 44) | (std::uint64_t{64} << 24) | std::uint64_t{0xFFFFFF - 36});
}

TEST(SegmentLinks, AppendKeepsOldLinksAndTheirFlows) {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    std::uint64_t seed = 3;
    for (const WaterTileKey t : {WaterTileKey{0, 0}, WaterTileKey{1, 0}, WaterTileKey{0, 1}})
        terrain->masks[t] = fluid_fixtures::random_mask(seed, 16);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}});
    for (std::size_t k = 0; k < lists(model).flows.size(); ++k)
        lists(model).flows[k] = float(k % 7) - 3.0f;
    const auto old_links = lists(model).links;
    const auto old_flows = lists(model).flows;
    // Tile at +x, then one at +z: the old region gains links both times.
    for (const WaterTileKey added : {WaterTileKey{1, 0}, WaterTileKey{0, 1}}) {
        model.allocate_tiles(std::vector{added}, {});
        allocation_fixtures::expect_invariants(model);
    }
    ASSERT_GT(lists(model).links.size(), old_links.size());
    // An append leaves old segments and regions their numbers, so the old links stay at the front
    // as they were, and each new link starts with flow 0.
    EXPECT_TRUE(std::equal(old_links.begin(), old_links.end(), lists(model).links.begin()));
    EXPECT_TRUE(std::equal(old_flows.begin(), old_flows.end(), lists(model).flows.begin()));
    EXPECT_TRUE(std::all_of(lists(model).flows.begin() + std::ptrdiff_t(old_flows.size()), lists(model).flows.end(),
                            [](float f) { return f == 0.0f; }));
    // Regions stand in the order in which they were allocated.
    EXPECT_EQ(lists(model).regions[2].tile, (WaterTileKey{0, 1}));
    // The links now stand out of owner order; a refresh of an unchanged tile groups them again and
    // keeps every flow.
    for (std::size_t k = 0; k < lists(model).flows.size(); ++k)
        lists(model).flows[k] = float(k % 5) + 0.5f;
    // The flows now lie between 0.5 and 4.5, so one that was reset to 0 would show.
    const auto before = links_flow_view(model);
    model.allocate_tiles({}, {WaterTileKey{1, 0}});
    allocation_fixtures::expect_invariants(model, true);
    EXPECT_EQ(links_flow_view(model), before);
    // A link is owned by region_a, so grouped links never fall in that field.
    EXPECT_TRUE(std::is_sorted(lists(model).links.begin(), lists(model).links.end(),
                               [](const SegmentLink& a, const SegmentLink& b) { return a.region_a < b.region_a; }));
    // With a flow list out of step with the links the rebuild relinks everything, still carrying
    // the flows of every link it had.
    lists(model).flows.pop_back();
    auto expected = links_flow_view(model);
    model.allocate_tiles({}, {WaterTileKey{0, 0}});
    allocation_fixtures::expect_invariants(model, true);
    EXPECT_EQ(lists(model).flows.size(), lists(model).links.size());
    const auto after = links_flow_view(model);
    ASSERT_EQ(after.size(), expected.size());
    std::size_t carried = 0;
    for (const auto& [key, flow] : after)
        carried += flow == expected.at(key);
    EXPECT_GE(carried, after.size() - 1);  // only the link whose flow was cut off may differ
}

TEST(SegmentLinks, RebuildCarriesFlowsByIdentity) {
    auto terrain = std::make_shared<MaskTerrain>(0, 16);
    std::uint64_t seed = 11;
    WaterColumns model = allocation_fixtures::allocated(terrain, allocation_fixtures::random_tiles(*terrain, seed, 2, 2));
    allocation_fixtures::expect_invariants(model, true);
    // Flows run from 1 to 9 and never are 0, so a zero later marks a link that started afresh.
    for (std::size_t k = 0; k < lists(model).flows.size(); ++k)
        lists(model).flows[k] = float(k % 9) + 1.0f;
    const auto before = links_flow_view(model);
    model.allocate_tiles({}, {WaterTileKey{0, 0}});
    allocation_fixtures::expect_invariants(model, true);
    EXPECT_EQ(links_flow_view(model), before);
    // Column (31, 5) of tile (0, 0) gets one more solid cell at its floor: its links to (32, 5) and
    // the rest start at 0, every other flow stays.
    const std::size_t h = 16, x = 31, z = 5;
    auto& mask = terrain->masks[{0, 0}];
    std::size_t y = 0;
    // Finds the lowest open cell; row and height are the same number because the range starts at
    // 0. The column must contain air for the search to end inside it.
    while (mask[(z * h + y) * 32 + x] != 0)
        ++y;
    ASSERT_LT(y + 1, h);
    // Raises the floor of that segment from y to y + 1. The floor is part of a segment's identity,
    // so its old flows no longer match.
    mask[(z * h + y) * 32 + x] = 1;
    const std::int32_t moved = std::int32_t(y);
    model.terrain_changed(std::vector{WaterTileKey{0, 0}});
    allocation_fixtures::expect_invariants(model, true);
    std::size_t zeroed = 0;
    for (const auto& [key, flow] : links_flow_view(model)) {
        // The re-cut column can be on either side of a link: fields 0 to 2 are x, z and floor of
        // side a, 3 to 5 those of side b.
        const bool touches = (std::get<0>(key) == 31 && std::get<1>(key) == 5 && std::get<2>(key) == moved + 1) ||
                             (std::get<3>(key) == 31 && std::get<4>(key) == 5 && std::get<5>(key) == moved + 1);
        if (touches) {
            EXPECT_EQ(flow, 0.0f);
            ++zeroed;
        } else if (before.contains(key)) {
            EXPECT_EQ(flow, before.at(key));
        }
    }
    // Without at least one such link the checks for 0 would not have run.
    EXPECT_GT(zeroed, 0u);
}

TEST(SegmentLinks, NoLinksTowardsMissingTerrain) {
    auto terrain = std::make_shared<MaskTerrain>(0, 8);
    terrain->masks[{0, 0}] = allocation_fixtures::flat_mask(8, 2);
    terrain->masks[{1, 0}] = allocation_fixtures::flat_mask(8, 2);
    terrain->masks[{0, 1}] = allocation_fixtures::flat_mask(8, 2);
    WaterColumns model = allocation_fixtures::allocated(terrain, {{0, 0}, {1, 0}, {0, 1}});
    for (double& v : lists(model).volumes)
        v = 1.5;
    const double water = allocation_fixtures::total_water(model);
    // Takes the terrain of (1, 0) away while its region is still resident.
    terrain->masks.erase({1, 0});
    const AllocationReport report = model.allocate_tiles({}, {WaterTileKey{1, 0}});
    EXPECT_EQ(report, AllocationReport{});
    allocation_fixtures::expect_invariants(model, true);
    const std::uint32_t missing = *model.tile_region(1, 0);
    // The region stays, marked as missing: it gives up its links but keeps its segments and their
    // water.
    EXPECT_TRUE(lists(model).regions[missing].terrain_missing);
    EXPECT_TRUE(lists(model).regions[missing].links.empty());
    EXPECT_TRUE(model.region_links(missing).empty());
    for (const SegmentLink& l : lists(model).links)
        EXPECT_TRUE(l.region_a != missing && l.region_b != missing);
    EXPECT_FALSE(lists(model).links.empty());
    EXPECT_EQ(allocation_fixtures::total_water(model), water);
    const WaterRegion& kept = lists(model).regions[missing];
    for (std::uint32_t s = kept.segment_start; s < kept.segment_end; ++s)
        EXPECT_EQ(lists(model).volumes[s], 1.5);
}

// The pre-fault of a reserved list reads and writes only its live elements: beyond the size the
// memory may be anything, here pages that fault at any access.
TEST(SegmentLinks, PopulateTouchesOnlyTheListsSize) {
    // kUsed stops 100 bytes short of the middle, so the last page in use is only partly filled.
    constexpr std::size_t kPage = 4096, kBytes = std::size_t{1} << 20, kUsed = kBytes / 2 - 100;
    void* const mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* const bytes = static_cast<unsigned char*>(mapped);
    for (std::size_t i = 0; i < kUsed; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    // Rounds 524188 up to 524288, the next page boundary, because mprotect works on whole pages.
    const std::size_t guarded = (kUsed + kPage - 1) / kPage * kPage;
    ASSERT_EQ(::mprotect(bytes + guarded, kBytes - guarded, PROT_NONE), 0);
    // An access past that boundary ends the test with a fault, not with a failed check.
    detail::populate_parallel(bytes, kUsed, kBytes);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < kUsed; ++i)
        differing += bytes[i] != static_cast<unsigned char>(i * 7 + 1) ? 1 : 0;
    EXPECT_EQ(differing, 0u);
    ::munmap(mapped, kBytes);
}

} // namespace
