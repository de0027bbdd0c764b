#pragma once
// The terrain probes and skeleton helpers of the showcase ecology. Each probe only reads the
// terrain; an unloaded cell leaves a question undecided and a cell outside the volume counts as an
// obstacle.

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_ecology/core/ecology_records.hpp>

namespace quarn_ecology::core {

/// Cells counted upward in each neighbour column.
inline constexpr std::int64_t kClearanceReach = 64;

struct Clearance {
    /// At least one neighbour column was measured.
    bool measured = false;
    /// The tallest measured neighbour column of air, 0 when none was measured.
    std::uint8_t clearance = 0;
    friend bool operator==(const Clearance&, const Clearance&) = default;
};

/// Counts the air cells upward from c.y (at most 64) in each of the 8 horizontal neighbour columns;
/// a column that meets an unloaded cell before it ends is not measured. When `bricks` is given,
/// the brick of every probed cell is added to it.
Clearance neighbour_clearance(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& c,
                              std::set<quarn_voxel::BrickCoord>* bricks = nullptr);

/// Whether the n cells from c upward all sample as air.
bool air_column(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& c, std::int64_t n);

/// Whether any of the 16 cells from c upward is blocked.
bool column_blocked(const EcologyInputs& inputs, const quarn_voxel::GlobalCell& c);

/// The skeleton every tree starts with: a trunk of 12 to 14 cells and four 7-cell branches
/// (toward +x, -z, -x, +z), the trunk height drawn from the column alone.
std::vector<SkeletonCell> initial_skeleton(const quarn_voxel::GlobalCell& c);

/// Marks the cell at `start` and everything growing from it as cut.
void mark_reachable(std::span<SkeletonCell> cells, std::size_t start);

/// A dispersal offset (dx, dz) drawn from h, at least `inner` from the origin where 32 draws allow,
/// each axis within the outer radius.
std::pair<std::int64_t, std::int64_t> seed_offset(std::uint64_t h, std::uint16_t outer, std::uint16_t inner);

} // namespace quarn_ecology::core
