/*
 * Gives each terrain class its name as text. The views point at string literals, so they stay
 * valid for the whole run.
 */
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace quarn_worldgen::columns {

std::string_view to_string(TerrainClass c) {
    switch (c) {
    case TerrainClass::Meadow:
        return "Meadow";
    case TerrainClass::Alpine:
        return "Alpine";
    case TerrainClass::Swamp:
        return "Swamp";
    case TerrainClass::Desert:
        return "Desert";
    case TerrainClass::Ocean:
        return "Ocean";
    case TerrainClass::Beach:
        return "Beach";
    case TerrainClass::Riparian:
        return "Riparian";
    case TerrainClass::TemperateForest:
        return "TemperateForest";
    case TerrainClass::BorealForest:
        return "BorealForest";
    case TerrainClass::Scree:
        return "Scree";
    case TerrainClass::Snow:
        return "Snow";
    case TerrainClass::Steppe:
        return "Steppe";
    case TerrainClass::PineForest:
        return "PineForest";
    }
    // Reached only by a value outside the listed classes, such as one cast from a stray byte.
    // Without a default label, compilers can warn when a new class has no case.
    return "unknown terrain class";
}

} // namespace quarn_worldgen::columns
