#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <quarn_fluid/columns/water_region.hpp>

namespace quarn_fluid::columns {

/// Cuts a tile's solid mask (H x 1024 bytes, H = top - bottom, index ((z * H) + (y - bottom)) * 32
/// + x) into segments: appends every air run of the 1024 columns, z-major, bottom to top, to
/// `segments` and one offset per column to `column_offsets` (not the final one). Only a run that
/// reaches `top` is open. A mask of another size is a broken invariant.
void segment_tile(std::span<const std::uint8_t> solid_mask, std::int32_t bottom, std::int32_t top,
                  std::vector<ColumnSegment>& segments, std::vector<std::uint32_t>& column_offsets);

} // namespace quarn_fluid::columns
