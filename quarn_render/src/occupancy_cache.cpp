#include <quarn_render/occupancy_cache.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/numeric.hpp>

namespace quarn_render {

using quarn_core::saturating_cast;

namespace {

std::array<float, 3> rotated_half_extent(const CubeInstance& cube) {
    auto [x, y, z, w] = cube.rotation;
    // Rows of the rotation matrix of the (unit) quaternion.
    const float r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    std::array<float, 3> h{cube.size[0] * 0.5f, cube.size[1] * 0.5f, cube.size[2] * 0.5f};
    std::array<float, 3> e{};
    for (int i = 0; i < 3; ++i)
        e[i] = std::abs(r[i][0]) * h[0] + std::abs(r[i][1]) * h[1] + std::abs(r[i][2]) * h[2];
    return e;
}

} // namespace

OccupancyCache OccupancyCache::create(std::array<float, 3> origin) {
    OccupancyCache cache;
    cache.m_origin = origin;
    cache.m_cells.assign(kOccupancyCellCount, 0);
    return cache;
}

namespace {

// The cell range [first, end) along one axis of a box whose ends are `lo` and `hi` in cells from
// the grid's corner: floor(lo) clamped up to 0, and floor(hi) + 1 clamped into [0, D], with a NaN
// end taken as cell 0. Kept in float until the value is known to fit, as a grid rebuild makes
// tens of thousands of fills.
struct CellSpan {
    std::uint32_t first, end;
};

CellSpan cell_span(float lo, float hi) {
    constexpr auto dim = static_cast<float>(kOccupancyDim);
    const std::uint32_t first = lo > 0 ? (lo >= dim ? kOccupancyDim : static_cast<std::uint32_t>(lo)) : 0;
    std::uint32_t end = 0;
    if (hi >= 0)
        end = hi >= dim ? kOccupancyDim : static_cast<std::uint32_t>(hi) + 1;
    else if (std::isnan(hi))
        end = 1;
    return {first, end};
}

} // namespace

void OccupancyCache::fill_box(const std::array<float, 3>& min, const std::array<float, 3>& max, std::uint32_t value) {
    std::array<CellSpan, 3> span{};
    for (int a = 0; a < 3; ++a) {
        // The pull-back keeps a box ending on a cell boundary out of the next cell.
        span[a] = cell_span((min[a] - m_origin[a]) * 2, (max[a] - 0.0001f - m_origin[a]) * 2);
        if (span[a].first >= span[a].end)
            return;
    }
    const std::size_t width = span[0].end - span[0].first;
    for (std::uint32_t z = span[2].first; z < span[2].end; ++z) {
        std::uint32_t* row = m_cells.data() + index(span[0].first, span[1].first, z);
        if (width == 1) {
            // A terrain column: one cell per row, the common case of a rebuild. Four rows a step
            // keep the loop's branches (mispredicted at each column's end) to a quarter.
            std::uint32_t n = span[1].end - span[1].first;
            for (; n >= 4; n -= 4, row += 4 * kOccupancyDim) {
                row[0] = value;
                row[kOccupancyDim] = value;
                row[2 * kOccupancyDim] = value;
                row[3 * kOccupancyDim] = value;
            }
            for (; n != 0; --n, row += kOccupancyDim)
                *row = value;
        } else {
            for (std::uint32_t y = span[1].first; y < span[1].end; ++y, row += kOccupancyDim)
                std::fill_n(row, width, value);
        }
    }
}

OccluderMap occluder_cells(std::array<float, 3> origin, std::span<const CubeInstance> cubes) {
    OccluderMap map;
    for (const CubeInstance& cube : cubes) {
        auto e = rotated_half_extent(cube);
        std::array<std::int64_t, 3> lo{}, hi{};
        bool empty = false;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor((cube.offset[a] - e[a] - origin[a]) * 2)), 0);
            hi[a] = std::min<std::int64_t>(saturating_cast<std::int64_t>(std::floor((cube.offset[a] + e[a] - 0.0001f - origin[a]) * 2)),
                                           kOccupancyDim - 1);
            empty = empty || lo[a] > hi[a];
        }
        if (empty)
            continue;
        for (auto z = lo[2]; z <= hi[2]; ++z)
            for (auto y = lo[1]; y <= hi[1]; ++y)
                for (auto x = lo[0]; x <= hi[0]; ++x)
                    map[static_cast<std::uint32_t>(OccupancyCache::index(static_cast<std::uint32_t>(x),
                                                                         static_cast<std::uint32_t>(y),
                                                                         static_cast<std::uint32_t>(z)))] =
                        cube.material;
    }
    return map;
}

std::vector<CellChange> changed_cells(std::span<const std::uint32_t> base, const OccluderMap& old_map,
                                      const OccluderMap& new_map) {
    auto base_value = [&](std::uint32_t i) { return i < base.size() ? base[i] : 0u; };
    auto effective = [&](const OccluderMap& map, std::uint32_t i) {
        auto it = map.find(i);
        return it != map.end() ? it->second : base_value(i);
    };
    std::vector<CellChange> out;
    for (const auto& [i, v] : old_map)
        if (std::uint32_t now = effective(new_map, i); now != v)
            out.push_back({i, now});
    for (const auto& [i, v] : new_map)
        if (!old_map.contains(i) && v != base_value(i))
            out.push_back({i, v});
    std::sort(out.begin(), out.end(), [](const CellChange& a, const CellChange& b) { return a.index < b.index; });
    return out;
}

std::vector<CellRun> cell_runs(std::span<const CellChange> changes) {
    std::vector<CellRun> runs;
    for (const CellChange& c : changes) {
        if (runs.empty() || runs.back().first + runs.back().values.size() != c.index)
            runs.push_back({c.index, {}});
        runs.back().values.push_back(c.value);
    }
    return runs;
}

} // namespace quarn_render
