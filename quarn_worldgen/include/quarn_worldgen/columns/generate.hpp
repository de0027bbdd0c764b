#pragma once
// The front door of world generation.

#include <expected>

#include <quarn_worldgen/columns/arena_columns.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/worldgen_error.hpp>

namespace quarn_worldgen::columns {

/// Validates the request and runs the generator of its kind. Errors, in this order: `ArenaSize`
/// (size outside 128..=4096 or not a multiple of 32), `WorldHeight` (outside 1..=16 bricks),
/// `PaletteAir` (a role mapped to air); nothing fails once those pass.
std::expected<ArenaColumns, WorldgenError> generate(const ArenaSpec& spec);

/// The first failing check of `generate`, or nothing for a request that may be generated.
std::expected<void, WorldgenError> validate(const ArenaSpec& spec);

} // namespace quarn_worldgen::columns
