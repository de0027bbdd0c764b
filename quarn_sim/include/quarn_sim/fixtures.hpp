#pragma once
// Content written out in code, from which scenes and tests build terrain without loading a
// content manifest.

#include <quarn_voxel/material_table.hpp>

namespace quarn_sim::fixtures {

/// Twelve materials with fixed ids: 0 "air", 10 "grass", 11 "loam", 12 "brick", 13 "sandstone",
/// 14 "slate" and 15..20 the six "debris-" colours. Ids 1..9 are left free.
quarn_voxel::MaterialTable hand_built_manifest();

} // namespace quarn_sim::fixtures
