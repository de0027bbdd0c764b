#pragma once
// The natural generator: sea, lakes, rivers, a climate and all thirteen terrain classes.

#include <expected>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/worldgen_error.hpp>

namespace quarn_worldgen::columns {

/// The natural terrain of a validated request; reads only its seed and size.
std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec& spec);

} // namespace quarn_worldgen::columns
