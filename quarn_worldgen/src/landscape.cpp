/*
 * Builds a landscape from a seed: raw landform, outlet mask, breached depressions, erosion, then
 * drainage. Heights stay in doubles for erosion and are quantised to sixteenths whenever water is
 * routed. The mask must exist before breaching and erosion, which both leave outlets untouched,
 * and it is extended before the final routing.
 */
#include <quarn_worldgen/landscape.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/erosion.hpp>

namespace quarn_worldgen::landscape {

namespace {

std::vector<std::int32_t> quantised(const std::vector<double>& heights) {
    std::vector<std::int32_t> q(heights.size());
    std::ranges::transform(heights, q.begin(), hydrology::quantise_height);
    return q;
}

} // namespace

// Cell limits grow with the grid above fixed minimums: 65536 cells give a river area of 1638 but
// lake limits of 150 and 2000. Depth, head and drop are in sixteenths, so 64 means 4 height units
// and 2688 means 168.
hydrology::DrainageParams drainage_params(std::uint64_t cells) {
    return hydrology::DrainageParams{
        .river_area = static_cast<std::uint32_t>(std::max<std::uint64_t>(cells / 40, 1500)),
        .lake_min_cells = static_cast<std::uint32_t>(std::max<std::uint64_t>(cells / 1000, 150)),
        .lake_max_cells = static_cast<std::uint32_t>(std::max<std::uint64_t>(cells / 100, 2000)),
        .lake_min_depth = 64,
        .river_min_head = 2688,
        .fall_min_drop = 64,
    };
}

void snap_heights(std::span<double> heights, std::span<const std::int32_t> breached) {
    QUARN_EXPECT(heights.size() == breached.size(), "snapped heights match their breached values");
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // A quantised value never exceeds 16 × the height, so this only lowers; a height that is
        // not a number compares false and stays.
        const double snapped = static_cast<double>(breached[i]) / 16.0;
        // A height of 100.5 quantises to 1608; if breaching cut that to 1600, the height becomes
        // 100. Untouched cells still lose their fraction of a sixteenth.
        if (snapped < heights[i])
            heights[i] = snapped;
    }
}

std::expected<Landscape, columns::WorldgenError> build_landscape(std::uint64_t seed, std::uint32_t size) {
    return build_landscape(seed, size, columns::available_parallelism());
}

std::expected<Landscape, columns::WorldgenError> build_landscape(std::uint64_t seed, std::uint32_t size,
                                                                 std::uint32_t parallelism) {
    // One grid cell spans 4 units of arena size, so the size must divide evenly.
    if (size < columns::kMinArenaSize || size > columns::kMaxArenaSize || size % 4 != 0)
        return std::unexpected(columns::WorldgenError{columns::WorldgenError::ArenaSize{size}});
    const std::uint32_t n = size / 4;
    landform::Landform form = landform::build_landform(seed, n, parallelism);
    const std::size_t cells = std::size_t{n} * n;

    std::vector<std::uint8_t> outlets(cells);
    for (std::size_t i = 0; i < cells; ++i)
        outlets[i] = form.heights[i] < 128.0 ? 1 : 0;
    const hydrology::DrainageParams params = drainage_params(cells);

    std::vector<std::int32_t> q = quantised(form.heights);
    // Breaches only lakes above the size that route_drainage would keep, leaving smaller ones to
    // be kept or filled there.
    hydrology::breach_depressions(q, n, outlets, params.lake_max_cells, 10);
    std::vector<double> heights = std::move(form.heights);
    snap_heights(heights, q);

    erosion::erode(heights, n, outlets, form.uplift, erosion::ErosionParams{0.004, 1.0, 2.4, 10, 3});

    // Erosion changed the heights, so the breached values no longer describe them.
    q = quantised(heights);
    for (std::size_t i = 0; i < cells; ++i) {
        // Erosion may have cut new sea cells.
        if (q[i] < kSeaLevelSixteenths && outlets[i] == 0)
            outlets[i] = 1;
    }
    hydrology::Drainage drainage = hydrology::route_drainage(q, n, outlets, params);
    return Landscape{
        .heights = std::move(heights),
        .uplift = std::move(form.uplift),
        .coasts = form.coasts,
        .drainage = std::move(drainage),
        .side = n,
        .seed = seed,
    };
}

} // namespace quarn_worldgen::landscape
