#pragma once
// The showcase's tree species and ecology settings, shared by the example's scene and the tests
// that rebuild it. The material ids are the example palette's: dirt 2, wood 3, grass 104, mud 213,
// moss 214.

#include <quarn_ecology/core/ecology_records.hpp>

namespace quarn_ecology::core {

/// Species 1: grows on grass, dirt, moss and mud, wood 3, radius 16..24, clearance 12.
TreeSpecies showcase_tree_species();

/// The 64 x 96 x 64 showcase box, 1 s steps, at most 32 seeds and 12 trees.
EcologyConfig showcase_config();

} // namespace quarn_ecology::core
