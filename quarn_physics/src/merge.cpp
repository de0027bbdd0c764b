#include <quarn_physics/merge.hpp>

namespace quarn_physics::merge {

std::vector<MergedBox> greedy_boxes(const OccupancyGrid& grid) {
    std::vector<MergedBox> boxes;
    const std::uint32_t dx = grid.dims[0], dy = grid.dims[1], dz = grid.dims[2];
    if (dx == 0 || dy == 0 || dz == 0)
        return boxes;
    const std::uint8_t* solid = grid.solid.data();
    std::vector<std::uint8_t> visited(grid.solid.size(), 0);
    std::uint8_t* seen = visited.data();
    auto free_cell = [&](std::uint64_t n) { return solid[n] == 1 && seen[n] == 0; };
    auto free_row = [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t j, std::uint32_t k) {
        const std::uint64_t row = grid.index(0, j, k);
        for (std::uint32_t i = i0; i <= i1; ++i)
            if (!free_cell(row + i))
                return false;
        return true;
    };

    for (std::uint32_t k = 0; k < dz; ++k)
        for (std::uint32_t j = 0; j < dy; ++j) {
            const std::uint64_t row = grid.index(0, j, k);
            for (std::uint32_t i = 0; i < dx; ++i) {
                if (!free_cell(row + i))
                    continue;
                std::uint32_t mx = i;
                while (mx + 1 < dx && free_cell(row + mx + 1))
                    ++mx;
                std::uint32_t my = j;
                while (my + 1 < dy && free_row(i, mx, my + 1, k))
                    ++my;
                std::uint32_t mz = k;
                while (mz + 1 < dz) {
                    bool layer = true;
                    for (std::uint32_t y = j; y <= my && layer; ++y)
                        layer = free_row(i, mx, y, mz + 1);
                    if (!layer)
                        break;
                    ++mz;
                }
                for (std::uint32_t z = k; z <= mz; ++z)
                    for (std::uint32_t y = j; y <= my; ++y) {
                        const std::uint64_t r = grid.index(0, y, z);
                        for (std::uint32_t x = i; x <= mx; ++x)
                            seen[r + x] = 1;
                    }
                boxes.push_back({i, j, k, mx, my, mz});
                i = mx;
            }
        }
    return boxes;
}

} // namespace quarn_physics::merge
