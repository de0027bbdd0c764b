#include <quarn_worldgen/columns/natural.hpp>

#include <quarn_core/expect.hpp>

namespace quarn_worldgen::columns {

std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec&) {
    quarn_core::invariant_failed("natural generator is not built yet");
}

} // namespace quarn_worldgen::columns
