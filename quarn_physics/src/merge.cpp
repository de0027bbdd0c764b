#include <quarn_physics/merge.hpp>

#include <cstring>
#include <limits>

namespace quarn_physics::merge {

std::vector<MergedBox> greedy_boxes(const OccupancyGrid& grid) {
    return greedy_boxes_where(grid, false, std::numeric_limits<std::size_t>::max());
}

std::vector<MergedBox> greedy_boxes_where(const OccupancyGrid& grid, bool any_nonzero, std::size_t max_boxes) {
    std::vector<MergedBox> boxes;
    const std::uint32_t dx = grid.dims[0], dy = grid.dims[1], dz = grid.dims[2];
    if (dx == 0 || dy == 0 || dz == 0)
        return boxes;
    // One byte per cell, 1 while the cell is solid and not yet in a box: the visited mark and the
    // solid test in one load, and whole runs checked with memchr.
    std::vector<std::uint8_t> open(grid.solid.size());
    const std::uint8_t* solid = grid.solid.data();
    std::uint8_t* free = open.data();
    // Two loops rather than a test per cell, so that each stays vectorised.
    if (any_nonzero)
        for (std::size_t n = 0; n < open.size(); ++n)
            free[n] = solid[n] != 0 ? 1 : 0;
    else
        for (std::size_t n = 0; n < open.size(); ++n)
            free[n] = solid[n] == 1 ? 1 : 0;
    auto row_at = [&](std::uint32_t j, std::uint32_t k) { return free + grid.index(0, j, k); };
    auto run_free = [](const std::uint8_t* row, std::uint32_t i0, std::uint32_t i1) {
        return std::memchr(row + i0, 0, i1 - i0 + 1) == nullptr;
    };

    for (std::uint32_t k = 0; k < dz; ++k)
        for (std::uint32_t j = 0; j < dy; ++j) {
            std::uint8_t* row = row_at(j, k);
            for (std::uint32_t i = 0; i < dx; ++i) {
                if (row[i] == 0)
                    continue;
                const void* stop = std::memchr(row + i, 0, dx - i);
                const std::uint32_t mx =
                    stop ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(stop) - row) - 1 : dx - 1;
                std::uint32_t my = j;
                while (my + 1 < dy && run_free(row_at(my + 1, k), i, mx))
                    ++my;
                std::uint32_t mz = k;
                while (mz + 1 < dz) {
                    bool layer = true;
                    for (std::uint32_t y = j; y <= my && layer; ++y)
                        layer = run_free(row_at(y, mz + 1), i, mx);
                    if (!layer)
                        break;
                    ++mz;
                }
                for (std::uint32_t z = k; z <= mz; ++z)
                    for (std::uint32_t y = j; y <= my; ++y)
                        std::memset(row_at(y, z) + i, 0, mx - i + 1);
                boxes.push_back({i, j, k, mx, my, mz});
                if (boxes.size() > max_boxes)
                    return boxes;
                i = mx;
            }
        }
    return boxes;
}

} // namespace quarn_physics::merge
