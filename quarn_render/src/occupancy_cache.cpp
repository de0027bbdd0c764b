#include <quarn_render/occupancy_cache.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_render {

namespace {

// floor(v) as an integer, saturating, NaN as 0; without a libm call, since a grid rebuild makes
// tens of thousands of box fills.
std::int64_t floor_saturating(float v) {
    if (std::isnan(v))
        return 0;
    if (v <= -9.0e18f)
        return std::numeric_limits<std::int64_t>::min();
    if (v >= 9.0e18f)
        return std::numeric_limits<std::int64_t>::max();
    auto i = static_cast<std::int64_t>(v);
    return i - (v < static_cast<float>(i) ? 1 : 0);
}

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

void OccupancyCache::fill_box(std::array<float, 3> min, std::array<float, 3> max, std::uint32_t value) {
    std::array<std::int64_t, 3> first{}, end{};
    for (int a = 0; a < 3; ++a) {
        first[a] = std::max<std::int64_t>(floor_saturating(((min[a] - m_origin[a]) * 2)), 0);
        // The pull-back keeps a box ending on a cell boundary out of the next cell.
        std::int64_t last = floor_saturating(((max[a] - 0.0001f - m_origin[a]) * 2));
        end[a] = last >= std::int64_t{kOccupancyDim} ? kOccupancyDim : std::max<std::int64_t>(last + 1, 0);
        if (first[a] >= end[a])
            return;
    }
    const auto width = static_cast<std::size_t>(end[0] - first[0]);
    for (auto z = first[2]; z < end[2]; ++z) {
        std::uint32_t* row = m_cells.data() + index(static_cast<std::uint32_t>(first[0]),
                                                    static_cast<std::uint32_t>(first[1]),
                                                    static_cast<std::uint32_t>(z));
        for (auto y = first[1]; y < end[1]; ++y, row += kOccupancyDim)
            for (std::size_t x = 0; x < width; ++x)
                row[x] = value;
    }
}

OccluderMap occluder_cells(std::array<float, 3> origin, std::span<const CubeInstance> cubes) {
    OccluderMap map;
    for (const CubeInstance& cube : cubes) {
        auto e = rotated_half_extent(cube);
        std::array<std::int64_t, 3> lo{}, hi{};
        bool empty = false;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max<std::int64_t>(floor_saturating(((cube.offset[a] - e[a] - origin[a]) * 2)), 0);
            hi[a] = std::min<std::int64_t>(floor_saturating(((cube.offset[a] + e[a] - 0.0001f - origin[a]) * 2)),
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
