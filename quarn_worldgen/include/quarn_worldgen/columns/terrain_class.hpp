#pragma once
// Terrain classes of a generated column.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_worldgen::columns {

/// The terrain class of a column (the program's messages call it a "biome"); ecology keeps a
/// mask of one bit per class, bit c for the class of value c.
enum class TerrainClass : std::uint8_t {
    Meadow = 0,
    Alpine = 1,
    Swamp = 2,
    Desert = 3,
    Ocean = 4,
    Beach = 5,
    Riparian = 6,
    TemperateForest = 7,
    BorealForest = 8,
    Scree = 9,
    Snow = 10,
    Steppe = 11,
    PineForest = 12,
};

inline constexpr std::size_t kTerrainClassCount = 13;

/// Every class in ascending value order.
inline constexpr std::array<TerrainClass, kTerrainClassCount> kAllTerrainClasses = {
    TerrainClass::Meadow,          TerrainClass::Alpine,       TerrainClass::Swamp, TerrainClass::Desert,
    TerrainClass::Ocean,           TerrainClass::Beach,        TerrainClass::Riparian,
    TerrainClass::TemperateForest, TerrainClass::BorealForest, TerrainClass::Scree, TerrainClass::Snow,
    TerrainClass::Steppe,          TerrainClass::PineForest,
};

/// The class of a stored byte, or nothing above 12.
constexpr std::optional<TerrainClass> terrain_class_from_byte(std::uint8_t value) {
    if (value >= kTerrainClassCount)
        return std::nullopt;
    return static_cast<TerrainClass>(value);
}

constexpr std::uint8_t to_byte(TerrainClass c) { return static_cast<std::uint8_t>(c); }

/// The class's name: "Meadow", "TemperateForest", ...
std::string_view to_string(TerrainClass c);

} // namespace quarn_worldgen::columns
