#pragma once
// Turns freezing column spans into replace intents that write ice into empty cells, packed into
// few boxes and intents and ordered in waves so that every intent touches solid terrain or ice of
// an earlier wave (terrain that touches nothing solid would be cut loose as a body when committed).
// Reads the terrain and changes nothing.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include <quarn_sim/intent/replace_intent.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// One freezing column span: cells (x, y0 .. y0 + layers - 1, z).
struct FreezeSpan {
    std::int64_t x = 0;
    std::int64_t z = 0;
    std::int64_t y0 = 0;
    std::int64_t layers = 1;
    friend constexpr bool operator==(const FreezeSpan&, const FreezeSpan&) = default;
};

/// Inclusive column bounds.
struct ColumnRect {
    std::int64_t min_x = 0;
    std::int64_t min_z = 0;
    std::int64_t max_x = 0;
    std::int64_t max_z = 0;
};

struct FreezeCellHash {
    std::size_t operator()(const quarn_voxel::GlobalCell& c) const noexcept;
};
using FreezeCellSet = std::unordered_set<quarn_voxel::GlobalCell, FreezeCellHash>;

/// One greedy box: the cells it freezes and its one-box intent from air to ice.
struct FreezeBox {
    std::vector<quarn_voxel::GlobalCell> cells;
    ReplaceIntent intent;
    /// 1 when the box also covers cells that are already solid.
    std::uint8_t mixed = 0;
};

/// A loaded air cell inside the bounds.
bool cell_is_empty(const quarn_voxel::Volume& volume, const quarn_voxel::GlobalCell& cell);
/// A loaded cell inside the bounds with a material other than air.
bool cell_is_solid(const quarn_voxel::Volume& volume, const quarn_voxel::GlobalCell& cell);
/// One of the six face neighbours (+x, -x, +y, -y, +z, -z) is solid.
bool touches_solid(const quarn_voxel::Volume& volume, const quarn_voxel::GlobalCell& cell);

struct SupportSplit {
    std::vector<FreezeBox> supported;
    std::vector<FreezeBox> deferred;
};
/// Splits `boxes` in order: a box is supported when it is mixed or one of its cells has a face
/// neighbour in `placed` or solid.
SupportSplit split_supported(std::vector<FreezeBox> boxes, const FreezeCellSet& placed,
                             const quarn_voxel::Volume& volume);

/// The waves of intents that freeze `spans` (not empty) within `rect`, in the order they are to be
/// applied. Boxes that never gain support are dropped.
std::vector<std::vector<ReplaceIntent>> plan_freeze_waves(const quarn_voxel::Volume& volume,
                                                          const std::vector<FreezeSpan>& spans, const ColumnRect& rect,
                                                          quarn_voxel::MaterialId ice_material);

} // namespace quarn_sim
