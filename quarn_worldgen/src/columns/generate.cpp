/*
 * Turns an arena spec into finished column planes. The size, height and palette are checked first,
 * then the generator kind picks one of three builders. A rejected spec comes back as an error
 * before any builder starts, so a builder reached from here gets a side that is in range and a
 * multiple of 32.
 */
#include <quarn_worldgen/columns/generate.hpp>

#include <algorithm>

#include <quarn_voxel/cell.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/builtin_arena.hpp>
#include <quarn_worldgen/columns/gallery.hpp>
#include <quarn_worldgen/columns/natural.hpp>

namespace quarn_worldgen::columns {

// The first failed check is the one reported. A size of 100 gives 100 - 128, which wraps to
// 4294967268 and fails the range test.
std::expected<void, WorldgenError> validate(const ArenaSpec& spec) {
    // One unsigned difference catches both ends of 128..=4096.
    if (static_cast<std::uint32_t>(spec.size - kMinArenaSize) >= kMaxArenaSize - kMinArenaSize + 1 ||
        spec.size % 32 != 0)
        return std::unexpected(WorldgenError{WorldgenError::ArenaSize{spec.size}});
    if (spec.height_bricks < 1 || spec.height_bricks > kMaxHeightBricks)
        return std::unexpected(WorldgenError{WorldgenError::WorldHeight{spec.height_bricks}});
    if (std::ranges::find(spec.palette, quarn_voxel::kAir) != spec.palette.end())
        return std::unexpected(WorldgenError{WorldgenError::PaletteAir{}});
    return {};
}

std::expected<ArenaColumns, WorldgenError> generate(const ArenaSpec& spec) {
    if (auto valid = validate(spec); !valid)
        return std::unexpected(std::move(valid.error()));
    switch (spec.kind) {
    case GeneratorKind::Natural:
        return generate_natural(spec);
    case GeneratorKind::Gallery:
        return gallery::generate_gallery(spec);
    case GeneratorKind::BuiltInArena:
        // Leaves the switch so that a kind outside the listed values also ends in the built-in
        // arena.
        break;
    }
    return generate_builtin_arena(spec, available_parallelism());
}

} // namespace quarn_worldgen::columns
