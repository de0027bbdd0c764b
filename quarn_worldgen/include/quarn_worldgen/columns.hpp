#pragma once
// The request, the column map and the entry of world generation, also under quarn_worldgen.

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/generate.hpp>
#include <quarn_worldgen/columns/generator_kind.hpp>
#include <quarn_worldgen/columns/noise.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>
#include <quarn_worldgen/columns/worldgen_error.hpp>

namespace quarn_worldgen {

using columns::ArenaColumns;
using columns::ArenaSpec;
using columns::fractal_noise;
using columns::generate;
using columns::generator_kind_from_byte;
using columns::GeneratorKind;
using columns::TerrainClass;
using columns::value_noise;
using columns::WorldgenError;

} // namespace quarn_worldgen
