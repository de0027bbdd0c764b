/*
 * Finds the highest non-air cell in each of a tile's 256 columns and groups the columns by that
 * height. The scan walks the brick stack downwards from the upper bound and keeps a mask of
 * columns still open; a column leaves the mask at its first hit, and the walk ends when none are
 * left. Columns that stay air down to the lower bound appear in no surface, and that is still a
 * success. A failure discards whatever was found so far.
 */
#include <quarn_sim/snow/snow_query.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "../cell_range.hpp"

namespace quarn_sim::snow_query {

namespace {

// Reads cells of one brick without going through the storage switch for every cell.
class CellReader {
public:
    // Holds pointers into the brick, so the brick must outlive the reader.
    explicit CellReader(const quarn_voxel::Brick& brick)
        : m_dense(brick.dense_cells()), m_palette(brick.palette()),
          m_uniform(brick.uniform_material().value_or(quarn_voxel::kAir)) {}

    quarn_voxel::MaterialId operator()(std::uint32_t index) const {
        if (m_dense != nullptr)
            return (*m_dense)[index];
        if (m_palette != nullptr)
            return m_palette->material(index);
        return m_uniform;
    }

private:
    const quarn_voxel::DenseCells* m_dense;
    const quarn_voxel::BrickPalette* m_palette;
    quarn_voxel::MaterialId m_uniform;
};

// The revision is set only by the column that creates the surface. That suffices because one
// height lies in one brick, so later columns bring the same revision.
void join(SurfaceScan& scan, std::int64_t y, unsigned column, std::uint64_t revision) {
    ScannedSurface& surface = scan.surfaces.try_emplace(static_cast<std::int32_t>(y), ScannedSurface{{}, revision})
                                  .first->second;
    snow_mask_set(surface.columns, column);
}

} // namespace

std::expected<SurfaceScan, ScanFailure> tile_surface(const quarn_voxel::Volume& terrain, SnowTile tile,
                                                     const quarn_voxel::GlobalCell& min_cell,
                                                     const quarn_voxel::GlobalCell& max_cell) {
    if (terrain.cell_size_code() != 0)
        return std::unexpected(ScanFailure::FineCells);
    if (min_cell.x > max_cell.x || min_cell.y > max_cell.y || min_cell.z > max_cell.z)
        return std::unexpected(ScanFailure::OutsideBounds);
    const std::int64_t top_brick = max_cell.y >> 5;
    const std::int64_t bottom_brick = min_cell.y >> 5;
    if (top_brick - bottom_brick > 127)
        return std::unexpected(ScanFailure::TooTall);
    // Shifts round down and pair with the low bit taken below: tile 5 is brick 2 at offset 16,
    // tile -1 is brick -1 at offset 16.
    const std::int64_t bx = tile.x >> 1;
    const std::int64_t bz = tile.z >> 1;
    if (bx < (min_cell.x >> 5) || bx > (max_cell.x >> 5) || bz < (min_cell.z >> 5) || bz > (max_cell.z >> 5))
        return std::unexpected(ScanFailure::OutsideBounds);
    // With the lowest cell and the whole top brick in 32 bits, the narrowing of y in join cannot
    // lose anything.
    if (!fits_i32(min_cell.y) || !fits_i32(top_brick * 32) || !fits_i32(top_brick * 32 + 31))
        return std::unexpected(ScanFailure::OutOfRange);

    // Columns outside the bounds never enter the mask, so they can yield no surface. The count
    // must follow the mask, since the loops stop on it.
    SnowColumnMask remaining{};
    unsigned remaining_count = 0;
    for (unsigned column = 0; column < 256; ++column) {
        const std::int64_t x = std::int64_t{tile.x} * 16 + (column & 15);
        const std::int64_t z = std::int64_t{tile.z} * 16 + (column >> 4);
        if (x >= min_cell.x && x <= max_cell.x && z >= min_cell.z && z <= max_cell.z) {
            snow_mask_set(remaining, column);
            ++remaining_count;
        }
    }

    SurfaceScan scan;
    // Cell offsets of the tile's 16 × 16 columns inside its brick.
    const std::uint32_t local_x = static_cast<std::uint32_t>(tile.x & 1) * 16;
    const std::uint32_t local_z = static_cast<std::uint32_t>(tile.z & 1) * 16;
    for (std::int64_t by = top_brick; by >= bottom_brick && remaining_count > 0; --by) {
        const quarn_voxel::BrickCoord coord{bx, by, bz};
        if (terrain.bounds() && !terrain.bounds()->contains(coord))
            return std::unexpected(ScanFailure::OutsideBounds);
        const quarn_voxel::BrickSlot* slot = terrain.find_slot(coord);
        // This point is reached only while columns are open, so their surface could lie in the
        // brick that cannot be read.
        if (slot == nullptr || slot->is_failed())
            return std::unexpected(ScanFailure::BrickUnavailable);
        const quarn_voxel::Brick& brick = *slot->brick();
        ++scan.bricks_visited;
        const std::uint32_t solid = brick.solid_cells();
        if (solid == 0) {
            ++scan.air_bricks_skipped;
            continue;
        }
        const std::uint64_t revision = brick.revision().value;
        // In a full brick all open columns end at its top cell, or at the upper bound if that is
        // lower: brick 0 with max y 20 gives 20.
        if (solid == quarn_voxel::kBrickCells) {
            const std::int64_t y = std::clamp(by * 32 + 31, min_cell.y, max_cell.y);
            for (unsigned column = 0; column < 256; ++column)
                if (snow_mask_test(remaining, column))
                    join(scan, y, column, revision);
            remaining_count = 0;
            break;
        }
        const CellReader read(brick);
        const quarn_voxel::DenseCells* dense = brick.dense_cells();
        const std::int64_t high = std::min<std::int64_t>(31, max_cell.y - by * 32);
        const std::int64_t low = std::max<std::int64_t>(0, min_cell.y - by * 32);
        for (std::int64_t ly = high; ly >= low && remaining_count > 0; --ly) {
            // One row of the tile is 16 columns at one z: four words of the mask each.
            for (unsigned row = 0; row < 16; ++row) {
                // Row 6 sits in word 1 at shift 32.
                const unsigned word = row >> 2;
                const unsigned shift = (row & 3) * 16;
                std::uint64_t bits = remaining[word] & (std::uint64_t{0xffff} << shift);
                if (bits == 0)
                    continue;
                // Cells are indexed x first, then y, then z: offset 16, ly 3 and z 2 give 16 + 96
                // + 2048 = 2160.
                const std::uint32_t row_start =
                    local_x + 32 * static_cast<std::uint32_t>(ly) + 1024 * (local_z + row);
                if (dense != nullptr) {
                    // A row of air in a dense brick is passed over in four loads.
                    std::uint64_t cells[4];
                    // Reads 16 cells as 32 bytes, which relies on two-byte material ids with air
                    // stored as zero.
                    std::memcpy(cells, dense->data() + row_start, sizeof cells);
                    if ((cells[0] | cells[1] | cells[2] | cells[3]) == 0) {
                        scan.columns_tested += static_cast<std::uint32_t>(__builtin_popcountll(bits));
                        continue;
                    }
                }
                while (bits != 0) {
                    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
                    bits &= bits - 1;
                    ++scan.columns_tested;
                    if (read(row_start + (bit - shift)) == quarn_voxel::kAir)
                        continue;
                    // Word 1 with bit 37 is column 101, which is row 6 and x 5. Closing it below
                    // keeps lower cells from being reported.
                    join(scan, by * 32 + ly, word * 64 + bit, revision);
                    remaining[word] &= ~(std::uint64_t{1} << bit);
                    --remaining_count;
                }
            }
        }
    }
    return scan;
}

} // namespace quarn_sim::snow_query
