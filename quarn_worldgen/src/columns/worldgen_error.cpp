/*
 * Turns a world generation error into one readable sentence. The error holds one of several
 * alternatives, and visiting it selects the overload for the one present, which formats the
 * offending value together with the limit where there is one.
 */
#include <quarn_worldgen/columns/worldgen_error.hpp>

#include <fmt/format.h>

#include <quarn_worldgen/columns/arena_spec.hpp>

namespace quarn_worldgen::columns {

namespace {

struct WorldgenErrorText {
    std::string operator()(const WorldgenError::ArenaSize& e) const {
        return fmt::format("arena size {} cells must be a multiple of 32 in {}..={}", e.size, kMinArenaSize,
                           kMaxArenaSize);
    }
    std::string operator()(const WorldgenError::WorldHeight& e) const {
        return fmt::format("world height {} bricks must be in 1..={}", e.bricks, kMaxHeightBricks);
    }
    std::string operator()(const WorldgenError::PaletteAir&) const {
        return "palette maps a terrain role to the air material";
    }
    std::string operator()(const WorldgenError::WaterBudget& e) const {
        return fmt::format("water covers {} {}, over the {} budget; nothing was truncated", e.count, e.unit,
                           e.budget);
    }
    std::string operator()(const WorldgenError::NoDrySpawn&) const {
        return "no valid dry spawn with headroom was found";
    }
    // The only alternative that wraps another error; its own message is appended.
    std::string operator()(const WorldgenError::Volume& e) const {
        return "volume rejected a generated brick: " + e.error.message();
    }
};

} // namespace

// The visitor must accept each alternative of the variant, so a new kind of error does not compile
// until it has a text above.
std::string WorldgenError::message() const { return std::visit(WorldgenErrorText{}, value); }

} // namespace quarn_worldgen::columns
