#include <quarn_fluid/columns/segment_tile.hpp>

#include <quarn_core/expect.hpp>

namespace quarn_fluid::columns {

void segment_tile(std::span<const std::uint8_t> solid_mask, std::int32_t bottom, std::int32_t top,
                  std::vector<ColumnSegment>& segments, std::vector<std::uint32_t>& column_offsets) {
    QUARN_EXPECT(bottom <= top, "tile height range is not inverted");
    const std::size_t height = std::size_t(std::int64_t{top} - bottom);
    QUARN_EXPECT(solid_mask.size() == height * kTileColumns, "tile solid mask holds H x 1024 cells");
    column_offsets.reserve(column_offsets.size() + kTileColumns);
    if (height == 0) {
        column_offsets.insert(column_offsets.end(), kTileColumns, static_cast<std::uint32_t>(segments.size()));
        return;
    }
    for (std::size_t z = 0; z < kTileEdge; ++z) {
        const std::uint8_t* slab = solid_mask.data() + z * height * kTileEdge;
        for (std::size_t x = 0; x < kTileEdge; ++x) {
            column_offsets.push_back(static_cast<std::uint32_t>(segments.size()));
            const std::uint8_t* column = slab + x;
            std::size_t y = 0;
            while (y < height) {
                if (column[y * kTileEdge] != 0) {
                    ++y;
                    continue;
                }
                std::size_t k = y + 1;
                while (k < height && column[k * kTileEdge] == 0)
                    ++k;
                segments.push_back({static_cast<std::int32_t>(bottom + std::int64_t(y)),
                                    static_cast<std::int32_t>(bottom + std::int64_t(k)), k == height});
                y = k;
            }
        }
    }
}

} // namespace quarn_fluid::columns
