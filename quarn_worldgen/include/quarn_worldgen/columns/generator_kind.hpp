#pragma once
// The generator an arena request names.

#include <cstdint>

namespace quarn_worldgen::columns {

enum class GeneratorKind : std::uint8_t {
    BuiltInArena = 0,
    Natural = 1,
    Gallery = 2,
};

/// The kind the world start-up takes from a configuration's generator byte: 1 natural,
/// 2 gallery, every other value the built-in arena.
constexpr GeneratorKind generator_kind_from_byte(std::uint8_t value) {
    switch (value) {
    case 1:
        return GeneratorKind::Natural;
    case 2:
        return GeneratorKind::Gallery;
    default:
        return GeneratorKind::BuiltInArena;
    }
}

} // namespace quarn_worldgen::columns
